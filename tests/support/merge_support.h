// Helpers for tests of the path-level patch tools and the three-way merge:
// commits over fixture trees, a patch applied to a stored tree the way a
// commit applies it, and readable views of a result tree.
//
// Thread safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/patch_apply.h"
#include "abstract/model/patch_link.h"
#include "abstract/types/object.h"
#include "abstract/types/patch.h"

// Stores a commit over root with the given parent (OBJECT_NONE for none) and
// returns its id.
inline ObjectIdV1 store_commit(IModelDelegate& delegate, const ObjectIdV1& root, const ObjectIdV1& parent,
                               int64_t time = 0) {
  Allocator allocator;
  ObjectBuilder builder(&allocator, Object::TYPE_COMMIT, false);
  builder.set_time_created(time);
  builder.set_commit_root(root);
  builder.set_commit_parent(parent);
  Object* commit = builder.finish();
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(commit));
  EXPECT_TRUE(delegate.put_object(id, commit));
  return id;
}

// The root tree of a stored commit.
inline ObjectIdV1 commit_root(const IModelDelegate& delegate, const ObjectIdV1& commit) {
  const Object* object = delegate.object(commit);
  EXPECT_NE(object, nullptr);
  if (object == nullptr || Object::type_of(object) != Object::TYPE_COMMIT) return OBJECT_NONE;
  return static_cast<const ObjectCommit*>(object)->root;
}

// Links the patch's inputs under root and applies it; the new root id, or
// OBJECT_NONE after a (reported) failure.
inline ObjectIdV1 apply_to_tree(IModelDelegate& delegate, const Patch& patch, const ObjectIdV1& root) {
  std::vector<ObjectIdV1> before(patch.inputs.size, OBJECT_NONE);
  std::vector<ObjectIdV1> after(patch.inputs.size, OBJECT_NONE);
  ModelResult result = patch_link_inputs_to_objects(delegate, patch, root, {before.size(), before.data()});
  EXPECT_EQ(result, ModelResult::SUCCESS) << "linking the patch to the tree";
  if (result != ModelResult::SUCCESS) return OBJECT_NONE;
  Allocator scratch;
  result = patch_apply(delegate, patch, {before.size(), before.data()}, {after.size(), after.data()}, &scratch);
  EXPECT_EQ(result, ModelResult::SUCCESS) << "applying the patch";
  if (result != ModelResult::SUCCESS) return OBJECT_NONE;
  return after[1];
}

// The stored object at a slash-separated path below root ("" is root), or
// null when some step is missing.
inline const Object* object_at(const IModelDelegate& delegate, const ObjectIdV1& root, const std::string& path) {
  const Object* object = delegate.object(root);
  size_t start = 0;
  while (object != nullptr && start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (Object::type_of(object) != Object::TYPE_TREE_NODE) return nullptr;
    const ObjectTree* tree = static_cast<const ObjectTree*>(object);
    int index = ObjectTree::get_entry_index(tree, {name.size(), name.data()});
    if (index < 0) return nullptr;
    object = delegate.object(tree->entries[uint64_t(index)].second);
    start = end + 1;
  }
  return object;
}

// Every path of the tree below root, folders with a trailing '/', in walk
// order; for messages and for listing what a merge produced.
inline void list_tree(const IModelDelegate& delegate, const ObjectIdV1& root, const std::string& prefix,
                      std::vector<std::string>* out) {
  const Object* object = delegate.object(root);
  if (object == nullptr || Object::type_of(object) != Object::TYPE_TREE_NODE) return;
  for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries) {
    std::string path = prefix + std::string(to_string_view(entry.first.get()));
    const Object* child = delegate.object(entry.second);
    bool folder = child != nullptr && Object::type_of(child) == Object::TYPE_TREE_NODE;
    out->push_back(folder ? path + "/" : path);
    if (folder) list_tree(delegate, entry.second, path + "/", out);
  }
}

inline std::vector<std::string> tree_listing(const IModelDelegate& delegate, const ObjectIdV1& root) {
  std::vector<std::string> paths;
  list_tree(delegate, root, "", &paths);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The attribute's value as text ("" when absent).
inline std::string xattr_text(const Object* object, const char* name) {
  const Object::XAttr* xattr = Object::get_xattr(object, str(name));
  if (xattr == nullptr) return "";
  ConstArray<unsigned char> value = xattr->second.get();
  return std::string(reinterpret_cast<const char*>(value.data), value.size);
}

#include "subdrive_view.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "abstract/base/allocator.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/subdrive.h"
#include "abstract/model/tree_splice.h"
#include "abstract/types/object.h"

namespace test_server {
namespace {

bool is_none(const ObjectIdV1& id) { return ObjectIdV1::equal(id, OBJECT_NONE); }

// The node's path for messages, quoted and escaped: the names come from a
// token and from pushed trees.
std::string quoted_path(const SpliceNode* node) {
  std::string path;
  for (; node != nullptr && node->parent != nullptr; node = node->parent) {
    path.insert(0, "/" + std::string(node->entry.data, node->entry.size));
  }
  if (path.empty()) path = "/";
  return nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The hash of a folder with every entry's id left out: equal for two
// folders with the same attributes and the same names.
Hash folder_outline_hash(const ObjectTree* folder) {
  Allocator allocator;
  ConstArray<ObjectTree::Entry> entries = folder->entries.get();
  Array<ObjectBuilder::EntryInput> names = allocator.alloc_array<ObjectBuilder::EntryInput>(entries.size);
  for (uint64_t i = 0; i < entries.size; ++i) names[i] = {entries[i].first.get(), OBJECT_NONE};
  ObjectBuilder builder(&allocator, Object::TYPE_TREE_NODE, Object::is_executable(folder));
  builder.set_time_created(folder->time_created);
  builder.set_xattrs(folder->xattrs.get());
  builder.set_directory_entries(names);
  const Object* outline = builder.finish();
  // The outline is as large as the folder, a record already: never null.
  return outline != nullptr ? Object::compute_hash(outline) : HASH_NONE;
}

}  // namespace

bool subdrive_change_stays_inside(const IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& before,
                                  const ObjectIdV1& after, std::string* why) {
  Allocator allocator;
  Array<SpliceNode*> nodes = create_splice_nodes_tree(&allocator, spec);
  if (lookup_old_nodes(delegate, nodes, before) != ModelResult::SUCCESS ||
      lookup_tmp_nodes(delegate, nodes, after) != ModelResult::SUCCESS) {
    *why = "a root is not a stored folder";
    return false;
  }
  for (const SpliceNode* node : nodes) {
    if (is_none(node->id_old) != is_none(node->id_tmp)) {
      *why = quoted_path(node) + (is_none(node->id_tmp) ? " is gone" : " was added");
      return false;
    }
    // The end of a path is the sub-drive's own, whole. Without any path the
    // root is a folder on the way to nothing.
    bool path_end = node->children.empty() && (node->parent != nullptr || spec->entries.size != 0);
    if (is_none(node->id_old) || path_end) continue;
    // The lookups made every node with children a folder, and the roots.
    const auto* old_folder = static_cast<const ObjectTree*>(delegate.object(node->id_old));
    const auto* new_folder = static_cast<const ObjectTree*>(delegate.object(node->id_tmp));
    if (!Hash::equal(folder_outline_hash(old_folder), folder_outline_hash(new_folder))) {
      *why = "the folder " + quoted_path(node) + " changed";
      return false;
    }
  }
  return true;
}

SubdriveView::SubdriveView(const SubdriveSpec* spec) : words_((SubdriveSpec::size_of(spec) + 3) / 4) {
  std::memcpy(words_.data(), spec, SubdriveSpec::size_of(spec));
}

void SubdriveView::remember(const ObjectIdV1& master, const ObjectIdV1& sub, const ObjectIdV1& sub_root) {
  by_master_[master] = sub;
  shown_.insert(sub);
  shown_.insert(sub_root);
}

ModelResult SubdriveView::cut(IModelDelegate& delegate, const ObjectIdV1& master_head, ObjectIdV1* out) {
  if (is_none(master_head)) return ModelResult::INVALID_DATA;
  // Back to the newest drive commit the view knows (or past the first).
  std::vector<ObjectIdV1> pending;
  ObjectIdV1 at = master_head;
  while (!is_none(at) && by_master_.count(at) == 0) {
    const Object* object = delegate.object(at);
    if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    const ObjectCommit* commit = as_commit(object);
    if (commit == nullptr) return ModelResult::INVALID_DATA;
    pending.push_back(at);
    at = commit->parent;
  }
  SubdriveHistoryStep state{OBJECT_NONE, OBJECT_NONE};
  if (!is_none(at)) {
    state.parent = by_master_[at];
    state.root = as_commit(delegate.object(state.parent))->root;
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    ModelResult result = subdrive_mirror_commit(delegate, spec(), *it, &state);
    if (result != ModelResult::SUCCESS) return result;
    remember(*it, state.parent, state.root);
  }
  *out = by_master_[master_head];
  return ModelResult::SUCCESS;
}

SubdriveView::PushResult SubdriveView::carry_up(IModelDelegate& delegate, const ObjectIdV1& master_head,
                                                const ObjectIdV1& new_sub_head, ObjectIdV1* new_master_head,
                                                std::string* why) {
  ObjectIdV1 sub_head;
  ModelResult result = cut(delegate, master_head, &sub_head);
  if (result != ModelResult::SUCCESS) {
    *why = std::string("the drive's head cannot be cut to the paths: ") + model_result_to_string(result);
    return PushResult::FAILED;
  }

  // The pushed commits follow the view's head, or its parent when the
  // first of them rewrites it (an amend).
  Allocator allocator;
  ObjectIdV1 base = OBJECT_NONE;
  CompareHeadsResult comparison{};
  ObjectIdV1 replaced = OBJECT_NONE;
  if (compare_heads(delegate, sub_head, new_sub_head, &base) != ModelResult::SUCCESS ||
      interpret_compare_heads_result_commit_replacement(&allocator, delegate, sub_head, new_sub_head, base,
                                                        &comparison, &replaced) != ModelResult::SUCCESS ||
      comparison.type != CompareHeadsResult::TYPE_FIRST_BEHIND) {
    *why = "not ahead of the view's head";
    return PushResult::NOT_DESCENDANT;
  }
  Array<ObjectIdV1> chain;
  if (compute_fast_forward_chain(&allocator, delegate, base, new_sub_head, &chain) != ModelResult::SUCCESS) {
    *why = "the pushed history does not reach the view's head";
    return PushResult::NOT_DESCENDANT;
  }

  // Every pushed commit against its parent, before anything is built.
  ObjectIdV1 before = as_commit(delegate.object(base))->root;
  for (const ObjectIdV1& id : chain) {
    const ObjectCommit* commit = as_commit(delegate.object(id));
    if (commit == nullptr) {
      *why = "the pushed history holds something other than commits";
      return PushResult::FAILED;
    }
    if (!subdrive_change_stays_inside(delegate, spec(), before, commit->root, why)) return PushResult::OUTSIDE_PATHS;
    before = commit->root;
  }

  // The drive's head is the base of the drive's tree in any case, so that
  // its changes beside the paths stay. A rewrite of the view's head
  // rewrites the drive's head only when that commit is the one the view's
  // head was made for; otherwise the rewrite lands on top of it.
  const ObjectCommit* head = as_commit(delegate.object(master_head));
  SubdriveHistoryStep state{master_head, head->root};
  auto parent_view = is_none(head->parent) ? by_master_.end() : by_master_.find(head->parent);
  if (!ObjectIdV1::equal(base, sub_head) && parent_view != by_master_.end() &&
      !ObjectIdV1::equal(parent_view->second, sub_head)) {
    state.parent = head->parent;
  }
  std::vector<ObjectIdV1> made;
  for (const ObjectIdV1& id : chain) {
    result = subdrive_carry_commit_up(delegate, spec(), id, &state);
    if (result != ModelResult::SUCCESS) {
      *why = std::string("the pushed tree does not fit the drive's: ") + model_result_to_string(result);
      return PushResult::FAILED;
    }
    made.push_back(state.parent);
  }
  for (size_t i = 0; i < chain.size; ++i) {
    remember(made[i], chain[i], as_commit(delegate.object(chain[i]))->root);
  }
  *new_master_head = state.parent;
  return PushResult::OK;
}

}  // namespace test_server

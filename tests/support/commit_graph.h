// CommitGraph: builds small commit histories in a test model store (in
// memory or a real database, see model_store.h) for tests of walks and head
// comparison. Every commit gets a root tree of its own, so commits with
// equal parent, time and authors still differ. put_commit_record stores one
// commit of a given root through any delegate.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "support/model_store.h"

// Commit attributes that decide whether one commit may replace another.
struct CommitOptions {
  std::vector<std::string> authors = {"alice"};
  // Empty: no machine id attribute.
  std::string machine_id = std::string(32, 'm');
  const char* machine_attr = Object::XATTR_DEV_VEMRAFS_MACHINE_ID;
};

struct CommitGraph {
  using Options = CommitOptions;

  explicit CommitGraph(ModelStoreKind kind = ModelStoreKind::MEMORY) : store(kind) {}

  TestModelStore store;
  AllocatorFixed<65536> a;
  int64_t next_tree_time = 1000000;

  ObjectIdV1 commit(const ObjectIdV1& parent, int64_t time, const Options& options = Options()) {
    ObjectBuilder tree(&a, Object::TYPE_TREE_NODE, false);
    tree.set_time_created(next_tree_time++);
    ObjectIdV1 root = store.store(tree.finish());

    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(time);
    if (!options.machine_id.empty()) {
      ObjectBuilder::XAttrInput xattr{
          str(options.machine_attr),
          ConstArray<unsigned char>(options.machine_id.size(),
                                    reinterpret_cast<const unsigned char*>(options.machine_id.data()))};
      builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(1, &xattr));
    }
    std::vector<ConstArray<char>> authors;
    for (const std::string& author : options.authors) authors.push_back({author.size(), author.data()});
    builder.set_commit_authors(ConstArray<ConstArray<char>>(authors.size(), authors.data()));
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return store.store(builder.finish());
  }

  // A tree object (not a commit) for type errors.
  ObjectIdV1 tree() {
    ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(next_tree_time++);
    return store.store(builder.finish());
  }
};

// Stores one commit object through the delegate and returns its id: root
// and parent as given, created at time, with the authors (none: no author
// list).
inline ObjectIdV1 put_commit_record(IModelDelegate& delegate, const ObjectIdV1& root, const ObjectIdV1& parent,
                                    int64_t time, const std::vector<std::string>& authors = {}) {
  Allocator allocator;
  ObjectBuilder commit(&allocator, Object::TYPE_COMMIT, false);
  commit.set_time_created(time);
  std::vector<ConstArray<char>> texts;
  for (const std::string& author : authors) texts.push_back({author.size(), author.data()});
  if (!texts.empty()) commit.set_commit_authors(ConstArray<ConstArray<char>>(texts.size(), texts.data()));
  commit.set_commit_root(root);
  commit.set_commit_parent(parent);
  const Object* record = commit.finish();
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(record));
  EXPECT_TRUE(delegate.put_object(id, record));
  return id;
}

// An id that is not stored.
inline ObjectIdV1 missing_id() {
  ObjectIdV1 id{};
  std::memset(id.bytes, 0xEE, sizeof(id.bytes));
  return id;
}

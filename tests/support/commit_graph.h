// CommitGraph: builds small commit histories in a test model store (in
// memory or a real database, see model_store.h) for tests of walks and head
// comparison. Every commit gets a root tree of its own, so commits with
// equal parent, time and authors still differ.
#pragma once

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

// An id that is not stored.
inline ObjectIdV1 missing_id() {
  ObjectIdV1 id{};
  std::memset(id.bytes, 0xEE, sizeof(id.bytes));
  return id;
}

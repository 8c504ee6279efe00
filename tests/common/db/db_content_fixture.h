// Content for the cleanup, statistics and copy tests: commits with chosen
// creation times, drives with chosen heads, patches and root inodes, and
// inode records, all written into a RecordsDB's open read-write
// transaction.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "db_records_fixture.h"
#include "support/tree_fixture.h"

namespace db_test {

// The helpers use whatever transaction txn holds at the time of the call, so they keep working
// after renew(), but those that store need a read-write one. What they write is dropped with the
// fixture unless renew() commits it. Built records use the allocator a, which lives as long as the
// fixture.
struct ContentDB : RecordsDB {
  Allocator a;

  // Stores the fixture's trees and files; the root tree's id.
  ObjectIdV1 tree(const TreeFixture& fixture) {
    DriveDBDelegate delegate(txn);
    return fixture.store(delegate);
  }
  // The id fixture.store would give the node at path.
  ObjectIdV1 id_of(const TreeFixture& fixture, const std::string& path) {
    DriveDBDelegate delegate(txn);
    return fixture.id_of(delegate, path);
  }

  // The id is the hash of the object, so building the same content twice gives the same id. A
  // failed insert marks the test as failed but still returns the id.
  ObjectIdV1 store(const Object* object) {
    ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
    EXPECT_TRUE(DriveDB::insert_object(txn, id, object));
    return id;
  }

  ObjectIdV1 commit(const ObjectIdV1& parent, const ObjectIdV1& root, int64_t time_created) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(time_created);
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return store(builder.finish());
  }

  // With the default time, two calls for the same blob build the same object. Pass different times
  // to get separate objects from one blob.
  ObjectIdV1 file(const BlobId& blob, int64_t time_created = 1000) {
    ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
    builder.set_time_created(time_created);
    builder.set_file_blob(blob);
    return store(builder.finish());
  }

  // Only whether the lookup found something is used, so its buffer can end with the call.
  bool has(const ObjectIdV1& id) {
    AllocatorFixed<4096> copies;
    return DriveDB::lookup_object(txn, id, &copies) != nullptr;
  }

  // Returns void because ASSERT_TRUE needs that. A failed insert leaves this helper only, and the
  // calling test runs on.
  void drive(uint32_t number, const ObjectIdV1& local_head, const ObjectIdV1& remote_head = OBJECT_NONE,
             const PatchPacked* patch = nullptr, uint64_t root_ino = 0,
             ConstArray<unsigned char> subdrive_spec = {}) {
    DriveStateBuilder builder(&a);
    builder.set_drive_number(number)
        .set_remote_uri(str("wss://server/drive"))
        .set_user(str("user"))
        .set_local_head(local_head)
        .set_remote_head(remote_head)
        .set_local_patch(patch)
        .set_root_ino(root_ino);
    // An empty spec leaves the attribute unset instead of storing an empty one.
    if (subdrive_spec.size) builder.set_attribute(DriveState::ATTRIBUTE_SUBDRIVE_SPEC, subdrive_spec);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
  }

  // Only ino has no default, so a test names just the fields it cares about: {.ino = 5,
  // .parent_ino = 1} gives an inode of drive 1 named "n" with no flags, base object or entries.
  struct InodeShape {
    uint64_t ino;
    uint32_t drive = 1;
    uint8_t flags = 0;
    uint64_t parent_ino = 0;
    ObjectIdV1 object_base = OBJECT_NONE;
    std::vector<std::pair<std::string, uint64_t>> entries = {};
    std::string name = "n";
  };
  const INode* inode(const InodeShape& shape) {
    INodeBuilder builder(&a);
    builder.set_flags(shape.flags);
    builder.set_drive_number(shape.drive);
    builder.set_inos(shape.ino, shape.parent_ino, {shape.name.size(), shape.name.data()});
    builder.set_object_base(shape.object_base);
    // With no entries the setter is not called at all, so the builder keeps its own default.
    if (!shape.entries.empty()) {
      std::vector<INodeBuilder::EntryInoInput> entries;
      // The loop binds by reference because each input holds a pointer into the name. A copy made
      // per iteration would be gone before the builder reads it.
      for (const auto& [name, ino] : shape.entries) entries.push_back({{name.size(), name.data()}, ino});
      builder.set_entries_to_inos(Array<INodeBuilder::EntryInoInput>(entries.size(), entries.data()));
    }
    // The returned pointer is the record as built, not the stored row, so a test can compare it
    // with what a later lookup finds.
    const INode* inode = builder.finish();
    EXPECT_TRUE(DriveDB::insert_inode(txn, inode));
    return inode;
  }
  bool has_inode(uint64_t ino) {
    AllocatorFixed<4096> copies;
    return DriveDB::lookup_inode(txn, ino, &copies) != nullptr;
  }
};

}  // namespace db_test

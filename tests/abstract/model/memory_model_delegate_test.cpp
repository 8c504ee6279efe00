/*
 * Tests the in-memory store that model tests can run on: that its reference lists follow the
 * stored objects, that heads, inos and counts read back, and that it refuses writes on demand.
 * Fixture builds records from the bottom up, as each helper returns the id that the next one
 * takes: file, tree, commit. The last test also catches the gtest failures the store raises
 * itself.
 */
#include "support/memory_model_delegate.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "support/patch_fixtures.h"

namespace {

struct Fixture {
  MemoryModelDelegate store;
  // Records, names and the lists returned by queries share this fixed block, so its size limits
  // how much one test can build.
  AllocatorFixed<16384> a;

  ObjectIdV1 file(int64_t time, const BlobId& blob, const std::string& uuid = "") {
    ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
    builder.set_time_created(time);
    builder.set_file_blob(blob);
    if (!uuid.empty()) {
      Pair<ConstArray<char>, ConstArray<unsigned char>> xattr{
          str(Object::XATTR_DEV_VEMRAFS_UUID), {uuid.size(), reinterpret_cast<const unsigned char*>(uuid.data())}};
      builder.set_xattrs(Array<Pair<ConstArray<char>, ConstArray<unsigned char>>>(1, &xattr));
    }
    return store.store(builder.finish());
  }
  ObjectIdV1 tree(std::vector<std::pair<std::string, ObjectIdV1>> entries) {
    ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
    std::vector<Pair<ConstArray<char>, ObjectIdV1>> inputs;
    // The vector has to live until finish() below, as the builder is given a pointer into it.
    for (auto& [name, id] : entries) inputs.push_back({a.copy_string(str(name)), id});
    builder.set_directory_entries(Array<Pair<ConstArray<char>, ObjectIdV1>>(inputs.size(), inputs.data()));
    return store.store(builder.finish());
  }
  ObjectIdV1 commit(const ObjectIdV1& root, const ObjectIdV1& parent) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return store.store(builder.finish());
  }
};

// The list holds pointers, so ids are compared by value and not by address.
bool contains(ConstArray<const ObjectIdV1*> ids, const ObjectIdV1& id) {
  for (const ObjectIdV1* candidate : ids) {
    if (ObjectIdV1::equal(*candidate, id)) return true;
  }
  return false;
}

TEST(MemoryModelDelegate, ReferenceRowsFollowStoredObjects) {
  Fixture f;
  BlobId blob = BlobId::create(0, 5, HASH_NONE);
  ObjectIdV1 file = f.file(1, blob, "uuid-1");
  ObjectIdV1 tree = f.tree({{"f", file}});
  ObjectIdV1 first = f.commit(tree, OBJECT_NONE);
  ObjectIdV1 second = f.commit(tree, first);

  EXPECT_TRUE(contains(f.store.object_refs(&f.a, file), tree));
  ConstArray<const ObjectIdV1*> tree_refs = f.store.object_refs(&f.a, tree);
  // Both commits have this tree as their root.
  EXPECT_EQ(tree_refs.size, 2u);
  EXPECT_TRUE(contains(f.store.object_refs(&f.a, first), second));
  EXPECT_TRUE(contains(f.store.blob_refs(&f.a, blob), file));
  AttrRef uuid = AttrRef::create(Object::XATTR_ID_DEV_VEMRAFS_UUID, {6, reinterpret_cast<const uint8_t*>("uuid-1")});
  EXPECT_TRUE(contains(f.store.attr_refs(&f.a, uuid), file));

  const Object* record = f.store.object(second);
  // Copied first, so the record passed to del_object does not lie in the storage being removed.
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(record),
                            reinterpret_cast<const uint8_t*>(record) + Object::size_of(record));
  ASSERT_TRUE(f.store.del_object(second, reinterpret_cast<const Object*>(copy.data())));
  EXPECT_EQ(f.store.object(second), nullptr);
  // Deleting the second commit removes both refs it made: its parent loses its one ref, and the
  // tree drops from 2 to 1, keeping that of the first commit.
  EXPECT_EQ(f.store.object_refs(&f.a, first).size, 0u);
  EXPECT_EQ(f.store.object_refs(&f.a, tree).size, 1u);
}

TEST(MemoryModelDelegate, HeadsDrivesInosAndCounts) {
  Fixture f;
  ObjectIdV1 tree = f.tree({});
  ObjectIdV1 c1 = f.commit(tree, OBJECT_NONE);
  ObjectIdV1 c2 = f.commit(tree, c1);
  f.store.set_drive(1, c1, 10);
  f.store.set_drive(2, c1, 20);
  f.store.set_remote_head(2, c2);
  // Three heads were set, c1 twice and c2 once, and 2 are expected back.
  EXPECT_EQ(f.store.all_heads(&f.a).size, 2u);
  EXPECT_EQ(f.store.all_drives(&f.a).size, 2u);
  EXPECT_EQ(f.store.root_ino(2), 20u);
  // An unknown drive reads as having no head.
  EXPECT_TRUE(ObjectIdV1::equal(f.store.local_head(9), OBJECT_NONE));

  EXPECT_TRUE(f.store.put_ino_ref(tree, 10));
  EXPECT_TRUE(f.store.put_ino_ref(tree, 11));
  EXPECT_EQ(f.store.ino_refs(&f.a, tree).size, 2u);
  EXPECT_TRUE(f.store.del_ino_ref(tree, 10));
  // The pair is already gone, and deleting it again reports false.
  EXPECT_FALSE(f.store.del_ino_ref(tree, 10));

  EXPECT_TRUE(f.store.increment_blob_ref(BLOB_NONE, 3));
  EXPECT_TRUE(f.store.decrement_blob_ref(BLOB_NONE, 1));
  EXPECT_EQ(f.store.blob_ref_count(BLOB_NONE), 2);

  f.store.set_readable(7, false);
  EXPECT_FALSE(f.store.inode_is_readable(7));
  // Inodes count as readable unless set otherwise, even 8, which was not mentioned before.
  EXPECT_TRUE(f.store.inode_is_readable(8));
}

TEST(MemoryModelDelegate, RefusesWritesAndBadRecords) {
  Fixture f;
  uint64_t ino;
  f.store.read_only = true;
  // Drawing a number changes the store, so read-only mode refuses it as well.
  EXPECT_FALSE(f.store.next_ino(&ino));
  EXPECT_FALSE(f.store.put_local_head(1, OBJECT_NONE, nullptr, 0));
  f.store.read_only = false;
  f.store.fail(MemoryModelDelegate::PUT_INO_REF);
  EXPECT_FALSE(f.store.put_ino_ref(OBJECT_NONE, 1));
  // The failure is tied to one kind of call; others go on working.
  EXPECT_TRUE(f.store.next_ino(&ino));

  ObjectBuilder builder(&f.a, Object::TYPE_FILE_NODE, false);
  Object* record = builder.finish();
  ObjectIdV1 wrong{{1, 2, 3}};
  // The macro demands exactly one failure with this text. It comes from the store, so the inner
  // EXPECT_FALSE has to pass.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(f.store.put_object(wrong, record)), "not the record's hash");
  f.store.check_object_ids = false;
  EXPECT_TRUE(f.store.put_object(wrong, record));
  // Replaces the low four bits of the header and keeps the rest. With id checks off, the refusal
  // below can come only from the record's own check.
  record->header = (record->header & ~0xFu) | 2;
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(f.store.put_object(wrong, record)), "invalid record");
}

}  // namespace

#include "common/db/blob_relations.h"

#include <gtest/gtest.h>

#include <vector>

#include "abstract/types/patch_packed.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "db_records_fixture.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

using db_test::bytes_of;
using db_test::Bytes;
using db_test::RecordsDB;

std::vector<uint64_t> list(ConstArray<uint64_t> inos) { return {inos.begin(), inos.end()}; }

// Committed: drive 1 has ino 10 (file of blob A) and ino 11 (blob B);
// drive 2 has ino 20 (another file of blob A).
// Local patch of drive 1: ino 10 moves from A to C; ino 11 is rewritten
// from B to B (no change).
struct Scene {
  RecordsDB db;
  AllocatorFixed<16384> a;
  BlobId blob_a = fixture_blob("A"), blob_b = fixture_blob("B"), blob_c = fixture_blob("C"),
         unused = fixture_blob("unused");

  Scene() {
    DriveDBDelegate delegate(db.txn);
    file(delegate, 1, 10, blob_a, 0);
    file(delegate, 1, 11, blob_b, 1);
    file(delegate, 2, 20, blob_a, 2);
    drive(1);
    drive(2);
    PatchFixture patch;
    int f10 = patch.entry(1, "f10", Object::TYPE_FILE_NODE, 10);
    int f11 = patch.entry(1, "f11", Object::TYPE_FILE_NODE, 11);
    patch.op(f10).set_blob(blob_a, blob_c);
    patch.op(f11).set_blob(blob_b, blob_b).set_time(1, 2);
    EXPECT_TRUE(delegate.put_local_head(1, OBJECT_NONE, patch_pack(&a, patch.patch()), 1));
  }

  // A file object of the blob (distinct per time), bound to ino, whose
  // inode belongs to drive.
  void file(DriveDBDelegate& delegate, uint32_t drive, uint64_t ino, const BlobId& blob, int64_t time) {
    ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
    builder.set_time_created(time);
    builder.set_file_blob(blob);
    const Object* object = builder.finish();
    ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
    ASSERT_TRUE(delegate.put_object(id, object));
    ASSERT_TRUE(delegate.put_ino_ref(id, ino));
    INodeBuilder inode(&a);
    inode.set_inos(ino, 1, str("f"));
    inode.set_drive_number(drive);
    ASSERT_TRUE(delegate.put_inode(inode.finish()));
  }

  void drive(uint32_t number) {
    DriveStateBuilder builder(&a);
    builder.set_drive_number(number).set_root_ino(1);
    ASSERT_TRUE(DriveDB::insert_drive(db.txn, builder.finish()));
  }
};

struct Expect {
  const char* name;
  BlobId blob;
  uint32_t count;
  std::vector<uint64_t> inos;
  std::vector<uint64_t> drive1, drive2;
};

void check(const IModelDelegate& delegate, const std::vector<Expect>& cases) {
  BlobRelations relations(delegate);
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorFixed<1024> a;
    EXPECT_EQ(relations.count_all_ino_refs_for_blob(c.blob), c.count);
    EXPECT_EQ(relations.exists_in_tree(c.blob), !c.inos.empty());
    EXPECT_EQ(list(relations.all_ino_refs_for_blob(&a, c.blob)), c.inos);
    EXPECT_EQ(relations.exists_in_tree_by_drive(c.blob, 1), !c.drive1.empty());
    EXPECT_EQ(relations.exists_in_tree_by_drive(c.blob, 2), !c.drive2.empty());
    EXPECT_FALSE(relations.exists_in_tree_by_drive(c.blob, 3));
    EXPECT_EQ(list(relations.all_ino_refs_for_blob_by_drive(&a, c.blob, 1)), c.drive1);
    EXPECT_EQ(list(relations.all_ino_refs_for_blob_by_drive(&a, c.blob, 2)), c.drive2);
    // The one-question forms, which read the patches through instead of
    // the index the object above built after its first question, agree.
    EXPECT_EQ(BlobRelations::exists_in_tree(delegate, c.blob), !c.inos.empty());
    EXPECT_EQ(list(BlobRelations::all_ino_refs_for_blob(delegate, &a, c.blob)), c.inos);
    EXPECT_EQ(BlobRelations::exists_in_tree_by_drive(delegate, c.blob, 1), !c.drive1.empty());
    EXPECT_EQ(list(BlobRelations::all_ino_refs_for_blob_by_drive(delegate, &a, c.blob, 2)), c.drive2);
  }
}

TEST(BlobRelations, LocalPatchesOverlayCommittedReferences) {
  Scene s;
  DriveDBDelegate delegate(s.db.txn);
  check(delegate, {
                      // ino 10 moved away from A: only drive 2's file is left.
                      {"moved away", s.blob_a, 1, {20}, {}, {20}},
                      {"moved to", s.blob_c, 1, {10}, {10}, {}},
                      // before == after: the operation is ignored.
                      {"unchanged", s.blob_b, 1, {11}, {11}, {}},
                      {"unreferenced", s.unused, 0, {}, {}, {}},
                  });
}

// Both drives' patches point files at one blob: the answers gather them
// across patches, and a blob both moved away from and onto is seen right.
TEST(BlobRelations, PatchesOfSeveralDrivesAnswerTogether) {
  Scene s;
  DriveDBDelegate delegate(s.db.txn);
  PatchFixture patch;
  int f20 = patch.entry(1, "f20", Object::TYPE_FILE_NODE, 20);
  patch.op(f20).set_blob(s.blob_a, s.blob_c);
  ASSERT_TRUE(delegate.put_local_head(2, OBJECT_NONE, patch_pack(&s.a, patch.patch()), 1));
  check(delegate, {
                      {"every file moved away", s.blob_a, 0, {}, {}, {}},
                      {"moved to in both drives", s.blob_c, 2, {10, 20}, {10}, {20}},
                      {"unchanged", s.blob_b, 1, {11}, {11}, {}},
                  });
}

TEST(BlobRelations, NoPatchDelegateSeesCommittedReferencesOnly) {
  Scene s;
  NoPatchDelegate delegate(s.db.txn);
  check(delegate, {
                      {"committed A", s.blob_a, 2, {10, 20}, {10}, {20}},
                      {"pending C invisible", s.blob_c, 0, {}, {}, {}},
                      {"committed B", s.blob_b, 1, {11}, {11}, {}},
                  });
}

// A draft used only by a pending local change must stay referenced when
// another drive's record is damaged, or the draft's content could be
// deleted as unused.
TEST(BlobRelations, MalformedDriveRecordDoesNotHideOtherPatches) {
  Scene s;
  ASSERT_TRUE(s.db.put_malformed_drive(0));
  DriveDBDelegate delegate(s.db.txn);
  EXPECT_TRUE(BlobRelations::exists_in_tree(delegate, s.blob_c));
  EXPECT_TRUE(BlobRelations::exists_in_tree_by_drive(delegate, s.blob_c, 1));
}

}  // namespace

/*
 * Builds small commit and tree graphs in an in-memory store and checks three things: what cleanup
 * deletes and counts, which stored roots make up a have set for a missing one, and what a drive
 * scan prints. Objects are created from the bottom up, because a commit needs the ids of its root
 * and parent first. The timestamps matter in the have set tests, where the newest commit naming a
 * root is the starting point. Each test owns its store, so no objects carry over between them.
 */
#include "abstract/model/object_cleanup.h"

#include <gtest/gtest.h>

#include "support/commit_graph.h"
#include "support/hex.h"
#include "support/tree_fixture.h"

namespace {

struct History {
  MemoryModelDelegate store;
  AllocatorFixed<65536> a;

  ObjectIdV1 commit(const ObjectIdV1& parent, const ObjectIdV1& root, int64_t time) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(time);
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return store.store(builder.finish());
  }
  ObjectIdV1 tree(int64_t time) {
    ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(time);
    return store.store(builder.finish());
  }
  // Has to be called before cleanup removes the object. An absent id fails the test and counts as
  // 0, so nothing is read through a null pointer.
  uint64_t size(const ObjectIdV1& id) {
    const Object* object = store.object(id);
    EXPECT_NE(object, nullptr);
    return object ? Object::size_of(object) : 0;
  }
  bool has(const ObjectIdV1& id) { return store.object(id) != nullptr; }
};

// Gives an id under which nothing is stored, for commits whose tree is absent. Different seeds
// give different ids, since the seed fills all the bytes.
ObjectIdV1 unstored_id(uint8_t seed) {
  ObjectIdV1 id{};
  std::memset(id.bytes, seed, sizeof(id.bytes));
  return id;
}

TEST(ObjectCleanup, LeavesWhatIsStillReferred) {
  History h;
  ObjectIdV1 root = h.tree(1);
  ObjectIdV1 first = h.commit(OBJECT_NONE, root, 10);
  ObjectIdV1 second = h.commit(first, root, 20);
  ObjectIdV1 sibling = h.commit(first, h.tree(2), 30);

  // Start values other than 0, so the zeros expected below prove that the call wrote both outputs.
  int deleted = -1;
  uint64_t bytes = 1;
  // Two commits name first as their parent, so it stays. Having nothing to delete still counts as
  // success.
  EXPECT_EQ(object_cleanup(h.store, first, &deleted, &bytes), ModelResult::SUCCESS);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(bytes, 0u);

  // The second commit goes; its parent and the shared root stay, because the
  // sibling still names the parent and the parent names the root.
  uint64_t second_size = h.size(second);
  EXPECT_EQ(object_cleanup(h.store, second, &deleted, &bytes), ModelResult::SUCCESS);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(bytes, second_size + CLEANUP_ROW_OVERHEAD + CLEANUP_BYTES_PER_COMMIT);
  EXPECT_FALSE(h.has(second));
  EXPECT_TRUE(h.has(first));
  EXPECT_TRUE(h.has(root));
  EXPECT_TRUE(h.has(sibling));
}

TEST(ObjectCleanup, FollowsWhatBecomesUnreferenced) {
  History h;
  TreeFixture tree;
  tree.file("a.txt").file("b.txt");
  ObjectIdV1 root = tree.store(h.store);
  // Sizes are read while the objects still exist. The total covers three rows: the root, charged
  // for its two entries, and one row for each file.
  uint64_t expected = (h.size(root) + CLEANUP_ROW_OVERHEAD + 2 * CLEANUP_BYTES_PER_TREE_ENTRY) +
                      (h.size(tree.id_of(h.store, "a.txt")) + CLEANUP_ROW_OVERHEAD + CLEANUP_BYTES_PER_FILE) +
                      (h.size(tree.id_of(h.store, "b.txt")) + CLEANUP_ROW_OVERHEAD + CLEANUP_BYTES_PER_FILE);
  int deleted = 0;
  uint64_t bytes = 0;
  ASSERT_EQ(object_cleanup(h.store, root, &deleted, &bytes), ModelResult::SUCCESS);
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(bytes, expected);

  // A whole unreferenced chain whose commits share one root: the root is
  // queued twice and deleted once its last commit is gone.
  ObjectIdV1 shared = h.tree(5);
  ObjectIdV1 first = h.commit(OBJECT_NONE, shared, 10);
  ObjectIdV1 second = h.commit(first, shared, 20);
  ASSERT_EQ(object_cleanup(h.store, second, &deleted, &bytes), ModelResult::SUCCESS);
  // Two commits and one tree. The 3 left in deleted by the earlier call is replaced, not added to,
  // or this would be 6.
  EXPECT_EQ(deleted, 3);
  EXPECT_FALSE(h.has(first) || h.has(second) || h.has(shared));
}

TEST(ObjectCleanup, AFailedDeletionWritesNothingOut) {
  History h;
  ObjectIdV1 root = h.tree(1);
  // Nothing refers to root, so cleanup gets as far as deleting it and meets the failure there. The
  // 7s show whether the outputs were touched.
  h.store.fail(MemoryModelDelegate::DEL_OBJECT);
  int deleted = 7;
  uint64_t bytes = 7;
  EXPECT_EQ(object_cleanup(h.store, root, &deleted, &bytes), ModelResult::DEL_OBJECT_FAILED);
  EXPECT_EQ(deleted, 7);
  EXPECT_EQ(bytes, 7u);
}

TEST(HaveSetForMissingRoots, TakesStoredRootsAroundTheNewestCommitNamingIt) {
  History h;
  ObjectIdV1 missing = unstored_id(0x42);
  ObjectIdV1 r0 = h.tree(0), r1 = h.tree(1), r3 = h.tree(3), r4 = h.tree(4), r5 = h.tree(5), r6 = h.tree(6);
  ObjectIdV1 c0 = h.commit(OBJECT_NONE, r0, 100);
  ObjectIdV1 c1 = h.commit(c0, r1, 110);
  // A dead-end branch beside c2. A walk starting here would find no newer commits and give only r0
  // and r1, so r3 in the result shows that c2 was chosen.
  ObjectIdV1 old_namer = h.commit(c1, missing, 115);
  ObjectIdV1 c2 = h.commit(c1, missing, 120);  // the newest commit naming it
  ObjectIdV1 c3 = h.commit(c2, r3, 130);
  ObjectIdV1 c4 = h.commit(c3, r4, 140);
  ObjectIdV1 c5 = h.commit(c4, r5, 150);
  h.commit(c5, r6, 160);
  (void)old_namer;

  AllocatorFixed<4096> a;
  ConstArray<ObjectIdV1> have;
  ASSERT_EQ(compute_have_set_for_missing_roots(h.store, &a, {1, &missing}, &have), ModelResult::SUCCESS);
  // Two older (c1, c0) and then newer ones until three: c3 only.
  std::vector<std::string> got, want;
  // Only want is sorted, so the call itself must return the ids in ascending order.
  for (const ObjectIdV1& id : have) got.push_back(test_hex::encode(id));
  for (const ObjectIdV1& id : {r0, r1, r3}) want.push_back(test_hex::encode(id));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(HaveSetForMissingRoots, AWalkGivesUpAfter1024Commits) {
  History h;
  ObjectIdV1 missing = unstored_id(0x42);
  // The start has no parent, so a root can only come from the newer side of the walk.
  ObjectIdV1 start = h.commit(OBJECT_NONE, missing, 100);
  // Newer commits whose trees are not stored either, then stored ones only
  // beyond the walk's reach (the first) and just inside it (the second run).
  auto grow = [&](ObjectIdV1 parent, int count, int64_t* time) {
    // Seeds run from 0x50 to 0xb3 and so never equal 0x42. No filler commit names the missing
    // root, which leaves start as the only commit that does. The rising time keeps each commit
    // newer than its parent.
    for (int i = 0; i < count; ++i) parent = h.commit(parent, unstored_id(uint8_t(0x50 + i % 100)), ++*time);
    return parent;
  };
  int64_t time = 100;
  // With 1024 fillers, the commit with a stored tree is the 1025th after start, one past the
  // limit. The call still succeeds, with an empty set.
  ObjectIdV1 tip = grow(start, 1024, &time);
  h.commit(tip, h.tree(1), ++time);

  AllocatorFixed<4096> a;
  ConstArray<ObjectIdV1> have;
  ASSERT_EQ(compute_have_set_for_missing_roots(h.store, &a, {1, &missing}, &have), ModelResult::SUCCESS);
  EXPECT_EQ(have.size, 0u);

  History near;
  ObjectIdV1 near_start = near.commit(OBJECT_NONE, missing, 100);
  time = 100;
  auto near_grow = [&](ObjectIdV1 parent, int count) {
    for (int i = 0; i < count; ++i) parent = near.commit(parent, unstored_id(uint8_t(0x50 + i % 100)), ++time);
    return parent;
  };
  // One filler fewer makes the commit with the stored tree the 1024th after start, the last one
  // the walk reads.
  ObjectIdV1 near_tip = near_grow(near_start, 1023);
  near.commit(near_tip, near.tree(1), ++time);
  ASSERT_EQ(compute_have_set_for_missing_roots(near.store, &a, {1, &missing}, &have), ModelResult::SUCCESS);
  EXPECT_EQ(have.size, 1u);
}

TEST(HaveSetForMissingRoots, RefusesRootsThatAreStoredOrUnnamed) {
  History h;
  ObjectIdV1 stored = h.tree(1);
  ObjectIdV1 unnamed = unstored_id(0x43);
  AllocatorFixed<1024> a;
  ConstArray<ObjectIdV1> have;
  // Both refusals return INVALID_DATA, so only the printed warnings tell a stored root from one
  // that no commit names.
  testing::internal::CaptureStdout();
  EXPECT_EQ(compute_have_set_for_missing_roots(h.store, &a, {1, &stored}, &have), ModelResult::INVALID_DATA);
  EXPECT_EQ(compute_have_set_for_missing_roots(h.store, &a, {1, &unnamed}, &have), ModelResult::INVALID_DATA);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN: We already have this object..."), std::string::npos);
  EXPECT_NE(out.find("WARN: Can't find a commit referencing the missing root..."), std::string::npos);

  // No missing roots: an empty set.
  ASSERT_EQ(compute_have_set_for_missing_roots(h.store, &a, {}, &have), ModelResult::SUCCESS);
  EXPECT_EQ(have.size, 0u);
}

TEST(ObjectCleanupOnDrive, ReportsReferrersThatReachNoHead) {
  History h;
  ObjectIdV1 c0 = h.commit(OBJECT_NONE, h.tree(0), 100);
  ObjectIdV1 c1 = h.commit(c0, h.tree(1), 110);
  ObjectIdV1 head = h.commit(c1, h.tree(2), 120);
  // Branches off c0 beside the line that leads to head, so no chain of referrers takes it to the
  // drive's head.
  ObjectIdV1 abandoned = h.commit(c0, h.tree(3), 130);
  h.store.set_drive(1, head, 1);

  testing::internal::CaptureStdout();
  EXPECT_EQ(object_cleanup_on_drive(h.store, 1), ModelResult::SUCCESS);
  std::string out = testing::internal::GetCapturedStdout();
  AllocatorFixed<256> a;
  std::string abandoned_text(to_string_view(ObjectIdV1::to_string(&a, abandoned)));
  // The output must be exactly this line. c0 is not listed, since its other child leads to head,
  // and neither is the tree that only the abandoned commit names.
  EXPECT_EQ(out, "Object deletable: " + abandoned_text + "\n");
  EXPECT_EQ(object_cleanup_on_drive(h.store, 2), ModelResult::SUCCESS);  // no head
}

}  // namespace

/*
 * Exercises two delegates that stand in front of an inner one: an overlay that keeps writes to
 * itself and answers reads from them first, and a wrapper that replaces the local patch of one
 * drive. The tests fill a MemoryModelDelegate, wrap it, then check both what the wrapper returns
 * and what the inner delegate still holds. The inner call counters show which calls got through.
 */
#include "abstract/model/virtual_model_delegate.h"

#include <gtest/gtest.h>

#include "abstract/model/delegate_with_local_patch.h"
#include "support/memory_model_delegate.h"
#include "support/patch_fixtures.h"

namespace {

// The creation time is the one field set, so tests use it to tell versions of an object apart.
Object* make_file(Allocator* a, int64_t time) {
  ObjectBuilder builder(a, Object::TYPE_FILE_NODE, false);
  builder.set_time_created(time);
  return builder.finish();
}

INode* make_inode(Allocator* a, uint64_t ino, uint64_t parent) {
  INodeBuilder builder(a);
  builder.set_inos(ino, parent, str("n"));
  return builder.finish();
}

// The fixture dies at the return, so callers only get the packed form made with `a`.
PatchPacked* minimal_packed(Allocator* a) {
  PatchFixture f;
  return patch_pack(a, f.patch());
}

TEST(VirtualModelDelegate, NextInoAsksTheInnerDelegateOnce) {
  MemoryModelDelegate inner;
  inner.next_ino_value = 100;
  AllocatorFixed<1024> a;
  VirtualModelDelegate overlay(inner, &a);
  uint64_t ino = 0;
  for (uint64_t expected : {100, 101, 102}) {
    ASSERT_TRUE(overlay.next_ino(&ino));
    EXPECT_EQ(ino, expected);
  }
  EXPECT_EQ(inner.calls[MemoryModelDelegate::NEXT_INO], 1u);
  // The inner counter moved once, from 100 to 101. The overlay counted 101 and 102 by itself, so
  // those numbers are not reserved in the inner delegate.
  EXPECT_EQ(inner.next_ino_value, 101u);

  MemoryModelDelegate failing;
  failing.fail(MemoryModelDelegate::NEXT_INO);
  // A new overlay is needed because the first one already has its starting number and would not
  // ask again.
  VirtualModelDelegate overlay2(failing, &a);
  EXPECT_FALSE(overlay2.next_ino(&ino));
}

TEST(VirtualModelDelegate, HeadsSwitchToTheOverlayOnFirstPut) {
  MemoryModelDelegate inner;
  AllocatorFixed<4096> a;
  ObjectIdV1 inner_head = inner.store(make_file(&a, 1));
  inner.set_drive(7, inner_head, 55);
  ASSERT_TRUE(inner.put_local_head(7, inner_head, minimal_packed(&a), 55));

  VirtualModelDelegate overlay(inner, &a);
  EXPECT_NE(overlay.local_patch(7), nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(overlay.local_head(7), inner_head));

  ObjectIdV1 head = ObjectIdV1::from_hash(Object::compute_hash(make_file(&a, 2)));
  // The put names drive 3 while the reads below name drive 7: the overlay keeps a single head,
  // which from here on hides the inner one.
  ASSERT_TRUE(overlay.put_local_head(3, head, nullptr, 0));
  EXPECT_EQ(overlay.local_patch(7), nullptr);  // any drive, and a null patch stays null
  EXPECT_TRUE(ObjectIdV1::equal(overlay.local_head(7), head));
  EXPECT_EQ(overlay.root_ino(7), 55u);  // a stored 0 falls back to the inner delegate
  EXPECT_TRUE(ObjectIdV1::equal(inner.local_head(7), inner_head));

  PatchPacked* patch = minimal_packed(&a);
  ASSERT_TRUE(overlay.put_local_head(3, head, patch, 9));
  EXPECT_NE(overlay.local_patch(1), patch);  // a copy
  EXPECT_EQ(memcmp(overlay.local_patch(1), patch, PatchPacked::size_of(patch)), 0);
  EXPECT_EQ(overlay.root_ino(1), 9u);
}

TEST(VirtualModelDelegate, OverlayCopiesShadowTheInnerRecords) {
  MemoryModelDelegate inner;
  AllocatorFixed<8192> a;
  Object* first = make_file(&a, 1);
  ObjectIdV1 id = inner.store(first);
  VirtualModelDelegate overlay(inner, &a);

  // Two puts under one id (the overlay does not check ids): the second wins.
  Object* second = make_file(&a, 2);
  Object* third = make_file(&a, 3);
  ASSERT_TRUE(overlay.put_object(id, second));
  ASSERT_TRUE(overlay.put_object(id, third));
  // Time 3 behind a pointer other than `third` shows a stored copy, and size 1 shows that the
  // second put replaced the entry.
  const Object* seen = overlay.object(id);
  EXPECT_NE(seen, third);
  EXPECT_EQ(seen->time_created, 3);
  EXPECT_EQ(overlay.objects.size(), 1u);
  EXPECT_EQ(inner.object(id)->time_created, 1);

  // Stored after the overlay was built, so a miss must be looked up at the time of the read.
  ObjectIdV1 other = inner.store(make_file(&a, 9));
  EXPECT_EQ(overlay.object(other)->time_created, 9);  // a miss asks the inner delegate

  ASSERT_TRUE(inner.put_inode(make_inode(&a, 4, 1)));
  ASSERT_TRUE(overlay.put_inode(make_inode(&a, 4, 2)));
  EXPECT_EQ(overlay.inode(4)->parent_ino, 2u);
  EXPECT_EQ(inner.inode(4)->parent_ino, 1u);
  EXPECT_EQ(overlay.inode(5), nullptr);

  // Reference bookkeeping is accepted and not passed on.
  EXPECT_TRUE(overlay.put_ino_ref(id, 4));
  EXPECT_TRUE(overlay.increment_blob_ref(BLOB_NONE, 1));
  EXPECT_EQ(inner.calls[MemoryModelDelegate::PUT_INO_REF], 0u);
  EXPECT_EQ(inner.blob_ref_count(BLOB_NONE), 0);
}

TEST(VirtualModelDelegateDeathTest, ListingsAreNotAnswered) {
  MemoryModelDelegate inner;
  AllocatorFixed<256> a;
  VirtualModelDelegate overlay(inner, &a);
  // Death tests run the statement in a child process, so the overlay is still usable for the next
  // check.
  EXPECT_DEATH(overlay.blob_refs(&a, BLOB_NONE), "false");
  EXPECT_DEATH(overlay.del_object(OBJECT_NONE, nullptr), "false");
}

TEST(DelegateWithLocalPatch, ShowsItsPatchForItsDriveOnly) {
  MemoryModelDelegate inner;
  AllocatorFixed<2048> a;
  inner.put_local_head(2, OBJECT_NONE, minimal_packed(&a), 0);
  inner.put_local_head(3, OBJECT_NONE, minimal_packed(&a), 0);
  DelegateWithLocalPatch with_none(inner, 2, nullptr);
  EXPECT_EQ(with_none.local_patch(2), nullptr);
  EXPECT_EQ(with_none.local_patch(3), inner.local_patch(3));
  // Without this check the line above would also pass with two null patches.
  EXPECT_NE(with_none.local_patch(3), nullptr);

  PatchPacked* mine = minimal_packed(&a);
  DelegateWithLocalPatch with_patch(inner, 3, mine);
  // The same pointer comes back, not a copy, so the patch must outlive the delegate.
  EXPECT_EQ(with_patch.local_patch(3), mine);
}

}  // namespace

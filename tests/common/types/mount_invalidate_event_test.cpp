// The invalidation notice as its builder lays it out: every field at its
// offset, the name right after the 56-byte fixed part with its offset
// counted from its own field, and no offset without a name.

#include "common/types/mount_invalidate_event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Reads a field by its byte position instead of by its member name, so a field that moves in the
// struct is noticed here. The copy through memcpy needs no alignment at the given offset, but T
// must have the width of the stored field.
template <typename T>
T field_at(const MountInvalidateEvent* event, size_t at) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(event) + at, sizeof value);
  return value;
}

TEST(MountInvalidateEventTest, TheBuilderLaysOutEveryFieldAndTheName) {
  AllocatorFixed<256> allocator;
  const MountInvalidateEvent* deleted = MountInvalidateEvent::build_delete(&allocator, 9, 100, 200, str("a:b.txt"));
  ASSERT_TRUE(MountInvalidateEvent::is_valid(deleted, {deleted->record_size,
                                                       reinterpret_cast<const unsigned char*>(deleted)}));
  // The seven bytes of "a:b.txt" are counted without a terminating zero, so the record is 63 bytes
  // long.
  EXPECT_EQ(field_at<uint32_t>(deleted, 0), 56u + 7);
  EXPECT_EQ(field_at<uint32_t>(deleted, 4), MOUNT_INVALIDATE_DELETE);
  EXPECT_EQ(field_at<uint32_t>(deleted, 8), 9u);
  EXPECT_EQ(field_at<uint32_t>(deleted, 12), 0u);
  EXPECT_EQ(field_at<uint64_t>(deleted, 16), 100u);
  EXPECT_EQ(field_at<uint64_t>(deleted, 24), 200u);
  EXPECT_EQ(field_at<uint32_t>(deleted, 32), 7u);
  // The offset counts from its own position at byte 36, hence 56 - 36 = 20.
  EXPECT_EQ(field_at<int32_t>(deleted, 36), 20) << "the name starts at byte 56";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(deleted) + 56, 7), "a:b.txt");

  const MountInvalidateEvent* inode = MountInvalidateEvent::build_inval_inode(&allocator, 9, 300, 16777216, 4194304);
  EXPECT_EQ(inode->record_size, 56u);
  EXPECT_EQ(field_at<uint32_t>(inode, 4), MOUNT_INVALIDATE_INVAL_INODE);
  // The word that held 200 in the delete notice stays zero here, since this builder is given no
  // value for it.
  EXPECT_EQ(field_at<uint64_t>(inode, 24), 0u);
  EXPECT_EQ(field_at<uint32_t>(inode, 32), 0u);
  EXPECT_EQ(field_at<int32_t>(inode, 36), 0) << "no name, no offset";
  EXPECT_EQ(field_at<int64_t>(inode, 40), 16777216);
  EXPECT_EQ(field_at<int64_t>(inode, 48), 4194304);
  // Read back as a signed 64-bit value: a start narrowed to 32 unsigned bits would come back as
  // 4294967295 instead of -1.
  EXPECT_EQ(field_at<int64_t>(MountInvalidateEvent::build_inval_inode(&allocator, 9, 300, -1, 0), 40), -1);

  const MountInvalidateEvent* entry = MountInvalidateEvent::build_inval_entry(&allocator, 9, 100, str("x"));
  EXPECT_EQ(field_at<uint32_t>(entry, 4), MOUNT_INVALIDATE_INVAL_ENTRY);
  EXPECT_EQ(to_string_view(entry->name.get()), "x");
}

}  // namespace

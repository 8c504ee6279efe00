// MountStateBuilder: the byte layout of the records it finishes (sizes,
// path placement, array alignment) and records that pass the validator
// after they moved while growing.
#include "common/types/mount_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The length is the record's own declared size, so the validator gets no spare bytes behind the
// record even when the allocation is larger.
ConstArray<unsigned char> bytes_of(const MountState* state) {
  return {state->record_size, reinterpret_cast<const unsigned char*>(state)};
}

// Offset of the first element of an array from the record's start.
template <typename T>
uint64_t offset_in(const MountState* state, const RelArray<T>& array) {
  // Both addresses are taken as byte pointers, so the difference does not depend on the element
  // size. The result is unsigned: a target in front of the record would show up as a huge number
  // and fail the comparison.
  return static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(array.data.get()) -
                               reinterpret_cast<const uint8_t*>(state));
}

// An array that was never added to must keep both a zero count and a zero offset, and it must not
// add padding to the 56 bytes.
TEST(MountStateBuilderTest, EmptyRecordIsTheFixedPartOnly) {
  Allocator allocator;
  MountStateBuilder builder(&allocator);
  builder.state()->status = 4;
  const MountState* state = builder.finish();
  EXPECT_EQ(state->record_size, 56u);
  EXPECT_EQ(state->status, 4);
  EXPECT_EQ(state->mount_path.size, 0u);
  EXPECT_EQ(state->mount_path.data.offset, 0);
  EXPECT_EQ(state->handles.size, 0u);
  EXPECT_EQ(state->handles.data.offset, 0);
  EXPECT_EQ(state->watchers.size, 0u);
  EXPECT_EQ(state->read_streams.size, 0u);
  EXPECT_EQ(state->read_streams.data.offset, 0);
  EXPECT_TRUE(MountState::is_valid(state, bytes_of(state)));
}

// The path needs no alignment and starts at 56; the handles start at the next multiple of 8 behind
// it. Five bytes end at 61 and round up to 64, 14 end at 70 and give 72, 16 end exactly at 72 and
// get no padding, 17 end at 73 and give 80.
TEST(MountStateBuilderTest, PathFollowsTheFixedPartAndArraysStartOnEightByteBoundaries) {
  struct Case {
    std::string path;
    uint64_t handles_at;
  };
  const Case cases[] = {{"/a/bc", 64}, {"/Volumes/Drive", 72}, {"/media/sixteen16", 72}, {"/media/seventeen1", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Allocator allocator;
    MountStateBuilder builder(&allocator);
    builder.set_mount_path({c.path.size(), c.path.data()});
    builder.add_handle({1, {}, 17, 0x4E4F444501000003});
    builder.add_read_stream({5, {}, 0x4E4F444501000003, 17, 1, {}});
    const MountState* state = builder.finish();
    ASSERT_TRUE(MountState::is_valid(state, bytes_of(state)));

    EXPECT_EQ(state->mount_path.size, c.path.size());
    EXPECT_EQ(offset_in(state, state->mount_path), 56u);
    EXPECT_EQ(std::string(state->mount_path.data.get(), state->mount_path.size), c.path);
    EXPECT_EQ(offset_in(state, state->handles), c.handles_at);
    // One handle takes 24 bytes and no watcher is added, so the read streams follow directly. With
    // their 32 bytes the first case ends at 64 + 24 + 32 = 120.
    EXPECT_EQ(offset_in(state, state->read_streams), c.handles_at + 24);
    EXPECT_EQ(state->record_size, c.handles_at + 24 + 32);

    const auto* raw = reinterpret_cast<const uint8_t*>(state);
    EXPECT_EQ(raw[c.handles_at], 1);  // flags
    EXPECT_EQ(state->handles[0].ino, 17u);
    EXPECT_EQ(state->handles[0].identity, 0x4E4F444501000003u);
    EXPECT_EQ(state->read_streams[0].slot, 5);
    EXPECT_EQ(state->read_streams[0].active, 1);
  }
}

// Many elements grow the arrays past an allocator's inline space while the
// record grows too: every reference must name the moved copy.
TEST(MountStateBuilderTest, RecordThatMovedWhileGrowingStaysValid) {
  // The finished record needs 64 + 100 * 24 + 100 * 32 = 5664 bytes, far more than the 128 given
  // here.
  AllocatorFixed<128> allocator;
  MountStateBuilder builder(&allocator);
  // These are written before anything is added, so they also show that the fixed part survives the
  // later growth.
  builder.state()->drive_number = 9;
  builder.state()->root_ino = 4096;
  builder.set_mount_path({5, "/mnt/"});
  for (uint64_t i = 0; i < 100; ++i) {
    builder.add_handle({1, {}, i, 1000 + i});
    builder.add_read_stream({static_cast<int32_t>(i), {}, 1000 + i, i, 1, {}});
  }
  const MountState* state = builder.finish();
  ASSERT_TRUE(MountState::is_valid(state, bytes_of(state)));
  EXPECT_EQ(state->drive_number, 9u);
  EXPECT_EQ(state->root_ino, 4096u);
  EXPECT_EQ(std::string(state->mount_path.data.get(), 5), "/mnt/");
  ASSERT_EQ(state->handles.size, 100u);
  ASSERT_EQ(state->read_streams.size, 100u);
  // Each element carries its own index, so a lost, repeated or reordered element is noticed.
  for (uint64_t i = 0; i < 100; ++i) {
    EXPECT_EQ(state->handles[i].identity, 1000 + i);
    EXPECT_EQ(state->read_streams[i].ino, i);
  }
}

}  // namespace

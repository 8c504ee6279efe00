// Mount::fetch_mount_state over a checked-out drive: the record of a mount
// without open files, and one with open handles and read-event streams.
#include <gtest/gtest.h>

#include <string>

#include "support/scratch_directory.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mount_ops_fixture.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/read_event_stream.h"

namespace {

// Builds MountState records from a mount that is only made to look mounted, and checks them as raw
// bytes as well as by field. The handles come from the real pool and the streams from a real
// stream file, so the ids in the record can be compared with those the pool gave out. Each record
// is validated against its own record_size before its fields are read, and lives in the test's
// Allocator.
ConstArray<unsigned char> bytes_of(const MountState* state) {
  return {state->record_size, reinterpret_cast<const unsigned char*>(state)};
}

class MountStateRecordTest : public MountOpsTest {
 protected:
  // The streams refer to handles by id, so they are destroyed before the base class closes the
  // handles.
  void TearDown() override {
    read_event_streams_destroy(&mount);
    MountOpsTest::TearDown();
  }
  // handle_new wants the open-nodes lock held, which the lock argument shows. Nobody closes the
  // handle here; the base TearDown closes whatever is still open.
  NodeHandle* open(uint64_t ino) {
    OpenNodesLock lock(mount.open_nodes_mutex);
    return handle_new(&mount, ino, {}, lock);
  }

  ScratchDirectory streams;
};

TEST_F(MountStateRecordTest, MountWithoutOpenFilesHasEmptyArrays) {
  mount.status = MountStatus::MOUNTED;
  Allocator allocator;
  const MountState* state = mount.fetch_mount_state(&allocator);
  ASSERT_TRUE(MountState::is_valid(state, bytes_of(state)));
  // With no path, handles, watchers or streams, nothing follows the fixed part of the record.
  EXPECT_EQ(state->record_size, sizeof(MountState));
  EXPECT_EQ(state->status, MountStatus::MOUNTED);
  EXPECT_EQ(state->drive_number, kOpsDrive);
  EXPECT_EQ(state->root_ino, mount.root_ino);
  EXPECT_EQ(state->mount_path.size, 0u);
  EXPECT_EQ(state->handles.size, 0u);
  EXPECT_EQ(state->watchers.size, 0u);
  EXPECT_EQ(state->read_streams.size, 0u);
}

TEST_F(MountStateRecordTest, OpenFilesAreListedInInodeOrderWithTheirPoolIdsAndStreams) {
  std::string file = streams.file(READ_EVENT_STREAM_FILE_NAME);
  read_event_streams_init(&mount, OSPath(file.size(), file.c_str()));
  mount.mount_path = "/Volumes/Drive";
  uint64_t later = checkout.ino("dir/file");
  uint64_t earlier = checkout.ino("a:b");
  // Which file got the lower inode number is up to the checkout. Opening the higher one first
  // makes the opening order differ from the inode order, so a record that merely kept the opening
  // order would fail below.
  if (later < earlier) std::swap(later, earlier);
  NodeHandle* second = open(later);
  NodeHandle* first = open(earlier);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(read_event_stream_assign(&mount, handle_get_id(second), later, committed_blob(kFileSize, 0xF1)),
            nullptr);
  ASSERT_NE(read_event_stream_assign(&mount, handle_get_id(first), earlier, committed_blob(10, 0xAB)), nullptr);

  Allocator allocator;
  const MountState* state = mount.fetch_mount_state(&allocator);
  ASSERT_TRUE(MountState::is_valid(state, bytes_of(state)));
  const auto* raw = reinterpret_cast<const uint8_t*>(state);

  // The path's count is at 24, its bytes at 56.
  EXPECT_EQ(state->mount_path.size, 14u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(state->mount_path.data.get()), raw + 56);
  EXPECT_EQ(std::string(state->mount_path.data.get(), 14), "/Volumes/Drive");

  ASSERT_EQ(state->handles.size, 2u);
  EXPECT_EQ(state->handles[0].flags, 1);
  EXPECT_EQ(state->handles[0].ino, earlier);
  EXPECT_EQ(state->handles[0].identity, handle_get_id(first));
  EXPECT_EQ(state->handles[1].flags, 1);
  EXPECT_EQ(state->handles[1].ino, later);
  EXPECT_EQ(state->handles[1].identity, handle_get_id(second));

  // The streams in the order they were assigned, as the mount lists them.
  ASSERT_EQ(state->read_streams.size, 2u);
  EXPECT_EQ(state->read_streams[0].handle_id, handle_get_id(second));
  EXPECT_EQ(state->read_streams[0].ino, later);
  EXPECT_EQ(state->read_streams[0].slot, 0);
  EXPECT_EQ(state->read_streams[0].active, 1);
  EXPECT_EQ(state->read_streams[1].handle_id, handle_get_id(first));
  EXPECT_EQ(state->read_streams[1].slot, 1);
}

}  // namespace

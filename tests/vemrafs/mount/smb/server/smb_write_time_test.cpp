// When writes become the file's last-write time: armed by the first write,
// settled by a query two seconds later, published at once by a publish and
// at the close unless the client fixed the time. The connection's clock is
// the test's; what the file system sees is counted.
#include "vemrafs/mount/smb/server/smb_write_time.h"

#include <gtest/gtest.h>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/fscc.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_info_codec.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"

namespace {

using namespace smb_file_frames;

constexpr uint64_t START_MS = 1'000'000;

class WriteTimeTest : public ::testing::Test {
 protected:
  MemorySmbVfs vfs;
  FileClient client{&vfs, 1};
  uint64_t now_ms = START_MS;
  uint64_t file = 0;

  void SetUp() override {
    client.conn.clock_ms = [this] { return now_ms; };
    vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
    file = client.open("f", OPEN, READ_ATTRIBUTES | WRITE_DATA);
    ASSERT_NE(file, 0u);
  }

  SmbOpenFile& open() { return client.conn.opens.at(file); }

  // What a write on the open does to its write time.
  void write() { smb_write_time_arm(&client.conn, &open()); }

  uint64_t flushes() const { return vfs.calls(SmbVfsOp::FLUSH_METADATA); }

  void query_basic() {
    ASSERT_EQ(client.query(SMB2_0_INFO_FILE, FILE_BASIC_INFORMATION, 40, file).status, STATUS_SUCCESS);
  }
};

TEST_F(WriteTimeTest, AQuerySettlesTheFirstWriteOnceTwoSecondsHavePassed) {
  write();
  now_ms += 100;
  write();  // a later write does not move the arming time
  EXPECT_EQ(open().write_time_armed_at_ms, START_MS);
  now_ms = START_MS + SMB_WRITE_TIME_SETTLE_MS - 1;
  query_basic();
  EXPECT_EQ(flushes(), 0u);
  now_ms = START_MS + SMB_WRITE_TIME_SETTLE_MS;
  query_basic();
  EXPECT_EQ(flushes(), 1u);
  query_basic();
  EXPECT_EQ(flushes(), 1u);

  // Settled once, the open never arms again: later writes wait for the
  // close, however long the queries go on.
  write();
  now_ms += 10 * SMB_WRITE_TIME_SETTLE_MS;
  query_basic();
  EXPECT_EQ(flushes(), 1u);
  EXPECT_TRUE(open().write_pending);
  EXPECT_EQ(client.close(file).status, STATUS_SUCCESS);
  EXPECT_EQ(flushes(), 2u);
}

TEST_F(WriteTimeTest, TheCloseAndAPublishFlushOnlyWhatIsPending) {
  EXPECT_EQ(smb_write_time_publish(&client.conn, &open()), SMB_VFS_OK);
  EXPECT_EQ(flushes(), 0u);
  write();
  vfs.fail(SmbVfsOp::FLUSH_METADATA, SMB_VFS_IO_ERROR);
  EXPECT_EQ(smb_write_time_publish(&client.conn, &open()), SMB_VFS_IO_ERROR);
  EXPECT_EQ(flushes(), 1u);
  EXPECT_FALSE(open().write_pending);
  EXPECT_FALSE(open().write_time_armed);
  // Nothing is left for the close.
  EXPECT_EQ(client.close(file).status, STATUS_SUCCESS);
  EXPECT_EQ(flushes(), 1u);

  uint64_t written = client.open("f", OPEN, WRITE_DATA);
  ASSERT_NE(written, 0u);
  smb_write_time_arm(&client.conn, &client.conn.opens.at(written));
  EXPECT_EQ(client.close(written).status, STATUS_SUCCESS);
  EXPECT_EQ(flushes(), 2u);
}

TEST_F(WriteTimeTest, AFrozenTimeIsNeverPublishedAndSurvivesTheClose) {
  constexpr uint64_t FIXED = MemorySmbVfs::DEFAULT_TIME + 5;
  open().write_time_frozen = true;
  write();
  EXPECT_FALSE(open().write_time_armed);
  EXPECT_TRUE(open().write_pending);
  now_ms += 10 * SMB_WRITE_TIME_SETTLE_MS;
  query_basic();
  EXPECT_EQ(smb_write_time_publish(&client.conn, &open()), SMB_VFS_OK);

  // Data written through the handle would stamp the time at the release;
  // the frozen open keeps the time the client set.
  uint64_t node = vfs.node_at("f");
  SmbSetAttrs fixed;
  fixed.valid = SMB_SETATTR_LAST_WRITE_TIME;
  fixed.last_write_time = FIXED;
  ASSERT_EQ(vfs.setattr(node, fixed), SMB_VFS_OK);
  uint64_t count = 0;
  ASSERT_EQ(vfs.write_blocking(open().handle, 0, reinterpret_cast<const uint8_t*>("x"), 1, &count), SMB_VFS_OK);
  vfs.set_time(MemorySmbVfs::DEFAULT_TIME + 10'000'000);
  EXPECT_EQ(client.close(file).status, STATUS_SUCCESS);
  EXPECT_EQ(flushes(), 0u);
  FsccFileInfo info;
  ASSERT_EQ(vfs.getattr(node, &info), SMB_VFS_OK);
  EXPECT_EQ(info.last_write_time, FIXED);
}

}  // namespace

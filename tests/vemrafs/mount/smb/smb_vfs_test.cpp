/*
 * Checks the mapping of file system statuses to NTSTATUS codes, the blocking read and write that
 * the SmbVfs base class supplies, and the process-wide namespace counter. The blocking test runs
 * on MemorySmbVfs, which can answer at once or hold requests, with a sink that gathers the bytes
 * read into a string. The three tests do not depend on each other.
 */
#include "vemrafs/mount/smb/smb_vfs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/memory_smb_vfs.h"

namespace {

TEST(SmbStatusFromVfs, EveryStatusAndBeyond) {
  struct Case {
    // A raw integer, so the table can hold values outside the enum; 14, 255 and 0xFFFFFFFF must
    // all map to 0xC000000D.
    uint32_t vfs;
    uint32_t ntstatus;
  };
  const Case cases[] = {
      {SMB_VFS_OK, 0x00000000},           {SMB_VFS_NOT_FOUND, 0xC0000034},     {SMB_VFS_NOT_DIRECTORY, 0xC0000103},
      {SMB_VFS_IS_DIRECTORY, 0xC00000BA}, {SMB_VFS_EXISTS, 0xC0000035},        {SMB_VFS_ACCESS_DENIED, 0xC0000022},
      {SMB_VFS_NOT_EMPTY, 0xC0000101},    {SMB_VFS_NO_SPACE, 0xC000007F},      {SMB_VFS_IO_ERROR, 0xC00000E9},
      {SMB_VFS_INVALID, 0xC0000275},      {SMB_VFS_NOT_SUPPORTED, 0xC00000BB}, {SMB_VFS_PENDING, 0x00000103},
      {SMB_VFS_DEVICE_ERROR, 0xC0000185}, {SMB_VFS_NAME_INVALID, 0xC0000033}, {14, 0xC000000D},
      {255, 0xC000000D},
      {0xFFFFFFFF, 0xC000000D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vfs);
    EXPECT_EQ(smb_status_from_vfs(static_cast<SmbVfsStatus>(c.vfs)), c.ntstatus);
  }
}

void smb_vfs_append_to_string(void* context, const uint8_t* data, uint64_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
}

// The base blocking forms, reached past MemorySmbVfs's own.
TEST(SmbVfsBlockingBase, AnswersAtOnceOrTurnsPendingIntoAnError) {
  MemorySmbVfs vfs;
  uint64_t file = vfs.add_file(MemorySmbVfs::ROOT, "f", "hello");
  uint64_t handle = 0;
  ASSERT_EQ(vfs.open(file, true, false, &handle), SMB_VFS_OK);

  std::string read;
  uint64_t count = 0;
  // The qualified name bypasses virtual dispatch; a plain call would run MemorySmbVfs's override.
  // Offset 1 and length 3 of hello give ell.
  ASSERT_EQ(vfs.SmbVfs::read_blocking(handle, 1, 3, smb_vfs_append_to_string, &read, &count), SMB_VFS_OK);
  EXPECT_EQ(read, "ell");
  EXPECT_EQ(count, 3u);
  const uint8_t bytes[] = {'J'};
  ASSERT_EQ(vfs.SmbVfs::write_blocking(handle, 0, bytes, 1, &count), SMB_VFS_OK);
  EXPECT_EQ(vfs.content(file), "Jello");

  vfs.hold_reads(true);
  vfs.hold_writes(true);
  // Emptied so that the last check proves the held read delivered nothing.
  read.clear();
  EXPECT_EQ(vfs.SmbVfs::read_blocking(handle, 0, 5, smb_vfs_append_to_string, &read, &count), SMB_VFS_IO_ERROR);
  EXPECT_EQ(vfs.SmbVfs::write_blocking(handle, 0, bytes, 1, &count), SMB_VFS_IO_ERROR);
  EXPECT_EQ(read, "");
}

TEST(SmbNamespaceEpoch, EveryChangeAdvancesItByOne) {
  // Only the difference is checked, since the counter may already have moved: 4 threads times 1000
  // changes is 4000, and a lost update would fall short.
  uint64_t before = smb_namespace_epoch();
  constexpr int THREADS = 4;
  constexpr int CHANGES = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < CHANGES; ++i) smb_namespace_changed();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(smb_namespace_epoch() - before, uint64_t{THREADS * CHANGES});
}

}  // namespace

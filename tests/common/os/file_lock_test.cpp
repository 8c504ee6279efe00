#include "common/os/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace {

// Locks belong to open files, not to processes: two claims from this one
// process contend as two processes would.
TEST(FileLock, OneHolderAtATimeNamedByItsProcessId) {
  ScratchDirectory dir;
  const std::string file = dir.file("daemon.lock");
  OSPath path(str(file));
  file_lock_claim_wait = std::chrono::milliseconds(50);
  uint64_t holder = 7;
  EXPECT_FALSE(file_lock_is_held(path, &holder)) << "no file, no holder";
  EXPECT_EQ(holder, 0u);

  FileLock first;
  ASSERT_EQ(claim_file_lock(path, &first, &holder), FileLockClaim::CLAIMED);
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  FileLock second;
  EXPECT_EQ(claim_file_lock(path, &second, &holder), FileLockClaim::HELD);
  EXPECT_EQ(holder, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(second.fd, -1);
  EXPECT_TRUE(file_lock_is_held(path, &holder));
  EXPECT_EQ(holder, static_cast<uint64_t>(getpid()));
  // Looking did not take the lock from its holder.
  EXPECT_EQ(claim_file_lock(path, &second, &holder), FileLockClaim::HELD);

  release_file_lock(&first);
  EXPECT_EQ(first.fd, -1);
  EXPECT_FALSE(file_lock_is_held(path, &holder));
  // A stale id left in the file does not make a holder.
  ASSERT_EQ(claim_file_lock(path, &second, &holder), FileLockClaim::CLAIMED);
  release_file_lock(&second);
  release_file_lock(&second);  // a second release does nothing
  file_lock_claim_wait = FILE_LOCK_CLAIM_WAIT_DEFAULT;
}

TEST(FileLock, UnusableFileFails) {
  ScratchDirectory dir;
  FileLock lock;
  uint64_t holder = 0;
  const std::string file = dir.file("missing/daemon.lock");
  EXPECT_EQ(claim_file_lock(OSPath(str(file)), &lock, &holder), FileLockClaim::FAILED);
  EXPECT_EQ(lock.fd, -1);
}

}  // namespace

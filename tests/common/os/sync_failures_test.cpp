// A failed sync of a file fails every later sync of it, whichever way the
// program syncs it. The failure is injected as the kernel reports a failed
// writeback: once, to the first sync after it, while a later sync of the
// same file succeeds although the pages it lost never reached the disk.
#include "common/os/sync_failures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/os/deferred_fsync.h"
#include "common/os/file.h"
#include "common/os/memory_mapping.h"
#include "support/scratch_directory.h"

namespace {

// The inode whose next sync reports a lost writeback; 0 for none.
std::atomic<uint64_t> losing_inode{0};

int kernel_reporting_once(SyncFailures::Kind kind, int fd, void* address, uint64_t length) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_ino == losing_inode.load()) {
    losing_inode = 0;
    return EIO;
  }
  int rc = kind == SyncFailures::Kind::FSYNC ? ::fsync(fd) : ::msync(address, length, MS_SYNC);
  return rc == 0 ? 0 : errno;
}

uint64_t inode_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

OSPath os_path(const std::string& path) { return {path.size(), path.c_str()}; }

// The three ways the program syncs a file: a plain fsync, the msync of its
// mapping, and a deferred fsync in the round before a database sync.
enum class Way { FSYNC, MSYNC, DEFERRED };
const char* way_name(Way way) {
  switch (way) {
    case Way::FSYNC: return "fsync";
    case Way::MSYNC: return "msync";
    case Way::DEFERRED: return "deferred fsync";
  }
  return "?";
}

// A file of one page with its mapping; every way syncs the same file.
struct MappedFile {
  OSMemoryMapping mapping;
  explicit MappedFile(const std::string& path) {
    EXPECT_TRUE(OSMemoryMapping::create(&mapping, os_path(path), 4096));
  }
  ~MappedFile() { OSMemoryMapping::close(&mapping); }
  int fd() const { return mapping.fd.fd; }

  bool sync(Way way) {
    mapping.data[0]++;
    switch (way) {
      case Way::FSYNC: return OSFile::fsync(mapping.fd, OSFile::NORMAL);
      case Way::MSYNC: return OSMemoryMapping::sync(&mapping);
      case Way::DEFERRED: {
        uint64_t round = 0;
        EXPECT_TRUE(DeferredFsync::defer(fd(), &round));
        const bool ok = DeferredFsync::sync_all();
        EXPECT_EQ(DeferredFsync::synced(round), ok);
        return ok;
      }
    }
    return false;
  }
};

struct ForgetAtEnd {
  ~ForgetAtEnd() {
    SyncFailures::set_sync_call_for_testing(nullptr);
    SyncFailures::forget_all_for_testing();
    DeferredFsync::set_enabled(false);
    losing_inode = 0;
  }
};

// Whichever way first meets the lost writeback, every later sync of that
// file fails, by every way, with EIO; another file's syncs pass; and a
// file made anew in its place starts clean.
TEST(SyncFailuresTest, AFailedSyncFailsEveryLaterSyncOfThatFile) {
  ForgetAtEnd forget;
  SyncFailures::set_sync_call_for_testing(kernel_reporting_once);
  DeferredFsync::set_enabled(true);
  for (Way first : {Way::FSYNC, Way::MSYNC, Way::DEFERRED}) {
    SCOPED_TRACE(way_name(first));
    SyncFailures::forget_all_for_testing();
    ScratchDirectory scratch;
    {
      MappedFile victim(scratch.file("victim"));
      MappedFile bystander(scratch.file("bystander"));
      EXPECT_TRUE(victim.sync(first)) << "nothing lost yet";

      losing_inode = inode_of(victim.fd());
      EXPECT_FALSE(victim.sync(first));
      EXPECT_EQ(losing_inode.load(), 0u) << "the loss was reported";
      EXPECT_EQ(SyncFailures::failed_files(), 1u);
      EXPECT_NE(SyncFailures::last_failure().find(std::strerror(EIO)), std::string::npos)
          << SyncFailures::last_failure();

      for (Way later : {Way::FSYNC, Way::MSYNC, Way::DEFERRED}) {
        errno = 0;
        EXPECT_FALSE(victim.sync(later)) << way_name(later) << " passed after the loss";
        if (later == Way::FSYNC) EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(bystander.sync(later)) << way_name(later) << " of another file";
      }
      EXPECT_TRUE(SyncFailures::failed_before(victim.fd()));
      EXPECT_FALSE(SyncFailures::failed_before(bystander.fd()));
    }
    ASSERT_EQ(::unlink(scratch.file("victim").c_str()), 0);
    MappedFile anew(scratch.file("victim"));
    EXPECT_TRUE(anew.sync(Way::FSYNC)) << "a new file where the failed one was";
  }
}

}  // namespace

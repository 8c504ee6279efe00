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
#include "common/os/file_identity.h"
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

// ---- A failure stays with its file -----------------------------------------

// The inode whose next sync is interrupted by a signal, and the one whose
// identity cannot be read; 0 for none.
std::atomic<uint64_t> interrupted_inode{0};
std::atomic<uint64_t> unexaminable_inode{0};

int kernel_interrupting_once(SyncFailures::Kind kind, int fd, void* address, uint64_t length) {
  if (inode_of(fd) == interrupted_inode.load()) {
    interrupted_inode = 0;
    return EINTR;
  }
  return kernel_reporting_once(kind, fd, address, length);
}

// A file system that records no birth time (NFS, some FUSE file systems,
// overlays).
bool identity_without_birth_time(int fd, FileIdentity* identity) {
  if (!file_identity(fd, identity)) return false;
  identity->birth_ns = 0;
  return true;
}

bool identity_unreadable_for_one(int fd, FileIdentity* identity) {
  if (inode_of(fd) == unexaminable_inode.load()) {
    errno = EIO;
    return false;
  }
  return file_identity(fd, identity);
}

// No file but the one whose sync failed inherits its failure, however its
// identity reads, and a sync that a signal interrupted is made again
// rather than remembered as failed.
TEST(SyncFailuresTest, AFailureStaysWithItsFile) {
  ForgetAtEnd forget;
  struct Case {
    const char* what;
    SyncFailures::IdentityCall identity;
    // After the victim's sync met its fault: the syncs that must pass.
    void (*then)(const ScratchDirectory& scratch, MappedFile* victim);
    bool interrupted;  // the fault is a signal, else a lost writeback
  };
  static const Case cases[] = {
      {"an interrupted sync", nullptr,
       [](const ScratchDirectory&, MappedFile* victim) {
         EXPECT_EQ(SyncFailures::failed_files(), 0u);
         for (Way way : {Way::FSYNC, Way::MSYNC, Way::DEFERRED}) EXPECT_TRUE(victim->sync(way)) << way_name(way);
       },
       true},
      {"another file whose identity cannot be read", identity_unreadable_for_one,
       [](const ScratchDirectory& scratch, MappedFile* victim) {
         EXPECT_FALSE(victim->sync(Way::FSYNC));
         MappedFile unexaminable(scratch.file("unexaminable"));
         unexaminable_inode = inode_of(unexaminable.fd());
         for (Way way : {Way::FSYNC, Way::MSYNC, Way::DEFERRED}) {
           EXPECT_TRUE(unexaminable.sync(way)) << way_name(way);
         }
         unexaminable_inode = 0;
       },
       false},
      {"new files in its place, no birth time", identity_without_birth_time,
       [](const ScratchDirectory& scratch, MappedFile* victim) {
         EXPECT_FALSE(victim->sync(Way::FSYNC)) << "the failed file itself";
         OSMemoryMapping::close(&victim->mapping);
         ASSERT_EQ(::unlink(scratch.file("victim").c_str()), 0);
         // File systems hand a freed inode number to the next file made
         // in the folder more often than not.
         for (int i = 0; i < 16; ++i) {
           MappedFile anew(scratch.file("victim"));
           EXPECT_TRUE(anew.sync(Way::FSYNC)) << "new file " << i << ", inode " << inode_of(anew.fd());
           ASSERT_EQ(::unlink(scratch.file("victim").c_str()), 0);
         }
       },
       false},
  };
  DeferredFsync::set_enabled(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncFailures::forget_all_for_testing();
    SyncFailures::set_identity_call_for_testing(c.identity);
    SyncFailures::set_sync_call_for_testing(kernel_interrupting_once);
    ScratchDirectory scratch;
    MappedFile victim(scratch.file("victim"));
    (c.interrupted ? interrupted_inode : losing_inode) = inode_of(victim.fd());
    EXPECT_EQ(victim.sync(Way::FSYNC), c.interrupted);
    c.then(scratch, &victim);
    SyncFailures::set_identity_call_for_testing(nullptr);
  }
}

}  // namespace

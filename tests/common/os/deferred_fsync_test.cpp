#include "common/os/deferred_fsync.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/scratch_directory.h"

namespace {

// Descriptors are kept (as duplicates, so the caller may close its own)
// only while deferral is on and the set has room; sync_all syncs and
// closes them all.
TEST(DeferredFsyncTest, KeepsDuplicatesUntilTheNextSyncOnlyWhileEnabled) {
  ScratchDirectory scratch;
  const std::string path = scratch.path() + "/f";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);

  ASSERT_TRUE(DeferredFsync::sync_all());
  EXPECT_FALSE(DeferredFsync::defer(fd)) << "off by default: the caller syncs";
  EXPECT_EQ(DeferredFsync::pending(), 0u);

  static std::atomic<size_t> hook_calls{0};
  hook_calls = 0;
  DeferredFsync::set_filling_hook([] { ++hook_calls; });
  DeferredFsync::set_enabled(true);
  ASSERT_TRUE(DeferredFsync::defer(fd));
  EXPECT_FALSE(DeferredFsync::defer(-1));
  ::close(fd);
  EXPECT_EQ(DeferredFsync::pending(), 1u) << "the kept duplicate outlives the caller's descriptor";

  std::vector<int> extra;
  while (DeferredFsync::pending() < DeferredFsync::MAX_PENDING) {
    int more = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(more, 0);
    ASSERT_TRUE(DeferredFsync::defer(more));
    extra.push_back(more);
  }
  EXPECT_FALSE(DeferredFsync::defer(extra.front())) << "full: the caller syncs itself";
  EXPECT_EQ(hook_calls.load(), DeferredFsync::MAX_PENDING - DeferredFsync::HALF_FULL + 1)
      << "every defer from half full on asks for an early sync";
  for (int e : extra) ::close(e);

  EXPECT_TRUE(DeferredFsync::sync_all());
  EXPECT_EQ(DeferredFsync::pending(), 0u);
  DeferredFsync::set_enabled(false);
  DeferredFsync::set_filling_hook(nullptr);
}

// Each sync_all ends a round: what was deferred in it is on the disk once
// the round ended without a failed fsync; a later good round does not vouch
// for a failed one.
TEST(DeferredFsyncTest, ARoundIsSyncedOnlyWhenItsOwnFsyncsAllSucceeded) {
  ScratchDirectory scratch;
  const std::string path = scratch.path() + "/f";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  DeferredFsync::set_enabled(true);

  uint64_t good = 0;
  ASSERT_TRUE(DeferredFsync::defer(fd, &good));
  EXPECT_FALSE(DeferredFsync::synced(good)) << "not run yet";
  ASSERT_TRUE(DeferredFsync::sync_all());
  EXPECT_TRUE(DeferredFsync::synced(good));

  uint64_t failed = 0, with_it = 0;
  ASSERT_TRUE(DeferredFsync::defer(pipe_fds[0], &failed));  // a pipe cannot be fsynced
  ASSERT_TRUE(DeferredFsync::defer(fd, &with_it));
  EXPECT_EQ(failed, with_it) << "deferred between the same two runs";
  EXPECT_NE(failed, good);
  EXPECT_FALSE(DeferredFsync::sync_all());
  EXPECT_FALSE(DeferredFsync::synced(with_it));

  uint64_t later = 0;
  ASSERT_TRUE(DeferredFsync::defer(fd, &later));
  ASSERT_TRUE(DeferredFsync::sync_all());
  EXPECT_TRUE(DeferredFsync::synced(later));
  EXPECT_FALSE(DeferredFsync::synced(failed));
  EXPECT_FALSE(DeferredFsync::synced(0)) << "no round";

  DeferredFsync::set_enabled(false);
  ::close(fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace

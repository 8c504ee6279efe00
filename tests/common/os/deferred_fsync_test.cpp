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

}  // namespace

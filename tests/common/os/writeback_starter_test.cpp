#include "common/os/writeback_starter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/os/file.h"
#include "support/scratch_directory.h"

namespace {

// What the thread was asked to start: the range, and the file its
// descriptor named at that moment (0 when the descriptor was not open).
struct Started {
  uint64_t offset;
  uint64_t length;
  ino_t inode;
  bool operator==(const Started&) const = default;
};

std::mutex started_mutex;
std::vector<Started> started;
// While set, the start function waits in it until it is cleared.
bool hold_starts = false;
bool start_entered = false;
std::condition_variable starts_changed;

void record_start(int fd, uint64_t offset, uint64_t length) {
  struct stat st {};
  const ino_t inode = ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  std::unique_lock<std::mutex> lock(started_mutex);
  started.push_back({offset, length, inode});
  start_entered = true;
  starts_changed.notify_all();
  starts_changed.wait(lock, [] { return !hold_starts; });
}

void reset_recorder() {
  std::lock_guard<std::mutex> guard(started_mutex);
  started.clear();
  hold_starts = false;
  start_entered = false;
}

size_t open_descriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (::readdir(dir) != nullptr) count++;
  ::closedir(dir);
  return count;
}

class WritebackStarterTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_recorder();
    path_ = scratch_.path() + "/f";
    fd_ = ::open(path_.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd_, 0);
    std::vector<char> bytes(1 << 20, 'x');
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    struct stat st {};
    ASSERT_EQ(::fstat(fd_, &st), 0);
    inode_ = st.st_ino;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(started_mutex);
      hold_starts = false;
    }
    starts_changed.notify_all();
    WritebackStarter::stop();
    if (fd_ >= 0) ::close(fd_);
  }

  ScratchDirectory scratch_;
  std::string path_;
  int fd_ = -1;
  ino_t inode_ = 0;
};

// Requests are taken only while the thread runs; each is started in order
// on a duplicate that outlives the caller's descriptor.
TEST_F(WritebackStarterTest, StartsRequestsInOrderOnDuplicatesOnlyWhileRunning) {
  EXPECT_FALSE(WritebackStarter::request(fd_, 0, 4096)) << "not running";
  WritebackStarter::start(record_start);
  EXPECT_TRUE(WritebackStarter::running());
  EXPECT_FALSE(WritebackStarter::request(-1, 0, 4096));
  EXPECT_FALSE(WritebackStarter::request(fd_, 0, 0)) << "an empty range is nothing to start";
  ASSERT_TRUE(WritebackStarter::request(fd_, 0, 4096));
  ASSERT_TRUE(WritebackStarter::request(fd_, 4096, 8192));
  ::close(fd_);
  fd_ = -1;
  WritebackStarter::wait_idle();
  {
    std::lock_guard<std::mutex> guard(started_mutex);
    EXPECT_EQ(started, (std::vector<Started>{{0, 4096, inode_}, {4096, 8192, inode_}}));
  }
  WritebackStarter::stop();
  EXPECT_FALSE(WritebackStarter::running());
  int again = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  EXPECT_FALSE(WritebackStarter::request(again, 0, 4096)) << "stopped";
  ::close(again);
}

// While the device is behind, requests beyond the queue's bound are refused
// at once rather than waited for; stopping then leaks none of the kept
// duplicates.
TEST_F(WritebackStarterTest, RefusesBeyondItsQueueAndStopsWithoutLeaks) {
  const size_t before = open_descriptors();
  WritebackStarter::start(record_start);
  {
    std::lock_guard<std::mutex> guard(started_mutex);
    hold_starts = true;
  }
  ASSERT_TRUE(WritebackStarter::request(fd_, 0, 1));
  {
    std::unique_lock<std::mutex> lock(started_mutex);
    starts_changed.wait(lock, [] { return start_entered; });
  }
  for (size_t i = 0; i < WritebackStarter::MAX_QUEUED; i++) {
    ASSERT_TRUE(WritebackStarter::request(fd_, i + 1, 1)) << i;
  }
  EXPECT_FALSE(WritebackStarter::request(fd_, 0, 1)) << "full";
  {
    std::lock_guard<std::mutex> guard(started_mutex);
    hold_starts = false;
  }
  starts_changed.notify_all();
  WritebackStarter::stop();
  EXPECT_EQ(open_descriptors(), before);
}

// The system's call accepts a written range of a regular file.
TEST_F(WritebackStarterTest, TheSystemStartsAWrittenRange) {
#ifdef __linux__
  EXPECT_TRUE(OSFile::start_writeback(OSFile{fd_}, 0, 1 << 20));
#endif
  EXPECT_TRUE(OSFile::start_writeback(OSFile{fd_}, 4096, 4096)) << "an empty range";
}

}  // namespace

// The kernel notifier without a kernel: a fake delivery records each notice
// and can hold the deliveries of one key, as the kernel holds a page drop
// until the read that locked the page is answered. Order per key, merging
// of repeats, a held key that does not delay the others, and the end.
#include "vemrafs/mount/kernel_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long a wait for something that must happen may take before the test
// fails instead of hanging.
constexpr std::chrono::seconds kPatience{10};
// How long a wait for something that must not happen lasts.
constexpr std::chrono::milliseconds kNoticeQuiet{50};

KernelNotice pages(uint64_t ino, int64_t offset, int64_t length) {
  KernelNotice notice;
  notice.kind = MOUNT_INVALIDATE_INVAL_INODE;
  notice.ino = ino;
  notice.offset = offset;
  notice.length = length;
  return notice;
}

KernelNotice entry(uint64_t dir, const std::string& name) {
  KernelNotice notice;
  notice.kind = MOUNT_INVALIDATE_INVAL_ENTRY;
  notice.ino = dir;
  notice.name = name;
  return notice;
}

KernelNotice deletion(uint64_t dir, uint64_t child, const std::string& name) {
  KernelNotice notice = entry(dir, name);
  notice.kind = MOUNT_INVALIDATE_DELETE;
  notice.child = child;
  return notice;
}

std::string text(const KernelNotice& notice) {
  if (notice.kind == MOUNT_INVALIDATE_INVAL_INODE) {
    return "inode(" + std::to_string(notice.ino) + ", " + std::to_string(notice.offset) + ", " +
           std::to_string(notice.length) + ")";
  }
  return std::string(notice.kind == MOUNT_INVALIDATE_DELETE ? "delete(" : "entry(") + std::to_string(notice.ino) +
         (notice.kind == MOUNT_INVALIDATE_DELETE ? ", " + std::to_string(notice.child) : "") + ", " + notice.name + ")";
}

// The notifier's key of a notice, as text: "7" for an inode, "1/a" for a
// name in a folder.
std::string key(const KernelNotice& notice) {
  if (notice.kind == MOUNT_INVALIDATE_INVAL_INODE) return std::to_string(notice.ino);
  return std::to_string(notice.ino) + "/" + notice.name;
}

// The fake kernel: records the notices delivered, in order, and holds
// every delivery whose text starts with a held prefix ("" holds all) until
// it is let go.
class FakeKernel {
 public:
  KernelNotifier::Deliver deliver() {
    return [this](const KernelNotice& notice) {
      const std::string delivered = text(notice);
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !is_held(delivered); });
      texts_.push_back(delivered);
      keys_.push_back(key(notice));
      changed_.notify_all();
    };
  }
  void hold(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(prefix);
  }
  void let_go(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(prefix);
    changed_.notify_all();
  }
  // Waits until count deliveries have started (held ones included).
  bool wait_started(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return started_ >= count; });
  }
  // Waits until text was delivered.
  bool wait_delivered(const std::string& delivered) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return std::find(texts_.begin(), texts_.end(), delivered) != texts_.end();
    });
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  // The delivered notices of one key (key()), in order.
  std::vector<std::string> texts_of(const std::string& of_key) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> of;
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (keys_[i] == of_key) of.push_back(texts_[i]);
    }
    return of;
  }

 private:
  bool is_held(const std::string& delivered) const {
    for (const std::string& prefix : held_) {
      if (delivered.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  size_t started_ = 0;
  std::vector<std::string> texts_;
  std::vector<std::string> keys_;
};

// While a key's first notice is held in the kernel, its next ones wait and
// merge: an inode's drops into one that covers them all, an entry notice
// into an equal one just before it. Each key keeps its order.
TEST(KernelNotifierTest, NoticesOfAKeyKeepTheirOrderAndRepeatsMerge) {
  struct Case {
    const char* name;
    std::vector<KernelNotice> posted;  // the first is held
    std::map<std::string, std::vector<std::string>> delivered;  // per key
  };
  const Case cases[] = {
      {"attributes twice", {pages(7, 0, 1), pages(7, -1, 0), pages(7, -1, 0)},
       {{"7", {"inode(7, 0, 1)", "inode(7, -1, 0)"}}}},
      {"attributes, then pages", {pages(7, 0, 1), pages(7, -1, 0), pages(7, 4096, 100)},
       {{"7", {"inode(7, 0, 1)", "inode(7, 4096, 100)"}}}},
      {"pages, then attributes", {pages(7, 0, 1), pages(7, 4096, 100), pages(7, -1, 0)},
       {{"7", {"inode(7, 0, 1)", "inode(7, 4096, 100)"}}}},
      {"two ranges", {pages(7, 0, 1), pages(7, 8192, 4096), pages(7, 0, 4096)},
       {{"7", {"inode(7, 0, 1)", "inode(7, 0, 12288)"}}}},
      {"a range, then to the end", {pages(7, 0, 1), pages(7, 8192, 4096), pages(7, 100, 0)},
       {{"7", {"inode(7, 0, 1)", "inode(7, 100, 0)"}}}},
      {"everything, then a range", {pages(7, 0, 1), pages(7, 0, 0), pages(7, 4096, 4096)},
       {{"7", {"inode(7, 0, 1)", "inode(7, 0, 0)"}}}},
      {"an entry again and again", {entry(1, "a"), entry(1, "a"), entry(1, "a")},
       {{"1/a", {"entry(1, a)", "entry(1, a)"}}}},
      {"an entry, a deletion twice, the entry",
       {entry(1, "a"), entry(1, "a"), deletion(1, 7, "a"), deletion(1, 7, "a"), entry(1, "a")},
       {{"1/a", {"entry(1, a)", "entry(1, a)", "delete(1, 7, a)", "entry(1, a)"}}}},
      {"names of a folder and the folder",
       {entry(1, "a"), entry(1, "b"), pages(1, 0, 0), entry(1, "a")},
       {{"1/a", {"entry(1, a)", "entry(1, a)"}}, {"1/b", {"entry(1, b)"}}, {"1", {"inode(1, 0, 0)"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    KernelNotifier notifier(kernel.deliver());
    kernel.hold("");
    notifier.post(c.posted.front());
    ASSERT_TRUE(kernel.wait_started(1));
    for (size_t i = 1; i < c.posted.size(); ++i) notifier.post(c.posted[i]);
    kernel.let_go("");
    notifier.wait_until_delivered();
    size_t count = 0;
    for (const auto& [of_key, texts] : c.delivered) {
      EXPECT_EQ(kernel.texts_of(of_key), texts) << of_key;
      count += texts.size();
    }
    EXPECT_EQ(kernel.texts().size(), count);
  }
}

// A key held in the kernel delays only its own notices: other inodes and
// names are delivered meanwhile, each by a thread of its own, up to the
// limit; past it, a key waits for a thread.
TEST(KernelNotifierTest, AHeldKeyDelaysOnlyItsOwnNotices) {
  FakeKernel kernel;
  KernelNotifier notifier(kernel.deliver(), 3);
  kernel.hold("inode(7,");
  notifier.post(pages(7, 0, 0));
  ASSERT_TRUE(kernel.wait_started(1));
  notifier.post(pages(7, -1, 0));
  notifier.post(pages(8, 0, 0));
  notifier.post(entry(1, "a"));
  notifier.post(deletion(1, 8, "b"));
  for (const char* other : {"inode(8, 0, 0)", "entry(1, a)", "delete(1, 8, b)"}) {
    EXPECT_TRUE(kernel.wait_delivered(other)) << other;
  }
  EXPECT_TRUE(kernel.texts_of("7").empty()) << "inode 7 is held";

  // Three threads: two keys held, a third one is delivered still.
  kernel.hold("inode(9,");
  notifier.post(pages(9, 0, 0));
  ASSERT_TRUE(kernel.wait_started(5));
  notifier.post(pages(10, 0, 0));
  EXPECT_TRUE(kernel.wait_delivered("inode(10, 0, 0)"));
  EXPECT_LE(notifier.threads(), 3u);
  // With a third key held every thread is busy: the next key waits for one.
  kernel.hold("inode(11,");
  notifier.post(pages(11, 0, 0));
  ASSERT_TRUE(kernel.wait_started(7));
  notifier.post(pages(12, 0, 0));
  std::this_thread::sleep_for(kNoticeQuiet);
  EXPECT_TRUE(kernel.texts_of("12").empty()) << "three threads at most";
  kernel.let_go("inode(9,");
  EXPECT_TRUE(kernel.wait_delivered("inode(12, 0, 0)"));

  kernel.let_go("inode(7,");
  kernel.let_go("inode(11,");
  notifier.wait_until_delivered();
  EXPECT_EQ(kernel.texts_of("7"), (std::vector<std::string>{"inode(7, 0, 0)", "inode(7, -1, 0)"}));
  // Idle threads end but one.
  for (int i = 0; i < 1000 && notifier.threads() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(notifier.threads(), 1u);
}

// The end: once closed, no notice is taken and those waiting are dropped;
// join waits for the delivery under way, which the owner lets end first.
TEST(KernelNotifierTest, CloseDropsWhatHasNotStartedAndJoinWaitsForWhatHas) {
  FakeKernel kernel;
  KernelNotifier notifier(kernel.deliver(), 1);
  kernel.hold("inode(7,");
  notifier.post(pages(7, 0, 0));
  ASSERT_TRUE(kernel.wait_started(1));
  notifier.post(pages(7, -1, 0));  // waits behind its key
  notifier.post(pages(8, 0, 0));   // waits for the only thread
  notifier.close();
  notifier.post(pages(9, 0, 0));

  std::future<void> joined = std::async(std::launch::async, [&] { notifier.join(); });
  EXPECT_EQ(joined.wait_for(kNoticeQuiet), std::future_status::timeout) << "a delivery is under way";
  kernel.let_go("inode(7,");
  ASSERT_EQ(joined.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(kernel.texts(), std::vector<std::string>{"inode(7, 0, 0)"});
  EXPECT_EQ(notifier.threads(), 0u);
  notifier.post(pages(9, 0, 0));
  notifier.wait_until_delivered();
  EXPECT_EQ(kernel.texts().size(), 1u);
}

}  // namespace

#include "common/os/dispatch_queue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for any block of these tests to have run; a timeout means a
// lost block.
constexpr auto WAIT_LIMIT = 10s;

// What blocks recorded, in the order they ran.
struct Trace {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;

  void add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(name);
    changed.notify_all();
  }
  bool wait_for_count(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WAIT_LIMIT, [&] { return names.size() >= count; });
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return names;
  }
};

TEST(DispatchQueue, RunsBlocksInOrderOnItsOwnThread) {
  OSDispatchQueueRef queue = os_dispatch_queue_create("inc.vemra.test.serial");
  EXPECT_STREQ(os_dispatch_queue_get_label(queue), "inc.vemra.test.serial");
  EXPECT_FALSE(os_dispatch_queue_is_current(queue));

  Trace trace;
  std::vector<std::thread::id> threads(100);
  // Blocks from two threads at once: each thread's blocks keep their order
  // and no two blocks overlap.
  std::atomic<int> running{0};
  auto queue_blocks = [&](const std::string& prefix, size_t first) {
    for (size_t i = first; i < first + 50; ++i) {
      os_dispatch_async(queue, [&, prefix, i, first] {
        EXPECT_EQ(running.fetch_add(1), 0);
        EXPECT_TRUE(os_dispatch_queue_is_current(queue));
        threads[i] = std::this_thread::get_id();
        running.fetch_sub(1);
        // Last: once the test sees the final name it may return.
        trace.add(prefix + std::to_string(i - first));
      });
    }
  };
  std::thread other([&] { queue_blocks("b", 50); });
  queue_blocks("a", 0);
  other.join();
  ASSERT_TRUE(trace.wait_for_count(100));

  std::vector<std::string> names = trace.get();
  int next_a = 0, next_b = 0;
  for (const std::string& name : names) {
    int& next = name[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(name.substr(1), std::to_string(next++));
  }
  for (const std::thread::id& id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(DispatchQueue, AfterRunsNoEarlierThanItsDelayOnItsQueueInOrder) {
  OSDispatchQueueRef queue = os_dispatch_queue_create("inc.vemra.test.after");
  OSDispatchQueueRef other = os_dispatch_queue_create("inc.vemra.test.other");
  Trace trace;
  Clock::duration late_elapsed{}, early_elapsed{};
  bool on_queue = false;

  Clock::time_point start = Clock::now();
  os_dispatch_async(queue, [&] { trace.add("first"); });
  os_dispatch_after(queue, 100ms, [&] {
    late_elapsed = Clock::now() - start;
    on_queue = os_dispatch_queue_is_current(queue) && !os_dispatch_queue_is_current(other);
    trace.add("100ms");
  });
  os_dispatch_after(queue, 50ms, [&] {
    early_elapsed = Clock::now() - start;
    trace.add("50ms");
  });
  // Equal delays keep their queuing order.
  os_dispatch_after(queue, 100ms, [&] { trace.add("100ms again"); });
  os_dispatch_async(queue, [&] { trace.add("second"); });
  ASSERT_TRUE(trace.wait_for_count(5));

  EXPECT_EQ(trace.get(), (std::vector<std::string>{"first", "second", "50ms", "100ms", "100ms again"}));
  EXPECT_GE(late_elapsed, 100ms);
  EXPECT_GE(early_elapsed, 50ms);
  EXPECT_TRUE(on_queue);
}

TEST(DispatchQueue, MainQueueRunsOnTheThreadThatRunsIt) {
  const OSDispatchQueueRef& main_queue = os_dispatch_get_main_queue();
  EXPECT_STREQ(os_dispatch_queue_get_label(main_queue), "main");
  OSDispatchQueueRef worker = os_dispatch_queue_create("inc.vemra.test.worker");

  std::thread::id ran_on;
  bool was_current = false;
  int blocks_after_stop = 0;
  // A block from another queue reaches the main queue, which stops after
  // running it; the block queued behind waits for the next run.
  os_dispatch_async(worker, [&] {
    os_dispatch_after(main_queue, 20ms, [&] {
      ran_on = std::this_thread::get_id();
      was_current = os_dispatch_queue_is_current(main_queue);
      os_dispatch_main_stop();
    });
    os_dispatch_after(main_queue, 20ms, [&] { ++blocks_after_stop; });
  });
  os_dispatch_main();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(was_current);
  EXPECT_FALSE(os_dispatch_queue_is_current(main_queue));
  EXPECT_EQ(blocks_after_stop, 0);

  // The block behind became due at most 20 ms after it was queued, well
  // before this stop does; an immediate stop could overtake it.
  os_dispatch_after(main_queue, 100ms, [] { os_dispatch_main_stop(); });
  os_dispatch_main();
  EXPECT_EQ(blocks_after_stop, 1);
}

TEST(DispatchQueue, QueuedBlocksRunAfterTheLastReferenceGoes) {
  Trace trace;
  {
    OSDispatchQueueRef queue = os_dispatch_queue_create("inc.vemra.test.released");
    os_dispatch_async(queue, [&] {
      std::this_thread::sleep_for(20ms);
      trace.add("slow");
    });
    os_dispatch_async(queue, [&] { trace.add("behind"); });
  }
  ASSERT_TRUE(trace.wait_for_count(2));
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"slow", "behind"}));
}

}  // namespace

#include "common/io_context.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/io_context_lock.h"

namespace {

void io_context_drain_ready_handlers() {
  while (io_context_poll_one() != 0) {
  }
}

TEST(IOContext, PostsRunInPostingOrder) {
  EXPECT_EQ(io_context_poll_one(), 0u);  // nothing queued: returns at once

  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) io_context_post([&order, i] { order.push_back(i); });
  });
  poster.join();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(io_context_run_one(), 1u);
  EXPECT_EQ(io_context_poll_one(), 0u);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(IOContext, RunReturnsOnlyWhenStopped) {
  std::atomic<int> ran{0};
  io_context_post([&] { ++ran; });
  io_context_post([&] { ++ran; });
  io_context_post([] { context.stop(); });
  EXPECT_EQ(io_context_run(), 3u);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(io_context_run_one(), 0u);  // stopped
  context.restart();
}

TEST(IOContext, KeepaliveTicksUntilStoppedAndRestartsOnce) {
  io_context_start_keepalive();
  io_context_start_keepalive();  // already running: no second timer
  EXPECT_TRUE(io_context_keepalive_running());
  EXPECT_EQ(io_context_poll_one(), 0u);  // the first tick is 100 ms away
  EXPECT_EQ(io_context_run_one(), 1u);   // a tick
  EXPECT_EQ(io_context_run_one(), 1u);   // and the next: the chain goes on

  io_context_stop_keepalive();
  EXPECT_FALSE(io_context_keepalive_running());
  // Exactly one cancelled wait completes, and it ends the chain.
  EXPECT_EQ(io_context_poll_one(), 1u);
  EXPECT_EQ(io_context_poll_one(), 0u);
  io_context_stop_keepalive();  // not running: nothing
  EXPECT_EQ(io_context_poll_one(), 0u);

  io_context_start_keepalive();
  EXPECT_EQ(io_context_run_one(), 1u);
  io_context_stop_keepalive();
  io_context_drain_ready_handlers();
}

// Runs the main loop on a thread of its own for the life of the object.
class LoopThread {
 public:
  LoopThread() : thread_([] { io_context_run(); }) {}
  ~LoopThread() {
    io_context_post([] { context.stop(); });
    thread_.join();
    context.restart();
  }

 private:
  std::thread thread_;
};

TEST(IOContextLock, ParkingsOfTwoThreadsAreStrictlySerial) {
  LoopThread loop;
  IOContextLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> loop_ran_while_parked{false};
  std::mutex log_mutex;
  std::vector<char> log;

  auto worker = [&] {
    for (int i = 0; i < 50; ++i) {
      lock.acquire();
      if (inside.fetch_add(1) != 0) overlap = true;
      {
        std::lock_guard<std::mutex> guard(log_mutex);
        log.push_back('A');
      }
      // The loop thread sits in the parking handler: a posted handler must
      // wait for the release.
      std::atomic<bool> ran{false};
      io_context_post([&ran] { ran = true; });
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (ran) loop_ran_while_parked = true;
      {
        std::lock_guard<std::mutex> guard(log_mutex);
        log.push_back('R');
      }
      inside.fetch_sub(1);
      lock.release();
      while (!ran) std::this_thread::yield();  // ran lives on this stack
    }
  };
  std::thread first(worker), second(worker);
  first.join();
  second.join();
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(loop_ran_while_parked);
  ASSERT_EQ(log.size(), 200u);
  for (size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i], i % 2 == 0 ? 'A' : 'R') << i;
}

TEST(IOContextLock, DestroyRightAfterReleaseWaitsForTheLoopToLeave) {
  LoopThread loop;
  // Under AddressSanitizer a destructor that did not wait would let the
  // parking handler touch freed memory.
  for (int i = 0; i < 200; ++i) {
    auto* lock = new IOContextLock;
    lock->acquire();
    lock->release();
    delete lock;
  }
}

}  // namespace

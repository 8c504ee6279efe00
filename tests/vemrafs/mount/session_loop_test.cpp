// The request loop's hand-off over a scripted session: which threads
// serve sequential requests, that a request which blocks never stops the
// next, how many threads stay parked, and that every end of the session
// returns only after every thread of the loop has ended.

#include "vemrafs/mount/session_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr size_t kBufferSize = 4096;

// Threads of any loop that have ended (counted by a thread-local object
// whose destructor runs as its thread ends, before a join returns).
std::atomic<int> ended_threads{0};
struct ThreadEndCounter {
  ~ThreadEndCounter() { ++ended_threads; }
};
thread_local ThreadEndCounter thread_end_counter;
void count_this_thread() { (void)&thread_end_counter; }

// A session fed by the test: each request is a number; receive hands them
// out in order and then, once ended, the end result. A request marked
// blocking is processed only once released.
class ScriptedSession {
 public:
  SessionLoopCalls calls(size_t buffer_size = kBufferSize) {
    SessionLoopCalls calls;
    calls.buffer_size = buffer_size;
    calls.channel = reinterpret_cast<struct fuse_chan*>(this);
    calls.receive = [this](struct fuse_buf* buf, struct fuse_chan** channel) { return receive(buf, channel); };
    calls.process = [this](const struct fuse_buf* buf, struct fuse_chan* channel) { process(buf, channel); };
    calls.exited = [this] { return exited_.load(); };
    calls.parked = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++parked_;
      parked_threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
    return calls;
  }

  // Queues a request (a negative one is returned by receive as is).
  void send(int request, bool blocking = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocking) blocked_.insert(request);
    queue_.push_back(request);
    changed_.notify_all();
  }
  void release(int request) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_.erase(request);
    changed_.notify_all();
  }
  // Once the queue is empty, receive returns result.
  void end_with(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_result_ = result;
    changed_.notify_all();
  }
  // Ends the session and releases every blocked request, so that a test
  // that stopped half-way fails instead of waiting for its loop forever.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_.clear();
    if (end_result_ == 1) end_result_ = 0;
    changed_.notify_all();
  }
  // Marks the session ended; the receive waiting is woken with -EINTR, as
  // a signal would.
  void mark_exited() {
    exited_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    interrupt_ = true;
    changed_.notify_all();
  }

  // Waits until count requests have been processed and parks happened.
  bool wait_for(int processed, int parked = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return processed_ >= processed && parked_ >= parked; });
  }
  // Waits until count requests have been processed and as many threads as
  // the loop lets wait in the receive are waiting there.
  bool wait_settled(int processed) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] {
      return processed_ >= processed && receiving_ == static_cast<int>(SESSION_LOOP_MAX_RECEIVERS);
    });
  }
  // Waits until request is being processed.
  bool wait_started(int request) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return started_.count(request) != 0; });
  }

  // The threads that processed the requests from first to last.
  std::set<std::thread::id> processing_threads(int first = 0, int last = 1 << 30) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::thread::id> threads;
    for (const auto& [request, thread] : processed_by_) {
      if (request >= first && request <= last) threads.insert(thread);
    }
    return threads;
  }
  std::thread::id processed_by(int request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return processed_by_[request];
  }
  // The threads in the order they parked.
  std::vector<std::thread::id> parked_threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_threads_;
  }
  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }
  int receives_after_end() const { return receives_after_end_; }

 private:
  int receive(struct fuse_buf* buf, struct fuse_chan** channel) {
    count_this_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    if (receiving_ == static_cast<int>(SESSION_LOOP_MAX_RECEIVERS)) {
      faults_.push_back("too many threads received at once");
    }
    if (ended_) ++receives_after_end_;
    // The thread's own buffer, the same one on every receive.
    auto [known, inserted] = buffers_.emplace(std::this_thread::get_id(), buf->mem);
    if (!inserted && known->second != buf->mem) faults_.push_back("a thread's buffer changed");
    if (buf->size != buffer_size_ || buf->flags != 0 || buf->mem == nullptr) faults_.push_back("a buffer unprepared");
    if (*channel != reinterpret_cast<struct fuse_chan*>(this)) faults_.push_back("a wrong channel");
    ++receiving_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !queue_.empty() || end_result_ != 1 || interrupt_; });
    --receiving_;
    if (interrupt_) {
      interrupt_ = false;
      return -EINTR;
    }
    if (queue_.empty()) {
      ended_ = true;
      return end_result_;
    }
    int request = queue_.front();
    queue_.pop_front();
    if (request < 0) return request;
    std::memcpy(buf->mem, &request, sizeof request);
    return sizeof request;
  }

  void process(const struct fuse_buf* buf, struct fuse_chan*) {
    int request;
    std::memcpy(&request, buf->mem, sizeof request);
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    std::unique_lock<std::mutex> lock(mutex_);
    // A stop signal is the main loop's; a fault's is the crash handler's.
    if (sigismember(&blocked, SIGTERM) != 1) faults_.push_back("a thread takes SIGTERM");
    if (sigismember(&blocked, SIGSEGV) != 0) faults_.push_back("a thread blocks SIGSEGV");
    started_.insert(request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return blocked_.count(request) == 0; });
    processed_by_[request] = std::this_thread::get_id();
    ++processed_;
    changed_.notify_all();
  }

  const size_t buffer_size_ = kBufferSize;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> queue_;
  std::set<int> blocked_;
  std::set<int> started_;
  std::map<int, std::thread::id> processed_by_;
  std::map<std::thread::id, void*> buffers_;
  std::vector<std::string> faults_;
  std::atomic<bool> exited_{false};
  int end_result_ = 1;  // 1: not ended
  bool interrupt_ = false;
  int receiving_ = 0;
  bool ended_ = false;
  int receives_after_end_ = 0;
  int processed_ = 0;
  int parked_ = 0;
  std::vector<std::thread::id> parked_threads_;
};

// Runs the loop on its own thread; result() waits for it to return.
class RunningLoop {
 public:
  RunningLoop(ScriptedSession& session, size_t max_parked = SESSION_LOOP_MAX_PARKED)
      : session_(session), calls_(session.calls()), thread_([this, max_parked] {
          int result = session_loop_run(calls_, max_parked);
          std::lock_guard<std::mutex> lock(mutex_);
          result_ = result;
          returned_ = true;
          done_.notify_all();
        }) {}
  ~RunningLoop() {
    session_.finish();
    thread_.join();
  }

  bool returned_within(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return returned_; });
  }
  int result() {
    EXPECT_TRUE(returned_within(kWaitLimit));
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }

 private:
  ScriptedSession& session_;
  SessionLoopCalls calls_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool returned_ = false;
  int result_ = 99;
  std::thread thread_;
};

TEST(SessionLoopTest, SequentialRequestsStayOnTwoThreadsWithOneBufferEach) {
  ScriptedSession session;
  int ended_before = ended_threads;
  {
    RunningLoop loop(session);
    constexpr int kRequests = 40;
    for (int request = 1; request <= kRequests; ++request) {
      session.send(request);
      // The next request comes once this one's thread waits again.
      ASSERT_TRUE(session.wait_settled(request)) << request;
    }
    // Which of the two waiting threads takes each request is the
    // scheduler's choice: one of them may win every time.
    EXPECT_LE(session.processing_threads().size(), 2u);
    // A thread whose request arrived while the other waited went straight
    // back to waiting: none ever parked.
    EXPECT_EQ(session.parked_threads().size(), 0u);
    session.end_with(0);
    EXPECT_EQ(loop.result(), 0);
  }
  EXPECT_EQ(ended_threads - ended_before, 2);
  EXPECT_EQ(session.faults(), std::vector<std::string>{});
}

TEST(SessionLoopTest, BlockedRequestsNeverStopTheNextBeingServed) {
  ScriptedSession session;
  int ended_before = ended_threads;
  {
    RunningLoop loop(session);
    // Every thread so far blocks: each next request still gets a thread.
    constexpr int kBlocked = 5;
    for (int request = 1; request <= kBlocked; ++request) {
      session.send(request, true);
      ASSERT_TRUE(session.wait_started(request)) << request;
    }
    session.send(100);
    ASSERT_TRUE(session.wait_for(1));
    // The sixth's thread and the one started after it wait; the blocked
    // ones park as their requests finish.
    for (int request = 1; request <= kBlocked; ++request) session.release(request);
    ASSERT_TRUE(session.wait_for(kBlocked + 1, kBlocked));
    ASSERT_TRUE(session.wait_settled(kBlocked + 1));
    EXPECT_EQ(session.processing_threads().size(), static_cast<size_t>(kBlocked + 1));
    // Sequential requests stay on the two waiting threads.
    int processed = kBlocked + 1;
    for (int request = 200; request < 212; ++request) {
      session.send(request);
      ASSERT_TRUE(session.wait_settled(++processed));
    }
    EXPECT_LE(session.processing_threads(200, 211).size(), 2u);
    // With both waiting threads blocked, the next request is received by
    // the thread that parked last, not round all of them.
    std::vector<std::thread::id> parked = session.parked_threads();
    ASSERT_EQ(parked.size(), static_cast<size_t>(kBlocked));
    session.send(300, true);
    session.send(301, true);
    session.send(302);
    ASSERT_TRUE(session.wait_for(++processed));
    EXPECT_EQ(session.processed_by(302), parked.back());
    session.release(300);
    session.release(301);
    ASSERT_TRUE(session.wait_for(processed + 2));
    session.end_with(0);
    EXPECT_EQ(loop.result(), 0);
  }
  EXPECT_EQ(ended_threads - ended_before, 7);  // the six that processed and the receiver
  EXPECT_EQ(session.faults(), std::vector<std::string>{});
}

TEST(SessionLoopTest, FinishingThreadsAboveTheParkedLimitEnd) {
  ScriptedSession session;
  int ended_before = ended_threads;
  constexpr size_t kMaxParked = 2;
  {
    RunningLoop loop(session, kMaxParked);
    constexpr int kBlocked = 6;
    for (int request = 1; request <= kBlocked; ++request) {
      session.send(request, true);
      ASSERT_TRUE(session.wait_started(request)) << request;
    }
    // Seven threads: six processing, one receiving. One of the six
    // receives again, two park, the other three end while the session
    // goes on.
    for (int request = 1; request <= kBlocked; ++request) session.release(request);
    ASSERT_TRUE(session.wait_for(kBlocked, static_cast<int>(kMaxParked)));
    ASSERT_TRUE(session.wait_settled(kBlocked));
    constexpr int kEnded = kBlocked + 1 - static_cast<int>(SESSION_LOOP_MAX_RECEIVERS + kMaxParked);
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (ended_threads - ended_before < kEnded && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ended_threads - ended_before, kEnded);
    // The parked ones still serve: with both waiting threads blocked, a
    // parked one receives the next request.
    std::vector<std::thread::id> parked = session.parked_threads();
    session.send(7, true);
    session.send(8, true);
    session.send(9);
    ASSERT_TRUE(session.wait_for(kBlocked + 1));
    EXPECT_EQ(session.processed_by(9), parked.back());
    session.release(7);
    session.release(8);
    ASSERT_TRUE(session.wait_for(kBlocked + 3));
    session.end_with(0);
    EXPECT_EQ(loop.result(), 0);
  }
  EXPECT_EQ(ended_threads - ended_before, 7);
  EXPECT_EQ(session.faults(), std::vector<std::string>{});
}

TEST(SessionLoopTest, EveryEndWaitsForTheRequestsInFlightAndJoinsEveryThread) {
  enum class End { DEVICE_CLOSED, RECEIVE_FAILED, MARKED_EXITED };
  struct Case {
    const char* name;
    End end;
    int result;
  };
  const Case cases[] = {
      {"the device ends", End::DEVICE_CLOSED, 0},
      {"a receive fails", End::RECEIVE_FAILED, -1},
      {"the session is marked ended", End::MARKED_EXITED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession session;
    int ended_before = ended_threads;
    {
      RunningLoop loop(session);
      // A parked thread, a request in flight, and interruptions and
      // would-block answers that are received again. Two blocked requests
      // bring a third thread; when both finish, one parks.
      session.send(1, true);
      ASSERT_TRUE(session.wait_started(1));
      session.send(3, true);
      ASSERT_TRUE(session.wait_started(3));
      session.release(1);
      session.release(3);
      ASSERT_TRUE(session.wait_for(2, 1));
      ASSERT_TRUE(session.wait_settled(2));
      session.send(-EINTR);
      session.send(-EAGAIN);
      session.send(2, true);
      ASSERT_TRUE(session.wait_started(2));
      switch (c.end) {
        case End::DEVICE_CLOSED:
          session.end_with(0);
          break;
        case End::RECEIVE_FAILED:
          session.end_with(-EIO);
          break;
        case End::MARKED_EXITED:
          session.mark_exited();
          break;
      }
      // Not while request 2 is still being processed.
      EXPECT_FALSE(loop.returned_within(std::chrono::milliseconds(50)));
      session.release(2);
      EXPECT_EQ(loop.result(), c.result);
      EXPECT_EQ(session.receives_after_end(), 0);
    }
    EXPECT_EQ(ended_threads - ended_before, 3);
    EXPECT_EQ(session.faults(), std::vector<std::string>{});
  }
}

}  // namespace

#include "vemrafs/mount/session_loop.h"

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/os/fault_signals_only.h"

namespace {

struct Worker {
  // Signalled when the thread is handed the receiving, or at the end.
  std::condition_variable wake;
  bool receives = false;
  // Its thread has left the loop and only needs joining.
  bool finished = false;
  std::thread thread;
};

class Loop {
 public:
  Loop(const SessionLoopCalls& calls, size_t max_parked) : calls_(calls), max_parked_(max_parked) {}

  int run() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!start_worker(calls_.channel)) return -1;
    all_ended_.wait(lock, [this] { return running_ == 0; });
    std::list<Worker> workers = std::move(workers_);
    lock.unlock();
    for (Worker& worker : workers) worker.thread.join();
    return failed_ ? -1 : 0;
  }

 private:
  // Starts a thread that receives first. REQUIRES: mutex_ held. False when
  // no thread could be started.
  bool start_worker(struct fuse_chan* channel) {
    Worker& worker = workers_.emplace_back();
    ++running_;
    ++receiving_;
    // The loop's threads take no signal but a fault's: a stop signal that
    // landed here would interrupt a request's system calls.
    FaultSignalsOnly mask;
    try {
      worker.thread = std::thread(&Loop::serve, this, &worker, channel);
    } catch (const std::system_error&) {
      workers_.pop_back();
      --running_;
      --receiving_;
      return false;
    }
    return true;
  }

  // Receives until a request comes, the session ends or a receive fails.
  // Returns the request's size, or 0 (end) or -errno (failure).
  int receive(std::vector<char>& buffer, struct fuse_buf* buf, struct fuse_chan** channel) {
    for (;;) {
      if (calls_.exited()) return 0;
      *buf = {};
      buf->mem = buffer.data();
      buf->size = buffer.size();
      int size = calls_.receive(buf, channel);
      if (size == -EINTR || size == -EAGAIN) continue;
      if (size > 0 && calls_.exited()) return 0;
      return size;
    }
  }

  // Ends the loop: no thread receives again, every parked thread ends.
  // REQUIRES: mutex_ held.
  void end_loop() {
    ending_ = true;
    for (Worker* worker : parked_) worker->wake.notify_one();
    parked_.clear();
  }

  // Hands the receiving on when no thread is left in it: to the thread
  // that parked last, else a new one (none when no thread can be started).
  // REQUIRES: mutex_ held.
  void hand_on(struct fuse_chan* channel, std::list<Worker>& reaped) {
    if (!parked_.empty()) {
      Worker* next = parked_.back();
      parked_.pop_back();
      next->receives = true;
      ++receiving_;
      next->wake.notify_one();
      return;
    }
    // The threads that ended are joined by the caller, off the common path.
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto current = it++;
      if (current->finished) reaped.splice(reaped.end(), workers_, current);
    }
    start_worker(channel);
  }

  void serve(Worker* self, struct fuse_chan* channel) {
    std::vector<char> buffer(calls_.buffer_size);
    std::list<Worker> reaped;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    // This thread holds a place in the receiving at the top of each turn.
    for (;;) {
      struct fuse_buf buf;
      int size = receive(buffer, &buf, &channel);
      lock.lock();
      --receiving_;
      if (size <= 0) {
        if (size < 0) failed_ = true;
        end_loop();
        break;
      }
      // While another thread still waits in the receive, the next request
      // reaches it without a wake-up of ours. When none could be started,
      // this thread goes back to receiving after its request, and the next
      // requests wait for it.
      if (receiving_ == 0 && !ending_) hand_on(channel, reaped);
      lock.unlock();
      calls_.process(&buf, channel);
      for (Worker& worker : reaped) worker.thread.join();
      reaped.clear();

      lock.lock();
      if (ending_) break;
      if (receiving_ < SESSION_LOOP_MAX_RECEIVERS) {
        ++receiving_;
        lock.unlock();
        continue;
      }
      if (parked_.size() >= max_parked_) break;
      parked_.push_back(self);
      if (calls_.parked) calls_.parked();
      self->wake.wait(lock, [this, self] { return self->receives || ending_; });
      if (!self->receives) break;
      self->receives = false;
      lock.unlock();
    }
    self->finished = true;
    if (--running_ == 0) all_ended_.notify_all();
  }

  const SessionLoopCalls& calls_;
  const size_t max_parked_;
  std::mutex mutex_;
  std::condition_variable all_ended_;
  // Every thread started and not yet joined.
  std::list<Worker> workers_;
  // The parked threads, the last parked at the back.
  std::vector<Worker*> parked_;
  size_t running_ = 0;
  // Threads waiting in the receive, or woken or started to.
  size_t receiving_ = 0;
  bool ending_ = false;
  bool failed_ = false;
};

}  // namespace

int session_loop_run(const SessionLoopCalls& calls, size_t max_parked) {
  Loop loop(calls, max_parked);
  return loop.run();
}

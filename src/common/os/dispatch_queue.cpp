#include "common/os/dispatch_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What a queue's thread and its references share. The thread keeps the
// core alive after the last reference to the queue has gone.
struct QueueCore {
  std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<OSDispatchBlock> ready;
  // Blocks waiting for their time; equal times keep their queuing order.
  std::multimap<Clock::time_point, OSDispatchBlock> delayed;
  bool released = false;        // the last reference is gone (own thread only)
  bool stop_requested = false;  // os_dispatch_main_stop (main queue only)
};

// The queue whose block the calling thread is running, if any.
thread_local const QueueCore* current_core = nullptr;

// Moves the delayed blocks that are due to the end of ready.
// REQUIRES: core->mutex held.
void move_due_blocks(QueueCore* core, Clock::time_point now) {
  auto due_end = core->delayed.upper_bound(now);
  for (auto it = core->delayed.begin(); it != due_end; ++it) core->ready.push_back(std::move(it->second));
  core->delayed.erase(core->delayed.begin(), due_end);
}

// Runs blocks until should_stop holds with no block ready. The main queue
// stops on a request, a queue's own thread once it is released.
template <typename StopCondition>
void run_blocks(QueueCore* core, StopCondition should_stop) {
  std::unique_lock<std::mutex> lock(core->mutex);
  for (;;) {
    move_due_blocks(core, Clock::now());
    if (should_stop()) return;
    if (!core->ready.empty()) {
      OSDispatchBlock block = std::move(core->ready.front());
      core->ready.pop_front();
      lock.unlock();
      current_core = core;
      block();
      // Whatever the block captured goes before the next block runs.
      block = nullptr;
      current_core = nullptr;
      lock.lock();
      continue;
    }
    if (core->delayed.empty()) {
      core->wake.wait(lock);
    } else {
      core->wake.wait_until(lock, core->delayed.begin()->first);
    }
  }
}

void name_thread(const std::string& label) {
  // The system keeps 15 bytes of a thread's name.
  std::string name = label.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

class OSDispatchQueue {
 public:
  explicit OSDispatchQueue(const char* label) : core_(std::make_shared<QueueCore>()) { core_->label = label; }

  ~OSDispatchQueue() {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->released = true;
    }
    core_->wake.notify_all();
  }

  OSDispatchQueue(const OSDispatchQueue&) = delete;
  OSDispatchQueue& operator=(const OSDispatchQueue&) = delete;

  void start_thread() {
    std::thread([core = core_] {
      name_thread(core->label);
      run_blocks(core.get(), [&] { return core->released && core->ready.empty(); });
    }).detach();
  }

  void run_here() {
    QueueCore* core = core_.get();
    run_blocks(core, [core] {
      if (!core->stop_requested) return false;
      core->stop_requested = false;
      return true;
    });
  }

  void request_stop() {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->stop_requested = true;
    }
    core_->wake.notify_all();
  }

  void push(OSDispatchBlock block, Clock::time_point when, bool delayed) {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (delayed) {
        core_->delayed.emplace(when, std::move(block));
      } else {
        core_->ready.push_back(std::move(block));
      }
    }
    core_->wake.notify_all();
  }

  const char* label() const { return core_->label.c_str(); }
  bool is_current() const { return current_core == core_.get(); }

 private:
  std::shared_ptr<QueueCore> core_;
};

OSDispatchQueueRef os_dispatch_queue_create(const char* label) {
  auto queue = std::make_shared<OSDispatchQueue>(label);
  queue->start_thread();
  return queue;
}

const OSDispatchQueueRef& os_dispatch_get_main_queue() {
  static const OSDispatchQueueRef main_queue = std::make_shared<OSDispatchQueue>("main");
  return main_queue;
}

const char* os_dispatch_queue_get_label(const OSDispatchQueueRef& queue) { return queue->label(); }

bool os_dispatch_queue_is_current(const OSDispatchQueueRef& queue) { return queue->is_current(); }

void os_dispatch_async(const OSDispatchQueueRef& queue, OSDispatchBlock block) {
  queue->push(std::move(block), {}, false);
}

void os_dispatch_after(const OSDispatchQueueRef& queue, std::chrono::nanoseconds delay, OSDispatchBlock block) {
  queue->push(std::move(block), Clock::now() + delay, true);
}

void os_dispatch_main() { os_dispatch_get_main_queue()->run_here(); }

void os_dispatch_main_stop() { os_dispatch_get_main_queue()->request_stop(); }

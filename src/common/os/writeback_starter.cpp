/*
 * Hands file ranges from callers to one background thread through a bounded queue. A request
 * carries its own duplicate descriptor, which the thread closes after the start call, or unstarted
 * when it stops. One mutex guards the shared state, and it is released while the start call runs,
 * so callers can queue more even if that call blocks.
 */
#include "common/os/writeback_starter.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/os/file.h"

namespace WritebackStarter {
namespace {

struct Request {
  int fd;
  uint64_t offset;
  uint64_t length;
};

// Turns a length into an end offset: offset 4096 with length 8192 passes 4096 and 12288.
void start_with_os(int fd, uint64_t offset, uint64_t length) {
  OSFile::start_writeback(OSFile{fd}, offset, offset + length);
}

// Never destroyed: a request may come from a thread that outlives the
// statics' destruction at exit.
struct State {
  std::mutex mutex;  // guards the members below
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Request> queue;
  bool running = false;
  bool stopping = false;
  bool busy = false;  // the thread holds a request taken off the queue
  StartFunction start_function = start_with_os;
  std::thread thread;
};

State& state() {
  static State* instance = new State();
  return *instance;
}

void run() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
    // Stopping wins over queued work, which is closed below without being started.
    if (s.stopping) break;
    Request request = s.queue.front();
    s.queue.pop_front();
    s.busy = true;
    StartFunction start_function = s.start_function;
    lock.unlock();
    start_function(request.fd, request.offset, request.length);
    ::close(request.fd);
    lock.lock();
    s.busy = false;
    // Checked after busy is cleared, so waiters wake only once the last request taken has been
    // started.
    if (s.queue.empty()) s.idle.notify_all();
  }
  for (const Request& request : s.queue) ::close(request.fd);
  s.queue.clear();
  s.idle.notify_all();
}

}  // namespace

void start(StartFunction start_function) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.running) return;
  s.start_function = start_function != nullptr ? start_function : start_with_os;
  s.running = true;
  s.stopping = false;
  s.thread = std::thread(run);
}

void stop() {
  State& s = state();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.running) return;
    s.running = false;
    s.stopping = true;
  }
  s.wake.notify_all();
  // Joined outside the lock, because the thread needs the mutex to see stopping and leave.
  s.thread.join();
}

bool running() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.running;
}

bool request(int fd, uint64_t offset, uint64_t length) {
  if (fd < 0 || length == 0) return false;
  State& s = state();
  {
    // An early look that spares the duplication when the request would be refused anyway.
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.running || s.queue.size() >= MAX_QUEUED) return false;
  }
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // Checked again, since a stop or other callers may have changed the state while the lock was
    // released.
    if (s.running && s.queue.size() < MAX_QUEUED) {
      s.queue.push_back({copy, offset, length});
      s.wake.notify_one();
      return true;
    }
  }
  ::close(copy);
  return false;
}

void wait_idle() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // A stop also ends the wait, as the requests left are dropped.
  s.idle.wait(lock, [&] { return !s.running || (s.queue.empty() && !s.busy); });
}

}  // namespace WritebackStarter

#include "vemrafs/mount/kernel_notifier.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "abstract/base/assert.h"
#include "common/os/fault_signals_only.h"

KernelNotifier::KernelNotifier(Deliver deliver, size_t max_threads)
    : deliver_(std::move(deliver)), max_threads_(std::max<size_t>(1, max_threads)) {}

KernelNotifier::~KernelNotifier() {
  close();
  join();
}

KernelNotifier::Key KernelNotifier::key_of(const KernelNotice& notice) {
  if (notice.kind == MOUNT_INVALIDATE_INVAL_INODE) return {false, notice.ino, {}};
  return {true, notice.ino, notice.name};
}

bool KernelNotifier::merge(KernelNotice* last, const KernelNotice& next) {
  if (next.kind != MOUNT_INVALIDATE_INVAL_INODE) return *last == next;
  // Every drop of an inode's pages drops its attributes too.
  if (next.offset < 0) return true;
  if (last->offset < 0) {
    *last = next;
    return true;
  }
  const int64_t start = std::min(last->offset, next.offset);
  if (last->length == 0 || next.length == 0) {
    last->length = 0;
  } else {
    last->length = std::max(last->offset + last->length, next.offset + next.length) - start;
  }
  last->offset = start;
  return true;
}

void KernelNotifier::post(KernelNotice notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  auto [queue, added] = queues_.try_emplace(key_of(notice));
  std::deque<KernelNotice>& waiting = queue->second.waiting;
  if (!waiting.empty() && merge(&waiting.back(), notice)) return;
  waiting.push_back(std::move(notice));
  // A key under way is made ready again once its delivery returns.
  if (waiting.size() == 1 && !queue->second.delivering) {
    ready_.push_back(queue);
    offer_work();
  }
}

void KernelNotifier::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  ready_.clear();
  for (auto queue = queues_.begin(); queue != queues_.end();) {
    if (queue->second.delivering) {
      queue->second.waiting.clear();
      ++queue;
    } else {
      queue = queues_.erase(queue);
    }
  }
  work_.notify_all();
  if (queues_.empty()) settled_.notify_all();
}

void KernelNotifier::join() {
  std::unique_lock<std::mutex> lock(mutex_);
  VEMRAFS_ASSERT_MSG(closed_, "closed_");
  settled_.wait(lock, [this] { return running_ == 0; });
  std::list<Worker> ended = std::move(workers_);
  lock.unlock();
  for (Worker& worker : ended) worker.thread.join();
}

void KernelNotifier::wait_until_delivered() {
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [this] { return queues_.empty(); });
}

size_t KernelNotifier::threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void KernelNotifier::offer_work() {
  if (idle_ > 0) {
    work_.notify_one();
  } else if (running_ < max_threads_) {
    start_worker();
  }
}

void KernelNotifier::start_worker() {
  // The threads that ended are joined here, off the delivering path; one
  // that has set finished no longer touches the notifier.
  std::list<Worker> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto current = it++;
    if (current->finished) ended.splice(ended.end(), workers_, current);
  }
  for (Worker& worker : ended) worker.thread.join();
  Worker& worker = workers_.emplace_back();
  FaultSignalsOnly mask;
  try {
    worker.thread = std::thread(&KernelNotifier::serve, this, &worker);
    ++running_;
  } catch (const std::system_error&) {
    // The threads that run take the key later; with none, it waits for
    // the next notice's attempt.
    workers_.pop_back();
  }
}

void KernelNotifier::serve(Worker* self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (ready_.empty() && !closed_) {
      // One idle thread is enough to take the next key.
      if (idle_ > 0) break;
      ++idle_;
      work_.wait(lock, [this] { return !ready_.empty() || closed_; });
      --idle_;
    }
    if (closed_) break;
    const Queues::iterator queue = ready_.front();
    ready_.pop_front();
    KernelNotice notice = std::move(queue->second.waiting.front());
    queue->second.waiting.pop_front();
    queue->second.delivering = true;
    // This delivery may block: the other ready keys get a thread of their
    // own before it starts.
    if (!ready_.empty()) offer_work();
    lock.unlock();
    deliver_(notice);
    lock.lock();
    queue->second.delivering = false;
    if (queue->second.waiting.empty()) {
      queues_.erase(queue);
      if (queues_.empty()) settled_.notify_all();
    } else if (!closed_) {
      ready_.push_back(queue);
    }
  }
  self->finished = true;
  --running_;
  settled_.notify_all();
}

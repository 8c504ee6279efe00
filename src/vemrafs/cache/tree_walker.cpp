#include "vemrafs/cache/tree_walker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"

using Action = TreeWalker::Action;

bool TreeWalker::Compare::operator()(uint64_t a, uint64_t b) const {
  auto it_a = cache_state->inodes.find(a);
  auto it_b = cache_state->inodes.find(b);
  if (strict) {
    VEMRAFS_ASSERT_MSG(it_a != cache_state->inodes.end(), "it_a != cache_state->inodes.end()");
    VEMRAFS_ASSERT_MSG(it_b != cache_state->inodes.end(), "it_b != cache_state->inodes.end()");
  }
  const bool a_held = it_a != cache_state->inodes.end();
  const bool b_held = it_b != cache_state->inodes.end();
  if (!a_held || !b_held) {
    if (a_held != b_held) return a_held;
    return a < b;
  }
  return StringCompare()(it_a->second->name.get(), it_b->second->name.get());
}

// ---- Ordered walk ----

namespace {

using PendingInos = DynamicArrayFixed<uint64_t, OrderedTreeWalker::INLINE_PENDING_CHILDREN>;

Action visit_node(const CacheState* cache_state, uint64_t ino, PendingInos* pending,
                  OrderedTreeWalker::Delegate* delegate) {
  auto it = cache_state->inodes.find(ino);
  VEMRAFS_ASSERT_MSG(it != cache_state->inodes.end(), "it != cache_state->inodes.end()");
  const INodeInfo* info = it->second.get();
  if (!info->is_dir()) {
    Action action = delegate->visit_file(ino, info);
    VEMRAFS_ASSERT_MSG(action != Action::ENTER_TREE && action != Action::SKIP_TREE,
                       "action != Action::ENTER_TREE && action != Action::SKIP_TREE");
    return action;
  }
  Action action = delegate->visit_tree(ino, info);
  if (action == Action::SKIP_TREE) return Action::CONTINUE;
  VEMRAFS_ASSERT_MSG(action != Action::CONTINUE, "action != Action::CONTINUE");

  // This level owns [begin, end) of the array; deeper levels append behind
  // it and cut back to their own start, so the range stays put by index.
  const uint64_t begin = pending->size;
  pending->append(info->children.get());
  const uint64_t end = pending->size;
  std::sort(pending->data + begin, pending->data + end, TreeWalker::Compare{cache_state, true});
  Action result = Action::CONTINUE;
  for (uint64_t i = begin; i < end; ++i) {
    result = visit_node(cache_state, pending->data[i], pending, delegate);
    if (result != Action::CONTINUE) break;
  }
  pending->resize(begin);
  return result;
}

}  // namespace

void OrderedTreeWalker::walk(const CacheState* cache_state, uint64_t ino, Delegate* delegate) {
  PendingInos pending;
  visit_node(cache_state, ino, &pending, delegate);
}

// ---- Parallel walk ----

namespace {

struct WorkerContext {
  const CacheState* cache_state;
  ParallelTreeWalker::Delegate* delegate;

  std::mutex mutex;
  std::condition_variable work_available;
  std::deque<ParallelTreeWalker::WorkItem> queue;  // guarded by mutex

  std::atomic<bool> done{false};  // no work left
  std::atomic<bool> stop{false};  // the walk was ended
  std::atomic<int64_t> live_workers{0};
  std::atomic<int64_t> waiting_workers{0};
  std::atomic<uint64_t> counted_files{0};
};

// The children of info, held or not, in walking order.
std::vector<uint64_t> sorted_children(const CacheState* cache_state, const INodeInfo* info) {
  ConstArray<uint64_t> children = info->children.get();
  std::vector<uint64_t> sorted(children.begin(), children.end());
  std::sort(sorted.begin(), sorted.end(), TreeWalker::Compare{cache_state, false});
  return sorted;
}

void distribute_children(const INodeInfo* directory, WorkerContext* context) {
  std::vector<uint64_t> sorted = sorted_children(context->cache_state, directory);
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    for (uint64_t child : sorted) context->queue.push_back({child});
  }
  context->work_available.notify_all();
}

// Walks the subtree below directory on this worker, depth first in name
// order. True when the walk as a whole must end.
bool process_node(const INodeInfo* directory, WorkerContext* context) {
  const CacheState* cache_state = context->cache_state;
  ParallelTreeWalker::Delegate* delegate = context->delegate;
  std::vector<uint64_t> stack;
  auto push_children = [&](const INodeInfo* info) {
    std::vector<uint64_t> sorted = sorted_children(cache_state, info);
    stack.insert(stack.end(), sorted.rbegin(), sorted.rend());  // first in order on top
  };
  push_children(directory);
  while (!stack.empty()) {
    if (context->stop.load()) return true;
    uint64_t ino = stack.back();
    stack.pop_back();
    auto it = cache_state->inodes.find(ino);
    if (it == cache_state->inodes.end()) continue;
    const INodeInfo* info = it->second.get();
    if (!info->is_dir()) {
      if (delegate->visit_file(ino, info) == Action::STOP) return true;
    } else {
      Action action = delegate->visit_tree(ino, info);
      if (action == Action::STOP) return true;
      if (action == Action::ENTER_TREE) push_children(info);
    }
    if (!delegate->should_continue()) return true;
  }
  return false;
}

// Takes the next item, waiting for one at most WAIT_FOR_WORK at a time.
// False when the walk is over for this worker: no work is left (the last
// worker to find the queue empty while all others wait declares it), or
// the walk was ended.
bool take_work(WorkerContext* context, ParallelTreeWalker::WorkItem* item) {
  std::unique_lock<std::mutex> lock(context->mutex);
  auto all_others_wait = [context] {
    return context->waiting_workers.load() >= context->live_workers.load() - 1;
  };
  while (!context->done.load() && !context->stop.load()) {
    // Waiting workers hold no item and so can add none: when all the
    // others wait on an empty queue the walk is over, without a wait.
    if (context->queue.empty() && all_others_wait()) break;
    context->waiting_workers.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + ParallelTreeWalker::WAIT_FOR_WORK;
    context->work_available.wait_until(lock, deadline, [context] {
      return !context->queue.empty() || context->done.load() || context->stop.load();
    });
    context->waiting_workers.fetch_sub(1);
    if (!context->queue.empty()) {
      *item = context->queue.front();
      context->queue.pop_front();
      return true;
    }
    if (context->done.load() || context->stop.load()) return false;
    if (all_others_wait()) break;
  }
  if (!context->done.load() && !context->stop.load()) {
    context->done.store(true);
    lock.unlock();
    context->work_available.notify_all();
  }
  return false;
}

// One item from the shared queue. False when the walk must end.
bool process_item(WorkerContext* context, uint64_t ino) {
  ParallelTreeWalker::Delegate* delegate = context->delegate;
  auto it = context->cache_state->inodes.find(ino);
  if (it == context->cache_state->inodes.end()) return true;
  const uint64_t max_files = delegate->max_files();
  if ((max_files != 0 && context->counted_files.load() >= max_files) || context->stop.load() ||
      !delegate->should_continue()) {
    return false;
  }
  const INodeInfo* info = it->second.get();
  if (!info->is_dir()) {
    Action action = delegate->visit_file(ino, info);
    if (action == Action::SKIP_TREE || action == Action::CONTINUE) return true;
    context->counted_files.fetch_add(1);
    delegate->on_file_visited();
    return action != Action::STOP;
  }
  Action action = delegate->visit_tree(ino, info);
  if (action == Action::SKIP_TREE) return true;
  if (action == Action::STOP) return false;
  if (info->children.size > ParallelTreeWalker::PARALLEL_SPLIT_CHILDREN) {
    distribute_children(info, context);
    return true;
  }
  return !process_node(info, context);
}

void worker_thread(WorkerContext* context) {
  context->live_workers.fetch_add(1);
  ParallelTreeWalker::WorkItem item{};
  while (take_work(context, &item)) {
    if (!process_item(context, item.ino)) {
      context->stop.store(true);
      break;
    }
  }
  context->live_workers.fetch_sub(1);
  context->work_available.notify_all();
}

}  // namespace

uint32_t ParallelTreeWalker::chosen_thread_count(uint32_t hardware_threads) {
  return std::clamp<uint32_t>(hardware_threads / 2, 1, MAX_CHOSEN_THREADS);
}

void ParallelTreeWalker::walk_parallel(const CacheState* cache_state, uint64_t ino, Delegate* delegate,
                                       uint64_t threads) {
  if (cache_state->inodes.find(ino) == cache_state->inodes.end()) return;
  if (threads == 0) threads = chosen_thread_count(std::thread::hardware_concurrency());

  WorkerContext context;
  context.cache_state = cache_state;
  context.delegate = delegate;
  context.queue.push_back({ino});

  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (uint64_t i = 0; i < threads; ++i) {
    try {
      workers.emplace_back(worker_thread, &context);
    } catch (const std::system_error&) {
      break;  // walk with the workers that did start
    }
  }
  if (workers.empty()) worker_thread(&context);
  for (std::thread& worker : workers) worker.join();
}

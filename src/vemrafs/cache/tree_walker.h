// Tree walkers: visit the inodes of a CacheState below a start inode and
// hand every directory and file to a caller's delegate, the children of a
// directory always in name order.
//
// OrderedTreeWalker walks depth first on the calling thread. Its delegate
// can leave subtrees out and end the walk.
//
// ParallelTreeWalker spreads the same visit over worker threads; the pin
// check uses it. A directory with more than PARALLEL_SPLIT_CHILDREN
// children is split among the workers through a shared first-in first-out
// queue; a smaller one is walked whole, depth first, by the worker that
// took it. Waits for work are bounded (WAIT_FOR_WORK), so every worker
// re-checks the end of the walk even without a wake-up.
//
// Thread safety: both walkers only read the state, without locks. The
// caller of walk_parallel blocks until every worker has ended, so the state
// must not change during a walk (on the main loop nothing else runs then).
// A parallel delegate is called from all workers at once and must make its
// own effects safe for that.
#pragma once

#include <chrono>
#include <cstdint>

#include "vemrafs/cache/cache_state.h"

struct TreeWalker {
  enum class Action : int {
    ENTER_TREE = 0,
    SKIP_TREE = 1,
    CONTINUE = 2,
    STOP = 3,
  };

  // The order of the children of one directory: by name bytes over the
  // shorter length, then the shorter name first (so a name that is a
  // prefix of a sibling's comes first).
  //
  // REQUIRES (strict): both inodes are held, or the process stops.
  // Otherwise a missing inode sorts after every held one (and by ino among
  // the missing), which keeps the order a valid sort order; walkers skip
  // missing inodes anyway.
  struct Compare {
    const CacheState* cache_state;
    bool strict;
    bool operator()(uint64_t a, uint64_t b) const;
  };
};

class OrderedTreeWalker {
 public:
  using Action = TreeWalker::Action;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // A directory is about to be visited: ENTER_TREE visits its children,
    // SKIP_TREE leaves them out. STOP is taken as ENTER_TREE.
    virtual Action visit_tree(uint64_t ino, const INodeInfo* info) = 0;
    // A file: CONTINUE goes on, STOP ends the walk at once.
    virtual Action visit_file(uint64_t ino, const INodeInfo* info) = 0;
  };

  // Pending children kept without heap memory, across all open levels.
  static constexpr uint64_t INLINE_PENDING_CHILDREN = 2048;

  // Visits ino and everything below it. REQUIRES: ino and every child
  // reached are held; visit_file never answers ENTER_TREE or SKIP_TREE and
  // visit_tree never CONTINUE (each stops the process).
  static void walk(const CacheState* cache_state, uint64_t ino, Delegate* delegate);
};

class ParallelTreeWalker {
 public:
  using Action = TreeWalker::Action;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // ENTER_TREE, SKIP_TREE or STOP.
    virtual Action visit_tree(uint64_t ino, const INodeInfo* info) = 0;
    // CONTINUE or SKIP_TREE when nothing is to be counted, ENTER_TREE to
    // count the file, STOP to count it and end the walk. Only files taken
    // from the shared queue are counted.
    virtual Action visit_file(uint64_t ino, const INodeInfo* info) = 0;
    // False ends the walk. Asked before every item taken from the shared
    // queue and after every node of a subtree walked by one worker.
    virtual bool should_continue() = 0;
    // The counted files after which the walk ends; 0 means no limit.
    virtual uint64_t max_files() { return 0; }
    // Called after each counted file.
    virtual void on_file_visited() {}
  };

  struct WorkItem {
    uint64_t ino;
  };

  // Directories with more children than this are split among the workers.
  static constexpr uint64_t PARALLEL_SPLIT_CHILDREN = 50;
  // The longest a worker waits for work before it looks again.
  static constexpr std::chrono::milliseconds WAIT_FOR_WORK{100};
  // The most workers a walk chooses for itself.
  static constexpr uint32_t MAX_CHOSEN_THREADS = 8;

  // Visits ino and everything below it on threads workers (0: choose with
  // chosen_thread_count). Returns once every worker has ended. An unknown
  // start visits nothing. A worker that cannot be started is left out; when
  // none can, the calling thread walks alone.
  static void walk_parallel(const CacheState* cache_state, uint64_t ino, Delegate* delegate, uint64_t threads);

  // Half the hardware threads, at least 1 and at most MAX_CHOSEN_THREADS.
  static uint32_t chosen_thread_count(uint32_t hardware_threads);
};

// A per-thread scratch arena for short-lived work that allocates much and
// keeps nothing, such as merging one change into a drive's local patch.
// Each thread reserves THREAD_SCRATCH_SIZE bytes of address space at its
// first scope and commits pages as they are used; the pages stay committed
// when a scope ends, so that the next scope on the thread reuses warm
// memory instead of the heap. Work larger than the arena spills into heap
// blocks, freed with the scope that made them.
//
//   ThreadScratchScope scratch;
//   Patch merged = merge(scratch.allocator(), ...);  // gone at scope end
//
// Scopes nest: each gives back exactly what was allocated since it began.
// Nothing allocated inside a scope may be used after it ends.
//
// Thread safety: a scope belongs to the thread that made it and must end
// on that thread, inner scopes before outer ones. Threads never share an
// arena; each arena is released when its thread exits.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"

inline constexpr uint64_t THREAD_SCRATCH_SIZE = uint64_t{8} << 20;

class ThreadScratchScope {
 public:
  ThreadScratchScope();
  ~ThreadScratchScope();
  ThreadScratchScope(const ThreadScratchScope&) = delete;
  ThreadScratchScope& operator=(const ThreadScratchScope&) = delete;

  // The thread's arena; valid until this scope ends.
  Allocator* allocator() const { return allocator_; }

 private:
  Allocator* allocator_;
  Allocator::State state_;
};

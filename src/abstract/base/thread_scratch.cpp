#include "abstract/base/thread_scratch.h"

namespace {

// The arena of one thread: reserved at the first scope, released when the
// thread exits. Without address space the thread scratches on the heap.
struct ThreadArena {
  VirtualAllocator arena;
  Allocator heap;
  bool reserved = false;
  bool tried = false;

  Allocator* get() {
    if (!tried) {
      tried = true;
      reserved = VirtualAllocator::init(&arena, THREAD_SCRATCH_SIZE);
    }
    return reserved ? static_cast<Allocator*>(&arena) : &heap;
  }
  ~ThreadArena() {
    if (reserved) VirtualAllocator::destroy(&arena);
  }
};

thread_local ThreadArena thread_arena;

}  // namespace

ThreadScratchScope::ThreadScratchScope() : allocator_(thread_arena.get()), state_(allocator_->save_state()) {}

ThreadScratchScope::~ThreadScratchScope() { allocator_->reset_to_state(state_); }

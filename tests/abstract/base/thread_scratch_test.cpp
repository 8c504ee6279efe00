// The per-thread scratch arena: nested scopes give back exactly their own
// blocks (arena and heap spill), the pages stay committed for the next
// scope, and each thread has an arena of its own.

#include "abstract/base/thread_scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

TEST(ThreadScratchScope, NestedScopesDropTheirOwnBlocksAndTheArenaStaysWarm) {
  uint8_t* first_block = nullptr;
  uint8_t* committed_end = nullptr;
  {
    ThreadScratchScope outer;
    Allocator* arena = outer.allocator();
    auto* kept = static_cast<uint8_t*>(arena->alloc(1000));
    std::memset(kept, 0x5A, 1000);
    first_block = kept;
    uint8_t* inner_first = nullptr;
    {
      ThreadScratchScope inner;
      ASSERT_EQ(inner.allocator(), arena) << "one arena per thread";
      inner_first = static_cast<uint8_t*>(arena->alloc(4096));
      std::memset(inner_first, 0xEE, 4096);
      // More than the arena holds spills into a heap block of the scope.
      void* spilled = arena->alloc(THREAD_SCRATCH_SIZE + 1);
      ASSERT_NE(spilled, nullptr);
      EXPECT_NE(arena->heap_last, nullptr);
      std::memset(spilled, 0x11, 64);
    }
    EXPECT_EQ(arena->heap_last, nullptr) << "the inner scope frees its heap spill";
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(kept[i], 0x5A) << "the outer block is intact at " << i;
    EXPECT_EQ(arena->alloc(4096), inner_first) << "the inner scope's room is reused";
    committed_end = arena->buffer_end;
  }
  {
    ThreadScratchScope again;
    EXPECT_EQ(again.allocator()->alloc(8), first_block) << "a new scope starts where the first began";
    EXPECT_EQ(again.allocator()->buffer_end, committed_end) << "its pages are still committed";
  }

  // Another thread scratches in an arena of its own.
  Allocator* other = nullptr;
  void* other_block = nullptr;
  std::thread thread([&] {
    ThreadScratchScope scope;
    other = scope.allocator();
    other_block = other->alloc(16);
  });
  thread.join();
  ThreadScratchScope mine;
  EXPECT_NE(other, mine.allocator());
  EXPECT_NE(other_block, mine.allocator()->alloc(16));
}

}  // namespace

/*
 * Checks the arena allocators by comparing returned addresses with their open fields: cursor,
 * buffer bounds and heap list. The fixed and virtual allocators hand out blocks by moving the
 * cursor and turn to heap nodes when the buffer cannot hold a request. Later tests cover the chunk
 * pool, blocks that outlive their allocator, and the raw page calls beneath.
 */
#include "abstract/base/allocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Allocator, ZeroBytesGiveNullAndChangeNothing) {
  AllocatorFixed<64> a;
  uint8_t* cursor = a.cursor;
  EXPECT_EQ(a.alloc(0), nullptr);
  EXPECT_EQ(a.cursor, cursor);
  // One byte still moves the cursor by 8, so block ends cannot be computed from the requested
  // sizes alone.
  a.alloc(1);
  EXPECT_EQ(a.cursor, cursor + 8);
}

TEST(Allocator, ReallocGrowsLastBlockInPlaceAndCopiesOlderOnes) {
  AllocatorFixed<256> a;
  auto* first = static_cast<char*>(a.alloc(16));
  std::memcpy(first, "0123456789abcdef", 16);
  auto* second = static_cast<char*>(a.alloc(16));
  // Only the latest block can grow in place, since nothing lies behind it; the cursor then ends 40
  // bytes after its start.
  EXPECT_EQ(a.realloc(second, 40), second);
  EXPECT_EQ(a.cursor, reinterpret_cast<uint8_t*>(second) + 40);

  auto* moved = static_cast<char*>(a.realloc(first, 24));
  EXPECT_NE(moved, first);
  EXPECT_EQ(std::memcmp(moved, "0123456789abcdef", 16), 0);
  EXPECT_EQ(a.cursor, reinterpret_cast<uint8_t*>(moved) + 24);

  // Shrinking to zero returns the same pointer, not null, while a null pointer makes realloc act
  // as alloc.
  EXPECT_EQ(a.realloc(moved, 0), moved);
  void* fresh = a.realloc(nullptr, 8);
  EXPECT_EQ(fresh, a.last);
}

TEST(Allocator, FixedAllocatorSpillsToHeapAndReleasesOnReset) {
  AllocatorFixed<64> a;
  void* spilled = a.alloc(72);
  ASSERT_NE(a.heap_last, nullptr);
  EXPECT_EQ(a.heap_last->data, spilled);
  EXPECT_EQ(a.heap_last->size, 72u);
  a.reset();
  EXPECT_EQ(a.heap_last, nullptr);
  EXPECT_EQ(a.cursor, a.buffer_begin);
}

TEST(Allocator, ResetToStateFreesOnlyNewerHeapBlocks) {
  Allocator a;  // no buffer: every block is a heap block
  a.alloc(8);
  Allocator::HeapNode* older = a.heap_last;
  Allocator::State state = a.save_state();
  a.alloc(8);
  a.alloc(8);
  // The state was saved after the first block, so the two later ones are freed; the null next link
  // shows that the list was cut behind the survivor.
  a.reset_to_state(state);
  EXPECT_EQ(a.heap_last, older);
  EXPECT_EQ(older->prev, nullptr);
  EXPECT_EQ(older->next, nullptr);
}

TEST(Allocator, ReallocOfHeapBlockResizesItsNode) {
  Allocator a;
  auto* p = static_cast<char*>(a.alloc(8));
  std::memcpy(p, "abcdefg", 8);
  // The block may move, so the old pointer p must not be used afterwards.
  auto* q = static_cast<char*>(a.realloc(p, 4096));
  EXPECT_STREQ(q, "abcdefg");
  EXPECT_EQ(a.heap_last->size, 4096u);
}

TEST(VirtualAllocator, CommitsInSixtyFourKibStepsAndFallsBackToHeap) {
  VirtualAllocator a;
  ASSERT_TRUE(VirtualAllocator::init(&a, 1 << 20));
  EXPECT_EQ(a.buffer_end, a.buffer_begin);
  void* p = a.alloc(8);
  EXPECT_EQ(p, a.buffer_begin);
  EXPECT_EQ(a.buffer_end - a.buffer_begin, 65536);
  // 8 + 65536 bytes pass the first 64 KiB step, so a second is committed; the memset proves that
  // the pages are writable.
  std::memset(a.alloc(65536), 1, 65536);
  EXPECT_EQ(a.buffer_end - a.buffer_begin, 2 * 65536);

  // Another 1 MiB cannot fit in the 1 MiB range that is already partly used, so this block comes
  // from the heap.
  void* beyond = a.alloc(1 << 20);
  EXPECT_EQ(a.heap_last->data, beyond);
  VirtualAllocator::destroy(&a);
  EXPECT_EQ(a.heap_last, nullptr);
  EXPECT_EQ(a.buffer_begin, nullptr);
}

TEST(VirtualAllocatorDeathTest, SecondDestroyAsserts) {
  VirtualAllocator a;
  ASSERT_TRUE(VirtualAllocator::init(&a, 1 << 20));
  VirtualAllocator::destroy(&a);
  EXPECT_DEATH(VirtualAllocator::destroy(&a), "already-destroyed allocator");
}

TEST(ChunkAllocator, ExhaustsAtCountAndReusesLastReleasedFirst) {
  using Pool = ChunkAllocator<16384, 4096>;
  auto* pool = new Pool;
  ASSERT_TRUE(Pool::init(pool));
  void* chunks[4096];
  for (auto& chunk : chunks) {
    chunk = pool->acquire();
    ASSERT_NE(chunk, nullptr);
  }
  EXPECT_EQ(pool->acquire(), nullptr);
  pool->release(chunks[10]);
  pool->release(chunks[20]);
  // Chunk 20 was released last and returns first, then chunk 10: the free chunks form a stack.
  EXPECT_EQ(pool->acquire(), chunks[20]);
  EXPECT_EQ(pool->acquire(), chunks[10]);
  Pool::destroy(pool);
  delete pool;
}

TEST(LeakyHeapAllocator, BlocksOutliveTheAllocator) {
  char* p;
  {
    LeakyHeapAllocator a;
    p = static_cast<char*>(a.alloc(16));
    std::strcpy(p, "still here");
  }
  EXPECT_STREQ(p, "still here");
  // The allocator no longer owns the block, so the caller must free it.
  std::free(p);
}

TEST(VirtualMemory, NullAndEmptyRangesAreIgnored) {
  VirtualMemory::decommit(nullptr, 4096);
  VirtualMemory::release(nullptr, 4096);
  void* p = VirtualMemory::reserve(65536);
  ASSERT_NE(p, nullptr);
  VirtualMemory::decommit(p, 0);
  VirtualMemory::release(p, 65536);
}

}  // namespace

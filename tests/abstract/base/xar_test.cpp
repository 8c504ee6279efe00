/*
 * Tests an array that grows by adding chunks instead of moving its elements, and a free list built
 * on top of it. The first test fixes the index arithmetic, the second shows that addresses stay
 * valid, and the rest cover reuse and turning an address back into an index.
 */
#include "abstract/base/xar.h"

#include <gtest/gtest.h>

namespace {

TEST(Xar, ChunkLayoutWithFourBitBase) {
  struct Case {
    uint64_t index, chunk, offset, chunk_size;
  };
  // From 16 on, the highest set bit of the index is the chunk size and the remainder is the
  // offset: 40 = 32 + 8 lies in chunk 2 at offset 8. Chunks 0 and 1 both hold 16.
  const Case cases[] = {
      {0, 0, 0, 16},   {15, 0, 15, 16}, {16, 1, 0, 16},   {31, 1, 15, 16},   {32, 2, 0, 32},
      {40, 2, 8, 32},  {63, 2, 31, 32}, {64, 3, 0, 64},   {127, 3, 63, 64},  {128, 4, 0, 128},
      {(uint64_t{1} << 32) + 5, 29, 5, uint64_t{1} << 32},
  };
  for (const Case& c : cases) {
    auto meta = Xar<uint64_t, 4>::meta_get(c.index);
    EXPECT_EQ(meta.chunk, c.chunk) << c.index;
    EXPECT_EQ(meta.offset, c.offset) << c.index;
    EXPECT_EQ(meta.chunk_size, c.chunk_size) << c.index;
  }
}

TEST(Xar, ElementsStayInPlaceWhileTheArrayGrows) {
  AllocatorFixed<0> a;
  Xar<uint64_t, 4> xar(&a);
  uint64_t* addresses[128];
  for (uint64_t i = 0; i < 128; ++i) {
    addresses[i] = xar.alloc_back();
    *addresses[i] = i * 3;
  }
  EXPECT_EQ(xar.count, 128u);
  for (uint64_t i = 0; i < 128; ++i) {
    ASSERT_EQ(&xar[i], addresses[i]);
    ASSERT_EQ(xar[i], i * 3);
  }
  // Chunks 0 to 3 hold 16 + 16 + 32 + 64 = 128 elements, so they are exactly full.
  EXPECT_NE(xar.chunks[3], nullptr);
  EXPECT_EQ(xar.chunks[4], nullptr);  // taken only when element 128 is
}

TEST(XarFreelist, ReusesLastReleasedFirstThenContinues) {
  AllocatorFixed<4096> a;
  XarFreelist<uint64_t, 4> list(&a);
  for (uint64_t i = 0; i < 10; ++i) {
    auto [element, index] = list.alloc_with_index();
    ASSERT_EQ(index, i);
    ASSERT_EQ(element, &list[i]);
  }
  list.release(3);
  list.release(7);
  uint64_t order[3];
  for (uint64_t& index : order) index = list.alloc_with_index().second;
  EXPECT_EQ(order[0], 7u);
  EXPECT_EQ(order[1], 3u);
  EXPECT_EQ(order[2], 10u);
  EXPECT_EQ(list.free_head, nullptr);
}

TEST(XarFreelist, IndexOfFindsTheChunkOrReportsNone) {
  AllocatorFixed<0> a;
  XarFreelist<uint64_t, 4> list(&a);
  for (int i = 0; i < 41; ++i) list.alloc_with_index();
  EXPECT_EQ(list.index_of(&list[40]), 40u);  // chunk 2, offset 8
  EXPECT_EQ(list.index_of(&list[0]), 0u);
  EXPECT_EQ(list.index_of(&list[31]), 31u);
  uint64_t outside = 0;
  EXPECT_EQ(list.index_of(&outside), ~uint64_t{0});
}

}  // namespace

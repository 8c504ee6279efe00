/*
 * Checks the growable array and the sorted map and set, with storage drawn from the arena
 * allocators. The choice of allocator decides what growth does: the last block of a fixed buffer
 * extends in place, while a heap block may move. Several tests therefore compare data pointers or
 * heap nodes as well as the contents.
 */
#include "abstract/base/dynamic_array.h"

#include <gtest/gtest.h>

namespace {

TEST(DynamicArray, CapacityStartsAtEightAndDoubles) {
  AllocatorFixed<1024> a;
  DynamicArray<int> array(&a);
  array.push_back(1);
  EXPECT_EQ(array.capacity, 8u);
  // Eight elements fill the first capacity; the ninth doubles it to 16.
  for (int i = 2; i <= 9; ++i) array.push_back(i);
  EXPECT_EQ(array.capacity, 16u);
  EXPECT_EQ(array[8], 9);
}

TEST(DynamicArray, GrowingLastBlockNeverCopies) {
  AllocatorFixed<4096> a;
  DynamicArray<uint64_t> array(&a);
  array.push_back(0);
  uint64_t* first = array.data;
  // Capacity goes 8, 16, 32, 64, or 512 bytes at the end, which the 4096-byte buffer holds, so the
  // storage never has to move.
  for (uint64_t i = 1; i < 64; ++i) array.push_back(i);
  EXPECT_EQ(array.data, first);
}

TEST(DynamicArray, ResizeInsertErase) {
  AllocatorFixed<256> a;
  DynamicArray<int> array(&a);
  for (int i : {1, 2, 3}) array.push_back(i);
  array.resize(5);
  EXPECT_EQ(array[3], 0);
  EXPECT_EQ(array[4], 0);
  uint64_t capacity = array.capacity;
  // Shrinking keeps the capacity, so later pushes can reuse the room.
  array.resize(2);
  EXPECT_EQ(array.size, 2u);
  EXPECT_EQ(array.capacity, capacity);

  array.insert(array.size, 9);  // at the end: appends
  array.insert(0, 7);
  EXPECT_EQ((std::vector<int>(array.begin(), array.end())), (std::vector<int>{7, 1, 2, 9}));
  // Erasing from the back first keeps the other index valid: 7, 1, 2, 9 becomes 7, 1, 2 and then
  // 1, 2.
  array.erase(uint64_t{3});
  array.erase(uint64_t{0});
  EXPECT_EQ((std::vector<int>(array.begin(), array.end())), (std::vector<int>{1, 2}));
  array.reverse();
  EXPECT_EQ(array[0], 2);
}

TEST(DynamicArray, PushingOwnElementSurvivesGrowth) {
  Allocator a;  // heap blocks: growing frees the old storage
  DynamicArray<uint64_t> array(&a);
  for (uint64_t i = 0; i < 8; ++i) array.push_back(i + 100);
  // The argument refers to the array's own storage, and this ninth push must grow it; the value
  // 103 has to be saved before the old block goes.
  array.push_back(array[3]);
  EXPECT_EQ(array.capacity, 16u);
  EXPECT_EQ(array[8], 103u);
}

TEST(DynamicArrayDeathTest, ReserveAtMaxElemsAsserts) {
  AllocatorFixed<0> a;
  DynamicArray<uint64_t> array(&a);
  // The bound is strict, so MAX_ELEMS itself is already refused.
  EXPECT_DEATH(array.reserve(DynamicArray<uint64_t>::MAX_ELEMS), "size_wanted < MAX_ELEMS");
}

struct Range {
  uint64_t offset, length;
};

TEST(DynamicArrayFixed, HoldsEightInlineThenTakesAHeapBlock) {
  DynamicArrayFixed<Range, 4> ranges;
  for (uint64_t i = 0; i < 8; ++i) ranges.push_back({i, 1});
  EXPECT_EQ(ranges.inline_allocator.heap_last, nullptr);
  // Eight ranges of 16 bytes fit inline although the parameter is 4; the ninth needs a larger
  // block, which comes from the heap.
  ranges.push_back({8, 1});
  EXPECT_NE(ranges.inline_allocator.heap_last, nullptr);
  EXPECT_EQ(ranges[8].offset, 8u);
}

struct IntLess {
  bool operator()(int a, int b) const { return a < b; }
};

TEST(DynamicArrayMap, SetInsertsOrReplacesAndStaysSorted) {
  AllocatorFixed<512> a;
  DynamicArrayMap<int, int, IntLess> map(&a);
  for (int key : {5, 1, 3}) map.set(key, key * 10);
  // Key 3 exists, so its value 30 is replaced and the size stays 3.
  map.set(3, 99);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.begin()[0].first, 1);
  EXPECT_EQ(map.begin()[1].second, 99);
  EXPECT_EQ(map.find(4), map.end());
  // Removing an absent key changes nothing.
  map.remove(4);
  EXPECT_EQ(map.size(), 3u);
  map.remove(1);
  EXPECT_EQ(map.begin()[0].first, 3);
}

TEST(DynamicArraySet, KeepsValuesUnique) {
  DynamicArraySetFixed<ConstArray<char>, StringCompare, 16> set;
  // The second "pear" is dropped, and the order is by text, not by insertion: apple, fig, pear.
  for (const char* word : {"pear", "apple", "pear", "fig"}) set.set(str(word));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.has(str("fig")));
  EXPECT_FALSE(set.has(str("plum")));
  EXPECT_EQ(set.begin()[0], str("apple"));
}

}  // namespace

#include "common/os/os_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "abstract/types/unique_id.h"

namespace {

// Ids drawn in bulk never collide. A generator seeded with one 32-bit word
// per call would repeat a seed (and so an id) after about 77,000 draws with
// probability 1/2; 300,000 draws would collide almost surely.
TEST(OsRandom, ManyIdsDoNotCollide) {
  constexpr size_t COUNT = 300000;
  std::vector<std::array<uint8_t, 16>> ids(COUNT);
  for (auto& id : ids) {
    UniqueId u = UniqueId::create_random_v4();
    memcpy(id.data(), u.bytes, 16);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

  std::vector<uint64_t> words(COUNT);
  for (auto& w : words) w = create_random_uint64();
  std::sort(words.begin(), words.end());
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
}

TEST(OsRandom, FillsLargeBuffersAndSeeds) {
  // Larger than one kernel read may return at once.
  std::vector<uint8_t> big(40 << 20, 0);
  random_bytes(big.data(), big.size());
  std::array<size_t, 256> histogram{};
  for (uint8_t b : big) ++histogram[b];
  // Each byte value appears about 163,840 times; a buffer left partly
  // unfilled would pile up zeros.
  for (size_t count : histogram) {
    EXPECT_GT(count, 150000u);
    EXPECT_LT(count, 180000u);
  }

  AllocatorFixed<64> a;
  ConstArray<unsigned char> seed = create_random_seed(&a, 32);
  EXPECT_EQ(seed.size, 32u);
  EXPECT_EQ(create_random_seed(&a, 0).size, 0u);
  bool varied = false;
  for (int i = 0; i < 8 && !varied; ++i) varied = create_random_uint16() != create_random_uint16();
  EXPECT_TRUE(varied);
  varied = false;
  for (int i = 0; i < 8 && !varied; ++i) varied = create_random_uint32() != create_random_uint32();
  EXPECT_TRUE(varied);
}

TEST(OsRandomDeathTest, SeedSizeMustBeWholeWords) {
  AllocatorFixed<64> a;
  EXPECT_DEATH(create_random_seed(&a, 6), "size % 4 == 0");
}

}  // namespace

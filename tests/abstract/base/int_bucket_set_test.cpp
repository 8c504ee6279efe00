#include "abstract/base/int_bucket_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Keys live in a table indexed by reference; the hash is the key itself so
// tests choose the bucket of each reference.
struct TableDelegate {
  const uint64_t* keys;
  uint64_t key_of(int ref) const { return keys[ref]; }
  uint64_t key_hash(uint64_t key) const { return key; }
  bool key_equal(uint64_t a, uint64_t b) const { return a == b; }
};

using Set = IntBucketSet<uint64_t, TableDelegate>;

std::vector<int> storage_of(const Set& set) { return {set.storage.begin(), set.storage.end()}; }

TEST(IntBucketSet, FullBucketMovesToADoubledRecordAndMarksTheOldDead) {
  // refs 1, 2, 3 all land in bucket 1 of 4.
  const uint64_t keys[] = {0, 1, 5, 9};
  AllocatorFixed<1024> a;
  Set set(&a, TableDelegate{keys}, 4);
  EXPECT_EQ(storage_of(set), (std::vector<int>{0}));

  set.insert(1);
  set.insert(2);
  EXPECT_EQ(storage_of(set), (std::vector<int>{0, 2, 1, 2}));
  set.insert(2);  // already present: nothing changes
  EXPECT_EQ(storage_of(set), (std::vector<int>{0, 2, 1, 2}));

  set.insert(3);
  EXPECT_EQ(storage_of(set), (std::vector<int>{0, ~2, 1, 2, 4, 1, 2, 3, 0}));
  EXPECT_EQ(set.buckets[1], 4);
  EXPECT_EQ(set.buckets[0], 0);

  // A freed slot is reused by the next insert into that bucket.
  set.remove(2);
  set.insert(2);
  EXPECT_EQ(storage_of(set), (std::vector<int>{0, ~2, 1, 2, 4, 1, 2, 3, 0}));
  set.remove(1);
  set.remove(1);  // absent: nothing changes
  EXPECT_EQ(storage_of(set), (std::vector<int>{0, ~2, 1, 2, 4, 0, 2, 3, 0}));
}

TEST(IntBucketSet, LookupsCompareKeysNotJustBuckets) {
  // Keys 10 and 14 share bucket 2 of 4.
  const uint64_t keys[] = {0, 10, 14, 10};
  AllocatorFixed<1024> a;
  Set set(&a, TableDelegate{keys}, 4);
  for (int ref : {1, 2, 3}) set.insert(ref);

  auto any = [](int) { return true; };
  DynamicArray<int> found = set.find_filter(&a, 10, any);
  EXPECT_EQ((std::vector<int>(found.begin(), found.end())), (std::vector<int>{1, 3}));
  found = set.find_filter(&a, 10, [](int ref) { return ref != 1; });
  EXPECT_EQ((std::vector<int>(found.begin(), found.end())), (std::vector<int>{3}));

  EXPECT_TRUE(set.has_matching(14, [](int ref) { return ref == 2; }));
  EXPECT_FALSE(set.has_matching(14, [](int ref) { return ref == 1; }));
  EXPECT_FALSE(set.has_matching(18, any));  // same bucket, no equal key
  EXPECT_FALSE(set.has_matching(11, any));  // empty bucket
  set.remove(3);
  EXPECT_EQ(set.find_filter(&a, 10, any).size, 1u);
}

TEST(IntBucketSet, FindSingleGivesTheOnlyMatchOrNothing) {
  // Keys 10 (refs 1 and 3) and 14 (ref 2) share bucket 2 of 4.
  const uint64_t keys[] = {0, 10, 14, 10};
  AllocatorFixed<1024> a;
  Set set(&a, TableDelegate{keys}, 4);
  for (int ref : {1, 2, 3}) set.insert(ref);

  struct Case {
    const char* what;
    uint64_t key;
    bool (*accept)(int);
    int expected;
  } cases[] = {
      {"two matches", 10, [](int) { return true; }, 0},
      {"the filter leaves one", 10, [](int ref) { return ref == 3; }, 3},
      {"one key in a shared bucket", 14, [](int) { return true; }, 2},
      {"the filter leaves none", 14, [](int ref) { return ref != 2; }, 0},
      {"no equal key in the bucket", 18, [](int) { return true; }, 0},
      {"empty bucket", 11, [](int) { return true; }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(set.find_single(c.key, c.accept), c.expected) << c.what;

  set.remove(1);
  EXPECT_EQ(set.find_single(10, [](int) { return true; }), 3);
}

TEST(IntBucketSetDeathTest, NonPositiveRefsAssert) {
  const uint64_t keys[] = {0};
  AllocatorFixed<256> a;
  Set set(&a, TableDelegate{keys}, 4);
  EXPECT_DEATH(set.insert(0), "ref > 0");
  EXPECT_DEATH(set.remove(-1), "ref > 0");
}

}  // namespace

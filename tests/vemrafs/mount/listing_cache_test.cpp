// The listing cache alone: listings kept for one snapshot, emptied by a
// newer one, never taken from or given by an older reader, and bounded in
// bytes by dropping the oldest listings.

#include "vemrafs/mount/listing_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<const FolderListing> listing_of(int entries, const std::string& prefix = "entry-") {
  auto listing = std::make_shared<FolderListing>();
  for (int i = 0; i < entries; ++i) {
    listing->entries.push_back({static_cast<uint32_t>(i), 100u + i, S_IFREG, prefix + std::to_string(i)});
  }
  return listing;
}

TEST(ListingCacheTest, AListingServesItsSnapshotOnly) {
  ListingCache cache;
  auto kept = listing_of(3);
  cache.keep(5, 10, kept);
  EXPECT_EQ(cache.find(5, 10), kept);
  EXPECT_EQ(cache.find(5, 11), nullptr) << "another folder";
  EXPECT_EQ(cache.find(4, 10), nullptr) << "an older reader must not see a newer listing";
  cache.keep(4, 11, listing_of(2));
  EXPECT_EQ(cache.find(5, 11), nullptr) << "nor keep its own";
  EXPECT_EQ(cache.find(5, 10), kept) << "and leaves the kept ones alone";

  EXPECT_EQ(cache.find(6, 10), nullptr) << "a commit since";
  EXPECT_EQ(cache.count(), 0u) << "a newer snapshot empties the cache";
  EXPECT_EQ(cache.bytes(), 0u);
  cache.keep(5, 10, kept);
  EXPECT_EQ(cache.find(6, 10), nullptr) << "nothing older comes back";
  cache.keep(7, 12, listing_of(1));
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_NE(cache.find(7, 12), nullptr);
}

TEST(ListingCacheTest, TheOldestListingsMakeRoomAndAListingOverTheLimitIsNotKept) {
  const size_t one = listing_of(10)->bytes();
  ListingCache cache(3 * one);
  auto a = listing_of(10, "a-"), b = listing_of(10, "b-"), c = listing_of(10, "c-"), d = listing_of(10, "d-");
  ASSERT_EQ(a->bytes(), one);
  cache.keep(1, 1, a);
  cache.keep(1, 2, b);
  cache.keep(1, 3, c);
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_EQ(cache.bytes(), 3 * one);
  cache.keep(1, 4, d);
  EXPECT_EQ(cache.find(1, 1), nullptr) << "the oldest went";
  EXPECT_EQ(cache.find(1, 2), b);
  EXPECT_EQ(cache.find(1, 4), d);
  EXPECT_LE(cache.bytes(), 3 * one);
  EXPECT_EQ(a->entries.size(), 10u) << "a listing in use outlives its eviction";

  cache.keep(1, 5, listing_of(40));
  EXPECT_EQ(cache.find(1, 5), nullptr) << "larger than the whole cache";
  EXPECT_EQ(cache.count(), 3u) << "and nothing dropped for it";

  // The same folder kept twice (two readers of one snapshot) counts once.
  cache.keep(1, 2, listing_of(10, "again-"));
  EXPECT_EQ(cache.find(1, 2), b);
  EXPECT_EQ(cache.bytes(), 3 * one);
}

// Readers of different snapshots keep and find at once (as FUSE workers
// do while commits go on): each only ever finds the listing made at its
// own snapshot.
TEST(ListingCacheTest, ReadersOfManySnapshotsAtOnceOnlyEverFindTheirOwn) {
  ListingCache cache(64 * 1024);
  std::atomic<uint64_t> snapshot{1};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t seen = (i % 7 == 0) ? snapshot.fetch_add(1) + 1 : snapshot.load();
        const uint64_t dir = static_cast<uint64_t>(i % 5);
        std::shared_ptr<const FolderListing> found = cache.find(seen, dir);
        if (found == nullptr) {
          auto made = std::make_shared<FolderListing>();
          made->entries.push_back({0, seen, S_IFDIR, "made-at-" + std::to_string(seen)});
          cache.keep(seen, dir, made);
        } else if (found->entries.size() != 1 || found->entries[0].ino != seen) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.bytes(), 64u * 1024u);
}

}  // namespace

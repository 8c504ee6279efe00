// Missing ranges of a blob over its parent chain.
#include "file_io_fixture.h"

namespace {

using enum FileIOResult;

// Checks which byte ranges of a blob must be fetched before it can be read, given the page states
// of its own file and of its ancestors. The tests lay out files with chosen states, and one helper
// opens the blob, asks for its ranges and closes it again, so each query starts from what is on
// disk. A range names the blob at the root of the chain, starts on a page boundary and ends no
// later than the request.
class FileIOMissingRangesTest : public FileIOTest {
 protected:
  std::vector<MissingRange> missing(const BlobId& id, uint64_t offset_min, uint64_t offset_max) {
    CacheFileRef ref;
    EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, id, &ref), SUCCESS);
    CacheFileLock lock = FileIO::acquire(ref);
    Allocator allocator;
    DynamicArray<MissingRange> ranges(&allocator);
    FileIO::identify_missing_ranges(&ranges, ref, lock, offset_min, offset_max);
    // Ties the two functions together on every query: a read is asynchronous exactly when
    // something is missing.
    EXPECT_EQ(FileIO::read_is_async(ref, lock, offset_min, offset_max), !ranges.empty());
    FileIO::release(&lock);
    unref(&ref);
    runtime_.take_events();
    // Copies the ranges out while the allocator behind them is still alive.
    return {ranges.begin(), ranges.end()};
  }

  static void expect_ranges(const std::vector<MissingRange>& got, const std::vector<MissingRange>& want) {
    // Stops the helper on a mismatch, as the loop indexes both vectors by one size.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_TRUE(BlobId::equal(got[i].blob_id, want[i].blob_id)) << i;
      EXPECT_EQ(got[i].offset_min, want[i].offset_min) << i;
      EXPECT_EQ(got[i].offset_max, want[i].offset_max) << i;
    }
  }
};

TEST_F(FileIOMissingRangesTest, SingleFiles) {
  BlobId full = committed(3 * CACHE_PAGE_SIZE, 0x21);
  // State 1 is not counted as present by write_files, yet its page is not reported as missing
  // either.
  write_files(full, 3 * CACHE_PAGE_SIZE, {2, 1, 4});
  expect_ranges(missing(full, 0, 3 * CACHE_PAGE_SIZE), {});

  BlobId gap = committed(3 * CACHE_PAGE_SIZE, 0x22);
  write_files(gap, 3 * CACHE_PAGE_SIZE, {0, 2, 0});
  // The start is rounded down to its page, but the end stays as requested: 100 to 200 becomes 0 to
  // 200.
  expect_ranges(missing(gap, 100, 200), {{gap, 0, 200}});
  expect_ranges(missing(gap, 100, 3 * CACHE_PAGE_SIZE - 5),
                {{gap, 0, CACHE_PAGE_SIZE}, {gap, 2 * CACHE_PAGE_SIZE, 3 * CACHE_PAGE_SIZE - 5}});
  // An empty request checks nothing at a page boundary, its page inside one.
  expect_ranges(missing(gap, CACHE_PAGE_SIZE, CACHE_PAGE_SIZE), {});
  expect_ranges(missing(gap, 10, 10), {{gap, 0, 10}});

  BlobId memory_only = committed(5 * CACHE_PAGE_SIZE, 0x23);
  // No files exist, so every page is missing; offset 20000 lies in page 1, which starts at 16384.
  expect_ranges(missing(memory_only, 20000, 70000), {{memory_only, CACHE_PAGE_SIZE, 70000}});
}

TEST_F(FileIOMissingRangesTest, ChainsNameTheRoot) {
  const uint64_t size = 5 * CACHE_PAGE_SIZE;
  BlobId base = committed(size, 0x24);
  write_files(base, size, {2, 2, 2, 0, 2});
  write_files(draft(1), size, {0, 0, 3, 0, 0}, base);
  // Page 3 is absent in both: fetch it from the committed blob.
  expect_ranges(missing(draft(1), 0, size), {{base, 3 * CACHE_PAGE_SIZE, 4 * CACHE_PAGE_SIZE}});
  expect_ranges(missing(draft(1), 0, 3 * CACHE_PAGE_SIZE + 10), {{base, 3 * CACHE_PAGE_SIZE, 3 * CACHE_PAGE_SIZE + 10}});
  expect_ranges(missing(draft(1), 0, 3 * CACHE_PAGE_SIZE), {});

  // An external file anywhere in the chain supplies every page.
  std::string outside = dir_.file("outside");
  write_whole(outside, std::vector<uint8_t>(size, 1));
  CacheFileRef external;
  ASSERT_EQ(FileIO::create_external(FileIO::NO_LOCK, draft(2), os_path(outside), &external), SUCCESS);
  unref(&external);
  write_files(draft(3), size, {0, 0, 0, 0, 0}, draft(2));
  expect_ranges(missing(draft(3), 0, size), {});
}

TEST_F(FileIOMissingRangesTest, DraftRootRangesSplitAtChunks) {
  const uint64_t pages = 1200;
  std::vector<uint8_t> states(pages, 2);
  // The gap runs from 500 * 16384 = 8192000 to 1100 * 16384 = 18022400 and crosses the 8 MiB chunk
  // boundaries at 8388608 and 16777216.
  for (uint64_t page = 500; page < 1100; page++) states[page] = 0;
  write_files(draft(1), pages * CACHE_PAGE_SIZE, states);
  expect_ranges(missing(draft(1), 0, 18000000), {{draft(1), 8192000, 8388608},
                                                  {draft(1), 8388608, 16777216},
                                                  {draft(1), 16777216, 18000000}});
  // The request goes on to page 1200, but the last range stops at page 1100, where present pages
  // begin again.
  expect_ranges(missing(draft(1), 0, pages * CACHE_PAGE_SIZE), {{draft(1), 8192000, 8388608},
                                                                 {draft(1), 8388608, 16777216},
                                                                 {draft(1), 16777216, 18022400}});
}

// A draft longer than its parent: the parent has no pages beyond its own
// size, whatever its meta file holds there (older writers left stale
// states behind a shrink).
TEST_F(FileIOMissingRangesTest, PagesBeyondAnAncestorsSizeAreAbsentInIt) {
  BlobId base = committed(CACHE_PAGE_SIZE, 0x25);
  write_files(base, CACHE_PAGE_SIZE, {2, 0, 0, 2});  // a stale state at page 3
  write_files(draft(1), 5 * CACHE_PAGE_SIZE, {0, 0, 0, 0, 0}, base);
  // Page 0 comes from the base. The other four form one unbroken range despite the stale state,
  // and it names the base even though it lies past the base's size.
  expect_ranges(missing(draft(1), 0, 5 * CACHE_PAGE_SIZE), {{base, CACHE_PAGE_SIZE, 5 * CACHE_PAGE_SIZE}});
}

}  // namespace

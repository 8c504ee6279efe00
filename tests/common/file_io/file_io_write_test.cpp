// Writes, truncation, page writes, failure recovery and the write watch.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/file_io/file_io_remote.h"
#include "common/file_io/file_io_throttle.h"
#include "common/os/writeback_starter.h"
#include "file_io_fixture.h"

namespace {

using enum FileIOResult;

class FileIOWriteTest : public FileIOTest {
 protected:
  // A new draft of this machine, open for writing.
  CacheFileRef new_draft(uint64_t counter, uint64_t size, const CacheFileRef& parent = CacheFileRef(),
                         const BlobId& parent_id = BLOB_NONE) {
    CacheFileRef ref;
    EXPECT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft(counter), parent_id, parent, size, &ref), SUCCESS);
    return ref;
  }
  // Opens a draft laid out by write_files and makes it writable.
  CacheFileRef writable(const BlobId& id) {
    CacheFileRef ref = open_existing(id);
    EXPECT_TRUE(FileIO::try_reacquire_mutable(&ref));
    return ref;
  }
  static std::vector<uint8_t> pattern(uint64_t offset, uint64_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; i++) bytes[i] = content_byte(offset + i, seed);
    return bytes;
  }
  static std::vector<uint8_t> states(CacheFileLock& lock, uint64_t count) {
    std::vector<uint8_t> out(count);
    FileIO::get_page_states(lock, 0, count, out.data());
    return out;
  }
  static std::vector<uint8_t> read_all(CacheFileLock& lock) {
    std::vector<uint8_t> out(FileIO::get_file_size(lock));
    uint64_t count = 0;
    EXPECT_EQ(FileIO::read(lock, 0, out.size(), out.data(), &count), SUCCESS);
    return out;
  }
  // What the downloader does with a read request for `range`: the range
  // widened to whole pages, resolved through the blob's parent chain, and
  // the pages no file holds fetched into the chain's root (whose bytes are
  // content_byte(x, root_seed)).
  void fetch_like_the_downloader(const MissingRange& range, const BlobId& root, uint8_t root_seed) {
    CacheFileRef ref;
    FileIOResult opened = BlobId::is_draft(range.blob_id)
                              ? FileIO::open_if_exists(FileIO::NO_LOCK, range.blob_id, &ref)
                              : FileIO::open_or_create(FileIO::NO_LOCK, nullptr, range.blob_id, &ref);
    ASSERT_EQ(opened, SUCCESS);
    Allocator allocator;
    DynamicArray<MissingRange> pages(&allocator);
    CacheFileLock lock = FileIO::acquire(ref);
    uint64_t first = range.offset_min / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE;
    uint64_t end = std::min(cache_page_count(range.offset_max) * CACHE_PAGE_SIZE, FileIO::get_file_size(lock));
    FileIO::identify_missing_ranges(&pages, ref, lock, first, end);
    FileIO::release(&lock);
    unref(&ref);
    for (const MissingRange& missing : pages) {
      ASSERT_TRUE(BlobId::equal(missing.blob_id, root));
      CacheFileRef root_ref;
      ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, root, &root_ref), SUCCESS);
      CacheFileLock root_lock = FileIO::acquire(root_ref);
      std::vector<uint8_t> bytes = pattern(missing.offset_min, missing.offset_max - missing.offset_min, root_seed);
      EXPECT_EQ(FileIO::write_pages(root_lock, missing.offset_min, missing.offset_max, bytes.data(),
                                    PAGE_WRITE_FETCHED),
                SUCCESS);
      FileIO::release(&root_lock);
      unref(&root_ref);
    }
  }
  void finish(CacheFileRef* ref, CacheFileLock* lock) {
    FileIO::release(lock);
    unref(ref);
    runtime_.take_events();
  }
};

TEST(FileIOPageStateTest, NextPageState) {
  struct Case {
    uint8_t state;
    CacheFilePageWriteOperation op;
    uint8_t next;
  } cases[] = {
      {0, PAGE_WRITE_LOCAL, 2},   {1, PAGE_WRITE_LOCAL, 2},   {2, PAGE_WRITE_LOCAL, 3},
      {254, PAGE_WRITE_LOCAL, 255}, {255, PAGE_WRITE_LOCAL, 2}, {7, PAGE_WRITE_FETCHED, 2},
      {7, PAGE_WRITE_ZEROS, 1},   {7, PAGE_WRITE_ABSENT, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FileIO::compute_next_page_state(c.state, c.op), c.next) << int(c.state);
}

TEST_F(FileIOWriteTest, WriteInsideAPresentPageRewritesThePage) {
  const uint64_t size = 1 << 20;
  std::vector<uint8_t> page_states(size / CACHE_PAGE_SIZE, 2);
  write_files(draft(1), size, page_states);
  CacheFileRef ref = writable(draft(1));
  CacheFileLock lock = FileIO::acquire(ref);
  std::vector<uint8_t> fresh = pattern(0, 100, 77);
  ASSERT_EQ(FileIO::write(lock, 100, 200, fresh.data()), SUCCESS);
  EXPECT_EQ(states(lock, 2), (std::vector<uint8_t>{3, 2}));
  EXPECT_EQ(lock.cache_file->meta()->write_count, 1u);
  EXPECT_EQ(lock.cache_file->meta()->present_pages, 64u);
  std::vector<uint8_t> expected = pattern(0, size, 0);
  std::copy(fresh.begin(), fresh.end(), expected.begin() + 100);
  EXPECT_EQ(read_all(lock), expected);
  finish(&ref, &lock);
}

TEST_F(FileIOWriteTest, WriteBeyondTheEndFillsTheGapWithZeroPages) {
  CacheFileRef ref = new_draft(1, 0);
  CacheFileLock lock = FileIO::acquire(ref);
  std::vector<uint8_t> fresh = pattern(100000, 5000, 3);
  ASSERT_EQ(FileIO::write(lock, 100000, 105000, fresh.data()), SUCCESS);
  EXPECT_EQ(FileIO::get_file_size(lock), 105000u);
  EXPECT_EQ(states(lock, 7), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 2}));
  EXPECT_EQ(lock.cache_file->meta()->write_count, 1u);  // only page 6 went to the data file
  EXPECT_EQ(lock.cache_file->meta()->present_pages, 1u);
  EXPECT_EQ(path_size(data_path(draft(1))), 105000u);
  std::vector<uint8_t> expected(105000, 0);
  std::copy(fresh.begin(), fresh.end(), expected.begin() + 100000);
  EXPECT_EQ(read_all(lock), expected);

  // One byte at a page-aligned end: a new page, nothing old to read.
  ASSERT_EQ(FileIO::write(lock, 0, 0, nullptr), SUCCESS);
  ASSERT_EQ(FileIO::truncate(lock, 7 * CACHE_PAGE_SIZE), SUCCESS);
  uint8_t byte = 9;
  ASSERT_EQ(FileIO::write(lock, 7 * CACHE_PAGE_SIZE, 7 * CACHE_PAGE_SIZE + 1, &byte), SUCCESS);
  EXPECT_EQ(FileIO::get_file_size(lock), 7 * CACHE_PAGE_SIZE + 1);
  EXPECT_EQ(states(lock, 8)[7], 2);
  finish(&ref, &lock);
  CacheFileRef reopened = open_existing(draft(1));
  unref(&reopened);
  runtime_.take_events();
}

// Old bytes of the first or last page that no file of the chain holds
// must be fetched first: nothing is written and the ranges come back.
TEST_F(FileIOWriteTest, MissingOldBytesGiveCacheMiss) {
  const uint64_t size = 6 * CACHE_PAGE_SIZE;
  BlobId base = committed(size, 0x91);
  write_files(base, size, {2, 0, 2, 2, 0, 2});
  write_files(draft(1), size, {0, 0, 0, 0, 0, 0}, base);
  CacheFileRef ref = writable(draft(1));
  CacheFileLock lock = FileIO::acquire(ref);
  Allocator allocator;
  DynamicArray<MissingRange> missing(&allocator);

  std::vector<uint8_t> fresh(50000, 1);
  EXPECT_EQ(FileIO::write(lock, 20000, 70000, fresh.data(), &missing), CACHE_MISS);
  ASSERT_EQ(missing.size, 2u);
  EXPECT_TRUE(BlobId::equal(missing[0].blob_id, base));
  EXPECT_EQ(missing[0].offset_min, CACHE_PAGE_SIZE);
  EXPECT_EQ(missing[0].offset_max, 20000u);
  EXPECT_EQ(missing[1].offset_min, 70000u);
  EXPECT_EQ(missing[1].offset_max, 5 * CACHE_PAGE_SIZE);
  EXPECT_EQ(lock.cache_file->meta()->write_count, 0u);

  // Same page at both ends: one range over the whole page.
  missing.clear();
  EXPECT_EQ(FileIO::write(lock, CACHE_PAGE_SIZE + 100, CACHE_PAGE_SIZE + 200, fresh.data(), &missing), CACHE_MISS);
  ASSERT_EQ(missing.size, 1u);
  EXPECT_EQ(missing[0].offset_min, CACHE_PAGE_SIZE);
  EXPECT_EQ(missing[0].offset_max, 2 * CACHE_PAGE_SIZE);

  // Growing over an absent last page: the old bytes of that page.
  missing.clear();
  ASSERT_EQ(FileIO::truncate(lock, 4 * CACHE_PAGE_SIZE + 5000), SUCCESS);
  EXPECT_EQ(FileIO::truncate(lock, 7 * CACHE_PAGE_SIZE, &missing), CACHE_MISS);
  ASSERT_EQ(missing.size, 1u);
  EXPECT_TRUE(BlobId::equal(missing[0].blob_id, base));
  EXPECT_EQ(missing[0].offset_min, 4 * CACHE_PAGE_SIZE);
  EXPECT_EQ(missing[0].offset_max, 4 * CACHE_PAGE_SIZE + 5000);
  EXPECT_EQ(FileIO::get_file_size(lock), 4 * CACHE_PAGE_SIZE + 5000);
  EXPECT_EQ(path_size(meta_path(draft(1))), 16384u);

  // With the old bytes in the parent, the write goes through them.
  ASSERT_EQ(FileIO::write(lock, 2 * CACHE_PAGE_SIZE + 10, 2 * CACHE_PAGE_SIZE + 20, fresh.data()), SUCCESS);
  uint8_t around[2];
  uint64_t count;
  ASSERT_EQ(FileIO::read(lock, 2 * CACHE_PAGE_SIZE + 9, 2 * CACHE_PAGE_SIZE + 11, around, &count), SUCCESS);
  EXPECT_EQ(around[0], content_byte(2 * CACHE_PAGE_SIZE + 9, 0));
  EXPECT_EQ(around[1], 1);
  finish(&ref, &lock);
}

// Writes into the middle of a large draft over a committed blob no cache
// holds: each waits only for the old bytes of its partly covered end pages,
// goes through once the downloader has fetched exactly what the miss named,
// and the draft then reads as the committed bytes with the writes over
// them. A draft over that draft (one frozen for upload) reaches the same
// bytes through both parents.
TEST_F(FileIOWriteTest, WritesIntoALargeUncachedFileWaitOnlyForTheirEndPages) {
  constexpr uint64_t P = CACHE_PAGE_SIZE;
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t C = CACHE_CHUNK_SIZE;
  const uint64_t size = 20 * MiB;
  const BlobId base = committed(size, 0x77);
  CacheFileRef parent;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, base, &parent), SUCCESS);
  CacheFileRef ref = new_draft(1, size, parent, base);
  std::vector<uint8_t> expected = pattern(0, size, 0);

  // Writes [offset, offset + length) with a pattern of its own; the first
  // attempt must miss exactly `waits` ranges, the second must succeed.
  auto write_waiting = [&](CacheFileRef& into, std::vector<uint8_t>& want, uint64_t offset, uint64_t length,
                           uint64_t waits, uint8_t seed) {
    SCOPED_TRACE(testing::Message() << length << " bytes at " << offset);
    std::vector<uint8_t> fresh = pattern(offset, length, seed);
    Allocator allocator;
    DynamicArray<MissingRange> missing(&allocator);
    CacheFileLock lock = FileIO::acquire(into);
    FileIOResult first = FileIO::write(lock, offset, offset + length, fresh.data(), &missing);
    FileIO::release(&lock);
    EXPECT_EQ(missing.size, waits);
    EXPECT_EQ(first, waits == 0 ? SUCCESS : CACHE_MISS);
    if (first == CACHE_MISS) {
      for (const MissingRange& range : missing) {
        // The downloader fetches from the server: the blob at the chain's
        // root, never a local draft in between.
        EXPECT_TRUE(BlobId::equal(range.blob_id, base));
        fetch_like_the_downloader(range, base, 0);
      }
      CacheFileLock again = FileIO::acquire(into);
      missing.clear();
      EXPECT_EQ(FileIO::write(again, offset, offset + length, fresh.data(), &missing), SUCCESS);
      EXPECT_EQ(missing.size, 0u);
      FileIO::release(&again);
    }
    std::copy(fresh.begin(), fresh.end(), want.begin() + static_cast<int64_t>(offset));
  };

  struct Case {
    uint64_t offset, length, waits;
  } cases[] = {
      {9 * MiB, 1, 1},            // first byte of a page
      {9 * MiB + 1, 1, 0},        // the same page, now the draft's own
      {10 * MiB - 1, 2, 2},       // across a page boundary
      {C - 10, 20, 2},            // across a chunk boundary
      {2 * C, P, 0},              // one whole page at a chunk's start
      {2 * C - 5000, 100000, 2},  // pages of two chunks, both ends partial
      {5 * MiB + P, 3 * P, 0},    // whole pages only
      {size - 1, 1, 1},           // the last byte
  };
  uint8_t seed = 1;
  for (const Case& c : cases) write_waiting(ref, expected, c.offset, c.length, c.waits, seed++);

  // The draft frozen, a new one over it at its size.
  CacheFileRef child = new_draft(2, size, ref, draft(1));
  std::vector<uint8_t> child_expected = expected;
  write_waiting(child, child_expected, 9 * MiB + 2, 1, 0, seed++);        // the frozen draft's page
  write_waiting(child, child_expected, 12 * MiB + 7, 1, 1, seed++);       // held by no file of the chain
  write_waiting(child, child_expected, 10 * MiB - 3, 6, 0, seed++);       // both pages the frozen draft's

  fetch_like_the_downloader({base, 0, size}, base, 0);
  for (auto* each : {&ref, &child}) {
    CacheFileLock lock = FileIO::acquire(*each);
    EXPECT_TRUE(read_all(lock) == (each == &ref ? expected : child_expected));
    FileIO::release(&lock);
  }
  unref(&child);
  unref(&ref);
  unref(&parent);
  runtime_.take_events();
}

TEST_F(FileIOWriteTest, WritePageValidity) {
  CacheFileRef ref = new_draft(1, 20000);
  CacheFileLock lock = FileIO::acquire(ref);
  std::vector<uint8_t> page = pattern(0, CACHE_PAGE_SIZE, 5);
  uint8_t state = 0;
  struct Case {
    uint64_t offset_min, offset_max;
    FileIOResult result;
  } cases[] = {
      {CACHE_PAGE_SIZE, 20000, SUCCESS},                   // exactly the last partial page
      {0, 100, WRITE_INVALID_ERROR},                       // part of a full page
      {0, CACHE_PAGE_SIZE, SUCCESS},                       // a full page
      {CACHE_PAGE_SIZE, 20001, SUCCESS},                   // the tail page growing the file
      {2 * CACHE_PAGE_SIZE, 2 * CACHE_PAGE_SIZE, SUCCESS}, // empty: no effect
      {0, CACHE_PAGE_SIZE - 1, WRITE_INVALID_ERROR},       // short of a full page
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileIO::write_page(lock, c.offset_min, c.offset_max, page.data(), PAGE_WRITE_FETCHED, &state),
              c.result)
        << c.offset_min << "-" << c.offset_max;
  }
  EXPECT_EQ(FileIO::get_file_size(lock), 20001u);
  EXPECT_EQ(lock.cache_file->meta()->write_count, 3u);
  EXPECT_EQ(states(lock, 3), (std::vector<uint8_t>{2, 2, 0}));
  // A fetched page leaves the access times alone.
  EXPECT_EQ(FileIO::get_last_access(lock), FakeRuntime::START_WALL_MS);
  finish(&ref, &lock);
}

// Several pages in one write land exactly as the same pages written one by
// one into a twin file: the same bytes on disk, page states, counters and
// size; a range that is not whole pages writes nothing.
TEST_F(FileIOWriteTest, WritePagesMatchesPageByPageWrites) {
  constexpr uint64_t P = CACHE_PAGE_SIZE;
  struct Case {
    uint64_t size, offset_min, offset_max;
    FileIOResult result;
  } cases[] = {
      {5 * P, 0, 5 * P, SUCCESS},                       // every page of the file
      {5 * P, P, 3 * P, SUCCESS},                       // whole pages inside
      {3 * P + 100, P, 3 * P + 100, SUCCESS},           // ends with the partial last page
      {3 * P + 100, 2 * P, 4 * P + 7, SUCCESS},         // grows the file, ending partial
      {2 * P, 3 * P, 5 * P, SUCCESS},                   // beyond the end, leaving a gap
      {5 * P, P, 2 * P + 100, WRITE_INVALID_ERROR},     // a partial page before the end
      {3 * P + 100, 2 * P, 3 * P + 99, WRITE_INVALID_ERROR},  // short of the partial last page
      {5 * P, 2 * P, 2 * P, SUCCESS},                   // empty: no effect
  };
  uint64_t counter = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << ": " << c.offset_min << "-" << c.offset_max);
    BlobId one_id = draft(counter), each_id = draft(counter + 1);
    CacheFileRef one = new_draft(counter, c.size), each = new_draft(counter + 1, c.size);
    counter += 2;
    std::vector<uint8_t> data = pattern(c.offset_min, c.offset_max - c.offset_min, 9);
    CacheFileLock one_lock = FileIO::acquire(one), each_lock = FileIO::acquire(each);
    EXPECT_EQ(FileIO::write_pages(one_lock, c.offset_min, c.offset_max, data.data(), PAGE_WRITE_FETCHED), c.result);
    if (c.result == SUCCESS) {
      for (uint64_t at = c.offset_min; at < c.offset_max; at += P) {
        uint8_t state = 0;
        uint64_t end = std::min(at + P, c.offset_max);
        ASSERT_EQ(FileIO::write_page(each_lock, at, end, data.data() + (at - c.offset_min), PAGE_WRITE_FETCHED,
                                     &state),
                  SUCCESS);
      }
    }
    uint64_t pages = cache_page_count(std::max(c.size, c.offset_max));
    EXPECT_EQ(FileIO::get_file_size(one_lock), FileIO::get_file_size(each_lock));
    EXPECT_EQ(states(one_lock, pages), states(each_lock, pages));
    EXPECT_EQ(one_lock.cache_file->meta()->present_pages, each_lock.cache_file->meta()->present_pages);
    EXPECT_EQ(one_lock.cache_file->meta()->write_count, each_lock.cache_file->meta()->write_count);
    finish(&one, &one_lock);
    finish(&each, &each_lock);
    EXPECT_EQ(read_whole(data_path(one_id)), read_whole(data_path(each_id)));
    EXPECT_EQ(path_size(meta_path(one_id)), path_size(meta_path(each_id)));
  }
}

// Every page costs its throttle unit: without units the whole write gives
// up after the wait and leaves the file as it was.
TEST_F(FileIOWriteTest, WritePagesWithoutThrottleUnitsWritesNothing) {
  const uint64_t size = 4096 * CACHE_PAGE_SIZE;  // the last size with a 16 KiB meta file
  CacheFileRef ref = new_draft(1, size);
  CacheFileLock lock = FileIO::acquire(ref);
  FileIOThrottle::set_unit_budget(FileIOInternal::write_throttle(), 0);
  FileIO::shutdown();
  std::vector<uint8_t> pages(3 * CACHE_PAGE_SIZE, 1);
  FileIOLogCapture log;
  EXPECT_EQ(FileIO::write_pages(lock, size - CACHE_PAGE_SIZE, size + 2 * CACHE_PAGE_SIZE, pages.data(),
                                PAGE_WRITE_FETCHED),
            CACHE_FILE_THROTTLE_TIMEOUT);
  EXPECT_EQ(log.count("write throttle: timed out waiting for disk space"), 1);
  EXPECT_EQ(FileIO::get_file_size(lock), size);
  EXPECT_EQ(lock.cache_file->meta()->present_pages, 0u);
  EXPECT_EQ(path_size(meta_path(draft(1))), 16384u);
  EXPECT_EQ(path_size(data_path(draft(1))), size);
  finish(&ref, &lock);
}

// A write that may not wait finds no unit and gives up at once, the
// throttle still running: the file keeps its size and meta length, the
// disk is not taken for full, and the same write goes through once units
// come.
TEST_F(FileIOWriteTest, AWriteThatMayNotWaitGivesUpAtOnceWithoutUnits) {
  const uint64_t size = 4096 * CACHE_PAGE_SIZE;  // the last size with a 16 KiB meta file
  CacheFileRef ref = new_draft(1, size);
  CacheFileLock lock = FileIO::acquire(ref);
  std::vector<uint8_t> bytes(3 * CACHE_PAGE_SIZE, 1);
  ASSERT_EQ(FileIO::write(lock, 0, CACHE_PAGE_SIZE, bytes.data()), SUCCESS);  // the disk has room
  FileIOThrottle::set_unit_budget(FileIOInternal::write_throttle(), 0);
  FileIOLogCapture log;
  EXPECT_EQ(FileIO::write(lock, size, size + bytes.size(), bytes.data(), nullptr, FileIO::ThrottleWait::NO_WAIT),
            CACHE_FILE_THROTTLE_TIMEOUT);
  EXPECT_EQ(log.count("write throttle: budget exhausted (budget=0 units)"), 0);
  EXPECT_FALSE(FileIO::cache_disk_full());
  EXPECT_EQ(FileIO::get_file_size(lock), size);
  EXPECT_EQ(path_size(meta_path(draft(1))), 16384u);

  // Units beyond the rate-limited part are handed out at once.
  FileIOThrottle::set_unit_budget(FileIOInternal::write_throttle(), FileIOThrottle::NUM_UNITS_THROTTLE + 1000);
  EXPECT_EQ(FileIO::write(lock, size, size + bytes.size(), bytes.data(), nullptr, FileIO::ThrottleWait::NO_WAIT),
            SUCCESS);
  EXPECT_EQ(FileIO::get_file_size(lock), size + bytes.size());
  finish(&ref, &lock);
  runtime_.take_events();
}

TEST_F(FileIOWriteTest, TruncateShrinksAndClearsThePagesBeyond) {
  write_files(draft(1), 3 * CACHE_PAGE_SIZE, {2, 2, 2});
  CacheFileRef ref = writable(draft(1));
  CacheFileLock lock = FileIO::acquire(ref);
  ASSERT_EQ(FileIO::truncate(lock, 20000), SUCCESS);
  EXPECT_EQ(path_size(data_path(draft(1))), 20000u);
  EXPECT_EQ(states(lock, 3), (std::vector<uint8_t>{2, 2, 0}));
  EXPECT_EQ(lock.cache_file->meta()->present_pages, 2u);
  ASSERT_EQ(FileIO::truncate(lock, 5000), SUCCESS);
  EXPECT_EQ(states(lock, 2), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(lock.cache_file->meta()->present_pages, 1u);
  EXPECT_EQ(lock.cache_file->chunk_last_write_times.size(), 1u);

  // Growing again: the gap reads as zeros, not as the bytes cut off.
  ASSERT_EQ(FileIO::truncate(lock, 3 * CACHE_PAGE_SIZE), SUCCESS);
  std::vector<uint8_t> expected(3 * CACHE_PAGE_SIZE, 0);
  for (uint64_t x = 0; x < 5000; x++) expected[x] = content_byte(x, 0);
  EXPECT_EQ(read_all(lock), expected);
  EXPECT_EQ(states(lock, 3), (std::vector<uint8_t>{3, 1, 1}));
  EXPECT_EQ(lock.cache_file->meta()->present_pages, 1u);
  finish(&ref, &lock);
}

// Another machine's draft follows its owner's size through a read-only
// reference, as blob sync does: a shrink drops the pages beyond, a growth
// leaves the new pages and the old partial last page to be fetched (never
// zeros), no chunk is stamped as written here, no change event follows, and
// the file opens again afterwards.
TEST_F(FileIOWriteTest, RemoteDraftFollowsItsOwnersSizeWithoutAWriter) {
  const BlobId peer = BlobId::create(make_hash(0x33, 0x44), 9);
  write_files(peer, 3 * CACHE_PAGE_SIZE, {2, 2, 2});
  CacheFileRef ref = open_existing(peer);
  ASSERT_FALSE(FileIO::is_mutable_ref(ref));
  CacheFileLock lock = FileIO::acquire(ref);

  ASSERT_EQ(FileIORemote::follow_size(lock, 20000), SUCCESS);
  EXPECT_EQ(FileIO::get_file_size(lock), 20000u);
  EXPECT_EQ(path_size(data_path(peer)), 20000u);
  EXPECT_EQ(states(lock, 3), (std::vector<uint8_t>{2, 2, 0}));
  EXPECT_EQ(lock.cache_file->meta()->present_pages, 2u);

  // Past the meta file's smallest capacity, so its length changes too.
  const uint64_t grown = 300 * CACHE_PAGE_SIZE + 1;
  ASSERT_EQ(FileIORemote::follow_size(lock, grown), SUCCESS);
  EXPECT_EQ(path_size(data_path(peer)), grown);
  EXPECT_EQ(path_size(meta_path(peer)), compute_meta_file_size(grown));
  EXPECT_EQ(states(lock, 4), (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(lock.cache_file->meta()->present_pages, 1u);
  std::vector<uint8_t> out(CACHE_PAGE_SIZE);
  uint64_t count = 0;
  EXPECT_EQ(FileIO::read(lock, 0, CACHE_PAGE_SIZE, out.data(), &count), SUCCESS);
  EXPECT_EQ(out, pattern(0, CACHE_PAGE_SIZE, 0));
  EXPECT_EQ(FileIO::read(lock, CACHE_PAGE_SIZE, 2 * CACHE_PAGE_SIZE, out.data(), &count), CACHE_MISS);
  EXPECT_EQ(FileIO::read(lock, grown - 1, grown, out.data(), &count), CACHE_MISS);
  EXPECT_TRUE(lock.cache_file->chunk_last_write_times.empty());
  FileIO::release(&lock);
  unref(&ref);
  runtime_.advance(1000);
  EXPECT_TRUE(runtime_.take_events(CACHE_FILE_CHANGE).empty());

  ref = open_existing(peer);
  ASSERT_TRUE(ref);
  CacheFileLock reopened = FileIO::acquire(ref);
  EXPECT_EQ(FileIO::get_file_size(reopened), grown);
  finish(&ref, &reopened);
}

// A write that fails part way (the file-size limit stops the data file at
// 200000 bytes) leaves the draft as it was: size, meta length and data
// length agree, so it still opens, with its old contents.
TEST_F(FileIOWriteTest, FailedWriteLeavesADraftThatStillOpens) {
  const uint64_t old_size = 100000;
  std::vector<uint8_t> page_states(cache_page_count(old_size), 2);
  write_files(draft(1), old_size, page_states);
  CacheFileRef ref = writable(draft(1));
  CacheFileLock lock = FileIO::acquire(ref);

  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit saved_limit;
  getrlimit(RLIMIT_FSIZE, &saved_limit);
  struct rlimit limit = saved_limit;
  limit.rlim_cur = 200000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::vector<uint8_t> fresh(300000, 0xab);
  FileIOResult result = FileIO::write(lock, 50000, 350000, fresh.data());
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(result, CACHE_FILE_WRITE_ERROR);
  EXPECT_EQ(FileIO::get_file_size(lock), old_size);
  EXPECT_EQ(path_size(data_path(draft(1))), old_size);
  finish(&ref, &lock);

  ref = open_existing(draft(1));
  ASSERT_TRUE(ref);
  CacheFileLock reopened = FileIO::acquire(ref);
  std::vector<uint8_t> contents = read_all(reopened);
  ASSERT_EQ(contents.size(), old_size);
  // Pages written before the failure keep their new bytes; the rest is old.
  EXPECT_EQ(contents[old_size - 1], 0xab);
  EXPECT_EQ(contents[0], content_byte(0, 0));
  EXPECT_EQ(reopened.cache_file->meta()->present_pages, page_states.size());
  finish(&ref, &reopened);
}

TEST_F(FileIOWriteTest, ThrottleTimeOutLeavesTheMetaLength) {
  const uint64_t size = 4096 * CACHE_PAGE_SIZE;  // the last size with a 16 KiB meta file
  CacheFileRef ref = new_draft(1, size);
  CacheFileLock lock = FileIO::acquire(ref);
  FileIOThrottle::set_unit_budget(FileIOInternal::write_throttle(), 0);
  FileIO::shutdown();
  std::vector<uint8_t> page(CACHE_PAGE_SIZE, 1);
  uint8_t state;
  FileIOLogCapture log;
  EXPECT_EQ(FileIO::write_page(lock, size, size + 10, page.data(), PAGE_WRITE_FETCHED, &state),
            CACHE_FILE_THROTTLE_TIMEOUT);
  EXPECT_EQ(log.count("write throttle: budget exhausted (budget=0 units)"), 1);
  EXPECT_EQ(log.count("write throttle: timed out waiting for disk space"), 1);
  EXPECT_EQ(FileIO::get_file_size(lock), size);
  EXPECT_EQ(path_size(meta_path(draft(1))), 16384u);
  // Through a write that grows the file: the size and meta length go back.
  EXPECT_EQ(FileIO::write(lock, size, size + 10, page.data()), CACHE_FILE_THROTTLE_TIMEOUT);
  EXPECT_EQ(FileIO::get_file_size(lock), size);
  EXPECT_EQ(path_size(meta_path(draft(1))), 16384u);
  EXPECT_EQ(path_size(data_path(draft(1))), size);
  finish(&ref, &lock);
  ref = open_existing(draft(1));
  EXPECT_TRUE(ref.cache_file->has_meta());
  unref(&ref);
  runtime_.take_events();
}

// The ranges the writeback thread was asked to start, with the file each
// descriptor named.
std::mutex writeback_mutex;
std::vector<std::pair<uint64_t, uint64_t>> writeback_ranges;
std::vector<ino_t> writeback_inodes;
void record_writeback(int fd, uint64_t offset, uint64_t length) {
  struct stat st {};
  std::lock_guard<std::mutex> guard(writeback_mutex);
  writeback_ranges.emplace_back(offset, length);
  writeback_inodes.push_back(::fstat(fd, &st) == 0 ? st.st_ino : 0);
}

// A write that ends a chunk, as a sequential writer's does when it moves
// on, has that chunk's pages sent to the disk at once, the data file's
// whole chunk; writes within a chunk leave the pages to the sync.
TEST_F(FileIOWriteTest, WritesThatEndAChunkStartItsWriteback) {
  constexpr uint64_t MIB = 1 << 20, CHUNK = CACHE_CHUNK_SIZE;
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // offset, size
    std::vector<std::pair<uint64_t, uint64_t>> started;
  } cases[] = {
      {"1 MiB writes in order", {}, {{0, CHUNK}, {CHUNK, CHUNK}}},
      {"one write over two chunk ends", {{4 * MIB, 16 * MIB}}, {{0, CHUNK}, {CHUNK, CHUNK}}},
      {"a write up to a chunk end", {{CHUNK - 100, 100}}, {{0, CHUNK}}},
      {"writes within chunks", {{MIB, MIB}, {CHUNK, 100}, {CHUNK + 1, CHUNK - 2}}, {}},
  };
  for (uint64_t at = 0; at < 20 * MIB; at += MIB) cases[0].writes.emplace_back(at, MIB);
  WritebackStarter::start(record_writeback);
  std::vector<uint8_t> bytes = pattern(0, 16 * MIB, 5);
  uint64_t counter = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(writeback_mutex);
      writeback_ranges.clear();
      writeback_inodes.clear();
    }
    CacheFileRef ref = new_draft(counter, 0);
    CacheFileLock lock = FileIO::acquire(ref);
    for (auto [offset, size] : c.writes) ASSERT_EQ(FileIO::write(lock, offset, offset + size, bytes.data()), SUCCESS);
    WritebackStarter::wait_idle();
    struct stat data {};
    ASSERT_EQ(::stat(data_path(draft(counter)).c_str(), &data), 0);
    {
      std::lock_guard<std::mutex> guard(writeback_mutex);
      EXPECT_EQ(writeback_ranges, c.started);
      for (ino_t inode : writeback_inodes) EXPECT_EQ(inode, data.st_ino);
    }
    finish(&ref, &lock);
    counter++;
  }
  WritebackStarter::stop();
}

class FileIOWriteWatchTest : public FileIOWriteTest {
 protected:
  std::vector<const CacheFileChangeEvent*> change_events(std::vector<FakeRuntime::Event>* storage) {
    *storage = runtime_.take_events(CACHE_FILE_CHANGE);
    std::vector<const CacheFileChangeEvent*> events;
    for (const FakeRuntime::Event& event : *storage) {
      EXPECT_FALSE(event.async);
      EXPECT_TRUE(CacheFileChangeEvent::is_valid(event.bytes.data(), event.bytes.size()));
      events.push_back(reinterpret_cast<const CacheFileChangeEvent*>(event.bytes.data()));
    }
    return events;
  }
};

TEST_F(FileIOWriteWatchTest, WritesRaiseOneEventPerChangeOfRecentChunks) {
  CacheFileRef ref = new_draft(1, 0);
  std::vector<uint8_t> bytes(1000, 4);
  auto write_at = [&](uint64_t offset) {
    CacheFileLock lock = FileIO::acquire(ref);
    EXPECT_EQ(FileIO::write(lock, offset, offset + 1000, bytes.data()), SUCCESS);
    FileIO::release(&lock);
  };
  std::vector<FakeRuntime::Event> storage;

  for (int i = 0; i < 10; i++) {
    write_at(i * 1000);
    runtime_.advance(5);
  }
  EXPECT_TRUE(change_events(&storage).empty());
  runtime_.advance(49);  // 99 ms after the first write
  EXPECT_TRUE(change_events(&storage).empty());
  runtime_.advance(1);
  std::vector<const CacheFileChangeEvent*> events = change_events(&storage);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(BlobId::equal(events[0]->blob_id, draft(1)));
  EXPECT_EQ(events[0]->mutable_ref_count, 1);
  EXPECT_EQ(events[0]->size, 10000u);
  const BitField* bits = events[0]->chunk_states.get();
  ASSERT_EQ(bits->count, 1u);
  EXPECT_TRUE((*bits)[0]);

  // Same bits again: nothing.
  runtime_.advance(400);
  write_at(20000);
  runtime_.advance(200);
  EXPECT_TRUE(change_events(&storage).empty());

  // Chunk 1 within the second after the last write to chunk 0.
  write_at(9 << 20);
  runtime_.advance(100);
  events = change_events(&storage);
  ASSERT_EQ(events.size(), 1u);
  bits = events[0]->chunk_states.get();
  ASSERT_EQ(bits->count, 2u);
  EXPECT_TRUE((*bits)[0]);
  EXPECT_TRUE((*bits)[1]);
  EXPECT_FALSE(runtime_.timer(FileIORuntime::WRITE_WATCH_TIMER).armed);
  unref(&ref);
  runtime_.take_events();
}

TEST_F(FileIOWriteWatchTest, BusyFileIsLookedAtAgainTenMillisecondsLater) {
  CacheFileRef ref = new_draft(1, 0);
  CacheFileLock lock = FileIO::acquire(ref);
  uint8_t byte = 1;
  ASSERT_EQ(FileIO::write(lock, 0, 1, &byte), SUCCESS);
  runtime_.advance(100);  // fires while the writer holds the lock
  std::vector<FakeRuntime::Event> storage;
  EXPECT_TRUE(change_events(&storage).empty());
  FakeRuntime::TimerSlot timer = runtime_.timer(FileIORuntime::WRITE_WATCH_TIMER);
  EXPECT_TRUE(timer.armed);
  EXPECT_EQ(timer.due - runtime_.steady_ms(), 10);
  FileIO::release(&lock);
  runtime_.advance(10);
  EXPECT_EQ(change_events(&storage).size(), 1u);
  unref(&ref);
  runtime_.take_events();
}

}  // namespace

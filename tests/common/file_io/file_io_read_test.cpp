// Reading through parent chains, page metadata and the page operations
// that write no data.
#include "file_io_fixture.h"

namespace {

using enum FileIOResult;

class FileIOReadTest : public FileIOTest {
 protected:
  // Runs body with a held lock on an open reference to id.
  template <typename F>
  void with_lock(const BlobId& id, F&& body) {
    CacheFileRef ref = open_existing(id);
    ASSERT_TRUE(ref);
    CacheFileLock lock = FileIO::acquire(ref);
    body(lock);
    FileIO::release(&lock);
    unref(&ref);
  }
};

TEST_F(FileIOReadTest, ReadsClampToTheSizeAndStopAtTheFirstMiss) {
  BlobId id = committed(3 * CACHE_PAGE_SIZE, 0x81);
  write_files(id, 3 * CACHE_PAGE_SIZE, {2, 0, 2});
  with_lock(id, [&](CacheFileLock& lock) {
    std::vector<uint8_t> out(3 * CACHE_PAGE_SIZE, 0xee);
    uint64_t count = 7;
    EXPECT_EQ(FileIO::read(lock, 100, 40000, out.data(), &count), CACHE_MISS);
    EXPECT_EQ(count, 7u);  // not set on failure
    for (uint64_t x = 100; x < CACHE_PAGE_SIZE; x++) ASSERT_EQ(out[x - 100], content_byte(x, 0)) << x;

    EXPECT_EQ(FileIO::read(lock, 3 * CACHE_PAGE_SIZE, 3 * CACHE_PAGE_SIZE + 10, out.data(), &count), SUCCESS);
    EXPECT_EQ(count, 0u);
    uint64_t start = 2 * CACHE_PAGE_SIZE + 5;
    EXPECT_EQ(FileIO::read(lock, start, 10 * CACHE_PAGE_SIZE, out.data(), &count), SUCCESS);
    EXPECT_EQ(count, CACHE_PAGE_SIZE - 5);
    EXPECT_EQ(out[count - 1], content_byte(3 * CACHE_PAGE_SIZE - 1, 0));
  });
}

TEST_F(FileIOReadTest, ReadsUpdateAccessTimes) {
  BlobId id = committed(20 * CACHE_PAGE_SIZE, 0x82);
  write_files(id, 20 * CACHE_PAGE_SIZE, std::vector<uint8_t>(20, 2));
  with_lock(id, [&](CacheFileLock& lock) {
    runtime_.advance(1234);
    uint8_t byte;
    uint64_t count;
    ASSERT_EQ(FileIO::read(lock, 9 * CACHE_PAGE_SIZE, 9 * CACHE_PAGE_SIZE + 1, &byte, &count), SUCCESS);
    int64_t times[20];
    FileIO::get_page_last_access_times(lock, 0, 20, times);
    for (int page = 0; page < 20; page++) {
      EXPECT_EQ(times[page], page >= 8 && page < 16 ? runtime_.now_ms() : 0) << page;
    }
    EXPECT_EQ(FileIO::get_last_access(lock), runtime_.now_ms());
    EXPECT_FALSE(lock.cache_file->dirty.load());
  });
}

// Drafts over a committed grandparent: what a read of each page yields.
TEST_F(FileIOReadTest, ReadsThroughTheParentChain) {
  const uint64_t size = 4 * CACHE_PAGE_SIZE;
  BlobId grandparent = committed(size, 0x83);
  BlobId parent = draft(1);
  BlobId child = draft(2);
  write_files(grandparent, size, {2, 2, 2, 0}, BLOB_NONE, 1);
  write_files(parent, size, {3, 0, 0, 0}, grandparent, 2);
  write_files(child, size, {0, 1, 0, 0}, parent, 3);

  struct Case {
    uint64_t page;
    FileIOResult result;
    int seed;  // whose bytes; -1 zeros
  } cases[] = {
      {0, SUCCESS, 2},      // the parent's rewrite
      {1, SUCCESS, -1},     // zeros in the child hide the grandparent's data
      {2, SUCCESS, 1},      // from the grandparent
      {3, CACHE_MISS, -1},  // nowhere
  };
  with_lock(child, [&](CacheFileLock& lock) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.page);
      std::vector<uint8_t> out(100, 0xee);
      uint64_t start = c.page * CACHE_PAGE_SIZE + 50;
      ASSERT_EQ(FileIO::read_page(lock, start, start + 100, out.data()), c.result);
      if (c.result != SUCCESS) continue;
      for (uint64_t i = 0; i < 100; i++) {
        ASSERT_EQ(out[i], c.seed < 0 ? 0 : content_byte(start + i, static_cast<uint8_t>(c.seed)));
      }
    }
  });
}

std::vector<std::pair<BlobId, bool>>* lock_trace = nullptr;
void record_lock(const BlobId& id, bool locked) {
  if (lock_trace) lock_trace->emplace_back(id, locked);
}

TEST_F(FileIOReadTest, ParentLocksAreTakenChildFirstAndReleasedInReverse) {
  const uint64_t size = CACHE_PAGE_SIZE;
  BlobId grandparent = committed(size, 0x84);
  write_files(grandparent, size, {2});
  write_files(draft(1), size, {0}, grandparent);
  write_files(draft(2), size, {0}, draft(1));

  std::vector<std::pair<BlobId, bool>> trace;
  with_lock(draft(2), [&](CacheFileLock& lock) {
    lock_trace = &trace;
    FileIOInternal::lock_observer = record_lock;
    uint8_t out[10];
    EXPECT_EQ(FileIO::read_page(lock, 0, 10, out), SUCCESS);
    FileIOInternal::lock_observer = nullptr;
    lock_trace = nullptr;
  });
  std::vector<std::pair<BlobId, bool>> expected = {
      {draft(1), true}, {grandparent, true}, {grandparent, false}, {draft(1), false}};
  ASSERT_EQ(trace.size(), expected.size());
  for (size_t i = 0; i < trace.size(); i++) {
    EXPECT_TRUE(BlobId::equal(trace[i].first, expected[i].first)) << i;
    EXPECT_EQ(trace[i].second, expected[i].second) << i;
  }
}

TEST_F(FileIOReadTest, PageBeyondTheParentsSizeIsOutOfBounds) {
  BlobId parent = committed(CACHE_PAGE_SIZE, 0x85);
  write_files(parent, CACHE_PAGE_SIZE, {2});
  write_files(draft(1), 3 * CACHE_PAGE_SIZE, {0, 0, 0}, parent);
  with_lock(draft(1), [&](CacheFileLock& lock) {
    std::vector<uint8_t> out(3 * CACHE_PAGE_SIZE);
    uint64_t count;
    EXPECT_EQ(FileIO::read(lock, 0, 3 * CACHE_PAGE_SIZE, out.data(), &count), READ_OUT_OF_BOUNDS_ERROR);
    EXPECT_EQ(out[5], content_byte(5, 0));
  });
}

TEST_F(FileIOReadTest, ReadingAMemoryOnlyFileMakesItsFilesWithTheNameGivenMeanwhile) {
  BlobId id = committed(50000, 0x86);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, id, &ref), SUCCESS);
  CacheFileLock lock = FileIO::acquire(ref);
  uint8_t states[4] = {9, 9, 9, 9};
  FileIO::get_page_states(lock, 0, 4, states);  // does not make the files
  FileIO::set_original_filename(lock, "first name");
  FileIO::set_original_filename(lock, "report.pdf");
  EXPECT_FALSE(path_exists(meta_path(id)));
  EXPECT_EQ(states[0], 0);
  char name[256] = {};
  EXPECT_TRUE(FileIO::peek_meta_data(ref, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, name));
  EXPECT_STREQ(name, "report.pdf");
  uint8_t out[10];
  uint64_t count;
  EXPECT_EQ(FileIO::read(lock, 0, 10, out, &count), CACHE_MISS);
  EXPECT_EQ(path_size(meta_path(id)), 16384u);
  EXPECT_EQ(path_size(data_path(id)), 50000u);
  EXPECT_TRUE(FileIO::sync_metadata(lock, FileIO::FLUSH_FULL));
  FileIO::release(&lock);
  unref(&ref);
  std::memset(name, 0, sizeof name);
  EXPECT_TRUE(FileIO::peek_meta_data(id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, name));
  EXPECT_STREQ(name, "report.pdf") << "the header made on demand holds the name";
  // Now a regular file with files: it raised a close event.
  EXPECT_EQ(runtime_.take_events(CACHE_FILE_CLOSE).size(), 1u);
  ref = open_existing(id);
  unref(&ref);
  runtime_.take_events();
}

TEST_F(FileIOReadTest, ClearPagesMarksTouchedPagesAbsentAndKeepsTheDataLength) {
  const uint64_t size = 3 * CACHE_PAGE_SIZE;
  BlobId id = committed(size, 0x87);
  write_files(id, size, {2, 5, 2});
  with_lock(id, [&](CacheFileLock& lock) {
    EXPECT_EQ(FileIO::clear_pages(lock, 100, 20000), SUCCESS);
    uint8_t states[3];
    FileIO::get_page_states(lock, 0, 3, states);
    EXPECT_EQ(std::vector<uint8_t>(states, states + 3), (std::vector<uint8_t>{0, 0, 2}));
    EXPECT_EQ(lock.cache_file->meta()->present_pages, 1u);
    // A range past the end clears the last page but never lengthens the
    // data file, which must stay `size` bytes for the next open.
    EXPECT_EQ(FileIO::clear_pages(lock, 2 * CACHE_PAGE_SIZE, 10 * CACHE_PAGE_SIZE), SUCCESS);
    EXPECT_EQ(lock.cache_file->meta()->present_pages, 0u);
  });
  EXPECT_EQ(path_size(data_path(id)), size);
  CacheFileRef reopened = open_existing(id);
  EXPECT_TRUE(reopened.cache_file && reopened.cache_file->has_meta());
  unref(&reopened);
  runtime_.take_events();
}

TEST_F(FileIOReadTest, CleanupPagesClearsOnlyGroupsThatWereRead) {
  const uint64_t pages = 24;
  BlobId id = committed(pages * CACHE_PAGE_SIZE, 0x88);
  write_files(id, pages * CACHE_PAGE_SIZE, std::vector<uint8_t>(pages, 2));
  with_lock(id, [&](CacheFileLock& lock) {
    uint8_t byte;
    uint64_t count;
    // Groups 0 and 2 read, group 1 never.
    ASSERT_EQ(FileIO::read(lock, 0, 1, &byte, &count), SUCCESS);
    ASSERT_EQ(FileIO::read(lock, 17 * CACHE_PAGE_SIZE, 17 * CACHE_PAGE_SIZE + 1, &byte, &count), SUCCESS);
    EXPECT_EQ(FileIO::cleanup_pages(lock), SUCCESS);
    uint8_t states[pages];
    FileIO::get_page_states(lock, 0, pages, states);
    for (uint64_t page = 0; page < pages; page++) EXPECT_EQ(states[page], page / 8 == 1 ? 2 : 0) << page;
    EXPECT_EQ(lock.cache_file->meta()->present_pages, 8u);
  });
  runtime_.take_events();
}

TEST_F(FileIOReadTest, PageStatesAndPeek) {
  BlobId id = committed(12 * CACHE_PAGE_SIZE, 0x89);
  std::vector<uint8_t> states(12, 0);
  states[10] = 2;
  states[11] = 7;
  write_files(id, 12 * CACHE_PAGE_SIZE, states);
  with_lock(id, [&](CacheFileLock& lock) {
    uint8_t out[10];
    FileIO::get_page_states(lock, 10, 10, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10), (std::vector<uint8_t>{2, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
    FileIO::set_original_filename(lock, std::string(300, 'n').c_str());
    EXPECT_TRUE(FileIO::sync_metadata(lock, FileIO::FLUSH_FSYNC));
  });
  uint64_t size = 0, present = 0;
  bool external = true;
  char name[256];
  ASSERT_TRUE(FileIO::peek_meta_data(id, &size, nullptr, &present, nullptr, nullptr, &external, name));
  EXPECT_EQ(size, 12 * CACHE_PAGE_SIZE);
  EXPECT_EQ(present, 2u);
  EXPECT_FALSE(external);
  EXPECT_EQ(std::string(name), std::string(255, 'n'));
  EXPECT_FALSE(FileIO::peek_meta_data(committed(5, 0x8a), &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
  uint64_t on_disk = 0;
  EXPECT_TRUE(FileIO::bytes_on_disk(id, &on_disk));
  EXPECT_FALSE(FileIO::bytes_on_disk(committed(5, 0x8a), &on_disk));
  runtime_.take_events();
}

}  // namespace

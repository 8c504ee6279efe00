// The read operation: answers that need no handle, hits served and cut at
// the end of the file, a miss parked until its download and answered with
// the downloaded bytes, the read-ahead a run of misses asks for, handles
// without a cache file, one opened on another machine's draft before its
// record arrived, and concurrent reads of one handle (also run under
// ThreadSanitizer).

#include "vemrafs/mount/fuse_ops_read.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "support/scratch_directory.h"
#include "vemrafs/mount/async_read_fixture.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/read_event_stream.h"

namespace {

// Misses on one handle, in order, and what each asks for.
struct MissCase {
  const char* what;
  uint64_t offset;
  uint32_t chunk_size;
  uint8_t doublings;
  int64_t read_ahead_end;
};

class ReadOpsTest : public AsyncReadTest {
 protected:
  void expect_misses(const std::string& path, const std::vector<MissCase>& misses) {
    uint64_t fh = open_file(path);
    std::vector<FakeFuseRequest> requests(misses.size(), FakeFuseRequest(&mount));
    for (size_t i = 0; i < misses.size(); ++i) {
      read(requests[i], fh, path, 131072, static_cast<off_t>(misses[i].offset));
      ASSERT_TRUE(wait_started(i + 1));
      const ReadRequest& asked = started()[i];
      EXPECT_EQ(asked.chunk_size, misses[i].chunk_size) << misses[i].what;
      EXPECT_EQ(asked.doublings, misses[i].doublings) << misses[i].what;
      EXPECT_EQ(handle_of(path)->read_ahead_end.load(), misses[i].read_ahead_end) << misses[i].what;
    }
    std::lock_guard<std::mutex> lock(mount.async_requests_mutex);
    mount.async_requests.clear();  // the fake requests go out of scope unanswered
  }

  // dir/file open with every byte cached, its handle holding a slot of the
  // read-pattern file in streams; *fh is the handle's fh.
  NodeHandle* open_recorded_file(const ScratchDirectory& streams, uint64_t* fh) {
    const std::string file = streams.file(READ_EVENT_STREAM_FILE_NAME);
    read_event_streams_init(&mount, OSPath(file.size(), file.c_str()));
    *fh = open_file("dir/file");
    fetch(blob_of("dir/file"), 0, kFileSize);
    NodeHandle* handle = handle_of("dir/file");
    read_event_stream_create(&mount, handle);
    EXPECT_NE(handle->read_event_stream.load(), nullptr);
    return handle;
  }
  // Reads pages of dir/file through fh count times on a thread of its own,
  // every one a hit; *reading turns false at the end.
  std::thread read_hits(uint64_t fh, int count, std::atomic<bool>* reading) {
    return std::thread([this, fh, count, reading] {
      for (int i = 0; i < count; ++i) {
        FakeFuseRequest hit(&mount);
        read(hit, fh, "dir/file", 4096, static_cast<off_t>(i % 64) * 4096);
        EXPECT_EQ(hit.answer, FakeFuseRequest::BUF);
      }
      *reading = false;
    });
  }
};

TEST_F(ReadOpsTest, ZeroBytesAreAnsweredWithoutTheHandleAndAStaleHandleIsEio) {
  FakeFuseRequest zero = request();
  read(zero, 0xDEADBEEF, "dir/file", 0, 0);
  EXPECT_EQ(zero.answer, FakeFuseRequest::BUF);
  EXPECT_EQ(zero.size, 0u);

  FakeFuseRequest stale = request();
  read(stale, 0xDEADBEEF, "dir/file", 10, 0);
  EXPECT_EQ(stale.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(stale.error, EIO);
}

TEST_F(ReadOpsTest, CachedBytesAreServedAtOnceUpToTheEndOfTheFile) {
  uint64_t fh = open_file("dir/file");
  fetch(blob_of("dir/file"), 0, kFileSize);
  struct Case {
    off_t offset;
    size_t size;
    uint64_t expected_end;
  } cases[] = {
      {0, 4096, 4096},
      {16383, 2, 16385},                  // across a page boundary
      {kFileSize - 10, 100, kFileSize},   // reaching past the end: only what is there
      {kFileSize, 10, kFileSize},         // at the end: no bytes
      {kFileSize + 100000, 10, kFileSize},
  };
  for (const Case& c : cases) {
    FakeFuseRequest answer = request();
    read(answer, fh, "dir/file", c.size, c.offset);
    EXPECT_EQ(answer.answer, FakeFuseRequest::BUF) << c.offset;
    EXPECT_EQ(answer.from_file, c.offset < static_cast<off_t>(kFileSize)) << "bytes go from the data file";
    uint64_t begin = std::min<uint64_t>(c.offset, kFileSize);
    EXPECT_TRUE(answer.bytes == content(begin, std::max(begin, c.expected_end))) << c.offset;
  }
  pump_main_loop_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(started().empty()) << "hits ask for nothing";
}

// A reply from the data file leaves it after the read checked its pages:
// rewrites and clearings of those pages racing the reads must never show
// in a reply (a mix of two versions, or bytes of pages no longer there).
TEST_F(ReadOpsTest, RepliesFromTheDataFileNeverMixVersionsOfTheirPages) {
  constexpr uint64_t kRange = 16 * CACHE_PAGE_SIZE;
  constexpr int kRewrites = 3000;
  uint64_t fh = open_file("big");
  fetch(blob_of("big"), 0, kRange);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    CacheFileRef ref;
    if (FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob_of("big"), &ref) != FileIOResult::SUCCESS) {
      ADD_FAILURE() << "the writer could not open the cache file";
      writing = false;
      return;
    }
    const std::string versions[] = {std::string(kRange, 'x'), std::string(kRange, 'y')};
    for (int i = 0; i < kRewrites; ++i) {
      // Each version lands whole under one hold of the lock; the pages are
      // absent between two versions.
      CacheFileLock clearing = FileIO::acquire(ref);
      EXPECT_EQ(FileIO::clear_pages(clearing, 0, kRange), FileIOResult::SUCCESS);
      FileIO::release(&clearing);
      CacheFileLock writing_lock = FileIO::acquire(ref);
      EXPECT_EQ(FileIO::write_pages(writing_lock, 0, kRange, reinterpret_cast<const uint8_t*>(versions[i % 2].data()),
                                    PAGE_WRITE_FETCHED),
                FileIOResult::SUCCESS);
      FileIO::release(&writing_lock);
    }
    FileIO::unref(&ref, FileIO::NO_LOCK);
    writing = false;
  });
  int replies = 0;
  bool failed = false;
  while (!failed && (writing || replies == 0)) {
    FakeFuseRequest answer(&mount);
    read(answer, fh, "big", kRange, 0);
    if (answer.answers == 0) continue;  // a miss while the pages were absent
    ++replies;
    // The first version is the fetched content; the rest all 'x' or all 'y'.
    const std::string& bytes = answer.bytes;
    bool whole = answer.answer == FakeFuseRequest::BUF && bytes.size() == kRange &&
                 (bytes == content(0, kRange) || bytes.find_first_not_of(bytes[0]) == std::string::npos);
    if (!whole) {
      failed = true;
      ADD_FAILURE() << "reply " << replies << " of " << bytes.size() << " bytes mixes versions: first byte "
                    << (bytes.empty() ? -1 : int(bytes[0])) << ", byte " << bytes.find_first_not_of(bytes[0])
                    << " differs";
    }
  }
  writer.join();
  std::lock_guard<std::mutex> lock(mount.async_requests_mutex);
  mount.async_requests.clear();  // the misses' fake requests are gone
}

TEST_F(ReadOpsTest, AMissWaitsForItsDownloadAndIsAnsweredFromTheMainLoop) {
  uint64_t fh = open_file("dir/file");
  FakeFuseRequest waiting = request();
  read(waiting, fh, "dir/file", 131072, kFileSize - 1000);
  EXPECT_EQ(waiting.answers, 0) << "a miss returns without an answer";
  ASSERT_TRUE(wait_started(1));

  const ReadRequest& asked = started()[0];
  EXPECT_NE(asked.id, 0u);
  EXPECT_EQ(asked.status, RequestStatus::INITIAL);
  EXPECT_EQ(asked.requester, Requester::MOUNT);
  EXPECT_EQ(asked.priority, 3);
  EXPECT_EQ(asked.drive_number, kOpsDrive);
  EXPECT_TRUE(BlobId::equal(asked.blob_id, blob_of("dir/file")));
  EXPECT_EQ(asked.range_min, kFileSize - 1000);
  EXPECT_EQ(asked.range_max, kFileSize) << "only the bytes up to the end";
  EXPECT_EQ(asked.time_created, kStartMs);
  EXPECT_EQ(asked.deadline, kStartMs + 15000);
  EXPECT_EQ(asked.read_ahead_key, checkout.ino("dir/file"));
  EXPECT_TRUE(handle_of("dir/file")->read_ahead_started);
  {
    std::lock_guard<std::mutex> lock(mount.async_requests_mutex);
    ASSERT_EQ(mount.async_requests.size(), 1u);
    EXPECT_EQ(mount.async_requests[0].size, 1000u);
    EXPECT_EQ(mount.async_requests[0].read_request_ids[0], asked.id);
  }

  answer(asked, RequestStatus::ACTIVE);
  EXPECT_EQ(waiting.answers, 0) << "a live status changes nothing";
  fetch(blob_of("dir/file"), kFileSize - 1000, kFileSize);
  answer(asked, RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answer, FakeFuseRequest::BUF);
  EXPECT_EQ(waiting.answers, 1);
  EXPECT_TRUE(waiting.bytes == content(kFileSize - 1000, kFileSize));
  EXPECT_TRUE(mount.async_requests.empty());
}

TEST_F(ReadOpsTest, ReadAheadGrowsWithSequentialMissesOfASmallFile) {
  expect_misses("big",
                {
                    {"first miss: the warm-up", 0, 4194304, 0, 4194304},
                    {"at read_ahead_end: sequential", 4194304, 8388608, 1, 12582912},
                    {"below read_ahead_end: count kept", 1000000, 8388608, 1, 12582912},
                    {"100,000 beyond: count reset", 12582912 + 100000, 4194304, 0, 12682912 + 4194304},
                    {"within seq_tolerance", 12682912 + 4194304 + 65536, 8388608, 1,
                     12682912 + 4194304 + 65536 + 8388608},
                });
}

// A max_doublings setting of 64 or more, and a long run of sequential
// misses: the shift stays within its width and the size within 32 bits.
TEST_F(ReadOpsTest, ReadAheadStaysBoundedWhateverTheDoublingSetting) {
  open_file("huge");
  NodeHandle* handle = handle_of("huge");
  const int32_t saved = g_http_config.max_doublings;
  const uint64_t largest = UINT32_MAX / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE;
  for (int32_t setting : {64, 200, INT32_MAX}) {
    SCOPED_TRACE(setting);
    g_http_config.max_doublings = setting;
    handle->sequential_misses = 250;
    handle->read_ahead_end = -1;
    ReadAhead ahead = read_ahead_on_miss(handle, kHugeSize, 0, 131072);
    EXPECT_EQ(ahead.chunk_size, largest);
    EXPECT_EQ(handle->read_ahead_end.load(), static_cast<int64_t>(largest));
  }
  g_http_config.max_doublings = saved;
}

TEST_F(ReadOpsTest, ReadAheadOfALargeFileWarmsUpAt8MiBAndStopsDoublingAfterFour) {
  const uint64_t MiB = 1048576;
  expect_misses("huge",
                {
                    {"warm-up", 0, 8 * MiB, 0, 8 * MiB},
                    {"1", 8 * MiB, 16 * MiB, 1, 24 * MiB},
                    {"2", 24 * MiB, 32 * MiB, 2, 56 * MiB},
                    {"3", 56 * MiB, 64 * MiB, 3, 120 * MiB},
                    {"4", 120 * MiB, 128 * MiB, 4, 248 * MiB},
                    {"5: the shift stays at 4", 248 * MiB, 128 * MiB, 5, 376 * MiB},
                });
}

TEST_F(ReadOpsTest, AHandleWithoutCacheFileReadsEmptyOnlyForAnEmptyFile) {
  uint64_t empty = open_file("empty", false);
  FakeFuseRequest nothing = request();
  read(nothing, empty, "empty", 4096, 0);
  EXPECT_EQ(nothing.answer, FakeFuseRequest::BUF);
  EXPECT_EQ(nothing.size, 0u);

  // A file with content whose cache file could not be opened must not
  // read as a silently truncated file.
  uint64_t with_content = open_file("dir/file", false);
  FakeFuseRequest refused = request();
  read(refused, with_content, "dir/file", 4096, 0);
  EXPECT_EQ(refused.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(refused.error, EIO);
}

// Reads report to the handle's read-pattern record on their threads while
// a write or the release takes the record away and another comes (run
// under ThreadSanitizer).
TEST_F(ReadOpsTest, ReadsReportWhileTheReadPatternRecordComesAndGoes) {
  ScratchDirectory streams;
  uint64_t fh = 0;
  NodeHandle* handle = open_recorded_file(streams, &fh);
  ASSERT_NE(handle->read_event_stream.load(), nullptr);

  std::atomic<bool> reading{true};
  std::thread reader = read_hits(fh, 200, &reading);
  while (reading) {
    read_event_stream_close(&mount, handle);
    read_event_stream_create(&mount, handle);
  }
  reader.join();
  read_event_stream_close(&mount, handle);
  EXPECT_EQ(handle->read_event_stream.load(), nullptr);
  read_event_streams_destroy(&mount);
}

// With every other slot taken, the slot a handle's close frees goes at
// once to another handle of the same file, and back. A read that loaded
// the slot before the close must not report into it while the other
// handle holds it (run under ThreadSanitizer too).
TEST_F(ReadOpsTest, AReadNeverReportsIntoTheSlotAnotherHandleTookFromItsHandle) {
  ScratchDirectory streams;
  uint64_t fh = 0;
  NodeHandle* handle = open_recorded_file(streams, &fh);
  ASSERT_NE(handle->read_event_stream.load(), nullptr);
  constexpr uint64_t kOtherHandle = 0x7777;
  for (uint64_t filler = 0x10000; read_event_stream_assign(&mount, filler, 1, BLOB_NONE) != nullptr; ++filler) {
  }

  std::atomic<bool> reading{true};
  std::thread reader = read_hits(fh, 400, &reading);
  int reported_into_other = 0;
  while (reading) {
    read_event_stream_close(&mount, handle);
    ReadEventStream* other = read_event_stream_assign(&mount, kOtherHandle, handle->ino, blob_of("dir/file"));
    ASSERT_NE(other, nullptr);
    std::this_thread::yield();
    if (other->num_events_real != 0) ++reported_into_other;
    read_event_stream_release(&mount, kOtherHandle);
    read_event_stream_create(&mount, handle);
    ASSERT_NE(handle->read_event_stream.load(), nullptr);
  }
  reader.join();
  EXPECT_EQ(reported_into_other, 0);
  read_event_stream_close(&mount, handle);
  read_event_streams_destroy(&mount);
}

TEST_F(ReadOpsTest, ConcurrentReadsOfOneHandleShareItsReadAheadSafely) {
  uint64_t fh = open_file("big");
  fetch(blob_of("big"), 0, 1048576);  // the first MiB hits, the rest misses
  constexpr int kThreads = 8;
  constexpr int kReadsPerThread = 20;
  std::vector<FakeFuseRequest> requests(kThreads * kReadsPerThread, FakeFuseRequest(&mount));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReadsPerThread; ++i) {
        uint64_t offset = static_cast<uint64_t>(t * kReadsPerThread + i) * 131072;
        read(requests[t * kReadsPerThread + i], fh, "big", 131072, static_cast<off_t>(offset));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  size_t hits = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].answers == 0) continue;
    ++hits;
    EXPECT_TRUE(requests[i].bytes == content(i * 131072, (i + 1) * 131072)) << i;
  }
  EXPECT_EQ(hits, 8u) << "the first MiB";
  size_t misses = requests.size() - hits;
  ASSERT_TRUE(wait_started(misses));
  std::vector<uint32_t> ids;
  for (const ReadRequest& asked : started()) ids.push_back(asked.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "every miss has its own request";
  EXPECT_GE(handle_of("big")->read_ahead_end.load(), static_cast<int64_t>(requests.size() * 131072));

  std::lock_guard<std::mutex> lock(mount.async_requests_mutex);
  EXPECT_EQ(mount.async_requests.size(), misses);
  mount.async_requests.clear();
}

// Another machine's draft that the tree named before its record arrived
// here, as a file just written there is listed.
class RemoteDraftReadTest : public AsyncReadTest {
 protected:
  static constexpr uint64_t kDraftSize = 50000;
  static BlobId draft() { return BlobId::create(ops_fill(0x22), 9); }

  RemoteDraftReadTest() : AsyncReadTest(async_read_tree().file("new.txt", draft())) {}

  uint64_t open_new(int flags = O_RDONLY) {
    FakeFuseRequest opened = request();
    struct fuse_file_info info {};
    info.flags = flags;
    fuse_op_open(opened.req(), checkout.ino("new.txt"), &info);
    EXPECT_EQ(opened.answer, FakeFuseRequest::OPEN);
    return opened.fh;
  }
  // The draft's record comes, as the owner's first update brings it.
  void record_arrives() {
    Allocator allocator;
    BlobDraftBuilder record(&allocator, false, {});
    record.set_file_size(kDraftSize);
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::insert_blob_draft(txn, draft(), record.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
};

// The reader's descriptor, opened when the file showed no bytes yet, reads
// nothing until the record says how large it is; from then on it reads the
// draft's bytes, fetched like any missing bytes, and never fails, and every
// other open of the file, sharing its handle, reads them too.
TEST_F(RemoteDraftReadTest, AFileOpenedBeforeItsDraftsRecordReadsTheBytesThatCome) {
  const uint64_t fh = open_new();
  EXPECT_FALSE(handle_of("new.txt")->cache_file) << "nothing to open yet";
  FakeFuseRequest before = request();
  read(before, fh, "new.txt", 4096, 0);
  EXPECT_EQ(before.answer, FakeFuseRequest::BUF);
  EXPECT_EQ(before.size, 0u) << "no bytes yet, as its size says";

  record_arrives();
  FakeFuseRequest waiting = request();
  read(waiting, fh, "new.txt", 4096, 0);
  ASSERT_EQ(waiting.answers, 0) << "a miss waits for the draft's bytes, not error " << waiting.error;
  ASSERT_TRUE(wait_started(1));
  const ReadRequest& asked = started()[0];
  EXPECT_TRUE(BlobId::equal(asked.blob_id, draft()));
  EXPECT_EQ(asked.range_min, 0u);
  EXPECT_EQ(asked.range_max, 4096u);
  fetch(draft(), 0, kDraftSize);
  answer(asked, RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answer, FakeFuseRequest::BUF);
  EXPECT_TRUE(waiting.bytes == content(0, 4096));

  const uint64_t again = open_new();
  EXPECT_EQ(again, fh) << "one handle per open file";
  FakeFuseRequest tail = request();
  read(tail, again, "new.txt", 131072, 40000);
  EXPECT_EQ(tail.answer, FakeFuseRequest::BUF);
  EXPECT_TRUE(tail.bytes == content(40000, kDraftSize)) << "up to the size the record gives";
}

// An open with O_TRUNC while the file's handle waits for the draft's
// record empties the file like any other: the handle follows nothing.
TEST_F(RemoteDraftReadTest, TruncatingAFileWhoseDraftHasNotArrivedEmptiesIt) {
  const uint64_t fh = open_new();
  EXPECT_EQ(open_new(O_WRONLY | O_TRUNC), fh);
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("new.txt")), BLOB_NONE));
  record_arrives();
  FakeFuseRequest empty = request();
  read(empty, fh, "new.txt", 4096, 0);
  EXPECT_EQ(empty.answer, FakeFuseRequest::BUF);
  EXPECT_EQ(empty.size, 0u);
}

}  // namespace

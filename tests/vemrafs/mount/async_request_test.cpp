// Waiting requests and the mount's READ_REQUEST_CHANGE listener: transient
// download errors retried until the error time-out of the first request
// (on the test's clock), a 404 remembered as an unreadable blob, pages
// still missing after a success asked for again three times, writes that
// wait for two read requests, changes that are not the mount's, and a
// handle closed while its read waited.

#include "vemrafs/mount/async_request.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/http2/http_config.h"
#include "support/log_capture.h"
#include "vemrafs/drive/drive_offline.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/async_read_fixture.h"

namespace {

class AsyncRequestTest : public AsyncReadTest {
 protected:
  // A read of dir/file that missed, and the read request it waits for.
  ReadRequest park_read(FakeFuseRequest& waiting, uint64_t offset = 0, size_t size = 4096) {
    // open_file returns the handle already open on dir/file, so several parked reads in one test
    // share a handle.
    uint64_t fh = open_file("dir/file");
    // started() keeps every request since SetUp, so the count before the read is what tells the
    // new one apart. The read must miss the cache, or no request starts and the wait fails.
    size_t before = started().size();
    read(waiting, fh, "dir/file", size, static_cast<off_t>(offset));
    EXPECT_TRUE(wait_started(before + 1));
    return started().back();
  }
  // The fuse logger's error lines but the reply's own "  ERR EIO".
  std::vector<std::string> errors() {
    std::vector<std::string> lines;
    for (const std::string& line : fuse_log.messages(spdlog::level::err)) {
      if (!line.starts_with("  ERR ")) lines.push_back(line);
    }
    return lines;
  }

  // spdlog::get returns null for an unregistered name, so the "fuse" logger has to exist before
  // the fixture is constructed.
  LogCapture fuse_log{spdlog::get("fuse")};
};

TEST_F(AsyncRequestTest, TransientErrorsAreRetriedUntilTheErrorTimeoutOfTheFirstRequest) {
  for (RequestStatus transient : {RequestStatus::ERR_TIMED_OUT, RequestStatus::ERR_HTTP_NETWORK_FAILED,
                                  RequestStatus::ERR_HTTP_STATUS_CODE_WRONG, RequestStatus::ERR_HTTP_CONTENT_WRONG}) {
    SCOPED_TRACE(RequestStatusToString(transient));
    now_ms = kStartMs;
    fuse_log.clear();
    FakeFuseRequest waiting = request();
    ReadRequest first = park_read(waiting);

    now_ms = kStartMs + 1000;
    size_t before = started().size();
    answer(first, transient);
    ASSERT_TRUE(wait_started(before + 1));
    ReadRequest retry = started().back();
    EXPECT_EQ(waiting.answers, 0);
    EXPECT_NE(retry.id, first.id);
    EXPECT_EQ(retry.priority, 4);
    // The retry gets a fresh deadline, counted from the answer at 1000 ms, while time_created
    // stays that of the first request. Giving up goes by the latter: at kStartMs + 360000 the
    // retry's deadline is still 1000 ms away, yet no further request is made.
    EXPECT_EQ(retry.time_created, kStartMs) << "the first request's";
    EXPECT_EQ(retry.deadline, kStartMs + 1000 + 360000);
    EXPECT_EQ(retry.range_min, first.range_min);
    EXPECT_EQ(retry.range_max, first.range_max);
    EXPECT_EQ(fuse_log.messages(spdlog::level::warn),
              std::vector<std::string>{fmt::format(
                  "http error {}, retried 0 times so far, and creating a new async request for read request {}",
                  RequestStatusToString(transient), first.id)});

    now_ms = kStartMs + 360000;  // exactly the time-out: no more retries
    answer(retry, transient);
    EXPECT_EQ(waiting.answer, FakeFuseRequest::ERROR);
    EXPECT_EQ(waiting.error, EIO);
    EXPECT_EQ(errors().front(), fmt::format("EIO ERROR: {}, is_timeout: false", static_cast<int>(transient)));
  }

  FakeFuseRequest late = request();
  now_ms = kStartMs;
  ReadRequest first = park_read(late);
  // One millisecond past the limit. is_timeout depends on the time and not on the status alone:
  // ERR_TIMED_OUT answered at exactly 360000 ms above logged false, here it logs true.
  now_ms = kStartMs + 360001;
  fuse_log.clear();
  answer(first, RequestStatus::ERR_TIMED_OUT);
  EXPECT_EQ(late.error, EIO);
  EXPECT_EQ(errors().front(), "EIO ERROR: 6, is_timeout: true");
  EXPECT_TRUE(mount.async_requests.empty());
}

TEST_F(AsyncRequestTest, FinalErrorsAnswerEioAndA404MarksTheBlobUnreadable) {
  FakeFuseRequest other = request();
  ReadRequest failed = park_read(other);
  // Neither retried nor held against the blob: a failed cache write says nothing about whether the
  // server has it.
  answer(failed, RequestStatus::ERR_CACHE_FILE_WRITE);
  EXPECT_EQ(other.error, EIO);
  EXPECT_FALSE(global::unreadable_blob_recent(blob_of("dir/file")));

  FakeFuseRequest missing = request();
  ReadRequest not_found = park_read(missing);
  answer(not_found, RequestStatus::ERR_HTTP_NOT_FOUND);
  EXPECT_EQ(missing.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(missing.error, EIO);
  EXPECT_TRUE(global::unreadable_blob_recent(blob_of("dir/file")));
  EXPECT_EQ(errors().back(), fmt::format("HTTP 404 for read request {} - blob not found on server", not_found.id));
  {
    // The list is global and outlives the fixture, so without this dir/file's blob could still
    // count as unreadable in later tests.
    std::lock_guard<std::mutex> lock(global::unreadable_blobs_mutex);
    global::unreadable_blobs.clear();
  }

  fuse_log.clear();
  answer(not_found, RequestStatus::ERR_HTTP_NOT_FOUND);
  EXPECT_EQ(missing.answers, 1) << "a later change finds no entry";
  EXPECT_EQ(errors(), std::vector<std::string>{"request was aborted...?"});
}

TEST_F(AsyncRequestTest, PagesStillMissingAfterSuccessAreAskedForThreeMoreTimes) {
  FakeFuseRequest waiting = request();
  // Nothing is fetched here, so every SUCCESS finds the pages still missing. One original request
  // and three more are answered; the fourth SUCCESS ends the read with EIO.
  ReadRequest asked = park_read(waiting, 20000, 1000);
  for (int redispatch = 1; redispatch <= 3; ++redispatch) {
    size_t before = started().size();
    answer(asked, RequestStatus::SUCCESS);
    ASSERT_TRUE(wait_started(before + 1));
    ReadRequest again = started().back();
    EXPECT_EQ(waiting.answers, 0);
    EXPECT_EQ(again.priority, 4);
    EXPECT_EQ(again.time_created, kStartMs);
    EXPECT_EQ(again.range_min, 20000u);
    EXPECT_EQ(again.range_max, 21000u);
    EXPECT_EQ(fuse_log.messages(spdlog::level::warn).back(),
              fmt::format("async read: pages not persisted yet for read request {}, redispatch {}/3", asked.id,
                          redispatch));
    asked = again;
  }
  answer(asked, RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(waiting.error, EIO);
  EXPECT_EQ(errors().back(), "async read: FileIO::read failed (res=CACHE_MISS, size_read=0, expected=1000)");

  // Pages that arrive before a redispatch runs out are served.
  FakeFuseRequest served = request();
  // A new read starts with its own allowance of redispatches, though the one before used up all
  // three.
  ReadRequest first = park_read(served, 40000, 1000);
  size_t before = started().size();
  answer(first, RequestStatus::SUCCESS);
  ASSERT_TRUE(wait_started(before + 1));
  // The pages arrive between the redispatch and its answer, so the second SUCCESS finds them.
  fetch(blob_of("dir/file"), 40000, 41000);
  answer(started().back(), RequestStatus::SUCCESS);
  EXPECT_TRUE(served.bytes == content(40000, 41000));
}

// A read parked just before the handle's upload was committed: the handle
// reads the committed blob's file now, so the pages still missing are
// asked for from that blob, not from the one the read was parked on.
TEST_F(AsyncRequestTest, AReadParkedOnAnOldBlobIsServedFromTheHandlesNewOne) {
  FakeFuseRequest waiting = request();
  ReadRequest asked = park_read(waiting, 20000, 1000);
  ASSERT_TRUE(BlobId::equal(asked.blob_id, blob_of("dir/file")));
  const BlobId next = committed_blob(kFileSize, 0xF5);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, next, &ref), FileIOResult::SUCCESS);
  // Swaps the cache file behind the open handle while the read still waits, as a commit would; the
  // request already out still names the old blob.
  handle_swap_cache_file_ref(handle_of("dir/file"), &ref);
  give_back(&ref);

  size_t before = started().size();
  // The old blob's download succeeds, but the handle now reads from next, whose pages are absent,
  // so one more request goes out under the new blob id.
  answer(asked, RequestStatus::SUCCESS);
  ASSERT_TRUE(wait_started(before + 1));
  ReadRequest again = started().back();
  EXPECT_TRUE(BlobId::equal(again.blob_id, next));
  EXPECT_EQ(again.range_min, 20000u);
  EXPECT_EQ(again.range_max, 21000u);
  fetch(again.blob_id, 20000, 21000);
  answer(again, RequestStatus::SUCCESS);
  ASSERT_EQ(waiting.answer, FakeFuseRequest::BUF) << waiting.error;
  EXPECT_TRUE(waiting.bytes == content(20000, 21000));
}

TEST_F(AsyncRequestTest, ChangesOfOtherRequestersAndDrivesAreIgnored) {
  FakeFuseRequest waiting = request();
  ReadRequest asked = park_read(waiting);
  // Copies of the waiting request with one field changed in each, so the id would match: the
  // requester or the drive number alone must keep them from the entry. They also leave no error
  // line, unlike a change whose entry is gone.
  ReadRequest prefetch = asked;
  prefetch.requester = Requester::PREFETCHER;
  answer(prefetch, RequestStatus::ERR);
  ReadRequest other_drive = asked;
  other_drive.drive_number = kOpsDrive + 1;
  answer(other_drive, RequestStatus::ERR);
  EXPECT_EQ(waiting.answers, 0);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(mount.async_requests.size(), 1u);
  // The session ends: the entry is answered at once, and the download's
  // late answer finds nothing.
  mount.async_requests_fail_all();
  EXPECT_EQ(waiting.answers, 1);
  EXPECT_EQ(waiting.error, EIO);
  EXPECT_TRUE(mount.async_requests.empty());
  fuse_log.clear();
  answer(asked, RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answers, 1);
  EXPECT_EQ(errors(), std::vector<std::string>{"request was aborted...?"});
}

TEST_F(AsyncRequestTest, AReadWhoseHandleWasClosedMeanwhileIsEio) {
  FakeFuseRequest waiting = request();
  ReadRequest asked = park_read(waiting);
  {
    OpenNodesLock lock(mount.open_nodes_mutex);
    // The waiting entry carries the handle's id, not a pointer, so the answer can notice that the
    // handle is gone.
    handle_close_all(&mount, lock);
  }
  // The bytes are put in place, so that the closed handle is the one thing wrong when the answer
  // comes.
  fetch(blob_of("dir/file"), 0, 4096);
  answer(asked, RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.error, EIO);
  EXPECT_TRUE(errors().front().starts_with("async: stale handle (handle_id=")) << errors().front();
}

// A read waiting on a drive cut off from its server stops retrying once the
// offline grace after the cut-off is over; a miss after that is answered at
// once without a download, and a drive back online parks misses again.
TEST_F(AsyncRequestTest, ADriveCutOffEndsWaitingReadsAfterTheGraceAndLaterMissesAtOnce) {
  g_http_config.fuse_read_offline_grace_ms = 15000;
  drive_offline_note_status(mount.drive_number, DriveConnectionState::CONNECTION_TEMP_LOST, kStartMs);
  // Later cut-off statuses of the same episode keep its start.
  drive_offline_note_status(mount.drive_number, DriveConnectionState::CONNECTING, kStartMs + 500);
  drive_offline_note_status(mount.drive_number, DriveConnectionState::ERROR_NETWORK, kStartMs + 900);
  EXPECT_EQ(drive_offline_since_ms(mount.drive_number), kStartMs);

  now_ms = kStartMs + 1000;
  FakeFuseRequest waiting = request();
  ReadRequest first = park_read(waiting);
  now_ms = kStartMs + 2000;
  size_t before = started().size();
  answer(first, RequestStatus::ERR_HTTP_NETWORK_FAILED);
  ASSERT_TRUE(wait_started(before + 1));
  ReadRequest retry = started().back();
  // Without the cut-off the deadline would be kStartMs + 2000 + 360000; the grace ends first, at
  // kStartMs + 15000.
  EXPECT_EQ(retry.deadline, kStartMs + 15000) << "no later than the end of the grace";
  EXPECT_EQ(waiting.answers, 0);

  // Exactly at the end of the grace. The first request is 14000 ms old, far from the 360000 ms
  // error time-out, so it is the grace that ends the retries.
  now_ms = kStartMs + 15000;
  answer(retry, RequestStatus::ERR_TIMED_OUT);
  EXPECT_EQ(waiting.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(waiting.error, EIO);
  EXPECT_TRUE(mount.async_requests.empty());

  now_ms = kStartMs + 16000;
  FakeFuseRequest again = request();
  uint64_t fh = open_file("dir/file");
  before = started().size();
  read(again, fh, "dir/file", 4096, 0);
  EXPECT_EQ(again.error, EIO) << "answered at once";
  // Start events arrive through the main loop, so it is run for a while before the count can show
  // that none was sent.
  pump_main_loop_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started().size(), before) << "nothing asked of the downloader";

  // The IDLE status wipes the start of the episode, which then reads as 0, and the next miss is
  // parked although the test's clock still stands at kStartMs + 16000.
  drive_offline_note_status(mount.drive_number, DriveConnectionState::IDLE, kStartMs + 17000);
  EXPECT_EQ(drive_offline_since_ms(mount.drive_number), 0);
  FakeFuseRequest online = request();
  park_read(online);
  EXPECT_EQ(online.answers, 0);
}

// An interrupted waiting request is withdrawn and answered EINTR, once; a
// request interrupted before it was parked is answered at once.
TEST_F(AsyncRequestTest, AnInterruptWithdrawsTheWaitingRequestWithEintr) {
  FakeFuseRequest waiting = request();
  ReadRequest asked = park_read(waiting);
  ASSERT_NE(waiting.interrupt_func, nullptr);
  waiting.interrupt();
  EXPECT_EQ(waiting.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(waiting.error, EINTR);
  EXPECT_TRUE(mount.async_requests.empty());
  fetch(blob_of("dir/file"), 0, 4096);
  answer(asked, RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answers, 1) << "the download's end finds no entry";

  FakeFuseRequest early = request();
  early.interrupted = true;
  uint64_t fh = open_file("dir/file");
  // The offset keeps clear of the bytes fetched above, which would be a hit and never reach the
  // point where a read is parked.
  read(early, fh, "dir/file", 4096, 8 * CACHE_PAGE_SIZE);
  EXPECT_EQ(early.answers, 1);
  EXPECT_EQ(early.error, EINTR);
  EXPECT_TRUE(mount.async_requests.empty());
}

// A write into a draft of dir/file whose first and last pages are only
// partly covered and not cached: it waits for both pages' old bytes.
class AsyncWriteTest : public AsyncRequestTest {
 protected:
  // The write covers [100, 100 + 2 pages): all but the first 100 bytes of the first page, the
  // whole second page and the first 100 bytes of the third. So two ranges of old bytes are wanted,
  // one at each end.
  static constexpr uint64_t kOffset = 100;
  static constexpr uint64_t kSize = 2 * CACHE_PAGE_SIZE;

  void SetUp() override {
    AsyncRequestTest::SetUp();
    CacheFileRef parent;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob_of("dir/file"), &parent), FileIOResult::SUCCESS);
    CacheFileRef draft;
    // The draft starts as kFileSize bytes over the parent's blob; the parent's pages are not
    // cached yet, so old bytes have to be downloaded from that blob first.
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create(ops_fill(0x11), 1), blob_of("dir/file"), parent,
                                     kFileSize, &draft),
              FileIOResult::SUCCESS);
    FileIO::unref(&parent, FileIO::NO_LOCK);
    {
      OpenNodesLock lock(mount.open_nodes_mutex);
      handle = handle_new(&mount, checkout.ino("dir/file"), std::move(draft), lock);
    }
    written.assign(kSize, 'w');
  }

  // Parks the write as the write operation does and returns its requests.
  std::vector<ReadRequest> park_write(FakeFuseRequest& waiting) {
    CacheFileRef ref = handle_load_cache_file_ref(handle);
    CacheFileLock lock = FileIO::acquire(ref);
    DynamicArrayFixed<MissingRange, 2> missing;
    // The direct write fails with CACHE_MISS and lists what it lacks, at most one range at each
    // end, which is why two places are enough.
    EXPECT_EQ(FileIO::write(lock, kOffset, kOffset + kSize, reinterpret_cast<const uint8_t*>(written.data()),
                            &missing),
              FileIOResult::CACHE_MISS);
    EXPECT_EQ(missing.size, 2u);
    AsyncRequest entry;
    entry.type = ASYNC_WRITE;
    entry.handle_id = handle_get_id(handle);
    entry.req = waiting.req();
    entry.size = kSize;
    entry.offset = kOffset;
    entry.data.reset(new uint8_t[kSize]);
    // The entry needs its own copy of the bytes, since it is applied later, when both answers are
    // in.
    std::memcpy(entry.data.get(), written.data(), kSize);
    DynamicArrayFixed<ReadRequest, 8> requests;
    prepare_read_requests_for_cache_misses(&mount, missing, now_ms, 3, &requests);
    size_t before = started().size();
    mount.async_request_start(entry, requests);
    EXPECT_EQ(entry.data, nullptr) << "the list took the entry and its bytes";
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    EXPECT_TRUE(wait_started(before + 2));
    // The last two requests started are this write's, in file order: the range before the write,
    // then the one after it.
    return {started().end() - 2, started().end()};
  }

  std::string read_draft(uint64_t offset, uint64_t end) {
    // Reads through the cache file instead of the read operation, so no request is started; a
    // missing page fails the check rather than waiting for a download.
    CacheFileRef ref = handle_load_cache_file_ref(handle);
    CacheFileLock lock = FileIO::acquire(ref);
    std::string bytes(end - offset, '\0');
    uint64_t count = 0;
    EXPECT_EQ(FileIO::read(lock, offset, end, reinterpret_cast<uint8_t*>(bytes.data()), &count),
              FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    return bytes;
  }

  NodeHandle* handle = nullptr;
  std::string written;
};

TEST_F(AsyncWriteTest, AWriteIsAppliedOnlyAfterBothOfItsRequestsSucceeded) {
  FakeFuseRequest waiting = request();
  std::vector<ReadRequest> asked = park_write(waiting);
  EXPECT_EQ(asked[0].range_min, 0u);
  EXPECT_EQ(asked[1].range_min, kOffset + kSize) << "the old bytes after the write";
  EXPECT_EQ(asked[1].range_max, 3 * CACHE_PAGE_SIZE);
  EXPECT_EQ(asked[0].priority, 3);
  EXPECT_EQ(asked[0].deadline, kStartMs + 360000);

  fetch(blob_of("dir/file"), 0, kFileSize);
  // Bytes for both pages are present already, so what the entry waits for is the second answer and
  // not the data.
  answer(asked[0], RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answers, 0) << "the second request is still out";
  answer(asked[1], RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answer, FakeFuseRequest::WRITE);
  EXPECT_EQ(waiting.size, kSize);
  EXPECT_TRUE(handle->dirty);
  EXPECT_TRUE(read_draft(0, kOffset) == content(0, kOffset));
  EXPECT_TRUE(read_draft(kOffset, kOffset + kSize) == written);
  EXPECT_TRUE(read_draft(kOffset + kSize, 3 * CACHE_PAGE_SIZE) == content(kOffset + kSize, 3 * CACHE_PAGE_SIZE));
}

TEST_F(AsyncWriteTest, AFailedFirstRequestAnswersAtOnceAndTheSecondFindsNoEntry) {
  FakeFuseRequest waiting = request();
  std::vector<ReadRequest> asked = park_write(waiting);
  // One failure is enough to answer; the entry goes with it, so the write is not applied and the
  // handle does not become dirty.
  answer(asked[0], RequestStatus::ERR_PEER);
  EXPECT_EQ(waiting.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(waiting.error, EIO);
  EXPECT_FALSE(handle->dirty);
  fuse_log.clear();
  answer(asked[1], RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answers, 1);
  EXPECT_EQ(errors(), std::vector<std::string>{"request was aborted...?"});
}

TEST_F(AsyncWriteTest, AWriteStillMissingPagesAsksForThemAgain) {
  FakeFuseRequest waiting = request();
  std::vector<ReadRequest> asked = park_write(waiting);
  // Both answers claim success with no page fetched. The write is tried again only after the
  // second, and then both ranges are asked for once more.
  answer(asked[0], RequestStatus::SUCCESS);
  size_t before = started().size();
  answer(asked[1], RequestStatus::SUCCESS);
  ASSERT_TRUE(wait_started(before + 2));
  EXPECT_EQ(waiting.answers, 0);
  EXPECT_EQ(started().back().priority, 4);
  EXPECT_EQ(started().back().time_created, kStartMs);
  EXPECT_TRUE(fuse_log.messages(spdlog::level::warn).back().starts_with("async write: still missing 2 range(s) from 0"));

  fetch(blob_of("dir/file"), 0, kFileSize);
  // Both repeated requests have to be answered, as in the first round, before the write goes
  // through.
  answer(started()[started().size() - 2], RequestStatus::SUCCESS);
  answer(started().back(), RequestStatus::SUCCESS);
  EXPECT_EQ(waiting.answer, FakeFuseRequest::WRITE);
}

}  // namespace

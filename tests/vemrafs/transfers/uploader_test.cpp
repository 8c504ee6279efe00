// The upload pipeline pass against the loopback test server: drafts put
// straight into the transfer set, real hashing, presigns and PUTs, the
// server's fault switches for the failures, and the pipeline's clock moved
// by hand for URL ages, retry times and the PUT watchdog.
#include "vemrafs/transfers/uploader.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "common/db/db_flusher.h"
#include "common/event_emitter.h"
#include "common/file_io/cache_file_events.h"
#include "common/logging.h"
#include "support/gated_flusher.h"
#include "support/log_capture.h"
#include "upload_fixture.h"
#include "vemrafs/network/read_request.h"
#include "vemrafs/transfers/chunk_results.h"
#include "vemrafs/transfers/draft_freezing.h"
#include "vemrafs/transfers/transfer_rebuild.h"
#include "vemrafs/transfers/transfers_sorted.h"
#include "vemrafs/transfers/transfers_stages.h"

namespace transfers_test {
namespace {

constexpr uint64_t kChunk = 8 * MiB;

class UploaderTest : public UploadTest {
 protected:
  UploaderTest()
      : UploadTest(TreeFixture()
                       .file("a.bin", own(1))
                       .file("b.bin", own(2))
                       .file("c.bin", own(3))
                       .file("big/d.bin", own(4))) {}

  void SetUp() override {
    UploadTest::SetUp();
    ASSERT_TRUE(TransfersManager::init(&timers));
  }

  // A transfer of a draft of this size, its chunks in the given state
  // (READY_TO_HASH when none), replacing any.
  void add_transfer(const BlobId& id, uint64_t size, ChunkState state = ChunkState::READY_TO_HASH,
                    const char* name = "a.bin") {
    Allocator allocator;
    std::vector<ChunkState> states(BlobDraft::num_chunks(size), state);
    BlobTransferState* record =
        BlobTransferState::build(&allocator, id, kDrive, BlobTransferState::NOT_OPEN, true, false,
                                 ConstArray<ChunkState>(states.size(), states.data()), str(name), nullptr, size);
    global::transfers.store(record);
    invalidate_transfers_sorted();
  }

  // A stored draft whose chunks carry the MD5s of the content, with its
  // cache file, and its transfer with every chunk in state.
  void put_hashed(const BlobId& id, const std::string& content, ChunkState state,
                  uint8_t flags = BlobDraft::FLAG_LOCAL, const char* name = "a.bin") {
    store_hashed(id, content, flags);
    add_transfer(id, content.size(), state, name);
  }
  // The cache file and the hashed draft without the transfer: the loop
  // runs while the file is written, and a pass then would take up a
  // transfer already added.
  void store_hashed(const BlobId& id, const std::string& content, uint8_t flags = BlobDraft::FLAG_LOCAL) {
    Allocator allocator;
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_file_size(content.size());
    builder.set_flags(flags);
    for (uint64_t i = 0; i < BlobDraft::num_chunks(content.size()); i++) {
      builder.set_chunk(int(i), md5_of(content.substr(i * kChunk, kChunk)), false);
    }
    put_file(id, content);
    checkout.put_draft(id, builder.finish());
  }

  static std::vector<std::string> messages_containing(const LogCapture& capture, const std::string& part,
                                                      int level = -1) {
    std::vector<std::string> found;
    for (const LogCapture::Line& line : capture.lines()) {
      if (level >= 0 && line.level != level) continue;
      if (line.text.find(part) != std::string::npos) found.push_back(line.text);
    }
    return found;
  }
  static std::string hex_of(const Hash16& id) {
    Allocator allocator;
    return std::string(to_string_view(Hash16::to_string(&allocator, id)));
  }
  static std::vector<ReadRequest>& captured_starts() {
    static std::vector<ReadRequest> starts;
    return starts;
  }

  // The upload window set to `window` for the life of the guard.
  struct UploadWindow {
    explicit UploadWindow(int32_t window) : saved(g_http_config.max_concurrent_uploads) {
      g_http_config.max_concurrent_uploads = window;
      Stats::restart_upload_window(Stats::UPLOADS_KEY);
      Stats::clamp_effective_to_configured();
    }
    ~UploadWindow() { g_http_config.max_concurrent_uploads = saved; }
    int32_t saved;
  };

  // Bytes no earlier run of the program sent: the shared server keeps
  // every chunk it was given, and a chunk it holds already proves nothing.
  static std::string fresh_bytes(uint64_t size, uint8_t seed) {
    static uint64_t runs = 0;
    std::string bytes = pattern(size, seed);
    const uint64_t run = ++runs;
    std::memcpy(bytes.data(), &run, std::min<uint64_t>(sizeof run, size));
    return bytes;
  }

  int chunks_in(const std::vector<BlobId>& ids, ChunkState wanted) {
    int n = 0;
    for (const BlobId& id : ids) n += state_of(id, 0) == wanted;
    return n;
  }
  std::string states_text(const std::vector<BlobId>& ids) {
    std::string text;
    for (const BlobId& id : ids) text += std::to_string(int(state_of(id, 0))) + " ";
    return text + "| presigns " + std::to_string(pipeline.presign_chunk_requests.size()) + ", puts " +
           std::to_string(pipeline.put_chunk_requests.size()) + ", urls " +
           std::to_string(pipeline.presigned_urls.size());
  }

  // Runs the main loop until the pass a completion asked for has run.
  static void run_requested_pass() {
    ASSERT_TRUE(pump_until([] { return !TransfersManager::pipeline_pass_requested(); }));
  }

  // The id of the database's last write transaction: its commits so far.
  static uint64_t last_transaction() {
    MDB_envinfo info;
    EXPECT_EQ(mdb_env_info(global::db->env, &info), 0);
    return uint64_t(info.me_last_txnid);
  }

  UploadPipelineState& pipeline = upload_pipeline::state();
};

// The whole road of a draft: hashed, presigned, put,
// recorded as uploaded, queued for freezing; the server holds each 8 MiB
// slice under its length and MD5.
TEST_F(UploaderTest, ADraftEndsWithEveryChunkOnTheServerAndQueuedForFreezing) {
  const std::string content = pattern(20 * MiB, 7);
  put_file(own(1), content);
  add_transfer(own(1), content.size());

  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return all_chunks_in(own(1), ChunkState::UPLOAD_DONE); }, std::chrono::seconds(60)))
      << testing::PrintToString(states_of(transfer(own(1))));

  for (uint64_t i = 0; i < 3; i++) {
    EXPECT_TRUE(server_holds_chunk(content.substr(i * kChunk, kChunk))) << "chunk " << i;
  }
  EXPECT_EQ(settled_chunk_requests("storage_put",
                                   {content.substr(0, kChunk), content.substr(kChunk, kChunk), content.substr(2 * kChunk)},
                                   3),
            3);
  nlohmann::json record = server->requests().to_json();
  EXPECT_LE(record["peak_in_flight"]["presign"].get<int>(), 3) << "one presign per chunk at most";

  std::vector<uint64_t> stored = checkout.draft(own(1));
  const BlobDraft* draft = as_draft(stored);
  for (uint64_t i = 0; i < 3; i++) {
    EXPECT_TRUE(BlobDraft::is_chunk_uploaded(draft, i)) << i;
    EXPECT_EQ(hex_of(BlobDraft::get_chunk_id(draft, int(i))), md5_hex(content.substr(i * kChunk, kChunk)));
  }
  ASSERT_EQ(pipeline.freezing_queue.size(), 1u);
  EXPECT_TRUE(BlobId::equal(pipeline.freezing_queue[0].blob_id, own(1)));
  EXPECT_EQ(pipeline.freezing_queue[0].freeze_at_ms, test_now_ms + upload_pipeline::FREEZE_DELAY_MS);
  EXPECT_TRUE(TransfersManager::freeze_timer_armed());
  EXPECT_TRUE(pipeline.presigned_urls.empty());
  EXPECT_TRUE(pipeline.retry_trackers.empty());
}

// A small file is opened once from its hash to its upload: the hasher's
// reference is kept for the upload (every close unmaps the file's meta
// data, which interrupts every CPU). A kept file goes back when its upload
// does not come: held too long, or its transfer gone.
TEST_F(UploaderTest, AHashedFileStaysOpenForItsUploadAndNoLonger) {
  static std::vector<BlobId> closed;
  closed.clear();
  const int listener = EventEmitter<CACHE_FILE_CLOSE, CacheFileCloseEvent>::add_listener(
      [](const CacheFileCloseEvent& event) { closed.push_back(event.blob_id); });
  auto closes_of = [](const BlobId& id) {
    return std::count_if(closed.begin(), closed.end(), [&](const BlobId& c) { return BlobId::equal(c, id); });
  };
  auto is_open = [](const BlobId& id) {
    CacheFileRef ref;
    if (FileIO::open_if_already_open(FileIO::NO_LOCK, id, &ref) != FileIOResult::SUCCESS) return false;
    FileIO::unref(&ref, FileIO::NO_LOCK);
    return true;
  };

  // Hashed and uploaded: one close, after the upload.
  put_file(own(1), fresh_bytes(4096, 71));
  add_transfer(own(1), 4096);
  closed.clear();
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return all_chunks_in(own(1), ChunkState::UPLOAD_DONE) && closes_of(own(1)) >= 1; },
                         std::chrono::seconds(60)))
      << testing::PrintToString(states_of(transfer(own(1)))) << " closes " << closes_of(own(1));
  drain_events();
  EXPECT_EQ(closes_of(own(1)), 1) << "opened once from the hash to the upload";
  EXPECT_TRUE(pipeline.held_files.empty());
  EXPECT_FALSE(is_open(own(1)));

  // Uploads are held back (nothing is left waiting at the server for the
  // tests after this one): the hashed files wait open, one for too long,
  // one whose transfer goes.
  struct HoldUploads {
    HoldUploads() { Stats::get(Stats::UPLOADS_KEY)->rate_limited_until_ns = INT64_MAX; }
    ~HoldUploads() { Stats::get(Stats::UPLOADS_KEY)->rate_limited_until_ns = 0; }
  } hold_uploads;
  put_file(own(2), fresh_bytes(4096, 72));
  put_file(own(3), fresh_bytes(4096, 73));
  add_transfer(own(2), 4096);
  add_transfer(own(3), 4096, ChunkState::READY_TO_HASH, "b.bin");
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return pipeline.held_files.size() == 2; }, std::chrono::seconds(60)))
      << pipeline.held_files.size() << " held; " << testing::PrintToString(states_of(transfer(own(2))))
      << testing::PrintToString(states_of(transfer(own(3))));
  EXPECT_TRUE(is_open(own(2)));
  EXPECT_TRUE(is_open(own(3)));

  global::transfers.erase(own(3));
  invalidate_transfers_sorted();
  transfers_manager_tick(nullptr);
  EXPECT_EQ(pipeline.held_files.count(own(3)), 0u) << "its transfer is gone";
  EXPECT_FALSE(is_open(own(3)));
  EXPECT_EQ(pipeline.held_files.count(own(2)), 1u) << "still awaiting its upload";

  test_now_ms += upload_pipeline::HELD_FILE_MAX_MS;
  transfers_manager_tick(nullptr);
  EXPECT_TRUE(pipeline.held_files.empty()) << "held too long";
  EXPECT_FALSE(is_open(own(2)));
  EventEmitter<CACHE_FILE_CLOSE, CacheFileCloseEvent>::remove_listener(listener);
}

// A held file follows its transfer's record through every way the set
// changes it: stored again (the record moves), changed in place, erased,
// the set cleared. The next pass gives the file back as soon as its upload
// will not come, and keeps it while the upload still will.
TEST_F(UploaderTest, AHeldFileFollowsItsTransferThroughEveryChangeOfTheSet) {
  struct HoldUploads {
    HoldUploads() { Stats::get(Stats::UPLOADS_KEY)->rate_limited_until_ns = INT64_MAX; }
    ~HoldUploads() { Stats::get(Stats::UPLOADS_KEY)->rate_limited_until_ns = 0; }
  } hold_uploads;
  auto is_open = [](const BlobId& id) {
    CacheFileRef ref;
    if (FileIO::open_if_already_open(FileIO::NO_LOCK, id, &ref) != FileIOResult::SUCCESS) return false;
    FileIO::unref(&ref, FileIO::NO_LOCK);
    return true;
  };
  // A path long enough that storing it moves the record to a new block.
  const std::string long_name = "a-name-long-enough-that-the-record-needs-a-larger-block-" + std::string(300, 'x');
  struct Case {
    const char* what;
    std::function<void(const BlobId&)> change;
    bool held_after;
  };
  const Case cases[] = {
      {"nothing changed", [](const BlobId&) {}, true},
      {"stored again, still to be uploaded",
       [&](const BlobId& id) { add_transfer(id, 4096, ChunkState::READY_TO_UPLOAD, long_name.c_str()); }, true},
      {"stored again, uploaded",
       [&](const BlobId& id) { add_transfer(id, 4096, ChunkState::UPLOAD_DONE, long_name.c_str()); }, false},
      {"uploaded in place", [&](const BlobId& id) { set_state(id, 0, ChunkState::UPLOAD_DONE); }, false},
      {"unlinked in place", [&](const BlobId& id) { mutable_transfer(id)->is_unlinked = true; }, false},
      {"erased", [](const BlobId& id) { global::transfers.erase(id); }, false},
      {"erased and stored again",
       [&](const BlobId& id) {
         global::transfers.erase(id);
         add_transfer(id, 4096, ChunkState::READY_TO_UPLOAD, long_name.c_str());
       },
       true},
      {"the set cleared", [](const BlobId&) { global::transfers.clear(); }, false},
  };
  uint8_t seed = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BlobId id = own(seed);
    put_file(id, fresh_bytes(4096, seed++));
    add_transfer(id, 4096);
    TransfersManager::run_pipeline_pass(nullptr);
    ASSERT_TRUE(pump_until(
        [&] { return pipeline.held_files.count(id) == 1 && all_chunks_in(id, ChunkState::READY_TO_UPLOAD); },
        std::chrono::seconds(60)))
        << testing::PrintToString(states_of(transfer(id)));
    c.change(id);
    invalidate_transfers_sorted();
    transfers_manager_tick(nullptr);
    EXPECT_EQ(pipeline.held_files.count(id), c.held_after ? 1u : 0u);
    EXPECT_EQ(is_open(id), c.held_after);
    // Nothing else happens: the file goes back when it was held too long.
    test_now_ms += upload_pipeline::HELD_FILE_MAX_MS;
    transfers_manager_tick(nullptr);
    EXPECT_EQ(pipeline.held_files.count(id), 0u);
    EXPECT_FALSE(is_open(id));
    global::transfers.erase(id);
    clear_additional_transfer_state(id);
  }
}

// An empty draft has nothing to upload: the first pass queues it.
TEST_F(UploaderTest, AnEmptyDraftIsQueuedForFreezingAtTheFirstPass) {
  put_file(own(2), "");
  add_transfer(own(2), 0);
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_EQ(pipeline.freezing_queue.size(), 1u);
  EXPECT_EQ(pipeline.freezing_queue[0].freeze_at_ms, test_now_ms + 3000);
  EXPECT_NE(std::find(timers.starts.begin(), timers.starts.end(), 3000 + TransfersManager::FREEZE_BATCH_MS),
            timers.starts.end())
      << "the freeze timer";

  // A writer holding the file keeps a draft out of the queue.
  pipeline.freezing_queue.clear();
  CacheFileRef held;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, own(3), BLOB_NONE, CacheFileRef{}, 0, &held),
            FileIOResult::SUCCESS);
  drain_events();
  checkout.put_draft(own(3), as_draft(make_draft(0, BlobDraft::FLAG_LOCAL, {})));
  add_transfer(own(3), 0);
  EXPECT_TRUE(transfers_manager_tick(nullptr));
  ASSERT_EQ(pipeline.freezing_queue.size(), 1u) << "only the draft without a writer";
  EXPECT_TRUE(BlobId::equal(pipeline.freezing_queue[0].blob_id, own(2)));
  FileIO::unref(&held, FileIO::NO_LOCK);
}

// A URL is dropped 30 minutes after it was obtained; its chunk presigns again.
TEST_F(UploaderTest, AReadyChunkWhoseUrlExpiredGoesBackToPresign) {
  put_hashed(own(3), pattern(100000, 1), ChunkState::READY_TO_UPLOAD);
  PresignedUrl url;
  url.url = upload_remote() + "/never-used";
  url.time_obtained_ms = test_now_ms - upload_pipeline::PRESIGNED_URL_LIFE_MS;
  pipeline.presigned_urls[{own(3), 0}] = url;
  LogCapture capture(upload_pipeline::logger());
  EXPECT_TRUE(transfers_manager_tick(nullptr));
  EXPECT_TRUE(pipeline.presigned_urls.empty());
  EXPECT_EQ(state_of(own(3), 0), ChunkState::READY_TO_PRESIGN);
  EXPECT_EQ(messages_containing(capture, "(expired)").size(), 1u);
}

// Chunk bytes that left the cache come back through an UPLOADER read
// first (the URL waits); bytes only this machine's lost draft had park the
// transfer.
TEST_F(UploaderTest, MissingBytesAreFetchedBeforeTheUploadOrParkTheTransfer) {
  const uint64_t size = 3 * 16384;
  const BlobId committed = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, size, machine(0x77));
  struct Case {
    const char* what;
    bool committed_parent;
  };
  const Case cases[] = {{"committed parent not cached", true}, {"own draft lost its pages", false}};
  const int listener = ReadRequestStartEmitter::add_listener(
      [](const ReadRequest& request) { captured_starts().push_back(request); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    captured_starts().clear();
    pipeline.presigned_urls.clear();
    const BlobId id = own(c.committed_parent ? 1 : 2);
    CacheFileRef parent;
    CacheFileRef ref;
    if (c.committed_parent) {
      ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, committed, &parent), FileIOResult::SUCCESS);
      ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, id, committed, parent, size, &ref), FileIOResult::SUCCESS);
    } else {
      ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, id, BLOB_NONE, CacheFileRef{}, size, &ref),
                FileIOResult::SUCCESS);
    }
    FileIO::unref(&ref, FileIO::NO_LOCK);
    if (parent) FileIO::unref(&parent, FileIO::NO_LOCK);
    drain_events();
    checkout.put_draft(id, as_draft(make_draft(size, BlobDraft::FLAG_LOCAL, {{0, 0x5A, false}})));
    add_transfer(id, size, ChunkState::READY_TO_UPLOAD);
    PresignedUrl url;
    url.url = "http://127.0.0.1:1/unused";
    url.time_obtained_ms = test_now_ms;
    pipeline.presigned_urls[{id, 0}] = url;

    transfers_manager_tick(nullptr);
    pump_until([] { return false; }, std::chrono::milliseconds(20));
    if (c.committed_parent) {
      EXPECT_EQ(state_of(id, 0), ChunkState::FETCHING_FOR_UPLOAD);
      EXPECT_EQ(pipeline.presigned_urls.count({id, 0}), 1u) << "the URL waits for the fetch";
      ASSERT_EQ(captured_starts().size(), 1u);
      const ReadRequest& read = captured_starts()[0];
      EXPECT_EQ(read.requester, Requester::UPLOADER);
      EXPECT_EQ(read.priority, 1);
      EXPECT_EQ(read.deadline, test_now_ms + 120000);
      EXPECT_EQ(read.range_min, 0u);
      EXPECT_EQ(read.range_max, size);
      EXPECT_TRUE(BlobId::equal(read.blob_id, id));
      ASSERT_EQ(pipeline.upload_read_requests.count({id, 0}), 1u);

      // The downloader answers: a failure fails the chunk with a retry time.
      ReadRequest answer = read;
      answer.status = RequestStatus::ERR_HTTP_NOT_FOUND;
      ReadRequestChangeEmitter::dispatch_event(answer);
      EXPECT_EQ(state_of(id, 0), ChunkState::UPLOAD_FAILED);
      EXPECT_EQ(pipeline.retry_trackers.at({id, 0}).next_retry_ms, test_now_ms + 5000);
      EXPECT_TRUE(pipeline.upload_read_requests.empty());

      // Fetched bytes resume the upload with the kept URL.
      set_state(id, 0, ChunkState::FETCHING_FOR_UPLOAD);
      pipeline.upload_read_requests[{id, 0}] = read.id + 1000;
      answer.id = read.id + 1000;
      answer.status = RequestStatus::SUCCESS;
      Stats::get(Stats::UPLOADS_KEY)->rate_limited_until_ns = INT64_MAX;  // hold the upload start back
      ReadRequestChangeEmitter::dispatch_event(answer);
      EXPECT_EQ(state_of(id, 0), ChunkState::READY_TO_UPLOAD);
      Stats::get(Stats::UPLOADS_KEY)->rate_limited_until_ns = 0;
      global::transfers.erase(id);  // out of the next case's passes
      invalidate_transfers_sorted();
    } else {
      // Parked; the cleanup's next walk (a pass an interval later) takes it
      // up again.
      const BlobTransferState* parked = transfer(id);
      EXPECT_EQ(parked->hash_failures, 1u);
      EXPECT_EQ(parked->status, BlobTransferState::ERR_CACHE_FILE);
      test_now_ms += CLEANUP_WALK_INTERVAL_MS;
      transfers_manager_tick(nullptr);
      EXPECT_EQ(transfer(id)->status, BlobTransferState::SYNCED);
      EXPECT_EQ(pipeline.presigned_urls.count({id, 0}), 0u) << "the URL is dropped";
      EXPECT_TRUE(captured_starts().empty());
    }
  }
  ReadRequestStartEmitter::remove_listener(listener);
}

// A peer waits for a chunk: it is presigned in the same pass, ahead of the
// transfers that sort first, and the presign window (two here) holds.
TEST_F(UploaderTest, APeerRequestedChunkIsPresignedBeforeTransfersThatSortFirst) {
  UploadWindow window(2);
  add_fault({{"route", "presign"}, {"action", "delay"}, {"delay_ms", 20000}, {"count", -1}});
  // Every file first, then the transfers with no loop turn between: a pass
  // run while a later file was written used to presign (and upload) the
  // first file before the peer's request came.
  store_hashed(own(1), pattern(1000, 1));
  store_hashed(own(2), pattern(1000, 2));
  store_hashed(own(4), pattern(2 * kChunk + 10, 4));
  add_transfer(own(1), 1000, ChunkState::READY_TO_PRESIGN, "a.bin");
  add_transfer(own(2), 1000, ChunkState::READY_TO_PRESIGN, "b.bin");
  add_transfer(own(4), 2 * kChunk + 10, ChunkState::READY_TO_PRESIGN, "big/d.bin");

  TransfersManager::queue_peer_chunk_request(own(4), 2);
  EXPECT_EQ(state_of(own(4), 2), ChunkState::PRESIGNING);
  EXPECT_EQ(state_of(own(4), 0), ChunkState::READY_TO_PRESIGN);
  EXPECT_EQ(state_of(own(1), 0), ChunkState::PRESIGNING) << "the small file sorts first among the others";
  EXPECT_EQ(state_of(own(2), 0), ChunkState::READY_TO_PRESIGN);
  EXPECT_EQ(pipeline.presign_chunk_requests.size(), 2u);

  TransfersManager::run_pipeline_pass(nullptr);
  EXPECT_EQ(pipeline.presign_chunk_requests.size(), 2u) << "two in flight: no third starts";
}

// Small files, one chunk each: one pass starts as many presigns as the
// upload window holds, and as many PUTs run side by side; the files beyond
// the window wait with their URLs and go as soon as the window widens.
TEST_F(UploaderTest, SmallFilesPresignAndUploadManyAtOnceWithinTheUploadWindow) {
  constexpr int kWindow = 3;
  constexpr int kFiles = 5;
  UploadWindow window(kWindow);
  ASSERT_EQ(upload_pipeline::presign_window(), size_t(kWindow));
  std::vector<BlobId> ids;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; i++) {
    ids.push_back(own(10 + i));
    contents.push_back(fresh_bytes(4096, uint8_t(i)));
    const std::string name = "s" + std::to_string(i) + ".bin";
    put_hashed(ids.back(), contents.back(), ChunkState::READY_TO_PRESIGN, BlobDraft::FLAG_LOCAL, name.c_str());
  }
  // The first PUTs hang at the server: what runs at once stays in view.
  add_fault({{"route", "storage_put"}, {"action", "delay"}, {"delay_ms", 60000}, {"count", kWindow}});

  TransfersManager::run_pipeline_pass(nullptr);
  EXPECT_EQ(pipeline.presign_chunk_requests.size(), size_t(kWindow)) << "one pass fills the presign window";
  EXPECT_EQ(chunks_in(ids, ChunkState::PRESIGNING), kWindow) << states_text(ids);

  ASSERT_TRUE(pump_until(
      [&] { return chunks_in(ids, ChunkState::UPLOADING) == kWindow && chunks_in(ids, ChunkState::READY_TO_UPLOAD) == kFiles - kWindow; },
      std::chrono::seconds(60)))
      << states_text(ids);
  EXPECT_EQ(pipeline.put_chunk_requests.size(), size_t(kWindow));
  EXPECT_EQ(pipeline.presigned_urls.size(), size_t(kFiles - kWindow)) << "the rest wait with their URLs";
  transfers_manager_tick(nullptr);
  EXPECT_EQ(pipeline.put_chunk_requests.size(), size_t(kWindow)) << "never more PUTs than the window";

  // The window widens: the waiting files go up at once.
  g_http_config.max_concurrent_uploads = window.saved;
  Stats::restart_upload_window(Stats::UPLOADS_KEY);
  ASSERT_GE(upload_pipeline::presign_window(), size_t(kFiles));
  TransfersManager::run_pipeline_pass(nullptr);
  EXPECT_EQ(pipeline.put_chunk_requests.size(), size_t(kFiles)) << states_text(ids);
  ASSERT_TRUE(pump_until([&] { return chunks_in(ids, ChunkState::UPLOAD_DONE) == kFiles - kWindow; },
                         std::chrono::seconds(60)))
      << states_text(ids);
  for (int i = 0; i < kFiles; i++) {
    if (state_of(ids[i], 0) == ChunkState::UPLOAD_DONE) {
      EXPECT_TRUE(server_holds_chunk(contents[i])) << i;
    }
  }
}

// One small file whose presign keeps failing: the others are presigned,
// put and queued for freezing meanwhile; the failed one goes up at its
// retry time.
TEST_F(UploaderTest, OneFailingSmallFileDoesNotHoldTheOthersBack) {
  constexpr int kFiles = 5;
  constexpr int kFailing = 1;
  UploadWindow window(2);
  std::vector<BlobId> ids;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; i++) {
    ids.push_back(own(20 + i));
    contents.push_back(fresh_bytes(3000 + uint64_t(i), uint8_t(40 + i)));
    const std::string name = "f" + std::to_string(i) + ".bin";
    put_hashed(ids.back(), contents.back(), ChunkState::READY_TO_PRESIGN, BlobDraft::FLAG_LOCAL, name.c_str());
  }
  const std::string failing = std::to_string(contents[kFailing].size()) + "-" + md5_hex(contents[kFailing]);
  add_fault({{"route", "presign"}, {"path_contains", failing}, {"action", "status"}, {"status", 500}, {"count", -1}});

  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return chunks_in(ids, ChunkState::UPLOAD_DONE) == kFiles - 1; },
                         std::chrono::seconds(60)))
      << states_text(ids);
  EXPECT_EQ(state_of(ids[kFailing], 0), ChunkState::UPLOAD_FAILED);
  EXPECT_EQ(pipeline.freezing_queue.size(), size_t(kFiles - 1));
  for (int i = 0; i < kFiles; i++) {
    if (i != kFailing) {
      EXPECT_TRUE(server_holds_chunk(contents[i])) << i;
    }
  }

  server->faults().clear();
  test_now_ms += upload_pipeline::RETRY_BASE_MS;
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return state_of(ids[kFailing], 0) == ChunkState::UPLOAD_DONE; },
                         std::chrono::seconds(60)))
      << states_text(ids);
  EXPECT_TRUE(server_holds_chunk(contents[kFailing]));
}

// A draft that left the database: presign and upload starts skip it, its
// hash result is thrown away.
TEST_F(UploaderTest, AMissingDraftIsSkippedAndItsHashDiscarded) {
  write_cache_file(own(3), 5000);
  drain_events();
  add_transfer(own(3), 5000, ChunkState::READY_TO_PRESIGN);
  LogCapture capture(upload_pipeline::logger());
  EXPECT_FALSE(transfers_manager_tick(nullptr));
  EXPECT_EQ(state_of(own(3), 0), ChunkState::READY_TO_PRESIGN);
  EXPECT_EQ(messages_containing(capture, "find_presign_tasks: blob is missing, skipping").size(), 1u);

  set_state(own(3), 0, ChunkState::HASHING);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, own(3), &ref), FileIOResult::SUCCESS);
  hasher_done(HasherThread::HASHED, std::move(ref), 0, chunk_id(0x42));
  run_requested_pass();
  EXPECT_EQ(state_of(own(3), 0), ChunkState::HASHING) << "the stale result changes nothing";
  EXPECT_EQ(messages_containing(capture, "hasher_done: blob is missing, discarding stale hash result").size(), 1u);
  EXPECT_TRUE(checkout.draft(own(3)).empty());
}

// Hash and upload results that arrive in one turn of the main loop: the
// completions write nothing; storing them is one commit, in arrival order,
// and only then do their chunks move on. A chunk rewritten meanwhile drops
// its result; a failed write sends back only its own chunk.
TEST_F(UploaderTest, TheResultsOfOneLoopTurnAreStoredInOneCommit) {
  struct Case {
    const char* what;
    ChunkResult::Kind kind;
    bool rewritten;
    bool write_fails;
    ChunkState after;
    bool stored;  // the draft holds the result
  };
  const Case cases[] = {
      {"hash", ChunkResult::HASHED, false, false, ChunkState::READY_TO_PRESIGN, true},
      {"upload", ChunkResult::UPLOADED, false, false, ChunkState::UPLOAD_DONE, true},
      {"hash, chunk rewritten meanwhile", ChunkResult::HASHED, true, false, ChunkState::DIRTY, false},
      {"upload, chunk rewritten meanwhile", ChunkResult::UPLOADED, true, false, ChunkState::DIRTY, false},
      {"hash, write fails", ChunkResult::HASHED, false, true, ChunkState::READY_TO_HASH, false},
      {"upload, write fails", ChunkResult::UPLOADED, false, true, ChunkState::READY_TO_PRESIGN, false},
  };
  static std::vector<BlobId> failing;  // drafts whose writes fail
  failing.clear();
  upload_pipeline::store_draft = [](DriveDB::Txn* txn, const BlobId& id, const BlobDraft* draft) {
    for (const BlobId& f : failing) {
      if (BlobId::equal(f, id)) return false;
    }
    return upload_pipeline::store_draft_default(txn, id, draft);
  };
  HasherThread::stop_thread();  // nothing is hashed again behind the test's back
  std::vector<BlobId> ids;
  std::vector<std::string> contents;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    ids.push_back(own(40 + i));
    contents.push_back(fresh_bytes(5000, uint8_t(i)));
    const std::string name = "r" + std::to_string(i) + ".bin";
    put_hashed(ids[i], contents[i], c.kind == ChunkResult::HASHED ? ChunkState::HASHING : ChunkState::UPLOADING,
               BlobDraft::FLAG_LOCAL, name.c_str());
    if (c.write_fails) failing.push_back(ids[i]);
  }
  // A draft with one result of each kind: the second sees the first.
  const BlobId both = own(50);
  put_hashed(both, fresh_bytes(kChunk + 700, 9), ChunkState::HASHING, BlobDraft::FLAG_LOCAL, "both.bin");
  set_state(both, 1, ChunkState::UPLOADING);

  LogCapture capture(upload_pipeline::logger());
  const uint64_t before = last_transaction();
  for (size_t i = 0; i < std::size(cases); i++) {
    if (cases[i].kind == ChunkResult::HASHED) {
      CacheFileRef ref;
      ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, ids[i], &ref), FileIOResult::SUCCESS);
      hasher_done(HasherThread::HASHED, std::move(ref), 0, chunk_id(uint8_t(0x60 + i)));
    } else {
      queue_chunk_result({ChunkResult::UPLOADED, ids[i], 0, CHUNK_NONE});
    }
    if (cases[i].rewritten) set_state(ids[i], 0, ChunkState::DIRTY);
  }
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, both, &ref), FileIOResult::SUCCESS);
  hasher_done(HasherThread::HASHED, std::move(ref), 0, chunk_id(0x70));
  queue_chunk_result({ChunkResult::UPLOADED, both, 1, CHUNK_NONE});

  EXPECT_EQ(last_transaction(), before) << "the completions wrote nothing";
  EXPECT_EQ(queued_chunk_results(), std::size(cases) + 2);
  EXPECT_TRUE(TransfersManager::pipeline_pass_requested());
  EXPECT_EQ(state_of(ids[0], 0), ChunkState::HASHING) << "moves on only once stored";
  EXPECT_EQ(state_of(ids[1], 0), ChunkState::UPLOADING) << "moves on only once stored";

  EXPECT_TRUE(store_chunk_results());
  EXPECT_EQ(last_transaction(), before + 1) << "one commit for all of them";
  EXPECT_EQ(queued_chunk_results(), 0u);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(state_of(ids[i], 0), c.after);
    std::vector<uint64_t> stored = checkout.draft(ids[i]);
    const BlobDraft* draft = as_draft(stored);
    if (c.kind == ChunkResult::HASHED) {
      EXPECT_EQ(Hash16::equal(BlobDraft::get_chunk_id(draft, 0), chunk_id(uint8_t(0x60 + i))), c.stored);
    } else {
      EXPECT_EQ(BlobDraft::is_chunk_uploaded(draft, 0), c.stored);
    }
  }
  EXPECT_EQ(capture.messages(spdlog::level::critical),
            (std::vector<std::string>{"failed to insert updated blob",
                                      "blob:" + upload_pipeline::blob_text(ids[5]) +
                                          "[0] upload done but db write failed, re-driving chunk"}));
  std::vector<uint64_t> stored = checkout.draft(both);
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(as_draft(stored), 0), chunk_id(0x70)));
  EXPECT_TRUE(BlobDraft::is_chunk_uploaded(as_draft(stored), 1));
  EXPECT_EQ(state_of(both, 0), ChunkState::READY_TO_PRESIGN);
  EXPECT_EQ(state_of(both, 1), ChunkState::UPLOAD_DONE);

  // The pass asked for finds nothing left to store.
  run_requested_pass();
  EXPECT_EQ(last_transaction(), before + 1);
  HasherThread::start_thread();
}

// The hasher takes one chunk at a time, so its results come one by one:
// while it works on the next chunk, the results wait for its result to
// share one commit, up to a bound in time (the results timer). With the
// hasher idle they are stored at once, unless they come within a short
// gap after the last store. A waiting result whose chunk is
// handed to the hasher again (written since) is dropped: stored later on
// its own it would give the chunk the id of bytes it no longer holds.
TEST_F(UploaderTest, HashResultsWaitWhileTheHasherWorksAndAreStoredTogether) {
  // A draft over a committed file whose bytes are not cached: its hash
  // waits for a read nobody answers, which keeps the hasher busy.
  const uint64_t size = 3 * 16384;
  const BlobId committed = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, size, machine(0x78));
  const BlobId blocking = own(60);
  const int listener = ReadRequestStartEmitter::add_listener(
      [](const ReadRequest& request) { captured_starts().push_back(request); });
  captured_starts().clear();
  {
    CacheFileRef parent;
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, committed, &parent), FileIOResult::SUCCESS);
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, blocking, committed, parent, size, &ref),
              FileIOResult::SUCCESS);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    FileIO::unref(&parent, FileIO::NO_LOCK);
  }
  drain_events();
  checkout.put_draft(blocking, as_draft(make_draft(size, BlobDraft::FLAG_LOCAL, {})));
  // Two drafts whose hashes the test hands in as the hasher would.
  const BlobId first = own(61);
  const BlobId second = own(62);
  put_hashed(first, fresh_bytes(5000, 61), ChunkState::HASHING, BlobDraft::FLAG_LOCAL, "w1.bin");
  put_hashed(second, fresh_bytes(5000, 62), ChunkState::HASHING, BlobDraft::FLAG_LOCAL, "w2.bin");
  auto hashed = [&](const BlobId& id, uint8_t fill) {
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, id, &ref), FileIOResult::SUCCESS);
    hasher_done(HasherThread::HASHED, std::move(ref), 0, chunk_id(fill));
  };
  auto stored_id = [&](const BlobId& id) {
    std::vector<uint64_t> stored = checkout.draft(id);
    return BlobDraft::get_chunk_id(as_draft(stored), 0);
  };

  // The hasher busy: the result waits, and so does the next one.
  Stats::get(Stats::UPLOADS_KEY)->rate_limited_until_ns = INT64_MAX;  // no PUT of the stored chunks
  const uint64_t before = last_transaction();
  hashed(first, 0x81);
  add_transfer(blocking, size, ChunkState::READY_TO_HASH, "blocking.bin");
  run_requested_pass();
  ASSERT_EQ(HasherThread::status(), HasherThread::BUSY);
  EXPECT_EQ(state_of(blocking, 0), ChunkState::HASHING);
  EXPECT_EQ(state_of(first, 0), ChunkState::HASHING) << "waits for the next result";
  EXPECT_EQ(last_transaction(), before);
  EXPECT_TRUE(TransfersManager::results_timer_armed());
  test_now_ms += CHUNK_RESULTS_WAIT_MS / 2;
  hashed(second, 0x82);
  run_requested_pass();
  EXPECT_EQ(state_of(second, 0), ChunkState::HASHING);
  EXPECT_EQ(last_transaction(), before);

  // The wait's end: both in one commit.
  test_now_ms += CHUNK_RESULTS_WAIT_MS / 2;
  ASSERT_TRUE(timers.fire(CHUNK_RESULTS_WAIT_MS));
  EXPECT_EQ(last_transaction(), before + 1) << "one commit for both";
  EXPECT_TRUE(Hash16::equal(stored_id(first), chunk_id(0x81)));
  EXPECT_TRUE(Hash16::equal(stored_id(second), chunk_id(0x82)));
  EXPECT_NE(state_of(first, 0), ChunkState::HASHING);
  EXPECT_NE(state_of(second, 0), ChunkState::HASHING);
  EXPECT_EQ(queued_chunk_results(), 0u);

  // The blocking hash fails; its chunk leaves the pipeline's way.
  ASSERT_TRUE(pump_until([] { return captured_starts().size() == 1; }));
  ReadRequest answer = captured_starts()[0];
  answer.status = RequestStatus::ERR_HTTP_NOT_FOUND;
  ReadRequestChangeEmitter::dispatch_event(answer);
  ASSERT_TRUE(pump_until([&] { return state_of(blocking, 0) != ChunkState::HASHING; }));
  global::transfers.erase(blocking);
  invalidate_transfers_sorted();
  ASSERT_TRUE(pump_until([] { return HasherThread::is_waiting_for_work(); }));
  ReadRequestStartEmitter::remove_listener(listener);

  // The hasher idle: a result is stored by the pass it asks for.
  const BlobId third = own(63);
  put_hashed(third, fresh_bytes(5000, 63), ChunkState::HASHING, BlobDraft::FLAG_LOCAL, "w3.bin");
  const uint64_t idle_before = last_transaction();
  hashed(third, 0x83);
  run_requested_pass();
  EXPECT_EQ(last_transaction(), idle_before + 1);
  EXPECT_TRUE(Hash16::equal(stored_id(third), chunk_id(0x83)));

  // With the gap after a store on (the fixture turns it off), results that
  // come within it wait for its end even with the hasher idle, and the
  // results of files closed one after another share a commit.
  chunk_results_gap_ms = CHUNK_RESULTS_GAP_MS;
  const BlobId fourth = own(64);
  const BlobId fifth = own(65);
  put_hashed(fourth, fresh_bytes(5000, 64), ChunkState::HASHING, BlobDraft::FLAG_LOCAL, "w4.bin");
  put_hashed(fifth, fresh_bytes(5000, 65), ChunkState::HASHING, BlobDraft::FLAG_LOCAL, "w5.bin");
  const uint64_t gap_before = last_transaction();
  hashed(fourth, 0x85);
  run_requested_pass();
  EXPECT_EQ(last_transaction(), gap_before) << "waits out the gap after the last store";
  EXPECT_EQ(state_of(fourth, 0), ChunkState::HASHING);
  test_now_ms += CHUNK_RESULTS_GAP_MS / 2;
  hashed(fifth, 0x86);
  run_requested_pass();
  EXPECT_EQ(last_transaction(), gap_before);
  test_now_ms += CHUNK_RESULTS_GAP_MS / 2;
  ASSERT_TRUE(timers.fire(CHUNK_RESULTS_GAP_MS));
  EXPECT_EQ(last_transaction(), gap_before + 1) << "one commit for both";
  EXPECT_TRUE(Hash16::equal(stored_id(fourth), chunk_id(0x85)));
  EXPECT_TRUE(Hash16::equal(stored_id(fifth), chunk_id(0x86)));
  // Past the gap a result is stored by the pass it asks for.
  const BlobId sixth = own(67);
  put_hashed(sixth, fresh_bytes(5000, 67), ChunkState::HASHING, BlobDraft::FLAG_LOCAL, "w7.bin");
  test_now_ms += CHUNK_RESULTS_GAP_MS;
  const uint64_t past_before = last_transaction();
  hashed(sixth, 0x87);
  run_requested_pass();
  EXPECT_EQ(last_transaction(), past_before + 1);
  EXPECT_TRUE(Hash16::equal(stored_id(sixth), chunk_id(0x87)));
  chunk_results_gap_ms = 0;

  // A waiting result whose chunk was written and is hashed again: only
  // the new hash is stored, even when the wait ends in between.
  const BlobId rewritten = own(66);
  const std::string rewritten_bytes = fresh_bytes(5000, 66);
  put_hashed(rewritten, rewritten_bytes, ChunkState::HASHING, BlobDraft::FLAG_LOCAL, "w6.bin");
  hashed(rewritten, 0x84);  // the hash of bytes written over since
  set_state(rewritten, 0, ChunkState::READY_TO_HASH);
  run_requested_pass();  // hands the chunk to the hasher again
  // Nothing waits now; were the stale result still queued, the wait's end
  // would store it.
  test_now_ms += CHUNK_RESULTS_WAIT_MS;
  if (timers.fire(CHUNK_RESULTS_WAIT_MS)) {
    EXPECT_FALSE(Hash16::equal(stored_id(rewritten), chunk_id(0x84))) << "the stale hash was stored";
  }
  ASSERT_TRUE(pump_until([&] { return Hash16::equal(stored_id(rewritten), md5_of(rewritten_bytes)); }))
      << "the new hash is stored";

  Stats::get(Stats::UPLOADS_KEY)->rate_limited_until_ns = 0;
}

// Failed database writes: a new chunk hash stays unstored (the chunk is
// hashed again later, the process goes on); an uploaded bit that cannot
// be stored sends the chunk up again.
TEST_F(UploaderTest, FailedDraftWritesLeaveTheChunkForALaterPass) {
  const std::string content = pattern(70000, 9);
  put_file(own(1), content);
  add_transfer(own(1), content.size());

  static int failures = 0;
  failures = 0;
  upload_pipeline::store_draft = [](DriveDB::Txn*, const BlobId&, const BlobDraft*) {
    failures++;
    return false;
  };
  LogCapture capture(upload_pipeline::logger());
  set_state(own(1), 0, ChunkState::HASHING);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, own(1), &ref), FileIOResult::SUCCESS);
  HasherThread::stop_thread();  // the pass run after the completion hands nothing out
  hasher_done(HasherThread::HASHED, std::move(ref), 0, chunk_id(0x42));
  EXPECT_EQ(failures, 0) << "stored by the pass";
  run_requested_pass();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(state_of(own(1), 0), ChunkState::READY_TO_HASH);
  EXPECT_EQ(capture.messages(spdlog::level::critical), std::vector<std::string>{"failed to insert updated blob"});
  std::vector<uint64_t> stored = checkout.draft(own(1));
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(as_draft(stored), 0), CHUNK_NONE));

  // The hash goes in; then the write of the uploaded bit fails once.
  upload_pipeline::store_draft = [](DriveDB::Txn* txn, const BlobId& id, const BlobDraft* draft) {
    if (BlobDraft::is_chunk_uploaded(draft, 0) && failures++ < 2) return false;
    return upload_pipeline::store_draft_default(txn, id, draft);
  };
  HasherThread::start_thread();
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return failures == 2; }));
  EXPECT_EQ(messages_containing(capture, "upload done but db write failed, re-driving chunk").size(), 1u);
  ASSERT_TRUE(pump_until([&] { return all_chunks_in(own(1), ChunkState::UPLOAD_DONE); }));
  EXPECT_EQ(settled_chunk_requests("storage_put", {content}, 2), 2) << "the chunk went up again";
  stored = checkout.draft(own(1));
  EXPECT_TRUE(BlobDraft::is_chunk_uploaded(as_draft(stored), 0));
}

// A failed hash sends back only a chunk still waiting for it: one written
// meanwhile stays DIRTY, or it could be frozen with a stale hash.
TEST_F(UploaderTest, AFailedHashRequeuesOnlyAChunkStillHashing) {
  struct Case {
    ChunkState before;
    HasherThread::Result result;
    ChunkState after;
  };
  const Case cases[] = {
      {ChunkState::HASHING, HasherThread::READ_FAILED, ChunkState::READY_TO_HASH},
      {ChunkState::HASHING, HasherThread::CHUNK_CHANGED, ChunkState::READY_TO_HASH},
      {ChunkState::DIRTY, HasherThread::READ_FAILED, ChunkState::DIRTY},
      {ChunkState::DIRTY, HasherThread::CHUNK_CHANGED, ChunkState::DIRTY},
  };
  put_file(own(1), pattern(70000, 5));
  HasherThread::stop_thread();  // the pass run by the completion hands nothing out
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "result " << int(c.result) << " on state " << int(c.before));
    add_transfer(own(1), 70000, c.before);
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, own(1), &ref), FileIOResult::SUCCESS);
    hasher_done(c.result, std::move(ref), 0, chunk_id(0));
    EXPECT_EQ(state_of(own(1), 0), c.after);
    EXPECT_EQ(transfer(own(1))->hash_failures, c.result == HasherThread::READ_FAILED ? 1u : 0u);
  }
  HasherThread::start_thread();
}

// After a restart every chunk is hashed again before the draft is frozen:
// a chunk rewritten just before a crash, whose stored hash and uploaded bit
// still describe its old bytes, goes up with its new bytes; a chunk whose
// bytes are the ones uploaded is not sent again.
TEST_F(UploaderTest, AtStartAnUploadedChunkWithOtherBytesIsHashedAndSentAgain) {
  const std::string before = pattern(kChunk + 5000, 3);
  std::string after = before;
  after[100] = char(after[100] ^ 0x5a);
  put_file(own(1), after);
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(after.size());
  builder.set_flags(BlobDraft::FLAG_LOCAL);
  builder.set_chunk(0, md5_of(before.substr(0, kChunk)), true);
  builder.set_chunk(1, md5_of(after.substr(kChunk)), true);
  checkout.put_draft(own(1), builder.finish());

  global::transfers.clear();
  invalidate_transfers_sorted();
  ASSERT_TRUE(rebuild_transfers_set());
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return all_chunks_in(own(1), ChunkState::UPLOAD_DONE); }, std::chrono::seconds(60)))
      << testing::PrintToString(states_of(transfer(own(1))));

  EXPECT_TRUE(server_holds_chunk(after.substr(0, kChunk)));
  EXPECT_EQ(settled_chunk_requests("storage_put",
                                   {after.substr(0, kChunk), before.substr(0, kChunk), after.substr(kChunk)}, 1),
            1)
      << "only the rewritten chunk goes up";
  std::vector<uint64_t> stored = checkout.draft(own(1));
  const BlobDraft* draft = as_draft(stored);
  EXPECT_EQ(hex_of(BlobDraft::get_chunk_id(draft, 0)), md5_hex(after.substr(0, kChunk)));
  EXPECT_TRUE(BlobDraft::is_chunk_uploaded(draft, 0));
  EXPECT_TRUE(BlobDraft::is_chunk_uploaded(draft, 1));
  EXPECT_FALSE(BlobDraft::flags_of(draft) & BlobDraft::FLAG_FROZEN) << "frozen by the usual freeze only";
  ASSERT_EQ(pipeline.freezing_queue.size(), 1u);
}

// Failed answers of the server, each with the chunk's next state.
TEST_F(UploaderTest, FailedPresignsAndPutsMoveTheChunkAsTheirCauseRequires) {
  struct Case {
    const char* what;
    nlohmann::json fault;
    uint8_t draft_flags;
    ChunkState expected;
    const char* message;
  };
  const Case cases[] = {
      {"presign answered 201", {{"route", "presign"}, {"status", 201}, {"body", R"({"url":"http://x/"})"}},
       BlobDraft::FLAG_LOCAL, ChunkState::UPLOAD_FAILED, "presign failed"},
      {"presign url is a number", {{"route", "presign"}, {"status", 200}, {"body", R"({"url":5})"}},
       BlobDraft::FLAG_LOCAL, ChunkState::UPLOAD_FAILED, "presign failed"},
      {"put answered 429", {{"route", "storage_put"}, {"status", 429}, {"body", "slow down"}}, BlobDraft::FLAG_LOCAL,
       ChunkState::UPLOAD_FAILED, "received 429 rate limit, will retry without rehashing"},
      {"signature mismatch, unfrozen",
       {{"route", "storage_put"}, {"status", 403}, {"body", "<Code>SignatureDoesNotMatch</Code>"}},
       BlobDraft::FLAG_LOCAL, ChunkState::READY_TO_HASH, "signature mismatch, rehashing"},
      {"signature mismatch, frozen",
       {{"route", "storage_put"}, {"status", 403}, {"body", "<Code>SignatureDoesNotMatch</Code>"}},
       BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN, ChunkState::UPLOAD_FAILED, "and can't be rehashed"},
  };
  // The hasher stays idle for the whole table: a chunk sent back to hashing
  // stays there, and is never sent again while a later case's fault waits
  // for that case's own request.
  HasherThread::stop_thread();
  uint64_t counter = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BlobId id = own(++counter);
    pipeline.retry_trackers.clear();
    Stats::init();  // no rate-limit window left from the last case
    const std::string content = pattern(30000, static_cast<uint8_t>(counter));  // bytes of its own per case
    put_hashed(id, content, ChunkState::READY_TO_PRESIGN, c.draft_flags);
    nlohmann::json fault = c.fault;
    fault["action"] = "status";
    fault["path_contains"] = md5_hex(content);  // this case's chunk only
    add_fault(fault);
    LogCapture capture(upload_pipeline::logger());
    TransfersManager::run_pipeline_pass(nullptr);
    ASSERT_TRUE(pump_until([&] {
      ChunkState s = state_of(id, 0);
      return s == ChunkState::UPLOAD_FAILED || s == ChunkState::READY_TO_HASH;
    }));
    EXPECT_EQ(state_of(id, 0), c.expected);
    EXPECT_EQ(messages_containing(capture, c.message).size(), 1u) << testing::PrintToString(capture.messages());
    ASSERT_EQ(pipeline.retry_trackers.count({id, 0}), 1u);
    EXPECT_EQ(pipeline.retry_trackers.at({id, 0}).attempts, 1);
    EXPECT_EQ(pipeline.retry_trackers.at({id, 0}).next_retry_ms, test_now_ms + 5000);
    EXPECT_TRUE(pipeline.presigned_urls.empty());
    std::vector<uint64_t> stored = checkout.draft(id);
    EXPECT_EQ(hex_of(BlobDraft::get_chunk_id(as_draft(stored), 0)), md5_hex(content))
        << "the stored hash stays until the chunk is hashed again";
    server->faults().clear();
  }
  HasherThread::start_thread();
}

// A failed chunk waits for its retry time, then presigns and uploads again.
TEST_F(UploaderTest, AFailedChunkIsRetriedWhenItsTimeHasCome) {
  const std::string content = pattern(30000, 6);
  put_hashed(own(1), content, ChunkState::UPLOAD_FAILED);
  EXPECT_FALSE(transfers_manager_tick(nullptr)) << "the first pass only gives it a tracker";
  EXPECT_EQ(pipeline.retry_trackers.at({own(1), 0}).next_retry_ms, test_now_ms + 5000);
  test_now_ms += 4999;
  EXPECT_FALSE(transfers_manager_tick(nullptr));
  EXPECT_EQ(state_of(own(1), 0), ChunkState::UPLOAD_FAILED);
  test_now_ms += 1;
  TransfersManager::run_pipeline_pass(nullptr);
  EXPECT_EQ(state_of(own(1), 0), ChunkState::PRESIGNING);
  ASSERT_TRUE(pump_until([&] { return state_of(own(1), 0) == ChunkState::UPLOAD_DONE; }));
  EXPECT_TRUE(server_holds_chunk(content));
  EXPECT_TRUE(pipeline.retry_trackers.empty());
}

// A server that answers every PUT of a chunk with 503 is asked again only
// at the chunk's retry times, 5 s after the first failure and doubling,
// whether the failure sends the chunk back to be hashed (an unfrozen
// draft) or to a later presign (a frozen one). A pass runs every simulated
// second, as events would run it; each try runs to its end before the
// clock moves on.
TEST_F(UploaderTest, APutRefusedAgainAndAgainIsTriedAgainOnlyAtItsRetryTimes) {
  struct Case {
    const char* what;
    uint8_t draft_flags;
    ChunkState after_failure;
  };
  const Case cases[] = {
      {"unfrozen draft, hashed again", BlobDraft::FLAG_LOCAL, ChunkState::READY_TO_HASH},
      {"frozen draft", BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN, ChunkState::UPLOAD_FAILED},
  };
  constexpr int64_t kSimulatedSeconds = 600;
  const std::vector<int64_t> expected_tries = {0, 5, 15, 35, 75, 155, 315, 555};
  const int64_t start = test_now_ms;
  uint64_t counter = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BlobId id = own(++counter);
    const std::string content = fresh_bytes(30000, static_cast<uint8_t>(counter));
    put_hashed(id, content, ChunkState::READY_TO_PRESIGN, c.draft_flags);
    add_fault({{"route", "storage_put"},
               {"action", "status"},
               {"status", 503},
               {"count", -1},
               {"path_contains", md5_hex(content)}});
    auto put_in_flight = [&] {
      return std::any_of(pipeline.put_chunk_requests.begin(), pipeline.put_chunk_requests.end(),
                         [&](const UploadRequest& put) { return BlobId::equal(put.blob_id, id); });
    };
    std::vector<int64_t> tries;  // simulated seconds at which the chunk was taken up
    for (int64_t second = 0; second <= kSimulatedSeconds; second++) {
      test_now_ms = start + second * 1000;
      TransfersManager::run_pipeline_pass(nullptr);
      if (state_of(id, 0) == c.after_failure) continue;
      tries.push_back(second);
      ASSERT_TRUE(pump_until([&] { return state_of(id, 0) == c.after_failure && !put_in_flight(); }))
          << "second " << second << ": chunk state " << int(state_of(id, 0));
    }
    EXPECT_EQ(tries, expected_tries);
    EXPECT_EQ(settled_chunk_requests("storage_put", {content}, int(expected_tries.size())),
              int(expected_tries.size()));
    server->faults().clear();
  }
}

// The watchdog: a PUT without progress for 90 s, or one past 300 s; each
// aborted once, the abort handled like any failure.
TEST_F(UploaderTest, TheWatchdogAbortsAStalledPutAndAnOverduePutOnce) {
  const uint64_t size = 40000;  // fits in the socket buffers: all sent, then nothing moves
  put_hashed(own(1), pattern(size, 1), ChunkState::READY_TO_PRESIGN, BlobDraft::FLAG_LOCAL, "a.bin");
  put_hashed(own(2), pattern(size, 2), ChunkState::READY_TO_PRESIGN, BlobDraft::FLAG_LOCAL, "b.bin");
  add_fault({{"route", "storage_put"}, {"action", "delay"}, {"delay_ms", 60000}, {"count", -1}});
  HasherThread::stop_thread();
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return pipeline.put_chunk_requests.size() == 2; }));
  auto sent_all = [&] {
    for (const UploadRequest& put : pipeline.put_chunk_requests) {
      Http2Request* request = Http2::fetch_and_ref(put.http_request_id);
      const bool done = request != nullptr && request->bytes_sent.load() == size;
      if (request != nullptr) Http2::unref(put.http_request_id);
      if (!done) return false;
    }
    return true;
  };
  ASSERT_TRUE(pump_until(sent_all));
  const int64_t started = test_now_ms;
  transfers_manager_tick(nullptr);  // the watchdog takes the counts

  LogCapture capture(upload_pipeline::logger());
  test_now_ms = started + upload_pipeline::PUT_DEADLINE_MS + 1;
  // The first PUT's counts moved just now: only its deadline applies.
  for (UploadRequest& put : pipeline.put_chunk_requests) {
    if (BlobId::equal(put.blob_id, own(1))) put.bytes_sent = 0;
  }
  transfers_manager_tick(nullptr);
  transfers_manager_tick(nullptr);
  const std::vector<std::string> overdue = messages_containing(capture, "upload ran past its deadline", spdlog::level::warn);
  const std::vector<std::string> stalled = messages_containing(capture, "upload made no progress", spdlog::level::warn);
  ASSERT_EQ(overdue.size(), 1u) << "aborted once";
  ASSERT_EQ(stalled.size(), 1u) << "aborted once";
  EXPECT_EQ(overdue[0], "blob:" + upload_pipeline::blob_text(own(1)) + "[0] upload ran past its deadline (40000 bytes "
                        "sent), aborting PUT");
  EXPECT_EQ(stalled[0], "blob:" + upload_pipeline::blob_text(own(2)) + "[0] upload made no progress (40000 bytes "
                        "sent), aborting PUT");

  ASSERT_TRUE(pump_until([&] { return pipeline.put_chunk_requests.empty(); }));
  EXPECT_EQ(state_of(own(1), 0), ChunkState::READY_TO_HASH);
  EXPECT_EQ(state_of(own(2), 0), ChunkState::READY_TO_HASH);
  EXPECT_EQ(messages_containing(capture, "upload aborted", spdlog::level::err).size(), 2u);
  HasherThread::start_thread();
}

// A PUT that completes after its chunk was written again changes nothing.
TEST_F(UploaderTest, ACompletionAfterTheChunkWasRewrittenChangesNothing) {
  put_hashed(own(1), pattern(30000, 8), ChunkState::READY_TO_PRESIGN);
  add_fault({{"route", "storage_put"}, {"action", "delay"}, {"delay_ms", 60000}, {"count", -1}});
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return pipeline.put_chunk_requests.size() == 1; }));
  set_state(own(1), 0, ChunkState::DIRTY);
  Http2::abort(pipeline.put_chunk_requests[0].http_request_id);
  ASSERT_TRUE(pump_until([&] { return pipeline.put_chunk_requests.empty(); }));
  EXPECT_EQ(state_of(own(1), 0), ChunkState::DIRTY);
  EXPECT_TRUE(pipeline.retry_trackers.empty());
}

// Stopping the manager with a PUT in flight aborts it and gives back its
// cache file: the pipeline's state outlives the daemon, and a reference
// still held when it is destroyed at exit is a fault.
TEST_F(UploaderTest, StoppingTheManagerDropsThePutsInFlight) {
  put_hashed(own(1), pattern(30000, 9), ChunkState::READY_TO_PRESIGN);
  add_fault({{"route", "storage_put"}, {"action", "delay"}, {"delay_ms", 60000}, {"count", -1}});
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return pipeline.put_chunk_requests.size() == 1; }));
  TransfersManager::destroy();
  EXPECT_TRUE(pipeline.put_chunk_requests.empty());
  // The aborted PUT's body stream gives its reference back on the HTTP
  // thread, shortly after the abort.
  auto no_reference_left = [&] {
    CacheFileRef ref;
    bool open = FileIO::open_if_already_open(FileIO::NO_LOCK, own(1), &ref) == FileIOResult::SUCCESS;
    if (ref) FileIO::unref(&ref, FileIO::NO_LOCK);
    return !open;
  };
  EXPECT_TRUE(pump_until(no_reference_left)) << "no reference left to the draft's cache file";
}

// The server's "rate" action reads an upload no faster than its pace:
// 1 MiB at 4 MiB/s takes a quarter of a second at least.
TEST_F(UploaderTest, TheRateActionSlowsTheUpload) {
  const std::string content = pattern(MiB, 3);
  put_hashed(own(1), content, ChunkState::READY_TO_PRESIGN);
  add_fault({{"route", "storage_put"}, {"action", "rate"}, {"bytes_per_sec", 4 * MiB}});
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return state_of(own(1), 0) == ChunkState::UPLOAD_DONE; }));
  EXPECT_TRUE(server_holds_chunk(content));
  ASSERT_EQ(settled_chunk_requests("storage_put", {content}, 1), 1);
  // This chunk's PUT only: one an earlier test left waiting at the server
  // may end, and be recorded, during this one.
  const std::string chunk_name = std::to_string(content.size()) + "-" + md5_hex(content);
  for (const test_server::RecordedRequest& r : server->requests().requests()) {
    if (r.route != "storage_put" || r.path.find(chunk_name) == std::string::npos) continue;
    EXPECT_EQ(r.request_body_bytes, int64_t(MiB));
    EXPECT_GE(r.end_ms - r.start_ms, 240);
  }
}

}  // namespace
}  // namespace transfers_test

namespace transfers_test {
namespace {

// A full stream or request pool puts the URL back and ends the finder's
// walk; the next pass starts the PUT with that URL.
TEST_F(UploaderTest, AFullStreamOrRequestPoolKeepsTheUrlForTheNextPass) {
  struct Case {
    const char* what;
    bool stream_refused;
    BlobId id;
    const char* name;
  };
  for (const Case& c : {Case{"stream pool", true, own(4), "big/d.bin"}, Case{"request pool", false, own(3), "c.bin"}}) {
    SCOPED_TRACE(c.what);
    global::transfers.clear();
    pipeline.presigned_urls.clear();
    put_hashed(c.id, pattern(kChunk + 100, 4), ChunkState::READY_TO_UPLOAD, BlobDraft::FLAG_LOCAL, c.name);
    for (int chunk : {0, 1}) {
      PresignedUrl url;
      url.url = upload_remote() + "/put-" + std::to_string(chunk);
      url.time_obtained_ms = test_now_ms;
      pipeline.presigned_urls[{c.id, chunk}] = url;
    }
    if (c.stream_refused) {
      upload_pipeline::start_put_stream = [](CacheFileRef ref, uint64_t, uint64_t) -> FileStream* {
        FileIO::unref(&ref, FileIO::NO_LOCK);
        return nullptr;
      };
    } else {
      upload_pipeline::queue_put = [](const PresignedUrl&, ThreadSafeEntityId, uint64_t, uint64_t) {
        return ThreadSafeEntityId{};
      };
    }
    LogCapture capture(upload_pipeline::logger());
    transfers_manager_tick(nullptr);
    EXPECT_TRUE(pipeline.put_chunk_requests.empty());
    EXPECT_EQ(pipeline.presigned_urls.size(), 2u) << "the first URL put back, the second never taken";
    EXPECT_EQ(state_of(c.id, 0), ChunkState::READY_TO_UPLOAD);
    EXPECT_EQ(state_of(c.id, 1), ChunkState::READY_TO_UPLOAD);
    EXPECT_EQ(messages_containing(capture, "will retry next tick").size(), 1u);

    upload_pipeline::start_put_stream = FileStream::start_disk_to_net;
    upload_pipeline::queue_put = queue_put_request;
    transfers_manager_tick(nullptr);
    ASSERT_FALSE(pipeline.put_chunk_requests.empty());
    EXPECT_EQ(pipeline.put_chunk_requests[0].chunk_idx, 0);
    EXPECT_EQ(state_of(c.id, 0), ChunkState::UPLOADING);
    EXPECT_EQ(pipeline.presigned_urls.count({c.id, 0}), 0u) << "taken by the PUT";
    for (const UploadRequest& put : pipeline.put_chunk_requests) Http2::abort(put.http_request_id);
    ASSERT_TRUE(pump_until([&] { return pipeline.put_chunk_requests.empty(); }));
  }
}


// A chunk whose presign was made from records not yet on disk is not put
// until a database sync covers them, and the pass does not wait for it:
// passes return with the chunk ready and no PUT asked for, one sync is
// asked for however many passes run, and the PUT starts from the pass
// that the sync's end posts onto the main loop.
TEST_F(UploaderTest, AnUploadWaitsForTheDatabaseSyncWithoutBlockingThePass) {
  GatedFlusher gated;
  GatedSync& gate = gated.gate;
  DbFlusher& flusher = gated.flusher;

  const std::string content = pattern(100000, 5);
  put_hashed(own(3), content, ChunkState::READY_TO_PRESIGN, BlobDraft::FLAG_LOCAL, "c.bin");
  TransfersManager::run_pipeline_pass(nullptr);
  ASSERT_TRUE(pump_until([&] { return gate.started.load() == 1; }, std::chrono::seconds(60)))
      << "no sync asked for; chunk state " << int(state_of(own(3), 0));
  ASSERT_EQ(pipeline.presigned_urls.count({own(3), 0}), 1u);
  const uint64_t records = pipeline.presigned_urls[{own(3), 0}].records_commit;
  EXPECT_GT(records, flusher.synced()) << "the presign's records are not on disk yet";

  for (int pass = 0; pass < 3; pass++) transfers_manager_tick(nullptr);
  drain_events();
  EXPECT_EQ(state_of(own(3), 0), ChunkState::READY_TO_UPLOAD);
  EXPECT_TRUE(pipeline.put_chunk_requests.empty());
  EXPECT_EQ(count_chunk_requests("storage_put", {content}), 0) << "an upload left before its records were on disk";
  EXPECT_EQ(gate.started.load(), 1) << "one sync for every pass that found the chunk waiting";

  gate.open_gate();
  ASSERT_TRUE(pump_until([&] { return all_chunks_in(own(3), ChunkState::UPLOAD_DONE); }, std::chrono::seconds(60)))
      << testing::PrintToString(states_of(transfer(own(3))));
  EXPECT_GE(flusher.synced(), records);
  EXPECT_EQ(settled_chunk_requests("storage_put", {content}, 1), 1);
  EXPECT_TRUE(server_holds_chunk(content));
}

// Small files whose URLs wait for the database sync are passed over by
// the passes meanwhile, and come back exactly: each at the pass that finds
// its sync done, in the order of their paths (not of their syncs), and
// never one changed, unlinked or erased while it waited. A chunk written
// again while it waits is hashed again at once, not after the sync.
TEST_F(UploaderTest, SmallFilesWaitingForTheSyncComeBackAtItsEndInTheirOrder) {
  GatedFlusher gated;
  GatedSync& gate = gated.gate;
  struct Cleanup {
    ~Cleanup() { upload_pipeline::start_put_stream = FileStream::start_disk_to_net; }
  } cleanup;
  static std::vector<BlobId> puts_started;
  puts_started.clear();
  upload_pipeline::start_put_stream = [](CacheFileRef ref, uint64_t offset_min, uint64_t offset_max) {
    puts_started.push_back(FileIO::get_blob_id(ref));
    return FileStream::start_disk_to_net(std::move(ref), offset_min, offset_max);
  };

  // w0 asks for the first sync, which takes in only its records; the
  // others are presigned after it, in the reverse of their paths' order.
  const BlobId w0 = own(20), w1 = own(21), w2 = own(22), w3 = own(23), w4 = own(24), w5 = own(25);
  std::vector<std::pair<BlobId, std::string>> files;
  auto add = [&](const BlobId& id, const char* name) {
    files.emplace_back(id, fresh_bytes(4096, uint8_t(files.size() + 40)));
    put_hashed(id, files.back().second, ChunkState::READY_TO_PRESIGN, BlobDraft::FLAG_LOCAL, name);
    TransfersManager::run_pipeline_pass(nullptr);
    return pump_until([&] { return state_of(id, 0) == ChunkState::READY_TO_UPLOAD; }, std::chrono::seconds(60));
  };
  ASSERT_TRUE(add(w0, "w0.bin"));
  ASSERT_TRUE(pump_until([&] { return gate.started.load() == 1; }, std::chrono::seconds(60)));
  for (const auto& [id, name] : std::vector<std::pair<BlobId, const char*>>{
           {w5, "w5.bin"}, {w4, "w4.bin"}, {w3, "w3.bin"}, {w2, "w2.bin"}, {w1, "w1.bin"}}) {
    ASSERT_TRUE(add(id, name)) << name << " " << int(state_of(id, 0));
  }
  for (int pass = 0; pass < 2; pass++) transfers_manager_tick(nullptr);
  ASSERT_TRUE(puts_started.empty()) << "an upload left before its records were on disk";

  // While they wait: w2 written again, w3 unlinked, w4's transfer gone.
  set_state(w2, 0, ChunkState::READY_TO_HASH);
  transfers_stages::clear_additional_chunk_state(w2, 0);
  mutable_transfer(w3)->is_unlinked = true;
  global::transfers.erase(w4);
  transfers_manager_tick(nullptr);
  EXPECT_NE(state_of(w2, 0), ChunkState::READY_TO_HASH) << "a chunk written again waits for no sync to be hashed";
  ASSERT_TRUE(pump_until([&] { return state_of(w2, 0) == ChunkState::READY_TO_UPLOAD; }, std::chrono::seconds(60)))
      << int(state_of(w2, 0));
  ASSERT_TRUE(puts_started.empty());

  gate.open_gate();
  ASSERT_TRUE(pump_until(
      [&] {
        return state_of(w0, 0) == ChunkState::UPLOAD_DONE && state_of(w1, 0) == ChunkState::UPLOAD_DONE &&
               state_of(w2, 0) == ChunkState::UPLOAD_DONE && state_of(w5, 0) == ChunkState::UPLOAD_DONE;
      },
      std::chrono::seconds(60)))
      << int(state_of(w0, 0)) << " " << int(state_of(w1, 0)) << " " << int(state_of(w2, 0)) << " "
      << int(state_of(w5, 0));
  for (int pass = 0; pass < 2; pass++) transfers_manager_tick(nullptr);
  drain_events();
  std::vector<std::string> order;
  const std::vector<BlobId> all{w0, w1, w2, w3, w4, w5};
  for (const BlobId& id : puts_started) {
    for (size_t i = 0; i < all.size(); i++) {
      if (BlobId::equal(id, all[i])) order.push_back("w" + std::to_string(i));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"w0", "w1", "w2", "w5"}))
      << "w0 at the end of its sync, then the others at the end of theirs in their paths' order";
  EXPECT_EQ(count_chunk_requests("storage_put", {files[3].second}), 0) << "the unlinked file was put";
  EXPECT_EQ(count_chunk_requests("storage_put", {files[2].second}), 0) << "the erased file was put";
}

}  // namespace
}  // namespace transfers_test

// The transfers manager's start and shutdown, its listeners, the reaction
// to transfer-set changes by origin and the peer chunk requests; and the
// engine end to end over real cache-file writes and a restart.
#include "vemrafs/transfers/transfers_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/logging.h"
#include "support/log_capture.h"
#include "transfers_fixture.h"
#include "vemrafs/transfers/hasher_thread.h"
#include "vemrafs/transfers/upload_requests.h"

namespace transfers_test {
namespace {

class TransfersManagerTest : public TransfersTest {
 protected:
  TransfersManagerTest() : TransfersTest(TreeFixture().file("docs/big.bin", own(1)).file("x.txt", "x")) {}
  void TearDown() override {
    TransfersManager::destroy();
    TransfersTest::TearDown();
  }

  StageProbes probes;
  CountingTimers timers;
};

TEST_F(TransfersManagerTest, OriginTwoRunsAPassOriginThreeOnlyPostponesTheCleanup) {
  ASSERT_TRUE(TransfersManager::init(&timers));
  EXPECT_EQ(timers.created, 6);
  EXPECT_EQ(timers.starts, std::vector<int64_t>{TransfersManager::PIPELINE_PERIOD_MS});
  EXPECT_EQ(HasherThread::status(), HasherThread::WAITING_FOR_WORK);
  EXPECT_FALSE(TransfersManager::cleanup_timer_armed());

  OriginRecorder origins;
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  EXPECT_EQ(StageProbes::passes, 0) << "the pass runs after this turn of the loop";
  ASSERT_TRUE(pump_until([] { return !TransfersManager::pipeline_pass_requested(); }));
  EXPECT_EQ(StageProbes::passes, 1);
  EXPECT_TRUE(TransfersManager::cleanup_timer_armed());
  EXPECT_EQ(timers.starts.back(), TransfersManager::CLEANUP_DELAY_MS);

  const int cancels = timers.cancels;
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  EXPECT_EQ(StageProbes::passes, 1) << "its own change runs no pass";
  EXPECT_EQ(timers.cancels, cancels + 1) << "the cleanup wait starts again";
  EXPECT_EQ(timers.starts.back(), TransfersManager::CLEANUP_DELAY_MS);

  // A pass that changes something announces it as the transfers manager.
  StageProbes::pass_changes = true;
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  ASSERT_TRUE(pump_until([] { return !TransfersManager::pipeline_pass_requested(); }));
  EXPECT_EQ(StageProbes::passes, 2) << "two changes of one turn, one pass";
  EXPECT_EQ(OriginRecorder::seen(), (std::vector<uint8_t>{Origin::DRIVE_CONNECTION, Origin::TRANSFERS_MANAGER,
                                                          Origin::DRIVE_CONNECTION, Origin::DRIVE_CONNECTION,
                                                          Origin::TRANSFERS_MANAGER}));

  // A pass still waiting when the manager stops never runs.
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  EXPECT_TRUE(TransfersManager::pipeline_pass_requested());
  TransfersManager::destroy();
  pump_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(StageProbes::passes, 2) << "dropped with the manager";
  EXPECT_TRUE(TransfersManager::is_stopping());
  EXPECT_EQ(HasherThread::status(), HasherThread::STOPPED);
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  EXPECT_EQ(StageProbes::passes, 2) << "the listener is gone";
}

TEST_F(TransfersManagerTest, PeerRequestForTheSameChunkIsListedAgain) {
  const uint64_t before = TransfersManager::peer_chunk_requests().size;
  OriginRecorder origins;
  TransfersManager::queue_peer_chunk_request(own(1), 1);
  TransfersManager::queue_peer_chunk_request(own(1), 1);
  ConstArray<BlobIdAndChunkIdx> listed = TransfersManager::peer_chunk_requests();
  ASSERT_EQ(listed.size, before + 2);
  EXPECT_TRUE(BlobId::equal(listed[before].blob_id, listed[before + 1].blob_id));
  EXPECT_EQ(listed[before + 1].chunk_idx, 1);
  EXPECT_EQ(StageProbes::passes, 2) << "each request runs a pass";
  EXPECT_TRUE(OriginRecorder::seen().empty());

  StageProbes::pass_changes = true;
  TransfersManager::queue_peer_chunk_request(own(1), 0);
  EXPECT_EQ(OriginRecorder::seen(), std::vector<uint8_t>{Origin::TRANSFERS_MANAGER});
}

// The engine as the daemon runs it: a file of 20 MiB is written and closed
// through the cache store, its change reaches the transfers manager, and a
// restart rebuilds the transfer from the database and the cache file.
TEST_F(TransfersManagerTest, WrittenFileSurvivesARestartAsADraftHashedAgain) {
  checkout.put_draft(own(1), as_draft(make_draft(0, BlobDraft::FLAG_LOCAL, {})));
  ASSERT_TRUE(TransfersManager::init(&timers));
  ASSERT_NE(transfer(own(1)), nullptr);
  EXPECT_EQ(transfer(own(1))->status, BlobTransferState::ERR_CACHE_FILE) << "no cache file yet";
  global::transfers.clear();

  CacheFileRef writer;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, own(1), BLOB_NONE, CacheFileRef{}, 0, &writer),
            FileIOResult::SUCCESS);
  write_random(writer, 0, 20 * MiB);
  FileIO::unref(&writer, FileIO::NO_LOCK);  // the last writer: the change event follows
  ASSERT_TRUE(pump_until([&] { return transfer(own(1)) != nullptr; }));
  EXPECT_EQ(states_of(transfer(own(1))), std::vector<ChunkState>(3, ChunkState::READY_TO_HASH));
  EXPECT_EQ(stored(own(1)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), 20 * MiB));

  TransfersManager::destroy();
  global::transfers.clear();
  LogCapture capture;
  ASSERT_TRUE(TransfersManager::init(&timers));
  const std::vector<std::string> lines = capture.messages(spdlog::level::info);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[transfers] blob:draft-local-00000000000001 (just frozen: false)"),
            lines.end());
  ASSERT_NE(transfer(own(1)), nullptr);
  EXPECT_EQ(states_of(transfer(own(1))), std::vector<ChunkState>(3, ChunkState::READY_TO_HASH));
  EXPECT_EQ(stored(own(1)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), 20 * MiB));
}

// Files closed one after another: the changes that come within the gap
// after the last ones were handled wait for its end and are handled
// together, the first one of a quiet spell at once.
TEST_F(TransfersManagerTest, CacheFileChangesWithinTheGapAreHandledTogether) {
  static int64_t now_ms = 1700000000000;
  upload_pipeline::uploader_clock = [] { return now_ms; };
  TransfersManager::cache_changes_gap_ms = TransfersManager::CACHE_CHANGES_GAP_MS;
  const uint64_t size = 5000;
  for (uint64_t n : {2, 3, 4}) checkout.put_draft(own(n), as_draft(make_draft(0, BlobDraft::FLAG_LOCAL, {})));
  ASSERT_TRUE(TransfersManager::init(&timers));
  auto close_written = [&](uint64_t n) {
    CacheFileRef writer;
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, own(n), BLOB_NONE, CacheFileRef{}, 0, &writer),
              FileIOResult::SUCCESS);
    write_random(writer, size, size);
    FileIO::unref(&writer, FileIO::NO_LOCK);
  };
  // The change rewrites the draft with the file's size.
  auto is_rewritten = [&](uint64_t n) { return stored(own(n)).second == size; };

  close_written(2);
  ASSERT_TRUE(pump_until([&] { return is_rewritten(2); }));
  now_ms += 5;
  close_written(3);
  pump_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(is_rewritten(3)) << "waits out the gap";
  close_written(4);
  pump_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(is_rewritten(4));
  ASSERT_TRUE(timers.fire(TransfersManager::CACHE_CHANGES_GAP_MS - 5));
  EXPECT_TRUE(is_rewritten(3));
  EXPECT_TRUE(is_rewritten(4));
  upload_pipeline::uploader_clock = upload_pipeline::system_clock_ms;
}

}  // namespace
}  // namespace transfers_test

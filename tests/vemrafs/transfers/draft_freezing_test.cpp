// Freezing uploaded drafts after their grace delay, and the cleanup of the
// transfer set.
#include "vemrafs/transfers/draft_freezing.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/os/deferred_fsync.h"
#include "support/log_capture.h"
#include "upload_fixture.h"
#include "vemrafs/transfers/transfers_sorted.h"

namespace transfers_test {
namespace {

class DraftFreezingTest : public UploadTest {
 protected:
  DraftFreezingTest() : UploadTest(TreeFixture().file("a.bin", own(1)).file("b.bin", own(2))) {}

  void SetUp() override {
    UploadTest::SetUp();
    ASSERT_TRUE(TransfersManager::init(&timers));
  }

  void add_transfer(const BlobId& id, uint64_t size, ChunkState state, BlobTransferState::Status status) {
    Allocator allocator;
    std::vector<ChunkState> states(BlobDraft::num_chunks(size), state);
    BlobTransferState* record =
        BlobTransferState::build(&allocator, id, kDrive, status, true, false,
                                 ConstArray<ChunkState>(states.size(), states.data()), str("x"), nullptr, size);
    global::transfers.store(record);
    invalidate_transfers_sorted();
  }

  // An uploaded draft of size bytes with its cache file, queued for
  // freezing at now.
  void put_uploaded(const BlobId& id, uint64_t size) {
    put_file(id, pattern(size, 3), BlobDraft::FLAG_LOCAL, {{0, 0x31, true}});
    add_transfer(id, size, ChunkState::UPLOAD_DONE, BlobTransferState::SYNCED);
    EXPECT_TRUE(transfers_manager_tick(nullptr));
  }

  UploadPipelineState& pipeline = upload_pipeline::state();
};

TEST_F(DraftFreezingTest, ADueDraftIsFrozenUnlessAWriterHoldsItOrItChangedSinceQueued) {
  put_uploaded(own(1), 5000);
  put_uploaded(own(2), 6000);
  put_uploaded(own(3), 7000);
  ASSERT_EQ(pipeline.freezing_queue.size(), 3u);

  // Not due yet: nothing happens.
  freeze_due_drafts();
  EXPECT_EQ(pipeline.freezing_queue.size(), 3u);
  EXPECT_EQ(stored(own(1)).first, BlobDraft::FLAG_LOCAL);

  // own(2) has a writer at the due time; own(3) was written after it was
  // queued (its change event not handled yet).
  CacheFileRef writer;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, own(3), &writer), FileIOResult::SUCCESS);
  ASSERT_TRUE(FileIO::try_reacquire_mutable(&writer));
  write_random(writer, 0, 100);
  FileIO::unref(&writer, FileIO::NO_LOCK);
  CacheFileRef held;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, own(2), &held), FileIOResult::SUCCESS);
  ASSERT_TRUE(FileIO::try_reacquire_mutable(&held));

  OriginRecorder origins;
  test_now_ms += upload_pipeline::FREEZE_DELAY_MS;
  freeze_due_drafts();
  EXPECT_EQ(stored(own(1)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  std::vector<uint64_t> frozen = checkout.draft(own(1));
  EXPECT_TRUE(BlobDraft::is_chunk_uploaded(as_draft(frozen), 0)) << "the uploaded bit stays";
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(as_draft(frozen), 0), chunk_id(0x31)));
  EXPECT_EQ(stored(own(2)).first, BlobDraft::FLAG_LOCAL) << "a writer holds it";
  EXPECT_EQ(stored(own(3)).first, BlobDraft::FLAG_LOCAL) << "written since it was queued";
  ASSERT_EQ(pipeline.freezing_queue.size(), 1u) << "only the entry with a writer waits";
  EXPECT_TRUE(BlobId::equal(pipeline.freezing_queue[0].blob_id, own(2)));
  EXPECT_TRUE(TransfersManager::freeze_timer_armed());
  EXPECT_EQ(OriginRecorder::seen(), std::vector<uint8_t>{Origin::TRANSFERS_MANAGER});

  FileIO::unref(&held, FileIO::NO_LOCK);
}

// A draft waiting for its freeze is left out of what the passes walk (a
// pass costs what is under way, not the seconds' worth of uploaded files
// that wait), and comes back whenever the wait ends without a freeze: a
// write takes it out of the queue, it changed by the due time, or its
// record was stored anew meanwhile. A frozen draft stays out.
TEST_F(DraftFreezingTest, AWaitingDraftIsLeftOutOfThePassesUntilItsWaitEndsWithoutAFreeze) {
  const auto walked = [](const BlobId& id) {
    std::vector<const BlobTransferState*> states = transfers_in_sorted_order();
    return std::any_of(states.begin(), states.end(),
                       [&](const BlobTransferState* s) { return BlobId::equal(s->blob_id, id); });
  };
  put_uploaded(own(1), 5000);
  put_uploaded(own(2), 6000);
  put_uploaded(own(3), 7000);
  ASSERT_EQ(pipeline.freezing_queue.size(), 3u);
  for (int i = 1; i <= 3; i++) EXPECT_FALSE(walked(own(i))) << "own(" << i << ") waits";
  EXPECT_FALSE(transfers_manager_tick(nullptr)) << "a pass finds nothing to do";
  EXPECT_EQ(pipeline.freezing_queue.size(), 3u);

  // A new record of a waiting draft: walked again until the next pass,
  // which finds it waiting and sets it aside again (not queued twice).
  Allocator allocator;
  const std::vector<ChunkState> done(1, ChunkState::UPLOAD_DONE);
  global::transfers.store(BlobTransferState::build(&allocator, own(1), kDrive, BlobTransferState::SYNCED, true, false,
                                                   ConstArray<ChunkState>(done.size(), done.data()), str("x"),
                                                   nullptr, 5000));
  EXPECT_TRUE(walked(own(1)));
  transfers_manager_tick(nullptr);
  EXPECT_FALSE(walked(own(1)));
  EXPECT_EQ(pipeline.freezing_queue.size(), 3u);

  // A writer takes the draft out of the queue (the cache-file change of an
  // open for writing): walked again, and queued again by the next pass.
  transfers_stages::freezing_queue_remove(own(2));
  EXPECT_EQ(pipeline.freezing_queue.size(), 2u);
  EXPECT_TRUE(walked(own(2)));
  EXPECT_TRUE(transfers_manager_tick(nullptr));
  EXPECT_EQ(pipeline.freezing_queue.size(), 3u);
  EXPECT_FALSE(walked(own(2)));

  // own(3) is written after it was queued (its change event not handled
  // yet): not frozen at the due time, so walked again and queued anew.
  CacheFileRef writer;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, own(3), &writer), FileIOResult::SUCCESS);
  ASSERT_TRUE(FileIO::try_reacquire_mutable(&writer));
  write_random(writer, 0, 100);
  FileIO::unref(&writer, FileIO::NO_LOCK);
  test_now_ms += upload_pipeline::FREEZE_DELAY_MS;
  freeze_due_drafts();
  EXPECT_EQ(stored(own(1)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_EQ(stored(own(2)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_EQ(stored(own(3)).first, BlobDraft::FLAG_LOCAL);
  EXPECT_FALSE(walked(own(1))) << "frozen: fixed until stored anew";
  EXPECT_FALSE(walked(own(2)));
  EXPECT_TRUE(walked(own(3)));
  EXPECT_TRUE(transfers_manager_tick(nullptr));
  ASSERT_EQ(pipeline.freezing_queue.size(), 1u);
  EXPECT_FALSE(walked(own(3)));

  // Due again: it freezes, and does not come back.
  test_now_ms += upload_pipeline::FREEZE_DELAY_MS;
  freeze_due_drafts();
  EXPECT_EQ(stored(own(3)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_TRUE(pipeline.freezing_queue.empty());
  EXPECT_FALSE(transfers_manager_tick(nullptr));
  for (int i = 1; i <= 3; i++) EXPECT_FALSE(walked(own(i))) << "own(" << i << ")";
}

// The drafts due in one timer run freeze in one commit (LMDB's own count of
// write transactions), not one each.
TEST_F(DraftFreezingTest, TheDraftsDueInOneRunFreezeInOneCommit) {
  put_uploaded(own(1), 5000);
  put_uploaded(own(2), 6000);
  ASSERT_EQ(pipeline.freezing_queue.size(), 2u);
  const auto last_txnid = [] {
    MDB_envinfo info;
    EXPECT_EQ(mdb_env_info(global::db->env, &info), 0);
    return info.me_last_txnid;
  };
  test_now_ms += upload_pipeline::FREEZE_DELAY_MS;
  const size_t before = last_txnid();
  freeze_due_drafts();
  EXPECT_EQ(last_txnid(), before + 1);
  EXPECT_EQ(stored(own(1)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_EQ(stored(own(2)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_TRUE(pipeline.freezing_queue.empty());

  // A run with nothing to freeze writes nothing.
  freeze_due_drafts();
  EXPECT_EQ(last_txnid(), before + 1);
}

// Uploaded small files come due for freezing a few milliseconds apart: the
// freeze timer, left to run as a real clock would, freezes those due close
// together in one commit, not one each, and no draft before its time.
TEST_F(DraftFreezingTest, DraftsComingDueCloseTogetherFreezeInOneCommit) {
  const auto last_txnid = [] {
    MDB_envinfo info;
    EXPECT_EQ(mdb_env_info(global::db->env, &info), 0);
    return info.me_last_txnid;
  };
  // The first draft's queueing arms the timer.
  int64_t armed_at = test_now_ms;
  for (int i = 1; i <= 4; i++) {
    if (i > 1) test_now_ms += TransfersManager::FREEZE_BATCH_MS / 4;
    put_uploaded(own(i), 5000 + i);
  }
  ASSERT_EQ(pipeline.freezing_queue.size(), 4u);
  const int64_t first_due = armed_at + upload_pipeline::FREEZE_DELAY_MS;
  const size_t before = last_txnid();
  // The clock runs to the end of the earliest wait (the freeze timer's),
  // and that timer fires.
  for (int runs = 0; !pipeline.freezing_queue.empty() && runs < 10; runs++) {
    ASSERT_TRUE(TransfersManager::freeze_timer_armed());
    const std::vector<int64_t> waits = timers.waiting();
    const int64_t wait = *std::min_element(waits.begin(), waits.end());
    test_now_ms = armed_at + wait;
    ASSERT_GE(test_now_ms, first_due) << "a freeze before its time";
    ASSERT_TRUE(timers.fire(wait));
    armed_at = test_now_ms;
  }
  EXPECT_EQ(last_txnid(), before + 1) << "one commit for the four";
  for (int i = 1; i <= 4; i++) EXPECT_EQ(stored(own(i)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_TRUE(pipeline.freezing_queue.empty());
}

// A frozen draft's bytes are on the disk before its record: an open cache
// file is flushed with the freeze (its data and meta handed to the syncs
// that precede the next database sync); a closed one is not opened again,
// since its last close did that already.
TEST_F(DraftFreezingTest, AFreezeFlushesAnOpenCacheFileAndLeavesAClosedOneAlone) {
  put_uploaded(own(1), 5000);
  put_uploaded(own(2), 6000);
  // Closed for good: no longer kept open for a reader after their writes.
  FileIO::keep_after_last_writer(0, 0);
  CacheFileRef reader;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, own(2), &reader), FileIOResult::SUCCESS);
  DeferredFsync::set_enabled(true);
  DeferredFsync::sync_all();
  test_now_ms += upload_pipeline::FREEZE_DELAY_MS;
  freeze_due_drafts();
  const size_t deferred = DeferredFsync::pending();
  DeferredFsync::sync_all();
  DeferredFsync::set_enabled(false);
  EXPECT_EQ(stored(own(1)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_EQ(stored(own(2)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_EQ(deferred, 2u) << "the open file's data and meta, nothing of the closed one";
  CacheFileRef probe;
  EXPECT_NE(FileIO::open_if_already_open(FileIO::NO_LOCK, own(1), &probe), FileIOResult::SUCCESS);
  FileIO::unref(&probe, FileIO::NO_LOCK);
  FileIO::unref(&reader, FileIO::NO_LOCK);
}

TEST_F(DraftFreezingTest, AHeldDraftIsFrozenOnceItsWriterLeaves) {
  const std::string content = pattern(6000, 3);
  put_uploaded(own(2), content.size());
  CacheFileRef held;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, own(2), &held), FileIOResult::SUCCESS);
  ASSERT_TRUE(FileIO::try_reacquire_mutable(&held));
  test_now_ms += upload_pipeline::FREEZE_DELAY_MS;
  freeze_due_drafts();
  EXPECT_EQ(stored(own(2)).first, BlobDraft::FLAG_LOCAL);
  const int64_t first_due = test_now_ms;

  // Taking and letting go of the file drops the entry and marks the chunk
  // written; the passes that follow hash and upload it again and queue the
  // draft anew, due 3 s after that.
  FileIO::unref(&held, FileIO::NO_LOCK);
  auto queued_again = [&] {
    for (const PendingFreeze& p : pipeline.freezing_queue) {
      if (BlobId::equal(p.blob_id, own(2))) return p.freeze_at_ms > first_due && all_chunks_in(own(2), ChunkState::UPLOAD_DONE);
    }
    return false;
  };
  ASSERT_TRUE(pump_until(queued_again));
  EXPECT_TRUE(server_holds_chunk(content));
  freeze_due_drafts();
  EXPECT_EQ(stored(own(2)).first, BlobDraft::FLAG_LOCAL) << "not due yet";
  test_now_ms += upload_pipeline::FREEZE_DELAY_MS;
  freeze_due_drafts();
  EXPECT_EQ(stored(own(2)).first, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_TRUE(pipeline.freezing_queue.empty());
}

TEST_F(DraftFreezingTest, TheCleanupRemovesParksAndRetriesByTheFirstRuleThatApplies) {
  struct Case {
    const char* what;
    BlobId id;
    BlobTransferState::Status status;
    int64_t finished_ago_ms;
    uint64_t hash_failures;
    bool unlinked;
    bool kept;
    BlobTransferState::Status status_after;
  };
  const Case cases[] = {
      {"finished, old, unreferenced", own(60), BlobTransferState::FINISHED, 20001, 0, false, false,
       BlobTransferState::FINISHED},
      {"finished, young", own(61), BlobTransferState::FINISHED, 19000, 0, false, true, BlobTransferState::FINISHED},
      {"finished, old, in the drive's tree", own(1), BlobTransferState::FINISHED, 10000000, 0, false, true,
       BlobTransferState::FINISHED},
      {"ten hash failures", own(62), BlobTransferState::SYNCED, 0, 10, false, true,
       BlobTransferState::ERR_CACHE_FILE},
      {"unlinked", own(63), BlobTransferState::SYNCED, 0, 0, true, false, BlobTransferState::SYNCED},
      {"parked, retried", own(64), BlobTransferState::ERR_CACHE_FILE, 0, 3, false, true, BlobTransferState::SYNCED},
  };
  global::transfers.clear();
  for (const Case& c : cases) {
    add_transfer(c.id, 100, ChunkState::UPLOAD_DONE, c.status);
    BlobTransferState* t = global::transfers.at(c.id).get();
    t->time_finished = c.finished_ago_ms != 0 ? test_now_ms - c.finished_ago_ms : 0;
    t->hash_failures = c.hash_failures;
    t->is_unlinked = c.unlinked;
  }
  LogCapture capture(upload_pipeline::logger());
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  EXPECT_TRUE(cleanup_transfers_set(txn));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BlobTransferState* t = transfer(c.id);
    ASSERT_EQ(t != nullptr, c.kept);
    if (t != nullptr) EXPECT_EQ(t->status, c.status_after);
  }
  // Parked for good only once.
  cleanup_transfers_set(txn);
  DriveDB::txn_abort(&txn);
  int parked = 0;
  for (const std::string& m : capture.messages()) parked += m.rfind("Hashing failed 10 times on blob id:", 0) == 0;
  EXPECT_EQ(parked, 1);
}

// The pass walks the whole set for its cleanup at most once an interval:
// a burst of small files runs a hundred passes a second over thousands of
// transfers. Unlinked transfers show whether a pass walked the set.
TEST_F(DraftFreezingTest, PassesWalkTheSetForTheCleanupOnceAnInterval) {
  global::transfers.clear();
  auto unlink_one = [&](const BlobId& id) {
    add_transfer(id, 100, ChunkState::UPLOAD_DONE, BlobTransferState::SYNCED);
    global::transfers.at(id)->is_unlinked = 1;
  };
  struct Step {
    const char* what;
    int64_t advance_ms;
    bool asked;  // by an inode-change run that marked transfers unlinked
    bool walked;
  };
  const Step steps[] = {
      {"first pass after the install", 0, false, true},
      {"same time", 0, false, false},
      {"just before the interval", CLEANUP_WALK_INTERVAL_MS - 1, false, false},
      {"at the interval", 1, false, true},
      {"clock went back", -5 * CLEANUP_WALK_INTERVAL_MS, false, true},
      {"right after that", 10, false, false},
      {"asked for, right after that", 10, true, true},
      {"and once only", 10, false, false},
  };
  int n = 70;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const BlobId id = own(n++);
    unlink_one(id);
    test_now_ms += step.advance_ms;
    if (step.asked) cleanup_walk_at_next_pass();
    transfers_manager_tick(nullptr);
    EXPECT_EQ(transfer(id) == nullptr, step.walked);
  }
  // What the skipped passes left goes with the next walk.
  test_now_ms += CLEANUP_WALK_INTERVAL_MS;
  transfers_manager_tick(nullptr);
  EXPECT_TRUE(global::transfers.empty());
  // The cleanup timer walks whatever the passes last did.
  const BlobId late = own(n++);
  unlink_one(late);
  transfers_stages::cleanup();
  EXPECT_EQ(transfer(late), nullptr);
}

}  // namespace
}  // namespace transfers_test

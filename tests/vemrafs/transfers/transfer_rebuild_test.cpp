// The transfer set rebuilt at start from the inodes, the stored drafts and
// the cache files; the initial chunk states; and the chunk states that
// cache file change events produce.
#include "vemrafs/transfers/transfer_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/db/drive_db_iterators.h"
#include "common/logging.h"
#include "support/log_capture.h"
#include "support/transfer_fixture.h"
#include "transfers_fixture.h"
#include "vemrafs/transfers/drafts_without_upload.h"
#include "vemrafs/transfers/hasher_thread.h"
#include "vemrafs/transfers/transfers_manager.h"
#include "vemrafs/transfers/upload_requests.h"

namespace transfers_test {
namespace {

using CS = ChunkState;

// ---- Initial chunk states ----------------------------------------------------

TEST(InitChunkStatesTest, FromTheDraftsFlagsUploadedBitsAndHashes) {
  const std::vector<ChunkSpec> chunks = {{0, 1, true}, {1, 2, false}};  // chunk 2 unhashed
  struct Case {
    const char* name;
    uint8_t flags;
    bool just_frozen;
    std::vector<ChunkState> expected;
  };
  const Case cases[] = {
      {"unfrozen", BlobDraft::FLAG_LOCAL, false, {CS::READY_TO_HASH, CS::READY_TO_HASH, CS::READY_TO_HASH}},
      {"frozen", BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN, false,
       {CS::UPLOAD_DONE, CS::READY_TO_PRESIGN, CS::READY_TO_HASH}},
      {"just frozen", BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN, true,
       {CS::UPLOAD_DONE, CS::READY_TO_HASH, CS::READY_TO_HASH}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> draft = make_draft(17 * MiB, c.flags, chunks);
    Allocator allocator;
    Array<ChunkState> states = init_chunk_states(&allocator, as_draft(draft), c.just_frozen);
    EXPECT_EQ(std::vector<ChunkState>(states.data, states.data + states.size), c.expected);
  }

  // A finished draft has none.
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(3);
  builder.set_flags(BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
  builder.set_finished_blob_id(BlobId::create(0, 3, machine(0x44)));
  EXPECT_EQ(init_chunk_states(&allocator, builder.finish(), false).size, 0u);
}

TEST(CacheFileChangeEventTextTest, ListsTheWrittenChunks) {
  Allocator allocator;
  auto* bits = static_cast<BitField*>(allocator.alloc(BitField::size_for(3)));
  bits->clear(3);
  (*bits)[0] = true;
  (*bits)[2] = true;
  const CacheFileChangeEvent* event = CacheFileChangeEvent::build(&allocator, BLOB_NONE, 20 * MiB, 1, bits);
  EXPECT_EQ(to_string_view(cache_file_change_event_to_string(&allocator, event)),
            "file_size: 20971520, mutable_ref_count: 1, dirty chunks: { 0, 2 }");
  bits->clear(3);
  event = CacheFileChangeEvent::build(&allocator, BLOB_NONE, 5, 0, bits);
  EXPECT_EQ(to_string_view(cache_file_change_event_to_string(&allocator, event)),
            "file_size: 5, mutable_ref_count: 0, dirty chunks: {  }");
}

// ---- Start-up rebuild ---------------------------------------------------------

class RebuildTest : public TransfersTest {
 protected:
  RebuildTest()
      : TransfersTest(TreeFixture()
                          .file("a/same_size.bin", own(1))
                          .file("a/also_same_size.bin", own(1))  // a second inode of the same draft
                          .file("b/emptied.bin", own(2))
                          .file("b/empty.bin", own(3))
                          .file("c/lost_record.bin", own(4))
                          .file("c/no_cache_file.bin", own(5))
                          .file("d/frozen.bin", own(6))
                          .file("d/theirs.bin", BlobId::create(machine(0x22), 7))
                          .file("d/committed.txt", "text")) {}
};

TEST_F(RebuildTest, EachDraftIsKeptRestartedOrParkedByItsCacheFile) {
  // 1: the database size equals the cache file: kept, hashed again.
  checkout.put_draft(own(1), as_draft(make_draft(9 * MiB, BlobDraft::FLAG_LOCAL, {{0, 1, true}, {1, 2, false}})));
  write_cache_file(own(1), 9 * MiB);
  // 2: an empty cache file where the database expects bytes.
  checkout.put_draft(own(2), as_draft(make_draft(5, BlobDraft::FLAG_LOCAL, {})));
  write_cache_file(own(2), 0);
  // 3: an empty draft with an empty cache file.
  checkout.put_draft(own(3), as_draft(make_draft(0, BlobDraft::FLAG_LOCAL, {})));
  write_cache_file(own(3), 0);
  // 4: no draft record, a cache file of 3 MiB.
  write_cache_file(own(4), 3 * MiB);
  // 5: a draft without its cache file.
  checkout.put_draft(own(5), as_draft(make_draft(4, BlobDraft::FLAG_LOCAL, {})));
  // 6: already frozen, chunk 0 hashed: taken as it is.
  checkout.put_draft(own(6), as_draft(make_draft(4, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN, {{0, 3, false}})));
  write_cache_file(own(6), 4);

  LogCapture capture;
  ASSERT_TRUE(rebuild_transfers_set());

  EXPECT_EQ(global::transfers.size(), 7u) << "one per draft";
  const BlobTransferState* same = transfer(own(1));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->status, BlobTransferState::NOT_OPEN);
  EXPECT_EQ(same->drive_number, kDrive);
  EXPECT_EQ(same->is_local, 1);
  EXPECT_EQ(same->is_unlinked, 0);
  EXPECT_EQ(to_string_view(same->path.get()), "a/also_same_size.bin") << "the first inode in ino order";
  EXPECT_EQ(states_of(same), (std::vector<ChunkState>{CS::READY_TO_HASH, CS::READY_TO_HASH}))
      << "bytes written just before a crash may postdate a stored hash or uploaded bit";
  EXPECT_EQ(stored(own(1)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), 9 * MiB))
      << "frozen only once its hashes are known";
  {
    std::vector<uint64_t> bytes = checkout.draft(own(1));
    EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(as_draft(bytes), 1), chunk_id(2))) << "hashes kept";
    EXPECT_TRUE(BlobDraft::is_chunk_uploaded(as_draft(bytes), 0));
  }

  const BlobTransferState* emptied = transfer(own(2));
  ASSERT_NE(emptied, nullptr);
  EXPECT_EQ(emptied->status, BlobTransferState::ERR_CACHE_FILE);
  EXPECT_EQ(emptied->hash_failures, 10u);
  EXPECT_EQ(stored(own(2)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), uint64_t{5})) << "not rewritten";

  const BlobTransferState* empty = transfer(own(3));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->status, BlobTransferState::NOT_OPEN);
  EXPECT_EQ(empty->chunk_states.size, 0u);
  EXPECT_EQ(stored(own(3)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), uint64_t{0}));

  const BlobTransferState* lost = transfer(own(4));
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->status, BlobTransferState::NOT_OPEN);
  EXPECT_EQ(lost->file_size, 3 * MiB);
  EXPECT_EQ(states_of(lost), (std::vector<ChunkState>{CS::READY_TO_HASH}));
  EXPECT_EQ(stored(own(4)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), 3 * MiB)) << "recreated unfrozen";

  const BlobTransferState* no_file = transfer(own(5));
  ASSERT_NE(no_file, nullptr);
  EXPECT_EQ(no_file->status, BlobTransferState::ERR_CACHE_FILE);
  EXPECT_EQ(no_file->hash_failures, 0u) << "the cleanup may retry it";

  const BlobTransferState* frozen = transfer(own(6));
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(states_of(frozen), (std::vector<ChunkState>{CS::READY_TO_PRESIGN}));

  // Another machine's draft is followed: opened on the server again, which
  // brings its chunk states.
  const BlobTransferState* theirs = transfer(BlobId::create(machine(0x22), 7));
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs->is_local, 0);
  EXPECT_EQ(theirs->status, BlobTransferState::NOT_OPEN);
  EXPECT_EQ(theirs->chunk_states.size, 0u);
  EXPECT_EQ(to_string_view(theirs->path.get()), "d/theirs.bin");

  const std::vector<std::string> lines = capture.messages();
  auto logged = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(logged("[transfers] blob:draft-local-" + std::string("00000000000001") + " (just frozen: false)"));
  EXPECT_TRUE(logged("[transfers] blob:draft-local-00000000000002 cache file is empty but DB expects 5 bytes "
                     "(interrupted write?), parking transfer"));
  EXPECT_TRUE(logged("[transfers] blob:draft-local-00000000000004 not found in db, rebuilding from cache file"));
  EXPECT_TRUE(logged("[transfers] blob:draft-local-00000000000004 found on disk differs in file size from DB, "
                     "trusting cache file and rehashing unfrozen..."));
  EXPECT_TRUE(logged("[transfers] blob:draft-local-00000000000005 cache file missing on disk, parking transfer"));

  // Every draft the tree names got its transfer: none is noted.
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  EXPECT_TRUE(drafts_without_upload(txn).empty());
  DriveDB::txn_abort(&txn);
}

TEST_F(RebuildTest, LostRecordAndLostFileParkForGood) {
  // own(4) has neither a record nor a cache file.
  ASSERT_TRUE(rebuild_transfers_set());
  const BlobTransferState* lost = transfer(own(4));
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->status, BlobTransferState::ERR_CACHE_FILE);
  EXPECT_EQ(lost->hash_failures, 10u);
}

TEST_F(RebuildTest, UnopenableInodeCursorMakesInitFailAndCreateNothing) {
  CountingTimers timers;
  LogCapture capture(create_logger("transfers"));
  const MDB_dbi inodes = global::db->dbi_inodes;
  global::db->dbi_inodes = 977;  // no such table handle
  const bool started = TransfersManager::init(&timers);
  global::db->dbi_inodes = inodes;
  EXPECT_FALSE(started);
  EXPECT_TRUE(global::transfers.empty());
  EXPECT_EQ(timers.created, 0);
  EXPECT_EQ(HasherThread::status(), HasherThread::STOPPED);
  EXPECT_EQ(capture.messages(spdlog::level::critical), std::vector<std::string>{"couldn't open iterator over inodes"});
  TransfersManager::destroy();  // harmless after a failed init
}

// A damaged inode record is skipped and counted; the drafts after it in
// the table still get their transfers.
class RebuildPastDamageTest : public TransfersTest {
 protected:
  RebuildPastDamageTest()
      : TransfersTest(TreeFixture().file("one.bin", own(1)).file("two.bin", own(2)).file("three.bin", own(3))) {}
};

TEST_F(RebuildPastDamageTest, AMalformedInodeIsSkippedAndCounted) {
  std::vector<BlobId> drafts = {own(1), own(2), own(3)};
  for (const BlobId& id : drafts) {
    checkout.put_draft(id, as_draft(make_draft(4, BlobDraft::FLAG_LOCAL, {})));
    write_cache_file(id, 4);
  }
  // The files' inodes in table order; the middle one is damaged.
  std::vector<uint64_t> order;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    Allocator copies;
    DriveDBIterator<DriveDBINodesIterator, uint64_t, INode> inodes;
    ASSERT_TRUE(inodes.open(txn, &copies));
    uint64_t ino = 0;
    const INode* inode = nullptr;
    while (inodes.next(&ino, &inode) && inode != nullptr) {
      for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
        if (checkout.ino(name) == ino) order.push_back(ino);
      }
    }
    inodes.done();
    DriveDB::txn_abort(&txn);
  }
  ASSERT_EQ(order.size(), 3u);
  const uint64_t damaged = order[1];
  BlobId damaged_blob = checkout.file_blob(damaged);
  {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
    uint8_t garbage[24];
    std::memset(garbage, 0xEE, sizeof garbage);
    uint64_t key = damaged;
    MDB_val k{sizeof key, &key};
    MDB_val v{sizeof garbage, garbage};
    DriveDB::note_write();
    ASSERT_EQ(mdb_put(txn.txn, global::db->dbi_inodes, &k, &v, 0), 0);
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  LogCapture capture(create_logger("transfers"));
  ASSERT_TRUE(rebuild_transfers_set());
  for (const BlobId& id : drafts) {
    if (BlobId::equal(id, damaged_blob)) {
      EXPECT_EQ(transfer(id), nullptr) << "the damaged inode names no draft";
    } else {
      EXPECT_NE(transfer(id), nullptr) << "a draft on either side of the damage";
    }
  }
  EXPECT_EQ(capture.messages(spdlog::level::err),
            std::vector<std::string>{"1 malformed inode records skipped during transfers scan"});

  // The tree still names the damaged file's draft, which nothing will
  // upload: it is found from its references, for status to count. Its
  // drive and path cannot be read.
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  std::vector<DraftWithoutUpload> lost = drafts_without_upload(txn);
  DriveDB::txn_abort(&txn);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(BlobId::equal(lost[0].blob, damaged_blob));
  EXPECT_EQ(lost[0].drive_number, DRIVE_NOT_KNOWN);
  EXPECT_EQ(lost[0].path, "");
  EXPECT_EQ(capture.messages(spdlog::level::warn),
            std::vector<std::string>{"blob:" + upload_pipeline::blob_text(damaged_blob) +
                                     " is named by the tree but has no transfer: it will not be uploaded"});
}

// ---- Cache file changes ---------------------------------------------------------

class CacheFileChangeTest : public TransfersTest {
 protected:
  CacheFileChangeTest() : TransfersTest(TreeFixture().file("docs/report.bin", own(1))) {}

  // An event for own(1): size, writers, and the chunks written (bit per
  // chunk of the size). The pass it asks for runs before change returns,
  // as after a turn of the main loop.
  void change(uint64_t size, int writers, const std::vector<int>& written) {
    change_in_this_turn(size, writers, written);
    ASSERT_TRUE(pump_until([] { return !TransfersManager::pipeline_pass_requested(); }));
  }
  // The same, the requested pass left waiting on the loop.
  void change_in_this_turn(uint64_t size, int writers, const std::vector<int>& written) {
    Allocator allocator;
    const uint32_t count = static_cast<uint32_t>(BlobDraft::num_chunks(size));
    auto* bits = static_cast<BitField*>(allocator.alloc(BitField::size_for(count)));
    bits->clear(count);
    for (int i : written) (*bits)[i] = true;
    on_cache_file_changed(CacheFileChangeEvent::build(&allocator, own(1), size, writers, bits));
  }
  std::vector<ChunkState> states() { return transfer(own(1)) ? states_of(transfer(own(1))) : std::vector<ChunkState>{}; }

  StageProbes probes;
};

TEST_F(CacheFileChangeTest, WriterKeepsRewrittenAndLastChunksDirtyUntilItLeaves) {
  checkout.put_draft(own(1), as_draft(make_draft(0, BlobDraft::FLAG_LOCAL, {})));
  OriginRecorder origins;

  // The first pause of the writers creates the transfer.
  change(5 * MiB, 0, {0});
  ASSERT_NE(transfer(own(1)), nullptr) << "created for the draft";
  EXPECT_EQ(to_string_view(transfer(own(1))->path.get()), "docs/report.bin");
  EXPECT_EQ(transfer(own(1))->status, BlobTransferState::NOT_OPEN);
  EXPECT_EQ(states(), std::vector<ChunkState>{CS::READY_TO_HASH});
  EXPECT_TRUE(StageProbes::freezes_removed.empty());
  EXPECT_EQ(StageProbes::passes, 1);
  EXPECT_EQ(OriginRecorder::seen(), std::vector<uint8_t>{Origin::TRANSFERS_MANAGER});

  // The file grew to three chunks, 0 and 1 written, the writer still there:
  // the rewritten chunks and the last one are dirty.
  change(17 * MiB, 1, {0, 1});
  EXPECT_EQ(states(), (std::vector<ChunkState>{CS::DIRTY, CS::DIRTY, CS::DIRTY}));
  EXPECT_EQ(StageProbes::freezes_removed.size(), 1u) << "a writer drops the pending freeze";

  // The writer left; nothing new was written.
  change(17 * MiB, 0, {});
  EXPECT_EQ(states(), (std::vector<ChunkState>{CS::READY_TO_HASH, CS::READY_TO_HASH, CS::READY_TO_HASH}));
  EXPECT_EQ(StageProbes::freezes_removed.size(), 1u);
  EXPECT_EQ(stored(own(1)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), 17 * MiB));

  // The same again changes nothing and announces nothing.
  change(17 * MiB, 0, {});
  EXPECT_EQ(OriginRecorder::seen().size(), 3u);
  EXPECT_EQ(StageProbes::passes, 3);
}

// Changes handled in one turn of the main loop ask for one pass between
// them, run after the turn; a change of a later turn gets a pass of its own.
TEST_F(CacheFileChangeTest, ChangesOfOneLoopTurnShareOnePass) {
  checkout.put_draft(own(1), as_draft(make_draft(0, BlobDraft::FLAG_LOCAL, {})));
  OriginRecorder origins;
  change_in_this_turn(5 * MiB, 1, {0});
  change_in_this_turn(17 * MiB, 1, {0, 1});
  change_in_this_turn(17 * MiB, 0, {});
  EXPECT_EQ(states(), (std::vector<ChunkState>{CS::READY_TO_HASH, CS::READY_TO_HASH, CS::READY_TO_HASH}));
  EXPECT_EQ(OriginRecorder::seen().size(), 3u) << "each change is announced at once";
  EXPECT_EQ(StageProbes::passes, 0) << "the pass waits for the end of the turn";
  EXPECT_TRUE(TransfersManager::pipeline_pass_requested());

  ASSERT_TRUE(pump_until([] { return !TransfersManager::pipeline_pass_requested(); }));
  EXPECT_EQ(StageProbes::passes, 1);
  pump_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(StageProbes::passes, 1) << "one pass for the three";

  change(17 * MiB, 1, {1});
  EXPECT_EQ(states()[1], CS::DIRTY);
  EXPECT_EQ(StageProbes::passes, 2) << "a later turn has its own";
}

// The changes of one turn of the loop (a burst of closes) are stored
// together: the drafts of distinct blobs in one transaction, a blob changed
// again in the next one, which builds on what the first change stored and
// created; then one announcement and one pass for all of them.
class CacheFileChangeBurstTest : public TransfersTest {
 protected:
  CacheFileChangeBurstTest() : TransfersTest(TreeFixture().file("a.bin", own(1)).file("b.bin", own(2))) {}
  static uint64_t last_txnid() {
    MDB_envinfo info;
    EXPECT_EQ(mdb_env_info(global::db->env, &info), 0);
    return info.me_last_txnid;
  }
  const CacheFileChangeEvent* event(const BlobId& blob, uint64_t size, int writers, const std::vector<int>& written) {
    const uint32_t count = static_cast<uint32_t>(BlobDraft::num_chunks(size));
    auto* bits = static_cast<BitField*>(allocator.alloc(BitField::size_for(count)));
    bits->clear(count);
    for (int i : written) (*bits)[i] = true;
    return CacheFileChangeEvent::build(&allocator, blob, size, writers, bits);
  }

  Allocator allocator;
  StageProbes probes;
};

TEST_F(CacheFileChangeBurstTest, DistinctBlobsShareATransactionARepeatedOneTakesTheNext) {
  for (uint64_t n : {1, 2}) checkout.put_draft(own(n), as_draft(make_draft(0, BlobDraft::FLAG_LOCAL, {})));
  OriginRecorder origins;
  const CacheFileChangeEvent* burst[] = {event(own(1), 5 * MiB, 1, {0}), event(own(2), 5, 0, {0}),
                                         event(own(1), 17 * MiB, 0, {0, 1})};
  const uint64_t before = last_txnid();
  on_cache_file_changes({3, burst});

  EXPECT_EQ(last_txnid(), before + 2);
  ASSERT_NE(transfer(own(1)), nullptr);
  ASSERT_NE(transfer(own(2)), nullptr);
  EXPECT_EQ(states_of(transfer(own(1))), std::vector<ChunkState>(3, CS::READY_TO_HASH))
      << "the second change of the blob met the transfer the first made";
  EXPECT_EQ(states_of(transfer(own(2))), std::vector<ChunkState>{CS::READY_TO_HASH});
  EXPECT_EQ(stored(own(1)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), 17 * MiB));
  EXPECT_EQ(stored(own(2)), std::make_pair(uint8_t(BlobDraft::FLAG_LOCAL), uint64_t{5}));
  ASSERT_EQ(StageProbes::freezes_removed.size(), 1u) << "the change with a writer";
  EXPECT_TRUE(BlobId::equal(StageProbes::freezes_removed[0], own(1)));
  EXPECT_EQ(OriginRecorder::seen(), std::vector<uint8_t>{Origin::TRANSFERS_MANAGER});
  ASSERT_TRUE(pump_until([] { return !TransfersManager::pipeline_pass_requested(); }));
  EXPECT_EQ(StageProbes::passes, 1);

  // A burst whose drafts are all stale writes nothing and announces nothing.
  checkout.put_draft(own(2), as_draft(make_draft(5, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN, {})));
  const uint64_t quiet = last_txnid();
  const CacheFileChangeEvent* stale[] = {event(own(2), 5, 0, {0})};
  on_cache_file_changes({1, stale});
  EXPECT_EQ(last_txnid(), quiet);
  EXPECT_EQ(OriginRecorder::seen().size(), 1u);
}

TEST_F(CacheFileChangeTest, RewrittenChunksLoseTheirHashesAndShrinkingDropsStates) {
  checkout.put_draft(own(1),
                     as_draft(make_draft(17 * MiB, BlobDraft::FLAG_LOCAL, {{0, 1, true}, {1, 2, true}, {2, 3, false}})));
  // Chunk 0 uploaded, 1 uploaded, 2 waiting: as the pipeline left them.
  transfer_fixture::put_local_transfer(own(1), kDrive, "docs/report.bin", 17 * MiB);
  transfer_fixture::set_chunk_states(own(1), {CS::UPLOAD_DONE, CS::UPLOAD_DONE, CS::READY_TO_PRESIGN}, 17 * MiB);

  // The file shrank to one and a half chunks; chunk 1 was rewritten.
  change(12 * MiB, 0, {1});
  EXPECT_EQ(states(), (std::vector<ChunkState>{CS::UPLOAD_DONE, CS::READY_TO_HASH}));
  EXPECT_EQ(transfer(own(1))->file_size, 12 * MiB);
  std::vector<uint64_t> bytes = checkout.draft(own(1));
  const BlobDraft* draft = as_draft(bytes);
  EXPECT_EQ(draft->file_size, 12 * MiB);
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(draft, 0), chunk_id(1)));
  EXPECT_TRUE(BlobDraft::is_chunk_uploaded(draft, 0)) << "the transfer shows it done";
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(draft, 1), CHUNK_NONE)) << "rewritten";
}

TEST_F(CacheFileChangeTest, FrozenFinishedAndMissingDraftsChangeNothing) {
  LogCapture capture(create_logger("transfers"));
  OriginRecorder origins;
  change(5, 1, {0});  // no draft at all
  checkout.put_draft(own(1), as_draft(make_draft(5, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN, {})));
  change(5, 1, {0});
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(5);
  builder.set_flags(BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
  builder.set_finished_blob_id(BlobId::create(0, 5, machine(0x44)));
  checkout.put_draft(own(1), builder.finish());
  change(5, 1, {0});

  EXPECT_TRUE(global::transfers.empty());
  EXPECT_TRUE(OriginRecorder::seen().empty());
  EXPECT_EQ(StageProbes::passes, 0);
  EXPECT_TRUE(StageProbes::freezes_removed.empty());
  const std::vector<std::string> errors = capture.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "blob:draft-local-00000000000001 not found in db");
  const std::vector<std::string> warnings = capture.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  const std::string stale = " discarding stale event -- file_size: 5, mutable_ref_count: 1, dirty chunks: { 0 }";
  EXPECT_EQ(warnings[0], "blob:draft-local-00000000000001 on_cache_file_changed: blob is already frozen," + stale);
  EXPECT_EQ(warnings[1], "blob:draft-local-00000000000001 on_cache_file_changed: blob is already finished," + stale);
}

}  // namespace
}  // namespace transfers_test

// The inode-change timer: transfers added for new draft files, following
// a file to another drive, and transfers whose file went away.
#include "vemrafs/transfers/inode_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "abstract/model/patch_builder.h"
#include "abstract/types/inode.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "support/log_capture.h"
#include "upload_fixture.h"
#include "vemrafs/transfers/transfer_rebuild.h"
#include "vemrafs/transfers/transfers_sorted.h"

namespace transfers_test {
namespace {

constexpr uint32_t kOtherDrive = 2;

class InodeChangesTest : public UploadTest {
 protected:
  InodeChangesTest() : UploadTest(TreeFixture().file("a.bin", own(1)).file("b.bin", own(2))) {}

  void SetUp() override {
    UploadTest::SetUp();
    ASSERT_TRUE(TransfersManager::init(&timers));
    global::transfers.clear();  // each test adds what it needs
  }

  // What an INODES_CHANGE of the inodes does.
  static void inodes_changed(std::vector<unsigned long long> inos) {
    Allocator allocator;
    on_inodes_did_change(EventEmitterINodesChange<INODES_CHANGE>::build_event(&allocator, {inos.size(), inos.data()}));
  }
  bool fire_timer() { return timers.fire(TransfersManager::INODE_CHANGES_DELAY_MS); }

  void add_transfer(const BlobId& id, const std::string& path, uint32_t drive = kDrive) {
    Allocator allocator;
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_flags(BlobDraft::FLAG_LOCAL);
    builder.set_file_size(100);
    add_local_transfer(id, drive, Path::from_c_string(&allocator, path.c_str(), '/'), builder.finish());
  }

  // Applies a local patch of the first drive built by build(builder, root
  // ref); returns the patch's inodes, input by input.
  template <typename Build>
  std::vector<uint64_t> change_locally(Build build) {
    std::vector<uint64_t> inos;
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      PatchBuilder builder(&allocator);
      builder.set_delegate(delegate);
      int root = 0;
      builder.add_object(delegate.root_ino(kDrive), &root);
      build(builder, root);
      Patch patch{};
      EXPECT_EQ(builder.finish_and_derive(&patch), ModelResult::SUCCESS);
      EXPECT_EQ(DriveDB::insert_patch(txn, kDrive, patch), ModelResult::SUCCESS);
      for (const PatchInput& input : patch.inputs) inos.push_back(input.ino);
    }
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
    return inos;
  }

  // Captures the default logger's lines, debug ones included.
  struct DebugLogs {
    DebugLogs() : saved(spdlog::default_logger()->level()) { spdlog::default_logger()->set_level(spdlog::level::trace); }
    ~DebugLogs() { spdlog::default_logger()->set_level(saved); }
    spdlog::level::level_enum saved;
    LogCapture capture;
  };

  std::vector<std::string> transfer_lines(const DebugLogs& logs) {
    std::vector<std::string> lines;
    for (const std::string& m : logs.capture.messages()) {
      if (m.rfind("[transfers]", 0) == 0) lines.push_back(m);
    }
    return lines;
  }
};

TEST_F(InodeChangesTest, ChangesAreLookedAtTogetherAfterTheDelayAndKeptWhenTheWaitIsDropped) {
  put_file(own(1), pattern(100, 1));
  const uint64_t a = checkout.ino("a.bin");
  const uint64_t b = checkout.ino("b.bin");  // its draft is not stored
  StageProbes probes;

  inodes_changed({b});
  inodes_changed({b, a});
  EXPECT_TRUE(TransfersManager::local_patch_timer_armed());
  EXPECT_EQ(std::count(timers.starts.begin(), timers.starts.end(), TransfersManager::INODE_CHANGES_DELAY_MS), 1)
      << "later changes only add inodes";

  // Stopping the manager drops the wait, not the inodes.
  TransfersManager::destroy();
  EXPECT_FALSE(TransfersManager::local_patch_timer_armed());
  ConstArray<unsigned long long> kept = changed_inodes();
  EXPECT_EQ(std::vector<unsigned long long>(kept.begin(), kept.end()),
            (std::vector<unsigned long long>{std::min(a, b), std::max(a, b)}));
  ASSERT_TRUE(TransfersManager::init(&timers));
  global::transfers.clear();

  DebugLogs logs;
  OriginRecorder origins;
  inodes_changed({a});
  ASSERT_TRUE(fire_timer());
  EXPECT_FALSE(TransfersManager::local_patch_timer_armed());
  EXPECT_EQ(changed_inodes().size, 0u);

  const BlobTransferState* added = transfer(own(1));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->status, BlobTransferState::NOT_OPEN);
  EXPECT_TRUE(added->is_local);
  EXPECT_FALSE(added->is_unlinked);
  EXPECT_EQ(added->drive_number, kDrive);
  EXPECT_EQ(added->file_size, 100u);
  EXPECT_EQ(to_string_view(added->path.get()), "a.bin");
  EXPECT_EQ(states_of(added), std::vector<ChunkState>{ChunkState::READY_TO_HASH});
  EXPECT_EQ(transfer(own(2)), nullptr);
  EXPECT_EQ(transfer_lines(logs),
            (std::vector<std::string>{"[transfers] transfer blob:" + upload_pipeline::blob_text(own(1)) +
                                          " added to tree",
                                      "[transfers] blob:" + upload_pipeline::blob_text(own(2)) + " not found in db"}));
  EXPECT_EQ(StageProbes::passes, 1);
  EXPECT_EQ(OriginRecorder::seen(), std::vector<uint8_t>{Origin::TRANSFERS_MANAGER});

  // Nothing new: no pass, no announcement.
  inodes_changed({a});
  ASSERT_TRUE(fire_timer());
  EXPECT_EQ(StageProbes::passes, 1);
  EXPECT_EQ(global::transfers.size(), 1u);
}

TEST_F(InodeChangesTest, AFileOnAnotherDriveMovesItsTransferInsteadOfAddingOne) {
  checkout.add_drive(kOtherDrive, TreeFixture().file("moved.bin", own(1)));
  const uint64_t moved = checkout.ino("moved.bin", kOtherDrive);
  ASSERT_NE(moved, 0u);
  add_transfer(own(1), "a.bin", kDrive + 40);  // a drive the file has left
  StageProbes probes;
  DebugLogs logs;

  inodes_changed({moved});
  ASSERT_TRUE(fire_timer());
  ASSERT_EQ(global::transfers.size(), 1u);
  EXPECT_EQ(transfer(own(1))->drive_number, kOtherDrive);
  EXPECT_FALSE(transfer(own(1))->is_unlinked);
  EXPECT_EQ(transfer_lines(logs),
            std::vector<std::string>{"[transfers] transfer blob:" + upload_pipeline::blob_text(own(1)) +
                                     " drive number updated 2"});
}

// A file that shows a draft another machine is still writing: the draft
// is followed once (a transfer that is not ours, for the drive connection
// to open on the server), and the pipeline leaves it alone.
TEST_F(InodeChangesTest, AFileShowingAnotherMachinesDraftIsFollowedOnce) {
  const BlobId theirs = BlobId::create(machine(0x22), 7);
  checkout.set_blob_locally("b.bin", own(2), theirs);
  const uint64_t b = checkout.ino("b.bin");
  StageProbes probes;
  DebugLogs logs;

  inodes_changed({b});
  ASSERT_TRUE(fire_timer());
  const BlobTransferState* followed = transfer(theirs);
  ASSERT_NE(followed, nullptr);
  EXPECT_FALSE(followed->is_local);
  EXPECT_FALSE(followed->is_unlinked);
  EXPECT_EQ(followed->status, BlobTransferState::NOT_OPEN);
  EXPECT_EQ(followed->drive_number, kDrive);
  EXPECT_EQ(followed->chunk_states.size, 0u) << "the server's copy brings them";
  EXPECT_EQ(to_string_view(followed->path.get()), "b.bin");
  EXPECT_EQ(transfer_lines(logs),
            std::vector<std::string>{"[transfers] following blob:" + upload_pipeline::blob_text(theirs) +
                                     " of another machine"});
  EXPECT_EQ(StageProbes::passes, 1);

  // Once the server's copy is in, the pass starts no work for it.
  Allocator allocator;
  const ChunkState server_states[] = {ChunkState::READY_TO_PRESIGN, ChunkState::DIRTY};
  BlobTransferState* synced = BlobTransferState::build(&allocator, theirs, kDrive, BlobTransferState::SYNCED, false,
                                                       false, {2, server_states}, str("b.bin"), nullptr, 0);
  global::transfers.store(synced);
  invalidate_transfers_sorted();
  inodes_changed({b});
  ASSERT_TRUE(fire_timer());
  EXPECT_EQ(StageProbes::passes, 1) << "nothing new";
  TransfersManager::queue_peer_chunk_request(theirs, 0);
  EXPECT_EQ(states_of(transfer(theirs)), (std::vector<ChunkState>{ChunkState::READY_TO_PRESIGN, ChunkState::DIRTY}));
  EXPECT_TRUE(upload_pipeline::state().presign_chunk_requests.empty());
}

// The file that showed the draft shows another blob now (truncated to
// nothing): no inode of the drive references the draft any more.
TEST_F(InodeChangesTest, ATransferWhoseDraftNoFileShowsIsUnlinkedAndItsPassRemovesIt) {
  add_transfer(own(1), "a.bin");
  add_transfer(own(2), "b.bin");
  const BlobIdAndChunkIdx chunk{own(1), 0};
  UploadPipelineState& pipeline = upload_pipeline::state();
  pipeline.presigned_urls[chunk] = PresignedUrl{"http://example.invalid/put", {}, test_now_ms};
  pipeline.retry_trackers[chunk] = RetryTracker{2, test_now_ms + 10000};
  pipeline.freezing_queue.push_back({own(1), test_now_ms + 3000, test_now_ms, 0});
  // Parked so that the pass that follows starts nothing for b.bin.
  mutable_transfer(own(2))->status = BlobTransferState::ERR_CACHE_FILE;
  mutable_transfer(own(2))->hash_failures = TRANSFER_PARKED_FOR_GOOD;

  checkout.set_blob_locally("a.bin", own(1), BLOB_NONE);
  DebugLogs logs;
  inodes_changed({checkout.ino("a.bin")});
  ASSERT_TRUE(fire_timer());

  EXPECT_EQ(transfer(own(1)), nullptr) << "the pass of the same run removes it";
  EXPECT_NE(transfer(own(2)), nullptr);
  EXPECT_EQ(pipeline.presigned_urls.count(chunk), 0u);
  EXPECT_EQ(pipeline.retry_trackers.count(chunk), 0u);
  EXPECT_TRUE(pipeline.freezing_queue.empty());
  EXPECT_EQ(transfer_lines(logs),
            std::vector<std::string>{"[transfers] blob:" + upload_pipeline::blob_text(own(1)) +
                                     " has no inodes linked, setting state to unlinked"});
}

// A file that only the local patch creates has an inode that is in no
// tree yet (unlinked, no parent); the patch names it, so it is looked at.
TEST_F(InodeChangesTest, AFileOnlyTheLocalPatchCreatesGetsATransfer) {
  put_file(own(5), pattern(200, 5));
  std::vector<uint64_t> inos = change_locally([&](PatchBuilder& builder, int root) {
    int file = 0;
    builder.add_new_object(Object::TYPE_FILE_NODE, &file);
    builder.operation(root).create_entry(str("new.bin"), file);
    builder.operation(file).set_file_blob(BLOB_NONE, own(5));
  });
  ASSERT_EQ(inos.size(), 3u) << "the empty input, the root, the file";
  const uint64_t created = inos[2];
  {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    Allocator allocator;
    const INode* fresh = DriveDB::lookup_inode(txn, created, &allocator);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(INode::flags(fresh) & INode::FLAG_UNLINKED, INode::FLAG_UNLINKED);
    EXPECT_EQ(fresh->parent_ino, 0u);
    DriveDB::txn_abort(&txn);
  }
  StageProbes probes;

  inodes_changed({created});
  ASSERT_TRUE(fire_timer());
  ASSERT_NE(transfer(own(5)), nullptr);
  EXPECT_EQ(to_string_view(transfer(own(5))->path.get()), "new.bin");
  EXPECT_EQ(transfer(own(5))->file_size, 200u);
}

// Many files, each showing a draft of its own, and a second file showing
// the first one's draft: the runs keep one witness inode per linked
// transfer and ask the tree again only about the transfers a change
// concerns. After every run, the transfers marked unlinked are exactly
// those a whole scan of the set finds no inode for.
class InodeChangesIndexTest : public UploadTest {
 protected:
  static constexpr int kFiles = 12;
  static TreeFixture tree() {
    TreeFixture fixture;
    for (int i = 0; i < kFiles; i++) fixture.file(name(i), own(10 + i));
    fixture.file("also.bin", own(10));
    return fixture;
  }
  static std::string name(int i) { return "f" + std::to_string(i) + ".bin"; }

  InodeChangesIndexTest() : UploadTest(tree()) {}

  void SetUp() override {
    UploadTest::SetUp();
    ASSERT_TRUE(TransfersManager::init(&timers));
    global::transfers.clear();
  }

  // A transfer the pass leaves alone: parked for good, so that it stays
  // in the set once unlinked and its flag can be compared.
  void add_parked(const BlobId& id, const std::string& path) {
    Allocator allocator;
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_flags(BlobDraft::FLAG_LOCAL);
    builder.set_file_size(100);
    add_local_transfer(id, kDrive, Path::from_c_string(&allocator, path.c_str(), '/'), builder.finish());
    mutable_transfer(id)->status = BlobTransferState::ERR_CACHE_FILE;
    mutable_transfer(id)->hash_failures = TRANSFER_PARKED_FOR_GOOD;
  }

  // The whole scan: every transfer that is neither finished nor being
  // replaced and whose draft no inode of its drive shows.
  std::set<std::string> unlinked_by_whole_scan() {
    std::set<std::string> unlinked;
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    {
      DriveDBDelegate delegate(txn);
      for (const auto& [id, box] : global::transfers) {
        const BlobTransferState* t = box.get();
        if (t->status == BlobTransferState::FINISHED || t->status == BlobTransferState::REPLACING) continue;
        if (t->is_unlinked || !BlobRelations::exists_in_tree_by_drive(delegate, id, t->drive_number)) {
          unlinked.insert(upload_pipeline::blob_text(id));
        }
      }
    }
    DriveDB::txn_abort(&txn);
    return unlinked;
  }

  // Announces inos, runs the timer and compares the flags with the whole
  // scan made before the run; returns how many transfers the run checked.
  uint64_t run(std::vector<unsigned long long> inos) {
    const std::set<std::string> expected = unlinked_by_whole_scan();
    const uint64_t before = unlinked_checks();
    Allocator allocator;
    on_inodes_did_change(EventEmitterINodesChange<INODES_CHANGE>::build_event(&allocator, {inos.size(), inos.data()}));
    EXPECT_TRUE(timers.fire(TransfersManager::INODE_CHANGES_DELAY_MS));
    std::set<std::string> flagged;
    for (const auto& [id, box] : global::transfers) {
      if (box->is_unlinked) flagged.insert(upload_pipeline::blob_text(id));
    }
    for (const std::string& id : expected) {
      EXPECT_EQ(flagged.count(id), 1u) << id << " is not marked unlinked";
    }
    for (const std::string& id : flagged) EXPECT_EQ(expected.count(id), 1u) << id << " marked unlinked wrongly";
    return unlinked_checks() - before;
  }
};

TEST_F(InodeChangesIndexTest, ARunAsksOnlyAboutTheTransfersAChangeConcernsAndAgreesWithAWholeScan) {
  for (int i = 0; i < kFiles; i++) add_parked(own(10 + i), name(i));
  const uint64_t f0 = checkout.ino(name(0));
  const uint64_t also = checkout.ino("also.bin");
  const uint64_t f5 = checkout.ino(name(5));
  const uint64_t f7 = checkout.ino(name(7));
  constexpr uint64_t kNoInode = 999999;  // a change no transfer depends on

  // The first run has no notes to go by: every transfer once.
  EXPECT_EQ(run({kNoInode}), uint64_t{kFiles});
  EXPECT_EQ(run({kNoInode}), 0u) << "nothing changed that a transfer depends on";
  EXPECT_EQ(run({f7}), 1u) << "the inode that witnesses own(17)'s link changed, not its blob";

  // f5 now shows nothing: only its draft is asked about, and is unlinked.
  checkout.set_blob_locally(name(5), own(15), BLOB_NONE);
  EXPECT_EQ(run({f5}), 1u);
  EXPECT_TRUE(transfer(own(15))->is_unlinked);

  // own(10) has two files: the first to go leaves it linked (asked about
  // only when it was the witness), the second unlinks it.
  const uint64_t first = std::min(f0, also);
  const uint64_t second = std::max(f0, also);
  checkout.set_blob_locally(first == f0 ? name(0) : "also.bin", own(10), BLOB_NONE);
  EXPECT_LE(run({first}), 1u);
  EXPECT_FALSE(transfer(own(10))->is_unlinked);
  checkout.set_blob_locally(second == f0 ? name(0) : "also.bin", own(10), BLOB_NONE);
  EXPECT_EQ(run({second}), 1u);
  EXPECT_TRUE(transfer(own(10))->is_unlinked);

  // A transfer stored for a draft no file shows: found through the set's
  // notes, whatever inode the run was for.
  add_parked(own(50), "gone.bin");
  EXPECT_EQ(run({kNoInode}), 1u);
  EXPECT_TRUE(transfer(own(50))->is_unlinked);

  // One being replaced is passed over while it is; when its status goes
  // back in place (a reconnect re-opens it), the next run unlinks it.
  mutable_transfer(own(13))->status = BlobTransferState::REPLACING;
  mutable_transfer(own(13))->hash_failures = 0;
  checkout.set_blob_locally(name(3), own(13), BLOB_NONE);
  EXPECT_EQ(run({checkout.ino(name(3))}), 1u);
  EXPECT_FALSE(transfer(own(13))->is_unlinked);
  mutable_transfer(own(13))->status = BlobTransferState::NOT_OPEN;
  mutable_transfer(own(13))->hash_failures = TRANSFER_PARKED_FOR_GOOD;
  EXPECT_EQ(run({kNoInode}), 1u);
  EXPECT_TRUE(transfer(own(13))->is_unlinked);

  // Clearing the set starts over with a whole check.
  global::transfers.clear();
  add_parked(own(17), name(7));
  add_parked(own(18), name(8));
  EXPECT_EQ(run({kNoInode}), 2u);
  EXPECT_EQ(run({kNoInode}), 0u);
}

}  // namespace
}  // namespace transfers_test

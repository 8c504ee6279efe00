// Blob sync of one connection against a real drive database, with the
// connection and the drive server played by the test: each pass is run by
// calling the timer's handler, messages sent are captured, and the server's
// answers are built from the server copy the way a drive server builds them.
#include "vemrafs/drive/blob_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/db/drive_db_delegate.h"
#include "common/event_emitter.h"
#include "common/file_io/file_io.h"
#include "common/logging.h"
#include "support/drive_checkout.h"
#include "support/gated_flusher.h"
#include "support/main_loop_pump.h"
#include "support/recording_mount_driver.h"
#include "support/recording_smb_calls.h"
#include "support/log_capture.h"
#include "support/mount_invalidate_recorder.h"
#include "support/scratch_directory.h"
#include "support/transfer_fixture.h"
#include "vemrafs/global.h"

namespace {

constexpr uint32_t kDrive = 3;
// The starting time of the test clock in milliseconds. Time stands still unless a test changes
// now, so the resend windows can be hit to the millisecond.
constexpr int64_t kStart = 1700000000000;

// A machine id made of one repeated byte. The fixture uses 0x11 for this machine and 0x22 for
// another one, which decides whose draft a blob id names.
Hash blob_sync_machine(uint8_t fill) {
  Hash id;
  std::memset(id.bytes, fill, sizeof id.bytes);
  return id;
}

// A made-up chunk id. Only equality matters to these tests, and two ids differ exactly when their
// fill bytes do.
Hash16 chunk_id(uint8_t fill) {
  Hash16 id;
  std::memset(id.bytes, fill, sizeof id.bytes);
  return id;
}

// A message as sent, kept 8-byte aligned.
struct Sent {
  // Storage in 64-bit words gives the alignment that the message structs are read with.
  std::vector<uint64_t> words;
  uint8_t type() const { return Message::type_of(reinterpret_cast<const Message*>(words.data())); }
  // Nothing checks that T fits the message, so tests compare the types sent before they read one.
  // The pointer leads into words and ends with this Sent.
  template <typename T>
  const T* as() const {
    return reinterpret_cast<const T*>(words.data());
  }
};

// Plays the connection that blob sync sends through. The two flags are set by tests to take it
// offline, and messages and fatal errors are collected in the order they come.
class FakeConnection : public IBlobSyncConnection {
 public:
  bool blob_sync_is_online() const override { return online; }
  bool blob_sync_has_websocket() const override { return websocket; }
  void blob_sync_send(const Message* message) override {
    Sent copy;
    // Rounded up to whole words: a message of 21 bytes takes (21 + 7) / 8 = 3 words. The copy lets
    // tests read a message after the pass that built it has ended.
    copy.words.resize((Message::size_of(message) + 7) / 8);
    std::memcpy(copy.words.data(), message, Message::size_of(message));
    sent.push_back(std::move(copy));
  }
  void blob_sync_fatal_error(const char* text) override { fatal_errors.emplace_back(text); }

  std::vector<uint8_t> sent_types() const {
    std::vector<uint8_t> types;
    for (const Sent& s : sent) types.push_back(s.type());
    return types;
  }

  bool online = true;
  bool websocket = true;
  std::vector<Sent> sent;
  // A test of a healthy exchange expects this to stay empty, also where a file could not be
  // switched.
  std::vector<std::string> fatal_errors;
};

// A draft record owned by its own buffer.
struct OwnedDraft {
  std::vector<uint64_t> words;
  const BlobDraft* get() const { return reinterpret_cast<const BlobDraft*>(words.data()); }
};

OwnedDraft own(const BlobDraft* draft) {
  OwnedDraft copy;
  // resize fills the words with zeros, so the padding after the record is the same in each copy
  // and two drafts can be compared by their words.
  copy.words.resize((BlobDraft::size_of(draft) + 7) / 8);
  std::memcpy(copy.words.data(), draft, BlobDraft::size_of(draft));
  return copy;
}

// One chunk of a draft to be built. Chunks that are not listed get no id, which is how the tests
// express a chunk that has not been hashed yet.
struct ChunkSpec {
  int index;
  Hash16 id;
  bool uploaded;
};

// Builds a draft from nothing, and copies it out because the built record lives in the local
// allocator. Callers add FLAG_LOCAL themselves, so the same function makes our stored drafts and
// the server's view of them.
OwnedDraft make_draft(uint64_t size, const std::vector<ChunkSpec>& chunks, uint8_t flags) {
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(size);
  if (flags) builder.set_flags(flags);
  for (const ChunkSpec& c : chunks) builder.set_chunk(c.index, c.id, c.uploaded);
  return own(builder.finish());
}

// What the server reports once a draft is committed: frozen and finished, with the id of the
// committed blob and no chunk list.
OwnedDraft finished_draft(uint64_t size, const BlobId& finished_id) {
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(size);
  builder.set_flags(BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
  builder.set_finished_blob_id(finished_id);
  return own(builder.finish());
}

class BlobSyncTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSize = 9 * 1024 * 1024;  // two chunks

  // The tree is built from the three blob ids, and members are initialised in the order of their
  // declaration, so the ids must stay declared above tree, and tree above checkout.
  BlobSyncTest()
      : tree(TreeFixture()
                 .file("docs/a.txt", draft_id)
                 .file("b.txt", draft_id)
                 .file("other.txt", "x")
                 .file("c.txt", second_id)
                 .file("shared/f.txt", foreign_id)),
        checkout(kDrive, tree) {}

  // The database and the machine id are set before the BlobSync is created. Machine id 0x11 makes
  // draft_id and second_id our own and leaves foreign_id to another machine.
  void SetUp() override {
    global::db = checkout.db();
    global::machine_id = blob_sync_machine(0x11);
    global::transfers.clear();
    install_recording_mount_driver();
    install_recording_smb_calls();
    BlobSyncOptions timings;
    // The clock reads the fixture's now each time it is called, so a test moves time by assigning
    // to it.
    timings.now_ms = [this] { return now; };
    sync = std::make_unique<BlobSync>(&connection, kDrive, create_logger("drive_conn"), timings);
  }
  void TearDown() override {
    // Destroyed first, while the connection, the database and the recorded mount calls are still
    // in place.
    sync.reset();
    global::transfers.clear();
    global::db = nullptr;
    remove_recording_mount_driver();
    remove_recording_smb_calls();
  }

  // Runs one pass directly, without waiting for the timer.
  void tick() { sync->sync_blobs_timer_tick({}); }

  // The cache store in cache's meta and data folders.
  bool init_cache_store(const ScratchDirectory& cache) {
    std::string meta = cache.file("meta"), data = cache.file("data");
    std::filesystem::create_directories(meta);
    std::filesystem::create_directories(data);
    return FileIO::init(OSPath{meta.size(), meta.data()}, OSPath{data.size(), data.data()}, blob_sync_machine(0x11));
  }

  // Our draft in the database, with FLAG_LOCAL, and its transfer.
  void start_local_draft(const std::vector<ChunkSpec>& chunks, uint8_t flags = 0) {
    // The draft record and the transfer state are separate stores: the record holds size, chunk
    // ids and flags, and the transfer holds how far the exchange with the server has come. Blob
    // sync needs both.
    OwnedDraft local = make_draft(kSize, chunks, BlobDraft::FLAG_LOCAL | flags);
    checkout.put_draft(draft_id, local.get());
    transfer_fixture::put_local_transfer(draft_id, kDrive, "docs/a.txt", kSize);
  }
  // Changes the stored draft alone and leaves the transfer as it was. The next pass therefore has
  // to find the change by comparing the record with the server copy.
  void change_local_draft(const std::vector<ChunkSpec>& chunks, uint8_t flags = 0) {
    OwnedDraft local = make_draft(kSize, chunks, BlobDraft::FLAG_LOCAL | flags);
    checkout.put_draft(draft_id, local.get());
  }

  // Null when there is no such transfer. The state stays owned by the map.
  const BlobTransferState* transfer(const BlobId& id) {
    auto it = global::transfers.find(id);
    return it == global::transfers.end() ? nullptr : it->second.get();
  }
  // Blob sync's record of what the server holds, or null when the blob is not open there. Updates
  // in both directions are differences against this copy.
  const BlobDraft* server_copy(const BlobId& id) {
    auto it = sync->blobs_on_server().find(id);
    return it == sync->blobs_on_server().end() ? nullptr : it->second.get();
  }

  // The server's answer that turns the current server copy into next.
  void server_says(const BlobId& id, const BlobDraft* next) {
    // The update carries only the difference from the current server copy, or from an empty draft
    // when there is none. It takes effect in the next pass, so several calls before one tick are
    // all built from the same copy.
    Allocator allocator;
    const BlobDraft* from = server_copy(id);
    OwnedDraft empty = make_draft(0, {}, 0);
    MessageBlobUpdate* update = MessageBlobUpdate::build(&allocator, id, from ? from : empty.get(), next);
    // The message must pass the protocol's own validity check, so that a test cannot feed in
    // something a connection would reject. A failed ASSERT ends this helper, not the test that
    // called it.
    ASSERT_TRUE(Message::is_valid(reinterpret_cast<const Message*>(update), Message::PROTOCOL_DRIVE_V1_2_37,
                                  {MessageBlobUpdate::size_of(update), reinterpret_cast<const unsigned char*>(update)}));
    sync->on_message_blob_update(update);
  }

  // Opens the draft and has the server confirm it unchanged.
  void open_and_confirm() {
    // Expects a transfer that is not open and an empty list of sent messages. The open records
    // what was sent as the server copy, an update without differences confirms it, and the second
    // pass moves the transfer to SYNCED.
    tick();
    ASSERT_EQ(connection.sent_types(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN});
    // Copied first, because the record in the map may be replaced by the answer that is built from
    // it.
    OwnedDraft copy = own(server_copy(draft_id));
    server_says(draft_id, copy.get());
    tick();
    ASSERT_EQ(transfer(draft_id)->status, BlobTransferState::SYNCED);
    connection.sent.clear();
  }

  // Our draft, shown by two files, a second one of ours, and another
  // machine's draft.
  const BlobId draft_id = BlobId::create(blob_sync_machine(0x11), 77);
  // Ids are made from a machine id and a number, so 77 and 79 are two drafts of the same machine.
  const BlobId second_id = BlobId::create(blob_sync_machine(0x11), 79);
  const BlobId foreign_id = BlobId::create(blob_sync_machine(0x22), 5);
  TreeFixture tree;
  DriveCheckout checkout;
  FakeConnection connection;
  int64_t now = kStart;
  std::unique_ptr<BlobSync> sync;
};

TEST_F(BlobSyncTest, OpenIsSentOnceAndAgainOnlyAfterMoreThanTheResendWindow) {
  // The transfer starts unopened with one hashed chunk of two, which is enough for an open: a
  // draft does not have to be complete.
  start_local_draft({{0, chunk_id(1), false}});
  tick();
  ASSERT_EQ(connection.sent_types(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN});
  const auto* open = connection.sent[0].as<MessageBlobOpen>();
  EXPECT_TRUE(BlobId::equal(read_blob_id(&open->blob_id), draft_id));
  ASSERT_NE(open->draft.get(), nullptr);
  // The server never sees the local flag; the chunks travel as they are.
  EXPECT_FALSE(BlobDraft::is_local(open->draft.get()));
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(open->draft.get(), 0), chunk_id(1)));
  EXPECT_EQ(transfer(draft_id)->status, BlobTransferState::OPENING);
  EXPECT_EQ(transfer(draft_id)->time_open_sent, kStart);

  // Exactly the window is still too early, and one millisecond more is late enough. A repeated
  // open restarts the window, as the new time_open_sent shows.
  now = kStart + BlobSyncOptions::DEFAULT_RESEND_AFTER_MS;
  tick();
  EXPECT_EQ(connection.sent.size(), 1u) << "re-opened at exactly the window";

  now += 1;
  tick();
  EXPECT_EQ(connection.sent_types(), (std::vector<uint8_t>{Message::TYPE_BLOB_OPEN, Message::TYPE_BLOB_OPEN}));
  EXPECT_EQ(transfer(draft_id)->status, BlobTransferState::OPENING);
  EXPECT_EQ(transfer(draft_id)->time_open_sent, now);
  EXPECT_TRUE(connection.fatal_errors.empty());
}

TEST_F(BlobSyncTest, ConfirmedDraftSendsAnUpdateOnlyWhenSomethingChanged) {
  struct Case {
    const char* name;
    std::vector<ChunkSpec> chunks;
    uint8_t flags;
    bool sent;
  };
  // Each case is the local draft after the server has confirmed chunk 0 with id 1, not uploaded. A
  // difference in any one of the uploaded bit, a chunk id or a flag has to cause an update.
  const std::vector<Case> cases = {
      {"nothing changed", {{0, chunk_id(1), false}}, 0, false},
      {"an uploaded bit", {{0, chunk_id(1), true}}, 0, true},
      {"a new chunk id", {{0, chunk_id(1), false}, {1, chunk_id(2), false}}, 0, true},
      {"a rehashed chunk", {{0, chunk_id(3), false}}, 0, true},
      {"frozen", {{0, chunk_id(1), false}}, BlobDraft::FLAG_FROZEN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global::transfers.clear();
    // The server copies belong to the BlobSync, so a new one for each case starts without
    // knowledge of the previous draft.
    sync = std::make_unique<BlobSync>(&connection, kDrive, create_logger("drive_conn"), BlobSyncOptions{{}, 20000, 40, [this] { return now; }});
    connection.sent.clear();
    start_local_draft({{0, chunk_id(1), false}});
    open_and_confirm();

    change_local_draft(c.chunks, c.flags);
    tick();
    // A draft equal to the server copy leaves no message, and the transfer keeps its state.
    if (!c.sent) {
      EXPECT_TRUE(connection.sent.empty());
      EXPECT_EQ(transfer(draft_id)->status, BlobTransferState::SYNCED);
      continue;
    }
    ASSERT_EQ(connection.sent_types(), std::vector<uint8_t>{Message::TYPE_BLOB_UPDATE});
    EXPECT_EQ(transfer(draft_id)->status, BlobTransferState::SENDING_UPDATE);
    EXPECT_EQ(transfer(draft_id)->time_update_sent, now);
    // Applying what was sent to the server copy gives the local draft (less
    // its local flag): the update carries the whole change.
    Allocator allocator;
    const BlobDraft* applied =
        BlobUpdate::apply_update(&allocator, server_copy(draft_id), &connection.sent[0].as<MessageBlobUpdate>()->update);
    // Built without FLAG_LOCAL, since that flag stays on this machine. Comparing whole records
    // also catches a field that the update forgot or added.
    OwnedDraft expected = make_draft(kSize, c.chunks, c.flags);
    EXPECT_EQ(own(applied).words, expected.words);
  }
}

TEST_F(BlobSyncTest, UpdateIsResentOnlyAfterTheWindowAndHeldWhileChunkStatesLag) {
  start_local_draft({{0, chunk_id(1), false}});
  open_and_confirm();
  change_local_draft({{0, chunk_id(1), true}});
  tick();
  ASSERT_EQ(connection.sent.size(), 1u);
  // The same limit as for opens: no second update at exactly the window, one at a millisecond
  // more.
  now += BlobSyncOptions::DEFAULT_RESEND_AFTER_MS;
  tick();
  EXPECT_EQ(connection.sent.size(), 1u);
  now += 1;
  tick();
  EXPECT_EQ(connection.sent_types(), (std::vector<uint8_t>{Message::TYPE_BLOB_UPDATE, Message::TYPE_BLOB_UPDATE}));

  // The draft grew to three chunks; the transfers manager still lists two.
  global::transfers.at(draft_id)->status = BlobTransferState::SYNCED;
  connection.sent.clear();
  // At 17 MiB the draft has three chunks while the transfer still lists two states. An update sent
  // now would describe chunks the transfers manager does not know of yet, so none goes out until
  // the states are set below.
  OwnedDraft grown = make_draft(kSize + 8 * 1024 * 1024, {{0, chunk_id(1), true}}, BlobDraft::FLAG_LOCAL);
  checkout.put_draft(draft_id, grown.get());
  tick();
  EXPECT_TRUE(connection.sent.empty());
  transfer_fixture::set_chunk_states(draft_id, {ChunkState::DIRTY, ChunkState::DIRTY, ChunkState::DIRTY},
                                     kSize + 8 * 1024 * 1024);
  tick();
  EXPECT_EQ(connection.sent_types(), std::vector<uint8_t>{Message::TYPE_BLOB_UPDATE});
}

TEST_F(BlobSyncTest, FinishedDraftRepointsEveryInodeAndIsClosedInTheSameTick) {
  // Frozen, with both chunks hashed and uploaded: the state in which a draft can be committed.
  start_local_draft({{0, chunk_id(1), true}, {1, chunk_id(2), true}}, BlobDraft::FLAG_FROZEN);
  open_and_confirm();
  OwnedDraft local = own(make_draft(kSize, {{0, chunk_id(1), true}, {1, chunk_id(2), true}}, 0).get());
  // The committed id is computed from the same size and chunk ids as the local draft, without its
  // flags. Blob sync accepts the server's finish only if it arrives at this same id.
  const BlobId finished = BlobDraft::compute_finished_blob_id(local.get());
  Mount* mount = mount_with_recording_driver(kDrive);
  ASSERT_NE(mount, nullptr);
  // The mount moves the draft's cache file to the committed blob.
  ScratchDirectory cache;
  ASSERT_TRUE(init_cache_store(cache));
  // Must exist before the pass, or the notices sent during it would be missed.
  MountInvalidateRecorder notices;

  server_says(draft_id, finished_draft(kSize, finished).get());
  tick();

  EXPECT_TRUE(connection.fatal_errors.empty());
  // One pass handles the finish and closes the blob, so no later timer run is needed to let go of
  // it on the server.
  ASSERT_EQ(connection.sent_types(), std::vector<uint8_t>{Message::TYPE_BLOB_CLOSE});
  EXPECT_TRUE(BlobId::equal(read_blob_id(&connection.sent[0].as<MessageBlobClose>()->blob_id), draft_id));
  EXPECT_TRUE(sync->blobs_on_server().empty());
  const BlobTransferState* state = transfer(draft_id);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->status, BlobTransferState::FINISHED);
  EXPECT_EQ(state->time_finished, now);
  // A finished transfer has no chunks left to follow, but it keeps its path so that it can still
  // be shown.
  EXPECT_EQ(state->chunk_states.size, 0u);
  EXPECT_EQ(std::string(to_string_view(state->path.get())), "docs/a.txt");

  for (const char* path : {"docs/a.txt", "b.txt"}) {
    EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino(path)), finished)) << path;
  }
  // A file that does not show the draft keeps its blob.
  EXPECT_FALSE(BlobId::equal(checkout.file_blob(checkout.ino("other.txt")), finished));
  // The stored draft is now the finished one.
  std::vector<uint64_t> stored = checkout.draft(draft_id);
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(BlobDraft::is_finished(reinterpret_cast<const BlobDraft*>(stored.data())));
  // The mount was handed the patch: both files' contents are stale.
  ASSERT_TRUE(notices.wait_for(2));
  std::vector<std::string> expected;
  for (const char* path : {"docs/a.txt", "b.txt"}) {
    expected.push_back("3:inval_inode(" + std::to_string(checkout.ino(path)) + ", 0, 0)");
  }
  // The order in which the two files are reported is not fixed, so both lists are sorted before
  // they are compared. The leading 3 in each text is the drive number.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> queued = notices.texts;
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, expected);
  pump_main_loop_for(std::chrono::milliseconds(30));  // the readability refresh that follows a blob change
  // Closes the store before cache, whose folders it uses, goes out of scope.
  FileIO::shutdown();
}

// The finishes that arrive in one tick switch their files together, a
// finish the server repeats among them included.
TEST_F(BlobSyncTest, FinishesOfOneTickRepointAllTheirFiles) {
  // The two drafts have the same size but different chunk ids, so their committed ids differ and a
  // mix-up between them would show.
  const std::vector<ChunkSpec> first_chunks = {{0, chunk_id(1), true}, {1, chunk_id(2), true}};
  const std::vector<ChunkSpec> second_chunks = {{0, chunk_id(3), true}, {1, chunk_id(4), true}};
  start_local_draft(first_chunks, BlobDraft::FLAG_FROZEN);
  checkout.put_draft(second_id,
                     make_draft(kSize, second_chunks, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN).get());
  transfer_fixture::put_local_transfer(second_id, kDrive, "c.txt", kSize);
  tick();
  ASSERT_EQ(connection.sent_types(), (std::vector<uint8_t>{Message::TYPE_BLOB_OPEN, Message::TYPE_BLOB_OPEN}));
  for (const BlobId& id : {draft_id, second_id}) {
    OwnedDraft copy = own(server_copy(id));
    server_says(id, copy.get());
  }
  tick();
  ASSERT_EQ(transfer(second_id)->status, BlobTransferState::SYNCED);
  connection.sent.clear();
  const BlobId first_finished = BlobDraft::compute_finished_blob_id(make_draft(kSize, first_chunks, 0).get());
  const BlobId second_finished = BlobDraft::compute_finished_blob_id(make_draft(kSize, second_chunks, 0).get());
  ASSERT_NE(mount_with_recording_driver(kDrive), nullptr);
  ScratchDirectory cache;
  ASSERT_TRUE(init_cache_store(cache));
  MountInvalidateRecorder notices;

  // Kept in a variable because it is sent twice. The second time plays a server that repeats a
  // finish before the first one has been handled.
  OwnedDraft first_done = finished_draft(kSize, first_finished);
  server_says(draft_id, first_done.get());
  server_says(second_id, finished_draft(kSize, second_finished).get());
  server_says(draft_id, first_done.get());
  tick();

  EXPECT_TRUE(connection.fatal_errors.empty());
  EXPECT_EQ(transfer(draft_id)->status, BlobTransferState::FINISHED);
  EXPECT_EQ(transfer(second_id)->status, BlobTransferState::FINISHED);
  for (const char* path : {"docs/a.txt", "b.txt"}) {
    // The first draft is shown by two files, which both have to move to its committed blob; the
    // second draft's file must get its own.
    EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino(path)), first_finished)) << path;
  }
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("c.txt")), second_finished));
  const BlobId other = checkout.file_blob(checkout.ino("other.txt"));
  EXPECT_FALSE(BlobId::equal(other, first_finished) || BlobId::equal(other, second_finished));
  // Each switched file's contents are stale for the mount, once.
  ASSERT_TRUE(notices.wait_for(3));
  std::vector<std::string> expected;
  for (const char* path : {"docs/a.txt", "b.txt", "c.txt"}) {
    expected.push_back("3:inval_inode(" + std::to_string(checkout.ino(path)) + ", 0, 0)");
  }
  std::sort(expected.begin(), expected.end());
  // Pumps a little longer before comparing, so that a fourth notice caused by the repeated finish
  // would have time to arrive and fail the test.
  pump_main_loop_for(std::chrono::milliseconds(30));
  std::vector<std::string> queued = notices.texts;
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, expected);
  FileIO::shutdown();
}

// A reference row outlives its file's change until the database cleanup:
// here one names the draft for a file that shows another blob. That file
// is not switched (it would show the draft's bytes instead of its own);
// the files that do show the draft are switched in the same tick, and the
// connection stays up.
TEST_F(BlobSyncTest, AFileThatCannotBeSwitchedLeavesTheOthersOfItsTickSwitched) {
  const std::vector<ChunkSpec> chunks = {{0, chunk_id(1), true}, {1, chunk_id(2), true}};
  start_local_draft(chunks, BlobDraft::FLAG_FROZEN);
  open_and_confirm();
  const BlobId finished = BlobDraft::compute_finished_blob_id(make_draft(kSize, chunks, 0).get());
  const uint64_t stale = checkout.ino("other.txt");
  const BlobId stale_blob = checkout.file_blob(stale);
  {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    {
      // The inner scope ends the delegate's use of the transaction before it is committed.
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      ConstArray<const ObjectIdV1*> objects = delegate.blob_refs(&allocator, draft_id);
      ASSERT_FALSE(objects.empty());
      // Takes an object that really refers to the draft and records the inode of other.txt as its
      // user as well. The file itself is not touched and still shows its own blob.
      ASSERT_TRUE(DriveDB::insert_ino_ref(txn, *objects[0], stale));
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  ASSERT_NE(mount_with_recording_driver(kDrive), nullptr);
  ScratchDirectory cache;
  ASSERT_TRUE(init_cache_store(cache));
  // Set up before the pass, because the warning is logged while the files are switched.
  LogCapture log(spdlog::get("drive_conn"));

  server_says(draft_id, finished_draft(kSize, finished).get());
  tick();

  EXPECT_TRUE(connection.fatal_errors.empty());
  for (const char* path : {"docs/a.txt", "b.txt"}) {
    EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino(path)), finished)) << path;
  }
  // Keeping its own blob is the point: a switch driven by the reference row alone would replace
  // the file's content.
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(stale), stale_blob));
  EXPECT_EQ(transfer(draft_id)->status, BlobTransferState::FINISHED);
  const std::string not_switched = "ino:" + std::to_string(stale) + " not switched from draft blob:";
  const std::vector<std::string> warnings = log.messages(spdlog::level::warn);
  // Compared as a prefix, so the reason that follows the colon may be worded freely.
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [&](const std::string& m) { return m.rfind(not_switched, 0) == 0; }));
  pump_main_loop_for(std::chrono::milliseconds(30));
  FileIO::shutdown();
}

TEST_F(BlobSyncTest, FinishedIdThatIsNotTheDraftsOwnIsRefused) {
  struct Case {
    const char* name;
    std::vector<ChunkSpec> local_chunks;
    bool wrong_hash;
    BlobTransferState::FailureReason reason;
  };
  // In the first case the reported id does not match the chunks we hashed. In the second the id is
  // right for the whole content, but chunk 1 has no id here, so it cannot be verified and is
  // refused with a reason of its own.
  const std::vector<Case> cases = {
      {"another content's id", {{0, chunk_id(1), true}, {1, chunk_id(2), true}}, true,
       BlobTransferState::FINISHED_ID_MISMATCH},
      {"a chunk not hashed here", {{0, chunk_id(1), true}}, false, BlobTransferState::FINISH_OF_UNHASHED_CHUNKS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global::transfers.clear();
    sync = std::make_unique<BlobSync>(&connection, kDrive, create_logger("drive_conn"), BlobSyncOptions{{}, 20000, 40, [this] { return now; }});
    connection.sent.clear();
    start_local_draft(c.local_chunks);
    open_and_confirm();

    OwnedDraft all = make_draft(kSize, {{0, chunk_id(1), true}, {1, chunk_id(2), true}}, 0);
    BlobId reported = BlobDraft::compute_finished_blob_id(all.get());
    // Flipping all bits of one byte guarantees a different hash and leaves the rest of the id as
    // it was.
    if (c.wrong_hash) reported.hash.bytes[0] ^= 0xFF;
    // Created after the open has been confirmed, so the single error expected below belongs to the
    // refused finish.
    LogCapture capture(spdlog::get("drive_conn"));
    server_says(draft_id, finished_draft(kSize, reported).get());
    tick();

    EXPECT_EQ(capture.messages(spdlog::level::err).size(), 1u);
    EXPECT_EQ(connection.sent_types(), std::vector<uint8_t>{Message::TYPE_BLOB_CLOSE})
        << "the server's wrong finish is closed";
    // The refusal is recorded with its reason and counted, and the server copy is dropped together
    // with the close.
    EXPECT_EQ(transfer(draft_id)->status, BlobTransferState::ERR_FINISH_REFUSED);
    EXPECT_EQ(transfer(draft_id)->failure_reason, c.reason);
    EXPECT_EQ(transfer(draft_id)->finish_refusals, 1u);
    EXPECT_EQ(server_copy(draft_id), nullptr);
    // The file still shows the draft and the draft is still local, so the content on this machine
    // stays reachable after a refusal.
    EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("docs/a.txt")), draft_id));
    EXPECT_TRUE(BlobDraft::is_local(reinterpret_cast<const BlobDraft*>(checkout.draft(draft_id).data())));
  }
}

TEST_F(BlobSyncTest, BlobErrorsAreLoggedByNameExceptTheExpectedOnes) {
  struct Case {
    uint8_t code;
    BlobTransferState::Status status;
    const char* logged;  // null: nothing
  };
  // The codes are written as numbers, so a reordering of their names would fail here. An invalid
  // update is an error while an update is under way, but expected when the transfer has already
  // finished. Codes 0 and 200 have no name and are logged as unknown.
  const std::vector<Case> cases = {
      {1, BlobTransferState::OPENING, "NOT_FOUND"},
      {2, BlobTransferState::OPENING, "NOT_OPEN"},
      {3, BlobTransferState::OPENING, nullptr},
      {4, BlobTransferState::OPENING, "BLOB_IS_COMMITTED"},
      {5, BlobTransferState::OPENING, "BLOB_IS_FROZEN"},
      {6, BlobTransferState::OPENING, "NOT_OWNER"},
      {7, BlobTransferState::SENDING_UPDATE, "INVALID_UPDATE"},
      {7, BlobTransferState::FINISHED, nullptr},
      {8, BlobTransferState::OPENING, "SERVER_ERROR"},
      {0, BlobTransferState::OPENING, "unknown"},
      {200, BlobTransferState::OPENING, "unknown"},
  };
  start_local_draft({});
  AllocatorFixed<256> allocator;
  const std::string short_text(to_string_view(BlobId::to_string_short(&allocator, draft_id)));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // Forced into the state of the case, because the same code can be an error in one state and
    // expected in another.
    global::transfers.at(draft_id)->status = c.status;
    MessageBlobError error{};
    Message::set_header(reinterpret_cast<Message*>(&error), Message::TYPE_BLOB_ERR, sizeof error);
    error.blob_id = draft_id;
    error.error_type = c.code;
    LogCapture capture(spdlog::get("drive_conn"));
    sync->on_message_blob_error(&error);
    if (c.logged == nullptr) {
      EXPECT_TRUE(capture.messages().empty());
    } else {
      EXPECT_EQ(capture.messages(spdlog::level::err),
                std::vector<std::string>{"error on blob:" + short_text + ": " + c.logged});
    }
    // Reporting an error does not move the transfer; the resend window takes care of an open or
    // update that got no useful answer.
    EXPECT_EQ(global::transfers.at(draft_id)->status, c.status) << "no state change";
  }
}

// Another machine's draft that its owner has not opened is an expected
// answer to the follower's open: not an error; other errors of the same
// draft still are.
TEST_F(BlobSyncTest, NotOpenForAnotherMachinesDraftIsNoError) {
  Allocator allocator;
  // A transfer for the other machine's draft, waiting for an answer to its open.
  global::transfers.store(BlobTransferState::build(&allocator, foreign_id, kDrive, BlobTransferState::OPENING, false,
                                                   false, {}, str("shared/f.txt"), nullptr, 0));
  const std::string short_text(to_string_view(BlobId::to_string_short(&allocator, foreign_id)));
  // The previous test logs NOT_OPEN for our own draft. Here the same code stays silent, and
  // NOT_FOUND shows that the exception covers that one code and not the whole draft.
  for (const auto& [code, logged] : std::vector<std::pair<uint8_t, std::vector<std::string>>>{
           {MessageBlobError::NOT_OPEN, {}},
           {MessageBlobError::NOT_FOUND, {"error on blob:" + short_text + ": NOT_FOUND"}},
       }) {
    MessageBlobError error{};
    Message::set_header(reinterpret_cast<Message*>(&error), Message::TYPE_BLOB_ERR, sizeof error);
    error.blob_id = foreign_id;
    error.error_type = code;
    LogCapture capture(spdlog::get("drive_conn"));
    sync->on_message_blob_error(&error);
    EXPECT_EQ(capture.messages(spdlog::level::err), logged) << static_cast<int>(code);
  }
}

TEST_F(BlobSyncTest, TicksStopWhileOfflineAndTransferChangesOfOthersRearm) {
  start_local_draft({});
  connection.online = false;
  // The pass finds no connection, sends nothing and does not arm the timer again, so an offline
  // drive causes no wake-ups.
  tick();
  EXPECT_TRUE(connection.sent.empty());
  EXPECT_FALSE(sync->sync_blobs_timer_armed());
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  EXPECT_FALSE(sync->sync_blobs_timer_armed()) << "offline";

  connection.online = true;
  // Blob sync changes transfers itself during a pass. Reacting to events of its own origin would
  // let each pass start the next one.
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  EXPECT_FALSE(sync->sync_blobs_timer_armed()) << "its own origin";
  // The same event that was ignored while offline arms the timer now.
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  EXPECT_TRUE(sync->sync_blobs_timer_armed());

  // Being online is not enough: without a websocket a pass also sends nothing and leaves the timer
  // unarmed.
  connection.websocket = false;
  tick();
  EXPECT_TRUE(connection.sent.empty());
  EXPECT_FALSE(sync->sync_blobs_timer_armed());
}

TEST_F(BlobSyncTest, UnfinishedTransfersGoBackToNotOpen) {
  start_local_draft({});
  tick();
  ASSERT_EQ(transfer(draft_id)->status, BlobTransferState::OPENING);
  // A transfer that is already finished has to survive the reset, or its blob would be opened
  // again.
  const BlobId finished_one = BlobId::create(blob_sync_machine(0x11), 78);
  transfer_fixture::put_local_transfer(finished_one, kDrive, "x", 0);
  global::transfers.at(finished_one)->status = BlobTransferState::FINISHED;

  // The result tells whether any transfer changed. The second call finds one NOT_OPEN and one
  // FINISHED and returns false.
  EXPECT_TRUE(BlobSync::reopen_unfinished_transfers(kDrive));
  EXPECT_EQ(transfer(draft_id)->status, BlobTransferState::NOT_OPEN);
  EXPECT_EQ(transfer(finished_one)->status, BlobTransferState::FINISHED);
  EXPECT_FALSE(BlobSync::reopen_unfinished_transfers(kDrive)) << "nothing left to change";
}

// Nothing leaves the machine before the records it depends on are on disk:
// an open or update of our draft (its size, chunk ids, frozen flag) built
// from records that no database sync covers yet waits; one sync is asked
// for however many passes find it waiting, and its end, on the main loop,
// sends it. What is built after it (here the close of the draft once its
// transfer is gone) waits behind it, so that the server sees them in order.
TEST_F(BlobSyncTest, OurDraftsMessagesWaitUntilTheirRecordsAreOnDisk) {
  struct Case {
    const char* name;
    // Whether the draft is opened and confirmed before the sync is blocked. The first case leaves
    // it out, so that the open itself is the message that waits.
    bool confirmed_first;
    std::vector<ChunkSpec> chunks;
    uint8_t flags;
    uint8_t type;
  };
  const std::vector<Case> cases = {
      {"the open of a new draft", false, {{0, chunk_id(1), false}}, 0, Message::TYPE_BLOB_OPEN},
      {"an update with a new chunk id", true, {{0, chunk_id(1), false}, {1, chunk_id(2), false}}, 0,
       Message::TYPE_BLOB_UPDATE},
      {"the update that freezes the draft", true, {{0, chunk_id(1), true}}, BlobDraft::FLAG_FROZEN,
       Message::TYPE_BLOB_UPDATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global::transfers.clear();
    BlobSyncOptions timings;
    timings.now_ms = [this] { return now; };
    sync = std::make_unique<BlobSync>(&connection, kDrive, create_logger("drive_conn"), timings);
    connection.sent.clear();
    start_local_draft({{0, chunk_id(1), false}});
    if (c.confirmed_first) {
      // Done before the gate is set up, so that the open and its confirmation are not held as
      // well.
      open_and_confirm();
      change_local_draft(c.chunks, c.flags);
    }

    // Holds each database sync at a gate, so that the test decides when the records count as being
    // on disk.
    GatedFlusher gated;
    tick();
    EXPECT_TRUE(connection.sent.empty()) << "sent before its records were on disk";
    // The sync may start on another thread, so its start is polled for up to 6000 * 10 ms, which
    // is one minute.
    for (int look = 0; look < 6000 && gated.gate.started.load() == 0; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(gated.gate.started.load(), 1) << "no sync asked for";
    // Without a transfer the next pass closes the blob on the server. That close depends on no
    // record, which makes it the message that could overtake the waiting one.
    global::transfers.erase(draft_id);
    tick();
    tick();
    EXPECT_TRUE(connection.sent.empty()) << "the close went out before what waited";
    // The open or update and the close, each queued once although two passes ran after the
    // transfer was erased.
    EXPECT_EQ(sync->waiting_message_count(), 2u);
    EXPECT_EQ(gated.gate.started.load(), 1) << "one sync for every pass that found them waiting";

    gated.gate.open_gate();
    // The end of the sync is delivered on the main loop, so the loop has to run before anything is
    // sent.
    ASSERT_TRUE(pump_main_loop_until([&] { return connection.sent.size() >= 2; }));
    EXPECT_EQ(connection.sent_types(), (std::vector<uint8_t>{c.type, Message::TYPE_BLOB_CLOSE}));
    EXPECT_EQ(sync->waiting_message_count(), 0u);
    if (c.type == Message::TYPE_BLOB_UPDATE) {
      // c.flags is either 0 or FLAG_FROZEN, so this checks both that the freezing update carries
      // the flag and that the other one does not.
      EXPECT_EQ(connection.sent[0].as<MessageBlobUpdate>()->update.flags & BlobDraft::FLAG_FROZEN, c.flags);
    }
    EXPECT_TRUE(connection.fatal_errors.empty());
  }
}

// Another machine's draft that this connection follows, shown by a file
// that an SMB client may cache writes to (the held-back cases).
class HeldBackTest : public BlobSyncTest {
 protected:
  void SetUp() override {
    BlobSyncTest::SetUp();
    // A followed draft may have a cache file, which an applied update has to bring to the new
    // size, so the store is opened before the first pass.
    ASSERT_TRUE(init_cache_store(cache));
    Allocator allocator;
    BlobTransferState* state = BlobTransferState::build(&allocator, foreign_id, kDrive, BlobTransferState::NOT_OPEN,
                                                        false, false, {}, str("shared/f.txt"), nullptr, 0);
    global::transfers.store(state);
    // The pass opens it with an empty draft; the server answers with what
    // it has.
    tick();
    ASSERT_EQ(connection.sent_types(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN});
    const BlobDraft* opened = connection.sent[0].as<MessageBlobOpen>()->draft.get();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->file_size, 0u);
    EXPECT_EQ(BlobDraft::flags_of(opened), 0);
    EXPECT_EQ(transfer(foreign_id)->status, BlobTransferState::OPENING);
    // Chunk 0 is hashed and uploaded and chunk 1 has no id yet, which gives the states UPLOAD_DONE
    // and DIRTY checked below.
    server_says(foreign_id, make_draft(kSize, {{0, chunk_id(1), true}}, 0).get());
    tick();
    ASSERT_EQ(transfer(foreign_id)->status, BlobTransferState::SYNCED);
    ASSERT_EQ(transfer(foreign_id)->chunk_states.size, 2u);
    EXPECT_EQ(transfer(foreign_id)->chunk_states[0], ChunkState::UPLOAD_DONE);
    EXPECT_EQ(transfer(foreign_id)->chunk_states[1], ChunkState::DIRTY);
    ino = checkout.ino("shared/f.txt");
    ASSERT_NE(ino, 0u);
    recording_smb_calls().reset();  // the caching broken for that first answer
    AllocatorFixed<256> a;
    // Copied into a string because the text lives in the small allocator of this function. The log
    // checks use it.
    short_text = std::string(to_string_view(BlobId::to_string_short(&a, foreign_id)));
  }
  void TearDown() override {
    // The store is closed first, while the database and the mount driver of the base fixture are
    // still there.
    FileIO::shutdown();
    BlobSyncTest::TearDown();
  }

  // The server rewrites chunk 0 (each update from the copy we have).
  void server_rewrites_chunk(uint8_t fill) {
    // The uploaded bit is cleared along with the new id, as for a chunk that its owner has just
    // hashed again.
    server_says(foreign_id, make_draft(kSize, {{0, chunk_id(fill), false}}, 0).get());
  }
  // The chunk-0 id of the server copy, which the stored draft must share.
  Hash16 applied_chunk() {
    // Checks on each call that the database and the server copy agree, so an update applied to one
    // of them alone is caught.
    std::vector<uint64_t> stored = checkout.draft(foreign_id);
    Hash16 in_db = BlobDraft::get_chunk_id(reinterpret_cast<const BlobDraft*>(stored.data()), 0);
    EXPECT_TRUE(Hash16::equal(in_db, BlobDraft::get_chunk_id(server_copy(foreign_id), 0)));
    return in_db;
  }

  ScratchDirectory cache;
  uint64_t ino = 0;
  std::string short_text;
};

// Following takes the server's draft as it stands: the size and chunk
// ids in the database (what a reader's downloader asks for), the uploaded
// chunks as UPLOAD_DONE. A follower is never the one to send updates, and
// its open is sent again only after the resend window without answer.
TEST_F(HeldBackTest, AFollowedDraftTakesTheServersChunksAndNeverSendsUpdates) {
  std::vector<uint64_t> stored = checkout.draft(foreign_id);
  ASSERT_FALSE(stored.empty());
  const auto* in_db = reinterpret_cast<const BlobDraft*>(stored.data());
  EXPECT_EQ(in_db->file_size, kSize);
  EXPECT_FALSE(BlobDraft::is_local(in_db));
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(in_db, 0), chunk_id(1)));

  // The owner uploads chunk 1; the follower learns it and says nothing.
  server_says(foreign_id, make_draft(kSize, {{0, chunk_id(1), true}, {1, chunk_id(4), true}}, 0).get());
  tick();
  EXPECT_EQ(transfer(foreign_id)->chunk_states[1], ChunkState::UPLOAD_DONE);
  // Past the resend window there would be time for an update if a follower sent any. The one open
  // in the list is from SetUp, which does not clear it.
  now += BlobSyncOptions::DEFAULT_RESEND_AFTER_MS + 1;
  tick();
  EXPECT_EQ(connection.sent_types(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN}) << "only the first open";

  // An open left unanswered is sent again once the window has passed.
  global::transfers.at(foreign_id)->status = BlobTransferState::OPENING;
  // Puts the transfer back into the state of an open that has just been sent and not answered,
  // without a second server.
  global::transfers.at(foreign_id)->time_open_sent = now;
  now += BlobSyncOptions::DEFAULT_RESEND_AFTER_MS;
  tick();
  EXPECT_EQ(connection.sent.size(), 1u);
  now += 1;
  tick();
  EXPECT_EQ(connection.sent_types(), (std::vector<uint8_t>{Message::TYPE_BLOB_OPEN, Message::TYPE_BLOB_OPEN}));
  EXPECT_TRUE(connection.fatal_errors.empty());
}

TEST_F(HeldBackTest, LeaseGoneAtTheFirstCheckIsAppliedInTheSameTick) {
  // The file now has a client that may hold writes not yet flushed, which makes blob sync hold the
  // update instead of applying it.
  recording_smb_calls().set_write_cache(ino, true);
  // The client writes back as soon as its lease is broken.
  recording_smb_calls().set_break_handler([](uint64_t flushed) { recording_smb_calls().set_write_cache(flushed, false); });
  server_rewrites_chunk(2);
  // Set up after the update has arrived, yet it captures the message about holding it back: that
  // decision falls in the pass, not on arrival.
  LogCapture capture(spdlog::get("drive_conn"));
  tick();
  EXPECT_TRUE(sync->held_back_blob_updates().empty());
  EXPECT_TRUE(Hash16::equal(applied_chunk(), chunk_id(2)));
  // One break request was enough, because its handler ends the write caching before the check in
  // the same pass.
  EXPECT_EQ(recording_smb_calls().breaks(ino), 1);
  std::vector<std::string> debug = capture.messages(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "hold back update blob:" + short_text + ", held by an SMB client"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "write lease gone, applying 1 held update(s) for blob:" + short_text),
            debug.end());
  // Chunk 0 was rewritten elsewhere: hashed there, not uploaded yet.
  EXPECT_EQ(transfer(foreign_id)->chunk_states[0], ChunkState::READY_TO_PRESIGN);
}

TEST_F(HeldBackTest, UpdatesStillHeldAtTheLastCheckAreAppliedInOrderWithTheWarning) {
  recording_smb_calls().set_write_cache(ino, true);
  // Three updates to the same chunk, with ids 2, 3 and 4, so the id found at the end tells which
  // one was applied last.
  server_rewrites_chunk(2);
  server_rewrites_chunk(3);
  server_rewrites_chunk(4);
  LogCapture capture(spdlog::get("drive_conn"));
  // Runs 39 of the 40 allowed checks. The updates wait together in one entry for the blob, and the
  // client does not let go because no break handler is set.
  for (int check = 1; check < BlobSyncOptions::DEFAULT_MAX_HELD_BACK_CHECKS; ++check) {
    tick();
    ASSERT_EQ(sync->held_back_blob_updates().size(), 1u) << "check " << check;
  }
  EXPECT_EQ(sync->held_back_blob_updates().at(foreign_id).updates.size(), 3u);
  EXPECT_EQ(sync->held_back_blob_updates().at(foreign_id).ticks, 39);
  EXPECT_TRUE(Hash16::equal(applied_chunk(), chunk_id(1))) << "nothing applied while held";
  EXPECT_TRUE(capture.messages(spdlog::level::warn).empty());

  // The 40th check gives up waiting: the updates are applied in order of arrival and the warning
  // names the price.
  tick();
  EXPECT_TRUE(sync->held_back_blob_updates().empty());
  EXPECT_TRUE(Hash16::equal(applied_chunk(), chunk_id(4))) << "the last update arrived last";
  EXPECT_EQ(capture.messages(spdlog::level::warn),
            std::vector<std::string>{"applying update for blob:" + short_text +
                                     " still held by an SMB client after 40 ticks, unflushed writes are lost"});
  // One break when held, one at each of the 39 checks that kept it.
  EXPECT_EQ(recording_smb_calls().breaks(ino), 40);
}

TEST_F(HeldBackTest, UpdateWithoutAWriteCachingClientIsAppliedAtOnce) {
  server_rewrites_chunk(2);
  tick();
  EXPECT_TRUE(sync->held_back_blob_updates().empty());
  // No hold and no waiting here, since no client can have unflushed writes.
  EXPECT_TRUE(Hash16::equal(applied_chunk(), chunk_id(2)));
  // Breaking the caching is asked for anyway: a read cache must go too.
  EXPECT_EQ(recording_smb_calls().breaks(ino), 1);
}

// The owner of a followed draft shrinks it, then grows it again, while
// its cache file is here: the cache file takes each size through the
// read-only reference blob sync holds, the grown bytes are left to be
// fetched, and the connection carries on.
TEST_F(HeldBackTest, AFollowedDraftsCacheFileTakesTheOwnersSize) {
  class DraftSize final : public FileIODraftLookup {
   public:
    // Gives each draft the full size, so the cache file is created for 9 MiB before the owner
    // shrinks it.
    bool lookup_draft_file_size(const BlobId&, uint64_t* file_size) const override {
      *file_size = kSize;
      return true;
    }
  } lookup;
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, &lookup, foreign_id, &ref), FileIOResult::SUCCESS);
  // Only the file in the store is wanted, so the test's own reference is returned at once.
  FileIO::unref(&ref, FileIO::NO_LOCK);
  // Opens the cache file anew for each look and reads the size under its lock. The lock is
  // released before the reference, and a failed open yields 0, which matches neither expected
  // size.
  auto cached_size = [&] {
    CacheFileRef open;
    EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, foreign_id, &open), FileIOResult::SUCCESS);
    if (!open) return uint64_t{0};
    CacheFileLock lock = FileIO::acquire(open);
    uint64_t size = FileIO::get_file_size(lock);
    FileIO::release(&lock);
    FileIO::unref(&open, FileIO::NO_LOCK);
    return size;
  };

  // An odd size inside the first chunk, so a size rounded to a chunk or a block would not match.
  const uint64_t shrunk = 3 * 1024 * 1024 + 5;
  server_says(foreign_id, make_draft(shrunk, {{0, chunk_id(1), true}}, 0).get());
  tick();
  EXPECT_EQ(cached_size(), shrunk);
  // Growing back adds chunk 1 with an id. The test checks the file's size and leaves its bytes
  // alone.
  server_says(foreign_id, make_draft(kSize, {{0, chunk_id(1), true}, {1, chunk_id(6), true}}, 0).get());
  tick();
  EXPECT_EQ(cached_size(), kSize);
  EXPECT_TRUE(connection.fatal_errors.empty());
}

TEST_F(BlobSyncTest, OwnDraftsAreNeverHeldBack) {
  start_local_draft({{0, chunk_id(1), false}});
  // The client's write cache is reported before the server's answer arrives, so this is the
  // situation in which a followed draft would be held. For our own draft there is neither a hold
  // nor a break, as local writes are what the draft is made of.
  recording_smb_calls().set_write_cache(checkout.ino("docs/a.txt"), true);
  open_and_confirm();
  EXPECT_TRUE(sync->held_back_blob_updates().empty());
  EXPECT_EQ(recording_smb_calls().breaks(checkout.ino("docs/a.txt")), 0);
}

}  // namespace

// Blob sync running inside a real drive connection against the loopback
// test server: the sync-blobs timer armed by the handshake and by transfer
// changes, drafts opened and confirmed through the connection's websocket,
// blob errors and peer chunk requests reaching it through the message
// dispatch, and a lost websocket putting the drafts back to NOT_OPEN.

#include "e2e/drive_client.h"
#include "e2e/drive_connection_fixture.h"
#include "vemrafs/drive/connection_blob_sync.h"
#include "vemrafs/drive/peer_chunk_requests.h"
#include "support/transfer_fixture.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace drive_test {
namespace {

using Status = DriveConnection::Status;

class ConnectionBlobSyncTest : public DriveConnectionTest {
 protected:
  void SetUp() override {
    DriveConnectionTest::SetUp();
    global::transfers.clear();
  }
  void TearDown() override {
    DriveConnectionTest::TearDown();
    global::transfers.clear();
  }

  BlobSync& sync() { return impl()->blob_sync->sync; }
  // Runs the pass the timer is waiting for.
  bool fire_pass() { return timers.fire(static_cast<ManualTimers::Timer*>(sync().sync_blobs_timer())); }

  // Our three-byte draft, chunk 0 hashed, and its transfer.
  void start_draft() {
    Allocator allocator;
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_file_size(3);
    builder.set_flags(BlobDraft::FLAG_LOCAL);
    Hash16 chunk;
    std::memset(chunk.bytes, 7, sizeof chunk.bytes);
    builder.set_chunk(0, chunk, false);
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::insert_blob_draft(txn, draft, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    transfer_fixture::put_local_transfer(draft, kDrive, "a.txt", 3);
  }
  BlobTransferState::Status status() { return global::transfers.at(draft)->status; }

  const BlobId draft = BlobId::create(machine(0x11), 0x99);
};

TEST_F(ConnectionBlobSyncTest, DraftIsOpenedConfirmedAndReopenedAfterALostWebsocket) {
  add_drive(remote);
  store_token(remote);
  make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));
  EXPECT_TRUE(sync().sync_blobs_timer_armed()) << "armed by the handshake";
  ASSERT_TRUE(fire_pass());
  EXPECT_TRUE(sync().sync_blobs_timer_armed()) << "re-armed after each pass while online";

  // A new transfer is announced by the transfers manager; the next pass
  // opens it and the server's answer confirms it.
  start_draft();
  ASSERT_TRUE(fire_pass());
  EXPECT_EQ(status(), BlobTransferState::OPENING);
  ASSERT_TRUE(pump_until([&] { return sync().pending_blob_update_count() == 1; }));
  ASSERT_TRUE(fire_pass());
  EXPECT_EQ(status(), BlobTransferState::SYNCED);
  EXPECT_EQ(sync().blobs_on_server().size(), 1u);

  // A reader elsewhere asks for chunk 0; the server relays it to us.
  test_server_e2e::DriveClient reader;
  std::string reader_token = server->issue_drive_token("alice@example.com", kDrivePath, nullptr);
  ASSERT_TRUE(reader.open(remote));
  ASSERT_EQ(reader.connect(reader_token, machine(0x22)), 0);
  MessagePeerChunkRequest request;
  MessagePeerChunkRequest::build(&request, draft, 0);
  const uint64_t requests_before = TransfersManager::peer_chunk_requests().size;
  reader.send(&request);
  ASSERT_TRUE(pump_until([&] { return TransfersManager::peer_chunk_requests().size > requests_before; }));
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(TransfersManager::peer_chunk_requests().size, requests_before + 1);

  // And the other way: we ask the reader, owner of its own draft, for a
  // chunk through the connection.
  Allocator allocator;
  const BlobId theirs = BlobId::create(machine(0x22), 3);
  BlobDraftBuilder theirs_builder(&allocator, false, {});
  theirs_builder.set_file_size(20000000);
  reader.send(MessageBlobOpen::build(&allocator, theirs, theirs_builder.finish()));
  ASSERT_TRUE(reader.next_of(Message::TYPE_BLOB_UPDATE));
  EXPECT_FALSE(connection->peer_is_connected(machine(0x22)));
  connection->request_chunk_from_peer(theirs, 2, nullptr);
  std::optional<test_server_e2e::ReceivedMessage> relayed = reader.next_of(Message::TYPE_PEER_CHUNK_REQUEST);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->size, 56u);
  EXPECT_EQ(relayed->as<MessagePeerChunkRequest>()->chunk_index, 2);

  // The websocket is lost: the server forgot what we had open.
  cut_connection();
  ASSERT_TRUE(wait_status(Status::CONNECTION_TEMP_LOST));
  EXPECT_EQ(status(), BlobTransferState::NOT_OPEN);
  EXPECT_TRUE(sync().blobs_on_server().empty());
  EXPECT_FALSE(sync().sync_blobs_timer_armed());
  reader.close();
  reader.wait_closed();
}

TEST_F(ConnectionBlobSyncTest, AlreadyOpenErrorIsSilentOthersAreLogged) {
  add_drive(remote);
  store_token(remote);
  make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));
  add_fault({{"route", "ws_blob_open"}, {"action", "blob_error"}, {"code", 3}});
  add_fault({{"route", "ws_blob_open"}, {"action", "blob_error"}, {"code", 6}});
  start_draft();
  LogCapture capture(impl()->logger);
  ASSERT_TRUE(fire_pass());  // open, answered ALREADY_OPEN
  pump_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(capture.messages(spdlog::level::err).empty());
  // Re-opened after the window: answered NOT_OWNER this time, which is logged.
  global::transfers.at(draft)->time_open_sent -= BlobSyncOptions::DEFAULT_RESEND_AFTER_MS + 1;
  ASSERT_TRUE(fire_pass());
  ASSERT_TRUE(pump_until([&] { return !capture.messages(spdlog::level::err).empty(); }));
  AllocatorFixed<256> allocator;
  EXPECT_EQ(capture.messages(spdlog::level::err),
            std::vector<std::string>{"error on blob:" +
                                     std::string(to_string_view(BlobId::to_string_short(&allocator, draft))) +
                                     ": NOT_OWNER"});
  EXPECT_EQ(status(), BlobTransferState::OPENING);
}

}  // namespace
}  // namespace drive_test

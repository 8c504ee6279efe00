// Blob sync against the loopback test server: a connection's blob half
// (BlobSync) over a real websocket, with a real drive database checked out
// from a tree whose files show the drafts, the transfers manager's
// stand-in and the SMB stand-in. Passes are run by the test (the timer's
// period is set long) so that what one pass sends can be told apart; one
// case lets the timer run on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "common/file_io/file_io.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/net/websocket.h"
#include "e2e/drive_protocol_fixture.h"
#include "support/drive_checkout.h"
#include "support/recording_mount_driver.h"
#include "support/recording_smb_calls.h"
#include "support/log_capture.h"
#include "support/transfer_fixture.h"
#include "vemrafs/drive/blob_sync.h"
#include "vemrafs/drive/peer_chunk_requests.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace test_server_e2e {
namespace {

// Each case plays two sides by hand: pass() runs one sync tick and tells what it sent, then
// await_updates() pumps the io context until the server's replies are queued for the next tick. A
// transfer therefore moves on in a pass, not when a message arrives, and cases check the status
// after the pass that takes the reply in. The draft in the database, its entry in
// global::transfers and the session's view of what is open on the server are compared with one
// another at each stage. Session stands between BlobSync and the websocket and records message
// types in both directions. Time for retries comes from the fixture's own clock, so waits cost no
// real time.
constexpr uint32_t kDriveNumber = 1;

// Runs one handler at a time and tests done() between handlers, so it returns right after the
// handler that made the condition true and leaves later ones queued. A condition that already
// holds succeeds without running any handler. It sleeps 1 ms when no handler was ready, and the
// deadline is looked at between handlers, not inside one.
bool pump_until(const std::function<bool()>& done, int wait_ms = kDriveWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The condition is never true, so running into the deadline is the normal end and the false result
// is dropped.
void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// The drive connection as far as blob sync needs it: the websocket, the
// connect handshake, and the dispatch of validated blob and peer messages.
class Session : public IWebsocketDelegate, public IBlobSyncConnection {
 public:
  // The name given to the logger is the one the cases look up with spdlog::get, so a LogCapture is
  // made after the session has been started.
  Session(const Hash& machine_id, BlobSyncOptions timings)
      : machine_id_(machine_id),
        logger_(create_logger("drive_conn")),
        sync(this, kDriveNumber, logger_, std::move(timings)) {}
  // The websocket goes first because its callbacks point into this object. The short pump then
  // runs handlers that are still queued while sync and the other members exist; they are destroyed
  // after this body.
  ~Session() {
    if (websocket_ != nullptr) websocket_free(&websocket_);
    pump_for(10);
  }

  // Opens the websocket and connects with the token; true once online.
  bool connect(const std::string& url, const std::string& token) {
    // Kept in a member because on_open sends it later, from inside the pump below.
    token_ = token;
    websocket_ = websocket_open(this, str(url), {Message::PROTOCOL_DRIVE_V1_2_37});
    // Stops waiting as soon as the handshake succeeds or the connection ends, so a closed
    // connection fails at once. A connect response with another code sets neither flag, and unless
    // the server closes, the full wait passes before false is returned.
    return websocket_ != nullptr && pump_until([this] { return online_ || ended_; }) && online_;
  }

  // IBlobSyncConnection
  bool blob_sync_is_online() const override { return online_; }
  // Differs from being online: it holds before the connect response has come and after a fatal
  // error, which clears online_ but leaves the websocket open.
  bool blob_sync_has_websocket() const override { return websocket_ != nullptr && !ended_; }
  // Records what BlobSync sends. The connect message and send_peer_chunk_request go straight to
  // the websocket and so do not show up in sent.
  void blob_sync_send(const Message* message) override {
    sent.push_back(Message::type_of(message));
    websocket_send_message(websocket_, message);
  }
  void blob_sync_fatal_error(const char* text) override {
    fatal_errors.emplace_back(text);
    online_ = false;
  }

  // IWebsocketDelegate
  void on_open(Websocket*, Message::Protocol) override {
    Allocator allocator;
    ConstArray<char> token_text = str(token_);
    // The token list is a view of one entry on the stack. Sending this does not make the session
    // online; that waits for the connect response handled in on_message.
    MessageConnectV1_4* connect = MessageConnectV1_4::build(&allocator, ConstArray<ConstArray<char>>{1, &token_text},
                                                            machine_id_, str("blob sync test"), str("e2e/1"), 0);
    websocket_send_message(websocket_, reinterpret_cast<const Message*>(connect));
  }
  void on_message(Websocket*, const Message* message, ConstArray<uint8_t> bytes) override {
    // Copied to 8-byte aligned memory before anything is read in place.
    std::vector<uint64_t> words((bytes.size + 7) / 8);
    // The word count is rounded up so that the last bytes fit: 57 bytes take 8 words, and the
    // seven spare bytes stay zero. The copy ends with this call, so whoever keeps an update for a
    // later pass needs its own.
    std::memcpy(words.data(), bytes.data, bytes.size);
    const auto* aligned = reinterpret_cast<const Message*>(words.data());
    (void)message;
    // Checked with the real byte count, not the rounded one. A message that fails the check fails
    // the test and is neither counted nor dispatched.
    if (!Message::is_valid(aligned, Message::PROTOCOL_DRIVE_V1_2_37, {bytes.size, reinterpret_cast<const unsigned char*>(words.data())})) {
      ADD_FAILURE() << "invalid message from the server";
      return;
    }
    uint8_t type = Message::type_of(aligned);
    // Noted before the dispatch, and also for types without a handler. As pump_until tests between
    // handlers, a case that waits for a count finds the message already handled.
    received.push_back(type);
    switch (type) {
      case Message::TYPE_CONNECT_RESPONSE:
        if (reinterpret_cast<const MessageConnectResponse*>(aligned)->response_code == MessageConnectResponse::SUCCESS) {
          online_ = true;
          // Armed once the server has accepted the connect, so no tick comes from the timer during
          // the handshake.
          sync.sync_blobs_timer_set();
        }
        break;
      case Message::TYPE_BLOB_UPDATE: sync.on_message_blob_update(reinterpret_cast<const MessageBlobUpdate*>(aligned)); break;
      case Message::TYPE_BLOB_ERR: sync.on_message_blob_error(reinterpret_cast<const MessageBlobError*>(aligned)); break;
      // Goes to the transfers manager instead of BlobSync, which is why its effect is read from
      // TransfersManager::peer_chunk_requests().
      case Message::TYPE_PEER_CHUNK_REQUEST:
        on_message_peer_chunk_request(*logger_, reinterpret_cast<const MessagePeerChunkRequest*>(aligned));
        break;
      default: break;
    }
  }
  void on_close(Websocket*, int, ConstArray<char>) override { ended_ = true; online_ = false; }
  void on_error(Websocket*) override { ended_ = true; online_ = false; }

  Websocket* websocket() { return websocket_; }
  // Counts since the session was made; unlike sent, the list is not cleared by pass().
  size_t received_of(uint8_t type) const { return std::count(received.begin(), received.end(), type); }

 private:
  Hash machine_id_;
  std::shared_ptr<spdlog::logger> logger_;
  std::string token_;
  Websocket* websocket_ = nullptr;
  bool online_ = false;
  bool ended_ = false;

 public:
  // Declared after logger_ because members are initialised in declaration order and the
  // constructor hands the logger on to it.
  BlobSync sync;
  std::vector<uint8_t> sent;
  std::vector<uint8_t> received;
  std::vector<std::string> fatal_errors;
};

// The i / 4096 term shifts the sequence by one from page to page, so neighbouring pages differ:
// byte 0 is 0, while byte 4096 is (536576 + 1) & 0xFF = 1. The sequence starts over after 256
// pages, at 1 MiB.
std::string pattern(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return content;
}

// Gives the form of the id that log lines contain. The text is copied out because the view points
// into the local allocator.
std::string short_text(const BlobId& id) {
  AllocatorFixed<256> allocator;
  return std::string(to_string_view(BlobId::to_string_short(&allocator, id)));
}

class DriveBlobSyncTest : public DriveProtocolTest {
 protected:
  void SetUp() override {
    DriveProtocolTest::SetUp();
    // A failed ASSERT in the base's SetUp returns from that function alone, so this one has to
    // stop itself before it uses the server.
    if (HasFatalFailure()) return;
    drive_token = token();  // makes the drive on the server
    // The two files show draft ids from the start. A finished draft is recognised later by its
    // file showing a committed blob instead.
    checkout = std::make_unique<DriveCheckout>(
        kDriveNumber, TreeFixture().file("docs/report.txt", own_draft).file("shared/notes.txt", foreign_draft),
        remote());
    global::db = checkout->db();
    // The same id that own_draft is made from and the session connects with, which is what makes
    // that draft ours.
    global::machine_id = us;
    global::transfers.clear();
    install_recording_mount_driver();
    install_recording_smb_calls();
    std::string meta = scratch.file("cache-meta"), data = scratch.file("cache-data");
    std::filesystem::create_directories(meta);
    std::filesystem::create_directories(data);
    ASSERT_TRUE(FileIO::init(OSPath{meta.size(), meta.data()}, OSPath{data.size(), data.data()}, us));
  }
  void TearDown() override {
    // Must come first: the session's destructor still pumps handlers, which may use the file
    // cache, the transfers and the database released after it.
    session.reset();
    FileIO::shutdown();
    global::transfers.clear();
    global::db = nullptr;
    remove_recording_mount_driver();
    remove_recording_smb_calls();
    DriveProtocolTest::TearDown();
  }

  // A session whose timer never fires by itself unless a tick is given.
  void start_session(std::chrono::milliseconds tick = std::chrono::hours(1), int32_t max_checks = 40) {
    BlobSyncOptions timings;
    timings.tick = tick;
    timings.max_held_back_checks = max_checks;
    // Reads the fixture's member at the time of the call, so a case moves time on by adding to
    // now_ms. The timer's ticks do not follow this clock.
    timings.now_ms = [this] { return now_ms; };
    // An assignment builds the new session before it destroys the old one, so a case that starts
    // several resets the earlier one itself.
    session = std::make_unique<Session>(us, timings);
    ASSERT_TRUE(session->connect(remote(), drive_token));
  }

  // Runs one pass and returns the types it sent.
  std::vector<uint8_t> pass() {
    // Cleared first so that the result holds this tick's messages alone. Nothing is pumped here,
    // so answers to them can be taken in by the next pass at the earliest.
    session->sent.clear();
    session->sync.sync_blobs_timer_tick({});
    return session->sent;
  }
  // Waits until n updates from the server wait for the next pass.
  void await_updates(size_t n) {
    // Counts what no pass has taken in yet, so numbers start again after a pass: 1 for the
    // confirmation of an open, later 2 for an acknowledgement and a finish.
    ASSERT_TRUE(pump_until([&] { return session->sync.pending_blob_update_count() >= n; }))
        << "updates pending: " << session->sync.pending_blob_update_count();
  }

  // Our draft of content, chunk 0 hashed, in the database; and its transfer.
  void put_own_draft(const std::string& content, bool uploaded, bool frozen) {
    // The hash covers the whole content and is set as chunk 0, so content has to fit in one chunk.
    // The uploaded argument merely marks the chunk; a case that passes true calls store_chunk
    // first, since the server finishes from the stored bytes. Calling this again with the same
    // content is how a case marks the draft uploaded and frozen.
    Allocator allocator;
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_file_size(content.size());
    builder.set_flags(BlobDraft::FLAG_LOCAL | (frozen ? BlobDraft::FLAG_FROZEN : 0));
    builder.set_chunk(0, md5_of(content), uploaded);
    checkout->put_draft(own_draft, builder.finish());
  }
  void add_fault(const nlohmann::json& rule) {
    test_server::FaultRule parsed;
    std::string error;
    ASSERT_TRUE(test_server::parse_fault_rule(rule, &parsed, &error)) << error;
    server->faults().add(parsed);
  }
  // A missing transfer makes at() throw, which fails the case instead of reading a null pointer.
  BlobTransferState::Status status(const BlobId& id) { return global::transfers.at(id)->status; }

  // Opens our draft and has the server confirm it; a pass with nothing
  // changed sends nothing.
  void open_and_confirm(const std::string& content) {
    // Takes three passes. The first sends the open and leaves the transfer OPENING, the second
    // takes in the confirmation and makes it SYNCED, and the third shows that an unchanged draft
    // costs no message. Callers go on from there with no update pending.
    put_own_draft(content, false, false);
    transfer_fixture::put_local_transfer(own_draft, kDriveNumber, "docs/report.txt", content.size());
    EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN});
    EXPECT_EQ(status(own_draft), BlobTransferState::OPENING);
    await_updates(1);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(status(own_draft), BlobTransferState::SYNCED);
    EXPECT_TRUE(pass().empty()) << "no real change, no update";
  }

  int64_t now_ms = 1700000000000;  // the sessions' clock
  // Declared before own_draft, whose initialiser uses it.
  const Hash us = machine(0x0A);
  const BlobId own_draft = BlobId::create(us, 0x51);
  // Belongs to machine 0x0B, the id under which a second client connects to write it.
  const BlobId foreign_draft = BlobId::create(machine(0x0B), 0x52);
  std::string drive_token;
  std::unique_ptr<DriveCheckout> checkout;
  std::unique_ptr<Session> session;
};

TEST_F(DriveBlobSyncTest, OwnDraftIsOpenedConfirmedUpdatedFinishedAndClosedInOnePass) {
  start_session();
  const std::string content = pattern(1024 * 1024 + 7);
  open_and_confirm(content);

  // Chunk uploaded and the draft frozen: one update, acknowledged, and the
  // server finishes the draft from the stored chunk.
  store_chunk(content);
  put_own_draft(content, true, true);
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_UPDATE});
  EXPECT_EQ(status(own_draft), BlobTransferState::SENDING_UPDATE);
  // One update went out, yet two come back: the acknowledgement and then the finish with the
  // committed id.
  await_updates(2);

  LogCapture capture(spdlog::get("drive_conn"));
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_CLOSE}) << "closed in the pass that finished it";
  EXPECT_TRUE(session->fatal_errors.empty());
  EXPECT_EQ(status(own_draft), BlobTransferState::FINISHED);
  // Already empty although nothing was pumped after the close: the blob is dropped when the close
  // is sent, without waiting for an answer.
  EXPECT_TRUE(session->sync.blobs_on_server().empty());
  EXPECT_TRUE(capture.messages(spdlog::level::err).empty());

  // The file now shows the committed blob, which the server holds: its
  // store accepts a blob only under the id of its content.
  BlobId shown = checkout->file_blob(checkout->ino("docs/report.txt"));
  ASSERT_TRUE(BlobId::is_committed(shown));
  // A committed id carries the size of its file, here 1048583 bytes, so the size is checked
  // without reading the blob.
  EXPECT_EQ(BlobId::get_file_size(shown), content.size());
  AllocatorFixed<256> allocator;
  EXPECT_TRUE(server->store().exists(kDrive, test_server::ObjectKind::BLOB,
                                     std::string(to_string_view(BlobId::to_string(&allocator, shown)))));
}

TEST_F(DriveBlobSyncTest, FinishedIdThatIsNotTheDraftsOwnIsRefused) {
  start_session();
  const std::string content = pattern(300000);
  open_and_confirm(content);
  // Without a count the rule is used up by one finish, which is why the retry at the end of this
  // case succeeds. It is added after the open so that it meets the update alone.
  add_fault({{"route", "ws_blob_update"}, {"action", "wrong_finished_id"}});
  store_chunk(content);
  put_own_draft(content, true, true);
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_UPDATE});
  await_updates(2);

  LogCapture capture(spdlog::get("drive_conn"));
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_CLOSE}) << "the server forgets the wrong finish";
  std::vector<std::string> errors = capture.messages(spdlog::level::err);
  // Must stop here on a mismatch, as the next line reads errors[0].
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("does not match its chunks"), std::string::npos) << errors[0];
  const BlobTransferState* failed = global::transfers.at(own_draft).get();
  // The refusal is final for this attempt but not for the draft: the count of 1 decides how long
  // the next attempt waits, and the file goes on showing the draft.
  EXPECT_EQ(failed->status, BlobTransferState::ERR_FINISH_REFUSED);
  EXPECT_EQ(failed->failure_reason, BlobTransferState::FINISHED_ID_MISMATCH);
  EXPECT_EQ(failed->finish_refusals, 1u);
  EXPECT_TRUE(BlobId::equal(checkout->file_blob(checkout->ino("docs/report.txt")), own_draft));
  EXPECT_EQ(BlobDraft::flags_of(reinterpret_cast<const BlobDraft*>(checkout->draft(own_draft).data())),
            BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN)
      << "the draft is kept as it was";
  EXPECT_TRUE(session->fatal_errors.empty());

  // After the wait the draft is sent again from its chunks, and the next
  // finish, which matches, completes it.
  now_ms += BlobSyncOptions::DEFAULT_FINISH_RETRY_MS - 1;
  // The refusal was noted at the clock's old value, so this pass runs one millisecond before the
  // wait is over. The next millisecond reaches it exactly, which is enough for the new open.
  EXPECT_TRUE(pass().empty()) << "not yet";
  now_ms += 1;
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN});
  await_updates(1);
  // The pass that takes the confirmation in sends nothing, even though the chunk is already marked
  // uploaded and the draft frozen; that difference goes out in the pass after it.
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(status(own_draft), BlobTransferState::SYNCED);
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_UPDATE}) << "every chunk, frozen and uploaded";
  await_updates(2);
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_CLOSE});
  EXPECT_EQ(status(own_draft), BlobTransferState::FINISHED);
  EXPECT_TRUE(BlobId::is_committed(checkout->file_blob(checkout->ino("docs/report.txt"))));
  EXPECT_TRUE(session->fatal_errors.empty());
}

TEST_F(DriveBlobSyncTest, AFinishRefusedAgainAndAgainStaysFailedAfterTheLimit) {
  start_session();
  const std::string content = pattern(300000);
  open_and_confirm(content);
  // The count of -1 keeps the rule in force, so the retries below meet the same wrong id.
  add_fault({{"route", "ws_blob_update"}, {"action", "wrong_finished_id"}, {"count", -1}});
  store_chunk(content);
  put_own_draft(content, true, true);
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_UPDATE});
  await_updates(2);
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_CLOSE});

  // Each retry waits twice as long as the one before.
  int64_t wait = BlobSyncOptions::DEFAULT_FINISH_RETRY_MS;
  // The first refusal happened above, so the loop makes one attempt fewer than the limit. Were the
  // limit 4, it would run for 1, 2 and 3, wait 1, 2 and 4 times the base delay, and end with
  // finish_refusals at 4. The clock stands still within a round, so each wait counts from the pass
  // that refused the finish.
  for (uint64_t refusals = 1; refusals < BlobSyncOptions::DEFAULT_MAX_FINISH_REFUSALS; ++refusals) {
    SCOPED_TRACE(refusals);
    now_ms += wait - 1;
    EXPECT_TRUE(pass().empty());
    now_ms += 1;
    EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN});
    await_updates(1);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_UPDATE});
    await_updates(2);
    EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_CLOSE});
    EXPECT_EQ(global::transfers.at(own_draft)->finish_refusals, refusals + 1);
    wait *= 2;
  }
  // About 35 years in milliseconds, far beyond a doubled wait, so silence here means that the
  // limit was reached and not that the delay grew. The shift needs a 64-bit operand.
  now_ms += int64_t{1} << 40;
  EXPECT_TRUE(pass().empty()) << "no more attempts";
  EXPECT_EQ(status(own_draft), BlobTransferState::ERR_FINISH_REFUSED);
  EXPECT_EQ(global::transfers.at(own_draft)->failure_reason, BlobTransferState::FINISHED_ID_MISMATCH);
  EXPECT_TRUE(BlobId::equal(checkout->file_blob(checkout->ino("docs/report.txt")), own_draft));
}

TEST_F(DriveBlobSyncTest, BlobErrorsFromTheServerAreLoggedExceptAlreadyOpen) {
  struct Case {
    int code;
    const char* logged;  // null: nothing
  };
  // Both codes answer the same open; 3 is the one that must leave no error line.
  for (const Case& c : {Case{3, nullptr}, Case{8, "SERVER_ERROR"}}) {
    SCOPED_TRACE(c.code);
    // SetUp does not run between rounds, and the last round left its transfer in OPENING, from
    // which no second open would be expected.
    global::transfers.clear();
    start_session();
    add_fault({{"route", "ws_blob_open"}, {"action", "blob_error"}, {"code", c.code}});
    put_own_draft("abc", false, false);
    transfer_fixture::put_local_transfer(own_draft, kDriveNumber, "docs/report.txt", 3);
    LogCapture capture(spdlog::get("drive_conn"));
    EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN});
    // Errors are handled on arrival and are not pending updates, so the wait is for the received
    // message and no further pass is run.
    ASSERT_TRUE(pump_until([&] { return session->received_of(Message::TYPE_BLOB_ERR) == 1; }));
    if (c.logged == nullptr) {
      EXPECT_TRUE(capture.messages(spdlog::level::err).empty());
    } else {
      EXPECT_EQ(capture.messages(spdlog::level::err),
                std::vector<std::string>{"error on blob:" + short_text(own_draft) + ": " + c.logged});
    }
    EXPECT_EQ(status(own_draft), BlobTransferState::OPENING) << "an error changes no state";
    // Ends this connection and gives its closing 50 ms of handler time before the next round
    // connects as the same machine.
    session.reset();
    pump_for(50);
  }
}

TEST_F(DriveBlobSyncTest, TimerDrivesTheDraftToFinishedOnItsOwn) {
  // Ticks run from the io context, which moves only inside pump_until. The draft is therefore
  // changed between ticks and not during one.
  start_session(std::chrono::milliseconds(20));
  const std::string content = pattern(70000);
  put_own_draft(content, false, false);
  transfer_fixture::put_local_transfer(own_draft, kDriveNumber, "docs/report.txt", content.size());
  ASSERT_TRUE(pump_until([&] { return status(own_draft) == BlobTransferState::SYNCED; }));
  store_chunk(content);
  put_own_draft(content, true, true);
  ASSERT_TRUE(pump_until([&] { return status(own_draft) == BlobTransferState::FINISHED; }));
  ASSERT_TRUE(pump_until([&] { return session->sync.blobs_on_server().empty(); }));
  EXPECT_TRUE(BlobId::is_committed(checkout->file_blob(checkout->ino("docs/report.txt"))));
  // No pass() is called in this case, so sent was not cleared and the count covers the whole
  // session: ticks after the finish must not close the draft again.
  EXPECT_EQ(std::count(session->sent.begin(), session->sent.end(), Message::TYPE_BLOB_CLOSE), 1);
}

// Another machine writes a draft that our file shows; our client caches
// writes to that file over SMB.
TEST_F(DriveBlobSyncTest, HeldBackUpdatesAreAppliedInOrderWhenTheLeaseGoesOrAtTheLastCheck) {
  struct Case {
    const char* name;
    // Number of the flush at which the client gives its write cache up.
    int released_at_flush;  // 0: never
    int32_t max_checks;
    int expected_passes;    // passes after the updates arrived until applied
    spdlog::level::level_enum level;
  };
  // In the first case the third flush ends the lease and the third pass applies the updates, after
  // 4 breaks. In the second the lease stays, so the limit on checks decides: 40 passes and 41
  // breaks.
  const Case cases[] = {
      {"lease broken", 3, 40, 3, spdlog::level::debug},
      {"lease kept", 0, BlobSyncOptions::DEFAULT_MAX_HELD_BACK_CHECKS, 40, spdlog::level::warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stores outlive a round, so the transfer and the recorded breaks of the last one are
    // dropped before counting starts again.
    global::transfers.clear();
    recording_smb_calls().reset();
    // The server keeps the draft from one case to the next; the owner's
    // updates below still end at chunk 0 = 3.
    const BlobId draft = foreign_draft;
    start_session(std::chrono::hours(1), c.max_checks);
    auto owner = connected(machine(0x0B));
    Allocator allocator;
    // The versions differ in the fill byte of chunk 0's hash alone, which tells later which one
    // was applied. The hash belongs to no real content, and the chunk is marked as not uploaded.
    auto draft_with = [&](uint8_t fill) {
      BlobDraftBuilder builder(&allocator, false, {});
      builder.set_file_size(5000);
      Hash16 chunk;
      std::memset(chunk.bytes, fill, sizeof chunk.bytes);
      builder.set_chunk(0, chunk, false);
      return builder.finish();
    };
    const BlobDraft* first = draft_with(1);
    // Waiting for the server's reply makes sure that it knows the draft before our session asks to
    // follow it.
    owner->send(MessageBlobOpen::build(&allocator, draft, first));
    ASSERT_TRUE(owner->next_of(Message::TYPE_BLOB_UPDATE));

    // We follow the draft: opened with nothing, the server sends its copy.
    BlobTransferState* state = BlobTransferState::build(&allocator, draft, kDriveNumber, BlobTransferState::NOT_OPEN,
                                                        false, false, {}, str("shared/notes.txt"), nullptr, 0);
    global::transfers.store(state);
    // Opened here at once rather than by the next pass.
    DriveDB::Txn txn = DriveDB::txn_begin(checkout->db(), DriveDB::Txn::READONLY);
    EXPECT_TRUE(session->sync.open_transfer(txn, global::transfers.at(draft).get()));
    // The transaction was read-only, so there is nothing to commit.
    DriveDB::txn_abort(&txn);
    await_updates(1);
    pass();
    ASSERT_EQ(status(draft), BlobTransferState::SYNCED);

    const uint64_t ino = checkout->ino("shared/notes.txt");
    // Switched on after the first copy has been applied, so that the two updates below are the
    // ones that meet the lease.
    recording_smb_calls().set_write_cache(ino, true);
    int flushes = 0;
    recording_smb_calls().set_break_handler([&, ino](uint64_t flushed) {
      // The count goes up for flushes of this file alone, because the inode is compared first. It
      // starts at 1, so a released_at_flush of 0 matches none.
      if (flushed == ino && ++flushes == c.released_at_flush) recording_smb_calls().set_write_cache(ino, false);
    });
    // The owner rewrites chunk 0 twice; both updates reach us.
    const BlobDraft* second = draft_with(2);
    const BlobDraft* third = draft_with(3);
    // Each update describes the step from one version to the next, 1 to 2 and then 2 to 3, so the
    // order in which they are applied matters.
    owner->send(MessageBlobUpdate::build(&allocator, draft, first, second));
    owner->send(MessageBlobUpdate::build(&allocator, draft, second, third));
    // Both have to be here before the first pass, so that they are held back together; the debug
    // line expected below names 2 updates.
    await_updates(2);

    LogCapture capture(spdlog::get("drive_conn"));
    int passes = 0;
    // Before the first pass the updates may be pending rather than held back, so an empty list
    // must not end the loop at once.
    while (!session->sync.held_back_blob_updates().empty() || passes == 0) {
      pass();
      ++passes;
      // Ends a loop whose updates are never applied; the longest case needs 40 passes.
      ASSERT_LE(passes, 50);
    }
    EXPECT_EQ(passes, c.expected_passes);
    // The lease was broken through the SMB server's table when the updates
    // were held back and again at each pass that checked it.
    EXPECT_EQ(recording_smb_calls().breaks(ino), c.expected_passes + 1);
    const BlobDraft* applied = session->sync.blobs_on_server().at(draft).get();
    Hash16 three;
    std::memset(three.bytes, 3, sizeof three.bytes);
    EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(applied, 0), three)) << "the later update applied last";
    std::string applying = c.level == spdlog::level::warn
                               ? "applying update for blob:" + short_text(draft) + " still held by an SMB client after " +
                                     std::to_string(c.max_checks) + " ticks, unflushed writes are lost"
                               : "write lease gone, applying 2 held update(s) for blob:" + short_text(draft);
    // Other lines may be logged at the same level, so the expected one is searched for instead of
    // comparing the whole list.
    std::vector<std::string> lines = capture.messages(c.level);
    EXPECT_NE(std::find(lines.begin(), lines.end(), applying), lines.end()) << applying;
    EXPECT_TRUE(session->fatal_errors.empty());
    // Our session leaves before the owner does, and the owner's close is waited for because the
    // next round connects under the same machine ids.
    session.reset();
    owner->close();
    owner->wait_closed();
  }
}

TEST_F(DriveBlobSyncTest, PeerChunkRequestsTravelBothWays) {
  start_session();
  auto reader = connected(machine(0x0C));
  // Our draft, opened so that the server knows us as its owner.
  put_own_draft("abc", false, false);
  transfer_fixture::put_local_transfer(own_draft, kDriveNumber, "docs/report.txt", 3);
  EXPECT_EQ(pass(), std::vector<uint8_t>{Message::TYPE_BLOB_OPEN});
  await_updates(1);

  // The reader asks for chunk 0 in 56 bytes; the server relays it to us.
  MessagePeerChunkRequest request;
  MessagePeerChunkRequest::build(&request, own_draft, 0);
  ASSERT_EQ(Message::size_of(reinterpret_cast<const Message*>(&request)), 56u);
  // The list belongs to the process and the fixture does not empty it, so the case compares with
  // the size before the request.
  const uint64_t requests_before = TransfersManager::peer_chunk_requests().size;
  reader->send(&request);
  ASSERT_TRUE(pump_until([&] { return TransfersManager::peer_chunk_requests().size > requests_before; }));
  // Goes on pumping after the first arrival so that a request relayed twice would show up in the
  // exact count below.
  pump_for(kQuietMs);
  // Fetched again after the pumping, since a view taken earlier need not match a list that has
  // grown.
  ConstArray<BlobIdAndChunkIdx> requests = TransfersManager::peer_chunk_requests();
  ASSERT_EQ(requests.size, requests_before + 1);
  EXPECT_TRUE(BlobId::equal(requests[requests.size - 1].blob_id, own_draft));
  EXPECT_EQ(requests[requests.size - 1].chunk_idx, 0);

  // And we ask the reader for a chunk of its draft.
  Allocator allocator;
  const BlobId theirs = BlobId::create(machine(0x0C), 9);
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(20000000);
  reader->send(MessageBlobOpen::build(&allocator, theirs, builder.finish()));
  // The reader's open has to be confirmed before we ask, because the server finds the machine to
  // relay to by who opened the draft. The draft has no chunk set; the request is relayed all the
  // same.
  ASSERT_TRUE(reader->next_of(Message::TYPE_BLOB_UPDATE));
  send_peer_chunk_request(session->websocket(), theirs, 2);
  std::optional<ReceivedMessage> relayed = reader->next_of(Message::TYPE_PEER_CHUNK_REQUEST);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->size, 56u);
  EXPECT_TRUE(BlobId::equal(read_blob_id(&relayed->as<MessagePeerChunkRequest>()->blob_id), theirs));
  EXPECT_EQ(relayed->as<MessagePeerChunkRequest>()->chunk_index, 2);
}

}  // namespace
}  // namespace test_server_e2e

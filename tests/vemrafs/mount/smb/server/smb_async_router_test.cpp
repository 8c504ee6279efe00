/*
 * Exercises the SMB router that carries late answers back to their connections, first against
 * in-memory recorders, then against real pipes, sockets and threads. The usual path is to add a
 * connection with a send function, note a request as parked, and call a deliver function. The test
 * then looks at the recorded frame and at the outstanding counts that delivery must have lowered.
 * Routers built in a test read the settable clock g_now_us. The break deferral tests use the
 * process-wide router instead, so they remove their connections before they end.
 */
#include "vemrafs/mount/smb/server/smb_async_router.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/hex.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A connection as the router sees it: a send function that records frames.
struct RecordingConnection {
  // Guards frames, because the send function may run on another thread than the test, as in the
  // break deferral test.
  std::mutex mutex;
  std::vector<Bytes> frames;
  // Makes the send function report failure. The frame is recorded all the same, so a test can tell
  // a refused send from one that was not tried.
  bool fail = false;

  // The returned function holds a bare pointer to this object, so the object must stay alive and
  // in place while a router may still send through it. The bytes are copied, since the caller's
  // buffer need not outlive the call.
  SmbConnSender::SendFn send_fn() {
    return [this](const uint8_t* bytes, uint64_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.emplace_back(bytes, bytes + length);
      return !fail;
    };
  }
  // Returns a copy taken under the lock, so a test can index the frames while other threads go on
  // sending. Keep the result in a variable before taking references into it.
  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
};

// Shared by the tests in this program and not reset between them: the parking test leaves it at
// 10. A test that checks ages must set it first.
std::atomic<uint64_t> g_now_us{1000};
uint64_t test_clock() { return g_now_us.load(); }

std::string smb_async_router_hex_of(const uint8_t* data, uint64_t length) { return test_hex::encode(data, length); }

// Credits are 4 here on purpose: final responses are expected to carry 0, so a value copied over
// from the request would show. The read length and minimum stay at their defaults unless a test
// sets them.
SmbIoContext context(uint64_t conn, uint16_t command, uint64_t message_id, uint64_t async_id) {
  SmbIoContext c;
  c.conn = conn;
  c.message_id = message_id;
  c.session_id = 0x5000000000000007;
  c.async_id = async_id;
  c.credits = 4;
  c.command = command;
  c.credit_charge = 2;
  return c;
}

// The header fields every asynchronous response must carry.
void expect_async_header(const Bytes& message, const SmbIoContext& c, uint32_t status, uint16_t credits) {
  // A fatal failure in a helper ends the helper alone; the calling test runs on.
  ASSERT_GE(message.size(), 64u);
  Smb2PacketView view(message.data(), message.size());
  EXPECT_TRUE(view.is_smb2());
  EXPECT_EQ(view.status(), status);
  EXPECT_EQ(view.flags(), SMB2_FLAGS_SERVER_TO_REDIR | SMB2_FLAGS_ASYNC_COMMAND);
  EXPECT_EQ(view.async_id(), c.async_id);
  EXPECT_EQ(view.message_id(), c.message_id);
  EXPECT_EQ(view.session_id(), c.session_id);
  EXPECT_EQ(view.command(), c.command);
  EXPECT_EQ(view.credit_charge(), c.credit_charge);
  EXPECT_EQ(view.credit_request(), credits);  // the credits field of a response
  EXPECT_EQ(view.next_command(), 0u);
  // The last 16 of the 64 header bytes are the signature, which must still be zero at this stage.
  EXPECT_EQ(smb_async_router_hex_of(message.data() + 48, 16), std::string(32, '0'));
}

TEST(SmbAsyncRouter, InterimIsPendingWithTheAsyncIdAndGrantsCredits) {
  struct Case {
    uint16_t credits;
    uint16_t charge;
    uint16_t granted;
  };
  // The grant is the largest of the credits, the charge and 1. For example, 2 credits with a
  // charge of 8 grant 8, and 0 with 0 still grants 1, so that the client is not left without a
  // credit to send with.
  const Case cases[] = {{3, 0, 3}, {0, 0, 1}, {2, 8, 8}, {10, 4, 10}, {0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "credits " << c.credits << " charge " << c.charge);
    SmbIoContext ctx = context(1, SMB2_READ, 7, 5);
    ctx.credits = c.credits;
    ctx.credit_charge = c.charge;
    Bytes interim;
    smb_build_interim_response(&interim, ctx);
    // 64 header bytes and the 9 bytes of an empty error body, which starts with its structure
    // size, 9, in little-endian order.
    ASSERT_EQ(interim.size(), 73u);
    expect_async_header(interim, ctx, STATUS_PENDING, c.granted);
    EXPECT_EQ(smb_async_router_hex_of(interim.data() + 64, 9), "090000000000000000");
  }
}

TEST(SmbAsyncRouter, FinalResponsesCarryTheSameAsyncIdAndNoCredits) {
  SmbAsyncRouter router(test_clock);
  RecordingConnection conn;
  router.add(9, conn.send_fn());
  const uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    uint16_t command;
    // A plain function pointer, so the lambdas below cannot capture anything; that is why the
    // router, the context and the data come in as arguments.
    bool (*deliver)(SmbAsyncRouter&, const SmbIoContext&, const uint8_t*);
    uint32_t status;
    const char* body;
  };
  // Bodies are hex in wire order, low byte first. In the read, 1100 is the structure size 17 and
  // 50 is the data offset 80, which is the 64-byte header plus 16 fixed bytes. The written count
  // 0x10000 appears as 00000100. The notify offset 4800 is 72, the header plus 8 fixed bytes.
  const Case cases[] = {
      {"read", SMB2_READ,
       [](SmbAsyncRouter& r, const SmbIoContext& c, const uint8_t* d) { return r.deliver_read(c, d, 5); },
       STATUS_SUCCESS, "1100" "50" "00" "05000000" "00000000" "00000000" "68656c6c6f"},
      {"empty read", SMB2_READ,
       [](SmbAsyncRouter& r, const SmbIoContext& c, const uint8_t*) { return r.deliver_read(c, nullptr, 0); },
       STATUS_SUCCESS, "11005000000000000000000000000000"},
      {"written", SMB2_WRITE,
       [](SmbAsyncRouter& r, const SmbIoContext& c, const uint8_t*) { return r.deliver_written(c, 0x10000); },
       STATUS_SUCCESS, "1100" "0000" "00000100" "00000000" "0000" "0000"},
      {"lock granted", SMB2_LOCK,
       [](SmbAsyncRouter& r, const SmbIoContext& c, const uint8_t*) { return r.deliver_lock_granted(c); },
       STATUS_SUCCESS, "04000000"},
      {"change notify", SMB2_CHANGE_NOTIFY,
       [](SmbAsyncRouter& r, const SmbIoContext& c, const uint8_t* d) {
         return r.deliver_change_notify(c, STATUS_SUCCESS, d, 5);
       },
       STATUS_SUCCESS, "0900" "4800" "05000000" "68656c6c6f"},
      {"change notify, enum dir", SMB2_CHANGE_NOTIFY,
       [](SmbAsyncRouter& r, const SmbIoContext& c, const uint8_t*) {
         // This status keeps the notify body, with offset and length both zero, and does not
         // switch to the 9-byte error body.
         return r.deliver_change_notify(c, STATUS_NOTIFY_ENUM_DIR, nullptr, 0);
       },
       STATUS_NOTIFY_ENUM_DIR, "0900" "0000" "00000000"},
      {"error", SMB2_READ,
       [](SmbAsyncRouter& r, const SmbIoContext& c, const uint8_t*) { return r.deliver_error(c, STATUS_CANCELLED); },
       STATUS_CANCELLED, "090000000000000000"},
  };
  uint64_t async_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own ids, so a header left over from the case before would not match. The
    // first one has async id 101 and message id 141.
    ++async_id;
    SmbIoContext ctx = context(9, c.command, 40 + async_id, async_id);
    // The connection is shared by the cases, so the count before the call shows that a delivery
    // sends exactly one frame.
    size_t before = conn.sent().size();
    EXPECT_TRUE(c.deliver(router, ctx, data));
    std::vector<Bytes> sent = conn.sent();
    ASSERT_EQ(sent.size(), before + 1);
    const Bytes& message = sent.back();
    expect_async_header(message, ctx, c.status, 0);
    EXPECT_EQ(smb_async_router_hex_of(message.data() + 64, message.size() - 64), c.body);
  }
}

TEST(SmbAsyncRouter, StampAndFinishWorkOnTheWritersCurrentMessage) {
  AllocatorFixed<512> arena;
  Smb2Writer writer(&arena);
  // A lock response has 68 bytes, and chained messages start on multiples of 8, hence 72.
  writer.zero(72);  // an earlier response of the chain, padded
  // Moves the start of the current message. Stamping has to work from here and not from the start
  // of the buffer, or it would overwrite the earlier response.
  writer.base = 72;
  // Room for the header, which has to be in place before the body is encoded;
  // smb_finish_async_response fills it in later.
  writer.zero(64);
  smb2_encode_small_response(&writer);
  SmbIoContext ctx = context(3, SMB2_LOCK, 11, 12);
  // Starts out filled to show that the result replaces the old content: 68 bytes are expected
  // afterwards, not 71.
  Bytes out = {1, 2, 3};
  smb_finish_async_response(&writer, ctx, STATUS_SUCCESS, &out, false);
  ASSERT_EQ(out.size(), 68u);
  expect_async_header(out, ctx, STATUS_SUCCESS, 0);
  EXPECT_EQ(smb_async_router_hex_of(out.data() + 64, 4), "04000000");
  EXPECT_EQ(smb_async_router_hex_of(writer.data, 72), std::string(144, '0'));  // the earlier message is untouched
  // The header is stamped in the writer's own buffer, and out receives the same bytes.
  EXPECT_EQ(std::memcmp(writer.message(), out.data(), 68), 0);
}

TEST(SmbAsyncRouter, ParkedRequestsAreCountedAndListedOldestFirst) {
  SmbAsyncRouter router(test_clock);
  const uint64_t conn = 4;
  g_now_us = 1000;
  router.note_parked(conn, SMB2_READ, 1);
  router.note_parked(conn, SMB2_WRITE, 2);  // same time: stays behind the read
  router.note_parked(conn, SMB2_CHANGE_NOTIFY, 3);
  g_now_us = 1500;
  router.note_parked(conn, SMB2_CREATE, 4);
  // Four requests are parked, but the change notify is counted apart, which leaves three here.
  EXPECT_EQ(router.outstanding_for(conn), 3u);
  EXPECT_EQ(router.notifies_outstanding_for(conn), 1u);
  g_now_us = 2000;
  SmbParkedInfo oldest = router.oldest_parked_for(conn);
  EXPECT_EQ(oldest.command, SMB2_READ);
  EXPECT_EQ(oldest.message_id, 1u);
  // Parked at 1000 and asked at 2000.
  EXPECT_EQ(oldest.age_us, 1000u);

  // Clears the bookkeeping without sending anything. The other parked entries keep their order, so
  // the write moves to the front.
  router.note_answered(context(conn, SMB2_READ, 1, 1), STATUS_SUCCESS);
  oldest = router.oldest_parked_for(conn);
  EXPECT_EQ(oldest.command, SMB2_WRITE);
  EXPECT_EQ(oldest.message_id, 2u);
  EXPECT_EQ(router.outstanding_for(conn), 2u);

  // A clock that reads earlier than the parking gives age 0.
  g_now_us = 10;
  EXPECT_EQ(router.oldest_parked_for(conn).age_us, 0u);

  // The notify completion touches only its count; nothing is below 0.
  router.deliver_error(context(conn, SMB2_CHANGE_NOTIFY, 3, 3), STATUS_CANCELLED);
  // No sender was added for this connection, so the return value is left unchecked; what matters
  // is the count after a second completion.
  router.deliver_error(context(conn, SMB2_CHANGE_NOTIFY, 3, 3), STATUS_CANCELLED);
  EXPECT_EQ(router.notifies_outstanding_for(conn), 0u);
  EXPECT_EQ(router.outstanding_for(conn), 2u);

  router.note_answered(context(conn, SMB2_WRITE, 2, 2), STATUS_SUCCESS);
  router.note_answered(context(conn, SMB2_CREATE, 4, 4), STATUS_SUCCESS);
  // Answering the same create twice must leave the unsigned count at 0 and not wrap it round.
  router.note_answered(context(conn, SMB2_CREATE, 4, 4), STATUS_SUCCESS);
  EXPECT_EQ(router.outstanding_for(conn), 0u);
  // With nothing parked, the answer is an entry of zeros.
  oldest = router.oldest_parked_for(conn);
  EXPECT_EQ(oldest.command, 0);
  EXPECT_EQ(oldest.message_id, 0u);
  EXPECT_EQ(oldest.age_us, 0u);
}

TEST(SmbAsyncRouter, DeliveryToARemovedConnectionFailsAndLeavesNoEntry) {
  SmbAsyncRouter router(test_clock);
  RecordingConnection conn;
  router.add(21, conn.send_fn());
  uint8_t guid[16] = {1};
  // A guid, a parked read and a parked notify give remove several kinds of state to clear; any one
  // left behind could keep the connection tracked.
  router.set_client_guid(21, guid);
  router.note_parked(21, SMB2_READ, 8);
  router.note_parked(21, SMB2_CHANGE_NOTIFY, 9);
  router.remove(21);
  EXPECT_FALSE(router.tracks(21));

  const uint8_t data[4] = {};
  EXPECT_FALSE(router.deliver_read(context(21, SMB2_READ, 8, 1), data, 4));
  EXPECT_FALSE(router.deliver_error(context(21, SMB2_CHANGE_NOTIFY, 9, 2), STATUS_CANCELLED));
  EXPECT_FALSE(router.send_frame(21, data, 4));
  EXPECT_FALSE(router.wake(21));
  EXPECT_TRUE(conn.sent().empty());
  // Asked again after the failed calls, because a delivery that looked up its counts carelessly
  // could have created the entry anew.
  EXPECT_FALSE(router.tracks(21));
  EXPECT_EQ(router.outstanding_for(21), 0u);
  EXPECT_EQ(router.notifies_outstanding_for(21), 0u);

  // A connection never known is not brought into being either.
  EXPECT_FALSE(router.deliver_written(context(22, SMB2_WRITE, 1, 1), 5));
  EXPECT_FALSE(router.tracks(22));
}

TEST(SmbAsyncRouter, ALateReadShortOfItsMinimumIsTheEndOfTheFile) {
  struct Case {
    uint32_t length;   // asked for
    uint32_t minimum;  // MinimumCount
    uint64_t got;      // bytes the file system found
    uint32_t status;
  };
  // The end of the file is reported when fewer bytes than the minimum were found, or when none
  // were found though some were asked for. So 3 bytes against a minimum of 4 fail and 4 succeed,
  // while a read of length 0 succeeds with nothing.
  const Case cases[] = {
      {10, 4, 3, STATUS_END_OF_FILE},
      {10, 4, 4, STATUS_SUCCESS},
      {10, 0, 0, STATUS_END_OF_FILE},
      {0, 0, 0, STATUS_SUCCESS},
      {10, 0, 2, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " asked, minimum " << c.minimum << ", " << c.got << " found");
    SmbAsyncRouter router(test_clock);
    RecordingConnection conn;
    router.add(21, conn.send_fn());
    router.note_parked(21, SMB2_READ, 8);
    SmbIoContext read = context(21, SMB2_READ, 8, 1);
    read.read_length = c.length;
    read.read_minimum = c.minimum;
    const uint8_t data[4] = {1, 2, 3, 4};
    // True means the response was sent, whatever status it carries, so it is expected for the end
    // of file as well.
    EXPECT_TRUE(router.deliver_read(read, data, c.got));
    std::vector<Bytes> frames = conn.sent();
    ASSERT_EQ(frames.size(), 1u);
    // Offset 8 of the header holds the status and offset 32 the async id.
    EXPECT_EQ(smb_load_u32(frames[0].data() + 8), c.status);
    EXPECT_EQ(smb_load_u64(frames[0].data() + 32), 1u);
    // A successful read of 4 bytes takes 64 + 16 + 4 = 84 bytes; the error response takes 73 and
    // carries none of the data found.
    EXPECT_EQ(frames[0].size(), c.status == STATUS_SUCCESS ? 64 + 16 + c.got : 64 + 9);
    EXPECT_EQ(router.outstanding_for(21), 0u);
  }
}

TEST(SmbAsyncRouter, AFinalResponseHeldForItsInterimFollowsItInDeliveryOrder) {
  SmbAsyncRouter router(test_clock);
  RecordingConnection conn;
  router.add(21, conn.send_fn());
  const uint8_t data[3] = {'a', 'b', 'c'};
  // Marks a message whose interim response is still to be sent. Without the hold, a quick
  // completion could reach the client before the pending answer it belongs to.
  router.hold_final(21, 8);
  router.hold_final(21, 9);
  router.hold_final(21, 10);
  router.drop_hold(21, 10);  // answered at once after all

  // Returns true although nothing has gone out yet: for a held message the result means accepted,
  // not sent.
  EXPECT_TRUE(router.deliver_written(context(21, SMB2_WRITE, 9, 2), 7));
  EXPECT_TRUE(router.deliver_read(context(21, SMB2_READ, 8, 1), data, 3));
  EXPECT_TRUE(router.deliver_error(context(21, SMB2_READ, 10, 3), STATUS_END_OF_FILE));
  ASSERT_EQ(conn.sent().size(), 1u);  // message 10 is not held
  // Releases the held answers in the order they were delivered, 9 before 8, not in the order of
  // hold_final or of the message ids.
  router.interims_sent(21);
  std::vector<Bytes> frames = conn.sent();
  ASSERT_EQ(frames.size(), 3u);
  // Offset 24 of the header holds the message id.
  EXPECT_EQ(smb_load_u64(frames[1].data() + 24), 9u);
  EXPECT_EQ(smb_load_u64(frames[2].data() + 24), 8u);

  // Held answers of a connection that ends are dropped with it.
  router.hold_final(21, 11);
  EXPECT_TRUE(router.deliver_read(context(21, SMB2_READ, 11, 4), data, 3));
  router.remove(21);
  router.interims_sent(21);
  EXPECT_EQ(conn.sent().size(), 3u);
  EXPECT_FALSE(router.tracks(21));
}

TEST(SmbAsyncRouter, RemoveClosesSenderAndWakerThatOthersStillHold) {
  SmbAsyncRouter router(test_clock);
  // Its use count tells how many copies of the send functions are alive, since each of them
  // captures the token.
  auto token = std::make_shared<int>(0);
  std::shared_ptr<SmbConnSender> sender =
      router.add(5, [token](const uint8_t*, uint64_t) { return true; });
  sender->send_pair_fn = [token](const uint8_t*, uint64_t, const uint8_t*, uint64_t) { return true; };
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  std::shared_ptr<SmbConnWaker> waker = router.set_waker(5, pipe_fds[1]);
  const uint8_t byte = 0;
  EXPECT_TRUE(sender->send(&byte, 1));
  EXPECT_TRUE(sender->send_pair(&byte, 1, &byte, 1));
  // One reference is the test's own, and the two send functions hold one each.
  EXPECT_EQ(token.use_count(), 3);

  router.remove(5);
  // The functions, and what they hold of the connection, are gone.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(sender->closed);
  EXPECT_FALSE(sender->send(&byte, 1));
  EXPECT_FALSE(sender->send_pair(&byte, 1, &byte, 1));
  // The descriptor number must be forgotten on removal. Once the pipe is closed, the system may
  // give the same number to another file, and a late poke would write into that.
  EXPECT_EQ(waker->fd, -1);
  EXPECT_FALSE(waker->poke());
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(SmbAsyncRouter, ReplacingAConnectionSendsThroughTheNewSender) {
  SmbAsyncRouter router(test_clock);
  RecordingConnection first, second;
  router.add(6, first.send_fn());
  // Adding the same id again is no error; the newer send function takes over at once.
  router.add(6, second.send_fn());
  const uint8_t byte = 7;
  EXPECT_TRUE(router.send_frame(6, &byte, 1));
  EXPECT_TRUE(first.sent().empty());
  EXPECT_EQ(second.sent().size(), 1u);
}

TEST(SmbAsyncRouter, SendFunctionMayCallBackIntoTheRouter) {
  // The router's mutex is released before the sender runs: a send function
  // that asks the router (as a failing connection's handling may) must not
  // deadlock.
  SmbAsyncRouter router(test_clock);
  RecordingConnection other;
  router.add(2, other.send_fn());
  // No count in this test can be 99, so the 0 expected below also proves that the callback ran.
  uint64_t seen = 99;
  router.add(1, [&](const uint8_t* bytes, uint64_t length) {
    // Reads the count in the middle of the delivery: 0 means the parked entry is cleared before
    // the frame is sent, not after.
    seen = router.outstanding_for(1);
    return router.send_frame(2, bytes, length);
  });
  router.note_parked(1, SMB2_READ, 3);
  EXPECT_TRUE(router.deliver_written(context(1, SMB2_WRITE, 3, 1), 1));
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(other.sent().size(), 1u);
}

TEST(SmbAsyncRouter, FailedSendIsReportedAndTheSenderStaysOpen) {
  SmbAsyncRouter router(test_clock);
  RecordingConnection conn;
  conn.fail = true;
  router.add(8, conn.send_fn());
  router.note_parked(8, SMB2_READ, 1);
  EXPECT_FALSE(router.deliver_read(context(8, SMB2_READ, 1, 1), nullptr, 0));
  EXPECT_EQ(router.outstanding_for(8), 0u);  // the bookkeeping is cleared all the same
  // One failed send must not close the sender, so the next frame goes through as soon as the
  // connection works again.
  conn.fail = false;
  const uint8_t byte = 1;
  EXPECT_TRUE(router.send_frame(8, &byte, 1));
}

TEST(SmbAsyncRouter, BreaksGoToTheOldestLiveConnectionOfTheClient) {
  SmbAsyncRouter router(test_clock);
  RecordingConnection a, b, c, d;
  router.add(10, a.send_fn());
  router.add(20, b.send_fn());
  router.add(30, c.send_fn());
  router.add(40, d.send_fn());
  uint8_t guid_x[16], guid_y[16];
  std::memset(guid_x, 0x11, 16);
  std::memset(guid_y, 0x11, 16);
  guid_y[15] = 0x12;  // differs only in the last byte
  router.set_client_guid(20, guid_x);
  // Set after connection 20 although 10 was added first: the order in which the guids arrive does
  // not decide which connection is chosen.
  router.set_client_guid(10, guid_x);
  router.set_client_guid(30, guid_y);
  EXPECT_EQ(router.first_client_connection(20), 10u);
  EXPECT_EQ(router.first_client_connection(10), 10u);
  EXPECT_EQ(router.first_client_connection(30), 30u);
  EXPECT_EQ(router.first_client_connection(40), 40u);  // no ClientGuid
  EXPECT_EQ(router.first_client_connection(77), 77u);  // unknown
  router.remove(10);
  EXPECT_EQ(router.first_client_connection(20), 20u);
  router.remove(20);
  router.set_client_guid(20, guid_x);  // a guid kept for a connection without a sender
  // With no live connection for the guid, the id that was asked about comes back.
  EXPECT_EQ(router.first_client_connection(20), 20u);
}

TEST(SmbAsyncRouter, CancelNamesAParkedRequestByAsyncIdOrElseByMessageId) {
  struct Case {
    const char* name;
    uint64_t message_id;
    uint64_t async_id;
    bool matches;
  };
  SmbIoContext parked = context(1, SMB2_CREATE, 50, 7);
  // A nonzero async id decides alone, even against a matching message id. The message id counts
  // only when the async id is 0.
  const Case cases[] = {
      {"message id, no async id", 50, 0, true},
      {"other message id, no async id", 51, 0, false},
      {"async id with another message id", 99, 7, true},
      {"message id with another async id", 50, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smb_cancel_matches(parked, c.message_id, c.async_id), c.matches);
  }

  // The async id a CANCEL names is its header's only when it is async.
  SmbIoContext cancel_ctx = context(1, SMB2_CANCEL, 60, 7);
  Bytes async_cancel(64);
  smb_stamp_async_response(async_cancel.data(), cancel_ctx, 0, false);
  EXPECT_EQ(smb_cancel_async_id(Smb2PacketView(async_cancel.data(), 64)), 7u);
  Bytes sync_cancel(64);
  Smb2Header header;
  header.command = SMB2_CANCEL;
  // In a synchronous header the tree id lies in the upper half of the bytes that hold the async id
  // in an asynchronous one. Reading them without checking the flag would give 7 shifted up by 32
  // bits, not the 0 expected here.
  header.tree_id = 7;
  smb2_encode_header(sync_cancel.data(), header, false);
  EXPECT_EQ(smb_cancel_async_id(Smb2PacketView(sync_cancel.data(), 64)), 0u);

  // Cancelling answers the parked request with STATUS_CANCELLED under its
  // own async id and clears its bookkeeping.
  SmbAsyncRouter router(test_clock);
  RecordingConnection conn;
  router.add(1, conn.send_fn());
  router.note_parked(1, SMB2_CREATE, 50);
  // Names the request by its async id with a message id that is not its own; the answer must still
  // go out under the parked message id 50.
  ASSERT_TRUE(smb_cancel_matches(parked, 99, 7));
  EXPECT_TRUE(router.deliver_error(parked, STATUS_CANCELLED));
  ASSERT_EQ(conn.sent().size(), 1u);
  expect_async_header(conn.sent()[0], parked, STATUS_CANCELLED, 0);
  EXPECT_EQ(router.outstanding_for(1), 0u);
}

TEST(SmbConnWaker, PokeWritesOneByteAndAFullPipeCountsAsWoken) {
  int pipe_fds[2];
  // Both ends must be non-blocking: the loops that fill the pipe below end when a write fails, and
  // a blocking write would hang there.
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  SmbAsyncRouter router(test_clock);
  // No waker has been set for this connection yet.
  EXPECT_FALSE(router.wake(3));
  router.set_waker(3, pipe_fds[1]);
  EXPECT_TRUE(router.wake(3));
  uint8_t byte = 0;
  ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 0x01);
  // Fill the pipe: a pending wake-up is as good as a new one.
  std::vector<uint8_t> fill(4096, 0);
  while (write(pipe_fds[1], fill.data(), fill.size()) > 0) {
  }
  // A write of 4096 bytes to a non-blocking pipe is all or nothing, so the loop above can stop
  // with some room left. Single bytes use up the rest.
  while (write(pipe_fds[1], fill.data(), 1) > 0) {
  }
  EXPECT_TRUE(router.wake(3));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Connection ids of the process-wide router, apart from any other test's.
constexpr uint64_t DEFER_A = 0xD0000001;
constexpr uint64_t DEFER_B = 0xD0000002;

TEST(SmbBreakDeferral, BreakForTheHandlingConnectionFollowsItsResponse) {
  // SmbBreakDeferral is given no router, so its effect is tested on the process-wide one.
  SmbAsyncRouter& router = SmbAsyncRouter::instance();
  RecordingConnection a, b;
  std::shared_ptr<SmbConnSender> sender_a = router.add(DEFER_A, a.send_fn());
  router.add(DEFER_B, b.send_fn());
  const uint8_t request_response[] = {'R'};
  const uint8_t break_a[] = {'A'};
  const uint8_t break_b[] = {'B'};
  {
    // Holds back breaks for this one connection, made on this thread, until the scope ends.
    SmbBreakDeferral pass(DEFER_A);
    EXPECT_TRUE(router.send_break_frame(DEFER_A, break_a, 1));  // held back
    EXPECT_TRUE(router.send_break_frame(DEFER_B, break_b, 1));  // another connection: at once
    EXPECT_TRUE(a.sent().empty());
    EXPECT_EQ(b.sent().size(), 1u);
    // A break made on another thread meanwhile goes out at once.
    std::thread other([&] { EXPECT_TRUE(router.send_break_frame(DEFER_A, break_b, 1)); });
    other.join();
    // An ordinary send is not held back, so the response goes out inside the scope and the held
    // break follows when it closes.
    EXPECT_TRUE(sender_a->send(request_response, 1));
  }
  // B came from the other thread, R is the response, and A is the break released at the end of the
  // scope.
  EXPECT_EQ(a.sent(), (std::vector<Bytes>{{'B'}, {'R'}, {'A'}}));

  // Outside a pass breaks go out at once.
  EXPECT_TRUE(router.send_break_frame(DEFER_A, break_a, 1));
  EXPECT_EQ(a.sent().size(), 4u);
  router.remove(DEFER_A);
  router.remove(DEFER_B);
}

TEST(SmbBreakDeferral, NestedScopesRestoreWhatTheyFoundAndDropFramesOfRemovedConnections) {
  SmbAsyncRouter& router = SmbAsyncRouter::instance();
  RecordingConnection a, b;
  router.add(DEFER_A, a.send_fn());
  router.add(DEFER_B, b.send_fn());
  const uint8_t frame[] = {'x'};
  {
    SmbBreakDeferral outer(DEFER_A);
    {
      // The inner scope replaces the outer one while it lasts; the two do not add up.
      SmbBreakDeferral inner(DEFER_B);
      EXPECT_TRUE(router.send_break_frame(DEFER_A, frame, 1));  // the inner scope's is B: at once
      EXPECT_TRUE(router.send_break_frame(DEFER_B, frame, 1));
      EXPECT_TRUE(b.sent().empty());
    }
    EXPECT_EQ(a.sent().size(), 1u);
    // The frame held for B was sent when the inner scope closed, without waiting for the outer
    // one.
    EXPECT_EQ(b.sent().size(), 1u);
    EXPECT_TRUE(router.send_break_frame(DEFER_A, frame, 1));  // the outer scope holds A again
    EXPECT_EQ(a.sent().size(), 1u);
    router.remove(DEFER_A);  // held frames of a removed connection are dropped at the end
  }
  EXPECT_EQ(a.sent().size(), 1u);
  EXPECT_TRUE(router.send_break_frame(DEFER_B, frame, 1));
  EXPECT_EQ(b.sent().size(), 2u);
  router.remove(DEFER_B);
}

// A socket pair: the server end the connection writes, the client end the
// test reads as the peer would.
struct SmbAsyncRouterSocketPair {
  // A value of -1 means there is nothing to close. A test that closes an end itself must put -1
  // here, or the destructor would close that number a second time.
  int server = -1;
  int client = -1;
  SmbAsyncRouterSocketPair() {
    int fds[2];
    // A fatal assertion cannot be used in a constructor, because it returns from the function.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~SmbAsyncRouterSocketPair() {
    if (server >= 0) close(server);
    if (client >= 0) close(client);
  }
};

TEST(SmbAsyncRouterThreads, DeliveryFromAnotherThreadWakesTheConnectionBlockedInItsPoll) {
  SmbAsyncRouter router(test_clock);
  SmbAsyncRouterSocketPair sockets;
  int wake_pipe[2];
  ASSERT_EQ(pipe2(wake_pipe, O_NONBLOCK), 0);
  const uint64_t conn = 31;
  int socket = sockets.server;
  router.add(conn, [socket](const uint8_t* bytes, uint64_t length) {
    return smb_write_netbios_frame(socket, bytes, length);
  });
  router.set_waker(conn, wake_pipe[1]);
  router.note_parked(conn, SMB2_READ, 17);

  std::atomic<bool> polling{false};
  std::atomic<int> wakeups{0};
  std::thread connection_thread([&] {
    struct pollfd wait = {wake_pipe[0], POLLIN, 0};
    // Raised just before the poll, so the wake-up may come first. That loses nothing: the byte
    // stays in the pipe and the poll returns at once.
    polling = true;
    // No time-out: only the waker can end this poll.
    ASSERT_EQ(poll(&wait, 1, -1), 1);
    uint8_t drained[16];
    while (read(wake_pipe[0], drained, sizeof drained) > 0) ++wakeups;
  });
  while (!polling) std::this_thread::yield();

  SmbIoContext ctx = context(conn, SMB2_READ, 17, 3);
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  std::thread deliverer([&] {
    // The frame is sent before the wake-up, on the delivering thread itself; the connection thread
    // does no writing here.
    EXPECT_TRUE(router.deliver_read(ctx, data, sizeof data));
    EXPECT_TRUE(router.wake(conn));
  });
  Bytes frame;
  // Blocks until a whole frame has come, so no other wait for the deliverer is needed before
  // reading.
  ASSERT_EQ(smb_read_netbios_frame(sockets.client, &frame, nullptr), SMB_FRAME_OK);
  deliverer.join();
  connection_thread.join();
  EXPECT_GE(wakeups.load(), 1);
  expect_async_header(frame, ctx, STATUS_SUCCESS, 0);
  ASSERT_EQ(frame.size(), 80u + sizeof data);
  EXPECT_EQ(std::memcmp(frame.data() + 80, data, sizeof data), 0);
  EXPECT_EQ(router.outstanding_for(conn), 0u);
  // Both threads have been joined, and the connection is removed before the pipe is closed, so the
  // waker cannot write to a closed descriptor.
  router.remove(conn);
  close(wake_pipe[0]);
  close(wake_pipe[1]);
}

TEST(SmbAsyncRouterThreads, FramesFromManyThreadsArriveWholeUntilTheConnectionIsRemoved) {
  SmbAsyncRouter router(test_clock);
  SmbAsyncRouterSocketPair sockets;
  const uint64_t conn = 32;
  int socket = sockets.server;
  // The test keeps its own reference to the sender, as a connection's thread would, and goes on
  // using it after the router has dropped the connection.
  std::shared_ptr<SmbConnSender> sender = router.add(conn, [socket](const uint8_t* bytes, uint64_t length) {
    return smb_write_netbios_frame(socket, bytes, length);
  });
  sender->send_pair_fn = [socket](const uint8_t* head, uint64_t head_length, const uint8_t* tail,
                                  uint64_t tail_length) {
    return smb_write_netbios_frame_v(socket, head, head_length, tail, tail_length);
  };
  constexpr int DELIVERERS = 4;
  constexpr int PER_THREAD = 50;
  // Large enough that a frame takes several socket writes.
  Bytes payload(300000);
  // The pattern repeats every 253 bytes, which does not divide the usual block sizes. A piece
  // shifted by 4096 bytes is off by 48 in the pattern and fails the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i % 253);

  std::atomic<int> received{0};
  std::atomic<int> failed_reads{0};
  std::thread peer([&] {
    Bytes frame;
    for (;;) {
      SmbFrameRead result = smb_read_netbios_frame(sockets.client, &frame, nullptr);
      // The regular end: the stream was shut down between two frames. Any other result that is not
      // a frame counts as a failure.
      if (result == SMB_FRAME_EOF) break;
      if (result != SMB_FRAME_OK) {
        ++failed_reads;
        break;
      }
      Smb2PacketView view(frame.data(), frame.size());
      if (!view.is_smb2()) {
        ++failed_reads;
        break;
      }
      if (view.command() == SMB2_READ) {
        // Each read carries the whole payload behind its fixed part.
        if (frame.size() != 80 + payload.size() || std::memcmp(frame.data() + 80, payload.data(), payload.size())) {
          ++failed_reads;
        }
      }
      // A read with a wrong payload is counted as well, so it shows up in failed_reads and does
      // not upset the comparison of the totals.
      ++received;
    }
  });

  std::atomic<int> delivered{0};
  std::atomic<int> attempted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < DELIVERERS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Thread numbers are spaced by 1000, so with 50 requests each no ids collide. The added 1
        // keeps the very first async id from being 0.
        SmbIoContext ctx = context(conn, SMB2_READ, uint64_t(t) * 1000 + i, uint64_t(t) * 1000 + i + 1);
        if (router.deliver_read(ctx, payload.data(), payload.size())) ++delivered;
        // Counted after failed deliveries too, so the loop that waits for half of them cannot get
        // stuck.
        ++attempted;
      }
    });
  }
  // The connection thread's own responses, as two-piece sends.
  std::thread own([&] {
    Bytes header(64);
    for (int i = 0; i < PER_THREAD; ++i) {
      SmbIoContext ctx = context(conn, SMB2_WRITE, 5000 + i, 0);
      smb_stamp_async_response(header.data(), ctx, 0, false);
      if (sender->send_pair(header.data(), 64, payload.data(), 16)) ++delivered;
    }
  });
  // Remove while the deliverers run: later deliveries fail, none is cut.
  while (attempted < DELIVERERS * PER_THREAD / 2) std::this_thread::yield();
  router.remove(conn);
  for (auto& thread : threads) thread.join();
  own.join();
  // The peer reads until the end of the stream, so this has to come before its join. It also has
  // to come after the writers are joined, or it could cut off a frame.
  shutdown(sockets.server, SHUT_WR);
  peer.join();
  EXPECT_EQ(failed_reads.load(), 0);
  // A send that reports success must arrive whole, and one that reports failure must leave nothing
  // on the stream. Either mistake would make the totals differ.
  EXPECT_EQ(received.load(), delivered.load());
  EXPECT_FALSE(router.tracks(conn));
}

TEST(SmbAsyncRouterThreads, PeerThatVanishedMakesTheSendFailAndTheProcessGoesOn) {
  // SIGPIPE at its default action: a send that raised it would end the test
  // program, as it would a daemon without its crash handler.
  struct sigaction old_action = {};
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  // The old action is saved and put back at the end, because the signal's action belongs to the
  // whole process and the tests that follow.
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &old_action), 0);
  SmbAsyncRouter router(test_clock);
  SmbAsyncRouterSocketPair sockets;
  int socket = sockets.server;
  std::shared_ptr<SmbConnSender> sender = router.add(33, [socket](const uint8_t* bytes, uint64_t length) {
    return smb_write_netbios_frame(socket, bytes, length);
  });
  // With the other end gone, a write to the server end fails at once with a broken pipe.
  close(sockets.client);
  sockets.client = -1;
  Bytes response(73, 0);
  EXPECT_FALSE(sender->send(response.data(), response.size()));
  // The same failure on a second thread and through the router, which must report it as false in
  // the same way.
  std::thread other([&] { EXPECT_FALSE(router.deliver_error(context(33, SMB2_READ, 1, 1), STATUS_CANCELLED)); });
  other.join();
  router.remove(33);
  sigaction(SIGPIPE, &old_action, nullptr);
}

}  // namespace

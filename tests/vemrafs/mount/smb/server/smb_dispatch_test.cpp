// Whole frames through SmbConnection::handle_frame with stub handlers:
// credits on the wire, compound chains cut and answered, related
// operations, the session and tree checks, the response body and header
// rules, CANCEL, and the frames that end the connection.

#include "vemrafs/mount/smb/server/smb_dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

namespace {

// Builds SMB2 request frames, runs them through handle_frame on a hand-prepared connection, and
// checks the split answers next to the connection's own counters and state. The command table
// keeps the default handlers except where a stub takes their place; the stubs log to g_calls and
// g_steps, which shows whether a request was turned away before its handler or reached it, and in
// what order clean-up ran. The stubs are steered through file-level globals, which outlive a test,
// so the fixture's constructor resets them. Each frame replaces the output and the disposition
// list, so a test must look at both before it sends again.
constexpr uint64_t kConn = 42;
// All bytes differ, here and in kTree, so an id that was truncated or written in the wrong byte
// order cannot compare equal by chance.
constexpr uint64_t kSession = 0x1122334455667788;
constexpr uint32_t kTree = 0x0A0B0C0D;
constexpr uint32_t kAllOnes32 = 0xFFFFFFFF;
constexpr uint64_t kAllOnes64 = ~uint64_t{0};

// Two variables rather than one, so that the two fake pointers differ and a test can tell which
// tree's file system reached a handler. Nothing may dereference them as an SmbVfs.
int g_vfs_a_storage, g_vfs_b_storage;
// Only the addresses matter to the dispatcher.
SmbVfs* const kVfsA = reinterpret_cast<SmbVfs*>(&g_vfs_a_storage);
SmbVfs* const kVfsB = reinterpret_cast<SmbVfs*>(&g_vfs_b_storage);

// What the stub handlers saw.
struct HandlerCall {
  uint16_t command;
  uint64_t message_id;
  // Read from the connection, not from the request header: a related request carries all ones in
  // its header, while the connection holds the tree the dispatcher settled on.
  uint32_t tree_id;
  SmbVfs* vfs;
};
// Only stub handlers add entries. A default handler such as ECHO's leaves no trace here, so an
// empty list alone does not prove that a request was refused.
std::vector<HandlerCall> g_calls;
// The clean-up and cancel steps in the order they ran.
std::vector<std::string> g_steps;

// What answer_as answers.
uint32_t g_status = STATUS_SUCCESS;
uint32_t g_body_size = 8;
// Copied to the connection by answer_as, where it tells the dispatcher to keep the handler's body
// although the status is an error.
bool g_own_error_body = false;
// Lets the cancel_parked stub claim the request, which must stop the search before cancel_notify
// is asked.
bool g_cancel_parked_finds = false;

void record(SmbConnection* conn, const Smb2PacketView& request) {
  g_calls.push_back({request.command(), request.message_id(), conn->tree_id, conn->vfs});
}

uint32_t answer_small(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  record(conn, request);
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

// g_body_size bytes of 0xAB and g_status.
uint32_t answer_as(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  record(conn, request);
  for (uint32_t i = 0; i < g_body_size; ++i) out->u8(0xAB);
  conn->own_error_body = g_own_error_body;
  return g_status;
}

// Writes no body, so whatever body a test finds in the answer was put there by the dispatcher.
uint32_t fail_not_found(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer*) {
  record(conn, request);
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Connects tree 0x70 + n to file system B, as the tree-connect handler does.
uint32_t connect_tree(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  record(conn, request);
  // The size is read before the insert. On an authenticated connection kTree is already in the
  // set, so the first new tree gets 0x70 + 1 = 0x71, which cannot be mistaken for kTree.
  uint32_t id = 0x70 + static_cast<uint32_t>(conn->trees.size());
  conn->trees.insert(id);
  conn->tree_vfs[id] = kVfsB;
  conn->last_tree_id = id;
  conn->vfs = kVfsB;
  // A TREE_CONNECT response body is 16 bytes long; its contents do not matter to these tests.
  out->zero(16);
  return STATUS_SUCCESS;
}

uint32_t park(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer*) {
  record(conn, request);
  // Has to happen before STATUS_PENDING is returned: the interim answer carries the async id this
  // context took, and the router counts the request as outstanding from here on.
  conn->make_io_context(request);
  return STATUS_PENDING;
}

uint32_t send_direct(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer*) {
  record(conn, request);
  // Tells the dispatcher that the answer has already left, so that it adds nothing to the output
  // although the status is a success. The dispatcher clears the flag again.
  conn->sent_direct = true;
  return STATUS_SUCCESS;
}

uint32_t close_connection(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer*) {
  record(conn, request);
  // The state is what ends the connection. A failing status alone would only earn the request an
  // error answer.
  conn->state = SMB_CONN_CLOSING;
  return STATUS_NOT_SUPPORTED;
}

// Ids are logged in decimal, so session 0xABC shows up as 2748 in the expected steps.
void step_session(const char* name, uint64_t session) { g_steps.push_back(name + std::string(" ") + std::to_string(session)); }
void step_tree(const char* name, uint32_t tree) { g_steps.push_back(name + std::string(" ") + std::to_string(tree)); }
// Logs the message id before the slash and the async id after it; a CANCEL sent without the async
// flag shows 0 as its async id.
void step_cancel(const char* name, uint64_t message_id, uint64_t async_id) {
  g_steps.push_back(name + std::string(" ") + std::to_string(message_id) + "/" + std::to_string(async_id));
}

SmbCommandTable recording_table() {
  // Starting from the default table keeps the real ECHO, NEGOTIATE, SESSION_SETUP, IOCTL, LOGOFF
  // and TREE_DISCONNECT handlers, whose answers several tests rely on.
  SmbCommandTable table = smb_default_command_table();
  for (uint16_t command : {SMB2_CREATE, SMB2_CLOSE, SMB2_FLUSH, SMB2_READ, SMB2_WRITE, SMB2_QUERY_INFO}) {
    table.handlers[command] = answer_small;
  }
  table.handlers[SMB2_TREE_CONNECT] = connect_tree;
  table.close_session = [](SmbConnection*, uint64_t session) { step_session("close_session", session); };
  table.close_opens_for_tree = [](SmbConnection*, uint32_t tree) { step_tree("close_opens_for_tree", tree); };
  table.release_tree_locks = [](SmbConnection*, uint32_t tree) { step_tree("release_tree_locks", tree); };
  table.end_notifies_for_tree = [](SmbConnection*, uint32_t tree) { step_tree("end_notifies_for_tree", tree); };
  // Returning false means the request was not found here and passes the search on to the next
  // hook; true would end it.
  table.cancel_lock = [](SmbConnection*, uint64_t mid, uint64_t async_id) {
    step_cancel("lock", mid, async_id);
    return false;
  };
  table.cancel_parked = [](SmbConnection*, uint64_t mid, uint64_t async_id) {
    step_cancel("parked", mid, async_id);
    return g_cancel_parked_finds;
  };
  table.cancel_notify = [](SmbConnection*, uint64_t mid, uint64_t async_id) {
    step_cancel("notify", mid, async_id);
    return false;
  };
  return table;
}

// Owns a connection and everything it points to. Handlers may be swapped in table after the
// connection exists, because the connection holds the table's address and sees the change with the
// next frame.
class SmbDispatchTest : public ::testing::Test {
 protected:
  SmbDispatchTest() : table(recording_table()) {
    // A tree reaches its file system only while some share serves it, so both fake file systems
    // need a share before a handler can be given either of them.
    shares.add({1, "a"}, kVfsA);
    shares.add({1, "b"}, kVfsB);
    g_calls.clear();
    g_steps.clear();
    g_status = STATUS_SUCCESS;
    g_body_size = 8;
    g_own_error_body = false;
    g_cancel_parked_finds = false;
    conn = fresh_connection();
  }

  std::unique_ptr<SmbConnection> fresh_connection() {
    auto c = std::make_unique<SmbConnection>();
    // Enough credits for the compounds below (a fresh client holds 1).
    c->credit_balance = 64;
    c->shares = &shares;
    c->commands = &table;
    c->router = &router;
    c->conn_id = kConn;
    return c;
  }

  // One session and one tree on file system A.
  static void authenticate(SmbConnection* c) {
    // Writes the state that a session set-up and a tree connect would leave, without running
    // either. The tree has to be in the set, in the map and in last_tree_id together, since the
    // tree check, the file system lookup and the disconnect test each look at a different one.
    c->state = SMB_CONN_AUTHENTICATED;
    c->session_id = kSession;
    c->trees.insert(kTree);
    c->tree_vfs[kTree] = kVfsA;
    c->last_tree_id = kTree;
  }

  // A request on the session and tree.
  static TestRequest on_tree(uint16_t command, uint64_t message_id) {
    TestRequest request;
    request.command = command;
    request.message_id = message_id;
    request.session_id = kSession;
    request.tree_id = kTree;
    return request;
  }
  // A related request that names neither tree nor session itself.
  static TestRequest related(uint16_t command, uint64_t message_id) {
    // All-ones ids stand for the ids of the message before in an SMB2 compound, and flag 0x4 marks
    // the request as related. The request can therefore succeed only if the dispatcher carries the
    // session and tree along the chain.
    TestRequest request;
    request.command = command;
    request.message_id = message_id;
    request.session_id = kAllOnes64;
    request.tree_id = kAllOnes32;
    request.flags = 0x4;
    return request;
  }

  std::vector<TestResponse> send(const std::vector<uint8_t>& frame, bool expect_ok = true) {
    out.assign(3, 0xEE);  // handle_frame must replace whatever is there
    bool ok = conn->handle_frame(frame.data(), frame.size(), &out);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's fatal
    // checks. A test goes on after a mismatch here and still sees the split answers.
    EXPECT_EQ(ok, expect_ok);
    return test_split(out);
  }
  std::vector<TestResponse> send(const std::vector<TestRequest>& requests, bool expect_ok = true) {
    return send(test_chain(requests), expect_ok);
  }

  SmbAsyncRouter router;
  SmbCommandTable table;
  // Trees reach file systems A and B through the shares they serve.
  SmbShareTable shares;
  // Declared after router, table and shares, whose addresses it holds. Members are destroyed in
  // reverse order, so the connection goes first and never outlives what it points to.
  std::unique_ptr<SmbConnection> conn;
  std::vector<uint8_t> out;
};

TEST_F(SmbDispatchTest, ResponsesCarryTheCreditsTheRuleGranted) {
  // A fresh connection: charge 0 and request 0 are charged 1 and granted 1.
  conn->credit_balance = 1;
  TestRequest echo;
  echo.credit_charge = 0;
  echo.credit_request = 0;
  auto responses = send({echo});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].credits, 1);
  EXPECT_EQ(conn->credit_balance, 1u);

  // Near the window: asking 100 at a balance of 1000 gets 25.
  conn->credit_balance = 1000;
  // One credit is spent, leaving 999, and the window of 1024 has room for 25 more, so 25 of the
  // 100 asked for are granted.
  echo.credit_charge = 1;
  echo.credit_request = 100;
  responses = send({echo});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].credits, 25);
  EXPECT_EQ(conn->credit_balance, 1024u);

  // A large request on a full window still gets its charge back. A charge
  // above what the client holds is refused and counted as all it held:
  // no credits it never had come back.
  echo.credit_charge = 8;
  // Spending 8 of 1024 leaves 1016, so the room is 8 and the grant stops there although 2000 were
  // asked for.
  echo.credit_request = 2000;
  responses = send({echo});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].credits, 8);
  EXPECT_EQ(responses[0].credit_charge, 8);
  // 3000 is counted as the 1024 held, which leaves 0. The whole window is then free and 3000 are
  // asked for, so 1024 come back and the balance ends where it began.
  echo.credit_charge = 3000;
  echo.credit_request = 3000;
  responses = send({echo});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(responses[0].credits, 1024);
  EXPECT_EQ(conn->credit_balance, 1024u);

  // The running totals over the four frames. The last one adds 1024 to each, not the 3000 named in
  // its header, so the difference between the totals still matches the change in balance within
  // each phase.
  EXPECT_EQ(conn->credits_consumed, 1u + 1 + 8 + 1024);
  EXPECT_EQ(conn->credits_granted, 1u + 25 + 8 + 1024);
}

// Each READ spends 1 and asks for 100, so the balance climbs by 99 a time: 1, 100, 199 and so on
// to 991 after ten requests. The eleventh leaves 990, finds room for only 34 and reaches 1024;
// from then on each request gets back just the 1 it spent.
TEST_F(SmbDispatchTest, ParkedRequestsNeverLiftTheClientPastTheWindow) {
  authenticate(conn.get());
  conn->credit_balance = 1;
  table.handlers[SMB2_READ] = park;
  uint64_t client_credits = 1;
  for (uint64_t mid = 1; mid <= 50; ++mid) {
    TestRequest read = on_tree(SMB2_READ, mid);
    read.credit_request = 100;
    auto responses = send({read});
    ASSERT_EQ(responses.size(), 1u);
    const TestResponse& interim = responses[0];
    EXPECT_EQ(interim.status, STATUS_PENDING);
    EXPECT_EQ(interim.flags & 0x3, 0x3u) << "server to client, async";
    EXPECT_EQ(interim.async_id, mid) << "the id the handler's io context took";
    EXPECT_EQ(interim.message_id, mid);
    EXPECT_EQ(interim.session_id, kSession);
    EXPECT_EQ(interim.body, TEST_ERROR_BODY);
    EXPECT_EQ(interim.credits, conn->last_grant);
    // Keeps the client's own count from what the answers say alone. Comparing it with
    // credit_balance shows that the credits on the wire and the server's books agree after every
    // request.
    client_credits = client_credits - 1 + interim.credits;
    ASSERT_LE(client_credits, 1024u) << "after request " << mid;
    EXPECT_EQ(client_credits, conn->credit_balance);
    ASSERT_EQ(conn->disposition_count, 1);
    EXPECT_EQ(conn->dispositions[0].disposition, SMB_DISPOSITION_PARKED);
  }
  EXPECT_EQ(client_credits, 1024u);
  EXPECT_EQ(router.outstanding_for(kConn), 50u);
  // Nothing completes these requests, so the first one parked is still the oldest.
  EXPECT_EQ(router.oldest_parked_for(kConn).message_id, 1u);
}

TEST_F(SmbDispatchTest, CancelIsNeitherChargedNorAnswered) {
  authenticate(conn.get());
  conn->credit_balance = 500;
  TestRequest cancel = on_tree(SMB2_CANCEL, 5);
  // Flag 0x2 marks the header as async, so it carries an async id where the tree id would
  // otherwise be.
  cancel.flags = 0x2;
  cancel.async_id = 9;
  // Asks for credits on purpose: an unchanged balance of 500 then shows that the wish was ignored,
  // not that none was made.
  cancel.credit_request = 50;
  auto responses = send({cancel});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(conn->credit_balance, 500u);
  EXPECT_EQ(conn->credits_granted, 0u);
  EXPECT_EQ(conn->credits_consumed, 0u);
  // All three hooks return false, so each one is asked in turn, locks first and change
  // notifications last.
  EXPECT_EQ(g_steps, (std::vector<std::string>{"lock 5/9", "parked 5/9", "notify 5/9"}));
  ASSERT_EQ(conn->disposition_count, 1);
  EXPECT_EQ(conn->dispositions[0].message_id, 5u);
  EXPECT_EQ(conn->dispositions[0].disposition, SMB_DISPOSITION_CANCEL);

  // Without the async flag the request is named by its message id alone;
  // a parked request that takes the CANCEL ends the search. A CANCEL in a
  // chain leaves the other answers alone.
  g_steps.clear();
  g_cancel_parked_finds = true;
  TestRequest plain_cancel = on_tree(SMB2_CANCEL, 6);
  plain_cancel.session_id = 0;  // CANCEL is not checked
  responses = send({plain_cancel, on_tree(SMB2_ECHO, 7)});
  EXPECT_EQ(g_steps, (std::vector<std::string>{"lock 6/0", "parked 6/0"}));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].message_id, 7u);
  EXPECT_EQ(out.size(), 68u) << "a lone answer is sent as it is";
  EXPECT_EQ(conn->credit_balance, 500u);
}

TEST_F(SmbDispatchTest, CompoundAnswersArePaddedAndChained) {
  authenticate(conn.get());
  table.handlers[SMB2_FLUSH] = answer_as;
  // 64 + 13 = 77 bytes needs 3 bytes of padding to reach 80. The other two answers need 4 (68 to
  // 72) and 7 (73 to 80), so the three paddings cannot be mixed up.
  g_body_size = 13;
  TestRequest echo = on_tree(SMB2_ECHO, 1);                 // 64 + 4
  TestRequest unknown_tree = on_tree(SMB2_READ, 2);         // 64 + 9
  // Fails the tree check, which puts a 9-byte error body made by the dispatcher between two
  // answers written by handlers.
  unknown_tree.tree_id = 999;
  TestRequest flush = on_tree(SMB2_FLUSH, 3);               // 64 + 13
  auto responses = send({echo, unknown_tree, flush});
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].next_command, 72u);
  EXPECT_EQ(responses[1].next_command, 80u);
  EXPECT_EQ(responses[2].next_command, 0u);
  EXPECT_EQ(out.size(), 72u + 80 + 80) << "the last answer padded to 8 as well";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(responses[i].message_id, uint64_t(i + 1));
  EXPECT_EQ(responses[1].status, STATUS_NETWORK_NAME_DELETED);
  // Padding is zeros.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 68, out.begin() + 72), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 72 + 73, out.begin() + 72 + 80), std::vector<uint8_t>(7, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 3, out.end()), std::vector<uint8_t>(3, 0));
  for (const TestResponse& r : responses) EXPECT_EQ(r.flags & 0x4, 0u) << "answers are never marked related";
}

TEST_F(SmbDispatchTest, AFrameOfSmallRequestsStaysInsideTheFrameArena) {
  authenticate(conn.get());
  std::vector<uint8_t> frame = test_chain({on_tree(SMB2_READ, 1), on_tree(SMB2_ECHO, 2), on_tree(SMB2_CLOSE, 3)});
  // The same frame is sent again on the same connection, so memory that one frame failed to give
  // back to the arena would add up and could push a later round onto the heap.
  for (int round = 0; round < 3; ++round) {
    send(frame);
    EXPECT_EQ(conn->frame_arena.heap_last, nullptr) << "round " << round;
  }
}

TEST_F(SmbDispatchTest, OnlyTheFirstSixteenMessagesOfAFrameGetADisposition) {
  std::vector<TestRequest> echoes;
  // Ids 100 to 116 make 17 messages, one more than the list holds. The last is still answered; it
  // just has no disposition.
  for (uint64_t mid = 100; mid < 117; ++mid) {
    TestRequest echo;
    echo.message_id = mid;
    echoes.push_back(echo);
  }
  auto responses = send(echoes);
  EXPECT_EQ(responses.size(), 17u);
  ASSERT_EQ(conn->disposition_count, 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(conn->dispositions[i].message_id, uint64_t(100 + i));
    EXPECT_EQ(conn->dispositions[i].disposition, SMB_DISPOSITION_ANSWERED);
  }
  // The next frame starts its own list.
  send({echoes[0]});
  EXPECT_EQ(conn->disposition_count, 1);
}

TEST_F(SmbDispatchTest, AChainWhoseFirstMessageIsRelatedRefusesEveryRelatedMessage) {
  authenticate(conn.get());
  auto responses =
      send({related(SMB2_CREATE, 1), related(SMB2_READ, 2), on_tree(SMB2_READ, 3), related(SMB2_CLOSE, 4)});
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[0].status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(responses[1].status, STATUS_INVALID_PARAMETER);
  // Only the first 9 bytes are compared, because an answer in a compound is padded to a multiple
  // of 8 and the split body keeps that padding.
  EXPECT_EQ(std::vector<uint8_t>(responses[0].body.begin(), responses[0].body.begin() + 9), TEST_ERROR_BODY);
  EXPECT_EQ(responses[0].credits, 1) << "credits are granted all the same";
  // An unrelated message ends the claim; the related one after it works on
  // the tree it carried.
  EXPECT_EQ(responses[2].status, STATUS_SUCCESS);
  EXPECT_EQ(responses[3].status, STATUS_SUCCESS);
  // The two refused messages never reached a stub; only messages 3 and 4 did.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].message_id, 3u);
  EXPECT_EQ(g_calls[1].message_id, 4u);
  EXPECT_EQ(g_calls[1].tree_id, kTree);
  EXPECT_EQ(g_calls[1].vfs, kVfsA);
}

TEST_F(SmbDispatchTest, ACreateThatFailedPassesItsStatusToTheRelatedMessagesAfterIt) {
  authenticate(conn.get());
  table.handlers[SMB2_CREATE] = fail_not_found;
  // Messages 2 and 3 take over the failure of message 1 without running. Message 4 is unrelated
  // and succeeds, so message 5 follows its result and not the old failure.
  auto responses = send({on_tree(SMB2_CREATE, 1), related(SMB2_READ, 2), related(SMB2_CLOSE, 3),
                         on_tree(SMB2_QUERY_INFO, 4), related(SMB2_CLOSE, 5)});
  ASSERT_EQ(responses.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(responses[i].status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(std::vector<uint8_t>(responses[i].body.begin(), responses[i].body.begin() + 9), TEST_ERROR_BODY);
  }
  // An unrelated message starts a new chain of its own.
  EXPECT_EQ(responses[3].status, STATUS_SUCCESS);
  EXPECT_EQ(responses[4].status, STATUS_SUCCESS);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].command, SMB2_CREATE);
  EXPECT_EQ(g_calls[1].message_id, 4u);
  EXPECT_EQ(g_calls[2].message_id, 5u);

  // Nothing is carried into the next frame.
  responses = send({on_tree(SMB2_READ, 6)});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_SUCCESS);
}

TEST_F(SmbDispatchTest, ARelatedMessageAfterTreeConnectUsesTheNewTree) {
  authenticate(conn.get());
  TestRequest tree_connect = on_tree(SMB2_TREE_CONNECT, 1);
  tree_connect.tree_id = 0;
  auto responses = send({tree_connect, related(SMB2_CREATE, 2)});
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].status, STATUS_SUCCESS);
  EXPECT_EQ(responses[0].tree_id, conn->last_tree_id) << "the answer names the new tree";
  EXPECT_EQ(responses[1].status, STATUS_SUCCESS);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].tree_id, conn->last_tree_id);
  // Rules out that the related request simply kept the tree that was connected before the frame.
  EXPECT_NE(g_calls[1].tree_id, kTree);
  EXPECT_EQ(g_calls[1].vfs, kVfsB);
}

TEST_F(SmbDispatchTest, SessionAndTreeChecks) {
  struct Case {
    const char* what;
    bool authenticated;
    uint16_t command;
    uint64_t session;
    uint32_t tree;
    uint32_t want_status;
    // True only where a recording stub ran. It is false both for a refused request and for one
    // answered by a default handler, as with ECHO and IOCTL; there the status shows what happened.
    bool handler_runs;
  };
  const uint64_t other_session = kSession + 1;
  // The combined cases fix the order of the checks: session first, then tree, then whether the
  // command exists. Command 0xFFFF on an unknown tree therefore fails on the tree, and command 19
  // on another session fails on the session.
  const Case cases[] = {
      {"ECHO without a session on a fresh connection", false, SMB2_ECHO, 0, 0, STATUS_SUCCESS, false},
      {"ECHO naming a session the connection lacks", false, SMB2_ECHO, 77, 0, STATUS_USER_SESSION_DELETED, false},
      {"READ before any session", false, SMB2_READ, 0, kTree, STATUS_USER_SESSION_DELETED, false},
      // The handler's answer to a body it cannot decode shows that it was reached.
      {"NEGOTIATE is never checked", false, SMB2_NEGOTIATE, 77, 5, STATUS_INVALID_PARAMETER, false},
      {"SESSION_SETUP is never checked", true, SMB2_SESSION_SETUP, 77, 5, STATUS_INVALID_PARAMETER, false},
      {"ECHO on the session", true, SMB2_ECHO, kSession, 0, STATUS_SUCCESS, false},
      {"ECHO naming another session", true, SMB2_ECHO, other_session, 0, STATUS_USER_SESSION_DELETED, false},
      {"READ on another session", true, SMB2_READ, other_session, kTree, STATUS_USER_SESSION_DELETED, false},
      {"READ on a tree never connected", true, SMB2_READ, kSession, 999, STATUS_NETWORK_NAME_DELETED, false},
      {"READ on the tree", true, SMB2_READ, kSession, kTree, STATUS_SUCCESS, true},
      {"TREE_CONNECT needs no tree", true, SMB2_TREE_CONNECT, kSession, 0, STATUS_SUCCESS, true},
      {"IOCTL on the tree reaches its handler", true, SMB2_IOCTL, kSession, kTree, STATUS_INVALID_PARAMETER, false},
      {"command 19", true, 19, kSession, kTree, STATUS_INVALID_PARAMETER, false},
      {"command 0xFFFF on an unknown tree", true, 0xFFFF, kSession, 999, STATUS_NETWORK_NAME_DELETED, false},
      {"command 19 on another session", true, 19, other_session, kTree, STATUS_USER_SESSION_DELETED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, so that neither the state nor the trees and credits of one
    // case can decide the next.
    conn = fresh_connection();
    if (c.authenticated) authenticate(conn.get());
    g_calls.clear();
    TestRequest request;
    request.command = c.command;
    request.message_id = 9;
    request.session_id = c.session;
    request.tree_id = c.tree;
    auto responses = send({request});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, c.want_status);
    EXPECT_EQ(responses[0].command, c.command);
    // A refused request is granted its credit just like one that succeeds; otherwise a client
    // would lose a credit with each error.
    EXPECT_EQ(responses[0].credits, 1);
    EXPECT_EQ(g_calls.size(), c.handler_runs ? 1u : 0u);
    if (c.want_status != STATUS_SUCCESS) {
      EXPECT_EQ(responses[0].body, TEST_ERROR_BODY);
    }
  }
}

TEST_F(SmbDispatchTest, FramesThatAreNotSmb2EndTheConnection) {
  std::vector<uint8_t> smb1 = test_message(TestRequest{});
  // An SMB2 message starts with the byte 0xFE; 0xFF there marks SMB1 and 0xFD an encrypted
  // transform header.
  smb1[0] = 0xFF;
  std::vector<uint8_t> transform = test_message(TestRequest{});
  transform[0] = 0xFD;
  std::vector<uint8_t> short_frame = test_message(TestRequest{});
  // One byte short of the 64-byte SMB2 header.
  short_frame.resize(63);
  std::vector<uint8_t> wrong_size = test_message(TestRequest{});
  // Byte 4 is the low byte of the little-endian header structure size, which must be 64.
  wrong_size[4] = 65;
  for (const auto& [what, frame] : {std::pair{"SMB1", smb1}, std::pair{"transform", transform},
                                    std::pair{"63 bytes", short_frame}, std::pair{"structure size 65", wrong_size}}) {
    SCOPED_TRACE(what);
    conn = fresh_connection();
    send(frame, false);
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(SmbDispatchTest, AHandlerThatClosesTheConnectionDropsTheWholeFrame) {
  table.handlers[SMB2_NEGOTIATE] = close_connection;
  TestRequest negotiate;
  negotiate.command = SMB2_NEGOTIATE;
  TestRequest echo;
  // The ECHO comes first and would be answered on its own, so an empty output shows that finished
  // answers are thrown away too.
  send({echo, negotiate}, false);
  EXPECT_TRUE(out.empty()) << "not even the ECHO before it";
  EXPECT_EQ(conn->state, SMB_CONN_CLOSING);
  // A closing connection handles nothing more.
  g_calls.clear();
  send({echo}, false);
  EXPECT_TRUE(out.empty());
}

TEST_F(SmbDispatchTest, ANextCommandOutsideTheFrameEndsTheWalkUnanswered) {
  authenticate(conn.get());
  struct Case {
    const char* what;
    // Counted from the start of the second message, which sits at offset 72 of a 136-byte frame. A
    // value of 64 lands on 136, where no header fits. 0xFFFFFFFF - 71 plus 72 is exactly 2^32, so
    // a 32-bit sum would wrap to 0 and walk the first message again without end.
    uint32_t next;
  };
  // The second message is a bare header at the end of the frame.
  const Case cases[] = {
      {"past the frame", 0xFFFFFFF8},
      {"to the frame's end exactly", 64},
      {"wrapping 32 bits from the message's offset", 0xFFFFFFFF - 71},
      {"into its own header", 8},
      {"one byte short of a header", 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    std::vector<uint8_t> frame = test_message(on_tree(SMB2_READ, 1), 72);
    frame.resize(72, 0);
    TestRequest bad = on_tree(SMB2_READ, 2);
    // Without a body the message is exactly its 64-byte header, which the offsets in the cases
    // depend on.
    bad.body.clear();
    std::vector<uint8_t> second = test_message(bad, c.next);
    frame.insert(frame.end(), second.begin(), second.end());
    auto responses = send(frame);
    ASSERT_EQ(responses.size(), 1u) << "the malformed message is not answered";
    EXPECT_EQ(responses[0].status, STATUS_SUCCESS);
    EXPECT_EQ(responses[0].message_id, 1u);
    ASSERT_EQ(g_calls.size(), 1u) << "the bad message's handler never runs";
  }

  // A first message that is malformed leaves nothing to answer; the
  // connection stays.
  g_calls.clear();
  TestRequest alone = on_tree(SMB2_READ, 4);
  alone.body.clear();
  auto responses = send(test_message(alone, 0xFFFFFFF8));
  EXPECT_TRUE(responses.empty());
  EXPECT_TRUE(g_calls.empty());
  EXPECT_NE(conn->state, SMB_CONN_CLOSING);

  // A CANCEL is not answered even then, and grants nothing.
  uint64_t granted = conn->credits_granted;
  std::vector<uint8_t> frame = test_message(on_tree(SMB2_READ, 1), 72);
  frame.resize(72, 0);
  TestRequest cancel = on_tree(SMB2_CANCEL, 3);
  cancel.body.clear();
  std::vector<uint8_t> second = test_message(cancel, 0xFFFFFFF8);
  frame.insert(frame.end(), second.begin(), second.end());
  responses = send(frame);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].message_id, 1u);
  EXPECT_EQ(conn->credits_granted, granted + 1);

  // A NextCommand that is not a multiple of 8 is followed all the same.
  g_calls.clear();
  // The second message begins at byte 68, right behind the first with no padding between them.
  frame = test_message(on_tree(SMB2_READ, 1), 68);
  second = test_message(on_tree(SMB2_READ, 2));
  frame.insert(frame.end(), second.begin(), second.end());
  responses = send(frame);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].status, STATUS_SUCCESS);
  EXPECT_EQ(g_calls.size(), 2u);

  // Trailing bytes that are no header end the chain quietly.
  frame = test_message(on_tree(SMB2_READ, 1), 72);
  frame.resize(72, 0);
  // Leaves 40 bytes at offset 72, fewer than the 64 a header needs, so the first message is
  // answered and the rest gets no answer.
  frame.resize(72 + 40, 0x55);
  responses = send(frame);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_SUCCESS);
}

TEST_F(SmbDispatchTest, ErrorStatusesGetThePlainErrorBodyUnlessTheHandlerWroteItsOwn) {
  authenticate(conn.get());
  table.handlers[SMB2_QUERY_INFO] = answer_as;
  struct Case {
    uint32_t status;
    bool own_error_body;
    bool keeps_body;
  };
  // The status itself decides, not its severity: BUFFER_OVERFLOW and NO_MORE_FILES are both
  // warnings, yet only the first keeps the handler's body.
  const Case cases[] = {
      {STATUS_SUCCESS, false, true},
      {STATUS_NOTIFY_ENUM_DIR, false, true},
      {STATUS_BUFFER_OVERFLOW, false, true},
      {STATUS_STOPPED_ON_SYMLINK, false, true},
      {STATUS_MORE_PROCESSING_REQUIRED, false, true},
      {STATUS_NO_MORE_FILES, false, false},
      {STATUS_ACCESS_DENIED, false, false},
      {STATUS_BUFFER_TOO_SMALL, true, true},
      {STATUS_ACCESS_DENIED, false, false},  // the flag does not outlive its message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status << " own " << c.own_error_body);
    g_status = c.status;
    g_own_error_body = c.own_error_body;
    auto responses = send({on_tree(SMB2_QUERY_INFO, 1)});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, c.status);
    EXPECT_EQ(responses[0].body, c.keeps_body ? std::vector<uint8_t>(8, 0xAB) : TEST_ERROR_BODY);
    // If the flag stayed set, the next failing request on this connection would send its handler's
    // bytes in place of the error body; the last case would show it.
    EXPECT_FALSE(conn->own_error_body);
  }
}

TEST_F(SmbDispatchTest, ResponseHeaderRules) {
  conn->state = SMB_CONN_NEGOTIATED;
  // The first leg of a session set-up answers with the session it offers.
  table.handlers[SMB2_SESSION_SETUP] = [](SmbConnection* c, const Smb2PacketView&, Smb2Writer* w) -> uint32_t {
    // The body is 2 bytes of structure size, 2 of SessionFlags and 5 zeros, 9 in all. SessionFlags
    // therefore starts at body[2], the byte the checks below read.
    w->u16(9);
    w->u16(0);  // SessionFlags, filled in by the dispatcher
    w->zero(5);
    // No pending id means the first leg: it offers 0xABC and asks for another round. The second
    // leg turns the pending id into the session id and sets session_flags, so body[2] is 0 in the
    // first answer and 1 in the second.
    if (c->pending_session_id == 0) {
      c->pending_session_id = 0xABC;
      c->state = SMB_CONN_AUTHENTICATING;
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    c->session_id = c->pending_session_id;
    c->pending_session_id = 0;
    c->state = SMB_CONN_AUTHENTICATED;
    c->session_flags = 0x0001;
    return STATUS_SUCCESS;
  };
  TestRequest setup;
  setup.command = SMB2_SESSION_SETUP;
  setup.message_id = 1;
  setup.credit_charge = 0;
  auto responses = send({setup});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_MORE_PROCESSING_REQUIRED);
  EXPECT_EQ(responses[0].session_id, 0xABCu);
  EXPECT_EQ(responses[0].structure_size, 64);
  EXPECT_EQ(responses[0].flags, 0x1u);
  EXPECT_EQ(responses[0].body[2], 0);

  setup.message_id = 2;
  setup.session_id = 0xABC;
  responses = send({setup});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_SUCCESS);
  EXPECT_EQ(responses[0].session_id, 0xABCu);
  EXPECT_EQ(responses[0].message_id, 2u);
  EXPECT_EQ(responses[0].body[2], 0x01) << "SessionFlags";

  // LOGOFF closes the session and answers with no session id.
  TestRequest logoff;
  logoff.command = SMB2_LOGOFF;
  logoff.message_id = 3;
  logoff.session_id = 0xABC;
  // Runs the default LOGOFF handler, which calls the close_session hook and takes the connection
  // back to the negotiated state. The old id is then unknown, as the ECHO below finds.
  responses = send({logoff});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_SUCCESS);
  EXPECT_EQ(responses[0].session_id, 0u);
  EXPECT_EQ(responses[0].body, (std::vector<uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(g_steps, (std::vector<std::string>{"close_session 2748"}));
  EXPECT_EQ(conn->state, SMB_CONN_NEGOTIATED);
  TestRequest echo;
  echo.session_id = 0xABC;
  responses = send({echo});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_USER_SESSION_DELETED);
}

TEST_F(SmbDispatchTest, AResponseAlreadySentBySinkIsNotSentAgain) {
  authenticate(conn.get());
  table.handlers[SMB2_READ] = send_direct;
  auto responses = send({on_tree(SMB2_READ, 1)});
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(conn->sent_direct);
  ASSERT_EQ(conn->disposition_count, 1);
  EXPECT_EQ(conn->dispositions[0].disposition, SMB_DISPOSITION_SENT_DIRECT);
  // The charge is counted although nothing was added to the output.
  EXPECT_EQ(conn->credits_consumed, 1u);
}

TEST_F(SmbDispatchTest, TreeDisconnectForgetsTheTree) {
  authenticate(conn.get());
  // Two more trees, so that last_tree_id has something to fall back on once kTree is gone; it ends
  // up at 5, the lowest one left.
  for (uint32_t tree : {5u, 12u}) {
    conn->trees.insert(tree);
    conn->tree_vfs[tree] = kVfsB;
  }
  TestRequest disconnect = on_tree(SMB2_TREE_DISCONNECT, 1);
  auto responses = send({disconnect});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_SUCCESS);
  EXPECT_EQ(responses[0].body, (std::vector<uint8_t>{4, 0, 0, 0}));
  std::string tree = std::to_string(kTree);
  // The order is part of the check: opens are closed first, then the tree's locks are released,
  // then its notifications end.
  EXPECT_EQ(g_steps, (std::vector<std::string>{"close_opens_for_tree " + tree, "release_tree_locks " + tree,
                                               "end_notifies_for_tree " + tree}));
  EXPECT_EQ(conn->trees, (std::set<uint32_t>{5, 12}));
  EXPECT_EQ(conn->tree_vfs.count(kTree), 0u);
  EXPECT_EQ(conn->last_tree_id, 5u);

  responses = send({on_tree(SMB2_READ, 2)});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, STATUS_NETWORK_NAME_DELETED);
}

TEST_F(SmbDispatchTest, ATreeWhoseShareWasRemovedReachesNoFileSystem) {
  authenticate(conn.get());
  send({on_tree(SMB2_READ, 1)});
  // Only the share goes. The tree stays connected, so the second READ still passes the tree check
  // and reaches its handler, but with a null file system.
  shares.remove({1, "a"});
  send({on_tree(SMB2_READ, 2)});
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].vfs, kVfsA);
  EXPECT_EQ(g_calls[1].vfs, nullptr) << "the tree stays, its file system is gone";
  EXPECT_EQ(conn->live_vfs_for_tree(kTree), nullptr);
  // With no share table to ask, the lookup answers from tree_vfs alone and finds file system A
  // again; a tree that is not in the map still gives null.
  conn->shares = nullptr;
  EXPECT_EQ(conn->live_vfs_for_tree(kTree), kVfsA);
  EXPECT_EQ(conn->live_vfs_for_tree(999), nullptr);
}

TEST_F(SmbDispatchTest, TraceLinesNameWhatHappenedToEachMessage) {
  std::vector<std::string> lines;
  // The label comes as a pointer and a length, so the string is built from both and does not count
  // on a terminating zero.
  conn->on_trace = [&](ConstArray<char> label, uint16_t command, uint64_t value, const SmbTraceDetail&) {
    lines.push_back(std::string(label.data, label.size) + " " + std::to_string(command) + " " + std::to_string(value));
  };
  authenticate(conn.get());
  table.handlers[SMB2_CREATE] = fail_not_found;
  table.handlers[SMB2_READ] = park;
  TestRequest wrong_session = on_tree(SMB2_FLUSH, 3);
  wrong_session.session_id = 1;
  TestRequest unknown_tree = on_tree(SMB2_FLUSH, 4);
  unknown_tree.tree_id = 1;
  send({on_tree(SMB2_CREATE, 1), related(SMB2_CLOSE, 2), wrong_session, unknown_tree, on_tree(SMB2_READ, 5),
        on_tree(SMB2_CANCEL, 6)});
  // A refused request traces its reason and then its reply, while a related request that inherits
  // a failure traces only the inheritance. The parked READ replies with 259, which is
  // STATUS_PENDING, before its park line. The CANCEL has no reply line, and counts as unknown
  // because all three stub hooks return false.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "reply 5 3221225524",  // 0xC0000034
                       "related op inherits 6 3221225524",
                       "unknown session id 7 1",
                       "reply 7 3221225987",  // 0xC0000203
                       "unknown tree id 7 1",
                       "reply 7 3221225673",  // 0xC00000C9
                       "reply 8 259",
                       "park mid 8 5",
                       "cancel of unknown mid 12 6",
                   }));
}

}  // namespace

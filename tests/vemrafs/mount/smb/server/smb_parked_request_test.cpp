// Requests parked behind other clients' breaks: two connections over the
// in-memory file system, one holding an oplock or lease, the other
// creating (or setting info) behind it. What the router sends each of
// them is captured; a wake-up is the lease table poking the waiting
// connection's pipe, after which the test runs the retry the connection
// thread would run.
#include "vemrafs/mount/smb/server/smb_parked_request.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_cached_open_frames.h"
#include "vemrafs/mount/smb/server/smb_create_grants.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_login_frames.h"
#include "vemrafs/mount/smb/server/smb_server.h"

namespace {

using namespace smb_cached_open_frames;

// Connection ids of this file, apart from other tests' in the process-wide
// router.
constexpr uint64_t SMB_PARKED_REQUEST_CONN_A = 0x1080'0201;
constexpr uint64_t SMB_PARKED_REQUEST_CONN_B = 0x1080'0202;

constexpr uint32_t STATUS_PENDING_VALUE = 0x00000103;

// A SET_INFO stand-in that waits behind the test's nodes: it parks, or
// passes them through the rename handle barrier, and answers success once
// nothing holds it back.
std::vector<uint64_t> g_nodes;
// Chooses the path waiting_set_info() takes: the rename barrier when true, plain parking when
// false.
bool g_barrier = false;
std::string g_reason;

// Runs once when the request arrives and again on each retry. On the plain path it parks the first
// time, and the retry skips the parking and succeeds. On the barrier path every run asks the
// barrier again, so a retry can still be refused.
uint32_t waiting_set_info(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  if (g_barrier) {
    SmbBarrierResult barrier = smb_rename_handle_barrier(conn, request, g_nodes, nullptr, STATUS_ACCESS_DENIED);
    g_reason = barrier.reason;
    // This success is not an answer to the client: the request is parked, nothing is written, and
    // the real answer comes from the retry.
    if (barrier.result == SMB_BARRIER_PARKED) return STATUS_SUCCESS;
    // A nonzero result other than parked is the status to refuse with, such as the
    // STATUS_ACCESS_DENIED passed in above.
    if (barrier.result != 0) return static_cast<uint32_t>(barrier.result);
  } else if (!smb_parked_retry_running(conn)) {
    int parked = smb_park_for_lease_break(conn, request, g_nodes);
    if (parked == SMB_PARKED) return STATUS_SUCCESS;
    // Reached when the request could not be parked.
    return STATUS_SHARING_VIOLATION;
  }
  out->u16(2);
  return STATUS_SUCCESS;
}

// Replaces only the SET_INFO handler and leaves the other commands at their defaults. The table is
// static because connections keep a pointer to it.
const SmbCommandTable& waiting_table() {
  static const SmbCommandTable table = [] {
    SmbCommandTable t = smb_default_command_table();
    t.handlers[SMB2_SET_INFO] = waiting_set_info;
    return t;
  }();
  return table;
}

// The fixed part is 32 bytes, which puts the buffer at 64 + 32 = 96 from the start of the header.
// The size field says 33 because it counts one byte of the buffer.
std::vector<uint8_t> set_info_body(uint64_t file_id) {
  std::vector<uint8_t> body;
  test_append(&body, 33, 2);
  test_append(&body, 1, 1);   // InfoType: file
  test_append(&body, 4, 1);   // FileBasicInformation
  test_append(&body, 0, 4);   // BufferLength
  test_append(&body, 96, 2);  // BufferOffset
  test_append(&body, 0, 6);
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  body.push_back(0);
  return body;
}

// Builds the 36-byte lease acknowledgement: 2 + 6 + 16 + 4 + 8. The key is one byte repeated 16
// times, so a test can name a lease by a single number.
std::vector<uint8_t> lease_ack_body(uint8_t key_byte, uint32_t state) {
  std::vector<uint8_t> body;
  test_append(&body, 36, 2);
  test_append(&body, 0, 6);
  body.insert(body.end(), 16, key_byte);
  test_append(&body, state, 4);
  test_append(&body, 0, 8);
  return body;
}

// With a nonzero async_id the cancel names its target by that id and sets the async flag; with 0
// only the message id identifies the request.
TestRequest cancel_of(const TestRequest& parked, uint64_t async_id) {
  TestRequest cancel;
  cancel.command = SMB2_CANCEL;
  cancel.message_id = parked.message_id;
  cancel.session_id = SESSION;
  cancel.flags = async_id != 0 ? FLAG_ASYNC : 0;
  cancel.async_id = async_id;
  cancel.tree_id = TREE;
  cancel.body = {4, 0, 0, 0};
  return cancel;
}

class ParkedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lease table and the globals above outlive a test, so each one starts by emptying them.
    SmbLeaseTable::instance().clear();
    g_nodes.clear();
    g_barrier = false;
    g_reason.clear();
    node = vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
    b->conn.on_trace = [this](ConstArray<char> label, uint16_t, uint64_t, const SmbTraceDetail&) {
      traces.push_back(to_std_string(label));
    };
  }
  void TearDown() override {
    // The clients go first, while the file system they point to still exists; the table is cleared
    // once neither connection is left to use it.
    a.reset();
    b.reset();
    SmbLeaseTable::instance().clear();
  }

  // A's open of the file with a batch oplock; its file id.
  uint64_t hold_batch(uint32_t share, const std::string& name = "f") {
    // The share mode decides what B waits for. With SHARE_ALL an acknowledgement is enough to let
    // B in; SHARE_READ also conflicts with B's write access for as long as this open lasts.
    Created held = a->create(Create{name, OPEN, READ_DATA | WRITE_DATA, share, LEVEL_BATCH});
    EXPECT_EQ(held.status, STATUS_SUCCESS);
    EXPECT_EQ(held.oplock(), LEVEL_BATCH);
    return held.file_id();
  }

  // B's create of f for writing, expected to park: its interim response.
  TestResponse park_writer(TestRequest* sent = nullptr) {
    TestRequest request = b->request(SMB2_CREATE, create_body(Create{"f", OPEN, READ_DATA | WRITE_DATA}));
    if (sent != nullptr) *sent = request;
    // send() returns the answers that come back in the request's own frame, and there are none.
    // The interim response goes out through the router, so it is found with take_sent().
    EXPECT_TRUE(b->send({request}).empty());
    std::vector<TestResponse> interim = b->take_sent();
    EXPECT_EQ(interim.size(), 1u);
    // EXPECT_EQ does not end the function, so the empty case has to leave before interim[0] is
    // read.
    if (interim.empty()) return {};
    EXPECT_EQ(interim[0].status, STATUS_PENDING_VALUE);
    EXPECT_EQ(interim[0].message_id, request.message_id);
    EXPECT_NE(interim[0].flags & FLAG_ASYNC, 0u);
    EXPECT_NE(interim[0].async_id, 0u);
    // Credits are granted with the interim response; final_answer() expects none in the
    // completion, so one request is not credited twice.
    EXPECT_GE(interim[0].credits, 1u);
    return interim[0];
  }

  // The oplock breaks A received: the level each announces.
  std::vector<uint8_t> breaks_to_a() {
    std::vector<uint8_t> levels;
    for (const TestResponse& r : a->take_sent()) {
      EXPECT_EQ(r.command, SMB2_OPLOCK_BREAK);
      // The announced level is byte 2 of the body; a body too short to hold it is left out of the
      // list.
      if (r.body.size() >= 3) levels.push_back(r.body[2]);
    }
    return levels;
  }

  // B's one final answer after the retry, checked to be the asynchronous
  // completion of the interim.
  TestResponse final_answer(const TestResponse& interim) {
    std::vector<TestResponse> answers = b->take_sent();
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return {};
    EXPECT_EQ(answers[0].async_id, interim.async_id);
    EXPECT_EQ(answers[0].message_id, interim.message_id);
    EXPECT_NE(answers[0].flags & FLAG_ASYNC, 0u);
    EXPECT_EQ(answers[0].credits, 0u);
    return answers[0];
  }

  void close_everything() {
    for (CachingClient* client : {a.get(), b.get()}) {
      // The ids are copied first because closing a file changes conn.opens, which must not happen
      // while it is being walked.
      std::vector<uint64_t> ids;
      for (const auto& entry : client->conn.opens) ids.push_back(entry.first);
      for (uint64_t id : ids) EXPECT_EQ(client->close_file(id), STATUS_SUCCESS);
    }
  }

  // Declared before the clients because their initializers take its address, and members are
  // destroyed in reverse order, so it also outlives them.
  MemorySmbVfs vfs;
  uint64_t node = 0;
  std::unique_ptr<CachingClient> a = std::make_unique<CachingClient>(&vfs, SMB_PARKED_REQUEST_CONN_A);
  std::unique_ptr<CachingClient> b = std::make_unique<CachingClient>(&vfs, SMB_PARKED_REQUEST_CONN_B);
  std::vector<std::string> traces;
};

// The holder shares everything, so only its batch caching stands between B and the file. Once A
// steps down to level II both opens can exist side by side.
TEST_F(ParkedRequestTest, ALoneCreateBehindABatchHolderIsAnsweredAfterTheBreakIsAcknowledged) {
  uint64_t held = hold_batch(SHARE_ALL);
  TestResponse interim = park_writer();
  EXPECT_EQ(breaks_to_a(), std::vector<uint8_t>{LEVEL_II});
  // The break has gone out but is unanswered, and sending it must not wake the waiter.
  EXPECT_FALSE(b->woken());
  EXPECT_EQ(SmbAsyncRouter::instance().outstanding_for(SMB_PARKED_REQUEST_CONN_B), 1u);

  EXPECT_EQ(a->acknowledge(held, LEVEL_II), STATUS_SUCCESS);
  EXPECT_TRUE(b->woken());
  smb_retry_parked(&b->conn);
  TestResponse answer = final_answer(interim);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.command, SMB2_CREATE);
  Created created{answer.status, answer.body};
  EXPECT_EQ(created.oplock(), LEVEL_NONE);
  // The open named in the final answer must really exist on B: the retry ran the whole create and
  // did not merely report success.
  EXPECT_EQ(b->conn.opens.count(created.file_id()), 1u);
  EXPECT_TRUE(b->conn.parked.empty());
  EXPECT_EQ(SmbAsyncRouter::instance().outstanding_for(SMB_PARKED_REQUEST_CONN_B), 0u);
  EXPECT_EQ(SmbLeaseTable::instance().waiter_count(), 0u);
}

// The holder shares only reading while B asks to write. Closing removes the conflict.
// Acknowledging gives up the caching but keeps the open and its share mode, so the retry still
// meets it and is refused.
TEST_F(ParkedRequestTest, AShareConflictEndsWhenTheHolderClosesNotWhenItOnlyAcknowledges) {
  struct Case {
    bool closes;
    uint32_t status;
  };
  for (const Case& c : {Case{true, STATUS_SUCCESS}, Case{false, STATUS_SHARING_VIOLATION}}) {
    SCOPED_TRACE(c.closes ? "holder closes" : "holder acknowledges");
    uint64_t held = hold_batch(SHARE_READ);
    TestResponse interim = park_writer();
    // Handle caching is what a conflict needs given up: batch steps down to
    // level II.
    EXPECT_EQ(breaks_to_a(), std::vector<uint8_t>{LEVEL_II});
    if (c.closes) {
      EXPECT_EQ(a->close_file(held), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(a->acknowledge(held, LEVEL_II), STATUS_SUCCESS);
    }
    EXPECT_TRUE(b->woken());
    smb_retry_parked(&b->conn);
    EXPECT_EQ(final_answer(interim).status, c.status);
    EXPECT_TRUE(b->conn.parked.empty());
    // Leaves neither client with an open nor an unread frame, so the second case starts from the
    // same state as the first.
    close_everything();
    b->take_sent();
    a->take_sent();
  }
}

// A retry that finds the break still outstanding parks again and counts one attempt. Retries 1, 2
// and 3 do so without sending anything; the fourth uses up the limit and gives the client its
// final refusal.
TEST_F(ParkedRequestTest, ARequestThatStillWaitsAfterFourRetriesIsRefused) {
  hold_batch(SHARE_READ);
  TestResponse interim = park_writer();
  EXPECT_EQ(breaks_to_a(), std::vector<uint8_t>{LEVEL_II});
  // The holder never answers; every wake-up finds the break outstanding.
  for (uint32_t attempt = 1; attempt < SMB_PARK_MAX_ATTEMPTS; ++attempt) {
    smb_retry_parked(&b->conn);
    EXPECT_TRUE(b->take_sent().empty()) << "retry " << attempt;
    ASSERT_EQ(b->conn.parked.size(), 1u);
    // Counts retries only, so the first parking is not included.
    EXPECT_EQ(b->conn.parked[0].attempts, attempt);
  }
  smb_retry_parked(&b->conn);
  EXPECT_EQ(final_answer(interim).status, STATUS_SHARING_VIOLATION);
  EXPECT_TRUE(b->conn.parked.empty());
  EXPECT_TRUE(breaks_to_a().empty());  // one break, not one per retry
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "re-park mid"), 3);
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "park attempts spent"), 1);
}

// A parked create can be cancelled by either id. The cancel gets no response of its own; the
// create is answered with STATUS_CANCELLED, and what the holder does afterwards no longer concerns
// it.
TEST_F(ParkedRequestTest, ACancelledParkedCreateIsAnsweredCancelledAndNeverRetried) {
  for (bool by_async_id : {true, false}) {
    SCOPED_TRACE(by_async_id ? "by async id" : "by message id");
    uint64_t held = hold_batch(SHARE_READ);
    TestRequest request;
    TestResponse interim = park_writer(&request);
    EXPECT_TRUE(b->send({cancel_of(request, by_async_id ? interim.async_id : 0)}).empty());
    EXPECT_EQ(final_answer(interim).status, STATUS_CANCELLED);
    EXPECT_TRUE(b->conn.parked.empty());
    EXPECT_EQ(SmbLeaseTable::instance().waiter_count(), 0u);

    EXPECT_EQ(a->close_file(held), STATUS_SUCCESS);
    // The cancel also removed B's waiter from the lease table, so A's close finds nobody to wake.
    // The retry below then has nothing to run, and no open appears on B.
    EXPECT_FALSE(b->woken());
    smb_retry_parked(&b->conn);
    EXPECT_TRUE(b->take_sent().empty());
    EXPECT_TRUE(b->conn.opens.empty());
    // Drops the break notice A received, so that it is not left over for the next round.
    a->take_sent();
  }
}

// Tries the three places a create can have in a compound of two. A create that may not park is
// refused at once with the sharing violation it would otherwise have waited out.
TEST_F(ParkedRequestTest, OnlyTheLastUnrelatedMessageOfACompoundMayPark) {
  enum Shape { FIRST_OF_TWO, RELATED_LAST, UNRELATED_LAST };
  struct Case {
    const char* file;
    Shape shape;
    bool parks;
  };
  const Case cases[] = {{"c1", FIRST_OF_TWO, false}, {"c2", RELATED_LAST, false}, {"c3", UNRELATED_LAST, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case has a file of its own because A's batch opens are not closed between cases.
    vfs.add_file(MemorySmbVfs::ROOT, c.file);
    hold_batch(SHARE_READ, c.file);
    EXPECT_EQ(breaks_to_a().size(), 0u);
    TestRequest create = b->request(SMB2_CREATE, create_body(Create{c.file, OPEN, READ_DATA | WRITE_DATA}));
    std::vector<TestRequest> chain;
    if (c.shape == FIRST_OF_TWO) {
      // All ones together with the related flag means the file of the CREATE before it, so this
      // CLOSE depends on that create's outcome.
      TestRequest close = b->request(SMB2_CLOSE, close_body(~0ULL));
      close.flags = FLAG_RELATED;
      chain = {create, close};
    } else {
      if (c.shape == RELATED_LAST) create.flags = FLAG_RELATED;
      // ECHO touches no file, so the first answer is a success whatever happens to the create
      // behind it.
      chain = {b->request(SMB2_ECHO, {4, 0, 0, 0}), create};
    }
    std::vector<TestResponse> answers = b->send(chain);
    std::vector<TestResponse> direct = b->take_sent();
    // The holder is asked to give up its caching either way.
    EXPECT_EQ(breaks_to_a(), std::vector<uint8_t>{LEVEL_II});
    if (!c.parks) {
      ASSERT_EQ(answers.size(), 2u);
      // The related CLOSE after a refused CREATE inherits its status.
      EXPECT_EQ(answers[0].status, c.shape == FIRST_OF_TWO ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS);
      EXPECT_EQ(answers[1].status, STATUS_SHARING_VIOLATION);
      EXPECT_TRUE(direct.empty());
      EXPECT_TRUE(b->conn.parked.empty());
      continue;
    }
    // The earlier answer comes in the frame, the interim on its own.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].command, SMB2_ECHO);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].status, STATUS_PENDING_VALUE);
    EXPECT_EQ(direct[0].message_id, create.message_id);
    // The create stays parked at the end; the test checks only that it was allowed to wait.
    EXPECT_EQ(b->conn.parked.size(), 1u);
  }
}

TEST_F(ParkedRequestTest, AParkedSetInfoGetsNoInterimButAnAsynchronousFinal) {
  b->conn.commands = &waiting_table();
  g_nodes = {node};
  Created opened = b->create(Create{"f", OPEN, READ_DATA});
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  TestRequest request = b->request(SMB2_SET_INFO, set_info_body(opened.file_id()));
  EXPECT_TRUE(b->send({request}).empty());
  EXPECT_TRUE(b->take_sent().empty());
  ASSERT_EQ(b->conn.parked.size(), 1u);
  EXPECT_EQ(SmbAsyncRouter::instance().outstanding_for(SMB_PARKED_REQUEST_CONN_B), 1u);

  smb_retry_parked(&b->conn);
  std::vector<TestResponse> answers = b->take_sent();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, STATUS_SUCCESS);
  EXPECT_EQ(answers[0].command, SMB2_SET_INFO);
  EXPECT_EQ(answers[0].message_id, request.message_id);
  EXPECT_NE(answers[0].flags & FLAG_ASYNC, 0u);
  // Without an interim the client was never told an async id, so the final answer is compared with
  // the id the connection gave out last.
  EXPECT_EQ(answers[0].async_id, b->conn.last_async_id);
  EXPECT_EQ(answers[0].credits, 0u);
  EXPECT_EQ(SmbAsyncRouter::instance().outstanding_for(SMB_PARKED_REQUEST_CONN_B), 0u);
}

// The retry validates the kept bytes again before it runs them. If that fails there is no request
// to answer, so the entry is dropped and its async id released, and the connection stays open.
TEST_F(ParkedRequestTest, AKeptMessageThatNoLongerValidatesIsDroppedUnanswered) {
  b->conn.commands = &waiting_table();
  g_nodes = {node};
  Created opened = b->create(Create{"f", OPEN, READ_DATA});
  ASSERT_TRUE(b->send({b->request(SMB2_SET_INFO, set_info_body(opened.file_id()))}).empty());
  ASSERT_EQ(b->conn.parked.size(), 1u);
  // An SMB2 header starts with the byte 0xFE, so changing the first byte is enough to make the
  // message invalid.
  b->conn.parked[0].message[0] = 0xFF;  // no longer an SMB2 header
  smb_retry_parked(&b->conn);
  EXPECT_TRUE(b->take_sent().empty());
  EXPECT_TRUE(b->conn.parked.empty());
  EXPECT_EQ(SmbAsyncRouter::instance().outstanding_for(SMB_PARKED_REQUEST_CONN_B), 0u);
  EXPECT_NE(b->conn.state, SMB_CONN_CLOSING);
}

// Takes the barrier through its outcomes in turn: no nodes to check, a holder with nothing to
// break, a handle lease that is broken while the request waits, and the refusal on retry because
// the holder kept its open.
TEST_F(ParkedRequestTest, TheRenameBarrierBreaksHandleLeasesAndRefusesWhatItCannotBreak) {
  b->conn.commands = &waiting_table();
  g_barrier = true;
  uint64_t other = vfs.add_file(MemorySmbVfs::ROOT, "g");
  Created opened = b->create(Create{"f", OPEN, READ_DATA});
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  auto set_info = [&] { return b->send({b->request(SMB2_SET_INFO, set_info_body(opened.file_id()))}); };

  // Nothing in the way: the request goes on.
  std::vector<TestResponse> answers = set_info();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, STATUS_SUCCESS);

  // A holder without handle caching cannot be asked to give it up.
  g_nodes = {other};
  Created plain = a->create(Create{"g", OPEN, READ_DATA});
  ASSERT_EQ(plain.status, STATUS_SUCCESS);
  answers = set_info();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(g_reason, "holder has no handle lease to break");

  // A handle lease is broken and the request waits; a holder that keeps
  // its open after acknowledging still stands in the way.
  a->conn.capabilities = SMB2_GLOBAL_CAP_LEASING;
  Create leased{"f", OPEN, READ_DATA, SHARE_ALL, LEVEL_LEASE};
  // Asks for 0x7: read 1, handle 2, write 4. B's open of the same file costs it write and leaves
  // 0x3; breaking handle caching then gives the 0x1 checked below.
  leased.contexts = {{"RqLs", lease_request(0x61, 0x7)}};
  ASSERT_EQ(a->create(leased).status, STATUS_SUCCESS);
  g_nodes = {node};
  TestRequest request = b->request(SMB2_SET_INFO, set_info_body(opened.file_id()));
  EXPECT_TRUE(b->send({request}).empty());
  EXPECT_TRUE(b->take_sent().empty());  // SET_INFO: no interim
  std::vector<TestResponse> breaks = a->take_sent();
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(breaks[0].command, SMB2_OPLOCK_BREAK);
  // The new lease state takes bytes 28 to 31 of the body, so 32 bytes are needed to read it.
  ASSERT_GE(breaks[0].body.size(), 32u);
  // B's own open keeps write caching from the lease; the break takes
  // handle caching and leaves read.
  EXPECT_EQ(test_get(breaks[0].body, 28, 4), 0x1u);

  // Accepts exactly the state the break announced, which ends the break and wakes B.
  answers = a->send({a->request(SMB2_OPLOCK_BREAK, lease_ack_body(0x61, 0x1))});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, STATUS_SUCCESS);
  EXPECT_TRUE(b->woken());
  smb_retry_parked(&b->conn);
  answers = b->take_sent();
  ASSERT_EQ(answers.size(), 1u);
  // The retry asks the barrier again. A still has the file open but has no handle caching left, so
  // it now counts like the plain holder of g and the request is refused instead of parked again.
  EXPECT_EQ(answers[0].status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(answers[0].message_id, request.message_id);
  EXPECT_NE(answers[0].flags & FLAG_ASYNC, 0u);
}

// The whole road through the server's threads: the holder's acknowledgement
// arrives on its own connection thread, which wakes the waiting
// connection's thread through its pipe, which runs the retry and sends the
// final answer.
TEST(ParkedRequestServerTest, TheWaitingConnectionIsWokenAndAnsweredOnItsOwnThread) {
  SmbLeaseTable::instance().clear();
  // Declared before the server, which keeps a pointer to it in its share list.
  MemorySmbVfs vfs;
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  SmbServer server;
  server.shares.add({5, "drive"}, &vfs);
  // Port 0 leaves the choice to the system; the clients take the actual port from server.port.
  ASSERT_TRUE(server.start(0));
  // serve() runs until stop() is called, so it needs a thread of its own beside the test.
  std::thread serving([&] { server.serve(); });
  {
    // The inner block ends both clients, and with them their connections, before the server is
    // stopped.
    LoopbackClient holder(server.port);
    LoopbackClient waiter(server.port);
    // A server that never answers fails the test instead of hanging it.
    timeval wait{10, 0};
    for (int fd : {holder.fd, waiter.fd}) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    uint32_t holder_tree = holder.log_in_and_connect("\\\\127.0.0.1\\drive");
    uint32_t waiter_tree = waiter.log_in_and_connect("\\\\127.0.0.1\\drive");
    ASSERT_NE(holder_tree, 0u);
    ASSERT_NE(waiter_tree, 0u);

    TestRequest hold;
    hold.command = SMB2_CREATE;
    hold.session_id = holder.session_id;
    hold.tree_id = holder_tree;
    // Sharing everything means the acknowledgement alone is enough to let the waiting create
    // through.
    hold.body = create_body(Create{"f", OPEN, READ_DATA | WRITE_DATA, SHARE_ALL, LEVEL_BATCH});
    std::vector<TestResponse> held = holder.call(hold);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(held[0].status, STATUS_SUCCESS);
    // The 16-byte file id starts at offset 64 of a CREATE response; this reads its second half.
    uint64_t held_id = test_get(held[0].body, 72, 8);

    TestRequest create;
    create.command = SMB2_CREATE;
    create.session_id = waiter.session_id;
    create.tree_id = waiter_tree;
    create.body = create_body(Create{"f", OPEN, READ_DATA | WRITE_DATA});
    std::vector<TestResponse> interim = waiter.call(create);
    ASSERT_EQ(interim.size(), 1u);
    EXPECT_EQ(interim[0].status, STATUS_PENDING_VALUE);

    std::vector<uint8_t> frame;
    // The notice comes without a request, so it is read straight from the socket. It has to be
    // taken before the acknowledgement is sent, or it would be read in place of that answer.
    ASSERT_EQ(smb_read_netbios_frame(holder.fd, &frame, nullptr), SMB_FRAME_OK);
    std::vector<TestResponse> notice = test_split(frame);
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0].command, SMB2_OPLOCK_BREAK);

    TestRequest ack;
    ack.command = SMB2_OPLOCK_BREAK;
    ack.session_id = holder.session_id;
    ack.tree_id = holder_tree;
    ack.body = oplock_ack_body(LEVEL_II, held_id);
    std::vector<TestResponse> acked = holder.call(ack);
    ASSERT_EQ(acked.size(), 1u);
    EXPECT_EQ(acked[0].status, STATUS_SUCCESS);

    // The final answer belongs to a request whose call() has already returned with the interim, so
    // it too is read as a bare frame. The read waits for the retry on the other thread, up to the
    // 10 seconds set above.
    ASSERT_EQ(smb_read_netbios_frame(waiter.fd, &frame, nullptr), SMB_FRAME_OK);
    std::vector<TestResponse> answer = test_split(frame);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].status, STATUS_SUCCESS);
    EXPECT_EQ(answer[0].command, SMB2_CREATE);
    EXPECT_EQ(answer[0].async_id, interim[0].async_id);
  }
  // stop() has to come before join(), because the serving thread ends only when serve() returns.
  server.stop();
  serving.join();
  // Neither client sent a CLOSE, so a count of 0 shows that the end of its connection took the
  // holder's oplock out of the table.
  EXPECT_EQ(SmbLeaseTable::instance().oplock_count(), 0u);
  EXPECT_EQ(SmbLeaseTable::instance().waiter_count(), 0u);
}

}  // namespace

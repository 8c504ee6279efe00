// LOCK through whole request frames on connections over the in-memory file
// system, with a router of the test's own that records what each
// connection is sent outside its answer frames (interims and late
// answers). Requests are laid out byte by byte here.
#include "vemrafs/mount/smb/server/smb_lock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_login_frames.h"
#include "vemrafs/mount/smb/server/smb_server.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_test_connection.h"

namespace {

// Drives byte-range locking from the client's side, through request frames and what comes back.
// Most of the tests call two in-process connections directly: a lock decided at once is read from
// the answer frame, while one that must wait leaves that frame empty and is followed through the
// recorder, first as an interim and later as a final answer with the same message id and async id.
// The lock table is reached through a shared instance, so the fixture clears its connections after
// each test. The last test repeats the hand-over between real sockets, where a hang-up is what
// releases the lock.
constexpr uint64_t SESSION = 0x5511;
constexpr uint32_t TREE = 3;
constexpr uint32_t OTHER_TREE = 4;
constexpr uint32_t SMB_LOCK_SHARED = 0x1;
constexpr uint32_t SMB_LOCK_EXCLUSIVE = 0x2;
constexpr uint32_t SMB_LOCK_UNLOCK = 0x4;
constexpr uint32_t SMB_LOCK_FAIL = 0x10;
constexpr uint32_t ASYNC_FLAG = 0x2;
// How long the loopback test waits for a grant before it counts as lost.
constexpr time_t GRANT_WAIT_LIMIT_S = 30;

struct Element {
  uint64_t offset;
  uint64_t length;
  uint32_t flags;
};

// The fixed part takes 24 bytes and each element another 24, so the normal structure size of 48
// counts one element and stays the same for longer lists. A negative count means the true number
// of elements; passing another one makes a body that lies about its length, such as a count of 2
// over a 48-byte body that would need 72. The file id is written twice because the wire format has
// a persistent and a volatile half, and these tests use one value for both.
std::vector<uint8_t> lock_body(uint64_t file_id, const std::vector<Element>& elements, int count = -1,
                               uint16_t structure_size = 48) {
  std::vector<uint8_t> body;
  test_append(&body, structure_size, 2);
  test_append(&body, count < 0 ? elements.size() : static_cast<uint64_t>(count), 2);
  test_append(&body, 0, 4);  // LockSequence
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  for (const Element& e : elements) {
    test_append(&body, e.offset, 8);
    test_append(&body, e.length, 8);
    test_append(&body, e.flags, 4);
    test_append(&body, 0, 4);
  }
  return body;
}

// CREATE of an existing file by name (open, read and write, share all).
std::vector<uint8_t> open_body(const std::string& name) {
  using namespace smb_file_frames;
  return create_body(name, OPEN, READ_DATA | WRITE_DATA);
}

// What the router sent one connection.
struct Recorder {
  std::mutex mutex;
  std::vector<TestResponse> sent;

  // The returned function keeps a pointer to this recorder, so the recorder must stay at its
  // address for as long as the router may send through it. One call may carry several responses,
  // which are split and kept in order.
  SmbConnSender::SendFn send_fn() {
    return [this](const uint8_t* bytes, uint64_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const TestResponse& r : test_split(std::vector<uint8_t>(bytes, bytes + length))) sent.push_back(r);
      return true;
    };
  }
  std::vector<TestResponse> take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Taking also empties the list, so each check sees just what arrived since the previous take.
    // That is how a test tells a late answer from the interim before it.
    return std::exchange(sent, {});
  }
};

struct Client {
  SmbConnection conn;
  Recorder recorder;
  uint64_t next_message = 1;

  Client(SmbVfs* vfs, uint64_t conn_id, SmbAsyncRouter* router) {
    // The connection is put straight into a logged-in state with both trees, so the tests can
    // begin with CREATE. The router must know the connection's id as well, since interims and late
    // answers go out through the function registered for it.
    test_log_in(&conn, conn_id, SESSION, {TREE, OTHER_TREE}, vfs);
    conn.router = router;
    router->add(conn_id, recorder.send_fn());
  }

  TestRequest request(uint16_t command, std::vector<uint8_t> body, uint32_t tree = TREE) {
    // The counter is passed by address so that successive requests get message ids of their own,
    // which the tests later use to match late answers.
    return test_request(&next_message, SESSION, tree, command, std::move(body));
  }

  std::vector<TestResponse> send(const TestRequest& request) {
    return test_exchange(&conn, {request});
  }

  uint64_t open(const std::string& name, uint32_t tree = TREE) {
    std::vector<TestResponse> r = send(request(SMB2_CREATE, open_body(name), tree));
    EXPECT_EQ(r.size(), 1u);
    if (r.empty() || r[0].status != STATUS_SUCCESS) return 0;
    // The file id sits behind 64 bytes of other CREATE response fields; its first half is enough
    // because lock_body repeats it. A failed open gives 0.
    return test_get(r[0].body, 64, 8);
  }

  // The status of a LOCK answered in its frame.
  uint32_t lock(uint64_t file_id, const std::vector<Element>& elements, uint32_t tree = TREE) {
    // Only for locks that are decided at once: a lock that has to wait leaves the frame empty and
    // fails the size check below.
    std::vector<TestResponse> r = send(request(SMB2_LOCK, lock_body(file_id, elements), tree));
    EXPECT_EQ(r.size(), 1u);
    // A value none of the tests expects as a status, so the caller's comparison fails too.
    if (r.empty()) return 0xFFFFFFFF;
    if (r[0].status == STATUS_SUCCESS) EXPECT_EQ(r[0].body, (std::vector<uint8_t>{4, 0, 0, 0}));
    return r[0].status;
  }

  // A LOCK that must wait: nothing in its frame, the interim sent apart.
  // Returns the interim's async id (0 when it was not as expected).
  uint64_t lock_waiting(uint64_t file_id, const std::vector<Element>& elements, uint64_t* message_id) {
    TestRequest r = request(SMB2_LOCK, lock_body(file_id, elements));
    // Asking for 3 credits makes the grant recognizable: the interim has to carry all 3, and
    // expect_final then wants 0 on the late answer, so the same request is not credited twice.
    r.credit_request = 3;
    *message_id = r.message_id;
    // The interim goes through the router, not the answer frame, so the exchange itself returns
    // nothing. Taking it from the recorder here leaves the list empty for the final answer.
    EXPECT_TRUE(send(r).empty());
    std::vector<TestResponse> sent = recorder.take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return 0;
    EXPECT_EQ(sent[0].status, STATUS_PENDING);
    EXPECT_EQ(sent[0].command, SMB2_LOCK);
    EXPECT_EQ(sent[0].message_id, r.message_id);
    EXPECT_NE(sent[0].flags & ASYNC_FLAG, 0u);
    EXPECT_EQ(sent[0].credits, 3u) << "the interim carries the request's grant";
    return sent[0].async_id;
  }
};

class LockTest : public ::testing::Test {
 protected:
  // The clients are declared after the file system and the router because their initializers use
  // both; members are built in declaration order and destroyed in reverse.
  MemorySmbVfs vfs;
  SmbAsyncRouter router;
  std::unique_ptr<Client> one = std::make_unique<Client>(&vfs, 0x7201, &router);
  std::unique_ptr<Client> two = std::make_unique<Client>(&vfs, 0x7202, &router);

  void SetUp() override { vfs.add_file(MemorySmbVfs::ROOT, "f", "0123456789"); }
  void TearDown() override {
    // The lock table outlives the fixture, so locks or waiters left behind would reach into the
    // next test and upset its granted count. Answers that the removal produces for other waiters
    // are dropped, as no one checks them any more.
    std::vector<SmbLockDelivery> ignored;
    SmbLockTable::instance().remove_connection(one->conn.conn_id, &ignored);
    SmbLockTable::instance().remove_connection(two->conn.conn_id, &ignored);
  }

  // Returns void because ASSERT_EQ needs that; a failed size check leaves only this helper, and
  // the calling test goes on. Requiring exactly one response also shows that no other waiter was
  // answered at the same moment.
  static void expect_final(const std::vector<TestResponse>& sent, uint64_t message_id, uint64_t async_id,
                           uint32_t status) {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, SMB2_LOCK);
    EXPECT_EQ(sent[0].message_id, message_id);
    EXPECT_EQ(sent[0].async_id, async_id);
    EXPECT_EQ(sent[0].status, status);
    EXPECT_EQ(sent[0].credits, 0u);
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(sent[0].body, (std::vector<uint8_t>{4, 0, 0, 0}));
    } else {
      EXPECT_EQ(sent[0].body, TEST_ERROR_BODY);
    }
  }
};

TEST_F(LockTest, AWaitingLockGetsItsInterimThenItsGrantWhenTheHolderUnlocks) {
  uint64_t a = one->open("f");
  uint64_t b = two->open("f");
  ASSERT_EQ(one->lock(a, {{0, 10, SMB_LOCK_SHARED}}), STATUS_SUCCESS);
  // Shared locks of different connections may overlap, so byte 5 is granted inside the range 0-9
  // that is already held.
  ASSERT_EQ(two->lock(b, {{5, 1, SMB_LOCK_SHARED}}), STATUS_SUCCESS);
  // The exclusive request collides with the other connection's shared lock, and the fail flag
  // turns what would be a wait into an immediate refusal.
  EXPECT_EQ(two->lock(b, {{0, 10, SMB_LOCK_EXCLUSIVE | SMB_LOCK_FAIL}}), STATUS_LOCK_NOT_GRANTED);

  uint64_t message_id = 0;
  // Bytes 8-9 overlap only the first connection's lock, not this one's own byte 5, so a single
  // unlock is enough to grant it.
  uint64_t async_id = two->lock_waiting(b, {{8, 2, SMB_LOCK_EXCLUSIVE}}, &message_id);
  ASSERT_NE(async_id, 0u);
  EXPECT_EQ(router.outstanding_for(two->conn.conn_id), 1u);

  // The unlock names the same offset and length as the lock. The waiter's grant is delivered while
  // this request is handled, so it can be read right afterwards without waiting.
  ASSERT_EQ(one->lock(a, {{0, 10, SMB_LOCK_UNLOCK}}), STATUS_SUCCESS);
  expect_final(two->recorder.take(), message_id, async_id, STATUS_SUCCESS);
  EXPECT_TRUE(one->recorder.take().empty());
  EXPECT_EQ(router.outstanding_for(two->conn.conn_id), 0u);
  // A shared request for byte 9 now fails against the new exclusive lock, which proves that the
  // grant took effect in the table and was not merely announced.
  EXPECT_EQ(one->lock(a, {{9, 1, SMB_LOCK_SHARED | SMB_LOCK_FAIL}}), STATUS_LOCK_NOT_GRANTED) << "two holds 8-9 now";
}

TEST_F(LockTest, CancelAnswersTheWaitingLockAndIsNotAnsweredItself) {
  uint64_t a = one->open("f");
  uint64_t b = two->open("f");
  ASSERT_EQ(one->lock(a, {{0, 10, SMB_LOCK_EXCLUSIVE}}), STATUS_SUCCESS);
  uint64_t message_id = 0;
  uint64_t async_id = two->lock_waiting(b, {{0, 1, SMB_LOCK_SHARED}}, &message_id);

  TestRequest cancel;
  cancel.command = SMB2_CANCEL;
  cancel.message_id = 99;  // matched by the async id
  cancel.flags = ASYNC_FLAG;
  cancel.async_id = async_id;
  cancel.session_id = SESSION;
  cancel.body = {4, 0, 0, 0};
  // CANCEL has no response of its own; the cancelled LOCK gets the final answer instead, under its
  // original message id.
  EXPECT_TRUE(two->send(cancel).empty());
  expect_final(two->recorder.take(), message_id, async_id, STATUS_CANCELLED);

  ASSERT_EQ(one->lock(a, {{0, 10, SMB_LOCK_UNLOCK}}), STATUS_SUCCESS);
  // Freeing the range must not bring a second answer for the cancelled request. The unlock below
  // then shows that the lock was not granted silently either.
  EXPECT_TRUE(two->recorder.take().empty());
  EXPECT_EQ(two->lock(b, {{0, 1, SMB_LOCK_UNLOCK}}), STATUS_RANGE_NOT_LOCKED);
}

TEST_F(LockTest, MalformedAndRefusedRequests) {
  uint64_t a = one->open("f");
  ASSERT_NE(a, 0u);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    uint32_t status;
  };
  // Counts 2 elements but carries one, so the second would be read past the end of the body.
  std::vector<uint8_t> short_of_an_element = lock_body(a, {{0, 1, SMB_LOCK_SHARED}}, 2);
  // Each case spoils one thing in a request. The two-element case lacks the fail flag, since only
  // a single lock may wait. In the mixed case the first element could be granted by itself, so it
  // also tests that nothing is kept from a refused list. The overflow case starts at the last
  // 64-bit offset, and a length of 2 would need one byte beyond it.
  const Case cases[] = {
      {"structure size 47", lock_body(a, {{0, 1, SMB_LOCK_SHARED}}, -1, 47), STATUS_INVALID_PARAMETER},
      {"fewer elements than counted", short_of_an_element, STATUS_INVALID_PARAMETER},
      {"no elements", lock_body(a, {}), STATUS_INVALID_PARAMETER},
      {"unknown file id", lock_body(a + 50, {{0, 1, SMB_LOCK_SHARED}}), STATUS_FILE_CLOSED},
      {"two elements that may wait", lock_body(a, {{0, 1, SMB_LOCK_SHARED}, {5, 1, SMB_LOCK_SHARED}}), STATUS_INVALID_PARAMETER},
      {"lock mixed with unlock", lock_body(a, {{0, 1, SMB_LOCK_SHARED | SMB_LOCK_FAIL}, {5, 1, SMB_LOCK_UNLOCK}}), STATUS_INVALID_PARAMETER},
      {"a range past the last offset", lock_body(a, {{~0ULL, 2, SMB_LOCK_SHARED}}), STATUS_INVALID_LOCK_RANGE},
      {"unlock of nothing", lock_body(a, {{0, 1, SMB_LOCK_UNLOCK}}), STATUS_RANGE_NOT_LOCKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TestResponse> r = one->send(one->request(SMB2_LOCK, c.body));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_EQ(r[0].body, TEST_ERROR_BODY);
  }
  // No refused request may leave a lock behind, not even for the valid elements of its list. The
  // count covers the whole table, so it relies on earlier tests having cleaned up.
  EXPECT_EQ(SmbLockTable::instance().granted_count(), 0u);
  // The open is found only on its own tree.
  EXPECT_EQ(one->lock(a, {{0, 1, SMB_LOCK_SHARED}}, OTHER_TREE), STATUS_FILE_CLOSED);
}

TEST_F(LockTest, EndingATreeAnOpenOrTheConnectionReleasesItsLocks) {
  uint64_t a = one->open("f");
  // The second open belongs to the other tree, so that disconnecting the first tree ends one open
  // and leaves this one with its lock on bytes 5-9.
  uint64_t a_other_tree = one->open("f", OTHER_TREE);
  uint64_t b = two->open("f");
  uint64_t node = vfs.node_at("f");
  ASSERT_EQ(one->lock(a, {{0, 5, SMB_LOCK_EXCLUSIVE}}), STATUS_SUCCESS);
  ASSERT_EQ(one->lock(a_other_tree, {{5, 5, SMB_LOCK_EXCLUSIVE}}, OTHER_TREE), STATUS_SUCCESS);
  uint64_t first = 0, second = 0;
  // The two waiters are blocked by different opens: byte 0 by the one on the first tree, byte 5 by
  // the one on the other. Each release below must therefore answer exactly one of them.
  uint64_t first_async = two->lock_waiting(b, {{0, 1, SMB_LOCK_SHARED}}, &first);
  uint64_t second_async = two->lock_waiting(b, {{5, 1, SMB_LOCK_SHARED}}, &second);

  std::vector<TestResponse> r = one->send(one->request(SMB2_TREE_DISCONNECT, {4, 0, 0, 0}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, STATUS_SUCCESS);
  expect_final(two->recorder.take(), first, first_async, STATUS_SUCCESS);

  std::vector<TestResponse> closed = one->send(one->request(SMB2_CLOSE, smb_file_frames::close_body(a_other_tree), OTHER_TREE));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].status, STATUS_SUCCESS);
  expect_final(two->recorder.take(), second, second_async, STATUS_SUCCESS);
  // Both of the first connection's locks are gone by now; the node still counts as locked because
  // of the two shared locks just granted to the waiter.
  EXPECT_TRUE(smb_node_has_byte_range_lock(node));

  // A waiter whose own open ends is answered STATUS_RANGE_NOT_LOCKED.
  uint64_t c = one->open("f", OTHER_TREE);
  uint64_t third = 0;
  // Built by hand because lock_waiting sends on the first tree, which is disconnected by now. The
  // request waits because the second connection holds a shared lock on byte 0.
  TestRequest waiting = one->request(SMB2_LOCK, lock_body(c, {{0, 1, SMB_LOCK_EXCLUSIVE}}), OTHER_TREE);
  third = waiting.message_id;
  EXPECT_TRUE(one->send(waiting).empty());
  std::vector<TestResponse> interim = one->recorder.take();
  ASSERT_EQ(interim.size(), 1u);
  one->send(one->request(SMB2_CLOSE, smb_file_frames::close_body(c), OTHER_TREE));
  expect_final(one->recorder.take(), third, interim[0].async_id, STATUS_RANGE_NOT_LOCKED);

  // The end of a connection that never unlocked.
  smb_lock_remove_connection(two->conn.conn_id);
  EXPECT_FALSE(smb_node_has_byte_range_lock(node));
}

// Over loopback: a client that hangs up while holding a lock hands the
// range to the client waiting for it, and the node counts as locked only
// while some connection holds a lock on it.
TEST(LockServerTest, TheEndOfAConnectionGrantsWhatItsLocksHeldBack) {
  MemorySmbVfs vfs;
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "0123456789");
  SmbServer server;
  server.shares.add({5, "drive"}, &vfs);
  // Port 0 lets the system pick a free one, which the clients then read from server.port.
  ASSERT_TRUE(server.start(0));
  std::thread serving([&] { server.serve(); });
  {
    LoopbackClient waiter(server.port);
    uint32_t waiter_tree = waiter.log_in_and_connect("\\\\127.0.0.1\\drive");
    ASSERT_NE(waiter_tree, 0u);
    // Fills in the session and tree that a raw client has to name in each request;
    // LoopbackClient::call assigns the message id itself.
    auto call = [](LoopbackClient* client, uint32_t tree, uint16_t command, std::vector<uint8_t> body) {
      TestRequest request;
      request.command = command;
      request.session_id = client->session_id;
      request.tree_id = tree;
      request.body = std::move(body);
      return client->call(request);
    };
    uint64_t lock_message = 0;
    {
      LoopbackClient holder(server.port);
      uint32_t holder_tree = holder.log_in_and_connect("\\\\127.0.0.1\\drive");
      ASSERT_NE(holder_tree, 0u);
      std::vector<TestResponse> r = call(&holder, holder_tree, SMB2_CREATE, open_body("f"));
      ASSERT_EQ(r.size(), 1u);
      uint64_t held = test_get(r[0].body, 64, 8);
      r = call(&holder, holder_tree, SMB2_LOCK, lock_body(held, {{0, 10, SMB_LOCK_EXCLUSIVE}}));
      ASSERT_EQ(r.size(), 1u);
      ASSERT_EQ(r[0].status, STATUS_SUCCESS);
      EXPECT_TRUE(smb_node_has_byte_range_lock(node));

      r = call(&waiter, waiter_tree, SMB2_CREATE, open_body("f"));
      ASSERT_EQ(r.size(), 1u);
      uint64_t wanted = test_get(r[0].body, 64, 8);
      // Read before the call, which uses this id and then advances the counter; the grant has to
      // carry the same id.
      lock_message = waiter.next_message_id;
      r = call(&waiter, waiter_tree, SMB2_LOCK, lock_body(wanted, {{5, 1, SMB_LOCK_EXCLUSIVE}}));
      ASSERT_EQ(r.size(), 1u);
      // The first frame back is only the interim. The grant comes later as a frame nobody asked
      // for, so it is read from the socket directly below.
      EXPECT_EQ(r[0].status, STATUS_PENDING);
    }  // the holder hangs up without unlocking
    // A grant that never comes fails the read instead of hanging the test.
    timeval limit{GRANT_WAIT_LIMIT_S, 0};
    setsockopt(waiter.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::vector<uint8_t> frame;
    ASSERT_EQ(smb_read_netbios_frame(waiter.fd, &frame, nullptr), SMB_FRAME_OK);
    std::vector<TestResponse> granted = test_split(frame);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].message_id, lock_message);
    EXPECT_EQ(granted[0].status, STATUS_SUCCESS);
    EXPECT_TRUE(smb_node_has_byte_range_lock(node));
  }  // the waiter hangs up too, still holding what it was granted
  // The clients' close returns before the server has necessarily noticed it, so the node is
  // checked only once serve() has returned and its thread is joined.
  server.stop();
  serving.join();
  EXPECT_FALSE(smb_node_has_byte_range_lock(node));
}

}  // namespace

/*
 * Exercises the path of an oplock or lease break: a break call makes the process-wide router send
 * a notice to the holder, the holder's acknowledgement goes through smb_on_oplock_break, and the
 * lease table then wakes whoever waits on the node. The fixture answers open lookups from g_opens
 * and collects sent frames in memory, so no socket or create path takes part. The lease table, the
 * router and the open finder are shared by the whole process, so they are set up before and undone
 * after each fixture test. The closing test runs grants, breaks and acknowledgements from several
 * threads while breaks expire beside them.
 */
#include "vemrafs/mount/smb/server/smb_oplock_break.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vemrafs/mount/smb/proto/le_read.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

namespace {

constexpr uint8_t SMB_OPLOCK_BREAK_L2 = SMB2_OPLOCK_LEVEL_II;
constexpr uint8_t SMB_OPLOCK_BREAK_BATCH = SMB2_OPLOCK_LEVEL_BATCH;
// Connection ids of this file, apart from other tests' in the process-wide router.
constexpr uint64_t SMB_OPLOCK_BREAK_CONN_A = 0x1020'0001;
constexpr uint64_t SMB_OPLOCK_BREAK_CONN_B = 0x1020'0002;
// Never added to the router here, so a break meant for this id cannot be delivered.
constexpr uint64_t CONN_GONE = 0x1020'00FF;

// The opens each test connection holds, as the create path would report them.
struct TestOpen {
  uint64_t session_id = 0;
  uint32_t tree_id = 0;
  // The finder hands out a pointer to this field, so a level the handler changes lands here and
  // open_level() can read it back.
  uint8_t level = 0;
};
std::mutex g_opens_mutex;
// Keyed by connection as well as file id: id 5 of connection A is unknown when B names it. Map
// entries stay in place while others are inserted, so the level pointer given out stays valid
// until the map is cleared.
std::map<std::pair<const SmbConnection*, uint64_t>, TestOpen> g_opens;

// Stands in for the server's open lookup. The lock covers only the lookup; the handler uses the
// returned pointer after it is released, which works because the fixture's tests run on one
// thread.
bool find_test_open(SmbConnection* conn, uint64_t file_id, SmbOplockOpen* out) {
  std::lock_guard<std::mutex> lock(g_opens_mutex);
  auto found = g_opens.find({conn, file_id});
  if (found == g_opens.end()) return false;
  out->session_id = found->second.session_id;
  out->tree_id = found->second.tree_id;
  out->oplock_level = &found->second.level;
  return true;
}

// Frames the router sent to one connection.
struct Capture {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;

  SmbConnSender::SendFn send_fn() {
    // The lambda keeps a pointer to this Capture, so the object must stay where it is and be taken
    // out of the router before it is destroyed. The bytes are copied into a vector of their own,
    // and true tells the router the frame was delivered.
    return [this](const uint8_t* bytes, uint64_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.emplace_back(bytes, bytes + length);
      return true;
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
};

// A wake pipe whose read end tells whether the router woke the connection.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    EXPECT_EQ(pipe(fds), 0);
    // Without O_NONBLOCK, woken() would hang on an empty pipe instead of answering false.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
  }
  ~WakePipe() {
    close(fds[0]);
    close(fds[1]);
  }
  // Drains the pipe, so several pokes count as one wake-up and a second call answers false until
  // the next poke.
  bool woken() {
    uint8_t byte;
    bool any = false;
    while (read(fds[0], &byte, 1) == 1) any = true;
    return any;
  }
};

// Builds the 24-byte oplock form: size at 0, level at 2, the two halves of the file id at 8 and
// 16. The halves are separate parameters so that a test can make them disagree. The response has
// the same layout, so this also builds the expected answer.
std::vector<uint8_t> oplock_ack_body(uint8_t level, uint64_t persistent, uint64_t volatile_id) {
  std::vector<uint8_t> body(24, 0);
  test_put(&body, 0, 24, 2);
  body[2] = level;
  test_put(&body, 8, persistent, 8);
  test_put(&body, 16, volatile_id, 8);
  return body;
}

class SmbOplockBreakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmbLeaseTable::instance().clear();
    SmbLeaseTable::instance().set_clock(nullptr);
    smb_set_oplock_open_finder(find_test_open);
    {
      std::lock_guard<std::mutex> lock(g_opens_mutex);
      g_opens.clear();
    }
    // Both connections get the same session and tree numbers. When B's acknowledgement of A's file
    // is refused, the connection is therefore the only thing that differs.
    for (SmbConnection* conn : {&a, &b}) {
      conn->session_id = 0x5000;
      conn->tree_id = 3;
    }
    a.conn_id = SMB_OPLOCK_BREAK_CONN_A;
    b.conn_id = SMB_OPLOCK_BREAK_CONN_B;
    router().add(SMB_OPLOCK_BREAK_CONN_A, capture_a.send_fn());
    router().add(SMB_OPLOCK_BREAK_CONN_B, capture_b.send_fn());
    // Only B waits in these tests, so only B needs a waker; the router gets the write end and
    // woken() reads the other.
    router().set_waker(SMB_OPLOCK_BREAK_CONN_B, wake_b.fds[1]);
  }
  void TearDown() override {
    // The senders point into the captures of this fixture, so they have to leave the router before
    // the fixture is destroyed.
    router().remove(SMB_OPLOCK_BREAK_CONN_A);
    router().remove(SMB_OPLOCK_BREAK_CONN_B);
    SmbLeaseTable::instance().clear();
    smb_set_oplock_open_finder(nullptr);
  }
  static SmbAsyncRouter& router() { return SmbAsyncRouter::instance(); }

  void add_open(const SmbConnection& conn, uint64_t file_id, uint8_t level) {
    std::lock_guard<std::mutex> lock(g_opens_mutex);
    // Session 0x5000 and tree 3 match what SetUp gives both connections; a test that changes
    // either on the connection makes this open foreign to it.
    g_opens[{&conn, file_id}] = TestOpen{0x5000, 3, level};
  }
  uint8_t open_level(const SmbConnection& conn, uint64_t file_id) {
    std::lock_guard<std::mutex> lock(g_opens_mutex);
    // The subscript would insert a level 0 entry for an unknown open, so ask only about opens
    // passed to add_open().
    return g_opens[{&conn, file_id}].level;
  }

  // Runs the handler on one request; the response body lands in body_out.
  uint32_t handle(SmbConnection* conn, const std::vector<uint8_t>& body, uint32_t flags = 0) {
    TestRequest request;
    request.command = SMB2_OPLOCK_BREAK;
    request.session_id = conn->session_id;
    request.tree_id = conn->tree_id;
    request.flags = flags;
    request.body = body;
    message = test_message(request);
    AllocatorFixed<1024> arena;
    Smb2Writer writer(&arena);
    SmbConnection::begin_message(&writer);
    uint32_t status = smb_on_oplock_break(conn, Smb2PacketView(message.data(), message.size()), &writer);
    // The first 64 bytes are the SMB2 header, so only what follows is kept as the body.
    body_out.assign(writer.data + 64, writer.data + writer.size);
    return status;
  }

  SmbConnection a, b;
  Capture capture_a, capture_b;
  WakePipe wake_b;
  std::vector<uint8_t> message, body_out;
  // 77 is the node number that add_waiter() and smb_node_has_write_cache() are asked about in the
  // tests.
  SmbLeaseStream stream{77, ""};
};

// B's open of a file A holds with BATCH: A is told to go to level II; B's
// parked request waits until A acknowledges, which A's response confirms.
TEST_F(SmbOplockBreakTest, BatchHolderIsBrokenToLevelIIAndItsAcknowledgementWakesTheWaiter) {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  ASSERT_EQ(table.oplock_grant(SMB_OPLOCK_BREAK_CONN_A, 5, stream, SMB_OPLOCK_BREAK_BATCH, {}), SMB_OPLOCK_BREAK_BATCH);
  add_open(a, 5, SMB_OPLOCK_BREAK_BATCH);
  EXPECT_TRUE(smb_node_has_write_cache(77));

  // The last two arguments name the open that asks, B's file 9. Giving up handle caching is enough
  // to take a batch oplock down to level II.
  smb_break_leases_except(stream, nullptr, SMB2_LEASE_HANDLE_CACHING, SMB_OPLOCK_BREAK_CONN_B, 9);
  ASSERT_EQ(capture_a.count(), 1u);
  const std::vector<uint8_t>& notice = capture_a.frames[0];
  // 64 header bytes plus the 24-byte body make 88, so body offsets 2, 8 and 16 are found at 66, 72
  // and 80.
  ASSERT_EQ(notice.size(), 88u);
  EXPECT_EQ(le_read::u16(notice, 12), SMB2_OPLOCK_BREAK);
  // A message id of all ones marks a notice that answers no request.
  EXPECT_EQ(le_read::u64(notice, 24), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(le_read::u16(notice, 14), 0);  // no credits
  EXPECT_EQ(notice[66], SMB_OPLOCK_BREAK_L2);
  EXPECT_EQ(le_read::u64(notice, 72), 5u);
  EXPECT_EQ(le_read::u64(notice, 80), 5u);
  EXPECT_EQ(capture_b.count(), 0u);

  ASSERT_TRUE(table.oplock_must_wait(stream, SMB_OPLOCK_BREAK_CONN_B, 9, SMB2_LEASE_HANDLE_CACHING, false));
  SmbIoContext parked;
  parked.conn = SMB_OPLOCK_BREAK_CONN_B;
  parked.message_id = 40;
  ASSERT_TRUE(table.add_waiter(77, SMB_OPLOCK_BREAK_CONN_B, parked));
  // Sending the notice does not end write caching; the node counts as write-cached until A has
  // acknowledged.
  EXPECT_TRUE(smb_node_has_write_cache(77));

  ASSERT_EQ(handle(&a, oplock_ack_body(SMB_OPLOCK_BREAK_L2, 5, 5)), STATUS_SUCCESS);
  EXPECT_EQ(body_out, oplock_ack_body(SMB_OPLOCK_BREAK_L2, 5, 5));
  EXPECT_EQ(open_level(a, 5), SMB_OPLOCK_BREAK_L2);
  EXPECT_TRUE(wake_b.woken());
  EXPECT_EQ(table.waiter_count(), 0u);
  EXPECT_FALSE(smb_node_has_write_cache(77));
  EXPECT_FALSE(table.oplock_must_wait(stream, SMB_OPLOCK_BREAK_CONN_B, 9, SMB2_LEASE_HANDLE_CACHING, false));
}

// Level 0 is lower than the level II the break offers and is accepted. The holder then leaves the
// table altogether instead of staying on at level II.
TEST_F(SmbOplockBreakTest, AcknowledgingNoneEndsTheOplock) {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  ASSERT_EQ(table.oplock_grant(SMB_OPLOCK_BREAK_CONN_A, 5, stream, SMB_OPLOCK_BREAK_BATCH, {}), SMB_OPLOCK_BREAK_BATCH);
  add_open(a, 5, SMB_OPLOCK_BREAK_BATCH);
  smb_break_leases_except(stream, nullptr, SMB2_LEASE_HANDLE_CACHING, SMB_OPLOCK_BREAK_CONN_B, 9);
  ASSERT_EQ(handle(&a, oplock_ack_body(0, 5, 5)), STATUS_SUCCESS);
  EXPECT_EQ(body_out[2], 0);
  EXPECT_EQ(table.oplock_count(), 0u);
  EXPECT_EQ(open_level(a, 5), 0);
}

TEST_F(SmbOplockBreakTest, MalformedOrForeignAcknowledgementsAreRefused) {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  ASSERT_EQ(table.oplock_grant(SMB_OPLOCK_BREAK_CONN_A, 5, stream, SMB_OPLOCK_BREAK_BATCH, {}), SMB_OPLOCK_BREAK_BATCH);
  add_open(a, 5, SMB_OPLOCK_BREAK_BATCH);
  // File 6 is open on A but was never granted an oplock, which the last case of the table needs.
  add_open(a, 6, 0);
  smb_break_leases_except(stream, nullptr, SMB2_LEASE_HANDLE_CACHING, SMB_OPLOCK_BREAK_CONN_B, 9);

  struct Case {
    const char* name;
    SmbConnection* conn;
    std::vector<uint8_t> body;
    uint32_t status;
  };
  std::vector<uint8_t> short_lease(35, 0);
  // 36 is the size of a lease acknowledgement, so this body claims that form and is one byte short
  // of it.
  short_lease[0] = 36;
  std::vector<uint8_t> wrong_size = oplock_ack_body(SMB_OPLOCK_BREAK_L2, 5, 5);
  wrong_size[0] = 25;
  const Case cases[] = {
      {"1-byte body", &a, {24}, STATUS_INVALID_PARAMETER},
      {"empty body", &a, {}, STATUS_INVALID_PARAMETER},
      {"structure size 25", &a, wrong_size, STATUS_INVALID_PARAMETER},
      {"35-byte lease acknowledgement", &a, short_lease, STATUS_INVALID_PARAMETER},
      {"halves differ, one valid", &a, oplock_ack_body(SMB_OPLOCK_BREAK_L2, 5, 6), STATUS_FILE_CLOSED},
      {"unknown file id", &a, oplock_ack_body(SMB_OPLOCK_BREAK_L2, 99, 99), STATUS_FILE_CLOSED},
      {"another connection's file id", &b, oplock_ack_body(SMB_OPLOCK_BREAK_L2, 5, 5), STATUS_FILE_CLOSED},
      {"all ones outside a compound", &a, oplock_ack_body(SMB_OPLOCK_BREAK_L2, ~0ull, ~0ull), STATUS_FILE_CLOSED},
      {"an open without a break", &a, oplock_ack_body(0, 6, 6), STATUS_INVALID_OPLOCK_PROTOCOL},
  };
  // All cases run against the same outstanding break. Each refusal must leave it as it was, or the
  // next case would fail for another reason than its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle(c.conn, c.body), c.status);
    SmbOplockHolder holder;
    ASSERT_TRUE(table.find_oplock(SMB_OPLOCK_BREAK_CONN_A, 5, &holder));  // A's break still waits for A
    EXPECT_TRUE(holder.breaking);
  }
  // The same open seen from another session or tree of A is not A's either.
  a.session_id = 0x6000;
  EXPECT_EQ(handle(&a, oplock_ack_body(SMB_OPLOCK_BREAK_L2, 5, 5)), STATUS_FILE_CLOSED);
  // Put back before the tree changes, so that each mismatch is tested alone.
  a.session_id = 0x5000;
  a.tree_id = 4;
  EXPECT_EQ(handle(&a, oplock_ack_body(SMB_OPLOCK_BREAK_L2, 5, 5)), STATUS_FILE_CLOSED);
  a.tree_id = 3;
  // Level LEASE in an oplock acknowledgement: refused and the open's level cleared.
  EXPECT_EQ(handle(&a, oplock_ack_body(SMB2_OPLOCK_LEVEL_LEASE, 5, 5)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(open_level(a, 5), 0);
  // A level not permitted: the holder goes.
  EXPECT_EQ(handle(&a, oplock_ack_body(SMB_OPLOCK_BREAK_BATCH, 5, 5)), STATUS_INVALID_OPLOCK_PROTOCOL);
  EXPECT_EQ(table.oplock_count(), 0u);
}

TEST_F(SmbOplockBreakTest, AllOnesFileIdNamesTheCompoundsCurrentOpen) {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  ASSERT_EQ(table.oplock_grant(SMB_OPLOCK_BREAK_CONN_A, 5, stream, SMB_OPLOCK_BREAK_BATCH, {}), SMB_OPLOCK_BREAK_BATCH);
  add_open(a, 5, SMB_OPLOCK_BREAK_BATCH);
  smb_break_leases_except(stream, nullptr, SMB2_LEASE_HANDLE_CACHING, SMB_OPLOCK_BREAK_CONN_B, 9);
  // These three fields are what an earlier message of the compound would have left behind. With
  // them and the related flag, all ones resolves to file 5; the same body without them is answered
  // STATUS_FILE_CLOSED in the test above.
  a.message_related = true;
  a.related_file_id = 5;
  a.related_file_id_set = true;
  EXPECT_EQ(handle(&a, oplock_ack_body(SMB_OPLOCK_BREAK_L2, ~0ull, ~0ull), SMB2_FLAGS_RELATED_OPERATIONS), STATUS_SUCCESS);
  EXPECT_EQ(open_level(a, 5), SMB_OPLOCK_BREAK_L2);
}

TEST_F(SmbOplockBreakTest, UndeliverableBreakRemovesTheHolderAndWakesItsWaiters) {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  ASSERT_EQ(table.oplock_grant(CONN_GONE, 5, stream, SMB_OPLOCK_BREAK_BATCH, {}), SMB_OPLOCK_BREAK_BATCH);
  SmbIoContext parked;
  parked.conn = SMB_OPLOCK_BREAK_CONN_B;
  parked.message_id = 41;
  // The waiter is registered before the break, so dropping the unreachable holder has someone to
  // wake. Without that wake-up B would wait for an acknowledgement that nobody can send.
  ASSERT_TRUE(table.add_waiter(77, SMB_OPLOCK_BREAK_CONN_B, parked));
  smb_break_leases_except(stream, nullptr, SMB2_LEASE_RW, SMB_OPLOCK_BREAK_CONN_B, 9);
  EXPECT_EQ(table.oplock_count(), 0u);
  EXPECT_TRUE(wake_b.woken());
  EXPECT_FALSE(smb_node_has_write_cache(77));
}

TEST_F(SmbOplockBreakTest, LeaseBreaksGoOutAndTheirAcknowledgementsAreAnswered) {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  Smb2Lease lease;
  lease.key[0] = 0x33;
  lease.state = SMB2_LEASE_RWH;
  ASSERT_EQ(table.grant(SMB_OPLOCK_BREAK_CONN_A, stream, "f", lease, {}).lease.state, SMB2_LEASE_RWH);
  smb_break_node_for_remote_change(77);
  ASSERT_EQ(capture_a.count(), 1u);
  // 64 header bytes plus a 44-byte lease break body make 108. The new state sits at body offset 28
  // and is 0: a remote change takes read caching as well.
  EXPECT_EQ(capture_a.frames[0].size(), 108u);
  EXPECT_EQ(le_read::u32(capture_a.frames[0], 64 + 28), 0u);
  EXPECT_TRUE(smb_node_has_write_cache(77));

  // Size 36 at 0, the lease key from 8, the accepted state at 24. Only the first key byte is set,
  // as in the lease granted above.
  std::vector<uint8_t> ack(36, 0);
  ack[0] = 36;
  ack[8] = 0x33;
  ack[24] = SMB2_LEASE_READ_CACHING;  // more than announced
  EXPECT_EQ(handle(&a, ack), STATUS_REQUEST_NOT_ACCEPTED);
  // The refused acknowledgement left the break outstanding, so the same client can still answer it
  // with the announced state.
  ack[24] = 0;
  ASSERT_EQ(handle(&a, ack), STATUS_SUCCESS);
  ASSERT_EQ(body_out.size(), 36u);
  EXPECT_EQ(le_read::u16(body_out, 0), 36);
  EXPECT_EQ(body_out[8], 0x33);
  EXPECT_FALSE(smb_node_has_write_cache(77));
  // A lease whose client is gone ends its break at none.
  lease.key[0] = 0x34;
  ASSERT_NE(table.grant(CONN_GONE, SmbLeaseStream{78, ""}, "g", lease, {}).lease.state, 0u);
  smb_break_node_for_remote_change(78);
  SmbLeaseEntry entry;
  ASSERT_TRUE(table.find_lease(smb_lease_key(lease.key), &entry));
  EXPECT_EQ(entry.lease.state, 0u);
  // Nobody is left to acknowledge, so the break is finished at once. The lease entry stays in the
  // table with state 0, whereas an oplock holder in the same position is removed.
  EXPECT_FALSE(entry.breaking);
}

// Connection threads grant, break and acknowledge on shared files while
// another thread expires breaks, as the sweep does: every notification
// reaches its holder's connection whole and names one of its opens.
TEST(SmbOplockBreakThreads, BreaksFromManyThreadsReachTheirHoldersWhole) {
  SmbLeaseTable::instance().clear();
  constexpr int THREADS = 4;
  constexpr uint64_t BASE = 0x1020'0100;
  constexpr int ROUNDS = 300;
  Capture captures[THREADS];
  for (int t = 0; t < THREADS; ++t) SmbAsyncRouter::instance().add(BASE + t, captures[t].send_fn());
  std::atomic<bool> done{false};
  // Expires breaks without pause until every worker has been joined, so expiry overlaps with all
  // their calls.
  std::thread sweeper([&] {
    while (!done) smb_expire_lease_breaks();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      SmbLeaseTable& table = SmbLeaseTable::instance();
      for (int i = 0; i < ROUNDS; ++i) {
        // The high half carries the thread number and the low half the round plus one: thread 2 in
        // round 0 uses 0x2'0000'0001. The checks below recover the holder from a frame this way.
        uint64_t file_id = uint64_t(t) << 32 | uint64_t(i + 1);
        // All threads share the five nodes 900 to 904, so they keep breaking each other's oplocks.
        SmbLeaseStream stream{900 + uint64_t(i % 5), ""};
        table.oplock_grant(BASE + t, file_id, stream, SMB_OPLOCK_BREAK_BATCH, {});
        smb_break_leases_except(stream, nullptr, i % 2 ? SMB2_LEASE_HANDLE_CACHING : SMB2_LEASE_RW, BASE + t,
                                file_id);
        uint8_t level = 0;
        // Acknowledges the open of the round before, whether or not a break has reached it, so the
        // result is ignored. In round 0 the low half is 0, an id that was never granted.
        table.oplock_acknowledge(BASE + t, file_id - 1, SMB_OPLOCK_BREAK_L2, &level, nullptr);
        // Rounds 0, 3, 6 and so on close their open at once; the others stay as holders for later
        // rounds to break.
        if (i % 3 == 0) table.oplock_closed(BASE + t, file_id, nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  sweeper.join();
  uint64_t total = 0;
  for (int t = 0; t < THREADS; ++t) {
    // The captures are local to this test, so their senders must not stay in the router after it
    // returns.
    SmbAsyncRouter::instance().remove(BASE + t);
    std::lock_guard<std::mutex> lock(captures[t].mutex);
    for (const std::vector<uint8_t>& frame : captures[t].frames) {
      ASSERT_EQ(frame.size(), 88u);
      EXPECT_EQ(le_read::u64(frame, 72) >> 32, uint64_t(t));
      EXPECT_EQ(le_read::u64(frame, 72), le_read::u64(frame, 80));
    }
    total += captures[t].frames.size();
  }
  // Without this check the loop above would also pass if no frame had been sent at all.
  EXPECT_GT(total, 0u);
  SmbLeaseTable::instance().clear();
}

}  // namespace

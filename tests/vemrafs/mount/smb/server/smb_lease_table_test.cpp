/*
 * Drives the table of leases and oplocks directly, with a hand-set clock and no server around it.
 * The tests grant caching rights on a stream, take them away by a mask of R, W and H, and then let
 * the holder acknowledge, run out of time, close or disconnect. Between these steps they check
 * what the table still holds, whether others must wait, and which parked requests are handed back
 * to be woken. Further tests fill the table to its caps and check the order of lease keys.
 */
#include "vemrafs/mount/smb/server/smb_lease_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

constexpr uint32_t R = SMB2_LEASE_READ_CACHING;
constexpr uint32_t H = SMB2_LEASE_HANDLE_CACHING;
constexpr uint32_t W = SMB2_LEASE_WRITE_CACHING;
constexpr uint32_t RH = R | H;
constexpr uint32_t RW = R | W;
constexpr uint32_t RWH = R | W | H;
constexpr uint8_t L2 = SMB2_OPLOCK_LEVEL_II;
constexpr uint8_t EXCL = SMB2_OPLOCK_LEVEL_EXCLUSIVE;
constexpr uint8_t BATCH = SMB2_OPLOCK_LEVEL_BATCH;

// The time the table sees when it stamps a break's deadline. It stands still unless a test changes
// it, so deadlines can be compared exactly; expire_breaks is given its time as an argument
// instead.
int64_t g_now_ms = 1000;
int64_t smb_lease_table_test_clock() { return g_now_ms; }

// Builds a request whose key depends on id alone: two calls with the same id mean the same lease.
// The first byte is set so that the key is not all zero even for id 0.
Smb2Lease lease_request(uint8_t id, uint32_t state, bool v2 = false) {
  Smb2Lease lease;
  lease.key[15] = id;
  lease.key[0] = 0x40;
  lease.state = state;
  lease.is_v2 = v2;
  return lease;
}

SmbLeaseKey key_of(uint8_t id) { return smb_lease_key(lease_request(id, 0).key); }

// Sets only the two numbers that identify a parked request, the connection and the message.
SmbIoContext context(uint64_t conn, uint64_t message_id) {
  SmbIoContext ctx;
  ctx.conn = conn;
  ctx.message_id = message_id;
  return ctx;
}

class SmbLeaseTableTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now_ms = 1000; }

  // Grants on connection 1 under a fixed path, so a second call with the same id is a re-open of
  // that lease. It returns the state granted, which may be less than asked or even 0; the status
  // is a success in those cases too.
  uint32_t grant_lease(uint8_t id, uint32_t state, SmbLeaseGrantFacts facts = {}, const SmbLeaseStream* at = nullptr) {
    SmbLeaseGrant grant = table.grant(1, at ? *at : stream, "dir/file", lease_request(id, state), facts);
    EXPECT_EQ(grant.status, STATUS_SUCCESS);
    return grant.lease.state;
  }

  SmbLeaseTable table{smb_lease_table_test_clock};
  // The unnamed stream of node 7. Waiters are parked by node number, which is why the tests pass 7
  // to add_waiter.
  SmbLeaseStream stream{7, ""};
};

// Each holder alone on the stream, broken with each mask: the state it is
// asked to reach (or unchanged) and whether it must acknowledge first.
TEST_F(SmbLeaseTableTest, BreakTargetsByMask) {
  // A row with notified false expects the holder to be left exactly as it was; target and ack then
  // have no meaning.
  struct Case {
    bool lease;
    uint32_t held;  // lease state or oplock level
    uint32_t mask;
    bool notified;
    uint32_t target;  // lease state or oplock level announced
    bool ack;
  };
  // A lease loses the bits in the mask, RWH without W leaving RH, but without R nothing remains:
  // RH broken with RW goes to 0, not to H. A mask that leaves R and hits no held bit changes
  // nothing. Plain R goes without an acknowledgement, anything more needs one. Oplocks follow the
  // same pattern with level II as R, exclusive as RW and batch as RWH, except that batch losing
  // only H falls to level II.
  const Case cases[] = {
      {true, R, H, false, 0, false},       {true, R, W, false, 0, false},
      {true, R, RW, true, 0, false},       {true, R, RWH, true, 0, false},
      {true, RH, H, true, R, true},        {true, RH, W, false, 0, false},
      {true, RH, RW, true, 0, true},       {true, RH, RWH, true, 0, true},
      {true, RW, H, false, 0, false},      {true, RW, W, true, R, true},
      {true, RW, RW, true, 0, true},       {true, RW, RWH, true, 0, true},
      {true, RWH, H, true, RW, true},      {true, RWH, W, true, RH, true},
      {true, RWH, RW, true, 0, true},      {true, RWH, RWH, true, 0, true},
      {false, L2, H, false, 0, false},     {false, L2, W, false, 0, false},
      {false, L2, RW, true, 0, false},     {false, L2, RWH, true, 0, false},
      {false, EXCL, H, false, 0, false},   {false, EXCL, W, true, L2, true},
      {false, EXCL, RW, true, 0, true},    {false, EXCL, RWH, true, 0, true},
      {false, BATCH, H, true, L2, true},   {false, BATCH, W, true, L2, true},
      {false, BATCH, RW, true, 0, true},   {false, BATCH, RWH, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.lease ? "lease " : "oplock ") << c.held << " mask " << c.mask);
    table.clear();
    if (c.lease) {
      ASSERT_EQ(grant_lease(1, c.held), c.held);
      std::vector<SmbLeaseEntry> broken = table.take_for_break(stream, c.mask);
      ASSERT_EQ(broken.size(), c.notified ? 1u : 0u);
      SmbLeaseEntry after;
      ASSERT_TRUE(table.find_lease(key_of(1), &after));
      if (!c.notified) {
        EXPECT_EQ(after.lease.state, c.held);
        EXPECT_FALSE(after.breaking);
        continue;
      }
      EXPECT_EQ(broken[0].lease.state, c.held);  // the notification says where it came from
      EXPECT_EQ(broken[0].notify_state, c.target);
      EXPECT_EQ(after.breaking, c.ack);
      // While an acknowledgement is due the table keeps the old state, since the client may still
      // be using it. Plain R drops to the target at once.
      EXPECT_EQ(after.lease.state, c.ack ? c.held : c.target);
    } else {
      ASSERT_EQ(table.oplock_grant(1, 11, stream, static_cast<uint8_t>(c.held), {}), c.held);
      // Connection 0 and file 0 match no open, so no holder is spared.
      std::vector<SmbOplockHolder> broken = table.take_oplocks_for_break_except(stream, 0, 0, c.mask);
      ASSERT_EQ(broken.size(), c.notified ? 1u : 0u);
      SmbOplockHolder after;
      bool held = table.find_oplock(1, 11, &after);
      if (!c.notified) {
        ASSERT_TRUE(held);
        EXPECT_EQ(after.level, c.held);
        EXPECT_FALSE(after.breaking);
        continue;
      }
      EXPECT_EQ(broken[0].break_to, c.target);
      if (c.ack) {
        ASSERT_TRUE(held);
        EXPECT_TRUE(after.breaking);
        EXPECT_EQ(after.level, c.held);
        EXPECT_EQ(after.break_deadline_ms, g_now_ms + SMB_LEASE_BREAK_TIMEOUT_MS);
      } else {
        EXPECT_FALSE(held);  // level II goes at once
      }
    }
  }
}

TEST_F(SmbLeaseTableTest, TheBreakingOpenKeepsItsOwnOplockUnlessItIsLevelII) {
  ASSERT_EQ(table.oplock_grant(1, 11, stream, BATCH, {}), BATCH);
  // The open that causes the break is named by connection 1 and file 11, the very holder, so its
  // batch oplock is passed over.
  EXPECT_TRUE(table.take_oplocks_for_break_except(stream, 1, 11, RW).empty());
  table.clear();
  ASSERT_EQ(table.oplock_grant(1, 11, stream, L2, {}), L2);
  // Level II is different: the holder's own change makes its cached reads stale as well, so it is
  // broken and leaves the table at once.
  EXPECT_EQ(table.take_oplocks_for_break_except(stream, 1, 11, RW).size(), 1u);
  EXPECT_EQ(table.oplock_count(), 0u);
}

TEST_F(SmbLeaseTableTest, OplockGrantsAgainstWhatElseIsOnTheStream) {
  struct Case {
    const char* name;
    uint32_t lease_state;  // another client's lease, 0 for none
    uint8_t other_level;   // another open's oplock, 0 for none
    SmbLeaseGrantFacts facts;
    uint8_t requested;
    uint8_t granted;
  };
  // The two facts are another open and a byte-range lock. Batch and exclusive need the stream to
  // themselves and otherwise fall back to level II; level II in turn is refused by a lock, by a
  // stronger oplock, or by a lease with more than R. With both facts set, batch first falls to
  // level II and then, because of the lock, to nothing.
  const Case cases[] = {
      {"alone", 0, 0, {}, BATCH, BATCH},
      {"alone exclusive", 0, 0, {}, EXCL, EXCL},
      {"beside another open", 0, 0, {true, false}, BATCH, L2},
      {"exclusive beside another open", 0, 0, {true, false}, EXCL, L2},
      {"beside level II", 0, L2, {}, BATCH, L2},
      {"beside batch", 0, BATCH, {}, L2, 0},
      {"beside exclusive", 0, EXCL, {}, BATCH, 0},
      {"level II beside a byte-range lock", 0, 0, {false, true}, L2, 0},
      {"batch with a lock falls back to nothing", 0, 0, {true, true}, BATCH, 0},
      {"exclusive alone despite a lock", 0, 0, {false, true}, EXCL, EXCL},
      {"beside an R lease", R, 0, {}, BATCH, L2},
      {"beside an RH lease", RH, 0, {}, L2, 0},
      {"beside an RW lease", RW, 0, {}, L2, 0},
      {"level 0 requested", 0, 0, {}, 0, 0},
      {"lease level requested", 0, 0, {}, SMB2_OPLOCK_LEVEL_LEASE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table.clear();
    // The rivals differ from the open under test in lease key, or in connection and file id, so
    // neither is taken for its own.
    if (c.lease_state) ASSERT_EQ(grant_lease(9, c.lease_state), c.lease_state);
    if (c.other_level) ASSERT_EQ(table.oplock_grant(2, 22, stream, c.other_level, {}), c.other_level);
    EXPECT_EQ(table.oplock_grant(1, 11, stream, c.requested, c.facts), c.granted);
    SmbOplockHolder holder;
    // A refused request must leave no holder behind, or a later break would go to an open that has
    // no oplock.
    EXPECT_EQ(table.find_oplock(1, 11, &holder), c.granted != 0);
  }
}

TEST_F(SmbLeaseTableTest, TheOplockHolderCapRefusesTheNextGrant) {
  // Each connection up to its quota; the last one's next grant is refused
  // while another connection is still granted, until the process-wide cap.
  uint64_t conns = SMB_LEASE_MAX_OPLOCKS / SMB_LEASE_MAX_OPLOCKS_PER_CONN;
  // Every grant gets a stream of its own, so that no neighbour lowers it and the count is the only
  // thing that can refuse it.
  for (uint64_t i = 0; i < SMB_LEASE_MAX_OPLOCKS; ++i) {
    uint64_t conn = 1 + i / SMB_LEASE_MAX_OPLOCKS_PER_CONN;
    ASSERT_EQ(table.oplock_grant(conn, i + 1, SmbLeaseStream{1000 + i, ""}, BATCH, {}), BATCH) << i;
    if (i + 1 == SMB_LEASE_MAX_OPLOCKS_PER_CONN) {
      EXPECT_EQ(table.oplock_grant(1, 999999, SmbLeaseStream{1, ""}, L2, {}), 0);
    }
  }
  EXPECT_TRUE(table.oplocks_at_cap());
  // This connection comes after those that were filled, so it is the cap of the whole table that
  // refuses it, not its own quota.
  EXPECT_EQ(table.oplock_grant(conns + 1, 999999, SmbLeaseStream{1, ""}, L2, {}), 0);
  // One close makes room for exactly one more grant.
  table.oplock_closed(1, 1, nullptr);
  EXPECT_FALSE(table.oplocks_at_cap());
  EXPECT_EQ(table.oplock_grant(conns + 1, 999999, SmbLeaseStream{1, ""}, L2, {}), L2);
}

TEST_F(SmbLeaseTableTest, OplockAcknowledgements) {
  struct Case {
    uint8_t held;
    uint32_t mask;
    uint8_t acked;
    uint32_t status;
    uint8_t new_level;
    bool kept;
  };
  // The same answer can be right or wrong depending on the mask: level II is accepted from a batch
  // holder broken with H, where II was announced, and refused after RW, where none was.
  const Case cases[] = {
      {BATCH, H, L2, STATUS_SUCCESS, L2, true},
      {BATCH, H, 0, STATUS_SUCCESS, 0, false},
      // Above the announced level (none after a write, II after a read):
      // refused, and the holder is dropped.
      {BATCH, RW, EXCL, STATUS_INVALID_OPLOCK_PROTOCOL, 0, false},
      {BATCH, RW, L2, STATUS_INVALID_OPLOCK_PROTOCOL, 0, false},
      {EXCL, RW, L2, STATUS_INVALID_OPLOCK_PROTOCOL, 0, false},
      {BATCH, H, EXCL, STATUS_INVALID_OPLOCK_PROTOCOL, 0, false},
      {EXCL, RW, 0, STATUS_SUCCESS, 0, false},
      {BATCH, RW, BATCH, STATUS_INVALID_OPLOCK_PROTOCOL, 0, false},
      {EXCL, W, L2, STATUS_SUCCESS, L2, true},
      {EXCL, W, EXCL, STATUS_INVALID_OPLOCK_PROTOCOL, 0, false},
      {EXCL, W, BATCH, STATUS_INVALID_OPLOCK_PROTOCOL, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << int{c.held} << " acked " << int{c.acked});
    table.clear();
    ASSERT_EQ(table.oplock_grant(1, 11, stream, c.held, {}), c.held);
    ASSERT_EQ(table.take_oplocks_for_break_except(stream, 0, 0, c.mask).size(), 1u);
    // A value no level has, so that the check below also proves the table writes the level when it
    // refuses, namely 0.
    uint8_t level = 0xEE;
    EXPECT_EQ(table.oplock_acknowledge(1, 11, c.acked, &level, nullptr), c.status);
    EXPECT_EQ(level, c.new_level);
    SmbOplockHolder after;
    ASSERT_EQ(table.find_oplock(1, 11, &after), c.kept);
    if (c.kept) {
      EXPECT_EQ(after.level, L2);
      EXPECT_FALSE(after.breaking);
    }
  }
}

TEST_F(SmbLeaseTableTest, AcknowledgementWithoutABreakIsAProtocolError) {
  uint8_t level = 0xEE;
  // No holder exists yet. The answer is the same as for a holder that is not breaking, and the
  // level is still set to 0.
  EXPECT_EQ(table.oplock_acknowledge(1, 11, 0, &level, nullptr), STATUS_INVALID_OPLOCK_PROTOCOL);
  EXPECT_EQ(level, 0);
  ASSERT_EQ(table.oplock_grant(1, 11, stream, BATCH, {}), BATCH);
  EXPECT_EQ(table.oplock_acknowledge(1, 11, L2, &level, nullptr), STATUS_INVALID_OPLOCK_PROTOCOL);
  SmbOplockHolder after;
  EXPECT_TRUE(table.find_oplock(1, 11, &after));  // not breaking: left as it was
  // Another connection's acknowledgement of the same file id is not this open's.
  table.take_oplocks_for_break_except(stream, 0, 0, RW);
  // Holders are found by connection and file id together. The break of connection 1 stays open and
  // its holder stays in the table.
  EXPECT_EQ(table.oplock_acknowledge(2, 11, 0, &level, nullptr), STATUS_INVALID_OPLOCK_PROTOCOL);
  EXPECT_TRUE(table.find_oplock(1, 11, &after));
}

TEST_F(SmbLeaseTableTest, ExpiryAfterTheTimeOutRemovesTheHolderAndReleasesItsWaiters) {
  ASSERT_EQ(table.oplock_grant(1, 11, stream, BATCH, {}), BATCH);
  ASSERT_TRUE(table.add_waiter(7, 2, context(2, 50)));
  ASSERT_TRUE(table.add_waiter(8, 3, context(3, 60)));  // another file
  // Connection 2 causes the break and has to wait until the holder answers or its time is up.
  table.take_oplocks_for_break_except(stream, 2, 0, RW);
  EXPECT_TRUE(table.oplock_must_wait(stream, 2, 0, RW, false));
  std::vector<SmbLeaseWaiter> woken;
  // The deadline itself counts as expired: one millisecond earlier nothing happens, at the
  // deadline the holder goes.
  EXPECT_EQ(table.expire_breaks(g_now_ms + SMB_LEASE_BREAK_TIMEOUT_MS - 1, &woken), 0u);
  EXPECT_TRUE(woken.empty());
  EXPECT_EQ(table.expire_breaks(g_now_ms + SMB_LEASE_BREAK_TIMEOUT_MS, &woken), 1u);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].conn_id, 2u);
  EXPECT_EQ(woken[0].ctx.message_id, 50u);
  EXPECT_EQ(table.oplock_count(), 0u);
  EXPECT_FALSE(table.oplock_must_wait(stream, 2, 0, RW, false));
  // The waiter on node 8 stays parked, because the expired break was on node 7.
  EXPECT_EQ(table.waiter_count(), 1u);

  // A lease is revoked to none but stays, to be granted again later.
  ASSERT_EQ(grant_lease(1, RH), RH);
  ASSERT_TRUE(table.add_waiter(7, 2, context(2, 51)));
  // This break announces R, but as no acknowledgement comes the lease ends at 0 and not at the
  // announced state.
  table.take_for_break(stream, H);
  EXPECT_TRUE(table.must_wait_except(stream, nullptr, 0, false));
  woken.clear();
  EXPECT_EQ(table.expire_breaks(g_now_ms + SMB_LEASE_BREAK_TIMEOUT_MS, &woken), 1u);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].ctx.message_id, 51u);
  SmbLeaseEntry entry;
  ASSERT_TRUE(table.find_lease(key_of(1), &entry));
  EXPECT_EQ(entry.lease.state, 0u);
  EXPECT_FALSE(entry.breaking);
  // An acknowledgement that arrives after the expiry finds the lease but no break to complete, and
  // cannot bring R back.
  EXPECT_EQ(table.acknowledge(key_of(1), R, nullptr, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(SmbLeaseTableTest, WaitersAreCappedAndARequestReparkingReplacesItsOwn) {
  // One connection at its quota: its next request is refused, another
  // connection's still parks.
  for (uint64_t i = 0; i < SMB_LEASE_MAX_WAITERS_PER_CONN; ++i) {
    ASSERT_TRUE(table.add_waiter(100 + i, 1, context(1, i)));
  }
  EXPECT_FALSE(table.add_waiter(5, 1, context(1, 1000)));
  EXPECT_TRUE(table.add_waiter(5, 2, context(2, 1000)));
  // Taken out again so that connection 2 has its whole quota free for the loop below.
  table.remove_waiter(2, 1000);
  // Several connections fill the process-wide cap.
  uint64_t conns = SMB_LEASE_MAX_WAITERS / SMB_LEASE_MAX_WAITERS_PER_CONN;
  for (uint64_t conn = 2; conn <= conns; ++conn) {
    for (uint64_t i = 0; i < SMB_LEASE_MAX_WAITERS_PER_CONN; ++i) {
      ASSERT_TRUE(table.add_waiter(100 + i, conn, context(conn, i)));
    }
  }
  EXPECT_EQ(table.waiter_count(), SMB_LEASE_MAX_WAITERS);
  EXPECT_FALSE(table.add_waiter(5, conns + 1, context(conns + 1, 1)));
  // Message 3 parks again on two nodes: its old waiter goes first.
  EXPECT_TRUE(table.add_waiters({5, 6}, 1, context(1, 3)));
  EXPECT_EQ(table.waiter_count(), SMB_LEASE_MAX_WAITERS);  // one out, one in: the cap cut the second
  std::vector<SmbLeaseWaiter> woken;
  SmbLeaseTable other{smb_lease_table_test_clock};
  // With no nodes there is nothing that could ever wake the request, so it is not parked.
  EXPECT_FALSE(other.add_waiters({}, 1, context(1, 1)));
  EXPECT_TRUE(other.add_waiters({5, 6}, 1, context(1, 1)));
  // Parking the same message again replaces its two waiters instead of making four, and a single
  // removal takes both.
  EXPECT_TRUE(other.add_waiters({5, 6}, 1, context(1, 1)));
  EXPECT_EQ(other.waiter_count(), 2u);
  other.remove_waiter(1, 1);
  EXPECT_EQ(other.waiter_count(), 0u);
}

TEST_F(SmbLeaseTableTest, WriteCacheCountsBatchUntilItsAcknowledgementToLevelII) {
  EXPECT_FALSE(table.node_has_write_cache(7));
  ASSERT_EQ(table.oplock_grant(1, 11, stream, BATCH, {}), BATCH);
  EXPECT_TRUE(table.node_has_write_cache(7));
  ASSERT_EQ(table.take_oplocks_for_break_except(stream, 0, 0, RWH).size(), 1u);
  EXPECT_TRUE(table.node_has_write_cache(7));  // the client may still be flushing
  uint8_t level = 0;
  // The break asked for none; the client keeps what it may.
  table.clear();
  ASSERT_EQ(table.oplock_grant(1, 11, stream, BATCH, {}), BATCH);
  // Breaking with H takes batch down to level II, so the write cache ends with the acknowledgement
  // and not already with the break.
  table.take_oplocks_for_break_except(stream, 0, 0, H);
  ASSERT_EQ(table.oplock_acknowledge(1, 11, L2, &level, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(table.node_has_write_cache(7));
  // An expired break and a close end it too; level II never counted.
  table.clear();
  // The question is asked of the whole node, so an oplock on a named stream counts too.
  ASSERT_EQ(table.oplock_grant(1, 11, SmbLeaseStream{7, "named"}, EXCL, {}), EXCL);
  EXPECT_TRUE(table.node_has_write_cache(7));
  table.oplock_closed(1, 11, nullptr);
  EXPECT_FALSE(table.node_has_write_cache(7));
  // A lease with W counts until its break completes.
  ASSERT_EQ(grant_lease(1, RWH), RWH);
  EXPECT_TRUE(table.node_has_write_cache(7));
  table.take_for_break(stream, W);
  EXPECT_TRUE(table.node_has_write_cache(7));
  ASSERT_EQ(table.acknowledge(key_of(1), RH, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(table.node_has_write_cache(7));
}

TEST_F(SmbLeaseTableTest, LeaseGrantsAgainstWhatElseIsOnTheStream) {
  struct Case {
    const char* name;
    uint32_t other_lease;
    uint8_t oplock;
    SmbLeaseGrantFacts facts;
    uint32_t requested;
    uint32_t granted;
  };
  // Another open costs only W, another lease's R or RH likewise, while a level II oplock costs H
  // as well and leaves R. A rival with write caching leaves nothing. A lock refuses R or RH but
  // not RWH on a stream held alone.
  const Case cases[] = {
      {"alone", 0, 0, {}, RWH, RWH},
      {"beside RH", RH, 0, {}, RWH, RH},
      {"beside R", R, 0, {}, RW, R},
      {"beside level II", 0, L2, {}, RWH, R},
      {"beside another open", 0, 0, {true, false}, RWH, RH},
      {"RH with a lock", 0, 0, {false, true}, RH, 0},
      {"RWH with a lock only", 0, 0, {false, true}, RWH, RWH},
      {"beside RW", RW, 0, {}, R, 0},
      {"beside batch", 0, BATCH, {}, RH, 0},
      {"R beside R and a lock", R, 0, {false, true}, R, 0},
      {"level II and another open", 0, L2, {true, false}, RWH, R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table.clear();
    if (c.other_lease) ASSERT_EQ(grant_lease(9, c.other_lease), c.other_lease);
    if (c.oplock) ASSERT_EQ(table.oplock_grant(2, 22, stream, c.oplock, {}), c.oplock);
    // Both leases come from connection 1: it is the different key that makes them rivals.
    EXPECT_EQ(grant_lease(1, c.requested, c.facts), c.granted);
  }
}

TEST_F(SmbLeaseTableTest, ReopensUnderALeaseKey) {
  ASSERT_EQ(grant_lease(1, RW), RW);
  // Same path in another case: an open added; an upgrade to RWH despite another lease.
  ASSERT_EQ(grant_lease(9, R), 0u);  // beside RW nothing
  // The path is compared without regard to case. Lease 9 exists but holds no state, so it does not
  // stand in the way of the upgrade.
  SmbLeaseGrant again = table.grant(1, stream, "DIR/File", lease_request(1, RWH), {});
  EXPECT_EQ(again.status, STATUS_SUCCESS);
  EXPECT_EQ(again.lease.state, RWH);
  // A key belongs to one path. Using it for another is an error, and the refused open is not
  // counted, which leaves open_count at 2.
  SmbLeaseGrant elsewhere = table.grant(1, stream, "dir/other", lease_request(1, RWH), {});
  EXPECT_EQ(elsewhere.status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(table.key_held_on_other_file(key_of(1), "dir/other"));
  EXPECT_FALSE(table.key_held_on_other_file(key_of(1), "Dir/FILE"));
  SmbLeaseEntry entry;
  ASSERT_TRUE(table.find_lease(key_of(1), &entry));
  EXPECT_EQ(entry.open_count, 2u);

  // R to RW refused while another lease has a state.
  table.clear();
  ASSERT_EQ(grant_lease(1, R), R);
  ASSERT_EQ(grant_lease(2, R), R);
  // The refused upgrade is no error: the lease keeps the R it had.
  EXPECT_EQ(grant_lease(1, RW), R);
  // A re-open during a break answers the current state, flagged, unchanged.
  table.take_for_break(stream, RWH);  // R leases drop at once
  table.clear();
  ASSERT_EQ(grant_lease(1, RH), RH);
  table.take_for_break(stream, H);
  // Granting more now would undo the break the client has been told about, so RH is returned with
  // the flag although RWH was asked for.
  SmbLeaseGrant during = table.grant(1, stream, "dir/file", lease_request(1, RWH), {});
  EXPECT_EQ(during.lease.state, RH);
  EXPECT_EQ(during.lease.flags, SMB2_LEASE_FLAG_BREAK_IN_PROGRESS);
}

TEST_F(SmbLeaseTableTest, LeaseAcknowledgementsStepDownAndCompleteTheBreak) {
  ASSERT_EQ(grant_lease(1, RWH), RWH);
  ASSERT_EQ(table.take_for_break(stream, W).size(), 1u);
  EXPECT_TRUE(table.take_for_break(stream, H).empty());  // outstanding: only the target drops
  // The client was told RH, so keeping RWH is refused. The break remains outstanding and a proper
  // acknowledgement can still follow.
  EXPECT_EQ(table.acknowledge(key_of(1), RWH, nullptr, nullptr), STATUS_REQUEST_NOT_ACCEPTED);
  SmbLeaseAckBreak follow;
  // RH is what the first notification asked for, so it is accepted although the target has since
  // dropped to R. The rest comes back as a second break, from RH to R, for the caller to send.
  ASSERT_EQ(table.acknowledge(key_of(1), RH, &follow, nullptr), STATUS_SUCCESS);
  ASSERT_TRUE(follow.pending);
  EXPECT_EQ(follow.entry.lease.state, RH);
  EXPECT_EQ(follow.entry.notify_state, R);
  SmbLeaseAckBreak none;
  ASSERT_EQ(table.acknowledge(key_of(1), R, &none, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(none.pending);
  SmbLeaseEntry entry;
  ASSERT_TRUE(table.find_lease(key_of(1), &entry));
  EXPECT_EQ(entry.lease.state, R);
  EXPECT_FALSE(entry.breaking);
  // Two different refusals: a known lease with no break outstanding, and a key the table does not
  // know.
  EXPECT_EQ(table.acknowledge(key_of(1), R, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(table.acknowledge(key_of(2), R, nullptr, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(SmbLeaseTableTest, TheLeaseOverTheCapEvictsTheOldestWithABreakToNone) {
  for (uint64_t i = 0; i < SMB_LEASE_MAX_LEASES; ++i) {
    // The first and so oldest lease is the only one with a state. The two evictions below depend
    // on that: one has something to break, the next has not.
    Smb2Lease lease = lease_request(0, i == 0 ? RWH : 0);
    // The counter goes into key bytes 4 to 11, since the one-byte id could not give enough
    // distinct keys.
    std::memcpy(lease.key + 4, &i, sizeof(i));
    SmbLeaseGrant grant = table.grant(1, SmbLeaseStream{100 + i, ""}, "f" + std::to_string(i), lease, {});
    ASSERT_TRUE(grant.broken.empty());
  }
  SmbLeaseGrant last = table.grant(1, SmbLeaseStream{99, ""}, "last", lease_request(0xAA, R), {});
  EXPECT_EQ(table.lease_count(), SMB_LEASE_MAX_LEASES);
  ASSERT_EQ(last.broken.size(), 1u);
  EXPECT_EQ(last.broken[0].lease.state, RWH);
  EXPECT_EQ(last.broken[0].notify_state, 0u);
  // Node 100 is the stream of counter 0, the lease granted first.
  EXPECT_EQ(last.broken[0].stream.node, 100u);
  // The evicted lease has left the table by the time its holder hears of the break, so an
  // acknowledgement finds no such lease.
  EXPECT_EQ(table.acknowledge(smb_lease_key(last.broken[0].lease.key), 0, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The next one evicts a lease without a state: gone without a break.
  SmbLeaseGrant next = table.grant(1, SmbLeaseStream{98, ""}, "next", lease_request(0xAB, R), {});
  EXPECT_TRUE(next.broken.empty());
  EXPECT_EQ(table.lease_count(), SMB_LEASE_MAX_LEASES);
}

TEST_F(SmbLeaseTableTest, ConnectionEndAndDeletionForgetEverythingAndWakeTheWaiters) {
  ASSERT_EQ(grant_lease(1, RWH), RWH);
  ASSERT_EQ(table.oplock_grant(1, 11, SmbLeaseStream{8, ""}, BATCH, {}), BATCH);
  ASSERT_EQ(table.oplock_grant(2, 21, SmbLeaseStream{9, "s"}, BATCH, {}), BATCH);
  ASSERT_TRUE(table.add_waiter(7, 3, context(3, 1)));
  ASSERT_TRUE(table.add_waiter(8, 1, context(1, 2)));  // its own: nobody to wake
  ASSERT_TRUE(table.add_waiter(9, 4, context(4, 3)));
  std::vector<SmbLeaseWaiter> woken;
  // Connection 1 held node 7 by a lease and node 8 by an oplock, so both are freed. The waiter on
  // node 7 is woken; the one on node 8 belongs to the ending connection and is dropped.
  table.remove_connection(1, &woken);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].conn_id, 3u);
  EXPECT_EQ(table.lease_count(), 0u);
  EXPECT_EQ(table.oplock_count(), 1u);
  woken.clear();
  // The holder sits on the named stream "s" of node 9, so deleting the file must clear every
  // stream of the node, not just the unnamed one.
  table.file_deleted(9, &woken);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].conn_id, 4u);
  EXPECT_EQ(table.oplock_count(), 0u);
}

TEST(SmbLeaseKey, OrdersLikeTheBytes) {
  uint8_t a[16] = {}, b[16] = {};
  a[7] = 1;
  b[8] = 0xFF;
  // Compare answers whether its first key comes before its second. Byte 7 outweighs byte 8 however
  // large that is, so b sorts before a.
  EXPECT_TRUE(SmbLeaseKey::Compare{}(smb_lease_key(b), smb_lease_key(a)));
  a[7] = 0;
  a[15] = 1;
  // Byte 15 weighs less than byte 8. Loading eight bytes in little-endian order would turn this
  // result round.
  EXPECT_TRUE(SmbLeaseKey::Compare{}(smb_lease_key(a), smb_lease_key(b)));
  a[0] = 0x80;
  // The top bit of the first byte is set: compared as signed numbers, a would come out negative
  // and sort first.
  EXPECT_TRUE(SmbLeaseKey::Compare{}(smb_lease_key(b), smb_lease_key(a)));
}

}  // namespace

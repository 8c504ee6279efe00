/*
 * Exercises a table of byte-range locks through its public calls: taking and releasing locks,
 * queueing requests that must wait, cancelling, bulk release, read and write checks, limits and
 * use from several threads. A request that has to wait returns STATUS_PENDING, and its final
 * answer comes later as an SmbLockDelivery appended to a vector the caller passes in. That answer
 * is withheld until interim_sent has been called for the request, so the usual order is lock,
 * interim_sent, then the unlock, cancel or release that settles it. The fixture gathers answers in
 * one vector, which taken() converts and empties, so an expectation sees just the answers since
 * the previous one. Statements within a test build on the locks left by earlier ones and can't be
 * reordered freely.
 */
#include "vemrafs/mount/smb/server/smb_lock_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

constexpr uint64_t MAX = UINT64_MAX;
constexpr uint32_t SHARED = SMB2_LOCKFLAG_SHARED_LOCK;
constexpr uint32_t EXCLUSIVE = SMB2_LOCKFLAG_EXCLUSIVE_LOCK;
constexpr uint32_t UNLOCK = SMB2_LOCKFLAG_UNLOCK;
constexpr uint32_t FAIL = SMB2_LOCKFLAG_FAIL_IMMEDIATELY;

// Two shares, told apart by address only.
SmbVfs* const SHARE_A = reinterpret_cast<SmbVfs*>(0x1000);
SmbVfs* const SHARE_B = reinterpret_cast<SmbVfs*>(0x2000);
const SmbLockFile FILE_1{SHARE_A, 11};

// With the defaults, owners share tree 1 and session 100, so tests tell them apart by connection
// or file id. owner(1, 1) and owner(1, 2) are two opens on one connection.
SmbLockOwner owner(uint64_t conn, uint64_t file_id, uint32_t tree = 1, uint64_t session = 100) {
  return SmbLockOwner{conn, file_id, tree, session};
}

// An async_id of 0 means "derive one": message 5 gets async id 1005. The cancel test relies on
// this offset to address a waiter by its async id.
SmbIoContext ctx(uint64_t conn, uint64_t message_id, uint64_t async_id = 0) {
  SmbIoContext c;
  c.conn = conn;
  c.message_id = message_id;
  c.async_id = async_id != 0 ? async_id : message_id + 1000;
  c.command = 10;
  return c;
}

class LockTableTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each TEST_F, so every such test starts with an
  // empty table and no collected answers.
  SmbLockTable table;
  std::vector<SmbLockDelivery> deliveries;

  // Takes the connection for the request context from the owner, so the two always agree. It
  // doesn't call interim_sent, so a request that returns STATUS_PENDING here keeps its answer held
  // back until the test makes that call itself.
  uint32_t lock(const SmbLockOwner& who, std::vector<Smb2LockElement> elements, uint64_t message_id = 0,
                const SmbLockFile& file = FILE_1) {
    return table.lock(file, who, {elements.size(), elements.data()}, ctx(who.conn, message_id));
  }
  uint32_t lock1(const SmbLockOwner& who, uint64_t offset, uint64_t length, uint32_t flags, uint64_t message_id = 0,
                 const SmbLockFile& file = FILE_1) {
    return lock(who, {{offset, length, flags}}, message_id, file);
  }
  // A waiting lock whose interim went out at once, as the handler does.
  uint32_t wait1(const SmbLockOwner& who, uint64_t offset, uint64_t length, uint32_t flags, uint64_t message_id) {
    // The lock call has to come first, because interim_sent names a request by the connection and
    // message id that this call registers.
    uint32_t status = lock1(who, offset, length, flags, message_id);
    table.interim_sent(who.conn, message_id, &deliveries);
    return status;
  }
  // Waiters that become grantable through this unlock are answered into the fixture's vector, so a
  // test reads them with taken() straight afterwards.
  uint32_t unlock1(const SmbLockOwner& who, uint64_t offset, uint64_t length, const SmbLockFile& file = FILE_1) {
    Smb2LockElement element{offset, length, UNLOCK};
    return table.unlock(file, who, {1, &element}, &deliveries);
  }
  // The deliveries so far as (message id, status), then forgets them.
  std::vector<std::pair<uint64_t, uint32_t>> taken() {
    // The order of delivery is kept, so comparing with Answers checks the order in which waiters
    // were answered as well as their statuses.
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const SmbLockDelivery& d : deliveries) out.emplace_back(d.ctx.message_id, d.status);
    deliveries.clear();
    return out;
  }
  using Answers = std::vector<std::pair<uint64_t, uint32_t>>;
};

TEST(LockRangeRules, RangesFlagsAndOverlap) {
  EXPECT_TRUE(smb_lock_range_valid(MAX, 1));  // ends exactly at the last offset
  // The last byte, offset + length - 1, may not pass MAX. Here it would be MAX + 1, which wraps to
  // 0 in 64 bits.
  EXPECT_FALSE(smb_lock_range_valid(MAX, 2));
  EXPECT_TRUE(smb_lock_range_valid(MAX, 0));
  EXPECT_TRUE(smb_lock_range_valid(0, MAX));
  // The last byte is 1 + MAX - 1 = MAX, so the range is valid although offset + length itself
  // wraps to 0. Starting at 2, the last byte would be one too far.
  EXPECT_TRUE(smb_lock_range_valid(1, MAX));
  EXPECT_FALSE(smb_lock_range_valid(2, MAX));

  struct Case {
    uint64_t oa, la, ob, lb;
    bool overlap;
  };
  // A zero-length range overlaps another only if its offset is past the other's first byte and not
  // past its last. Against 50+100, which covers 50 to 149, offset 149 counts and 150 doesn't.
  const Case cases[] = {
      {0, 10, 10, 10, false},     // adjacent
      {0, 11, 10, 10, true},      // one shared byte
      {100, 0, 50, 100, true},    // zero length strictly inside
      {100, 0, 100, 10, false},   // zero length at the first byte
      {150, 0, 50, 100, false},   // zero length just past the end
      {149, 0, 50, 100, true},    // zero length at the last byte
      {100, 0, 100, 0, false},    // two zero lengths
      {MAX, 1, 0, MAX, false},    // the last byte against everything before it
      {MAX, 1, MAX - 1, 2, true},
      {MAX - 5, 0, 0, MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oa << "+" << c.la << " vs " << c.ob << "+" << c.lb);
    EXPECT_EQ(smb_lock_ranges_overlap(c.oa, c.la, c.ob, c.lb), c.overlap);
    // The same pair swapped: the result must not depend on which range is given first.
    EXPECT_EQ(smb_lock_ranges_overlap(c.ob, c.lb, c.oa, c.la), c.overlap);
  }

  // Tries all 64 values of the low six bits, so that each combination outside the five listed is
  // shown to be refused, including 0, 0x3 and 0x10 alone.
  for (uint32_t flags = 0; flags < 0x40; ++flags) {
    bool valid = flags == 0x1 || flags == 0x2 || flags == 0x4 || flags == 0x11 || flags == 0x12;
    EXPECT_EQ(smb_lock_flags_valid(flags), valid) << flags;
  }
}

TEST_F(LockTableTest, AnExclusiveLockOverTwoSharedOnesFailsAtOnceOrWaitsForBothUnlocks) {
  SmbLockOwner a = owner(1, 1), b = owner(1, 2), c = owner(2, 1);
  ASSERT_EQ(lock1(a, 0, 100, SHARED), STATUS_SUCCESS);
  ASSERT_EQ(lock1(b, 0, 100, SHARED), STATUS_SUCCESS);
  // With FAIL the conflict is reported at once and nothing is queued, which the waiter count
  // confirms. The same range without FAIL is queued below.
  EXPECT_EQ(lock1(c, 50, 10, EXCLUSIVE | FAIL), STATUS_LOCK_NOT_GRANTED);
  EXPECT_EQ(table.waiter_count(), 0u);

  // Bytes 50 to 59 lie under both shared locks, so releasing one of them isn't enough to grant
  // this request.
  EXPECT_EQ(wait1(c, 50, 10, EXCLUSIVE, 7), STATUS_PENDING);
  EXPECT_TRUE(taken().empty());
  ASSERT_EQ(unlock1(a, 0, 100), STATUS_SUCCESS);
  EXPECT_TRUE(taken().empty()) << "b's shared lock still blocks";
  ASSERT_EQ(unlock1(b, 0, 100), STATUS_SUCCESS);
  EXPECT_EQ(taken(), (Answers{{7, STATUS_SUCCESS}}));
  EXPECT_EQ(table.waiter_count(), 0u);
  // c holds the range now.
  EXPECT_EQ(lock1(a, 55, 1, SHARED | FAIL), STATUS_LOCK_NOT_GRANTED);
}

TEST_F(LockTableTest, AGrantReadyBeforeTheInterimIsHeldUntilTheInterimIsOut) {
  SmbLockOwner a = owner(1, 1), c = owner(2, 1);
  ASSERT_EQ(lock1(a, 0, 10, EXCLUSIVE), STATUS_SUCCESS);
  ASSERT_EQ(lock1(c, 0, 10, EXCLUSIVE, 9), STATUS_PENDING);  // interim not yet out
  // This unlock grants c's request inside the table, but its interim hasn't gone out, so no answer
  // may be delivered yet.
  ASSERT_EQ(unlock1(a, 0, 10), STATUS_SUCCESS);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(table.read_conflict(FILE_1, a, 0, 10)) << "the lock is granted even though not yet answered";
  table.interim_sent(2, 9, &deliveries);
  EXPECT_EQ(taken(), (Answers{{9, STATUS_SUCCESS}}));
  // A repeated interim_sent for an answered request must not produce the answer a second time.
  table.interim_sent(2, 9, &deliveries);
  EXPECT_TRUE(taken().empty());
}

TEST_F(LockTableTest, OwnLocksCompatibilityAndRefusals) {
  SmbLockOwner a = owner(1, 1), other_open_same_conn = owner(1, 2);
  ASSERT_EQ(lock1(a, 0, 10, EXCLUSIVE), STATUS_SUCCESS);
  // An owner's shared request may lie over its own exclusive lock. The opposite, an exclusive
  // request over a range it already holds, is refused below.
  EXPECT_EQ(lock1(a, 0, 10, SHARED), STATUS_SUCCESS) << "own exclusive, then own shared";
  // Overlapping its own lock an exclusive request never waits.
  EXPECT_EQ(lock1(a, 5, 10, EXCLUSIVE, 3), STATUS_LOCK_NOT_GRANTED);
  EXPECT_EQ(table.waiter_count(), 0u);
  // Another open of the same connection is another owner: it waits.
  EXPECT_EQ(wait1(other_open_same_conn, 5, 1, SHARED, 4), STATUS_PENDING);

  // Unlocking takes the exclusive lock first, so the shared one stays and
  // the waiting shared request is granted.
  ASSERT_EQ(unlock1(a, 0, 10), STATUS_SUCCESS);
  EXPECT_EQ(taken(), (Answers{{4, STATUS_SUCCESS}}));
  // The two are a's remaining shared lock and the shared lock just granted to the other open.
  EXPECT_EQ(table.granted_count(), 2u);
  EXPECT_TRUE(table.write_conflict(FILE_1, a, 0, 1)) << "a's shared lock is left";
}

TEST_F(LockTableTest, SeveralElementsNeedFailImmediatelyAndAreAllOrNothing) {
  SmbLockOwner a = owner(1, 1), b = owner(2, 1);
  // Without FAIL a request may hold just one element. The next case shows that a single element
  // lacking the flag is enough to refuse the whole request.
  EXPECT_EQ(lock(a, {{0, 10, EXCLUSIVE}, {20, 10, EXCLUSIVE}}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(lock(a, {{0, 10, EXCLUSIVE | FAIL}, {20, 10, SHARED}}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(lock(a, {{0, 10, UNLOCK}}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(lock(a, {{0, 10, 0x3}}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(lock(a, {}), STATUS_INVALID_PARAMETER);
  // The first element is valid and free, yet the bad range of the second refuses both; the count
  // of 0 below shows that nothing was kept.
  EXPECT_EQ(lock(a, {{0, 10, EXCLUSIVE | FAIL}, {MAX, 2, EXCLUSIVE | FAIL}}), STATUS_INVALID_LOCK_RANGE);
  EXPECT_EQ(table.granted_count(), 0u);

  ASSERT_EQ(lock1(b, 20, 10, EXCLUSIVE), STATUS_SUCCESS);
  // Byte 25 lies inside b's exclusive 20 to 29, so the second element conflicts after the first
  // has been found free.
  EXPECT_EQ(lock(a, {{0, 10, EXCLUSIVE | FAIL}, {25, 1, SHARED | FAIL}}), STATUS_LOCK_NOT_GRANTED);
  EXPECT_EQ(table.granted_count(), 1u);
  EXPECT_EQ(lock1(b, 0, 10, EXCLUSIVE | FAIL), STATUS_SUCCESS) << "the first element was not kept";

  // Elements of one request see each other: two exclusive ranges that overlap.
  SmbLockOwner c = owner(3, 1);
  EXPECT_EQ(lock(c, {{100, 10, EXCLUSIVE | FAIL}, {105, 10, EXCLUSIVE | FAIL}}), STATUS_LOCK_NOT_GRANTED);
  EXPECT_EQ(lock(c, {{100, 10, EXCLUSIVE | FAIL}, {110, 10, SHARED | FAIL}}), STATUS_SUCCESS);
  // Two locks belong to b (20+10 and 0+10) and two to c (100+10 and 110+10), which are adjacent
  // and so don't conflict.
  EXPECT_EQ(table.granted_count(), 4u);
}

TEST_F(LockTableTest, ZeroLengthAndLastOffsetRanges) {
  SmbLockOwner a = owner(1, 1), b = owner(2, 1);
  ASSERT_EQ(lock1(a, 50, 100, EXCLUSIVE), STATUS_SUCCESS);
  // Offset 100 is strictly inside 50 to 149, so even an empty range conflicts.
  EXPECT_EQ(lock1(b, 100, 0, EXCLUSIVE | FAIL), STATUS_LOCK_NOT_GRANTED);
  ASSERT_EQ(unlock1(a, 50, 100), STATUS_SUCCESS);
  ASSERT_EQ(lock1(a, 100, 10, EXCLUSIVE), STATUS_SUCCESS);
  // Now 100 is the first byte of a's lock, not inside it, so the empty range is granted.
  EXPECT_EQ(lock1(b, 100, 0, EXCLUSIVE | FAIL), STATUS_SUCCESS);
  EXPECT_EQ(lock1(b, 100, 0, EXCLUSIVE | FAIL), STATUS_SUCCESS) << "zero-length locks never overlap each other";

  EXPECT_EQ(lock1(a, MAX, 1, EXCLUSIVE), STATUS_SUCCESS);
  EXPECT_EQ(lock1(a, MAX, 2, EXCLUSIVE), STATUS_INVALID_LOCK_RANGE);
  // An impossible range gets its own status, not STATUS_RANGE_NOT_LOCKED, even though no lock
  // could match it.
  EXPECT_EQ(unlock1(a, MAX, 2), STATUS_INVALID_LOCK_RANGE);
  EXPECT_EQ(unlock1(a, MAX, 1), STATUS_SUCCESS);
}

TEST_F(LockTableTest, UnlockNeedsTheExactRangeOfTheSameOwner) {
  SmbLockOwner a = owner(1, 1), b = owner(2, 1);
  EXPECT_EQ(unlock1(a, 0, 10), STATUS_RANGE_NOT_LOCKED) << "nothing locked on the file";
  ASSERT_EQ(lock1(a, 0, 10, EXCLUSIVE), STATUS_SUCCESS);
  // A lock can't be split or trimmed: neither its first nine bytes nor its last nine match the
  // stored range 0+10.
  EXPECT_EQ(unlock1(a, 0, 9), STATUS_RANGE_NOT_LOCKED);
  EXPECT_EQ(unlock1(a, 1, 9), STATUS_RANGE_NOT_LOCKED);
  EXPECT_EQ(unlock1(b, 0, 10), STATUS_RANGE_NOT_LOCKED);
  EXPECT_EQ(unlock1(a, 0, 10, SmbLockFile{SHARE_B, 11}), STATUS_RANGE_NOT_LOCKED) << "same node, other share";
  EXPECT_EQ(table.granted_count(), 1u);
  EXPECT_EQ(unlock1(a, 0, 10), STATUS_SUCCESS);
  EXPECT_EQ(unlock1(a, 0, 10), STATUS_RANGE_NOT_LOCKED);

  // A failing later element keeps the earlier ones unlocked and still
  // grants the waiters they freed; a failing first element changes nothing.
  ASSERT_EQ(lock1(a, 0, 10, EXCLUSIVE), STATUS_SUCCESS);
  ASSERT_EQ(lock1(a, 20, 10, EXCLUSIVE), STATUS_SUCCESS);
  ASSERT_EQ(wait1(b, 0, 10, SHARED, 5), STATUS_PENDING);
  // The first range is one byte too long and matches nothing. Processing stops there, so the valid
  // second element stays locked.
  std::vector<Smb2LockElement> bad_first = {{0, 11, UNLOCK}, {20, 10, UNLOCK}};
  EXPECT_EQ(table.unlock(FILE_1, a, {2, bad_first.data()}, &deliveries), STATUS_RANGE_NOT_LOCKED);
  EXPECT_EQ(table.granted_count(), 2u);
  // The second element lacks UNLOCK. It is rejected only when its turn comes, after 0+10 has been
  // released, and so b's waiter is still granted although the call fails.
  std::vector<Smb2LockElement> bad_second = {{0, 10, UNLOCK}, {20, 10, SHARED}};
  EXPECT_EQ(table.unlock(FILE_1, a, {2, bad_second.data()}, &deliveries), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(taken(), (Answers{{5, STATUS_SUCCESS}}));
  EXPECT_EQ(table.granted_count(), 2u);  // a's second range and b's granted one
}

TEST_F(LockTableTest, WaitersAreGrantedInOrderAndACompatibleOneMayOvertake) {
  SmbLockOwner holder = owner(1, 1), w1 = owner(2, 1), w2 = owner(3, 1), w3 = owner(4, 1);
  ASSERT_EQ(lock1(holder, 0, 10, EXCLUSIVE), STATUS_SUCCESS);
  ASSERT_EQ(lock1(w1, 100, 10, SHARED), STATUS_SUCCESS);
  // The queue is now w1, w2, w3 in order of arrival, all blocked by the holder's 0 to 9. Each
  // later unlock goes through those still waiting.
  ASSERT_EQ(wait1(w1, 0, 10, EXCLUSIVE, 1), STATUS_PENDING);
  ASSERT_EQ(wait1(w2, 5, 200, EXCLUSIVE, 2), STATUS_PENDING);  // also crosses w1's shared lock
  ASSERT_EQ(wait1(w3, 5, 1, SHARED, 3), STATUS_PENDING);
  ASSERT_EQ(unlock1(holder, 0, 10), STATUS_SUCCESS);
  // w1 gets the range; w2 must wait for w1; w3 conflicts with w1's new lock.
  EXPECT_EQ(taken(), (Answers{{1, STATUS_SUCCESS}}));
  ASSERT_EQ(unlock1(w1, 0, 10), STATUS_SUCCESS);
  // w2 still crosses w1's shared lock at 100; w3 overtakes it.
  EXPECT_EQ(taken(), (Answers{{3, STATUS_SUCCESS}}));
  // This removes the last lock that blocked w2 at the time of w3's grant, but w3's shared byte 5
  // now lies inside w2's exclusive 5 to 204.
  ASSERT_EQ(unlock1(w1, 100, 10), STATUS_SUCCESS);
  EXPECT_TRUE(taken().empty()) << "w3's shared lock blocks w2";
  ASSERT_EQ(unlock1(w3, 5, 1), STATUS_SUCCESS);
  EXPECT_EQ(taken(), (Answers{{2, STATUS_SUCCESS}}));
}

TEST_F(LockTableTest, ReleasingAnOpenAnswersItsWaitersAndGrantsTheOnesItBlocked) {
  SmbLockOwner a = owner(1, 1), a2 = owner(1, 2), b = owner(2, 1);
  ASSERT_EQ(lock1(a, 0, 10, EXCLUSIVE), STATUS_SUCCESS);
  ASSERT_EQ(lock1(b, 20, 10, EXCLUSIVE), STATUS_SUCCESS);
  // From here a waits for b and b waits for a, a cycle that releasing one of the opens has to
  // break.
  ASSERT_EQ(wait1(a, 20, 1, SHARED, 1), STATUS_PENDING);
  ASSERT_EQ(wait1(b, 0, 1, SHARED, 2), STATUS_PENDING);
  ASSERT_EQ(wait1(a2, 25, 1, SHARED, 3), STATUS_PENDING);  // another open of a's connection
  table.release_open(1, 1, &deliveries);
  // The released open's own waiter is answered first, with a failure, and then b is granted byte
  // 0. The waiter of a2 stays, since b still holds 20 to 29.
  EXPECT_EQ(taken(), (Answers{{1, STATUS_RANGE_NOT_LOCKED}, {2, STATUS_SUCCESS}}));
  EXPECT_EQ(table.waiter_count(), 1u);
  table.release_open(1, 1, &deliveries);  // nothing left of it
  EXPECT_TRUE(taken().empty());
}

TEST_F(LockTableTest, BulkReleasesMatchTheirOwnersOnly) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*release)(SmbLockTable*, std::vector<SmbLockDelivery>*);
    uint64_t left;  // of the six locks below
  };
  const Case cases[] = {
      {"open", [](SmbLockTable* t, std::vector<SmbLockDelivery>* d) { t->release_open(1, 1, d); }, 5},
      {"tree", [](SmbLockTable* t, std::vector<SmbLockDelivery>* d) { t->release_tree(1, 1, d); }, 4},
      {"session", [](SmbLockTable* t, std::vector<SmbLockDelivery>* d) { t->release_session(1, 100, d); }, 3},
      {"connection", [](SmbLockTable* t, std::vector<SmbLockDelivery>* d) { t->remove_connection(1, d); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmbLockTable fresh;
    // Each release should match a growing part of connection 1: one open, two on tree 1, three in
    // session 100, four on the connection. Connections 2 and 3 repeat the same file, tree and
    // session ids, so a release that ignored the connection would remove too many.
    const SmbLockOwner owners[] = {owner(1, 1, 1, 100), owner(1, 2, 1, 100), owner(1, 3, 2, 100),
                                   owner(1, 4, 2, 200), owner(2, 1, 1, 100), owner(3, 1, 1, 100)};
    uint64_t offset = 0;
    for (const SmbLockOwner& o : owners) {
      Smb2LockElement element{offset, 1, EXCLUSIVE};
      // Steps of 10 keep the one-byte exclusive locks apart, so that none of them has to wait.
      offset += 10;
      ASSERT_EQ(fresh.lock(FILE_1, o, {1, &element}, ctx(o.conn, 0)), STATUS_SUCCESS);
    }
    std::vector<SmbLockDelivery> out;
    c.release(&fresh, &out);
    EXPECT_EQ(fresh.granted_count(), c.left);
    // The locks of connections 2 and 3 survive every kind of release, so the node must still count
    // as locked.
    EXPECT_TRUE(fresh.node_is_locked(11));
  }
}

TEST_F(LockTableTest, CancelAnswersTheWaiterByMessageIdOrAsyncId) {
  SmbLockOwner a = owner(1, 1), b = owner(2, 1);
  ASSERT_EQ(lock1(a, 0, 10, EXCLUSIVE), STATUS_SUCCESS);
  ASSERT_EQ(wait1(b, 0, 10, SHARED, 5), STATUS_PENDING);  // async id 1005
  ASSERT_EQ(wait1(b, 0, 10, SHARED, 6), STATUS_PENDING);  // async id 1006
  EXPECT_FALSE(table.cancel(1, 5, 0, &deliveries)) << "another connection's request";
  EXPECT_FALSE(table.cancel(2, 99, 0, &deliveries));
  // Message id 99 matches nothing, as the line above shows, so the waiter is found by its async id
  // 1006, which belongs to message 6.
  EXPECT_TRUE(table.cancel(2, 99, 1006, &deliveries));
  EXPECT_EQ(taken(), (Answers{{6, STATUS_CANCELLED}}));
  EXPECT_TRUE(table.cancel(2, 5, 0, &deliveries));
  EXPECT_EQ(taken(), (Answers{{5, STATUS_CANCELLED}}));
  EXPECT_EQ(table.waiter_count(), 0u);
  // Cancelled requests have left the queue, so freeing the range must not grant or answer them
  // again.
  ASSERT_EQ(unlock1(a, 0, 10), STATUS_SUCCESS);
  EXPECT_TRUE(taken().empty());
}

TEST_F(LockTableTest, LimitsOnWaitersAndGrantedLocks) {
  SmbLockOwner holder = owner(1, 1);
  ASSERT_EQ(lock1(holder, 0, 1, EXCLUSIVE), STATUS_SUCCESS);
  // One connection waits for at most its quota; others still wait, up to
  // the process-wide cap.
  uint64_t message = 1;
  for (uint64_t i = 0; i < SMB_LOCK_MAX_WAITERS_PER_CONN; ++i) {
    // All of these are shared and would be compatible with each other; just the holder's exclusive
    // byte 0 keeps them waiting.
    ASSERT_EQ(wait1(owner(2, i + 1), 0, 1, SHARED, message++), STATUS_PENDING) << i;
  }
  EXPECT_EQ(lock1(owner(2, 99), 0, 1, SHARED, 999), STATUS_INSUFFICIENT_RESOURCES);
  // Connections 2 to last_conn each fill their quota. With a cap of 16 and a quota of 4, for
  // example, last_conn would be 5 and four connections would make up the 16.
  uint64_t last_conn = 1 + SMB_LOCK_MAX_WAITERS / SMB_LOCK_MAX_WAITERS_PER_CONN;
  for (uint64_t conn = 3; conn <= last_conn; ++conn) {
    for (uint64_t i = 0; i < SMB_LOCK_MAX_WAITERS_PER_CONN; ++i) {
      ASSERT_EQ(wait1(owner(conn, i + 1), 0, 1, SHARED, message++), STATUS_PENDING) << conn << " " << i;
    }
  }
  EXPECT_EQ(lock1(owner(last_conn + 1, 1), 0, 1, SHARED, 999), STATUS_INSUFFICIENT_RESOURCES);
  for (uint64_t conn = 2; conn <= last_conn; ++conn) table.remove_connection(conn, &deliveries);
  // Removing a connection answers each of its waiters, so there is one delivery per queued request
  // and none is dropped silently.
  EXPECT_EQ(deliveries.size(), SMB_LOCK_MAX_WAITERS);
  table.release_open(1, 1, &deliveries);
  taken();
  ASSERT_EQ(table.granted_count(), 0u);

  // One connection holds at most its quota wherever its locks are; then
  // another is still served.
  SmbLockOwner greedy = owner(4, 1);
  for (uint64_t i = 0; i < SMB_LOCK_MAX_GRANTED_PER_CONN; ++i) {
    // Alternating between nodes 1 and 2 shows that the quota is counted per connection, not per
    // file.
    ASSERT_EQ(lock1(greedy, i, 1, SHARED, 0, SmbLockFile{SHARE_B, 1 + i % 2}), STATUS_SUCCESS) << i;
  }
  // Node 3 has no locks at all, so the refusal can come from the connection's quota alone. The
  // next line shows that another connection can still lock the same byte.
  EXPECT_EQ(lock1(greedy, 0, 1, SHARED, 0, SmbLockFile{SHARE_B, 3}), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(lock1(owner(9, 1), 0, 1, SHARED, 0, SmbLockFile{SHARE_B, 3}), STATUS_SUCCESS);
  table.remove_connection(4, &deliveries);
  table.remove_connection(9, &deliveries);
  ASSERT_EQ(table.granted_count(), 0u);

  // 4096 on one file; the whole process holds 16384 over four files, each
  // held by another connection.
  SmbLockOwner a = owner(5, 1);
  SmbLockFile f0{SHARE_A, 1000};
  for (uint64_t file = 0; file < 4; ++file) {
    SmbLockFile f{SHARE_A, 1000 + file};
    SmbLockOwner who = owner(5 + file, 1);
    // File 0 starts at 1, which leaves one place free and offset 10 unlocked for the steps below.
    for (uint64_t i = file == 0 ? 1 : 0; i < SMB_LOCK_MAX_PER_FILE; ++i) {
      ASSERT_EQ(lock1(who, 10 + i, 1, SHARED, 0, f), STATUS_SUCCESS);
    }
    if (file == 0) {
      // One lock short of the file's limit, a request of two: all or nothing.
      std::vector<Smb2LockElement> two = {{1, 1, SHARED | FAIL}, {2, 1, SHARED | FAIL}};
      EXPECT_EQ(table.lock(f, a, {2, two.data()}, ctx(5, 0)), STATUS_INSUFFICIENT_RESOURCES);
      // Takes the last place on the file. It is exclusive so that the two shared requests for
      // offset 10 at the end of the test have something to wait for.
      ASSERT_EQ(lock1(a, 10, 1, EXCLUSIVE, 0, f), STATUS_SUCCESS);
    }
    // The stored locks begin at offset 10, so byte 0 conflicts with nothing and the refusal comes
    // from a limit.
    EXPECT_EQ(lock1(owner(20, 1), 0, 1, SHARED, 0, f), STATUS_INSUFFICIENT_RESOURCES) << "file " << file;
  }
  EXPECT_EQ(table.granted_count(), SMB_LOCK_MAX_GRANTED);
  // This file's earlier locks were removed with connection 4, so here the process-wide cap is what
  // refuses.
  EXPECT_EQ(lock1(owner(20, 1), 0, 1, SHARED, 0, SmbLockFile{SHARE_B, 1}), STATUS_INSUFFICIENT_RESOURCES);

  // Waiters granted when their turn comes count against the limits too.
  ASSERT_EQ(lock1(owner(16, 1), 10, 1, SHARED, 50, f0), STATUS_PENDING);
  table.interim_sent(16, 50, &deliveries);
  ASSERT_EQ(lock1(owner(17, 1), 10, 1, SHARED, 51, f0), STATUS_PENDING);
  table.interim_sent(17, 51, &deliveries);
  // One place becomes free for two compatible shared waiters. The first takes it, and the second
  // is answered with an error instead of being left in the queue.
  ASSERT_EQ(unlock1(a, 10, 1, f0), STATUS_SUCCESS);
  EXPECT_EQ(taken(), (Answers{{50, STATUS_SUCCESS}, {51, STATUS_INSUFFICIENT_RESOURCES}}));
  for (uint64_t conn = 5; conn < 9; ++conn) table.remove_connection(conn, &deliveries);
  // The lock left is the one granted to connection 16, which isn't among those removed.
  EXPECT_EQ(table.granted_count(), 1u);
}

TEST_F(LockTableTest, ReadAndWriteChecksAgainstOwnAndOthersLocks) {
  SmbLockOwner me = owner(1, 1), other = owner(2, 1);
  ASSERT_EQ(lock1(me, 0, 10, EXCLUSIVE), STATUS_SUCCESS);
  ASSERT_EQ(lock1(me, 20, 10, SHARED), STATUS_SUCCESS);
  ASSERT_EQ(lock1(other, 40, 10, EXCLUSIVE), STATUS_SUCCESS);
  ASSERT_EQ(lock1(other, 60, 10, SHARED), STATUS_SUCCESS);
  ASSERT_EQ(lock1(other, MAX, 1, EXCLUSIVE), STATUS_SUCCESS);
  struct Case {
    uint64_t offset, length;
    // Whether a read or a write by "me" should be refused for this range.
    bool read, write;
  };
  const Case cases[] = {
      {0, 10, false, false},     // own exclusive
      {20, 10, false, true},     // own shared: writing is refused too
      {40, 10, true, true},      // another's exclusive
      {49, 100, true, true},     // its last byte
      {50, 10, false, false},    // right after it
      {60, 10, false, true},     // another's shared
      {40, 0, false, false},     // nothing to read or write
      {MAX - 10, 100, true, true},  // cut at the last offset, still reaching it
      {200, 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    // Reads are refused by another owner's exclusive lock alone. Writes are refused by any lock of
    // another owner and also by the caller's own shared lock.
    EXPECT_EQ(table.read_conflict(FILE_1, me, c.offset, c.length), c.read);
    EXPECT_EQ(table.write_conflict(FILE_1, me, c.offset, c.length), c.write);
  }
  EXPECT_FALSE(table.read_conflict(SmbLockFile{SHARE_B, 11}, me, 40, 10)) << "same node, other share";

  // Byte 0 is locked and lies below 1, while no byte can lie below 0, so a limit of 0 gives false
  // even though the file has locks.
  EXPECT_TRUE(table.locked_below(FILE_1, 1));
  EXPECT_FALSE(table.locked_below(FILE_1, 0));
  EXPECT_FALSE(table.locked_below(SmbLockFile{SHARE_A, 12}, 100));
  EXPECT_TRUE(table.node_is_locked(11));
  EXPECT_FALSE(table.node_is_locked(12));
}

TEST(LockTableInstance, ANodeCountsAsLockedUntilItsConnectionEnds) {
  // The process-wide table outlives this test, so the test uses a connection and node number of
  // its own and releases its locks before it ends.
  SmbLockTable& table = SmbLockTable::instance();
  constexpr uint64_t CONN = 0x7100;
  constexpr uint64_t NODE = 0x7100;
  Smb2LockElement element{0, 1, SHARED};
  EXPECT_FALSE(smb_node_has_byte_range_lock(NODE));
  ASSERT_EQ(table.lock(SmbLockFile{SHARE_A, NODE}, owner(CONN, 1), {1, &element}, ctx(CONN, 0)), STATUS_SUCCESS);
  // The same node through another share. The node check takes no share, and removing the
  // connection must clear both locks before it turns false.
  ASSERT_EQ(table.lock(SmbLockFile{SHARE_B, NODE}, owner(CONN, 2), {1, &element}, ctx(CONN, 0)), STATUS_SUCCESS);
  EXPECT_TRUE(smb_node_has_byte_range_lock(NODE));
  std::vector<SmbLockDelivery> deliveries;
  table.remove_connection(CONN, &deliveries);
  EXPECT_FALSE(smb_node_has_byte_range_lock(NODE));
}

// Connection threads contend for one range while another thread asks the
// checks: every waiting request is answered exactly once, and never two
// holders at a time.
TEST(LockTableThreads, ContendingOwnersTakeTurnsAndEveryWaiterIsAnsweredOnce) {
  constexpr int THREADS = 4;
  constexpr uint64_t ROUNDS = 300;
  SmbLockTable table;
  std::mutex mutex;
  std::condition_variable answered_cv;
  // A multiset keeps duplicates, so a request answered twice shows up as a count of 2 in the final
  // check.
  std::multiset<std::pair<uint64_t, uint64_t>> answered;  // (connection, message id)
  std::atomic<int> holders{0};
  std::atomic<bool> overlap_seen{false};
  std::atomic<bool> done{false};

  // An unlock on one thread can return the answer to another thread's request. Publishing it under
  // the mutex and waking everyone lets the right contender find it.
  auto note = [&](const std::vector<SmbLockDelivery>& deliveries) {
    if (deliveries.empty()) return;
    std::lock_guard<std::mutex> guard(mutex);
    for (const SmbLockDelivery& d : deliveries) {
      EXPECT_EQ(d.status, STATUS_SUCCESS);
      answered.insert({d.ctx.conn, d.ctx.message_id});
    }
    answered_cv.notify_all();
  };

  auto contender = [&](uint64_t conn) {
    SmbLockOwner who = owner(conn, 1);
    for (uint64_t round = 1; round <= ROUNDS; ++round) {
      Smb2LockElement element{0, 10, EXCLUSIVE};
      // The round serves as message id, so each request of a connection has a distinct key among
      // the answers.
      uint32_t status = table.lock(FILE_1, who, {1, &element}, ctx(conn, round));
      if (status == STATUS_PENDING) {
        std::vector<SmbLockDelivery> deliveries;
        // If the range was freed between the lock call and this one, the answer is returned here;
        // otherwise a later unlock on some thread returns it. Both paths must pass it to note, or
        // this contender would wait forever.
        table.interim_sent(conn, round, &deliveries);
        note(deliveries);
        std::unique_lock<std::mutex> guard(mutex);
        // The predicate is checked under the mutex before sleeping, so an answer noted earlier
        // isn't missed.
        answered_cv.wait(guard, [&] { return answered.count({conn, round}) > 0; });
      } else {
        ASSERT_EQ(status, STATUS_SUCCESS);
      }
      // fetch_add returns the previous value, so anything but 0 means that another thread believes
      // it holds the range now.
      if (holders.fetch_add(1) != 0) overlap_seen = true;
      // This must come before the unlock: afterwards the next holder could start while the count
      // is still 1 and report a false overlap.
      holders.fetch_sub(1);
      Smb2LockElement unlock{0, 10, UNLOCK};
      std::vector<SmbLockDelivery> deliveries;
      ASSERT_EQ(table.unlock(FILE_1, who, {1, &unlock}, &deliveries), STATUS_SUCCESS);
      note(deliveries);
    }
  };
  // The results are ignored, since they change from moment to moment. The calls just run alongside
  // the locking threads, under an owner that holds nothing.
  std::thread reader([&] {
    SmbLockOwner reader_owner = owner(99, 1);
    while (!done) {
      table.read_conflict(FILE_1, reader_owner, 0, 10);
      table.write_conflict(FILE_1, reader_owner, 5, 1);
      table.node_is_locked(11);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) threads.emplace_back(contender, uint64_t(t + 1));
  for (std::thread& t : threads) t.join();
  // Set after the contenders have finished, so the checks keep running for as long as there is
  // contention.
  done = true;
  reader.join();

  EXPECT_FALSE(overlap_seen);
  EXPECT_EQ(table.granted_count(), 0u);
  EXPECT_EQ(table.waiter_count(), 0u);
  // Requests granted at once never enter this set, so the check covers the ones that had to wait.
  for (const auto& key : answered) EXPECT_EQ(answered.count(key), 1u);
}

}  // namespace

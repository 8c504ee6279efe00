// The process-wide record of every lease and oplock the SMB2 server has
// granted. It decides which lease state or oplock level a new open may
// have given the other leases, oplocks, opens and byte-range locks on the
// same stream; marks holders for a break when another open or a remote
// change needs them to stop caching; takes their acknowledgements; revokes
// breaks that are not acknowledged within SMB_LEASE_BREAK_TIMEOUT_MS; and
// remembers which parked requests wait for which file so that they are
// retried when a break ends.
//
// Leases are only granted on connections that negotiated leasing, which
// this server never offers, so in practice clients cache through oplocks
// and the lease side stays empty; it is kept complete for when it is.
//
// Thread safety: one mutex guards the whole table and every member takes
// it for its whole call (members ending in _locked expect it held). The
// table never sends or wakes while it holds the mutex: members collect the
// entries to notify and the waiters to wake, and the process-wide
// functions below send and wake after it is released. No other table's
// lock is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vemrafs/mount/smb/proto/smb2_lease.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"

// Limits.
inline constexpr uint64_t SMB_LEASE_MAX_LEASES = 4096;   // after any grant; older ones are evicted
inline constexpr uint64_t SMB_LEASE_MAX_OPLOCKS = 4096;  // a grant at this many holders is refused
inline constexpr uint64_t SMB_LEASE_MAX_WAITERS = 256;
// What one connection may hold of the process-wide limits, so that one
// client cannot take them all from the others.
inline constexpr uint64_t SMB_LEASE_MAX_OPLOCKS_PER_CONN = 1024;
inline constexpr uint64_t SMB_LEASE_MAX_WAITERS_PER_CONN = 32;
inline constexpr int64_t SMB_LEASE_BREAK_TIMEOUT_MS = 35000;

// A 16-byte lease key. Ordered as the 16 bytes compared byte-wise (the
// first and last 8 bytes as big-endian numbers).
struct SmbLeaseKey {
  uint8_t bytes[16] = {};

  struct Compare {
    bool operator()(const SmbLeaseKey& a, const SmbLeaseKey& b) const;
  };
};
bool operator==(const SmbLeaseKey& a, const SmbLeaseKey& b);
SmbLeaseKey smb_lease_key(const uint8_t bytes[16]);

// One stream of one file, the unit caching is decided on: the file's node
// (the drive inode number, unique across drives) and the named stream,
// empty for the main data stream. Ordered by node, then stream byte-wise.
struct SmbLeaseStream {
  uint64_t node = 0;
  std::string stream;
};
bool operator<(const SmbLeaseStream& a, const SmbLeaseStream& b);
bool operator==(const SmbLeaseStream& a, const SmbLeaseStream& b);

// One granted lease; copied by value into break lists.
struct SmbLeaseEntry {
  uint64_t conn_id = 0;  // the connection whose create made it; it goes with that connection
  SmbLeaseStream stream;
  std::string path;  // as the creating request named it; compared case-insensitively
  Smb2Lease lease;   // state as granted, flags 0
  bool breaking = false;     // a break was sent and its acknowledgement is awaited
  uint32_t notify_state = 0; // the state announced in the last break notification
  uint32_t break_to = 0;     // the state the lease must end in; may drop during a break
  int64_t break_deadline_ms = 0;
  uint32_t open_count = 0;
  uint64_t seq = 0;  // grant order, from 1
};

// One open that holds an oplock.
struct SmbOplockHolder {
  uint64_t conn_id = 0;
  uint64_t file_id = 0;  // both halves of the open's FileId
  uint64_t node = 0;
  int64_t break_deadline_ms = 0;
  uint8_t level = 0;     // as granted (or as acknowledged down to)
  uint8_t break_to = 0;  // announced in the outstanding break
  bool breaking = false;
};

// A parked request that waits for breaks on a file.
struct SmbLeaseWaiter {
  uint64_t node = 0;
  uint64_t conn_id = 0;
  SmbIoContext ctx;
};

// What the create path knows of the stream before it asks for a grant.
struct SmbLeaseGrantFacts {
  bool other_open = false;         // another open of the stream, not under this lease key
  bool byte_range_locked = false;  // a byte-range lock starts inside the requested extent
};

// The stream as a grant sees it, taken under the table lock. Leases whose
// effective state is 0 count for nothing; an oplock request has no own key.
struct SmbStreamOplock {
  bool own_read = false;
  bool own_handle = false;
  bool own_write = false;
  bool other_read = false;         // another lease at R only
  bool other_read_handle = false;  // another lease with H, without W
  bool other_write = false;        // another lease with W
  bool oplock_level2 = false;
  bool oplock_exclusive = false;   // EXCLUSIVE or BATCH
  bool other_open = false;
  bool byte_range_locked = false;
};

struct SmbLeaseGrant {
  uint32_t status = 0;  // NTSTATUS
  Smb2Lease lease;      // the answer for the create response
  std::vector<SmbLeaseEntry> broken;  // evicted leases to notify (smb_break_lease_entries)
};

// The follow-up break a lease acknowledgement may call for.
struct SmbLeaseAckBreak {
  bool pending = false;
  SmbLeaseEntry entry;
};

// The state an oplock level stands for when compared with leases: II as R,
// EXCLUSIVE as RW, BATCH as RWH.
uint32_t smb_oplock_level_state(uint8_t level);
// The state a lease without one may be given (acquire), and whether a held
// state may grow to a larger one (upgrade), given the stream.
uint32_t lease_state_acquire(uint32_t requested, const SmbStreamOplock& s);
bool lease_state_grantable(uint32_t held, uint32_t requested, const SmbStreamOplock& s);

class SmbLeaseTable {
 public:
  using ClockFn = int64_t (*)();  // monotonic milliseconds

  // The process's table, made on first use.
  static SmbLeaseTable& instance();

  // clock null: the steady clock.
  explicit SmbLeaseTable(ClockFn clock = nullptr);
  SmbLeaseTable(const SmbLeaseTable&) = delete;
  SmbLeaseTable& operator=(const SmbLeaseTable&) = delete;

  // Replaces the clock (null: the steady clock). Tests, before other
  // threads use the table.
  void set_clock(ClockFn clock);
  int64_t now_ms() const;
  // Forgets every lease, holder and waiter (tests).
  void clear();

  // ---- Leases ----
  // The caller has reduced the requested state already (no R: 0; a
  // directory masked to RH, a file to RWH).
  SmbLeaseGrant grant(uint64_t conn_id, const SmbLeaseStream& stream, const std::string& path,
                      const Smb2Lease& lease, const SmbLeaseGrantFacts& facts);
  // Marks the leases on the stream whose state meets the mask (all but the
  // excepted key) for a break and returns copies to notify.
  std::vector<SmbLeaseEntry> take_for_break_except(const SmbLeaseStream& stream, const SmbLeaseKey* except,
                                                   uint32_t mask);
  std::vector<SmbLeaseEntry> take_for_break(const SmbLeaseStream& stream, uint32_t mask);
  uint32_t acknowledge(const SmbLeaseKey& key, uint32_t acked, SmbLeaseAckBreak* follow_up,
                       std::vector<SmbLeaseWaiter>* waiters);
  // Revokes every lease break and removes every oplock holder whose break
  // deadline has passed; the number revoked.
  uint64_t expire_breaks(int64_t now_ms, std::vector<SmbLeaseWaiter>* waiters);
  void open_closed(const SmbLeaseKey& key, std::vector<SmbLeaseWaiter>* waiters);
  void file_deleted(uint64_t node, std::vector<SmbLeaseWaiter>* waiters);
  void file_renamed(uint64_t node, const std::string& new_path);
  void remove_connection(uint64_t conn_id, std::vector<SmbLeaseWaiter>* waiters);
  bool key_held_on_other_file(const SmbLeaseKey& key, const std::string& path);
  // Whether a client may hold unflushed writes of the node: a lease with W
  // in its granted state, or an EXCLUSIVE or BATCH oplock not yet
  // acknowledged down, closed or expired.
  bool node_has_write_cache(uint64_t node);
  bool must_wait_except(const SmbLeaseStream& stream, const SmbLeaseKey* except, uint32_t mask,
                        bool ignore_outstanding);
  bool handle_cached_except(const SmbLeaseStream& stream, const SmbLeaseKey* except);
  bool break_outstanding_except(const SmbLeaseStream& stream, const SmbLeaseKey* except);
  // Copy of the lease under the key (tests and logs); false when none.
  bool find_lease(const SmbLeaseKey& key, SmbLeaseEntry* out);
  uint64_t lease_count();

  // ---- Oplocks ----
  uint8_t oplock_grant(uint64_t conn_id, uint64_t file_id, const SmbLeaseStream& stream, uint8_t requested,
                       const SmbLeaseGrantFacts& facts);
  bool oplocks_at_cap();
  std::vector<SmbOplockHolder> take_oplocks_for_break_except(const SmbLeaseStream& stream, uint64_t conn_id,
                                                             uint64_t file_id, uint32_t mask);
  bool oplock_must_wait(const SmbLeaseStream& stream, uint64_t conn_id, uint64_t file_id, uint32_t mask,
                        bool ignore_outstanding);
  uint32_t oplock_acknowledge(uint64_t conn_id, uint64_t file_id, uint8_t acked, uint8_t* out_level,
                              std::vector<SmbLeaseWaiter>* waiters);
  void oplock_closed(uint64_t conn_id, uint64_t file_id, std::vector<SmbLeaseWaiter>* waiters);
  // Copy of the open's holder; false when it holds none.
  bool find_oplock(uint64_t conn_id, uint64_t file_id, SmbOplockHolder* out);
  uint64_t oplock_count();

  // ---- Waiters ----
  // A request that re-parks replaces its earlier waiters. False when no
  // waiter could be added (no nodes, or the table is full).
  bool add_waiters(const std::vector<uint64_t>& nodes, uint64_t conn_id, const SmbIoContext& ctx);
  bool add_waiter(uint64_t node, uint64_t conn_id, const SmbIoContext& ctx);
  void remove_waiter(uint64_t conn_id, uint64_t message_id);
  void remove_waiters(uint64_t conn_id);
  uint64_t waiter_count();

  // Stream names of the node with a lease or an oplock: the empty name
  // first, then each other once.
  std::vector<std::string> streams_of_node(uint64_t node);

 private:
  using LeaseMap = std::map<SmbLeaseKey, SmbLeaseEntry, SmbLeaseKey::Compare>;

  // REQUIRES: mutex_ held.
  void take_waiters_locked(uint64_t node, std::vector<SmbLeaseWaiter>* out);
  SmbStreamOplock summary_locked(const SmbLeaseStream& stream, const SmbLeaseKey* own,
                                 const SmbLeaseGrantFacts& facts) const;
  void erase_lease_locked(LeaseMap::iterator it);
  void remove_holder_locked(uint64_t conn_id, uint64_t file_id, std::vector<SmbLeaseWaiter>* waiters);

  mutable std::mutex mutex_;
  std::atomic<ClockFn> clock_;
  LeaseMap leases_;
  std::multimap<SmbLeaseStream, SmbLeaseKey> by_stream_;
  std::map<uint64_t, SmbLeaseKey> by_age_;
  std::multimap<SmbLeaseStream, SmbOplockHolder> oplocks_;
  uint64_t next_seq_ = 1;
  std::vector<SmbLeaseWaiter> waiters_;
};

// ---- Process-wide functions over SmbLeaseTable::instance() ----
// Each works under the table's lock, then sends breaks and wakes released
// waiters after unlocking.

// Wakes each distinct connection of the waiters once, in order of first
// appearance, through the process-wide router.
void smb_wake_lease_waiters(const std::vector<SmbLeaseWaiter>& waiters);
// Breaks the leases (all but the excepted key) and then the oplocks (all
// but the open conn_id/file_id; 0/0 excepts none) on the stream.
void smb_break_leases_except(const SmbLeaseStream& stream, const SmbLeaseKey* except, uint32_t mask,
                             uint64_t conn_id, uint64_t file_id);
// Every lease and oplock on the stream, to none.
void smb_break_leases(const SmbLeaseStream& stream);
void smb_break_oplocks_except(const SmbLeaseStream& stream, uint32_t mask, uint64_t conn_id, uint64_t file_id);
std::vector<std::string> smb_streams_of_node(uint64_t node);
// smb_break_leases_except on every stream of the node; no oplock excepted.
void smb_break_leases_except_on_node(uint64_t node, const SmbLeaseKey* except, uint32_t mask);
// Whether another client caches a handle of the node: a lease with H (not
// under the excepted key) or a BATCH oplock, or an EXCLUSIVE or BATCH
// oplock whose break is still outstanding. Clients of this server cache
// through oplocks, so a BATCH holder is what a rename or a delete must
// wait for.
bool smb_handle_cached_on_node(uint64_t node, const SmbLeaseKey* except);
// Whether a lease break (not under the excepted key) or a break of an
// EXCLUSIVE or BATCH oplock is outstanding on the node.
bool smb_break_outstanding_on_node(uint64_t node, const SmbLeaseKey* except);
void smb_lease_open_closed(const SmbLeaseKey& key);
void smb_lease_file_deleted(uint64_t node);
void smb_lease_remove_connection(uint64_t conn_id);
// Expires overdue breaks at the table's clock; the number expired.
uint64_t smb_expire_lease_breaks();
// What the file-system layer asks before applying a change made elsewhere.
bool smb_node_has_write_cache(uint64_t node);
void smb_break_node_for_remote_change(uint64_t node);

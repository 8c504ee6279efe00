// The process-wide table of byte-range locks: the locks SMB2 clients hold on
// ranges of files, across every share and connection, and the lock requests
// that wait for a conflicting lock to go away.
//
// LOCK takes and gives back ranges (server/smb_lock.h); READ, WRITE and
// server-side copy ask read_conflict and write_conflict before they touch
// data; ending an open, a tree, a session or a connection releases what its
// owner held; CANCEL ends a waiting request; lease and oplock grants ask
// locked_below; the drive connection asks node_is_locked before it applies
// a remote change.
//
// A waiting request is answered later through the asynchronous router, and
// never before its interim response is out: a waiter resolved before
// interim_sent keeps its outcome until then.
//
// Ranges: a range (offset, length) is valid when length is 0 or it ends at
// or before the last byte offset 2^64 - 1. Two non-empty ranges overlap
// when they share a byte; a zero-length range at X overlaps a non-empty
// range only when X lies strictly after its first byte and within it; two
// zero-length ranges never overlap.
//
// Compatibility with an overlapping granted lock: an exclusive request
// conflicts with every lock; a shared request conflicts only with another
// owner's exclusive lock. An exclusive request that overlaps a lock of its
// own owner is refused at once and never waits.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the whole table. Members never send: they collect the answers to
// send as SmbLockDelivery values, which the caller hands to
// smb_deliver_lock_results after the call, outside the mutex. No other
// lock is taken while the table's is held. The quick "no lock anywhere"
// test reads an atomic without the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_lock_codec.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"

class SmbVfs;

// Limits.
inline constexpr uint64_t SMB_LOCK_MAX_PER_FILE = 4096;
inline constexpr uint64_t SMB_LOCK_MAX_GRANTED = 16384;
inline constexpr uint64_t SMB_LOCK_MAX_WAITERS = 256;
// What one connection may hold of the process-wide limits, so that one
// client cannot take them all from the others.
inline constexpr uint64_t SMB_LOCK_MAX_GRANTED_PER_CONN = 4096;
inline constexpr uint64_t SMB_LOCK_MAX_WAITERS_PER_CONN = 32;

// One file as the locks see it: the share's file system (by identity) and
// the node. Ordered by share, then node.
struct SmbLockFile {
  SmbVfs* vfs = nullptr;
  uint64_t node = 0;
};
bool operator<(const SmbLockFile& a, const SmbLockFile& b);
bool operator==(const SmbLockFile& a, const SmbLockFile& b);

// Who holds a lock: one open of one connection. Two locks have the same
// owner when conn and file_id are equal; tree_id and session_id only let
// the bulk releases find the locks of a tree or a session.
struct SmbLockOwner {
  uint64_t conn = 0;
  uint64_t file_id = 0;
  uint32_t tree_id = 0;
  uint64_t session_id = 0;
};
bool smb_lock_same_owner(const SmbLockOwner& a, const SmbLockOwner& b);

// A granted lock.
struct SmbLockEntry {
  SmbLockOwner owner;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool exclusive = false;
};

// A lock request that waits for its range.
struct SmbLockWaiter {
  SmbLockFile file;
  SmbLockOwner owner;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool exclusive = false;
  SmbIoContext ctx;             // the LOCK request's
  bool interim_pending = true;  // its interim response is not out yet
  bool resolved = false;        // the outcome is known but waits for the interim
  uint32_t result = 0;          // that outcome while resolved
};

// One final answer to send: status 0 grants the lock, anything else is an
// error response.
struct SmbLockDelivery {
  SmbIoContext ctx;
  uint32_t status = 0;
};

// The range and flag rules.
bool smb_lock_range_valid(uint64_t offset, uint64_t length);
bool smb_lock_ranges_overlap(uint64_t offset_a, uint64_t length_a, uint64_t offset_b, uint64_t length_b);
// Exactly shared, exclusive or unlock, or shared or exclusive with
// FAIL_IMMEDIATELY.
bool smb_lock_flags_valid(uint32_t flags);

class SmbLockTable {
 public:
  // The process-wide table, made on first use.
  static SmbLockTable& instance();

  // A table of its own (tests).
  SmbLockTable() = default;
  SmbLockTable(const SmbLockTable&) = delete;
  SmbLockTable& operator=(const SmbLockTable&) = delete;

  // Takes the elements' ranges for owner, all or none. One element may be
  // shared or exclusive, with or without FAIL_IMMEDIATELY; several must all
  // carry FAIL_IMMEDIATELY. Returns 0 when every range was granted;
  // STATUS_PENDING when the single element waits (ctx identifies the
  // request; its answer comes through a later delivery); else
  // STATUS_INVALID_PARAMETER, STATUS_INVALID_LOCK_RANGE,
  // STATUS_LOCK_NOT_GRANTED or STATUS_INSUFFICIENT_RESOURCES, and nothing
  // is held.
  uint32_t lock(const SmbLockFile& file, const SmbLockOwner& owner, ConstArray<Smb2LockElement> elements,
                const SmbIoContext& ctx);
  // Gives back the owner's locks of exactly these ranges, in order, and
  // grants the waiters this frees. An error stops at that element; those
  // before it stay unlocked. Returns 0, STATUS_INVALID_PARAMETER,
  // STATUS_INVALID_LOCK_RANGE or STATUS_RANGE_NOT_LOCKED.
  uint32_t unlock(const SmbLockFile& file, const SmbLockOwner& owner, ConstArray<Smb2LockElement> elements,
                  std::vector<SmbLockDelivery>* deliveries);
  // The interim response of the connection's waiting request message_id is
  // out; an outcome that was held back for it is delivered now.
  void interim_sent(uint64_t conn, uint64_t message_id, std::vector<SmbLockDelivery>* deliveries);
  // CANCEL: answers the connection's waiting request STATUS_CANCELLED; it
  // matches by message id, or by async id when that is not 0. True when
  // one was found.
  bool cancel(uint64_t conn, uint64_t message_id, uint64_t async_id, std::vector<SmbLockDelivery>* deliveries);

  // Bulk releases: drop every lock and waiter of the matching owners
  // (waiters are answered STATUS_RANGE_NOT_LOCKED), then grant the waiters
  // this frees.
  void release_open(uint64_t conn, uint64_t file_id, std::vector<SmbLockDelivery>* deliveries);
  void release_tree(uint64_t conn, uint32_t tree_id, std::vector<SmbLockDelivery>* deliveries);
  void release_session(uint64_t conn, uint64_t session_id, std::vector<SmbLockDelivery>* deliveries);
  void remove_connection(uint64_t conn, std::vector<SmbLockDelivery>* deliveries);

  // Whether reading, respectively writing, the range through owner's open
  // would cross another's lock. A read conflicts with another owner's
  // exclusive lock; a write with any shared lock (the owner's own
  // included) and with another owner's exclusive lock. A zero length never
  // conflicts; a range past 2^64 - 1 is cut there.
  bool read_conflict(const SmbLockFile& file, const SmbLockOwner& owner, uint64_t offset, uint64_t length);
  bool write_conflict(const SmbLockFile& file, const SmbLockOwner& owner, uint64_t offset, uint64_t length);
  // Some granted lock on the file starts below offset.
  bool locked_below(const SmbLockFile& file, uint64_t offset);
  // Some share has a granted lock on the node.
  bool node_is_locked(uint64_t node);

  // Counts, for tests and reports.
  uint64_t granted_count();
  uint64_t waiter_count();

 private:
  enum class Match { OPEN, TREE, SESSION, CONNECTION };

  uint32_t check_elements(ConstArray<Smb2LockElement> elements) const;
  bool conflicts_locked(const std::vector<SmbLockEntry>& entries, const SmbLockOwner& owner, uint64_t offset,
                        uint64_t length, bool exclusive, bool* own_overlap) const;
  // read_conflict (write false) and write_conflict (write true).
  bool io_conflict(const SmbLockFile& file, const SmbLockOwner& owner, uint64_t offset, uint64_t length, bool write);
  bool at_limit_locked(const std::vector<SmbLockEntry>& entries, uint64_t conn) const;
  uint64_t waiters_of_locked(uint64_t conn) const;
  // Adds to (or, negative, takes from) the count of granted locks.
  void count_granted_locked(uint64_t conn, int64_t change);
  void wake_locked(const SmbLockFile& file, std::vector<SmbLockDelivery>* deliveries);
  void resolve_locked(uint64_t index, uint32_t status, std::vector<SmbLockDelivery>* deliveries);
  void release(Match match, uint64_t conn, uint64_t key, std::vector<SmbLockDelivery>* deliveries);
  bool owner_matches(Match match, const SmbLockOwner& owner, uint64_t conn, uint64_t key) const;
  void update_active_locked();

  std::mutex mutex_;
  // Granted locks in grant order; a file has a key only while it has one.
  std::map<SmbLockFile, std::vector<SmbLockEntry>> files_;
  // In arrival order.
  std::vector<SmbLockWaiter> waiters_;
  uint64_t granted_ = 0;
  // Granted locks by connection (only connections that hold some).
  std::map<uint64_t, uint64_t> granted_by_conn_;
  // granted_ + waiters; written under the mutex, read without it.
  std::atomic<uint64_t> active_{0};
};

// Sends the answers in order through the router: status 0 as a granted
// LOCK, anything else as an error response.
void smb_deliver_lock_results(const std::vector<SmbLockDelivery>& deliveries,
                              SmbAsyncRouter* router = &SmbAsyncRouter::instance());

// Whether an SMB client holds a byte-range lock on the node; the drive
// connection asks before it applies a remote change.
bool smb_node_has_byte_range_lock(uint64_t node);

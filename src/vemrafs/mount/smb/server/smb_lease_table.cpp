/*
 * Keeps the process-wide record of which client may cache what: leases by key, oplocks by stream,
 * and the requests waiting for a break to finish. Granting first sums up the other holders of a
 * stream in summary_locked, then decides from that summary. Breaking marks the holders and returns
 * copies of them for the caller to notify; the mark is cleared by an acknowledgement, a close or
 * the expiry of the deadline. Public methods that touch the tables take the one mutex, and the
 * internals ending in _locked expect it to be held. Woken waiters are handed out through a vector,
 * so the free functions at the end send wakes and break notices after the mutex has been released.
 */
#include "vemrafs/mount/smb/server/smb_lease_table.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "abstract/utils/case_insensitive.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_oplock_break.h"

namespace {

constexpr uint32_t LEASE_R = SMB2_LEASE_READ_CACHING;
constexpr uint32_t LEASE_H = SMB2_LEASE_HANDLE_CACHING;
constexpr uint32_t LEASE_W = SMB2_LEASE_WRITE_CACHING;

// The steady clock does not follow changes of the system time, so these cannot shorten or stretch
// a break's deadline.
int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Puts the first byte in the highest place, so comparing the numbers gives the same order as
// comparing the bytes.
uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Ignores case, so a client that reopens a file under another spelling of its name can go on using
// the same lease key.
bool same_path(const std::string& a, const std::string& b) {
  return strcmp_case_insensitive(ConstArray<char>(a.size(), a.data()), ConstArray<char>(b.size(), b.data())) == 0;
}

// What a holder will be left with once its pending break is done. New grants are judged by this
// value through summary_locked, whereas the wait tests look at the granted state, which the client
// may still be using until it acknowledges.
uint32_t effective_state(const SmbLeaseEntry& entry) { return entry.breaking ? entry.break_to : entry.lease.state; }
uint8_t effective_level(const SmbOplockHolder& holder) { return holder.breaking ? holder.break_to : holder.level; }

bool is_exclusive_level(uint8_t level) {
  return level == SMB2_OPLOCK_LEVEL_EXCLUSIVE || level == SMB2_OPLOCK_LEVEL_BATCH;
}

// The first stream of the node in stream order.
SmbLeaseStream node_start(uint64_t node) { return SmbLeaseStream{node, std::string()}; }

}  // namespace

// Compares the 16 bytes as two 64-bit halves, high half first. Two keys are equivalent here
// exactly when operator== finds their bytes equal, as lookups by key require.
bool SmbLeaseKey::Compare::operator()(const SmbLeaseKey& a, const SmbLeaseKey& b) const {
  uint64_t a_high = load_be64(a.bytes), b_high = load_be64(b.bytes);
  if (a_high != b_high) return a_high < b_high;
  return load_be64(a.bytes + 8) < load_be64(b.bytes + 8);
}

bool operator==(const SmbLeaseKey& a, const SmbLeaseKey& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

SmbLeaseKey smb_lease_key(const uint8_t bytes[16]) {
  SmbLeaseKey key;
  std::memcpy(key.bytes, bytes, 16);
  return key;
}

// Sorts by node first and then by stream name, so the streams of a node lie side by side. The
// unnamed stream, being the empty string, comes first; node_start relies on this to begin a walk
// over a node with lower_bound.
bool operator<(const SmbLeaseStream& a, const SmbLeaseStream& b) {
  if (a.node != b.node) return a.node < b.node;
  return a.stream < b.stream;
}

bool operator==(const SmbLeaseStream& a, const SmbLeaseStream& b) {
  return a.node == b.node && a.stream == b.stream;
}

// Expresses an oplock level as lease bits, so that break masks can be applied to oplocks and
// leases alike. A level not listed counts as caching nothing.
uint32_t smb_oplock_level_state(uint8_t level) {
  switch (level) {
    case SMB2_OPLOCK_LEVEL_II:
      return LEASE_R;
    case SMB2_OPLOCK_LEVEL_EXCLUSIVE:
      return LEASE_R | LEASE_W;
    case SMB2_OPLOCK_LEVEL_BATCH:
      return LEASE_R | LEASE_W | LEASE_H;
    default:
      return 0;
  }
}

// Decides the state for a lease that holds nothing yet, and may give less than was asked. RWH is
// granted in full when nobody else has the stream open or cached; if another open exists without
// caching, W is taken out and RH remains. Beside a level II oplock the answer is R. Another
// client's write caching or an exclusive oplock leaves 0.
uint32_t lease_state_acquire(uint32_t requested, const SmbStreamOplock& s) {
  if (s.other_write || s.oplock_exclusive) return 0;
  // Tested ahead of the lock rule below: a sole opener gets W even with locks present, whereas a
  // request that fails here and meets a lock gets nothing.
  if ((requested & LEASE_W) && !s.other_read && !s.other_read_handle && !s.oplock_level2 && !s.other_open) {
    return requested;  // byte-range locks do not prevent write caching
  }
  if (s.byte_range_locked) return 0;
  if (s.oplock_level2) return LEASE_R;
  return requested & ~LEASE_W;
}

// Decides whether a lease already holding something may be raised to the requested state. It is
// all or nothing: on false the caller leaves the held state alone instead of granting a part.
bool lease_state_grantable(uint32_t held, uint32_t requested, const SmbStreamOplock& s) {
  if (s.other_write || s.oplock_exclusive) return false;
  if (!(requested & LEASE_W)) return !s.oplock_level2 && !s.byte_range_locked;
  if (s.oplock_level2) return false;
  // The lease already has W, so adding bits beside it does not introduce write caching that other
  // holders would have to be weighed against.
  if (held & LEASE_W) return true;
  return !s.other_read && !s.other_read_handle;
}

SmbLeaseTable& SmbLeaseTable::instance() {
  static SmbLeaseTable table;
  return table;
}

SmbLeaseTable::SmbLeaseTable(ClockFn clock) : clock_(clock) {}

void SmbLeaseTable::set_clock(ClockFn clock) { clock_ = clock; }

// Reads clock_ once, so the null test and the call use the same function even if set_clock runs in
// between. A null clock means the steady clock.
int64_t SmbLeaseTable::now_ms() const {
  ClockFn clock = clock_;
  return clock ? clock() : steady_now_ms();
}

// Waiters are dropped here without being woken, and lease serials start again from 1. The clock
// stays as it was set.
void SmbLeaseTable::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  leases_.clear();
  by_stream_.clear();
  by_age_.clear();
  oplocks_.clear();
  waiters_.clear();
  next_seq_ = 1;
}

// ---- Internals ----

void SmbLeaseTable::take_waiters_locked(uint64_t node, std::vector<SmbLeaseWaiter>* out) {
  // The stable partition keeps the remaining waiters, and those taken, in the order in which they
  // were added. Waiters are matched by node alone, so a change on one stream also wakes requests
  // that wait for another stream of the node; those have to test again.
  auto keep = std::stable_partition(waiters_.begin(), waiters_.end(),
                                    [node](const SmbLeaseWaiter& w) { return w.node != node; });
  // With a null out the node's waiters are removed and nobody is told.
  if (out != nullptr) out->insert(out->end(), keep, waiters_.end());
  waiters_.erase(keep, waiters_.end());
}

// Condenses the leases and oplocks on one stream into the flags that the grant rules read. The
// lease with key own goes into the own_ flags, so that it cannot stand in its own way; a null own
// counts each lease as another's. Whether other opens or byte-range locks exist is not known to
// the table and comes from the caller's facts.
SmbStreamOplock SmbLeaseTable::summary_locked(const SmbLeaseStream& stream, const SmbLeaseKey* own,
                                              const SmbLeaseGrantFacts& facts) const {
  SmbStreamOplock s;
  auto range = by_stream_.equal_range(stream);
  for (auto it = range.first; it != range.second; ++it) {
    auto found = leases_.find(it->second);
    if (found == leases_.end()) continue;
    // Takes a pending break as done: a lease of RWH breaking to RH counts as a read-handle holder,
    // not as a writer.
    uint32_t state = effective_state(found->second);
    if (own != nullptr && it->second == *own) {
      s.own_read = state & LEASE_R;
      s.own_handle = state & LEASE_H;
      s.own_write = state & LEASE_W;
      continue;
    }
    if (state == 0) continue;
    // The three other_ flags divide the states: R alone sets other_read, RH sets
    // other_read_handle, and a state with W sets other_write whatever else it holds.
    if (!(state & (LEASE_H | LEASE_W))) s.other_read = true;
    if ((state & LEASE_H) && !(state & LEASE_W)) s.other_read_handle = true;
    if (state & LEASE_W) s.other_write = true;
  }
  auto holders = oplocks_.equal_range(stream);
  for (auto it = holders.first; it != holders.second; ++it) {
    uint8_t level = effective_level(it->second);
    if (level == SMB2_OPLOCK_LEVEL_II) s.oplock_level2 = true;
    if (is_exclusive_level(level)) s.oplock_exclusive = true;
  }
  s.other_open = facts.other_open;
  s.byte_range_locked = facts.byte_range_locked;
  return s;
}

// Removes a lease from all three indexes. The entry itself goes last, because its stream, key and
// serial are needed to find the other two records.
void SmbLeaseTable::erase_lease_locked(LeaseMap::iterator it) {
  auto range = by_stream_.equal_range(it->second.stream);
  for (auto s = range.first; s != range.second; ++s) {
    // Several leases can share a stream, so the record is picked by key; the loop must stop after
    // the erase, which invalidates s.
    if (s->second == it->first) {
      by_stream_.erase(s);
      break;
    }
  }
  by_age_.erase(it->second.seq);
  leases_.erase(it);
}

// An oplock is stored under its stream, while a close knows just the connection and file id, so
// this searches the whole table. The node is copied out before the erase because it is still
// needed to collect the waiters.
void SmbLeaseTable::remove_holder_locked(uint64_t conn_id, uint64_t file_id, std::vector<SmbLeaseWaiter>* waiters) {
  for (auto it = oplocks_.begin(); it != oplocks_.end(); ++it) {
    if (it->second.conn_id == conn_id && it->second.file_id == file_id) {
      uint64_t node = it->second.node;
      oplocks_.erase(it);
      take_waiters_locked(node, waiters);
      return;
    }
  }
}

// ---- Leases ----

SmbLeaseGrant SmbLeaseTable::grant(uint64_t conn_id, const SmbLeaseStream& stream, const std::string& path,
                                   const Smb2Lease& lease, const SmbLeaseGrantFacts& facts) {
  // From here two cases follow: a key the table knows gains another open and perhaps a higher
  // state, and a new key gets a new entry, which may push the oldest ones out.
  std::lock_guard<std::mutex> lock(mutex_);
  SmbLeaseGrant result;
  result.lease = lease;
  result.lease.flags = 0;
  SmbLeaseKey key = smb_lease_key(lease.key);
  uint32_t requested = lease.state;

  auto found = leases_.find(key);
  if (found != leases_.end()) {
    SmbLeaseEntry& entry = found->second;
    // A lease key stands for one file. Using it for a second path is refused before the open count
    // or the state has been changed.
    if (!same_path(entry.path, path)) {
      result.status = STATUS_INVALID_PARAMETER;
      return result;
    }
    // The path is the same but the node or stream differs, for instance when the file was replaced
    // under its name. The index record has to move along with the entry, or breaks on the new
    // stream would miss this lease.
    if (!(entry.stream == stream)) {
      auto range = by_stream_.equal_range(entry.stream);
      for (auto s = range.first; s != range.second; ++s) {
        if (s->second == key) {
          by_stream_.erase(s);
          break;
        }
      }
      by_stream_.emplace(stream, key);
      entry.stream = stream;
    }
    uint32_t held = entry.lease.state;
    // During a break the state is not raised. The client gets its present state back, marked with
    // the flag.
    if (entry.breaking) {
      result.lease.flags = SMB2_LEASE_FLAG_BREAK_IN_PROGRESS;
    } else if (requested != held && !(held & ~requested)) {
      // Reached when the request asks for everything held and something more. With RH held, RWH is
      // weighed, while R or RW is not, and the client keeps RH.
      SmbStreamOplock s = summary_locked(stream, &key, facts);
      uint32_t next = held == 0 ? lease_state_acquire(requested, s)
                                : (lease_state_grantable(held, requested, s) ? requested : 0);
      if (next != 0) {
        entry.lease.state = next;
        // The epoch advances with a change of state, so that a client can order grants and break
        // notices that reach it out of turn. When next is 0, state and epoch both stay.
        entry.lease.epoch++;
      }
    }
    entry.open_count++;
    result.lease.state = entry.lease.state;
    result.lease.epoch = entry.lease.epoch;
    // The version and parent key come from the entry, so a later open is answered with what the
    // first open of the lease established.
    result.lease.is_v2 = entry.lease.is_v2;
    result.lease.has_parent = entry.lease.has_parent;
    std::memcpy(result.lease.parent_key, entry.lease.parent_key, 16);
    return result;
  }

  SmbLeaseEntry entry;
  entry.conn_id = conn_id;
  entry.stream = stream;
  entry.path = path;
  entry.lease = lease;
  entry.lease.state = 0;
  entry.lease.flags = 0;
  if (!lease.is_v2) entry.lease.epoch = 0;
  // Counted even when the state granted is 0: the entry lives until open_closed has been called
  // for every open that was granted under the key, unless it is removed earlier.
  entry.open_count = 1;
  entry.seq = next_seq_++;
  if (requested != 0) {
    entry.lease.state = lease_state_acquire(requested, summary_locked(stream, &key, facts));
    if (entry.lease.state != 0) entry.lease.epoch++;
  }
  result.lease = entry.lease;
  by_stream_.emplace(stream, key);
  by_age_.emplace(entry.seq, key);
  leases_.emplace(key, std::move(entry));

  // Holds the table to its limit by removing the leases with the lowest serials, the oldest first.
  // An age record whose lease is missing or has a different serial is simply discarded.
  while (leases_.size() > SMB_LEASE_MAX_LEASES && !by_age_.empty()) {
    auto oldest = by_age_.begin();
    auto victim = leases_.find(oldest->second);
    if (victim == leases_.end() || victim->second.seq != oldest->first) {
      by_age_.erase(oldest);
      continue;
    }
    // The client still believes it may cache, so the caller receives a copy to send a break to
    // none. The entry itself is erased at once, without waiting for an acknowledgement. A lease
    // with state 0 has nothing to lose and goes without notice.
    if (victim->second.lease.state != 0) {
      victim->second.notify_state = 0;
      victim->second.break_to = 0;
      result.broken.push_back(victim->second);
    }
    erase_lease_locked(victim);
  }
  return result;
}

// Takes the mask bits from the leases on a stream, sparing the one with key except, and returns
// copies of those whose clients must be told. Nothing is sent from here, because the mutex is
// held.
std::vector<SmbLeaseEntry> SmbLeaseTable::take_for_break_except(const SmbLeaseStream& stream,
                                                                const SmbLeaseKey* except, uint32_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SmbLeaseEntry> out;
  int64_t deadline = now_ms() + SMB_LEASE_BREAK_TIMEOUT_MS;
  auto range = by_stream_.equal_range(stream);
  for (auto it = range.first; it != range.second; ++it) {
    if (except != nullptr && it->second == *except) continue;
    auto found = leases_.find(it->second);
    if (found == leases_.end()) continue;
    SmbLeaseEntry& entry = found->second;
    if (!(entry.lease.state & mask)) continue;
    // RWH with mask W leaves RH. With mask R it would leave WH, which the next line turns into 0.
    uint32_t next = entry.lease.state & ~mask;
    if (!(next & LEASE_R)) next = 0;  // without R nothing can be cached
    if (entry.breaking) {
      // No second notice goes out while one is unanswered; just the target is lowered. If RWH is
      // breaking to RH and mask RWH arrives, break_to becomes 0, and acknowledge sees the
      // difference when the client accepts RH.
      entry.break_to &= next;  // the pending acknowledgement steps it down
      continue;
    }
    if (entry.lease.is_v2) entry.lease.epoch++;
    entry.notify_state = next;
    entry.break_to = next;
    // Copied after the epoch and notify_state are set but before the state changes, so the notice
    // can name the old state as well as the new one.
    out.push_back(entry);
    if (entry.lease.state == LEASE_R) {
      entry.lease.state = next;  // an R-only lease is not asked to acknowledge
    } else {
      // The granted state stays in place until the acknowledgement or the deadline, because the
      // client may hold unwritten data until then. The wait tests depend on this.
      entry.breaking = true;
      entry.break_deadline_ms = deadline;
    }
  }
  return out;
}

std::vector<SmbLeaseEntry> SmbLeaseTable::take_for_break(const SmbLeaseStream& stream, uint32_t mask) {
  return take_for_break_except(stream, nullptr, mask);
}

uint32_t SmbLeaseTable::acknowledge(const SmbLeaseKey& key, uint32_t acked, SmbLeaseAckBreak* follow_up,
                                    std::vector<SmbLeaseWaiter>* waiters) {
  // Closes a break with the state the client accepts. acked may hold fewer bits than notify_state
  // but none beyond it; a refused acknowledgement changes nothing and the break goes on.
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = leases_.find(key);
  if (found == leases_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  SmbLeaseEntry& entry = found->second;
  if (!entry.breaking) return STATUS_UNSUCCESSFUL;
  if (acked & ~entry.notify_state) return STATUS_REQUEST_NOT_ACCEPTED;
  // Waiters are released even when a further step follows: they test their condition again and can
  // register anew.
  take_waiters_locked(entry.stream.node, waiters);
  entry.lease.state = acked;
  // True when break_to was lowered after the notice went out. Example: RWH was told RH, then the
  // target fell to 0. Acknowledging RH leads to a second notice with R, and acknowledging R to a
  // third with 0.
  if (acked & ~entry.break_to) {
    // The target dropped while this break was outstanding: one more step,
    // through R before none.
    entry.notify_state = entry.break_to | ((acked & (LEASE_H | LEASE_W)) ? LEASE_R : 0);
    if (follow_up != nullptr) {
      follow_up->pending = true;
      // Copied before the reset below, so the notice still shows R as the current state and the
      // next one as its target.
      follow_up->entry = entry;
    }
    // Giving up R alone needs no acknowledgement, so the break ends here although a notice still
    // goes out.
    if (acked == LEASE_R) {
      entry.lease.state = 0;
      entry.breaking = false;
      entry.notify_state = 0;
      entry.break_to = 0;
      entry.break_deadline_ms = 0;
    } else {
      // The client gets a full timeout for the further step; the entry stays marked as breaking.
      entry.break_deadline_ms = now_ms() + SMB_LEASE_BREAK_TIMEOUT_MS;
    }
    return STATUS_SUCCESS;
  }
  entry.breaking = false;
  entry.notify_state = 0;
  entry.break_to = 0;
  entry.break_deadline_ms = 0;
  return STATUS_SUCCESS;
}

// Ends breaks whose clients did not answer in time, so that waiting requests can proceed. A lease
// loses its whole state, not just the bits asked for, but its entry stays for the opens that still
// count on it. An oplock holder is removed altogether. A break is due as soon as now equals its
// deadline.
uint64_t SmbLeaseTable::expire_breaks(int64_t now, std::vector<SmbLeaseWaiter>* waiters) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t count = 0;
  for (auto& [key, entry] : leases_) {
    if (!entry.breaking || now < entry.break_deadline_ms) continue;
    entry.lease.state = 0;
    entry.breaking = false;
    entry.notify_state = 0;
    entry.break_to = 0;
    entry.break_deadline_ms = 0;
    take_waiters_locked(entry.stream.node, waiters);
    ++count;
  }
  for (auto it = oplocks_.begin(); it != oplocks_.end();) {
    if (it->second.breaking && now >= it->second.break_deadline_ms) {
      uint64_t node = it->second.node;
      it = oplocks_.erase(it);
      take_waiters_locked(node, waiters);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

void SmbLeaseTable::open_closed(const SmbLeaseKey& key, std::vector<SmbLeaseWaiter>* waiters) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = leases_.find(key);
  // The lease may already have gone, through eviction or deletion of the file; the close then has
  // nothing to do.
  if (found == leases_.end()) return;
  if (found->second.open_count > 0) found->second.open_count--;
  // Other opens share the lease, so its state and any pending break stay.
  if (found->second.open_count != 0) return;
  take_waiters_locked(found->second.stream.node, waiters);
  erase_lease_locked(found);
}

// Forgets the leases and oplocks on every stream of the node. The holders are not notified;
// waiters are handed out so that their requests can test again.
void SmbLeaseTable::file_deleted(uint64_t node, std::vector<SmbLeaseWaiter>* waiters) {
  std::lock_guard<std::mutex> lock(mutex_);
  take_waiters_locked(node, waiters);
  for (auto it = oplocks_.lower_bound(node_start(node)); it != oplocks_.end() && it->first.node == node;) {
    it = oplocks_.erase(it);
  }
  // The keys are gathered first because erase_lease_locked removes records from by_stream_, which
  // would invalidate an iterator walking over it.
  std::vector<SmbLeaseKey> keys;
  for (auto it = by_stream_.lower_bound(node_start(node)); it != by_stream_.end() && it->first.node == node; ++it) {
    keys.push_back(it->second);
  }
  for (const SmbLeaseKey& key : keys) {
    auto found = leases_.find(key);
    if (found != leases_.end()) erase_lease_locked(found);
  }
}

// Keeps the stored path in step with the file. Otherwise grant would refuse the next open under
// the new name, since it compares paths before it accepts a known key.
void SmbLeaseTable::file_renamed(uint64_t node, const std::string& new_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = by_stream_.lower_bound(node_start(node)); it != by_stream_.end() && it->first.node == node; ++it) {
    auto found = leases_.find(it->second);
    if (found != leases_.end()) found->second.path = new_path;
  }
}

void SmbLeaseTable::remove_connection(uint64_t conn_id, std::vector<SmbLeaseWaiter>* waiters) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The connection's own waiters go first: nobody is left to wake.
  std::erase_if(waiters_, [conn_id](const SmbLeaseWaiter& w) { return w.conn_id == conn_id; });
  for (auto it = leases_.begin(); it != leases_.end();) {
    // Fetched before the erase, which invalidates only the iterator of the erased lease.
    auto next = std::next(it);
    if (it->second.conn_id == conn_id) {
      take_waiters_locked(it->second.stream.node, waiters);
      erase_lease_locked(it);
    }
    it = next;
  }
  for (auto it = oplocks_.begin(); it != oplocks_.end();) {
    if (it->second.conn_id == conn_id) {
      uint64_t node = it->second.node;
      it = oplocks_.erase(it);
      take_waiters_locked(node, waiters);
    } else {
      ++it;
    }
  }
}

// Tells in advance whether grant would refuse this key for the path. The path decides, not the
// node, and an unknown key is free to use.
bool SmbLeaseTable::key_held_on_other_file(const SmbLeaseKey& key, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = leases_.find(key);
  return found != leases_.end() && !same_path(found->second.path, path);
}

bool SmbLeaseTable::node_has_write_cache(uint64_t node) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = by_stream_.lower_bound(node_start(node)); it != by_stream_.end() && it->first.node == node; ++it) {
    auto found = leases_.find(it->second);
    // Uses the granted state rather than the break target: until the client acknowledges, data it
    // has not yet written may still be outstanding.
    if (found != leases_.end() && (found->second.lease.state & LEASE_W)) return true;
  }
  // An EXCLUSIVE or BATCH holder may cache writes too, and keeps its
  // granted level until it acknowledges the break, closes, or the break
  // expires.
  for (auto it = oplocks_.lower_bound(node_start(node)); it != oplocks_.end() && it->first.node == node; ++it) {
    if (is_exclusive_level(it->second.level)) return true;
  }
  return false;
}

// Tells whether a request that takes the mask bits away has to wait for a lease other than except.
// A breaking lease retains its old state, so a bit it is about to give up still counts;
// ignore_outstanding merely turns off the additional test for breaks that do not touch the mask.
bool SmbLeaseTable::must_wait_except(const SmbLeaseStream& stream, const SmbLeaseKey* except, uint32_t mask,
                                     bool ignore_outstanding) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto range = by_stream_.equal_range(stream);
  for (auto it = range.first; it != range.second; ++it) {
    if (except != nullptr && it->second == *except) continue;
    auto found = leases_.find(it->second);
    if (found == leases_.end()) continue;
    if (found->second.lease.state & mask) return true;
    if (!ignore_outstanding && found->second.breaking) return true;
  }
  return false;
}

// A lease that is breaking away from H still counts until it is acknowledged, because its granted
// state is what is tested.
bool SmbLeaseTable::handle_cached_except(const SmbLeaseStream& stream, const SmbLeaseKey* except) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto range = by_stream_.equal_range(stream);
  for (auto it = range.first; it != range.second; ++it) {
    if (except != nullptr && it->second == *except) continue;
    auto found = leases_.find(it->second);
    if (found != leases_.end() && (found->second.lease.state & LEASE_H)) return true;
  }
  return false;
}

bool SmbLeaseTable::break_outstanding_except(const SmbLeaseStream& stream, const SmbLeaseKey* except) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto range = by_stream_.equal_range(stream);
  for (auto it = range.first; it != range.second; ++it) {
    if (except != nullptr && it->second == *except) continue;
    auto found = leases_.find(it->second);
    if (found != leases_.end() && found->second.breaking) return true;
  }
  return false;
}

// Hands out a copy, since the entry may change or vanish as soon as the mutex is released. When
// the key is unknown, out is left untouched.
bool SmbLeaseTable::find_lease(const SmbLeaseKey& key, SmbLeaseEntry* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = leases_.find(key);
  if (found == leases_.end()) return false;
  *out = found->second;
  return true;
}

uint64_t SmbLeaseTable::lease_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return leases_.size();
}

// ---- Oplocks ----

uint8_t SmbLeaseTable::oplock_grant(uint64_t conn_id, uint64_t file_id, const SmbLeaseStream& stream,
                                    uint8_t requested, const SmbLeaseGrantFacts& facts) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Levels other than II, EXCLUSIVE and BATCH are not stored and are answered with 0.
  if (requested != SMB2_OPLOCK_LEVEL_II && !is_exclusive_level(requested)) return 0;
  if (oplocks_.size() >= SMB_LEASE_MAX_OPLOCKS) return 0;
  // Counted only once the table could hold a connection's whole share.
  if (oplocks_.size() >= SMB_LEASE_MAX_OPLOCKS_PER_CONN) {
    uint64_t held = 0;
    for (const auto& [held_stream, holder] : oplocks_) held += holder.conn_id == conn_id;
    if (held >= SMB_LEASE_MAX_OPLOCKS_PER_CONN) return 0;
  }
  // An oplock has no lease key, so each lease on the stream counts as another's.
  SmbStreamOplock s = summary_locked(stream, nullptr, facts);
  uint8_t level = 0;
  bool any_lease = s.other_read || s.other_read_handle || s.other_write;
  // EXCLUSIVE and BATCH need a stream that nobody else has open or cached. When that fails the
  // request is not refused outright but tried as level II: BATCH beside another open without
  // caching yields II, and beside an RH lease it yields nothing.
  if (is_exclusive_level(requested) && !any_lease && !s.oplock_level2 && !s.oplock_exclusive && !s.other_open) {
    level = requested;
  } else if (!s.other_write && !s.other_read_handle && !s.oplock_exclusive && !s.byte_range_locked) {
    level = SMB2_OPLOCK_LEVEL_II;  // an R-only lease does not prevent level II
  }
  if (level == 0) return 0;
  SmbOplockHolder holder;
  holder.conn_id = conn_id;
  holder.file_id = file_id;
  holder.node = stream.node;
  holder.level = level;
  oplocks_.emplace(stream, holder);
  return level;
}

bool SmbLeaseTable::oplocks_at_cap() {
  std::lock_guard<std::mutex> lock(mutex_);
  return oplocks_.size() >= SMB_LEASE_MAX_OPLOCKS;
}

// Lowers the oplocks on a stream and returns copies of those to be notified. A mask with R leaves
// nothing; otherwise the mask bits are taken from the level's state. BATCH with mask H leaves RW,
// yet becomes level II, since II is the only level below it that a break offers. EXCLUSIVE does
// not contain H and is not touched by that mask.
std::vector<SmbOplockHolder> SmbLeaseTable::take_oplocks_for_break_except(const SmbLeaseStream& stream,
                                                                          uint64_t conn_id, uint64_t file_id,
                                                                          uint32_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SmbOplockHolder> out;
  int64_t deadline = now_ms() + SMB_LEASE_BREAK_TIMEOUT_MS;
  auto range = oplocks_.equal_range(stream);
  for (auto it = range.first; it != range.second; ++it) {
    SmbOplockHolder& holder = it->second;
    uint32_t held = smb_oplock_level_state(holder.level);
    uint32_t remaining = (mask & LEASE_R) ? 0 : (held & ~mask);
    bool excepted = holder.conn_id == conn_id && holder.file_id == file_id;
    if (remaining == held || holder.breaking) continue;
    // The open on whose behalf the break is made keeps an EXCLUSIVE or BATCH oplock, but its own
    // level II is broken like the others.
    if (excepted && holder.level != SMB2_OPLOCK_LEVEL_II) continue;
    holder.break_to = (remaining & LEASE_R) ? SMB2_OPLOCK_LEVEL_II : SMB2_OPLOCK_LEVEL_NONE;
    // Copied while level still shows what was held, so the caller can tell the old level from the
    // new one.
    out.push_back(holder);
    if (holder.level == SMB2_OPLOCK_LEVEL_II) {
      holder.level = holder.break_to;  // level II is not asked to acknowledge
    } else {
      holder.breaking = true;
      holder.break_deadline_ms = deadline;
    }
  }
  // Level II holders that fell to none are removed in a second pass, which leaves the iterators of
  // the first loop valid. Breaking holders keep their old level and so are not removed here.
  for (auto it = oplocks_.lower_bound(stream); it != oplocks_.end() && it->first == stream;) {
    if (it->second.level == SMB2_OPLOCK_LEVEL_NONE) {
      it = oplocks_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool SmbLeaseTable::oplock_must_wait(const SmbLeaseStream& stream, uint64_t conn_id, uint64_t file_id, uint32_t mask,
                                     bool ignore_outstanding) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto range = oplocks_.equal_range(stream);
  for (auto it = range.first; it != range.second; ++it) {
    const SmbOplockHolder& holder = it->second;
    if (!is_exclusive_level(holder.level)) continue;  // level II never makes a request wait
    if (holder.conn_id == conn_id && holder.file_id == file_id) continue;
    // The holder has been notified already; whether its answer must be awaited is the caller's
    // choice. This comes before the mask is looked at, so an outstanding break counts even with
    // mask 0.
    if (holder.breaking) {
      if (!ignore_outstanding) return true;
      continue;
    }
    uint32_t held = smb_oplock_level_state(holder.level);
    // The same computation as in take_oplocks_for_break_except, so a request waits for just those
    // holders that such a break would lower.
    uint32_t remaining = (mask & LEASE_R) ? 0 : (held & ~mask);
    if (remaining != held) return true;
  }
  return false;
}

uint32_t SmbLeaseTable::oplock_acknowledge(uint64_t conn_id, uint64_t file_id, uint8_t acked, uint8_t* out_level,
                                           std::vector<SmbLeaseWaiter>* waiters) {
  std::lock_guard<std::mutex> lock(mutex_);
  *out_level = SMB2_OPLOCK_LEVEL_NONE;
  for (auto it = oplocks_.begin(); it != oplocks_.end(); ++it) {
    SmbOplockHolder& holder = it->second;
    if (holder.conn_id != conn_id || holder.file_id != file_id) continue;
    // An acknowledgement without a pending break is refused, but the oplock stays as it was.
    if (!holder.breaking) return STATUS_INVALID_OPLOCK_PROTOCOL;
    // Collected before the level is judged, because every path below ends this break.
    take_waiters_locked(holder.node, waiters);
    // A level above the one the break announced would keep caching that
    // another client's access took away: refused, and the holder dropped.
    bool permitted = oplock_ack_level_permitted(holder.level, acked) && acked <= holder.break_to;
    // Accepting level II keeps the holder in the table with the break cleared. Accepting none
    // removes it with success. Answering II to a break that announced none is above break_to, so
    // the holder is removed and the client gets an error.
    if (permitted && acked == SMB2_OPLOCK_LEVEL_II) {
      holder.level = SMB2_OPLOCK_LEVEL_II;
      holder.breaking = false;
      holder.break_to = 0;
      holder.break_deadline_ms = 0;
      *out_level = SMB2_OPLOCK_LEVEL_II;
      return STATUS_SUCCESS;
    }
    oplocks_.erase(it);
    return permitted ? STATUS_SUCCESS : STATUS_INVALID_OPLOCK_PROTOCOL;
  }
  return STATUS_INVALID_OPLOCK_PROTOCOL;
}

void SmbLeaseTable::oplock_closed(uint64_t conn_id, uint64_t file_id, std::vector<SmbLeaseWaiter>* waiters) {
  std::lock_guard<std::mutex> lock(mutex_);
  remove_holder_locked(conn_id, file_id, waiters);
}

// Searches the whole table, since the key is the stream and not the open. out is written only when
// a holder is found.
bool SmbLeaseTable::find_oplock(uint64_t conn_id, uint64_t file_id, SmbOplockHolder* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [stream, holder] : oplocks_) {
    if (holder.conn_id == conn_id && holder.file_id == file_id) {
      *out = holder;
      return true;
    }
  }
  return false;
}

uint64_t SmbLeaseTable::oplock_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return oplocks_.size();
}

// ---- Waiters ----

bool SmbLeaseTable::add_waiters(const std::vector<uint64_t>& nodes, uint64_t conn_id, const SmbIoContext& ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A request that parks again replaces its earlier registration, so it cannot pile up entries.
  // The old ones are gone even if the call then returns false.
  std::erase_if(waiters_, [&](const SmbLeaseWaiter& w) {
    return w.conn_id == conn_id && w.ctx.message_id == ctx.message_id;
  });
  if (nodes.empty() || waiters_.size() >= SMB_LEASE_MAX_WAITERS) return false;
  // Counted once after the removal above and carried along in the loop, where both limits are
  // tested again for each node.
  uint64_t own = std::count_if(waiters_.begin(), waiters_.end(),
                               [&](const SmbLeaseWaiter& w) { return w.conn_id == conn_id; });
  if (own >= SMB_LEASE_MAX_WAITERS_PER_CONN) return false;
  bool added = false;
  for (uint64_t node : nodes) {
    // At a limit the remaining nodes are left out and the call still returns true if one was
    // added, so the request may be woken by fewer nodes than were passed.
    if (waiters_.size() >= SMB_LEASE_MAX_WAITERS || own >= SMB_LEASE_MAX_WAITERS_PER_CONN) break;
    waiters_.push_back(SmbLeaseWaiter{node, conn_id, ctx});
    ++own;
    added = true;
  }
  return added;
}

bool SmbLeaseTable::add_waiter(uint64_t node, uint64_t conn_id, const SmbIoContext& ctx) {
  return add_waiters(std::vector<uint64_t>{node}, conn_id, ctx);
}

// Removes the request under every node it was registered for; without this, entries of the nodes
// that did not wake it would remain.
void SmbLeaseTable::remove_waiter(uint64_t conn_id, uint64_t message_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(waiters_, [&](const SmbLeaseWaiter& w) {
    return w.conn_id == conn_id && w.ctx.message_id == message_id;
  });
}

void SmbLeaseTable::remove_waiters(uint64_t conn_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(waiters_, [conn_id](const SmbLeaseWaiter& w) { return w.conn_id == conn_id; });
}

uint64_t SmbLeaseTable::waiter_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.size();
}

// Starts with the unnamed stream, whether or not anything is recorded for it, and adds each
// further name once even if leases and oplocks both use it. The list is a snapshot: callers work
// through it after the mutex has been released.
std::vector<std::string> SmbLeaseTable::streams_of_node(uint64_t node) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names{std::string()};
  auto note = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (auto it = by_stream_.lower_bound(node_start(node)); it != by_stream_.end() && it->first.node == node; ++it) {
    note(it->first.stream);
  }
  for (auto it = oplocks_.lower_bound(node_start(node)); it != oplocks_.end() && it->first.node == node; ++it) {
    note(it->first.stream);
  }
  return names;
}

// ---- Process-wide functions ----

void smb_wake_lease_waiters(const std::vector<SmbLeaseWaiter>& waiters) {
  // One wake per connection is enough however many of its requests were waiting, because the wake
  // names the connection and not a request.
  std::vector<uint64_t> woken;
  for (const SmbLeaseWaiter& waiter : waiters) {
    if (std::find(woken.begin(), woken.end(), waiter.conn_id) != woken.end()) continue;
    woken.push_back(waiter.conn_id);
    SmbAsyncRouter::instance().wake(waiter.conn_id);
  }
}

// Leases are broken before oplocks, each under its own hold of the mutex. The lease to spare is
// named by its key, the oplock by connection and file id.
void smb_break_leases_except(const SmbLeaseStream& stream, const SmbLeaseKey* except, uint32_t mask,
                             uint64_t conn_id, uint64_t file_id) {
  smb_break_lease_entries(SmbLeaseTable::instance().take_for_break_except(stream, except, mask));
  smb_break_oplocks_except(stream, mask, conn_id, file_id);
}

// Takes all caching from everyone on this stream: no key is excepted, and the ids 0/0 stand for no
// open.
void smb_break_leases(const SmbLeaseStream& stream) {
  smb_break_leases_except(stream, nullptr, SMB2_LEASE_RWH, 0, 0);
}

void smb_break_oplocks_except(const SmbLeaseStream& stream, uint32_t mask, uint64_t conn_id, uint64_t file_id) {
  smb_break_oplock_holders(SmbLeaseTable::instance().take_oplocks_for_break_except(stream, conn_id, file_id, mask));
}

std::vector<std::string> smb_streams_of_node(uint64_t node) {
  return SmbLeaseTable::instance().streams_of_node(node);
}

// Goes stream by stream, because the table breaks one stream at a time. It applies to the named
// streams of a file as much as to its main data.
void smb_break_leases_except_on_node(uint64_t node, const SmbLeaseKey* except, uint32_t mask) {
  for (const std::string& name : smb_streams_of_node(node)) {
    smb_break_leases_except(SmbLeaseStream{node, name}, except, mask, 0, 0);
  }
}

bool smb_handle_cached_on_node(uint64_t node, const SmbLeaseKey* except) {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  for (const std::string& name : smb_streams_of_node(node)) {
    SmbLeaseStream stream{node, name};
    // A lease is tested by its granted state, while an oplock is seen through the wait test below,
    // which also counts one whose break is outstanding.
    if (table.handle_cached_except(stream, except)) return true;
    // Open 0/0 names no holder; mask H is what a BATCH oplock gives up.
    if (table.oplock_must_wait(stream, 0, 0, SMB2_LEASE_HANDLE_CACHING, false)) return true;
  }
  return false;
}

bool smb_break_outstanding_on_node(uint64_t node, const SmbLeaseKey* except) {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  for (const std::string& name : smb_streams_of_node(node)) {
    SmbLeaseStream stream{node, name};
    if (table.break_outstanding_except(stream, except)) return true;
    // With an empty mask only an outstanding break makes a holder count.
    if (table.oplock_must_wait(stream, 0, 0, 0, false)) return true;
  }
  return false;
}

// The free functions from here on share one pattern: the table fills the vector under its mutex,
// and the wakes go out once the call has returned. Waking from inside would run the router's code
// while the table is locked.
void smb_lease_open_closed(const SmbLeaseKey& key) {
  std::vector<SmbLeaseWaiter> waiters;
  SmbLeaseTable::instance().open_closed(key, &waiters);
  smb_wake_lease_waiters(waiters);
}

void smb_lease_file_deleted(uint64_t node) {
  std::vector<SmbLeaseWaiter> waiters;
  SmbLeaseTable::instance().file_deleted(node, &waiters);
  smb_wake_lease_waiters(waiters);
}

void smb_lease_remove_connection(uint64_t conn_id) {
  std::vector<SmbLeaseWaiter> waiters;
  SmbLeaseTable::instance().remove_connection(conn_id, &waiters);
  smb_wake_lease_waiters(waiters);
}

// Has to be called from time to time, since the table starts no timer of its own. Returns the
// number of leases and oplocks whose break ran out.
uint64_t smb_expire_lease_breaks() {
  SmbLeaseTable& table = SmbLeaseTable::instance();
  std::vector<SmbLeaseWaiter> waiters;
  uint64_t count = table.expire_breaks(table.now_ms(), &waiters);
  smb_wake_lease_waiters(waiters);
  return count;
}

bool smb_node_has_write_cache(uint64_t node) { return SmbLeaseTable::instance().node_has_write_cache(node); }

// A change made elsewhere spares nobody: the leases and oplocks on the node's streams lose read,
// write and handle caching.
void smb_break_node_for_remote_change(uint64_t node) {
  smb_break_leases_except_on_node(node, nullptr, SMB2_LEASE_RWH);
}

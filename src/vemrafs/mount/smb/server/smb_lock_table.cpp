/*
 * Keeps the granted byte-range locks per file and one list of waiting requests, and decides who
 * gets, waits for or is refused a range. A lock request either adds entries to its file, becomes a
 * waiter or leaves nothing behind. Giving back entries, by unlock or by a bulk release, runs
 * wake_locked, which retries that file's waiters and passes their outcomes to resolve_locked. That
 * step either queues an answer for the caller or stores it in the waiter until interim_sent.
 * Functions ending in _locked expect the caller to hold the mutex, and changes to the grants or
 * waiters end with update_active_locked, which feeds the checks made without it.
 */
#include "vemrafs/mount/smb/server/smb_lock_table.h"

#include <limits>
#include <set>

#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

constexpr uint64_t LAST_OFFSET = std::numeric_limits<uint64_t>::max();

// The last byte of a non-empty range, cut at the last offset.
uint64_t last_byte(uint64_t offset, uint64_t length) {
  // Compares before adding, so the sum cannot wrap: offset 10 with length 5 gives 14. A length of
  // 0 would wrap in length - 1, so callers rule it out first.
  if (length - 1 > LAST_OFFSET - offset) return LAST_OFFSET;
  return offset + (length - 1);
}

// Compares the whole value instead of testing bits, so shared and exclusive together, or any
// additional bit, is refused.
bool single_lock_flags(uint32_t flags) {
  return flags == SMB2_LOCKFLAG_SHARED_LOCK || flags == SMB2_LOCKFLAG_EXCLUSIVE_LOCK ||
         flags == (SMB2_LOCKFLAG_SHARED_LOCK | SMB2_LOCKFLAG_FAIL_IMMEDIATELY) ||
         flags == (SMB2_LOCKFLAG_EXCLUSIVE_LOCK | SMB2_LOCKFLAG_FAIL_IMMEDIATELY);
}

// The flags allowed when a request has several elements. None of them may wait, because a waiter
// records just one range.
bool failing_lock_flags(uint32_t flags) {
  return flags == (SMB2_LOCKFLAG_SHARED_LOCK | SMB2_LOCKFLAG_FAIL_IMMEDIATELY) ||
         flags == (SMB2_LOCKFLAG_EXCLUSIVE_LOCK | SMB2_LOCKFLAG_FAIL_IMMEDIATELY);
}

// Cuts a range that would pass the last offset so that it ends there.
uint64_t cut_length(uint64_t offset, uint64_t length) {
  // With offset 2^64 - 4 and length 10, 9 is more than 3, so the length becomes 4 and the range
  // ends on the last offset. At offset 0 no length can pass the end, and the result expression
  // would wrap to 0. The length must not be 0.
  if (offset != 0 && length - 1 > LAST_OFFSET - offset) return LAST_OFFSET - offset + 1;
  return length;
}

}  // namespace

bool operator<(const SmbLockFile& a, const SmbLockFile& b) {
  // std::less gives a total order even for pointers to unrelated objects, which the built-in <
  // does not promise; the map and set keys depend on it.
  if (a.vfs != b.vfs) return std::less<const SmbVfs*>()(a.vfs, b.vfs);
  return a.node < b.node;
}

bool operator==(const SmbLockFile& a, const SmbLockFile& b) { return a.vfs == b.vfs && a.node == b.node; }

bool smb_lock_same_owner(const SmbLockOwner& a, const SmbLockOwner& b) {
  return a.conn == b.conn && a.file_id == b.file_id;
}

bool smb_lock_range_valid(uint64_t offset, uint64_t length) {
  // Length 0 is tested first because length - 1 would wrap. At offset 2^64 - 1, length 1 is valid
  // and length 2 is not.
  return length == 0 || offset <= LAST_OFFSET - (length - 1);
}

bool smb_lock_ranges_overlap(uint64_t offset_a, uint64_t length_a, uint64_t offset_b, uint64_t length_b) {
  if (length_a == 0 && length_b == 0) return false;
  // A zero-length range at 5 does not overlap offset 5, length 5, since 5 < 5 is false. At 9 it
  // does, and at 10 it lies past the last byte.
  if (length_a == 0) return offset_b < offset_a && offset_a <= last_byte(offset_b, length_b);
  if (length_b == 0) return offset_a < offset_b && offset_b <= last_byte(offset_a, length_a);
  return last_byte(offset_a, length_a) >= offset_b && last_byte(offset_b, length_b) >= offset_a;
}

bool smb_lock_flags_valid(uint32_t flags) { return single_lock_flags(flags) || flags == SMB2_LOCKFLAG_UNLOCK; }

SmbLockTable& SmbLockTable::instance() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static SmbLockTable table;
  return table;
}

uint32_t SmbLockTable::check_elements(ConstArray<Smb2LockElement> elements) const {
  if (elements.size == 0) return STATUS_INVALID_PARAMETER;
  for (const Smb2LockElement& element : elements) {
    bool flags_ok = elements.size == 1 ? single_lock_flags(element.flags) : failing_lock_flags(element.flags);
    if (!flags_ok) return STATUS_INVALID_PARAMETER;
  }
  // A second pass, so that a bad flag in any element is reported ahead of a bad range in an
  // earlier one.
  for (const Smb2LockElement& element : elements) {
    if (!smb_lock_range_valid(element.offset, element.length)) return STATUS_INVALID_LOCK_RANGE;
  }
  return STATUS_SUCCESS;
}

bool SmbLockTable::conflicts_locked(const std::vector<SmbLockEntry>& entries, const SmbLockOwner& owner,
                                    uint64_t offset, uint64_t length, bool exclusive, bool* own_overlap) const {
  bool conflict = false;
  // The loop does not stop at the first conflict: a later entry may be the owner's own, and lock()
  // needs to know that to refuse instead of wait.
  for (const SmbLockEntry& entry : entries) {
    if (!smb_lock_ranges_overlap(offset, length, entry.offset, entry.length)) continue;
    bool own = smb_lock_same_owner(entry.owner, owner);
    if (exclusive) {
      conflict = true;
      if (own && own_overlap != nullptr) *own_overlap = true;
    } else if (entry.exclusive && !own) {
      conflict = true;
    }
  }
  return conflict;
}

bool SmbLockTable::at_limit_locked(const std::vector<SmbLockEntry>& entries, uint64_t conn) const {
  // The per-file count already includes the entries that the running request has added, so a long
  // request can reach the limit midway and be undone.
  if (entries.size() >= SMB_LOCK_MAX_PER_FILE || granted_ >= SMB_LOCK_MAX_GRANTED) return true;
  auto own = granted_by_conn_.find(conn);
  return own != granted_by_conn_.end() && own->second >= SMB_LOCK_MAX_GRANTED_PER_CONN;
}

void SmbLockTable::count_granted_locked(uint64_t conn, int64_t change) {
  // A negative change is added as its unsigned equivalent: -1 becomes 2^64 - 1, and the addition
  // wraps to one less. The caller must never take away more than was counted.
  granted_ += static_cast<uint64_t>(change);
  uint64_t& own = granted_by_conn_[conn];
  own += static_cast<uint64_t>(change);
  // Also removes the zero entry that the lookup above creates when the change is 0 for a
  // connection without locks.
  if (own == 0) granted_by_conn_.erase(conn);
}

// Counts waiters whose outcome is already known but held back for the interim; they use up the
// limit until they are erased.
uint64_t SmbLockTable::waiters_of_locked(uint64_t conn) const {
  uint64_t own = 0;
  for (const SmbLockWaiter& waiter : waiters_) own += waiter.owner.conn == conn;
  return own;
}

// Waiters count as well as grants, so that release() does not take its early exit while a request
// is still waiting.
void SmbLockTable::update_active_locked() { active_.store(granted_ + waiters_.size(), std::memory_order_relaxed); }

uint32_t SmbLockTable::lock(const SmbLockFile& file, const SmbLockOwner& owner, ConstArray<Smb2LockElement> elements,
                            const SmbIoContext& ctx) {
  // Needs no table state, so a malformed request is refused before the mutex is taken.
  uint32_t checked = check_elements(elements);
  if (checked != STATUS_SUCCESS) return checked;

  std::lock_guard<std::mutex> guard(mutex_);
  // Creates the key when the file has no locks yet. Each path that adds no entry must therefore go
  // through undo, which removes an empty key again.
  std::vector<SmbLockEntry>& entries = files_[file];
  size_t remembered = entries.size();
  // Gives back what this request took so far.
  auto undo = [&] {
    count_granted_locked(owner.conn, -static_cast<int64_t>(entries.size() - remembered));
    // Entries are only appended while the mutex is held, so everything past the remembered size
    // belongs to this request. The count is reduced first because it is worked out from the
    // current size.
    entries.resize(remembered);
    if (entries.empty()) files_.erase(file);
  };

  uint32_t status = STATUS_SUCCESS;
  for (const Smb2LockElement& element : elements) {
    bool exclusive = (element.flags & SMB2_LOCKFLAG_EXCLUSIVE_LOCK) != 0;
    bool own_overlap = false;
    // Earlier elements of this request are already in entries, so an exclusive element that
    // overlaps one of them conflicts with it and the whole request is refused.
    if (conflicts_locked(entries, owner, element.offset, element.length, exclusive, &own_overlap)) {
      // May erase the file's key and with it the vector, so entries must not be used after this.
      undo();
      // With an overlap of its own the open would be waiting for itself to unlock, so it is
      // refused even without FAIL_IMMEDIATELY.
      if ((element.flags & SMB2_LOCKFLAG_FAIL_IMMEDIATELY) != 0 || own_overlap) {
        status = STATUS_LOCK_NOT_GRANTED;
      } else if (waiters_.size() < SMB_LOCK_MAX_WAITERS &&
                 waiters_of_locked(owner.conn) < SMB_LOCK_MAX_WAITERS_PER_CONN) {
        SmbLockWaiter waiter;
        waiter.file = file;
        waiter.owner = owner;
        waiter.offset = element.offset;
        waiter.length = element.length;
        waiter.exclusive = exclusive;
        waiter.ctx = ctx;
        // The waiter starts with interim_pending set, so a range freed right after the mutex is
        // released cannot produce a final answer before the interim.
        waiters_.push_back(waiter);
        status = STATUS_PENDING;
      } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
      break;
    }
    if (at_limit_locked(entries, owner.conn)) {
      undo();
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    // Appending keeps grant order, which the newest-first search in unlock relies on.
    entries.push_back(SmbLockEntry{owner, element.offset, element.length, exclusive});
    count_granted_locked(owner.conn, 1);
  }
  update_active_locked();
  return status;
}

uint32_t SmbLockTable::unlock(const SmbLockFile& file, const SmbLockOwner& owner,
                              ConstArray<Smb2LockElement> elements, std::vector<SmbLockDelivery>* deliveries) {
  if (elements.size == 0) return STATUS_INVALID_PARAMETER;

  std::lock_guard<std::mutex> guard(mutex_);
  uint32_t status = STATUS_SUCCESS;
  uint64_t done = 0;
  for (const Smb2LockElement& element : elements) {
    if (element.flags != SMB2_LOCKFLAG_UNLOCK) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    if (!smb_lock_range_valid(element.offset, element.length)) {
      status = STATUS_INVALID_LOCK_RANGE;
      break;
    }
    // Looked up again for each element, because removing the file's last entry erases the key and
    // ends the iterator's validity.
    auto found = files_.find(file);
    if (found == files_.end()) {
      status = STATUS_RANGE_NOT_LOCKED;
      break;
    }
    std::vector<SmbLockEntry>& entries = found->second;
    // The most recent exclusive lock of exactly this range, else the most
    // recent shared one.
    size_t chosen = entries.size();
    // An owner may hold an exclusive lock and then a shared one on the same range. Searching from
    // the end first notes the shared one, then finds the exclusive one and takes it. Each element
    // removes one entry, so a range locked twice needs two unlocks.
    for (size_t i = entries.size(); i-- > 0;) {
      const SmbLockEntry& entry = entries[i];
      if (!smb_lock_same_owner(entry.owner, owner) || entry.offset != element.offset ||
          entry.length != element.length) {
        continue;
      }
      if (entry.exclusive) {
        chosen = i;
        break;
      }
      if (chosen == entries.size()) chosen = i;
    }
    if (chosen == entries.size()) {
      status = STATUS_RANGE_NOT_LOCKED;
      break;
    }
    // Comes before the erase, since the owner is read from the entry being removed.
    count_granted_locked(entries[chosen].owner.conn, -1);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(chosen));
    if (entries.empty()) files_.erase(found);
    ++done;
  }
  // Runs once, after the last element, so waiters are tested against the final state. It also runs
  // after an error, because the elements before it stay unlocked.
  if (done > 0) wake_locked(file, deliveries);
  update_active_locked();
  return status;
}

// One pass in arrival order is enough, since grants made here only add locks. With an exclusive
// waiter for offset 0, length 10 ahead of a shared one for offset 5, length 5 from another open,
// the first is granted and the second then conflicts and keeps waiting. A blocked waiter does not
// hold up later ones that fit.
void SmbLockTable::wake_locked(const SmbLockFile& file, std::vector<SmbLockDelivery>* deliveries) {
  uint64_t i = 0;
  while (i < waiters_.size()) {
    SmbLockWaiter& waiter = waiters_[i];
    // A resolved waiter may already have its entry in the table; trying it again would grant the
    // lock twice.
    if (!(waiter.file == file) || waiter.resolved) {
      ++i;
      continue;
    }
    // Uses find so that a file without locks does not gain an empty key just by being tested.
    auto found = files_.find(file);
    if (found != files_.end() &&
        conflicts_locked(found->second, waiter.owner, waiter.offset, waiter.length, waiter.exclusive, nullptr)) {
      ++i;
      continue;
    }
    std::vector<SmbLockEntry>& entries = files_[file];
    uint32_t status = STATUS_SUCCESS;
    // The limits may have filled up while the request waited. It then ends with an error instead
    // of staying in the list.
    if (at_limit_locked(entries, waiter.owner.conn)) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      if (entries.empty()) files_.erase(file);
    } else {
      entries.push_back(SmbLockEntry{waiter.owner, waiter.offset, waiter.length, waiter.exclusive});
      count_granted_locked(waiter.owner.conn, 1);
    }
    // Read before resolve_locked, which may erase the waiter and leave the reference dangling.
    // After an erase the next waiter has moved to index i, so i must stay.
    bool stays = waiter.interim_pending;
    resolve_locked(i, status, deliveries);
    if (stays) ++i;
  }
}

// Calling it again on a held-back waiter replaces the stored outcome; release() relies on this.
// When the waiter is erased, later ones move down by one, which callers must allow for in their
// index.
void SmbLockTable::resolve_locked(uint64_t index, uint32_t status, std::vector<SmbLockDelivery>* deliveries) {
  SmbLockWaiter& waiter = waiters_[index];
  if (waiter.interim_pending) {
    waiter.resolved = true;
    waiter.result = status;
    return;
  }
  deliveries->push_back(SmbLockDelivery{waiter.ctx, status});
  waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SmbLockTable::interim_sent(uint64_t conn, uint64_t message_id, std::vector<SmbLockDelivery>* deliveries) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (uint64_t i = 0; i < waiters_.size(); ++i) {
    SmbLockWaiter& waiter = waiters_[i];
    if (waiter.ctx.conn != conn || waiter.ctx.message_id != message_id || !waiter.interim_pending) continue;
    // Cleared first, otherwise resolve_locked would store the outcome again and deliver nothing.
    waiter.interim_pending = false;
    if (waiter.resolved) resolve_locked(i, waiter.result, deliveries);
    // Stops at the match; the waiter may have been erased, so neither the reference nor the index
    // can be used further.
    break;
  }
  update_active_locked();
}

// Frees no granted range, so no other waiter has to be woken. If the interim is still pending, the
// cancelled status is stored and the waiter remains until interim_sent.
bool SmbLockTable::cancel(uint64_t conn, uint64_t message_id, uint64_t async_id,
                          std::vector<SmbLockDelivery>* deliveries) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (uint64_t i = 0; i < waiters_.size(); ++i) {
    const SmbLockWaiter& waiter = waiters_[i];
    // A resolved waiter already has its outcome (perhaps a granted lock);
    // cancelling it now would answer a lock the client holds as cancelled.
    if (waiter.ctx.conn != conn || waiter.resolved) continue;
    bool matches = waiter.ctx.message_id == message_id || (async_id != 0 && waiter.ctx.async_id == async_id);
    if (!matches) continue;
    resolve_locked(i, STATUS_CANCELLED, deliveries);
    update_active_locked();
    return true;
  }
  return false;
}

bool SmbLockTable::owner_matches(Match match, const SmbLockOwner& owner, uint64_t conn, uint64_t key) const {
  // Checked before any key, so an equal file, tree or session id on another connection never
  // matches. For CONNECTION the key is ignored.
  if (owner.conn != conn) return false;
  switch (match) {
    case Match::OPEN:
      return owner.file_id == key;
    case Match::TREE:
      return owner.tree_id == key;
    case Match::SESSION:
      return owner.session_id == key;
    case Match::CONNECTION:
      return true;
  }
  return false;
}

// The order matters: entries go first, then the owner's own waiters, and only then are other
// waiters woken. Waking earlier could grant a lock to the very open, tree or session that is
// ending.
void SmbLockTable::release(Match match, uint64_t conn, uint64_t key, std::vector<SmbLockDelivery>* deliveries) {
  if (active_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  // Holds copies of the keys, because the map entry of a file left without locks is erased in the
  // loop.
  std::set<SmbLockFile> freed;
  for (auto it = files_.begin(); it != files_.end();) {
    std::vector<SmbLockEntry>& entries = it->second;
    size_t before = entries.size();
    std::erase_if(entries, [&](const SmbLockEntry& entry) { return owner_matches(match, entry.owner, conn, key); });
    if (entries.size() != before) {
      // Every entry released is the connection's own.
      count_granted_locked(conn, -static_cast<int64_t>(before - entries.size()));
      freed.insert(it->first);
    }
    it = entries.empty() ? files_.erase(it) : std::next(it);
  }
  // Runs backwards so that an erase moves only waiters already visited. A held-back waiter that
  // had been granted lost its entry in the loop above, and its stored success is replaced here to
  // match.
  for (uint64_t i = waiters_.size(); i-- > 0;) {
    if (owner_matches(match, waiters_[i].owner, conn, key)) resolve_locked(i, STATUS_RANGE_NOT_LOCKED, deliveries);
  }
  for (const SmbLockFile& file : freed) wake_locked(file, deliveries);
  update_active_locked();
}

void SmbLockTable::release_open(uint64_t conn, uint64_t file_id, std::vector<SmbLockDelivery>* deliveries) {
  release(Match::OPEN, conn, file_id, deliveries);
}

void SmbLockTable::release_tree(uint64_t conn, uint32_t tree_id, std::vector<SmbLockDelivery>* deliveries) {
  release(Match::TREE, conn, tree_id, deliveries);
}

void SmbLockTable::release_session(uint64_t conn, uint64_t session_id, std::vector<SmbLockDelivery>* deliveries) {
  release(Match::SESSION, conn, session_id, deliveries);
}

void SmbLockTable::remove_connection(uint64_t conn, std::vector<SmbLockDelivery>* deliveries) {
  release(Match::CONNECTION, conn, 0, deliveries);
}

bool SmbLockTable::read_conflict(const SmbLockFile& file, const SmbLockOwner& owner, uint64_t offset,
                                 uint64_t length) {
  return io_conflict(file, owner, offset, length, false);
}

bool SmbLockTable::write_conflict(const SmbLockFile& file, const SmbLockOwner& owner, uint64_t offset,
                                  uint64_t length) {
  return io_conflict(file, owner, offset, length, true);
}

bool SmbLockTable::io_conflict(const SmbLockFile& file, const SmbLockOwner& owner, uint64_t offset, uint64_t length,
                               bool write) {
  // Lets reads and writes skip the mutex while the table is empty. The zero-length test also
  // guards cut_length, which cannot take a length of 0.
  if (length == 0 || active_.load(std::memory_order_relaxed) == 0) return false;
  length = cut_length(offset, length);
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = files_.find(file);
  if (found == files_.end()) return false;
  for (const SmbLockEntry& entry : found->second) {
    // Another owner's exclusive lock stops both; a shared lock, whoever
    // holds it, stops only a write.
    bool stops = entry.exclusive ? !smb_lock_same_owner(entry.owner, owner) : write;
    if (stops && smb_lock_ranges_overlap(offset, length, entry.offset, entry.length)) return true;
  }
  return false;
}

// Looks only at where a lock starts. With one at offset 100, the answer is false for 100 and true
// for 101; owner, kind and length play no part.
bool SmbLockTable::locked_below(const SmbLockFile& file, uint64_t offset) {
  if (active_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = files_.find(file);
  if (found == files_.end()) return false;
  for (const SmbLockEntry& entry : found->second) {
    if (entry.offset < offset) return true;
  }
  return false;
}

bool SmbLockTable::node_is_locked(uint64_t node) {
  if (active_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  // Walks all files because the map is ordered by file system first, and the same node may be
  // locked under more than one of them.
  for (const auto& [file, entries] : files_) {
    if (file.node == node && !entries.empty()) return true;
  }
  return false;
}

uint64_t SmbLockTable::granted_count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return granted_;
}

// Includes resolved waiters that are held back for their interim response.
uint64_t SmbLockTable::waiter_count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiters_.size();
}

void smb_deliver_lock_results(const std::vector<SmbLockDelivery>& deliveries, SmbAsyncRouter* router) {
  for (const SmbLockDelivery& delivery : deliveries) {
    if (delivery.status == STATUS_SUCCESS) {
      router->deliver_lock_granted(delivery.ctx);
    } else {
      router->deliver_error(delivery.ctx, delivery.status);
    }
  }
}

bool smb_node_has_byte_range_lock(uint64_t node) { return SmbLockTable::instance().node_is_locked(node); }

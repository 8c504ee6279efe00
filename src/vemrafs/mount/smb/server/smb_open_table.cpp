/*
 * Maps {share, node, stream} to the opens held on it, and keeps a second map of files whose name
 * is marked for removal. Registering tests a new open against the entries present and appends it
 * under the same lock; remove takes an owner's entries out and, with the last one, the stream's
 * state and the file's link record. The public methods work on both maps under the mutex, partly
 * through _locked helpers that expect it held. Scans over a file or a share rely on the key order
 * and on no state staying behind without entries.
 */
#include "vemrafs/mount/smb/server/smb_open_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

// DELETE (0x00010000) lies inside the data mask 0x00010027, so an open that asks for nothing else
// still takes part in share modes; READ_ATTRIBUTES (0x80) does not.
bool has_data_access(uint32_t access) { return (access & SMB_ACCESS_DATA_MASK) != 0; }
bool reads(uint32_t access) { return (access & SMB_ACCESS_READING_MASK) != 0; }
bool writes(uint32_t access) { return (access & SMB_ACCESS_WRITING_MASK) != 0; }
bool deletes(uint32_t access) { return (access & SMB_ACCESS_DELETE) != 0; }

// The delete checks treat generic rights as what they grant on a file.
// GENERIC_WRITE and GENERIC_EXECUTE add nothing there.
uint32_t widen_generic(uint32_t access) {
  // This replaces the whole mask with 0x001F01FF, which contains DELETE, so an open asking for
  // MAXIMUM_ALLOWED counts as one that deletes. GENERIC_READ below only adds 0x00120089, whose
  // READ_DATA bit turns it into data access.
  if (access & (SMB_ACCESS_MAXIMUM_ALLOWED | SMB_ACCESS_GENERIC_ALL)) access = SMB_ACCESS_FILE_ALL;
  if (access & SMB_ACCESS_GENERIC_READ) access |= SMB_ACCESS_FILE_GENERIC_READ;
  return access;
}

// Pointers of unrelated objects have a total order only through std::less.
bool vfs_before(SmbVfs* a, SmbVfs* b) { return std::less<SmbVfs*>()(a, b); }

}  // namespace

// Comparing node before stream keeps the streams of one file adjacent. With another order the
// walks that start at lower_bound and stop at the first foreign node would miss entries.
bool operator<(const SmbOpenKey& a, const SmbOpenKey& b) {
  if (a.vfs != b.vfs) return vfs_before(a.vfs, b.vfs);
  if (a.node != b.node) return a.node < b.node;
  return a.stream < b.stream;  // std::string compares bytes as unsigned char
}

bool operator<(const SmbLinkKey& a, const SmbLinkKey& b) {
  if (a.vfs != b.vfs) return vfs_before(a.vfs, b.vfs);
  return a.node < b.node;
}

bool smb_share_conflict(uint32_t access1, uint32_t share1, uint32_t access2, uint32_t share2) {
  if (!has_data_access(access1) || !has_data_access(access2)) return false;
  // Each right is tested in both directions, so swapping the two opens gives the same answer.
  // Example: a reader (0x1) sharing only read (0x1) meets a writer (0x2) sharing read and write
  // (0x3). The reader is allowed by the writer, but the write fails against share1 on the next
  // line, so they conflict.
  if (writes(access1) && !(share2 & SMB_SHARE_WRITE)) return true;
  if (writes(access2) && !(share1 & SMB_SHARE_WRITE)) return true;
  if (reads(access1) && !(share2 & SMB_SHARE_READ)) return true;
  if (reads(access2) && !(share1 & SMB_SHARE_READ)) return true;
  if (deletes(access1) && !(share2 & SMB_SHARE_DELETE)) return true;
  if (deletes(access2) && !(share1 & SMB_SHARE_DELETE)) return true;
  return false;
}

bool smb_open_is_stat_only(uint32_t access) {
  // The bits missing from the mask are 0x00120180: READ_ATTRIBUTES, WRITE_ATTRIBUTES, READ_CONTROL
  // and SYNCHRONIZE. A generic right is enough to make the result false.
  return (access & SMB_ACCESS_NOT_STAT_ONLY_MASK) == 0;
}

SmbOpenTable& SmbOpenTable::instance() {
  static SmbOpenTable table;
  return table;
}

SmbOpenTable::~SmbOpenTable() {
  std::lock_guard<std::mutex> lock(mutex_);
  opens_.clear();
  links_.clear();
}

void SmbOpenTable::add(const SmbOpenKey& key, const SmbOpenEntry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  opens_[key].entries.push_back(entry);
}

SmbOpenCheck SmbOpenTable::check_and_register(const SmbOpenKey& key, const SmbOpenEntry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The delete check runs first, so its answer wins when both apply: against a reader that shares
  // only read, a new open of the file for DELETE gets DELETE_CONFLICT, not SHARE_CONFLICT. The
  // _locked forms are needed because the mutex is not recursive.
  if (delete_conflict_on_file_locked(key.vfs, key.node, key.stream.empty(), entry.access,
                                     entry.share, entry.owner)) {
    return SmbOpenCheck::DELETE_CONFLICT;
  }
  if (conflict_on_locked(key, entry.access, entry.share, entry.owner)) {
    return SmbOpenCheck::SHARE_CONFLICT;
  }
  // The first open of a key creates its state here, with delete_pending false. Pending deletions
  // play no part in the decision above.
  opens_[key].entries.push_back(entry);
  return SmbOpenCheck::REGISTERED;
}

void SmbOpenTable::remove(const SmbOpenKey& key, const SmbOpenOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = opens_.find(key);
  if (it == opens_.end()) return;
  std::vector<SmbOpenEntry>& entries = it->second.entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const SmbOpenEntry& e) { return e.owner == owner; }),
                entries.end());
  if (!entries.empty()) return;
  // The state has to go before the file is looked up again: file_has_entries_locked only checks
  // that a key exists, so an emptied state would still count as an open and keep the link record.
  opens_.erase(it);
  if (!file_has_entries_locked(key.vfs, key.node)) links_.erase(SmbLinkKey{key.vfs, key.node});
}

void SmbOpenTable::set_delete_pending(const SmbOpenKey& key, bool pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A lookup with find, not operator[], which would create a state without entries and make the
  // file look open.
  auto it = opens_.find(key);
  if (it != opens_.end()) it->second.delete_pending = pending;
}

bool SmbOpenTable::delete_pending(const SmbOpenKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = opens_.find(key);
  return it != opens_.end() && it->second.delete_pending;
}

void SmbOpenTable::set_link_deleted(SmbVfs* vfs, uint64_t node, bool deleted,
                                    const uint8_t* parent_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbLinkKey link{vfs, node};
  if (!deleted) {
    links_.erase(link);
    return;
  }
  // Link records are cleaned up when the file's last entry is removed. One made without an open
  // would linger and mark a later open of the same node as deleted.
  if (!file_has_entries_locked(vfs, node)) return;
  SmbLinkDeleted& record = links_[link];
  record.deleted = true;
  // A repeated call overwrites the earlier key, so the latest request decides.
  record.has_parent_key = parent_key != nullptr;
  if (parent_key) {
    std::memcpy(record.parent_key, parent_key, SMB_LEASE_KEY_SIZE);
  } else {
    std::memset(record.parent_key, 0, SMB_LEASE_KEY_SIZE);
  }
}

bool SmbOpenTable::link_deleted(SmbVfs* vfs, uint64_t node) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(SmbLinkKey{vfs, node});
  return it != links_.end() && it->second.deleted;
}

bool SmbOpenTable::link_deleted_by_parent_key(SmbVfs* vfs, uint64_t node,
                                              const uint8_t* parent_key) {
  if (!parent_key) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(SmbLinkKey{vfs, node});
  if (it == links_.end()) return false;
  const SmbLinkDeleted& record = it->second;
  return record.deleted && record.has_parent_key &&
         std::memcmp(record.parent_key, parent_key, SMB_LEASE_KEY_SIZE) == 0;
}

bool SmbOpenTable::any_open_on_file(SmbVfs* vfs, uint64_t node, const SmbOpenOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With keys {v, 5, ""}, {v, 5, "a"} and {v, 6, ""}, a query for node 5 visits the first two and
  // stops at the third. It also works when only a named stream is open.
  for (auto it = first_key_of_file(vfs, node);
       it != opens_.end() && it->first.vfs == vfs && it->first.node == node; ++it) {
    for (const SmbOpenEntry& entry : it->second.entries) {
      if (!(entry.owner == owner)) return true;
    }
  }
  return false;
}

bool SmbOpenTable::is_last_open(const SmbOpenKey& key, const SmbOpenOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = opens_.find(key);
  if (it == opens_.end()) return true;
  for (const SmbOpenEntry& entry : it->second.entries) {
    if (!(entry.owner == owner)) return false;
  }
  return true;
}

bool SmbOpenTable::any_other_lease_open_on_stream(SmbVfs* vfs, uint64_t node,
                                                  ConstArray<char> stream,
                                                  const SmbOpenOwner& owner,
                                                  const uint8_t* lease_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = opens_.find(SmbOpenKey{vfs, node, std::string(to_string_view(stream))});
  if (it == opens_.end()) return false;
  for (const SmbOpenEntry& entry : it->second.entries) {
    // Stat-only opens are skipped before any key is compared, so one carrying a different lease
    // key does not count.
    if (entry.owner == owner || smb_open_is_stat_only(entry.access)) continue;
    bool covered = lease_key && entry.has_lease_key &&
                   std::memcmp(entry.lease_key, lease_key, SMB_LEASE_KEY_SIZE) == 0;
    if (!covered) return true;
  }
  return false;
}

bool SmbOpenTable::conflict_on(SmbVfs* vfs, uint64_t node, ConstArray<char> stream,
                               uint32_t access, uint32_t share, const SmbOpenOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  return conflict_on_locked(SmbOpenKey{vfs, node, std::string(to_string_view(stream))}, access,
                            share, owner);
}

bool SmbOpenTable::delete_conflict_on_file(SmbVfs* vfs, uint64_t node, ConstArray<char> stream,
                                           uint32_t access, uint32_t share,
                                           const SmbOpenOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only whether the stream is the unnamed one matters to the check, not which named stream it is.
  return delete_conflict_on_file_locked(vfs, node, stream.empty(), access, share, owner);
}

std::vector<uint64_t> SmbOpenTable::nodes_open_below(SmbVfs* vfs, uint64_t directory,
                                                     const SmbOpenOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> nodes;
  // The keys of one share are adjacent, from {vfs, 0, ""} on.
  for (auto it = opens_.lower_bound(SmbOpenKey{vfs, 0, {}});
       it != opens_.end() && it->first.vfs == vfs; ++it) {
    uint64_t node = it->first.node;
    // Comparing with the last node is enough because equal nodes are adjacent. A node is listed
    // only on a match, so if the caller alone holds its unnamed stream, the named streams are
    // still examined.
    if (!nodes.empty() && nodes.back() == node) continue;  // another stream of a listed file
    for (const SmbOpenEntry& entry : it->second.entries) {
      if (entry.owner == owner) continue;
      if (std::find(entry.ancestors.begin(), entry.ancestors.end(), directory) !=
          entry.ancestors.end()) {
        nodes.push_back(node);
        break;
      }
    }
  }
  return nodes;
}

SmbOpenTable::OpenMap::const_iterator SmbOpenTable::first_key_of_file(SmbVfs* vfs,
                                                                      uint64_t node) const {
  // The unnamed stream's empty name sorts before every named stream.
  return opens_.lower_bound(SmbOpenKey{vfs, node, {}});
}

bool SmbOpenTable::file_has_entries_locked(SmbVfs* vfs, uint64_t node) const {
  auto it = first_key_of_file(vfs, node);
  // States exist only while they have entries.
  return it != opens_.end() && it->first.vfs == vfs && it->first.node == node;
}

bool SmbOpenTable::conflict_on_locked(const SmbOpenKey& key, uint32_t access, uint32_t share,
                                      const SmbOpenOwner& owner) const {
  // Masks are tested as sent: GENERIC_READ alone (0x80000000) shares no bit with 0x00010027 and
  // ends here without a conflict, while the delete check widens it first.
  if (!has_data_access(access)) return false;
  auto it = opens_.find(key);
  if (it == opens_.end()) return false;
  for (const SmbOpenEntry& entry : it->second.entries) {
    if (entry.owner == owner || !has_data_access(entry.access)) continue;
    if (smb_share_conflict(entry.access, entry.share, access, share)) return true;
  }
  return false;
}

bool SmbOpenTable::delete_conflict_on_file_locked(SmbVfs* vfs, uint64_t node,
                                                  bool unnamed_stream, uint32_t access,
                                                  uint32_t share,
                                                  const SmbOpenOwner& owner) const {
  // Only the new open's mask is widened; entries are judged by the mask they were registered with.
  uint32_t widened = widen_generic(access);
  bool shares_delete = (share & SMB_SHARE_DELETE) != 0;
  if (deletes(widened) && unnamed_stream) {
    // Opening the file itself for deletion: every stream's opens count.
    for (auto it = first_key_of_file(vfs, node);
         it != opens_.end() && it->first.vfs == vfs && it->first.node == node; ++it) {
      bool on_unnamed = it->first.stream.empty();
      for (const SmbOpenEntry& entry : it->second.entries) {
        if (entry.owner == owner) continue;
        if (has_data_access(entry.access) && !(entry.share & SMB_SHARE_DELETE)) return true;
        // Needed beside the line above for the reverse direction: an existing DELETE open that
        // shares everything (0x7) passes that test, but still conflicts with a new open sharing
        // only read and write (0x3).
        if (on_unnamed && deletes(entry.access) && !shares_delete) return true;
      }
    }
    return false;
  }
  // Reached by opens without DELETE and by those of a named stream. One that shares delete, or
  // touches no data, cannot conflict from here on.
  if (shares_delete || !has_data_access(widened)) return false;
  // Refusing to share delete: an open holding DELETE on the file itself
  // is in the way.
  auto it = opens_.find(SmbOpenKey{vfs, node, {}});
  if (it == opens_.end()) return false;
  for (const SmbOpenEntry& entry : it->second.entries) {
    if (!(entry.owner == owner) && deletes(entry.access)) return true;
  }
  return false;
}

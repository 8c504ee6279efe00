// The work of the cache manager's ticks and of the cache-file close:
// rescan, peek, inode changes and transfer changes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/inode.h"
#include "abstract/types/machine_id.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/file_io/cache_file_events.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_cache_iterator.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/cache/cache_manager_internal.h"
#include "vemrafs/cache/cache_state_update.h"
#include "vemrafs/cache/inode_relations.h"
#include "vemrafs/global.h"

namespace cache_manager_internal {

namespace {

using External = CacheStateUpdate::External;

// The mask of the rescan's listing: committed blobs and this machine's
// drafts (other machines' drafts are never listed).
constexpr uint8_t RESCAN_MASK =
    FileIOCacheIterator::COMMITTED | FileIOCacheIterator::INBOUND | FileIOCacheIterator::OUTBOUND;

class ListingDelegate final : public FileIOCacheIterator::Delegate {
 public:
  explicit ListingDelegate(std::vector<BlobId>* out) : out_(out) {}
  bool visit(const BlobId& blob_id, bool /*data_elsewhere*/) override {
    out_->push_back(blob_id);
    return true;
  }

 private:
  std::vector<BlobId>* out_;
};

// A read-only transaction of global::db, aborted when it goes.
class ReadTxn {
 public:
  ReadTxn() : txn(DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY)) { ++counters.transactions; }
  ~ReadTxn() { DriveDB::txn_abort(&txn); }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  DriveDB::Txn txn;
};

// Bytes present on disk by the header: none for an external file (its
// data lives elsewhere), else the present pages, at most the size.
uint64_t estimate_on_disk(uint64_t size, uint64_t present_pages, bool external) {
  if (external) return 0;
  return std::min(size, present_pages * CacheManager::PAGE_SIZE);
}

// The figures of one meta header, as both peek passes record them.
struct PeekedHeader {
  uint64_t size = 0;
  uint64_t present_pages = 0;
  int64_t last_access = 0;
  BlobId parent = BLOB_NONE;
  bool external = false;
};

// bytes_allocated: the data file's allocated size, or false to record the
// estimate instead.
void record_peek(CacheStateUpdate* update, const BlobId& blob, const PeekedHeader& header, bool allocated_known,
                 uint64_t allocated) {
  const uint64_t estimate = estimate_on_disk(header.size, header.present_pages, header.external);
  update->cache_file_peeked(blob, header.last_access, header.size, estimate, header.parent,
                            header.external ? External::YES : External::NO);
  update->cache_file_peeked_actual(blob, allocated_known ? allocated : estimate);
}

// Every found cache file that is open in memory, from its mapped header,
// under the global cache-file lock.
void peek_open_files(CacheStateUpdate* update) {
  FileIOLock lock = FileIO::acquire();
  for (const auto& [blob, info] : CacheManager::state->cache_files) {
    if (!info->found) continue;
    CacheFileRef ref;
    if (FileIO::open_if_already_open(lock, blob, &ref) != FileIOResult::SUCCESS) continue;
    PeekedHeader header;
    FileIO::peek_meta_data(ref, &header.size, nullptr, &header.present_pages, &header.last_access, &header.parent,
                           &header.external, nullptr);
    uint64_t allocated = 0;
    const bool allocated_known = FileIO::bytes_on_disk(ref, &allocated);
    // Peeking a parent may add its entry; the map keeps this iterator.
    record_peek(update, blob, header, allocated_known, allocated);
    FileIO::unref(&ref, lock);
  }
  FileIO::release(&lock);
}

// The other found cache files whose header was not read for the
// interval (only_unread: those never read), from disk. An unreadable
// header is tried again one interval later.
void peek_files_on_disk(CacheStateUpdate* update, int64_t now, bool only_unread) {
  const int64_t interval = CacheManager::delays.peek_disk_interval_ms;
  for (const auto& [blob, info] : CacheManager::state->cache_files) {
    if (!info->found) continue;
    if (only_unread ? info->peeked_at != 0
                    : now - info->peeked_at < interval && now - info->peeked_actual_at < interval) {
      continue;
    }
    PeekedHeader header;
    if (!FileIO::peek_meta_data(blob, &header.size, nullptr, &header.present_pages, &header.last_access,
                                &header.parent, &header.external, nullptr)) {
      std::printf("warning: failed to peek\n");
      std::fflush(stdout);
      ++counters.peek_failure_warnings;
      // Only the times change: the entry keeps what it knew.
      info->peeked_at = now;
      info->peeked_actual_at = now;
      continue;
    }
    uint64_t allocated = 0;
    const bool allocated_known = FileIO::bytes_on_disk(blob, &allocated);
    record_peek(update, blob, header, allocated_known, allocated);
  }
}

// The items a tick handles under one read view. LMDB reuses no page that
// a writer frees while a view older than that write lasts, so a view held
// over thousands of items (the inos of an rm -rf, the files a first
// rescan finds) let the database grow with every write meanwhile.
constexpr size_t SLICE = 256;

// Closes one slice's batch: pins and statistics now, the sweep only after
// the last slice, when any slice recorded something (one batch over all
// slices would have swept then). True after the last slice.
bool finish_slice(CacheStateUpdate* update, bool last, bool* recorded) {
  if (!update->pin_dirty.empty() || !update->stats_dirty.empty()) *recorded = true;
  update->done(CacheStateUpdate::Cleanup::NO);
  if (last && *recorded) update->cleanup_tree();
  return last;
}

// What the ino-change tick remembers of a held inode before it changes it.
struct HeldINode {
  uint8_t type;
  uint64_t parent_ino;
  std::vector<char> name;
  BlobId blob_id;
};

bool same_name(const std::vector<char>& held, ConstArray<char> current) {
  return held.size() == current.size && (current.size == 0 || std::memcmp(held.data(), current.data, current.size) == 0);
}

// The root ino of the inode's drive; 0 when the drive is missing.
uint64_t drive_root_ino(DriveDB::Txn txn, uint32_t drive) {
  DriveDB::DriveNumbers numbers;
  return DriveDB::lookup_drive_numbers(txn, drive, &numbers) ? numbers.root_ino : 0;
}

// The blobs of the held files at and below ino.
void collect_held_blobs(const CacheState* state, uint64_t ino, std::vector<BlobId>* out) {
  std::vector<uint64_t> stack{ino};
  while (!stack.empty()) {
    auto held = state->inodes.find(stack.back());
    stack.pop_back();
    if (held == state->inodes.end()) continue;
    const INodeInfo* info = held->second.get();
    if (!BlobId::equal(info->blob_id, BLOB_NONE)) out->push_back(info->blob_id);
    ConstArray<uint64_t> children = info->children.get();
    stack.insert(stack.end(), children.begin(), children.end());
  }
}

// Brings one held inode up to date with the database; true when the
// state changed. The blobs of an inode that left its tree, and of the
// held files below it, go to unlinked.
bool update_held_inode(DriveDB::Txn txn, const IModelDelegate& delegate, CacheStateUpdate* update, uint64_t ino,
                       const INodeInfo* info, std::vector<BlobId>* unlinked) {
  HeldINode held{info->type, info->parent_ino, {}, info->blob_id};
  ConstArray<char> held_name = info->name.get();
  held.name.assign(held_name.begin(), held_name.end());

  Allocator copies;
  const INode* inode = DriveDB::lookup_inode(txn, ino, &copies);
  if (inode == nullptr) return false;
  uint64_t parent = 0;
  ConstArray<char> name;
  if (derive_parent_ino(delegate, ino, &parent, &name) != ModelResult::SUCCESS) return false;
  if (parent == 0 && ino != drive_root_ino(txn, inode->drive)) {
    collect_held_blobs(CacheManager::state, ino, unlinked);
    update->inode_unlinked(ino);
    return true;
  }
  bool changed = false;
  // A drive's root has no parent to move to.
  if (parent != 0 && (parent != held.parent_ino || !same_name(held.name, name))) {
    update->inode_renamed(ino, parent, name);
    changed = true;
  }
  if (held.type == Object::TYPE_FILE_NODE) {
    DeriveAttributes attributes{};
    if (derive_attributes(delegate, ino, &attributes, Attr::ALL) == ModelResult::SUCCESS &&
        !BlobId::equal(attributes.file_blob_id, held.blob_id)) {
      update->inode_blob_changed(ino, attributes.file_blob_id);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

void rescan() {
  std::vector<BlobId> listed;
  ListingDelegate listing(&listed);
  FileIOCacheIterator::iterate(RESCAN_MASK, &listing);
  std::sort(listed.begin(), listed.end(), BlobId::Compare{});

  // Merge the two sorted sequences.
  std::vector<BlobId> found;
  std::vector<BlobId> lost;
  const CacheState::CacheFileMap& files = CacheManager::state->cache_files;
  auto entry = files.begin();
  for (const BlobId& blob : listed) {
    while (entry != files.end() && BlobId::Compare{}(entry->first, blob)) {
      if (entry->second->found) lost.push_back(entry->first);
      ++entry;
    }
    if (entry != files.end() && BlobId::equal(entry->first, blob)) {
      if (!entry->second->found) found.push_back(blob);
      ++entry;
    } else {
      found.push_back(blob);
    }
  }
  for (; entry != files.end(); ++entry) {
    if (entry->second->found) lost.push_back(entry->first);
  }
  if (found.empty() && lost.empty()) return;

  // The found files are entered a slice at a time, each slice under a
  // read view of its own (see SLICE); the sweep comes once, at the end.
  bool recorded = false;
  size_t next = 0;
  while (true) {
    ReadTxn read;
    DriveDBDelegate delegate(read.txn);
    BlobRelations relations(delegate);
    CacheStateUpdate update(CacheManager::state, delegate);
    ++counters.batches;
    if (next == 0) {
      for (const BlobId& blob : lost) update.cache_file_lost(blob);
    }
    const size_t end = std::min(found.size(), next + SLICE);
    for (size_t i = next; i < end; ++i) update.cache_file_found(relations, found[i]);
    // A draft of this machine is often found while it uploads: the
    // transfers-change tick that saw its transfer start skipped it, and the
    // next one may come only when the upload ends. It takes its transfer now.
    for (size_t i = next; i < end; ++i) {
      const BlobId& blob = found[i];
      if (CacheManager::state->own_drafts.count(blob) == 0) continue;
      auto entry = files.find(blob);
      auto transfer = global::transfers.find(blob);
      if (entry == files.end() || transfer == global::transfers.end()) continue;
      update.transfer_change(blob, entry->second.get(), transfer->second.get());
    }
    next = end;
    if (finish_slice(&update, next == found.size(), &recorded)) return;
  }
}

void peek() {
  const int64_t now = cache_state_clock();
  // Peeks never consult the model: a delegate without a transaction.
  DriveDBDelegate delegate(DriveDB::Txn{});
  CacheStateUpdate update(CacheManager::state, delegate);
  ++counters.batches;
  peek_open_files(&update);
  peek_files_on_disk(&update, now, false);
  update.done(CacheStateUpdate::Cleanup::YES);
}

void peek_unread() {
  const auto& files = CacheManager::state->cache_files;
  if (std::none_of(files.begin(), files.end(), [](const auto& entry) {
        return entry.second->found && entry.second->peeked_at == 0;
      })) {
    return;
  }
  DriveDBDelegate delegate(DriveDB::Txn{});
  CacheStateUpdate update(CacheManager::state, delegate);
  ++counters.batches;
  peek_files_on_disk(&update, cache_state_clock(), true);
  update.done(CacheStateUpdate::Cleanup::YES);
}

void handle_changed_inos() {
  ++counters.ino_change_ticks;
  CacheState* state = CacheManager::state;
  bool changed = false;
  bool recorded = false;
  std::vector<uint64_t> newly_pinned;
  std::vector<BlobId> unlinked;
  // The queue is handled a slice at a time, each under a read view of its
  // own (see SLICE); the inodes newly below a pin are entered after the
  // last slice, as one batch over the whole queue would.
  while (true) {
    ReadTxn read;
    DriveDBDelegate delegate(read.txn);
    Allocator allocator;
    INodeRelations relations(delegate, &allocator, state->pins.array.get());
    CacheStateUpdate update(state, delegate);
    ++counters.batches;
    for (size_t looked = 0; looked < SLICE && !CacheManager::changed_inos_queue.empty(); ++looked) {
      const uint64_t ino = CacheManager::changed_inos_queue.pop_front();
      auto held = state->inodes.find(ino);
      if (held != state->inodes.end()) {
        if (update_held_inode(read.txn, delegate, &update, ino, held->second.get(), &unlinked)) changed = true;
      } else if (relations.is_descendant(ino)) {
        newly_pinned.push_back(ino);
      }
    }
    const bool last = CacheManager::changed_inos_queue.empty();
    if (last) {
      CacheManager::unlinked_blobs.insert(unlinked.begin(), unlinked.end());
      for (uint64_t ino : newly_pinned) update.inode_pinned(ino);
    }
    // Without a change the batches are dropped: done would find nothing to do.
    if (last && newly_pinned.empty() && !changed) return;
    if (finish_slice(&update, last, &recorded)) break;
  }
  CacheManager::pin_check_timer_set_immediate();
}

// Looks only at the own drafts whose transfer may have changed since the
// last tick: those the transfer set noted (stored, erased, a chunk
// uploaded) and those that joined own_drafts meanwhile; every one when the
// set was cleared or the state is new.
void handle_transfers_change() {
  ++counters.transfers_change_ticks;
  CacheState* state = CacheManager::state;
  std::vector<BlobId> noted;
  bool cleared = false;
  global::transfers.take_notes(TransferMap::CACHE_FILES, &noted, &cleared);
  const bool all = cleared || state->all_own_drafts_due;
  state->all_own_drafts_due = false;
  std::set<BlobId, BlobId::Compare> due;
  due.swap(state->own_drafts_due);
  if (!all) due.insert(noted.begin(), noted.end());
  ReadTxn read;
  DriveDBDelegate delegate(read.txn);
  CacheStateUpdate update(state, delegate);
  ++counters.batches;
  // A draft of this machine whose upload starts before a rescan has found
  // its cache file is entered now: its file shows the upload from the start
  // (an upload shorter than the rescan's period would never show). Found,
  // it joins the own drafts looked at below.
  std::vector<BlobId> unseen;
  auto note_unseen = [&](const BlobId& blob) {
    if (!BlobId::is_draft(blob) || !MachineId::equal(blob.hash, global::machine_id)) return;
    auto entry = state->cache_files.find(blob);
    if (entry != state->cache_files.end() && entry->second->found) return;
    if (global::transfers.find(blob) == global::transfers.end()) return;
    uint64_t size = 0;
    if (FileIO::peek_meta_data(blob, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      unseen.push_back(blob);
    }
  };
  if (all) {
    for (const auto& [blob, transfer] : global::transfers) note_unseen(blob);
  } else {
    for (const BlobId& blob : due) note_unseen(blob);
  }
  if (!unseen.empty()) {
    BlobRelations relations(delegate);
    for (const BlobId& blob : unseen) update.cache_file_found(relations, blob);
    // The ones just entered are looked at in this tick.
    for (const BlobId& blob : unseen) state->own_drafts_due.erase(blob);
  }
  for (const BlobId& blob : all ? state->own_drafts : due) {
    if (!all && state->own_drafts.count(blob) == 0) continue;
    auto entry = state->cache_files.find(blob);
    if (entry == state->cache_files.end()) continue;
    ++counters.own_drafts_looked_at;
    auto transfer = global::transfers.find(blob);
    update.transfer_change(blob, entry->second.get(),
                           transfer == global::transfers.end() ? nullptr : transfer->second.get());
  }
  update.done(CacheStateUpdate::Cleanup::NO);
}

}  // namespace cache_manager_internal

// ---- Header reports without a transaction ---------------------------------------

void CacheManager::on_cache_file_close(const CacheFileCloseEvent& event) {
  DriveDBDelegate delegate(DriveDB::Txn{});
  CacheStateUpdate update(state, delegate);
  ++cache_manager_internal::counters.batches;
  const uint64_t estimate = std::min(event.size, uint64_t{event.present_pages} * PAGE_SIZE);
  update.cache_file_peeked(event.blob_id, event.last_access, event.size, estimate, event.parent_blob_id,
                           CacheStateUpdate::External::UNKNOWN);
  update.done(CacheStateUpdate::Cleanup::NO);
  // The last reference of an unlinked file is gone: it can go now.
  if (unlinked_blobs.count(event.blob_id) != 0) free_unlinked_blobs();
}

void CacheManager::free_left_tree_files(const std::vector<BlobId>& blobs) {
  if (!running()) return;
  std::vector<BlobId> unknown;
  for (const BlobId& blob : blobs) {
    auto entry = state->cache_files.find(blob);
    if ((entry == state->cache_files.end() || !entry->second->found) &&
        FileIO::peek_meta_data(blob, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      unknown.push_back(blob);
    }
  }
  if (!unknown.empty()) {
    cache_manager_internal::ReadTxn read;
    DriveDBDelegate delegate(read.txn);
    BlobRelations relations(delegate);
    CacheStateUpdate update(state, delegate);
    ++cache_manager_internal::counters.batches;
    for (const BlobId& blob : unknown) update.cache_file_found(relations, blob);
    update.done(CacheStateUpdate::Cleanup::NO);
  }
  unlinked_blobs.insert(blobs.begin(), blobs.end());
  free_unlinked_blobs();
}

void CacheManager::cache_file_report(const BlobId& blob, int64_t last_access, uint64_t estimated_bytes_on_disk) {
  VEMRAFS_ASSERT_MSG(BlobId::is_committed(blob), "BlobId::is_committed(blob_id)");
  DriveDBDelegate delegate(DriveDB::Txn{});
  CacheStateUpdate update(state, delegate);
  ++cache_manager_internal::counters.batches;
  update.cache_file_peeked(blob, last_access, BlobId::get_file_size(blob), estimated_bytes_on_disk, BLOB_NONE,
                           CacheStateUpdate::External::UNKNOWN);
  update.done(CacheStateUpdate::Cleanup::NO);
}

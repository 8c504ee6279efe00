/*
 * Applies single events, such as a rename, a cache file found or lost, or transfer progress, to
 * the in-memory CacheState. Each operation changes both ends of a link together: parent_ino with
 * children, blob_id with ino_refs, and a cache file's parent with its children. Inodes the state
 * lacks are read from the model through the delegate, together with their ancestors. Sums and
 * inherited pins are not brought up to date at once; the operations queue the inos concerned, and
 * done, called last, works through the pins, then the statistics, then the optional sweep.
 */
#include "vemrafs/cache/cache_state_update.h"

#include <memory>

#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/machine_id.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> update_logger = create_logger("cache_state");

}  // namespace

int64_t cache_state_clock_default() { return timestamp_now(); }

// Counts the finished chunks by their real length, as the last one may be short. With chunks of
// length C and a file of 2.5 C, chunks 0 and 2 done give C + 0.5 C = 1.5 C.
uint64_t transfer_bytes_uploaded(const BlobTransferState* transfer) {
  ConstArray<ChunkState> states = transfer->chunk_states.get();
  uint64_t size = transfer->file_size;
  uint64_t uploaded = 0;
  for (uint64_t i = 0; i < states.size; ++i) {
    if (states[i] != ChunkState::UPLOAD_DONE) continue;
    uint64_t start = i * BlobDraft::CHUNK_SIZE;
    // A chunk at or past the end holds no bytes of the file; without this test the unsigned size -
    // start below would wrap around.
    if (start >= size) continue;
    uint64_t end = start + BlobDraft::CHUNK_SIZE;
    uploaded += (end < size ? end : size) - start;
  }
  return uploaded;
}

CacheStateUpdate::CacheStateUpdate(CacheState* cache_state, const IModelDelegate& delegate)
    : cache_state(cache_state), delegate(delegate) {}

// ---- Helpers ----------------------------------------------------------------

INodeInfo* CacheStateUpdate::find_inode(uint64_t ino) const {
  // Null when the state does not hold the inode. Storing a rebuilt record into its box may move
  // it, so look it up again after a change of its children.
  auto it = cache_state->inodes.find(ino);
  return it == cache_state->inodes.end() ? nullptr : it->second.get();
}

CacheFileInfo* CacheStateUpdate::find_cache_file(const BlobId& blob) const {
  auto it = cache_state->cache_files.find(blob);
  return it == cache_state->cache_files.end() ? nullptr : it->second.get();
}

// The blob must not have an entry yet: emplace would keep the old one, and the pointer returned
// would not be the map's. The size comes from the blob id until a peek supplies another.
CacheFileInfo* CacheStateUpdate::create_cache_file(const BlobId& blob) {
  auto info = std::make_unique<CacheFileInfo>();
  info->size = BlobId::get_file_size(blob);
  CacheFileInfo* created = info.get();
  cache_state->cache_files.emplace(blob, std::move(info));
  return created;
}

// A blob that an inode shows gets an entry even when its file is not on disk, so that the link has
// two ends. BLOB_NONE gets none.
void CacheStateUpdate::add_ino_ref(const BlobId& blob, uint64_t ino) {
  if (CacheFileInfo* info = find_cache_file(blob)) {
    info->ino_refs.set(ino);
  } else if (!BlobId::equal(blob, BLOB_NONE)) {
    create_cache_file(blob)->ino_refs.set(ino);
  }
}

// The entry stays even when its last user goes; cleanup_tree decides whether it is dropped.
void CacheStateUpdate::remove_ino_ref(const BlobId& blob, uint64_t ino) {
  if (CacheFileInfo* info = find_cache_file(blob)) info->ino_refs.remove(ino);
}

void CacheStateUpdate::mark_stats_dirty_of_ino_refs(const CacheFileInfo* info) {
  for (uint64_t ino : info->ino_refs) mark_stats_dirty(ino);
}

// The children are part of the record, so a change of the list builds the record anew in scratch
// space and stores it back into the box.
void CacheStateUpdate::rebuild_children(Box<INodeInfo>* box, uint64_t ino, bool add) {
  AllocatorFixed<RECORD_SCRATCH_BYTES> allocator;
  INodeInfoBuilder builder(&allocator, box->get());
  if (add) {
    builder.children().set(ino);
  } else {
    builder.children().remove(ino);
  }
  box->store(builder.finish());
}

// ---- Scheduling -------------------------------------------------------------

void CacheStateUpdate::mark_stats_dirty(uint64_t ino) {
  while (ino != 0) {
    // An ino already entered has been climbed from before, so the walk can end. The test is for
    // presence, not for the flag's value, which also keeps a child from being recorded twice in
    // marked_children.
    if (stats_dirty.has(ino)) return;
    stats_dirty.set(ino, true);
    auto it = cache_state->inodes.find(ino);
    if (it == cache_state->inodes.end()) return;
    const INodeInfo* info = it->second.get();
    // Keeps the child's sums as they were before the batch, so that recompute_marked_stats can
    // replace its share without visiting the siblings: in a directory summing 100, a child going
    // from 10 to 14 gives 100 - 10 + 14 = 104.
    if (info->parent_ino != 0) marked_children[info->parent_ino].push_back({ino, info->stats});
    ino = info->parent_ino;
  }
}

// Queues the ino alone. Its pin state is read when done drains the queue, so of several changes in
// a batch the last one counts.
void CacheStateUpdate::mark_pin_state_dirty(uint64_t ino) { pin_dirty.push_back(ino); }

// ---- Inodes -----------------------------------------------------------------

bool CacheStateUpdate::create_inode(uint64_t ino, uint64_t* parent_out) {
  VEMRAFS_ASSERT_MSG(this->cache_state->inodes.find(ino) == this->cache_state->inodes.end(),
                     "this->cache_state->inodes.find(ino) == this->cache_state->inodes.end()");
  // The model is asked and its answers are tested before the state is touched, so a false result
  // leaves the state as it was.
  uint64_t parent = 0;
  ConstArray<char> name;
  if (derive_parent_ino(delegate, ino, &parent, &name) != ModelResult::SUCCESS) return false;
  DeriveAttributes attributes{};
  if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) return false;
  uint64_t root = delegate.root_ino(attributes.drive_number);
  // Parent 0 on anything but the root: the inode left its drive's tree.
  if (root == 0 || (parent == 0 && ino != root)) return false;

  AllocatorFixed<RECORD_SCRATCH_BYTES> allocator;
  INodeInfoBuilder builder(&allocator);
  INodeInfo* fixed = builder.info();
  fixed->type = attributes.type;
  fixed->drive = attributes.drive_number;
  fixed->blob_id = attributes.file_blob_id;
  fixed->parent_ino = parent;
  fixed->pin_state = PinState::NOT_PINNED;
  builder.set_name(name);
  INodeInfo* record = builder.finish();
  cache_state->inodes.emplace(ino, Box<INodeInfo>::create(record));

  // Completes the link from the blob's side and creates the cache file entry if needed. The link
  // from the parent's children is left to the caller, as the parent may not be entered yet.
  add_ino_ref(record->blob_id, ino);
  if (parent_out) *parent_out = parent;
  return true;
}

// Enters ino first, then its ancestors by recursion, and links them on the way back. For file 9 in
// 5 in a known directory 1: 9 and 5 are created, 1 is found, then 5 joins the children of 1 and 9
// those of 5. An inode already present counts as having its chain, so the climb ends there.
bool CacheStateUpdate::create_inode_and_parents(uint64_t ino) {
  if (cache_state->inodes.find(ino) != cache_state->inodes.end()) return true;
  uint64_t parent = 0;
  if (!create_inode(ino, &parent)) return false;
  if (parent == 0) {
    auto it = cache_state->inodes.find(ino);
    // The first root entered for a drive stays.
    cache_state->roots.emplace(it->second->drive, ino);
    return true;
  }
  if (create_inode_and_parents(parent)) {
    add_inode_to_parent(parent, ino);
    return true;
  }

  // The parent chain cannot be entered: take the inode out again.
  auto it = cache_state->inodes.find(ino);
  VEMRAFS_ASSERT_MSG(it != this->cache_state->inodes.end(), "it != this->cache_state->inodes.end()");
  const BlobId blob = it->second->blob_id;
  if (CacheFileInfo* info = find_cache_file(blob)) {
    AllocatorFixed<128> text;
    update_logger->warn("cleaned up dangling ino_ref: ino {} from blob:{} (parent {} creation failed)", ino,
                 BlobId::to_string_short(&text, blob).data, parent);
    // create_inode made this reference. Left in place, it would name an inode that is erased next,
    // which check 9 rejects.
    info->ino_refs.remove(ino);
  }
  cache_state->inodes.erase(it);
  return false;
}

void CacheStateUpdate::add_inode_to_parent(uint64_t parent_ino, uint64_t ino) {
  VEMRAFS_ASSERT_MSG(parent_ino != 0, "parent_ino != 0");
  auto it = cache_state->inodes.find(parent_ino);
  VEMRAFS_ASSERT_MSG(it != this->cache_state->inodes.end(), "it != this->cache_state->inodes.end()");
  rebuild_children(&it->second, ino, true);
  // Makes recompute_marked_stats sum this directory whole, since the recorded differences cover a
  // fixed set of children only.
  children_changed.insert(parent_ino);
}

void CacheStateUpdate::remove_inode_from_parent(uint64_t parent_ino, uint64_t ino) {
  VEMRAFS_ASSERT_MSG(parent_ino != 0, "parent_ino != 0");
  auto it = cache_state->inodes.find(parent_ino);
  // A missing parent is normal here: inode_unlinked erases a directory before it goes through its
  // children.
  if (it == cache_state->inodes.end()) return;
  rebuild_children(&it->second, ino, false);
  children_changed.insert(parent_ino);
}

// The sweep's variant: it shortens the list inside the record instead of rebuilding it. A parent
// of 0 or one already swept away is skipped, but a parent that exists must list the child.
void CacheStateUpdate::remove_inode_child_from_parent(uint64_t parent_ino, uint64_t ino) {
  auto it = cache_state->inodes.find(parent_ino);
  if (it == cache_state->inodes.end()) return;
  children_changed.insert(parent_ino);
  INodeInfo* parent = it->second.get();
  Array<uint64_t> children = parent->children.get();
  for (uint64_t i = 0; i < children.size; ++i) {
    if (children[i] != ino) continue;
    children.erase(&children[i]);
    // The array is a local view, so its new length has to be written back into the record.
    parent->children.size = static_cast<uint32_t>(children.size);
    return;
  }
  VEMRAFS_ASSERT_MSG(0, "0");
}

void CacheStateUpdate::remove_cache_file_child_from_parent(const BlobId& parent_blob_id,
                                                           const BlobId& child_blob_id) {
  if (BlobId::equal(parent_blob_id, BLOB_NONE)) return;
  CacheFileInfo* info = find_cache_file(parent_blob_id);
  // The sweep may have erased the parent's entry earlier in the same pass.
  if (!info) return;
  VEMRAFS_ASSERT_MSG(info->children.has(child_blob_id), "info->children.has(child_blob_id)");
  info->children.remove(child_blob_id);
}

void CacheStateUpdate::inode_blob_changed(uint64_t ino, const BlobId& blob) {
  auto it = cache_state->inodes.find(ino);
  if (it == cache_state->inodes.end()) return;
  INodeInfo* info = it->second.get();
  // Removing comes before adding so that an inode set to the blob it already shows keeps its
  // reference.
  remove_ino_ref(info->blob_id, ino);
  add_ino_ref(blob, ino);
  info->blob_id = blob;
  mark_stats_dirty(ino);
}

void CacheStateUpdate::inode_unlinked(uint64_t ino) {
  auto it = cache_state->inodes.find(ino);
  if (it == cache_state->inodes.end()) return;
  // Takes the record out of the map but keeps it alive to the end of the call, because its
  // children and blob are still needed after the erase.
  Box<INodeInfo> box = std::move(it->second);
  cache_state->inodes.erase(it);
  const INodeInfo* info = box.get();
  // A drive's root has parent 0 and may not be unlinked this way.
  VEMRAFS_ASSERT_MSG(info->parent_ino != 0, "info->parent_ino != 0");
  remove_inode_from_parent(info->parent_ino, ino);
  mark_stats_dirty(info->parent_ino);
  // Takes the subtree along. Each child finds its parent already gone and so rebuilds no list,
  // which spares a large directory one rebuild per child.
  for (uint64_t child : info->children) inode_unlinked(child);
  remove_ino_ref(info->blob_id, ino);
}

void CacheStateUpdate::inode_renamed(uint64_t ino, uint64_t new_parent, ConstArray<char> name) {
  auto it = cache_state->inodes.find(ino);
  if (it == cache_state->inodes.end()) return;
  uint64_t old_parent = it->second->parent_ino;
  PinState pin_state = it->second->pin_state;
  // A rename within the same directory changes the name alone: no links, sums or pins.
  if (new_parent != old_parent) {
    if (old_parent != 0) {
      remove_inode_from_parent(old_parent, ino);
      mark_stats_dirty(old_parent);
    }
    // The caller took new_parent from the model in the same transaction.
    VEMRAFS_ASSERT_MSG(new_parent != 0 && create_inode_and_parents(new_parent), "0");
    add_inode_to_parent(new_parent, ino);
    mark_stats_dirty(new_parent);
    // An explicit pin moves with the inode; an inherited state follows the new parent. An
    // INHERITED file moved into an unpinned directory becomes NOT_PINNED, and an unpinned one
    // moved below a pin becomes INHERITED.
    if (pin_state != PinState::PINNED) {
      PinState parent_state = cache_state->inodes.find(new_parent)->second->pin_state;
      PinState new_state = parent_state != PinState::NOT_PINNED ? PinState::INHERITED : PinState::NOT_PINNED;
      if (new_state != pin_state) {
        pin_state = new_state;
        // Queued before the record holds the new state, which is enough, as the queue is read in
        // done, after the store below.
        mark_pin_state_dirty(ino);
      }
    }
  }
  // Built last: entering the new parent's chain may have touched nothing
  // of this record, but reading it afterwards keeps that an invariant of
  // the model rather than of this function.
  AllocatorFixed<RECORD_SCRATCH_BYTES> allocator;
  INodeInfoBuilder builder(&allocator, it->second.get());
  builder.info()->parent_ino = new_parent;
  builder.info()->pin_state = pin_state;
  builder.set_name(name);
  it->second.store(builder.finish());
}

// ---- Cache files ------------------------------------------------------------

void CacheStateUpdate::drop_ino_refs_not_showing_blob(const BlobId& blob, CacheFileInfo* info) {
  uint64_t i = 0;
  // The list is filtered before any inode is entered, since an ino that shows another blob would
  // break the mutual link that check 10 tests. After an erase i stays: with 4, 7, 9 and 7 dropped
  // at position 1, 9 is next at position 1.
  while (i < info->ino_refs.size()) {
    uint64_t ino = info->ino_refs.array[i];
    DeriveAttributes attributes{};
    ModelResult result = derive_attributes(delegate, ino, &attributes, Attr::ALL);
    if (result == ModelResult::SUCCESS && BlobId::equal(attributes.file_blob_id, blob)) {
      ++i;
      continue;
    }
    AllocatorFixed<256> text;
    if (result != ModelResult::SUCCESS) {
      update_logger->warn("ino {} listed for blob:{} cannot be derived ({}); left out of the cache state", ino,
                   BlobId::to_string_short(&text, blob).data, model_result_to_string(result));
    } else {
      update_logger->warn("ino {} listed for blob:{} shows blob:{}; left out of the cache state", ino,
                   BlobId::to_string_short(&text, blob).data,
                   BlobId::to_string_short(&text, attributes.file_blob_id).data);
    }
    info->ino_refs.array.erase(i);
  }
}

void CacheStateUpdate::cache_file_found(const BlobRelations& relations, const BlobId& blob) {
  if (CacheFileInfo* existing = find_cache_file(blob)) {
    // The inodes showing it now have its bytes on disk: their statistics
    // change as they do when it is lost.
    if (!existing->found) mark_stats_dirty_of_ino_refs(existing);
    existing->found = 1;
    // cache_file_lost does not clear the time, so a file lost and found again keeps its first one.
    if (existing->found_at == 0) existing->found_at = cache_state_clock();
    return;
  }
  CacheFileInfo* info = create_cache_file(blob);
  info->found = 1;
  info->found_at = cache_state_clock();
  {
    Allocator scratch;
    ConstArray<uint64_t> inos = relations.all_ino_refs_for_blob(&scratch, blob);
    info->ino_refs.array.append(inos);  // ascending and unique
  }
  drop_ino_refs_not_showing_blob(blob, info);

  uint64_t i = 0;
  while (i < info->ino_refs.size()) {
    uint64_t ino = info->ino_refs.array[i];
    // Entering the inode sets its reference on this blob again, but the ino is already in the
    // list, so position i still fits.
    if (!create_inode_and_parents(ino)) {
      // The undo of create_inode_and_parents may have removed it already;
      // either way the same position holds the next ino now.
      info->ino_refs.remove(ino);
      continue;
    }
    auto it2 = cache_state->inodes.find(ino);
    VEMRAFS_ASSERT_MSG(it2 != this->cache_state->inodes.end(), "it2 != this->cache_state->inodes.end()");
    // An inode entered earlier with an older blob.
    if (!BlobId::equal(it2->second->blob_id, blob)) inode_blob_changed(ino, blob);
    mark_stats_dirty(ino);
    ++i;
  }

  // For a draft, the hash is compared with this machine's id, so drafts of other machines stay out
  // of both sets.
  if (BlobId::is_draft(blob) && MachineId::equal(blob.hash, global::machine_id)) {
    cache_state->own_drafts.insert(blob);
    cache_state->own_drafts_due.insert(blob);
  }
}

void CacheStateUpdate::cache_file_lost(const BlobId& blob) {
  CacheFileInfo* info = find_cache_file(blob);
  // A second loss in a row changes nothing.
  if (!info || !info->found) return;
  info->found = 0;
  mark_stats_dirty_of_ino_refs(info);
  if (!BlobId::equal(info->parent, BLOB_NONE)) {
    auto it2 = cache_state->cache_files.find(info->parent);
    VEMRAFS_ASSERT_MSG(it2 != this->cache_state->cache_files.end(), "it2 != this->cache_state->cache_files.end()");
    // The parent must stop listing the blob before the link is cleared below, or check 12 would
    // fail.
    it2->second->children.remove(blob);
  }
  // Puts the peeked figures back to those of a fresh entry. The users and the children stay, since
  // inodes can go on showing a blob that is not on disk.
  info->size = BlobId::get_file_size(blob);
  info->bytes_on_disk_estimate = 0;
  info->bytes_allocated = 0;
  info->parent = BLOB_NONE;
  info->external = 0;
}

namespace {

// Whether blob is parent or one of parent's ancestors in the state, so that
// making parent the blob's parent would close a cycle. The walk is bounded
// by the number of entries: a longer one is a cycle already.
bool closes_parent_cycle(const CacheState* cache_state, const BlobId& blob, const BlobId& parent) {
  BlobId at = parent;
  // A chain without a cycle through n entries takes at most n + 1 rounds, the last one meeting
  // BLOB_NONE: with B below A, the rounds see B, A and BLOB_NONE. The first round also catches a
  // blob named as its own parent.
  for (size_t steps = 0; steps <= cache_state->cache_files.size(); ++steps) {
    if (BlobId::equal(at, BLOB_NONE)) return false;
    if (BlobId::equal(at, blob)) return true;
    auto it = cache_state->cache_files.find(at);
    // A parent without an entry has no known ancestors, so nothing can lead back to the blob.
    if (it == cache_state->cache_files.end()) return false;
    at = it->second->parent;
  }
  return true;
}

}  // namespace

void CacheStateUpdate::cache_file_peeked(const BlobId& blob, int64_t last_access, uint64_t size,
                                         uint64_t bytes_on_disk_estimate, const BlobId& given_parent,
                                         External external) {
  CacheFileInfo* info = find_cache_file(blob);
  if (!info) return;
  // The parent comes from the file's meta header on disk: a damaged one
  // must not make the state's parent links loop.
  BlobId parent = given_parent;
  if (!BlobId::equal(parent, BLOB_NONE) && closes_parent_cycle(cache_state, blob, parent)) {
    // The set remembers the blobs already reported, so repeated peeks of one file log the error
    // once.
    if (cache_state->refused_parents.insert(blob).second) {
      AllocatorFixed<256> blob_text, parent_text;
      update_logger->error("cache file blob:{} names blob:{} as its parent, which would close a cycle; ignored",
                           to_string_view(BlobId::to_string_short(&blob_text, blob)),
                           to_string_view(BlobId::to_string_short(&parent_text, parent)));
    }
    // Only the link is refused; the other figures of the peek are still taken over.
    parent = BLOB_NONE;
  }
  // Every close of a file peeks its cache file, and one blob can be shown
  // by thousands of inodes (files of the same content): marking them all
  // on each close made every close cost as many steps. Only a change of
  // the figures the statistics sum, or of the parent the sweep follows,
  // needs them summed again.
  const bool external_changes = external != External::UNKNOWN && info->external != (external == External::YES ? 1 : 0);
  // Compared before the fields are overwritten below, since afterwards there would be no
  // difference left to see.
  if (size != info->size || bytes_on_disk_estimate != info->bytes_on_disk_estimate || external_changes ||
      !BlobId::equal(parent, info->parent)) {
    mark_stats_dirty_of_ino_refs(info);
  }
  if (!BlobId::equal(parent, info->parent)) {
    if (!BlobId::equal(info->parent, BLOB_NONE)) {
      auto it2 = cache_state->cache_files.find(info->parent);
      VEMRAFS_ASSERT_MSG(it2 != this->cache_state->cache_files.end(),
                         "it2 != this->cache_state->cache_files.end()");
      it2->second->children.remove(blob);
    }
    if (!BlobId::equal(parent, BLOB_NONE)) {
      CacheFileInfo* parent_info = find_cache_file(parent);
      // The parent's file may not have been found yet. It gets an entry all the same, so that the
      // link is mutual; info stays valid, as the map holds the entries by pointer.
      if (!parent_info) parent_info = create_cache_file(parent);
      parent_info->children.set(blob);
    }
  }
  // The times are written on each peek, even when no figure changed and no statistics were marked.
  info->peeked_at = cache_state_clock();
  info->last_access = last_access;
  info->size = size;
  info->bytes_on_disk_estimate = bytes_on_disk_estimate;
  info->parent = parent;
  // UNKNOWN leaves the earlier answer in place.
  if (external != External::UNKNOWN) info->external = external == External::YES ? 1 : 0;
}

void CacheStateUpdate::cache_file_peeked_actual(const BlobId& blob, uint64_t bytes_allocated) {
  CacheFileInfo* info = find_cache_file(blob);
  if (!info) return;
  if (bytes_allocated != info->bytes_allocated) mark_stats_dirty_of_ino_refs(info);
  info->peeked_actual_at = cache_state_clock();
  info->bytes_allocated = bytes_allocated;
}

// A transfer given means it is running; null means it has ended, which clears the flag and the
// progress.
void CacheStateUpdate::transfer_change(const BlobId& /*blob*/, CacheFileInfo* info,
                                       const BlobTransferState* transfer) {
  VEMRAFS_ASSERT_MSG(info != nullptr, "info != nullptr");
  if (transfer) {
    bool was_in_transfers = info->in_transfers != 0;
    info->in_transfers = 1;
    uint64_t uploaded = transfer_bytes_uploaded(transfer);
    if (uploaded != info->bytes_uploaded) {
      // The first call marks the users even at 0 bytes uploaded, because the file now counts as in
      // transfer. A later call with the same figure returns without marking.
      info->bytes_uploaded = uploaded;
    } else if (was_in_transfers) {
      return;
    }
  } else {
    if (!info->in_transfers) return;
    info->in_transfers = 0;
    info->bytes_uploaded = 0;
  }
  mark_stats_dirty_of_ino_refs(info);
}

// ---- done -------------------------------------------------------------------

void CacheStateUpdate::done(Cleanup cleanup) {
  // Read before the steps below, because propagate_pin_states empties pin_dirty. With nothing
  // recorded the sweep is skipped.
  bool recorded = !pin_dirty.empty() || !stats_dirty.empty();
  // Pins go first: they decide whether a file counts as pinned or cached, and their propagation
  // enters inodes and marks more statistics. The sweep comes last, as it keeps entries by their
  // final pin state.
  propagate_pin_states();
  recompute_dirty_stats();
  if (cleanup == Cleanup::YES && recorded) cleanup_tree();
}

void CacheStateUpdate::propagate_pin_states() {
  // Propagation may queue further inos; they are drained in the same loop.
  while (!pin_dirty.empty()) {
    uint64_t ino = pin_dirty.pop_front();
    INodeInfo* info = find_inode(ino);
    // The inode may have been unlinked after it was queued.
    if (!info) continue;
    if (info->pin_state != PinState::NOT_PINNED) {
      // The inode gets its own state again and everything entered below it INHERITED, except where
      // an explicit pin stands.
      add_pin_recursive(ino, info->pin_state);
    } else {
      remove_pin_recursive(ino, info);
    }
  }
}

void CacheStateUpdate::recompute_dirty_stats() {
  // recompute_stats only clears flags, so the entries stay where they are.
  for (uint64_t i = 0; i < stats_dirty.size(); ++i) {
    Pair<uint64_t, bool>& entry = stats_dirty.array[i];
    if (!entry.second) continue;
    entry.second = false;
    // The order of the entries does not matter. A directory reached before its child recomputes
    // the pending child itself and clears its flag; one reached later finds the child's new sums
    // and sets them against the recorded old ones.
    recompute_marked_stats(entry.first);
  }
}

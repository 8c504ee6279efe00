// CacheStateUpdate: the only writer of a CacheState. A batch is made on
// the caller's stack over a read-only transaction's model delegate, fed
// with observations (cache files found, lost or peeked; inodes that
// changed their blob, place or name or left their tree; pins that came or
// went; transfers that changed) and closed with done.
//
//   DriveDBDelegate delegate(txn);
//   CacheStateUpdate update(&state, delegate);
//   update.cache_file_found(relations, blob);
//   update.done(CacheStateUpdate::Cleanup::YES);
//
// Each operation changes the state at once and records in stats_dirty and
// pin_dirty what done must finish: done propagates pin states through the
// marked subtrees, recomputes the statistics of the marked inodes and, when
// asked and the batch recorded anything, sweeps out what nothing keeps.
// Statistics and pin states of touched inodes are correct again only after
// done. A batch that only peeks never consults the model.
//
// Broken invariants and violated preconditions are programming errors and
// stop the process through the assertion handler.
//
// Thread safety: main event loop only, one batch at a time.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "abstract/base/dynamic_array.h"
#include "abstract/base/queue.h"
#include "abstract/model/model_delegate.h"
#include "common/db/blob_relations.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/cache/cache_state.h"

// The wall clock of the state's times, in ms since the epoch; tests
// install their own.
int64_t cache_state_clock_default();
inline int64_t (*cache_state_clock)() = cache_state_clock_default;

// The bytes of a transfer's chunks that are UPLOAD_DONE: chunk i covers
// [i x 8 MiB, min((i + 1) x 8 MiB, file_size)).
uint64_t transfer_bytes_uploaded(const BlobTransferState* transfer);

class CacheStateUpdate {
 public:
  enum class Cleanup : uint8_t {
    YES = 0,  // sweep at the end of done when the batch changed anything
    NO = 1,   // never sweep
  };
  enum class External : uint8_t {
    YES = 0,      // the cache file is external
    NO = 1,       // it is not
    UNKNOWN = 2,  // leave the flag as it is
  };

  // Inline room of the two scratch structures, in bytes.
  static constexpr uint64_t STATS_DIRTY_INLINE_BYTES = 1024;
  static constexpr uint64_t PIN_DIRTY_INLINE_BYTES = 256;

  // REQUIRES: delegate's transaction stays open until the batch is done.
  CacheStateUpdate(CacheState* cache_state, const IModelDelegate& delegate);
  CacheStateUpdate(const CacheStateUpdate&) = delete;
  CacheStateUpdate& operator=(const CacheStateUpdate&) = delete;

  // ---- Cache files ----

  // The rescan found a cache file. A blob already held only becomes found
  // (found_at set when still 0). A new entry takes as ino_refs every inode
  // the relations list for the blob and enters each with its ancestors;
  // an inode that does not show the blob any more is left out with a
  // warning, one that cannot be entered is left out. This machine's new
  // draft joins own_drafts.
  void cache_file_found(const BlobRelations& relations, const BlobId& blob);
  // A found cache file is gone from disk: it becomes not found and its
  // disk figures, parent and external flag are reset. Nothing for a blob
  // not held or not found.
  void cache_file_lost(const BlobId& blob);
  // The meta header of a held cache file was read (or the file closed):
  // stores the figures and moves the blob under parent, creating the
  // parent's entry when missing. Nothing for a blob not held.
  void cache_file_peeked(const BlobId& blob, int64_t last_access, uint64_t size, uint64_t bytes_on_disk_estimate,
                         const BlobId& parent, External external);
  // The allocated size of a held cache file was read.
  void cache_file_peeked_actual(const BlobId& blob, uint64_t bytes_allocated);
  // The transfer set changed for blob: transfer is its entry, or null when
  // it has none. REQUIRES: info is blob's entry, not null (assertion).
  void transfer_change(const BlobId& blob, CacheFileInfo* info, const BlobTransferState* transfer);

  // ---- Inodes ----

  // The model gives a held file another blob (BLOB_NONE for none).
  void inode_blob_changed(uint64_t ino, const BlobId& blob);
  // The model gives a held inode another parent or name. REQUIRES:
  // new_parent is non-zero and can be entered when the parent changes.
  void inode_renamed(uint64_t ino, uint64_t new_parent, ConstArray<char> name);
  // A held inode no longer hangs in its drive's tree: it leaves the state
  // with its whole subtree. pins and roots are not touched. REQUIRES: not
  // a drive's root.
  void inode_unlinked(uint64_t ino);
  // Enters one inode, not linked into its parent. False when the model
  // cannot derive it or it no longer hangs in its drive's tree. REQUIRES:
  // ino not held.
  bool create_inode(uint64_t ino, uint64_t* parent_out);
  // Enters an inode with every missing ancestor; true when it is held.
  bool create_inode_and_parents(uint64_t ino);
  // REQUIRES: parent_ino non-zero and held.
  void add_inode_to_parent(uint64_t parent_ino, uint64_t ino);
  // REQUIRES: parent_ino non-zero. Nothing when the parent is not held.
  void remove_inode_from_parent(uint64_t parent_ino, uint64_t ino);
  // The same in place (the record keeps its length), for the sweep.
  // REQUIRES: a held parent lists ino.
  void remove_inode_child_from_parent(uint64_t parent_ino, uint64_t ino);
  // Unlinks a draft from its committed parent. REQUIRES: a held parent
  // lists child.
  void remove_cache_file_child_from_parent(const BlobId& parent_blob_id, const BlobId& child_blob_id);

  // ---- Pins ----

  // The database's pins gained ino: it enters the state with its
  // ancestors and becomes PINNED; done spreads INHERITED below it. Nothing
  // when it cannot be entered.
  void pin_added(uint64_t ino);
  // The database's pins lost ino. Below a pinned parent it stays pinned
  // as INHERITED (nothing queued, no statistics change); otherwise it
  // becomes NOT_PINNED and done clears its subtree. Nothing for an ino
  // not held (pins then keeps it) or not PINNED.
  void pin_removed(uint64_t ino);
  // An inode the state does not hold changed: when its nearest held
  // ancestor (found through the model) is pinned, that ancestor's subtree
  // is listed again by done, so the new inode enters INHERITED.
  void inode_pinned(uint64_t ino);
  // Gives ino (entered first when missing) the pin state, unless it is
  // PINNED, and a directory's whole listing INHERITED, entering every
  // entry the model lists. A child that cannot be entered is skipped; a
  // directory whose listing fails keeps its children and is not marked.
  // REQUIRES: pin_state is not NOT_PINNED.
  void add_pin_recursive(uint64_t ino, PinState pin_state);
  // Clears INHERITED states below info (ino's record), keeping explicitly
  // pinned inodes and their subtrees. REQUIRES: info's pin_state is
  // NOT_PINNED.
  void remove_pin_recursive(uint64_t ino, const INodeInfo* info);

  // ---- Scheduling for done ----

  // Schedules the statistics of ino and its ancestors; stops at the first
  // one already scheduled.
  void mark_stats_dirty(uint64_t ino);
  // Schedules pin propagation from ino.
  void mark_pin_state_dirty(uint64_t ino);

  // Recomputes ino's statistics from its cache file (a file) or from its
  // children (a directory), recomputing first the children still pending
  // in stats_dirty. The statistics block; a shared zero block for an ino
  // not held.
  const INodeStats* recompute_stats(uint64_t ino);

  // Drops every inode and cache file that is neither pinned, found nor in
  // transfer, nor an ancestor, user or parent cache file of one of those,
  // then the roots and own drafts left without entry; the kept ancestors
  // of dropped inodes sum their children again. A state that fails
  // assert_state_is_valid before stops the process; so does one that fails
  // it after, in builds without NDEBUG.
  void cleanup_tree();
  // Recomputes the statistics of ino and each of its ancestors from their
  // children's, bottom up.
  void resum_up_from(uint64_t ino);
  void cleanup_mark_inode_and_parents(uint64_t ino);
  void cleanup_mark_cache_file_and_parents(BlobId blob);

  // Closes the batch: pin propagation, statistics, then the sweep when
  // cleanup is YES and the batch recorded anything. Call once.
  void done(Cleanup cleanup);

  CacheState* cache_state;
  const IModelDelegate& delegate;
  // Inodes whose statistics done must recompute: true pending, false done.
  DynamicArrayMapFixed<uint64_t, bool, InoCompare, STATS_DIRTY_INLINE_BYTES / sizeof(Pair<uint64_t, bool>)>
      stats_dirty;
  // Inodes whose pin state done must propagate; duplicates allowed.
  QueueFixed<uint64_t, PIN_DIRTY_INLINE_BYTES / sizeof(Queue<uint64_t>::Node)> pin_dirty;
  // Each marked inode under its parent, with its statistics when it was
  // first marked: a directory whose children stayed the same takes in only
  // what its marked children changed. Summing every child again cost a
  // folder of thousands of files as many steps on each of its files'
  // closes.
  struct MarkedChild {
    uint64_t ino;
    INodeStats before;
  };
  std::unordered_map<uint64_t, std::vector<MarkedChild>> marked_children;
  // Directories whose children were added or removed in this batch: they
  // are summed whole.
  std::unordered_set<uint64_t> children_changed;
  // Children visited by whole sums in this batch (a test's measure).
  uint64_t children_summed = 0;

 private:
  // Scratch room for building one inode record; larger records spill to
  // the heap of the same allocator.
  static constexpr uint64_t RECORD_SCRATCH_BYTES = 4096;

  // The entry of blob, or null.
  CacheFileInfo* find_cache_file(const BlobId& blob) const;
  // A new entry for blob, not found, sized from its id.
  CacheFileInfo* create_cache_file(const BlobId& blob);
  // Adds ino to blob's ino_refs, creating the entry unless blob is
  // BLOB_NONE.
  void add_ino_ref(const BlobId& blob, uint64_t ino);
  void remove_ino_ref(const BlobId& blob, uint64_t ino);
  void mark_stats_dirty_of_ino_refs(const CacheFileInfo* info);
  // Drops from info's ino_refs the inodes the model no longer shows with
  // blob (a file removed from its tree keeps its reference rows until the
  // database cleanup).
  void drop_ino_refs_not_showing_blob(const BlobId& blob, CacheFileInfo* info);
  // Rebuilds the record in its box with ino added to or removed from its
  // children.
  static void rebuild_children(Box<INodeInfo>* box, uint64_t ino, bool add);
  // The inode's record, or null.
  INodeInfo* find_inode(uint64_t ino) const;

  // The steps of done.
  void propagate_pin_states();
  void recompute_dirty_stats();
  // The statistics of a marked inode: a directory none of whose children
  // came or went adds what its marked children changed to its old sum;
  // anything else is recomputed whole.
  const INodeStats* recompute_marked_stats(uint64_t ino);
};

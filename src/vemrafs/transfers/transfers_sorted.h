// The order in which the upload pipeline visits transfers, and its cursor
// over their chunks.
//
// Transfers sort by the class of their chunk count (fewer than 2, exactly
// 2, 3 to 10, 11 to 20, 21 to 50, more than 50), then by drive number, then
// by path bytes (a proper prefix first): small files go first, then files
// by drive and path. The sorted list is kept, not rebuilt: it catches up
// from the notes of global::transfers (transfer_map.h), moving only the
// transfers stored or erased since it last looked, so that a quiet set
// costs nothing to bring up to date. A transfer stored FINISHED, or whose
// draft was found frozen or finished, is left out of the list until its
// record is stored again: its chunks are all on the server and its bytes
// no longer change, so no pass has anything to do with it, and a pass
// costs in proportion to the transfers still under way rather than to
// every one the set holds (finished transfers stay in the set until the
// commits naming them are on the server). So is a draft waiting for its
// freeze (a few seconds' worth of small files while many are written),
// until the freeze fixes it or its queue gives it back.
//
// A pipeline pass holds a ChunksPassScope: one walk over the list (the
// census, taken when first needed) tells each finder of the pass where the
// first chunk of its state is, and lists the transfers waiting for a retry
// and those whose chunks are all uploaded.
//
// Thread safety: main event loop only, like global::transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "abstract/types/blob_id.h"
#include "common/types/blob_transfer_state.h"

// One transfer of the kept list: a copy of its sort key (the record may
// move or go; the key stays for finding the entry again) and the record.
struct SortedTransfer {
  int chunk_class;
  uint32_t drive_number;
  std::string path;
  BlobId blob_id;  // makes the order total
  mutable BlobTransferState* state;

  struct Less {
    bool operator()(const SortedTransfer& a, const SortedTransfer& b) const;
  };
};
using SortedTransfers = std::set<SortedTransfer, SortedTransfer::Less>;

// The chunk-count class of the order above, 0 to 5.
int transfer_chunk_count_class(uint64_t chunk_count);
// The order above (not stable; equal records have no defined order).
bool transfer_sorts_before(const BlobTransferState* a, const BlobTransferState* b);
// Forgets the kept list: the next use sorts the whole set again (fixed
// drafts included, until they are found fixed again).
void invalidate_transfers_sorted();
// The transfers the passes walk, in the kept order, brought up to date
// first (for tests and status readers).
std::vector<const BlobTransferState*> transfers_in_sorted_order();

// Remembers that the draft of this transfer is frozen or finished: the
// passes leave it out (no chunk of it is handed out, it is no retry or
// freezing candidate) until the transfer is stored or erased.
void transfers_sorted_mark_fixed(const BlobId& blob_id);
// The same for a draft waiting for its freeze, whose chunks are all on the
// server: left out until it is stored or erased, or taken back.
void transfers_sorted_set_aside(const BlobId& blob_id);
// Puts a transfer set aside (or marked fixed) back among those the passes
// walk, when the set still holds it; nothing when it is there already.
void transfers_sorted_take_back(const BlobId& blob_id);

// The census of one pipeline pass. While one is alive, new ChunksIterators
// start at the first transfer with a chunk in their state. Not nested.
class ChunksPassScope {
 public:
  ChunksPassScope();
  ~ChunksPassScope();
  ChunksPassScope(const ChunksPassScope&) = delete;
  ChunksPassScope& operator=(const ChunksPassScope&) = delete;

  // A chunk of blob_id has just moved to state during the pass: iterators
  // made from now on must not start past it.
  static void note_ready(ChunkState state, const BlobId& blob_id);
  // Chunks of any transfers moved during the pass (stored results): the
  // census is taken again at its next use.
  static void retake();
  // The transfers with a chunk UPLOAD_FAILED, and the local linked transfers
  // (not finished, not parked) whose chunks are all UPLOAD_DONE and whose
  // draft was not found fixed, each in the kept order, as of the census.
  // Without an active scope, a fresh walk.
  static std::vector<BlobId> retry_candidates();
  static std::vector<BlobId> freeze_candidates();

 private:
  bool owner_ = false;  // false for a scope opened inside another
};

// A cursor over the sorted transfers and their chunks.
class ChunksIterator {
 public:
  // Brings the sorted list up to date; the cursor starts at the first
  // transfer (within a pass, at the first one with a chunk in the state
  // asked of find_next).
  ChunksIterator();

  // The next chunk in state wanted of a local, linked transfer that is
  // neither parked (ERR_CACHE_FILE) nor FINISHED; with a priority above 2
  // only a chunk that a peer asked for (none asked: false at once, with no
  // walk). False when none is left. Transfers stored or erased meanwhile
  // are followed: the cursor goes on from where it was in the order.
  bool find_next(ChunkState wanted, uint8_t priority, BlobTransferState** transfer, int* chunk_index);
  // Leaves the rest of the current transfer out.
  void skip_transfer();

 private:
  // Makes current_ valid again after the kept list changed: the first
  // entry not before the remembered key.
  void follow();

  bool started_ = false;
  uint64_t kept_version_ = 0;  // the kept list's version current_ belongs to
  SortedTransfers::const_iterator current_;
  SortedTransfer key_{};  // copy of the current entry's key (state unused)
  bool has_key_ = false;
  bool skipped_ = false;    // the entry of key_ is done with
  bool exhausted_ = false;  // find_next ran out
  uint32_t next_chunk_ = 0;
};

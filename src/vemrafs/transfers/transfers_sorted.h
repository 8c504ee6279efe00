// The order in which the upload pipeline visits transfers, and its cursor
// over their chunks.
//
// Transfers sort by the class of their chunk count (fewer than 2, exactly
// 2, 3 to 10, 11 to 20, 21 to 50, more than 50), then by drive number, then
// by path bytes (a proper prefix first): small files go first, then files
// by drive and path. The sorted list of record pointers is built once and
// reused until the set's size changes or a listed blob leaves the set;
// each new ChunksIterator refreshes the pointers, since records move when
// they are rebuilt.
//
// Thread safety: main event loop only, like global::transfers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/types/blob_transfer_state.h"

// The chunk-count class of the order above, 0 to 5.
int transfer_chunk_count_class(uint64_t chunk_count);
// The order above (not stable; equal records have no defined order).
bool transfer_sorts_before(const BlobTransferState* a, const BlobTransferState* b);
// Rebuilds the sorted list from global::transfers.
void invalidate_transfers_sorted();

// A cursor over the sorted transfers and their chunks.
class ChunksIterator {
 public:
  // Refreshes the sorted list (see above) and starts at the first chunk of
  // the first transfer.
  ChunksIterator();

  // The next chunk in state wanted of a local, linked transfer that is
  // neither parked (ERR_CACHE_FILE) nor FINISHED; with a priority above 2
  // only a chunk that a peer asked for. False when none is left.
  bool find_next(ChunkState wanted, uint8_t priority, BlobTransferState** transfer, int* chunk_index);
  // Leaves the rest of the current transfer out.
  void skip_transfer();

 private:
  size_t position_ = 0;
  uint32_t next_chunk_ = 0;
};

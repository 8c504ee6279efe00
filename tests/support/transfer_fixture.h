// Transfers for tests that need a transfer without running the transfer
// engine: records built with BlobTransferState::build and put into
// global::transfers, each change announced with TRANSFERS_CHANGE and the
// transfers manager's origin, as the engine does.
//
// Thread safety: the test thread, as the main loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_draft.h"
#include "common/event_emitter.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/global.h"

namespace transfer_fixture {

inline void announce() {
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
}

// Puts (or replaces) the transfer of a local draft: NOT_OPEN, local,
// linked, one chunk state per 8 MiB chunk of file_size, all `state`.
inline void put_local_transfer(const BlobId& blob_id, uint32_t drive_number, const std::string& path,
                               uint64_t file_size, ChunkState state = ChunkState::READY_TO_HASH) {
  Allocator allocator;
  std::vector<ChunkState> chunks(BlobDraft::num_chunks(file_size), state);
  BlobTransferState* record =
      BlobTransferState::build(&allocator, blob_id, drive_number, BlobTransferState::NOT_OPEN, true, false,
                               {chunks.size(), chunks.data()}, str(path), nullptr, file_size);
  global::transfers.store(record);
  announce();
}

// Rebuilds the blob's transfer with other chunk states and size, keeping
// everything else. REQUIRES: the blob has a transfer.
inline void set_chunk_states(const BlobId& blob_id, const std::vector<ChunkState>& states, uint64_t file_size) {
  const BlobTransferState* old = global::transfers.at(blob_id).get();
  Allocator allocator;
  BlobTransferState* record = BlobTransferState::build(
      &allocator, blob_id, old->drive_number, old->status, old->is_local != 0, old->is_unlinked != 0,
      {states.size(), states.data()}, old->path.get(), old->fingerprint.get(), file_size);
  record->time_finished = old->time_finished;
  record->time_open_sent = old->time_open_sent;
  record->time_update_sent = old->time_update_sent;
  record->hash_failures = old->hash_failures;
  global::transfers.store(record);
  announce();
}

}  // namespace transfer_fixture

#include "vemrafs/transfers/transfers_manager.h"

#include "abstract/base/allocator.h"
#include "abstract/types/blob_draft.h"
#include "common/event_emitter.h"
#include "vemrafs/global.h"

namespace {

std::vector<TransfersManager::QueuedChunkUpload>& queued_uploads() {
  static std::vector<TransfersManager::QueuedChunkUpload> queue;
  return queue;
}

}  // namespace

void TransfersManager::announce_change() {
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
}

void TransfersManager::queue_peer_chunk_request(const BlobId& blob_id, int chunk_index) {
  queued_uploads().push_back({blob_id, chunk_index});
  announce_change();
}

void TransfersManager::create_local_transfer(const BlobId& blob_id, uint32_t drive_number, ConstArray<char> path,
                                             const BlobFingerprint* fingerprint, uint64_t file_size) {
  Allocator allocator;
  std::vector<ChunkState> chunks(BlobDraft::num_chunks(file_size), ChunkState::DIRTY);
  BlobTransferState* state =
      BlobTransferState::build(&allocator, blob_id, drive_number, BlobTransferState::NOT_OPEN, true, false,
                               {chunks.size(), chunks.data()}, path, fingerprint, file_size);
  global::transfers[blob_id].store(state);
  announce_change();
}

bool TransfersManager::set_chunk_states(const BlobId& blob_id, ConstArray<ChunkState> chunk_states,
                                        uint64_t file_size) {
  auto it = global::transfers.find(blob_id);
  if (it == global::transfers.end() || it->second == nullptr) return false;
  const BlobTransferState* old = it->second.get();
  Allocator allocator;
  BlobTransferState* state = BlobTransferState::build(
      &allocator, blob_id, old->drive_number, old->status, old->is_local != 0, old->is_unlinked != 0, chunk_states,
      old->path.get(), old->fingerprint.get(), file_size);
  state->time_finished = old->time_finished;
  state->time_open_sent = old->time_open_sent;
  state->time_update_sent = old->time_update_sent;
  state->hash_failures = old->hash_failures;
  it->second.store(state);
  announce_change();
  return true;
}

void TransfersManager::remove_finished_transfers() {
  bool removed = false;
  for (auto it = global::transfers.begin(); it != global::transfers.end();) {
    if (it->second != nullptr && it->second->status == BlobTransferState::FINISHED) {
      it = global::transfers.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) announce_change();
}

const std::vector<TransfersManager::QueuedChunkUpload>& TransfersManager::queued_chunk_uploads() {
  return queued_uploads();
}

void TransfersManager::clear_queued_chunk_uploads() { queued_uploads().clear(); }

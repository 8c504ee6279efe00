#include "vemrafs/transfers/transfers_sorted.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "abstract/base/assert.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace {

std::vector<BlobTransferState*> transfers_sorted_states;
std::vector<BlobId> transfers_sorted_ids;

// Brings the sorted list up to date: rebuilt when the set's size differs,
// otherwise every pointer looked up again by its id (rebuilt when an id
// has left the set).
void get_transfers_sorted() {
  if (global::transfers.size() != transfers_sorted_ids.size()) invalidate_transfers_sorted();
  VEMRAFS_ASSERT_MSG(transfers_sorted_ids.size() == transfers_sorted_states.size(),
                     "transfers_sorted_ids.size() == transfers_sorted_states.size()");
  for (size_t i = 0; i < transfers_sorted_ids.size(); i++) {
    auto it = global::transfers.find(transfers_sorted_ids[i]);
    if (it == global::transfers.end()) {
      invalidate_transfers_sorted();
      return;
    }
    transfers_sorted_states[i] = it->second.get();
  }
}

}  // namespace

int transfer_chunk_count_class(uint64_t chunk_count) {
  if (chunk_count < 2) return 0;
  if (chunk_count == 2) return 1;
  if (chunk_count <= 10) return 2;
  if (chunk_count <= 20) return 3;
  if (chunk_count <= 50) return 4;
  return 5;
}

bool transfer_sorts_before(const BlobTransferState* a, const BlobTransferState* b) {
  const int class_a = transfer_chunk_count_class(a->chunk_states.size);
  const int class_b = transfer_chunk_count_class(b->chunk_states.size);
  if (class_a != class_b) return class_a < class_b;
  if (a->drive_number != b->drive_number) return a->drive_number < b->drive_number;
  const uint32_t length_a = a->path.size, length_b = b->path.size;
  const int order = length_a && length_b ? std::memcmp(a->path.begin(), b->path.begin(), std::min(length_a, length_b)) : 0;
  if (order != 0) return order < 0;
  return length_a < length_b;
}

void invalidate_transfers_sorted() {
  transfers_sorted_states.clear();
  for (auto& [id, box] : global::transfers) {
    if (box.get() != nullptr) transfers_sorted_states.push_back(box.get());
  }
  std::sort(transfers_sorted_states.begin(), transfers_sorted_states.end(), transfer_sorts_before);
  transfers_sorted_ids.clear();
  for (const BlobTransferState* state : transfers_sorted_states) transfers_sorted_ids.push_back(state->blob_id);
}

ChunksIterator::ChunksIterator() { get_transfers_sorted(); }

bool ChunksIterator::find_next(ChunkState wanted, uint8_t priority, BlobTransferState** transfer, int* chunk_index) {
  while (position_ < transfers_sorted_states.size()) {
    BlobTransferState* state = transfers_sorted_states[position_];
    const bool skipped = !state->is_local || state->is_unlinked || state->status == BlobTransferState::ERR_CACHE_FILE ||
                         state->status == BlobTransferState::FINISHED;
    if (skipped || next_chunk_ >= state->chunk_states.size) {
      skip_transfer();
      continue;
    }
    const uint32_t index = next_chunk_++;
    if (state->chunk_states[index] != wanted) continue;
    if (priority > 2 && !TransfersManager::is_peer_requested(state->blob_id, static_cast<int>(index))) continue;
    *transfer = state;
    *chunk_index = static_cast<int>(index);
    return true;
  }
  return false;
}

void ChunksIterator::skip_transfer() {
  position_++;
  next_chunk_ = 0;
}

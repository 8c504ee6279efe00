/*
 * Condenses full blob transfer records into per-drive totals and checks such summaries when they
 * arrive as bytes. The constructor allocates an empty record. set_transfers then groups the
 * transfers by drive, adds up what each still has to upload through bytes_left and is_finished,
 * and appends the totals to the record.
 */
#include "common/types/basic_network_state.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/types/status_record.h"
#include "common/types/status_record_builder.h"

namespace {

// The size of a chunk of a draft blob.
constexpr uint64_t CHUNK_BYTES = 8 * 1024 * 1024;

}  // namespace

bool BasicTransferState::is_valid(const BasicTransferState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state);
}

bool BasicNetworkState::is_valid(const BasicNetworkState* state, ConstArray<unsigned char> buffer) {
  // The fixed part has to pass first: the transfers reference is itself read from it.
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_pointer_array(buffer, state->transfers);
}

BasicNetworkStateBuilder::BasicNetworkStateBuilder(Allocator* allocator)
    : allocator_(allocator),
      record_(static_cast<BasicNetworkState*>(allocator->alloc_zeroed(sizeof(BasicNetworkState)))) {
  record_->record_size = sizeof(BasicNetworkState);
}

uint64_t BasicNetworkStateBuilder::bytes_left(const BlobTransferState* transfer) {
  // A finished draft is on the server whole; its record, kept under the
  // committed blob's id, need not mark its chunks uploaded.
  if (is_finished(transfer)) return 0;
  const uint64_t size = transfer->file_size;
  uint64_t uploaded = 0;
  ConstArray<ChunkState> chunks = transfer->chunk_states.get();
  for (uint64_t i = 0; i < chunks.size; ++i) {
    if (chunks.data[i] != ChunkState::UPLOAD_DONE) continue;
    const uint64_t start = i * CHUNK_BYTES;
    // Only the part of a chunk inside the blob counts. With a 20 MiB file and only chunk 2 done,
    // start is 16 MiB and 4 MiB count, leaving 16 MiB. The start < size test keeps the unsigned
    // subtraction from wrapping.
    if (start < size) uploaded += std::min(size - start, CHUNK_BYTES);
  }
  return size >= uploaded ? size - uploaded : 0;
}

void BasicNetworkStateBuilder::set_transfers(ConstArray<const BlobTransferState*> transfers) {
  // The map yields drives in ascending order, and a drive's first lookup creates a zeroed state,
  // so the counters start at 0.
  std::map<uint32_t, BasicTransferState> per_drive;
  for (const BlobTransferState* transfer : transfers) {
    BasicTransferState& state = per_drive[transfer->drive_number];
    state.record_size = sizeof(BasicTransferState);
    state.drive_number = transfer->drive_number;
    // A REPLACING transfer still counts as a blob left here, though it adds no chunks or bytes
    // below.
    if (transfer->status != BlobTransferState::FINISHED) ++state.blobs_left;
    for (ChunkState chunk : transfer->chunk_states.get()) {
      if (chunk != ChunkState::UPLOAD_DONE && !is_finished(transfer)) ++state.chunks_left;
    }
    state.bytes_left += bytes_left(transfer);
  }
  std::vector<const BasicTransferState*> states;
  states.reserve(per_drive.size());
  // These pointers lead into the map's nodes, so per_drive must outlive the call below.
  for (const auto& [drive, state] : per_drive) states.push_back(&state);
  status_record::set_pointer_array(allocator_, &record_, &BasicNetworkState::transfers,
                                   ConstArray<const BasicTransferState*>{states.size(), states.data()});
}

/*
 * Builds a blob's transfer record as one block that can be stored or sent as bytes, and checks
 * received ones. build fills the fixed part first, then appends the variable parts one by one,
 * pointing each reference at its copy.
 */
#include "common/types/blob_transfer_state.h"

#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/types/record_builder.h"
#include "common/types/status_record.h"

namespace {

// Embedded records start at 4-byte boundaries, as in every other record.
constexpr uint64_t FINGERPRINT_ALIGNMENT = 4;

}  // namespace

BlobTransferState* BlobTransferState::build(Allocator* allocator, const BlobId& blob_id, uint32_t drive_number,
                                            Status status, bool is_local, bool is_unlinked,
                                            ConstArray<ChunkState> chunk_states, ConstArray<char> path,
                                            const BlobFingerprint* fingerprint, uint64_t file_size) {
  auto* state = static_cast<BlobTransferState*>(allocator->alloc(FIXED_SIZE));
  VEMRAFS_ASSERT(state);
  // Clears the fields that build has no argument for, and leaves the fingerprint reference at 0
  // when none is given.
  std::memset(static_cast<void*>(state), 0, FIXED_SIZE);
  state->size = FIXED_SIZE;
  state->blob_id = blob_id;
  state->drive_number = drive_number;
  state->status = status;
  state->is_unlinked = is_unlinked ? 1 : 0;
  state->is_local = is_local ? 1 : 0;
  state->file_size = file_size;

  // Each append may move the record, so the reference is set right after
  // its own append, from the current address.
  Array<ChunkState> chunks = copy_array_into(allocator, &state, chunk_states, 1);
  state->chunk_states.set(chunks);
  Array<char> path_copy = copy_array_into(allocator, &state, path, 1);
  state->path.set(path_copy);
  if (fingerprint != nullptr) {
    // The path can end at any byte, hence the alignment: 3 chunk states and a 6-byte path end at
    // 137, so the fingerprint starts at 140.
    void* copy = copy_into(allocator, &state, fingerprint, BlobFingerprint::size_of(fingerprint), FINGERPRINT_ALIGNMENT);
    state->fingerprint.set(static_cast<const BlobFingerprint*>(copy));
  }
  // The appends update state through its address, so this is the record's final location.
  return state;
}

bool BlobTransferState::is_valid(const BlobTransferState* state, ConstArray<unsigned char> buffer) {
  // Checked in this order because chunk_states may only be read once the fixed part is known to
  // lie in the buffer.
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_array(buffer, state->chunk_states);
}

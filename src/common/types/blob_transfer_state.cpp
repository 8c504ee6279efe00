#include "common/types/blob_transfer_state.h"

#include "common/types/status_record.h"

bool BlobTransferState::is_valid(const BlobTransferState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_array(buffer, state->chunk_states);
}

#include "common/types/basic_network_state.h"

#include "common/types/status_record.h"

bool BasicTransferState::is_valid(const BasicTransferState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state);
}

bool BasicNetworkState::is_valid(const BasicNetworkState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_pointer_array(buffer, state->transfers);
}

#include "common/types/network_state.h"

#include "common/types/status_record.h"

bool NetworkState::is_valid(const NetworkState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_pointer_array(buffer, state->drive_connections) &&
         status_record::check_pointer_array(buffer, state->transfers);
}

#include "common/types/mount_state.h"

#include "common/types/status_record.h"

bool MountState::is_valid(const MountState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_array(buffer, state->handles) &&
         status_record::check_array(buffer, state->watchers);
}

bool MountStates::is_valid(const MountStates* states, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, states) &&
         status_record::check_pointer_array(buffer, states->states);
}

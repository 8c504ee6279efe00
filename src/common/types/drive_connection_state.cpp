/*
 * Checks that a received drive connection record lies in its buffer, testing the size before the
 * two texts it describes.
 */
#include "common/types/drive_connection_state.h"

#include "common/types/status_record.h"

bool DriveConnectionState::is_valid(const DriveConnectionState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_array(buffer, state->remote_uri) &&
         status_record::check_array(buffer, state->error_message);
}

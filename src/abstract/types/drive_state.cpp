/*
 * Looks up one keyed attribute in a stored drive record, and checks a received record's bounds in
 * order: fixed part, then declared size, then the remote_uri text.
 */
#include "abstract/types/drive_state.h"

#include "abstract/types/record_validator.h"

ConstArray<unsigned char> DriveState::get_attribute(const DriveState* state, uint16_t key) {
  ConstArray<Attribute> attributes = state->attributes.get();
  uint64_t low = 0, high = attributes.size;
  // Ends at the first key not below the wanted one: with keys 1, 3, 5 and key 3, low and high meet
  // at index 1.
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (attributes[mid].key < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == attributes.size || attributes[low].key != key) return {};
  return attributes[low].value.get();
}

bool DriveState::is_valid(const DriveState* state, ConstArray<unsigned char> buffer) {
  if (!check_bounds_fixed(buffer, state)) return false;
  if (!check_bounds_dynamic(buffer, state)) return false;
  return check_bounds_array(buffer, state->remote_uri);
}

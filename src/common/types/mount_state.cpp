/*
 * Checks mount status records and assembles them in two stages. A MountState grows in place, path
 * first and arrays last; finished states are then copied into one MountStates. Handles and read
 * streams wait in side arrays until finish, so they can be added in any order.
 */
#include "common/types/mount_state.h"

#include "abstract/base/assert.h"
#include "abstract/types/record_builder.h"
#include "common/types/status_record.h"
#include "common/types/status_record_builder.h"

bool MountState::is_valid(const MountState* state, ConstArray<unsigned char> buffer) {
  // The size check must come first: the array fields may be read only once the fixed part is known
  // to be in the buffer.
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_array(buffer, state->mount_path) &&
         status_record::check_array(buffer, state->handles) &&
         status_record::check_array(buffer, state->watchers);
}

bool MountStates::is_valid(const MountStates* states, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, states) &&
         status_record::check_pointer_array(buffer, states->states);
}

MountStateBuilder::MountStateBuilder(Allocator* allocator)
    : allocator_(allocator),
      state_(static_cast<MountState*>(allocator->alloc_zeroed(sizeof(MountState)))),
      handles_(allocator),
      read_streams_(allocator) {
  state_->record_size = sizeof(MountState);
}

void MountStateBuilder::set_mount_path(ConstArray<char> path) {
  // A size still equal to the fixed part shows that no bytes were appended, so the path starts at
  // byte 56.
  VEMRAFS_ASSERT(state_->record_size == sizeof(MountState));
  Array<char> copy = copy_array_into(allocator_, &state_, path, 1);
  state_->mount_path.set(copy);
}

// The side arrays are not cleared, so a second call would append their elements again.
const MountState* MountStateBuilder::finish() {
  // An append may move the record: each field is set only after its append
  // has returned (the field's address is taken from the moved record).
  Array<MountStateHandle> handles = copy_array_into(allocator_, &state_, ConstArray<MountStateHandle>(handles_), 8);
  // Alignment 8 suits the 64-bit fields: after a 5-byte path ending at byte 61, one handle fills
  // bytes 64 to 87 and the streams start at 88.
  state_->handles.set(handles);
  state_->watchers.set(ConstArray<MountStateWatcher>{});
  Array<MountStateReadStream> streams =
      copy_array_into(allocator_, &state_, ConstArray<MountStateReadStream>(read_streams_), 8);
  state_->read_streams.set(streams);
  return state_;
}

MountStatesBuilder::MountStatesBuilder(Allocator* allocator)
    : allocator_(allocator), record_(static_cast<MountStates*>(allocator->alloc_zeroed(sizeof(MountStates)))) {
  record_->record_size = sizeof(MountStates);
}

void MountStatesBuilder::set_states(ConstArray<const MountState*> states) {
  status_record::set_pointer_array(allocator_, &record_, &MountStates::states, states);
}

// MountState and MountStates: the records of the mount status answer
// ("status:mount"), one MountState per mount, listed by a MountStates.
//
// Only the parts a reader must bound before trusting the record are laid
// out here; the mount subsystem owns the remaining fields and the builder,
// and fills in the reserved ranges (status, drive, root inode, path at 24,
// items at 48) without moving what is below.
//
// MountState (56-byte fixed part, little-endian):
//   0   u32                           record size
//   32  RelArray<MountStateHandle>    open handles, 24-byte elements
//   40  RelArray<MountStateWatcher>   watchers, 16-byte elements
// MountStates (12-byte fixed part):
//   0   u32                           record size
//   4   RelArray<RelPointer<MountState>>  one element per mount
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

// One open handle of a mount as listed in its state; laid out by the mount
// subsystem.
struct MountStateHandle {
  uint8_t bytes[24];
};
static_assert(sizeof(MountStateHandle) == 24);

// One watcher of a mount as listed in its state; laid out by the mount
// subsystem.
struct MountStateWatcher {
  uint8_t bytes[16];
};
static_assert(sizeof(MountStateWatcher) == 16);

struct MountState {
  uint32_t record_size;
  uint8_t reserved_4[28];
  RelArray<MountStateHandle> handles;
  RelArray<MountStateWatcher> watchers;
  uint8_t reserved_48[8];

  static uint32_t size_of(const MountState* state) { return state->record_size; }

  // The fixed part and declared size lie in the buffer, and so do the
  // handle and watcher arrays. The path at 24 and the items at 48 are not
  // checked here.
  static bool is_valid(const MountState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MountState) == 56);

struct MountStates {
  uint32_t record_size;
  RelArray<RelPointer<MountState>> states;

  static uint32_t size_of(const MountStates* states) { return states->record_size; }

  // The fixed part, declared size and pointer table lie in the buffer, and
  // every element names a MountState that passes MountState::is_valid. A
  // null element fails.
  static bool is_valid(const MountStates* states, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MountStates) == 12);

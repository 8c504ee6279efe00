// DriveConnectionState: the status record of one drive connection, built by
// the drive connection when asked for its state and listed in the network
// status (NetworkState).
//
// Only the parts a reader must bound are laid out here; the drive
// connection owns the remaining fields (status, drive number) and the
// builder.
//
// Layout (28-byte fixed part, little-endian):
//   0   u32             record size
//   12  RelArray<char>  remote URI bytes, no terminator
//   20  RelArray<char>  error message bytes, no terminator
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct DriveConnectionState {
  uint32_t record_size;
  uint8_t reserved_4[8];
  RelArray<char> remote_uri;
  RelArray<char> error_message;

  static uint32_t size_of(const DriveConnectionState* state) { return state->record_size; }

  // The fixed part, the declared size and both texts lie in the buffer.
  static bool is_valid(const DriveConnectionState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(DriveConnectionState) == 28);

// DriveConnectionState: the status record of one drive connection, built by
// the drive connection when asked for its state and listed in the network
// status (NetworkState).
//
// The drive connection owns the builder (DriveConnection::fetch_state).
//
// Layout (28-byte fixed part, little-endian):
//   0   u32             record size
//   4   u8              status (Status below); bytes 5-7 zero
//   8   u32             drive number
//   12  RelArray<char>  remote URI bytes, no terminator
//   20  RelArray<char>  error message bytes, no terminator
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct DriveConnectionState {
  // The status of a drive connection. The numbers travel in events and
  // status records and are fixed; 9 and 10 are never used.
  enum Status : uint8_t {
    INITIAL = 0,
    PENDING_AUTH = 1,
    CONNECTING = 2,
    DISCONNECTING = 3,
    HANDSHAKE = 4,
    IDLE = 5,
    PULLING = 6,
    PUSHING = 7,
    CONNECTION_TEMP_LOST = 8,
    ERROR_NETWORK = 11,
    ERROR_AUTH = 12,
    ERROR_FATAL = 13,
  };

  uint32_t record_size;
  Status status;
  uint8_t reserved_5[3];
  uint32_t drive_number;
  RelArray<char> remote_uri;
  RelArray<char> error_message;

  static uint32_t size_of(const DriveConnectionState* state) { return state->record_size; }

  // The fixed part, the declared size and both texts lie in the buffer.
  static bool is_valid(const DriveConnectionState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(DriveConnectionState) == 28);

// NetworkState: the network status answer, listing the state of every drive
// connection and every blob transfer.
//
// Only the parts a reader must bound are laid out here; the daemon's status
// code owns the remaining fields and the builder.
//
// Layout (44-byte fixed part, little-endian):
//   0   u32                                        record size
//   4   RelArray<RelPointer<DriveConnectionState>> drive connections
//   12  RelArray<RelPointer<BlobTransferState>>    transfers
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"
#include "common/types/blob_transfer_state.h"
#include "common/types/drive_connection_state.h"

struct NetworkState {
  uint32_t record_size;
  RelArray<RelPointer<DriveConnectionState>> drive_connections;
  RelArray<RelPointer<BlobTransferState>> transfers;
  uint8_t reserved_20[24];

  static uint32_t size_of(const NetworkState* state) { return state->record_size; }

  // The fixed part and declared size lie in the buffer; every drive
  // connection state passes DriveConnectionState::is_valid, then every
  // transfer passes BlobTransferState::is_valid. Null elements fail. The
  // fields from 20 on are not checked here.
  static bool is_valid(const NetworkState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(NetworkState) == 44);

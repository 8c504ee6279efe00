// BasicNetworkState and BasicTransferState: the short network status, one
// small fixed-size record per transfer, for callers that poll often and do
// not need the full NetworkState.
//
// Only the parts a reader must bound are laid out here; the daemon's status
// code owns the remaining fields and the builder.
//
// BasicTransferState (24-byte fixed part, little-endian):
//   0   u32   record size
// BasicNetworkState (12-byte fixed part):
//   0   u32                                      record size
//   4   RelArray<RelPointer<BasicTransferState>> transfers
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct BasicTransferState {
  uint32_t record_size;
  uint8_t reserved_4[20];

  static uint32_t size_of(const BasicTransferState* state) { return state->record_size; }

  // The fixed part and the declared size lie in the buffer.
  static bool is_valid(const BasicTransferState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BasicTransferState) == 24);

struct BasicNetworkState {
  uint32_t record_size;
  RelArray<RelPointer<BasicTransferState>> transfers;

  static uint32_t size_of(const BasicNetworkState* state) { return state->record_size; }

  // The fixed part and declared size lie in the buffer, and every element
  // names a BasicTransferState that passes its check. Null elements fail.
  static bool is_valid(const BasicNetworkState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BasicNetworkState) == 12);

// BlobTransferState: the transfer record kept for each local blob draft
// that is being written and uploaded; listed by the network status and read
// by the desktop addon.
//
// Only the parts a reader must bound are laid out here; the blob sync owns
// the remaining fields (blob id, drive, status, times, name, fingerprint,
// size) and the builder, and fills in the reserved ranges.
//
// Layout (128-byte fixed part, little-endian):
//   0   u32                record size
//   56  RelArray<uint8_t>  chunk states, one byte per chunk
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct BlobTransferState {
  uint32_t record_size;
  uint8_t reserved_4[52];
  RelArray<uint8_t> chunk_states;
  uint8_t reserved_64[64];

  static uint32_t size_of(const BlobTransferState* state) { return state->record_size; }

  // The fixed part, the declared size and the chunk states lie in the
  // buffer. Its other references are not checked here.
  static bool is_valid(const BlobTransferState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BlobTransferState) == 128);

// ChunkState: where one 8 MiB chunk of a local draft is on its way to blob
// storage. One byte per chunk in BlobTransferState records; the values are
// shared with the status records and the desktop addon, so they never
// change.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>

enum class ChunkState : uint8_t {
  DIRTY = 0,
  READY_TO_HASH = 1,
  HASHING = 2,
  READY_TO_PRESIGN = 3,
  PRESIGNING = 4,
  READY_TO_UPLOAD = 5,
  UPLOADING = 6,
  UPLOAD_DONE = 7,
  UPLOAD_FAILED = 8,
  FETCHING_FOR_UPLOAD = 9,
};
static_assert(sizeof(ChunkState) == 1);

// The payloads of the two events the cache store raises: CACHE_FILE_CHANGE
// (254), which tells the transfer engine which 8 MiB chunks of a file were
// written recently, and CACHE_FILE_CLOSE (255), which tells the cache
// manager the header values of a file whose last reference went.
//
// Both are self-contained little-endian records, copied whole into the
// event queue. CacheFileChangeEvent is 56 bytes, followed by a BitField
// (chunk bits) when `chunk_states` is not 0; CacheFileCloseEvent is 104.
//
// Thread safety: plain records built in the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/types/bit_field.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/rel_pointer.h"

struct CacheFileChangeEvent {
  BlobId blob_id;
  uint64_t size;
  int32_t mutable_ref_count;
  RelPointer<BitField> chunk_states;  // 4 when the bit field follows, else 0

  // 56, plus the bit field's length when there is one.
  static uint64_t size_of(const CacheFileChangeEvent* event);
  // A new event in the allocator; chunk_bits may be null (no bit field).
  static CacheFileChangeEvent* build(Allocator* allocator, const BlobId& blob_id, uint64_t size,
                                     int32_t mutable_ref_count, const BitField* chunk_bits);
  // True when length bytes hold the fixed part and, when present, a bit
  // field that starts at 56 and fits.
  static bool is_valid(const void* bytes, uint64_t length);
};
static_assert(sizeof(CacheFileChangeEvent) == 56);

struct CacheFileCloseEvent {
  BlobId blob_id;
  uint64_t size;
  uint32_t present_pages;
  uint32_t reserved;
  int64_t last_access;
  BlobId parent_blob_id;
};
static_assert(sizeof(CacheFileCloseEvent) == 104);

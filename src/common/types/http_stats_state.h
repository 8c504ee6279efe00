// HttpStatsState and HttpPoolStats: the HTTP client's statistics answer,
// one HttpPoolStats per connection pool.
//
// Only the parts a reader must bound are laid out here; the HTTP client
// owns the counters and the builder.
//
// HttpPoolStats (344-byte fixed part, little-endian):
//   0    u32   record size
// HttpStatsState (200-byte fixed part):
//   0    u32                                 record size
//   188  RelArray<RelPointer<HttpPoolStats>> pools
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct HttpPoolStats {
  uint32_t record_size;
  uint8_t reserved_4[340];

  static uint32_t size_of(const HttpPoolStats* stats) { return stats->record_size; }

  // The fixed part and the declared size lie in the buffer.
  static bool is_valid(const HttpPoolStats* stats, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(HttpPoolStats) == 344);

struct HttpStatsState {
  uint32_t record_size;
  uint8_t reserved_4[184];
  RelArray<RelPointer<HttpPoolStats>> pools;
  uint8_t reserved_196[4];

  static uint32_t size_of(const HttpStatsState* state) { return state->record_size; }

  // The fixed part and declared size lie in the buffer, and every element
  // of the pool table names an HttpPoolStats that passes its check. Null
  // elements fail.
  static bool is_valid(const HttpStatsState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(HttpStatsState) == 200);

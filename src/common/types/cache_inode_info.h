// CacheINodeInfo: the cache manager's 112-byte record of one inode (its
// pin and cache state and counters), stored in the cache database and sent
// to cache watchers in CacheWatchUpdateEvent.
//
// Layout (little-endian):
//   0   u64      ino
//   8   u8       pin state: 0 not pinned, 1 pinned, 2 inherited
//   9   7 bytes  zero
//   16  i64 x 12 the inode's statistics, in the cache state's order
//                (pinned_file_count ... transfer_bytes_uploaded)
// The record goes to cache watchers byte for byte, so unused bytes are
// zero and two records are compared as bytes.
//
// Thread safety: plain bytes.
#pragma once

#include <cstdint>

struct CacheINodeInfo {
  static constexpr uint64_t INO_OFFSET = 0;
  static constexpr uint64_t PIN_STATE_OFFSET = 8;
  static constexpr uint64_t STATS_OFFSET = 16;
  static constexpr uint64_t STATS_COUNT = 12;

  uint8_t bytes[112];
};
static_assert(sizeof(CacheINodeInfo) == 112);

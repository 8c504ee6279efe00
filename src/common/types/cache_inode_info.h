// CacheINodeInfo: the cache manager's 112-byte record of one inode (its
// pin and cache state and counters), stored in the cache database and sent
// to cache watchers in CacheWatchUpdateEvent.
//
// The cache manager owns the fields; only the size is fixed here, because
// arrays of these records are bounded by it.
//
// Thread safety: plain bytes.
#pragma once

#include <cstdint>

struct CacheINodeInfo {
  uint8_t bytes[112];
};
static_assert(sizeof(CacheINodeInfo) == 112);

// CacheWatchUpdateEvent: the record sent to a cache watcher when inodes it
// watches change, carrying the new CacheINodeInfo of each.
//
// Unlike the other status records the size is the second word: the first
// is the event's parameter. Built by the cache manager's watch lists.
//
// Layout (16-byte fixed part, little-endian):
//   0   u32                       event parameter
//   4   u32                       record size
//   8   RelArray<CacheINodeInfo>  changed inodes, 112-byte elements
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"
#include "common/types/cache_inode_info.h"

struct CacheWatchUpdateEvent {
  uint32_t parameter;
  uint32_t record_size;
  RelArray<CacheINodeInfo> infos;

  static constexpr uint32_t FIXED_SIZE = 16;

  static uint32_t size_of(const CacheWatchUpdateEvent* event) { return event->record_size; }

  // A new event in allocator: the parameter, then copies of the records
  // right behind the fixed part (offset 4 from the array's offset field;
  // 0 without records).
  static CacheWatchUpdateEvent* build(Allocator* allocator, uint32_t parameter, ConstArray<CacheINodeInfo> infos);

  // The fixed part, the declared size (read at offset 4) and the records
  // lie in the buffer.
  static bool is_valid(const CacheWatchUpdateEvent* event, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(CacheWatchUpdateEvent) == 16);

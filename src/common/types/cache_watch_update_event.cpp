/*
 * Packs changed inode records behind a small header in a single allocation, and checks such events
 * on receipt. The size is known up front, so the block never moves while it is filled.
 */
#include "common/types/cache_watch_update_event.h"

#include <cstring>

#include "common/types/status_record.h"

CacheWatchUpdateEvent* CacheWatchUpdateEvent::build(Allocator* allocator, uint32_t parameter,
                                                    ConstArray<CacheINodeInfo> infos) {
  // Two records, for example, give 16 + 2 * 112 = 240 bytes.
  const uint64_t size = FIXED_SIZE + infos.size * sizeof(CacheINodeInfo);
  auto* bytes = static_cast<unsigned char*>(allocator->alloc(size));
  std::memset(bytes, 0, size);
  auto* event = reinterpret_cast<CacheWatchUpdateEvent*>(bytes);
  event->parameter = parameter;
  event->record_size = static_cast<uint32_t>(size);
  auto* records = reinterpret_cast<CacheINodeInfo*>(bytes + FIXED_SIZE);
  // An empty array may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (infos.size) std::memcpy(static_cast<void*>(records), infos.data, infos.size * sizeof(CacheINodeInfo));
  event->infos.set(ConstArray<CacheINodeInfo>(infos.size, records));
  return event;
}

bool CacheWatchUpdateEvent::is_valid(const CacheWatchUpdateEvent* event, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, event) &&
         status_record::check_array(buffer, event->infos);
}

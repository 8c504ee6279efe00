#include "common/types/cache_watch_update_event.h"

#include "common/types/status_record.h"

bool CacheWatchUpdateEvent::is_valid(const CacheWatchUpdateEvent* event, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, event) &&
         status_record::check_array(buffer, event->infos);
}

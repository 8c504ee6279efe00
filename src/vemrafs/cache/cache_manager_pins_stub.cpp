// The pin functions of the cache manager until the pins land: they do
// nothing, so the timers and listeners run without them. The pins replace
// this file (cache_manager.h says how).
#include "vemrafs/cache/cache_manager.h"

void CacheManager::on_pins_change() {}

void CacheManager::on_read_request_change(const ReadRequest& /*request*/) {}

void CacheManager::pin_check() {}

bool CacheManager::has_active_read(const BlobId& blob) { return active_read_requests.count(blob) != 0; }

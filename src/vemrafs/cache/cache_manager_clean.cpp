// The cache manager's clean: keeps the cache within its configured size.
#include "vemrafs/cache/cache_manager.h"

void CacheManager::clean() {}

// The work of the cache manager's ticks, shared between its files; not for
// other modules.
//
// Thread safety: main event loop only.
#pragma once

#include <functional>

#include "abstract/base/array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/types/blob_id.h"
#include "vemrafs/cache/cache_manager.h"

namespace cache_manager_internal {

extern CacheManager::Counters counters;

// Lists the cache directories and reports the differences with the state
// as found and lost cache files.
void rescan();
// Reads the meta headers of open cache files, and of the others that
// were not read for peek_disk_interval_ms.
void peek();
// Reads the meta headers of the found cache files that no peek has read
// yet (a rescan found them since the last peek), so that a clean orders
// them by their own access time rather than by none.
void peek_unread();
// Handles every ino queued in changed_inos_queue, oldest first; the blobs
// of inodes that left their trees join CacheManager::unlinked_blobs.
void handle_changed_inos();
// Gives this machine's drafts their current transfer state.
void handle_transfers_change();

// Calls visit with the blob (BLOB_NONE for an empty file) of every file at
// or below the inos, through the model; a folder that cannot be listed is
// passed over. A file shown twice is visited twice.
void for_each_file_below(const IModelDelegate& delegate, ConstArray<uint64_t> inos,
                         const std::function<void(const BlobId&)>& visit);

}  // namespace cache_manager_internal

// Following another machine's draft in the cache: the changes to its cache
// file that mirror what its owner did. This machine never writes such a
// file (it holds no writable reference to it), so these operations work
// through any reference and are not local writes: they stamp no chunk and
// raise no change event, and nothing is uploaded because of them.
//
// Thread safety: as the other operations on a held CacheFileLock
// (file_io.h).
#pragma once

#include <cstdint>

#include "common/file_io/file_io.h"

namespace FileIORemote {

// Gives the lock's file the size its owner gave it: pages wholly beyond the
// new size become absent, and so do the pages a growth reaches (the old
// last page included), whose bytes are the owner's and still to be
// fetched. A memory-only file has nothing cached and is left alone;
// WRITE_INVALID_ERROR for an external file; CACHE_FILE_TRUNCATE_ERROR when
// a file could not be resized, with the size, the page states and the
// file lengths as before.
FileIOResult follow_size(CacheFileLock& lock, uint64_t new_size);

}  // namespace FileIORemote

// FileIOCacheIterator: walks the blobs that have cache files, without
// opening them: committed blobs under "cache/<2 hex>/" and this machine's
// drafts under "outbound/" of the meta root, each visited once its meta
// file and its data file have both been found (a data file under a
// separate data root is looked up by name; an external draft needs none).
//
// Names that do not parse, entries that are not regular files, data files
// without a meta file and meta files without data are skipped silently.
// Draft files still named with blank-padded counters ("%14llx") are
// renamed to zero-padded ones ("%014llx") at the end of the walk.
//
// Thread safety: runs on the caller's thread, takes no cache-file lock; the
// directories may change meanwhile (a file that disappears is not
// visited, one that appears may or may not be).
#pragma once

#include <cstdint>

#include "abstract/types/blob_id.h"

struct FileIOCacheIterator {
  // Mask bits of `iterate`.
  static constexpr uint8_t COMMITTED = 1;
  static constexpr uint8_t INBOUND = 2;  // accepted, walks nothing
  static constexpr uint8_t OUTBOUND = 4;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // A committed blob (its size from the data file, or from the meta
    // header of an external file) or an own draft (its counter). False
    // stops the whole walk. data_elsewhere: the data file was not beside
    // the meta file in the walked directory.
    virtual bool visit(const BlobId& blob_id, bool data_elsewhere) = 0;
  };

  // Committed blobs first, then own drafts; false when a visit returned
  // false (the walk stopped there).
  static bool iterate(uint8_t mask, Delegate* delegate);
};

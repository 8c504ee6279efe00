// Local patches that a reset discards are saved as files in a folder
// beside the database, so that the changes can be restored by hand. The
// drafts such a patch names hold the bytes of those changes: the cache
// keeps them for as long as the saved file exists.
//
// Thread safety: the functions read only their arguments and the folder;
// any thread.
#pragma once

#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_id.h"
#include "common/db/drive_db.h"
#include "common/os/path.h"

// The folder for the saved patches of the database: inside a database
// directory, beside a single-file database.
OSPath discarded_patches_dir(Allocator* allocator, const DriveDB* db);

// Appends to *out every draft that a saved patch of the database names
// (the file blob before or after one of its operations). A file that is
// no valid patch names nothing; a missing folder holds none.
void discarded_patch_drafts(const DriveDB* db, std::vector<BlobId>* out);

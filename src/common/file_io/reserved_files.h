// Cache files made ahead of their use: a mount keeps a few empty drafts
// ready for the next new files (spare_draft.h), open, with no record and no
// inode naming them. They are the mount's, not the user's: the cache
// clean leaves them alone without a word, the cache listing does not show
// them, and they do not count as drafts waiting to upload. The mount adds
// a file here when it has made it and removes it when a write takes it or
// the file is deleted.
//
// Thread safety: any thread; a mutex guards the set.
#pragma once

#include <cstddef>

#include "abstract/types/blob_id.h"

void reserved_file_add(const BlobId& blob);
void reserved_file_remove(const BlobId& blob);
bool reserved_file_is(const BlobId& blob);
// How many files are reserved now.
size_t reserved_file_count();

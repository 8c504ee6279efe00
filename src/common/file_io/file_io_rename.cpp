// Renaming finished drafts to their committed blobs.
#include "common/file_io/file_io_internal.h"

void FileIOInternal::run_one_deferred_rename(const BlobId&) {}

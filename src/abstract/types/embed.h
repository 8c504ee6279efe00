// Embedded blobs: file contents that ship inside the program, so the model
// can name them by an ordinary committed BlobId and the downloader can serve
// them without fetching anything. The mounts register the volume icon this
// way.
//
// Thread safety: define() runs during static initialisation and is not
// synchronised; afterwards the registry is only read, from any thread.
#pragma once

#include "abstract/base/array.h"
#include "abstract/types/blob_id.h"

namespace Embed {

// Registers data under its id and under name. Both the name text and the
// bytes must live for the whole process (static data); neither is copied.
// An id or a name that is already registered keeps its first entry.
// REQUIRES: BlobId::get_file_size(blob_id) == data.size (assertion).
void define(const char* name, const BlobId& blob_id, ConstArray<unsigned char> data);

// The bytes registered for the id; false when the id is unknown.
bool lookup_embed(const BlobId& blob_id, ConstArray<unsigned char>* out);

// The id registered under the exact, case-sensitive name; false when unknown.
bool lookup_embed(const char* name, BlobId* out);

}  // namespace Embed

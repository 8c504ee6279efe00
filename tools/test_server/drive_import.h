// Seeding a drive from a local directory, so that the demo and the
// benchmarks have data: `vemrafs-test-server import --root ROOT DRIVE_URI DIR`.
//
// The drive is created when missing; one commit on top of its head then
// holds the directory's regular files and subdirectories as its root tree
// (replacing what the head held). Each file's content is stored as a main
// blob under the id a client computes for it (chunk MD5s, then
// BlobDraft::compute_finished_blob_id; the empty file is BLOB_NONE) and as
// its chunks, so both blob and chunk downloads find it. Symbolic links and
// special files are skipped.
//
// Thread safety: the stores lock; an import runs on one thread.
#pragma once

#include <cstdint>
#include <string>

#include "abstract/types/object_id.h"
#include "blob_store.h"
#include "drive_store.h"

namespace test_server {

struct ImportResult {
  ObjectIdV1 commit = OBJECT_NONE;  // the new head
  uint64_t files = 0;
  uint64_t directories = 0;  // below the root
  uint64_t bytes = 0;
  uint64_t skipped = 0;      // links and special files
};

// The drive path of a drive URI ("http://host:port/team/drive" or a bare
// "team/drive"); false for another scheme.
bool drive_path_of_uri(const std::string& uri, std::string* drive);

// Imports dir into drive (see above). now_ms is the commit's time. False
// with *error when the directory cannot be read or a store refuses.
bool import_directory(DriveStore* drives, BlobStore* blobs, const std::string& drive, const std::string& dir,
                      int64_t now_ms, ImportResult* result, std::string* error);

}  // namespace test_server

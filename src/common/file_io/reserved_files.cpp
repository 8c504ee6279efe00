/*
 * Keeps one process-wide set of blob ids behind a mutex, taken anew by each function, so an answer
 * may be out of date once it is returned. Adding an id twice or removing an absent one changes
 * nothing.
 */
#include "common/file_io/reserved_files.h"

#include <mutex>
#include <set>

namespace {

struct ReservedFiles {
  std::mutex mutex;
  std::set<BlobId, BlobId::Compare> blobs;
};

ReservedFiles& reserved() {
  static ReservedFiles files;
  return files;
}

}  // namespace

void reserved_file_add(const BlobId& blob) {
  std::lock_guard<std::mutex> lock(reserved().mutex);
  reserved().blobs.insert(blob);
}

void reserved_file_remove(const BlobId& blob) {
  std::lock_guard<std::mutex> lock(reserved().mutex);
  reserved().blobs.erase(blob);
}

bool reserved_file_is(const BlobId& blob) {
  std::lock_guard<std::mutex> lock(reserved().mutex);
  return reserved().blobs.count(blob) != 0;
}

size_t reserved_file_count() {
  std::lock_guard<std::mutex> lock(reserved().mutex);
  return reserved().blobs.size();
}

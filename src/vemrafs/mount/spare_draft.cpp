#include "vemrafs/mount/spare_draft.h"

#include <spdlog/spdlog.h>

#include "abstract/types/blob_id.h"
#include "common/file_io/reserved_files.h"
#include "common/logging.h"
#include "vemrafs/global.h"

void discard_new_draft(CacheFileRef* ref) {
  if (!*ref) return;
  const BlobId id = FileIO::get_blob_id(*ref);
  FileIO::unref(ref, FileIO::NO_LOCK);
  // The store may keep a file its last writer left for the uploader; this
  // one is not to be uploaded, and an open file cannot be deleted.
  CacheFileRef kept;
  if (FileIO::take_kept(id, &kept)) FileIO::unref(&kept, FileIO::NO_LOCK);
  FileIOLock lock = FileIO::acquire();
  const bool deleted = FileIO::try_unlink(lock, id);
  FileIO::release(&lock);
  if (!deleted) {
    Allocator allocator;
    ConstArray<char> text = BlobId::to_string_short(&allocator, id);
    create_logger("handle")->warn("the files of unused draft {} are left", std::string_view(text.data, text.size));
  }
}

CacheFileRef SpareDraft::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return CacheFileRef();
  CacheFileRef taken = std::move(refs_[--count_]);
  // From here on the taker's: a draft like any other.
  reserved_file_remove(FileIO::get_blob_id(taken));
  return taken;
}

bool SpareDraft::refill() {
  {
    // One maker at a time: it goes on until the spares are full.
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == kCapacity || making_) return true;
    making_ = true;
  }
  for (;;) {
    CacheFileRef made;
    const bool ok = FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create_random(global::machine_id), BLOB_NONE,
                                           CacheFileRef(), 0, &made) == FileIOResult::SUCCESS;
    if (ok) reserved_file_add(FileIO::get_blob_id(made));
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) refs_[count_++] = std::move(made);
    if (!ok || count_ == kCapacity) {
      making_ = false;
      return ok;
    }
  }
}

void SpareDraft::drop() {
  for (CacheFileRef spare = take(); spare; spare = take()) discard_new_draft(&spare);
}

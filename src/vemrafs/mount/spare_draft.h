// The draft files a mount makes ahead for the next first writes of files
// without content. Making a cache file costs the file system two inode
// creations, which on a busy volume take longer than the rest of the
// write; a write that finds a spare takes it, and the files for the next
// one are made after its answer, while the caller goes on with its next
// request. Two spares are kept: a caller that writes one small file after
// another comes back for the next before the files taken from the last
// one are replaced, and would otherwise wait for its own files then.
//
// A spare is empty, has no parent and is named by no record until a write
// takes it; until then it is a reserved file (reserved_files.h), which the
// cache clean and listings leave out. Dropped (at the end of the session,
// or with the mount) its files are deleted. Files left by a daemon killed with a spare are an
// own draft no record or tree names: the cache clean deletes them once
// they are old.
//
// Thread safety: any thread; the mutex is taken alone.
#pragma once

#include <mutex>

#include "common/file_io/file_io.h"

class SpareDraft {
 public:
  SpareDraft() = default;
  ~SpareDraft() { drop(); }
  SpareDraft(const SpareDraft&) = delete;
  SpareDraft& operator=(const SpareDraft&) = delete;

  // How many spares are kept at most.
  static constexpr int kCapacity = 2;

  // A spare's mutable reference, or an empty one when there is none.
  CacheFileRef take();
  // Makes spares until kCapacity wait; returns at once while another
  // thread makes them. False when files could not be made (the spares
  // made before stay).
  bool refill();
  // Deletes every spare's files.
  void drop();

 private:
  std::mutex mutex_;
  CacheFileRef refs_[kCapacity];
  int count_ = 0;
  bool making_ = false;
};

// Closes a new draft's files that no record names and deletes them.
void discard_new_draft(CacheFileRef* ref);

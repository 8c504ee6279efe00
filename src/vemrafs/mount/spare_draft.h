// The draft files a mount makes ahead for the next first write of a file
// without content. Making a cache file costs the file system two inode
// creations, which on a busy volume take longer than the rest of the
// write; a write that finds a spare takes it, and the files for the next
// one are made after its answer, while the caller goes on with its next
// request.
//
// A spare is empty, has no parent and is named by no record until a write
// takes it. Dropped (at the end of the session, or with the mount) its
// files are deleted. Files left by a daemon killed with a spare are an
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

  // The spare's mutable reference, or an empty one when there is none.
  CacheFileRef take();
  // Makes a spare when there is none. False when its files could not be
  // made (nothing is kept then).
  bool refill();
  // Deletes the spare's files, when there is one.
  void drop();

 private:
  std::mutex mutex_;
  CacheFileRef ref_;
  bool making_ = false;
};

// Closes a new draft's files that no record names and deletes them.
void discard_new_draft(CacheFileRef* ref);

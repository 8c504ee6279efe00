// What the drive connections need of the mounted volumes: telling a
// drive's mount about remote changes so that the kernel or the SMB client
// drops what it cached, and asking whether an SMB client caches writes.
//
// The mounts are reached through global::mounts_manager and
// global::write_coherency; while they are null (no mounts in this
// process) a remote change has nobody to tell and no client caches writes.
//
// Thread safety: main event loop only.
#pragma once

#include <cstdint>

#include "abstract/types/blob_draft.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"

struct MessageBlobUpdate;

class MountsManager {
 public:
  // Invalidates what the drive's mount shows of the entries patch changed,
  // before txn is committed; nothing when the drive has no mount.
  virtual void handle_remote_patch(uint32_t drive_number, DriveDB::Txn txn, const Patch& patch) = 0;
  // Invalidates the changed ranges and attributes of inode ino after a
  // remote blob update; nothing when the drive has no mount.
  virtual void handle_remote_blob_update(uint32_t drive_number, DriveDB::Txn txn, uint64_t ino,
                                         const BlobDraft* old_draft, const MessageBlobUpdate* update) = 0;
  // True when the drive has a mount.
  virtual bool knows_about(uint32_t drive_number) = 0;

 protected:
  ~MountsManager() = default;
};

class WriteCoherency {
 public:
  // True when an SMB client holds a write-caching lease or a byte-range
  // lock on the inode.
  virtual bool has_outstanding_writes(uint64_t ino) = 0;
  // Breaks every lease on the inode so that the client flushes its writes.
  virtual void request_write_flush(uint64_t ino) = 0;

 protected:
  ~WriteCoherency() = default;
};

namespace global {
// Null while the process has no mounts.
extern MountsManager* mounts_manager;
extern WriteCoherency* write_coherency;
}  // namespace global

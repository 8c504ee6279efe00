// MountsManager: the owner of the mounted volumes, one mount per drive. The
// drive connections hand it remote changes so that the kernel or the SMB
// client drops what it cached.
//
// The mounts themselves (FUSE, SMB) are not built yet: this stand-in keeps
// the set of drives that count as mounted and a record of what was handed
// over, so that the connection's side of the exchange can be exercised.
//
// Thread safety: main event loop only.
#pragma once

#include <cstdint>
#include <vector>

#include "abstract/types/blob_id.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"

struct BlobDraft;
struct MessageBlobUpdate;

class MountsManager {
 public:
  // One remote change handed to a mount.
  struct Handed {
    enum Kind { REMOTE_PATCH, REMOTE_BLOB_UPDATE };
    Kind kind;
    uint32_t drive_number;
    uint64_t ino;       // REMOTE_BLOB_UPDATE only
    BlobId blob_id;     // REMOTE_BLOB_UPDATE only
    uint64_t operations;  // REMOTE_PATCH only: the patch's operation count
  };

  // Hands the patch of a pull (or of a finished draft) to the drive's mount
  // before the transaction commits; nothing when the drive has no mount.
  static void handle_remote_patch(uint32_t drive_number, DriveDB::Txn txn, const Patch& patch);
  // Hands a remote blob update of one inode to the drive's mount; nothing
  // when the drive has no mount.
  static void handle_remote_blob_update(uint32_t drive_number, DriveDB::Txn txn, uint64_t ino,
                                        const BlobDraft* old_draft, const MessageBlobUpdate* update);
  // True when the drive has a mount.
  static bool knows_about(uint32_t drive_number);

  // The stand-in's controls: which drives count as mounted, and what they
  // were handed, oldest first.
  static void set_mounted(uint32_t drive_number, bool mounted);
  static const std::vector<Handed>& handed();
  static void clear_handed();
};

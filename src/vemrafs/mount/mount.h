// One mounted drive: the Mount (also called MountContext, the user data of
// every FUSE request of that drive), its status values and the status
// change event, and the mount lifecycle calls the mount drivers use.
//
// This is the skeleton the mounts manager needs: the status, the drive and
// the hand-over of remote changes. The mount thread, the FUSE session, the
// open-file handles and the invalidation of what the kernel or an SMB
// client cached come with the mount lifecycle; until then
// fuse_mount_create makes no mount and a remote change handed to a Mount
// is only counted.
//
// Thread safety: a Mount is created, detached and destroyed on the main
// loop; status is atomic because the mount thread changes it too.
// MountContext::driver is written by a driver's start before any mount
// exists and read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"
#include "common/types/mount_state.h"
#include "vemrafs/mount/read_event_stream.h"

struct MessageBlobUpdate;
struct fuse_chan;

// The status of a Mount (one byte, shared with the status records).
struct MountStatus {
  static constexpr uint8_t MOUNTING = 1;
  static constexpr uint8_t MOUNTED = 2;
  static constexpr uint8_t UNMOUNTING = 3;
  static constexpr uint8_t UNMOUNTED = 4;
  static constexpr uint8_t MOUNT_FAILED = 5;   // never set on a Mount
  static constexpr uint8_t NOT_INSTALLED = 6;  // never set on a Mount
};

// Payload of MOUNT_STATE_CHANGE: sent on every status change of a Mount but
// the first (MOUNTING).
struct MountStateChangeEvent {
  uint32_t drive_number;
  uint8_t status;
  uint8_t padding[3];
};
static_assert(sizeof(MountStateChangeEvent) == 8);

struct MountContext {
  // Which implementation the FUSE calls reach (fuse_library.h).
  static constexpr int DRIVER_NONE = 0;
  static constexpr int DRIVER_FUSE = 1;
  static constexpr int DRIVER_SMB = 2;
  static std::atomic<int> driver;

  // A remote change handed to the Mount, kept until the mount's
  // invalidation exists so that the drive connection's tests can see it.
  struct HandedChange {
    enum Kind { REMOTE_PATCH, REMOTE_BLOB_UPDATE };
    Kind kind;
    uint64_t ino;         // REMOTE_BLOB_UPDATE only
    BlobId blob_id;       // REMOTE_BLOB_UPDATE only
    uint64_t operations;  // REMOTE_PATCH only: the patch's operation count
  };

  explicit MountContext(uint32_t drive_number_in) : drive_number(drive_number_in) {}
  MountContext(const MountContext&) = delete;
  MountContext& operator=(const MountContext&) = delete;

  // Makes what the mount shows of the entries patch changed stale, inside
  // the drive connection's read-write transaction txn.
  void handle_remote_patch(DriveDB::Txn txn, const Patch& patch);
  // Makes the changed ranges and attributes of inode ino stale after a
  // remote blob update.
  void handle_remote_blob_update(DriveDB::Txn txn, uint64_t ino, const BlobDraft* old_draft,
                                 const MessageBlobUpdate* update);
  // The mount's status record, built in allocator.
  const MountState* fetch_mount_state(Allocator* allocator) const;

  const uint32_t drive_number;
  std::atomic<uint8_t> status{MountStatus::UNMOUNTED};
  // The FUSE channel of the mounted volume; null while none.
  struct fuse_chan* channel = nullptr;
  std::vector<HandedChange> handed_changes_for_tests;

  // -- Read event stream (read_event_stream.h): the slots assigned to this
  //    mount's handles, in assignment order, and whether the mount holds a
  //    use of the shared mapping.
  std::mutex read_events_mutex;
  std::vector<ReadEventStreamInfo> read_events;
  bool read_events_mapped = false;
};
using Mount = MountContext;

// Creates a Mount for the drive under the volume name below mount_base (the
// default place when empty) and starts it; null on failure. With
// create_mount_point a missing mount-point directory is created.
Mount* fuse_mount_create(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
                         bool create_mount_point);
// Asks a MOUNTED Mount to detach; completion runs on the main loop once the
// volume is gone. False when the Mount is not MOUNTED or already detaching.
bool fuse_mount_detach(Mount* mount, std::function<void(bool detached)> completion);
// Frees an UNMOUNTED Mount; nothing for null.
void fuse_mount_destroy(Mount* mount);

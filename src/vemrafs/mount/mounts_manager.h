// The mounts manager: the daemon's single owner of the mount driver and of
// the drives' Mounts. The daemon's start-up calls setup with the driver its
// options chose and teardown at shutdown; the reconciliation of drives asks
// can_mount and knows_about and calls mount and unmount; the status and
// mount commands read the mount states; the drive connection and several
// commands hand remote changes to the drive's Mount through it.
//
// A Mount stays in the map from mount until its UNMOUNTED status change,
// whose listener destroys it (and, unless the daemon is stopping, clears
// the drive's mount flag in the database, so that a volume ejected by the
// user is not mounted again).
//
// Thread safety: main event loop only (the state is static and unlocked).
// teardown runs main-loop handlers itself while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"
#include "common/types/mount_state.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mount_driver.h"

struct MessageBlobUpdate;

class MountsManager {
 public:
  // The driver setup is asked for; any value other than SMB means FUSE.
  enum Driver : int { FUSE = 1, SMB = 2 };

  // driver_state values.
  static constexpr int DRIVER_NOT_STARTED = 0;  // or to be retried
  static constexpr int DRIVER_STARTED = 1;
  static constexpr int DRIVER_FAILED = 2;  // for good

  // How long teardown waits for the mounts to detach.
  static constexpr int TEARDOWN_DEADLINE_SECONDS = 30;

  // Creates the driver (make_mount_driver unless a test installed another
  // factory), listens to MOUNT_STATE_CHANGE and starts the driver; logs
  // "mount driver '{}' did not start" when it is not started after that.
  // Nothing when a driver exists.
  static void setup(Driver driver);
  // Asks every Mount that is not UNMOUNTED to detach, runs main-loop
  // handlers until the map is empty or the teardown deadline passed; then
  // unmounts the volumes of the mounts left by force and waits once more
  // (logging the mounts still left, which are abandoned), stops the listener, stops a
  // started driver on a second thread while running main-loop handlers,
  // and drops the driver. Nothing without a driver. A stopped main loop is
  // restarted for the wait and stopped again afterwards.
  static void teardown();

  // A driver exists and has not failed for good.
  static bool can_mount();
  // Starts the driver when it is not started (a start to retry is retried
  // here), then mounts the drive. False without a driver, when the driver
  // is not started, or when its mount fails; a failed mount is kept as the
  // drive's mount_failure and announced as a MOUNT_FAILED change.
  // REQUIRES: the drive has no Mount (knows_about is false).
  static bool mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base);
  // Asks the drive's Mount to detach; nothing when it has none.
  static void unmount(uint32_t drive_number);

  // The drive's Mount, or null.
  static Mount* find(uint32_t drive_number);
  // The drive has a Mount, whatever its status.
  static bool knows_about(uint32_t drive_number);
  static bool knows_about_any();
  // The drive has a MOUNTED Mount.
  static bool is_mounted(uint32_t drive_number);
  // Why the drive's last mount failed (see fetch_mount_states), or null.
  // Valid until the next mount or unmount of any drive.
  static const MountFailure* mount_failure(uint32_t drive_number);
  // Every Mount in ascending drive order, the array in allocator; empty,
  // and allocator untouched, when there is none.
  static ConstArray<Mount*> all(Allocator* allocator);
  // One status record per Mount in ascending drive order, records and
  // array in allocator; empty, allocator untouched, when there is none. A
  // drive whose last mount could not start (the mount thread logged why)
  // has a MOUNT_FAILED record with the path tried until the next mount or
  // unmount of it; its mount flag stays set. knows_about_any counts it.
  static ConstArray<const MountState*> fetch_mount_states(Allocator* allocator);

  // Hand a remote change to the drive's Mount (inside the drive
  // connection's transaction); nothing when the drive has no Mount.
  static void handle_remote_patch(uint32_t drive_number, DriveDB::Txn txn, const Patch& patch);
  static void handle_remote_blob_update(uint32_t drive_number, DriveDB::Txn txn, uint64_t ino,
                                        const BlobDraft* old_draft, const MessageBlobUpdate* update);

  // ---- For tests ----
  using DriverFactory = std::unique_ptr<IMountDriver> (*)(int driver);
  // The factory setup uses; null restores make_mount_driver.
  static void set_driver_factory(DriverFactory factory);
  // Shortens (or restores) the teardown deadline.
  static void set_teardown_deadline(std::chrono::milliseconds deadline);
  static IMountDriver* current_driver();
  static int current_driver_state();

 private:
  static void start_driver();
  static void on_mount_state_changed(const MountStateChangeEvent& event);
  static void forget_should_mount(uint32_t drive_number);
  static void wait_for_mounts_to_detach();
  static void force_unmount_stuck_mounts();
  static void stop_driver_off_the_main_loop();
};

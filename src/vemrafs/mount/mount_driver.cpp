/*
 * Both drivers create and detach the same kind of Mount through the shared lifecycle functions.
 * They differ in the implementation that start selects for the FUSE calls and in what a detach has
 * to end. The selection is process-wide and read from other threads, so start comes before the
 * first mount.
 */
#include "vemrafs/mount/mount_driver.h"

#include <memory>

#include "common/logging.h"
#include "vemrafs/mount/fuse_library.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/mount/smb_calls.h"

namespace {
}  // namespace

int FuseDriver::start() {
  MountContext::driver = MountContext::DRIVER_FUSE;
  return fuse_library_load() ? START_OK : START_FAILED;
}

Mount* FuseDriver::mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
                         MountFailure* failure) {
  // On Linux nothing makes the mount point for the FUSE library: the
  // Mount makes it and removes it again once unmounted.
  return fuse_mount_create(drive_number, volume_name, mount_base, true, failure);
}

void FuseDriver::unmount(Mount* mount) {
  // A false return can be ignored: a detach asked while MOUNTING is remembered and carried out
  // later.
  fuse_mount_detach(mount, [](bool) {});
}

int SmbDriver::start() {
  MountContext::driver = MountContext::DRIVER_SMB;
  const SmbCalls* calls = smb_calls();
  // The timers start only once the listener is up, so a failed start leaves no timers running and
  // can be retried.
  if (calls == nullptr || !calls->smb_server_start()) {
    fuse_logger->error("could not bind the SMB listener");
    return START_RETRY;
  }
  calls->smb_timers_start();
  return START_OK;
}

void SmbDriver::stop() {
  const SmbCalls* calls = smb_calls();
  if (calls == nullptr) return;
  // Reverse order of start: the timers end before the server does.
  calls->smb_timers_stop();
  calls->smb_server_stop();
}

Mount* SmbDriver::mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
                        MountFailure* failure) {
  return fuse_mount_create(drive_number, volume_name, mount_base, true, failure);
}

void SmbDriver::unmount(Mount* mount) {
  // Copied now because the completion runs later, when mount may no longer be valid to read.
  uint32_t drive_number = mount->drive_number;
  fuse_mount_detach(mount, [drive_number](bool) {
    // The Mount may be gone by now: look it up again.
    Mount* still = MountsManager::find(drive_number);
    const SmbCalls* calls = smb_calls();
    if (still != nullptr && calls != nullptr) calls->smb_fuse_stop(still->channel);
  });
}

std::unique_ptr<IMountDriver> make_mount_driver(int driver) {
  if (driver == 2) return std::make_unique<SmbDriver>();
  return std::make_unique<FuseDriver>();
}

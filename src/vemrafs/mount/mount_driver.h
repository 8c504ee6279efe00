// Mount drivers: what turns a request to mount one drive into a Mount and
// knows how to detach and free it. FuseDriver serves the drive through the
// FUSE library (fuse_library.h); SmbDriver serves the same FUSE operations
// through the in-process SMB server (smb_calls.h). The mounts manager owns
// the one driver of the process.
//
// Thread safety: main event loop only, except stop, which the mounts
// manager's teardown runs on a thread of its own while the main loop keeps
// running handlers.
#pragma once

#include <cstdint>
#include <memory>

#include "abstract/base/array.h"
#include "vemrafs/mount/mount.h"

class IMountDriver {
 public:
  // Results of start.
  static constexpr int START_OK = 0;
  static constexpr int START_FAILED = 1;  // for good, never retried
  static constexpr int START_RETRY = 2;   // not now; retried at the next mount

  virtual ~IMountDriver() = default;

  // Short name for logs.
  virtual const char* name() = 0;
  virtual int start() = 0;
  // Undoes start.
  virtual void stop() = 0;
  // Creates and starts the drive's Mount; null on failure, with the path
  // tried and the reason in *failure.
  virtual Mount* mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
                       MountFailure* failure) = 0;
  // Asks the Mount to detach; MOUNT_STATE_CHANGE reports the outcome.
  virtual void unmount(Mount* mount) = 0;
  // Frees an UNMOUNTED Mount.
  virtual void destroy(Mount* mount) = 0;
};

class FuseDriver final : public IMountDriver {
 public:
  const char* name() override { return "macfuse"; }
  // Selects the FUSE library for every FUSE call and loads it: START_OK, or
  // START_FAILED when it cannot be loaded.
  int start() override;
  void stop() override {}
  // Creates a missing mount-point directory (removed after the unmount).
  Mount* mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
               MountFailure* failure) override;
  void unmount(Mount* mount) override;
  void destroy(Mount* mount) override { fuse_mount_destroy(mount); }
};

class SmbDriver final : public IMountDriver {
 public:
  const char* name() override { return "smb"; }
  // Selects the SMB server for every FUSE call and starts its listener and
  // timers: START_OK, or START_RETRY (logged "could not bind the SMB
  // listener") when it cannot listen, or when no server is installed.
  int start() override;
  void stop() override;
  // Creates a missing mount-point directory.
  Mount* mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
               MountFailure* failure) override;
  // Once the volume is gone, stops the drive's SMB channel when the drive
  // still has a Mount, which ends its session loop.
  void unmount(Mount* mount) override;
  void destroy(Mount* mount) override { fuse_mount_destroy(mount); }
};

// The driver setup chooses: SmbDriver for 2, FuseDriver for any other value.
std::unique_ptr<IMountDriver> make_mount_driver(int driver);

// A mount driver for tests of the mounts manager and of the drive
// connections: it records every call, answers start with the results a
// test queues, makes a MOUNTED skeleton Mount per mount (or, announcing,
// a MOUNTING one whose final status change it posts, as a mount thread
// does), and on unmount
// posts the Mount's UNMOUNTED status change to the main loop, as a mount
// whose volume went away does (unless the test makes it stick).
//
// install_recording_mount_driver() makes MountsManager::setup create
// recording drivers; remove_recording_mount_driver() tears the manager
// down (leaving the drives' mount flags in global::db alone) and restores
// the real drivers. recording_mount_driver() is the
// driver of the last setup (null before one).
//
// Thread safety: main event loop (the test's thread), except stop, which
// the manager's teardown calls on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vemrafs/mount/mounts_manager.h"

class RecordingMountDriver final : public IMountDriver {
 public:
  const char* name() override { return "recording"; }
  int start() override;
  void stop() override;
  Mount* mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
               MountFailure* failure) override;
  void unmount(Mount* mount) override;
  void destroy(Mount* mount) override;

  // Answers of the next starts, oldest first; START_OK once used up.
  std::deque<int> start_results;
  // Mounts fail (null) while set, with this reason.
  bool mount_fails = false;
  std::string mount_failure = "the recording driver refuses";
  // While set, unmount leaves the Mount MOUNTED: it never detaches.
  bool stuck = false;
  // While set, a mount starts MOUNTING and its change to MOUNTED is posted
  // to the main loop, or to the status listed for its drive in
  // announced_status (UNMOUNTED: the volume could not be mounted, for
  // the reason in start_failure).
  bool announce = false;
  std::map<uint32_t, uint8_t> announced_status;
  std::string start_failure = "the volume refused to come up";
  // Run by stop on the teardown's thread, before it returns.
  std::function<void()> on_stop;

  int starts = 0;
  std::atomic<int> stops{0};
  std::vector<uint32_t> mounted;
  std::vector<uint32_t> unmounted;
  std::vector<uint32_t> destroyed;
};

// The start answers of the driver the next setup makes, oldest first.
void queue_start_results(std::deque<int> results);
// The Driver value of every setup since the install, oldest first.
const std::vector<int>& recorded_driver_requests();
RecordingMountDriver* recording_mount_driver();
void install_recording_mount_driver();
void remove_recording_mount_driver();

// Sets the manager up with a recording driver and mounts the drive; the
// drive's Mount, MOUNTED.
Mount* mount_with_recording_driver(uint32_t drive_number);

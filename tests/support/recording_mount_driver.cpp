/*
 * Gives the mounts manager drivers that log their calls and imitate a mount's status changes by
 * posting them to the main loop. Installing sets a factory; each driver it makes takes over the
 * queued start results and becomes the one that tests reach. This state lives in file-level
 * variables shared by all tests, so installing clears it.
 */
#include "support/recording_mount_driver.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/event_emitter.h"
#include "common/io_context.h"
#include "vemrafs/global.h"

namespace {

// Not owning: the driver belongs to whoever holds the pointer the factory returned.
RecordingMountDriver* current = nullptr;
std::vector<int> driver_requests;
std::deque<int> next_start_results;

std::unique_ptr<IMountDriver> make_recording_driver(int driver) {
  driver_requests.push_back(driver);
  auto made = std::make_unique<RecordingMountDriver>();
  made->start_results = std::move(next_start_results);
  // A moved-from deque has no guaranteed content; clearing it keeps these answers from reaching
  // the next driver.
  next_start_results.clear();
  current = made.get();
  return made;
}

}  // namespace

int RecordingMountDriver::start() {
  ++starts;
  // With two results queued, the third start is the first to get START_OK.
  if (start_results.empty()) return START_OK;
  int result = start_results.front();
  start_results.pop_front();
  return result;
}

void RecordingMountDriver::stop() {
  // Counted after the callback, so a test that sees stops rise knows on_stop has returned.
  if (on_stop) on_stop();
  ++stops;
}

Mount* RecordingMountDriver::mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
                                   MountFailure* failure) {
  mounted.push_back(drive_number);
  if (mount_fails) {
    // Base "/mnt" and volume "Drive" give "/mnt/Drive".
    failure->path = std::string(to_string_view(mount_base)) + "/" + std::string(to_string_view(volume_name));
    failure->reason = mount_failure;
    return nullptr;
  }
  Mount* made = new Mount(drive_number);
  made->mount_path = std::string(to_string_view(mount_base)) + "/" + std::string(to_string_view(volume_name));
  made->status = announce ? MountStatus::MOUNTING : MountStatus::MOUNTED;
  if (announce) {
    auto listed = announced_status.find(drive_number);
    uint8_t status = listed == announced_status.end() ? MountStatus::MOUNTED : listed->second;
    // Status and reason are copied now, so later changes to the driver don't alter this
    // announcement. The Mount is looked up again by number because it may be gone when the handler
    // runs.
    io_context_post([drive_number, status, reason = start_failure] {
      Mount* still = MountsManager::find(drive_number);
      if (still == nullptr) return;
      still->status = status;
      if (status == MountStatus::UNMOUNTED) still->start_failure = reason;
      EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>::dispatch_event({drive_number, status, {}});
    });
  }
  return made;
}

void RecordingMountDriver::unmount(Mount* mount) {
  unmounted.push_back(mount->drive_number);
  // The call is logged even when stuck; only the status change is withheld.
  if (stuck) return;
  uint32_t drive_number = mount->drive_number;
  io_context_post([drive_number] {
    Mount* still = MountsManager::find(drive_number);
    if (still == nullptr) return;
    still->status = MountStatus::UNMOUNTED;
    EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>::dispatch_event({drive_number, MountStatus::UNMOUNTED, {}});
  });
}

void RecordingMountDriver::destroy(Mount* mount) {
  destroyed.push_back(mount->drive_number);
  fuse_mount_destroy(mount);
}

void queue_start_results(std::deque<int> results) { next_start_results = std::move(results); }

const std::vector<int>& recorded_driver_requests() { return driver_requests; }

RecordingMountDriver* recording_mount_driver() { return current; }

void install_recording_mount_driver() {
  driver_requests.clear();
  next_start_results.clear();
  current = nullptr;
  MountsManager::set_driver_factory(make_recording_driver);
}

void remove_recording_mount_driver() {
  // The drives' mount flags in the database stay as the test left them.
  DriveDB* db = global::db;
  global::db = nullptr;
  MountsManager::teardown();
  global::db = db;
  MountsManager::set_driver_factory(nullptr);
  // Teardown may have destroyed the driver, so the pointer must not outlive it.
  current = nullptr;
}

Mount* mount_with_recording_driver(uint32_t drive_number) {
  MountsManager::setup(MountsManager::FUSE);
  EXPECT_TRUE(MountsManager::mount(drive_number, {5, "Drive"}, {}));
  return MountsManager::find(drive_number);
}

#include "vemrafs/mount/mounts_manager.h"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "abstract/base/dynamic_array.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/utils/log_text.h"
#include "common/types/mount_state.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"

namespace {

using MountStateChange = EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>;

// The manager's state; main loop only.
std::unique_ptr<IMountDriver> driver;
int driver_state = MountsManager::DRIVER_NOT_STARTED;
int listener = 0;
std::map<uint32_t, Mount*> mounts;
// Drives whose last mount could not start, with the mount path tried and
// why: they keep their mount flag and show as MOUNT_FAILED until a mount or
// unmount.
std::map<uint32_t, MountFailure> failed_mounts;
bool drain_expired = false;

MountsManager::DriverFactory driver_factory = nullptr;
std::chrono::milliseconds teardown_deadline{std::chrono::seconds(MountsManager::TEARDOWN_DEADLINE_SECONDS)};

// Runs one handler of the main loop, waiting for one. A stopped loop (the
// daemon's own stop came first) is restarted so that the wait can go on.
void run_one_main_loop_handler() {
  if (context.stopped()) context.restart();
  io_context_run_one();
}

// The status record of a drive whose mount could not start.
const MountState* failed_mount_state(Allocator* allocator, uint32_t drive_number, const std::string& path) {
  MountStateBuilder builder(allocator);
  builder.state()->status = MountStatus::MOUNT_FAILED;
  builder.state()->drive_number = drive_number;
  builder.set_mount_path(str(path));
  return builder.finish();
}

}  // namespace

void MountsManager::setup(Driver requested) {
  ProfileScope profile("MountsManager::setup");
  if (driver) return;
  driver = driver_factory != nullptr ? driver_factory(requested) : make_mount_driver(requested);
  listener = MountStateChange::add_listener(&MountsManager::on_mount_state_changed);
  start_driver();
  if (driver_state != DRIVER_STARTED) fuse_logger->warn("mount driver '{}' did not start", driver->name());
}

void MountsManager::start_driver() {
  if (driver_state != DRIVER_NOT_STARTED) return;
  switch (driver->start()) {
    case IMountDriver::START_OK:
      driver_state = DRIVER_STARTED;
      break;
    case IMountDriver::START_FAILED:
      driver_state = DRIVER_FAILED;
      break;
    case IMountDriver::START_RETRY:
      driver_state = DRIVER_NOT_STARTED;
      break;
    default:
      break;
  }
}

void MountsManager::teardown() {
  ProfileScope profile("MountsManager::teardown");
  if (!driver) return;
  const bool loop_was_stopped = context.stopped();

  for (const auto& [drive_number, mount] : mounts) {
    if (mount->status.load() != MountStatus::UNMOUNTED) driver->unmount(mount);
  }
  wait_for_mounts_to_detach();
  if (!mounts.empty()) {
    // What the mounts use is destroyed after this: a mount thread left
    // running would serve its volume from freed state. Unmounting by force
    // aborts the FUSE connection, which ends the session loop, and the
    // mount threads' UNMOUNTED changes then destroy the Mounts (joining
    // the threads).
    force_unmount_stuck_mounts();
    wait_for_mounts_to_detach();
  }
  if (!mounts.empty()) {
    // Their mount threads may still be inside the FUSE library: the Mounts
    // are abandoned, not destroyed.
    double seconds = std::chrono::duration<double>(teardown_deadline).count();
    fuse_logger->warn("{} mount(s) did not detach within {}s, stopping the driver anyway", mounts.size(), seconds);
    mounts.clear();
  }
  failed_mounts.clear();
  MountStateChange::remove_listener(listener);
  listener = 0;

  if (driver_state == DRIVER_STARTED) stop_driver_off_the_main_loop();
  driver.reset();
  driver_state = DRIVER_NOT_STARTED;
  if (loop_was_stopped) context.stop();
}

void MountsManager::wait_for_mounts_to_detach() {
  drain_expired = false;
  asio::steady_timer deadline(context, teardown_deadline);
  deadline.async_wait([](const std::error_code& error) {
    if (!error) drain_expired = true;
  });
  // The UNMOUNTED changes of the detaching mounts arrive through the main
  // loop and empty the map through the listener.
  while (!mounts.empty() && !drain_expired) run_one_main_loop_handler();
  // The cancelled wait's handler still runs later, with an error: it sets
  // nothing.
  deadline.cancel();
}

void MountsManager::force_unmount_stuck_mounts() {
  for (const auto& [drive_number, mount] : mounts) {
    if (!mount->mount_path.empty() && path_is_mount_point(mount->mount_path.c_str())) {
      fuse_logger->warn("mount of drive {} did not detach, unmounting {} by force", drive_number, private_text(mount->mount_path));
      force_unmount(mount->mount_path);
    }
  }
}

void MountsManager::stop_driver_off_the_main_loop() {
  // The driver's stop may wait for work it posts to the main loop, so the
  // loop keeps turning here until stop has returned.
  std::atomic<bool> done{false};
  IMountDriver* stopping = driver.get();
  std::thread stopper([stopping, &done] {
    stopping->stop();
    done = true;
    io_context_post([] {});
  });
  while (!done) run_one_main_loop_handler();
  stopper.join();
}

void MountsManager::on_mount_state_changed(const MountStateChangeEvent& event) {
  auto found = mounts.find(event.drive_number);
  if (found == mounts.end() || event.status != MountStatus::UNMOUNTED) return;
  // A volume that never came up was not unmounted by anyone: the drive
  // stays flagged for mounting, and the failure (logged by the mount
  // thread) shows in its status.
  bool never_mounted = !found->second->start_failure.empty();
  MountFailure failure{found->second->mount_path, found->second->start_failure};
  driver->destroy(found->second);
  mounts.erase(found);
  if (global::is_stopping()) return;
  if (never_mounted) {
    failed_mounts[event.drive_number] = std::move(failure);
    return;
  }
  forget_should_mount(event.drive_number);
  if ((global::run_flags & global::RUN_FLAG_QUIT_ON_UNMOUNT) != 0) global::stop();
}

void MountsManager::forget_should_mount(uint32_t drive_number) {
  if (global::db == nullptr) return;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  AllocatorFixed<1024> allocator;
  const DriveState* stored = DriveDB::lookup_drive(txn, drive_number, &allocator);
  if (stored == nullptr) {
    fuse_logger->critical("Drive {} not found in DB when cleaning up mount", drive_number);
  } else {
    DriveStateBuilder builder(&allocator);
    const DriveState* updated = builder.set_mounted(false).copy_rest_from(stored).finish();
    if (!DriveDB::insert_drive(txn, updated) || !DriveDB::txn_commit(&txn)) {
      fuse_logger->critical("Failed to modify drive {} when cleaning up mount", drive_number);
    }
  }
  DriveDB::txn_abort(&txn);
}

bool MountsManager::can_mount() { return driver && driver_state != DRIVER_FAILED; }

bool MountsManager::mount(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base) {
  if (!driver || driver_state == DRIVER_FAILED) return false;
  start_driver();
  if (driver_state != DRIVER_STARTED) return false;
  MountFailure failure;
  Mount* mount = driver->mount(drive_number, volume_name, mount_base, &failure);
  if (mount == nullptr) {
    // Shown by the status commands, and told to a mount command waiting
    // for this drive (whose listener reads it back here).
    failed_mounts[drive_number] = std::move(failure);
    MountStateChange::dispatch_event({drive_number, MountStatus::MOUNT_FAILED, {}});
    return false;
  }
  failed_mounts.erase(drive_number);
  mounts[drive_number] = mount;
  return true;
}

void MountsManager::unmount(uint32_t drive_number) {
  failed_mounts.erase(drive_number);
  Mount* mount = find(drive_number);
  if (driver && mount != nullptr) driver->unmount(mount);
}

Mount* MountsManager::find(uint32_t drive_number) {
  auto found = mounts.find(drive_number);
  return found == mounts.end() ? nullptr : found->second;
}

bool MountsManager::knows_about(uint32_t drive_number) { return mounts.count(drive_number) != 0; }

bool MountsManager::knows_about_any() { return !mounts.empty() || !failed_mounts.empty(); }

const MountFailure* MountsManager::mount_failure(uint32_t drive_number) {
  auto found = failed_mounts.find(drive_number);
  return found == failed_mounts.end() ? nullptr : &found->second;
}

bool MountsManager::is_mounted(uint32_t drive_number) {
  Mount* mount = find(drive_number);
  return mount != nullptr && mount->status.load() == MountStatus::MOUNTED;
}

ConstArray<Mount*> MountsManager::all(Allocator* allocator) {
  VEMRAFS_ASSERT(allocator != nullptr);
  DynamicArray<Mount*> list(allocator);
  for (const auto& [drive_number, mount] : mounts) list.push_back(mount);
  return {list.size, list.data};
}

ConstArray<const MountState*> MountsManager::fetch_mount_states(Allocator* allocator) {
  VEMRAFS_ASSERT(allocator != nullptr);
  DynamicArray<const MountState*> states(allocator);
  auto failed = failed_mounts.begin();
  for (const auto& [drive_number, mount] : mounts) {
    for (; failed != failed_mounts.end() && failed->first < drive_number; ++failed) {
      states.push_back(failed_mount_state(allocator, failed->first, failed->second.path));
    }
    states.push_back(mount->fetch_mount_state(allocator));
  }
  for (; failed != failed_mounts.end(); ++failed) {
    states.push_back(failed_mount_state(allocator, failed->first, failed->second.path));
  }
  return {states.size, states.data};
}

void MountsManager::handle_remote_patch(uint32_t drive_number, DriveDB::Txn txn, const Patch& patch) {
  if (Mount* mount = find(drive_number)) mount->handle_remote_patch(txn, patch);
}

void MountsManager::handle_remote_blob_update(uint32_t drive_number, DriveDB::Txn txn, uint64_t ino,
                                              const BlobDraft* old_draft, const MessageBlobUpdate* update) {
  if (Mount* mount = find(drive_number)) mount->handle_remote_blob_update(txn, ino, old_draft, update);
}

void MountsManager::set_driver_factory(DriverFactory factory) { driver_factory = factory; }

void MountsManager::set_teardown_deadline(std::chrono::milliseconds deadline) { teardown_deadline = deadline; }

IMountDriver* MountsManager::current_driver() { return driver.get(); }

int MountsManager::current_driver_state() { return driver_state; }

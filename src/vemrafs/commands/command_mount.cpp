#include "vemrafs/commands/command_mount.h"

#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/global.h"
#include "vemrafs/ipc/ipc_server.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

const bool mount_command_registered =
    CommandDef::define<CommandMount>("mount") && CommandDef::define<CommandUnmount>("unmount");

using MountStateChange = EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>;
using CallerLeft = EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>;

CommandResult result(int32_t code, const char* text) { return {code, false, str(text)}; }

// Aborts the command's transaction and answers.
void abort_and_answer(DriveDB::Txn* txn, ICommandCallback* callback, const CommandResult& answer) {
  DriveDB::txn_abort(txn);
  (*callback)(false, answer);
}

}  // namespace

ICommand::PrepareResult CommandMount::prepare(Options* options, ConstArray<char>* error) {
  constexpr const char* usage = "Required arguments: <drive number> <mount name>";
  bool has_drive = options->use_extra_argument(0, &drive_);
  if (options->arguments.size < 2 || !has_drive) return ICommand::refuse(error, usage);
  options->use_extra_argument(1, &name_);
  if (options->use_extra_argument(2, &path_) && (path_.empty() || path_[0] != '/')) {
    return ICommand::refuse(error, "Invalid mount path: must be an absolute path starting with '/'.");
  }
  mount_ = true;
  connection_id_ = options->ipc_connection_id;
  in_daemon_ = connection_id_ != -1;
  return NEEDS_WRITE_TXN;
}

ICommand::PrepareResult CommandUnmount::prepare(Options* options, ConstArray<char>* error) {
  if (!options->use_extra_argument(0, &drive_)) return ICommand::refuse(error, "Required arguments: <drive number>");
  name_ = {};
  path_ = {};
  mount_ = false;
  connection_id_ = options->ipc_connection_id;
  in_daemon_ = connection_id_ != -1;
  return NEEDS_WRITE_TXN;
}

void CommandMount::execute_with_write_txn(DriveDB::Txn txn, ICommandCallback* callback) {
  const DriveState* drive = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (drive == nullptr) return abort_and_answer(&txn, callback, result(1, "Drive doesn't exist"));
  const bool flagged = (drive->flags & DriveState::FLAG_MOUNT) != 0;
  // What a caller that leaves before the answer gets back (the record's
  // bytes live in the command's allocator).
  previous_flag_ = flagged;
  previous_name_ = drive->mount_name.get();
  previous_path_ = drive->mount_path.get();

  DriveStateBuilder builder(allocator_);
  if (mount_) {
    if (MountsManager::is_mounted(drive_) && flagged) {
      return abort_and_answer(&txn, callback, mounted_at("Drive already mounted"));
    }
    // Without a path the stored one goes: the drive mounts below the default.
    builder.set_mount_name(name_).set_mount_path(path_).set_mounted(true);
  } else {
    if (!MountsManager::knows_about(drive_) && !flagged) {
      return abort_and_answer(&txn, callback, result(0, "Drive already unmounted"));
    }
    builder.set_mounted(false);
  }
  builder.copy_rest_from(drive);
  if (!DriveDB::insert_drive(txn, builder.finish()) || !DriveDB::txn_commit(&txn)) {
    return abort_and_answer(&txn, callback, result(1, "Failed to update mounted drive settings"));
  }

  if (!in_daemon_) {
    (*callback)(false, mount_ ? result(0,
                                       "No instance of VemraFS is running.\n\nRequested drive to mount has been "
                                       "stored in the VemraFS configuration and will take effect when it starts.")
                              : result(0,
                                       "No instance of VemraFS is running.\n\nRequested unmount has been stored in "
                                       "the VemraFS configuration and will take effect when it starts."));
    return;
  }
  if (!MountsManager::can_mount()) {
    (*callback)(false, result(1, "Can't mount: MacFuse not configured/installed/found"));
    return;
  }
  if (!mount_ && !MountsManager::knows_about(drive_)) {
    // Only the flag was set (the drive never mounted, e.g. it has no root
    // yet): no mount will change state, and the record is now as asked.
    EventEmitter<CONFIG_CHANGE>::dispatch_event();
    (*callback)(false, result(0, "Drive successfully unmounted"));
    return;
  }
  wait_for_mount_state(callback);
}

void CommandMount::wait_for_mount_state(ICommandCallback* callback) {
  callback_ = callback;
  state_listener_ = MountStateChange::add_listener<&CommandMount::mount_state_changed>(this);
  if (connection_id_ >= 0) caller_listener_ = CallerLeft::add_listener<&CommandMount::caller_left>(this);
  timer_ = main_loop_timer_factory()->create_timer().release();
  timer_->start(wait_limit_ms, [this] { wait_timed_out(); });
  // The reconciliation mounts or unmounts the drive; the answer comes from
  // one of the listeners above.
  EventEmitter<CONFIG_CHANGE>::dispatch_event();
}

void CommandMount::mount_state_changed(const MountStateChangeEvent& event) {
  if (callback_ == nullptr || event.drive_number != drive_) return;
  if (event.status == MountStatus::MOUNTING || event.status == MountStatus::UNMOUNTING) return;
  if (mount_) {
    if (event.status == MountStatus::MOUNTED) return answer(mounted_at("Drive successfully mounted"));
    // The mounts manager has kept why (a listener before this one).
    const MountFailure* failure = MountsManager::mount_failure(drive_);
    if (failure == nullptr || failure->reason.empty()) return answer(result(1, "Failed to mount drive"));
    answer(CommandResult::error(allocator_, 1, "Failed to mount drive at ", failure->path, ": ", failure->reason));
  } else {
    answer(event.status == MountStatus::UNMOUNTED ? result(0, "Drive successfully unmounted")
                                                  : result(1, "Failed to unmount drive"));
  }
}

CommandResult CommandMount::mounted_at(const char* text) {
  // The path the volume took, which may carry a " N" suffix when the
  // asked-for one was taken.
  const Mount* mount = MountsManager::find(drive_);
  if (mount == nullptr || mount->mount_path.empty()) return result(0, text);
  return CommandResult::success(allocator_, text, " at ", mount->mount_path);
}

void CommandMount::wait_timed_out() {
  if (callback_ == nullptr) return;
  answer(mount_ ? result(1, "Timed out waiting for the drive to mount")
                : result(1, "Timed out waiting for the drive to unmount"));
}

void CommandMount::caller_left(const IPCHostEvent& event) {
  // Nobody is left to answer; the call's slot goes with the IPC server.
  if (event.connection_id != connection_id_ || callback_ == nullptr) return;
  stop_waiting();
  // A caller that gave up (Ctrl-C) did not get what it asked for: the
  // drive's settings go back to what they were, and the reconciliation
  // undoes a mount or unmount still under way.
  if (restore_previous_settings()) EventEmitter<CONFIG_CHANGE>::dispatch_event();
}

bool CommandMount::restore_previous_settings() {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  const DriveState* drive = DriveDB::lookup_drive(txn, drive_, allocator_);
  bool restored = false;
  if (drive != nullptr) {
    DriveStateBuilder builder(allocator_);
    builder.set_mount_name(previous_name_).set_mount_path(previous_path_).set_mounted(previous_flag_);
    builder.copy_rest_from(drive);
    restored = DriveDB::insert_drive(txn, builder.finish()) && DriveDB::txn_commit(&txn);
  }
  DriveDB::txn_abort(&txn);
  return restored;
}

void CommandMount::answer(const CommandResult& answer) {
  ICommandCallback* callback = callback_;
  stop_waiting();
  // The callback may release the arena this command lives in: nothing of
  // the command is touched after it.
  (*callback)(false, answer);
}

void CommandMount::stop_waiting() {
  callback_ = nullptr;
  MountStateChange::remove_listener(state_listener_);
  state_listener_ = 0;
  if (caller_listener_ != 0) CallerLeft::remove_listener(caller_listener_);
  caller_listener_ = 0;
  // Possibly from inside the timer's own handler, which no longer needs the
  // timer once it runs.
  delete timer_;
  timer_ = nullptr;
}

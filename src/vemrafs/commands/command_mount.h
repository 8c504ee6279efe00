// The "mount" and "unmount" commands: they record in a drive's database
// record whether the drive should be mounted, under which volume name and
// below which directory. In the daemon they then make the daemon act on
// the record (CONFIG_CHANGE, whose reconciliation mounts or unmounts the
// drive) and answer once the drive's mount has reached a final state;
// without a daemon the record alone changes and takes effect at the next
// start.
//
//   mount <drive number> <mount name> [<mount path>]
//   unmount <drive number>
//
// A waiting command answers with the first final MOUNT_STATE_CHANGE of its
// own drive, or, when none comes within wait_limit_ms, with a time-out
// text. A waiting command whose IPC client leaves stops waiting.
//
// Memory: the command lives in its caller's arena until it has answered;
// the wait's timer is the only thing it owns outside the arena, and it is
// released before the answer (or when the caller leaves).
//
// Thread safety: as every command, the main event loop's thread; the
// listeners run on it too (MOUNT_STATE_CHANGE is dispatched there).
#pragma once

#include <cstdint>

#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class DriveTimer;
struct IPCHostEvent;
struct MountStateChangeEvent;

class CommandMount : public ICommand {
 public:
  // How long a command in the daemon waits for its drive's mount to reach
  // a final state; tests shorten it.
  static constexpr int64_t WAIT_LIMIT_MS_DEFAULT = 60000;
  static inline int64_t wait_limit_ms = WAIT_LIMIT_MS_DEFAULT;

  explicit CommandMount(Allocator* allocator) : allocator_(allocator) {}

  // Drive number, mount name and an optional mount path: fewer than two
  // arguments or drive 0 fail with "Required arguments: <drive number>
  // <mount name>", a path not starting with "/" with "Invalid mount path:
  // must be an absolute path starting with '/'.". NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  // Stores the drive's new record and answers:
  //   {1, "Drive doesn't exist"};
  //   {0, "Drive already mounted at <path>"} (a mounted, flagged drive) or {0, "Drive
  //   already unmounted"} (a drive neither flagged nor known to the mounts
  //   manager), writing nothing;
  //   {1, "Failed to update mounted drive settings"} when the write fails;
  //   without the daemon, the text saying the request was stored;
  //   in the daemon {1, "Can't mount: MacFuse not configured/installed/found"}
  //   when nothing can mount, "Drive successfully unmounted" at once for an
  //   unmount of a drive the mounts manager does not know, else the answer
  //   of mount_state_changed or of the time-out.
  void execute_with_write_txn(DriveDB::Txn txn, ICommandCallback* callback) override;
  using ICommand::execute_with_write_txn;

  // The listener of MOUNT_STATE_CHANGE while the command waits: a final
  // state of its drive answers (MOUNTED as asked: "Drive successfully
  // mounted at <path>"; UNMOUNTED as asked: success;
  // any other final state: "Failed to mount drive at <path>: <reason>"
  // with the mounts manager's reason, or "Failed to mount drive" without
  // one / "Failed to unmount drive"); other drives and MOUNTING or
  // UNMOUNTING are ignored.
  void mount_state_changed(const MountStateChangeEvent& event);

 protected:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  ConstArray<char> name_;
  ConstArray<char> path_;
  bool mount_ = true;
  // The command came from a remote caller (IPC or the relay).
  bool in_daemon_ = false;
  int32_t connection_id_ = -1;

 private:
  void wait_for_mount_state(ICommandCallback* callback);
  // A caller that leaves while the command waits gets the drive's mount
  // flag, name and path back as they were before the command.
  void caller_left(const IPCHostEvent& event);
  bool restore_previous_settings();
  void wait_timed_out();
  // {0, text followed by " at " and the drive's mount path (text alone when
  // the mounts manager has none)}.
  CommandResult mounted_at(const char* text);
  // Removes the listeners and the timer, then answers.
  void answer(const CommandResult& result);
  void stop_waiting();

  bool previous_flag_ = false;
  ConstArray<char> previous_name_;
  ConstArray<char> previous_path_;
  ICommandCallback* callback_ = nullptr;
  int state_listener_ = 0;
  int caller_listener_ = 0;
  DriveTimer* timer_ = nullptr;
};

class CommandUnmount : public CommandMount {
 public:
  explicit CommandUnmount(Allocator* allocator) : CommandMount(allocator) {}

  // The drive number; missing or 0 fails with "Required arguments: <drive
  // number>". NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
};

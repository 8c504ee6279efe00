// The small commands of the running daemon, and inspect:
//   stop                 asks the daemon to stop; the caller's answer is its
//                        connection closing
//   status               the daemon's process id and, per drive, whether
//                        it is online and what is still to commit or upload
//   sync N               starts a sync of drive N's connection
//   profile start|stop   switches the profiler's recording
//   peer_chunk_request B I
//                        asks for chunk I of draft blob B to be uploaded by
//                        the machine that holds it
//   inspect [-d DB]      starts the inspector application of a source
//                        checkout on the database; runs in the command-line
//                        process without opening the database
// All but inspect need the daemon (NEEDS_INSTANCE) and finish at once.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/types/blob_id.h"
#include "common/os/path.h"
#include "common/types/drive_connection_state.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandStop : public ICommand {
 public:
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  // Requests the stop and never calls back: the daemon goes down with the
  // call still open, which the command line sees as an aborted call.
  void execute(ICommandCallback* callback) override;
  // An aborted call is the stop taking effect: prints "VemraFS instance is
  // stopping..." and returns 0. Otherwise the default printer.
  int post_execute(bool aborted, const CommandResult& result) override;
};

// What `status` says of one drive, so that a user can tell from one
// command whether every local change has reached the server.
struct DriveUploadStatus {
  uint32_t drive_number = 0;
  bool connected = false;               // the drive has a connection
  DriveConnectionState::Status connection_status = DriveConnectionState::INITIAL;
  int64_t offline_since_ms = 0;         // drive_offline.h; 0: not cut off
  bool local_patch_dirty = false;       // changes recorded but not committed
  bool commits_not_pushed = false;      // local head differs from the remote head
  uint64_t files_to_upload = 0;         // local drafts not finished on the server
  uint64_t bytes_to_upload = 0;         // their chunks not yet sent
  uint64_t files_being_finished = 0;    // of files_to_upload: every chunk sent
  // Drafts of this machine the drive's tree names but no transfer uploads
  // (drafts_without_upload.h), and the path (or blob id) of the first.
  uint64_t files_not_uploading = 0;
  std::string first_not_uploading;
  bool cache_disk_full = false;
  // Set when the drive's last mount failed: where, and why.
  std::string mount_failed_path;
  std::string mount_failure;
  // The database flusher's first failed sync, "<local time> (<what>)";
  // empty while none failed.
  std::string disk_sync_failure;
  // One line each (draft_restart.h): an imported file whose outside file
  // changed before its upload was done, and whose upload started again.
  std::vector<std::string> outside_changes;
};

// The lines of one drive in `status`, each ending in a line end:
//   "drive N: online" | "drive N: offline since <local time>" |
//   "drive N: not connected"
//   "  local changes not committed: yes|no"
//   "  commits not on the server: yes|no"
//   "  still to upload: F file(s), B bytes", and when some of them have
//   every chunk sent: " (S sent, the server is finishing them)"
//   "  not uploading: N file(s) a commit names have no upload (first:
//    <path or blob id>)" (one line; only when some have none)
//   "  <path>: changed outside since its import (<what changed>); its
//    upload started again" (one line per such file)
//   "  cache disk full" (only when it is)
//   "  MOUNT_FAILED at <path>: <reason>" (only when its mount failed)
//   "  disk sync failed at <when>: changes since then may not be on the
//    disk" (one line; only after a failed sync)
//   "  all changes uploaded" (only when nothing above is pending and no
//    sync failed)
std::string drive_upload_status_text(const DriveUploadStatus& status);

class CommandStatus : public ICommand {
 public:
  explicit CommandStatus(Allocator* allocator) : allocator_(allocator) {}
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute_with_read_txn;
  // {0, "PID: <the daemon's process id>"} and the lines of every drive of
  // the database (drive_upload_status_text).
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
};

class CommandSync : public ICommand {
 public:
  // The drive number is the first positional argument; missing, 0 or not
  // a number fails with "Requires argument <drive number>".
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute;
  // Starts a sync on the drive's connection (it acts only when idle) and
  // succeeds with nothing to print; without a connection {1, "No drive
  // connection running matching drive number"}.
  CommandResult execute() override;

 private:
  uint32_t drive_ = 0;
};

class CommandProfile : public ICommand {
 public:
  // The first positional argument is exactly "start" or "stop"; anything
  // else fails with "Usage: profile <start, stop>".
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute;
  // Starts a profiling run when none records yet, then switches recording
  // on or off for every thread: {0, "Profiler started"} or {0, "Profiler
  // stopped"}.
  CommandResult execute() override;

 private:
  bool start_ = false;
};

class CommandPeerChunkRequest : public ICommand {
 public:
  // A blob id and a chunk index; either missing, or an id that does not
  // parse, fails with "Requires arguments <blob_id> <chunk_idx>"; an id
  // that is not a draft with "Blob must be a draft blob".
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute;
  // Another machine's draft is asked of that machine through the drive
  // connection holding the blob ({1, "Can't find drive connection for
  // blob"} when none does); one of this machine's drafts is queued for
  // upload here. {1, "Failed to get machine ID"} when the database has
  // none.
  CommandResult execute() override;

 private:
  BlobId blob_{};
  int32_t chunk_index_ = 0;
};

class CommandInspect : public ICommand {
 public:
  explicit CommandInspect(Allocator* allocator) : allocator_(allocator) {}
  // The database is the first unused "-d" option, else the working
  // directory. Returns 0: no database is opened.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute;
  // Starts the inspector of the checkout that holds this program with "-d"
  // and the absolute database path (see locate_inspector).
  CommandResult execute() override;

 private:
  Allocator* allocator_;
  OSPath database_;
};

// Where the inspector application of the checkout holding program is:
//   1. the checkout is the nearest directory, from program's own directory
//      upwards while the path is longer than 5 bytes, that holds a
//      directory ".git"; none gives INSPECTOR_NO_CHECKOUT;
//   2. its build output is examples/inspector/out; the first entry there
//      whose name begins with "VemraFS Inspector" is the build, and the
//      executable is <entry>/VemraFS Inspector.app/Contents/MacOS/VemraFS
//      Inspector;
//   3. INSPECTOR_FOUND with *executable set when that exists as a file,
//      else INSPECTOR_NOT_BUILT.
// The paths live in allocator.
enum InspectorLocation { INSPECTOR_FOUND, INSPECTOR_NO_CHECKOUT, INSPECTOR_NOT_BUILT };
InspectorLocation locate_inspector(Allocator* allocator, OSPath program, OSPath* executable);

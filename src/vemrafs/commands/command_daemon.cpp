/*
 * Answers the small commands sent to a running daemon, and starts the inspector application from
 * the command line. Each prepare parses its arguments into members and returns flags for what the
 * run needs, or refuses with a text; execute then works from those members alone, so prepare has
 * to come first. Status gathers its facts into one DriveUploadStatus per drive and leaves the
 * wording to drive_upload_status_text, which reads nothing but that struct. Connections and
 * transfers are reached through global, which is why those commands ask for an instance, while
 * inspect only looks at directories and starts a process.
 */
#include "vemrafs/commands/command_daemon.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/db/db_flusher.h"
#include "common/os/file.h"
#include "common/os/process.h"
#include "common/os/process_inspection.h"
#include "common/profiler.h"
#include "common/file_io/file_io.h"
#include "common/types/basic_network_state.h"
#include "vemrafs/commands/time_text.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/drive/drive_offline.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/transfers/drafts_without_upload.h"
#include "vemrafs/transfers/draft_restart.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace {

// The defines run while this constant is initialised. They are joined by &&, so one that returned
// false would leave the names after it undefined.
const bool daemon_registered = CommandDef::define<CommandStop>("stop") && CommandDef::define<CommandStatus>("status") &&
                        CommandDef::define<CommandSync>("sync") && CommandDef::define<CommandProfile>("profile") &&
                        CommandDef::define<CommandPeerChunkRequest>("peer_chunk_request") &&
                        CommandDef::define<CommandInspect>("inspect");

// The inspector application's name: the prefix of its build directory, the
// bundle's name and the executable's.
constexpr char INSPECTOR_APP_NAME[] = "VemraFS Inspector";
// A path this short is the root or a top-level directory: the search for
// the checkout stops there.
constexpr uint64_t CHECKOUT_SEARCH_MIN_PATH = 5;

// The size test comes first so that memcmp never reads past the end of a text shorter than the
// prefix. A text equal to the prefix counts as starting with it.
bool starts_with(ConstArray<char> text, ConstArray<char> prefix) {
  return text.size >= prefix.size && std::memcmp(text.data, prefix.data, prefix.size) == 0;
}

// The nearest directory above program holding a directory ".git"; the null
// path when there is none.
OSPath find_checkout(Allocator* allocator, OSPath program) {
  OSPath path = program;
  // The length tested is that of the path before the step up, so the last directory looked at may
  // itself be short. From "/src/vemra/app" the search looks in "/src/vemra", then, as that is 10
  // bytes long, in "/src", and stops there because 4 is not above 5.
  while (path.size > CHECKOUT_SEARCH_MIN_PATH) {
    path = OSPath::parent(path);
    // Running out of parents ends the search here, before ".git" would be joined to an empty path.
    if (path.empty()) break;
    if (OSFile::dir_exists(OSPath::join(allocator, {path, str(".git")}))) return path;
  }
  return {};
}

}  // namespace

// ---- stop --------------------------------------------------------------------

ICommand::PrepareResult CommandStop::prepare(Options*, ConstArray<char>*) { return NEEDS_INSTANCE; }

void CommandStop::execute(ICommandCallback*) { global::stop(); }

int CommandStop::post_execute(bool aborted, const CommandResult& result) {
  // A call that was answered is an ordinary result and keeps its own exit code; only the aborted
  // one is turned into success.
  if (!aborted) return ICommand::post_execute(aborted, result);
  std::printf("VemraFS instance is stopping...\n");
  return 0;
}

// ---- status ------------------------------------------------------------------

std::string drive_upload_status_text(const DriveUploadStatus& status) {
  std::string text = "drive " + std::to_string(status.drive_number) + ": ";
  // The offline time is tested first and wins over the connection: a drive that still has a
  // connection but a nonzero offline_since_ms reads "offline since". A connection whose status is
  // not an online one reads "not connected", the same as none.
  if (status.offline_since_ms != 0) {
    text += "offline since " + local_time_text(status.offline_since_ms);
  } else if (status.connected && DriveConnection::is_online(status.connection_status)) {
    text += "online";
  } else {
    text += "not connected";
  }
  text += "\n";
  // The std::string in front is needed because two plain character pointers cannot be added.
  text += std::string("  local changes not committed: ") + (status.local_patch_dirty ? "yes" : "no") + "\n";
  text += std::string("  commits not on the server: ") + (status.commits_not_pushed ? "yes" : "no") + "\n";
  // Files sent but not finished stay in the file count. With one file missing 4096 bytes and
  // another wholly sent, the line reads "2 file(s), 4096 bytes (1 sent, the server is finishing
  // them)".
  text += "  still to upload: " + std::to_string(status.files_to_upload) + " file(s), " +
          std::to_string(status.bytes_to_upload) + " bytes";
  // A file whose bytes are all sent is not on the server until the server
  // has finished it: said, so that 0 bytes beside waiting files is clear.
  if (status.files_being_finished != 0) {
    text += " (" + std::to_string(status.files_being_finished) + " sent, the server is finishing them)";
  }
  text += "\n";
  if (status.files_not_uploading != 0) {
    text += "  not uploading: " + std::to_string(status.files_not_uploading) +
            " file(s) a commit names have no upload (first: " + status.first_not_uploading + ")\n";
  }
  // The notes carry neither indent nor line end; both are added here, so a note has to be a single
  // line.
  for (const std::string& line : status.outside_changes) text += "  " + line + "\n";
  if (status.cache_disk_full) text += "  cache disk full\n";
  // The reason, not the path, decides whether a failure is shown, so whoever fills the struct must
  // never leave the reason empty for a failed mount.
  if (!status.mount_failure.empty()) {
    text += "  MOUNT_FAILED at " + status.mount_failed_path + ": " + status.mount_failure + "\n";
  }
  if (!status.disk_sync_failure.empty()) {
    text += "  disk sync failed at " + status.disk_sync_failure + ": changes since then may not be on the disk\n";
  }
  // After a failed sync the daemon cannot vouch for anything being safe.
  if (!status.local_patch_dirty && !status.commits_not_pushed && status.files_to_upload == 0 &&
      status.bytes_to_upload == 0 && status.files_not_uploading == 0 && status.disk_sync_failure.empty()) {
    // The connection state, outside changes, a full cache disk and a failed mount are not part of
    // the condition, so this line can stand below any of them. It speaks of uploads only.
    text += "  all changes uploaded\n";
  }
  return text;
}

ICommand::PrepareResult CommandStatus::prepare(Options*, ConstArray<char>*) {
  // Drive states, heads and drafts are read through the one transaction given to
  // execute_with_read_txn, hence the second flag.
  return NEEDS_INSTANCE | NEEDS_READ_TXN;
}

// Joins three kinds of source for each drive: its record in the transaction, the live connection
// and transfers found by drive number, and the cache disk and flusher, which belong to the whole
// process and so read the same under every drive. When the drives cannot be looked up, the answer
// is the PID line alone.
CommandResult CommandStatus::execute_with_read_txn(DriveDB::Txn txn) {
  std::string text = "PID: " + std::to_string(current_process_id());
  ConstArray<const DriveState*> drives;
  // Worked out once for all drives; the loop below picks out each drive's share.
  const std::vector<DraftWithoutUpload> not_uploading = drafts_without_upload(txn);
  if (DriveDB::lookup_all_drives(txn, allocator_, &drives)) {
    for (const DriveState* drive : drives) {
      DriveUploadStatus status;
      status.drive_number = drive->drive_number;
      DriveConnection* connection = global::get_drive_connection_for_drive(drive->drive_number);
      status.connected = connection != nullptr;
      // Without a connection the status keeps its default, and connected being false already keeps
      // the text from saying "online".
      if (connection != nullptr) status.connection_status = connection->status();
      // Asked by drive number rather than of the connection, so it is filled in even when there is
      // no connection.
      status.offline_since_ms = drive_offline_since_ms(drive->drive_number);
      status.local_patch_dirty = drive->local_patch.get() != nullptr;
      status.commits_not_pushed = !ObjectIdV1::equal(drive->local_head, drive->remote_head);
      // The transfers of all drives share one container, so it is walked once per drive and
      // filtered. An unfinished file with 4096 bytes left and an unfinished 100-byte file with 0
      // left give files_to_upload 2, files_being_finished 1 and bytes_to_upload 4096.
      for (const auto& [blob, transfer] : global::transfers) {
        if (transfer->drive_number != drive->drive_number || !transfer->is_local) continue;
        uint64_t left = BasicNetworkStateBuilder::bytes_left(transfer.get());
        if (!BasicNetworkStateBuilder::is_finished(transfer.get())) {
          ++status.files_to_upload;
          // An empty file has 0 bytes left from the start, so for it that says nothing about
          // having been sent; it counts only as still to upload.
          if (left == 0 && transfer->file_size != 0) ++status.files_being_finished;
        }
        status.bytes_to_upload += left;
      }
      // A draft whose file's drive cannot be read may be any drive's: none
      // of them claims every change uploaded.
      for (const DraftWithoutUpload& draft : not_uploading) {
        // A draft with an unknown drive is counted under every drive, so the counts of several
        // drives may add up to more than there are drafts.
        if (draft.drive_number != drive->drive_number && draft.drive_number != DRIVE_NOT_KNOWN) continue;
        // The count goes up for every draft, but the test sees the value from before: only the
        // first draft, at 0, goes on to give its name.
        if (status.files_not_uploading++ != 0) continue;
        status.first_not_uploading = !draft.path.empty()
                                         ? draft.path
                                         : std::string(to_string_view(BlobId::to_string(allocator_, draft.blob)));
      }
      status.outside_changes = outside_change_notes(drive->drive_number);
      status.cache_disk_full = FileIO::cache_disk_full();
      if (const MountFailure* failure = MountsManager::mount_failure(drive->drive_number)) {
        status.mount_failed_path = failure->path;
        // An empty reason is replaced because drive_upload_status_text takes an empty
        // mount_failure to mean that the mount did not fail.
        status.mount_failure = failure->reason.empty() ? "the volume could not be mounted" : failure->reason;
      }
      DbFlusher::Failure failure;
      // The call in the condition fills failure, so its time and text are read only after it has
      // returned true.
      if (DbFlusher* flusher = DbFlusher::active(); flusher != nullptr && flusher->failure(&failure)) {
        status.disk_sync_failure = local_time_text(failure.time_ms) + " (" + failure.text + ")";
      }
      // The PID line has no line end of its own, so this one closes it for the first drive. Each
      // drive's text ends in one already, so for later drives it makes a blank line between the
      // blocks.
      text += "\n" + drive_upload_status_text(status);
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return CommandResult::success(allocator_, text.c_str());
}

// ---- sync --------------------------------------------------------------------

ICommand::PrepareResult CommandSync::prepare(Options* options, ConstArray<char>* error) {
  if (!options->use_extra_argument(0, &drive_)) return ICommand::refuse(error, "Requires argument <drive number>");
  return NEEDS_INSTANCE;
}

CommandResult CommandSync::execute() {
  DriveConnection* connection = global::get_drive_connection_for_drive(drive_);
  if (connection == nullptr) return CommandResult::failure("No drive connection running matching drive number");
  // Nothing is taken back from the sync, so the success below says that a connection was found and
  // asked, not that the drive is in step with the server.
  connection->sync();
  return {0, false, {}};
}

// ---- profile -----------------------------------------------------------------

ICommand::PrepareResult CommandProfile::prepare(Options* options, ConstArray<char>* error) {
  ConstArray<char> word;
  if (options->use_extra_argument(0, &word)) {
    // A missing word and an unknown one both fall through to the usage text.
    if (word == str("start") || word == str("stop")) {
      start_ = word == str("start");
      return NEEDS_INSTANCE;
    }
  }
  return ICommand::refuse(error, "Usage: profile <start, stop>");
}

CommandResult CommandProfile::execute() {
  // Only a start that finds the profiler inactive sets up a run; a repeated start goes straight to
  // set_active, and a stop never sets one up.
  if (start_ && !Profiler::get().active) Profiler::init();
  Profiler::set_active(start_);
  return {0, false, str(start_ ? "Profiler started" : "Profiler stopped")};
}

// ---- peer_chunk_request --------------------------------------------------------

ICommand::PrepareResult CommandPeerChunkRequest::prepare(Options* options, ConstArray<char>* error) {
  ConstArray<char> blob_text;
  bool given = options->use_extra_argument(0, &blob_text);
  // The call stands before given so that && cannot skip it: the second argument is taken even when
  // the first one failed.
  given = options->use_extra_argument(1, &chunk_index_) && given;
  if (!given || !BlobId::from_string(&blob_, blob_text)) {
    return ICommand::refuse(error, "Requires arguments <blob_id> <chunk_idx>");
  }
  // execute reads the creating machine's id out of the blob id's bytes, which has a meaning only
  // for drafts, so other blobs must not get that far.
  if (!BlobId::is_draft(blob_)) return ICommand::refuse(error, "Blob must be a draft blob");
  return NEEDS_INSTANCE;
}

CommandResult CommandPeerChunkRequest::execute() {
  // prepare asks for no transaction, so this method opens its own and has to abort it on every way
  // out.
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  Hash machine_id;
  if (!DriveDB::get_machine_id(txn, &machine_id)) {
    DriveDB::txn_abort(&txn);
    return CommandResult::failure("Failed to get machine ID");
  }
  // A draft id carries the id of the machine that created it.
  if (std::memcmp(blob_.hash.bytes, machine_id.bytes, sizeof machine_id.bytes) != 0) {
    // The lookup needs the open transaction. The abort follows at once, ahead of the null test, so
    // that both outcomes are covered by it.
    DriveConnection* connection = global::get_drive_connection_for_blob(txn, blob_);
    DriveDB::txn_abort(&txn);
    if (connection == nullptr) return CommandResult::failure("Can't find drive connection for blob");
    connection->request_chunk_from_peer(blob_, chunk_index_, nullptr);
    return {0, false, {}};
  }
  DriveDB::txn_abort(&txn);
  TransfersManager::queue_peer_chunk_request(blob_, chunk_index_);
  return {0, false, {}};
}

// ---- inspect -----------------------------------------------------------------

ICommand::PrepareResult CommandInspect::prepare(Options* options, ConstArray<char>*) {
  // The option comes back as a pointer, null when it was not given, which tells a missing option
  // from any given path.
  const OSPath* database = options->use_option<OSPath>("-d");
  database_ = database ? *database : OSPath::get_cwd(allocator_);
  return 0;
}

CommandResult CommandInspect::execute() {
  OSPath database = database_;
  // The path is handed to another process, so it is fixed against this process's working directory
  // first: "data" given in "/home/work" becomes "/home/work/data".
  if (!OSPath::is_absolute(database)) database = OSPath::join(allocator_, {OSPath::get_cwd(allocator_), database});

  OSPath executable;
  // Both failing outcomes return from inside the switch, so the start below runs only with
  // executable set.
  switch (locate_inspector(allocator_, OSPath::get_executable_path(allocator_), &executable)) {
    case INSPECTOR_NO_CHECKOUT:
      return CommandResult::failure("Can't locate inspector executable. It may not have been included with this copy of VemraFS.");
    case INSPECTOR_NOT_BUILT:
      return CommandResult::failure(
          "Inspector hasn't been built yet.\n\nBuild instructions:\n\n   cd examples/inspector\n   npm install\n   npm "
          "run package");
    case INSPECTOR_FOUND:
      break;
  }
  if (!start_process(executable, {str("-d"), OSPath::to_string(allocator_, database)})) {
    return CommandResult::failure("Couldn't start process");
  }
  return {0, false, {}};
}

// Writes *executable only when it returns INSPECTOR_FOUND; on the other results the caller's path
// is left as it was.
InspectorLocation locate_inspector(Allocator* allocator, OSPath program, OSPath* executable) {
  OSPath checkout = find_checkout(allocator, program);
  if (checkout.is_null()) return INSPECTOR_NO_CHECKOUT;
  // A checkout without the inspector's sources has nothing to build.
  if (!OSFile::dir_exists(OSPath::join(allocator, {checkout, str("examples"), str("inspector")}))) {
    return INSPECTOR_NO_CHECKOUT;
  }
  OSPath out = OSPath::join(allocator, {checkout, str("examples"), str("inspector"), str("out")});
  ConstArray<OSPath> entries;
  // An output directory that is missing or cannot be read counts as not built, which leads the
  // user to the build instructions.
  if (!OSFile::read_directory(out, allocator, &entries)) return INSPECTOR_NOT_BUILT;
  for (OSPath entry : entries) {
    // Only the beginning has to match, so an entry "VemraFS Inspector-test" is taken, while the
    // bundle and executable inside it must carry the exact name.
    if (!starts_with(entry, str(INSPECTOR_APP_NAME))) continue;
    // Only the first build found is looked at.
    OSPath bundle = OSPath::join(allocator, {out, entry, stream_text(allocator, INSPECTOR_APP_NAME, ".app")});
    OSPath candidate =
        OSPath::join(allocator, {bundle, str("Contents"), str("MacOS"), str(INSPECTOR_APP_NAME)});
    if (!OSFile::file_exists(candidate)) return INSPECTOR_NOT_BUILT;
    *executable = candidate;
    return INSPECTOR_FOUND;
  }
  // Reached when the output directory has no matching entry, an empty one included.
  return INSPECTOR_NOT_BUILT;
}

/*
 * Starts the daemon in one of two ways. prepare reads the options into members;
 * execute_with_write_txn stores the initial mount in the database and then either runs the daemon
 * in this process (--inproc) or launches the executable again with --inproc and waits for it. The
 * launched process gets settings through its arguments and the initial mount through the committed
 * transaction. The in-process path claims the database lock first and hands the open transaction
 * to global::main; the launching path polls that lock and tries a client connection to learn that
 * its own child is up.
 */
#include "vemrafs/daemon/command_start.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/db/drive_state_builder.h"
#include "common/http2/http_config.h"
#include "common/os/process.h"
#include "common/os/resource_limits.h"
#include "vemrafs/daemon/daemon.h"
#include "vemrafs/ipc/daemon_lock.h"
#include "vemrafs/ipc/ipc_client.h"

namespace {

const bool registered = CommandDef::define<CommandStart>("start");

constexpr int64_t BYTES_PER_MIB = 1048576;

// The launcher's identity while it looks for its daemon.
class LaunchDelegate final : public IPC::IClientDelegate {
 public:
  ConstArray<char> get_host_name() override { return IPC::HOST_NAME_CLI; }
  void on_close(int, ConstArray<char>) override {}
  void on_error() override {}
};

CommandResult fail(const char* text) { return {1, false, str(text)}; }

// The text followed by a line "PID: " and the process id.
ConstArray<char> with_pid(Allocator* allocator, const char* text, uint64_t pid) {
  return allocator->copy_string(str(std::string(text) + "\nPID: " + std::to_string(pid)));
}

CommandResult already_running(Allocator* allocator, uint64_t holder) {
  std::string text = "VemraFS is already running on this database (PID: " + std::to_string(holder) + ")";
  return {1, false, allocator->copy_string(str(text))};
}

// Raises the soft limit of open files toward the target (at most the hard
// limit); a refusal is reported and the current limit kept.
void raise_open_file_limit_toward(uint64_t target) {
  OpenFileLimit limit = get_open_file_limit();
  if (!limit.known) return;
  uint64_t wanted = std::min(limit.hard, target);
  if (limit.finite && limit.soft >= wanted) return;
  int error = 0;
  if (!raise_open_file_limit(wanted, &error)) {
    std::fprintf(stderr, "raise_fd_limit: setrlimit failed (errno=%d), continuing with current cap.\n", error);
  }
}

}  // namespace

// Shrinks the two transfer limits so that together they fit the open files left after the reserve,
// keeping their ratio. With limit 256, reserve 56, 300 downloads and 100 uploads, the budget is
// 200 and the total 400, so downloads become 200 * 300 / 400 = 150 and uploads take the remaining
// 50. An unknown limit, or one no larger than the reserve, changes nothing.
void fit_transfers_to_open_file_limit(bool limit_known, uint64_t limit, uint64_t reserve, int32_t* downloads,
                                      int32_t* uploads) {
  if (!limit_known || limit <= reserve) return;
  int64_t budget = static_cast<int64_t>(limit - reserve);
  int64_t total = static_cast<int64_t>(*downloads) + *uploads;
  if (total <= budget) return;
  std::fprintf(stderr,
               "Warning: Requested connection limits (%d downloads + %d uploads = %d total) exceed safe FD limit "
               "(%d available of %d total).\n",
               *downloads, *uploads, static_cast<int>(total), static_cast<int>(budget), static_cast<int>(limit));
  int32_t fitted_downloads =
      static_cast<int32_t>(static_cast<float>(budget) * static_cast<float>(*downloads) / static_cast<float>(total));
  // Uploads get the remainder instead of their own rounded share, so the two add up to the budget
  // unless one of them is raised to 1 below.
  int32_t fitted_uploads = static_cast<int32_t>(budget - fitted_downloads);
  *downloads = fitted_downloads < 1 ? 1 : fitted_downloads;
  *uploads = fitted_uploads <= 0 ? 1 : fitted_uploads;
  std::fprintf(stderr, "Auto-adjusting to %d downloads and %d uploads.\n", *downloads, *uploads);
}

ICommand::PrepareResult CommandStart::prepare(Options* options, ConstArray<char>* error) {
  // An id other than -1 means that the command came in over a connection, so a daemon is already
  // there to receive it.
  if (options->ipc_connection_id != -1) {
    *error = str("VemraFS is already running");
    return PREPARE_FAILED;
  }
  in_process_ = options->use_flag("--inproc");
  initial_mount_ = options->use_option<OptionMount>("--mount");
  if (const OSPath* path = options->use_option<OSPath>("--mount-log-file")) mount_log_file_ = *path;

  run_flags_ = 0;
  if (options->use_flag("--offline")) run_flags_ |= global::RUN_FLAG_OFFLINE;
  if (options->use_flag("--quit-on-unmount")) run_flags_ |= global::RUN_FLAG_QUIT_ON_UNMOUNT;
  // This flag and the next are set by the absence of their option, unlike the others.
  if (!options->use_flag("--no-auto-sync")) run_flags_ |= global::RUN_FLAG_AUTO_SYNC;
  if (!options->use_flag("--no-auto-commit")) run_flags_ |= global::RUN_FLAG_AUTO_COMMIT;
  if (options->use_flag("--multipart-pin")) run_flags_ |= global::RUN_FLAG_MULTIPART_PIN;
  if (options->use_flag("--test-subdrive")) run_flags_ |= global::RUN_FLAG_TEST_SUBDRIVE;
  if (options->use_flag("--profile")) run_flags_ |= global::RUN_FLAG_PROFILE;
  // The summary implies profiling.
  if (options->use_flag("--profile-summary")) {
    run_flags_ |= global::RUN_FLAG_PROFILE | global::RUN_FLAG_PROFILE_SUMMARY;
  }
  driver_ = options->use_flag("--use-libfuse") ? MountsManager::FUSE : MountsManager::SMB;

  if (const int32_t* size = options->use_option<int32_t>("--max-chunk-size")) max_chunk_size_mib_ = *size;
  if (const int32_t* uploads = options->use_option<int32_t>("--max-uploads")) max_uploads_ = *uploads;
  if (const int32_t* downloads = options->use_option<int32_t>("--max-downloads")) max_downloads_ = *downloads;
  token_ = options->use_option<OptionToken>("--token");

  if (max_chunk_size_mib_ < MAX_CHUNK_SIZE_MIN || max_chunk_size_mib_ > MAX_CHUNK_SIZE_MAX) {
    *error = str("Invalid --max-chunk-size: must be 1 to 2047 (MiB)");
    return PREPARE_FAILED;
  }
  return NEEDS_WRITE_TXN;
}

// Writes the --mount choice into the drive's record inside the open transaction. Null means go on,
// also when no mount was asked for. Otherwise the transaction has been aborted and the result
// points to failure_, a member, so it outlives this call.
const CommandResult* CommandStart::store_initial_mount(DriveDB::Txn* txn) {
  if (initial_mount_ == nullptr) return nullptr;
  const DriveState* drive = DriveDB::lookup_drive(*txn, initial_mount_->drive, allocator_);
  if (drive == nullptr) {
    DriveDB::txn_abort(txn);
    failure_ = fail("Drive doesn't exist");
    return &failure_;
  }
  // is_mounted and the stored flag must both say so; a flag found in the database alone does not
  // stop the start.
  if (MountsManager::is_mounted(initial_mount_->drive) && (drive->flags & DriveState::FLAG_MOUNT)) {
    DriveDB::txn_abort(txn);
    failure_ = {0, false, str("Drive already mounted")};
    return &failure_;
  }
  DriveStateBuilder builder(allocator_);
  builder.set_mount_name(initial_mount_->name).set_mounted(true).copy_rest_from(drive);
  if (!DriveDB::insert_drive(*txn, builder.finish())) {
    DriveDB::txn_abort(txn);
    failure_ = fail("Failed to mount initial drive");
    return &failure_;
  }
  return nullptr;
}

// A failed step aborts the transaction before it returns, so the early exits here have nothing to
// clean up; after them run_in_process or launch takes the transaction over.
CommandResult CommandStart::execute_with_write_txn(DriveDB::Txn txn) {
  // The daemon claims its database before anything else; a second one
  // ends here, before it touches anything.
  if (in_process_ && !claim_database(&txn)) return failure_;
  if (const CommandResult* failed = store_initial_mount(&txn)) return *failed;
  if (token_ && !token_->origin.empty() && !token_->data.empty()) {
    global::access_token =
        std::make_unique<TokenOnHeap>(allocator_, token_->origin, token_->data, global::ACCESS_TOKEN_TYPE);
  }
  return in_process_ ? run_in_process(txn) : launch(txn);
}

// On failure the transaction is aborted and failure_ is filled in: with the holder's process id
// when the lock is held, else with a plain locking error.
bool CommandStart::claim_database(DriveDB::Txn* txn) {
  uint64_t holder = 0;
  FileLockClaim claim = DaemonLock::claim(OSPath::parent(global::db->data_path), &holder);
  if (claim == FileLockClaim::CLAIMED) return true;
  DriveDB::txn_abort(txn);
  failure_ = claim == FileLockClaim::HELD ? already_running(allocator_, holder) : fail("Failed to lock the database");
  return false;
}

// The order matters: the open file limit is raised first and then read back, because the raise may
// have been refused or capped. The transfer limits are fitted to what was really granted, and the
// results are in g_http_config before global::main runs.
CommandResult CommandStart::run_in_process(DriveDB::Txn txn) {
  raise_open_file_limit_toward(OPEN_FILE_TARGET);
  OpenFileLimit limit = get_open_file_limit();
  fit_transfers_to_open_file_limit(limit.known && limit.finite, limit.soft, OPEN_FILE_RESERVE, &max_downloads_,
                                   &max_uploads_);

  g_http_config.max_concurrent_downloads = max_downloads_;
  g_http_config.max_concurrent_uploads = max_uploads_;
  int64_t max_chunk_size = static_cast<int64_t>(max_chunk_size_mib_) * BYTES_PER_MIB;
  g_http_config.max_chunk_size = max_chunk_size;
  // The adaptive chunk size lies between the two; a maximum below the
  // compiled-in minimum would leave nothing between them.
  if (g_http_config.min_chunk_size > max_chunk_size) {
    spdlog::info("min_chunk_size lowered to max_chunk_size ({} bytes)", max_chunk_size);
    g_http_config.min_chunk_size = max_chunk_size;
  }

  // The lock stays held for the whole of global::main and is released whether that failed or not;
  // a true return means failure.
  bool failed = global::main(&txn, run_flags_, mount_log_file_, driver_);
  DaemonLock::release();
  if (failed) return fail("Exited with non-zero exit code");
  return {0, false, {}};
}

// Builds the child's words. --inproc is what ends the chain: the child runs the daemon itself
// instead of launching another process. Paths and numbers are copied into the allocator, as is the
// finished list, because the local vector and strings are gone once this returns.
ConstArray<ConstArray<char>> CommandStart::launch_arguments(OSPath database_dir) {
  std::vector<ConstArray<char>> words{str("-d"), allocator_->copy_string(ConstArray<char>(database_dir.size, database_dir.data)),
                                      str("start"), str("--inproc")};
  if (run_flags_ & global::RUN_FLAG_OFFLINE) words.push_back(str("--offline"));
  if (run_flags_ & global::RUN_FLAG_QUIT_ON_UNMOUNT) words.push_back(str("--quit-on-unmount"));
  if (run_flags_ & global::RUN_FLAG_MULTIPART_PIN) words.push_back(str("--multipart-pin"));
  if (driver_ == MountsManager::FUSE) words.push_back(str("--use-libfuse"));
  if (!mount_log_file_.empty()) {
    words.push_back(str("--mount-log-file"));
    words.push_back(allocator_->copy_string(ConstArray<char>(mount_log_file_.size, mount_log_file_.data)));
  }
  auto number = [&](const char* name, int32_t value, int32_t standard) {
    if (value == standard) return;
    words.push_back(str(name));
    words.push_back(allocator_->copy_string(str(std::to_string(value))));
  };
  number("--max-chunk-size", max_chunk_size_mib_, DEFAULT_MAX_CHUNK_SIZE);
  number("--max-uploads", max_uploads_, DEFAULT_MAX_CONCURRENT_DOWNLOADS);
  number("--max-downloads", max_downloads_, DEFAULT_MAX_CONCURRENT_DOWNLOADS);

  Array<ConstArray<char>> copied = allocator_->alloc_array<ConstArray<char>>(words.size());
  for (size_t i = 0; i < words.size(); ++i) copied[i] = words[i];
  return {copied.size, copied.data};
}

// Success needs three things in the same poll: the child is still running, the database lock is
// held under the child's process id, and a client connects. A poll in which the child runs but the
// rest falls short is followed by another until LAUNCH_POLLS runs out.
CommandResult CommandStart::launch(DriveDB::Txn txn) {
  // The initial mount reaches the daemon through the database.
  if (!DriveDB::txn_commit(&txn)) return fail("Failed to write to database");

  OSPath database_dir = OSPath::parent(global::db->data_path);
  ConstArray<ConstArray<char>> arguments = launch_arguments(database_dir);
  OSPath program = OSPath::get_executable_path(allocator_);
  uint64_t daemon = 0;
  if (!start_process(program, arguments, ProcessStdio::DETACHED, &daemon)) {
    return fail("Failed to start VemraFs daemon");
  }

  // Only the daemon launched here counts: whatever else answers at a
  // stored address, or holds the lock, is not the one this start made.
  int connected = IPC::CLIENT_NO_ADDRESS;
  for (int poll = 0; poll < LAUNCH_POLLS; ++poll) {
    std::this_thread::sleep_for(launch_poll_pause);
    uint64_t holder = 0;
    bool locked = DaemonLock::is_held_elsewhere(database_dir, &holder);
    if (child_has_ended(daemon)) {
      // The child may have ended because another process holds the lock, which is then named. The
      // lock was read before the child's end was checked, so the holder can still be the child
      // itself; that case, like a holder left at 0, gets the general message.
      if (locked && holder != 0 && holder != daemon) return already_running(allocator_, holder);
      return fail("Failed to start VemraFS daemon (it exited; see vemrafs.log)");
    }
    if (!locked || holder != daemon) continue;
    // Begun anew for each attempt, after the child is seen holding the lock, so that the lookup
    // can find an address stored since the last try.
    DriveDB::Txn lookup = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    LaunchDelegate delegate;
    connected = IPC::start_client(lookup, &delegate);
    DriveDB::txn_abort(&lookup);
    if (connected == IPC::CLIENT_CONNECTED) {
      IPC::close_client();
      return {0, false, with_pid(allocator_, "VemraFS instance has started", daemon)};
    }
  }
  // connected holds the outcome of the last attempt. It is still CLIENT_NO_ADDRESS when no poll
  // saw the child hold the lock, so that case also reads as "server not running".
  const char* reason = connected == IPC::CLIENT_NO_ADDRESS          ? "Failed to start VemraFS daemon (server not running)"
                       : connected == IPC::CLIENT_WRONG_SUBPROTOCOL ? "Failed to start VemraFS daemon (wrong subprotocol)"
                                                                    : "Failed to start VemraFS daemon (server not responding)";
  // The daemon may still come up later: whoever started it must be able
  // to end it.
  if (child_has_ended(daemon)) return fail(reason);
  return {1, false, with_pid(allocator_, reason, daemon)};
}

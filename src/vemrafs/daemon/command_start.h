// CommandStart: the "start" command, which makes a daemon run on the
// database.
//
// Without --inproc it stores what must persist (an initial --mount),
// launches a second instance of the program with "-d", the database
// directory, "start", "--inproc" and the options that differ from their
// defaults, detached (its standard input, output and error on the null
// device, in a session of its own so that the terminal's signals do not
// reach it; its log is "vemrafs.log" in the database directory), and polls
// until that very process holds the database's daemon lock and answers on
// its IPC endpoint; it then prints "VemraFS instance has started" and, on a
// line of its own, "PID: " and the daemon's process id (the same line
// follows a failure while the launched daemon still runs, so that the
// caller can end it). With --inproc it
// is the daemon: it claims the database's daemon lock first (held by
// another process: "VemraFS is already running on this database (PID: N)"),
// raises the open-file limit, fits the transfer concurrency into it, sets
// the HTTP chunk size and runs global::main (daemon.h) on this thread
// until the daemon stops.
//
// It needs a read-write transaction (NEEDS_WRITE_TXN), so the command line
// first offers it to a running daemon, which refuses it: that is how
// "VemraFS is already running" is reported when the daemon answers.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/os/path.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"

class CommandStart : public ICommand {
 public:
  static constexpr int32_t DEFAULT_MAX_CHUNK_SIZE = 4;  // MiB
  static constexpr int32_t DEFAULT_MAX_CONCURRENT_DOWNLOADS = 60;
  // --max-chunk-size in MiB must lie in this range (the byte count must
  // fit the HTTP layer's 32-bit ranges).
  static constexpr int32_t MAX_CHUNK_SIZE_MIN = 1;
  static constexpr int32_t MAX_CHUNK_SIZE_MAX = 2047;
  // The open-file limit is raised toward this, and this many descriptors
  // are kept apart from the transfers for everything else.
  static constexpr uint64_t OPEN_FILE_TARGET = 4096;
  static constexpr uint64_t OPEN_FILE_RESERVE = 200;
  // How often, and how far apart, a launch looks for its daemon; tests
  // shorten the pause.
  static constexpr int LAUNCH_POLLS = 10;
  static constexpr std::chrono::milliseconds LAUNCH_POLL_PAUSE_DEFAULT{500};
  static inline std::chrono::milliseconds launch_poll_pause = LAUNCH_POLL_PAUSE_DEFAULT;

  explicit CommandStart(Allocator* allocator) : allocator_(allocator) {}

  // Refused for a remote caller ("VemraFS is already running"). Takes the
  // options of the start table; a --max-chunk-size outside 1..2047 fails
  // with "Invalid --max-chunk-size: must be 1 to 2047 (MiB)".
  // NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // The initial mount and access token, then the daemon in this process or
  // the launch of one.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

  // The arguments a launch passes on, after the program name; the texts
  // live in the command's allocator. Exposed for tests.
  ConstArray<ConstArray<char>> launch_arguments(OSPath database_dir);

 private:
  // Writes the initial mount into the drive's record. Null on success,
  // else the result to answer (the transaction is then aborted).
  const CommandResult* store_initial_mount(DriveDB::Txn* txn);
  // Takes the database's daemon lock for this process. False when another
  // daemon holds it or it cannot be taken: failure_ is then the result to
  // answer and *txn is aborted.
  bool claim_database(DriveDB::Txn* txn);
  CommandResult run_in_process(DriveDB::Txn txn);
  CommandResult launch(DriveDB::Txn txn);

  Allocator* allocator_;
  bool in_process_ = false;
  const OptionMount* initial_mount_ = nullptr;
  OSPath mount_log_file_;
  global::RunFlags run_flags_ = global::RUN_FLAGS_DEFAULT;
  MountsManager::Driver driver_ = MountsManager::SMB;
  int32_t max_chunk_size_mib_ = DEFAULT_MAX_CHUNK_SIZE;
  int32_t max_uploads_ = DEFAULT_MAX_CONCURRENT_DOWNLOADS;
  int32_t max_downloads_ = DEFAULT_MAX_CONCURRENT_DOWNLOADS;
  const OptionToken* token_ = nullptr;
  CommandResult failure_;
};

// Fits the transfer concurrency into the open-file limit: with a known,
// finite limit above reserve, the budget is limit - reserve; when
// downloads + uploads exceed it, downloads becomes budget * downloads /
// (downloads + uploads) (single precision, truncated), uploads the rest,
// each at least 1, with the warning and the adjustment printed to
// standard error. Exposed for tests.
void fit_transfers_to_open_file_limit(bool limit_known, uint64_t limit, uint64_t reserve, int32_t* downloads,
                                      int32_t* uploads);

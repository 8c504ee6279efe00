// CommandQuery: the "query" command. It prints what the drive database
// holds: the global settings, the drives and the stored tokens (the default
// report), table statistics, one or every inode, one or every object, or
// one blob with its draft, the inodes that use it or its cache file. With
// --memory it also shows the access token that the running daemon holds.
//
// The command runs in the command-line process on a read-only transaction
// (--memory: in the daemon), but that run only answers an empty binary
// result (--memory: the daemon's token). The report itself is printed by
// post_execute, in a read-only transaction of its own on global::db, so
// the config commands (command_config.h), which derive from this class,
// print the same default report after they have changed the database.
//
// Reports go to standard output; the exit code is the report's.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "abstract/types/blob_id.h"
#include "abstract/types/object_id.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandQuery : public ICommand {
 public:
  // What is printed, chosen by prepare from the options in this order:
  // --inode, --object, --blob (with --cache-file), --stats, --memory.
  enum Mode : int32_t {
    MODE_GLOBAL = 0,       // no query option: globals, drives, tokens
    MODE_MEMORY = 1,       // --memory: as 0, plus the daemon's token
    MODE_STATS = 2,        // --stats
    MODE_INODE = 3,        // --inode <ino>
    MODE_ALL_INODES = 4,   // --inode all
    MODE_OBJECT = 5,       // --object <id>
    MODE_ALL_OBJECTS = 6,  // --object all
    MODE_CACHE_FILE = 7,   // --blob <id> --cache-file
    MODE_BLOB = 8,         // --blob <id>
    MODE_ALL_BLOBS = 9,    // --blob all: not implemented
  };

  explicit CommandQuery(Allocator* allocator) : allocator_(allocator) {}

  // Takes the first query option present (and --cache-file with --blob);
  // options behind it stay unused. NEEDS_READ_TXN, with NEEDS_INSTANCE for
  // --memory.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // {0, binary, empty}; for --memory in the daemon the access token as a
  // Token record without its value (the value never leaves the daemon),
  // or empty when the daemon holds none.
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

  // The default printer when aborted or the code is not 0; else the
  // report of the mode.
  int post_execute(bool aborted, const CommandResult& result) override;

  // Wall clock in milliseconds since the epoch, against which token expiry
  // times are shown; tests install their own.
  static int64_t clock_ms_default();
  static inline int64_t (*clock_ms)() = clock_ms_default;

 protected:
  // Prints the mode's report in a read-only transaction on global::db;
  // result is the binary result of the run (--memory's token). Returns
  // the exit code. REQUIRES: global::db is open.
  int print_report(const CommandResult& result);
  int print_mode(DriveDB::Txn txn, const CommandResult& result);

  Allocator* allocator_;
  int32_t mode_ = MODE_GLOBAL;
  uint64_t ino_ = 0;
  ObjectIdV1 object_id_{};
  BlobId blob_id_{};
};

// The read-only commands over a drive's commit history.
//
//   list-commits <drive_num> <interval_minutes> <start_time> <end_time>
//        one line per commit of the local head's chain whose time lies in
//        [start_time, end_time] (seconds since the epoch), at most one per
//        interval counted back from the newest line:
//        "<commit id>, <author name>, <author local part>, <seconds>"
//   get-history <drive_num> <path>
//        a table of every change that the commits of the local head's chain
//        made to the file or folder at path
//   diff <from> <to>
//        the tree difference between two commits, as a packed patch that
//        the command line dumps
//
// All three read in a read-only transaction, in whichever process runs
// them. get-history prints its table in that process; diff's patch travels
// as bytes and is dumped by post_execute.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>
#include <string>

#include "abstract/types/object_id.h"
#include "common/db/drive_db.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandListCommits : public ICommand {
 public:
  static constexpr int64_t MS_PER_MINUTE = 60000;
  static constexpr int64_t MS_PER_SECOND = 1000;
  // The size of one output line, its line end not counted; longer lines
  // are cut.
  static constexpr int LINE_BUFFER_BYTES = 512;

  explicit CommandListCommits(Allocator* allocator) : allocator_(allocator) {}

  // Any argument missing or refused (drive 0, interval 0, a time that is
  // not wholly a signed decimal number): "Usage: list-commits <drive_num>
  // <interval_minutes> <start_time> <end_time>"; end before start:
  // "start_time must be <= end_time". NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  int64_t interval_ms_ = 0;
  int64_t start_ms_ = 0;
  int64_t end_ms_ = 0;
};

class CommandGetHistory : public ICommand {
 public:
  explicit CommandGetHistory(Allocator* allocator) : allocator_(allocator) {}

  // Argument 0 is the drive (missing or 0: the usage text), argument 1 the
  // path, '/' between names. NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // Prints the table on standard output and answers {0, binary, empty}, so
  // that post_execute adds nothing; {1, "Failed to get object history from
  // path:<path>"} when the path has no history at the local head.
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

  // The names of the ObjectHistory change bits that are set, joined by
  // "|" in the order CREATE, DELETE, UPDATE_METADATA, UPDATE_CONTENT,
  // RENAME, MOVE; empty for none.
  static std::string change_names(uint8_t flags);

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  ConstArray<char> path_;
};

class CommandDiff : public ICommand {
 public:
  explicit CommandDiff(Allocator* allocator) : allocator_(allocator) {}

  // Two 64-digit commit ids ("Requires arguments <from> <to>").
  // NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // {0, binary, the packed patch from the first commit's tree to the
  // second's}.
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

  // A packed patch is dumped under "PATCH DUMP"; anything else as the
  // framework prints it.
  int post_execute(bool aborted, const CommandResult& result) override;

 private:
  Allocator* allocator_;
  ObjectIdV1 from_{};
  ObjectIdV1 to_{};
};

// CommandLookup: the "fs:lookup" command. It resolves paths inside one
// drive to inode numbers and pin states in a single read transaction, for
// the Finder extension (one call per batch of items it badges) and for the
// command line.
//
//   fs:lookup <drive_number> <path>...
//
// Each path is relative to the drive's root ("/" is the root; a leading
// "/" is optional). The answer has one line per path, in argument order:
// "<ino> <pin state> <names>" with the names as the drive stores them
// (names match regardless of letter case) joined by "/", or "0 0" for a
// path that does not resolve, so callers match lines to paths by
// position. The pin state is 0 (not pinned), 1 (the inode is pinned) or 2
// (an ancestor is pinned).
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "common/db/drive_db.h"
#include "vemrafs/cache/cache_state.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandLookup : public ICommand {
 public:
  // How many parents the pin state walk looks at before it gives up with
  // NOT_PINNED.
  static constexpr int MAX_PIN_STATE_STEPS = 256;

  explicit CommandLookup(Allocator* allocator) : allocator_(allocator), paths_(allocator) {}

  // Argument 0 is the drive number (missing, 0 or not a number: "Requires
  // arguments <drive_number> <path>..."); every later argument is a path
  // (none: "Requires at least one path"). NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // {0, text, the lines}; {1, "Drive not found"} or {1, "Drive has no root
  // inode"}. Reads only.
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

  // A success prints the lines and one line end.
  int post_execute(bool aborted, const CommandResult& result) override;

  // The inode at path ('/' between names, empty names skipped, names in
  // their safe form) below root_ino, matching names regardless of letter
  // case. When stored_names is given, the names as stored are appended to
  // it, joined by '/'. False when a name is not found.
  static bool resolve(DriveDB::Txn txn, Allocator* allocator, uint64_t root_ino, ConstArray<char> path,
                      uint64_t* ino, DynamicArray<char>* stored_names);

  // PINNED when the inode has a pins row, INHERITED when one of its first
  // MAX_PIN_STATE_STEPS ancestors has one, else NOT_PINNED.
  static PinState pin_state(DriveDB::Txn txn, Allocator* allocator, uint64_t ino);

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  DynamicArray<ConstArray<char>> paths_;
};

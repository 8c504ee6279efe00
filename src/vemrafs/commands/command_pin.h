// CommandPin: the "pin" command. Pins make the cache manager keep a file,
// or every file below a folder, in the cache; they are the rows of the
// database table "pins", and the cache manager reloads them on
// PINS_CHANGE.
//
//   pin add <ino>...      pins the inodes (all or none)
//   pin remove <ino>...   unpins them (all or none)
//   pin list [path] [--recursive]
//                         "<remote_uri>:<path>" per pinned inode
//   pin stats             the pinned files by size, each blob once, and
//                         their total
//
// add and remove run in the daemon when one answers (so its cache manager
// hears PINS_CHANGE), otherwise in a write transaction of the command
// line. add first checks that the file system of the cache's data root has
// room for every file below the inodes, which only a process that started
// the cache file storage (the daemon) can answer. list and stats read in
// the command line. The path and --recursive of list are accepted and
// change nothing.
//
// The add and remove bodies are public for the callers that pin without a
// command line (tests).
//
// Thread safety: as every command, the main event loop's thread;
// PINS_CHANGE is dispatched synchronously there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "common/db/drive_db.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandPin : public ICommand {
 public:
  enum Action : int32_t { NONE = 0, ADD = 1, REMOVE = 2, LIST = 3, STATS = 4 };

  // The arena of add's work stack of inodes.
  static constexpr uint64_t WALK_ARENA_BYTES = 8 * 1024 * 1024;
  // The most entries of one folder that add's space count lists.
  static constexpr size_t MAX_FOLDER_ENTRIES = 0x100000;

  explicit CommandPin(Allocator* allocator) : allocator_(allocator), inos_(allocator) {}

  // Argument 0 is the action ("Requires argument <add|remove|list|stats>").
  // add and remove read inos from argument 1 until one is missing, 0 or
  // not a number ("Please specify at least one ino" when there is none):
  // NEEDS_WRITE_TXN. list takes an optional path and --recursive, stats
  // nothing: NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  using ICommand::execute_with_write_txn;
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

  // Pins the inos in txn, which the call commits or aborts: {1, "err: ..."}
  // with nothing stored when there is not room for every file below them,
  // an ino has no inode, or a row cannot be written; else the rows are
  // committed, PINS_CHANGE is dispatched and the result is {0, empty}.
  static CommandResult add(Allocator* allocator, DriveDB::Txn txn, ConstArray<uint64_t> inos);
  // Unpins the inos in txn, which the call commits or aborts; an ino
  // without an inode or without a pin fails the whole call.
  static CommandResult remove(Allocator* allocator, DriveDB::Txn txn, ConstArray<uint64_t> inos);
  // The pinned inodes as "<remote_uri>:<path>" lines in ino order;
  // inodes whose drive or path is gone are left out.
  static CommandResult list(Allocator* allocator, DriveDB::Txn txn);
  // The table of pinned files (each blob once) by size, largest first,
  // with their total.
  static CommandResult stats(Allocator* allocator, DriveDB::Txn txn);

 private:
  Allocator* allocator_;
  Action action_ = NONE;
  bool recursive_ = false;
  bool in_daemon_ = false;
  ConstArray<char> path_;
  DynamicArray<uint64_t> inos_;
};

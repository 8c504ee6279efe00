// The commands that remove what the drive database no longer needs:
//
//   cleanup show|run        lists, or deletes, the objects, draft blobs and
//                           inodes that nothing reachable refers to;
//   cleanup:copy -o PATH    writes a compacted copy of the whole database
//     [--strip-subdrives]   (drive_db_cleanup_copy);
//   purge-history show|run  cuts every drive's history down to its first
//                           commit plus one commit of the current tree, then
//                           runs "cleanup" over the result. Drives with a
//                           remote are left out (named in the answer): their
//                           next sync would push the purged history.
//
// Reachability: an inode is kept when its parent chain leads to a drive's
// root inode or to a node that a local patch takes out of its folder (an
// UNLINKED input), which a later change may still link; an object when a
// drive's local or remote head reaches it (ObjectRelations) or a kept inode
// shows it (the volume's local-only files are on no tree); a draft blob
// when a drive's local patch names it or a kept object refers to it. Inside
// the daemon, what a drive connection is pulling counts as reached too
// (DriveConnection::append_pulled_objects): no head names it yet.
//
// These are commands a person runs by hand; the daemon's own periodic
// cleanup (drive_db_cleanup.h) is another thing.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "common/os/path.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandCleanup : public ICommand {
 public:
  explicit CommandCleanup(Allocator* allocator) : allocator_(allocator) {}

  // The first argument must be exactly "show" or "run". NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // "show" lists what would go and aborts the transaction; "run" deletes it
  // and commits. Any failure aborts, so a failed run deletes nothing.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  bool run_ = false;
};

class CommandCleanupCopy : public ICommand {
 public:
  explicit CommandCleanupCopy(Allocator* allocator) : allocator_(allocator) {}

  // Needs "-o <output path>"; "--strip-subdrives" is read only then. A
  // remote caller is refused: the copy holds every token and the machine
  // seed. NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  OSPath output_;
  uint8_t flags_ = 0;
};

class CommandPurgeHistory : public ICommand {
 public:
  explicit CommandPurgeHistory(Allocator* allocator) : allocator_(allocator) {}

  // The first argument must be exactly "show" or "run". Inside the running
  // daemon "run" is refused: the drive connections would sync the rewritten
  // heads while they are being rewritten. NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  bool run_ = false;
  bool refused_in_daemon_ = false;
};

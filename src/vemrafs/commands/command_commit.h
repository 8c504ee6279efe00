// The "commit" and "reset" commands: moving a drive's local head by hand.
//
//   commit <drive> [--author <mailbox>]
//                      the drive's local patch becomes a new commit on top
//                      of its local head, as the drive connection's commit
//                      timer does
//   reset <drive>      throws the local patch away; the head stays
//   reset <drive> <commit id>
//                      moves the local head to that commit (refused while
//                      there is a local patch)
//   reset <drive> first-commit
//                      throws the local patch away and moves the head to
//                      the first commit of its chain
//
// On a drive with a remote, the head may only move to the remote head or
// to a commit built on it: the sync would at once move a head behind it
// forward again (or reset an unrelated one to it). Such a reset is refused
// and names "checkout", which shows an older commit as a volume of its own.
//
// Both run in the daemon when one answers, otherwise in a write
// transaction of the command line; every failure aborts the transaction.
// Inside the daemon, commit dispatches LOCAL_HEAD_COMMIT (the drive's
// connection pushes on it), and reset hands the mounts what changed in the
// drive's tree and asks the drive's connection to sync.
//
// Thread safety: as every command, the main event loop's thread; the event
// dispatch and the sync happen there after the transaction is committed.
#pragma once

#include <cstdint>

#include "abstract/types/object_id.h"
#include "common/db/drive_db.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandCommit : public ICommand {
 public:
  // The options of local_head_commit: the new commit may replace the head
  // (COMMIT_ALLOW_REWRITE), plus the bit the drive connection passes too.
  static constexpr uint8_t COMMIT_OPTIONS = 3;

  explicit CommandCommit(Allocator* allocator) : allocator_(allocator) {}

  // Argument 0 is the drive (missing or 0: "Requires argument <drive
  // number>"); --author is optional. NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // {0, "No changes to commit"} without a local patch (nothing written);
  // else {0, "New local_head: <id>"} once committed. The commit's author is
  // --author, else the drive's user, else none; its time the clock of
  // CommandQuery::clock_ms.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  ConstArray<char> author_;
};

class CommandReset : public ICommand {
 public:
  // Mode bits.
  static constexpr uint32_t DROP_LOCAL_PATCH = 1;
  static constexpr uint32_t MOVE_HEAD = 2;
  static constexpr uint32_t TO_FIRST_COMMIT = 4;

  explicit CommandReset(Allocator* allocator) : allocator_(allocator) {}

  // Argument 0 is the drive (missing or 0: "Requires argument <drive
  // number>"); argument 1, when given, is a 64-digit commit id or exactly
  // "first-commit" ("Invalid object ID: <text>" otherwise).
  // NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // {0, "local head set to: <id>"} with the head as it stands afterwards.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  uint32_t mode_ = 0;
  ObjectIdV1 target_{};
  bool in_daemon_ = false;
};

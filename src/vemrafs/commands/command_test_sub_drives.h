// CommandTestSubDrives: the "test:sub_drives" command, which moves subtrees
// between two drives of the local database the way a sub drive shows part
// of its master drive.
//
//   test:sub_drives splice-out <master> <sub> <path>...
//       copies the master's subtrees at the paths into a new commit of the
//       sub drive (the sub drive's tree keeps only the ways to the paths)
//   test:sub_drives splice-in <master> <sub> <path>...
//       writes the sub drive's tree back at those paths as a new commit of
//       the master
//
// Paths are '/'-separated; a path below another given path adds nothing.
// The receiving drive's local head moves to the new commit and its inodes
// follow; a sub drive without commits gets its first one. Inside the daemon
// the mounted volumes of both drives are told and INODES_CHANGE is raised
// after the commit. Remote heads are not touched: the drive connections
// send the new local head later, as after any local commit.
//
// Every failure is code 1 and aborts the transaction, so neither drive
// changes.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/object_id.h"
#include "abstract/types/path.h"
#include "abstract/types/patch.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class IModelDelegate;

class CommandTestSubDrives : public ICommand {
 public:
  explicit CommandTestSubDrives(Allocator* allocator) : allocator_(allocator) {}

  // "splice-out" or "splice-in", two different non-zero drive numbers and
  // at least one path. NEEDS_WRITE_TXN: in the daemon when one runs, else
  // in the command line.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // {0, binary, empty} once committed.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  // Makes the commit of the receiving drive's new tree; its id in *commit.
  const char* splice(IModelDelegate& delegate, const ObjectIdV1& master_head, const ObjectIdV1& sub_head,
                     ObjectIdV1* commit);
  const char* store_commit(IModelDelegate& delegate, const ObjectIdV1& root, const ObjectIdV1& parent,
                           ObjectIdV1* commit);
  // Moves the drive's local head to head when it differs from old_head;
  // *view is what the drive's inodes saw change.
  const char* move_head(IModelDelegate& delegate, uint32_t drive, const ObjectIdV1& old_head,
                        const ObjectIdV1& head, Patch* view);

  Allocator* allocator_;
  ConstArray<const Path*> paths_;
  uint32_t master_ = 0;
  uint32_t sub_ = 0;
  bool splice_in_ = false;
  bool in_daemon_ = false;
};

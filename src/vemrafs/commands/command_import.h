// The commands that put files into a drive without a mounted volume:
//
//   import:file <drive number> <internal path> <external path>
//       adds one outside file at a path of the drive
//   import:tree <drive number> <patch>
//       adds a whole outside tree; the argument is a packed patch that the
//       caller built (see CommandImportTree)
//   link:blob <drive number> <path> <blob id>
//       adds a file whose content is an existing blob: a committed blob
//       the database knows (a blob record or an object naming it), or a
//       draft of this machine that has its draft record. Any other id
//       would give every client a file it cannot read.
//
// Imported files are not copied: each becomes a local, frozen blob draft
// whose external cache file reads the outside file, and the transfer engine
// uploads it from there, so the outside file must stay until then. A
// server takes no chunk id for a frozen draft, so the command hashes every
// chunk before it stores the draft (on the main loop: a big file holds the
// daemon for the time its bytes take to read); an outside file that cannot
// be read or that changes meanwhile is refused. Every
// command records its change in the drive's local patch; in the daemon the
// mounted volume is told (MountsManager::handle_remote_patch) and
// INODES_CHANGE is raised before the commit.
//
// Internal paths are '/'-separated names below the drive root, looked up
// without regard to case. Every name must be non-empty and a name a file
// system can show (not ".", "..", no NUL byte). Outside paths must be
// absolute, since the daemon does not share the caller's working
// directory, and must name a regular file: links are never followed.
//
// Every failure is code 1 and aborts the transaction; a cache file created
// before a later failure stays on disk without a draft record.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "abstract/types/blob_id.h"
#include "abstract/types/patch_packed.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

// import:file: daemon only, write transaction. Answers "Created file".
class CommandImportFile : public ICommand {
 public:
  explicit CommandImportFile(Allocator* allocator) : allocator_(allocator) {}

  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute_with_write_txn;
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  ConstArray<char> internal_path_;
  ConstArray<char> external_path_;
};

// import:tree: daemon only, write transaction. The patch creates the
// imported folder and everything below it as new (UNLINKED) nodes; its
// second operation is the imported folder's and sets exactly one attribute,
// "dev.vemrafs.imported-from", whose value is the absolute outside folder.
// Each new file's outside path is that folder joined with the file's path
// in the drive after its first name (the imported folder's). Answers
// "Added <files> files, <trees> trees", the imported folder counting as a
// tree.
class CommandImportTree : public ICommand {
 public:
  explicit CommandImportTree(Allocator* allocator) : allocator_(allocator) {}

  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute_with_write_txn;
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  const PatchPacked* patch_ = nullptr;  // an aligned copy in the allocator
};

// link:blob: write transaction in the daemon when one runs, else in the
// command line (which has no mount to tell). Answers
// "Linked blob <id> at path <path>".
class CommandLinkBlob : public ICommand {
 public:
  explicit CommandLinkBlob(Allocator* allocator) : allocator_(allocator) {}

  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute_with_write_txn;
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
  ConstArray<char> path_;
  BlobId blob_id_{};
  bool in_daemon_ = false;
};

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
// server takes no chunk id for a frozen draft, so every chunk is hashed
// before the draft is stored. The imports do that in three steps, so that
// a big file holds neither the main loop nor the database: the command
// line is checked and each external cache file made (a transaction the
// command aborts); the files are hashed one after the other on the hasher
// thread, with no transaction open; then one short read-write transaction
// checks that nothing moved (each outside file still as it was stamped,
// the place in the drive still free) and stores the drafts and the patch.
// An outside file that cannot be read or that changes meanwhile is
// refused. Every command records its change in the drive's local patch;
// in the daemon the mounted volume is told
// (MountsManager::handle_remote_patch) and INODES_CHANGE is raised before
// the commit.
//
// Internal paths are '/'-separated names below the drive root, looked up
// without regard to case. Every name must be non-empty and a name a file
// system can show (not ".", "..", no NUL byte). Outside paths must be
// absolute, since the daemon does not share the caller's working
// directory, and must name a regular file: links are never followed.
//
// Every failure is code 1 and stores nothing; the cache files an import
// made are deleted again.
//
// Thread safety: as every command, the main event loop's thread; an
// import answers from the main loop once its last step is done.
#pragma once

#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/patch_packed.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"
#include "common/file_io/file_io.h"
#include "common/os/file.h"

// One imported file's draft from its making to its storing: its external
// cache file (held open meanwhile, so that no cache clean takes it), the
// outside file's status when it was first looked at, and the record once
// hashed.
struct OutsideDraft {
  BlobId id{};
  OSPath outside;
  OSFile::Attr attr{};
  CacheFileRef ref;
  uint64_t size = 0;
  const BlobDraft* record = nullptr;
};

// The drafts of one import and the steps they go through; the import
// commands' common part.
class OutsideDrafts {
 public:
  enum class Result { OK, CACHE_FAILED, READ_FAILED, CHANGED, INSERT_FAILED, ABORTED };
  using Done = void (*)(ICommand* command, Result result);

  explicit OutsideDrafts(Allocator* allocator) : allocator_(allocator), drafts_(allocator) {}

  // Makes a new draft's external cache file over the outside file (attr
  // its status), named after the file; its id in *id.
  Result make(const Hash& machine_id, OSPath outside, ConstArray<char> file_name, const OSFile::Attr& attr,
              BlobId* id);
  // Hashes every draft made, one after the other, on the hasher thread;
  // done(command, result) on the main loop (at once when none was made).
  void hash_all(ICommand* command, Done done);
  // In txn: each outside file still as it was, then each record stored.
  Result store_all(DriveDB::Txn txn);
  // The end of an import whose drafts were hashed (result): refused, or
  // store run in a new read-write transaction of global::db; then
  // answer.
  void finish(ICommandCallback* callback, Result result, CommandResult (*store)(ICommand*, DriveDB::Txn));
  // Answers the command: the references are given back once the drafts
  // are committed, else they go with the drafts' files.
  void answer(ICommandCallback* callback, const CommandResult& result);

 private:
  void hash_from(uint64_t index);

  Allocator* allocator_;
  DynamicArray<OutsideDraft> drafts_;
  ICommand* command_ = nullptr;
  Done done_ = nullptr;
};

// import:file: daemon only, write transaction. Answers "Created file".
class CommandImportFile : public ICommand {
 public:
  explicit CommandImportFile(Allocator* allocator) : allocator_(allocator) {}

  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute_with_write_txn;
  // Checks, makes the draft's cache file and aborts txn; answers once the
  // draft is hashed and stored.
  void execute_with_write_txn(DriveDB::Txn txn, ICommandCallback* callback) override;

 private:
  CommandResult start(DriveDB::Txn txn);
  static void hashed(ICommand* command, OutsideDrafts::Result result);
  CommandResult store(DriveDB::Txn txn);

  Allocator* allocator_;
  uint32_t drive_ = 0;
  ConstArray<char> internal_path_;
  ConstArray<char> external_path_;
  ICommandCallback* callback_ = nullptr;
  OutsideDrafts drafts_{allocator_};
  ConstArray<char> name_;
  BlobId draft_id_{};
  OSFile::Attr attr_{};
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
  // Checks, makes the drafts' cache files and aborts txn; answers once
  // the drafts are hashed and stored.
  void execute_with_write_txn(DriveDB::Txn txn, ICommandCallback* callback) override;

 private:
  CommandResult start(DriveDB::Txn txn);
  static void hashed(ICommand* command, OutsideDrafts::Result result);
  CommandResult store(DriveDB::Txn txn);

  Allocator* allocator_;
  uint32_t drive_ = 0;
  const PatchPacked* patch_ = nullptr;  // an aligned copy in the allocator
  ICommandCallback* callback_ = nullptr;
  OutsideDrafts drafts_{allocator_};
  Patch patch_unpacked_{};  // with each new file's draft set
  int files_ = 0;
  int trees_ = 0;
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

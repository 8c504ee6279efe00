// CommandResetTransfer: the "reset-transfer" command. It restarts the
// upload of local drafts that are stuck: each given draft's file moves to
// a new draft id by a patch, the new id gets a BlobDraft record (fresh,
// with the old chunk hashes, or as it was) and a writable cache file over
// the old one as its parent. The transfer engine then uploads the new
// draft like any other. In the re-hash mode the command hashes every
// chunk itself before it stores the new draft frozen (a server takes no
// chunk id for a frozen draft); when bytes are missing from the cache the
// new draft stays unfrozen for the transfer engine to fetch and hash. A
// cache file that cannot be read or changes while it is hashed is an
// error.
//
//   reset-transfer <blob id>... [--keep-chunk-hashes | --keep-chunk-states]
//
// It runs only inside the daemon, in one read-write transaction on
// global::db: the first failure aborts it, so the database changes all or
// not at all (cache files already created stay for the cache manager's
// cleanup).
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>
#include <map>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/patch.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"
#include "vemrafs/transfers/draft_restart.h"

class CommandResetTransfer : public ICommand {
 public:
  enum Mode : uint8_t {
    REHASH = 0,             // every chunk hashed (by the command) and uploaded again
    KEEP_CHUNK_HASHES = 1,  // the chunk hashes kept, every chunk uploaded again
    KEEP_CHUNK_STATES = 2,  // the record kept as it is
  };

  static const char* const USAGE;

  // One given draft.
  struct TransferToReset {
    BlobId old_blob_id;
    BlobId new_blob_id;  // BLOB_NONE until made
    uint32_t drive_number = 0;
    uint64_t ino = 0;
  };

  explicit CommandResetTransfer(Allocator* allocator) : allocator_(allocator), transfers_(allocator) {}

  // Blob ids from argument 0 until one does not parse; a committed id
  // fails with "blob:<id> invalid -- must be a draft blob" and the usage,
  // none with the usage alone. --keep-chunk-hashes wins over
  // --keep-chunk-states, which then stays unused. NEEDS_INSTANCE.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute;
  // Answers once the last step is done (see above).
  void execute(ICommandCallback* callback) override;

 private:
  // Fills in each blob's ino and drive; the first invalid one is the error.
  bool validate(DriveDB::Txn txn, CommandResult* error);
  // The patches moving every file to its new id, one per drive ascending.
  bool build_patches(DriveDB::Txn txn, std::map<uint32_t, Patch>* patches);
  // Makes the new cache file of one blob, with its kept record.
  bool make_one(DriveDB::Txn txn, size_t index, CommandResult* error);
  // Hashes the fresh records from index on, one after the other, then
  // stores them all.
  void hash_from(size_t index);
  // The last step, in one read-write transaction.
  void store_all();
  // Deletes the new cache files, then answers.
  void fail(const CommandResult& error);
  // "blob:<the old id's local text>" + the tail of the step's result.
  CommandResult restart_error(size_t index, DraftRestartResult result);

  Allocator* allocator_;
  DynamicArray<TransferToReset> transfers_;
  Mode mode_ = REHASH;
  ICommandCallback* callback_ = nullptr;
  // One per transfer, in the same order, once made.
  Array<RestartedDraft> drafts_;
};

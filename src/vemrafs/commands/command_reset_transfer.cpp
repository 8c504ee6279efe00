/*
 * Moves each given draft's file to a new draft id and prepares that id for a full or partial
 * upload. prepare collects the ids; execute checks them and makes the new cache files under a
 * read-only transaction; hash_from then works through the drafts one callback at a time, and
 * store_all writes records and patches in one read-write transaction. transfers_ and drafts_ run
 * in parallel, so one index names the same draft in both. Once drafts_ exists, every failure ends
 * in fail, which discards the new drafts and answers the callback.
 */
#include "vemrafs/commands/command_reset_transfer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "abstract/model/patch_builder.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/inode.h"
#include "abstract/types/machine_id.h"
#include "abstract/utils/byte_string.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/transfers/draft_restart.h"

namespace {

const bool reset_transfer_registered = CommandDef::define<CommandResetTransfer>("reset-transfer");

// "blob:" + the id's short text (the local form for this machine's drafts
// when local) + tail, in the allocator.
CommandResult blob_error(Allocator* allocator, const BlobId& id, bool local, const char* tail) {
  return CommandResult::error(allocator, 1, "blob:", BlobId::to_string_short(allocator, id, local), tail);
}

// A copy of the record in the allocator with every chunk marked not
// uploaded; the chunk hashes stay.
BlobDraft* copy_without_uploads(Allocator* allocator, const BlobDraft* old) {
  // One block copy of size_of(old) bytes carries over whatever the record holds, hashes included;
  // only the upload flags differ afterwards.
  const uint32_t size = BlobDraft::size_of(old);
  auto* copy = static_cast<BlobDraft*>(allocator->alloc(size));
  std::memcpy(static_cast<void*>(copy), old, size);
  const uint64_t chunks = BlobDraft::num_chunks(copy);
  // A null pointer means the record has no flag array, so there is nothing to clear and the loop
  // must not write through it.
  if (copy->chunk_is_uploaded.pointer.get() != nullptr) {
    for (uint64_t index = 0; index < chunks; ++index) copy->chunk_is_uploaded[index] = false;
  }
  return copy;
}

}  // namespace

const char* const CommandResetTransfer::USAGE =
    "usage:\n\n    vemrafs reset-transfer [<blob id> <blob id> <blob id> ...]\n\noptions:\n\n"
    "    (no option)          re-hash, re-upload all chunks\n"
    "    --keep-chunk-hashes  don't re-hash, but re-upload all chunks\n"
    "    --keep-chunk-states  don't re-hash, don't re-upload chunks(*)\n\n"
    "(*) this essentially just forces the server to attempt to finish the blob again.";

ICommand::PrepareResult CommandResetTransfer::prepare(Options* options, ConstArray<char>* error) {
  for (Options::Argument& argument : options->arguments) {
    // Set before the parse, so the argument that ends the list counts as used too; those after it
    // are not touched.
    argument.used = true;
    BlobId id{};
    if (!BlobId::from_string(&id, argument.text)) break;
    if (!BlobId::is_draft(id)) {
      *error = stream_text(allocator_, "blob:", BlobId::to_string_short(allocator_, id),
                           " invalid -- must be a draft blob\n\n", USAGE);
      return PREPARE_FAILED;
    }
    // A blob named twice is reset once: a second reset would move the
    // file on to yet another draft and leave the first new one orphaned.
    bool repeated = false;
    for (const TransferToReset& earlier : transfers_) repeated = repeated || BlobId::equal(earlier.old_blob_id, id);
    if (repeated) continue;
    TransferToReset transfer;
    transfer.old_blob_id = id;
    transfer.new_blob_id = BLOB_NONE;
    transfers_.push_back(transfer);
  }
  if (options->use_flag("--keep-chunk-hashes")) {
    mode_ = KEEP_CHUNK_HASHES;
  } else if (options->use_flag("--keep-chunk-states")) {
    mode_ = KEEP_CHUNK_STATES;
  }
  if (transfers_.size == 0) return refuse(error, USAGE);
  return NEEDS_INSTANCE;
}

// Runs twice, in execute and again in store_all, and overwrites ino and drive_number each time. A
// caller that needs the earlier values has to save them first. After a failure, the entries before
// the bad one are already updated.
bool CommandResetTransfer::validate(DriveDB::Txn txn, CommandResult* error) {
  DriveDBDelegate delegate(txn);
  for (TransferToReset& transfer : transfers_) {
    const BlobId& id = transfer.old_blob_id;
    // A draft id carries the id of the machine that made it in its hash field, as create_random in
    // make_one shows, so this comparison tells local drafts from others.
    if (!MachineId::equal(id.hash, global::machine_id)) {
      *error = blob_error(allocator_, id, false, " invalid -- must be a local draft blob");
      return false;
    }
    Allocator scratch;
    ConstArray<uint64_t> inos = BlobRelations::all_ino_refs_for_blob(delegate, &scratch, id);
    // The patch moves exactly one inode. With no reference there is nothing to move, and with two
    // the second file would keep the old draft.
    if (inos.size == 0) {
      *error = blob_error(allocator_, id, false, " invalid -- doesn't exist in tree (no ino refs)");
      return false;
    }
    if (inos.size > 1) {
      *error = blob_error(allocator_, id, false, " invalid -- exist multiple times in tree (multiple ino refs)");
      return false;
    }
    const INode* inode = DriveDB::lookup_inode(txn, inos[0], &scratch);
    if (inode == nullptr) {
      *error = blob_error(allocator_, id, false, " invalid -- inode not found");
      return false;
    }
    transfer.ino = inos[0];
    transfer.drive_number = inode->drive;
  }
  return true;
}

// Expects validate to have filled in ino and drive_number, and make_one the new id. On false,
// patches may already hold entries for lower drives, so the caller has to drop the whole
// transaction.
bool CommandResetTransfer::build_patches(DriveDB::Txn txn, std::map<uint32_t, Patch>* patches) {
  DriveDBDelegate delegate(txn);
  std::map<uint32_t, std::unique_ptr<PatchBuilder>> builders;
  for (TransferToReset& transfer : transfers_) {
    // operator[] leaves a null builder the first time a drive appears. Transfers on drives 7, 3, 7
    // give two builders, the one for 7 with two operations, and the map then yields 3 before 7.
    std::unique_ptr<PatchBuilder>& builder = builders[transfer.drive_number];
    if (builder == nullptr) {
      // The patches are used after the builders are destroyed at return, so the command's
      // allocator is passed, not a local one.
      builder = std::make_unique<PatchBuilder>(allocator_);
      builder->set_delegate(delegate);
    }
    int ref = 0;
    builder->add_object(transfer.ino, &ref);
    builder->operation(ref).set_file_blob(transfer.old_blob_id, transfer.new_blob_id);
  }
  for (auto& [drive, builder] : builders) {
    Patch patch{};
    if (builder->finish_and_derive(&patch) != ModelResult::SUCCESS) return false;
    Patch::dump(patch, "RESET TRANSFER PATCH");
    (*patches)[drive] = patch;
  }
  return true;
}

CommandResult CommandResetTransfer::restart_error(size_t index, DraftRestartResult result) {
  const char* tail = " error -- failed to insert new blob";
  // There is no default case, so a compiler can warn when a new result is added. OK merely shares
  // the insert text; callers pass failures only.
  switch (result) {
    case DraftRestartResult::OK:
    case DraftRestartResult::INSERT_FAILED:
      break;
    case DraftRestartResult::CREATE_FAILED:
      tail = " error -- failed to create new cache file";
      break;
    case DraftRestartResult::READ_FAILED:
      tail = " error -- failed to read cache file";
      break;
    case DraftRestartResult::CHANGED:
      tail = " error -- cache file changed while it was hashed";
      break;
    case DraftRestartResult::ABORTED:
      tail = " error -- the daemon stopped before it was hashed";
      break;
  }
  return blob_error(allocator_, transfers_[index].old_blob_id, true, tail);
}

// Needs validate to have run, since the inode number goes into the new draft. On success
// new_blob_id and drafts_[index] are set. Once the old cache file is open, each way out has to
// give back old_ref.
bool CommandResetTransfer::make_one(DriveDB::Txn txn, size_t index, CommandResult* error) {
  TransferToReset* transfer = &transfers_[index];
  const BlobId& old_id = transfer->old_blob_id;
  CacheFileRef old_ref;
  if (FileIO::open_if_exists(FileIO::NO_LOCK, old_id, &old_ref) != FileIOResult::SUCCESS) {
    *error = blob_error(allocator_, old_id, true, " error -- failed to open cache file");
    return false;
  }
  // The lock covers only the size query and is released before the printing and the making of the
  // new draft.
  CacheFileLock old_lock = FileIO::acquire(old_ref);
  const uint64_t file_size = FileIO::get_file_size(old_lock);
  FileIO::release(&old_lock);
  Allocator scratch;
  std::printf("blob:%s file size: %s\n", BlobId::to_string_short(&scratch, old_id, true).data,
              byte_string(&scratch, file_size));
  // The daemon's standard output may be a file or a pipe: each line goes
  // out as it is made, not when the buffer fills.
  std::fflush(stdout);

  // REHASH stores a fresh record (draft_restart.h); the other modes keep
  // the old one, or its hashes.
  const BlobDraft* kept = nullptr;
  if (mode_ != REHASH) {
    const BlobDraft* old = DriveDB::lookup_blob_draft(txn, old_id, allocator_);
    if (old == nullptr) {
      FileIO::unref(&old_ref, FileIO::NO_LOCK);
      *error = blob_error(allocator_, old_id, true, " error -- not in DB");
      return false;
    }
    // With upload flags true, true, false, KEEP_CHUNK_HASHES passes on false, false, false, while
    // KEEP_CHUNK_STATES passes on the record as it was looked up.
    kept = mode_ == KEEP_CHUNK_HASHES ? copy_without_uploads(allocator_, old) : old;
  }
  // The new id is local as well, so a later reset-transfer can take it in turn.
  transfer->new_blob_id = BlobId::create_random(global::machine_id);
  DraftRestartResult made = make_restarted_draft(txn, allocator_, old_id, old_ref, transfer->new_blob_id, kept,
                                                 transfer->ino, &drafts_[index]);
  // Stands before the check of the result so that success and failure both give the reference
  // back.
  FileIO::unref(&old_ref, FileIO::NO_LOCK);
  if (made != DraftRestartResult::OK) {
    *error = restart_error(index, made);
    return false;
  }
  return true;
}

// Walks all of drafts_, including entries still default-constructed because an earlier step
// failed. Callers end their transaction first and return right after, since the callback must be
// answered once only.
void CommandResetTransfer::fail(const CommandResult& error) {
  for (RestartedDraft& draft : drafts_) discard_restarted_draft(&draft);
  (*callback_)(false, error);
}

void CommandResetTransfer::execute(ICommandCallback* callback) {
  callback_ = callback;
  drafts_ = allocator_->alloc_array<RestartedDraft>(transfers_.size);
  // Constructs every entry before any step can fail, so that fail can walk the whole array.
  for (RestartedDraft& draft : drafts_) new (&draft) RestartedDraft();
  // This transaction ends before the hashing starts, so none stays open while file contents are
  // read. The price is that the tree may change meanwhile, which store_all checks for.
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  CommandResult error;
  bool made = validate(txn, &error);
  for (size_t index = 0; made && index < transfers_.size; ++index) made = make_one(txn, index, &error);
  // Nothing was written, so abort is the normal end here on success too.
  DriveDB::txn_abort(&txn);
  if (!made) {
    fail(error);
    return;
  }
  hash_from(0);
}

// With three drafts the calls run hash_from(0) to hash_from(3), and the last one stores. Each
// callback captures this, so the command must stay alive until the chain has answered.
void CommandResetTransfer::hash_from(size_t index) {
  if (index == transfers_.size) {
    store_all();
    return;
  }
  hash_restarted_draft(&drafts_[index], allocator_, [this, index](DraftRestartResult hashed) {
    if (hashed != DraftRestartResult::OK) {
      fail(restart_error(index, hashed));
      return;
    }
    hash_from(index + 1);
  });
}

void CommandResetTransfer::store_all() {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  // Each file must still show its old draft: the new one replaces that.
  std::vector<uint64_t> made_for;
  // validate below overwrites each ino, so the ones the drafts were made for are copied first.
  for (const TransferToReset& transfer : transfers_) made_for.push_back(transfer.ino);
  CommandResult error;
  if (!validate(txn, &error)) {
    DriveDB::txn_abort(&txn);
    fail(error);
    return;
  }
  for (size_t index = 0; index < transfers_.size; ++index) {
    // If the old draft was on inode 40 and is now only on inode 52, validate still passes with its
    // single reference. The new draft was made for 40, so the move is reported as a change.
    if (transfers_[index].ino != made_for[index]) {
      DriveDB::txn_abort(&txn);
      fail(restart_error(index, DraftRestartResult::CHANGED));
      return;
    }
    // The records go in before the patches that point files at the new ids, all in the same
    // transaction.
    DraftRestartResult stored = store_restarted_draft(txn, drafts_[index]);
    if (stored != DraftRestartResult::OK) {
      DriveDB::txn_abort(&txn);
      fail(restart_error(index, stored));
      return;
    }
  }
  std::map<uint32_t, Patch> patches;
  if (!build_patches(txn, &patches)) {
    DriveDB::txn_abort(&txn);
    fail(CommandResult::failure("Create patch failed"));
    return;
  }
  for (const auto& [drive, patch] : patches) {
    // A failure on a later drive also undoes the patches already inserted for earlier drives.
    if (DriveDB::insert_patch(txn, drive, patch) != ModelResult::SUCCESS) {
      DriveDB::txn_abort(&txn);
      fail(CommandResult::failure("Failed to insert patch"));
      return;
    }
    // Gets the transaction while it is still open, with the patch already inserted in it.
    MountsManager::handle_remote_patch(drive, txn, patch);
    EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
  }
  if (!DriveDB::txn_commit(&txn)) {
    fail(CommandResult::failure("Commit txn failed"));
    return;
  }
  // Only after the commit is release right instead of discard: the database now names the new ids,
  // so their cache files must stay.
  for (RestartedDraft& draft : drafts_) release_restarted_draft(&draft);
  (*callback_)(false, {});
}

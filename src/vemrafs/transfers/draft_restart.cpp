#include "vemrafs/transfers/draft_restart.h"

#include <cstring>
#include <set>

#include "abstract/model/derive.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/inode.h"
#include "abstract/types/path.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/io_context.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/transfers/hasher_thread.h"
#include "vemrafs/transfers/transfer_rebuild.h"
#include "vemrafs/transfers/transfers_manager.h"
#include "vemrafs/transfers/upload_requests.h"
#include "vemrafs/transfers/uploader.h"

using upload_pipeline::blob_text;
using upload_pipeline::logger;

namespace {

struct OutsideChangeNote {
  uint32_t drive_number;
  BlobId draft;  // the new draft, whose upload the note follows
  std::string path;
  FileIO::OutsideChange change;
};
std::vector<OutsideChangeNote> change_notes;

// The drafts whose restart is posted and has not run yet.
std::set<BlobId, BlobId::Compare> queued_restarts;

const char* change_text(FileIO::OutsideChange change) {
  switch (change) {
    case FileIO::OutsideChange::REPLACED:
      return "another file took its place";
    case FileIO::OutsideChange::RESIZED:
      return "its size changed";
    case FileIO::OutsideChange::MODIFIED:
      return "its modification time changed";
    case FileIO::OutsideChange::NONE:
      break;
  }
  return "it changed";
}

uint64_t file_size_of(const CacheFileRef& ref) {
  CacheFileLock lock = FileIO::acquire(const_cast<CacheFileRef&>(ref));
  const uint64_t size = FileIO::get_file_size(lock);
  FileIO::release(&lock);
  return size;
}

// Whether the upload the note follows is still under way.
bool upload_under_way(const OutsideChangeNote& note) {
  const BlobTransferState* transfer = global::transfers.get(note.draft);
  return transfer != nullptr && transfer->is_local && !transfer->is_unlinked &&
         transfer->status != BlobTransferState::FINISHED && transfer->status != BlobTransferState::REPLACING;
}

// The file showing old_id in the drive's local state: its ino and drive;
// false unless exactly one file shows it.
bool find_only_file(DriveDB::Txn txn, Allocator* allocator, const BlobId& old_id, uint64_t* ino, uint32_t* drive) {
  DriveDBDelegate delegate(txn);
  ConstArray<uint64_t> inos = BlobRelations::all_ino_refs_for_blob(delegate, allocator, old_id);
  if (inos.size != 1) return false;
  const INode* inode = DriveDB::lookup_inode(txn, inos[0], allocator);
  if (inode == nullptr) return false;
  *ino = inos[0];
  *drive = inode->drive;
  return true;
}

// The file's name, terminated, in the allocator; null when it has none.
const char* file_name(DriveDB::Txn txn, Allocator* allocator, uint64_t ino) {
  const INode* inode = DriveDB::lookup_inode(txn, ino, allocator);
  if (inode == nullptr || inode->entry_name.size == 0) return nullptr;
  ConstArray<char> name = inode->entry_name.get();
  char* copy = static_cast<char*>(allocator->alloc(name.size + 1));
  std::memcpy(copy, name.data, name.size);
  copy[name.size] = '\0';
  return copy;
}

// Whether every byte of the file's size bytes is in the cache, in the
// file or its parents.
bool all_bytes_cached(CacheFileRef& ref, uint64_t size) {
  if (size == 0) return true;
  CacheFileLock lock = FileIO::acquire(ref);
  const bool missing = FileIO::read_is_async(ref, lock, 0, size);
  FileIO::release(&lock);
  return !missing;
}

uint64_t write_count_of(const CacheFileRef& ref) {
  uint64_t count = 0;
  FileIO::peek_meta_data(ref, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr);
  return count;
}

// A fresh record for the new cache file ref of size bytes, hashed here
// from its bytes, or null with *failure set. A server takes no chunk id
// for a frozen draft, so the draft is frozen only with every chunk id
// known. When bytes are missing from the cache (a draft over a committed
// blob that was never read whole) they cannot be fetched here; the draft
// is then stored unfrozen without ids, and the transfer engine fetches,
// hashes, uploads and freezes it like a file just written. An external
// file always has its bytes, so its draft, which no writer may continue,
// is always frozen.
const BlobDraft* fresh_draft(Allocator* allocator, CacheFileRef& ref, uint64_t size, DraftRestartResult* failure) {
  if (!all_bytes_cached(ref, size)) {
    BlobDraftBuilder builder(allocator, false, {});
    builder.set_flags(BlobDraft::FLAG_LOCAL);
    builder.set_file_size(size);
    return builder.finish();
  }
  const uint64_t writes_before = write_count_of(ref);
  const BlobDraft* draft = nullptr;
  const HasherThread::Result hashed = HasherThread::hash_frozen_draft(allocator, ref, size, &draft);
  if (hashed == HasherThread::READ_FAILED) {
    *failure = DraftRestartResult::READ_FAILED;
    return nullptr;
  }
  if (hashed != HasherThread::HASHED || write_count_of(ref) != writes_before) {
    *failure = DraftRestartResult::CHANGED;
    return nullptr;
  }
  return draft;
}

}  // namespace

DraftRestartResult store_restarted_draft(DriveDB::Txn txn, const BlobId& old_id, const CacheFileRef& old_ref,
                                         const BlobId& new_id, const BlobDraft* kept, uint64_t ino) {
  Allocator scratch;
  const char* name = file_name(txn, &scratch, ino);
  OSPath outside = kept == nullptr ? FileIO::get_external_path(&scratch, old_id) : OSPath{};
  CacheFileRef new_ref;
  FileIOResult made = FileIOResult::CACHE_FILE_CREATE_ERROR;
  uint64_t file_size = 0;
  if (!outside.empty()) {
    made = FileIO::create_external(FileIO::NO_LOCK, new_id, outside, &new_ref);
    if (made == FileIOResult::SUCCESS) file_size = file_size_of(new_ref);
  } else if (old_ref) {
    file_size = file_size_of(old_ref);
    made = FileIO::create_mutable(FileIO::NO_LOCK, new_id, old_id, old_ref, file_size, &new_ref);
  }
  if (made != FileIOResult::SUCCESS) return DraftRestartResult::CREATE_FAILED;
  if (name != nullptr) {
    CacheFileLock new_lock = FileIO::acquire(new_ref);
    FileIO::set_original_filename(new_lock, name);
    FileIO::release(&new_lock);
  }
  DraftRestartResult failure = DraftRestartResult::OK;
  const BlobDraft* draft = kept != nullptr ? kept : fresh_draft(&scratch, new_ref, file_size, &failure);
  FileIO::unref(&new_ref, FileIO::NO_LOCK);
  if (draft == nullptr) return failure;
  if (!DriveDB::insert_blob_draft(txn, new_id, draft)) return DraftRestartResult::INSERT_FAILED;
  return DraftRestartResult::OK;
}

bool restart_changed_outside_draft(const BlobId& old_id, FileIO::OutsideChange change) {
  Allocator allocator;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  uint64_t ino = 0;
  uint32_t drive = 0;
  if (!find_only_file(txn, &allocator, old_id, &ino, &drive)) {
    DriveDB::txn_abort(&txn);
    return false;
  }
  const BlobId new_id = BlobId::create_random(global::machine_id);
  const char* failed = nullptr;
  Patch patch{};
  DriveDBDelegate delegate(txn);
  PatchBuilder builder(&allocator);
  builder.set_delegate(delegate);
  int ref = 0;
  builder.add_object(ino, &ref);
  builder.operation(ref).set_file_blob(old_id, new_id);
  if (store_restarted_draft(txn, old_id, CacheFileRef(), new_id, nullptr, ino) != DraftRestartResult::OK) {
    failed = "its new draft was not made";
  } else if (builder.finish_and_derive(&patch) != ModelResult::SUCCESS ||
             DriveDB::insert_patch(txn, drive, patch) != ModelResult::SUCCESS) {
    failed = "the patch was not stored";
  }
  Path* path = nullptr;
  if (failed == nullptr && derive_path(delegate, ino, &allocator, &path) != ModelResult::SUCCESS) {
    failed = "its path was not found";
  }
  const BlobDraft* draft = failed == nullptr ? DriveDB::lookup_blob_draft(txn, new_id, &allocator) : nullptr;
  if (failed == nullptr && draft == nullptr) failed = "its new draft was not stored";
  if (failed == nullptr) {
    MountsManager::handle_remote_patch(drive, txn, patch);
    EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
    if (!DriveDB::txn_commit(&txn)) failed = "the commit failed";
  } else {
    DriveDB::txn_abort(&txn);
  }
  if (failed != nullptr) {
    logger()->error("blob:{} changed outside since its import ({}), but its upload could not start again: {}",
                    blob_text(old_id), change_text(change), failed);
    return false;
  }
  const BlobTransferState* transfer =
      global::transfers.get(new_id) != nullptr ? global::transfers.get(new_id)
                                               : add_local_transfer(new_id, drive, path, draft);
  ConstArray<char> shown = transfer->path.get();
  change_notes.push_back({drive, new_id, std::string(shown.data, shown.size), change});
  logger()->warn("blob:{} ({}) changed outside since its import ({}): its upload starts again as blob:{}",
                 blob_text(old_id), change_notes.back().path, change_text(change), blob_text(new_id));
  return true;
}

void queue_outside_draft_restart(const BlobId& old_id, FileIO::OutsideChange change) {
  if (!queued_restarts.insert(old_id).second) return;
  io_context_post([old_id, change] {
    // Nothing is restarted once the manager stops (the notes are gone).
    if (queued_restarts.erase(old_id) == 0 || TransfersManager::is_stopping()) return;
    // The new draft's transfer takes part in a pass at once.
    if (restart_changed_outside_draft(old_id, change)) run_pass_and_announce(nullptr, true);
  });
}

std::vector<std::string> outside_change_notes(uint32_t drive_number) {
  std::erase_if(change_notes, [](const OutsideChangeNote& note) { return !upload_under_way(note); });
  std::vector<std::string> lines;
  for (const OutsideChangeNote& note : change_notes) {
    if (note.drive_number != drive_number) continue;
    lines.push_back(note.path + ": changed outside since its import (" + change_text(note.change) +
                    "); its upload started again");
  }
  return lines;
}

void forget_outside_change_notes() {
  change_notes.clear();
  queued_restarts.clear();
}

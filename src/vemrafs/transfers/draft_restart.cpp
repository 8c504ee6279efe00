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
#include "vemrafs/mount/spare_draft.h"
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

// The drafts whose restart is posted or under way.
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

// The old file's write count from its meta file (0 when it has none).
uint64_t write_count_of(const BlobId& id) {
  uint64_t count = 0;
  FileIO::peek_meta_data(id, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr);
  return count;
}

// An unfrozen fresh record without ids, for a draft whose bytes the cache
// lacks in part (a draft over a committed blob that was never read
// whole): they cannot be fetched here, so the transfer engine fetches,
// hashes, uploads and freezes it like a file just written.
const BlobDraft* unfrozen_draft(Allocator* allocator, uint64_t size) {
  BlobDraftBuilder builder(allocator, false, {});
  builder.set_flags(BlobDraft::FLAG_LOCAL);
  builder.set_file_size(size);
  return builder.finish();
}

const BlobDraft* copy_of(Allocator* allocator, const BlobDraft* draft) {
  const uint32_t size = BlobDraft::size_of(draft);
  void* copy = allocator->alloc(size);
  std::memcpy(copy, draft, size);
  return static_cast<const BlobDraft*>(copy);
}

DraftRestartResult restart_result_of(HasherThread::Result hashed) {
  switch (hashed) {
    case HasherThread::HASHED:
      return DraftRestartResult::OK;
    case HasherThread::READ_FAILED:
      return DraftRestartResult::READ_FAILED;
    case HasherThread::ABORTED:
      return DraftRestartResult::ABORTED;
    case HasherThread::CHUNK_CHANGED:
    case HasherThread::OUTSIDE_CHANGED:
      break;
  }
  return DraftRestartResult::CHANGED;
}

}  // namespace

DraftRestartResult make_restarted_draft(DriveDB::Txn txn, Allocator* allocator, const BlobId& old_id,
                                        const CacheFileRef& old_ref, const BlobId& new_id, const BlobDraft* kept,
                                        uint64_t ino, RestartedDraft* out) {
  out->old_id = old_id;
  out->new_id = new_id;
  out->ino = ino;
  out->record = kept;
  Allocator scratch;
  const char* name = file_name(txn, &scratch, ino);
  OSPath outside = kept == nullptr ? FileIO::get_external_path(&scratch, old_id) : OSPath{};
  FileIOResult made = FileIOResult::CACHE_FILE_CREATE_ERROR;
  out->old_writes = write_count_of(old_id);
  if (!outside.empty()) {
    made = FileIO::create_external(FileIO::NO_LOCK, new_id, outside, &out->new_ref);
    if (made == FileIOResult::SUCCESS) out->file_size = file_size_of(out->new_ref);
  } else if (old_ref) {
    out->file_size = file_size_of(old_ref);
    made = FileIO::create_mutable(FileIO::NO_LOCK, new_id, old_id, old_ref, out->file_size, &out->new_ref);
  }
  if (made != FileIOResult::SUCCESS) return DraftRestartResult::CREATE_FAILED;
  if (name != nullptr) {
    CacheFileLock new_lock = FileIO::acquire(out->new_ref);
    FileIO::set_original_filename(new_lock, name);
    FileIO::release(&new_lock);
  }
  out->new_writes = write_count_of(out->new_ref);
  // An external file always has its bytes, so its draft, which no writer
  // may continue, is always frozen.
  if (out->record == nullptr && !all_bytes_cached(out->new_ref, out->file_size)) {
    out->record = unfrozen_draft(allocator, out->file_size);
  }
  return DraftRestartResult::OK;
}

void hash_restarted_draft(RestartedDraft* draft, Allocator* allocator, std::function<void(DraftRestartResult)> done) {
  if (draft->record != nullptr) {
    done(DraftRestartResult::OK);
    return;
  }
  // A server takes no chunk id for a frozen draft, so the fresh draft is
  // frozen only with every chunk id known.
  HasherThread::compute_frozen_draft(
      FileIO::create_ref(draft->new_ref, false), draft->file_size,
      [draft, allocator, done = std::move(done)](HasherThread::Result hashed, const BlobDraft* record) {
        if (hashed == HasherThread::HASHED) draft->record = copy_of(allocator, record);
        done(restart_result_of(hashed));
      });
}

DraftRestartResult store_restarted_draft(DriveDB::Txn txn, const RestartedDraft& draft) {
  if (write_count_of(draft.old_id) != draft.old_writes || write_count_of(draft.new_ref) != draft.new_writes ||
      FileIO::check_outside_file(draft.new_id) != FileIO::OutsideChange::NONE) {
    return DraftRestartResult::CHANGED;
  }
  if (!DriveDB::insert_blob_draft(txn, draft.new_id, draft.record)) return DraftRestartResult::INSERT_FAILED;
  return DraftRestartResult::OK;
}

void release_restarted_draft(RestartedDraft* draft) { FileIO::unref(&draft->new_ref, FileIO::NO_LOCK); }

void discard_restarted_draft(RestartedDraft* draft) { discard_new_draft(&draft->new_ref); }

namespace {

// One restart of a changed outside file's draft, from its making to its
// storing; lives in the callbacks of its steps.
struct OutsideRestart {
  Allocator allocator;
  FileIO::OutsideChange change = FileIO::OutsideChange::NONE;
  uint32_t drive = 0;
  RestartedDraft draft;
  std::function<void(bool)> done;

  void fail(const char* why) {
    logger()->error("blob:{} changed outside since its import ({}), but its upload could not start again: {}",
                    blob_text(draft.old_id), change_text(change), why);
    discard_restarted_draft(&draft);
    done(false);
  }
};

const char* restart_failure(DraftRestartResult result) {
  switch (result) {
    case DraftRestartResult::OK:
      return nullptr;
    case DraftRestartResult::READ_FAILED:
      return "its outside file could not be read";
    case DraftRestartResult::CHANGED:
      return "its outside file changed again while it was hashed";
    case DraftRestartResult::ABORTED:
      return "the hasher stopped";
    case DraftRestartResult::INSERT_FAILED:
      return "its new draft was not stored";
    case DraftRestartResult::CREATE_FAILED:
      break;
  }
  return "its new draft was not made";
}

// The last step, in one short write transaction: the file still shows the
// old draft, nothing changed since the new one was made; then the draft,
// the patch and the news of it.
void store_outside_restart(const std::shared_ptr<OutsideRestart>& restart) {
  RestartedDraft& made = restart->draft;
  Allocator& allocator = restart->allocator;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  uint64_t ino = 0;
  uint32_t drive = 0;
  const char* failed = nullptr;
  if (!find_only_file(txn, &allocator, made.old_id, &ino, &drive) || ino != made.ino) {
    failed = "its file changed while it was hashed";
  } else {
    failed = restart_failure(store_restarted_draft(txn, made));
  }
  Patch patch{};
  DriveDBDelegate delegate(txn);
  if (failed == nullptr) {
    PatchBuilder builder(&allocator);
    builder.set_delegate(delegate);
    int ref = 0;
    builder.add_object(ino, &ref);
    builder.operation(ref).set_file_blob(made.old_id, made.new_id);
    if (builder.finish_and_derive(&patch) != ModelResult::SUCCESS ||
        DriveDB::insert_patch(txn, drive, patch) != ModelResult::SUCCESS) {
      failed = "the patch was not stored";
    }
  }
  Path* path = nullptr;
  if (failed == nullptr && derive_path(delegate, ino, &allocator, &path) != ModelResult::SUCCESS) {
    failed = "its path was not found";
  }
  const BlobDraft* draft = failed == nullptr ? DriveDB::lookup_blob_draft(txn, made.new_id, &allocator) : nullptr;
  if (failed == nullptr && draft == nullptr) failed = "its new draft was not stored";
  if (failed == nullptr) {
    MountsManager::handle_remote_patch(drive, txn, patch);
    EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
    if (!DriveDB::txn_commit(&txn)) failed = "the commit failed";
  } else {
    DriveDB::txn_abort(&txn);
  }
  if (failed != nullptr) {
    restart->fail(failed);
    return;
  }
  release_restarted_draft(&made);
  const BlobTransferState* transfer = global::transfers.get(made.new_id) != nullptr
                                          ? global::transfers.get(made.new_id)
                                          : add_local_transfer(made.new_id, drive, path, draft);
  ConstArray<char> shown = transfer->path.get();
  change_notes.push_back({drive, made.new_id, std::string(shown.data, shown.size), restart->change});
  logger()->warn("blob:{} ({}) changed outside since its import ({}): its upload starts again as blob:{}",
                 blob_text(made.old_id), change_notes.back().path, change_text(restart->change),
                 blob_text(made.new_id));
  restart->done(true);
}

}  // namespace

void restart_changed_outside_draft(const BlobId& old_id, FileIO::OutsideChange change,
                                   std::function<void(bool)> done) {
  auto restart = std::make_shared<OutsideRestart>();
  restart->change = change;
  restart->done = std::move(done);
  restart->draft.old_id = old_id;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  uint64_t ino = 0;
  if (!find_only_file(txn, &restart->allocator, old_id, &ino, &restart->drive)) {
    DriveDB::txn_abort(&txn);
    restart->done(false);
    return;
  }
  const DraftRestartResult made = make_restarted_draft(txn, &restart->allocator, old_id, CacheFileRef(),
                                                       BlobId::create_random(global::machine_id), nullptr, ino,
                                                       &restart->draft);
  DriveDB::txn_abort(&txn);
  if (made != DraftRestartResult::OK) {
    restart->fail(restart_failure(made));
    return;
  }
  // The hasher stops with the transfers manager: nothing is stored then
  // (ABORTED), once the notes are gone.
  hash_restarted_draft(&restart->draft, &restart->allocator, [restart](DraftRestartResult hashed) {
    if (hashed != DraftRestartResult::OK) {
      restart->fail(restart_failure(hashed));
      return;
    }
    store_outside_restart(restart);
  });
}

void queue_outside_draft_restart(const BlobId& old_id, FileIO::OutsideChange change) {
  if (!queued_restarts.insert(old_id).second) return;
  io_context_post([old_id, change] {
    // Nothing is restarted once the manager stops (the notes are gone).
    if (queued_restarts.count(old_id) == 0 || TransfersManager::is_stopping()) {
      queued_restarts.erase(old_id);
      return;
    }
    restart_changed_outside_draft(old_id, change, [old_id](bool restarted) {
      queued_restarts.erase(old_id);
      // The new draft's transfer takes part in a pass at once.
      if (restarted && !TransfersManager::is_stopping()) run_pass_and_announce(nullptr, true);
    });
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

#include "vemrafs/transfers/draft_freezing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter.h"
#include "common/file_io/file_io.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/transfer_rebuild.h"
#include "vemrafs/transfers/transfers_manager.h"
#include "vemrafs/transfers/transfers_sorted.h"
#include "vemrafs/transfers/transfers_stages.h"
#include "vemrafs/transfers/upload_requests.h"
#include "vemrafs/transfers/uploader.h"

using upload_pipeline::blob_text;
using upload_pipeline::logger;

namespace {

bool all_uploaded(const BlobTransferState* transfer) {
  ConstArray<ChunkState> states = transfer->chunk_states.get();
  return std::all_of(states.begin(), states.end(), [](ChunkState s) { return s == ChunkState::UPLOAD_DONE; });
}

// Flushes the draft's cache file (data, then meta) when it is open: with
// the daemon's deferred syncs, by the database sync that also brings the
// frozen draft to the disk, never on the main loop. A closed file needs
// nothing: its last close synced what was written, or handed it to the
// deferred syncs that run before the next database sync, so it is on the
// disk before the frozen draft is. (Opening it only to flush it cost an
// open, a mapping and its unmapping per frozen file.)
void flush_cache_file(const BlobId& blob_id) {
  CacheFileRef ref;
  if (FileIO::open_if_already_open(FileIO::NO_LOCK, blob_id, &ref) != FileIOResult::SUCCESS) return;
  CacheFileLock lock = FileIO::acquire(ref);
  FileIO::sync_before_records(lock);
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);
}

// The draft with FLAG_FROZEN, its size and its known chunks.
const BlobDraft* frozen_copy(Allocator* allocator, const BlobDraft* draft) {
  BlobDraftBuilder builder(allocator, false, {});
  builder.set_flags(BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  builder.set_file_size(draft->file_size);
  const uint64_t count = std::min<uint64_t>(BlobDraft::num_chunks(draft), draft->chunk_ids.size);
  for (uint64_t i = 0; i < count; i++) {
    const Hash16 id = BlobDraft::get_chunk_id(draft, int(i));
    if (Hash16::equal(id, CHUNK_NONE)) continue;
    builder.set_chunk(int(i), id, BlobDraft::is_chunk_uploaded(draft, i));
  }
  return builder.finish();
}

// Writes the frozen draft of one due entry that no writer holds into txn
// (committed by the caller); true when it did.
bool freeze(DriveDB::Txn txn, const PendingFreeze& entry) {
  Allocator allocator;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, entry.blob_id, &allocator);
  if (draft == nullptr || (BlobDraft::flags_of(draft) & (BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED))) {
    return false;
  }
  auto found = global::transfers.find(entry.blob_id);
  if (found == global::transfers.end() || !all_uploaded(found->second.get()) ||
      cache_file_write_count(entry.blob_id) != entry.write_count) {
    logger()->debug("blob:{} changed since it was queued for freezing, not frozen", blob_text(entry.blob_id));
    return false;
  }
  flush_cache_file(entry.blob_id);
  return upload_pipeline::store_draft(&txn, entry.blob_id, frozen_copy(&allocator, draft));
}

// When a pass last ran the cleanup; unset after the install.
std::optional<int64_t> last_pass_cleanup_ms;

void cleanup_timer_run() {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  const bool changed = cleanup_transfers_set(txn);
  DriveDB::txn_abort(&txn);
  if (changed) EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
}

}  // namespace

void install_draft_freezing() {
  transfers_stages::run_due_freezes = freeze_due_drafts;
  transfers_stages::cleanup_transfers_set = cleanup_transfers_set_if_due;
  last_pass_cleanup_ms.reset();
  transfers_stages::cleanup = cleanup_timer_run;
}

void freeze_due_drafts() {
  FreezingQueue& queue = upload_pipeline::state().freezing_queue;
  const int64_t now = upload_pipeline::uploader_clock();
  // Every due draft of this run freezes in the one transaction, which also
  // keeps writers from changing a draft between its check and its freeze.
  DriveDB::Txn txn{};
  bool txn_open = false;
  std::vector<BlobId> frozen;
  std::vector<BlobId> not_frozen;
  for (size_t i = 0; i < queue.size();) {
    const PendingFreeze entry = queue[i];
    if (entry.freeze_at_ms > now || cache_file_has_writer(entry.blob_id)) {
      i++;
      continue;
    }
    if (!txn_open) {
      txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
      txn_open = true;
    }
    if (cache_file_has_writer(entry.blob_id)) {
      i++;
      continue;
    }
    queue.erase_at(i);
    if (freeze(txn, entry)) {
      frozen.push_back(entry.blob_id);
    } else {
      not_frozen.push_back(entry.blob_id);
    }
  }
  // A failed commit leaves the drafts unfrozen; the next pass queues them
  // again.
  bool committed = false;
  if (txn_open && !frozen.empty()) {
    committed = DriveDB::txn_commit(&txn);
  } else if (txn_open) {
    DriveDB::txn_abort(&txn);
  }
  if (committed) {
    for (const BlobId& blob_id : frozen) logger()->debug("blob:{} frozen after delay", blob_text(blob_id));
  } else {
    not_frozen.insert(not_frozen.end(), frozen.begin(), frozen.end());
  }
  // What was not frozen goes back among the transfers the passes walk,
  // whose next look decides what comes of it. A frozen draft stays out:
  // it is fixed until its transfer is stored again.
  for (const BlobId& blob_id : not_frozen) transfers_sorted_take_back(blob_id);
  if (!queue.empty()) TransfersManager::freeze_delay_timer_set();
  if (committed) EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
}

bool cleanup_transfers_set(DriveDB::Txn txn) {
  const int64_t now = upload_pipeline::uploader_clock();
  DriveDBDelegate delegate(txn);
  bool changed = false;
  for (auto it = global::transfers.begin(); it != global::transfers.end();) {
    BlobTransferState* transfer = it->second.get();
    const BlobId blob_id = it->first;
    if (transfer->status == BlobTransferState::FINISHED && transfer->time_finished < now - FINISHED_TRANSFER_KEEP_MS &&
        !BlobRelations::exists_in_tree_by_drive(delegate, blob_id, transfer->drive_number)) {
      logger()->debug("Cleaning up finished transfer for blob id: {}", blob_text(blob_id));
      it = global::transfers.erase(it);
      changed = true;
      continue;
    }
    if (transfer->hash_failures >= TRANSFER_PARKED_FOR_GOOD) {
      if (transfer->status != BlobTransferState::ERR_CACHE_FILE) {
        logger()->error("Hashing failed {} times on blob id: {}, parking transfer", transfer->hash_failures,
                        blob_text(blob_id));
        transfer->status = BlobTransferState::ERR_CACHE_FILE;
        clear_additional_transfer_state(blob_id);
        changed = true;
      }
    } else if (transfer->is_unlinked) {
      it = global::transfers.erase(it);
      changed = true;
      continue;
    } else if (transfer->status == BlobTransferState::ERR_CACHE_FILE) {
      logger()->error("Transfer for blob:{} in cache file error state (hashing_failed: {}), retrying",
                      blob_text(blob_id), transfer->hash_failures);
      transfer->status = BlobTransferState::SYNCED;
      changed = true;
    }
    ++it;
  }
  return changed;
}

bool cleanup_transfers_set_if_due(DriveDB::Txn txn) {
  const int64_t now = upload_pipeline::uploader_clock();
  if (last_pass_cleanup_ms && now >= *last_pass_cleanup_ms && now - *last_pass_cleanup_ms < CLEANUP_WALK_INTERVAL_MS) {
    return false;
  }
  last_pass_cleanup_ms = now;
  return cleanup_transfers_set(txn);
}

void cleanup_walk_at_next_pass() { last_pass_cleanup_ms.reset(); }

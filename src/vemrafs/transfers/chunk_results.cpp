#include "vemrafs/transfers/chunk_results.h"

#include <string>
#include <utility>
#include <vector>

#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/types/blob_draft.h"
#include "common/db/drive_db.h"
#include "common/logging.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/upload_requests.h"

using upload_pipeline::blob_text;
using upload_pipeline::logger;

namespace {

std::vector<ChunkResult>& queue() {
  static std::vector<ChunkResult> results;
  return results;
}

// When the first result of the queue arrived.
int64_t first_queued_ms = 0;
// When results were last stored.
int64_t last_stored_ms = 0;

// The transfer of the result's chunk when the chunk is still in the state
// the result was queued in; null otherwise.
BlobTransferState* waiting_transfer(const ChunkResult& result) {
  auto it = global::transfers.find(result.blob_id);
  if (it == global::transfers.end()) return nullptr;
  BlobTransferState* transfer = it->second.get();
  const ChunkState wanted = result.kind == ChunkResult::HASHED ? ChunkState::HASHING : ChunkState::UPLOADING;
  if (result.chunk_idx < 0 || uint64_t(result.chunk_idx) >= transfer->chunk_states.size ||
      transfer->chunk_states[result.chunk_idx] != wanted) {
    return nullptr;
  }
  return transfer;
}

// The chunk goes back as a failed write of its kind requires.
void redrive(const ChunkResult& result, BlobTransferState* transfer) {
  if (result.kind == ChunkResult::HASHED) {
    // The hash is lost, not the process: a later pass hashes the chunk
    // again.
    logger()->critical("failed to insert updated blob");
    transfer->chunk_states[result.chunk_idx] = ChunkState::READY_TO_HASH;
  } else {
    logger()->critical("blob:{}[{}] upload done but db write failed, re-driving chunk", blob_text(result.blob_id),
                       result.chunk_idx);
    transfer->chunk_states[result.chunk_idx] = ChunkState::READY_TO_PRESIGN;
  }
}

// The chunk moves on: its result is on disk.
void settle(const ChunkResult& result, BlobTransferState* transfer) {
  if (result.kind == ChunkResult::HASHED) {
    transfer->chunk_states[result.chunk_idx] = ChunkState::READY_TO_PRESIGN;
  } else {
    transfer->chunk_states[result.chunk_idx] = ChunkState::UPLOAD_DONE;
    global::transfers.note_chunk_uploaded(result.blob_id);
    retry_tracker_clear(result.blob_id, result.chunk_idx);
  }
}

enum class Step { NOTHING, SETTLED, WRITTEN, FAILED };

// One hash result in txn (see hasher_done in uploader.h for its cases).
Step store_hash(DriveDB::Txn* txn, Allocator* allocator, const ChunkResult& result, BlobTransferState* transfer) {
  const std::string blob = blob_text(result.blob_id);
  const int chunk_index = result.chunk_idx;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(*txn, result.blob_id, allocator);
  if (draft == nullptr || BlobDraft::is_finished(draft)) {
    logger()->warn("blob:{}[{}] hasher_done: blob is {}, discarding stale hash result", blob, chunk_index,
                   draft == nullptr ? "missing" : "finished");
    return Step::NOTHING;
  }
  if (uint64_t(chunk_index) >= BlobDraft::num_chunks(draft)) {
    logger()->warn("blob:{}[{}] hasher_done: chunk_idx out of range (num_chunks={}), file was resized - discarding "
                   "stale hash",
                   blob, chunk_index, BlobDraft::num_chunks(draft));
    transfer->chunk_states[chunk_index] = ChunkState::DIRTY;
    return Step::SETTLED;
  }
  if (BlobDraft::is_chunk_uploaded(draft, uint64_t(chunk_index)) &&
      Hash16::equal(BlobDraft::get_chunk_id(draft, chunk_index), result.md5)) {
    // The bytes are those already on the server (a chunk hashed again
    // after a restart): nothing to send.
    transfer->chunk_states[chunk_index] = ChunkState::UPLOAD_DONE;
    global::transfers.note_chunk_uploaded(result.blob_id);
    return Step::SETTLED;
  }
  const BlobUpdate* update = BlobUpdate::build_chunk_update(allocator, draft, chunk_index, result.md5, false);
  const BlobDraft* updated = BlobUpdate::apply_update(allocator, draft, update);
  if (updated == nullptr) return Step::FAILED;
  VEMRAFS_ASSERT_MSG(!(BlobDraft::flags_of(draft) & BlobDraft::FLAG_FROZEN) ||
                         (BlobDraft::flags_of(updated) & BlobDraft::FLAG_FROZEN),
                     "!BlobDraft::is_frozen(blob_old) || BlobDraft::is_frozen(blob_new)");
  return upload_pipeline::store_draft(txn, result.blob_id, updated) ? Step::WRITTEN : Step::FAILED;
}

// One upload result in txn: the chunk's uploaded bit. A draft that is
// gone, finished or shorter has nothing to record.
Step store_upload(DriveDB::Txn* txn, Allocator* allocator, const ChunkResult& result, BlobTransferState* transfer) {
  const BlobDraft* draft = DriveDB::lookup_blob_draft(*txn, result.blob_id, allocator);
  if (draft == nullptr || BlobDraft::is_finished(draft) || uint64_t(result.chunk_idx) >= BlobDraft::num_chunks(draft)) {
    settle(result, transfer);
    return Step::SETTLED;
  }
  const Hash16 id = uint64_t(result.chunk_idx) < draft->chunk_ids.size
                        ? BlobDraft::get_chunk_id(draft, result.chunk_idx)
                        : CHUNK_NONE;
  const BlobUpdate* update = BlobUpdate::build_chunk_update(allocator, draft, result.chunk_idx, id, true);
  const BlobDraft* updated = BlobUpdate::apply_update(allocator, draft, update);
  return upload_pipeline::store_draft(txn, result.blob_id, updated) ? Step::WRITTEN : Step::FAILED;
}

}  // namespace

void queue_chunk_result(const ChunkResult& result) {
  if (queue().empty()) first_queued_ms = upload_pipeline::uploader_clock();
  queue().push_back(result);
}

bool chunk_results_may_wait(int64_t* wait_left_ms) {
  if (wait_left_ms != nullptr) *wait_left_ms = 0;
  if (queue().empty() || queue().size() >= CHUNK_RESULTS_BURST) return false;
  for (const ChunkResult& result : queue()) {
    if (result.kind != ChunkResult::HASHED) return false;
  }
  const int64_t left = upload_pipeline::wait_remaining_ms(first_queued_ms, CHUNK_RESULTS_WAIT_MS);
  if (wait_left_ms != nullptr) *wait_left_ms = left;
  return left > 0;
}

bool chunk_results_within_gap(int64_t* gap_left_ms) {
  *gap_left_ms = upload_pipeline::wait_remaining_ms(last_stored_ms, chunk_results_gap_ms);
  return *gap_left_ms > 0;
}

size_t queued_chunk_results() { return queue().size(); }

void drop_chunk_results() { queue().clear(); }

void forget_chunk_results(const BlobId& blob_id, int32_t chunk_idx) {
  std::erase_if(queue(), [&](const ChunkResult& result) {
    return result.chunk_idx == chunk_idx && BlobId::equal(result.blob_id, blob_id);
  });
}

bool store_chunk_results() {
  if (queue().empty()) return false;
  ProfileScope scope("store_chunk_results");
  std::vector<ChunkResult> results;
  results.swap(queue());
  bool changed = false;
  std::vector<ChunkResult> written;
  Allocator allocator;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  for (const ChunkResult& result : results) {
    BlobTransferState* transfer = waiting_transfer(result);
    if (transfer == nullptr) continue;  // written or cut off meanwhile
    const Step step = result.kind == ChunkResult::HASHED ? store_hash(&txn, &allocator, result, transfer)
                                                         : store_upload(&txn, &allocator, result, transfer);
    if (step == Step::WRITTEN) written.push_back(result);
    if (step == Step::FAILED) redrive(result, transfer);
    changed |= step != Step::NOTHING;
  }
  if (written.empty()) {
    DriveDB::txn_abort(&txn);
    return changed;
  }
  // The chunks written move on once the commit holds.
  const bool committed = DriveDB::txn_commit(&txn);
  last_stored_ms = upload_pipeline::uploader_clock();
  for (const ChunkResult& result : written) {
    // A result stored twice for one chunk settles it once.
    BlobTransferState* transfer = waiting_transfer(result);
    if (transfer == nullptr) continue;
    if (committed) {
      settle(result, transfer);
    } else {
      redrive(result, transfer);
    }
  }
  return changed;
}

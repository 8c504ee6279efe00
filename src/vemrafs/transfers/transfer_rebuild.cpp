#include "vemrafs/transfers/transfer_rebuild.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/model/derive.h"
#include "abstract/types/machine_id.h"
#include "abstract/types/object.h"
#include "abstract/types/path.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"
#include "common/event_emitter.h"
#include "common/file_io/file_io.h"
#include "common/logging.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/drafts_without_upload.h"
#include "vemrafs/transfers/transfers_manager.h"
#include "vemrafs/transfers/transfers_stages.h"
#include "vemrafs/transfers/upload_requests.h"

using upload_pipeline::blob_text;
using upload_pipeline::logger;

namespace {

constexpr uint8_t DRAFT_STATE_FLAGS = BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED;

// The draft of a file whose database record is lost: local, empty.
const BlobDraft* empty_local_draft(Allocator* allocator) {
  BlobDraftBuilder builder(allocator, false, {});
  builder.set_flags(BlobDraft::FLAG_LOCAL);
  return builder.finish();
}

// What the rebuild decided for one draft.
struct RebuiltDraft {
  const BlobDraft* draft = nullptr;
  BlobTransferState::Status status = BlobTransferState::NOT_OPEN;
  uint64_t hashing_failed = 0;
};

// Compares the draft with its cache file and, for an unfrozen local draft,
// keeps it (sizes agree) or restarts it from the size on disk. Either way
// every chunk is hashed again before the draft can be frozen: a write just
// before a crash may have changed chunk bytes after their hash and
// uploaded bit were stored, and nothing on disk tells which (the draft
// records no write count). Nor is the draft frozen here: the server
// takes no chunk hash for a frozen draft, so one frozen before its hashes
// are known never finishes. The usual freeze after the last upload follows
// instead; a chunk whose new hash equals its stored uploaded one is not
// sent again (hasher_done).
RebuiltDraft rebuild_draft(DriveDB::Txn txn, const BlobId& blob, const BlobDraft* stored, Allocator* allocator) {
  RebuiltDraft out;
  const std::string text = blob_text(blob);
  const bool missing = stored == nullptr;
  if (missing) {
    spdlog::warn("[transfers] blob:{} not found in db, rebuilding from cache file", text);
    stored = empty_local_draft(allocator);
  }
  out.draft = stored;

  uint64_t size_on_disk = 0;
  if (!FileIO::peek_meta_data(blob, &size_on_disk, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    spdlog::error("[transfers] blob:{} cache file missing on disk, parking transfer", text);
    out.status = BlobTransferState::ERR_CACHE_FILE;
    if (missing) out.hashing_failed = TRANSFER_PARKED_FOR_GOOD;
    return out;
  }
  if ((BlobDraft::flags_of(stored) & DRAFT_STATE_FLAGS) != BlobDraft::FLAG_LOCAL) return out;

  if (size_on_disk == 0 && (stored->file_size != 0 || missing)) {
    spdlog::error("[transfers] blob:{} cache file is empty but DB expects {} bytes (interrupted write?), parking transfer",
                  text, stored->file_size);
    out.status = BlobTransferState::ERR_CACHE_FILE;
    out.hashing_failed = TRANSFER_PARKED_FOR_GOOD;
    return out;
  }
  BlobDraftBuilder builder(allocator, false, {});
  builder.set_flags(BlobDraft::FLAG_LOCAL);
  if (!missing && size_on_disk == stored->file_size) {
    builder.set_file_size(stored->file_size);
    builder.set_chunks(stored);
  } else {
    spdlog::warn("[transfers] blob:{} found on disk differs in file size from DB, trusting cache file and rehashing "
                 "unfrozen...",
                 text);
    builder.set_file_size(size_on_disk);
  }
  out.draft = builder.finish();
  if (DriveDB::insert_blob_draft(txn, blob, out.draft)) {
    spdlog::info("[transfers] blob:{} (just frozen: false)", text);
  } else {
    spdlog::critical("[transfers] blob:{} couldn't be updated in db, parking transfer", text);
    out.status = BlobTransferState::ERR_CACHE_FILE;
    out.hashing_failed = TRANSFER_PARKED_FOR_GOOD;
  }
  return out;
}

void insert_transfer(const BlobTransferState* record) { global::transfers.store(record); }

// Looks at one inode of the walk; adds the transfer of its draft when it
// is a file of a draft that has none yet (another machine's draft is
// followed). False when its attributes could not be derived.
bool rebuild_transfer_of_inode(DriveDB::Txn txn, const DriveDBDelegate& delegate, uint64_t ino) {
  DeriveAttributes attributes{};
  if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) return false;
  const BlobId& blob = attributes.file_blob_id;
  if (attributes.type != Object::TYPE_FILE_NODE || !BlobId::is_draft(blob)) return true;
  Allocator allocator;
  Path* path = nullptr;
  const bool own = MachineId::equal(blob.hash, global::machine_id);
  if (derive_path(delegate, ino, &allocator, &path) != ModelResult::SUCCESS) {
    // Named by the tree, never uploaded: status tells (unless another
    // inode of the draft gives it its transfer).
    if (own && global::transfers.count(blob) == 0) note_draft_without_upload(blob, attributes.drive_number, "");
    return true;
  }
  if (global::transfers.count(blob) != 0) return true;
  if (!own) {
    add_following_transfer(blob, attributes.drive_number, path);
    return true;
  }

  RebuiltDraft rebuilt = rebuild_draft(txn, blob, DriveDB::lookup_blob_draft(txn, blob, &allocator), &allocator);
  Array<ChunkState> states = init_chunk_states(&allocator, rebuilt.draft, false);
  const std::string name = transfer_name(path, &allocator);
  BlobTransferState* record =
      BlobTransferState::build(&allocator, blob, attributes.drive_number, rebuilt.status, true, false, states,
                               str(name), nullptr, rebuilt.draft->file_size);
  record->hash_failures = rebuilt.hashing_failed;
  insert_transfer(record);
  return true;
}

// The walk over the inodes. False when the cursor cannot be opened.
bool rebuild_from_inodes(DriveDB::Txn txn) {
  ProfileScope scope("init_transfers_set");
  Allocator copies;
  DriveDBIterator<DriveDBINodesIterator, uint64_t, INode> inodes;
  if (!inodes.open(txn, &copies)) {
    logger()->critical("couldn't open iterator over inodes");
    return false;
  }
  DriveDBDelegate delegate(txn);
  uint64_t derive_failures = 0;
  uint64_t malformed = 0;
  uint64_t ino = 0;
  const INode* inode = nullptr;
  // A malformed record is skipped, so that the drafts after it still get
  // their transfers; any other failing step (a key of another size, the
  // cursor) ends the walk, and the transfers found so far stay.
  for (;;) {
    const bool read = inodes.next(&ino, &inode);
    if (!read && inodes.malformed) {
      malformed++;
      copies.reset();
      continue;
    }
    if (!read || inode == nullptr) break;
    if (!rebuild_transfer_of_inode(txn, delegate, ino)) derive_failures++;
    copies.reset();
  }
  if (malformed != 0) logger()->error("{} malformed inode records skipped during transfers scan", malformed);
  if (derive_failures != 0) logger()->error("{} inodes failed derive_attributes during transfers scan", derive_failures);
  // A skipped record may have been the only one showing a draft of this
  // machine: the drafts tell which, from the references that name them.
  if (malformed != 0 || derive_failures != 0) note_drafts_no_walk_reached(txn);
  if (global::transfers.empty()) {
    logger()->info("no active transfers -- clean");
  } else {
    logger()->info("{} active transfers found", global::transfers.size());
  }
  inodes.done();
  return true;
}

// ---- Cache file changes -------------------------------------------------------

// The draft after a change event: local, the event's size, the hashes of
// the chunks not rewritten (uploaded when the transfer shows them done).
BlobDraft* rewrite_draft(Allocator* allocator, const BlobDraft* old, const CacheFileChangeEvent* event,
                         const BitField* rewritten, const BlobTransferState* transfer) {
  BlobDraftBuilder builder(allocator, false, {});
  builder.set_flags(BlobDraft::FLAG_LOCAL);
  builder.set_file_size(event->size);
  uint64_t kept = std::min<uint64_t>(old->chunk_ids.size, BlobDraft::num_chunks(event->size));
  kept = std::min<uint64_t>(kept, rewritten ? rewritten->count : 0);
  for (uint64_t i = 0; i < kept; i++) {
    const Hash16* id = old->chunk_ids[i].get();
    if ((*rewritten)[i] || id == nullptr || Hash16::equal(*id, CHUNK_NONE)) continue;
    const bool uploaded = transfer != nullptr && i < transfer->chunk_states.size &&
                          transfer->chunk_states[i] == ChunkState::UPLOAD_DONE;
    builder.set_chunk(int(i), *id, uploaded);
  }
  return builder.finish();
}

// Creates the transfer of a draft that has none, from the inodes that
// reference it as txn shows them. Null (logged) when there are none or one
// cannot be derived.
const BlobTransferState* create_transfer(DriveDB::Txn txn, const BlobId& blob, const BlobDraft* draft) {
  DriveDBDelegate delegate(txn);
  Allocator allocator;
  ConstArray<uint64_t> inos = BlobRelations::all_ino_refs_for_blob(delegate, &allocator, blob);
  if (inos.size == 0) {
    logger()->warn("cache file changed but there are no inode refs for blob {}", blob_text(blob));
    return nullptr;
  }
  uint32_t expected_drive_number = 0;
  for (uint64_t i = 0; i < inos.size; i++) {
    DeriveAttributes attr{};
    ModelResult result = derive_attributes(delegate, inos[i], &attr, Attr::ALL);
    if (result != ModelResult::SUCCESS) {
      logger()->warn("cache file changed: failed to derive attributes for ino {} ({}), {}", inos[i],
                     model_result_to_string(result), blob_text(blob));
      return nullptr;
    }
    if (i == 0) expected_drive_number = attr.drive_number;
    VEMRAFS_ASSERT_MSG(attr.drive_number == expected_drive_number, "attr.drive_number == expected_drive_number");
  }
  Path* path = nullptr;
  ModelResult result = derive_path(delegate, inos[0], &allocator, &path);
  if (result != ModelResult::SUCCESS) {
    logger()->warn("cache file changed: failed to derive attributes for ino {} ({}), {}", inos[0],
                   model_result_to_string(result), blob_text(blob));
    return nullptr;
  }
  const BlobTransferState* created = add_local_transfer(blob, expected_drive_number, path, draft);
  spdlog::debug("[transfers] transfer blob:{} (unlinked) added to tree", blob_text(blob));
  return created;
}

// The chunk states after the event (see the header comment).
void compute_new_states(const BlobTransferState* transfer, const CacheFileChangeEvent* event,
                        const BitField* rewritten, DynamicArray<ChunkState>* out) {
  const uint64_t n_old = transfer->chunk_states.size;
  const uint64_t n_new = rewritten ? rewritten->count : BlobDraft::num_chunks(event->size);
  const int64_t last = int64_t(BlobDraft::num_chunks(event->size)) - 1;
  const bool writer = event->mutable_ref_count >= 1;
  auto is_rewritten = [&](uint64_t i) { return rewritten != nullptr && (*rewritten)[i]; };
  for (uint64_t i = 0; i < n_new; i++) {
    ChunkState state;
    if (i < n_old && !is_rewritten(i)) {
      state = transfer->chunk_states[i];
      if (state == ChunkState::DIRTY && !(writer && int64_t(i) >= last)) state = ChunkState::READY_TO_HASH;
    } else {
      if (i < n_old) {
        state = writer ? ChunkState::DIRTY : ChunkState::READY_TO_HASH;
      } else {
        const bool ready = !writer || (!is_rewritten(i) && int64_t(i) < last);
        state = ready ? ChunkState::READY_TO_HASH : ChunkState::DIRTY;
      }
      transfers_stages::clear_additional_chunk_state(transfer->blob_id, int(i));
    }
    out->push_back(state);
  }
}

bool same_states(ConstArray<ChunkState> a, ConstArray<ChunkState> b) {
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

}  // namespace

std::string transfer_name(const Path* path, Allocator* allocator) {
  return std::string(to_string_view(Path::to_string(path, allocator, '/', NameSafety::ALL)));
}

bool rebuild_transfers_set() {
  logger()->info("init");
  forget_drafts_without_upload();
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  if (!rebuild_from_inodes(txn)) {
    DriveDB::txn_abort(&txn);
    return false;
  }
  return DriveDB::txn_commit(&txn);
}

Array<ChunkState> init_chunk_states(Allocator* allocator, const BlobDraft* draft, bool just_frozen) {
  if (BlobDraft::is_finished(draft)) return {};
  const uint64_t count = BlobDraft::num_chunks(draft);
  Array<ChunkState> states = allocator->alloc_array<ChunkState>(count);
  for (uint64_t i = 0; i < count; i++) states[i] = ChunkState::READY_TO_HASH;
  if (!(BlobDraft::flags_of(draft) & BlobDraft::FLAG_FROZEN)) return states;
  for (uint64_t i = 0; i < count; i++) {
    if (BlobDraft::is_chunk_uploaded(draft, i)) {
      states[i] = ChunkState::UPLOAD_DONE;
    } else if (!just_frozen && i < draft->chunk_ids.size &&
               !Hash16::equal(BlobDraft::get_chunk_id(draft, int(i)), CHUNK_NONE)) {
      states[i] = ChunkState::READY_TO_PRESIGN;
    }
  }
  return states;
}

const BlobTransferState* add_local_transfer(const BlobId& blob, uint32_t drive_number, const Path* path,
                                            const BlobDraft* draft) {
  Allocator allocator;
  const std::string name = transfer_name(path, &allocator);
  Array<ChunkState> states = init_chunk_states(&allocator, draft, false);
  BlobTransferState* record = BlobTransferState::build(&allocator, blob, drive_number, BlobTransferState::NOT_OPEN,
                                                       true, false, states, str(name), nullptr, draft->file_size);
  insert_transfer(record);
  return global::transfers.at(blob).get();
}

const BlobTransferState* add_following_transfer(const BlobId& blob, uint32_t drive_number, const Path* path) {
  Allocator allocator;
  const std::string name = transfer_name(path, &allocator);
  BlobTransferState* record = BlobTransferState::build(&allocator, blob, drive_number, BlobTransferState::NOT_OPEN,
                                                       false, false, {}, str(name), nullptr, 0);
  insert_transfer(record);
  return global::transfers.at(blob).get();
}

ConstArray<char> cache_file_change_event_to_string(Allocator* allocator, const CacheFileChangeEvent* event) {
  std::string dirty;
  const BitField* bits = event->chunk_states.get();
  for (uint32_t i = 0; bits != nullptr && i < bits->count; i++) {
    if (!(*bits)[i]) continue;
    if (!dirty.empty()) dirty += ", ";
    dirty += std::to_string(i);
  }
  const std::string text = fmt::format("file_size: {}, mutable_ref_count: {}, dirty chunks: {{ {} }}", event->size,
                                       event->mutable_ref_count, dirty);
  return allocator->copy_string(str(text));
}

namespace {

// The draft an event rewrote in the run's transaction; null when the event
// was stale or its draft missing.
const BlobDraft* rewrite_in_txn(DriveDB::Txn txn, Allocator* allocator, const CacheFileChangeEvent* event,
                                bool* failed) {
  const BlobId blob = event->blob_id;
  const std::string text = blob_text(blob);
  auto found = global::transfers.find(blob);
  const BlobTransferState* transfer = found == global::transfers.end() ? nullptr : found->second.get();
  const BlobDraft* old = DriveDB::lookup_blob_draft(txn, blob, allocator);
  if (old == nullptr) {
    logger()->error("blob:{} not found in db", text);
    return nullptr;
  }
  if (BlobDraft::is_finished(old) || (BlobDraft::flags_of(old) & BlobDraft::FLAG_FROZEN)) {
    logger()->warn("blob:{} on_cache_file_changed: blob is already {}, discarding stale event -- {}", text,
                   BlobDraft::is_finished(old) ? "finished" : "frozen",
                   to_string_view(cache_file_change_event_to_string(allocator, event)));
    return nullptr;
  }
  const BlobDraft* draft = rewrite_draft(allocator, old, event, event->chunk_states.get(), transfer);
  if (event->mutable_ref_count >= 1) transfers_stages::freezing_queue_remove(blob);
  if (!DriveDB::insert_blob_draft(txn, blob, draft)) {
    *failed = true;
    return nullptr;
  }
  return draft;
}

// The transfer of a rewritten draft after the commit: created when the
// blob has none (from read, begun on first use), its chunk states
// recomputed. True when the set changed.
bool update_transfer(const CacheFileChangeEvent* event, const BlobDraft* draft, DriveDB::Txn* read) {
  const BlobId blob = event->blob_id;
  auto found = global::transfers.find(blob);
  const BlobTransferState* transfer = found == global::transfers.end() ? nullptr : found->second.get();
  bool created = false;
  if (transfer == nullptr) {
    if (read->txn == nullptr) *read = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    transfer = create_transfer(*read, blob, draft);
    if (transfer == nullptr) return false;
    created = true;
  }
  VEMRAFS_ASSERT_MSG(transfer->is_local, "transfer_box->is_local");
  Allocator allocator;
  DynamicArray<ChunkState> states(&allocator);
  compute_new_states(transfer, event, event->chunk_states.get(), &states);
  const bool same = same_states(transfer->chunk_states.get(), ConstArray<ChunkState>(states));
  if (!created && same) return false;
  if (!same) {
    BlobTransferState* record = BlobTransferState::build(
        &allocator, blob, transfer->drive_number, transfer->status, transfer->is_local != 0,
        transfer->is_unlinked != 0, ConstArray<ChunkState>(states), transfer->path.get(), transfer->fingerprint.get(),
        event->size);
    insert_transfer(record);
  }
  return true;
}

// One run of events of distinct blobs: their drafts in one transaction,
// then their transfers. True when the transfer set changed.
bool apply_run(ConstArray<const CacheFileChangeEvent*> run) {
  Allocator allocator;
  std::vector<const BlobDraft*> drafts(run.size, nullptr);
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  bool failed = false;
  bool written = false;
  for (uint64_t i = 0; i < run.size && !failed; i++) {
    drafts[i] = rewrite_in_txn(txn, &allocator, run[i], &failed);
    written |= drafts[i] != nullptr;
  }
  if (!written || failed || !DriveDB::txn_commit(&txn)) {
    if (failed || written) logger()->error("failed to update blob in db");
    DriveDB::txn_abort(&txn);
    return false;
  }
  DriveDB::Txn read{};
  bool changed = false;
  for (uint64_t i = 0; i < run.size; i++) {
    if (drafts[i] != nullptr) changed |= update_transfer(run[i], drafts[i], &read);
  }
  if (read.txn != nullptr) DriveDB::txn_abort(&read);
  return changed;
}

}  // namespace

void on_cache_file_changes(ConstArray<const CacheFileChangeEvent*> events) {
  bool changed = false;
  for (uint64_t start = 0; start < events.size;) {
    // A second event of one blob waits for the commit of the first: it
    // rewrites the draft the first stored and the transfer it made.
    std::set<BlobId, BlobId::Compare> blobs;
    uint64_t end = start;
    while (end < events.size && blobs.insert(events[end]->blob_id).second) end++;
    changed |= apply_run({end - start, events.data + start});
    start = end;
  }
  if (!changed) return;
  TransfersManager::request_pipeline_pass();
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
}

void on_cache_file_changed(const CacheFileChangeEvent* event) { on_cache_file_changes({1, &event}); }

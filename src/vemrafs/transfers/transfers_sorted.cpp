#include "vemrafs/transfers/transfers_sorted.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <utility>

#include "vemrafs/global.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace {

// The kept list and its index by blob id. A transfer stored FINISHED, or
// whose draft was seen fixed, is in neither until its record is stored
// again.
struct Kept {
  SortedTransfers entries;
  std::map<BlobId, SortedTransfers::const_iterator, BlobId::Compare> index;
  bool built = false;
  uint64_t seen_changes = 0;  // global::transfers.changes() when last caught up
  uint64_t version = 0;       // counts every change of entries
};

Kept& kept() {
  static Kept value;
  return value;
}

// The states the finders look for, in the census's slots.
constexpr std::array<ChunkState, 3> CENSUS_STATES{ChunkState::READY_TO_HASH, ChunkState::READY_TO_PRESIGN,
                                                  ChunkState::READY_TO_UPLOAD};

int census_slot(ChunkState state) {
  for (size_t i = 0; i < CENSUS_STATES.size(); i++) {
    if (CENSUS_STATES[i] == state) return static_cast<int>(i);
  }
  return -1;
}

struct Census {
  uint64_t version = 0;  // the kept list's version it describes
  std::array<SortedTransfers::const_iterator, CENSUS_STATES.size()> first{};
  std::vector<BlobId> retry;
  std::vector<BlobId> freeze;
};

// The census of the active pass, taken on first use.
struct PassState {
  bool active = false;
  bool taken = false;
  Census census;
};

PassState& pass() {
  static PassState value;
  return value;
}

SortedTransfer entry_of(BlobTransferState* state) {
  std::string path;
  if (state->path.size != 0) path.assign(state->path.begin(), state->path.size);
  return SortedTransfer{transfer_chunk_count_class(state->chunk_states.size), state->drive_number, std::move(path),
                        state->blob_id, state};
}

void insert_entry(Kept& k, BlobTransferState* state) {
  // A finished transfer is stored without chunks and has nothing left for
  // a pass; it waits in the set for its cleanup, often for as long as the
  // commits naming its blob are not on the server.
  if (state->status == BlobTransferState::FINISHED) return;
  auto [it, inserted] = k.entries.insert(entry_of(state));
  if (!inserted) it->state = state;
  k.index[state->blob_id] = it;
}

void rebuild(Kept& k) {
  k.entries.clear();
  k.index.clear();
  for (const auto& [id, box] : global::transfers) {
    if (box.get() != nullptr) insert_entry(k, box.get());
  }
  k.built = true;
}

// Brings the kept list up to date from the set's notes.
void catch_up() {
  Kept& k = kept();
  if (k.built && k.seen_changes == global::transfers.changes()) return;
  std::vector<BlobId> ids;
  bool cleared = false;
  global::transfers.take_notes(TransferMap::SORTED_LIST, &ids, &cleared);
  if (cleared || !k.built) {
    rebuild(k);
  } else {
    for (const BlobId& id : ids) {
      auto at = k.index.find(id);
      if (at != k.index.end()) {
        k.entries.erase(at->second);
        k.index.erase(at);
      }
      BlobTransferState* state = global::transfers.get(id);
      if (state != nullptr) insert_entry(k, state);
    }
  }
  k.seen_changes = global::transfers.changes();
  k.version++;
}

bool pipeline_skips(const BlobTransferState* state) {
  return !state->is_local || state->is_unlinked || state->status == BlobTransferState::ERR_CACHE_FILE ||
         state->status == BlobTransferState::FINISHED;
}

// One walk over the kept list (up to date).
Census take_census() {
  Kept& k = kept();
  Census census;
  census.version = k.version;
  census.first.fill(k.entries.end());
  for (auto it = k.entries.begin(); it != k.entries.end(); ++it) {
    const BlobTransferState* state = it->state;
    if (!state->is_local || state->is_unlinked) continue;
    bool has[CENSUS_STATES.size()] = {};
    bool failed = false;
    bool all_done = true;
    for (ChunkState chunk : state->chunk_states) {
      const int slot = census_slot(chunk);
      if (slot >= 0) has[slot] = true;
      failed |= chunk == ChunkState::UPLOAD_FAILED;
      all_done &= chunk == ChunkState::UPLOAD_DONE;
    }
    if (failed) census.retry.push_back(it->blob_id);
    if (pipeline_skips(state)) continue;
    for (size_t slot = 0; slot < CENSUS_STATES.size(); slot++) {
      if (has[slot] && census.first[slot] == k.entries.end()) {
        census.first[slot] = it;
      }
    }
    if (all_done) census.freeze.push_back(it->blob_id);
  }
  return census;
}

// The census of the active pass, or null when there is none or it no
// longer describes the kept list.
const Census* current_census() {
  PassState& p = pass();
  if (!p.active) return nullptr;
  catch_up();
  if (!p.taken) {
    p.census = take_census();
    p.taken = true;
  }
  return p.census.version == kept().version ? &p.census : nullptr;
}

}  // namespace

bool SortedTransfer::Less::operator()(const SortedTransfer& a, const SortedTransfer& b) const {
  if (a.chunk_class != b.chunk_class) return a.chunk_class < b.chunk_class;
  if (a.drive_number != b.drive_number) return a.drive_number < b.drive_number;
  const int order = a.path.compare(b.path);
  if (order != 0) return order < 0;
  return BlobId::cmp(a.blob_id, b.blob_id) < 0;
}

int transfer_chunk_count_class(uint64_t chunk_count) {
  if (chunk_count < 2) return 0;
  if (chunk_count == 2) return 1;
  if (chunk_count <= 10) return 2;
  if (chunk_count <= 20) return 3;
  if (chunk_count <= 50) return 4;
  return 5;
}

bool transfer_sorts_before(const BlobTransferState* a, const BlobTransferState* b) {
  const int class_a = transfer_chunk_count_class(a->chunk_states.size);
  const int class_b = transfer_chunk_count_class(b->chunk_states.size);
  if (class_a != class_b) return class_a < class_b;
  if (a->drive_number != b->drive_number) return a->drive_number < b->drive_number;
  const uint32_t length_a = a->path.size, length_b = b->path.size;
  const int order = length_a && length_b ? std::memcmp(a->path.begin(), b->path.begin(), std::min(length_a, length_b)) : 0;
  if (order != 0) return order < 0;
  return length_a < length_b;
}

void invalidate_transfers_sorted() {
  kept().built = false;
  kept().version++;
}

std::vector<const BlobTransferState*> transfers_in_sorted_order() {
  catch_up();
  std::vector<const BlobTransferState*> states;
  states.reserve(kept().entries.size());
  for (const SortedTransfer& entry : kept().entries) states.push_back(entry.state);
  return states;
}

namespace {

// Whether the active pass's census describes the kept list as it is.
bool census_current() {
  const PassState& p = pass();
  return p.active && p.taken && p.census.version == kept().version;
}

// Whether the census can take in this transfer by moving its firsts only:
// one that belongs on its retry or freezing list (kept in the list's
// order) makes the census be taken again.
bool census_can_take_in(const BlobTransferState* state) {
  if (!state->is_local || state->is_unlinked) return true;
  bool all_done = true;
  for (ChunkState chunk : state->chunk_states) {
    if (chunk == ChunkState::UPLOAD_FAILED) return false;
    all_done &= chunk == ChunkState::UPLOAD_DONE;
  }
  return !all_done || pipeline_skips(state);
}

}  // namespace

void transfers_sorted_mark_fixed(const BlobId& blob_id) {
  catch_up();
  Kept& k = kept();
  auto at = k.index.find(blob_id);
  if (at == k.index.end()) return;
  // Cursors find their place again by key. The census stays true: a first
  // chunk of a state at the entry that goes is now at the next one or later,
  // and the lists it made are checked again by those who read them. So a
  // pass that sets many transfers aside walks the list once, not once per
  // transfer set aside.
  const bool keep_census = census_current();
  if (keep_census) {
    for (auto& first : pass().census.first) {
      if (first == at->second) ++first;
    }
  }
  k.entries.erase(at->second);
  k.index.erase(at);
  k.version++;
  if (keep_census) pass().census.version = k.version;
}

void transfers_sorted_set_aside(const BlobId& blob_id) { transfers_sorted_mark_fixed(blob_id); }

void transfers_sorted_take_back(const BlobId& blob_id) {
  catch_up();
  Kept& k = kept();
  // An unbuilt list takes in every transfer when it is built.
  if (!k.built || k.index.find(blob_id) != k.index.end()) return;
  BlobTransferState* state = global::transfers.get(blob_id);
  if (state == nullptr) return;
  const bool keep_census = census_current() && census_can_take_in(state);
  insert_entry(k, state);
  k.version++;
  if (!keep_census) return;
  Census& census = pass().census;
  census.version = k.version;
  auto at = k.index.find(blob_id);
  if (at == k.index.end() || pipeline_skips(state)) return;
  for (ChunkState chunk : state->chunk_states) {
    const int slot = census_slot(chunk);
    if (slot < 0) continue;
    auto& first = census.first[slot];
    if (first == k.entries.end() || SortedTransfer::Less{}(*at->second, *first)) first = at->second;
  }
}

// ---- ChunksPassScope -------------------------------------------------------

ChunksPassScope::ChunksPassScope() {
  if (pass().active) return;
  owner_ = true;
  pass().active = true;
  pass().taken = false;
}

ChunksPassScope::~ChunksPassScope() {
  if (!owner_) return;
  pass().active = false;
  pass().taken = false;
  pass().census = Census{};
}

void ChunksPassScope::note_ready(ChunkState state, const BlobId& blob_id) {
  PassState& p = pass();
  const int slot = census_slot(state);
  if (!p.active || !p.taken || slot < 0) return;
  Kept& k = kept();
  if (p.census.version != k.version) return;  // out of date anyway: iterators start at the front
  auto at = k.index.find(blob_id);
  if (at == k.index.end()) return;
  auto& first = p.census.first[slot];
  if (first == k.entries.end() || SortedTransfer::Less{}(*at->second, *first)) first = at->second;
}

void ChunksPassScope::retake() {
  if (pass().active) pass().taken = false;
}

std::vector<BlobId> ChunksPassScope::retry_candidates() {
  if (const Census* census = current_census()) return census->retry;
  catch_up();
  return take_census().retry;
}

std::vector<BlobId> ChunksPassScope::freeze_candidates() {
  if (const Census* census = current_census()) return census->freeze;
  catch_up();
  return take_census().freeze;
}

// ---- ChunksIterator --------------------------------------------------------

ChunksIterator::ChunksIterator() {
  catch_up();
  current_ = kept().entries.begin();
  kept_version_ = kept().version;
}

void ChunksIterator::follow() {
  Kept& k = kept();
  if (!has_key_) {
    current_ = k.entries.begin();
    next_chunk_ = 0;
  } else if (skipped_) {
    current_ = k.entries.upper_bound(key_);
    next_chunk_ = 0;
  } else {
    current_ = k.entries.lower_bound(key_);
    if (current_ == k.entries.end() || !BlobId::equal(current_->blob_id, key_.blob_id)) next_chunk_ = 0;
  }
  kept_version_ = k.version;
}

bool ChunksIterator::find_next(ChunkState wanted, uint8_t priority, BlobTransferState** transfer, int* chunk_index) {
  // The peer-requested finders run on every pass; mostly nobody asked.
  if (priority > 2 && TransfersManager::peer_chunk_requests().size == 0) {
    started_ = true;
    exhausted_ = true;
    return false;
  }
  catch_up();
  Kept& k = kept();
  if (!started_) {
    started_ = true;
    const Census* census = current_census();
    const int slot = census_slot(wanted);
    if (census != nullptr && slot >= 0) current_ = census->first[slot];
    else current_ = k.entries.begin();
    kept_version_ = k.version;
    next_chunk_ = 0;
  } else if (exhausted_) {
    current_ = k.entries.end();  // the end stays the end
    kept_version_ = k.version;
  } else if (kept_version_ != k.version) {
    follow();
  }
  while (current_ != k.entries.end()) {
    BlobTransferState* state = current_->state;
    if (pipeline_skips(state) || next_chunk_ >= state->chunk_states.size) {
      ++current_;
      next_chunk_ = 0;
      continue;
    }
    const uint32_t index = next_chunk_++;
    if (state->chunk_states[index] != wanted) continue;
    if (priority > 2 && !TransfersManager::is_peer_requested(state->blob_id, static_cast<int>(index))) continue;
    // Kept so that the cursor finds its place again when the list changes
    // before the next call.
    if (!has_key_ || !BlobId::equal(key_.blob_id, current_->blob_id)) {
      key_ = *current_;
      has_key_ = true;
    }
    skipped_ = false;
    *transfer = state;
    *chunk_index = static_cast<int>(index);
    return true;
  }
  exhausted_ = true;
  return false;
}

void ChunksIterator::skip_transfer() {
  Kept& k = kept();
  if (exhausted_) return;
  if (kept_version_ != k.version) {
    skipped_ = true;
    follow();
    return;
  }
  if (current_ != k.entries.end()) ++current_;
  next_chunk_ = 0;
  skipped_ = true;
}

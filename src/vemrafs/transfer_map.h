// The transfer set of the daemon (global::transfers): the transfer record
// of every draft being uploaded or followed, by draft id.
//
// A whole record is written only through store, erase and clear; each of
// them notes the id it changed, so that whoever keeps something derived
// from the set (the upload pipeline's sorted list) catches up from the
// notes instead of looking at every record again. Readers reach a record
// through find, at or iteration; they may change its fields in place
// (statuses, chunk states, times), never its size, drive or path: those
// change by storing a rebuilt record. A stored record may move, so a
// pointer to a record is good only until its id is stored or erased.
//
// Thread safety: main event loop only, like every user of the set.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "abstract/base/box.h"
#include "abstract/types/blob_id.h"
#include "common/types/blob_transfer_state.h"

class TransferMap {
 public:
  using Map = std::map<BlobId, Box<BlobTransferState>, BlobId::Compare>;
  // Iteration gives the owner read-only: a record is replaced only by store.
  using const_iterator = Map::const_iterator;
  using iterator = Map::const_iterator;

  TransferMap() = default;
  TransferMap(const TransferMap&) = delete;
  TransferMap& operator=(const TransferMap&) = delete;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const BlobId& id) const { return map_.find(id); }
  size_t count(const BlobId& id) const { return map_.count(id); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // REQUIRES: the id is in the set (std::out_of_range otherwise).
  const Box<BlobTransferState>& at(const BlobId& id) const { return map_.at(id); }
  // The record of the id, or null.
  BlobTransferState* get(const BlobId& id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second.get();
  }

  // Puts a copy of record under its blob id, replacing any record there.
  // REQUIRES: record is not null.
  void store(const BlobTransferState* record) {
    map_[record->blob_id].store(record);
    note(record->blob_id);
  }
  const_iterator erase(const_iterator it) {
    note(it->first);
    return map_.erase(it);
  }
  size_t erase(const BlobId& id) {
    auto it = map_.find(id);
    if (it == map_.end()) return 0;
    erase(it);
    return 1;
  }
  void clear() {
    map_.clear();
    noted_.clear();
    cleared_ = true;
    ++changes_;
  }

  // Counts every store, erase and clear since the start.
  uint64_t changes() const { return changes_; }
  // Hands the notes to the caller and forgets them: the ids stored or
  // erased since the last call (repeats possible), and whether the set was
  // cleared meanwhile (then everything counts as changed and the ids list
  // is empty). One reader takes the notes: the pipeline's sorted list.
  void take_notes(std::vector<BlobId>* ids, bool* cleared) {
    ids->clear();
    ids->swap(noted_);
    *cleared = cleared_;
    cleared_ = false;
  }

 private:
  // Past this many notes a full look is cheaper than the notes, and the
  // notes of a set nobody reads stay bounded.
  static constexpr size_t NOTES_FLOOR = 256;

  void note(const BlobId& id) {
    ++changes_;
    if (cleared_) return;
    if (noted_.size() >= NOTES_FLOOR && noted_.size() >= 2 * map_.size()) {
      noted_.clear();
      cleared_ = true;
      return;
    }
    noted_.push_back(id);
  }

  Map map_;
  std::vector<BlobId> noted_;
  bool cleared_ = true;  // nobody has looked yet
  uint64_t changes_ = 0;
};

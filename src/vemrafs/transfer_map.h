// The transfer set of the daemon (global::transfers): the transfer record
// of every draft being uploaded or followed, by draft id.
//
// A whole record is written only through store, erase and clear; each of
// them notes the id it changed, so that whoever keeps something derived
// from the set (the upload pipeline's sorted list, the inode-change run's
// witnesses of linked transfers, the cache manager's view of its own
// drafts' transfers, the records of the files the upload pipeline keeps
// open) catches up from the notes instead of looking at every
// record again. Each such reader has notes of its own. A chunk uploaded in
// place is noted for the cache manager only (note_chunk_uploaded): it is
// the one reader that counts uploaded bytes. Readers reach a record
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

  // The readers of the notes, each handed the changes it has not taken.
  enum NotesReader : int {
    SORTED_LIST = 0,
    UNLINKED_CHECK = 1,
    CACHE_FILES = 2,
    HELD_FILES = 3,  // the upload pipeline's files kept open for their uploads
    NOTES_READERS = 4
  };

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
    for (Notes& notes : notes_) {
      notes.ids.clear();
      notes.cleared = true;
    }
    ++changes_;
  }

  // A chunk of the id's record became UPLOAD_DONE in place.
  void note_chunk_uploaded(const BlobId& id) { note_for(&notes_[CACHE_FILES], id); }

  // Counts every store, erase and clear since the start.
  uint64_t changes() const { return changes_; }
  // Hands reader its notes and forgets them: the ids stored or erased
  // since its last call (repeats possible), and whether the set was
  // cleared meanwhile (then everything counts as changed and the ids list
  // is empty).
  void take_notes(NotesReader reader, std::vector<BlobId>* ids, bool* cleared) {
    Notes& notes = notes_[reader];
    ids->clear();
    ids->swap(notes.ids);
    *cleared = notes.cleared;
    notes.cleared = false;
  }

 private:
  // Past this many notes a full look is cheaper than the notes, and the
  // notes of a set nobody reads stay bounded.
  static constexpr size_t NOTES_FLOOR = 256;

  struct Notes {
    std::vector<BlobId> ids;
    bool cleared = true;  // nobody has looked yet
  };

  void note(const BlobId& id) {
    ++changes_;
    for (Notes& notes : notes_) note_for(&notes, id);
  }
  void note_for(Notes* notes, const BlobId& id) {
    if (notes->cleared) return;
    if (notes->ids.size() >= NOTES_FLOOR && notes->ids.size() >= 2 * map_.size()) {
      notes->ids.clear();
      notes->cleared = true;
      return;
    }
    notes->ids.push_back(id);
  }

  Map map_;
  Notes notes_[NOTES_READERS];
  uint64_t changes_ = 0;
};

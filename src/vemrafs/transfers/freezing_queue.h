// The drafts whose chunks are all on the server, waiting for their freeze,
// in the order they were queued, with an index by blob id.
//
// Every pipeline pass asks of each candidate whether it is already
// waiting, and every write to a cache file takes its draft out of the
// queue; with a few seconds' worth of small files waiting, both are
// answered from the index instead of a look at the whole queue.
//
// Thread safety: main event loop only, like the pipeline's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "abstract/types/blob_id.h"

// A draft waiting to be frozen.
struct PendingFreeze {
  BlobId blob_id;
  int64_t freeze_at_ms = 0;
  int64_t queued_at_ms = 0;
  uint64_t write_count = 0;  // of the cache file when queued
};

class FreezingQueue {
 public:
  using const_iterator = std::vector<PendingFreeze>::const_iterator;

  void push_back(const PendingFreeze& entry) {
    entries_.push_back(entry);
    queued_[entry.blob_id]++;
  }
  bool contains(const BlobId& blob_id) const { return queued_.find(blob_id) != queued_.end(); }
  // Takes the first entry of blob_id out; false when there was none.
  bool erase(const BlobId& blob_id) {
    if (!contains(blob_id)) return false;
    for (size_t i = 0; i < entries_.size(); i++) {
      if (BlobId::equal(entries_[i].blob_id, blob_id)) {
        erase_at(i);
        return true;
      }
    }
    return false;
  }
  void erase_at(size_t i) {
    auto at = queued_.find(entries_[i].blob_id);
    if (at != queued_.end() && --at->second == 0) queued_.erase(at);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void clear() {
    entries_.clear();
    queued_.clear();
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const PendingFreeze& operator[](size_t i) const { return entries_[i]; }
  const PendingFreeze& front() const { return entries_.front(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<PendingFreeze> entries_;
  std::map<BlobId, uint32_t, BlobId::Compare> queued_;  // entries per blob id
};

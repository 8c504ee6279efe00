/*
 * Stores folder listings by folder number for one snapshot at a time and evicts them in the order
 * they were kept, which a find does not change. Both find and keep call move_to under the mutex
 * before touching the map, so the map, the order queue and the byte total are reset together.
 */
#include "vemrafs/mount/listing_cache.h"

#include <lmdb.h>

size_t FolderListing::bytes() const {
  size_t total = sizeof(FolderListing);
  for (const ListedEntry& entry : entries) total += sizeof(ListedEntry) + entry.name.capacity();
  return total;
}

uint64_t listing_snapshot(DriveDB::Txn txn) { return txn.txn == nullptr ? 0 : mdb_txn_id(txn.txn); }

bool ListingCache::move_to(uint64_t snapshot) {
  if (snapshot < snapshot_) return false;
  if (snapshot > snapshot_) {
    listings_.clear();
    kept_order_.clear();
    bytes_ = 0;
    snapshot_ = snapshot;
  }
  return true;
}

std::shared_ptr<const FolderListing> ListingCache::find(uint64_t snapshot, uint64_t dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!move_to(snapshot)) return nullptr;
  auto found = listings_.find(dir);
  return found == listings_.end() ? nullptr : found->second;
}

void ListingCache::keep(uint64_t snapshot, uint64_t dir, std::shared_ptr<const FolderListing> listing) {
  if (listing == nullptr) return;
  const size_t size = listing->bytes();
  if (size > max_bytes_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!move_to(snapshot)) return;
  auto existing = listings_.find(dir);
  if (existing != listings_.end()) return;  // another reader kept the same listing
  // Ends with room, since size alone fits the limit: with a limit of 100, 90 held and 30 new,
  // dropping an oldest of 25 leaves 65, and 95 fits.
  while (bytes_ + size > max_bytes_ && !kept_order_.empty()) {
    auto oldest = listings_.find(kept_order_.front());
    kept_order_.pop_front();
    // Measured again here, so the total stays right only if a kept listing never changes.
    bytes_ -= oldest->second->bytes();
    listings_.erase(oldest);
  }
  listings_.emplace(dir, std::move(listing));
  kept_order_.push_back(dir);
  bytes_ += size;
}

size_t ListingCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

size_t ListingCache::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listings_.size();
}

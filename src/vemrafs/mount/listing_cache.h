// The folder listings of a FUSE mount, kept as one database snapshot shows
// them, so that a second walk of an unchanged tree (find, ls -R) is served
// without deriving each folder again. Everything in a kept listing (names,
// inodes, types, the parent) comes from the database, so a listing stays
// right exactly as long as no transaction commits: a lookup with a newer
// snapshot empties the cache, and a reader of an older snapshot neither
// uses nor keeps anything. At most max_bytes are kept; the oldest kept
// listings make room for a new one. SMB listings carry attributes that
// also follow open handles and readability, and are never kept.
//
// Thread safety: any thread; one mutex guards the cache. Listings are
// shared, immutable once kept, and outlive their eviction while in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/db/drive_db.h"

// One entry of a kept listing, in listing order: the hash of its stored
// name (its offset), its inode, its type bits (S_IFDIR, S_IFLNK, S_IFREG or
// 0) and its name as the mount shows it.
struct ListedEntry {
  uint32_t hash = 0;
  uint64_t ino = 0;
  mode_t type = 0;
  std::string name;
};

// A folder's whole listing.
struct FolderListing {
  std::vector<ListedEntry> entries;
  // What the listing costs the cache, in bytes.
  size_t bytes() const;
};

// The most a mount keeps.
inline constexpr size_t LISTING_CACHE_MAX_BYTES = size_t{8} << 20;

// The snapshot a read transaction sees: it grows with every commit.
uint64_t listing_snapshot(DriveDB::Txn txn);

class ListingCache {
 public:
  explicit ListingCache(size_t max_bytes = LISTING_CACHE_MAX_BYTES) : max_bytes_(max_bytes) {}

  // The listing of folder dir as snapshot shows it; null when none is
  // kept. A snapshot newer than the kept one empties the cache.
  std::shared_ptr<const FolderListing> find(uint64_t snapshot, uint64_t dir);
  // Keeps the listing of dir made at snapshot. A newer snapshot empties the
  // cache first; an older one keeps nothing, nor does a listing larger
  // than the limit.
  void keep(uint64_t snapshot, uint64_t dir, std::shared_ptr<const FolderListing> listing);

  // What is kept now.
  size_t bytes() const;
  size_t count() const;

 private:
  // REQUIRES: mutex_ held. Empties the cache when snapshot is newer; false
  // when it is older than the kept one.
  bool move_to(uint64_t snapshot);

  mutable std::mutex mutex_;
  const size_t max_bytes_;
  uint64_t snapshot_ = 0;  // the snapshot of every kept listing
  std::map<uint64_t, std::shared_ptr<const FolderListing>> listings_;
  std::deque<uint64_t> kept_order_;  // oldest first
  size_t bytes_ = 0;
};

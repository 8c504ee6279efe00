// TreeHashCache: the inner nodes of folders' entries hashes, kept from the
// last time each folder was hashed, so that a folder that changes in a few
// entries is hashed again along the changed buckets' paths only.
//
// A folder's entries hash is a binary hash tree over 65,536 buckets: a
// 100-entry folder costs some 1,150 joins from scratch, while one changed
// entry touches one path of 16. The cache keeps, per folder object id, the
// occupied buckets' leaves and the tree's nodes from a level chosen by the
// folder's size upward; nodes below that level are folded again from the
// leaves under a changed node when needed (a few joins in a sparse folder),
// which keeps a 100-entry folder at about a quarter of the memory of all
// its nodes. Ids are content hashes, so an entry is never stale: the cache
// may be shared by every store of a process.
//
// Memory is bounded: entries are dropped least recently used first once the
// kept nodes exceed the capacity given at construction, and a folder whose
// nodes alone exceed it is not kept.
//
// Thread safety: every member may be called from any thread; lookups and
// insertions take an internal lock, hashing runs outside it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "abstract/types/object.h"

class TreeHashCache {
 public:
  // A default meant for a process: about 3,000 100-entry folders.
  static constexpr uint64_t DEFAULT_CAPACITY_BYTES = 32ull << 20;

  explicit TreeHashCache(uint64_t capacity_bytes);
  TreeHashCache(const TreeHashCache&) = delete;
  TreeHashCache& operator=(const TreeHashCache&) = delete;
  ~TreeHashCache();

  // The object id of tree (as Object::compute_hash gives it). When the
  // nodes of previous_id are kept, only the buckets of changed_names are
  // hashed again; otherwise the tree is hashed whole. Either way the tree's
  // nodes are then kept under the returned id.
  // REQUIRES: tree is a valid tree object (entries in stored order);
  // changed_names lists every name whose entry differs between the tree
  // previous_id names and tree (added, removed or with another id).
  // previous_id may be OBJECT_NONE.
  ObjectIdV1 tree_id(const ObjectTree* tree, const ObjectIdV1& previous_id, ConstArray<ConstArray<char>> changed_names);

  // Bytes of nodes kept now, and the bound they stay within.
  uint64_t memory_bytes() const;
  uint64_t capacity_bytes() const { return capacity_; }
  // Folders kept now.
  uint64_t folder_count() const;
  // Calls of tree_id that found, or did not find, previous_id's nodes.
  uint64_t hits() const;
  uint64_t misses() const;

  // One node of the bucket tree: its position within its level, its hash.
  struct Node {
    uint32_t position;
    Hash hash;
  };
  // The kept nodes of one folder: the leaves, then the levels from low up
  // to the root, each in ascending position; level_begin[l] is where level
  // l starts in nodes (levels between the leaves and low are empty).
  struct Nodes;

 private:
  std::shared_ptr<const Nodes> find(const ObjectIdV1& id);
  void keep(const ObjectIdV1& id, std::shared_ptr<const Nodes> nodes);

  struct Slot {
    std::shared_ptr<const Nodes> nodes;
    std::list<ObjectIdV1>::iterator recency;
  };

  const uint64_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<ObjectIdV1, Slot, ObjectIdV1::HashCmp, ObjectIdV1::Equal> slots_;
  // Most recently used first.
  std::list<ObjectIdV1> recency_;
  uint64_t bytes_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

// The cache patch application uses when its caller names none: one per
// process, of DEFAULT_CAPACITY_BYTES.
TreeHashCache* default_tree_hash_cache();

// A hash index of integer references (ints > 0) whose keys live elsewhere.
//
// The set stores only references; a Delegate maps each reference to its key
// and hashes and compares keys:
//   Key key_of(int ref); uint64_t key_hash(const Key&);
//   bool key_equal(const Key&, const Key&);
// The whole index is two int arrays in one allocator: one offset per bucket
// and a storage array of bucket records {slot count c, c slots}. A full
// bucket grows alone by doubling into a new record appended to storage; the
// old record stays behind, its count replaced by ~c to mark it dead. Nothing
// is ever rehashed and dead records are never reused.
//
// insert and remove must be called while the reference's key is the same as
// when it was inserted: a reference is found through its own key.
//
// Thread safety: none; one thread at a time.
#pragma once

#include <cstdint>

#include "abstract/base/dynamic_array.h"

template <typename Key, typename Delegate>
struct IntBucketSet {
  Delegate delegate;
  Array<int> buckets;         // record offset in storage per bucket; 0 = none
  DynamicArray<int> storage;  // storage[0] is a placeholder
  // bucket count - 1 when the count is a power of two (the bucket of a hash
  // is then its low bits, without a division); 0 otherwise.
  uint64_t mask = 0;

  // REQUIRES: bucket_count > 0.
  IntBucketSet(Allocator* allocator, Delegate delegate_in, int bucket_count)
      : delegate(delegate_in), buckets(allocator->alloc_array<int>(bucket_count)), storage(allocator) {
    std::memset(buckets.data, 0, buckets.size * sizeof(int));
    storage.push_back(0);
    if ((buckets.size & (buckets.size - 1)) == 0) mask = buckets.size - 1;
  }

  // The bucket of a key hash: the hash modulo the bucket count.
  uint64_t bucket_of(uint64_t key_hash) const { return mask != 0 ? key_hash & mask : key_hash % buckets.size; }
  uint64_t bucket_idx(const Key& key) { return bucket_of(delegate.key_hash(key)); }

  // The slots of bucket b; empty when the bucket has no record. The view is
  // invalidated by the next bucket_alloc.
  Array<int> bucket_get(uint64_t b) const {
    int offset = buckets[b];
    if (offset == 0) return {};
    return {static_cast<uint64_t>(storage[offset]), storage.data + offset + 1};
  }

  // Appends a record of c free slots; returns the offset of its count.
  int bucket_alloc(int c) {
    int offset = static_cast<int>(storage.size);
    storage.reserve(storage.size + c + 1);
    int* record = storage.data + offset;
    record[0] = c;
    for (int i = 1; i <= c; ++i) record[i] = 0;  // mostly 2 or 4 slots: no call to memset
    storage.size += uint64_t(c) + 1;
    return offset;
  }

  // Replaces bucket b's record by one twice as large holding the old slots
  // and marks the old record dead. Returns the new slots.
  Array<int> bucket_resize(uint64_t b) {
    Array<int> bucket = bucket_get(b);
    int old_offset = buckets[b];
    int new_offset = bucket_alloc(bucket.size == 0 ? 2 : static_cast<int>(bucket.size) * 2);
    if (old_offset != 0) {
      int* old_slots = storage.data + old_offset + 1;  // storage may have moved
      std::memcpy(storage.data + new_offset + 1, old_slots, bucket.size * sizeof(int));
      storage[old_offset] = ~storage[old_offset];
    }
    buckets[b] = new_offset;
    Array<int> bucket_new = bucket_get(b);
    VEMRAFS_ASSERT(bucket_new.size > bucket.size);
    return bucket_new;
  }

  // Adds ref unless present. REQUIRES: ref > 0.
  void insert(int ref) { insert_hashed(ref, delegate.key_hash(delegate.key_of(ref))); }

  // insert for a caller that has hashed ref's key already (several refs
  // that share one key need one hash). REQUIRES: ref > 0; key_hash is the
  // delegate's hash of ref's key.
  void insert_hashed(int ref, uint64_t key_hash) {
    VEMRAFS_ASSERT(ref > 0);
    uint64_t b = bucket_of(key_hash);
    Array<int> bucket = bucket_get(b);
    int* free_slot = nullptr;
    for (int& slot : bucket) {
      if (slot == ref) return;
      if (slot == 0 && !free_slot) free_slot = &slot;
    }
    if (free_slot) {
      *free_slot = ref;
      return;
    }
    uint64_t old_size = bucket.size;
    bucket_resize(b)[old_size] = ref;
  }

  // insert_hashed without the search for ref and for a freed slot, for
  // filling a set that nothing was removed from: the used slots of every
  // record then form a prefix, and the first free one is found by binary
  // search, so that many refs with one key cost no scans of their bucket.
  // REQUIRES: ref > 0 and not present; nothing was ever removed.
  void append_hashed(int ref, uint64_t key_hash) {
    VEMRAFS_ASSERT(ref > 0);
    uint64_t b = bucket_of(key_hash);
    Array<int> bucket = bucket_get(b);
    uint64_t low = 0, high = bucket.size;
    while (low < high) {
      uint64_t mid = low + (high - low) / 2;
      if (bucket[mid] != 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    if (low < bucket.size) {
      bucket[low] = ref;
      return;
    }
    uint64_t old_size = bucket.size;
    bucket_resize(b)[old_size] = ref;
  }

  // Frees ref's slot; its record keeps its size. REQUIRES: ref > 0.
  void remove(int ref) {
    VEMRAFS_ASSERT(ref > 0);
    for (int& slot : bucket_get(bucket_idx(delegate.key_of(ref)))) {
      if (slot == ref) {
        slot = 0;
        return;
      }
    }
  }

  // True when some reference with an equal key satisfies predicate(ref).
  template <typename Predicate>
  bool has_matching(const Key& key, Predicate&& predicate) {
    for (int ref : bucket_get(bucket_idx(key))) {
      if (ref != 0 && delegate.key_equal(delegate.key_of(ref), key) && predicate(ref)) return true;
    }
    return false;
  }

  // The one reference with an equal key that satisfies predicate(ref); 0
  // when there is none or there are several. Allocates nothing.
  template <typename Predicate>
  int find_single(const Key& key, Predicate&& predicate) {
    int found = 0;
    for (int ref : bucket_get(bucket_idx(key))) {
      if (ref != 0 && delegate.key_equal(delegate.key_of(ref), key) && predicate(ref)) {
        if (found != 0) return 0;
        found = ref;
      }
    }
    return found;
  }

  // Every reference with an equal key that satisfies predicate(ref), in slot
  // order, in an array of the given allocator.
  template <typename Predicate>
  DynamicArray<int> find_filter(Allocator* allocator, const Key& key, Predicate&& predicate) {
    DynamicArray<int> found(allocator);
    for (int ref : bucket_get(bucket_idx(key))) {
      if (ref != 0 && delegate.key_equal(delegate.key_of(ref), key) && predicate(ref)) found.push_back(ref);
    }
    return found;
  }
};

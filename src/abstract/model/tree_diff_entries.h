// The merge of two folders' entry lists in their stored order (by the
// bucket of the name's MurmurHash3, then by name), shared by the tree
// diff's similarity score and its patch computation. Each name is hashed
// once, not once per comparison.
//
// Thread safety: a pure function of its arguments.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/array.h"
#include "abstract/types/name_order.h"
#include "abstract/types/object.h"

// Byte equality of two entry names. Names of 8 to 16 bytes, the usual
// ones, are compared in two overlapping 8-byte loads each instead of a
// call to memcmp: most names met in a merge are equal.
inline bool same_entry_name(ConstArray<char> a, ConstArray<char> b) {
  if (a.size != b.size) return false;
  if (a.size < 8 || a.size > 16) return a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0;
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data, 8);
  std::memcpy(&b0, b.data, 8);
  std::memcpy(&a1, a.data + a.size - 8, 8);
  std::memcpy(&b1, b.data + b.size - 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Calls visit(a, b) for every name of either list, in stored order: a and
// b are the name's positions in the two lists, -1 where it is absent.
// REQUIRES: both lists are in stored order (as every valid folder's are).
template <typename Visit>
void merge_folder_entries(ConstArray<ObjectTree::Entry> a, ConstArray<ObjectTree::Entry> b, Visit&& visit) {
  uint64_t i = 0, j = 0;
  // A name is hashed only when it meets a different one: equal names share
  // their place, and most names of two versions of a folder are equal.
  bool hashed_a = false, hashed_b = false;
  uint16_t bucket_a = 0, bucket_b = 0;
  while (i < a.size || j < b.size) {
    int order;
    if (i == a.size) {
      order = 1;
    } else if (j == b.size) {
      order = -1;
    } else if (same_entry_name(a[i].first.get(), b[j].first.get())) {
      order = 0;
    } else {
      if (!hashed_a) bucket_a = ObjectTree::entry_bucket_index(a[i]);
      if (!hashed_b) bucket_b = ObjectTree::entry_bucket_index(b[j]);
      hashed_a = hashed_b = true;
      order = bucket_a != bucket_b ? (bucket_a < bucket_b ? -1 : 1) : name_cmp(a[i].first.get(), b[j].first.get());
    }
    visit(order <= 0 ? int64_t(i) : int64_t{-1}, order >= 0 ? int64_t(j) : int64_t{-1});
    if (order <= 0) {
      ++i;
      hashed_a = false;
    }
    if (order >= 0) {
      ++j;
      hashed_b = false;
    }
  }
}

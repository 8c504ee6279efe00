// The check shared by both patch validators that ENTRY inputs do not form a
// cycle through their parents. Code that walks from an input up to the
// root (paths, application, linking) relies on every chain ending.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>

#include "abstract/base/dynamic_array.h"

// is_entry(i) tells whether input i is an ENTRY; parent_of(i) gives its
// parent. REQUIRES: every ENTRY's parent lies in [0, count).
template <typename IsEntry, typename ParentOf>
bool entry_parents_are_acyclic(uint64_t count, IsEntry is_entry, ParentOf parent_of) {
  enum : uint8_t { UNSEEN = 0, ON_CHAIN = 1, DONE = 2 };
  DynamicArrayFixed<uint8_t, 512> state;
  state.resize(count);
  DynamicArrayFixed<uint64_t, 64> chain;
  for (uint64_t start = 0; start < count; ++start) {
    chain.clear();
    uint64_t current = start;
    while (is_entry(current) && state[current] == UNSEEN) {
      state[current] = ON_CHAIN;
      chain.push_back(current);
      current = static_cast<uint64_t>(parent_of(current));
    }
    if (is_entry(current) && state[current] == ON_CHAIN) return false;
    for (uint64_t index : chain) state[index] = DONE;
  }
  return true;
}

// The checks shared by both patch validators that walking from a node up
// to the root always ends: neither the inputs' own parents nor the tree
// that the operations leave behind may form a cycle. Code that walks up
// (paths, application, linking, the inode view) relies on every chain
// ending.
//
// Thread safety: pure functions.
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

// The first input that the operations leave on a cycle of parents (or
// above one), or 0 when the tree after the patch has none: a folder moved
// into itself or into one of its own descendants, however many moves make
// the loop. After the patch an input lies in every input whose operation
// places it (an entry whose after is the input), and stays in its own
// parent unless that parent's operation takes it out (an entry whose
// before is the input). Counting every placement, not only the first,
// keeps the check sound for records whose inputs appear more than once.
//
// parent_of(i): input i's parent before the patch, 0 when it has none
// (anything but an ENTRY). for_each_entry(visit) calls
// visit(op_input_ref, before, after) for every entry change of every
// operation. REQUIRES: every ref given lies in [0, count).
template <typename ParentOf, typename ForEachEntry>
uint64_t input_on_parent_cycle_after_operations(uint64_t count, ParentOf parent_of, ForEachEntry for_each_entry) {
  // Edges lead from a child to each of its parents after the patch.
  DynamicArrayFixed<uint8_t, 256> keeps_parent;
  keeps_parent.resize(count);
  DynamicArrayFixed<uint32_t, 256> placements_of;  // then the start of each input's placements
  placements_of.resize(count + 1);
  for (uint64_t i = 0; i < count; ++i) keeps_parent[i] = parent_of(i) != 0;
  for_each_entry([&](int op_input, int before, int after) {
    if (before != 0 && parent_of(uint64_t(before)) == op_input) keeps_parent[before] = 0;
    if (after != 0) ++placements_of[after + 1];
  });
  for (uint64_t i = 0; i < count; ++i) placements_of[i + 1] += placements_of[i];
  DynamicArrayFixed<uint32_t, 256> placed_in;
  placed_in.resize(placements_of[count]);
  DynamicArrayFixed<uint32_t, 256> filled;
  filled.resize(count);
  for_each_entry([&](int op_input, int, int after) {
    if (after != 0) placed_in[placements_of[after] + filled[after]++] = uint32_t(op_input);
  });

  // Peel off inputs that hold no remaining child; whatever cannot be
  // peeled lies on a cycle or above one.
  DynamicArrayFixed<uint32_t, 256> children;
  children.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (keeps_parent[i]) ++children[parent_of(i)];
    for (uint32_t k = placements_of[i]; k < placements_of[i + 1]; ++k) ++children[placed_in[k]];
  }
  DynamicArrayFixed<uint32_t, 256> ready;
  for (uint64_t i = 0; i < count; ++i) {
    if (children[i] == 0) ready.push_back(uint32_t(i));
  }
  auto release = [&](uint64_t parent) {
    if (--children[parent] == 0) ready.push_back(uint32_t(parent));
  };
  while (!ready.empty()) {
    uint32_t child = *ready.pop_back();
    if (keeps_parent[child]) release(parent_of(child));
    for (uint32_t k = placements_of[child]; k < placements_of[child + 1]; ++k) release(placed_in[k]);
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (children[i] != 0) return i;
  }
  return 0;
}

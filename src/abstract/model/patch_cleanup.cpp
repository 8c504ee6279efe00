/*
 * Reduces a patch to the changes that matter, in three steps: mark the inputs that real entry
 * changes refer to, drop no-ops while marking the targets of the operations that stay, then close
 * the gaps in the input numbering. The marks gathered by the first two steps decide which inputs
 * survive the third.
 */
#include "abstract/model/patch_cleanup.h"

#include <algorithm>

#include "abstract/base/dynamic_array.h"

namespace {

// Marks the input and its chain of ENTRY parents, up to the first input
// already marked.
void mark_with_parents(ConstArray<PatchInput> inputs, DynamicArray<uint8_t>& used, int ref) {
  // Stopping at a marked input is enough because its own parents were marked along with it;
  // siblings therefore walk their shared folders once.
  while (!used[ref]) {
    used[ref] = 1;
    const PatchInput& input = inputs[ref];
    if (PatchInput::type(input) != PatchInput::ENTRY) break;
    ref = input.parent_ref;
  }
}

template <typename T, typename Drop>
void drop_if(Array<T>& array, Drop drop) {
  T* kept = std::remove_if(array.begin(), array.end(), drop);
  array.size = static_cast<uint64_t>(kept - array.data);
}

}  // namespace

void patch_cleanup(Patch* patch) {
  Array<PatchInput> inputs = writable(patch->inputs);
  Array<PatchOp> operations = writable(patch->operations);

  DynamicArrayFixed<uint8_t, 256> used;
  used.resize(inputs.size);
  // Refs 0 and 1 have fixed meanings, so both stay even when nothing uses them.
  used[0] = used[1] = 1;
  for (const PatchOp& op : operations) {
    for (const auto& [name, entry] : op.entries_to_set) {
      if (entry.before == entry.after) continue;
      mark_with_parents(inputs, used, entry.before);
      mark_with_parents(inputs, used, entry.after);
    }
  }

  drop_if(operations, [&](PatchOp& op) {
    // Inner no-ops go first, so that the operation is judged by what is left of it. Only a
    // surviving operation keeps its input alive.
    drop_if(op.xattrs_to_set, [](const auto& change) { return change.second.is_noop(); });
    drop_if(op.entries_to_set, [](const auto& change) { return change.second.is_noop(); });
    if (op.is_noop()) return true;
    mark_with_parents(inputs, used, op.input_ref);
    return false;
  });
  std::sort(operations.begin(), operations.end(),
            [](const PatchOp& a, const PatchOp& b) { return a.input_ref < b.input_ref; });
  // Stored before the early return below, which leaves the inputs as they are.
  patch->operations = operations;

  uint64_t used_count = 0;
  for (uint8_t mark : used) used_count += mark;
  if (used_count == inputs.size) return;

  // New number of each used input: the count of used inputs before it.
  DynamicArrayFixed<int, 256> renumber;
  renumber.resize(inputs.size);
  int next_input_ref_final = 0;
  // With marks 1,1,0,1,0,1 the new numbers are 0,1,0,2,0,3. Numbers keep their relative order, so
  // the operations sorted above stay sorted after renumbering.
  for (uint64_t i = 0; i < inputs.size; ++i) renumber[i] = used[i] ? next_input_ref_final++ : 0;
  VEMRAFS_ASSERT_MSG(next_input_ref_final >= 2, "next_input_ref_final >= 2");
  VEMRAFS_ASSERT_MSG(renumber[0] == 0, "input_ref_final[0] == 0");
  VEMRAFS_ASSERT_MSG(renumber[1] == 1, "input_ref_final[1] == 1");

  // A new number is at most the old one, so copying upwards in place never overwrites an input
  // still to be read.
  for (uint64_t i = 0; i < inputs.size; ++i) {
    if (used[i]) inputs[renumber[i]] = inputs[i];
  }
  inputs.size = static_cast<uint64_t>(next_input_ref_final);
  for (PatchInput& input : inputs) {
    // A kept ENTRY had its parent marked too, so this is a real new number and not the 0 given to
    // dropped inputs.
    if (PatchInput::type(input) == PatchInput::ENTRY) input.parent_ref = renumber[input.parent_ref];
  }
  for (PatchOp& op : operations) {
    op.input_ref = renumber[op.input_ref];
    for (auto& [name, entry] : op.entries_to_set) {
      entry.before = renumber[entry.before];
      entry.after = renumber[entry.after];
    }
  }
  patch->inputs = inputs;
}

Patch patch_cleanup(Allocator* allocator, const Patch& patch) {
  Patch clean = patch_clone(allocator, patch);
  patch_cleanup(&clean);
  return clean;
}

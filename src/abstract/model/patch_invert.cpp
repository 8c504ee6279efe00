/*
 * Turns a patch around in two passes: the first rewrites where each touched input is found, the
 * second swaps the before and after sides of the changes. The first pass reads the entry changes
 * in their forward direction, so it has to finish with them before they are swapped.
 */
#include "abstract/model/patch_invert.h"

#include <utility>

#include "abstract/base/dynamic_array.h"

namespace {

}  // namespace

void patch_invert(Patch* patch) {
  Array<PatchInput> inputs = writable(patch->inputs);
  Array<PatchOp> operations = writable(patch->operations);

  // A snapshot of the anchors, since the loop below overwrites the inputs in place.
  DynamicArrayFixed<PatchInput, 64> original;
  original.append(patch->inputs);

  // Where the patch puts a node is where the inverse finds it; a node the
  // patch takes away is not in the tree until the inverse puts it back.
  for (const PatchOp& op : operations) {
    for (const auto& [name, entry] : op.entries_to_set) {
      if (entry.before == entry.after) continue;
      if (entry.after != 0) {
        PatchInput& moved = inputs[entry.after];
        moved.type_byte = PatchInput::ENTRY | PatchInput::node_type(moved);
        moved.entry_name = name;
        moved.parent_ref = op.input_ref;
        moved.unlinked_object_id = nullptr;
      }
      if (entry.before != 0) {
        PatchInput& removed = inputs[entry.before];
        const PatchInput& was = original[entry.before];
        // A moved node appears twice, removed in one place and added in another, in either order.
        // If the addition came first, the anchor already differs from the snapshot and must stay;
        // if the removal comes first, the later addition overwrites the unlinking.
        bool reanchored = removed.parent_ref != was.parent_ref || !(removed.entry_name == was.entry_name);
        if (!reanchored) {
          removed.type_byte = PatchInput::UNLINKED | PatchInput::node_type(removed);
          removed.entry_name = {};
          removed.parent_ref = 0;
        }
      }
    }
  }

  // Swapping turns a created entry {0, 5} into {5, 0}, a deletion of input 5, which the first pass
  // has anchored under that name.
  for (PatchOp& op : operations) {
    std::swap(op.executable.before, op.executable.after);
    std::swap(op.time_created.before, op.time_created.after);
    std::swap(op.blob.before, op.blob.after);
    for (auto& [name, xattr] : op.xattrs_to_set) std::swap(xattr.before, xattr.after);
    for (auto& [name, entry] : op.entries_to_set) std::swap(entry.before, entry.after);
  }
}

Patch patch_invert(Allocator* allocator, const Patch& patch) {
  Patch inverse = patch_clone(allocator, patch);
  patch_invert(&inverse);
  return inverse;
}

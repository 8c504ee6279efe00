#include "abstract/model/patch_paths.h"

#include "abstract/base/dynamic_array.h"

namespace {

Path* path_plus_name(Allocator* allocator, const Path* parent, ConstArray<char> name) {
  PathBuilder builder(allocator);
  builder.append(parent);
  builder.append(name);
  return builder.finish();
}

Path* copy_path(Allocator* allocator, const Path* path) {
  PathBuilder builder(allocator);
  builder.append(path);
  return builder.finish();
}

struct IntLess {
  bool operator()(int a, int b) const { return a < b; }
};

// Marks ref (a new ref) as needing a follow-up subtraction.
void add_follow_up(DynamicArraySet<int, IntLess>& follow_ups, ConstArray<int> new_refs, int old_ref) {
  int new_ref = new_refs[old_ref];
  if (new_ref >= 0) follow_ups.set(new_ref);
}

}  // namespace

bool is_subpath(const Path* path, const Path* ancestor) { return Path::is_descendant(path, ancestor); }

bool at_or_below(const Path* path, const Path* subtree) {
  return Path::equal(path, subtree) || is_subpath(path, subtree);
}

const Path* compute_path_for_input(Allocator* allocator, Array<const Path*> memo, const Patch& patch, int ref) {
  if (memo[ref] != nullptr) return memo[ref];
  const PatchInput& input = patch.inputs[ref];
  const Path* path = nullptr;
  switch (PatchInput::type(input)) {
    case PatchInput::ROOT:
      path = PathBuilder(allocator).finish();
      break;
    case PatchInput::ENTRY: {
      const Path* parent = compute_path_for_input(allocator, memo, patch, input.parent_ref);
      // A valid patch gives every ENTRY a ROOT or ENTRY parent.
      if (parent != nullptr) path = path_plus_name(allocator, parent, input.entry_name);
      break;
    }
    default:
      break;
  }
  memo[ref] = path;
  return path;
}

Array<const Path*> compute_paths_for_inputs(Allocator* allocator, const Patch& patch) {
  Array<const Path*> paths = allocator->alloc_array<const Path*>(patch.inputs.size);
  for (uint64_t i = 0; i < paths.size; ++i) paths[i] = nullptr;
  for (uint64_t ref = 1; ref < paths.size; ++ref) compute_path_for_input(allocator, paths, patch, int(ref));
  return paths;
}

ModelResult compute_path_for_unlinked_before(Allocator* allocator, const Patch& patch, int ref,
                                             ConstArray<const Path*>& before_paths, Path*& out) {
  for (const PatchOp& op : patch.operations) {
    for (const auto& [name, entry] : op.entries_to_set) {
      if (entry.after != ref) continue;
      const Path* parent = before_paths[op.input_ref];
      if (parent == nullptr) {
        Path* placed_parent = nullptr;
        ModelResult result = compute_path_for_unlinked_before(allocator, patch, op.input_ref, before_paths,
                                                              placed_parent);
        if (result != ModelResult::SUCCESS) return result;
        parent = placed_parent;
      }
      out = path_plus_name(allocator, parent, name);
      return ModelResult::SUCCESS;
    }
  }
  return ModelResult::ENTRY_NOT_FOUND;
}

ModelResult subtract_entry_from_patch(Allocator* allocator, Patch& patch, const Path* path) {
  // Nothing changes, so nothing to take out; such a patch may also be the
  // shared PATCH_NONE, whose arrays must not be written.
  if (patch.operations.size == 0) return ModelResult::SUCCESS;
  const uint64_t input_count = patch.inputs.size;
  Array<const Path*> before_paths = compute_paths_for_inputs(allocator, patch);
  ConstArray<const Path*> before_view = before_paths;

  // Which inputs go: everything whose place before or after the patch lies
  // in the subtree. Decided completely before the patch is touched.
  Array<bool> removed = allocator->alloc_array<bool>(input_count);
  for (uint64_t ref = 0; ref < input_count; ++ref) removed[ref] = false;
  for (uint64_t ref = 2; ref < input_count; ++ref) {
    const PatchInput& input = patch.inputs[ref];
    if (PatchInput::type(input) == PatchInput::ENTRY) {
      removed[ref] = before_paths[ref] != nullptr && at_or_below(before_paths[ref], path);
    } else if (PatchInput::type(input) == PatchInput::UNLINKED) {
      Path* placed = nullptr;
      ModelResult result = compute_path_for_unlinked_before(allocator, patch, int(ref), before_view, placed);
      if (result != ModelResult::SUCCESS) return result;
      removed[ref] = at_or_below(placed, path);
    }
  }

  // Kept inputs are renumbered densely in their order; removed ones map to -1.
  Array<int> new_refs = allocator->alloc_array<int>(input_count);
  int next_ref = 0;
  for (uint64_t ref = 0; ref < input_count; ++ref) new_refs[ref] = removed[ref] ? -1 : next_ref++;

  // A kept entry's parent is kept too: a removed parent's children lie in
  // the subtree as well.
  Array<PatchInput> inputs = writable(patch.inputs);
  for (uint64_t ref = 0; ref < input_count; ++ref) {
    if (removed[ref]) continue;
    PatchInput input = inputs[ref];
    if (PatchInput::type(input) == PatchInput::ENTRY) input.parent_ref = new_refs[input.parent_ref];
    inputs[new_refs[ref]] = input;
  }
  inputs.size = uint64_t(next_ref);

  // The other half of every move that touched a removed input: its path is
  // subtracted afterwards, so that no node is left half moved.
  DynamicArraySet<int, IntLess> follow_ups(allocator);
  Array<PatchOp> operations = writable(patch.operations);
  for (uint64_t i = operations.size; i-- > 0;) {
    const PatchOp& op = operations[i];
    if (!removed[op.input_ref]) continue;
    for (const auto& [name, entry] : op.entries_to_set) {
      add_follow_up(follow_ups, new_refs, entry.after);
      add_follow_up(follow_ups, new_refs, entry.before);
    }
    operations.erase(&operations[i]);
  }
  for (PatchOp& op : operations) {
    Array<Pair<ConstArray<char>, PatchOp::SetEntry>>& entries = op.entries_to_set;
    for (uint64_t e = entries.size; e-- > 0;) {
      const PatchOp::SetEntry& entry = entries[e].second;
      if (!removed[entry.before] && !removed[entry.after]) continue;
      add_follow_up(follow_ups, new_refs, entry.after);
      add_follow_up(follow_ups, new_refs, entry.before);
      entries.erase(&entries[e]);
    }
  }

  for (PatchOp& op : operations) {
    op.input_ref = new_refs[op.input_ref];
    for (auto& [name, entry] : op.entries_to_set) {
      entry.before = new_refs[entry.before];
      entry.after = new_refs[entry.after];
    }
  }
  for (uint64_t i = operations.size; i-- > 0;) {
    if (operations[i].is_noop()) operations.erase(&operations[i]);
  }
  patch.inputs = inputs;
  patch.operations = operations;

  // The follow-up paths are all taken from the patch as it stands now,
  // before any of them renumbers it again.
  DynamicArray<const Path*> follow_up_paths(allocator);
  if (!follow_ups.empty()) {
    Array<const Path*> paths_now = compute_paths_for_inputs(allocator, patch);
    ConstArray<const Path*> paths_view = paths_now;
    for (int ref : follow_ups) {
      if (ref <= 1) continue;
      if (PatchInput::type(patch.inputs[ref]) == PatchInput::UNLINKED) {
        Path* placed = nullptr;
        ModelResult result = compute_path_for_unlinked_before(allocator, patch, ref, paths_view, placed);
        if (result != ModelResult::SUCCESS) return result;
        follow_up_paths.push_back(placed);
      } else if (paths_now[ref] != nullptr) {
        follow_up_paths.push_back(copy_path(allocator, paths_now[ref]));
      }
    }
  }
  for (const Path* follow_up : follow_up_paths) {
    ModelResult result = subtract_entry_from_patch(allocator, patch, follow_up);
    if (result != ModelResult::SUCCESS) return result;
  }
  return ModelResult::SUCCESS;
}

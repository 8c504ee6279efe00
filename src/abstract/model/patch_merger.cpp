#include "abstract/model/patch_merger.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "abstract/base/assert.h"
#include "abstract/model/patch_builder.h"
#include "abstract/model/patch_cleanup.h"
#include "abstract/types/name_order.h"
#include "abstract/types/object.h"
#include "abstract/utils/utf.h"
#include "common/logging.h"
#include "common/os/os_random.h"

namespace {

std::shared_ptr<spdlog::logger> merger_logger = create_logger("patch_merger");

// Call descriptions and reasons of the failure trace are cut to this size.
constexpr size_t TRACE_TEXT_SIZE = 1024;
// Steps whose failure comes from an inner step record no reason of their own.
constexpr char NO_REASON[] = "";

using Input = PatchMerger::Input;
using OpSet = PatchMerger::OpSet;
using EntryMap = PatchMerger::EntryMap;
using XAttrMap = PatchMerger::XAttrMap;

[[gnu::format(printf, 2, 3)]] void set_reason(char* reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, TRACE_TEXT_SIZE, format, args);
  va_end(args);
}

// Logs the trace line of a failed step: its own reason when it recorded one,
// else only the call. Returns false so callers can return its result.
[[gnu::format(printf, 2, 3)]] bool trace_failure(const char* reason, const char* format, ...) {
  char call[TRACE_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(call, sizeof(call), format, args);
  va_end(args);
  if (reason[0] != 0) {
    merger_logger->critical("{} failed with: {}", call, reason);
  } else {
    merger_logger->critical("in call to {}", call);
  }
  return false;
}

const char* side_name(MergeSide side) { return side == MERGE_LEFT ? "MERGE_LEFT" : "MERGE_RIGHT"; }
const char* bool_name(bool value) { return value ? "true" : "false"; }
int name_length(ConstArray<char> name) { return static_cast<int>(name.size); }

std::string short_blob(const BlobId& id) {
  AllocatorFixed<128> scratch;
  return std::string(to_string_view(BlobId::to_string_short(&scratch, id)));
}

uint8_t input_type(const PatchInput& input) { return PatchInput::type(input); }

enum class EntryChange { CREATION, REMOVAL, SWAP, KEEP, NOOP };

// REQUIRES: both refs pruned (a later patch's "none" is its own NONE input,
// which prunes to 0).
EntryChange classify(PatchOp::SetEntry entry) {
  if (entry.before == 0 && entry.after == 0) return EntryChange::NOOP;
  if (entry.before == 0) return EntryChange::CREATION;
  if (entry.after == 0) return EntryChange::REMOVAL;
  return entry.before == entry.after ? EntryChange::KEEP : EntryChange::SWAP;
}

template <typename Map>
Map* new_map(Allocator* allocator) {
  return new (allocator->alloc(sizeof(Map))) Map(allocator);
}

// Orders a patch's ENTRY inputs by parent, then name, then ref.
bool named_input_less(const PatchMerger::NamedInput& a, const PatchMerger::NamedInput& b) {
  if (a.parent != b.parent) return a.parent < b.parent;
  int c = name_cmp(a.name, b.name);
  if (c != 0) return c < 0;
  return a.ref < b.ref;
}

// The entry change of an operation held by the merger for a name, or null.
// The merger's operations hold their entry changes in their maps' storage,
// in name order.
const PatchOp::SetEntry* find_entry_change(const PatchOp* op, ConstArray<char> name) {
  const auto* begin = op->entries_to_set.data;
  const auto* end = begin + op->entries_to_set.size;
  const auto* found = std::lower_bound(begin, end, name, [](const auto& entry, ConstArray<char> key) {
    return StringCompare{}(entry.first, key);
  });
  if (found == end || !(found->first == name)) return nullptr;
  return &found->second;
}

}  // namespace

PatchMerger::PatchMerger(Allocator* allocator_in)
    : allocator(allocator_in),
      inputs(allocator_in),
      op_sets(allocator_in),
      xattr_maps(allocator_in),
      entry_maps(allocator_in),
      op_set_of_input(allocator_in),
      class_next(allocator_in),
      class_last(allocator_in),
      entry_inputs_named(allocator_in),
      entry_inputs_base(allocator_in) {}

int PatchMerger::prune(int ref) {
  int root = ref;
  while (inputs[root].link != -1) root = inputs[root].link;
  while (ref != root) {
    int next = inputs[ref].link;
    // An absorbed input reads as an all-zero NONE input apart from its link.
    std::memset(static_cast<void*>(&inputs[ref]), 0, sizeof(Input));
    inputs[ref].link = root;
    ref = next;
  }
  return root;
}

PatchMerger& PatchMerger::add_patch(const Patch& patch, MergeSide side) {
  if (patch.operations.size == 0 || failed) return *this;
  ++patch_count;
  (side == MERGE_LEFT ? has_left : has_right) = true;
  const int base = static_cast<int>(inputs.size);

  for (const PatchInput& patch_input : patch.inputs) {
    Input input;
    std::memset(static_cast<void*>(&input), 0, sizeof(input));
    input.input = patch_input;
    uint8_t type = input_type(patch_input);
    if (type == PatchInput::ENTRY) input.input.parent_ref += base;
    input.link = -1;
    input.flags = (type == PatchInput::ENTRY || type == PatchInput::ROOT)
                      ? (Input::EXISTED_BEFORE | Input::LINKED_AFTER)
                      : 0;
    input.side = side;
    input.after = input.input;
    input.after_patch = 0;
    const int ref = static_cast<int>(inputs.size);
    inputs.push_back(input);
    op_set_of_input.push_back(-1);
    class_next.push_back(-1);
    class_last.push_back(ref);
  }
  index_entry_inputs(base);

  // Where this patch puts nodes. A node that the patch also places elsewhere
  // keeps that place, whatever the order of the two changes.
  for (const PatchOp& op : patch.operations) {
    for (const auto& [name, change] : op.entries_to_set) {
      if (change.after != 0) {
        Input& moved = inputs[base + change.after];
        moved.flags |= Input::LINKED_AFTER;
        moved.after.type_byte = PatchInput::ENTRY | PatchInput::node_type(moved.input);
        moved.after.entry_name = name;
        moved.after.parent_ref = op.input_ref + base;
        moved.after.unlinked_object_id = nullptr;
        moved.after_patch = patch_count;
      }
      if (change.before != 0) {
        Input& removed = inputs[base + change.before];
        if (removed.after.parent_ref == removed.input.parent_ref &&
            removed.after.entry_name == removed.input.entry_name) {
          removed.after.type_byte = PatchInput::UNLINKED | PatchInput::node_type(removed.input);
          removed.after.entry_name = {};
          removed.after.parent_ref = 0;
          removed.after.unlinked_object_id = nullptr;
          removed.after_patch = patch_count;
          removed.flags &= static_cast<uint8_t>(~Input::LINKED_AFTER);
        }
      }
    }
  }

  for (int ref = base; ref < static_cast<int>(inputs.size); ++ref) {
    if (!resolve_input(ref)) {
      merger_logger->critical("failed to resolve input during patch merge -- ref: {}", ref);
      dump_state();
      failed = true;
      return *this;
    }
  }

  prune_all_set_entries();

  for (const PatchOp& op : patch.operations) {
    PatchOp* clone = clone_operation(op, base);
    if (!apply_operation(clone, side)) {
      merger_logger->critical("failed to apply operation during patch merge -- input_ref: {}", op.input_ref);
      dump_state();
      failed = true;
      return *this;
    }
  }
  return *this;
}

bool PatchMerger::resolve_input(int ref) {
  bool ok = [&] {
    int r = prune(ref);
    if (inputs[r].flags & Input::RESOLVED) return true;
    inputs[r].flags |= Input::RESOLVED;
    switch (input_type(inputs[r].input)) {
      case PatchInput::NONE:
        return unify(0, r);
      case PatchInput::ROOT:
        return unify(1, r);
      case PatchInput::UNLINKED:
        return true;
      default:
        break;
    }

    if (!resolve_input(inputs[r].input.parent_ref)) return false;
    r = prune(r);
    const int parent = prune(inputs[r].input.parent_ref);
    inputs[r].input.parent_ref = parent;
    const ConstArray<char> name = inputs[r].input.entry_name;
    const MergeSide side = inputs[r].side;

    // An earlier operation of the same side on the parent may have put a
    // node at this name: the input names that node.
    if (const OpSet* set = lookup_operation_set_on_input(parent)) {
      const PatchOp* op = side == MERGE_LEFT ? set->left : set->right;
      const PatchOp::SetEntry* change = op == nullptr ? nullptr : find_entry_change(op, name);
      if (change != nullptr) {
        int after = prune(change->after);
        if (after != 0) return unify(after, r);
      }
    }

    // Otherwise an earlier input may name the same existing entry.
    const int other = find_entry_input(parent, name, r);
    if (other != -1) return unify(other, r);
    return true;
  }();
  return ok || trace_failure(NO_REASON, "resolve_input(%d)", ref);
}

bool PatchMerger::unify(int ref_a, int ref_b) {
  char reason[TRACE_TEXT_SIZE] = "";
  bool ok = [&] {
    int a = prune(ref_a);
    int b = prune(ref_b);
    if (a == b) return true;
    uint8_t type_a = input_type(inputs[a].input);
    uint8_t type_b = input_type(inputs[b].input);
    if ((type_a == PatchInput::NONE) != (type_b == PatchInput::NONE) ||
        (type_a == PatchInput::ROOT) != (type_b == PatchInput::ROOT)) {
      set_reason(reason, "Inputs have mismatching types, cannot unify");
      return false;
    }
    OpSet* set_a = lookup_operation_set_on_input(a);
    OpSet* set_b = lookup_operation_set_on_input(b);
    if (set_a != nullptr && set_b != nullptr && !unify_operation_set(set_a, set_b)) return false;

    Input& input_a = inputs[a];
    Input& input_b = inputs[b];
    if (input_b.after_patch > input_a.after_patch) {
      input_a.after = input_b.after;
      input_a.after_patch = input_b.after_patch;
    }
    if (input_a.input.ino != 0 && input_b.input.ino != 0 && input_a.input.ino != input_b.input.ino) {
      set_reason(reason, "Inputs have mismatching inos (%d and %d)", static_cast<int>(input_a.input.ino),
                 static_cast<int>(input_b.input.ino));
      return false;
    }
    if (input_a.input.ino == 0) input_a.input.ino = input_b.input.ino;
    input_a.flags &= input_b.flags;
    std::memset(static_cast<void*>(&input_b), 0, sizeof(Input));
    input_b.link = a;
    // The class keeps a's op set, or takes b's (the two were unified into
    // a's when both had one).
    if (set_a == nullptr && set_b != nullptr) op_set_of_input[a] = static_cast<int32_t>(set_b - op_sets.data);
    op_set_of_input[b] = -1;
    join_classes(a, b);
    return true;
  }();
  return ok || trace_failure(reason, "unify(ref_a: %d, ref_b: %d)", ref_a, ref_b);
}

PatchOp* PatchMerger::clone_operation(const PatchOp& op, int base) {
  PatchOp* copy = new (allocator->alloc(sizeof(PatchOp))) PatchOp(op);
  copy->input_ref += base;
  // The clone gets its own xattr array: the original's may be the storage of
  // a map that later changes in place.
  if (op.xattrs_to_set.size != 0) {
    auto xattrs = allocator->alloc_array<Pair<ConstArray<char>, PatchOp::SetXAttr>>(op.xattrs_to_set.size);
    std::memcpy(static_cast<void*>(xattrs.data), op.xattrs_to_set.data, xattrs.size * sizeof(xattrs.data[0]));
    copy->xattrs_to_set = xattrs;
  }
  if (op.entries_to_set.size != 0) {
    EntryMap* map = new_map<EntryMap>(allocator);
    map->array.reserve(op.entries_to_set.size);
    for (const auto& [name, entry] : op.entries_to_set) {
      // A valid patch lists its entries in name order: each goes at the end.
      const PatchOp::SetEntry rebased{entry.before + base, entry.after + base};
      if (map->array.size == 0 || StringCompare{}(map->array[map->array.size - 1].first, name)) {
        map->array.push_back({name, rebased});
      } else {
        map->set(name, rebased);
      }
    }
    entry_maps.set(copy, map);
    copy->entries_to_set = map->array.get();
  }
  return copy;
}

bool PatchMerger::apply_operation(PatchOp* op, MergeSide side) {
  const int input_ref = op->input_ref;
  bool ok = [&] {
    int r = prune(op->input_ref);
    OpSet fresh = side == MERGE_LEFT ? OpSet{op, op, nullptr} : OpSet{nullptr, op, op};
    OpSet* found = lookup_operation_set_on_input(r);
    if (found != nullptr) return unify_operation_set(found, &fresh);
    op_set_of_input[r] = static_cast<int32_t>(op_sets.size);
    op_sets.push_back(fresh);
    return true;
  }();
  return ok || trace_failure(NO_REASON, "apply_operation(input_ref: %d, side: %s)", input_ref, side_name(side));
}

// Op sets are only appended by apply_operation, outside every unification,
// so the pointer stays valid while operations are unified.
PatchMerger::OpSet* PatchMerger::lookup_operation_set_on_input(int ref) {
  VEMRAFS_ASSERT(inputs[ref].link == -1);
  const int32_t index = op_set_of_input[ref];
  if (index == -1) return nullptr;
  OpSet& set = op_sets[index];
  if (set.center == nullptr) return nullptr;
  set.center->input_ref = prune(set.center->input_ref);
  return set.center->input_ref == ref ? &set : nullptr;
}

void PatchMerger::index_entry_inputs(int base) {
  uint64_t count = 0;
  for (uint64_t i = static_cast<uint64_t>(base); i < inputs.size; ++i) {
    if (input_type(inputs[i].input) == PatchInput::ENTRY) ++count;
  }
  Array<NamedInput> named = allocator->alloc_array<NamedInput>(count);
  uint64_t next = 0;
  for (uint64_t i = static_cast<uint64_t>(base); i < inputs.size; ++i) {
    const PatchInput& input = inputs[i].input;
    if (input_type(input) != PatchInput::ENTRY) continue;
    named[next++] = {input.parent_ref, static_cast<int32_t>(i), input.entry_name};
  }
  std::sort(named.data, named.data + named.size, named_input_less);
  entry_inputs_named.push_back(named);
  entry_inputs_base.push_back(base);
}

// The first input (other than except) that represents its class and names
// the entry `name` of the class `parent`: one whose parent, as added, is a
// member of that class.
int PatchMerger::find_entry_input(int parent, ConstArray<char> name, int except) {
  int found = -1;
  for (int member = parent; member != -1; member = class_next[member]) {
    // The patch that added the member holds the inputs added under it.
    const int32_t* base = std::upper_bound(entry_inputs_base.data, entry_inputs_base.data + entry_inputs_base.size,
                                           member);
    if (base == entry_inputs_base.data) continue;
    const Array<NamedInput>& named = entry_inputs_named[static_cast<uint64_t>(base - entry_inputs_base.data - 1)];
    const NamedInput key{member, -1, name};
    for (const NamedInput* it = std::lower_bound(named.data, named.data + named.size, key, named_input_less);
         it != named.data + named.size && it->parent == member && it->name == name; ++it) {
      if (found != -1 && it->ref >= found) break;
      if (it->ref == except || inputs[it->ref].link != -1) continue;
      found = it->ref;
      break;
    }
  }
  return found;
}

void PatchMerger::join_classes(int a, int b) {
  class_next[class_last[a]] = b;
  class_last[a] = class_last[b];
}

PatchMerger::EntryMap* PatchMerger::get_entry_map(PatchOp* op) {
  if (EntryMap** found = entry_maps.get(op)) return *found;
  EntryMap* map = new_map<EntryMap>(allocator);
  for (const auto& [name, entry] : op->entries_to_set) map->set(name, entry);
  entry_maps.set(op, map);
  op->entries_to_set = map->array.get();
  return map;
}

PatchMerger::XAttrMap* PatchMerger::get_or_create_xattr_map(PatchOp* op) {
  if (XAttrMap** found = xattr_maps.get(op)) return *found;
  XAttrMap* map = new_map<XAttrMap>(allocator);
  for (const auto& [name, xattr] : op->xattrs_to_set) map->set(name, xattr);
  xattr_maps.set(op, map);
  op->xattrs_to_set = map->array.get();
  return map;
}

void PatchMerger::prune_all_set_entries() {
  for (auto& [op, map] : entry_maps) {
    for (auto& [name, entry] : *map) {
      entry.before = prune(entry.before);
      entry.after = prune(entry.after);
    }
  }
}

void PatchMerger::prune_everything() {
  for (Input& input : inputs) input.input.parent_ref = prune(input.input.parent_ref);
  for (OpSet& set : op_sets) {
    if (set.center == nullptr) continue;
    set.center->input_ref = prune(set.center->input_ref);
    for (auto& [name, entry] : set.center->entries_to_set) {
      entry.before = prune(entry.before);
      entry.after = prune(entry.after);
    }
  }
}

PatchOp* PatchMerger::make_center_private(OpSet* set) {
  if (set->center == set->left || set->center == set->right) set->center = clone_operation(*set->center, 0);
  return set->center;
}

Patch PatchMerger::render(PatchOp* OpSet::*member) {
  Array<PatchInput> rendered_inputs = allocator->alloc_array<PatchInput>(inputs.size);
  for (uint64_t i = 0; i < inputs.size; ++i) {
    rendered_inputs[i] = inputs[i].input;
    rendered_inputs[i].parent_ref = prune(inputs[i].input.parent_ref);
  }
  DynamicArray<PatchOp> operations(allocator);
  for (OpSet& set : op_sets) {
    PatchOp* op = set.*member;
    if (op == nullptr) continue;
    PatchOp copy = *op;
    copy.input_ref = prune(op->input_ref);
    for (auto& [name, entry] : copy.entries_to_set) {
      entry.before = prune(entry.before);
      entry.after = prune(entry.after);
    }
    operations.push_back(copy);
  }
  return {rendered_inputs, operations};
}

void PatchMerger::finish_side(Patch* out, PatchOp* OpSet::*member) {
  if (inputs.size == 0) {
    *out = patch_cleanup(allocator, PATCH_NONE);
    if (!Patch::is_valid(*out)) *out = PATCH_NONE;
    return;
  }
  *out = render(member);
}

void PatchMerger::dump_state() {
  AllocatorScope scope(allocator);
  Patch::dump(render(&OpSet::center), "PATCH MERGE STATE");
}

ModelResult PatchMerger::finish(Patch* out) {
  if (failed) {
    merger_logger->critical("patch merge aborted due to earlier error");
    return ModelResult::INVALID_DATA;
  }
  if (!(has_left && has_right ? cleanup_center_merge() : cleanup_center_squash())) return ModelResult::INVALID_DATA;
  Patch merged;
  finish_side(&merged, &OpSet::center);
  // patch_cleanup in place would edit arrays that the added patches own.
  Patch clean = patch_cleanup(allocator, merged);
  if (Patch::is_valid(clean)) {
    *out = clean;
    return ModelResult::SUCCESS;
  }
  merger_logger->critical("patch merge produced an invalid patch");
  Patch::dump(clean, "INVALID MERGED PATCH");
  *out = PATCH_NONE;
  return ModelResult::INVALID_PATCH;
}

ModelResult PatchMerger::finish(Patch* left, Patch* center, Patch* right) {
  if (failed) {
    merger_logger->critical("3-way patch merge aborted due to earlier error");
    return ModelResult::INVALID_DATA;
  }
  if (!(has_left && has_right ? cleanup_center_merge() : cleanup_center_squash())) return ModelResult::INVALID_DATA;
  Patch* outputs[3] = {left, center, right};
  PatchOp* OpSet::*members[3] = {&OpSet::left, &OpSet::center, &OpSet::right};
  bool valid[3];
  for (int i = 0; i < 3; ++i) {
    Patch side;
    finish_side(&side, members[i]);
    *outputs[i] = patch_cleanup(allocator, side);
    valid[i] = Patch::is_valid(*outputs[i]);
  }
  if (valid[0] && valid[1] && valid[2]) return ModelResult::SUCCESS;
  merger_logger->critical("3-way patch merge produced invalid output (left_valid: {}, center_valid: {}, right_valid: {})",
                   valid[0], valid[1], valid[2]);
  for (Patch* output : outputs) *output = PATCH_NONE;
  return ModelResult::INVALID_PATCH;
}

// ---------------------------------------------------------------------------
// Operation rules. In every rule a is the operation already held (earlier
// patch, or the side held so far), changed in place, and b the one being
// added. In sequence mode b happened after a; in merge mode both are
// independent changes of the same state.

bool PatchMerger::unify_operation_set(OpSet* a, OpSet* b) {
  auto kind = [](const OpSet* set) { return (set->left != nullptr ? 1 : 0) | (set->right != nullptr ? 2 : 0); };
  const int kind_a = kind(a);
  const int kind_b = kind(b);
  bool ok = true;
  if (kind_a == kind_b) {
    if (kind_a == 1) {
      ok = unify_operation(a->left, b->left, false);
    } else if (kind_a == 2) {
      ok = unify_operation(a->center, b->center, false);
    } else {
      ok = unify_operation(a->left, b->left, false) && ok;
      ok = unify_operation(a->center, b->center, false) && ok;
      ok = unify_operation(a->right, b->right, false) && ok;
    }
  } else {
    // The first meeting of the two sides on this node: the center stops
    // being one side's own operation.
    const PatchOp* added = b->center;
    if (clears_removed_node(b->center) && !clears_removed_node(a->center)) {
      // The side that removed the node cleared its values. Merged last,
      // they would overwrite the other side's change, which would then be
      // lost when the removal is undone; so the clearing goes first,
      // whichever side was added first.
      added = a->center;
      a->center = clone_operation(*b->center, 0);
    } else if (kind_a != 3) {
      a->center = clone_operation(*a->center, 0);
    }
    if (a->left != nullptr && b->left != nullptr) {
      ok = unify_operation(a->left, b->left, false) && ok;
    } else if (a->left == nullptr) {
      a->left = b->left;
    }
    if (a->right != nullptr && b->right != nullptr) {
      ok = unify_operation(a->right, b->right, false) && ok;
    } else if (a->right == nullptr) {
      a->right = b->right;
    }
    ok = unify_operation(a->center, added, true) && ok;
  }
  *b = OpSet{nullptr, nullptr, nullptr};
  return ok || trace_failure(NO_REASON, "unify_operation_set()");
}

bool PatchMerger::unify_operation(PatchOp* a, const PatchOp* b, bool is_merge) {
  bool ok = unify_op_exec(&a->executable, b->executable, is_merge);
  ok = unify_op_time(&a->time_created, b->time_created, is_merge) && ok;
  ok = unify_op_blob(&a->blob, b->blob, is_merge) && ok;
  if (b->xattrs_to_set.size != 0) {
    XAttrMap* map = get_or_create_xattr_map(a);
    for (uint64_t i = 0; i < b->xattrs_to_set.size; ++i) {
      const auto& change = b->xattrs_to_set[i];
      ok = unify_op_xattr(map, change.first, &change.second, is_merge) && ok;
      a->xattrs_to_set = map->array.get();
    }
  }
  if (b->entries_to_set.size != 0) {
    EntryMap* map = get_entry_map(a);
    for (uint64_t i = 0; i < b->entries_to_set.size; ++i) {
      const auto change = b->entries_to_set[i];
      ok = unify_op_entry(map, change.first, &change.second, is_merge) && ok;
      a->entries_to_set = map->array.get();
    }
  }
  return ok || trace_failure(NO_REASON, "unify_operation(input_ref: %d, is_merge: %s)", a->input_ref,
                             bool_name(is_merge));
}

bool PatchMerger::unify_op_exec(PatchOp::SetExecutable* a, const PatchOp::SetExecutable& b, bool is_merge) {
  if (b.is_noop()) return true;
  if (a->is_noop()) {
    *a = b;
    return true;
  }
  if (!is_merge && a->after != b.before) {
    char reason[TRACE_TEXT_SIZE];
    set_reason(reason, "executable after (%s) doesn't match executable before (%s)", bool_name(a->after),
               bool_name(b.before));
    return trace_failure(reason, "unify_op_exec()");
  }
  a->after = b.after;
  return true;
}

bool PatchMerger::unify_op_time(PatchOp::SetTime* a, const PatchOp::SetTime& b, bool is_merge) {
  if (b.is_noop()) return true;
  if (a->is_noop()) {
    *a = b;
    return true;
  }
  if (is_merge) {
    // Independent changes: the later time wins.
    if (b.after > a->after) a->after = b.after;
    return true;
  }
  if (a->after != b.before) {
    char reason[TRACE_TEXT_SIZE];
    set_reason(reason, "time after (%lld) doesn't match time (%lld) before", static_cast<long long>(a->after),
               static_cast<long long>(b.before));
    return trace_failure(reason, "unify_op_time()");
  }
  a->after = b.after;
  return true;
}

bool PatchMerger::unify_op_blob(PatchOp::SetBlob* a, const PatchOp::SetBlob& b, bool is_merge) {
  if (b.is_noop()) return true;
  if (a->is_noop()) {
    *a = b;
    return true;
  }
  if (!is_merge && !BlobId::equal(*a->after, *b.before)) {
    char reason[TRACE_TEXT_SIZE];
    set_reason(reason, "blob after (%s) doesn't match blob (%s) before", short_blob(*a->after).c_str(),
               short_blob(*b.before).c_str());
    return trace_failure(reason, "unify_op_blob()");
  }
  a->after = b.after;
  return true;
}

bool PatchMerger::unify_op_xattr(XAttrMap* map, ConstArray<char> name, const PatchOp::SetXAttr* b, bool is_merge) {
  PatchOp::SetXAttr* a = map->get(name);
  if (a == nullptr) {
    map->set(name, *b);
    return true;
  }
  if (!is_merge && !bytes_equal(a->after, b->before)) {
    char reason[TRACE_TEXT_SIZE];
    set_reason(reason, "after (%d bytes) doesn't match xattr before (%d bytes)", static_cast<int>(a->after.size),
               static_cast<int>(b->before.size));
    return trace_failure(reason, "unify_op_xattr('%.*s')", name_length(name), name.data);
  }
  a->after = b->after;
  return true;
}

bool PatchMerger::unify_op_entry(EntryMap* map, ConstArray<char> name, const PatchOp::SetEntry* b, bool is_merge) {
  const PatchOp::SetEntry* held = map->get(name);
  if (held == nullptr) {
    map->set(name, *b);
    return true;
  }
  PatchOp::SetEntry a_pruned{prune(held->before), prune(held->after)};
  PatchOp::SetEntry b_pruned{prune(b->before), prune(b->after)};
  bool ok = is_merge ? unify_op_entry_merge(map, name, a_pruned, b_pruned)
                     : unify_op_entry_sequence(map, name, a_pruned, b_pruned);
  return ok || trace_failure(NO_REASON, "unify_op_entry('%.*s')", name_length(name), name.data);
}

// The map is re-read after every unification: unifying nodes may unify
// their operations, and the stored change is looked up by name afterwards.
bool PatchMerger::unify_op_entry_sequence(EntryMap* map, ConstArray<char> name, PatchOp::SetEntry a,
                                          PatchOp::SetEntry b) {
  // The node that a left at the name is the node that b found there.
  if (!unify(a.after, b.before)) return false;
  if (a.before != 0 && b.after != 0) {
    int removed = prune(a.before);
    int created = prune(b.after);
    // A delete followed by a create under the same name is one node
    // changed, when the inodes allow it.
    if (!(inputs[removed].flags & Input::LINKED_AFTER) && !(inputs[created].flags & Input::EXISTED_BEFORE) &&
        can_unify_inodes(removed, created)) {
      if (!unify(removed, created)) return false;
    }
  }
  map->get(name)->after = b.after;
  return true;
}

bool PatchMerger::unify_op_entry_merge(EntryMap* map, ConstArray<char> name, PatchOp::SetEntry a,
                                       PatchOp::SetEntry b) {
  const EntryChange change_a = classify(a);
  const EntryChange change_b = classify(b);
  using C = EntryChange;
  if ((change_a == C::REMOVAL && change_b == C::CREATION) || (change_a == C::CREATION && change_b == C::SWAP) ||
      (change_a == C::SWAP && change_b == C::CREATION) || (change_a == C::SWAP && change_b == C::REMOVAL)) {
    map->get(name)->after = b.after;
    return true;
  }
  if (change_a == C::CREATION && change_b == C::REMOVAL) {
    map->get(name)->before = b.before;
    return true;
  }
  // A removal beats a swap, whichever side came first.
  if (change_a == C::REMOVAL && change_b == C::SWAP) return true;
  if (change_a == C::REMOVAL || change_b == C::REMOVAL) {
    if (!unify(a.before, b.before)) return false;
    map->get(name)->after = b.after;
    return true;
  }
  return unify(a.before, b.before) && unify(a.after, b.after);
}

bool PatchMerger::can_unify_inodes(int ref_a, int ref_b) {
  VEMRAFS_ASSERT(inputs[ref_a].link == -1 && inputs[ref_b].link == -1);
  if (ref_a == ref_b) return true;
  uint64_t ino_a = inputs[ref_a].input.ino;
  uint64_t ino_b = inputs[ref_b].input.ino;
  if (ino_a != 0 && ino_b != 0) return ino_a == ino_b;
  return true;
}

bool PatchMerger::cleanup_center_squash() { return true; }

bool PatchMerger::cleanup_center_merge() {
  // Removals that conflict with changes on the other side are undone: the
  // node stays where it was, with the change.
  for (uint64_t i = 0; i < op_sets.size; ++i) {
    OpSet* set = &op_sets[i];
    if (set->center == nullptr) continue;
    const int ref = prune(set->center->input_ref);
    set->center->input_ref = ref;
    VEMRAFS_ASSERT(ref != 0);
    Input* input = &inputs[ref];
    if (input_type(input->input) == PatchInput::ENTRY && input_type(input->after) == PatchInput::UNLINKED &&
        !is_valid_removal(input, set->center)) {
      prune_everything();
      revert_removal_on_parent(ref, input);
      revert_removal(ref, set);
      keep_removed_ancestors(ref);
    }
  }

  // Entry changes that contradict a node's final place are dropped: a node
  // moved by both sides ends where the later patch put it.
  for (uint64_t i = 0; i < op_sets.size; ++i) {
    OpSet* set = &op_sets[i];
    if (set->center == nullptr) continue;
    const int ref = prune(set->center->input_ref);
    for (uint64_t e = 0; e < set->center->entries_to_set.size;) {
      auto& change = set->center->entries_to_set[e];
      change.second.after = prune(change.second.after);
      const int node = change.second.after;
      if (node != 0) {
        PatchInput& place = inputs[node].after;
        if (input_type(place) == PatchInput::ENTRY) place.parent_ref = prune(place.parent_ref);
        bool stays = input_type(place) == PatchInput::ENTRY && place.parent_ref == ref &&
                     place.entry_name == change.first;
        if (!stays) {
          PatchOp* center = make_center_private(set);
          EntryMap* map = get_entry_map(center);
          map->array.erase(e);
          center->entries_to_set = map->array.get();
          continue;
        }
      }
      ++e;
    }
  }
  return true;
}

bool PatchMerger::clears_removed_node(const PatchOp* op) {
  int ref = prune(op->input_ref);
  return input_type(inputs[ref].after) == PatchInput::UNLINKED && is_valid_removal(&inputs[ref], op);
}

bool PatchMerger::is_valid_removal(const Input* /*input*/, const PatchOp* op) {
  if (!op->executable.is_noop() && op->executable.after) return false;
  if (!op->time_created.is_noop() && op->time_created.after != 0) return false;
  if (!op->blob.is_noop() && !BlobId::equal(*op->blob.after, BLOB_NONE)) return false;
  for (const auto& [name, xattr] : op->xattrs_to_set) {
    if (!xattr.is_noop() && !xattr.is_removal()) return false;
  }
  for (const auto& [name, entry] : op->entries_to_set) {
    PatchOp::SetEntry pruned{prune(entry.before), prune(entry.after)};
    if (!pruned.is_noop() && !pruned.is_removal()) return false;
  }
  return true;
}

void PatchMerger::revert_removal_on_parent(int ref, Input* input) {
  (void)ref;
  OpSet* set = lookup_operation_set_on_input(prune(input->input.parent_ref));
  VEMRAFS_ASSERT_MSG(set != nullptr, "op_set != nullptr");
  PatchOp* center = make_center_private(set);
  EntryMap* map = get_entry_map(center);
  auto* it = map->find(input->input.entry_name);
  VEMRAFS_ASSERT_MSG(it != map->end(), "it != entries_to_set.end()");
  it->second = {prune(it->second.before), prune(it->second.after)};
  if (it->second.is_removal()) {
    // The node stays in its place.
    map->array.erase(it);
    center->entries_to_set = map->array.get();
    input->after = input->input;
  }
}

// A kept node inside a directory that the other side removed would be lost
// with the directory: every removed ancestor goes back to its place with
// its cleared values. Its other children stay removed.
void PatchMerger::keep_removed_ancestors(int ref) {
  int parent = prune(inputs[ref].input.parent_ref);
  while (parent > 1) {
    Input* input = &inputs[parent];
    if (input_type(input->input) != PatchInput::ENTRY || input_type(input->after) != PatchInput::UNLINKED) break;
    revert_removal_on_parent(parent, input);
    if (OpSet* set = lookup_operation_set_on_input(parent)) revert_cleared_values(make_center_private(set));
    parent = prune(input->input.parent_ref);
  }
}

void PatchMerger::revert_cleared_values(PatchOp* center) {
  if (!center->executable.after && center->executable.before) center->executable.after = true;
  if (center->time_created.after == 0 && center->time_created.before != 0) {
    center->time_created.after = center->time_created.before;
  }
  if (BlobId::equal(*center->blob.after, BLOB_NONE) && !BlobId::equal(*center->blob.before, BLOB_NONE)) {
    center->blob.after = center->blob.before;
  }
  // Attributes that the removal cleared come back like the other cleared
  // values; the other side's attribute changes stay.
  bool clears_xattr = false;
  for (const auto& [name, xattr] : center->xattrs_to_set) clears_xattr |= xattr.is_removal();
  if (clears_xattr) {
    XAttrMap* map = get_or_create_xattr_map(center);
    for (auto& [name, xattr] : *map) {
      if (xattr.is_removal()) xattr.after = xattr.before;
    }
    center->xattrs_to_set = map->array.get();
  }
}

void PatchMerger::revert_removal(int ref, OpSet* set) {
  PatchOp* center = make_center_private(set);
  VEMRAFS_ASSERT(prune(center->input_ref) == ref);
  revert_cleared_values(center);
  if (center->entries_to_set.size == 0) return;
  EntryMap* map = get_entry_map(center);
  for (uint64_t i = 0; i < map->array.size;) {
    PatchOp::SetEntry& entry = map->array[i].second;
    entry = {prune(entry.before), prune(entry.after)};
    const int child = entry.before;
    if (entry.is_removal() && !(inputs[child].flags & Input::LINKED_AFTER)) {
      map->array.erase(i);
      center->entries_to_set = map->array.get();
      if (OpSet* child_set = lookup_operation_set_on_input(child)) {
        inputs[child].after = inputs[child].input;
        revert_removal(child, child_set);
      }
      continue;
    }
    ++i;
  }
  center->entries_to_set = map->array.get();
}

ConstArray<char> PatchMerger::create_conflict_name(Allocator* allocator, ConstArray<char> name) {
  // The extension starts at the last dot when only letters, digits, '-' and
  // '_' follow it; a dot at the start of the name does not count.
  uint64_t stem_length = name.size;
  for (uint64_t i = name.size; i-- > 1;) {
    char c = name.data[i];
    if (c == '.') {
      stem_length = i;
      break;
    }
    bool extension_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
    if (!extension_char) break;
  }
  char suffix[32];
  int suffix_length = std::snprintf(suffix, sizeof(suffix), "-conflict-%u",
                                    static_cast<uint32_t>(create_random_uint64()));
  // The result must stay a name the tree can hold: the stem gives up its
  // end, at a character boundary; an extension too long to keep beside the
  // suffix is treated as part of the stem.
  const uint64_t room = PatchBuilder::MAX_NAME_LENGTH - static_cast<uint64_t>(suffix_length);
  if (name.size - stem_length > room) stem_length = name.size;
  const uint64_t extension_length = name.size - stem_length;
  const uint64_t kept_stem = utf8_prefix_length(name.slice(0, stem_length), room - extension_length);
  uint64_t total = kept_stem + static_cast<uint64_t>(suffix_length) + extension_length;
  char* out = static_cast<char*>(allocator->alloc(total + 1));
  if (kept_stem) std::memcpy(out, name.data, kept_stem);
  std::memcpy(out + kept_stem, suffix, static_cast<size_t>(suffix_length));
  if (extension_length) std::memcpy(out + kept_stem + suffix_length, name.data + stem_length, extension_length);
  out[total] = 0;
  return {total, out};
}

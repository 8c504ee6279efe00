#include "abstract/model/local_patch_squash.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <vector>

#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"

namespace {

using SquashedEntry = Pair<ConstArray<char>, PatchOp::SetEntry>;
using SquashedXAttr = Pair<ConstArray<char>, PatchOp::SetXAttr>;
using SquashedXAttrs = DynamicArrayMap<ConstArray<char>, PatchOp::SetXAttr, StringCompare>;

std::string_view view_of(ConstArray<char> name) { return {name.data, name.size}; }

// The position of name among changes sorted by name (its lower bound).
template <typename Changes>
uint64_t change_index(const Changes& changes, ConstArray<char> name) {
  const auto* found = std::lower_bound(changes.begin(), changes.end(), name, [](const auto& change, ConstArray<char> key) {
    return StringCompare{}(change.first, key);
  });
  return static_cast<uint64_t>(found - changes.begin());
}

template <typename Changes>
bool has_change(const Changes& changes, ConstArray<char> name) {
  uint64_t index = change_index(changes, name);
  return index < changes.size && changes[index].first == name;
}

// A value changed by a first patch (a) and then by a second (b), as the
// merger squashes it: b alone when a left it unchanged, a's before and b's
// after when b starts from a's after; false when it does not (the merger
// refuses that squash).
template <typename Change, typename Equal>
bool squash_value(Change* a, const Change& b, Equal equal) {
  if (b.is_noop()) return true;
  if (a->is_noop()) {
    *a = b;
    return true;
  }
  if (!equal(a->after, b.before)) return false;
  a->after = b.after;
  return true;
}

bool squash_fields(PatchOp* a, const PatchOp& b) {
  return squash_value(&a->executable, b.executable, std::equal_to<bool>()) &&
         squash_value(&a->time_created, b.time_created, std::equal_to<int64_t>()) &&
         squash_value(&a->blob, b.blob, [](const BlobId* x, const BlobId* y) { return BlobId::equal(*x, *y); });
}

// Whether change squashes onto held as the merger squashes the operation
// on a node whose entry the change removes: every value must start where
// held left it; one that goes back to its value before held drops out
// (an unlink sets every value of the node back to none but its uuid).
// Neither may change entries.
bool squashes_onto(const PatchOp& held, const PatchOp& change) {
  if (held.entries_to_set.size != 0 || change.entries_to_set.size != 0) return false;
  PatchOp fields = held;
  if (!squash_fields(&fields, change)) return false;
  for (const auto& [name, xattr] : change.xattrs_to_set) {
    const uint64_t index = change_index(held.xattrs_to_set, name);
    if (index < held.xattrs_to_set.size && held.xattrs_to_set[index].first == name &&
        !bytes_equal(held.xattrs_to_set[index].second.after, xattr.before)) {
      return false;
    }
  }
  return true;
}

}  // namespace

size_t LocalPatchSquash::EntryKeyHash::operator()(const EntryKey& key) const {
  return std::hash<std::string_view>()(key.name) * 31 + static_cast<size_t>(key.parent);
}

LocalPatchSquash::LocalPatchSquash() { clear(); }
LocalPatchSquash::~LocalPatchSquash() = default;

void LocalPatchSquash::clear() {
  record = nullptr;
  edit = {};
  repacked = false;
  entry_inputs.clear();
  appearances.clear();
  whole_check = false;
  packed_bound = 0;
  memory = std::make_unique<Allocator>();
  inputs = DynamicArray<PatchInput>(memory.get());
  operations = DynamicArray<PatchOp>(memory.get());
}

ConstArray<char> LocalPatchSquash::copy_name(ConstArray<char> name) {
  if (name.size == 0) return name;
  return memory->copy_string(name);
}

const BlobId* LocalPatchSquash::copy_blob(const BlobId* blob) {
  if (BlobId::equal(*blob, BLOB_NONE)) return &BLOB_NONE;
  auto* copy = static_cast<BlobId*>(memory->alloc(sizeof(BlobId)));
  std::memcpy(static_cast<void*>(copy), blob, sizeof(BlobId));
  return copy;
}

const ObjectIdV1* LocalPatchSquash::copy_id(const ObjectIdV1* id) {
  if (id == nullptr) return nullptr;
  auto* copy = static_cast<ObjectIdV1*>(memory->alloc(sizeof(ObjectIdV1)));
  std::memcpy(static_cast<void*>(copy), id, sizeof(ObjectIdV1));
  return copy;
}

// Entry arrays are given room for the next power of two of their size, so
// that add() can tell from the size alone whether one more change fits.
PatchOp LocalPatchSquash::copy_operation(const PatchOp& op, ConstArray<int32_t> refs) {
  PatchOp copy = op;
  copy.input_ref = refs.size == 0 ? op.input_ref : refs[static_cast<uint64_t>(op.input_ref)];
  copy.blob = {copy_blob(op.blob.before), copy_blob(op.blob.after)};
  if (op.xattrs_to_set.size != 0) {
    Array<SquashedXAttr> xattrs = memory->alloc_array<SquashedXAttr>(op.xattrs_to_set.size);
    for (uint64_t i = 0; i < xattrs.size; ++i) {
      const auto& [name, change] = op.xattrs_to_set[i];
      auto copy_bytes = [&](ConstArray<unsigned char> bytes) -> ConstArray<unsigned char> {
        if (bytes.size == 0) return bytes;
        auto* data = static_cast<unsigned char*>(memory->alloc(bytes.size));
        std::memcpy(data, bytes.data, bytes.size);
        return {bytes.size, data};
      };
      xattrs[i] = {copy_name(name), {copy_bytes(change.before), copy_bytes(change.after)}};
    }
    copy.xattrs_to_set = xattrs;
  }
  if (op.entries_to_set.size != 0) {
    Array<SquashedEntry> entries = memory->alloc_array<SquashedEntry>(std::bit_ceil(op.entries_to_set.size));
    entries.size = op.entries_to_set.size;
    for (uint64_t i = 0; i < entries.size; ++i) {
      const auto& [name, change] = op.entries_to_set[i];
      PatchOp::SetEntry mapped = change;
      if (refs.size != 0) mapped = {refs[static_cast<uint64_t>(change.before)], refs[static_cast<uint64_t>(change.after)]};
      entries[i] = {copy_name(name), mapped};
    }
    copy.entries_to_set = entries;
  }
  return copy;
}

bool LocalPatchSquash::assign(const Patch& merged) {
  clear();
  inputs.reserve(merged.inputs.size);
  for (const PatchInput& input : merged.inputs) {
    PatchInput copy = input;
    copy.entry_name = copy_name(input.entry_name);
    copy.unlinked_object_id = copy_id(input.unlinked_object_id);
    inputs.push_back(copy);
  }
  operations.reserve(merged.operations.size);
  for (const PatchOp& op : merged.operations) operations.push_back(copy_operation(op, {}));
  // The merger unifies two inputs naming one entry, which add() does not
  // follow.
  if (!index_entries()) {
    clear();
    return false;
  }
  count_appearances();
  packed_bound = patch_packed_size_bound(merged);
  return true;
}

const PatchPacked* LocalPatchSquash::pack() {
  const int room_index = 1 - record_room;
  Room& room = rooms[room_index];
  if (room.size < packed_bound) {
    // Grown by half at least: a local patch grows by a little per change.
    const uint64_t size = Allocator::align_8(std::max(packed_bound, room.size + room.size / 2));
    room.words.reset(new uint64_t[size / 8]);
    room.size = size;
  }
  auto* block = reinterpret_cast<uint8_t*>(room.words.get());
  repacked = record != nullptr;
  const Patch held = patch();
  if (repacked) {
    std::sort(edit.changed_ops.begin(), edit.changed_ops.end());
    edit.changed_ops.erase(std::unique(edit.changed_ops.begin(), edit.changed_ops.end()), edit.changed_ops.end());
    std::stable_sort(edit.inserted_entries.begin(), edit.inserted_entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    record = patch_repack_shown_valid(block, room.size, record, held, edit);
  } else {
    record = patch_pack_shown_valid(block, room.size, held);
  }
  record_room = room_index;
  edit = {};
  return record;
}

void LocalPatchSquash::tighten_bound(uint64_t packed_size) {
  constexpr uint64_t SLACK = 4096;
  if (packed_bound > 4 * packed_size + SLACK) packed_bound = patch_packed_size_bound(patch());
}

void LocalPatchSquash::count_appearances() {
  appearances.assign(inputs.size, 0);
  for (uint64_t ref = 2; ref < inputs.size; ++ref) {
    if (PatchInput::type(inputs[ref]) == PatchInput::ENTRY) appearances[ref] = 1;
  }
  for (const PatchOp& op : operations) {
    for (const auto& [name, entry] : op.entries_to_set) {
      if (entry.before != 0) --appearances[static_cast<uint64_t>(entry.before)];
      if (entry.after != 0) ++appearances[static_cast<uint64_t>(entry.after)];
    }
  }
}

bool LocalPatchSquash::index_entries() {
  entry_inputs.clear();
  for (uint64_t ref = 0; ref < inputs.size; ++ref) {
    const PatchInput& input = inputs[ref];
    if (PatchInput::type(input) != PatchInput::ENTRY) continue;
    if (!entry_inputs.emplace(EntryKey{input.parent_ref, view_of(input.entry_name)}, static_cast<int32_t>(ref))
             .second) {
      return false;
    }
  }
  return true;
}

uint64_t LocalPatchSquash::operation_index(int ref) const {
  const PatchOp* found = std::lower_bound(operations.begin(), operations.end(), ref,
                                          [](const PatchOp& op, int key) { return op.input_ref < key; });
  return static_cast<uint64_t>(found - operations.begin());
}

const PatchOp* LocalPatchSquash::operation_on(int ref) const {
  uint64_t index = operation_index(ref);
  return index < operations.size && operations[index].input_ref == ref ? &operations[index] : nullptr;
}

bool LocalPatchSquash::add(const Patch& change) {
  whole_check = false;
  const uint64_t count = change.inputs.size;
  if (empty() || change.operations.size == 0 || count < 2) return false;
  const int32_t held_count = static_cast<int32_t>(inputs.size);

  // Each input of the change in the held numbering (-1: not yet known,
  // NEW: none). An ENTRY input names what the merger would unify it with:
  // the node an operation of the held patch put at that name, else the
  // held input of that entry; an entry the held patch does not name (nor
  // anything under it) is a new input. A name whose node the held patch
  // removed is left to the merger.
  constexpr int32_t NEW = -2;
  constexpr int32_t REFUSED = -3;
  std::vector<int32_t> refs(count, -1);
  refs[0] = 0;
  refs[1] = 1;
  auto ino_fits = [&](int32_t held, uint64_t ino) {
    return inputs[static_cast<uint64_t>(held)].ino == 0 || ino == 0 || inputs[static_cast<uint64_t>(held)].ino == ino;
  };
  if (!ino_fits(1, change.inputs[1].ino)) return false;
  auto resolve = [&](int32_t parent, ConstArray<char> name) -> int32_t {
    if (parent == NEW) return NEW;
    if (const PatchOp* op = operation_on(parent)) {
      uint64_t index = change_index(op->entries_to_set, name);
      if (index < op->entries_to_set.size && op->entries_to_set[index].first == name) {
        int32_t after = op->entries_to_set[index].second.after;
        return after != 0 ? after : REFUSED;
      }
    }
    auto found = entry_inputs.find(EntryKey{parent, view_of(name)});
    return found == entry_inputs.end() ? NEW : found->second;
  };
  std::vector<uint64_t> chain;
  for (uint64_t i = 2; i < count; ++i) {
    const uint8_t type = PatchInput::type(change.inputs[i]);
    if (type == PatchInput::UNLINKED) {
      refs[i] = NEW;
      continue;
    }
    if (type != PatchInput::ENTRY) return false;
    // Parents first: a parent may come after its child.
    for (uint64_t ref = i; refs[ref] == -1; ref = static_cast<uint64_t>(change.inputs[ref].parent_ref)) {
      if (PatchInput::type(change.inputs[ref]) != PatchInput::ENTRY || chain.size() >= count) return false;
      chain.push_back(ref);
    }
    while (!chain.empty()) {
      const PatchInput& input = change.inputs[chain.back()];
      const int32_t parent = refs[static_cast<uint64_t>(input.parent_ref)];
      // Nothing lies under a new node but what the change puts there.
      if (parent == NEW && PatchInput::type(change.inputs[static_cast<uint64_t>(input.parent_ref)]) != PatchInput::ENTRY) {
        return false;
      }
      const int32_t found = resolve(parent, input.entry_name);
      if (found == REFUSED || (found >= 0 && !ino_fits(found, input.ino))) return false;
      refs[chain.back()] = found;
      chain.pop_back();
    }
  }

  // New inputs follow the held ones in the change's order, those that
  // normalising keeps: the ones an operation or an entry names, and the
  // parents of a kept new ENTRY input.
  std::vector<uint8_t> used(count, 0);
  for (const PatchOp& op : change.operations) {
    used[static_cast<uint64_t>(op.input_ref)] = 1;
    for (const auto& [name, entry] : op.entries_to_set) {
      used[static_cast<uint64_t>(entry.before)] = used[static_cast<uint64_t>(entry.after)] = 1;
    }
  }
  for (uint64_t i = 2; i < count; ++i) {
    if (!used[i]) continue;
    for (uint64_t ref = i; refs[ref] == NEW && PatchInput::type(change.inputs[ref]) == PatchInput::ENTRY;) {
      ref = static_cast<uint64_t>(change.inputs[ref].parent_ref);
      used[ref] = 1;
    }
  }
  int32_t next = held_count;
  for (uint64_t i = 2; i < count; ++i) {
    if (refs[i] == NEW) refs[i] = used[i] ? next++ : -1;
  }
  // Two new inputs naming one entry would be unified by the merger.
  std::vector<std::pair<int32_t, std::string_view>> new_entries;
  for (uint64_t i = 2; i < count; ++i) {
    if (refs[i] < held_count || PatchInput::type(change.inputs[i]) != PatchInput::ENTRY) continue;
    new_entries.emplace_back(refs[static_cast<uint64_t>(change.inputs[i].parent_ref)], view_of(change.inputs[i].entry_name));
  }
  std::sort(new_entries.begin(), new_entries.end());
  if (std::adjacent_find(new_entries.begin(), new_entries.end()) != new_entries.end()) return false;

  // The removal of a node the held patch made (the unlink of a new file,
  // the rmdir of a new, empty folder): the merger drops the entry that made
  // it, its operation and its input. One such removal per change.
  int32_t removed = -1;
  int32_t removed_folder = -1;
  ConstArray<char> removed_name{};
  for (const PatchOp& op : change.operations) {
    const int32_t folder = refs[static_cast<uint64_t>(op.input_ref)];
    const PatchOp* held = folder >= 0 && folder < held_count ? operation_on(folder) : nullptr;
    if (held == nullptr) continue;
    for (const auto& [name, entry] : op.entries_to_set) {
      const int32_t node = entry.is_removal() ? refs[static_cast<uint64_t>(entry.before)] : -1;
      if (node < 2 || node >= held_count || !made_new(*held, name, node)) continue;
      if (removed != -1) return false;
      removed = node;
      removed_folder = folder;
      removed_name = name;
    }
  }
  if (removed != -1 && !named_only_by(removed, removed_folder, removed_name)) return false;
  // A change that names the node again (a rename of a new file) is left to
  // the merger: the node might lose its input while an entry names it.
  for (const PatchOp& op : change.operations) {
    const int32_t folder = refs[static_cast<uint64_t>(op.input_ref)];
    for (const auto& [name, entry] : op.entries_to_set) {
      if (removed == -1 || (folder == removed_folder && name == removed_name)) continue;
      if (refs[static_cast<uint64_t>(entry.before)] == removed || refs[static_cast<uint64_t>(entry.after)] == removed) {
        return false;
      }
    }
  }

  // Every check before the first write: a refused change leaves the held
  // patch as it was. Changes that would leave something unchanged (which
  // normalising drops, renumbering inputs) are refused too.
  std::vector<int32_t> targets;
  for (const PatchOp& op : change.operations) {
    if (op.is_noop()) return false;
    const int32_t target = refs[static_cast<uint64_t>(op.input_ref)];
    if (target < 0) return false;
    for (const auto& [name, xattr] : op.xattrs_to_set) {
      if (xattr.is_noop()) return false;
    }
    for (const auto& [name, entry] : op.entries_to_set) {
      if (entry.is_noop() || refs[static_cast<uint64_t>(entry.before)] < 0 ||
          refs[static_cast<uint64_t>(entry.after)] < 0) {
        return false;
      }
    }
    if (target >= held_count) continue;
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) return false;
    targets.push_back(target);
    const PatchOp* held = operation_on(target);
    if (target == removed && held != nullptr) {
      if (!squashes_onto(*held, op)) return false;
      continue;
    }
    if (held == nullptr) continue;
    PatchOp fields = *held;
    if (!squash_fields(&fields, op)) return false;
    for (const auto& [name, xattr] : op.xattrs_to_set) {
      uint64_t index = change_index(held->xattrs_to_set, name);
      if (index == held->xattrs_to_set.size || !(held->xattrs_to_set[index].first == name)) continue;
      const PatchOp::SetXAttr& earlier = held->xattrs_to_set[index].second;
      if (!bytes_equal(earlier.after, xattr.before) || bytes_equal(earlier.before, xattr.after)) return false;
    }
    for (const auto& [name, entry] : op.entries_to_set) {
      if (target == removed_folder && name == removed_name) continue;
      if (has_change(held->entries_to_set, name)) return false;
    }
    fields.xattrs_to_set.size += op.xattrs_to_set.size;
    fields.entries_to_set.size += op.entries_to_set.size;
    // The removal and the creation it undoes both go.
    if (target == removed_folder) fields.entries_to_set.size -= 2;
    if (fields.is_noop()) return false;
  }
  // A held operation's attributes must be in name order for the lookups
  // above; the merger keeps them so once it has merged into them.
  for (int32_t target : targets) {
    const PatchOp* held = operation_on(target);
    if (held == nullptr) continue;
    for (uint64_t k = 1; k < held->xattrs_to_set.size; ++k) {
      if (!StringCompare{}(held->xattrs_to_set[k - 1].first, held->xattrs_to_set[k].first)) return false;
    }
  }

  // The rules of a valid patch, on what the change adds (the held patch
  // keeps them; see the header). The change is valid in its own
  // numbering, but its inputs meet the held ones by name only: a node the
  // change takes for a folder may be a file here, a name it takes out may
  // hold something else. Operations stay sorted by input, entries and
  // attributes by name, by the way they are written below.
  std::vector<uint64_t> new_sources(static_cast<uint64_t>(next - held_count));
  for (uint64_t i = 2; i < count; ++i) {
    if (refs[i] >= held_count) new_sources[static_cast<uint64_t>(refs[i] - held_count)] = i;
  }
  auto input_at = [&](int32_t ref) -> const PatchInput& {
    return ref < held_count ? inputs[static_cast<uint64_t>(ref)]
                            : change.inputs[new_sources[static_cast<uint64_t>(ref - held_count)]];
  };
  auto parent_at = [&](int32_t ref) {
    return ref < held_count ? inputs[static_cast<uint64_t>(ref)].parent_ref
                            : refs[static_cast<uint64_t>(input_at(ref).parent_ref)];
  };
  auto is_folder = [&](int32_t ref) { return PatchInput::node_type(input_at(ref)) == Object::TYPE_TREE_NODE; };
  for (int32_t ref = held_count; ref < next; ++ref) {
    if (PatchInput::type(input_at(ref)) != PatchInput::ENTRY) continue;
    const int32_t parent = parent_at(ref);
    if (parent != 1 && (PatchInput::type(input_at(parent)) != PatchInput::ENTRY || !is_folder(parent))) return false;
  }
  // (input, change of its appearances)
  std::vector<std::pair<int32_t, int32_t>> moves;
  bool placed_named_folder = false;
  for (const PatchOp& op : change.operations) {
    const int32_t target = refs[static_cast<uint64_t>(op.input_ref)];
    const bool root = PatchInput::type(input_at(target)) == PatchInput::ROOT;
    if (op.entries_to_set.size != 0 && !root && !is_folder(target)) return false;
    if (!op.blob.is_noop() && PatchInput::node_type(input_at(target)) != Object::TYPE_FILE_NODE) return false;
    for (const auto& [name, xattr] : op.xattrs_to_set) {
      if (name.size == 0) return false;
    }
    for (const auto& [name, entry] : op.entries_to_set) {
      if (name.size == 0) return false;
      const int32_t before = refs[static_cast<uint64_t>(entry.before)];
      const int32_t after = refs[static_cast<uint64_t>(entry.after)];
      if (target == removed_folder && name == removed_name) {
        // Both entries go; the node no longer lies in the folder.
        moves.emplace_back(removed, -1);
        continue;
      }
      if (before == 1 || after == 1 || before == target || after == target) return false;
      if (before != 0) {
        if (PatchInput::type(input_at(before)) != PatchInput::ENTRY || parent_at(before) != target) return false;
        moves.emplace_back(before, -1);
      }
      if (after != 0) {
        moves.emplace_back(after, 1);
        if (after < held_count && is_folder(after)) placed_named_folder = true;
      }
    }
  }
  std::sort(moves.begin(), moves.end());
  for (uint64_t k = 0; k < moves.size();) {
    const int32_t ref = moves[k].first;
    int32_t total = ref < held_count ? appearances[static_cast<uint64_t>(ref)]
                                     : (PatchInput::type(input_at(ref)) == PatchInput::ENTRY ? 1 : 0);
    for (; k < moves.size() && moves[k].first == ref; ++k) total += moves[k].second;
    if (total > 1) return false;
  }
  whole_check = placed_named_folder;
  // Its owner then packs the patch itself, checked whole; pack() does not
  // see that record.
  if (whole_check) record = nullptr;

  // Writing.
  ConstArray<int32_t> ref_map{refs.size(), refs.data()};
  for (uint64_t i = 1; i < count; ++i) {
    const int32_t held = refs[i];
    if (held <= 0 || held >= held_count) continue;
    PatchInput& input = inputs[static_cast<uint64_t>(held)];
    if (input.ino == 0 && change.inputs[i].ino != 0) {
      input.ino = change.inputs[i].ino;
      edit.ino_changed.push_back(held);
    }
  }
  for (uint64_t i = 2; i < count; ++i) {
    if (refs[i] < held_count) continue;
    const PatchInput& input = change.inputs[i];
    PatchInput copy{input.type_byte, {}, 0, nullptr, input.ino};
    if (PatchInput::type(input) == PatchInput::ENTRY) {
      copy.entry_name = copy_name(input.entry_name);
      copy.parent_ref = refs[static_cast<uint64_t>(input.parent_ref)];
      entry_inputs.emplace(EntryKey{copy.parent_ref, view_of(copy.entry_name)}, refs[i]);
    } else {
      copy.unlinked_object_id = copy_id(input.unlinked_object_id);
    }
    inputs.push_back(copy);
    appearances.push_back(PatchInput::type(input) == PatchInput::ENTRY ? 1 : 0);
  }
  for (const auto& [ref, move] : moves) appearances[static_cast<uint64_t>(ref)] += move;
  for (const PatchOp& op : change.operations) {
    const int32_t target = refs[static_cast<uint64_t>(op.input_ref)];
    const uint64_t index = operation_index(target);
    if (index == operations.size || operations[index].input_ref != target) {
      operations.insert(index, copy_operation(op, ref_map));
      continue;
    }
    PatchOp& held = operations[index];
    const PatchOp added = copy_operation(op, ref_map);
    edit.changed_ops.push_back(target);
    squash_fields(&held, added);
    if (added.xattrs_to_set.size != 0) {
      SquashedXAttrs map(memory.get());
      map.array.reserve(held.xattrs_to_set.size + added.xattrs_to_set.size);
      map.array.append(held.xattrs_to_set);
      for (const auto& [name, xattr] : added.xattrs_to_set) {
        if (PatchOp::SetXAttr* earlier = map.get(name)) {
          earlier->after = xattr.after;
          // Back to its value before (only on a removed node): unchanged.
          if (earlier->is_noop()) map.remove(name);
        } else {
          map.set(name, xattr);
        }
      }
      held.xattrs_to_set = map.array.get();
    }
    for (const SquashedEntry& entry : added.entries_to_set) {
      Array<SquashedEntry>& entries = held.entries_to_set;
      if (target == removed_folder && entry.first == removed_name) {
        // Room is kept: a power of two or more, as before.
        const uint64_t at = change_index(entries, entry.first);
        std::memmove(static_cast<void*>(entries.data + at), entries.data + at + 1,
                     (entries.size - at - 1) * sizeof(SquashedEntry));
        --entries.size;
        continue;
      }
      if (entries.size == 0 || std::has_single_bit(entries.size)) {
        // Full (see copy_operation): twice the room.
        Array<SquashedEntry> grown = memory->alloc_array<SquashedEntry>(entries.size == 0 ? 1 : 2 * entries.size);
        if (entries.size != 0) std::memcpy(static_cast<void*>(grown.data), entries.data, entries.size * sizeof(SquashedEntry));
        grown.size = entries.size;
        entries = grown;
      }
      const uint64_t at = change_index(entries, entry.first);
      edit.inserted_entries.push_back({target, entry.first});
      std::memmove(static_cast<void*>(entries.data + at + 1), entries.data + at, (entries.size - at) * sizeof(SquashedEntry));
      entries.data[at] = entry;
      ++entries.size;
    }
  }
  // A removed node the patch leaves unchanged is no input of the merger's
  // result either.
  if (removed != -1) {
    // Entries taken out and inputs renumbered: the next record is packed
    // whole.
    record = nullptr;
    const PatchOp* left = operation_on(removed);
    if (left == nullptr || left->is_noop()) drop_input(removed);
  }
  packed_bound += patch_packed_size_bound(change);
  return true;
}

bool LocalPatchSquash::made_new(const PatchOp& held, ConstArray<char> name, int32_t node) const {
  const uint64_t index = change_index(held.entries_to_set, name);
  if (index == held.entries_to_set.size || !(held.entries_to_set[index].first == name)) return false;
  const PatchOp::SetEntry& made = held.entries_to_set[index].second;
  const PatchInput& input = inputs[static_cast<uint64_t>(node)];
  return made.before == 0 && made.after == node && PatchInput::type(input) == PatchInput::UNLINKED &&
         input.unlinked_object_id == nullptr;
}

bool LocalPatchSquash::named_only_by(int32_t node, int32_t folder, ConstArray<char> name) const {
  for (const PatchInput& input : inputs) {
    if (PatchInput::type(input) == PatchInput::ENTRY && input.parent_ref == node) return false;
  }
  for (const PatchOp& op : operations) {
    for (const auto& [entry_name, entry] : op.entries_to_set) {
      if ((entry.before == node || entry.after == node) && !(op.input_ref == folder && entry_name == name)) {
        return false;
      }
    }
  }
  return true;
}

void LocalPatchSquash::drop_input(int32_t node) {
  if (operation_on(node) != nullptr) operations.erase(operation_index(node));
  inputs.erase(static_cast<uint64_t>(node));
  appearances.erase(appearances.begin() + node);
  auto renumber = [node](int& ref) {
    if (ref > node) --ref;
  };
  for (PatchInput& input : inputs) {
    if (PatchInput::type(input) == PatchInput::ENTRY) renumber(input.parent_ref);
  }
  for (PatchOp& op : operations) {
    renumber(op.input_ref);
    for (auto& [entry_name, entry] : op.entries_to_set) {
      renumber(entry.before);
      renumber(entry.after);
    }
  }
  // Unique before, unique after: only the numbers moved.
  index_entries();
}

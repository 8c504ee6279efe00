#include "abstract/types/patch_packed.h"

#include <cstring>

#include "abstract/types/object.h"
#include "abstract/types/patch_parents.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_validator.h"

namespace {

constexpr uint64_t INPUT_TABLE_ALIGNMENT = 4;
constexpr uint64_t OP_TABLE_ALIGNMENT = 8;
constexpr uint64_t PATCH_TABLE_ALIGNMENT = 4;
constexpr uint64_t PATCH_ID_ALIGNMENT = 4;
constexpr uint64_t BLOB_ALIGNMENT = 8;

bool in_range(int64_t value, int64_t low, uint64_t end) { return value >= low && uint64_t(value) < end; }

uint8_t input_kind(const PatchPackedInput& input) { return input.type_byte & PatchInput::TYPE_MASK; }
uint8_t input_node_type(const PatchPackedInput& input) { return input.type_byte & PatchInput::NODE_TYPE_MASK; }

bool is_tree_or_file(uint8_t node_type) {
  return node_type == Object::TYPE_TREE_NODE || node_type == Object::TYPE_FILE_NODE;
}

bool check_inputs(const PatchPacked* patch, ConstArray<unsigned char> buffer) {
  if (!check_bounds_array(buffer, patch->inputs)) return false;
  const uint64_t count = patch->inputs.size;
  if (count < 2) return false;
  if (input_kind(patch->inputs[0]) != PatchInput::NONE || input_kind(patch->inputs[1]) != PatchInput::ROOT) {
    return false;
  }
  for (uint64_t i = 2; i < count; ++i) {
    const PatchPackedInput& input = patch->inputs[i];
    if (!is_tree_or_file(input_node_type(input))) return false;
    switch (input_kind(input)) {
      case PatchInput::ENTRY:
        if (!in_range(input.parent_ref, 1, count) || !check_bounds_array(buffer, input.entry_name)) return false;
        break;
      case PatchInput::UNLINKED:
        if (!input.unlinked_object_id.is_null()) {
          const ObjectIdV1* id = input.unlinked_object_id.get();
          if (!check_bounds_fixed(buffer, id)) return false;
          if (ObjectIdV1::equal(*id, OBJECT_NONE)) return false;
        }
        break;
      default:
        return false;
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    const PatchPackedInput& input = patch->inputs[i];
    switch (input_kind(input)) {
      case PatchInput::ENTRY:
        if (!check_bounds_array(buffer, input.entry_name) || !in_range(input.parent_ref, 0, count)) return false;
        break;
      case PatchInput::NONE:
      case PatchInput::ROOT:
      case PatchInput::UNLINKED:
        break;
      default:
        return false;
    }
  }
  // Walking up from an input must end; a hex patch from a user must not
  // send that walk round in circles.
  auto is_entry = [&](uint64_t i) { return input_kind(patch->inputs[i]) == PatchInput::ENTRY; };
  auto parent_of = [&](uint64_t i) { return patch->inputs[i].parent_ref; };
  return entry_parents_are_acyclic(count, is_entry, parent_of);
}

bool check_blob(ConstArray<unsigned char> buffer, const RelPointer<BlobId>& pointer) {
  if (pointer.is_null()) return true;
  const BlobId* blob = pointer.get();
  return check_bounds_fixed(buffer, blob) && !BlobId::equal(*blob, BLOB_NONE);
}

bool check_operation(const PatchPacked* patch, const PatchPackedOp& op, ConstArray<unsigned char> buffer) {
  const uint64_t count = patch->inputs.size;
  if (!in_range(op.input_ref, 1, count)) return false;
  const PatchPackedInput& input = patch->inputs[op.input_ref];
  if ((op.flags & PatchPackedOp::FLAG_EXECUTABLE_SET) && (op.flags & PatchPackedOp::FLAG_EXECUTABLE_CLEARED)) {
    return false;
  }
  if (op.flags & PatchPackedOp::FLAG_XATTRS) {
    if (op.xattrs.size == 0 || !check_bounds_array(buffer, op.xattrs)) return false;
    for (const PatchPackedOp::SetXAttr& xattr : op.xattrs) {
      if (xattr.name.size == 0 || !check_bounds_array(buffer, xattr.name)) return false;
      if (!check_bounds_array(buffer, xattr.before) || !check_bounds_array(buffer, xattr.after)) return false;
    }
  } else if (op.xattrs.size != 0) {
    return false;
  }
  if (op.flags & PatchPackedOp::FLAG_ENTRIES) {
    if (input_kind(input) != PatchInput::ROOT && input_node_type(input) != Object::TYPE_TREE_NODE) return false;
    if (op.entries.size == 0 || !check_bounds_array(buffer, op.entries)) return false;
    for (const PatchPackedOp::SetEntry& entry : op.entries) {
      if (entry.name.size == 0 || !check_bounds_array(buffer, entry.name)) return false;
      if (!in_range(entry.before, 0, count) || !in_range(entry.after, 0, count)) return false;
    }
  }
  if (op.flags & PatchPackedOp::FLAG_BLOB) {
    if (input_node_type(input) != Object::TYPE_FILE_NODE) return false;
    if (!check_blob(buffer, op.blob.before) || !check_blob(buffer, op.blob.after)) return false;
  }
  return true;
}

template <typename T>
T* at(PatchPacked* patch, uint64_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(patch) + offset);
}
uint64_t offset_of(const PatchPacked* patch, const void* p) {
  return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(patch));
}

uint8_t op_flags(const PatchOp& op) {
  uint8_t flags = 0;
  if (!op.executable.is_noop()) {
    flags |= op.executable.after ? PatchPackedOp::FLAG_EXECUTABLE_SET : PatchPackedOp::FLAG_EXECUTABLE_CLEARED;
  }
  if (!op.time_created.is_noop()) flags |= PatchPackedOp::FLAG_TIME;
  if (op.xattrs_to_set.size) flags |= PatchPackedOp::FLAG_XATTRS;
  if (op.entries_to_set.size) flags |= PatchPackedOp::FLAG_ENTRIES;
  if (!op.blob.is_noop()) flags |= PatchPackedOp::FLAG_BLOB;
  return flags;
}

}  // namespace

int PatchPacked::ino_to_input_ref(const PatchPacked* patch, unsigned long long ino) {
  for (uint32_t i = 0; i < patch->inputs.size; ++i) {
    if (patch->inputs[i].ino == ino) return static_cast<int>(i);
  }
  return 0;
}

bool PatchPacked::is_valid(const PatchPacked* patch, ConstArray<unsigned char> buffer) {
  if (!check_bounds_fixed(buffer, patch) || !check_bounds_dynamic(buffer, patch)) return false;
  if (!check_inputs(patch, buffer)) return false;
  if (!check_bounds_array(buffer, patch->operations)) return false;
  for (const PatchPackedOp& op : patch->operations) {
    if (!check_operation(patch, op, buffer)) return false;
  }
  // Nor may the operations leave a folder inside itself.
  auto parent_before = [&](uint64_t i) {
    return input_kind(patch->inputs[i]) == PatchInput::ENTRY ? patch->inputs[i].parent_ref : 0;
  };
  auto for_each_entry = [&](auto visit) {
    for (const PatchPackedOp& op : patch->operations) {
      if ((op.flags & PatchPackedOp::FLAG_ENTRIES) == 0) continue;
      for (const PatchPackedOp::SetEntry& entry : op.entries) visit(op.input_ref, entry.before, entry.after);
    }
  };
  return input_on_parent_cycle_after_operations(patch->inputs.size, parent_before, for_each_entry) == 0;
}

namespace {

// Room for every append of pack_into: each part with its size and the
// most padding its alignment may need.
uint64_t packed_size_bound(const Patch& unpacked) {
  constexpr uint64_t PAD = 8;
  uint64_t bound = PatchPacked::FIXED_SIZE + unpacked.inputs.size * sizeof(PatchPackedInput) + PAD;
  for (const PatchInput& input : unpacked.inputs) bound += input.entry_name.size + sizeof(ObjectIdV1) + 2 * PAD;
  bound += unpacked.operations.size * sizeof(PatchPackedOp) + PAD;
  for (const PatchOp& op : unpacked.operations) {
    bound += op.xattrs_to_set.size * sizeof(PatchPackedOp::SetXAttr) + PAD;
    for (const auto& [name, change] : op.xattrs_to_set) {
      bound += name.size + change.before.size + change.after.size + 3 * PAD;
    }
    bound += op.entries_to_set.size * sizeof(PatchPackedOp::SetEntry) + PAD;
    for (const auto& [name, change] : op.entries_to_set) bound += name.size + PAD;
    bound += 2 * (sizeof(BlobId) + PAD);
  }
  return Allocator::align_8(bound + PAD);
}

// Builds the record by appends that grow it in place (alloc_into).
PatchPacked* pack_into(Allocator* allocator, const Patch& unpacked) {
  auto* patch = static_cast<PatchPacked*>(allocator->alloc(PatchPacked::FIXED_SIZE));
  std::memset(patch, 0, PatchPacked::FIXED_SIZE);
  PatchPacked::set_header(patch, PatchPacked::FIXED_SIZE, true);

  const uint64_t input_count = unpacked.inputs.size;
  void* table = alloc_into(allocator, &patch, input_count * sizeof(PatchPackedInput), INPUT_TABLE_ALIGNMENT);
  std::memset(table, 0, input_count * sizeof(PatchPackedInput));
  const uint64_t inputs_offset = offset_of(patch, table);
  patch->inputs.set(ConstArray<PatchPackedInput>(input_count, at<PatchPackedInput>(patch, inputs_offset)));
  auto input_at = [&](uint64_t i) { return at<PatchPackedInput>(patch, inputs_offset) + i; };
  for (uint64_t i = 0; i < input_count; ++i) {
    const PatchInput& source = unpacked.inputs[i];
    input_at(i)->type_byte = source.type_byte;
    input_at(i)->ino = source.ino;
    if (PatchInput::type(source) == PatchInput::ENTRY) {
      Array<char> name = copy_array_into(allocator, &patch, source.entry_name, 1);
      input_at(i)->entry_name.set(name);
      input_at(i)->parent_ref = source.parent_ref;
    } else if (PatchInput::type(source) == PatchInput::UNLINKED && source.unlinked_object_id) {
      void* id = copy_into(allocator, &patch, source.unlinked_object_id, sizeof(ObjectIdV1), PATCH_ID_ALIGNMENT);
      input_at(i)->unlinked_object_id.set(static_cast<ObjectIdV1*>(id));
    }
  }

  const uint64_t op_count = unpacked.operations.size;
  table = alloc_into(allocator, &patch, op_count * sizeof(PatchPackedOp), OP_TABLE_ALIGNMENT);
  if (op_count) {
    std::memset(table, 0, op_count * sizeof(PatchPackedOp));
    const uint64_t ops_offset = offset_of(patch, table);
    patch->operations.set(ConstArray<PatchPackedOp>(op_count, at<PatchPackedOp>(patch, ops_offset)));
    auto op_at = [&](uint64_t i) { return at<PatchPackedOp>(patch, ops_offset) + i; };
    for (uint64_t i = 0; i < op_count; ++i) {
      const PatchOp& source = unpacked.operations[i];
      op_at(i)->flags = op_flags(source);
      op_at(i)->input_ref = source.input_ref;
      if (op_at(i)->flags & PatchPackedOp::FLAG_TIME) {
        op_at(i)->time_before = source.time_created.before;
        op_at(i)->time_after = source.time_created.after;
      }
      if (source.xattrs_to_set.size) {
        const uint64_t count = source.xattrs_to_set.size;
        void* xattrs = alloc_into(allocator, &patch, count * sizeof(PatchPackedOp::SetXAttr), PATCH_TABLE_ALIGNMENT);
        std::memset(xattrs, 0, count * sizeof(PatchPackedOp::SetXAttr));
        const uint64_t xattrs_offset = offset_of(patch, xattrs);
        auto xattr_at = [&](uint64_t k) { return at<PatchPackedOp::SetXAttr>(patch, xattrs_offset) + k; };
        op_at(i)->xattrs.set(ConstArray<PatchPackedOp::SetXAttr>(count, xattr_at(0)));
        for (uint64_t k = 0; k < count; ++k) {
          const auto& [name, change] = source.xattrs_to_set[k];
          Array<char> name_copy = copy_array_into(allocator, &patch, name, 4);
          xattr_at(k)->name.set(name_copy);
          Array<unsigned char> before = copy_array_into(allocator, &patch, change.before, 1);
          xattr_at(k)->before.set(before);
          Array<unsigned char> after = copy_array_into(allocator, &patch, change.after, 4);
          xattr_at(k)->after.set(after);
        }
      }
      if (source.entries_to_set.size) {
        const uint64_t count = source.entries_to_set.size;
        void* entries = alloc_into(allocator, &patch, count * sizeof(PatchPackedOp::SetEntry), PATCH_TABLE_ALIGNMENT);
        std::memset(entries, 0, count * sizeof(PatchPackedOp::SetEntry));
        const uint64_t entries_offset = offset_of(patch, entries);
        auto entry_at = [&](uint64_t k) { return at<PatchPackedOp::SetEntry>(patch, entries_offset) + k; };
        op_at(i)->entries.set(ConstArray<PatchPackedOp::SetEntry>(count, entry_at(0)));
        for (uint64_t k = 0; k < count; ++k) {
          const auto& [name, change] = source.entries_to_set[k];
          Array<char> name_copy = copy_array_into(allocator, &patch, name, 1);
          entry_at(k)->name.set(name_copy);
          entry_at(k)->before = change.before;
          entry_at(k)->after = change.after;
        }
      }
      if (op_at(i)->flags & PatchPackedOp::FLAG_BLOB) {
        if (!BlobId::equal(*source.blob.before, BLOB_NONE)) {
          void* blob = copy_into(allocator, &patch, source.blob.before, sizeof(BlobId), BLOB_ALIGNMENT);
          op_at(i)->blob.before.set(static_cast<BlobId*>(blob));
        }
        if (!BlobId::equal(*source.blob.after, BLOB_NONE)) {
          void* blob = copy_into(allocator, &patch, source.blob.after, sizeof(BlobId), BLOB_ALIGNMENT);
          op_at(i)->blob.after.set(static_cast<BlobId*>(blob));
        }
      }
    }
  }
  return patch;
}

// The packer's own check: a valid patch packs into a valid record.
void assert_packed_valid(const PatchPacked* patch) {
  VEMRAFS_ASSERT_MSG(
      PatchPacked::is_valid(patch, {PatchPacked::size_of(patch), reinterpret_cast<const uint8_t*>(patch)}),
      "PatchPacked::is_valid(patch, { PatchPacked::size_of(patch), reinterpret_cast<const uint8_t*>(patch) })");
}

// Every append grows the record: grown on the heap, each would copy all
// of it (a local patch of many changes is megabytes). Packed into one
// block large enough for all of them, the record never moves.
PatchPacked* pack_in_one_block(Allocator* allocator, const Patch& unpacked) {
  const uint64_t bound = packed_size_bound(unpacked);
  void* block = allocator->alloc(bound);
  Allocator room(block, bound);
  PatchPacked* patch = pack_into(&room, unpacked);
  const auto* start = static_cast<const uint8_t*>(block);
  const auto* record = reinterpret_cast<const uint8_t*>(patch);
  if (record >= start && record + PatchPacked::size_of(patch) <= start + bound) return patch;
  // The bound fell short after all: the record lies in room's heap blocks,
  // which die with room.
  void* copy = allocator->alloc(PatchPacked::size_of(patch));
  std::memcpy(copy, patch, PatchPacked::size_of(patch));
  return static_cast<PatchPacked*>(copy);
}

}  // namespace

PatchPacked* patch_pack(Allocator* allocator, const Patch& unpacked) {
  PatchPacked* packed = nullptr;
  const bool valid = patch_pack_if_valid(allocator, unpacked, &packed);
  VEMRAFS_ASSERT_MSG(valid, "Patch::is_valid(unpacked)");
  return packed;
}

bool patch_pack_if_valid(Allocator* allocator, const Patch& unpacked, PatchPacked** out) {
  if (!Patch::is_valid(unpacked)) return false;
  *out = pack_in_one_block(allocator, unpacked);
  assert_packed_valid(*out);
  return true;
}

PatchPacked* patch_pack_shown_valid(Allocator* allocator, const Patch& unpacked) {
#ifndef NDEBUG
  VEMRAFS_ASSERT_MSG(Patch::is_valid(unpacked), "Patch::is_valid(unpacked)");
#endif
  PatchPacked* packed = pack_in_one_block(allocator, unpacked);
#ifndef NDEBUG
  assert_packed_valid(packed);
#endif
  return packed;
}

Patch patch_unpack(Allocator* allocator, const PatchPacked* packed) {
  const uint64_t input_count = packed->inputs.size;
  auto* inputs = static_cast<PatchInput*>(allocator->alloc_zeroed(input_count * sizeof(PatchInput)));
  for (uint64_t i = 0; i < input_count; ++i) {
    const PatchPackedInput& source = packed->inputs[i];
    PatchInput& input = inputs[i];
    input.type_byte = source.type_byte;
    input.ino = source.ino;
    if (PatchInput::type(input) == PatchInput::ENTRY) {
      VEMRAFS_ASSERT_MSG(source.parent_ref != 0, "input_src.parent_ref != 0");
      input.parent_ref = source.parent_ref;
      input.entry_name = source.entry_name.get();
    } else if (PatchInput::type(input) == PatchInput::UNLINKED) {
      input.unlinked_object_id = source.unlinked_object_id.get();
    }
  }

  const uint64_t op_count = packed->operations.size;
  auto* operations = static_cast<PatchOp*>(allocator->alloc_zeroed(op_count * sizeof(PatchOp)));
  for (uint64_t i = 0; i < op_count; ++i) {
    const PatchPackedOp& source = packed->operations[i];
    PatchOp& op = operations[i];
    op.input_ref = source.input_ref;
    op.blob = {&BLOB_NONE, &BLOB_NONE};
    if (source.flags & PatchPackedOp::FLAG_EXECUTABLE_SET) {
      op.executable = {false, true};
    } else if (source.flags & PatchPackedOp::FLAG_EXECUTABLE_CLEARED) {
      op.executable = {true, false};
    }
    if (source.flags & PatchPackedOp::FLAG_TIME) op.time_created = {source.time_before, source.time_after};
    if (source.flags & PatchPackedOp::FLAG_BLOB) op.blob = {&source.blob.read_before(), &source.blob.read_after()};
    if (source.flags & PatchPackedOp::FLAG_XATTRS) {
      auto xattrs = allocator->alloc_array<Pair<ConstArray<char>, PatchOp::SetXAttr>>(source.xattrs.size);
      for (uint64_t k = 0; k < xattrs.size; ++k) {
        const PatchPackedOp::SetXAttr& x = source.xattrs[k];
        xattrs[k] = {x.name.get(), {x.before.to_bytes(), x.after.to_bytes()}};
      }
      op.xattrs_to_set = xattrs;
    }
    if (source.flags & PatchPackedOp::FLAG_ENTRIES) {
      auto entries = allocator->alloc_array<Pair<ConstArray<char>, PatchOp::SetEntry>>(source.entries.size);
      for (uint64_t k = 0; k < entries.size; ++k) {
        const PatchPackedOp::SetEntry& e = source.entries[k];
        entries[k] = {e.name.get(), {e.before, e.after}};
      }
      op.entries_to_set = entries;
    }
  }
  return {{input_count, inputs}, {op_count, operations}};
}

#include "abstract/types/patch_packed.h"

#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_parents.h"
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

// Each part with its size and the most padding its alignment may need; a
// sum over the inputs and operations plus a few constants, so that the
// bounds of two patches add up to a bound of their squash.
uint64_t patch_packed_size_bound(const Patch& unpacked) {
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

namespace {

// The record being packed, in a block that patch_packed_size_bound made large
// enough: appends with the alignment and zeroed padding of alloc_into,
// without the allocator's bookkeeping on each of the many small names.
class PackedAppender {
 public:
  PackedAppender(uint8_t* block, uint64_t room) : bytes(block), room(room) {}

  // n bytes at alignment, not cleared; null (and nothing appended) for 0.
  void* alloc(uint64_t n, uint64_t alignment) {
    if (n == 0) return nullptr;
    const uint64_t start = (size + alignment - 1) / alignment * alignment;
    VEMRAFS_ASSERT_MSG(start + n <= room, "start + n <= patch_packed_size_bound(unpacked)");
    for (uint64_t at = size; at < start; ++at) bytes[at] = 0;
    size = start + n;
    return bytes + start;
  }
  void* alloc_zeroed(uint64_t n, uint64_t alignment) {
    void* target = alloc(n, alignment);
    if (target) std::memset(target, 0, n);
    return target;
  }
  // A zeroed table of count elements; {0, null} for none.
  template <typename T>
  Array<T> table(uint64_t count, uint64_t alignment) {
    return {count, static_cast<T*>(alloc_zeroed(count * sizeof(T), alignment))};
  }
  void* copy(const void* source, uint64_t n, uint64_t alignment) {
    void* target = alloc(n, alignment);
    if (target) std::memcpy(target, source, n);
    return target;
  }
  // An empty source gives {0, null}, so the RelArray set from it is {0, 0}.
  template <typename T>
  ConstArray<T> copy_array(ConstArray<T> source, uint64_t alignment) {
    auto* target = static_cast<const T*>(copy(source.data, source.size * sizeof(T), alignment));
    return {target ? source.size : 0, target};
  }
  uint64_t packed_size() const { return size; }

 private:
  uint8_t* bytes;
  uint64_t room;
  uint64_t size = 0;
};

// Packs into the block, at its start.
PatchPacked* pack_into(uint8_t* block, uint64_t room, const Patch& unpacked) {
  PackedAppender out(block, room);
  auto* patch = static_cast<PatchPacked*>(out.alloc_zeroed(PatchPacked::FIXED_SIZE, 1));

  const uint64_t input_count = unpacked.inputs.size;
  Array<PatchPackedInput> inputs = out.table<PatchPackedInput>(input_count, INPUT_TABLE_ALIGNMENT);
  patch->inputs.set(inputs);
  for (uint64_t i = 0; i < input_count; ++i) {
    const PatchInput& source = unpacked.inputs[i];
    PatchPackedInput& input = inputs[i];
    input.type_byte = source.type_byte;
    input.ino = source.ino;
    if (PatchInput::type(source) == PatchInput::ENTRY) {
      input.entry_name.set(out.copy_array(source.entry_name, 1));
      input.parent_ref = source.parent_ref;
    } else if (PatchInput::type(source) == PatchInput::UNLINKED && source.unlinked_object_id) {
      void* id = out.copy(source.unlinked_object_id, sizeof(ObjectIdV1), PATCH_ID_ALIGNMENT);
      input.unlinked_object_id.set(static_cast<ObjectIdV1*>(id));
    }
  }

  const uint64_t op_count = unpacked.operations.size;
  Array<PatchPackedOp> ops = out.table<PatchPackedOp>(op_count, OP_TABLE_ALIGNMENT);
  if (op_count) patch->operations.set(ops);
  for (uint64_t i = 0; i < op_count; ++i) {
    const PatchOp& source = unpacked.operations[i];
    PatchPackedOp& op = ops[i];
    op.flags = op_flags(source);
    op.input_ref = source.input_ref;
    if (op.flags & PatchPackedOp::FLAG_TIME) {
      op.time_before = source.time_created.before;
      op.time_after = source.time_created.after;
    }
    if (source.xattrs_to_set.size) {
      auto xattrs = out.table<PatchPackedOp::SetXAttr>(source.xattrs_to_set.size, PATCH_TABLE_ALIGNMENT);
      op.xattrs.set(xattrs);
      for (uint64_t k = 0; k < xattrs.size; ++k) {
        const auto& [name, change] = source.xattrs_to_set[k];
        xattrs[k].name.set(out.copy_array(name, 4));
        xattrs[k].before.set(out.copy_array(change.before, 1));
        xattrs[k].after.set(out.copy_array(change.after, 4));
      }
    }
    if (source.entries_to_set.size) {
      auto entries = out.table<PatchPackedOp::SetEntry>(source.entries_to_set.size, PATCH_TABLE_ALIGNMENT);
      op.entries.set(entries);
      for (uint64_t k = 0; k < entries.size; ++k) {
        const auto& [name, change] = source.entries_to_set[k];
        entries[k].name.set(out.copy_array(name, 1));
        entries[k].before = change.before;
        entries[k].after = change.after;
      }
    }
    if (op.flags & PatchPackedOp::FLAG_BLOB) {
      if (!BlobId::equal(*source.blob.before, BLOB_NONE)) {
        op.blob.before.set(static_cast<BlobId*>(out.copy(source.blob.before, sizeof(BlobId), BLOB_ALIGNMENT)));
      }
      if (!BlobId::equal(*source.blob.after, BLOB_NONE)) {
        op.blob.after.set(static_cast<BlobId*>(out.copy(source.blob.after, sizeof(BlobId), BLOB_ALIGNMENT)));
      }
    }
  }
  PatchPacked::set_header(patch, static_cast<uint32_t>(out.packed_size()), true);
  return patch;
}

// The stored record's check of a record just packed.
bool packed_record_valid(const PatchPacked* patch) {
  return PatchPacked::is_valid(patch, {PatchPacked::size_of(patch), reinterpret_cast<const uint8_t*>(patch)});
}

// Packed into one block large enough for every append, the record never
// moves (grown on the heap, each append would copy all of it, and a local
// patch of many changes is megabytes).
PatchPacked* pack_in_one_block(Allocator* allocator, const Patch& unpacked, uint64_t bound) {
  return pack_into(static_cast<uint8_t*>(allocator->alloc(bound)), bound, unpacked);
}

}  // namespace

PatchPacked* patch_pack(Allocator* allocator, const Patch& unpacked) {
  PatchPacked* packed = nullptr;
  const bool valid = patch_pack_if_valid(allocator, unpacked, &packed);
  VEMRAFS_ASSERT_MSG(valid, "patch_pack_if_valid(allocator, unpacked, &packed)");
  return packed;
}

bool patch_pack_if_valid(Allocator* allocator, const Patch& unpacked, PatchPacked** out) {
  if (!Patch::is_valid(unpacked)) return false;
  PatchPacked* packed = pack_in_one_block(allocator, unpacked, patch_packed_size_bound(unpacked));
  // The record's check also holds each input to its type (no entries set
  // in a file): a squash of two patches each sound alone can fail only it.
  if (!packed_record_valid(packed)) return false;
  *out = packed;
  return true;
}

PatchPacked* patch_pack_shown_valid(Allocator* allocator, const Patch& unpacked, uint64_t bound) {
#ifndef NDEBUG
  VEMRAFS_ASSERT_MSG(Patch::is_valid(unpacked), "Patch::is_valid(unpacked)");
  VEMRAFS_ASSERT_MSG(bound >= patch_packed_size_bound(unpacked), "bound >= patch_packed_size_bound(unpacked)");
#endif
  PatchPacked* packed = pack_in_one_block(allocator, unpacked, bound);
#ifndef NDEBUG
  VEMRAFS_ASSERT_MSG(packed_record_valid(packed), "packed_record_valid(packed)");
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

#include "abstract/types/patch_packed.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
  // Where the next append would start before its padding, and after.
  const uint8_t* end() const { return bytes + size; }
  const uint8_t* aligned_end(uint64_t alignment) const { return bytes + (size + alignment - 1) / alignment * alignment; }

 private:
  uint8_t* bytes;
  uint64_t room;
  uint64_t size = 0;
};

void pack_input(PackedAppender& out, const PatchInput& source, PatchPackedInput& input) {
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

// The operation's fixed fields; op is zeroed.
void pack_op_fields(const PatchOp& source, PatchPackedOp& op) {
  op.flags = op_flags(source);
  op.input_ref = source.input_ref;
  if (op.flags & PatchPackedOp::FLAG_TIME) {
    op.time_before = source.time_created.before;
    op.time_after = source.time_created.after;
  }
}

void pack_op_xattrs(PackedAppender& out, const PatchOp& source, PatchPackedOp& op) {
  if (source.xattrs_to_set.size == 0) return;
  auto xattrs = out.table<PatchPackedOp::SetXAttr>(source.xattrs_to_set.size, PATCH_TABLE_ALIGNMENT);
  op.xattrs.set(xattrs);
  for (uint64_t k = 0; k < xattrs.size; ++k) {
    const auto& [name, change] = source.xattrs_to_set[k];
    xattrs[k].name.set(out.copy_array(name, 4));
    xattrs[k].before.set(out.copy_array(change.before, 1));
    xattrs[k].after.set(out.copy_array(change.after, 4));
  }
}

void pack_op_entries(PackedAppender& out, const PatchOp& source, PatchPackedOp& op) {
  if (source.entries_to_set.size == 0) return;
  auto entries = out.table<PatchPackedOp::SetEntry>(source.entries_to_set.size, PATCH_TABLE_ALIGNMENT);
  op.entries.set(entries);
  for (uint64_t k = 0; k < entries.size; ++k) {
    const auto& [name, change] = source.entries_to_set[k];
    entries[k].name.set(out.copy_array(name, 1));
    entries[k].before = change.before;
    entries[k].after = change.after;
  }
}

void pack_op_blob(PackedAppender& out, const PatchOp& source, PatchPackedOp& op) {
  if ((op.flags & PatchPackedOp::FLAG_BLOB) == 0) return;
  if (!BlobId::equal(*source.blob.before, BLOB_NONE)) {
    op.blob.before.set(static_cast<BlobId*>(out.copy(source.blob.before, sizeof(BlobId), BLOB_ALIGNMENT)));
  }
  if (!BlobId::equal(*source.blob.after, BLOB_NONE)) {
    op.blob.after.set(static_cast<BlobId*>(out.copy(source.blob.after, sizeof(BlobId), BLOB_ALIGNMENT)));
  }
}

// Packs into the block, at its start.
PatchPacked* pack_into(uint8_t* block, uint64_t room, const Patch& unpacked) {
  PackedAppender out(block, room);
  auto* patch = static_cast<PatchPacked*>(out.alloc_zeroed(PatchPacked::FIXED_SIZE, 1));

  const uint64_t input_count = unpacked.inputs.size;
  Array<PatchPackedInput> inputs = out.table<PatchPackedInput>(input_count, INPUT_TABLE_ALIGNMENT);
  patch->inputs.set(inputs);
  for (uint64_t i = 0; i < input_count; ++i) pack_input(out, unpacked.inputs[i], inputs[i]);

  const uint64_t op_count = unpacked.operations.size;
  Array<PatchPackedOp> ops = out.table<PatchPackedOp>(op_count, OP_TABLE_ALIGNMENT);
  if (op_count) patch->operations.set(ops);
  for (uint64_t i = 0; i < op_count; ++i) {
    const PatchOp& source = unpacked.operations[i];
    PatchPackedOp& op = ops[i];
    pack_op_fields(source, op);
    pack_op_xattrs(out, source, op);
    pack_op_entries(out, source, op);
    pack_op_blob(out, source, op);
  }
  PatchPacked::set_header(patch, static_cast<uint32_t>(out.packed_size()), true);
  return patch;
}

template <typename T>
const uint8_t* bytes_of(const T* pointer) {
  return reinterpret_cast<const uint8_t*>(pointer);
}

// b - a for addresses in different blocks.
intptr_t distance(const void* a, const void* b) {
  return static_cast<intptr_t>(reinterpret_cast<uintptr_t>(b) - reinterpret_cast<uintptr_t>(a));
}

template <typename T>
T* moved(const T* pointer, intptr_t by) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(pointer) + static_cast<uintptr_t>(by));
}

// The position of name among entries sorted by name (its lower bound).
uint64_t entry_index(ConstArray<Pair<ConstArray<char>, PatchOp::SetEntry>> entries, ConstArray<char> name) {
  const auto* found = std::lower_bound(entries.begin(), entries.end(), name, [](const auto& entry, ConstArray<char> key) {
    return StringCompare{}(entry.first, key);
  });
  return static_cast<uint64_t>(found - entries.begin());
}

// Copies parts of an earlier record into the one being packed. Each part
// goes where the packer would place it: at the next position its first
// (and most aligned) element allows, so the whole part moves by a multiple
// of every alignment inside it and keeps its paddings, and its own
// references stay right. Parts that follow each other with nothing
// appended between and the same move are copied as one run.
class PartCopier {
 public:
  explicit PartCopier(PackedAppender& out) : out(out) {}
  ~PartCopier() { flush(); }

  // Places [start, end) of the earlier record; gives how far it moved.
  intptr_t copy(const uint8_t* start, const uint8_t* end, uint64_t alignment) {
    if (end <= start) return 0;
    const uint8_t* appended_to = out.end();
    auto* target = static_cast<uint8_t*>(out.alloc(static_cast<uint64_t>(end - start), alignment));
    const intptr_t moved = distance(start, target);
    // The gap the padding left must have been padding (zero) in the
    // earlier record too, for the run to take it along.
    const bool joins = run_size != 0 && appended_to == run_target + run_size && moved == distance(run_source, run_target) &&
                       std::all_of(run_source + run_size, start, [](uint8_t byte) { return byte == 0; });
    if (!joins) {
      flush();
      run_source = start;
      run_target = target;
    }
    run_size = static_cast<uint64_t>(end - run_source);
    return moved;
  }
  void flush() {
    if (run_size != 0) std::memcpy(run_target, run_source, run_size);
    run_size = 0;
  }

 private:
  PackedAppender& out;
  const uint8_t* run_source = nullptr;
  uint8_t* run_target = nullptr;
  uint64_t run_size = 0;
};

// The end of the last non-empty of the arrays, or null.
template <typename... Arrays>
const uint8_t* end_of_last(const Arrays&... arrays) {
  const uint8_t* end = nullptr;
  ((end = arrays.size != 0 ? bytes_of(arrays.data.get() + arrays.size) : end), ...);
  return end;
}

const uint8_t* xattrs_end(const PatchPackedOp& op) {
  const PatchPackedOp::SetXAttr& last = op.xattrs.back();
  return std::max(end_of_last(last.name, last.before, last.after), bytes_of(op.xattrs.end()));
}

const uint8_t* entries_end(const PatchPackedOp& op) {
  return std::max(end_of_last(op.entries.back().name), bytes_of(op.entries.end()));
}

// Where the parts an operation placed begin (null: none), and the
// alignment of the first; the packer places them in this order.
const uint8_t* op_parts_start(const PatchPackedOp& op, uint64_t* alignment) {
  *alignment = PATCH_TABLE_ALIGNMENT;
  if (op.xattrs.size != 0) return bytes_of(op.xattrs.data.get());
  if (op.entries.size != 0) return bytes_of(op.entries.data.get());
  *alignment = BLOB_ALIGNMENT;
  return bytes_of(op.blob.before.is_null() ? op.blob.after.get() : op.blob.before.get());
}

const uint8_t* op_parts_end(const PatchPackedOp& op) {
  if (!op.blob.after.is_null()) return bytes_of(op.blob.after.get() + 1);
  if (!op.blob.before.is_null()) return bytes_of(op.blob.before.get() + 1);
  if (op.entries.size != 0) return entries_end(op);
  if (op.xattrs.size != 0) return xattrs_end(op);
  return nullptr;
}

template <typename T>
void move_reference(RelPointer<T>& reference, int32_t by) {
  if (!reference.is_null()) reference.offset += by;
}

// An unchanged operation: its fixed fields as they were, its attribute,
// entry and blob parts copied each at its own alignment, its references
// moved with them.
void copy_op(PartCopier& parts, const PatchPackedOp& earlier, PatchPackedOp& op) {
  std::memcpy(static_cast<void*>(&op), &earlier, sizeof(PatchPackedOp));
  if (earlier.xattrs.size != 0) {
    const uint8_t* start = bytes_of(earlier.xattrs.data.get());
    op.xattrs.data.set(moved(earlier.xattrs.data.get(), parts.copy(start, xattrs_end(earlier), PATCH_TABLE_ALIGNMENT)));
  }
  if (earlier.entries.size != 0) {
    const uint8_t* start = bytes_of(earlier.entries.data.get());
    op.entries.data.set(moved(earlier.entries.data.get(), parts.copy(start, entries_end(earlier), PATCH_TABLE_ALIGNMENT)));
  }
  const BlobId* first = earlier.blob.before.is_null() ? earlier.blob.after.get() : earlier.blob.before.get();
  if (first != nullptr) {
    const BlobId* last = earlier.blob.after.is_null() ? earlier.blob.before.get() : earlier.blob.after.get();
    const intptr_t by = parts.copy(bytes_of(first), bytes_of(last + 1), BLOB_ALIGNMENT);
    if (!earlier.blob.before.is_null()) op.blob.before.set(moved(earlier.blob.before.get(), by));
    if (!earlier.blob.after.is_null()) op.blob.after.set(moved(earlier.blob.after.get(), by));
  }
}

// Copies the table source[0, count) to target and visits the copies of
// [first, end) while they are in the cache, a slice at a time.
template <typename T, typename Visit>
void for_each_in_slices(T* target, uint64_t count, const T* source, uint64_t first, uint64_t end, Visit visit) {
  constexpr uint64_t SLICE = 512;
  for (uint64_t at = 0; at < count; at += SLICE) {
    const uint64_t slice_end = std::min(count, at + SLICE);
    std::memcpy(static_cast<void*>(target + at), source + at, (slice_end - at) * sizeof(T));
    for (uint64_t k = std::max(at, first); k < std::min(slice_end, end); ++k) visit(target[k]);
  }
}

// A run of unchanged operations: their slots copied at once, and their
// parts, which lie one after the other, as one part when the run's parts
// move by a multiple of the largest alignment (each operation's parts
// apart, at their own alignments, until they do); every reference moves
// by how far the parts moved against the slots.
void copy_ops(PackedAppender& out, PartCopier& parts, const PatchPackedOp* earlier, PatchPackedOp* ops,
              uint64_t count) {
  const intptr_t slots_moved = distance(earlier, ops);
  uint64_t done = 0;   // slots before it are written
  uint64_t first = 0;  // the next operation with parts, once found
  // Copies the slots from done on, moving the references of [from, to).
  auto copy_rest = [&](uint64_t from, uint64_t to, int32_t by) {
    for_each_in_slices(ops + done, count - done, earlier + done, from - done, to - done, [by](PatchPackedOp& op) {
      move_reference(op.xattrs.data, by);
      move_reference(op.entries.data, by);
      move_reference(op.blob.before, by);
      move_reference(op.blob.after, by);
    });
  };
  while (true) {
    uint64_t alignment = 1;
    const uint8_t* start = nullptr;
    for (; first < count && (start = op_parts_start(earlier[first], &alignment)) == nullptr; ++first) {
    }
    if (first == count) return copy_rest(count, count, 0);
    const intptr_t parts_moved = distance(start, out.aligned_end(alignment));
    if (parts_moved % static_cast<intptr_t>(BLOB_ALIGNMENT) != 0) {
      std::memcpy(static_cast<void*>(ops + done), earlier + done, (first - done) * sizeof(PatchPackedOp));
      copy_op(parts, earlier[first], ops[first]);
      done = ++first;
      continue;
    }
    uint64_t last = count - 1;
    while (op_parts_end(earlier[last]) == nullptr) --last;
    parts.copy(start, op_parts_end(earlier[last]), alignment);
    return copy_rest(first, last + 1, static_cast<int32_t>(parts_moved - slots_moved));
  }
}

// The entries of an operation that gained the entries at the (ascending)
// positions inserted and kept all it had: the earlier table and names
// copied in runs between the new ones, each run's name references moved
// by how far its names moved against its table slots. False, and nothing
// appended, when the counts do not fit that shape.
bool insert_entries(PackedAppender& out, const PatchOp& source, const PatchPackedOp& earlier,
                    const std::vector<uint64_t>& inserted, PatchPackedOp& op) {
  const uint64_t count = source.entries_to_set.size;
  if (earlier.entries.size == 0 || count != earlier.entries.size + inserted.size()) return false;
  const uint8_t* names_start = bytes_of(earlier.entries[0].name.data.get());
  const uint8_t* names_end = end_of_last(earlier.entries.back().name);
  if (names_start == nullptr || names_end == nullptr) return false;
  uint64_t names_size = static_cast<uint64_t>(names_end - names_start);
  for (uint64_t at : inserted) {
    if (source.entries_to_set[at].first.size == 0) return false;
    names_size += source.entries_to_set[at].first.size;
  }
  // Every slot is written below.
  auto* table = static_cast<PatchPackedOp::SetEntry*>(
      out.alloc(count * sizeof(PatchPackedOp::SetEntry), PATCH_TABLE_ALIGNMENT));
  op.entries.set(ConstArray<PatchPackedOp::SetEntry>{count, table});
  auto* names = static_cast<uint8_t*>(out.alloc(names_size, 1));
  uint64_t from = 0;  // the next earlier entry
  uint64_t next_inserted = 0;
  for (uint64_t k = 0; k < count;) {
    if (next_inserted < inserted.size() && inserted[next_inserted] == k) {
      const auto& [name, change] = source.entries_to_set[k];
      std::memcpy(names, name.data, name.size);
      table[k].name.set(ConstArray<char>{name.size, reinterpret_cast<const char*>(names)});
      table[k].before = change.before;
      table[k].after = change.after;
      names += name.size;
      ++next_inserted;
      ++k;
      continue;
    }
    const uint64_t run = (next_inserted < inserted.size() ? inserted[next_inserted] : count) - k;
    const PatchPackedOp::SetEntry* run_earlier = &earlier.entries[from];
    const uint8_t* run_names = bytes_of(run_earlier->name.data.get());
    const uint8_t* run_names_end = end_of_last(run_earlier[run - 1].name);
    std::memcpy(static_cast<void*>(&table[k]), run_earlier, run * sizeof(PatchPackedOp::SetEntry));
    std::memcpy(names, run_names, static_cast<uint64_t>(run_names_end - run_names));
    const auto shift = static_cast<int32_t>(distance(run_names, names) - distance(run_earlier, &table[k]));
    for (uint64_t i = k; i < k + run; ++i) table[i].name.data.offset += shift;
    names += run_names_end - run_names;
    from += run;
    k += run;
  }
  return true;
}

// Packs patch into the block from earlier, the record of an earlier state
// of it that edit describes the way to (see PatchPackedEdit).
PatchPacked* repack_into(uint8_t* block, uint64_t room, const PatchPacked* earlier, const Patch& unpacked,
                         const PatchPackedEdit& edit) {
  // Inputs only ever follow the earlier ones.
  if (unpacked.inputs.size < earlier->inputs.size) return pack_into(block, room, unpacked);
  PackedAppender out(block, room);
  auto* patch = static_cast<PatchPacked*>(out.alloc_zeroed(PatchPacked::FIXED_SIZE, 1));

  // The earlier inputs' table and names as they were; the names move by
  // the room of the new inputs' slots (a multiple of every alignment).
  const uint64_t input_count = unpacked.inputs.size;
  const uint64_t earlier_count = earlier->inputs.size;
  auto* inputs = static_cast<PatchPackedInput*>(out.alloc(input_count * sizeof(PatchPackedInput), INPUT_TABLE_ALIGNMENT));
  patch->inputs.set(ConstArray<PatchPackedInput>{input_count, inputs});
  std::memcpy(static_cast<void*>(inputs), earlier->inputs.begin(), earlier_count * sizeof(PatchPackedInput));
  std::memset(static_cast<void*>(inputs + earlier_count), 0, (input_count - earlier_count) * sizeof(PatchPackedInput));
  const int32_t names_moved = static_cast<int32_t>((input_count - earlier_count) * sizeof(PatchPackedInput));
  const uint8_t* names_end = bytes_of(earlier->inputs.end());
  for (uint64_t i = 0; i < earlier_count; ++i) {
    PatchPackedInput& input = inputs[i];
    const PatchPackedInput& was = earlier->inputs[i];
    if (input_kind(input) == PatchInput::ENTRY && input.entry_name.size != 0) {
      input.entry_name.data.offset += names_moved;
      names_end = std::max(names_end, end_of_last(was.entry_name));
    } else if (input_kind(input) == PatchInput::UNLINKED && !input.unlinked_object_id.is_null()) {
      input.unlinked_object_id.offset += names_moved;
      names_end = std::max(names_end, bytes_of(was.unlinked_object_id.get() + 1));
    }
  }
  for (int32_t ref : edit.ino_changed) inputs[ref].ino = unpacked.inputs[static_cast<uint64_t>(ref)].ino;
  {
    PartCopier parts(out);
    parts.copy(bytes_of(earlier->inputs.end()), names_end, PATCH_ID_ALIGNMENT);
  }
  for (uint64_t i = earlier_count; i < input_count; ++i) pack_input(out, unpacked.inputs[i], inputs[i]);

  // Every slot is written below.
  const uint64_t op_count = unpacked.operations.size;
  Array<PatchPackedOp> ops{
      op_count, static_cast<PatchPackedOp*>(out.alloc(op_count * sizeof(PatchPackedOp), OP_TABLE_ALIGNMENT))};
  if (op_count) patch->operations.set(ops);
  PartCopier parts(out);
  const PatchPackedOp* earlier_ops = earlier->operations.begin();
  const uint64_t earlier_op_count = earlier->operations.size;
  uint64_t from = 0;  // the next earlier operation
  auto next_changed = edit.changed_ops.begin();
  // Whether the operation is the next earlier one, unchanged; moves past
  // the changed ones up to it.
  auto unchanged = [&](const PatchOp& source, uint64_t earlier_index) {
    if (earlier_index >= earlier_op_count || earlier_ops[earlier_index].input_ref != source.input_ref) return false;
    while (next_changed != edit.changed_ops.end() && *next_changed < source.input_ref) ++next_changed;
    return next_changed == edit.changed_ops.end() || *next_changed != source.input_ref;
  };
  std::vector<uint64_t> inserted;
  for (uint64_t i = 0; i < op_count;) {
    const PatchOp& source = unpacked.operations[i];
    uint64_t run = 0;
    while (i + run < op_count && unchanged(unpacked.operations[i + run], from + run)) ++run;
    if (run != 0) {
      copy_ops(out, parts, earlier_ops + from, &ops[i], run);
      from += run;
      i += run;
      continue;
    }
    PatchPackedOp& op = ops[i];
    const PatchPackedOp* was = nullptr;
    if (from < earlier_op_count && earlier_ops[from].input_ref == source.input_ref) was = &earlier_ops[from++];
    parts.flush();
    std::memset(static_cast<void*>(&op), 0, sizeof(PatchPackedOp));
    pack_op_fields(source, op);
    pack_op_xattrs(out, source, op);
    inserted.clear();
    auto [first, last] = std::equal_range(edit.inserted_entries.begin(), edit.inserted_entries.end(),
                                          Pair<int32_t, ConstArray<char>>{source.input_ref, {}},
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = first; it != last; ++it) {
      const uint64_t at = entry_index(source.entries_to_set, it->second);
      if (at < source.entries_to_set.size && source.entries_to_set[at].first == it->second) inserted.push_back(at);
    }
    std::sort(inserted.begin(), inserted.end());
    inserted.erase(std::unique(inserted.begin(), inserted.end()), inserted.end());
    if (was == nullptr || !insert_entries(out, source, *was, inserted, op)) pack_op_entries(out, source, op);
    pack_op_blob(out, source, op);
    ++i;
  }
  parts.flush();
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

namespace {

// The checks a maker's showing stands in for, in the builds the tests run.
void check_shown_valid(const Patch& unpacked, uint64_t room) {
#ifndef NDEBUG
  VEMRAFS_ASSERT_MSG(Patch::is_valid(unpacked), "Patch::is_valid(unpacked)");
  VEMRAFS_ASSERT_MSG(room >= patch_packed_size_bound(unpacked), "room >= patch_packed_size_bound(unpacked)");
#else
  (void)unpacked;
  (void)room;
#endif
}

void check_packed(const PatchPacked* packed) {
#ifndef NDEBUG
  VEMRAFS_ASSERT_MSG(packed_record_valid(packed), "packed_record_valid(packed)");
#else
  (void)packed;
#endif
}

}  // namespace

PatchPacked* patch_pack_shown_valid(uint8_t* block, uint64_t room, const Patch& unpacked) {
  check_shown_valid(unpacked, room);
  PatchPacked* packed = pack_into(block, room, unpacked);
  check_packed(packed);
  return packed;
}

PatchPacked* patch_repack_shown_valid(uint8_t* block, uint64_t room, const PatchPacked* earlier, const Patch& unpacked,
                                      const PatchPackedEdit& edit) {
  check_shown_valid(unpacked, room);
  PatchPacked* packed = repack_into(block, room, earlier, unpacked, edit);
#ifndef NDEBUG
  // Every test that stores through the repack checks it against the packer.
  std::vector<uint64_t> whole((room + 7) / 8);
  const PatchPacked* expected = pack_into(reinterpret_cast<uint8_t*>(whole.data()), room, unpacked);
  VEMRAFS_ASSERT_MSG(PatchPacked::size_of(packed) == PatchPacked::size_of(expected) &&
                         std::memcmp(packed, expected, PatchPacked::size_of(packed)) == 0,
                     "patch_repack gives the bytes of patch_pack");
#endif
  check_packed(packed);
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

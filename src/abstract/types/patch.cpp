/*
 * Validates, prints, converts and clones patches. A patch is a table of inputs plus operations
 * that refer to those inputs by index, so validation runs in a fixed order: the input table first,
 * then the operations, then the tree they would produce, with later steps using indexes that
 * earlier ones have range-checked. A failed check logs its reason and dumps the whole patch, so
 * the dump code has to cope with broken patches. Hex conversion goes through the packed record,
 * which is checked before it is unpacked. Both clone functions start from the same copy of the
 * arrays.
 */
#include "abstract/types/patch.h"

#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "abstract/types/patch_parents.h"
#include "abstract/types/name_order.h"
#include "abstract/utils/hex.h"
#include "abstract/utils/log_text.h"
#include "abstract/utils/print_table.h"

namespace {

constexpr int DUMP_INDENT = 2;
// Formatted cells are cut to this many characters.
constexpr size_t CELL_SIZE = 1024;

// Gives false so that a check can dump the patch and leave is_valid in one statement.
bool fail_patch(const Patch& patch) {
  Patch::dump(patch, "PATCH DUMP");
  return false;
}

const char* node_word(uint8_t node_type) {
  switch (node_type) {
    case Object::TYPE_TREE_NODE:
      return "TREE";
    case Object::TYPE_FILE_NODE:
      return "FILE";
    case 0:
      return "0";
    default:
      return "?";
  }
}

// The returned pointer is this object's own buffer, and the next call overwrites it. Texts that
// must exist side by side need a Cell each; longer texts are cut by snprintf, not overrun.
class Cell {
 public:
  template <typename... Args>
  const char* operator()(const char* format, Args... args) {
    std::snprintf(text_, sizeof(text_), format, args...);
    return text_;
  }

 private:
  char text_[CELL_SIZE];
};

// The four columns of an input (and its ino when known).
void input_columns(PrintTable& table, const PatchInput& input) {
  Cell cell;
  switch (PatchInput::type(input)) {
    case PatchInput::NONE:
      table.col("NONE").col("").col("").col("");
      break;
    case PatchInput::ROOT:
      table.col("ROOT").col("").col("").col("");
      break;
    case PatchInput::UNLINKED:
      table.col(cell("UNLINKED(%s)", node_word(PatchInput::node_type(input)))).col("").col("").col("");
      break;
    default: {
      std::string name = text_for_log(input.entry_name);
      table.col(cell("ENTRY(type: %s,", node_word(PatchInput::node_type(input))));
      table.col(cell("name: '%s',", name.c_str()));
      table.col(cell("parent: %d)", input.parent_ref));
      table.col("");
      break;
    }
  }
  // An ino of 0 means it is not known, and the column is left out.
  if (input.ino != 0) table.col(cell("%ld", static_cast<long>(input.ino)));
}

void emit(PrintTable& table, DynamicArray<char>* out) {
  if (out) {
    table.to_buffer(*out);
  } else {
    table.print();
  }
}

const char* bool_word(bool value) { return value ? "true" : "false"; }

}  // namespace

bool Patch::is_valid(const Patch& patch) {
  const uint64_t count = patch.inputs.size;
  // The size test comes first, so slots 0 and 1 exist when they are read. These two fixed slots
  // let later checks treat ref 0 as "nothing" and ref 1 as the root.
  if (count < 2 || PatchInput::type(patch.inputs[0]) != PatchInput::NONE ||
      PatchInput::type(patch.inputs[1]) != PatchInput::ROOT) {
    spdlog::critical("invalid patch: doesn't have a NONE and ROOT input");
    return fail_patch(patch);
  }

  // How often each input ends up in the tree after the patch; wider than a
  // byte so that any number of references keeps the "at most once" rule.
  DynamicArrayFixed<int32_t, 256> appearances;
  // The counting relies on zeroed slots: an UNLINKED input's slot is not set before an operation
  // adds to it.
  appearances.resize(count);
  for (uint64_t i = 2; i < count; ++i) {
    const PatchInput& input = patch.inputs[i];
    uint8_t node_type = PatchInput::node_type(input);
    if (node_type != Object::TYPE_TREE_NODE && node_type != Object::TYPE_FILE_NODE) {
      spdlog::critical("invalid patch: input {} doesn't have a node_type", i);
      return fail_patch(patch);
    }
    if (PatchInput::type(input) == PatchInput::UNLINKED) {
      // The id may be left out, but a pointer to the "no object" id is refused. The input then
      // keeps its count of 0, since it is outside the tree until an operation places it.
      if (input.unlinked_object_id && ObjectIdV1::equal(*input.unlinked_object_id, OBJECT_NONE)) {
        spdlog::critical("invalid patch: input {} has an unlinked_object_id set to OBJECT_NONE", i);
        return fail_patch(patch);
      }
      continue;
    }
    if (PatchInput::type(input) != PatchInput::ENTRY) {
      spdlog::critical("invalid patch: input {} must be UNLINKED or ENTRY", i);
      return fail_patch(patch);
    }
    if (input.unlinked_object_id) {
      spdlog::critical("invalid patch: input {} is an ENTRY, but an unlinked_object_id is set", i);
      return fail_patch(patch);
    }
    // An ENTRY is in the tree already, so it starts at 1. Moving input 3 names it as before in one
    // place (1 to 0) and as after in another (0 to 1). Naming it as after without taking it out
    // gives 2, which is refused below.
    appearances[i] = 1;
    int parent = input.parent_ref;
    // The test against 1 precedes the cast, so a negative ref cannot turn into a large index. The
    // root passes without the ENTRY test because its type is ROOT. An input that is its own parent
    // still passes here and is left to the cycle check.
    bool parent_ok = parent >= 1 && uint64_t(parent) < count;
    if (parent_ok && parent != 1) {
      const PatchInput& parent_input = patch.inputs[parent];
      parent_ok = PatchInput::type(parent_input) == PatchInput::ENTRY &&
                  PatchInput::node_type(parent_input) == Object::TYPE_TREE_NODE;
    }
    if (!parent_ok) {
      spdlog::critical("invalid patch: input {} has invalid parent {}", i, parent);
      return fail_patch(patch);
    }
  }
  // Every parent is now an ENTRY tree or the root; a cycle among the ENTRY
  // inputs would never reach the root.
  auto is_entry = [&](uint64_t i) { return i >= 2 && PatchInput::type(patch.inputs[i]) == PatchInput::ENTRY; };
  auto parent_of = [&](uint64_t i) { return patch.inputs[i].parent_ref; };
  if (!entry_parents_are_acyclic(count, is_entry, parent_of)) {
    spdlog::critical("invalid patch: inputs have a cycle of parents");
    return fail_patch(patch);
  }

  // Starting at 0 makes 1, the root, the smallest input_ref accepted. Strictly ascending refs also
  // mean that an input has at most one operation.
  int previous_ref = 0;
  for (const PatchOp& op : patch.operations) {
    if (op.input_ref <= previous_ref || uint64_t(op.input_ref) >= count) {
      spdlog::critical("invalid patch: op has invalid input_ref {}", op.input_ref);
      return fail_patch(patch);
    }
    previous_ref = op.input_ref;
    // Comparing neighbours is enough for a strict order, which also rules out duplicate names.
    // Lists of zero or one attribute skip the loop.
    for (uint64_t k = 1; k < op.xattrs_to_set.size; ++k) {
      ConstArray<char> previous = op.xattrs_to_set[k - 1].first, name = op.xattrs_to_set[k].first;
      if (name_cmp(previous, name) >= 0) {
        spdlog::critical("invalid patch: xattrs_to_set not strictly ordered, [{}]: '{}' >= [{}]: '{}'", k - 1,
                         private_text(text_for_log(previous)), k, private_text(text_for_log(name)));
        return fail_patch(patch);
      }
    }
    for (uint64_t k = 0; k < op.entries_to_set.size; ++k) {
      const auto& [name, entry] = op.entries_to_set[k];
      // Ref 0 is allowed and stands for no entry on that side. The root can't be an entry of a
      // directory, and a directory can't be its own entry; longer loops are left to the last
      // check.
      auto bad_ref = [&](int ref) {
        return ref < 0 || uint64_t(ref) >= count || ref == 1 || ref == op.input_ref;
      };
      if (bad_ref(entry.before) || bad_ref(entry.after)) {
        spdlog::critical("invalid patch: entry ({} -> {}) is invalid", entry.before, entry.after);
        return fail_patch(patch);
      }
      if (k > 0 && name_cmp(op.entries_to_set[k - 1].first, name) >= 0) {
        spdlog::critical("invalid patch: entries_to_set not strictly ordered, [{}]: '{}' >= [{}]: '{}'", k - 1,
                         private_text(text_for_log(op.entries_to_set[k - 1].first)), k,
                         private_text(text_for_log(name)));
        return fail_patch(patch);
      }
      if (entry.before != 0) {
        const PatchInput& before = patch.inputs[entry.before];
        // An operation can take away only what its own directory holds now, so before must be an
        // ENTRY whose parent is this operation's input. An UNLINKED input therefore can't be a
        // before.
        if (PatchInput::type(before) != PatchInput::ENTRY || before.parent_ref != op.input_ref) {
          spdlog::critical("invalid patch: entry before ({}) doesn't match input", entry.before);
          return fail_patch(patch);
        }
        --appearances[entry.before];
      }
      // An after may also be an UNLINKED input, which brings it into the tree and raises its count
      // from 0 to 1.
      if (entry.after != 0) ++appearances[entry.after];
    }
    // Both pointers are required even when the blob doesn't change, since patch_clone_deep reads
    // through them.
    if (!op.blob.before || !op.blob.after) {
      spdlog::critical("invalid patch: blob before/after must not be nullptrs");
      return fail_patch(patch);
    }
  }

  for (uint64_t i = 2; i < count; ++i) {
    // A count of 0 is fine: the input was removed or never linked.
    if (appearances[i] >= 2) {
      spdlog::critical("invalid patch: input {} appears {} times in output", i, appearances[i]);
      return fail_patch(patch);
    }
  }

  // Counting can't find loops made by the operations. Say trees 2 and 3 are both under the root;
  // the root drops both, 2 gains 3 and 3 gains 2. Both still have a count of 1, yet neither is
  // reachable from the root.
  auto parent_before = [&](uint64_t i) { return is_entry(i) ? patch.inputs[i].parent_ref : 0; };
  auto for_each_entry = [&](auto visit) {
    for (const PatchOp& op : patch.operations) {
      for (const auto& [name, entry] : op.entries_to_set) visit(op.input_ref, entry.before, entry.after);
    }
  };
  // A result of 0 can mean "no cycle" because slot 0 is the NONE input.
  if (uint64_t input = input_on_parent_cycle_after_operations(count, parent_before, for_each_entry)) {
    spdlog::critical("invalid patch: input {} ends up inside itself", input);
    return fail_patch(patch);
  }
  return true;
}

ConstArray<char> Patch::to_hex(Allocator* allocator, const Patch& patch) {
  // The packed record is scratch; only the text goes to the caller.
  AllocatorFixed<4096> scratch;
  PatchPacked* packed = patch_pack(&scratch, patch);
  uint32_t size = PatchPacked::size_of(packed);
  // Two digits per byte plus a terminating zero that the returned size leaves out: a 100-byte
  // record takes 201 bytes and gives size 200. The size is widened first so that doubling it can't
  // overflow 32 bits.
  auto* text = static_cast<char*>(allocator->alloc(2 * uint64_t{size} + 1));
  hex_encode(text, reinterpret_cast<const uint8_t*>(packed), static_cast<int>(size));
  text[2 * uint64_t{size}] = 0;
  return {2 * uint64_t{size}, text};
}

// False for an odd length, for text that isn't hex and for an invalid record; *out is written only
// on success. The decoded bytes stay in the caller's allocator, even after a failure.
bool Patch::from_hex(Allocator* allocator, ConstArray<char> text, Patch* out) {
  if (text.size % 2 != 0) return false;
  uint64_t size = text.size / 2;
  auto* bytes = static_cast<uint8_t*>(allocator->alloc(size ? size : 1));
  if (!hex_decode(bytes, text.data, static_cast<int>(size))) return false;
  auto* packed = reinterpret_cast<const PatchPacked*>(bytes);
  // Must come before patch_unpack, because the bytes are arbitrary input until the record has been
  // checked against their size.
  if (!PatchPacked::is_valid(packed, {size, bytes})) return false;
  *out = patch_unpack(allocator, packed);
  return true;
}

void Patch::dump_inputs(ConstArray<PatchInput> inputs, DynamicArray<char>* out) {
  PrintTable table;
  table.indent(DUMP_INDENT);
  table.col("").col("INPUTS").end_row();
  for (uint64_t i = 0; i < inputs.size; ++i) {
    // The row number is the index that parent_ref and the operations use, so refs in the dump can
    // be looked up here.
    table.col(static_cast<int64_t>(i));
    input_columns(table, inputs[i]);
    table.end_row();
  }
  emit(table, out);
}

void Patch::dump_operations(ConstArray<PatchOp> operations, DynamicArray<char>* out) {
  PrintTable table;
  // Separate buffers, so the label, before and after texts of one row don't overwrite one another.
  Cell before, after, label;
  table.indent(DUMP_INDENT);
  table.col("").col("OPERATIONS").end_row();
  AllocatorFixed<512> scratch;
  for (const PatchOp& op : operations) {
    table.col(static_cast<int64_t>(op.input_ref)).col("property").col("before").col("after").end_row();
    if (!op.executable.is_noop()) {
      table.col("").col("executable").col(bool_word(op.executable.before)).col(bool_word(op.executable.after)).end_row();
    }
    if (!op.time_created.is_noop()) {
      table.col("").col("time_created");
      table.col(static_cast<int64_t>(op.time_created.before)).col(static_cast<int64_t>(op.time_created.after)).end_row();
    }
    // Invalid patches are dumped too, so a blob pointer may be missing.
    bool blob_missing = !op.blob.before || !op.blob.after;
    // The missing-pointer test comes first, so is_noop is not called on a blob with a null side.
    if (blob_missing || !op.blob.is_noop()) {
      AllocatorScope scope(&scratch);
      auto blob_text = [&](const BlobId* blob) {
        return blob ? BlobId::to_string_short(&scratch, *blob) : str("null");
      };
      table.col("").col("blob").col(blob_text(op.blob.before), 0).col(blob_text(op.blob.after), 0).end_row();
    }
    for (const auto& [name, xattr] : op.xattrs_to_set) {
      std::string name_text = text_for_log(name);
      table.col("").col(label("xattr('%s')", name_text.c_str()));
      // An empty value and an absent one both show as "none", because only the size is looked at.
      table.col(xattr.before.size ? before("%d bytes", int(xattr.before.size)) : "none");
      table.col(xattr.after.size ? after("%d bytes", int(xattr.after.size)) : "none").end_row();
    }
    for (const auto& [name, entry] : op.entries_to_set) {
      std::string name_text = text_for_log(name);
      table.col("").col(label("entry('%s')", name_text.c_str()));
      // These are input indexes, with 0 for no entry: 0 then 4 adds input 4, and 4 then 0 removes
      // it.
      table.col(static_cast<int64_t>(entry.before)).col(static_cast<int64_t>(entry.after)).end_row();
    }
  }
  emit(table, out);
}

void Patch::dump_inouts(ConstArray<PatchInput> inputs, ConstArray<PatchInput> outputs, DynamicArray<char>* out) {
  // The loop runs over the inputs and uses the same index on outputs.
  VEMRAFS_ASSERT_MSG(inputs.size == outputs.size, "inputs.size == outputs.size");
  PrintTable table;
  table.indent(DUMP_INDENT);
  table.col("").col("INPUTS").col("").col("").col("OUTPUTS").end_row();
  for (uint64_t i = 0; i < inputs.size; ++i) {
    table.col(static_cast<int64_t>(i));
    input_columns(table, inputs[i]);
    input_columns(table, outputs[i]);
    table.end_row();
  }
  emit(table, out);
}

void Patch::dump(const Patch& patch, const char* title) {
  AllocatorFixed<8192> scratch;
  DynamicArray<char> text(&scratch);
  text.append(str("\n BEGIN "));
  text.append(str(title));
  text.append(str(" >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n\n"));
  dump_inputs(patch.inputs, &text);
  dump_operations(patch.operations, &text);
  text.append(str("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<< END "));
  text.append(str(title));
  text.append(str("\n\n"));
  // Both ways of printing below read the text as a C string, so the zero has to follow the last
  // append.
  text.push_back(0);
  // Above debug level spdlog would drop the message, so the dump goes straight to stdout instead.
  if (spdlog::default_logger()->level() > spdlog::level::debug) {
    std::printf("%s", text.data);
  } else {
    spdlog::debug("{}", text.data);
  }
}

namespace {

// Copies the inputs, the operations and the two lists of each operation. Names, attribute values
// and ids are still shared with the source. The size tests keep memcpy from being called with a
// null pointer for an empty array, which is undefined even for zero bytes.
Patch clone_arrays(Allocator* allocator, const Patch& patch) {
  Array<PatchInput> inputs = allocator->alloc_array<PatchInput>(patch.inputs.size);
  if (inputs.size) std::memcpy(inputs.data, patch.inputs.data, inputs.size * sizeof(PatchInput));
  Array<PatchOp> operations = allocator->alloc_array<PatchOp>(patch.operations.size);
  if (operations.size) std::memcpy(operations.data, patch.operations.data, operations.size * sizeof(PatchOp));
  // After the memcpy the new operations still point at the source's lists. They must be replaced
  // here, or patch_clone_deep would write its new pointers into the source patch.
  for (PatchOp& op : operations) {
    auto xattrs = allocator->alloc_array<Pair<ConstArray<char>, PatchOp::SetXAttr>>(op.xattrs_to_set.size);
    if (xattrs.size) std::memcpy(xattrs.data, op.xattrs_to_set.data, xattrs.size * sizeof(xattrs[0]));
    op.xattrs_to_set = xattrs;
    auto entries = allocator->alloc_array<Pair<ConstArray<char>, PatchOp::SetEntry>>(op.entries_to_set.size);
    if (entries.size) std::memcpy(entries.data, op.entries_to_set.data, entries.size * sizeof(entries[0]));
    op.entries_to_set = entries;
  }
  return {inputs, operations};
}

template <typename T>
ConstArray<T> copy_of(Allocator* allocator, ConstArray<T> source) {
  // An empty array is handed back as it is, with no allocation; its data is not to be read anyway.
  if (source.size == 0) return source;
  T* copy = static_cast<T*>(allocator->alloc(source.size * sizeof(T)));
  std::memcpy(copy, source.data, source.size * sizeof(T));
  return {source.size, copy};
}

// REQUIRES: blob is not null, as Patch::is_valid checks for both sides of an operation.
const BlobId* copy_blob(Allocator* allocator, const BlobId* blob) {
  if (BlobId::equal(*blob, BLOB_NONE)) return blob;
  auto* copy = static_cast<BlobId*>(allocator->alloc(sizeof(BlobId)));
  *copy = *blob;
  return copy;
}

}  // namespace

// The lists can be changed without touching the source, but the source's names, values and ids
// must outlive the clone.
Patch patch_clone(Allocator* allocator, const Patch& patch) { return clone_arrays(allocator, patch); }

// Takes the shallow clone and then swaps its names, attribute values and blob ids, in place, for
// copies in the allocator.
Patch patch_clone_deep(Allocator* allocator, const Patch& patch) {
  Patch clone = clone_arrays(allocator, patch);
  // The const_cast is sound because clone_arrays has just allocated this array as writable memory;
  // the same holds for the operations below.
  for (PatchInput& input : Array<PatchInput>(clone.inputs.size, const_cast<PatchInput*>(clone.inputs.data))) {
    input.entry_name = copy_of(allocator, input.entry_name);
  }
  for (PatchOp& op : Array<PatchOp>(clone.operations.size, const_cast<PatchOp*>(clone.operations.data))) {
    for (auto& [name, xattr] : op.xattrs_to_set) {
      name = copy_of(allocator, name);
      xattr.before = copy_of(allocator, xattr.before);
      xattr.after = copy_of(allocator, xattr.after);
    }
    for (auto& [name, entry] : op.entries_to_set) name = copy_of(allocator, name);
    op.blob.before = copy_blob(allocator, op.blob.before);
    op.blob.after = copy_blob(allocator, op.blob.after);
  }
  return clone;
}

// Patch: the unit of change of a drive's tree. A list of inputs names the
// nodes the change touches; a list of operations says what changes on each.
//
// Inputs: 0 is always NONE (no node at all), 1 is always ROOT (the drive's
// root tree). An ENTRY input is the node found under entry_name in the tree
// of input parent_ref; an UNLINKED input is a node not reachable by name
// before the patch (a new node, or one named by unlinked_object_id).
// Operations are sorted by input, at most one per input; each holds before
// and after values of the executable bit, the creation time, extended
// attributes, tree entries (input refs, 0 = none) and the blob. A value is
// unchanged when before equals after.
//
// In memory a Patch is a pair of arrays whose names, values and ids point
// elsewhere. For storage and transport it is packed into one PatchPacked
// record (20-byte fixed part, 24-byte inputs, 48-byte operations); see the
// layout in patch_packed.h.
//
// Thread safety: plain values; the owner of the arrays decides.
#pragma once

#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/object.h"
#include "abstract/types/object_id.h"

struct PatchInput {
  // The kind, in bits 0-3 of the type byte.
  static constexpr uint8_t NONE = 0;
  static constexpr uint8_t ROOT = 1;
  static constexpr uint8_t ENTRY = 2;
  static constexpr uint8_t UNLINKED = 3;
  static constexpr uint8_t TYPE_MASK = 0x0F;
  // The node type (Object::TYPE_TREE_NODE or TYPE_FILE_NODE), bits 4-6.
  static constexpr uint8_t NODE_TYPE_MASK = 0x70;

  uint8_t type_byte;
  ConstArray<char> entry_name;
  int parent_ref;
  const ObjectIdV1* unlinked_object_id;
  uint64_t ino;

  static uint8_t type(const PatchInput& input) { return input.type_byte & TYPE_MASK; }
  static uint8_t node_type(const PatchInput& input) { return input.type_byte & NODE_TYPE_MASK; }
};

struct PatchOp {
  struct SetExecutable {
    bool before;
    bool after;
    bool is_noop() const { return before == after; }
  };
  struct SetTime {
    int64_t before;
    int64_t after;
    bool is_noop() const { return before == after; }
  };
  struct SetXAttr {
    ConstArray<unsigned char> before;
    ConstArray<unsigned char> after;
    bool is_noop() const { return bytes_equal(before, after); }
    bool is_removal() const { return after.size == 0 && before.size != 0; }
  };
  struct SetEntry {
    int before;
    int after;
    bool is_noop() const { return before == after; }
    bool is_removal() const { return after == 0 && before != 0; }
    bool is_creation() const { return before == 0 && after != 0; }
    bool is_swap() const { return before != 0 && after != 0 && before != after; }
  };
  // Never null; BLOB_NONE stands for no blob.
  struct SetBlob {
    const BlobId* before;
    const BlobId* after;
    bool is_noop() const { return BlobId::equal(*before, *after); }
  };

  int input_ref;
  SetExecutable executable;
  SetTime time_created;
  Array<Pair<ConstArray<char>, SetXAttr>> xattrs_to_set;
  Array<Pair<ConstArray<char>, SetEntry>> entries_to_set;
  SetBlob blob;

  bool is_noop() const {
    return executable.is_noop() && time_created.is_noop() && xattrs_to_set.size == 0 && entries_to_set.size == 0 &&
           blob.is_noop();
  }
};

struct Patch {
  ConstArray<PatchInput> inputs;
  ConstArray<PatchOp> operations;

  bool is_noop() const { return operations.size == 0; }

  // The rules that make a patch valid. The first violated rule is logged at
  // critical level, then the patch is dumped under "PATCH DUMP". Among them:
  // ENTRY parents must lead to the root without a cycle.
  static bool is_valid(const Patch& patch);

  // The packed record as lowercase hex, zero-terminated in the allocator;
  // twice the record size long. REQUIRES: is_valid(patch).
  static ConstArray<char> to_hex(Allocator* allocator, const Patch& patch);
  // False for an odd length, a bad digit or a record that fails
  // PatchPacked::is_valid; else the unpacked patch, whose names and values
  // point into the decoded record in the allocator.
  static bool from_hex(Allocator* allocator, ConstArray<char> text, Patch* out);

  // Debugging text: both tables between "BEGIN <title>" and "END <title>"
  // lines, logged at debug level on the default logger, or written to
  // standard output when that logger's level is above debug.
  static void dump(const Patch& patch, const char* title);
  // The inputs table, or the operations table, appended to out when it is
  // given, else printed.
  static void dump_inputs(ConstArray<PatchInput> inputs, DynamicArray<char>* out);
  static void dump_operations(ConstArray<PatchOp> operations, DynamicArray<char>* out);
  // Inputs and outputs side by side. REQUIRES: equal sizes (assertion).
  static void dump_inouts(ConstArray<PatchInput> inputs, ConstArray<PatchInput> outputs, DynamicArray<char>* out);
};

// The tables of a patch its builder owns, for the passes that rewrite their
// own copy in place (cleanup, inversion, path derivation).
inline Array<PatchInput> writable(ConstArray<PatchInput> inputs) {
  return {inputs.size, const_cast<PatchInput*>(inputs.data)};
}
inline Array<PatchOp> writable(ConstArray<PatchOp> operations) {
  return {operations.size, const_cast<PatchOp*>(operations.data)};
}

// A copy with its own input and operation arrays and its own per-operation
// xattr and entry arrays; names, values and blob ids stay shared.
Patch patch_clone(Allocator* allocator, const Patch& patch);
// As patch_clone, and also copies every name, value and blob id other than
// BLOB_NONE. unlinked_object_id stays shared.
Patch patch_clone_deep(Allocator* allocator, const Patch& patch);

// The operation that changes nothing: input 0, every pair equal, no
// attribute or entry changes, both blob sides BLOB_NONE. Code that keeps
// one operation slot per input marks a free slot with its address.
inline constexpr PatchOp EMPTY_OP{0, {false, false}, {0, 0}, {}, {}, {&BLOB_NONE, &BLOB_NONE}};

// The empty patch: the NONE input and the ROOT tree input, no operations.
// Also what a producer leaves behind when its result failed validation.
inline constexpr uint8_t PATCH_ROOT_TYPE_BYTE = PatchInput::ROOT | Object::TYPE_TREE_NODE;
inline constexpr PatchInput PATCH_NONE_INPUTS[2] = {
    {PatchInput::NONE, {}, 0, nullptr, 0},
    {PATCH_ROOT_TYPE_BYTE, {}, 0, nullptr, 0},
};
inline constexpr Patch PATCH_NONE{{2, PATCH_NONE_INPUTS}, {}};

// LocalPatchSquash: a drive's local patch held unpacked in memory, into
// which a small change is squashed in place.
//
// Squashing with PatchMerger costs the size of both patches: the whole
// local patch is unpacked, merged, normalised and packed again. A user who
// keeps working while the server is away piles up changes, and every new
// one would cost more than the last. The common changes (new entries in a
// folder, a changed blob, times or attributes of a node, the removal of a
// node the held patch made) touch a few operations: add() applies those
// directly to the held patch, in the time of a few searches (a removal that
// drops the node renumbers the inputs after it), and gives exactly what
// the merger would (the same inputs in the same order, the same
// operations). Every other change is refused, untouched, and left to the
// merger.
//
// The held patch must be a squash the merger produced (or add() grew from
// one): the merger leaves no unused input, no two inputs naming one entry,
// operations sorted by input and their entries by name, which add() relies
// on. assign() refuses a patch with two inputs naming one entry.
//
// Memory: the patch owns copies of every name, value and id.
//
// Thread safety: none; the owner locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/patch.h"

class LocalPatchSquash {
 public:
  LocalPatchSquash();
  ~LocalPatchSquash();
  LocalPatchSquash(const LocalPatchSquash&) = delete;
  LocalPatchSquash& operator=(const LocalPatchSquash&) = delete;

  // Holds a copy of merged, a merger's squash. False (and empty) when it
  // has two inputs naming one entry.
  bool assign(const Patch& merged);
  void clear();
  bool empty() const { return inputs.size == 0; }

  // Squashes change (valid, with operations) into the held patch when it
  // is one of the changes handled here; false, and nothing changed,
  // otherwise (including every change the merger would refuse).
  bool add(const Patch& change);

  // The held patch; valid until the next call.
  Patch patch() const { return {inputs.get(), operations.get()}; }

 private:
  struct EntryKey {
    int32_t parent;
    std::string_view name;
    bool operator==(const EntryKey&) const = default;
  };
  struct EntryKeyHash {
    size_t operator()(const EntryKey& key) const;
  };

  // The index of the operation on ref, or of the first one after it.
  uint64_t operation_index(int ref) const;
  const PatchOp* operation_on(int ref) const;
  ConstArray<char> copy_name(ConstArray<char> name);
  const BlobId* copy_blob(const BlobId* blob);
  const ObjectIdV1* copy_id(const ObjectIdV1* id);
  PatchOp copy_operation(const PatchOp& op, ConstArray<int32_t> refs);
  // Whether held made the entry name as new node (an input for a node
  // that did not exist before the patch).
  bool made_new(const PatchOp& held, ConstArray<char> name, int32_t node) const;
  // Whether no input lies under node and no entry names it but folder's
  // entry name.
  bool named_only_by(int32_t node, int32_t folder, ConstArray<char> name) const;
  // Indexes the ENTRY inputs by (parent, name); false when two name one
  // entry.
  bool index_entries();
  // Removes node's operation and input; later inputs move down by one.
  void drop_input(int32_t node);

  std::unique_ptr<Allocator> memory;
  DynamicArray<PatchInput> inputs;
  DynamicArray<PatchOp> operations;
  // The ENTRY inputs by (parent, name).
  std::unordered_map<EntryKey, int32_t, EntryKeyHash> entry_inputs;
};

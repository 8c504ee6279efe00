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
// Validity: the held patch stays one that Patch::is_valid and, packed,
// PatchPacked::is_valid accept, checked on what each change adds rather
// than on the whole patch (which costs the size of the patch per change):
// add() refuses a change whose new inputs, entries, names or operations
// would break a rule, and counts how often each input lies in the tree
// after the patch. The one rule it cannot check locally is that no folder
// ends up inside itself: a change that places a folder the held patch
// already names may close a loop anywhere above it, so after such a
// change needs_whole_check() is true and the owner must check the whole
// patch before storing it. A new node or a file placed somewhere cannot
// close a loop (the held patch had none, and nothing lies under a new node
// but what the change, itself valid, puts there).
//
// Memory: the patch owns copies of every name, value and id.
//
// Thread safety: none; the owner locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/patch.h"
#include "abstract/types/patch_packed.h"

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

  // Whether the last add() placed a folder the held patch named before,
  // so that only Patch::is_valid over the whole patch can rule out a
  // folder inside itself. False after assign() and clear().
  bool needs_whole_check() const { return whole_check; }

  // At least patch_packed_size_bound(patch()), without walking the patch:
  // add() adds the change's bound, since everything it puts into the held
  // patch is a copy of a part of the change that the change's bound counts
  // at the same size (what it takes out only lowers the bound).
  uint64_t packed_size_bound() const { return packed_bound; }
  // The held patch packed, in the squash's own room; valid until the
  // call after the next one, or clear() or assign(). After an add() that
  // took no removal, the last record given is built anew from its unchanged
  // parts (patch_repack_shown_valid): about one copy of the record, not the
  // packing of every name. Else packed whole.
  const PatchPacked* pack();
  // Whether the last pack() built on the record before it.
  bool last_pack_repacked() const { return repacked; }

  // Told the size the held patch packed to: a bound grown to more than
  // four times that is walked afresh, so that the room asked for stays
  // near the record's size at the cost of one walk per doubling. (A
  // walked bound is up to about twice the size, the most padding of every
  // part; the bounds add() adds count whole changes, and the parts of
  // them that changes took out again.)
  void tighten_bound(uint64_t packed_size);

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
  // Counts appearances from the held patch as Patch::is_valid counts them.
  void count_appearances();

  std::unique_ptr<Allocator> memory;
  DynamicArray<PatchInput> inputs;
  DynamicArray<PatchOp> operations;
  // The ENTRY inputs by (parent, name).
  std::unordered_map<EntryKey, int32_t, EntryKeyHash> entry_inputs;
  // How often each input lies in the tree after the patch (1 for an ENTRY
  // input, one more per entry placing it, one less per entry taking it
  // out); a valid patch has none above 1.
  std::vector<int32_t> appearances;
  bool whole_check = false;
  uint64_t packed_bound = 0;

  // The record pack() gave last (null: none, or one the held patch no
  // longer follows from by edit) and what changed since.
  const PatchPacked* record = nullptr;
  PatchPackedEdit edit;
  bool repacked = false;
  // pack() writes the one record's room the last record is not in.
  struct Room {
    std::unique_ptr<uint64_t[]> words;
    uint64_t size = 0;
  };
  Room rooms[2];
  int record_room = 0;
};

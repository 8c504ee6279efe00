// PatchMerger: combines patches into one.
//
// Squash: patches added one after the other on MERGE_LEFT describe
// successive changes; the result has the effect of applying them in order.
// The local patch of a drive and the file-tree rename are built this way.
//
// Two-sided merge: patches added on MERGE_LEFT and MERGE_RIGHT are
// independent changes of one common state; the result (the center) holds
// both, with their conflicts resolved (the larger creation time wins, a
// removal beats a swap, a node that one side deleted and the other changed
// stays with the change, a node moved by both sides ends where the later
// patch put it).
//
// The merger identifies the nodes that different patches mean by their
// inputs: an input of a later patch that names the same entry as an earlier
// input, or the node that an earlier operation put at that entry, is unified
// with it (union-find over inputs). Operations that fall on one unified
// input are unified into one operation per side.
//
// Memory: everything lives in the caller's allocator. The patches written by
// finish point into that allocator and still share names, values and blob
// ids with the added patches, so the added patches and the allocator must
// outlive the use of the result.
//
// Failures are logged at critical level on the logger "patch_merger", one
// trace line per failing step from the innermost outward.
//
// Thread safety: none; one merger belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_result.h"
#include "abstract/types/patch.h"

enum MergeSide : uint8_t {
  MERGE_LEFT = 0,
  MERGE_RIGHT = 1,
};

class PatchMerger {
 public:
  // One input of an added patch, renumbered into the merger's numbering
  // (input r of a patch added when the merger held base inputs is merger
  // input base + r). A reference to merger input r means the class of r.
  struct Input {
    static constexpr uint8_t RESOLVED = 1;
    static constexpr uint8_t EXISTED_BEFORE = 2;
    static constexpr uint8_t LINKED_AFTER = 4;

    // The state before the merged patches; parent_ref in merger numbering.
    PatchInput input;
    // Union-find parent; -1 when this input represents its class.
    int32_t link;
    uint8_t flags;
    MergeSide side;
    // Where the node stands after the patches seen so far: ENTRY (parent
    // and name) or UNLINKED.
    PatchInput after;
    // The patch that last set after (0 = none did).
    uint32_t after_patch;
  };

  // The operations of one node: left and right keep each side's own
  // operation, center accumulates both. Left-only sets share one operation
  // as left and center, right-only sets as right and center. A set whose
  // three members are null is dead (absorbed by another set).
  struct OpSet {
    PatchOp* left;
    PatchOp* center;
    PatchOp* right;
  };

  struct PtrCompare {
    bool operator()(const PatchOp* a, const PatchOp* b) const { return std::less<const PatchOp*>{}(a, b); }
  };
  using XAttrMap = DynamicArrayMap<ConstArray<char>, PatchOp::SetXAttr, StringCompare>;
  using EntryMap = DynamicArrayMap<ConstArray<char>, PatchOp::SetEntry, StringCompare>;

  explicit PatchMerger(Allocator* allocator);
  PatchMerger(const PatchMerger&) = delete;
  PatchMerger& operator=(const PatchMerger&) = delete;

  // Adds a patch on a side. A patch without operations is ignored and not
  // counted. On a failure the merger logs, dumps its state and becomes
  // failed; every later call then does nothing. Returns *this for chaining.
  PatchMerger& add_patch(const Patch& patch, MergeSide side);

  // Writes the merged (center) patch, normalised with patch_cleanup.
  // Returns SUCCESS; INVALID_DATA when an earlier add_patch failed;
  // INVALID_PATCH when the result fails Patch::is_valid (out is then
  // PATCH_NONE). A merger with no operations gives the minimal patch.
  // REQUIRES: called once.
  ModelResult finish(Patch* out);
  // The left, center and right patches, each normalised; same results. On
  // INVALID_PATCH all three are PATCH_NONE.
  ModelResult finish(Patch* left, Patch* center, Patch* right);

  // The name of a conflict copy: "-conflict-<random 32-bit number>" is
  // inserted before the extension (a last dot followed only by letters,
  // digits, '-' and '_', not at the start of the name) or appended when
  // there is none. Zero-terminated text in the allocator.
  static ConstArray<char> create_conflict_name(Allocator* allocator, ConstArray<char> name);

  bool failed = false;
  Allocator* allocator;
  DynamicArray<Input> inputs;
  DynamicArray<OpSet> op_sets;
  // Per operation, its xattr and entry changes as maps by name. The maps
  // live in the allocator and never move, so a map pointer stays valid
  // while other maps are added; the operation's array is pointed at the
  // map's storage after every change.
  DynamicArrayMap<const PatchOp*, XAttrMap*, PtrCompare> xattr_maps;
  DynamicArrayMap<const PatchOp*, EntryMap*, PtrCompare> entry_maps;
  uint32_t patch_count = 0;
  bool has_left = false;
  bool has_right = false;

  // Indexes that spare every input a scan of all inputs and op sets, so
  // that a merge costs about the size of its patches: squashing one change
  // into a local patch of many pending changes stays linear.
  //
  // Per input, the index in op_sets of the op set on its class (-1: none);
  // read for representatives only. A class has at most one live op set.
  DynamicArray<int32_t> op_set_of_input;
  // The members of each class: a list from the representative through
  // class_next (-1 ends it); class_last of the representative is its end.
  DynamicArray<int32_t> class_next;
  DynamicArray<int32_t> class_last;
  // The ENTRY inputs of each added patch, sorted by the parent ref they
  // were added with (merger numbering), then by name, then by ref; the
  // patch's first merger input is in entry_inputs_base.
  struct NamedInput {
    int32_t parent;
    int32_t ref;
    ConstArray<char> name;
  };
  DynamicArray<Array<NamedInput>> entry_inputs_named;
  DynamicArray<int32_t> entry_inputs_base;

 private:
  int prune(int ref);
  bool resolve_input(int ref);
  bool unify(int ref_a, int ref_b);
  PatchOp* clone_operation(const PatchOp& op, int base);
  bool apply_operation(PatchOp* op, MergeSide side);
  OpSet* lookup_operation_set_on_input(int ref);
  void index_entry_inputs(int base);
  int find_entry_input(int parent, ConstArray<char> name, int except);
  void join_classes(int a, int b);
  EntryMap* get_entry_map(PatchOp* op);
  XAttrMap* get_or_create_xattr_map(PatchOp* op);
  void prune_all_set_entries();
  void prune_everything();
  void finish_side(Patch* out, PatchOp* OpSet::*member);
  void dump_state();
  Patch render(PatchOp* OpSet::*member);
  PatchOp* make_center_private(OpSet* set);

  // The operation rules.
  bool unify_operation_set(OpSet* a, OpSet* b);
  bool unify_operation(PatchOp* a, const PatchOp* b, bool is_merge);
  bool unify_op_exec(PatchOp::SetExecutable* a, const PatchOp::SetExecutable& b, bool is_merge);
  bool unify_op_time(PatchOp::SetTime* a, const PatchOp::SetTime& b, bool is_merge);
  bool unify_op_blob(PatchOp::SetBlob* a, const PatchOp::SetBlob& b, bool is_merge);
  bool unify_op_xattr(XAttrMap* map, ConstArray<char> name, const PatchOp::SetXAttr* b, bool is_merge);
  bool unify_op_entry(EntryMap* map, ConstArray<char> name, const PatchOp::SetEntry* b, bool is_merge);
  bool unify_op_entry_sequence(EntryMap* map, ConstArray<char> name, PatchOp::SetEntry a, PatchOp::SetEntry b);
  bool unify_op_entry_merge(EntryMap* map, ConstArray<char> name, PatchOp::SetEntry a, PatchOp::SetEntry b);
  bool can_unify_inodes(int ref_a, int ref_b);
  bool cleanup_center_merge();
  bool cleanup_center_squash();
  bool is_valid_removal(const Input* input, const PatchOp* op);
  void revert_removal_on_parent(int ref, Input* input);
  void revert_removal(int ref, OpSet* set);
  void revert_cleared_values(PatchOp* center);
  void keep_removed_ancestors(int ref);
  bool clears_removed_node(const PatchOp* op);
};

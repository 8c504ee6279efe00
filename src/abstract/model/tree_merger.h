// TreeMerger: the three-way merge of two commits of one drive against their
// common base. The answer is two patches: one that turns the tree of the
// first commit (the left side, the machine's local changes) into the merged
// tree, and one that turns the tree of the second commit (the right side,
// the drive's new remote head) into it. The three-way rebase links the left
// patch to the local inodes and makes the right patch the new local patch.
//
// The merge works on whole subtrees ("buckets"): the top-most paths among
// the nodes that one side changed. Inside every subtree that the right side
// changed, the right version stays; every other left change is carried
// over; a left change that overlaps a right change is moved out of the way
// and re-created beside the right version as a conflict copy with a fresh
// "dev.vemrafs.uuid" ("name-conflict-N"). A left version that would still
// be lost (its place lies in a subtree the right side changed, as for a
// file changed locally and deleted remotely) is re-created beside its place
// under a conflict name. Every conflict copy is logged at warning level
// with both paths.
//
// All intermediate trees and commits live in a VirtualModelDelegate over the
// caller's delegate, on the caller's allocator, and never reach the store;
// the two output patches point into the caller's allocator.
//
// Thread safety: runs on the caller's thread inside its store transaction;
// all intermediate state is private to the call.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/model/tree_diff.h"
#include "abstract/types/hash.h"
#include "abstract/types/object.h"
#include "abstract/types/patch.h"
#include "abstract/types/path.h"

// One changed node of a side: first = its path in the base tree, second =
// its path in that side's tree.
using PatchEntry = Pair<const Path*, const Path*>;

class TreeMerger {
 public:
  // A conflicting left bucket, the left object at that path, and where it
  // is re-created.
  struct CreationSet {
    const Path* path;
    const Object* object;
    const Path* conflict_path;
  };

  // machine_id seeds the ids of conflict copies and tells this machine's
  // blob drafts from other machines'.
  TreeMerger(IModelDelegate& delegate, Hash machine_id) : delegate(delegate), machine_id(machine_id) {}
  TreeMerger(const TreeMerger&) = delete;
  TreeMerger& operator=(const TreeMerger&) = delete;

  // Merges left and right against base. REQUIRES: the delegate has no local
  // patch for drive_num (assertion) and its local head for the drive is
  // left. Results: SUCCESS with both patches; OBJECT_NOT_FOUND or
  // INVALID_DATA for a missing or wrong commit or root; the failures of the
  // tree diffs, of conflict copying, subtraction and committing (the output
  // patches must then be ignored). Failures are logged at critical level.
  // No left version is lost: one that overlaps a right change, or that the
  // right changes would drop (its place lies in a subtree the right side
  // changed or removed, or a node of the right side was paired with it),
  // is kept as a conflict copy beside its place, its folders made again
  // where the right side removed them; each is logged at warning level.
  ModelResult main(const ObjectIdV1& left, const ObjectIdV1& right, const ObjectIdV1& base, uint32_t drive_num,
                   Allocator* allocator, Patch* left_to_merged, Patch* right_to_merged);

  IModelDelegate& delegate;
  Hash machine_id;
  // The working memory of the merge's tree diffs, kept from one to the
  // next.
  DiffScratch diff_scratch;
};

// Constructs a TreeMerger and runs its main.
ModelResult tree_merger(Allocator* allocator, IModelDelegate& delegate, unsigned int drive_num, Hash machine_id,
                        const ObjectIdV1& left, const ObjectIdV1& right, const ObjectIdV1& base,
                        Patch* left_to_merged, Patch* right_to_merged);

// Appends to out one entry per node that patch (from tree A to tree B) changes
// in a way that counts for a merge: created, deleted or moved nodes and
// nodes with changed content, attributes, bit or creation time; a change of
// the times attribute alone, or of a folder's entries alone, does not
// count. first = the node's path in B, second = its path in A.
// Results: SUCCESS, or ENTRY_NOT_FOUND for a new node the patch never places.
ModelResult compute_patch_entries(Allocator* allocator, const Patch& patch, DynamicArray<PatchEntry>& out);

// Appends to out the top-most of the paths: every path is at or below
// exactly one of them, and none is below another.
void highest_buckets_for_side(DynamicArray<const Path*> paths, DynamicArray<const Path*>& out);

// The buckets of the entries' second paths.
void compute_bucket_from_renames(DynamicArray<PatchEntry> entries, DynamicArray<const Path*>& out);

// Prints both commits, their common base and the three trees to standard
// output. Results: those of compare_heads.
ModelResult dump_fork(IModelDelegate& delegate, ObjectIdV1 left, ObjectIdV1 right);

// Prints a tree recursively, two spaces of indent per depth.
// Results: OBJECT_NOT_FOUND, INVALID_DATA (not a tree, or an entry that is
// neither tree nor file), ENTRY_NOT_FOUND (a missing child).
ModelResult dump_tree(IModelDelegate& delegate, ObjectIdV1 tree, int depth);

// Sub-drives: what the system does with a SubdriveSpec at the level of
// patches and commits.
//
//   subdrive_operation_permitted  whether a patch touches only what the
//                                 path set admits (the file-system
//                                 operations ask before storing a change);
//   subdrive_filter_patch         the part of a patch the path set
//                                 admits (what the sync may send);
//   subdrive_init, subdrive_propagate_down, subdrive_propagate_up
//                                 keep a sub-drive's commit history in step
//                                 with its master drive's.
//
// Admitted paths: a path is admitted when the last entry of the path set at
// or before it (in path order) has FLAG_SUBTREE and is the path itself or an
// ancestor of it. Folders on the way to a path of the set, the drive
// root among them, are not admitted unless an entry covers them. Inputs
// without a path (NONE, UNLINKED, and anything below an UNLINKED input) are
// always admitted; so is input ref 0. A null path set admits
// everything.
//
// Sub-drive commits mirror master commits: a sub commit built for a master
// commit has its time_created, xattrs and authors, the spliced-out root and
// the previous sub commit as parent; a master commit whose spliced-out root
// equals the previous sub root gets none.
//
// Thread safety: the permission functions are pure; the history functions
// run on one thread with the delegate's transaction.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/model/subdrive_spec.h"
#include "abstract/types/patch.h"

// True when the path set is null, the patch has no operation, or every
// operation that is not a no-op has an admitted input. The inputs named by
// an operation's entry sets are not tested.
bool subdrive_operation_permitted(const SubdriveSpec* spec, const Patch& patch);

// Whether the input with that ref is admitted (see the file comment).
// REQUIRES: patch is valid; input_ref names one of its inputs.
bool is_input_permitted(const SubdriveSpec* spec, const Patch& patch, int input_ref);

// *patch_out becomes the admitted part of patch, built in the allocator:
// operations on refused inputs and no-op operations go, entry sets that
// name a refused input go, new objects that nothing links any more go,
// and the result is normalised with patch_cleanup. With a null path set, or a
// patch without operations, a deep copy. True when at least one operation
// remains.
// REQUIRES: patch_out is not null (assertion).
bool subdrive_filter_patch(Allocator* allocator, const Patch& patch, const SubdriveSpec* spec, Patch* patch_out);

// The sub-drive history for master_commit: mirrors its parent (when it has
// one) and the commit itself, oldest first, without a parent of its own.
// INVALID_DATA when master_commit is OBJECT_NONE, the path set is null or has no
// entry, or a collected object is not a commit; OBJECT_NOT_FOUND for a
// missing commit; PUT_OBJECT_FAILED; splice failures pass through.
ModelResult subdrive_init(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_commit,
                          ObjectIdV1* subdrive_commit_out);

// Brings the master commits after the pair where the two histories last
// matched down onto the sub-drive. *sub_head_out is the last sub commit
// made, or sub_head itself when the sub-drive is ahead (it already holds
// every mirrored commit, so its own newer changes stay). The unnamed id is
// not used.
// REQUIRES: the path set is not null.
ModelResult subdrive_propagate_down(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1&,
                                    const ObjectIdV1& sub_head, const ObjectIdV1& master_head,
                                    ObjectIdV1* sub_head_out);

// Carries the sub-drive commits made after master_head's creation time up
// into the master history, splicing each sub root into the master tree.
// INVALID_DATA when no sub commit is newer than master_head. When the
// first one may rewrite master_head (same authors and machine, within the
// amend window), the new commits follow master_head's parent instead, but
// still start from master_head's tree. The unnamed id is not used.
// REQUIRES: the path set is not null.
ModelResult subdrive_propagate_up(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_head,
                                  const ObjectIdV1&, const ObjectIdV1& sub_head, ObjectIdV1* master_head_out);

// Where a history being carried from one drive to the other stands: the
// last commit made on the receiving side (the next one's parent) and its
// root; both OBJECT_NONE before the first.
struct SubdriveHistoryStep {
  ObjectIdV1 parent;
  ObjectIdV1 root;
};

// Mirrors one master commit onto the sub-drive: a sub commit with its
// time_created, xattrs and authors, the spliced-out root and state->parent
// as parent, which then becomes state. No commit (state unchanged) when the
// spliced-out root equals state->root. INVALID_DATA for a missing or
// non-commit master; splice and store failures pass through.
ModelResult subdrive_mirror_commit(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_commit,
                                   SubdriveHistoryStep* state);

// The reverse step: sub_commit's root spliced into state->root, as a master
// commit with the sub commit's time_created, xattrs and authors on
// state->parent, which then becomes state. INVALID_DATA for a missing or
// non-commit sub commit; splice failures (a tree of another shape than
// state->root at the path set's nodes) and store failures pass through.
ModelResult subdrive_carry_commit_up(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& sub_commit,
                                     SubdriveHistoryStep* state);

// Walks a master head and a sub-drive head back in step (the one created
// later steps back, both on equal times) until the two commits match: same
// time_created, authors and xattrs (roots and parents are not compared).
// INVALID_DATA for a missing or non-commit object or when either history
// ends first.
ModelResult compare_heads_across_master_and_sub(const IModelDelegate& delegate, const ObjectIdV1& master_head,
                                                const ObjectIdV1& sub_head, ObjectIdV1* common_base_master,
                                                ObjectIdV1* common_base_sub);

// Classifies a and b given their common base: equal; UNRELATED when base
// is OBJECT_NONE; FIRST_BEHIND when a is the base; SECOND_BEHIND when b is;
// else DIVERGED.
CompareHeadsResult interpret_compare_heads_result(const ObjectIdV1& a, const ObjectIdV1& b, const ObjectIdV1& base);

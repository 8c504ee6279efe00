// Patch paths: reasoning about a Patch by path rather than by input. A
// patch names the nodes it touches by inputs; the three-way merge and the
// three-way rebase need to know where those nodes are, and to take every
// change that concerns one subtree out of a patch.
//
// The before-path of an input is its place in the tree the patch applies
// to: none for NONE and UNLINKED inputs, the empty path for ROOT, and the
// parent's before-path plus entry_name for ENTRY. The placed path of an
// UNLINKED input is where the patch attaches it: the first entry change
// (operations in order, their entries in order) whose after-ref is that
// input, at the before-path of the operation's input, or at that input's own
// placed path when it is an UNLINKED folder itself.
//
// A path A is at or below P when Path::equal(A, P) or is_subpath(A, P).
//
// Every function works on the caller's allocator; every path it returns
// lives there.
// REQUIRES for all of them: the patch passes Patch::is_valid.
//
// Thread safety: pure functions of the patch and the allocator.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/model/model_result.h"
#include "abstract/types/patch.h"
#include "abstract/types/path.h"

// One element per input: its before-path, or null (element 0, UNLINKED
// inputs).
Array<const Path*> compute_paths_for_inputs(Allocator* allocator, const Patch& patch);

// The before-path of one input, memoised in memo (one element per input;
// null elements are computed, null results are not kept).
const Path* compute_path_for_input(Allocator* allocator, Array<const Path*> memo, const Patch& patch, int ref);

// The placed path of the UNLINKED input ref, given the patch's before-paths.
// ENTRY_NOT_FOUND when no entry change attaches the input (or the folder
// that holds it).
ModelResult compute_path_for_unlinked_before(Allocator* allocator, const Patch& patch, int ref,
                                             ConstArray<const Path*>& before_paths, Path*& out);

// True when ancestor is a proper prefix of path.
bool is_subpath(const Path* path, const Path* ancestor);
// True when path is subtree itself or lies below it.
bool at_or_below(const Path* path, const Path* subtree);

// Removes from the patch every change at or below path, in place: the
// inputs whose before-path (ENTRY) or placed path (UNLINKED) is at or below
// path, their operations, and every entry change that names them. A node
// moved into or out of the subtree, or onto path itself, loses both halves
// of its move (and so do moves that depended on it): the other half's path
// is subtracted in turn. Inputs stay in order and are renumbered densely
// from 0; operations that become no-ops are dropped.
// REQUIRES: the patch's input, operation and entry arrays are writable
// (a builder's, a diff's or a clone's) and not shared with another patch.
// Results: SUCCESS; ENTRY_NOT_FOUND when an UNLINKED input has no placement,
// and then the patch is unchanged; a failure of a follow-up subtraction,
// which leaves the patch partly subtracted.
ModelResult subtract_entry_from_patch(Allocator* allocator, Patch& patch, const Path* path);

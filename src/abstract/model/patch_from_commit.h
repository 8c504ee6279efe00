// The patch one commit introduces: the difference from its parent's root
// tree to its own, or from an empty tree for a drive's first commit.
//
// Thread safety: one thread, with the delegate's transaction.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/patch.h"

// The patch from the parent's root tree to the commit's root tree, in the
// allocator. A root tree that is not stored is appended to missing_roots
// and gives MISSING_ROOTS. OBJECT_NOT_FOUND when the commit or its parent is
// not stored, INVALID_DATA when either is not a commit (logged critically);
// otherwise the tree diff's result. scratch receives the diff's working
// memory (null: the diff's own, released on return); a caller that takes
// the patches of many commits keeps one (DiffScratch) for all of them.
ModelResult patch_from_commit(const IModelDelegate& delegate, Allocator* allocator, const ObjectIdV1& commit,
                              Patch* out, DynamicArray<ObjectIdV1>* missing_roots, Allocator* scratch);

// Head comparison: places two commit heads relative to each other (equal,
// one behind the other, diverged from a common base, or unrelated), with
// commit replacement (an amend: a later commit with the same parent, authors
// and machine as the commit it replaces) counted as moving ahead rather than
// diverging. Also the chain of commits between two commits and the search for
// a history's root commit.
//
// Ancestry is decided through stored reference lists: a commit refers to its
// parent, so the referrers of a commit include its children. Ids are
// compared on their first 20 bytes.
//
// Thread safety: one thread, with the delegate's transaction.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"

struct CompareHeadsResult {
  static constexpr uint8_t TYPE_EQUAL = 0;
  static constexpr uint8_t TYPE_DIVERGED = 1;
  // No common base.
  static constexpr uint8_t TYPE_UNRELATED = 2;
  // The first (local) head is behind the second (remote): a fast-forward.
  static constexpr uint8_t TYPE_FIRST_BEHIND = 3;
  static constexpr uint8_t TYPE_SECOND_BEHIND = 4;

  uint8_t type;
};

// The common base of a and b: a when equal; OBJECT_NONE when either is
// OBJECT_NONE or the histories share no commit; b when a descends from b;
// else the first commit on a's first-parent chain that b descends from.
// OBJECT_NOT_FOUND when a's chain meets a missing object or a non-commit
// (logged critically).
ModelResult compare_heads(const IModelDelegate& delegate, const ObjectIdV1& a, const ObjectIdV1& b,
                          ObjectIdV1* base_out);

// Classifies a and b given their base from compare_heads. When they diverged
// and the first commit after base on one side is a legal rewrite of the
// first commit on the other side, base_out becomes the rewritten commit, and
// when that side has no further commit the type becomes the matching "behind"
// type. Chain failures are logged critically and returned.
ModelResult interpret_compare_heads_result_commit_replacement(Allocator* allocator, const IModelDelegate& delegate,
                                                               const ObjectIdV1& a, const ObjectIdV1& b,
                                                               const ObjectIdV1& base, CompareHeadsResult* result_out,
                                                               ObjectIdV1* base_out);

// The commits after from up to and including to, oldest first, in an array
// from the allocator (empty when to equals from). INVALID_DATA when the
// parent chain of to ends without reaching from or meets a non-commit,
// OBJECT_NOT_FOUND when it meets a missing commit (each logged critically).
ModelResult compute_fast_forward_chain(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& from,
                                       const ObjectIdV1& to, Array<ObjectIdV1>* out);

// True when later may replace earlier: same parent, later not created before
// earlier, equal author lists and equal 32-byte machine ids (a commit without
// one gives false).
// REQUIRES: both are stored commits (assertion).
bool is_legal_rewrite(const IModelDelegate& delegate, const ObjectIdV1& earlier, const ObjectIdV1& later);

// The first commit on start's parent chain whose parent is OBJECT_NONE.
// OBJECT_NOT_FOUND for a missing commit, INVALID_DATA for a non-commit (each
// logged critically).
ModelResult find_root_commit(const IModelDelegate& delegate, const ObjectIdV1& start, ObjectIdV1* root_out);

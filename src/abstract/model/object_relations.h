// ObjectRelations: a memo of reachability over the stored reference graph.
// It answers "does this object lead, by following referrers (from a commit
// to its child commits, from a tree or file to the trees and commits that
// contain it), to one of the targets?" and keeps every answer for later
// questions. Head comparison seeds it with one commit, object cleanup with
// all heads.
//
// Thread safety: one thread, with the delegate's transaction.
#pragma once

#include <unordered_map>

#include "abstract/model/model_delegate.h"

class ObjectRelations {
 public:
  // Empty: every question is answered false at once.
  ObjectRelations() { memo.max_load_factor(1.0f); }
  // Each target recorded as reaching a target.
  explicit ObjectRelations(ConstArray<ObjectIdV1> targets);
  ObjectRelations(const ObjectRelations&) = delete;
  ObjectRelations& operator=(const ObjectRelations&) = delete;

  // True when id, or an object reached from it through object_refs, is
  // recorded as reaching a target. Missing objects have no referrers.
  bool is_descendant(const IModelDelegate& delegate, const ObjectIdV1& id);
  // True when a descends from b: a is b or reached from b through
  // referrers, or a is OBJECT_NONE. Uses a memo of its own for one question.
  static bool is_descendant(const IModelDelegate& delegate, const ObjectIdV1& a, const ObjectIdV1& b);

  // True when one of the objects that reference blob (the delegate's
  // blob_refs) is recorded as reaching a target, or reaches one; stops at
  // the first that does.
  bool is_descendant(const IModelDelegate& delegate, const BlobId& blob);
  // True when the blob is referenced by an object that root reaches: a file
  // of root's tree or of a tree of its history. Also true when root is
  // OBJECT_NONE (a drive without a head claims every blob).
  static bool is_descendant(const IModelDelegate& delegate, const ObjectIdV1& root, const BlobId& blob);

  // Compared and hashed on the first 20 bytes of the id.
  std::unordered_map<ObjectIdV1, bool, ObjectIdV1::HashCmp, ObjectIdV1::Equal> memo;
};

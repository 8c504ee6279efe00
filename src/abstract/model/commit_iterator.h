// Commit iterators: walks over the commit graph around one commit that hand
// out nearby commits in order of their time created.
//
// CommitForwardIterator walks towards newer commits (children, found through
// the objects that refer to a commit) and hands out the oldest pending commit
// first. CommitBackwardIterator walks towards older commits (the parent, and
// the parent's other children that are not newer) and hands out the newest
// pending commit first. A commit is never added while an equal id is pending.
//
// The pending list keeps pointers into the delegate's storage, so an
// iterator lives within one delegate transaction.
//
// Thread safety: one thread, with the delegate's transaction.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"

// (id, commit): the id points into a reference list or a commit record, the
// commit at the stored record.
using PendingCommit = Pair<const ObjectIdV1*, const ObjectCommit*>;

class CommitForwardIterator {
 public:
  CommitForwardIterator(const IModelDelegate& delegate, Allocator* allocator)
      : delegate(&delegate), pending(allocator) {}
  CommitForwardIterator(const CommitForwardIterator&) = delete;
  CommitForwardIterator& operator=(const CommitForwardIterator&) = delete;

  // Makes start the first commit handed out. OBJECT_NOT_FOUND when it is not
  // stored, INVALID_DATA when it is not a commit (the walk is then empty).
  ModelResult init(const ObjectIdV1& start);
  // Hands out the oldest pending commit and adds its children that are not
  // older than it. At the end writes OBJECT_NONE (and a null commit).
  // REQUIRES: commit_id_out != nullptr; commit_out may be null.
  ModelResult next(ObjectIdV1* commit_id_out, const ObjectCommit** commit_out);

  const IModelDelegate* delegate;
  // Newest first: the last element is handed out next.
  DynamicArray<PendingCommit> pending;
};

class CommitBackwardIterator {
 public:
  CommitBackwardIterator(const IModelDelegate& delegate, Allocator* allocator)
      : delegate(&delegate), pending(allocator) {}
  CommitBackwardIterator(const CommitBackwardIterator&) = delete;
  CommitBackwardIterator& operator=(const CommitBackwardIterator&) = delete;

  // As CommitForwardIterator::init.
  ModelResult init(const ObjectIdV1& start);
  // Hands out the newest pending commit C and adds C's parent and the
  // parent's other children that are not newer than C. A parent that is not
  // stored ends that branch of the walk; a parent that is not a commit gives
  // INVALID_DATA (after C was written out).
  // REQUIRES: commit_id_out != nullptr; commit_out may be null.
  ModelResult next(ObjectIdV1* commit_id_out, const ObjectCommit** commit_out);

  const IModelDelegate* delegate;
  // Oldest first: the last element is handed out next.
  DynamicArray<PendingCommit> pending;
};

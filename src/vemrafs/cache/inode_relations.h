// INodeRelations: answers, for many inodes in a row, whether each lies
// below one of a set of root inodes (the pinned inodes), remembering the
// answer for every ancestor it passes so that later questions about the
// same branch stop early.
//
// Thread safety: one thread, over the delegate's transaction.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "vemrafs/cache/cache_state.h"

class INodeRelations {
 public:
  // Every root answers true. The memo lives in allocator.
  INodeRelations(const IModelDelegate& delegate, Allocator* allocator, ConstArray<uint64_t> roots);
  INodeRelations(const INodeRelations&) = delete;
  INodeRelations& operator=(const INodeRelations&) = delete;

  // Whether ino is a root or lies below one, walking up the parents
  // (derive_parent_ino) until an inode already answered. False for ino 0,
  // without roots, at a parent of 0, a failed lookup or a cycle.
  bool is_descendant(uint64_t ino);

 private:
  const IModelDelegate& delegate_;
  Allocator* allocator_;
  DynamicArrayMap<uint64_t, bool, InoCompare> memo_;
};

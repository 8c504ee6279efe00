#include "abstract/model/commit_iterator.h"

#include <algorithm>

#include "abstract/base/assert.h"

namespace {

// Reference lists of one commit are short; larger ones spill to the heap.
constexpr size_t REFS_SCRATCH_SIZE = 4096;

bool is_pending(const DynamicArray<PendingCommit>& pending, const ObjectIdV1& id) {
  for (const PendingCommit& entry : pending) {
    if (ObjectIdV1::equal(*entry.first, id)) return true;
  }
  return false;
}

ModelResult init_pending(const IModelDelegate& delegate, DynamicArray<PendingCommit>* pending,
                         const ObjectIdV1& start) {
  const Object* object = delegate.object(start);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  const ObjectCommit* commit = as_commit(object);
  if (commit == nullptr) return ModelResult::INVALID_DATA;
  // A record does not hold its own id, so the start id is copied into the
  // iterator's allocator: the caller's variable may go away.
  ObjectIdV1* held = static_cast<ObjectIdV1*>(pending->allocator->alloc(sizeof(ObjectIdV1)));
  *held = start;
  pending->push_back({held, commit});
  return ModelResult::SUCCESS;
}

// Takes the last pending commit and writes it out; false at the end.
bool pop_pending(DynamicArray<PendingCommit>* pending, ObjectIdV1* commit_id_out,
                 const ObjectCommit** commit_out, PendingCommit* taken) {
  VEMRAFS_ASSERT_MSG(commit_id_out != nullptr, "commit_id_out != nullptr");
  if (pending->empty()) {
    *commit_id_out = OBJECT_NONE;
    if (commit_out != nullptr) *commit_out = nullptr;
    return false;
  }
  *taken = *pending->pop_back();
  *commit_id_out = *taken->first;
  if (commit_out != nullptr) *commit_out = taken->second;
  return true;
}

// Sorts the elements from old_size on and merges them into the sorted part
// before, keeping the order of equal elements.
template <typename Order>
void merge_appended(DynamicArray<PendingCommit>* pending, uint64_t old_size, Order order) {
  PendingCommit* begin = pending->data;
  PendingCommit* middle = begin + old_size;
  PendingCommit* end = begin + pending->size;
  if (middle == end) return;
  std::stable_sort(middle, end, order);
  std::inplace_merge(begin, middle, end, order);
}

bool newer_first(const PendingCommit& a, const PendingCommit& b) {
  return a.second->time_created > b.second->time_created;
}

bool older_first(const PendingCommit& a, const PendingCommit& b) {
  return a.second->time_created < b.second->time_created;
}

}  // namespace

ModelResult CommitForwardIterator::init(const ObjectIdV1& start) { return init_pending(*delegate, &pending, start); }

ModelResult CommitForwardIterator::next(ObjectIdV1* commit_id_out, const ObjectCommit** commit_out) {
  PendingCommit taken;
  if (!pop_pending(&pending, commit_id_out, commit_out, &taken)) return ModelResult::SUCCESS;

  AllocatorFixed<REFS_SCRATCH_SIZE> scratch;
  ConstArray<const ObjectIdV1*> referrers = delegate->object_refs(&scratch, *taken.first);
  uint64_t old_size = pending.size;
  for (const ObjectIdV1* referrer : referrers) {
    if (is_pending(pending, *referrer)) continue;
    const ObjectCommit* child = as_commit(delegate->object(*referrer));
    // A child dated before its parent is out of time order and is left out.
    if (child == nullptr || child->time_created < taken.second->time_created) continue;
    pending.push_back({referrer, child});
  }
  merge_appended(&pending, old_size, newer_first);
  return ModelResult::SUCCESS;
}

ModelResult CommitBackwardIterator::init(const ObjectIdV1& start) { return init_pending(*delegate, &pending, start); }

ModelResult CommitBackwardIterator::next(ObjectIdV1* commit_id_out, const ObjectCommit** commit_out) {
  PendingCommit taken;
  if (!pop_pending(&pending, commit_id_out, commit_out, &taken)) return ModelResult::SUCCESS;

  const ObjectIdV1& parent_id = taken.second->parent;
  if (ObjectIdV1::equal(parent_id, OBJECT_NONE) || is_pending(pending, parent_id)) return ModelResult::SUCCESS;
  const Object* parent_object = delegate->object(parent_id);
  if (parent_object == nullptr) return ModelResult::SUCCESS;
  const ObjectCommit* parent = as_commit(parent_object);
  if (parent == nullptr) return ModelResult::INVALID_DATA;

  uint64_t old_size = pending.size;
  pending.push_back({&parent_id, parent});
  AllocatorFixed<REFS_SCRATCH_SIZE> scratch;
  ConstArray<const ObjectIdV1*> siblings = delegate->object_refs(&scratch, parent_id);
  for (const ObjectIdV1* sibling : siblings) {
    if (ObjectIdV1::equal(*sibling, *taken.first) || is_pending(pending, *sibling)) continue;
    const ObjectCommit* commit = as_commit(delegate->object(*sibling));
    if (commit == nullptr || commit->time_created > taken.second->time_created) continue;
    pending.push_back({sibling, commit});
  }
  merge_appended(&pending, old_size, older_first);
  return ModelResult::SUCCESS;
}

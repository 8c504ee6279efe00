/*
 * Searches upward through referrers until a recorded answer of true turns up or the graph is
 * exhausted. The instance search both reads and fills memo, so later questions stop at ids already
 * answered. The blob form runs that search once per referencing object, and the two static forms
 * seed a temporary instance with one target and ask it a single question.
 */
#include "abstract/model/object_relations.h"

#include "abstract/base/dynamic_array.h"

ObjectRelations::ObjectRelations(ConstArray<ObjectIdV1> targets) {
  memo.max_load_factor(1.0f);
  for (const ObjectIdV1& target : targets) memo[target] = true;
}

bool ObjectRelations::is_descendant(const IModelDelegate& delegate, const ObjectIdV1& id) {
  if (memo.empty()) return false;
  if (auto known = memo.find(id); known != memo.end()) return known->second;

  // Depth first with an explicit stack: each frame holds an id and the
  // referrers still to try. Graphs of long histories are deep.
  struct Frame {
    ObjectIdV1 id;
    ConstArray<const ObjectIdV1*> referrers;
    uint64_t next;
  };
  // Holds the frames and the scratch used for their referrer lists, so it must outlive stack.
  AllocatorFixed<4096> scratch;
  DynamicArray<Frame> stack(&scratch);
  stack.push_back({id, delegate.object_refs(&scratch, id), 0});
  memo[id] = false;  // on the stack: a cycle back to it finds no target there
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.referrers.size) {
      // Every referrer exhausted without reaching a target.
      memo[top.id] = false;
      stack.pop_back();
      continue;
    }
    // next moves on before the descent, so the frame resumes at its following referrer. The push
    // below may move the frames, so top is not used after it.
    const ObjectIdV1 referrer = *top.referrers[top.next++];
    auto known = memo.find(referrer);
    if (known != memo.end()) {
      if (!known->second) continue;
      // The stack is the path from id to this referrer: with a file, its tree and a commit on it,
      // all three become true.
      for (const Frame& frame : stack) memo[frame.id] = true;
      return true;
    }
    memo[referrer] = false;
    ConstArray<const ObjectIdV1*> referrers = delegate.object_refs(&scratch, referrer);
    stack.push_back({referrer, referrers, 0});
  }
  return false;
}

bool ObjectRelations::is_descendant(const IModelDelegate& delegate, const ObjectIdV1& a, const ObjectIdV1& b) {
  if (ObjectIdV1::equal(a, OBJECT_NONE)) return true;
  ObjectRelations relations(ConstArray<ObjectIdV1>(1, &a));
  return relations.is_descendant(delegate, b);
}

bool ObjectRelations::is_descendant(const IModelDelegate& delegate, const BlobId& blob) {
  if (memo.empty()) return false;
  AllocatorFixed<4096> scratch;
  for (const ObjectIdV1* referrer : delegate.blob_refs(&scratch, blob)) {
    if (is_descendant(delegate, *referrer)) return true;
  }
  return false;
}

bool ObjectRelations::is_descendant(const IModelDelegate& delegate, const ObjectIdV1& root, const BlobId& blob) {
  if (ObjectIdV1::equal(root, OBJECT_NONE)) return true;
  ObjectRelations relations(ConstArray<ObjectIdV1>(1, &root));
  return relations.is_descendant(delegate, blob);
}

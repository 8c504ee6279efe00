/*
 * Deletes unreferenced objects in a cascade, picks stored root trees close to missing ones, and
 * prints side objects hanging off a drive's history. All three rely on the delegate's reverse
 * references, the objects that refer to a given id. The cascade queues what a deleted record
 * pointed to and tests an id only when its turn comes. The picker goes from a missing root to a
 * commit naming it, then walks the history both ways. The report follows parents down from the
 * local head.
 */
#include "abstract/model/object_cleanup.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "abstract/base/dynamic_array.h"
#include "abstract/base/queue.h"
#include "abstract/model/commit_iterator.h"
#include "abstract/model/object_relations.h"

namespace {

constexpr size_t CLEANUP_SCRATCH_SIZE = 65536;
constexpr size_t WALK_SCRATCH_SIZE = 16384;
// A have set only needs a few nearby trees; the walks stay short even on
// long histories.
constexpr int HAVE_WALK_COMMIT_LIMIT = 1024;
// Older commits may fill two places of the set and newer ones the rest up to three: with one older
// root found, the forward walk may add two.
constexpr uint64_t HAVE_OLDER_ROOTS = 2;
constexpr uint64_t HAVE_TOTAL_ROOTS = 3;

bool is_referenced(const IModelDelegate& delegate, const ObjectIdV1& id) {
  AllocatorFixed<1024> scratch;
  return delegate.object_refs(&scratch, id).size != 0;
}

// The newest commit among the objects referring to root (the first listed
// wins a tie); OBJECT_NONE when none is a commit.
ObjectIdV1 newest_referring_commit(const IModelDelegate& delegate, const ObjectIdV1& root) {
  AllocatorFixed<4096> scratch;
  ObjectIdV1 best = OBJECT_NONE;
  int64_t best_time = 0;
  for (const ObjectIdV1* referrer : delegate.object_refs(&scratch, root)) {
    const ObjectCommit* commit = as_commit(delegate.object(*referrer));
    if (commit == nullptr) continue;
    // The first commit is taken whatever its time, so a time of zero or less can still win. Times
    // 5, 9, 9 give the second commit.
    if (ObjectIdV1::equal(best, OBJECT_NONE) || commit->time_created > best_time) {
      best = *referrer;
      best_time = commit->time_created;
    }
  }
  return best;
}

// Adds the stored roots of the commits the iterator hands out after the
// first, until the set holds `limit` ids or the walk is long enough.
template <typename Iterator>
ModelResult collect_stored_roots(const IModelDelegate& delegate, const ObjectIdV1& start, uint64_t limit,
                                 DynamicArraySet<ObjectIdV1, ObjectIdV1::Compare>* roots) {
  AllocatorFixed<WALK_SCRATCH_SIZE> scratch;
  Iterator walk(delegate, &scratch);
  ModelResult result = walk.init(start);
  if (result != ModelResult::SUCCESS) return result;
  ObjectIdV1 id;
  const ObjectCommit* commit = nullptr;
  result = walk.next(&id, &commit);  // the start commit itself
  // The size is tested before each step, so a set that is already full costs no walking. Commits
  // sharing a tree add one id between them.
  for (int handed_out = 0; result == ModelResult::SUCCESS && roots->size() < limit; ++handed_out) {
    result = walk.next(&id, &commit);
    // A null commit is the normal end and leaves SUCCESS, while a failing step passes its own code
    // to the caller. At most 1024 commits after the start are examined, whether or not their roots
    // are stored.
    if (result != ModelResult::SUCCESS || commit == nullptr || handed_out >= HAVE_WALK_COMMIT_LIMIT) break;
    if (delegate.object(commit->root) != nullptr) roots->set(commit->root);
  }
  return result;
}

}  // namespace

ModelResult object_cleanup(IModelDelegate& delegate, const ObjectIdV1& start, int* deleted_out, uint64_t* bytes_out) {
  AllocatorFixed<CLEANUP_SCRATCH_SIZE> scratch;
  Queue<ObjectIdV1> queue(&scratch);
  queue.push_back(start);
  int deleted = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> copy;
  while (!queue.empty()) {
    ObjectIdV1 id = queue.pop_front();
    // Tested when popped, not when pushed, because the referrer has to be deleted first. A child
    // still held by another tree is passed over here and queued again if that tree goes later.
    if (is_referenced(delegate, id)) continue;
    const Object* stored = delegate.object(id);
    // Two entries can queue the same object twice; by its second turn it has been deleted.
    if (stored == nullptr) continue;

    // The delegate's record may not outlive the deletion.
    uint32_t size = Object::size_of(stored);
    // The deletion call and the later reads of entries, parent and root all use this copy. Its
    // buffer is reused from one object to the next.
    copy.assign(reinterpret_cast<const uint8_t*>(stored), reinterpret_cast<const uint8_t*>(stored) + size);
    const Object* object = reinterpret_cast<const Object*>(copy.data());
    if (!delegate.del_object(id, object)) return ModelResult::DEL_OBJECT_FAILED;
    ++deleted;
    bytes += size + CLEANUP_ROW_OVERHEAD;

    switch (Object::type_of(object)) {
      case Object::TYPE_TREE_NODE: {
        ConstArray<ObjectTree::Entry> entries = static_cast<const ObjectTree*>(object)->entries.get();
        for (const ObjectTree::Entry& entry : entries) queue.push_back(entry.second);
        // A 200-byte tree record with 3 entries counts 200 + 48 + 3 * 80 = 488 bytes.
        bytes += CLEANUP_BYTES_PER_TREE_ENTRY * entries.size;
        break;
      }
      case Object::TYPE_FILE_NODE:
        bytes += CLEANUP_BYTES_PER_FILE;
        break;
      case Object::TYPE_COMMIT: {
        const ObjectCommit* commit = static_cast<const ObjectCommit*>(object);
        queue.push_back(commit->parent);
        queue.push_back(commit->root);
        bytes += CLEANUP_BYTES_PER_COMMIT;
        break;
      }
      default:
        return ModelResult::INVALID_DATA;
    }
  }
  *deleted_out = deleted;
  *bytes_out = bytes;
  return ModelResult::SUCCESS;
}

ModelResult compute_have_set_for_missing_roots(const IModelDelegate& delegate, Allocator* allocator,
                                               ConstArray<ObjectIdV1> missing_roots,
                                               ConstArray<ObjectIdV1>* have_set_out) {
  // Built in the caller's allocator because the result points straight into this set.
  DynamicArraySet<ObjectIdV1, ObjectIdV1::Compare> have(allocator);
  for (const ObjectIdV1& missing : missing_roots) {
    // One bad root fails the whole call and leaves the output unwritten, even when earlier roots
    // gave results.
    if (delegate.object(missing) != nullptr) {
      std::printf("WARN: We already have this object...\n");
      return ModelResult::INVALID_DATA;
    }
    ObjectIdV1 start = newest_referring_commit(delegate, missing);
    if (ObjectIdV1::equal(start, OBJECT_NONE)) {
      std::printf("WARN: Can't find a commit referencing the missing root...\n");
      return ModelResult::INVALID_DATA;
    }
    DynamicArraySetFixed<ObjectIdV1, ObjectIdV1::Compare, 4> nearby;
    ModelResult result = collect_stored_roots<CommitBackwardIterator>(delegate, start, HAVE_OLDER_ROOTS, &nearby);
    if (result != ModelResult::SUCCESS) return result;
    result = collect_stored_roots<CommitForwardIterator>(delegate, start, HAVE_TOTAL_ROOTS, &nearby);
    if (result != ModelResult::SUCCESS) return result;
    for (const ObjectIdV1& root : nearby) have.set(root);
  }
  *have_set_out = ConstArray<ObjectIdV1>(have.size(), have.begin());
  return ModelResult::SUCCESS;
}

ModelResult object_cleanup_on_drive(IModelDelegate& delegate, uint32_t drive) {
  ObjectIdV1 head_id = delegate.local_head(drive);
  if (ObjectIdV1::equal(head_id, OBJECT_NONE)) return ModelResult::SUCCESS;
  const ObjectCommit* head = as_commit(delegate.object(head_id));
  if (head == nullptr) return ModelResult::OBJECT_NOT_FOUND;

  AllocatorFixed<WALK_SCRATCH_SIZE> scratch;
  ConstArray<ObjectIdV1> heads = delegate.all_heads(&scratch);
  ObjectRelations reaches_a_head(heads);
  ObjectIdV1 ancestor_id = head->parent;
  while (!ObjectIdV1::equal(ancestor_id, OBJECT_NONE)) {
    const ObjectCommit* ancestor = as_commit(delegate.object(ancestor_id));
    // An ancestor that is not a stored commit ends the report early, still with SUCCESS; only the
    // head itself must be present.
    if (ancestor == nullptr) break;
    AllocatorScope refs_scope(&scratch);
    for (const ObjectIdV1* referrer : delegate.object_refs(&scratch, ancestor_id)) {
      // With history G, P, head, P refers to G and is skipped because the head descends from it. A
      // commit X on top of G that leads to no head is printed.
      if (ObjectIdV1::equal(*referrer, head_id) || reaches_a_head.is_descendant(delegate, *referrer)) continue;
      AllocatorFixed<128> text_scratch;
      ConstArray<char> text = ObjectIdV1::to_string(&text_scratch, *referrer);
      std::printf("Object deletable: %.*s\n", int(text.size), text.data);
    }
    ancestor_id = ancestor->parent;
  }
  return ModelResult::SUCCESS;
}

/*
 * Walks down from one id, putting what the delegate lacks out of the set. Each popped id is either
 * skipped or looked up, checked against its hash and put. Only then are its children pushed, which
 * gives the parents-first order. The first failure ends the walk, and puts made before it are not
 * undone here.
 */
#include "abstract/model/object_set.h"

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> object_set_logger = create_logger("model");

constexpr size_t STACK_SCRATCH_SIZE = 16384;

// Ids compare on their first 20 bytes, so that is what must match.
bool names_its_content(const ObjectIdV1& id, const Object* object) {
  return ObjectIdV1::equal(id, ObjectIdV1::from_hash(Object::compute_hash(object)));
}

void push_children(DynamicArray<ObjectIdV1>* stack, const Object* object) {
  switch (Object::type_of(object)) {
    case Object::TYPE_COMMIT: {
      // Popped in reverse: the root's subtree is stored before the parent.
      const ObjectCommit* commit = static_cast<const ObjectCommit*>(object);
      stack->push_back(commit->parent);
      stack->push_back(commit->root);
      break;
    }
    case Object::TYPE_TREE_NODE: {
      ConstArray<ObjectTree::Entry> entries = static_cast<const ObjectTree*>(object)->entries.get();
      // Pushed from last to first so that they pop in tree order: entries a, b, c go on as c, b,
      // a.
      for (uint64_t i = entries.size; i-- > 0;) stack->push_back(entries[i].second);
      break;
    }
    default:
      break;
  }
}

}  // namespace

ModelResult insert_object_from_set(IModelDelegate& delegate, const ObjectSet& set, const ObjectIdV1& id) {
  AllocatorFixed<STACK_SCRATCH_SIZE> scratch;
  DynamicArray<ObjectIdV1> stack(&scratch);
  stack.push_back(id);
  while (!stack.empty()) {
    ObjectIdV1 next = *stack.pop_back();
    // The walk does not look below a stored id. This also drops repeats: an id pushed twice is put
    // once and found stored the second time.
    if (ObjectIdV1::equal(next, OBJECT_NONE) || delegate.object(next) != nullptr) continue;
    auto found = set.find(next);
    if (found == set.end()) return ModelResult::OBJECT_NOT_FOUND;
    const Object* object = found->second.value;
    if (!names_its_content(next, object)) {
      AllocatorFixed<128> text;
      object_set_logger->error("{} refusing an object set: the object's content does not match its id",
                    to_string_view(ObjectIdV1::to_string(&text, next)));
      return ModelResult::INVALID_DATA;
    }
    if (!delegate.put_object(next, object)) return ModelResult::PUT_OBJECT_FAILED;
    push_children(&stack, object);
  }
  return ModelResult::SUCCESS;
}

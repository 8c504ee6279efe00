#include "abstract/model/patch_from_commit.h"

#include <cstring>

#include "abstract/model/tree_diff.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> patch_from_commit_logger = create_logger("model");

std::string id_text(const ObjectIdV1& id) {
  AllocatorFixed<128> scratch;
  return std::string(to_string_view(ObjectIdV1::to_string(&scratch, id)));
}

// A first commit is diffed against an empty tree that exists only in
// memory, under an id no real object can have.
class EmptyTreeOverlay final : public SubModelDelegate {
 public:
  // The diff only reads, so the overlay never writes through the inner store.
  explicit EmptyTreeOverlay(const IModelDelegate& inner)
      : SubModelDelegate(const_cast<IModelDelegate&>(inner)) {
    std::memset(&empty_tree_, 0, sizeof(empty_tree_));
    std::memset(&empty_tree_id_, EMPTY_TREE_ID_BYTE, sizeof(empty_tree_id_));
    // Version 1, a tree, with the executable bit as the stored form has it.
    reinterpret_cast<uint8_t*>(&empty_tree_)[0] = EMPTY_TREE_HEADER_BYTE;
  }

  const Object* object(const ObjectIdV1& id) const override {
    if (ObjectIdV1::equal(id, empty_tree_id_)) return &empty_tree_;
    return SubModelDelegate::object(id);
  }
  const ObjectIdV1& empty_tree_id() const { return empty_tree_id_; }

 private:
  static constexpr uint8_t EMPTY_TREE_ID_BYTE = 0x11;
  static constexpr uint8_t EMPTY_TREE_HEADER_BYTE = 0x91;

  ObjectTree empty_tree_;
  ObjectIdV1 empty_tree_id_;
};

ModelResult diff_trees(Allocator* allocator, Allocator* scratch, const IModelDelegate& delegate, const ObjectIdV1& from,
                       const ObjectIdV1& to, Patch* out) {
  return static_cast<ModelResult>(tree_diff(allocator, delegate, from, to, out, scratch, TreeDiffStyle::NORMAL));
}

}  // namespace

ModelResult patch_from_commit(const IModelDelegate& delegate, Allocator* allocator, const ObjectIdV1& commit_id,
                              Patch* out, DynamicArray<ObjectIdV1>* missing_roots, Allocator* scratch) {
  const Object* object = delegate.object(commit_id);
  if (object == nullptr) {
    patch_from_commit_logger->critical("commit object missing from database -- commit_id: {}", id_text(commit_id));
    return ModelResult::OBJECT_NOT_FOUND;
  }
  const ObjectCommit* commit = as_commit(object);
  if (commit == nullptr) {
    patch_from_commit_logger->critical("object is not a commit -- commit_id: {}", id_text(commit_id));
    return ModelResult::INVALID_DATA;
  }
  // The diff cannot run without the commit's own tree: report it missing
  // whether or not the parent's tree is stored.
  const bool root_missing = delegate.object(commit->root) == nullptr;
  if (root_missing) missing_roots->push_back(commit->root);

  if (ObjectIdV1::equal(commit->parent, OBJECT_NONE)) {
    if (root_missing) return ModelResult::MISSING_ROOTS;
    EmptyTreeOverlay model(delegate);
    return diff_trees(allocator, scratch, model, model.empty_tree_id(), commit->root, out);
  }

  const Object* parent_object = delegate.object(commit->parent);
  if (parent_object == nullptr) {
    patch_from_commit_logger->critical("parent commit missing from database -- parent_id: {}", id_text(commit->parent));
    return ModelResult::OBJECT_NOT_FOUND;
  }
  const ObjectCommit* parent = as_commit(parent_object);
  if (parent == nullptr) {
    patch_from_commit_logger->critical("parent object is not a commit -- parent_id: {}", id_text(commit->parent));
    return ModelResult::INVALID_DATA;
  }
  if (delegate.object(parent->root) == nullptr) {
    missing_roots->push_back(parent->root);
    return ModelResult::MISSING_ROOTS;
  }
  if (root_missing) return ModelResult::MISSING_ROOTS;
  return diff_trees(allocator, scratch, delegate, parent->root, commit->root, out);
}

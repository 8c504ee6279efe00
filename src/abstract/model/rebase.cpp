#include "abstract/model/rebase.h"

#include <memory>
#include <string>

#include "abstract/base/assert.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_invert.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/tree_diff.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> logger = create_logger("rebase");

// The 16-digit short form used in log lines.
std::string short_id(const ObjectIdV1& id) {
  AllocatorFixed<64> scratch;
  return std::string(to_string_view(ObjectIdV1::to_string_short(&scratch, id)));
}

const char* name_of(ModelResult result) { return model_result_to_string(result); }

// The view patch handed out when nothing changes. A copy in the caller's
// allocator, so that a caller may renumber it like any other view patch.
void set_view_none(Allocator* allocator, Patch* view_out) {
  if (view_out != nullptr) *view_out = patch_clone(allocator, PATCH_NONE);
}

// Root trees a commit names that are not stored yet. At most three are
// checked by one call (remote head, its parent, the base).
struct MissingRoots {
  static constexpr int CAPACITY = 3;
  ObjectIdV1 ids[CAPACITY];
  int count = 0;

  void note_unless_stored(const IModelDelegate& delegate, const ObjectIdV1& root) {
    if (delegate.object(root) != nullptr) return;
    VEMRAFS_ASSERT_MSG(count < CAPACITY, "count < CAPACITY");
    ids[count++] = root;
  }

  // MISSING_ROOTS with the list handed out when anything was noted, else
  // SUCCESS.
  ModelResult hand_out(Allocator* allocator, ConstArray<ObjectIdV1>* out) const {
    if (count == 0) return ModelResult::SUCCESS;
    if (out != nullptr) {
      Array<ObjectIdV1> list = allocator->alloc_array<ObjectIdV1>(count);
      for (int i = 0; i < count; ++i) list[i] = ids[i];
      *out = list;
    }
    return ModelResult::MISSING_ROOTS;
  }
};

// Reads a commit: OBJECT_NOT_FOUND when it is not stored, INVALID_DATA when
// it is not a commit. Only the ids are kept: a later write may move the
// record.
ModelResult read_commit(const IModelDelegate& delegate, const ObjectIdV1& id, ObjectIdV1* root_out,
                        ObjectIdV1* parent_out) {
  const Object* object = delegate.object(id);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (Object::type_of(object) != Object::TYPE_COMMIT) return ModelResult::INVALID_DATA;
  const ObjectCommit* commit = static_cast<const ObjectCommit*>(object);
  *root_out = commit->root;
  if (parent_out != nullptr) *parent_out = commit->parent;
  return ModelResult::SUCCESS;
}

ModelResult local_head_rebase_three_way(IModelDelegate& delegate, Allocator* allocator, uint32_t drive,
                                        uint64_t root_ino, const Hash& machine_id, const ObjectIdV1& remote_head,
                                        const ObjectIdV1& base, Patch* view_out,
                                        ConstArray<ObjectIdV1>* missing_roots_out) {
  (void)delegate;
  (void)allocator;
  (void)root_ino;
  (void)machine_id;
  (void)remote_head;
  (void)base;
  (void)view_out;
  (void)missing_roots_out;
  logger->critical("{} three-way rebase is not available in this build", drive);
  return ModelResult::INVALID_DATA;
}

}  // namespace

ModelResult local_head_reset(IModelDelegate& delegate, Allocator* allocator, uint32_t drive,
                             const ObjectIdV1& target, uint8_t /*reserved*/, Patch* view_out,
                             ConstArray<ObjectIdV1>* missing_roots_out) {
  set_view_none(allocator, view_out);
  // The difference is taken from the head's tree: local changes on top of
  // it would be lost.
  if (delegate.local_patch(drive) != nullptr) return ModelResult::INVALID_DATA;
  const ObjectIdV1 head = delegate.local_head(drive);

  ObjectIdV1 head_root, target_root;
  ModelResult result = read_commit(delegate, head, &head_root, nullptr);
  if (result != ModelResult::SUCCESS) return result;
  result = read_commit(delegate, target, &target_root, nullptr);
  if (result != ModelResult::SUCCESS) return result;

  MissingRoots missing;
  missing.note_unless_stored(delegate, head_root);
  missing.note_unless_stored(delegate, target_root);
  result = missing.hand_out(allocator, missing_roots_out);
  if (result != ModelResult::SUCCESS) return result;

  Allocator scratch;
  Patch diff;
  result = ModelResult(tree_diff(&scratch, delegate, head_root, target_root, &diff, &scratch, TreeDiffStyle::NORMAL));
  if (result != ModelResult::SUCCESS) {
    logger->critical("failed to compute tree diff during reset -- result: {}", name_of(result));
    return result;
  }
  // Linking writes inode numbers into the inputs; an empty difference is
  // the shared read-only PATCH_NONE.
  diff = patch_clone(&scratch, diff);
  result = patch_link_inputs_to_inodes(delegate, drive, &diff);
  if (result != ModelResult::SUCCESS) {
    logger->critical("failed to link patch inputs to inodes -- result: {}, drive: {}", name_of(result), drive);
    return result;
  }

  // The inverse names the same inputs in the target's tree, which gives
  // the object each input shows after the reset.
  Patch inverse = patch_invert(&scratch, diff);
  Array<ObjectIdV1> object_ids = scratch.alloc_array<ObjectIdV1>(inverse.inputs.size);
  result = patch_link_inputs_to_objects(delegate, inverse, target_root, object_ids);
  if (result != ModelResult::SUCCESS) {
    logger->critical("failed to link inverse patch inputs to objects -- result: {}", name_of(result));
    return result;
  }
  if (!ObjectIdV1::equal(object_ids[1], target_root)) {
    logger->critical("patch_link_inputs_to_objects() led to mismatching object IDs!!");
    return ModelResult::INVALID_DATA;
  }

  result = update_inodes(delegate, drive, diff, object_ids);
  if (result != ModelResult::SUCCESS) {
    logger->critical("failed to update inodes after reset -- result: {}, drive: {}", name_of(result), drive);
    return result;
  }
  result = update_inode_timestamps(delegate, diff, local_head_clock());
  if (result != ModelResult::SUCCESS) {
    logger->critical("failed to update inode timestamps -- result: {}", name_of(result));
    return result;
  }
  if (view_out != nullptr) *view_out = patch_clone_deep(allocator, diff);
  if (!delegate.put_local_head(drive, target, nullptr, delegate.root_ino(drive))) {
    return ModelResult::PUT_LOCAL_HEAD_FAILED;
  }
  return ModelResult::SUCCESS;
}

ModelResult local_head_rebase(IModelDelegate& delegate, Allocator* allocator, uint32_t drive,
                              const Hash& machine_id, const ObjectIdV1& remote_head, Patch* view_out,
                              ConstArray<ObjectIdV1>* missing_roots_out) {
  const ObjectIdV1 local_head = delegate.local_head(drive);
  if (ObjectIdV1::equal(local_head, OBJECT_NONE)) {
    logger->critical("No local head for drive {}", drive);
    return ModelResult::LOCAL_HEAD_NOT_FOUND;
  }
  const uint64_t root_ino = delegate.root_ino(drive);
  if (root_ino == 0) {
    logger->critical("No root ino");
    return ModelResult::INVALID_DATA;
  }

  MissingRoots missing;
  ObjectIdV1 remote_root, remote_parent;
  ModelResult result = read_commit(delegate, remote_head, &remote_root, &remote_parent);
  if (result != ModelResult::SUCCESS) return result;
  missing.note_unless_stored(delegate, remote_root);
  // A drive's first commit has no parent to read.
  if (!ObjectIdV1::equal(remote_parent, OBJECT_NONE)) {
    ObjectIdV1 parent_root;
    result = read_commit(delegate, remote_parent, &parent_root, nullptr);
    if (result != ModelResult::SUCCESS) return result;
    missing.note_unless_stored(delegate, parent_root);
  }
  result = missing.hand_out(allocator, missing_roots_out);
  if (result != ModelResult::SUCCESS) return result;

  ObjectIdV1 common_base;
  result = compare_heads(delegate, local_head, remote_head, &common_base);
  if (result != ModelResult::SUCCESS) {
    logger->critical("failed to compare local and remote heads -- result: {}, local: {}, remote: {}",
                     name_of(result), short_id(local_head), short_id(remote_head));
    return result;
  }
  Allocator scratch;
  CompareHeadsResult relation{};
  ObjectIdV1 base;
  result = interpret_compare_heads_result_commit_replacement(&scratch, delegate, local_head, remote_head,
                                                              common_base, &relation, &base);
  if (result != ModelResult::SUCCESS) {
    logger->critical("failed to interpret commit replacement -- result: {}, local: {}, remote: {}, base: {}",
                     name_of(result), short_id(local_head), short_id(remote_head), short_id(common_base));
    return result;
  }
  if (relation.type == CompareHeadsResult::TYPE_UNRELATED) return ModelResult::INVALID_DATA;

  ObjectIdV1 base_root;
  result = read_commit(delegate, base, &base_root, nullptr);
  if (result != ModelResult::SUCCESS) return result;
  missing.note_unless_stored(delegate, base_root);
  result = missing.hand_out(allocator, missing_roots_out);
  if (result != ModelResult::SUCCESS) return result;

  switch (relation.type) {
    case CompareHeadsResult::TYPE_EQUAL:
      logger->info("Local head and remote head are equal, nothing to rebase");
      set_view_none(allocator, view_out);
      return ModelResult::SUCCESS;
    case CompareHeadsResult::TYPE_FIRST_BEHIND:
      if (delegate.local_patch(drive) != nullptr) {
        logger->info("Local head before remote head, but has local patch");
        return local_head_rebase_three_way(delegate, allocator, drive, root_ino, machine_id, remote_head, base,
                                           view_out, missing_roots_out);
      }
      logger->info("Local head before remote head, performing fast-forward reset");
      return local_head_reset(delegate, allocator, drive, remote_head, 0, view_out, missing_roots_out);
    case CompareHeadsResult::TYPE_SECOND_BEHIND:
      logger->info("Remote head before local head, nothing to rebase?");
      set_view_none(allocator, view_out);
      return ModelResult::SUCCESS;
    default:
      return local_head_rebase_three_way(delegate, allocator, drive, root_ino, machine_id, remote_head, base,
                                         view_out, missing_roots_out);
  }
}

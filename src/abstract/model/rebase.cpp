#include "abstract/model/rebase.h"

#include <cstring>
#include <memory>
#include <string>

#include "abstract/base/assert.h"
#include "abstract/model/commit.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/derive.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_invert.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/patch_paths.h"
#include "abstract/model/tree_diff.h"
#include "abstract/model/tree_merger.h"
#include "abstract/model/virtual_model_delegate.h"
#include "abstract/types/inode.h"
#include "abstract/types/patch_packed.h"
#include "abstract/types/path.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> rebase_logger = create_logger("rebase");

// The 16-digit short form used in log lines.
std::string rebase_short_id(const ObjectIdV1& id) {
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

// A node the local patch created, remembered by where the patch places it.
struct CreatedInode {
  const Path* path;
  uint64_t ino;
};

// The nodes the drive's local patch creates that already have inodes, with
// the paths the patch places them at. The patch is copied first: later
// writes may move the stored record.
DynamicArray<CreatedInode> created_inodes(const IModelDelegate& delegate, Allocator* allocator, uint32_t drive) {
  DynamicArray<CreatedInode> created(allocator);
  const PatchPacked* stored = delegate.local_patch(drive);
  if (stored == nullptr) return created;
  const uint32_t size = PatchPacked::size_of(stored);
  PatchPacked* packed = static_cast<PatchPacked*>(allocator->alloc(size));
  std::memcpy(packed, stored, size);
  Patch local = patch_unpack(allocator, packed);
  ConstArray<const Path*> before_paths = compute_paths_for_inputs(allocator, local);
  for (uint64_t ref = 2; ref < local.inputs.size; ++ref) {
    const PatchInput& input = local.inputs[ref];
    if (PatchInput::type(input) != PatchInput::UNLINKED || input.ino == 0) continue;
    Path* placed = nullptr;
    if (compute_path_for_unlinked_before(allocator, local, int(ref), before_paths, placed) != ModelResult::SUCCESS) {
      continue;
    }
    created.push_back({placed, input.ino});
  }
  return created;
}

// Gives every node that changes creates (unlinked, no ino yet) the inode of
// a node the old local patch created at the same path, when that inode
// still exists: a file the merge keeps in place keeps its number.
void reuse_created_inodes(const IModelDelegate& delegate, Allocator* allocator,
                          const DynamicArray<CreatedInode>& created, Patch* changes) {
  if (created.size == 0) return;
  ConstArray<const Path*> before_paths = compute_paths_for_inputs(allocator, *changes);
  PatchInput* inputs = const_cast<PatchInput*>(changes->inputs.data);
  for (uint64_t ref = 2; ref < changes->inputs.size; ++ref) {
    PatchInput& input = inputs[ref];
    if (PatchInput::type(input) != PatchInput::UNLINKED || input.ino != 0) continue;
    Path* placed = nullptr;
    if (compute_path_for_unlinked_before(allocator, *changes, int(ref), before_paths, placed) !=
        ModelResult::SUCCESS) {
      continue;
    }
    for (const CreatedInode& node : created) {
      if (Path::equal(node.path, placed) && delegate.inode(node.ino) != nullptr) {
        input.ino = node.ino;
        break;
      }
    }
  }
}

// The inode that the node placed at `placed` in the merged tree has in the
// user's view before the rebase, or 0 when the node is new to the user.
// view_to_merged turns the user's view into the merged tree (inputs bound to
// the view's inodes) and merged_paths are its inverse's before-paths, the
// places in the merged tree. A node that view_to_merged does not name keeps
// its parent and name, so the walk starts at the deepest named node on the
// way and follows names from there. REQUIRES: view is the overlay that shows
// the user's view as its head, before anything else is written.
uint64_t ino_in_view(const IModelDelegate& view, uint64_t root_ino, const Patch& view_to_merged,
                     ConstArray<const Path*> merged_paths, const Path* placed) {
  int start = 1;
  uint32_t start_depth = 0;
  for (uint64_t ref = 2; ref < merged_paths.size; ++ref) {
    const Path* path = merged_paths[ref];
    if (path == nullptr || path->components.size < start_depth) continue;
    if (!Path::equal(path, placed) && !Path::is_descendant(placed, path)) continue;
    start = int(ref);
    start_depth = path->components.size;
  }
  uint64_t ino = root_ino;
  if (start != 1) {
    const PatchInput& input = view_to_merged.inputs[start];
    if (PatchInput::type(input) != PatchInput::ENTRY) return 0;
    ino = input.ino;
  }
  ConstArray<RelArray<char>> components = placed->components.get();
  for (uint32_t i = start_depth; i < components.size && ino != 0; ++i) {
    uint64_t child = 0;
    if (derive_entry_ino(view, ino, components[i].get(), &child, false) != ModelResult::SUCCESS) return 0;
    ino = child;
  }
  return ino;
}

// For every node that changes create (unlinked, no ino yet), the inode the
// node has in the user's view, or 0: one per input.
Array<uint64_t> view_inos_of_created(const IModelDelegate& view, Allocator* allocator, uint64_t root_ino,
                                     const Patch& view_to_merged, const Patch& changes) {
  Array<uint64_t> inos = allocator->alloc_array<uint64_t>(changes.inputs.size);
  for (uint64_t ref = 0; ref < inos.size; ++ref) inos[ref] = 0;
  Patch merged_to_view = patch_invert(allocator, view_to_merged);
  ConstArray<const Path*> merged_paths = compute_paths_for_inputs(allocator, merged_to_view);
  ConstArray<const Path*> before_paths = compute_paths_for_inputs(allocator, changes);
  for (uint64_t ref = 2; ref < changes.inputs.size; ++ref) {
    const PatchInput& input = changes.inputs[ref];
    if (PatchInput::type(input) != PatchInput::UNLINKED || input.ino != 0) continue;
    Path* placed = nullptr;
    if (compute_path_for_unlinked_before(allocator, changes, int(ref), before_paths, placed) !=
        ModelResult::SUCCESS) {
      continue;
    }
    inos[ref] = ino_in_view(view, root_ino, view_to_merged, merged_paths, placed);
  }
  return inos;
}

// Gives the nodes that changes create, and that the user's view already
// showed, the inodes they had there, when the reset left those out of the
// tree. A node of a local commit that the remote head lacks is one: without
// this it would come back under a new number while the file system still
// holds the old one.
void reuse_view_inodes(const IModelDelegate& delegate, ConstArray<uint64_t> view_inos, Patch* changes) {
  PatchInput* inputs = const_cast<PatchInput*>(changes->inputs.data);
  for (uint64_t ref = 2; ref < changes->inputs.size; ++ref) {
    if (PatchInput::type(inputs[ref]) != PatchInput::UNLINKED || inputs[ref].ino != 0) continue;
    if (view_inos[ref] == 0) continue;
    const INode* inode = delegate.inode(view_inos[ref]);
    // An inode still in the tree stands for another node now.
    if (inode == nullptr || (INode::flags(inode) & INode::FLAG_UNLINKED) == 0) continue;
    inputs[ref].ino = view_inos[ref];
  }
}

// Merges the overlay's head (the local changes as a commit) with the remote
// head against base. *linked_left_out turns the user's current view into
// the merged tree, its inputs bound to the current inodes (created nodes
// without ino: the overlay's numbers are not real); *changes_out holds the
// local changes on top of the remote tree, not bound to inodes.
ModelResult local_head_rebase_derive_diff(VirtualModelDelegate& overlay, Allocator* allocator, uint32_t drive,
                                          const Hash& machine_id, const ObjectIdV1& remote_head,
                                          const ObjectIdV1& base, Patch* linked_left_out, Patch* changes_out) {
  VEMRAFS_ASSERT_MSG(linked_left_out != nullptr, "patch_out_linked_left_out != nullptr");
  VEMRAFS_ASSERT_MSG(changes_out != nullptr, "patch_changes_left_on_right_abstract_out != nullptr");
  VEMRAFS_ASSERT_MSG(overlay.local_patch(drive) == nullptr, "virtual_delegate.local_patch(drive_num) == nullptr");

  const ObjectIdV1 left = overlay.local_head(drive);
  Patch left_to_merged, right_to_merged;
  ModelResult result =
      tree_merger(allocator, overlay, drive, machine_id, left, remote_head, base, &left_to_merged, &right_to_merged);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to merge trees during rebase -- result: {}", name_of(result));
    return result;
  }
  // Own copies: linking writes into the inputs (an empty result may be the
  // shared read-only PATCH_NONE), and the names must outlive the writes
  // that follow.
  left_to_merged = patch_clone_deep(allocator, left_to_merged);
  result = patch_link_inputs_to_inodes(overlay, drive, &left_to_merged);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to link patch inputs to inodes during merge -- result: {}, drive: {}", name_of(result),
                     drive);
    return result;
  }
  PatchInput* inputs = const_cast<PatchInput*>(left_to_merged.inputs.data);
  for (uint64_t ref = 0; ref < left_to_merged.inputs.size; ++ref) {
    if (PatchInput::type(inputs[ref]) == PatchInput::UNLINKED) inputs[ref].ino = 0;
  }
  *linked_left_out = left_to_merged;
  *changes_out = patch_clone_deep(allocator, right_to_merged);
  return ModelResult::SUCCESS;
}

// Gives the view patch the inode numbers of the final state: on an overlay
// where the new local patch is committed, the inverse of the view (which
// names the nodes in the merged tree) is linked to inodes, and every node
// that exists there passes its number on.
ModelResult renumber_view(IModelDelegate& delegate, Allocator* allocator, uint32_t drive, const Hash& machine_id,
                          Patch* view) {
  VirtualModelDelegate overlay(delegate, allocator);
  ModelResult result = local_head_commit(overlay, drive, {}, machine_id, local_head_clock(), 0);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to create commit during linking step -- result: {}", name_of(result));
    return result;
  }
  Patch inverse = patch_invert(allocator, patch_clone_deep(allocator, *view));
  result = patch_link_inputs_to_inodes(overlay, drive, &inverse);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to link patch inputs to inodes during linking step -- result: {}, drive: {}",
                     name_of(result), drive);
    return result;
  }
  PatchInput* inputs = const_cast<PatchInput*>(view->inputs.data);
  for (uint64_t ref = 0; ref < inverse.inputs.size; ++ref) {
    if (PatchInput::type(inverse.inputs[ref]) == PatchInput::ENTRY) inputs[ref].ino = inverse.inputs[ref].ino;
  }
  return ModelResult::SUCCESS;
}

// The local patch becomes a temporary commit on an overlay, is merged with
// the remote head against base, and the drive is reset to the remote head
// with what is left of the local changes as its new local patch.
ModelResult local_head_rebase_three_way(IModelDelegate& delegate, Allocator* allocator, uint32_t drive,
                                        uint64_t root_ino, const Hash& machine_id, const ObjectIdV1& remote_head,
                                        const ObjectIdV1& base, Patch* view_out,
                                        ConstArray<ObjectIdV1>* missing_roots_out) {
  const ObjectIdV1 local_head = delegate.local_head(drive);
  Allocator scratch;
  const DynamicArray<CreatedInode> created = created_inodes(delegate, &scratch, drive);

  VirtualModelDelegate overlay(delegate, allocator);
  if (overlay.local_patch(drive) != nullptr) {
    ModelResult result = local_head_commit(overlay, drive, {}, machine_id, local_head_clock(), 0);
    if (result != ModelResult::SUCCESS) {
      rebase_logger->critical("failed to create commit during rebase -- result: {}", name_of(result));
      return result;
    }
  }
  Patch linked_left, changes;
  ModelResult result = local_head_rebase_derive_diff(overlay, allocator, drive, machine_id, remote_head, base,
                                                     &linked_left, &changes);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to complete three-way rebase -- result: {}", name_of(result));
    return result;
  }

  const Array<uint64_t> view_inos = view_inos_of_created(overlay, &scratch, root_ino, linked_left, changes);

  if (!delegate.put_local_head(drive, local_head, nullptr, root_ino)) {
    rebase_logger->critical("Failed to clear local patch state on delegate");
    return ModelResult::PUT_LOCAL_HEAD_FAILED;
  }
  Patch reset_view;
  result = local_head_reset(delegate, &scratch, drive, remote_head, 0, &reset_view, missing_roots_out);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to reset local head during rebase -- result: {}, drive: {}", name_of(result), drive);
    return result;
  }

  reuse_created_inodes(delegate, &scratch, created, &changes);
  reuse_view_inodes(delegate, view_inos, &changes);
  result = patch_link_inputs_to_inodes(delegate, drive, &changes);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to link patch inputs to inodes during rebase -- result: {}, drive: {}",
                     name_of(result), drive);
    return result;
  }
  if (!delegate.put_local_head(drive, remote_head, patch_pack(&scratch, changes), root_ino)) {
    rebase_logger->critical("failed to write local head after rebase -- drive: {}", drive);
    return ModelResult::PUT_LOCAL_HEAD_FAILED;
  }

  if (view_out != nullptr) {
    result = renumber_view(delegate, allocator, drive, machine_id, &linked_left);
    if (result != ModelResult::SUCCESS) return result;
    *view_out = linked_left;
  }
  return ModelResult::SUCCESS;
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
    rebase_logger->critical("failed to compute tree diff during reset -- result: {}", name_of(result));
    return result;
  }
  // Linking writes inode numbers into the inputs; an empty difference is
  // the shared read-only PATCH_NONE.
  diff = patch_clone(&scratch, diff);
  result = patch_link_inputs_to_inodes(delegate, drive, &diff);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to link patch inputs to inodes -- result: {}, drive: {}", name_of(result), drive);
    return result;
  }

  // The inverse names the same inputs in the target's tree, which gives
  // the object each input shows after the reset.
  Patch inverse = patch_invert(&scratch, diff);
  Array<ObjectIdV1> object_ids = scratch.alloc_array<ObjectIdV1>(inverse.inputs.size);
  result = patch_link_inputs_to_objects(delegate, inverse, target_root, object_ids);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to link inverse patch inputs to objects -- result: {}", name_of(result));
    return result;
  }
  if (!ObjectIdV1::equal(object_ids[1], target_root)) {
    rebase_logger->critical("patch_link_inputs_to_objects() led to mismatching object IDs!!");
    return ModelResult::INVALID_DATA;
  }

  result = update_inodes(delegate, drive, diff, object_ids);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to update inodes after reset -- result: {}, drive: {}", name_of(result), drive);
    return result;
  }
  result = update_inode_timestamps(delegate, diff, local_head_clock());
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to update inode timestamps -- result: {}", name_of(result));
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
    rebase_logger->critical("No local head for drive {}", drive);
    return ModelResult::LOCAL_HEAD_NOT_FOUND;
  }
  const uint64_t root_ino = delegate.root_ino(drive);
  if (root_ino == 0) {
    rebase_logger->critical("No root ino");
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
    rebase_logger->critical("failed to compare local and remote heads -- result: {}, local: {}, remote: {}",
                     name_of(result), rebase_short_id(local_head), rebase_short_id(remote_head));
    return result;
  }
  Allocator scratch;
  CompareHeadsResult relation{};
  ObjectIdV1 base;
  result = interpret_compare_heads_result_commit_replacement(&scratch, delegate, local_head, remote_head,
                                                              common_base, &relation, &base);
  if (result != ModelResult::SUCCESS) {
    rebase_logger->critical("failed to interpret commit replacement -- result: {}, local: {}, remote: {}, base: {}",
                     name_of(result), rebase_short_id(local_head), rebase_short_id(remote_head), rebase_short_id(common_base));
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
      rebase_logger->info("Local head and remote head are equal, nothing to rebase");
      set_view_none(allocator, view_out);
      return ModelResult::SUCCESS;
    case CompareHeadsResult::TYPE_FIRST_BEHIND:
      if (delegate.local_patch(drive) != nullptr) {
        rebase_logger->info("Local head before remote head, but has local patch");
        return local_head_rebase_three_way(delegate, allocator, drive, root_ino, machine_id, remote_head, base,
                                           view_out, missing_roots_out);
      }
      rebase_logger->info("Local head before remote head, performing fast-forward reset");
      return local_head_reset(delegate, allocator, drive, remote_head, 0, view_out, missing_roots_out);
    case CompareHeadsResult::TYPE_SECOND_BEHIND:
      rebase_logger->info("Remote head before local head, nothing to rebase?");
      set_view_none(allocator, view_out);
      return ModelResult::SUCCESS;
    default:
      return local_head_rebase_three_way(delegate, allocator, drive, root_ino, machine_id, remote_head, base,
                                         view_out, missing_roots_out);
  }
}

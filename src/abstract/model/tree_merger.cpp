#include "abstract/model/tree_merger.h"

#include <cstdio>
#include <memory>
#include <string>

#include "abstract/base/assert.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/conflict_copy.h"
#include "abstract/model/patch_apply.h"
#include "abstract/model/patch_builder.h"
#include "abstract/model/patch_invert.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/patch_paths.h"
#include "abstract/model/tree_diff.h"
#include "abstract/model/virtual_model_delegate.h"
#include "abstract/utils/log_text.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> tree_merger_logger = create_logger("tree_merger");

using PathSet = DynamicArraySet<const Path*, Path::Compare>;

std::string path_text(const Path* path) {
  AllocatorFixed<512> allocator;
  return std::string(to_string_view(Path::to_string(path, &allocator, '/', NameSafety::ALL)));
}

// Whether an operation changes what a node is, not just where its children
// are or when it was last modified.
bool changes_node(const PatchOp& op) {
  for (const auto& [name, xattr] : op.xattrs_to_set) {
    if (!(name == str(Object::XATTR_DEV_VEMRAFS_TIMES))) return true;
  }
  return !op.blob.is_noop() || !op.executable.is_noop() || !op.time_created.is_noop();
}

// Every left bucket that holds path joins the conflicts.
void add_buckets_holding(const Path* path, ConstArray<const Path*> left_buckets, PathSet& conflicts) {
  for (const Path* bucket : left_buckets) {
    if (at_or_below(path, bucket)) conflicts.set(bucket);
  }
}

// The commit object of id, or the failure.
ModelResult read_commit(const IModelDelegate& delegate, const ObjectIdV1& id, const ObjectCommit** out) {
  const Object* object = delegate.object(id);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (Object::type_of(object) != Object::TYPE_COMMIT) return ModelResult::INVALID_DATA;
  *out = static_cast<const ObjectCommit*>(object);
  return ModelResult::SUCCESS;
}

// The diffs of one merge share the merger's scratch memory: each starts on
// it emptied, its pages kept from the diff before.
ModelResult diff_trees_for_merge(Allocator* allocator, DiffScratch& scratch, const IModelDelegate& delegate,
                                 const ObjectIdV1& from, const ObjectIdV1& to, Patch* out) {
  return static_cast<ModelResult>(
      tree_diff(allocator, delegate, from, to, out, scratch, TreeDiffStyle::NORMAL));
}

// Applies patch to the tree of the commit parent and stores, in the
// overlay, a commit of the result on top of parent.
ModelResult commit(VirtualModelDelegate& overlay, Allocator* allocator, const Patch& patch,
                   const ObjectIdV1& parent, ObjectIdV1& out) {
  const ObjectCommit* parent_commit = nullptr;
  ModelResult result = read_commit(overlay, parent, &parent_commit);
  if (result != ModelResult::SUCCESS) return result;

  Array<ObjectIdV1> before = allocator->alloc_array<ObjectIdV1>(patch.inputs.size);
  Array<ObjectIdV1> after = allocator->alloc_array<ObjectIdV1>(patch.inputs.size);
  for (uint64_t i = 0; i < patch.inputs.size; ++i) before[i] = after[i] = OBJECT_NONE;
  result = patch_link_inputs_to_objects(overlay, patch, parent_commit->root, before);
  if (result != ModelResult::SUCCESS) return result;
  {
    Allocator scratch;
    result = patch_apply(overlay, patch, before, after, &scratch);
  }
  if (result != ModelResult::SUCCESS) return result;

  ObjectBuilder builder(allocator, Object::TYPE_COMMIT, false);
  builder.set_time_created(0);
  builder.set_commit_root(after[1]);
  builder.set_commit_parent(parent);
  const Object* commit_object = builder.finish();
  if (commit_object == nullptr) return ModelResult::TOO_LARGE;
  out = ObjectIdV1::from_hash(Object::compute_hash(commit_object));
  if (!overlay.put_object(out, commit_object)) return ModelResult::PUT_OBJECT_FAILED;
  return ModelResult::SUCCESS;
}

// The root tree of a commit stored in the overlay.
ModelResult commit_root(const IModelDelegate& delegate, const ObjectIdV1& commit_id, ObjectIdV1* root) {
  const ObjectCommit* record = nullptr;
  ModelResult result = read_commit(delegate, commit_id, &record);
  if (result == ModelResult::SUCCESS) *root = record->root;
  return result;
}

void assert_valid_with_inverse(Allocator* allocator, const Patch& changes_right_to_merged) {
  VEMRAFS_ASSERT_MSG(Patch::is_valid(changes_right_to_merged), "Patch::is_valid(changes_right_to_merged)");
  AllocatorScope scope(allocator);
  VEMRAFS_ASSERT_MSG(Patch::is_valid(patch_invert(allocator, changes_right_to_merged)),
                     "Patch::is_valid(patch_invert(allocator, changes_right_to_merged))");
}

// The stored object at path below root_tree, or null when a step is
// missing or passes through something that is not a folder.
const Object* object_at_path(const IModelDelegate& delegate, const ObjectIdV1& root_tree, const Path* path) {
  const Object* object = delegate.object(root_tree);
  for (uint32_t i = 0; object != nullptr && i < path->components.size; ++i) {
    if (Object::type_of(object) != Object::TYPE_TREE_NODE) return nullptr;
    const ObjectTree* tree = static_cast<const ObjectTree*>(object);
    int index = ObjectTree::get_entry_index(tree, path->components[i].get());
    if (index < 0) return nullptr;
    object = delegate.object(tree->entries[uint64_t(index)].second);
  }
  return object;
}

// The shortest proper ancestor of path that patch takes from its place
// (an entry change removes it there or puts another node in its stead), or
// null when the patch leaves every ancestor where it is.
const Path* top_ancestor_leaving(Allocator* allocator, const Patch& patch, const Path* path) {
  Array<const Path*> before_paths = compute_paths_for_inputs(allocator, patch);
  const Path* top = nullptr;
  for (const PatchOp& op : patch.operations) {
    for (const auto& change : op.entries_to_set) {
      const int leaving = change.second.before;
      if (leaving == 0 || leaving == change.second.after) continue;
      const Path* place = before_paths[uint64_t(leaving)];
      if (place == nullptr || !is_subpath(path, place)) continue;
      if (top == nullptr || place->components.size < top->components.size) top = place;
    }
  }
  return top;
}

// The index of the first component of path, short of the last, that names
// a file in the tree; -1 when there is none.
int file_on_the_way(const IModelDelegate& delegate, const ObjectIdV1& root_tree, const Path* path) {
  const Object* object = delegate.object(root_tree);
  for (uint32_t i = 0; object != nullptr && i + 1 < path->components.size; ++i) {
    if (Object::type_of(object) != Object::TYPE_TREE_NODE) return -1;
    const ObjectTree* tree = static_cast<const ObjectTree*>(object);
    int index = ObjectTree::get_entry_index(tree, path->components[i].get());
    if (index < 0) return -1;
    object = delegate.object(tree->entries[uint64_t(index)].second);
    if (object != nullptr && Object::type_of(object) == Object::TYPE_FILE_NODE) return int(i);
  }
  return -1;
}

// A free place beside path in the tree: its last component under a
// conflict name, or, when a file stands where one of its folders should
// be, that folder's component under a conflict name.
ModelResult place_beside(const IModelDelegate& delegate, Allocator* allocator, const ObjectIdV1& root_tree,
                         const Path* path, const Path** out) {
  const int file_at = file_on_the_way(delegate, root_tree, path);
  if (file_at < 0) return conflict_path_beside(delegate, allocator, path, root_tree, *out);
  PathBuilder leading(allocator);
  for (int i = 0; i <= file_at; ++i) leading.append(path->components[uint32_t(i)].get());
  const Path* renamed = nullptr;
  ModelResult result = conflict_path_beside(delegate, allocator, leading.finish(), root_tree, renamed);
  if (result != ModelResult::SUCCESS) return result;
  PathBuilder builder(allocator);
  builder.append(renamed);
  for (uint32_t i = uint32_t(file_at) + 1; i < path->components.size; ++i) builder.append(path->components[i].get());
  *out = builder.finish();
  return ModelResult::SUCCESS;
}

// A left version the merged tree lacks: the left object, its left path
// (for the log), and where it belongs in the merged tree. A version whose
// own place is not to be used (the right side removed it) goes beside it.
struct MissingVersion {
  const Path* left_path;
  const Object* object;
  const Path* target;
  bool beside;
};

// Appends every file at or below left_path in the left tree (object is the
// node there) whose content the merged tree does not show at the matching
// place below target.
void add_files_missing_from(const IModelDelegate& delegate, Allocator* allocator, const Path* left_path,
                            const Path* target, const Object* object, const ObjectIdV1& merged_tree,
                            const Hash& machine_id, DynamicArray<MissingVersion>& missing) {
  if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
    for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries) {
      const Object* child = delegate.object(entry.second);
      if (child == nullptr) continue;
      PathBuilder left_child(allocator), target_child(allocator);
      left_child.append(left_path);
      left_child.append(entry.first.get());
      target_child.append(target);
      target_child.append(entry.first.get());
      add_files_missing_from(delegate, allocator, left_child.finish(), target_child.finish(), child, merged_tree,
                             machine_id, missing);
    }
    return;
  }
  // Another machine's drafts are never copied, so never missed either.
  if (Object::type_of(object) != Object::TYPE_FILE_NODE || is_foreign_draft(object, machine_id)) return;
  const Object* merged = object_at_path(delegate, merged_tree, target);
  if (merged != nullptr && Object::type_of(merged) == Object::TYPE_FILE_NODE &&
      BlobId::equal(ObjectFile::blob_of(merged), ObjectFile::blob_of(object))) {
    return;
  }
  missing.push_back({left_path, object, target, false});
}

ModelResult failed(const char* step, ModelResult result) {
  tree_merger_logger->critical("tree merge: {} failed -- result: {}", step, model_result_to_string(result));
  return result;
}

// Makes sure the merged commit holds every left version the merge keeps,
// moving merged on to a commit that re-creates what it lacks. Each version
// kept under a conflict name is logged at warning level with both paths.
ModelResult keep_left_versions(VirtualModelDelegate& overlay, Allocator* allocator, const Hash& machine_id,
                               const ObjectIdV1& left_tree, ConstArray<const Path*> left_buckets,
                               const PathSet& conflicts, ConstArray<TreeMerger::CreationSet> creations,
                               ObjectIdV1& merged, ObjectIdV1& merged_tree) {
  // What the merged tree lacks: conflict copies that fell into a subtree
  // the right side changed (the right version stays there; the copy goes
  // beside it), and left files, in copies or outside any conflict, that the
  // right-to-merged changes lost on the way (a node of the right side paired
  // with a different left node by similarity loses both halves of that
  // pairing when its subtree is taken out).
  DynamicArray<MissingVersion> missing(allocator);
  for (const TreeMerger::CreationSet& creation : creations) {
    if (is_foreign_draft(creation.object, machine_id)) continue;
    bool exists = false;
    ModelResult result = entry_exists(overlay, &merged_tree, creation.conflict_path, exists);
    if (result != ModelResult::SUCCESS) return failed("entry_exists(merged)", result);
    if (!exists) {
      missing.push_back({creation.path, creation.object, creation.path, true});
      continue;
    }
    tree_merger_logger->warn("{} changed on both sides: local version kept as {}", private_text(path_text(creation.path)),
                 private_text(path_text(creation.conflict_path)));
    add_files_missing_from(overlay, allocator, creation.path, creation.conflict_path, creation.object, merged_tree,
                           machine_id, missing);
  }
  for (const Path* bucket : left_buckets) {
    if (conflicts.has(bucket)) continue;
    const Object* object = object_at_path(overlay, left_tree, bucket);
    if (object != nullptr) {
      add_files_missing_from(overlay, allocator, bucket, bucket, object, merged_tree, machine_id, missing);
    }
  }

  // Each goes to its place when that is free, else beside it under a
  // conflict name; its folders are made again where they are missing. One
  // commit each, so that the next one sees the names and folders taken.
  for (const MissingVersion& version : missing) {
    const Path* target = version.target;
    const bool beside = version.beside || object_at_path(overlay, merged_tree, target) != nullptr ||
                        file_on_the_way(overlay, merged_tree, target) >= 0;
    ModelResult result = ModelResult::SUCCESS;
    if (beside) {
      result = place_beside(overlay, allocator, merged_tree, version.target, &target);
      if (result != ModelResult::SUCCESS) return failed("conflict_path_beside", result);
    }
    PatchBuilder recreation(allocator);
    result = patch_build_creation_from_object(overlay, allocator, target, version.object, recreation, machine_id,
                                              merged_tree);
    if (result != ModelResult::SUCCESS) return failed("patch_build_creation_from_object(kept)", result);
    Patch recreation_patch;
    result = recreation.finish(&recreation_patch);
    if (result != ModelResult::SUCCESS) return failed("recreation(kept)", result);
    if (recreation_patch.is_noop()) continue;
    result = commit(overlay, allocator, recreation_patch, merged, merged);
    if (result != ModelResult::SUCCESS) return failed("commit(kept)", result);
    result = commit_root(overlay, merged, &merged_tree);
    if (result != ModelResult::SUCCESS) return failed("reading the kept commit", result);
    if (beside) {
      tree_merger_logger->warn("{} changed on both sides: local version kept as {}", private_text(path_text(version.left_path)),
                   private_text(path_text(target)));
    }
  }
  return ModelResult::SUCCESS;
}

}  // namespace

ModelResult compute_patch_entries(Allocator* allocator, const Patch& patch, DynamicArray<PatchEntry>& out) {
  Patch inverse = patch_invert(allocator, patch);
  Array<const Path*> inverse_paths = compute_paths_for_inputs(allocator, inverse);
  Array<const Path*> patch_paths = compute_paths_for_inputs(allocator, patch);
  ConstArray<const Path*> inverse_view = inverse_paths;
  ConstArray<const Path*> patch_view = patch_paths;

  const uint64_t count = patch.inputs.size;
  Array<bool> created_or_deleted = allocator->alloc_array<bool>(count);
  for (uint64_t ref = 0; ref < count; ++ref) created_or_deleted[ref] = false;

  for (uint64_t ref = 2; ref < count; ++ref) {
    const uint8_t in_inverse = PatchInput::type(inverse.inputs[ref]);
    const uint8_t in_patch = PatchInput::type(patch.inputs[ref]);
    Path* placed = nullptr;
    if (in_inverse == PatchInput::UNLINKED && in_patch == PatchInput::ENTRY) {
      // Only in A: where the inverse would put it back in B.
      ModelResult result = compute_path_for_unlinked_before(allocator, inverse, int(ref), inverse_view, placed);
      if (result != ModelResult::SUCCESS) return result;
      out.push_back({placed, patch_paths[ref]});
    } else if (in_inverse == PatchInput::ENTRY && in_patch == PatchInput::UNLINKED) {
      // Only in B: where the patch puts it, in A's terms.
      ModelResult result = compute_path_for_unlinked_before(allocator, patch, int(ref), patch_view, placed);
      if (result != ModelResult::SUCCESS) return result;
      out.push_back({inverse_paths[ref], placed});
    } else {
      continue;
    }
    created_or_deleted[ref] = true;
  }

  for (uint64_t ref = 2; ref < count; ++ref) {
    if (inverse_paths[ref] == nullptr || patch_paths[ref] == nullptr) continue;
    if (!Path::equal(inverse_paths[ref], patch_paths[ref])) out.push_back({inverse_paths[ref], patch_paths[ref]});
  }

  for (const PatchOp& op : inverse.operations) {
    const int ref = op.input_ref;
    if (ref == 1 || created_or_deleted[ref] || !changes_node(op)) continue;
    if (inverse_paths[ref] == nullptr || patch_paths[ref] == nullptr) continue;
    out.push_back({inverse_paths[ref], patch_paths[ref]});
  }
  return ModelResult::SUCCESS;
}

void highest_buckets_for_side(DynamicArray<const Path*> given, DynamicArray<const Path*>& out) {
  // The copy shares the caller's storage; work on one of our own.
  DynamicArrayFixed<const Path*, 64> paths;
  paths.append(given);
  while (!paths.empty()) {
    const Path* bucket = paths[0];
    bool shortened = true;
    while (shortened) {
      shortened = false;
      for (const Path* path : paths) {
        if (is_subpath(bucket, path)) {
          bucket = path;
          shortened = true;
        }
      }
    }
    for (uint64_t i = paths.size; i-- > 0;) {
      if (at_or_below(paths[i], bucket)) paths.erase(i);
    }
    out.push_back(bucket);
  }
}

void compute_bucket_from_renames(DynamicArray<PatchEntry> entries, DynamicArray<const Path*>& out) {
  DynamicArrayFixed<const Path*, 64> paths;
  for (const PatchEntry& entry : entries) paths.push_back(entry.second);
  highest_buckets_for_side(paths, out);
}

ModelResult TreeMerger::main(const ObjectIdV1& left, const ObjectIdV1& right, const ObjectIdV1& base,
                             uint32_t drive_num, Allocator* allocator, Patch* left_to_merged,
                             Patch* right_to_merged) {
  VirtualModelDelegate overlay(delegate, allocator);
  VEMRAFS_ASSERT_MSG(delegate.local_patch(drive_num) == nullptr, "delegate.local_patch(drive_num) == nullptr");

  ObjectIdV1 left_tree, right_tree, base_tree;
  ModelResult result = commit_root(delegate, left, &left_tree);
  if (result == ModelResult::SUCCESS) result = commit_root(delegate, right, &right_tree);
  if (result == ModelResult::SUCCESS) result = commit_root(delegate, base, &base_tree);
  if (result != ModelResult::SUCCESS) return failed("reading the commits", result);

  // What each side changed since the base, by path.
  Patch left_changes, right_changes;
  result = diff_trees_for_merge(allocator, diff_scratch, delegate, left_tree, base_tree, &left_changes);
  if (result != ModelResult::SUCCESS) return failed("tree_diff(left, base)", result);
  result = diff_trees_for_merge(allocator, diff_scratch, delegate, right_tree, base_tree, &right_changes);
  if (result != ModelResult::SUCCESS) return failed("tree_diff(right, base)", result);
  DynamicArray<PatchEntry> left_entries(allocator), right_entries(allocator);
  result = compute_patch_entries(allocator, left_changes, left_entries);
  if (result != ModelResult::SUCCESS) return failed("compute_patch_entries(left)", result);
  result = compute_patch_entries(allocator, right_changes, right_entries);
  if (result != ModelResult::SUCCESS) return failed("compute_patch_entries(right)", result);

  DynamicArray<const Path*> left_buckets(allocator), right_buckets(allocator);
  compute_bucket_from_renames(left_entries, left_buckets);
  compute_bucket_from_renames(right_entries, right_buckets);

  // A left bucket conflicts when it overlaps a right bucket, or when a left
  // change lies at or below a node the right side changed in the base (or
  // below such a left change).
  PathSet conflicts(allocator);
  for (const Path* l : left_buckets) {
    for (const Path* r : right_buckets) {
      if (at_or_below(r, l) || is_subpath(l, r)) {
        conflicts.set(l);
        break;
      }
    }
  }
  DynamicArray<PatchEntry> overlaps(allocator);
  for (const PatchEntry& e : left_entries) {
    for (const PatchEntry& f : right_entries) {
      if (!at_or_below(e.first, f.first)) continue;
      add_buckets_holding(e.second, left_buckets, conflicts);
      overlaps.push_back({e.first, f.first});
    }
  }
  for (const PatchEntry& e : left_entries) {
    for (const PatchEntry& overlap : overlaps) {
      if (is_subpath(e.first, overlap.first)) add_buckets_holding(e.second, left_buckets, conflicts);
    }
  }

  // Take every conflicting left version out of its place.
  const ObjectIdV1 head = delegate.local_head(drive_num);
  const ObjectCommit* left_commit = nullptr;
  result = read_commit(delegate, left, &left_commit);
  if (result != ModelResult::SUCCESS) return failed("reading the left commit", result);
  PatchBuilder deletion(allocator);
  DynamicArray<CreationSet> creations(allocator);
  for (const Path* conflict : conflicts) {
    bool exists = false;
    result = entry_exists(overlay, &left_tree, conflict, exists);
    if (result != ModelResult::SUCCESS) return failed("entry_exists(left)", result);
    if (!exists) continue;
    const Object* object = nullptr;
    result = recursive_delete_abstract(overlay, left_commit, conflict, deletion, object);
    if (result != ModelResult::SUCCESS) return failed("recursive_delete_abstract", result);
    const Path* conflict_path = nullptr;
    result = path_conflict_entry_name(overlay, allocator, conflict, right, conflict_path);
    if (result == ModelResult::INVALID_DATA && file_on_the_way(overlay, right_tree, conflict) >= 0) {
      // The right side put a file where a folder of the path was.
      result = place_beside(overlay, allocator, right_tree, conflict, &conflict_path);
    }
    if (result != ModelResult::SUCCESS) return failed("path_conflict_entry_name", result);
    creations.push_back({conflict, object, conflict_path});
  }
  PathSet taken(allocator);
  for (const CreationSet& creation : creations) {
    bool exists = false;
    result = entry_exists(overlay, &right_tree, creation.conflict_path, exists);
    if (result != ModelResult::SUCCESS) return failed("entry_exists(right)", result);
    if (exists) taken.set(creation.conflict_path);
  }

  Patch deletion_patch;
  result = deletion.finish(&deletion_patch);
  VEMRAFS_ASSERT_MSG(result == ModelResult::SUCCESS, "Patch::is_valid(patch)");
  ObjectIdV1 work = left;
  if (!deletion_patch.is_noop()) {
    result = commit(overlay, allocator, deletion_patch, head, work);
    if (result != ModelResult::SUCCESS) return failed("commit(deletion)", result);
  }
  ObjectIdV1 work_tree;
  result = commit_root(overlay, work, &work_tree);
  if (result != ModelResult::SUCCESS) return failed("reading the cleared commit", result);

  // Re-create them beside the right versions.
  PatchBuilder recreation(allocator);
  for (const CreationSet& creation : creations) {
    result = patch_build_creation_from_object(overlay, allocator, creation.conflict_path, creation.object,
                                              recreation, machine_id, work_tree);
    if (result != ModelResult::SUCCESS) return failed("patch_build_creation_from_object", result);
  }
  Patch recreation_patch;
  result = recreation.finish(&recreation_patch);
  // A conflict name grown past the longest allowed name is a failure of
  // this merge, not a broken invariant.
  if (result == ModelResult::NAME_TOO_LONG) return failed("conflict copy name", result);
  VEMRAFS_ASSERT_MSG(result == ModelResult::SUCCESS, "Patch::is_valid(patch)");
  if (!recreation_patch.is_noop()) {
    result = commit(overlay, allocator, recreation_patch, work, work);
    if (result != ModelResult::SUCCESS) return failed("commit(recreation)", result);
  }
  result = commit_root(overlay, work, &work_tree);
  if (result != ModelResult::SUCCESS) return failed("reading the re-created commit", result);

  // From the right tree to the left tree with its conflicts moved aside;
  // then every right bucket is taken out, so that the right version stays
  // wherever the right side changed something.
  Patch changes_right_to_merged;
  result = diff_trees_for_merge(allocator, diff_scratch, overlay, right_tree, work_tree, &changes_right_to_merged);
  if (result != ModelResult::SUCCESS) return failed("tree_diff(right, left with conflicts)", result);

  for (const Path* t : taken) {
    for (const CreationSet& creation : creations) {
      VEMRAFS_ASSERT_MSG(!at_or_below(creation.conflict_path, t), "0");
    }
    for (const Path* l : left_buckets) {
      VEMRAFS_ASSERT_MSG(conflicts.has(l) || !at_or_below(l, t), "0");
    }
  }

  PathSet subtracted(allocator);
  for (const Path* t : taken) subtracted.set(t);
  for (const Path* r : right_buckets) subtracted.set(r);
  for (const Path* s : subtracted) {
    assert_valid_with_inverse(allocator, changes_right_to_merged);
    // A right change inside a folder that the changes remove or replace
    // would go with that folder: the right version of the whole folder
    // stays instead.
    const Path* leaving = top_ancestor_leaving(allocator, changes_right_to_merged, s);
    result = subtract_entry_from_patch(allocator, changes_right_to_merged, leaving != nullptr ? leaving : s);
    if (result != ModelResult::SUCCESS) return failed("subtract_entry_from_patch", result);
    assert_valid_with_inverse(allocator, changes_right_to_merged);
  }

  ObjectIdV1 merged;
  result = commit(overlay, allocator, changes_right_to_merged, right, merged);
  if (result != ModelResult::SUCCESS) return failed("commit(merge)", result);
  ObjectIdV1 merged_tree;
  result = commit_root(overlay, merged, &merged_tree);
  if (result != ModelResult::SUCCESS) return failed("reading the merged commit", result);

  result = keep_left_versions(overlay, allocator, machine_id, left_tree, left_buckets, conflicts, creations, merged,
                              merged_tree);
  if (result != ModelResult::SUCCESS) return result;

  result = diff_trees_for_merge(allocator, diff_scratch, overlay, right_tree, merged_tree, right_to_merged);
  if (result != ModelResult::SUCCESS) return failed("tree_diff(right, merged)", result);
  result = diff_trees_for_merge(allocator, diff_scratch, overlay, left_tree, merged_tree, left_to_merged);
  if (result != ModelResult::SUCCESS) return failed("tree_diff(left, merged)", result);
  return ModelResult::SUCCESS;
}

ModelResult tree_merger(Allocator* allocator, IModelDelegate& delegate, unsigned int drive_num, Hash machine_id,
                        const ObjectIdV1& left, const ObjectIdV1& right, const ObjectIdV1& base,
                        Patch* left_to_merged, Patch* right_to_merged) {
  TreeMerger merger(delegate, machine_id);
  return merger.main(left, right, base, drive_num, allocator, left_to_merged, right_to_merged);
}

ModelResult dump_tree(IModelDelegate& delegate, ObjectIdV1 tree, int depth) {
  const Object* object = delegate.object(tree);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (Object::type_of(object) != Object::TYPE_TREE_NODE) return ModelResult::INVALID_DATA;
  AllocatorFixed<256> allocator;
  for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries) {
    const Object* child = delegate.object(entry.second);
    if (child == nullptr) return ModelResult::ENTRY_NOT_FOUND;
    for (int i = 0; i < depth; ++i) std::fputs("  ", stdout);
    AllocatorScope scope(&allocator);
    std::string name(to_string_view(entry.first.get()));
    ConstArray<char> id = ObjectIdV1::to_string_short(&allocator, entry.second);
    switch (Object::type_of(child)) {
      case Object::TYPE_TREE_NODE: {
        std::printf("%s (%s)/\n", name.c_str(), id.data);
        ModelResult result = dump_tree(delegate, entry.second, depth + 1);
        if (result != ModelResult::SUCCESS) return result;
        break;
      }
      case Object::TYPE_FILE_NODE:
        std::printf("%s (%s)\n", name.c_str(), id.data);
        break;
      default:
        return ModelResult::INVALID_DATA;
    }
  }
  return ModelResult::SUCCESS;
}

ModelResult dump_fork(IModelDelegate& delegate, ObjectIdV1 left, ObjectIdV1 right) {
  std::puts("\nBEGIN FORK-------\n");
  ObjectIdV1 base = OBJECT_NONE;
  ModelResult result = compare_heads(delegate, left, right, &base);
  if (result != ModelResult::SUCCESS) return result;
  AllocatorFixed<512> allocator;
  std::printf("Left commit: %s\n", ObjectIdV1::to_string(&allocator, left).data);
  std::printf("Right commit: %s\n", ObjectIdV1::to_string(&allocator, right).data);
  std::printf("Common base: %s\n", ObjectIdV1::to_string(&allocator, base).data);
  const struct {
    const char* title;
    const ObjectIdV1& commit;
  } roots[] = {{"Root left:", left}, {"Root right:", right}, {"Root common:", base}};
  for (const auto& root : roots) {
    std::puts(root.title);
    const Object* object = delegate.object(root.commit);
    if (object != nullptr && Object::type_of(object) == Object::TYPE_COMMIT) {
      dump_tree(delegate, static_cast<const ObjectCommit*>(object)->root, 1);
    }
  }
  std::puts("\n--------END FORK \n");
  return ModelResult::SUCCESS;
}

/*
 * Translates changes to a tree into patch operations: it records the deletion of an entry with
 * what lies under it, records a copy of a stored object at a path, and finds a free name for a
 * copy that must stand beside another entry. Stored objects are only read through the delegate;
 * the results go into the caller's PatchBuilder, whose integer references tie each object to its
 * parent folder. The target path must be settled first, because the copying does not test whether
 * its last name is free. Operations recorded before a failure stay in the builder, so a failed
 * call leaves a partial patch.
 */
#include "abstract/model/conflict_copy.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/types/unique_id.h"
#include "abstract/utils/utf.h"
#include "common/os/os_random.h"

namespace {

int64_t wall_clock_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ConstArray<char> uuid_name() { return str(Object::XATTR_DEV_VEMRAFS_UUID); }

// A fresh identity, 16 bytes on the allocator.
ConstArray<unsigned char> fresh_uuid(Allocator* allocator, const Hash& machine_id) {
  UniqueId id = UniqueId::create_random_v8(machine_id);
  unsigned char* bytes = allocator->alloc_type<unsigned char>(UniqueId::SIZE);
  std::memcpy(bytes, id.bytes, UniqueId::SIZE);
  return {UniqueId::SIZE, bytes};
}

// The path made of the first count components of path.
Path* leading_path(Allocator* allocator, const Path* path, uint32_t count) {
  // A count of 0 gives the empty path, which names the root folder; recursive_delete_abstract
  // relies on this for entries directly under the root.
  PathBuilder builder(allocator);
  for (uint32_t i = 0; i < count; ++i) builder.append(path->components[i].get());
  return builder.finish();
}

// Records the deletion of a file entry named name under parent_ref.
void record_file_deletion(const ObjectFile* file, ConstArray<char> name, PatchBuilder& builder, int parent_ref) {
  int file_ref = 0;
  builder.add_input_entry(parent_ref, name, Object::TYPE_FILE_NODE, &file_ref);
  PatchBuilder::PatchOpBuilder op = builder.operation(file_ref);
  // Each setter takes the value before and the value after. Here false, 0 and BLOB_NONE stand for
  // the absent file, the mirror image of what create_object_copy records.
  op.set_executable(Object::is_executable(file), false)
      .set_time_created(file->time_created, 0)
      .set_file_blob(ObjectFile::blob_of(file), BLOB_NONE);
  for (const Object::XAttr& xattr : file->xattrs) op.delete_xattr(xattr.first.get(), xattr.second.get());
  builder.operation(parent_ref).delete_entry(name, file_ref);
}

}  // namespace

// Follows entry ids down from the root tree. For a/b/c in a root that holds a, which lacks b, it
// stops at b with SUCCESS and exists false. The object behind the last component is not loaded, so
// neither its type nor its presence in storage is checked, and an empty path counts as existing. A
// file in the middle of the path gives INVALID_DATA.
ModelResult entry_exists(IModelDelegate& delegate, const ObjectIdV1* root_tree, const Path* path, bool& exists) {
  exists = false;
  const ObjectIdV1* current = root_tree;
  for (const RelArray<char>& component : path->components) {
    const Object* object = delegate.object(*current);
    if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    if (Object::type_of(object) != Object::TYPE_TREE_NODE) return ModelResult::INVALID_DATA;
    const ObjectTree* tree = static_cast<const ObjectTree*>(object);
    int index = ObjectTree::get_entry_index(tree, component.get());
    if (index < 0) return ModelResult::SUCCESS;
    current = &tree->entries[uint64_t(index)].second;
  }
  exists = true;
  return ModelResult::SUCCESS;
}

// Records the contents of tree only; the caller deletes the entry of tree itself. The recursion
// empties each subfolder before the subfolder's own entry is deleted.
ModelResult recursive_delete_tree_abstract(IModelDelegate& delegate, const ObjectTree* tree, PatchBuilder& builder,
                                           int tree_ref) {
  if (Object::type_of(tree) != Object::TYPE_TREE_NODE) return ModelResult::INVALID_DATA;
  for (const ObjectTree::Entry& entry : tree->entries) {
    ConstArray<char> name = entry.first.get();
    const Object* child = delegate.object(entry.second);
    if (child == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    switch (Object::type_of(child)) {
      case Object::TYPE_FILE_NODE:
        record_file_deletion(static_cast<const ObjectFile*>(child), name, builder, tree_ref);
        break;
      case Object::TYPE_TREE_NODE: {
        int child_ref = 0;
        builder.add_input_entry(tree_ref, name, Object::TYPE_TREE_NODE, &child_ref);
        ModelResult result =
            recursive_delete_tree_abstract(delegate, static_cast<const ObjectTree*>(child), builder, child_ref);
        if (result != ModelResult::SUCCESS) return result;
        builder.operation(tree_ref).delete_entry(name, child_ref);
        break;
      }
      default:
        return ModelResult::INVALID_DATA;
    }
  }
  return ModelResult::SUCCESS;
}

ModelResult recursive_delete_abstract(IModelDelegate& delegate, const ObjectCommit* commit, const Path* path,
                                      PatchBuilder& builder, const Object*& out) {
  VEMRAFS_ASSERT_MSG(path->components.size > 0, "path->size > 0");
  const ObjectIdV1* current = &commit->root;
  for (const RelArray<char>& component : path->components) {
    const Object* object = delegate.object(*current);
    if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    if (Object::type_of(object) != Object::TYPE_TREE_NODE) {
      // Nothing can lie under a file, so for a/b/c with a file at a/b the entry is simply not
      // there. entry_exists reports the same case as INVALID_DATA.
      return Object::type_of(object) == Object::TYPE_FILE_NODE ? ModelResult::ENTRY_NOT_FOUND
                                                               : ModelResult::INVALID_DATA;
    }
    const ObjectTree* tree = static_cast<const ObjectTree*>(object);
    int index = ObjectTree::get_entry_index(tree, component.get());
    if (index < 0) return ModelResult::ENTRY_NOT_FOUND;
    current = &tree->entries[uint64_t(index)].second;
  }
  const Object* object = delegate.object(*current);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;

  const uint32_t depth = path->components.size;
  // The builder keeps the names as views, so they must live as long as the
  // patch: the parent path goes to the builder's allocator.
  int parent_ref = 0;
  builder.add_object(leading_path(builder.allocator, path, depth - 1), Object::TYPE_TREE_NODE, &parent_ref);
  // This name is a view into path and not into the copy made above, so path itself must also
  // outlive the patch.
  ConstArray<char> name = path->components[depth - 1].get();
  switch (Object::type_of(object)) {
    case Object::TYPE_FILE_NODE:
      record_file_deletion(static_cast<const ObjectFile*>(object), name, builder, parent_ref);
      break;
    case Object::TYPE_TREE_NODE: {
      int tree_ref = 0;
      builder.add_input_entry(parent_ref, name, Object::TYPE_TREE_NODE, &tree_ref);
      ModelResult result =
          recursive_delete_tree_abstract(delegate, static_cast<const ObjectTree*>(object), builder, tree_ref);
      if (result != ModelResult::SUCCESS) return result;
      builder.operation(parent_ref).delete_entry(name, tree_ref);
      break;
    }
    default:
      return ModelResult::INVALID_DATA;
  }
  // Written only on SUCCESS, so the caller must not read it after any other result.
  out = object;
  return ModelResult::SUCCESS;
}

// A draft's hash field is matched against the machine id, so this machine's own drafts and blobs
// that are not drafts give false. Folders do too; build_entries_from_tree tests their files one by
// one.
bool is_foreign_draft(const Object* object, const Hash& machine_id) {
  if (Object::type_of(object) != Object::TYPE_FILE_NODE) return false;
  BlobId blob = ObjectFile::blob_of(object);
  return BlobId::is_draft(blob) && !Hash::equal(blob.hash, machine_id);
}

uint32_t draw_conflict_number() { return create_random_uint32(); }

namespace {

// The folder of path's last entry in the tree: null with SUCCESS when a
// folder on the way is missing.
ModelResult folder_of_last_entry(const IModelDelegate& delegate, const ObjectIdV1& root_tree, const Path* path,
                                 const ObjectTree** out) {
  *out = nullptr;
  const Object* object = delegate.object(root_tree);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (Object::type_of(object) != Object::TYPE_TREE_NODE) return ModelResult::INVALID_DATA;
  const ObjectTree* folder = static_cast<const ObjectTree*>(object);
  // Written as i + 1 < size because size is unsigned: for an empty path size - 1 would wrap
  // around. An empty path thus yields the root tree.
  for (uint32_t i = 0; i + 1 < path->components.size; ++i) {
    int index = ObjectTree::get_entry_index(folder, path->components[i].get());
    if (index < 0) return ModelResult::SUCCESS;
    const Object* child = delegate.object(folder->entries[uint64_t(index)].second);
    if (child == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    if (Object::type_of(child) != Object::TYPE_TREE_NODE) return ModelResult::INVALID_DATA;
    folder = static_cast<const ObjectTree*>(child);
  }
  *out = folder;
  return ModelResult::SUCCESS;
}

// path with its last component replaced by a conflict name that folder
// (null: a folder not in the tree) does not hold.
const Path* with_conflict_name(Allocator* allocator, const Path* path, const ObjectTree* folder,
                               ConflictNumberSource draw_number) {
  // REQUIRES at least one component, or depth - 1 wraps. path_conflict_entry_name returns early
  // for an empty path, and conflict_path_beside asserts.
  const uint32_t depth = path->components.size;
  ConstArray<char> name = path->components[depth - 1].get();
  DynamicArray<char> conflict_name(allocator);
  do {
    char number[16];
    // The longest text is "-4294967295", 11 characters plus the terminator, which fits in 16. The
    // length varies with the number, so the room left for the base is worked out anew in each
    // round. A source that kept returning one taken number would keep the loop from ending.
    int length = std::snprintf(number, sizeof(number), "-%u", draw_number());
    // A long name gives up the end of its base, at a character boundary,
    // so that the conflict name is still a name the tree can hold.
    const uint64_t suffix_length = std::strlen(CONFLICT_NAME_SUFFIX) + uint64_t(length);
    conflict_name.clear();
    conflict_name.append(name.slice(0, utf8_prefix_length(name, PatchBuilder::MAX_NAME_LENGTH - suffix_length)));
    conflict_name.append(str(CONFLICT_NAME_SUFFIX));
    conflict_name.append({uint64_t(length), number});
    // The name must be free as well: a name taken by chance would put the
    // copy onto the other side's entry.
  } while (folder != nullptr && ObjectTree::get_entry_index(folder, conflict_name) >= 0);

  PathBuilder builder(allocator);
  for (uint32_t i = 0; i + 1 < depth; ++i) builder.append(path->components[i].get());
  builder.append(conflict_name);
  return builder.finish();
}

}  // namespace

// Keeps the path when its name is free in the commit's tree and renames only on a clash: with the
// number 42, the last component a.txt becomes a.txt, then the suffix, then -42. On SUCCESS out is
// either path itself or a new path on the allocator, so both must stay alive while it is used.
ModelResult path_conflict_entry_name(const IModelDelegate& delegate, Allocator* allocator, const Path* path,
                                     ObjectIdV1 commit, const Path*& out, ConflictNumberSource draw_number) {
  const Object* commit_object = delegate.object(commit);
  if (commit_object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (Object::type_of(commit_object) != Object::TYPE_COMMIT) return ModelResult::INVALID_DATA;
  out = path;
  const ObjectTree* folder = nullptr;
  ModelResult result =
      folder_of_last_entry(delegate, static_cast<const ObjectCommit*>(commit_object)->root, path, &folder);
  if (result != ModelResult::SUCCESS || path->components.size == 0 || folder == nullptr) return result;
  if (ObjectTree::get_entry_index(folder, path->components[path->components.size - 1].get()) < 0) {
    return ModelResult::SUCCESS;
  }
  out = with_conflict_name(allocator, path, folder, draw_number);
  return ModelResult::SUCCESS;
}

// Renames even when the plain name is free. If the folder is not in the tree, the first number
// drawn is taken.
ModelResult conflict_path_beside(const IModelDelegate& delegate, Allocator* allocator, const Path* path,
                                 const ObjectIdV1& root_tree, const Path*& out, ConflictNumberSource draw_number) {
  VEMRAFS_ASSERT_MSG(path->components.size > 0, "path->size > 0");
  const ObjectTree* folder = nullptr;
  ModelResult result = folder_of_last_entry(delegate, root_tree, path, &folder);
  if (result != ModelResult::SUCCESS) return result;
  out = with_conflict_name(allocator, path, folder, draw_number);
  return ModelResult::SUCCESS;
}

// Records a new object with the executable flag, creation time, attributes and, for a file, the
// blob of the source. A folder's entries are left to build_entries_from_tree.
ModelResult create_object_copy(Allocator* allocator, const Object* object, PatchBuilder& builder, int& out_ref,
                               Hash machine_id) {
  ConstArray<unsigned char> uuid = fresh_uuid(allocator, machine_id);
  const uint8_t type = Object::type_of(object);
  builder.add_new_object(type, &out_ref);
  PatchBuilder::PatchOpBuilder op = builder.operation(out_ref);
  op.set_executable(false, Object::is_executable(object)).set_time_created(0, object->time_created);
  for (const Object::XAttr& xattr : object->xattrs) {
    // The copy gets an identity of its own below. Taking this one over would give two objects the
    // same identity and create the attribute twice.
    if (xattr.first.get() == uuid_name()) continue;
    op.create_xattr(xattr.first.get(), xattr.second.get());
  }
  op.create_xattr(uuid_name(), uuid);
  switch (type) {
    case Object::TYPE_TREE_NODE:
      return ModelResult::SUCCESS;
    case Object::TYPE_FILE_NODE:
      op.set_file_blob(BLOB_NONE, ObjectFile::blob_of(object));
      return ModelResult::SUCCESS;
    default:
      return ModelResult::INVALID_DATA;
  }
}

ModelResult build_entries_from_tree(IModelDelegate& delegate, const Object* tree, Allocator* allocator,
                                    PatchBuilder& builder, int copy_ref, Hash machine_id) {
  VEMRAFS_ASSERT_MSG(Object::type_of(tree) == Object::TYPE_TREE_NODE,
                     "Object::type_of(object) == Object::TYPE_TREE_NODE");
  for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(tree)->entries) {
    ConstArray<char> name = entry.first.get();
    const Object* child = delegate.object(entry.second);
    if (child == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    const uint8_t type = Object::type_of(child);
    if (type != Object::TYPE_TREE_NODE && type != Object::TYPE_FILE_NODE) return ModelResult::INVALID_DATA;
    // Left out of the copy without an error; a folder that holds nothing else is still created,
    // empty.
    if (is_foreign_draft(child, machine_id)) continue;
    int child_ref = 0;
    ModelResult result = create_object_copy(allocator, child, builder, child_ref, machine_id);
    if (result != ModelResult::SUCCESS) return result;
    builder.operation(copy_ref).create_entry(name, child_ref);
    if (type == Object::TYPE_TREE_NODE) {
      result = build_entries_from_tree(delegate, child, allocator, builder, child_ref, machine_id);
      if (result != ModelResult::SUCCESS) return result;
    }
  }
  return ModelResult::SUCCESS;
}

// Records the folders missing on the way to target, then the copy. For a/b/c.txt with only a in
// root_tree, a becomes an input, b a new folder and c.txt an entry in b. Once one folder is
// missing the deeper ones are too, so an input is never added under a new folder.
ModelResult patch_build_creation_from_object(IModelDelegate& delegate, Allocator* allocator, const Path* target,
                                             const Object* object, PatchBuilder& builder, Hash machine_id,
                                             ObjectIdV1 root_tree) {
  const uint32_t depth = target->components.size;
  VEMRAFS_ASSERT_MSG(depth > 0, "path->size > 0");
  // Reference 1 is the root folder, where the chain of folders starts.
  int current_ref = 1;
  for (uint32_t i = 0; i + 1 < depth; ++i) {
    ConstArray<char> component = target->components[i].get();
    bool exists = false;
    {
      // The temporary path is needed only for this check, and only exists leaves the block. The
      // uuid below is allocated outside the scope because the patch still uses it.
      AllocatorScope scope(allocator);
      ModelResult result = entry_exists(delegate, &root_tree, leading_path(allocator, target, i + 1), exists);
      if (result != ModelResult::SUCCESS) return result;
    }
    if (exists) {
      // The existing folders are a prefix of the path, so chaining entry
      // inputs from the root names the same inputs as adding the leading
      // path would.
      builder.add_input_entry(current_ref, component, Object::TYPE_TREE_NODE, &current_ref);
      continue;
    }
    ConstArray<unsigned char> uuid = fresh_uuid(allocator, machine_id);
    int folder_ref = 0;
    builder.add_new_object(Object::TYPE_TREE_NODE, &folder_ref);
    // A folder made here has no original to copy from, so it takes the current time and a set
    // executable flag.
    builder.operation(folder_ref)
        .set_executable(false, true)
        .set_time_created(0, wall_clock_now_ms())
        .create_xattr(uuid_name(), uuid);
    builder.operation(current_ref).create_entry(component, folder_ref);
    current_ref = folder_ref;
  }

  ConstArray<char> name = target->components[depth - 1].get();
  const uint8_t type = Object::type_of(object);
  if (type != Object::TYPE_TREE_NODE && type != Object::TYPE_FILE_NODE) return ModelResult::INVALID_DATA;
  // SUCCESS here does not mean that target was created, and new folders recorded above stay in the
  // patch.
  if (is_foreign_draft(object, machine_id)) return ModelResult::SUCCESS;
  int copy_ref = 0;
  ModelResult result = create_object_copy(allocator, object, builder, copy_ref, machine_id);
  if (result != ModelResult::SUCCESS) return result;
  builder.operation(current_ref).create_entry(name, copy_ref);
  if (type == Object::TYPE_FILE_NODE) return ModelResult::SUCCESS;
  // The copied folder already has its entry, so only its contents remain to be recorded under
  // copy_ref.
  return build_entries_from_tree(delegate, object, allocator, builder, copy_ref, machine_id);
}

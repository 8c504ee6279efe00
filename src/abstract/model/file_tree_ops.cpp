/*
 * Turns requests to unlink, rename, create folders or change an extended attribute into patches
 * and adds them to a drive's local state. An operation reads the current view through the derive
 * functions, makes its checks, fills a PatchBuilder with before and after values, and lets
 * finish_and_add store the result and give the caller a copy. Attributes kept local take another
 * path: the inode record is rebuilt and put back, and the caller gets PATCH_NONE. The derive
 * functions see stored state, not what a builder has collected, so before values must be read
 * before the patch that changes them is added.
 */
#include "abstract/model/file_tree_ops.h"

#include <chrono>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_merger.h"
#include "abstract/types/inode.h"
#include "abstract/types/unique_id.h"

namespace {

using XAttrSet = DynamicArraySetFixed<ConstArray<char>, StringCompare, 16>;
using XAttrValueMap = DynamicArrayMap<ConstArray<char>, ConstArray<unsigned char>, StringCompare>;

// file_tree_op_setxattr writes these names into the inode record and makes no patch for them,
// whatever the state of the node.
constexpr const char* NOSYNC_XATTR_NAMES[] = {
    "com.apple.FinderInfo",      "com.apple.ResourceFork",  "com.apple.macl",          "com.apple.quarantine",
    "com.apple.provenance",      "com.apple.lastuseddate#PS", "dev.vemrafs.smb-dosattr", "dev.vemrafs.smb-streams",
};

// The constructor does the filling, so the set can be a const object with no separate set-up call.
struct NoSyncXAttrSet : XAttrSet {
  NoSyncXAttrSet() {
    for (const char* name : NOSYNC_XATTR_NAMES) set(str(name));
  }
};

// Filled during static initialisation, so static initialisers in other source files must not count
// on its contents.
const NoSyncXAttrSet nosync_xattr_set;

// A directory listing that must be complete: every entry costs nothing, so
// the budget is never reached.
class CountNothing final : public EstimateDirentrySize {
 public:
  // With a budget of 1 the sum stays at 0 and the listing runs to its end.
  uint64_t estimate_direntry_size(ConstArray<char>) override { return 0; }
};

// Scratch for one level of a recursive unlink's listing; larger listings
// spill to the heap.
constexpr size_t UNLINK_LISTING_ARENA_SIZE = 4096;

// Lays out the builder's patch, links it to inodes and adds it to the
// drive's local state. The names and values the builder collected point
// into inode, object and patch records that adding rewrites, so the patch
// is first copied whole into the allocator; the copy is what the caller
// receives.
ModelResult finish_and_add(IModelDelegate& delegate, Allocator* allocator, PatchBuilder& builder, uint32_t drive,
                           Patch* out) {
  Patch patch{};
  ModelResult result = builder.finish_and_derive(&patch);
  // Nothing has been stored at this point, so a failure here leaves the drive's local state as it
  // was.
  if (result != ModelResult::SUCCESS) return result;
  *out = patch_clone_deep(allocator, patch);
  // The copy is already in out when this fails, so out has a meaning to the caller only together
  // with SUCCESS.
  return local_head_add_patch(delegate, drive, *out);
}

// Records one change of a synchronised attribute of the node (an empty
// value is an absent one), stamps the node's metadata-modified time with
// now and adds the patch to the drive's local state.
ModelResult add_xattr_change(IModelDelegate& delegate, Allocator* allocator, uint32_t drive, uint64_t ino,
                             ConstArray<char> name, ConstArray<unsigned char> before_value,
                             ConstArray<unsigned char> after_value, int64_t now, Patch* out) {
  // The result of derive_xattr_times can be ignored because it zeroes the times first: a node
  // without the attribute starts from {0, 0}.
  Object::XAttrTimes before{};
  derive_xattr_times(delegate, ino, &before);
  // Content time comes first, metadata time second. With before {100, 200} and now 300, after is
  // {100, 300}: an attribute change leaves the content time alone.
  const Object::XAttrTimes after{before.content_modified, now};
  PatchBuilder builder(allocator);
  builder.set_delegate(delegate);
  int ref = 0;
  builder.add_object(ino, &ref);
  builder.operation(ref).update_xattr(name, before_value, after_value).set_modified_times(before, after);
  return finish_and_add(delegate, allocator, builder, drive, out);
}

// A new inode record like inode but with the given local-only attributes
// and times; null when the record would be too large.
const INode* rebuild_inode(Allocator* allocator, const INode* inode, XAttrValueMap& xattrs, int64_t last_accessed,
                           int64_t content_modified, int64_t metadata_modified) {
  // The record is built from nothing, so whatever is not carried over here is lost. Leaving out
  // the two entry maps, for instance, would detach a directory from its children. A field added to
  // INode needs a line here too.
  INodeBuilder builder(allocator);
  builder.set_flags(INode::flags(inode));
  builder.set_drive_number(inode->drive);
  builder.set_inos(inode->ino, inode->parent_ino, inode->entry_name.get());
  builder.set_object_base(inode->object_base);
  builder.set_timestamps(last_accessed, content_modified, metadata_modified);
  builder.set_entries_nosync(inode->entries_nosync.get());
  builder.set_entries_to_inos(inode->entries_to_inos.get());
  // The names and values may still point into the old inode record, which must stay valid until
  // finish has run.
  builder.set_xattrs_nosync(Array<INodeBuilder::XAttrInput>(xattrs.array.size, xattrs.array.data));
  return builder.finish();
}

// The local-only attributes of an inode as a sorted map in the allocator.
void copy_nosync_xattrs(const INode* inode, XAttrValueMap* map) {
  // The map holds views into the inode record, not copies, so the record must outlive the map.
  for (const INode::XAttr& xattr : inode->xattrs_nosync) map->set(xattr.first.get(), xattr.second.get());
}

// Whether node_ino is dir_ino or lies below it in the current view.
ModelResult is_same_or_below(const IModelDelegate& delegate, uint64_t node_ino, uint64_t dir_ino, bool* below) {
  *below = false;
  // The walk starts at the node itself, which is how node_ino equal to dir_ino counts as below.
  uint64_t at = node_ino;
  ParentWalkGuard guard(node_ino);
  while (at != 0) {
    if (at == dir_ino) {
      *below = true;
      return ModelResult::SUCCESS;
    }
    uint64_t parent = 0;
    ConstArray<char> name{};
    ModelResult result = derive_parent_ino(delegate, at, &parent, &name);
    if (result != ModelResult::SUCCESS) return result;
    at = parent;
    // Parents in a cycle would loop forever.
    if (at != 0 && guard.revisited(at)) return ModelResult::INVALID_DATA;
  }
  // Parent 0 was reached without meeting dir_ino. That is the end above a root, and also above a
  // node the local patch has unlinked.
  return ModelResult::SUCCESS;
}

// Shared body of the plain and the recursive unlink. The time is read once and passed down, so a
// whole removed subtree carries the same timestamp, and the subtree goes into a single patch that
// is stored after every level has succeeded.
ModelResult unlink_entry(IModelDelegate& delegate, Allocator* allocator, unsigned long long parent_ino,
                         ConstArray<char> entry_name, Patch* out, bool recursive) {
  long long now = timestamp_now();
  unsigned int drive = 0;
  ModelResult result = get_drive_number(delegate, parent_ino, &drive);
  if (result != ModelResult::SUCCESS) return result;
  PatchBuilder builder(allocator);
  builder.set_delegate(delegate);
  result = write_unlink_op(delegate, builder, now, parent_ino, entry_name, recursive, true, nullptr);
  if (result != ModelResult::SUCCESS) return result;
  return finish_and_add(delegate, allocator, builder, drive, out);
}

}  // namespace

// Binds the exported name to the set above, so there is one set and no copy.
const DynamicArraySetFixed<ConstArray<char>, StringCompare, 16>& XATTR_NOSYNC_SET = nosync_xattr_set;

// Milliseconds since the Unix epoch. The system clock can be set back, so a later change may carry
// a smaller time than an earlier one.
int64_t file_tree_ops_clock_default() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The operations here take the time through this function, so they all follow whatever
// file_tree_ops_clock answers.
int64_t timestamp_now() { return file_tree_ops_clock(); }

ModelResult get_drive_number(const IModelDelegate& delegate, unsigned long long ino, unsigned int* drive_out) {
  const INode* inode = delegate.inode(ino);
  if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;
  // Drive 0 stands for no drive, so there is no local state a patch could be added to.
  if (inode->drive == 0) return ModelResult::INVALID_DATA;
  *drive_out = inode->drive;
  return ModelResult::SUCCESS;
}

// Adds the removal of one entry, and with recursive of everything below it, to the builder without
// storing anything; the caller must finish the builder. Children are written before the directory
// that holds them. After a failure the builder may already hold operations of nested entries, so
// it must be dropped and not finished.
ModelResult write_unlink_op(IModelDelegate& delegate, PatchBuilder& builder, long long now,
                            unsigned long long parent_ino, ConstArray<char> entry_name, bool recursive,
                            bool case_insensitive, int* ref_out) {
  uint64_t child_ino = 0;
  ConstArray<char> stored_name{};
  ModelResult result =
      derive_entry_ino(delegate, parent_ino, entry_name, &child_ino, case_insensitive, nullptr, &stored_name);
  if (result != ModelResult::SUCCESS) return result;

  DeriveAttributes child{};
  result = derive_attributes(delegate, child_ino, &child, Attr::ALL);
  if (result != ModelResult::SUCCESS) return result;
  // In a recursive unlink, one such node anywhere below stops the whole request, and since no
  // patch has been stored yet nothing is removed.
  if (child.nosync) return ModelResult::READONLY;
  DeriveAttributes parent{};
  result = derive_attributes(delegate, parent_ino, &parent, Attr::ALL);
  if (result != ModelResult::SUCCESS) return result;

  if (child.type == Object::TYPE_TREE_NODE) {
    if (!recursive) {
      size_t count = 0;
      // The count includes nosync entries, so a directory holding nothing but those is still
      // refused.
      result = derive_num_entries(delegate, child_ino, &count);
      if (result != ModelResult::SUCCESS) return result;
      if (count != 0) return ModelResult::TREE_NOT_EMPTY;
    } else {
      // One arena per level lives on the stack, so each level of directory depth costs at least
      // this many bytes of stack.
      AllocatorFixed<UNLINK_LISTING_ARENA_SIZE> arena;
      CountNothing estimator;
      DeriveEntryList entries{};
      // Offset 0 starts at the first entry, and the final false keeps nosync entries in the
      // listing, so they are met and refused rather than silently left behind.
      result = derive_entries(delegate, child_ino, 0, 1, &arena, &estimator, &entries, false);
      if (result != ModelResult::SUCCESS) return result;
      for (const auto& entry : entries) {
        // The listing gives names as stored, so the lookup is exact. Ignoring case could pick a
        // sibling when two names differ in case alone. The recursion reads the same unchanged
        // view, since the builder's operations are not visible to it.
        result = write_unlink_op(delegate, builder, now, child_ino, entry.first.name, true, false, nullptr);
        if (result != ModelResult::SUCCESS) return result;
      }
    }
  }

  // Uses the builder's allocator and not a local arena because the builder keeps pointing at these
  // names and values until it is finished.
  XAttrValueMap xattrs(builder.allocator);
  // USER leaves out the internal names. The times attribute among them is covered by
  // set_modified_times below.
  result = derive_xattr_list(delegate, child_ino, &xattrs, XAttrsOption::USER);
  if (result != ModelResult::SUCCESS) return result;

  Object::XAttrTimes parent_before{}, child_before{};
  derive_xattr_times(delegate, parent_ino, &parent_before);
  const Object::XAttrTimes now_times{now, now};
  derive_xattr_times(delegate, child_ino, &child_before);

  int parent_ref = 0, child_ref = 0;
  builder.add_object(parent_ino, &parent_ref).add_object(child_ino, &child_ref);
  // stored_name goes into the patch, not entry_name: after a lookup that ignores case, "readme"
  // may have matched an entry stored as "README", and the patch must name the latter.
  builder.operation(parent_ref).delete_entry(stored_name, child_ref).set_modified_times(parent_before, now_times);
  // Takes each property from its current value to its absent one, the mirror image of creating a
  // node. A file created at time 500 gets time_created 500 to 0, its blob goes to BLOB_NONE and
  // its times end at {0, 0}.
  builder.operation(child_ref)
      .set_executable(child.executable, false)
      .set_time_created(child.time_created, 0)
      .delete_xattrs(xattrs.array.get())
      .set_file_blob(child.file_blob_id, BLOB_NONE)
      .set_modified_times(child_before, Object::XAttrTimes{0, 0});
  // The reference lets a caller add more to the removed node's operation; it belongs to this
  // builder alone.
  if (ref_out != nullptr) *ref_out = child_ref;
  return ModelResult::SUCCESS;
}

ModelResult file_tree_op_unlink(IModelDelegate& delegate, Allocator* allocator, unsigned long long parent_ino,
                                ConstArray<char> entry_name, Patch* out) {
  return unlink_entry(delegate, allocator, parent_ino, entry_name, out, false);
}

ModelResult file_tree_op_unlink_recursive(IModelDelegate& delegate, Allocator* allocator,
                                          unsigned long long parent_ino, ConstArray<char> entry_name, Patch* out) {
  return unlink_entry(delegate, allocator, parent_ino, entry_name, out, true);
}

// Moves or renames an entry. All checks on names, types, cycles and room come before the first
// change is stored. A target to be replaced is then unlinked in a patch of its own, the move is
// added as a second patch, and the two are merged for the caller. Old names are matched without
// regard to case, so the stored spelling is what counts.
ModelResult file_tree_op_rename(IModelDelegate& delegate, Allocator* allocator, unsigned long long parent_ino,
                                unsigned long long newparent_ino, ConstArray<char> entry_name,
                                ConstArray<char> newentry_name, Patch* out, bool replace) {
  VEMRAFS_ASSERT_MSG(parent_ino != newparent_ino || !(entry_name == newentry_name),
                     "parent_ino != newparent_ino || !strequal(entry_name, newentry_name)");
  if (newentry_name.size > PatchBuilder::MAX_NAME_LENGTH) return ModelResult::NAME_TOO_LONG;

  long long now = timestamp_now();
  unsigned int drive = 0;
  ModelResult result = get_drive_number(delegate, parent_ino, &drive);
  if (result != ModelResult::SUCCESS) return result;

  uint64_t child_ino = 0;
  bool entry_nosync = false;
  result = derive_entry_ino(delegate, parent_ino, entry_name, &child_ino, true, &entry_nosync);
  if (result != ModelResult::SUCCESS) return result;
  Path* child_path = nullptr;
  // The last component supplies the name as stored. Because the path is built in the allocator,
  // that name stays valid when unlinking a target rewrites the records.
  result = derive_path(delegate, child_ino, allocator, &child_path);
  if (result != ModelResult::SUCCESS) return result;
  ConstArray<RelArray<char>> components = child_path->components.get();
  ConstArray<char> stored_name = components.size ? components[components.size - 1].get() : ConstArray<char>{};

  // The assertion compares the names as given; this compares with the stored one. Renaming "a.txt"
  // to "A.txt" when the entry is already stored as "A.txt" changes nothing. It comes before the
  // nosync check, so such a request succeeds on a nosync entry too.
  if (parent_ino == newparent_ino && stored_name == newentry_name) {
    *out = PATCH_NONE;
    return ModelResult::SUCCESS;
  }
  if (entry_nosync) return ModelResult::READONLY;
  // A directory moved into itself or anywhere below itself would leave its
  // subtree attached to nothing reachable from the root.
  bool into_itself = false;
  // Moving /a into /a/b walks from b up to a and meets the child, so it is refused. For a rename
  // within one folder the walk starts above the child and finds nothing.
  result = is_same_or_below(delegate, newparent_ino, child_ino, &into_itself);
  if (result != ModelResult::SUCCESS) return result;
  if (into_itself) return ModelResult::ENTRY_EXISTS;

  DeriveAttributes attributes{};
  result = derive_attributes(delegate, parent_ino, &attributes, Attr::ALL);
  if (result != ModelResult::SUCCESS) return result;
  if (attributes.type != Object::TYPE_TREE_NODE) return ModelResult::OBJECT_NOT_A_TREE;
  if (newparent_ino != parent_ino) {
    result = derive_attributes(delegate, newparent_ino, &attributes, Attr::ALL);
    if (result != ModelResult::SUCCESS) return result;
    if (attributes.type != Object::TYPE_TREE_NODE) return ModelResult::OBJECT_NOT_A_TREE;
  }

  uint64_t target_ino = 0;
  ConstArray<char> target_name{};
  result = derive_entry_ino(delegate, newparent_ino, newentry_name, &target_ino, true, nullptr, &target_name);
  // ENTRY_NOT_FOUND is the ordinary case of a free name; any other failure means the new parent
  // could not be read.
  if (result != ModelResult::SUCCESS && result != ModelResult::ENTRY_NOT_FOUND) return result;
  // A rename that changes just the case, "a" to "A", finds the node itself as target. That is no
  // replacement, and without the inode comparison the node would be unlinked or refused.
  const bool replaces = result == ModelResult::SUCCESS && target_ino != child_ino;
  if (replaces && !replace) return ModelResult::ENTRY_EXISTS;
  // Checked before anything is stored: the new parent must still fit once
  // it holds the new name. An entry that leaves it (the node itself, when
  // it stays in its folder, or the target it replaces) makes room.
  const ConstArray<char> leaving = parent_ino == newparent_ino ? stored_name : replaces ? target_name : ConstArray<char>{};
  result = derive_entry_fits(delegate, newparent_ino, newentry_name, leaving);
  if (result != ModelResult::SUCCESS) return result;

  Patch unlink_patch = PATCH_NONE;
  if (replaces) {
    // This unlink is not recursive, so a directory that still has entries is not replaced and
    // TREE_NOT_EMPTY comes back.
    result = file_tree_op_unlink(delegate, allocator, newparent_ino, newentry_name, &unlink_patch);
    if (result != ModelResult::SUCCESS) return result;
  }

  Object::XAttrTimes parent_before{}, child_before{};
  // Read after the unlink on purpose: removing the target has already stamped the new parent, and
  // the before times must match the state the rename patch is added to.
  derive_xattr_times(delegate, parent_ino, &parent_before);
  derive_xattr_times(delegate, child_ino, &child_before);
  const Object::XAttrTimes now_times{now, now};
  // Moving a node does not touch its content, so just its metadata time becomes now. Both parents
  // get both times, because their entries are their content.
  const Object::XAttrTimes child_after{child_before.content_modified, now};

  PatchBuilder builder(allocator);
  builder.set_delegate(delegate);
  int parent_ref = 0, newparent_ref = 0, child_ref = 0;
  // In one folder both entry changes go into a single operation, the deletion first. Across
  // folders each parent has its own operation, and both refer to the same child_ref, which makes
  // it a move of one node.
  if (parent_ino == newparent_ino) {
    builder.add_object(parent_ino, &parent_ref).add_object(child_ino, &child_ref);
    builder.operation(parent_ref)
        .delete_entry(stored_name, child_ref)
        .create_entry(newentry_name, child_ref)
        .set_modified_times(parent_before, now_times);
  } else {
    Object::XAttrTimes newparent_before{};
    derive_xattr_times(delegate, newparent_ino, &newparent_before);
    builder.add_object(parent_ino, &parent_ref)
        .add_object(newparent_ino, &newparent_ref)
        .add_object(child_ino, &child_ref);
    builder.operation(parent_ref).delete_entry(stored_name, child_ref).set_modified_times(parent_before, now_times);
    builder.operation(newparent_ref)
        .create_entry(newentry_name, child_ref)
        .set_modified_times(newparent_before, now_times);
  }
  builder.operation(child_ref).set_modified_times(child_before, child_after);

  Patch rename_patch{};
  result = finish_and_add(delegate, allocator, builder, drive, &rename_patch);
  if (result != ModelResult::SUCCESS) return result;
  if (unlink_patch.is_noop()) {
    *out = rename_patch;
    return ModelResult::SUCCESS;
  }
  // The local state already holds both patches; merging serves the caller, who gets one patch for
  // the request. The unlink goes in first, matching the order in which they were stored.
  PatchMerger merger(allocator);
  merger.add_patch(unlink_patch, MERGE_LEFT).add_patch(rename_patch, MERGE_LEFT);
  return merger.finish(out);
}

// Sets an attribute in one of two places. Local names, and any name on a nosync node, go into the
// inode record and give PATCH_NONE; the rest become a patch. An empty value differs between the
// two: in the record it is an attribute with no bytes, in a patch it means the attribute is
// absent.
ModelResult file_tree_op_setxattr(IModelDelegate& delegate, Allocator* allocator, unsigned long long ino,
                                  ConstArray<char> name, ConstArray<unsigned char> value, Patch* out) {
  unsigned int drive = 0;
  ModelResult result = get_drive_number(delegate, ino, &drive);
  if (result != ModelResult::SUCCESS) return result;
  const INode* inode = delegate.inode(ino);
  if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;

  if (XATTR_NOSYNC_SET.has(name) || INode::is_nosync(inode)) {
    if (value.size > XATTR_NOSYNC_MAX_SIZE) return ModelResult::TOO_LARGE;
    XAttrValueMap xattrs(allocator);
    copy_nosync_xattrs(inode, &xattrs);
    xattrs.set(name, value);
    // The three times are passed on unchanged, so setting a local attribute does not make the node
    // look modified.
    const INode* rebuilt = rebuild_inode(allocator, inode, xattrs, inode->time_last_accessed,
                                         inode->time_content_modified, inode->time_metadata_modified);
    if (rebuilt == nullptr) return ModelResult::TOO_LARGE;
    if (!delegate.put_inode(rebuilt)) return ModelResult::PUT_INODE_FAILED;
    *out = PATCH_NONE;
    return ModelResult::SUCCESS;
  }

  if (value.size > XATTR_SYNC_MAX_SIZE) return ModelResult::TOO_LARGE;
  DeriveAttributes attributes{};
  result = derive_attributes(delegate, ino, &attributes, Attr::ALL);
  if (result != ModelResult::SUCCESS) return result;
  ConstArray<unsigned char> old_value{};
  result = derive_xattr(delegate, ino, name, &old_value);
  if (result == ModelResult::XATTR_NOT_FOUND) {
    // A missing attribute is recorded as an empty before value, which is how the patch expresses
    // that it is being created.
    old_value = {};
  } else if (result != ModelResult::SUCCESS) {
    return result;
  }
  return add_xattr_change(delegate, allocator, drive, ino, name, old_value, value, timestamp_now(), out);
}

// Removes an attribute from wherever it is held. The choice follows what the inode record
// contains, not XATTR_NOSYNC_SET, so a listed name that is present in the object instead is
// removed by a patch.
ModelResult file_tree_op_removexattr(IModelDelegate& delegate, Allocator* allocator, unsigned long long ino,
                                     ConstArray<char> name, Patch* out) {
  long long now = timestamp_now();
  unsigned int drive = 0;
  ModelResult drive_result = get_drive_number(delegate, ino, &drive);
  if (drive_result != ModelResult::SUCCESS) return drive_result;
  const INode* inode = delegate.inode(ino);
  if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;

  XAttrValueMap xattrs(allocator);
  copy_nosync_xattrs(inode, &xattrs);
  if (xattrs.has(name)) {
    xattrs.remove(name);
    // The argument order is accessed, content, metadata: the content time is kept, the other two
    // become now.
    const INode* rebuilt = rebuild_inode(allocator, inode, xattrs, now, inode->time_content_modified, now);
    if (rebuilt == nullptr) return ModelResult::TOO_LARGE;
    if (!delegate.put_inode(rebuilt)) return ModelResult::PUT_INODE_FAILED;
    *out = PATCH_NONE;
    return ModelResult::SUCCESS;
  }

  ConstArray<unsigned char> old_value{};
  ModelResult result = derive_xattr(delegate, ino, name, &old_value);
  // An attribute found in neither place ends here with XATTR_NOT_FOUND.
  if (result != ModelResult::SUCCESS) return result;
  DeriveAttributes attributes{};
  result = derive_attributes(delegate, ino, &attributes, Attr::ALL);
  if (result != ModelResult::SUCCESS) return result;
  return add_xattr_change(delegate, allocator, drive, ino, name, old_value, {}, now, out);
}

// Creates the folders of a path that do not exist yet, in one patch. Existing folders are followed
// without regard to case, so a path that differs from them in case creates nothing new.
ModelResult file_tree_op_mkdir_recursive(IModelDelegate& delegate, Allocator* allocator, unsigned int drive,
                                         const Hash& seed, const Path* path, Patch* out) {
  long long now = timestamp_now();
  uint64_t dir_ino = delegate.root_ino(drive);
  if (dir_ino == 0) return ModelResult::INVALID_DATA;

  ConstArray<RelArray<char>> components = path->components.get();
  uint64_t first_missing = 0;
  // Afterwards dir_ino is the deepest folder found and first_missing the index of the first one to
  // create. For a/b/c with a present, dir_ino is a and first_missing is 1.
  for (; first_missing < components.size; ++first_missing) {
    uint64_t child_ino = 0;
    if (derive_entry_ino(delegate, dir_ino, components[first_missing].get(), &child_ino, true) !=
        ModelResult::SUCCESS) {
      break;
    }
    DeriveAttributes attributes{};
    ModelResult result = derive_attributes(delegate, child_ino, &attributes, Attr::TYPE);
    if (result != ModelResult::SUCCESS) return result;
    // A file in the middle of the path cannot hold the rest of it, and at the end it occupies the
    // wanted name.
    if (attributes.type != Object::TYPE_TREE_NODE) return ModelResult::ENTRY_EXISTS;
    dir_ino = child_ino;
  }
  if (first_missing == components.size) {
    *out = PATCH_NONE;
    return ModelResult::SUCCESS;
  }
  // Only the first missing folder is added to one that has entries.
  ModelResult fits = derive_entry_fits(delegate, dir_ino, components[first_missing].get());
  if (fits != ModelResult::SUCCESS) return fits;

  PatchBuilder builder(allocator);
  builder.set_delegate(delegate);
  int current = 0;
  builder.add_object(dir_ino, &current);
  Object::XAttrTimes dir_before{};
  derive_xattr_times(delegate, dir_ino, &dir_before);
  const Object::XAttrTimes now_times{now, now};
  // Each round hangs a new folder on current and then makes it current. For a/b/c with a present,
  // the first round adds b to a, the second adds c to b.
  for (uint64_t i = first_missing; i < components.size; ++i) {
    // Allocated, not a local variable, because the attribute value points at these bytes until the
    // patch is laid out after the loop.
    auto* id = static_cast<UniqueId*>(allocator->alloc(sizeof(UniqueId)));
    *id = UniqueId::create_random_v8(seed);
    int created = 0;
    builder.add_new_object(Object::TYPE_TREE_NODE, &created);
    builder.operation(current).create_entry(components[i].get(), created).set_modified_times(dir_before, now_times);
    builder.operation(created)
        .set_executable(false, true)
        .set_time_created(0, now)
        .create_xattr(str(Object::XATTR_DEV_VEMRAFS_UUID), {UniqueId::SIZE, id->bytes})
        .set_modified_times(Object::XAttrTimes{0, 0}, now_times);
    current = created;
    // From here on the parent is a folder made by this patch, which had no times before. The next
    // round thus repeats the same change, {0, 0} to now, on that folder.
    dir_before = Object::XAttrTimes{0, 0};
  }
  return finish_and_add(delegate, allocator, builder, drive, out);
}

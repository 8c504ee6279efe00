#include "abstract/model/local_head.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "abstract/base/assert.h"
#include "abstract/base/thread_scratch.h"
#include "abstract/model/delegate_with_local_patch.h"
#include "abstract/model/derive.h"
#include "abstract/model/inode_stamp_delegate.h"
#include "abstract/model/local_patch_squash.h"
#include "abstract/model/patch_merger.h"
#include "abstract/types/embed.h"
#include "abstract/types/inode.h"
#include "abstract/types/patch_packed.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> local_head_logger = create_logger("local_head");

// The last squash local_head_add_patch wrote, with the drive and the
// stamp of the record it wrote (see IModelDelegate::local_patch_stamp);
// empty when none is kept. One for the process: changes come to one drive
// at a time, and a change to another drive merely starts afresh.
std::mutex kept_squash_mutex;
LocalPatchSquash kept_squash;
uint32_t kept_squash_drive = 0;
IModelDelegate::LocalPatchStamp kept_squash_stamp{};

// Marks of update_inode_timestamps.
constexpr uint8_t MARK_METADATA = 1;
constexpr uint8_t MARK_CONTENT = 2;

ConstArray<char> xattr_name_of(const char* text) { return {std::strlen(text), text}; }

// One node of create_inode's walk whose subtree is still being created.
struct InodeFrame {
  ObjectIdV1 id;
  uint64_t ino;
  uint64_t parent_ino;
  ConstArray<char> name;
  const ObjectTree* tree;  // null for a file
  uint32_t next_child;
  Array<INodeBuilder::EntryInoInput> children;
  Allocator::State scratch_mark;  // scratch is reset here once the node is stored
};

// Numbers the node: the next ino, the object read and, for a tree, room
// for its children's (name, ino) pairs in scratch.
ModelResult open_inode_frame(IModelDelegate& delegate, Allocator* scratch, const ObjectIdV1& id,
                             uint64_t parent_ino, ConstArray<char> name, InodeFrame* frame) {
  *frame = {id, 0, parent_ino, name, nullptr, 0, {}, scratch->save_state()};
  if (!delegate.next_ino(&frame->ino)) return ModelResult::NEXT_INO_FAILED;
  const Object* object = delegate.object(id);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  VEMRAFS_ASSERT_MSG(Object::type_of(object) != Object::TYPE_COMMIT,
                     "Object::type_of(object) != Object::TYPE_COMMIT");
  if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
    frame->tree = static_cast<const ObjectTree*>(object);
    frame->children = scratch->alloc_array<INodeBuilder::EntryInoInput>(frame->tree->entries.size);
  }
  return ModelResult::SUCCESS;
}

ModelResult store_inode(IModelDelegate& delegate, Allocator* scratch, uint32_t drive, const InodeFrame& frame,
                        int64_t time) {
  INodeBuilder builder(scratch);
  builder.set_flags(0);
  builder.set_drive_number(drive);
  builder.set_inos(frame.ino, frame.parent_ino, frame.name);
  builder.set_object_base(frame.id);
  builder.set_timestamps(time, time, time);
  builder.set_entries_to_inos(frame.children);
  const INode* record = builder.finish();
  if (record == nullptr) return ModelResult::TOO_LARGE;
  if (!delegate.put_inode(record)) return ModelResult::PUT_INODE_FAILED;
  if (!delegate.put_ino_ref(frame.id, frame.ino)) return ModelResult::PUT_INO_REF_FAILED;
  return ModelResult::SUCCESS;
}

// Creates the inode of the object and those of its whole subtree. A node's
// number is taken before any child's (pre-order, children in stored entry
// order); its record is stored after its children's, once their numbers
// are known. The walk keeps its own stack: a tree from a server or a peer
// may be far deeper than the thread's stack would allow recursion.
ModelResult create_inode(IModelDelegate& delegate, Allocator* scratch, uint32_t drive, const ObjectIdV1& id,
                         uint64_t parent_ino, ConstArray<char> name, int64_t time, uint64_t* ino_out) {
  Allocator stack_memory;
  DynamicArray<InodeFrame> stack(&stack_memory);
  InodeFrame* root = stack.push_back({});
  ModelResult result = open_inode_frame(delegate, scratch, id, parent_ino, name, root);
  if (result != ModelResult::SUCCESS) return result;
  while (true) {
    InodeFrame& top = stack.back();
    if (top.tree != nullptr && top.next_child < top.tree->entries.size) {
      const ObjectTree::Entry& entry = top.tree->entries[top.next_child];
      const uint64_t top_ino = top.ino;
      InodeFrame child{};
      result = open_inode_frame(delegate, scratch, entry.second, top_ino, entry.first.get(), &child);
      if (result != ModelResult::SUCCESS) return result;
      stack.push_back(child);  // may move the frames: top is not used again
      continue;
    }
    result = store_inode(delegate, scratch, drive, top, time);
    if (result != ModelResult::SUCCESS) return result;
    const InodeFrame done = *stack.pop_back();
    scratch->reset_to_state(done.scratch_mark);
    if (stack.empty()) {
      *ino_out = done.ino;
      return ModelResult::SUCCESS;
    }
    InodeFrame& parent = stack.back();
    parent.children[parent.next_child] = {done.name, done.ino};
    ++parent.next_child;
  }
}

// Places a local-only file of that blob in the drive's root and lists it
// among the root's no-sync entries. With finder_info, the root's no-sync
// Finder information is set too (the custom-icon flag).
ModelResult inject_nosync_file(IModelDelegate& delegate, uint32_t drive, uint64_t root_ino, ConstArray<char> name,
                               const BlobId& blob, bool finder_info) {
  Allocator scratch;
  ObjectBuilder file_builder(&scratch, Object::TYPE_FILE_NODE, false);
  file_builder.set_time_created(0);
  file_builder.set_file_blob(blob);
  const Object* file = file_builder.finish();
  if (file == nullptr) return ModelResult::TOO_LARGE;
  ObjectIdV1 file_id = ObjectIdV1::from_hash(Object::compute_hash(file));
  if (!delegate.put_object(file_id, file)) return ModelResult::PUT_OBJECT_FAILED;

  uint64_t ino = 0;
  if (!delegate.next_ino(&ino)) return ModelResult::NEXT_INO_FAILED;
  INodeBuilder inode_builder(&scratch);
  inode_builder.set_flags(INode::FLAG_NOSYNC);
  inode_builder.set_drive_number(drive);
  inode_builder.set_inos(ino, root_ino, name);
  inode_builder.set_object_base(file_id);
  const INode* file_inode = inode_builder.finish();
  if (file_inode == nullptr) return ModelResult::TOO_LARGE;
  if (!delegate.put_inode(file_inode)) return ModelResult::PUT_INODE_FAILED;
  if (!delegate.put_ino_ref(file_id, ino)) return ModelResult::PUT_INO_REF_FAILED;

  const INode* root = delegate.inode(root_ino);
  VEMRAFS_ASSERT_MSG(root != nullptr, "0");

  // The old no-sync entries with (name, ino) set.
  auto entries = scratch.alloc_array<INodeBuilder::EntryInoInput>(root->entries_nosync.size + 1);
  uint64_t entry_count = 0;
  bool replaced = false;
  for (const INode::EntryIno& entry : root->entries_nosync) {
    ConstArray<char> entry_name = entry.first.get();
    if (entry_name == name) {
      entries[entry_count++] = {entry_name, ino};
      replaced = true;
    } else {
      entries[entry_count++] = {entry_name, static_cast<uint64_t>(entry.second)};
    }
  }
  if (!replaced) entries[entry_count++] = {name, ino};

  static constexpr unsigned char kFinderInfo[FINDER_INFO_SIZE] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                  FINDER_INFO_HAS_CUSTOM_ICON};
  static_assert(FINDER_INFO_FLAGS_OFFSET == 8);
  ConstArray<char> finder_name = xattr_name_of(FINDER_INFO_XATTR);

  INodeBuilder root_builder(&scratch);
  root_builder.set_flags(0);
  root_builder.set_drive_number(root->drive);
  root_builder.set_inos(root->ino, root->parent_ino, root->entry_name.get());
  root_builder.set_object_base(root->object_base);
  root_builder.set_timestamps(root->time_last_accessed, root->time_content_modified, root->time_metadata_modified);
  if (finder_info) {
    auto xattrs = scratch.alloc_array<INodeBuilder::XAttrInput>(root->xattrs_nosync.size + 1);
    uint64_t xattr_count = 0;
    bool xattr_replaced = false;
    ConstArray<unsigned char> value{FINDER_INFO_SIZE, kFinderInfo};
    for (const INode::XAttr& xattr : root->xattrs_nosync) {
      ConstArray<char> xattr_name = xattr.first.get();
      if (xattr_name == finder_name) {
        xattrs[xattr_count++] = {xattr_name, value};
        xattr_replaced = true;
      } else {
        xattrs[xattr_count++] = {xattr_name, xattr.second.get()};
      }
    }
    if (!xattr_replaced) xattrs[xattr_count++] = {finder_name, value};
    root_builder.set_xattrs_nosync(Array<INodeBuilder::XAttrInput>(xattr_count, xattrs.data));
  } else {
    root_builder.set_xattrs_nosync(root->xattrs_nosync.get());
  }
  root_builder.set_entries_nosync(Array<INodeBuilder::EntryInoInput>(entry_count, entries.data));
  root_builder.set_entries_to_inos(root->entries_to_inos.get());
  const INode* root_record = root_builder.finish();
  if (root_record == nullptr) return ModelResult::TOO_LARGE;
  if (!delegate.put_inode(root_record)) return ModelResult::PUT_INODE_FAILED;
  return ModelResult::SUCCESS;
}

// A copy of the record in the allocator, for rebuilding a changed one.
INode* copy_inode(Allocator* allocator, const INode* inode) {
  uint32_t size = INode::size_of(inode);
  INode* copy = static_cast<INode*>(allocator->alloc(size));
  std::memcpy(copy, inode, size);
  return copy;
}

// Lists every entry, however long the directory.
class UnboundedEstimate final : public EstimateDirentrySize {
 public:
  uint64_t estimate_direntry_size(ConstArray<char>) override { return 0; }
};

// Rewrites the inode of input index to show object_ids[index].
ModelResult update_inode(IModelDelegate& wrapper, Allocator* scratch, const Patch& patch,
                         ConstArray<ObjectIdV1> object_ids, uint64_t index) {
  AllocatorScope scope(scratch);
  uint64_t ino = patch.inputs[index].ino;
  const ObjectIdV1& new_id = object_ids[index];
  const INode* old = wrapper.inode(ino);
  if (old == nullptr) return ModelResult::INODE_NOT_FOUND;
  const ObjectIdV1 old_base = old->object_base;

  INodeBuilder builder(scratch);
  if (ObjectIdV1::equal(new_id, OBJECT_NONE)) {
    if ((INode::flags(old) & INode::FLAG_UNLINKED) != 0) return ModelResult::SUCCESS;
    builder.set_flags(INode::FLAG_UNLINKED);
    builder.set_drive_number(old->drive);
    builder.set_inos(ino, 0, {});
    builder.set_object_base(OBJECT_NONE);
    builder.set_timestamps(old->time_last_accessed, old->time_content_modified, old->time_metadata_modified);
    builder.set_xattrs_nosync(old->xattrs_nosync.get());
    builder.set_entries_nosync(old->entries_nosync.get());
    const INode* unlinked = builder.finish();
    if (unlinked == nullptr) return ModelResult::TOO_LARGE;
    if (!wrapper.put_inode(unlinked)) return ModelResult::PUT_INODE_FAILED;
    if (!wrapper.del_ino_ref(old_base, ino)) return ModelResult::DEL_INO_REF_FAILED;
    return ModelResult::SUCCESS;
  }

  uint64_t parent_ino = 0;
  ConstArray<char> name{};
  ModelResult result = derive_parent_ino(wrapper, ino, &parent_ino, &name);
  if (result != ModelResult::SUCCESS) return result;
  const Object* object = wrapper.object(new_id);
  VEMRAFS_ASSERT_MSG(object != nullptr, "object != nullptr");

  Array<INodeBuilder::EntryInoInput> children{};
  if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
    UnboundedEstimate estimate;
    DeriveEntryList entries{};
    result = derive_entries(wrapper, ino, 0, 1, scratch, &estimate, &entries, true);
    if (result != ModelResult::SUCCESS) return result;
    children = scratch->alloc_array<INodeBuilder::EntryInoInput>(entries.size);
    for (uint64_t i = 0; i < entries.size; ++i) children[i] = {entries[i].first.name, entries[i].second.ino};
  }
  // derive_entries may have re-read the record; take it again for copying.
  old = wrapper.inode(ino);
  if (old == nullptr) return ModelResult::INODE_NOT_FOUND;
  builder.set_flags(0);
  builder.set_drive_number(old->drive);
  builder.set_inos(ino, parent_ino, name);
  builder.set_object_base(new_id);
  builder.set_timestamps(old->time_last_accessed, old->time_content_modified, old->time_metadata_modified);
  builder.set_xattrs_nosync(old->xattrs_nosync.get());
  builder.set_entries_nosync(old->entries_nosync.get());
  builder.set_entries_to_inos(children);
  const INode* record = builder.finish();
  if (record == nullptr) return ModelResult::TOO_LARGE;
  if (!wrapper.put_inode(record)) return ModelResult::PUT_INODE_FAILED;

  if (!ObjectIdV1::equal(old_base, new_id)) {
    if (!ObjectIdV1::equal(old_base, OBJECT_NONE) && !wrapper.del_ino_ref(old_base, ino)) {
      return ModelResult::DEL_INO_REF_FAILED;
    }
    if (!wrapper.put_ino_ref(new_id, ino)) return ModelResult::PUT_INO_REF_FAILED;
  }
  return ModelResult::SUCCESS;
}

}  // namespace

int64_t local_head_clock_default() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ModelResult local_head_create(IModelDelegate& delegate, Allocator* allocator, uint32_t drive,
                              const ObjectIdV1& commit, ConstArray<ObjectIdV1>* missing_roots) {
  int64_t now = local_head_clock();
  const Object* object = delegate.object(commit);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (Object::type_of(object) != Object::TYPE_COMMIT) return ModelResult::INVALID_DATA;
  const ObjectIdV1 root_id = static_cast<const ObjectCommit*>(object)->root;

  if (delegate.object(root_id) == nullptr) {
    if (missing_roots != nullptr) {
      Array<ObjectIdV1> ids = allocator->alloc_array<ObjectIdV1>(1);
      ids[0] = root_id;
      *missing_roots = ids;
    }
    return ModelResult::MISSING_ROOTS;
  }

  Allocator scratch;
  uint64_t root_ino = 0;
  ModelResult result = create_inode(delegate, &scratch, drive, root_id, 0, {}, now, &root_ino);
  if (result != ModelResult::SUCCESS) return result;
  if (!delegate.put_local_head(drive, commit, nullptr, root_ino)) return ModelResult::PUT_LOCAL_HEAD_FAILED;

  result = inject_nosync_file(delegate, drive, root_ino, xattr_name_of(FSEVENTSD_NAME), BLOB_NONE, false);
  if (result != ModelResult::SUCCESS) return result;

  BlobId icon{};
  if (Embed::lookup_embed(VOLUME_ICON_EMBED_NAME, &icon)) {
    return inject_nosync_file(delegate, drive, root_ino, xattr_name_of(VOLUME_ICON_NAME), icon, true);
  }
  return ModelResult::SUCCESS;
}

ModelResult local_head_add_patch(IModelDelegate& delegate, uint32_t drive, const Patch& patch) {
  // A patch may come from outside (a hex text, a peer): one that would, for
  // instance, move a folder into itself is refused, not stored.
  if (!Patch::is_valid(patch)) {
    local_head_logger->critical("refusing an invalid patch -- drive: {}", drive);
    return ModelResult::INVALID_DATA;
  }
  for (uint64_t input_ref = 1; input_ref < patch.inputs.size; ++input_ref) {
    VEMRAFS_ASSERT_MSG(patch.inputs[input_ref].ino != 0, "patch.inputs[input_ref].ino != 0");
  }
  if (patch.operations.size == 0) return ModelResult::SUCCESS;

  uint64_t root_ino = delegate.root_ino(drive);
  VEMRAFS_ASSERT_MSG(patch.inputs[1].ino == root_ino, "patch.inputs[1].ino == root_ino");

  ModelResult result = update_inode_timestamps(delegate, patch, local_head_clock());
  if (result != ModelResult::SUCCESS) return result;

  // Read after the inode writes: a stored record may move when the
  // transaction writes.
  const ObjectIdV1 head = delegate.local_head(drive);

  // The thread's warm arena spares the heap the churn of the packed result
  // (and, on the merger's path, of the unpacked patch and the merge).
  ThreadScratchScope scope;
  Allocator& scratch = *scope.allocator();

  // The squash kept from the last change stands in for the stored patch
  // while the store vouches that nobody has written the drive since; a
  // small change then costs a few searches instead of the whole patch.
  std::lock_guard<std::mutex> lock(kept_squash_mutex);
  IModelDelegate::LocalPatchStamp stamp{};
  const bool stamped = delegate.local_patch_stamp(drive, &stamp);
  Patch merged{};
  const PatchPacked* packed = nullptr;
  bool squashed = stamped && kept_squash_drive == drive && kept_squash_stamp == stamp && kept_squash.add(patch);
  if (squashed) {
    merged = kept_squash.patch();
    if (kept_squash.needs_whole_check()) {
      // A folder placed again may close a loop anywhere above it: the
      // merger refuses an invalid squash; so does this path, through it.
      PatchPacked* checked = nullptr;
      squashed = patch_pack_if_valid(&scratch, merged, &checked);
      packed = checked;
    } else {
      // The squash checked what the change added, kept a bound of the
      // room and builds the record from the one it gave last: walking the
      // whole patch would cost its size, and packing it its every name, on
      // every change.
      packed = kept_squash.pack();
    }
    if (squashed) kept_squash.tighten_bound(PatchPacked::size_of(packed));
  }
  if (!squashed) {
    kept_squash.clear();
    const PatchPacked* local_patch = delegate.local_patch(drive);
    if (local_patch == nullptr) {
      // Stored as given: not the merger's normal form, so not kept.
      if (!delegate.put_local_head(drive, head, patch_pack(&scratch, patch), root_ino)) {
        local_head_logger->critical("failed to write local head while adding patch -- drive: {}", drive);
        return ModelResult::PUT_LOCAL_HEAD_FAILED;
      }
      return ModelResult::SUCCESS;
    }
    Patch existing = patch_unpack(&scratch, local_patch);
    PatchMerger merger(&scratch);
    merger.add_patch(existing, MERGE_LEFT).add_patch(patch, MERGE_LEFT);
    result = merger.finish(&merged);
    if (result != ModelResult::SUCCESS) {
      local_head_logger->critical("failed to squash local patches -- result: {}, drive: {}",
                                  model_result_to_string(result), drive);
      return result;
    }
    if (merged.operations.size != 0) {
      // Two patches each sound alone can still squash into one the
      // validators refuse (entries set in what the other holds as a file):
      // the change is refused and the stored patch kept.
      PatchPacked* checked = nullptr;
      if (!patch_pack_if_valid(&scratch, merged, &checked)) {
        local_head_logger->critical("refusing a change that leaves an invalid local patch -- drive: {}", drive);
        return ModelResult::INVALID_PATCH;
      }
      packed = checked;
    }
  }
  if (!delegate.put_local_head(drive, head, packed, root_ino)) {
    kept_squash.clear();
    local_head_logger->critical("failed to write local head after squash -- drive: {}", drive);
    return ModelResult::PUT_LOCAL_HEAD_FAILED;
  }
  if (stamped && packed != nullptr && (squashed || kept_squash.assign(merged)) &&
      delegate.local_patch_stamp(drive, &kept_squash_stamp)) {
    kept_squash_drive = drive;
  } else {
    kept_squash.clear();
  }
  return ModelResult::SUCCESS;
}

ModelResult update_inode_timestamps(IModelDelegate& delegate, const Patch& patch, int64_t time) {
  Allocator scratch;
  Array<uint8_t> marks = scratch.alloc_array<uint8_t>(patch.inputs.size);
  for (uint64_t i = 0; i < marks.size; ++i) marks[i] = 0;

  for (const PatchOp& op : patch.operations) {
    uint8_t& mark = marks[op.input_ref];
    if (!op.executable.is_noop() || !op.time_created.is_noop() || op.xattrs_to_set.size != 0) {
      mark |= MARK_METADATA;
    }
    if (!op.blob.is_noop() || op.entries_to_set.size != 0) mark |= MARK_METADATA | MARK_CONTENT;
    for (const auto& entry : op.entries_to_set) {
      marks[entry.second.before] |= MARK_METADATA;
      marks[entry.second.after] |= MARK_METADATA;
      if (PatchInput::type(patch.inputs[entry.second.after]) == PatchInput::UNLINKED) {
        marks[entry.second.after] |= MARK_CONTENT;
      }
    }
  }

  // A folder's record holds all its entries: where the store can set the
  // times inside it, nothing is copied here.
  auto* stamper = dynamic_cast<InodeStampDelegate*>(&delegate);
  for (uint64_t i = 1; i < patch.inputs.size; ++i) {
    if (marks[i] == 0) continue;
    const bool metadata = (marks[i] & MARK_METADATA) != 0;
    const bool content = (marks[i] & MARK_CONTENT) != 0;
    if (stamper != nullptr) {
      switch (stamper->stamp_inode(patch.inputs[i].ino, metadata, content, time)) {
        case InodeStampDelegate::StampResult::STAMPED: continue;
        case InodeStampDelegate::StampResult::NOT_FOUND: return ModelResult::INODE_NOT_FOUND;
        case InodeStampDelegate::StampResult::FAILED: return ModelResult::PUT_INODE_FAILED;
      }
    }
    AllocatorScope scope(&scratch);
    const INode* inode = delegate.inode(patch.inputs[i].ino);
    if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;
    INode* copy = copy_inode(&scratch, inode);
    if (metadata) copy->time_metadata_modified = time;
    if (content) copy->time_content_modified = time;
    if (!delegate.put_inode(copy)) return ModelResult::PUT_INODE_FAILED;
  }
  return ModelResult::SUCCESS;
}

ModelResult update_inodes(IModelDelegate& delegate, uint32_t drive, const Patch& patch,
                          ConstArray<ObjectIdV1> object_ids) {
  if (patch.operations.size == 0) return ModelResult::SUCCESS;
  if (object_ids.size != patch.inputs.size) return ModelResult::INVALID_DATA;
  for (uint64_t i = 1; i < patch.inputs.size; ++i) {
    if (patch.inputs[i].ino == 0) return ModelResult::INVALID_DATA;
  }

  Allocator scratch;
  const PatchPacked* packed = patch_pack(&scratch, patch);
  DelegateWithLocalPatch wrapper(delegate, drive, packed);
  for (uint64_t i = 1; i < patch.inputs.size; ++i) {
    ModelResult result = update_inode(wrapper, &scratch, patch, object_ids, i);
    if (result != ModelResult::SUCCESS) return result;
  }
  return ModelResult::SUCCESS;
}

#include "abstract/model/derive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "abstract/model/folded_names.h"
#include "abstract/types/name_order.h"
#include "abstract/types/record_header.h"
#include "abstract/utils/case_insensitive.h"

namespace {

// The node's place in its drive's local patch: the packed patch (null when
// the drive has none) and the input whose ino is the node's (0 when the
// node is not an input).
struct LocalInput {
  const PatchPacked* patch = nullptr;
  int ref = 0;

  bool found() const { return ref != 0; }
  const PatchPackedInput& input() const { return patch->inputs[ref]; }
  uint8_t input_type() const { return input().type_byte & PatchInput::TYPE_MASK; }
  uint8_t node_type() const { return input().type_byte & PatchInput::NODE_TYPE_MASK; }
  bool is_unlinked() const { return found() && input_type() == PatchInput::UNLINKED; }
  // The ino of the input at ref (0 for input 0).
  uint64_t ino_of(int32_t input_ref) const { return patch->inputs[input_ref].ino; }

  // Calls visit(op) for every operation of the input, in stored order.
  // Operations are sorted by input, at most one each (Patch::is_valid, so
  // every record the packer built): the input's are found by a search, not
  // by a walk over the changes of the whole drive.
  template <typename Visit>
  void for_each_op(Visit visit) const {
    if (!found()) return;
    ConstArray<PatchPackedOp> operations = patch->operations.get();
    const PatchPackedOp* op = std::lower_bound(
        operations.begin(), operations.end(), ref,
        [](const PatchPackedOp& candidate, int32_t sought) { return candidate.input_ref < sought; });
    for (; op != operations.end() && op->input_ref == ref; ++op) visit(*op);
  }
};

// The node's place in patch, its drive's local patch (null: none).
LocalInput local_input_in(const PatchPacked* patch, const INode* inode) {
  LocalInput local;
  local.patch = patch;
  if (local.patch != nullptr) local.ref = PatchPacked::ino_to_input_ref(local.patch, inode->ino);
  return local;
}

LocalInput find_local_input(const IModelDelegate& delegate, const INode* inode) {
  return local_input_in(delegate.local_patch(inode->drive), inode);
}

bool names_match(ConstArray<char> a, ConstArray<char> b, bool case_insensitive) {
  return case_insensitive ? equal_case_insensitive(a, b) : a == b;
}

bool is_internal_xattr(ConstArray<char> name) {
  static const size_t prefix_length = std::strlen(XATTR_INTERNAL_PREFIX);
  return name.size >= prefix_length && std::memcmp(name.data, XATTR_INTERNAL_PREFIX, prefix_length) == 0;
}

// Probes of entry_lower_bound placed by the bucket's expected position
// before it falls back to halving the range.
constexpr int INTERPOLATED_PROBES = 4;
constexpr uint32_t BUCKET_COUNT = 1u << 16;

// The index of the first element not below (bucket, name) in entries
// ordered by bucket, then name: std::lower_bound's answer. Each probe hashes
// one stored name, which is most of a lookup's cost. Buckets are bits of a
// hash, spread evenly, so the first probes go where the bucket should lie
// between the buckets known around the range; names crowding a few buckets
// then cost a few probes more than halving would, never a walk.
uint64_t entry_lower_bound(ConstArray<INode::EntryIno> entries, uint16_t bucket, ConstArray<char> name) {
  uint64_t low = 0, high = entries.size;
  // Every element before low is below the key, every one from high on is
  // not; so the key's bucket lies in [low_bucket, high_bucket].
  uint32_t low_bucket = 0, high_bucket = BUCKET_COUNT - 1;
  for (int probes = 0; low < high; ++probes) {
    uint64_t probe = low + (high - low) / 2;
    if (probes < INTERPOLATED_PROBES) {
      uint64_t offset = (uint64_t{bucket} - low_bucket) * (high - low) / (uint64_t{high_bucket} - low_bucket + 1);
      probe = low + std::min(offset, high - low - 1);
    }
    const INode::EntryIno& entry = entries[probe];
    uint16_t probe_bucket = ObjectTree::entry_bucket_index(entry.first);
    bool below = probe_bucket < bucket;
    if (probe_bucket == bucket) {
      int order = name_cmp(entry.first.get(), name);
      if (order == 0) {
        // A hit ends the search: equal names share their bucket, so the
        // first of them lies just before, found without hashing.
        while (probe > low && entries[probe - 1].first.get() == name) --probe;
        return probe;
      }
      below = order < 0;
    }
    if (below) {
      low = probe + 1;
      low_bucket = probe_bucket;
    } else {
      high = probe;
      high_bucket = probe_bucket;
    }
  }
  return low;
}

// The element of entries exactly named name (whose bucket is bucket), the
// first of equal names; null when none.
const INode::EntryIno* find_exact_entry(ConstArray<INode::EntryIno> entries, ConstArray<char> name,
                                        uint16_t bucket) {
  const INode::EntryIno* exact = entries.begin() + entry_lower_bound(entries, bucket, name);
  return exact != entries.end() && exact->first.get() == name ? exact : nullptr;
}

// The tree an inode shows, whose entry names are those of the inode's
// entries_to_inos (the inode's children were numbered from the tree's
// entries, and both are rebuilt together).
struct ShownTree {
  const ObjectIdV1* id = nullptr;
  const ObjectTree* tree = nullptr;
};

// The first element of entries (a tree's: shown) equal to name
// case-insensitively, found through the tree's folded names; null when
// none. *searched is false when the tree cannot answer for the entries
// (too small to be indexed, or not listing the same names).
const INode::EntryIno* find_folded_entry(ConstArray<INode::EntryIno> entries, const ShownTree& shown,
                                         ConstArray<char> name, bool* searched) {
  *searched = false;
  if (shown.tree == nullptr || shown.tree->entries.size != entries.size) return nullptr;
  std::shared_ptr<const FoldedNames> folded = folded_names_of(*shown.id, shown.tree);
  if (folded == nullptr) return nullptr;
  const INode::EntryIno* found = nullptr;
  bool listed = true;
  // Positions come in stored order, and the entries keep the tree's order:
  // the first name that compares equal is the one a walk would find.
  folded->for_each_candidate(name, [&](uint32_t position) {
    ConstArray<char> candidate = shown.tree->entries[position].first.get();
    if (strcmp_case_insensitive(candidate, name) != 0) return true;
    found = find_exact_entry(entries, candidate, ObjectTree::entry_bucket_index(candidate));
    listed = found != nullptr;
    return false;
  });
  *searched = listed;
  return found;
}

// The element of entries with that name (whose bucket is bucket): exact
// first, then (when asked) case-insensitive; null when none. Inode entries
// are sorted by bucket, then name (INodeBuilder), so the exact match is a
// search; it finds the first of equal names, as a walk in order would. The
// case-insensitive match is a search too where shown names the tree whose
// entries these are, else a walk.
const INode::EntryIno* find_entry(ConstArray<INode::EntryIno> entries, ConstArray<char> name, uint16_t bucket,
                                  bool case_insensitive, const ShownTree& shown = {}) {
  if (entries.size == 0) return nullptr;
  if (const INode::EntryIno* exact = find_exact_entry(entries, name, bucket)) return exact;
  if (!case_insensitive) return nullptr;
  bool searched = false;
  const INode::EntryIno* folded = find_folded_entry(entries, shown, name, &searched);
  if (searched) return folded;
  for (const INode::EntryIno& entry : entries) {
    if (equal_case_insensitive(entry.first.get(), name)) return &entry;
  }
  return nullptr;
}

// The index of the first element whose bucket is not below bucket; the
// elements are ordered by bucket first.
uint64_t first_in_bucket(ConstArray<INode::EntryIno> entries, uint16_t bucket) {
  uint64_t low = 0, high = entries.size;
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (ObjectTree::entry_bucket_index(entries[mid].first) < bucket) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

constexpr uint64_t TIMES_XATTR_SIZE = sizeof(Object::XAttrTimes);

}  // namespace

bool DeriveEntry::KeyCompare::operator()(const Key& a, const Key& b) const {
  if (a.bucket != b.bucket) return a.bucket < b.bucket;
  return name_cmp(a.name, b.name) < 0;
}

namespace {

// The change among the folder's pending entry changes (those of the input
// local) that decides what name is, or null when none names it. Exactly:
// the one with that name, found by a search (an operation's entries are
// sorted by name: Patch::is_valid). Case-insensitively, a case-only rename
// leaves two changes that match, the removal of the old name and the entry
// under the new one; the entry that exists must win, whichever of the two
// comes first: the first matching change whose node exists, else the first
// matching removal.
const PatchPackedOp::SetEntry* pending_entry_change(const LocalInput& local, ConstArray<char> name,
                                                    bool case_insensitive) {
  const PatchPackedOp::SetEntry* decided = nullptr;
  bool settled = false;
  local.for_each_op([&](const PatchPackedOp& op) {
    if (settled || (op.flags & PatchPackedOp::FLAG_ENTRIES) == 0) return;
    ConstArray<PatchPackedOp::SetEntry> changes = op.entries.get();
    if (!case_insensitive) {
      const PatchPackedOp::SetEntry* found = std::lower_bound(
          changes.begin(), changes.end(), name, [](const PatchPackedOp::SetEntry& change, ConstArray<char> sought) {
            return name_cmp(change.name.get(), sought) < 0;
          });
      if (found != changes.end() && found->name.get() == name) {
        decided = found;
        settled = true;
      }
      return;
    }
    for (const PatchPackedOp::SetEntry& change : changes) {
      if (!names_match(change.name.get(), name, true)) continue;
      const bool live = local.ino_of(change.after) != 0;
      if (decided == nullptr || live) decided = &change;
      if (live) {
        settled = true;
        return;
      }
    }
  });
  return decided;
}

// derive_entry_ino of a directory already read, with its drive's local
// patch (null: none).
ModelResult entry_ino_in(const IModelDelegate& delegate, const INode* dir, const PatchPacked* patch,
                         ConstArray<char> name, uint64_t* ino_out, bool case_insensitive, bool* nosync,
                         ConstArray<char>* stored_name) {
  LocalInput local = local_input_in(patch, dir);
  if (local.found()) {
    if (const PatchPackedOp::SetEntry* decided = pending_entry_change(local, name, case_insensitive)) {
      uint64_t child = local.ino_of(decided->after);
      if (child == 0) return ModelResult::ENTRY_NOT_FOUND;
      *ino_out = child;
      if (stored_name != nullptr) *stored_name = decided->name.get();
      return ModelResult::SUCCESS;
    }
    // A node the patch creates has no entries besides the patch's.
    if (local.is_unlinked()) {
      return local.node_type() == Object::TYPE_TREE_NODE ? ModelResult::ENTRY_NOT_FOUND
                                                         : ModelResult::OBJECT_NOT_A_TREE;
    }
  }

  const Object* object = delegate.object(dir->object_base);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (Object::type_of(object) != Object::TYPE_TREE_NODE) return ModelResult::OBJECT_NOT_A_TREE;

  const uint16_t bucket = ObjectTree::entry_bucket_index(name);
  if (const INode::EntryIno* entry = find_entry(dir->entries_nosync.get(), name, bucket, case_insensitive)) {
    *ino_out = entry->second;
    if (nosync != nullptr) *nosync = true;
    if (stored_name != nullptr) *stored_name = entry->first.get();
    return ModelResult::SUCCESS;
  }
  const ShownTree shown{&dir->object_base, static_cast<const ObjectTree*>(object)};
  if (const INode::EntryIno* entry = find_entry(dir->entries_to_inos.get(), name, bucket, case_insensitive, shown)) {
    *ino_out = entry->second;
    if (stored_name != nullptr) *stored_name = entry->first.get();
    return ModelResult::SUCCESS;
  }
  return ModelResult::ENTRY_NOT_FOUND;
}

}  // namespace

ModelResult derive_entry_ino(const IModelDelegate& delegate, uint64_t dir_ino, ConstArray<char> name,
                             uint64_t* ino_out, bool case_insensitive, bool* nosync, ConstArray<char>* stored_name) {
  if (nosync != nullptr) *nosync = false;
  const INode* dir = delegate.inode(dir_ino);
  if (dir == nullptr) return ModelResult::INODE_NOT_FOUND;
  return entry_ino_in(delegate, dir, delegate.local_patch(dir->drive), name, ino_out, case_insensitive, nosync,
                      stored_name);
}

ModelResult derive_parent_ino(const IModelDelegate& delegate, uint64_t ino, uint64_t* parent_out,
                              ConstArray<char>* name_out) {
  if (ino == 0) {
    *parent_out = 0;
    *name_out = {};
    return ModelResult::SUCCESS;
  }
  const INode* inode = delegate.inode(ino);
  if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;

  uint64_t parent = inode->parent_ino;
  ConstArray<char> name = inode->entry_name.get();
  LocalInput local = find_local_input(delegate, inode);
  if (local.found()) {
    bool placed = false;
    for (const PatchPackedOp& op : local.patch->operations) {
      if ((op.flags & PatchPackedOp::FLAG_ENTRIES) == 0) continue;
      for (const PatchPackedOp::SetEntry& change : op.entries) {
        if (change.before == local.ref) {
          // Unlinked here; a later change may place it elsewhere.
          parent = 0;
          name = {};
        }
        if (change.after == local.ref) {
          parent = local.ino_of(op.input_ref);
          name = change.name.get();
          placed = true;
          break;
        }
      }
      if (placed) break;
    }
  }
  *parent_out = parent;
  *name_out = name;
  return ModelResult::SUCCESS;
}

ModelResult derive_path(const IModelDelegate& delegate, uint64_t ino, uint64_t ancestor_ino, Allocator* allocator,
                        Path** path_out) {
  PathBuilder builder(allocator);
  ParentWalkGuard guard(ino);
  for (uint64_t current = ino; current != ancestor_ino;) {
    uint64_t parent;
    ConstArray<char> name;
    if (derive_parent_ino(delegate, current, &parent, &name) != ModelResult::SUCCESS || parent == 0) {
      return ModelResult::INODE_NOT_FOUND;
    }
    builder.append(name);
    current = parent;
    if (guard.revisited(current)) return ModelResult::INVALID_DATA;
  }
  builder.reverse();
  *path_out = builder.finish();
  return ModelResult::SUCCESS;
}

ModelResult derive_path(const IModelDelegate& delegate, uint64_t ino, Allocator* allocator, Path** path_out) {
  const INode* inode = delegate.inode(ino);
  if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;
  return derive_path(delegate, ino, delegate.root_ino(inode->drive), allocator, path_out);
}

ModelResult derive_ino(const IModelDelegate& delegate, uint64_t start_ino, const Path* path, uint64_t* ino_out,
                       bool case_insensitive) {
  uint64_t current = start_ino;
  // Every step of a path usually lies on one drive: its local patch is
  // looked up once, not once per component.
  const PatchPacked* patch = nullptr;
  uint32_t patch_drive = 0;
  bool patch_known = false;
  for (const RelArray<char>& component : path->components) {
    const INode* dir = delegate.inode(current);
    if (dir == nullptr) return ModelResult::INODE_NOT_FOUND;
    if (!patch_known || dir->drive != patch_drive) {
      patch = delegate.local_patch(dir->drive);
      patch_drive = dir->drive;
      patch_known = true;
    }
    ModelResult result = entry_ino_in(delegate, dir, patch, component.get(), &current, case_insensitive, nullptr, nullptr);
    if (result != ModelResult::SUCCESS) return result;
  }
  *ino_out = current;
  return ModelResult::SUCCESS;
}

ModelResult derive_attributes(const IModelDelegate& delegate, uint64_t ino, DeriveAttributes* out, uint8_t mask) {
  const INode* inode = delegate.inode(ino);
  if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;

  DeriveAttributes attributes{};
  attributes.drive_number = inode->drive;
  attributes.object_id = inode->object_base;
  attributes.nosync = INode::is_nosync(inode);
  attributes.time_last_accessed = inode->time_last_accessed;
  attributes.time_metadata_modified = inode->time_metadata_modified;
  attributes.time_content_modified = inode->time_content_modified;
  int64_t kept_metadata = 0, kept_content = 0;
  if (delegate.kept_inode_times(ino, &kept_metadata, &kept_content)) {
    attributes.time_metadata_modified = std::max(attributes.time_metadata_modified, kept_metadata);
    attributes.time_content_modified = std::max(attributes.time_content_modified, kept_content);
  }
  attributes.file_blob_id = BLOB_NONE;

  constexpr uint8_t layered = Attr::TYPE | Attr::EXECUTABLE | Attr::TIME_CREATED;
  uint8_t have = static_cast<uint8_t>((~mask & layered) | Attr::TIME_METADATA_MODIFIED | Attr::TIME_CONTENT_MODIFIED);
  auto missing = [&](uint8_t bit) { return (have & bit) == 0; };

  LocalInput local = find_local_input(delegate, inode);
  local.for_each_op([&](const PatchPackedOp& op) {
    if (missing(Attr::TYPE) && (op.flags & PatchPackedOp::FLAG_ENTRIES) != 0) {
      attributes.type = Object::TYPE_TREE_NODE;
      have |= Attr::TYPE;
    }
    if (missing(Attr::TYPE) && (op.flags & PatchPackedOp::FLAG_BLOB) != 0) {
      attributes.type = Object::TYPE_FILE_NODE;
      attributes.file_blob_id = op.blob.read_after();
      have |= Attr::TYPE;
    }
    if (missing(Attr::EXECUTABLE) &&
        (op.flags & (PatchPackedOp::FLAG_EXECUTABLE_SET | PatchPackedOp::FLAG_EXECUTABLE_CLEARED)) != 0) {
      attributes.executable = (op.flags & PatchPackedOp::FLAG_EXECUTABLE_SET) != 0;
      have |= Attr::EXECUTABLE;
    }
    if (missing(Attr::TIME_CREATED) && (op.flags & PatchPackedOp::FLAG_TIME) != 0) {
      attributes.time_created = op.time_after;
      have |= Attr::TIME_CREATED;
    }
  });
  if (have != Attr::ALL && local.is_unlinked()) {
    // A node the patch creates: what the patch does not say has its defaults.
    if (missing(Attr::TYPE)) attributes.type = local.node_type();
    if (missing(Attr::TIME_CREATED)) attributes.time_created = 0;
    if (missing(Attr::EXECUTABLE)) attributes.executable = false;
    have = Attr::ALL;
  }

  if (have != Attr::ALL) {
    const Object* object = delegate.object(inode->object_base);
    uint8_t type = object == nullptr ? 0 : Object::type_of(object);
    if (type != Object::TYPE_TREE_NODE && type != Object::TYPE_FILE_NODE) return ModelResult::OBJECT_NOT_FOUND;
    if (missing(Attr::TYPE)) {
      attributes.type = type;
      // Copied bytewise: a record read in place from the database is only
      // 4-byte aligned, less than a BlobId needs.
      if (type == Object::TYPE_FILE_NODE) {
        std::memcpy(&attributes.file_blob_id, &static_cast<const ObjectFile*>(object)->blob_id, sizeof(BlobId));
      }
    }
    if (missing(Attr::EXECUTABLE)) attributes.executable = Object::is_executable(object);
    if (missing(Attr::TIME_CREATED)) attributes.time_created = object->time_created;
  }

  if ((mask & (Attr::TIME_METADATA_MODIFIED | Attr::TIME_CONTENT_MODIFIED)) != 0) {
    ConstArray<unsigned char> value;
    if (derive_xattr(delegate, ino, str(Object::XATTR_DEV_VEMRAFS_TIMES), &value) == ModelResult::SUCCESS &&
        value.size == TIMES_XATTR_SIZE) {
      Object::XAttrTimes times;
      std::memcpy(&times, value.data, sizeof(times));
      if (times.content_modified != 0 && (mask & Attr::TIME_CONTENT_MODIFIED) != 0) {
        attributes.time_content_modified = times.content_modified;
      }
      if (times.metadata_modified != 0 && (mask & Attr::TIME_METADATA_MODIFIED) != 0) {
        attributes.time_metadata_modified = times.metadata_modified;
      }
    }
  }

  *out = attributes;
  return ModelResult::SUCCESS;
}

ModelResult derive_xattr_times(const IModelDelegate& delegate, uint64_t ino, Object::XAttrTimes* times) {
  *times = {};
  ConstArray<unsigned char> value;
  ModelResult result = derive_xattr(delegate, ino, str(Object::XATTR_DEV_VEMRAFS_TIMES), &value);
  if (result == ModelResult::SUCCESS && value.size == TIMES_XATTR_SIZE) std::memcpy(times, value.data, sizeof(*times));
  return result;
}

ModelResult derive_xattr(const IModelDelegate& delegate, uint64_t ino, ConstArray<char> name,
                         ConstArray<unsigned char>* value_out) {
  const INode* inode = delegate.inode(ino);
  if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;

  if (name == str(FINDER_INFO_XATTR) && !delegate.inode_is_readable(ino)) {
    *value_out = {sizeof(FINDER_INFO_BROKEN), FINDER_INFO_BROKEN};
    return ModelResult::SUCCESS;
  }

  for (const INode::XAttr& xattr : inode->xattrs_nosync) {
    if (xattr.first.get() == name) {
      *value_out = xattr.second.get();
      return ModelResult::SUCCESS;
    }
  }

  LocalInput local = find_local_input(delegate, inode);
  const PatchPackedOp::SetXAttr* change = nullptr;
  local.for_each_op([&](const PatchPackedOp& op) {
    if (change != nullptr || (op.flags & PatchPackedOp::FLAG_XATTRS) == 0) return;
    for (const PatchPackedOp::SetXAttr& candidate : op.xattrs) {
      if (candidate.name.get() == name) {
        change = &candidate;
        return;
      }
    }
  });
  if (change != nullptr) {
    if (change->is_removal()) return ModelResult::XATTR_NOT_FOUND;
    *value_out = change->after.get();
    return ModelResult::SUCCESS;
  }
  if (local.is_unlinked()) return ModelResult::XATTR_NOT_FOUND;

  const Object* object = delegate.object(inode->object_base);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  const Object::XAttr* xattr = Object::get_xattr(object, name);
  if (xattr == nullptr || xattr->second.size == 0) return ModelResult::XATTR_NOT_FOUND;
  *value_out = xattr->second.get();
  return ModelResult::SUCCESS;
}

ModelResult derive_xattr_list(const IModelDelegate& delegate, uint64_t ino, DeriveXAttrMap* map, XAttrsOption option) {
  const INode* inode = delegate.inode(ino);
  if (inode == nullptr) return ModelResult::INODE_NOT_FOUND;
  auto listed = [&](ConstArray<char> name) { return option == XAttrsOption::ALL || !is_internal_xattr(name); };

  // Layers are applied from the lowest precedence up, except that the
  // object only fills names no higher layer has set.
  map->array.reserve(map->size() + inode->xattrs_nosync.size);
  for (const INode::XAttr& xattr : inode->xattrs_nosync) {
    if (listed(xattr.first.get())) map->set(xattr.first.get(), xattr.second.get());
  }
  if (!delegate.inode_is_readable(ino)) map->set(str(FINDER_INFO_XATTR), {sizeof(FINDER_INFO_BROKEN), FINDER_INFO_BROKEN});

  LocalInput local = find_local_input(delegate, inode);
  if (!local.is_unlinked()) {
    const Object* object = delegate.object(inode->object_base);
    if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    for (const Object::XAttr& xattr : object->xattrs) {
      ConstArray<char> name = xattr.first.get();
      if (listed(name) && !map->has(name)) map->set(name, xattr.second.get());
    }
  }

  local.for_each_op([&](const PatchPackedOp& op) {
    if ((op.flags & PatchPackedOp::FLAG_XATTRS) == 0) return;
    for (const PatchPackedOp::SetXAttr& change : op.xattrs) {
      ConstArray<char> name = change.name.get();
      if (!listed(name)) continue;
      if (change.is_removal()) {
        map->remove(name);
      } else {
        map->set(name, change.after.get());
      }
    }
  });
  return ModelResult::SUCCESS;
}

ModelResult derive_offset(const IModelDelegate& delegate, uint64_t dir_ino, uint64_t child_ino, uint64_t* offset_out) {
  const INode* dir = delegate.inode(dir_ino);
  if (dir == nullptr) return ModelResult::INODE_NOT_FOUND;
  uint32_t position = 0;
  uint16_t previous_bucket = 0;
  bool first = true;
  for (const INode::EntryIno& entry : dir->entries_to_inos) {
    uint16_t bucket = ObjectTree::entry_bucket_index(entry.first);
    position = (first || bucket != previous_bucket) ? 0 : position + 1;
    first = false;
    previous_bucket = bucket;
    if (entry.second == child_ino) {
      *offset_out = derive_offset_make(bucket, position);
      return ModelResult::SUCCESS;
    }
  }
  return ModelResult::ENTRY_NOT_FOUND;
}

namespace {

using DeriveEntryMap = DynamicArrayMap<DeriveEntry::Key, DeriveEntry::Value, DeriveEntry::KeyCompare>;

// Where a listing must end because a source was not read to its end: no
// entry after `last` (the last one read) may be listed, or resuming after
// the listing would skip the unread ones in between.
struct ListingCut {
  bool active = false;
  bool before_all = false;  // nothing was read at all
  DeriveEntry::Key last{};

  void limit(bool nothing_read, const DeriveEntry::Key& key) {
    if (nothing_read) {
      active = before_all = true;
      return;
    }
    if (!active || (!before_all && DeriveEntry::KeyCompare{}(key, last))) {
      active = true;
      last = key;
    }
  }
};

using KeySet = DynamicArraySet<DeriveEntry::Key, DeriveEntry::KeyCompare>;

// Reads one source of entries from the start bucket into the map until the
// estimated sizes reach the budget. Entries that will not be listed do not
// count: those before the start position of the start bucket (counting
// what the map already holds before them) and those the local patch
// removes. So every page that reaches its budget lists an entry beyond
// its start.
void collect_entries(ConstArray<INode::EntryIno> entries, uint16_t start_bucket, uint64_t start_position,
                     size_t budget, EstimateDirentrySize* estimator, bool shadowed_by_map, const KeySet& removed,
                     DeriveEntryMap* map, ListingCut* cut) {
  uint64_t index = first_in_bucket(entries, start_bucket);
  if (index == entries.size) return;
  if (budget == 0) {
    cut->limit(true, {});
    return;
  }
  uint64_t used = 0;
  DeriveEntry::Key key{};
  for (; index < entries.size && used < budget; ++index) {
    const INode::EntryIno& entry = entries[index];
    key = {ObjectTree::entry_bucket_index(entry.first), entry.first.get()};
    if (shadowed_by_map && map->has(key)) continue;
    bool counts = (key.bucket > start_bucket || map->lower_bound_index(key) >= start_position) && !removed.has(key);
    map->set(key, {entry.second, 0});
    if (counts) used += estimator->estimate_direntry_size(key.name);
  }
  if (index < entries.size) cut->limit(false, key);
}

void apply_cut(const ListingCut& cut, DeriveEntryMap* map) {
  if (!cut.active) return;
  if (cut.before_all) {
    map->clear();
    return;
  }
  uint64_t keep = map->lower_bound_index(cut.last);
  if (keep < map->size() && !DeriveEntry::KeyCompare{}(cut.last, map->array[keep].first)) ++keep;
  map->array.size = keep;
}

}  // namespace

ModelResult derive_entries(const IModelDelegate& delegate, uint64_t dir_ino, uint64_t offset, size_t budget,
                           Allocator* allocator, EstimateDirentrySize* estimator, DeriveEntryList* entries_out,
                           bool skip_nosync) {
  // The position is read with all 32 bits it is written with.
  uint16_t start_bucket = static_cast<uint16_t>(offset >> 32);
  uint64_t start_position = offset & 0xFFFFFFFFu;

  const INode* dir = delegate.inode(dir_ino);
  if (dir == nullptr) return ModelResult::INODE_NOT_FOUND;

  LocalInput local = find_local_input(delegate, dir);
  uint8_t type;
  if ((INode::flags(dir) & INode::FLAG_UNLINKED) != 0) {
    if (local.patch == nullptr) {
      std::printf("<object not found> no local patch\n");
      return ModelResult::OBJECT_NOT_FOUND;
    }
    if (!local.is_unlinked()) {
      std::printf("<object not found> patch input is unlinked\n");
      return ModelResult::OBJECT_NOT_FOUND;
    }
    type = local.node_type();
  } else {
    const Object* object = delegate.object(dir->object_base);
    if (object == nullptr) {
      std::printf("<object not found> flag object new\n");
      return ModelResult::OBJECT_NOT_FOUND;
    }
    type = Object::type_of(object);
  }
  if (type != Object::TYPE_TREE_NODE) return ModelResult::OBJECT_NOT_A_TREE;

  KeySet removed(allocator);
  local.for_each_op([&](const PatchPackedOp& op) {
    if ((op.flags & PatchPackedOp::FLAG_ENTRIES) == 0) return;
    for (const PatchPackedOp::SetEntry& change : op.entries) {
      if (change.after == 0) removed.set({ObjectTree::entry_bucket_index(change.name), change.name.get()});
    }
  });
  DeriveEntryMap map(allocator);
  ListingCut cut;
  if (!skip_nosync) {
    collect_entries(dir->entries_nosync.get(), start_bucket, start_position, budget, estimator, false, removed, &map,
                    &cut);
  }
  collect_entries(dir->entries_to_inos.get(), start_bucket, start_position, budget, estimator, true, removed, &map,
                  &cut);

  local.for_each_op([&](const PatchPackedOp& op) {
    if ((op.flags & PatchPackedOp::FLAG_ENTRIES) == 0) return;
    for (const PatchPackedOp::SetEntry& change : op.entries) {
      DeriveEntry::Key key{ObjectTree::entry_bucket_index(change.name), change.name.get()};
      if (DeriveEntry::Value* value = map.get(key)) {
        if (change.after == 0) {
          map.remove(key);
        } else {
          value->ino = local.ino_of(change.after);
        }
      } else if (key.bucket >= start_bucket && change.after != 0) {
        map.set(key, {local.ino_of(change.after), 0});
      }
    }
  });
  apply_cut(cut, &map);

  uint64_t skipped = 0;
  while (skipped < map.size() && map.array[skipped].first.bucket <= start_bucket && skipped < start_position) {
    ++skipped;
  }
  uint64_t count = 0;
  for (uint64_t i = skipped; i < map.size(); ++i) {
    auto& element = map.array[i];
    uint16_t bucket = element.first.bucket;
    if (i == skipped) {
      count = bucket == start_bucket ? skipped : 0;
    } else if (bucket != map.array[i - 1].first.bucket) {
      count = 0;
    }
    element.second.offset = derive_offset_make(bucket, static_cast<uint32_t>(count));
    ++count;
  }
  *entries_out = {map.size() - skipped, map.array.data + skipped};
  return ModelResult::SUCCESS;
}

ModelResult derive_num_entries(const IModelDelegate& delegate, uint64_t dir_ino, size_t* count_out) {
  class EveryEntry final : public EstimateDirentrySize {
   public:
    uint64_t estimate_direntry_size(ConstArray<char>) override { return 0; }
  } every_entry;
  AllocatorFixed<1024> scratch;
  DeriveEntryList entries;
  ModelResult result = derive_entries(delegate, dir_ino, 0, 1, &scratch, &every_entry, &entries, false);
  *count_out = result == ModelResult::SUCCESS ? entries.size : 0;
  return result;
}

namespace {

// What one entry takes in each of a folder's records: its table element
// and its name.
constexpr int64_t TREE_ENTRY_SIZE = sizeof(ObjectTree::Entry);
constexpr int64_t INODE_ENTRY_SIZE = sizeof(INode::EntryIno);
// Padding a rebuilt record may gain before its tables and names (each
// starts at a multiple of 4).
constexpr int64_t REBUILT_PADDING = 12;
// An inode the local patch creates gets its name when it is committed.
constexpr int64_t LONGEST_ENTRY_NAME = 255;
// The modification times a change stamps on the folder become its times
// attribute, which it may not have had yet.
const int64_t TIMES_XATTR_SIZE_IN_TREE =
    static_cast<int64_t>(sizeof(Object::XAttr) + std::strlen(Object::XATTR_DEV_VEMRAFS_TIMES) + sizeof(Object::XAttrTimes));

}  // namespace

ModelResult derive_entry_fits(const IModelDelegate& delegate, uint64_t dir_ino, ConstArray<char> added,
                              ConstArray<char> removed) {
  const INode* dir = delegate.inode(dir_ino);
  if (dir == nullptr) return ModelResult::INODE_NOT_FOUND;
  int64_t tree = ObjectTree::FIXED_SIZE;
  int64_t inode = INode::size_of(dir) + REBUILT_PADDING;
  if ((INode::flags(dir) & INode::FLAG_UNLINKED) != 0) {
    inode += LONGEST_ENTRY_NAME;
  } else {
    const Object* object = delegate.object(dir->object_base);
    if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    tree = Object::size_of(object);
  }
  tree += REBUILT_PADDING + TIMES_XATTR_SIZE_IN_TREE;
  auto count = [&](ConstArray<char> name, int64_t sign) {
    tree += sign * (TREE_ENTRY_SIZE + static_cast<int64_t>(name.size));
    inode += sign * (INODE_ENTRY_SIZE + static_cast<int64_t>(name.size));
  };
  // A pending change adds an entry when its name is not committed, and
  // takes one away when it removes a committed name; entries_to_inos lists
  // the committed names, those of the tree object.
  find_local_input(delegate, dir).for_each_op([&](const PatchPackedOp& op) {
    if ((op.flags & PatchPackedOp::FLAG_ENTRIES) != 0) {
      for (const PatchPackedOp::SetEntry& change : op.entries) {
        const bool committed = INode::get_entry(dir, change.name.get()) != 0;
        if (change.is_removal() && committed) count(change.name.get(), -1);
        if (!change.is_removal() && !committed) count(change.name.get(), 1);
      }
    }
    if ((op.flags & PatchPackedOp::FLAG_XATTRS) != 0) {
      for (const PatchPackedOp::SetXAttr& change : op.xattrs) {
        if (change.is_removal()) continue;
        tree += static_cast<int64_t>(sizeof(Object::XAttr) + change.name.size + change.after.size);
      }
    }
  });
  count(added, 1);
  if (!removed.empty()) count(removed, -1);
  const int64_t limit = record_header::MAX_SIZE;
  return tree <= limit && inode <= limit ? ModelResult::SUCCESS : ModelResult::TOO_LARGE;
}

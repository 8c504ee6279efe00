/*
 * Answers a model's reads from std::maps of raw record bytes and applies its writes to them, so
 * model tests need no database. A writer first counts the call and then asks writable(), so a
 * refused write is counted but changes nothing. Storing a new object also adds the index rows it
 * implies through add_refs, and del_object takes them out through remove_refs, so the two must
 * cover the same references. Blob counts, ino refs and drives are separate tables that putting or
 * deleting an object leaves alone. Lists are built in the caller's allocator, while single records
 * come back as pointers into the maps.
 */
#include "support/memory_model_delegate.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The store owns its bytes, so a caller may free or reuse its record once a put has returned.
std::vector<uint8_t> copy_of(const void* record, uint64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// T must be trivially copyable, since the elements are copied as bytes. The result lives as long
// as the allocator's memory, not as long as the vector.
template <typename T>
ConstArray<T> to_array(Allocator* allocator, const std::vector<T>& values) {
  if (values.empty()) return {};
  T* data = static_cast<T*>(allocator->alloc(values.size() * sizeof(T)));
  std::memcpy(static_cast<void*>(data), values.data(), values.size() * sizeof(T));
  return {values.size(), data};
}

// Reads one row of a reverse index and returns pointers to the ids inside its set, not copies. A
// std::set keeps its elements in place while others come and go, so a pointer holds until that id
// is taken out of that row. A key without a row gives an empty array.
template <typename Map, typename Key>
ConstArray<const ObjectIdV1*> ids_of(Allocator* allocator, const Map& map, const Key& key) {
  std::vector<const ObjectIdV1*> ids;
  auto found = map.find(key);
  if (found != map.end()) {
    for (const ObjectIdV1& id : found->second) ids.push_back(&id);
  }
  return to_array(allocator, ids);
}

// The attributes that the database indexes.
constexpr Pair<const char*, uint8_t> INDEXED_XATTRS[] = {
    {Object::XATTR_DEV_VEMRAFS_FINGERPRINT, Object::XATTR_ID_DEV_VEMRAFS_FINGERPRINT},
    {Object::XATTR_DEV_VEMRAFS_UUID, Object::XATTR_ID_DEV_VEMRAFS_UUID},
};

}  // namespace

// The pointer leads into the stored bytes and goes stale when put_inode replaces the record, as
// the new copy brings its own buffer.
const INode* MemoryModelDelegate::inode(uint64_t ino) const {
  ++calls[INODE];
  auto found = inodes.find(ino);
  return found == inodes.end() ? nullptr : reinterpret_cast<const INode*>(found->second.data());
}

// Storing other objects does not move these bytes; deleting this id or storing it again ends the
// pointer's life.
const Object* MemoryModelDelegate::object(const ObjectIdV1& id) const {
  ++calls[OBJECT];
  auto found = objects.find(id);
  return found == objects.end() ? nullptr : reinterpret_cast<const Object*>(found->second.data());
}

ConstArray<const ObjectIdV1*> MemoryModelDelegate::object_refs(Allocator* allocator, const ObjectIdV1& id) const {
  ++calls[OBJECT_REFS];
  return ids_of(allocator, object_refs_, id);
}

ConstArray<const ObjectIdV1*> MemoryModelDelegate::blob_refs(Allocator* allocator, const BlobId& blob) const {
  ++calls[BLOB_REFS];
  return ids_of(allocator, blob_refs_, blob);
}

ConstArray<const ObjectIdV1*> MemoryModelDelegate::attr_refs(Allocator* allocator, const AttrRef& ref) const {
  ++calls[ATTR_REFS];
  return ids_of(allocator, attr_refs_, ref);
}

// The numbers come out ascending and without repeats, because the row is a std::set.
ConstArray<uint64_t> MemoryModelDelegate::ino_refs(Allocator* allocator, const ObjectIdV1& id) const {
  ++calls[INO_REFS];
  std::vector<uint64_t> inos;
  auto found = ino_refs_.find(id);
  if (found != ino_refs_.end()) inos.assign(found->second.begin(), found->second.end());
  return to_array(allocator, inos);
}

// An unknown drive and a drive with an empty patch buffer both give null.
const PatchPacked* MemoryModelDelegate::local_patch(uint32_t drive) const {
  ++calls[LOCAL_PATCH];
  auto found = drives.find(drive);
  if (found == drives.end() || found->second.local_patch.empty()) return nullptr;
  return reinterpret_cast<const PatchPacked*>(found->second.local_patch.data());
}

ObjectIdV1 MemoryModelDelegate::local_head(uint32_t drive) const {
  ++calls[LOCAL_HEAD];
  auto found = drives.find(drive);
  return found == drives.end() ? OBJECT_NONE : found->second.local_head;
}

// The set drops heads that several drives share and fixes the order: with local and remote head A
// on one drive, and B and no remote head on another, the result is A and B once each, in Compare
// order.
ConstArray<ObjectIdV1> MemoryModelDelegate::all_heads(Allocator* allocator) const {
  ++calls[ALL_HEADS];
  std::set<ObjectIdV1, ObjectIdV1::Compare> heads;
  for (const auto& [number, drive] : drives) {
    for (const ObjectIdV1& head : {drive.local_head, drive.remote_head}) {
      if (!ObjectIdV1::equal(head, OBJECT_NONE)) heads.insert(head);
    }
  }
  return to_array(allocator, std::vector<ObjectIdV1>(heads.begin(), heads.end()));
}

ConstArray<uint32_t> MemoryModelDelegate::all_drives(Allocator* allocator) const {
  ++calls[ALL_DRIVES];
  std::vector<uint32_t> numbers;
  for (const auto& [number, drive] : drives) numbers.push_back(number);
  return to_array(allocator, numbers);
}

uint64_t MemoryModelDelegate::root_ino(uint32_t drive) const {
  ++calls[ROOT_INO];
  auto found = drives.find(drive);
  return found == drives.end() ? 0 : found->second.root_ino;
}

// Inos are readable unless set_readable has marked them, including those with no stored inode.
bool MemoryModelDelegate::inode_is_readable(uint64_t ino) const {
  ++calls[INODE_IS_READABLE];
  return unreadable_.count(ino) == 0;
}

// A refused call uses up no number and leaves *ino untouched; otherwise a start value of 1 gives
// 1, 2, 3.
bool MemoryModelDelegate::next_ino(uint64_t* ino) {
  ++calls[NEXT_INO];
  if (!writable(NEXT_INO)) return false;
  *ino = next_ino_value++;
  return true;
}

// The key is the record's own ino, so a second put for that ino replaces the first.
bool MemoryModelDelegate::put_inode(const INode* record) {
  ++calls[PUT_INODE];
  if (!writable(PUT_INODE)) return false;
  if (!INode::is_valid(record, {INode::size_of(record), reinterpret_cast<const uint8_t*>(record)})) {
    ADD_FAILURE() << "put_inode of an invalid record";
    return false;
  }
  inodes[record->ino] = copy_of(record, INode::size_of(record));
  return true;
}

bool MemoryModelDelegate::put_object(const ObjectIdV1& id, const Object* record) {
  ++calls[PUT_OBJECT];
  if (!writable(PUT_OBJECT)) return false;
  if (!Object::is_valid(record, {Object::size_of(record), reinterpret_cast<const uint8_t*>(record)})) {
    ADD_FAILURE() << "put_object of an invalid record";
    return false;
  }
  // Fixtures that switch this check off still pass the validator above.
  if (check_object_ids && !ObjectIdV1::equal(id, ObjectIdV1::from_hash(Object::compute_hash(record)))) {
    ADD_FAILURE() << "put_object under an id that is not the record's hash";
    return false;
  }
  // The key inside the map is passed on rather than the parameter, and the record is read from the
  // stored copy.
  auto [slot, fresh] = objects.insert_or_assign(id, copy_of(record, Object::size_of(record)));
  // Storing an id again adds no rows, as the first put has already added them.
  if (fresh) add_refs(slot->first, reinterpret_cast<const Object*>(slot->second.data()));
  return true;
}

// Adding a pair that is already there succeeds and changes nothing.
bool MemoryModelDelegate::put_ino_ref(const ObjectIdV1& id, uint64_t ino) {
  ++calls[PUT_INO_REF];
  if (!writable(PUT_INO_REF)) return false;
  ino_refs_[id].insert(ino);
  return true;
}

bool MemoryModelDelegate::put_local_head(uint32_t number, const ObjectIdV1& head, const PatchPacked* patch,
                                         uint64_t root) {
  ++calls[PUT_LOCAL_HEAD];
  if (!writable(PUT_LOCAL_HEAD)) return false;
  Drive& drive = drives[number];
  drive.local_head = head;
  // A null patch clears an earlier one, so local_patch then returns null.
  drive.local_patch = patch ? copy_of(patch, PatchPacked::size_of(patch)) : std::vector<uint8_t>();
  drive.root_ino = root;
  return true;
}

bool MemoryModelDelegate::increment_blob_ref(const BlobId& blob, uint32_t count) {
  ++calls[INCREMENT_BLOB_REF];
  if (!writable(INCREMENT_BLOB_REF)) return false;
  blob_counts_[blob] += count;
  return true;
}

// The count is signed and has no floor, so one decrement of an unknown blob leaves -1 for
// blob_ref_count to report.
bool MemoryModelDelegate::decrement_blob_ref(const BlobId& blob, uint32_t count) {
  ++calls[DECREMENT_BLOB_REF];
  if (!writable(DECREMENT_BLOB_REF)) return false;
  blob_counts_[blob] -= count;
  return true;
}

// False means either a refused write or an id that is not stored.
bool MemoryModelDelegate::del_object(const ObjectIdV1& id, const Object* record) {
  ++calls[DEL_OBJECT];
  if (!writable(DEL_OBJECT)) return false;
  auto found = objects.find(id);
  if (found == objects.end()) return false;
  // The rows go first, because id or record may point into the entry that erase destroys.
  remove_refs(found->first, record);
  objects.erase(found);
  return true;
}

bool MemoryModelDelegate::del_ino_ref(const ObjectIdV1& id, uint64_t ino) {
  ++calls[DEL_INO_REF];
  if (!writable(DEL_INO_REF)) return false;
  auto found = ino_refs_.find(id);
  if (found == ino_refs_.end() || found->second.erase(ino) == 0) return false;
  // Empty rows are removed, so a missing row and an ino-less object are the same state.
  if (found->second.empty()) ino_refs_.erase(found);
  return true;
}

// A failed put marks the test as failed but does not stop it, and the id is returned all the same.
ObjectIdV1 MemoryModelDelegate::store(const Object* record) {
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(record));
  EXPECT_TRUE(put_object(id, record));
  return id;
}

// The drive's remote head and local patch are left as they are.
void MemoryModelDelegate::set_drive(uint32_t number, const ObjectIdV1& head, uint64_t root) {
  Drive& drive = drives[number];
  drive.local_head = head;
  drive.root_ino = root;
}

void MemoryModelDelegate::set_remote_head(uint32_t number, const ObjectIdV1& head) {
  drives[number].remote_head = head;
}

void MemoryModelDelegate::set_readable(uint64_t ino, bool readable) {
  if (readable) {
    unreadable_.erase(ino);
  } else {
    unreadable_.insert(ino);
  }
}

int64_t MemoryModelDelegate::blob_ref_count(const BlobId& blob) const {
  auto found = blob_counts_.find(blob);
  return found == blob_counts_.end() ? 0 : found->second;
}

// The rows a stored object implies, as the database keeps them. Ids are
// the stored keys, so the pointers handed out stay valid while the object
// is stored.
void MemoryModelDelegate::add_refs(const ObjectIdV1& id, const Object* record) {
  // Rows run from the referenced id to the objects naming it: storing commit C with root T and
  // parent P puts C under T and under P.
  switch (Object::type_of(record)) {
    case Object::TYPE_TREE_NODE:
      for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(record)->entries) {
        object_refs_[entry.second].insert(id);
      }
      break;
    case Object::TYPE_COMMIT: {
      const auto* commit = static_cast<const ObjectCommit*>(record);
      object_refs_[commit->root].insert(id);
      if (!ObjectIdV1::equal(commit->parent, OBJECT_NONE)) object_refs_[commit->parent].insert(id);
      break;
    }
    case Object::TYPE_FILE_NODE:
      blob_refs_[static_cast<const ObjectFile*>(record)->blob_id].insert(id);
      break;
  }
  // Indexed attributes are looked up whatever the object's type, hence outside the switch.
  for (const auto& [name, attribute_id] : INDEXED_XATTRS) {
    if (const Object::XAttr* xattr = Object::get_xattr(record, str(name))) {
      attr_refs_[AttrRef::create(attribute_id, xattr->second.get())].insert(id);
    }
  }
}

void MemoryModelDelegate::remove_refs(const ObjectIdV1& id, const Object* record) {
  // A missing row is no error: a tree naming one object twice has a single row entry, so the
  // second drop finds nothing left to remove.
  auto drop = [&](auto& index, const auto& key) {
    auto found = index.find(key);
    if (found == index.end()) return;
    found->second.erase(id);
    if (found->second.empty()) index.erase(found);
  };
  switch (Object::type_of(record)) {
    case Object::TYPE_TREE_NODE:
      for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(record)->entries) {
        drop(object_refs_, entry.second);
      }
      break;
    case Object::TYPE_COMMIT: {
      const auto* commit = static_cast<const ObjectCommit*>(record);
      drop(object_refs_, commit->root);
      // Needs no test for OBJECT_NONE, since add_refs makes no row for it here and drop ignores
      // missing rows.
      drop(object_refs_, commit->parent);
      break;
    }
    case Object::TYPE_FILE_NODE:
      drop(blob_refs_, static_cast<const ObjectFile*>(record)->blob_id);
      break;
  }
  for (const auto& [name, attribute_id] : INDEXED_XATTRS) {
    if (const Object::XAttr* xattr = Object::get_xattr(record, str(name))) {
      drop(attr_refs_, AttrRef::create(attribute_id, xattr->second.get()));
    }
  }
}

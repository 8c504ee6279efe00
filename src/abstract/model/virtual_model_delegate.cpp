/*
 * Answers model reads from copies held in memory and falls back to the inner delegate for whatever
 * has not been written here. Each put copies the caller's record into the allocator and stores a
 * pointer to that copy, which later reads return. The head, its patch and the root inode number
 * are single fields set together by one call, whatever the drive.
 */
#include "abstract/model/virtual_model_delegate.h"

#include <cstring>

namespace {

// Copies the record as one flat block, so size must cover all of it; the put methods pass the
// record type's own size_of.
const void* copy_record(Allocator* allocator, const void* record, uint64_t size) {
  void* copy = allocator->alloc(size);
  std::memcpy(copy, record, size);
  return copy;
}

// The operations an overlay cannot answer.
[[noreturn]] void not_supported() { VEMRAFS_ASSERT_MSG(false, "false"); __builtin_unreachable(); }

}  // namespace

const INode* VirtualModelDelegate::inode(uint64_t ino) const {
  const INode* const* copy = inodes.get(ino);
  return copy ? *copy : inner.inode(ino);
}

const Object* VirtualModelDelegate::object(const ObjectIdV1& id) const {
  const Object* const* copy = objects.get(id);
  return copy ? *copy : inner.object(id);
}

// Tests the flag, not the pointer: after a head was put without a patch, the answer is null and
// not the inner delegate's patch.
const PatchPacked* VirtualModelDelegate::local_patch(uint32_t drive) const {
  return has_local_head ? stored_local_patch : inner.local_patch(drive);
}

ObjectIdV1 VirtualModelDelegate::local_head(uint32_t drive) const {
  return has_local_head ? stored_local_head : inner.local_head(drive);
}

// Zero means unset here, so a head put with root_ino 0 still leaves the inner delegate's number
// visible.
uint64_t VirtualModelDelegate::root_ino(uint32_t drive) const {
  return stored_root_ino != 0 ? stored_root_ino : inner.root_ino(drive);
}

bool VirtualModelDelegate::next_ino(uint64_t* ino) {
  if (ino_counter == 0) {
    uint64_t first;
    if (!inner.next_ino(&first)) return false;
    // One less, because the shared increment below runs on the first call too: if the inner
    // delegate gives 100, the counter becomes 99 and the calls return 100, 101, 102. On failure
    // the counter stays 0, so the next call asks again.
    ino_counter = first - 1;
  }
  *ino = ++ino_counter;
  return true;
}

bool VirtualModelDelegate::put_inode(const INode* record) {
  auto* copy = static_cast<const INode*>(copy_record(allocator, record, INode::size_of(record)));
  inodes.set(copy->ino, copy);
  return true;
}

bool VirtualModelDelegate::put_object(const ObjectIdV1& id, const Object* record) {
  auto* copy = static_cast<const Object*>(copy_record(allocator, record, Object::size_of(record)));
  objects.set(id, copy);
  return true;
}

bool VirtualModelDelegate::put_local_head(uint32_t, const ObjectIdV1& head, const PatchPacked* patch,
                                          uint64_t root_ino) {
  stored_local_head = head;
  has_local_head = true;
  stored_local_patch =
      patch ? static_cast<const PatchPacked*>(copy_record(allocator, patch, PatchPacked::size_of(patch))) : nullptr;
  stored_root_ino = root_ino;
  return true;
}

ConstArray<const ObjectIdV1*> VirtualModelDelegate::blob_refs(Allocator*, const BlobId&) const { not_supported(); }
ConstArray<const ObjectIdV1*> VirtualModelDelegate::attr_refs(Allocator*, const AttrRef&) const { not_supported(); }
ConstArray<uint64_t> VirtualModelDelegate::ino_refs(Allocator*, const ObjectIdV1&) const { not_supported(); }
ConstArray<ObjectIdV1> VirtualModelDelegate::all_heads(Allocator*) const { not_supported(); }
ConstArray<uint32_t> VirtualModelDelegate::all_drives(Allocator*) const { not_supported(); }
bool VirtualModelDelegate::inode_is_readable(uint64_t) const { not_supported(); }
bool VirtualModelDelegate::del_object(const ObjectIdV1&, const Object*) { not_supported(); }

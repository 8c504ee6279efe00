// VirtualModelDelegate: an in-memory overlay over an inner delegate. An
// operation (a rebase, a merge, a linking step) writes objects, inodes and a
// head into the overlay as if it were storage; reads see the overlay's
// copies first; nothing is ever written back to the inner delegate. Two
// overlays over one inner delegate do not see each other's writes.
//
// Every copy lives in the given allocator (not owned) as long as it does.
// The first put_local_head switches local_patch and local_head over to the
// overlay for good, for every drive number. Reference bookkeeping
// (ino refs, blob refs) is accepted and dropped; the listing operations
// that an overlay cannot answer (blob_refs, attr_refs, ino_refs,
// all_heads, all_drives, inode_is_readable, del_object) are programming
// errors.
//
// Thread safety: one thread; never shared.
#pragma once

#include <functional>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"

class VirtualModelDelegate final : public SubModelDelegate {
 public:
  VirtualModelDelegate(IModelDelegate& inner, Allocator* allocator)
      : SubModelDelegate(inner), allocator(allocator), objects(allocator), inodes(allocator) {}
  ~VirtualModelDelegate() = default;
  VirtualModelDelegate(const VirtualModelDelegate&) = delete;
  VirtualModelDelegate& operator=(const VirtualModelDelegate&) = delete;

  const INode* inode(uint64_t ino) const override;
  const Object* object(const ObjectIdV1& id) const override;
  const PatchPacked* local_patch(uint32_t drive) const override;
  ObjectIdV1 local_head(uint32_t drive) const override;
  uint64_t root_ino(uint32_t drive) const override;
  // Asks the inner delegate once, then hands out consecutive numbers from
  // the one it gave.
  bool next_ino(uint64_t* ino) override;
  bool put_inode(const INode* inode) override;
  bool put_object(const ObjectIdV1& id, const Object* object) override;
  bool put_local_head(uint32_t drive, const ObjectIdV1& head, const PatchPacked* patch, uint64_t root_ino) override;
  bool put_ino_ref(const ObjectIdV1&, uint64_t) override { return true; }
  bool del_ino_ref(const ObjectIdV1&, uint64_t) override { return true; }
  bool increment_blob_ref(const BlobId&, uint32_t) override { return true; }
  bool decrement_blob_ref(const BlobId&, uint32_t) override { return true; }

  ConstArray<const ObjectIdV1*> blob_refs(Allocator*, const BlobId&) const override;
  ConstArray<const ObjectIdV1*> attr_refs(Allocator*, const AttrRef&) const override;
  ConstArray<uint64_t> ino_refs(Allocator*, const ObjectIdV1&) const override;
  ConstArray<ObjectIdV1> all_heads(Allocator*) const override;
  ConstArray<uint32_t> all_drives(Allocator*) const override;
  bool inode_is_readable(uint64_t) const override;
  bool del_object(const ObjectIdV1&, const Object*) override;

  Allocator* allocator;
  DynamicArrayMap<ObjectIdV1, const Object*, ObjectIdV1::Compare> objects;
  DynamicArrayMap<uint64_t, const INode*, std::less<uint64_t>> inodes;
  ObjectIdV1 stored_local_head = OBJECT_NONE;
  uint64_t ino_counter = 0;
  uint64_t stored_root_ino = 0;
  const PatchPacked* stored_local_patch = nullptr;
  bool has_local_head = false;
};

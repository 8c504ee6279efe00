// IModelDelegate: the content model's only view of storage. Every model
// operation reads inodes, objects, reference lists and heads, and writes
// inodes, objects, references and heads, through these 21 operations; the
// model keeps no state between calls, except a copy of a drive's local
// patch that local_head_add_patch reuses while local_patch_stamp vouches
// for it.
//
// Contract of the readers: pointers they return stay valid until the
// delegate's transaction ends or the same record is written again; arrays
// come from the allocator passed in. Writers return false when the store
// refuses (a read-only transaction refuses every write); the model turns
// each false into its own ModelResult and never retries.
//
// A delegate is a value owned by whoever built it (usually on the stack for
// one transaction) and is never destroyed through this interface, hence the
// protected, non-virtual destructor.
//
// SubModelDelegate forwards every operation to an inner delegate; classes
// that change one or two answers derive from it and override only those.
//
// Thread safety: a delegate belongs to the thread that owns its
// transaction; none of them locks.
#pragma once

#include <cstdint>

#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"

class IModelDelegate {
 public:
  // The inode, or null.
  virtual const INode* inode(uint64_t ino) const = 0;
  // The stored object, or null.
  virtual const Object* object(const ObjectIdV1& id) const = 0;
  // The stored objects whose records refer to id (trees holding it as an
  // entry, commits holding it as root or parent).
  virtual ConstArray<const ObjectIdV1*> object_refs(Allocator* allocator, const ObjectIdV1& id) const = 0;
  // The file objects that carry the blob.
  virtual ConstArray<const ObjectIdV1*> blob_refs(Allocator* allocator, const BlobId& blob) const = 0;
  // The objects that carry the attribute reference.
  virtual ConstArray<const ObjectIdV1*> attr_refs(Allocator* allocator, const AttrRef& ref) const = 0;
  // The inode numbers bound to the object.
  virtual ConstArray<uint64_t> ino_refs(Allocator* allocator, const ObjectIdV1& id) const = 0;
  // The drive's local patch, or null.
  virtual const PatchPacked* local_patch(uint32_t drive) const = 0;
  // The drive's local head, OBJECT_NONE when unknown or absent.
  virtual ObjectIdV1 local_head(uint32_t drive) const = 0;
  // The distinct local and remote heads of all drives, without OBJECT_NONE.
  virtual ConstArray<ObjectIdV1> all_heads(Allocator* allocator) const = 0;
  virtual ConstArray<uint32_t> all_drives(Allocator* allocator) const = 0;
  // The drive's root inode, 0 when unknown.
  virtual uint64_t root_ino(uint32_t drive) const = 0;
  // Whether the inode's content may be read now.
  virtual bool inode_is_readable(uint64_t ino) const = 0;
  // Allocates a fresh inode number.
  virtual bool next_ino(uint64_t* ino) = 0;
  // Stores a copy under the record's own ino, replacing an earlier one.
  virtual bool put_inode(const INode* inode) = 0;
  // Stores a copy of the record under id.
  virtual bool put_object(const ObjectIdV1& id, const Object* object) = 0;
  // Records that the inode shows the object.
  virtual bool put_ino_ref(const ObjectIdV1& id, uint64_t ino) = 0;
  // Sets the drive's local head, local patch (null: none) and root inode in
  // one step.
  virtual bool put_local_head(uint32_t drive, const ObjectIdV1& head, const PatchPacked* patch, uint64_t root_ino) = 0;
  virtual bool increment_blob_ref(const BlobId& blob, uint32_t count) = 0;
  virtual bool decrement_blob_ref(const BlobId& blob, uint32_t count) = 0;
  // Deletes the object and the reference rows its record (a copy, given)
  // implies.
  virtual bool del_object(const ObjectIdV1& id, const Object* object) = 0;
  virtual bool del_ino_ref(const ObjectIdV1& id, uint64_t ino) = 0;

  // What identifies the drive's stored local patch as this delegate sees
  // it: while a later delegate returns an equal stamp, the record is the
  // one seen when the stamp was taken, so a copy of it taken then may stand
  // in for reading it. A store that cannot vouch for that (the default,
  // and every delegate that shows other records than its store's) returns
  // false.
  struct LocalPatchStamp {
    const void* store;
    uint64_t writes;
    bool operator==(const LocalPatchStamp&) const = default;
  };
  virtual bool local_patch_stamp(uint32_t /*drive*/, LocalPatchStamp* /*out*/) const { return false; }
  // Modification times stamped into the inode (InodeStampDelegate) that its
  // stored record does not hold yet (0: none of that kind): a store may keep
  // a large record's stamps and write them later. False (the default): the
  // record holds every stamp.
  virtual bool kept_inode_times(uint64_t /*ino*/, int64_t* /*metadata*/, int64_t* /*content*/) const {
    return false;
  }

 protected:
  ~IModelDelegate() = default;
};

// Forwards every operation, arguments and result unchanged, to the inner
// delegate (not owned).
class SubModelDelegate : public IModelDelegate {
 public:
  explicit SubModelDelegate(IModelDelegate& inner) : inner(inner) {}

  const INode* inode(uint64_t ino) const override { return inner.inode(ino); }
  const Object* object(const ObjectIdV1& id) const override { return inner.object(id); }
  ConstArray<const ObjectIdV1*> object_refs(Allocator* allocator, const ObjectIdV1& id) const override {
    return inner.object_refs(allocator, id);
  }
  ConstArray<const ObjectIdV1*> blob_refs(Allocator* allocator, const BlobId& blob) const override {
    return inner.blob_refs(allocator, blob);
  }
  ConstArray<const ObjectIdV1*> attr_refs(Allocator* allocator, const AttrRef& ref) const override {
    return inner.attr_refs(allocator, ref);
  }
  ConstArray<uint64_t> ino_refs(Allocator* allocator, const ObjectIdV1& id) const override {
    return inner.ino_refs(allocator, id);
  }
  const PatchPacked* local_patch(uint32_t drive) const override { return inner.local_patch(drive); }
  ObjectIdV1 local_head(uint32_t drive) const override { return inner.local_head(drive); }
  ConstArray<ObjectIdV1> all_heads(Allocator* allocator) const override { return inner.all_heads(allocator); }
  ConstArray<uint32_t> all_drives(Allocator* allocator) const override { return inner.all_drives(allocator); }
  uint64_t root_ino(uint32_t drive) const override { return inner.root_ino(drive); }
  bool inode_is_readable(uint64_t ino) const override { return inner.inode_is_readable(ino); }
  bool kept_inode_times(uint64_t ino, int64_t* metadata, int64_t* content) const override {
    return inner.kept_inode_times(ino, metadata, content);
  }
  bool next_ino(uint64_t* ino) override { return inner.next_ino(ino); }
  bool put_inode(const INode* inode) override { return inner.put_inode(inode); }
  bool put_object(const ObjectIdV1& id, const Object* object) override { return inner.put_object(id, object); }
  bool put_ino_ref(const ObjectIdV1& id, uint64_t ino) override { return inner.put_ino_ref(id, ino); }
  bool put_local_head(uint32_t drive, const ObjectIdV1& head, const PatchPacked* patch, uint64_t root_ino) override {
    return inner.put_local_head(drive, head, patch, root_ino);
  }
  bool increment_blob_ref(const BlobId& blob, uint32_t count) override { return inner.increment_blob_ref(blob, count); }
  bool decrement_blob_ref(const BlobId& blob, uint32_t count) override { return inner.decrement_blob_ref(blob, count); }
  bool del_object(const ObjectIdV1& id, const Object* object) override { return inner.del_object(id, object); }
  bool del_ino_ref(const ObjectIdV1& id, uint64_t ino) override { return inner.del_ino_ref(id, ino); }

  IModelDelegate& inner;

 protected:
  ~SubModelDelegate() = default;
};

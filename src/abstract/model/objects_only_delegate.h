// ObjectsOnlyDelegate: a model delegate for stores that hold objects and
// nothing else (a drive server's object store, a benchmark's map). It has no
// drives, inodes, heads or blob records: every such question is answered
// empty and every write is refused. A subclass answers object() and, when
// it keeps them, object_refs() and put_object().
//
// Thread safety: as the subclass's store.
#pragma once

#include "abstract/model/model_delegate.h"

class ObjectsOnlyDelegate : public IModelDelegate {
 public:
  ConstArray<const ObjectIdV1*> object_refs(Allocator*, const ObjectIdV1&) const override { return {}; }
  bool put_object(const ObjectIdV1&, const Object*) override { return false; }

  const INode* inode(uint64_t) const override { return nullptr; }
  ConstArray<const ObjectIdV1*> blob_refs(Allocator*, const BlobId&) const override { return {}; }
  ConstArray<const ObjectIdV1*> attr_refs(Allocator*, const AttrRef&) const override { return {}; }
  ConstArray<uint64_t> ino_refs(Allocator*, const ObjectIdV1&) const override { return {}; }
  const PatchPacked* local_patch(uint32_t) const override { return nullptr; }
  ObjectIdV1 local_head(uint32_t) const override { return OBJECT_NONE; }
  ConstArray<ObjectIdV1> all_heads(Allocator*) const override { return {}; }
  ConstArray<uint32_t> all_drives(Allocator*) const override { return {}; }
  uint64_t root_ino(uint32_t) const override { return 0; }
  bool inode_is_readable(uint64_t) const override { return false; }
  bool next_ino(uint64_t*) override { return false; }
  bool put_inode(const INode*) override { return false; }
  bool put_ino_ref(const ObjectIdV1&, uint64_t) override { return false; }
  bool put_local_head(uint32_t, const ObjectIdV1&, const PatchPacked*, uint64_t) override { return false; }
  bool increment_blob_ref(const BlobId&, uint32_t) override { return false; }
  bool decrement_blob_ref(const BlobId&, uint32_t) override { return false; }
  bool del_object(const ObjectIdV1&, const Object*) override { return false; }
  bool del_ino_ref(const ObjectIdV1&, uint64_t) override { return false; }

 protected:
  ~ObjectsOnlyDelegate() = default;
};

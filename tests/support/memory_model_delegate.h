// MemoryModelDelegate: an in-memory IModelDelegate for model tests, the
// counterpart of the database's delegate without a disk.
//
// It keeps copies of objects, inodes, the reference rows that stored
// objects imply (object refs from tree entries and commit roots and
// parents, blob refs from file objects, attribute refs from the
// fingerprint and uuid attributes), ino refs, blob reference counts and per
// drive a local head, a remote head, a local patch and a root ino.
//
// Faults show up early: put_object and put_inode reject (test failure and
// false) records that fail their validator, and put_object also one whose
// id is not its content hash (switch off with check_object_ids for
// fixtures that need a wrong id). Every slot counts its calls, and a test
// can make any writer fail (fail) or refuse all writes (read_only).
//
// Thread safety: one thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "abstract/model/model_delegate.h"

class MemoryModelDelegate final : public IModelDelegate {
 public:
  // The slots, in interface order, for call counts and fault injection.
  enum Slot {
    INODE, OBJECT, OBJECT_REFS, BLOB_REFS, ATTR_REFS, INO_REFS, LOCAL_PATCH, LOCAL_HEAD, ALL_HEADS, ALL_DRIVES,
    ROOT_INO, INODE_IS_READABLE, NEXT_INO, PUT_INODE, PUT_OBJECT, PUT_INO_REF, PUT_LOCAL_HEAD, INCREMENT_BLOB_REF,
    DECREMENT_BLOB_REF, DEL_OBJECT, DEL_INO_REF, SLOT_COUNT
  };

  struct Drive {
    ObjectIdV1 local_head = OBJECT_NONE;
    ObjectIdV1 remote_head = OBJECT_NONE;
    std::vector<uint8_t> local_patch;  // empty: none
    uint64_t root_ino = 0;
  };

  MemoryModelDelegate() = default;
  ~MemoryModelDelegate() = default;
  MemoryModelDelegate(const MemoryModelDelegate&) = delete;
  MemoryModelDelegate& operator=(const MemoryModelDelegate&) = delete;

  // --- IModelDelegate ---
  const INode* inode(uint64_t ino) const override;
  const Object* object(const ObjectIdV1& id) const override;
  ConstArray<const ObjectIdV1*> object_refs(Allocator* allocator, const ObjectIdV1& id) const override;
  ConstArray<const ObjectIdV1*> blob_refs(Allocator* allocator, const BlobId& blob) const override;
  ConstArray<const ObjectIdV1*> attr_refs(Allocator* allocator, const AttrRef& ref) const override;
  ConstArray<uint64_t> ino_refs(Allocator* allocator, const ObjectIdV1& id) const override;
  const PatchPacked* local_patch(uint32_t drive) const override;
  ObjectIdV1 local_head(uint32_t drive) const override;
  ConstArray<ObjectIdV1> all_heads(Allocator* allocator) const override;
  ConstArray<uint32_t> all_drives(Allocator* allocator) const override;
  uint64_t root_ino(uint32_t drive) const override;
  bool inode_is_readable(uint64_t ino) const override;
  bool next_ino(uint64_t* ino) override;
  bool put_inode(const INode* inode) override;
  bool put_object(const ObjectIdV1& id, const Object* object) override;
  bool put_ino_ref(const ObjectIdV1& id, uint64_t ino) override;
  bool put_local_head(uint32_t drive, const ObjectIdV1& head, const PatchPacked* patch, uint64_t root_ino) override;
  bool increment_blob_ref(const BlobId& blob, uint32_t count) override;
  bool decrement_blob_ref(const BlobId& blob, uint32_t count) override;
  bool del_object(const ObjectIdV1& id, const Object* object) override;
  bool del_ino_ref(const ObjectIdV1& id, uint64_t ino) override;

  // --- Fixture helpers ---
  // Stores the object under its content hash and returns the id.
  ObjectIdV1 store(const Object* object);
  // Creates or replaces a drive's state.
  void set_drive(uint32_t drive, const ObjectIdV1& local_head, uint64_t root_ino);
  void set_remote_head(uint32_t drive, const ObjectIdV1& head);
  void set_readable(uint64_t ino, bool readable);
  int64_t blob_ref_count(const BlobId& blob) const;
  uint64_t object_count() const { return objects.size(); }
  uint64_t inode_count() const { return inodes.size(); }

  // Writer slots listed here return false.
  void fail(Slot slot, bool failing = true) { failing_[slot] = failing; }
  // Every writer returns false (as in a read-only transaction).
  bool read_only = false;
  // put_object checks that the id is the record's content hash.
  bool check_object_ids = true;
  // The number handed out by the next next_ino.
  uint64_t next_ino_value = 1;
  // Calls per slot.
  mutable uint64_t calls[SLOT_COUNT] = {};

  std::map<ObjectIdV1, std::vector<uint8_t>, ObjectIdV1::Compare> objects;
  std::map<uint64_t, std::vector<uint8_t>> inodes;
  std::map<uint32_t, Drive> drives;

 private:
  struct AttrRefLess {
    bool operator()(const AttrRef& a, const AttrRef& b) const { return std::memcmp(&a, &b, sizeof(AttrRef)) < 0; }
  };
  using IdSet = std::set<ObjectIdV1, ObjectIdV1::Compare>;

  bool writable(Slot slot) const { return !read_only && !failing_[slot]; }
  void add_refs(const ObjectIdV1& id, const Object* object);
  void remove_refs(const ObjectIdV1& id, const Object* object);

  bool failing_[SLOT_COUNT] = {};
  std::map<ObjectIdV1, IdSet, ObjectIdV1::Compare> object_refs_;
  std::map<BlobId, IdSet, BlobId::Compare> blob_refs_;
  std::map<AttrRef, IdSet, AttrRefLess> attr_refs_;
  std::map<ObjectIdV1, std::set<uint64_t>, ObjectIdV1::Compare> ino_refs_;
  std::map<BlobId, int64_t, BlobId::Compare> blob_counts_;
  std::set<uint64_t> unreadable_;
};

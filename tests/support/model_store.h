// TestModelStore: runs model tests over either storage behind the model's
// delegate interface: the in-memory delegate, or a real drive database in a
// temporary directory with one open read-write transaction and a
// DriveDBDelegate over it. A suite parameterised on ModelStoreKind runs the
// same cases over both, so that a fault of the database delegate (or a
// model that relies on something only the memory store does) shows.
//
// The store is itself an IModelDelegate: every operation is counted in
// calls[] (slots as MemoryModelDelegate::Slot) and forwarded. Fixture
// helpers seed objects and drive states the same way for both kinds.
//
//   class MySuite : public ModelStoreTest {};
//   TEST_P(MySuite, Case) { TestModelStore store(GetParam()); ... }
//   INSTANTIATE_MODEL_STORE_SUITE(MySuite);
//
// Records handed out by the database kind are copies that live until the
// store is destroyed or renew_transaction() is called; compare records by
// content, not by address.
//
// Thread safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "abstract/model/model_delegate.h"
#include "support/memory_model_delegate.h"

enum class ModelStoreKind { MEMORY, DATABASE };

const char* model_store_kind_name(ModelStoreKind kind);

struct DriveDB;
class DriveDBDelegate;

namespace model_store_internal {

// The storage itself, built before the counting delegate that wraps it.
struct Backend {
  explicit Backend(ModelStoreKind kind);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  struct Database;
  ModelStoreKind store_kind;
  std::unique_ptr<MemoryModelDelegate> memory_store;
  std::unique_ptr<Database> database_store;
  IModelDelegate* backend_delegate = nullptr;
};

}  // namespace model_store_internal

class TestModelStore : private model_store_internal::Backend, public IModelDelegate {
 public:
  using Slot = MemoryModelDelegate::Slot;

  explicit TestModelStore(ModelStoreKind kind = ModelStoreKind::MEMORY);
  ~TestModelStore();

  ModelStoreKind kind() const { return store_kind; }
  IModelDelegate& delegate() { return *this; }

  // --- Counted IModelDelegate ---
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

  // --- Fixture helpers (not counted) ---
  // Stores the object under its content hash and returns the id.
  ObjectIdV1 store(const Object* object);
  // Creates the drive or sets its local head and root inode, keeping its
  // remote head and local patch.
  void set_drive(uint32_t drive, const ObjectIdV1& local_head, uint64_t root_ino);
  // REQUIRES: the drive exists (set_drive).
  void set_remote_head(uint32_t drive, const ObjectIdV1& head);

  // The memory store, or null for the database kind.
  MemoryModelDelegate* memory() { return memory_store.get(); }
  // The database and its delegate, or null for the memory kind.
  DriveDB* db();
  DriveDBDelegate* db_delegate();
  // Database kind: commits the open transaction and begins a fresh one, so
  // that what follows reads committed data; records handed out before are
  // gone. Memory kind: nothing.
  void renew_transaction();

  // Calls per slot, counted for both kinds.
  mutable uint64_t calls[MemoryModelDelegate::SLOT_COUNT] = {};
};

// Base of suites parameterised on the store kind.
class ModelStoreTest : public ::testing::TestWithParam<ModelStoreKind> {};

std::string model_store_test_name(const ::testing::TestParamInfo<ModelStoreKind>& info);

#define INSTANTIATE_MODEL_STORE_SUITE(Suite)                                                                     \
  INSTANTIATE_TEST_SUITE_P(Stores, Suite, ::testing::Values(ModelStoreKind::MEMORY, ModelStoreKind::DATABASE), \
                           model_store_test_name)

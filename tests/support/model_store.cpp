/*
 * Gives tests one model store that runs over either an in-memory delegate or a real database in a
 * scratch directory, chosen by ModelStoreKind. Backend owns the chosen store and keeps
 * backend_delegate, a plain pointer to the delegate in use. The model calls are counted and passed
 * through that pointer, while the set-up helpers store, set_drive and set_remote_head go to the
 * backend directly and leave the counts alone. The database kind works inside one long read-write
 * transaction, which renew_transaction commits and replaces together with its delegate.
 */
#include "support/model_store.h"

#include <cstdlib>
#include <functional>

#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/db/migration.h"
#include "support/scratch_directory.h"

namespace {

// Reports success without touching the database, because a registry entry needs some function to
// run.
bool no_step(DriveDB*, GenericDB::Txn<DriveDB>, std::shared_ptr<spdlog::logger>&) { return true; }

// A new database is stamped with the registry's latest version; the test
// store needs no migration, only a version to stamp.
const MigrationRegistry& test_registry() {
  // Built once, on the first call, and shared by every test database of the process. Its single
  // entry makes v0.4.8 the latest version.
  static MigrationRegistry registry = [] {
    MigrationRegistry r;
    r.define("v0.4.7", "v0.4.8", "test store", no_step);
    return r;
  }();
  return registry;
}

}  // namespace

// The open database with its current transaction and the delegate built on it. The delegate
// belongs to exactly one transaction, so the two are always replaced as a pair.
struct model_store_internal::Backend::Database {
  ScratchDirectory directory;
  DriveDB db{};
  DriveDB::Txn txn{};
  std::unique_ptr<DriveDBDelegate> delegate;

  Database() {
    std::string path = directory.file("db");
    GenericDB::OpenResult result = DriveDB::open(OSPath{path.size(), path.data()},
                                                 DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db,
                                                 test_registry());
    if (result != GenericDB::SUCCESS) {
      ADD_FAILURE() << "test database not created: " << GenericDB::open_result_to_string(result);
      // A constructor has no result to return, and ADD_FAILURE alone would let the test run on
      // with a database that never opened.
      std::abort();
    }
    begin();
  }
  // Teardown runs in reverse order of set-up: delegate, transaction, database. The transaction is
  // aborted, so writes made since the last renew are not committed. Members are destroyed only
  // after this body, so the directory object still exists while the database closes.
  ~Database() {
    delegate.reset();
    DriveDB::txn_abort(&txn);
    GenericDB::close(&db);
  }

  void begin() {
    txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    delegate = std::make_unique<DriveDBDelegate>(txn);
  }
  // The delegate goes first, since it was built on the transaction about to end. A failed commit
  // is recorded as a test failure, and a new transaction is opened either way.
  void renew() {
    delegate.reset();
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
    begin();
  }
};

model_store_internal::Backend::Backend(ModelStoreKind kind) : store_kind(kind) {
  if (kind == ModelStoreKind::MEMORY) {
    memory_store = std::make_unique<MemoryModelDelegate>();
    backend_delegate = memory_store.get();
  } else {
    database_store = std::make_unique<Database>();
    // Borrowed from the Database, so it must be set again whenever renew replaces the delegate.
    backend_delegate = database_store->delegate.get();
  }
}

// Defaulted here, below the definition of Database, because destroying the owned database needs
// the complete type.
model_store_internal::Backend::~Backend() = default;

const char* model_store_kind_name(ModelStoreKind kind) {
  return kind == ModelStoreKind::MEMORY ? "Memory" : "Database";
}

// GoogleTest accepts only unique alphanumeric names for parameters, which "Memory" and "Database"
// are.
std::string model_store_test_name(const ::testing::TestParamInfo<ModelStoreKind>& info) {
  return model_store_kind_name(info.param);
}

TestModelStore::TestModelStore(ModelStoreKind kind) : Backend(kind) {}

TestModelStore::~TestModelStore() = default;

// Null for the memory kind, as is db_delegate.
DriveDB* TestModelStore::db() { return database_store ? &database_store->db : nullptr; }

DriveDBDelegate* TestModelStore::db_delegate() { return database_store ? database_store->delegate.get() : nullptr; }

// Does nothing for the memory kind. For the database kind, a pointer obtained earlier from
// db_delegate dangles afterwards and must be fetched again.
void TestModelStore::renew_transaction() {
  if (!database_store) return;
  database_store->renew();
  backend_delegate = database_store->delegate.get();
}

// Every operation is counted and forwarded to the current backend delegate
// (the database kind replaces its delegate on renew_transaction).
#define FORWARD(slot, call)         \
  do {                              \
    ++calls[MemoryModelDelegate::slot]; \
    return backend_delegate->call;  \
  } while (0)

// The count rises before the call is forwarded, so calls that answer null or false are counted
// too.
const INode* TestModelStore::inode(uint64_t ino) const { FORWARD(INODE, inode(ino)); }
const Object* TestModelStore::object(const ObjectIdV1& id) const { FORWARD(OBJECT, object(id)); }
ConstArray<const ObjectIdV1*> TestModelStore::object_refs(Allocator* allocator, const ObjectIdV1& id) const {
  FORWARD(OBJECT_REFS, object_refs(allocator, id));
}
ConstArray<const ObjectIdV1*> TestModelStore::blob_refs(Allocator* allocator, const BlobId& blob) const {
  FORWARD(BLOB_REFS, blob_refs(allocator, blob));
}
ConstArray<const ObjectIdV1*> TestModelStore::attr_refs(Allocator* allocator, const AttrRef& ref) const {
  FORWARD(ATTR_REFS, attr_refs(allocator, ref));
}
ConstArray<uint64_t> TestModelStore::ino_refs(Allocator* allocator, const ObjectIdV1& id) const {
  FORWARD(INO_REFS, ino_refs(allocator, id));
}
const PatchPacked* TestModelStore::local_patch(uint32_t drive) const { FORWARD(LOCAL_PATCH, local_patch(drive)); }
ObjectIdV1 TestModelStore::local_head(uint32_t drive) const { FORWARD(LOCAL_HEAD, local_head(drive)); }
ConstArray<ObjectIdV1> TestModelStore::all_heads(Allocator* allocator) const {
  FORWARD(ALL_HEADS, all_heads(allocator));
}
ConstArray<uint32_t> TestModelStore::all_drives(Allocator* allocator) const {
  FORWARD(ALL_DRIVES, all_drives(allocator));
}
uint64_t TestModelStore::root_ino(uint32_t drive) const { FORWARD(ROOT_INO, root_ino(drive)); }
bool TestModelStore::inode_is_readable(uint64_t ino) const { FORWARD(INODE_IS_READABLE, inode_is_readable(ino)); }
bool TestModelStore::next_ino(uint64_t* ino) { FORWARD(NEXT_INO, next_ino(ino)); }
bool TestModelStore::put_inode(const INode* record) { FORWARD(PUT_INODE, put_inode(record)); }
bool TestModelStore::put_object(const ObjectIdV1& id, const Object* record) {
  FORWARD(PUT_OBJECT, put_object(id, record));
}
bool TestModelStore::put_ino_ref(const ObjectIdV1& id, uint64_t ino) { FORWARD(PUT_INO_REF, put_ino_ref(id, ino)); }
bool TestModelStore::put_local_head(uint32_t drive, const ObjectIdV1& head, const PatchPacked* patch,
                                    uint64_t root) {
  FORWARD(PUT_LOCAL_HEAD, put_local_head(drive, head, patch, root));
}
bool TestModelStore::increment_blob_ref(const BlobId& blob, uint32_t count) {
  FORWARD(INCREMENT_BLOB_REF, increment_blob_ref(blob, count));
}
bool TestModelStore::decrement_blob_ref(const BlobId& blob, uint32_t count) {
  FORWARD(DECREMENT_BLOB_REF, decrement_blob_ref(blob, count));
}
bool TestModelStore::del_object(const ObjectIdV1& id, const Object* record) {
  FORWARD(DEL_OBJECT, del_object(id, record));
}
bool TestModelStore::del_ino_ref(const ObjectIdV1& id, uint64_t ino) { FORWARD(DEL_INO_REF, del_ino_ref(id, ino)); }

#undef FORWARD

// The id is the hash of the record, so storing equal content twice gives the same id. In the
// database kind a refused put is reported as a test failure and the id is still returned.
ObjectIdV1 TestModelStore::store(const Object* record) {
  if (memory_store) return memory_store->store(record);
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(record));
  EXPECT_TRUE(backend_delegate->put_object(id, record));
  return id;
}

namespace {

// Writes the drive's state through the builder, starting from the stored
// one when there is one.
void write_drive(DriveDB::Txn txn, uint32_t drive, const std::function<void(DriveStateBuilder&)>& set) {
  // Serves both the looked-up state and the new one, so it has to live until the insert is done.
  AllocatorFixed<4096> a;
  const DriveState* old = DriveDB::lookup_drive(txn, drive, &a);
  DriveStateBuilder builder(&a);
  builder.set_drive_number(drive);
  set(builder);
  // Must follow the setters, so that the old state fills only what they left open: set_drive and
  // then set_remote_head on drive 1 leaves both heads stored. A drive without a stored state gets
  // just its number and the fields set here.
  if (old) builder.copy_rest_from(old);
  EXPECT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
}

}  // namespace

// The database kind writes in the transaction its delegate uses, and the change is committed only
// by renew_transaction.
void TestModelStore::set_drive(uint32_t drive, const ObjectIdV1& head, uint64_t root) {
  if (memory_store) return memory_store->set_drive(drive, head, root);
  write_drive(database_store->txn, drive,
              [&](DriveStateBuilder& builder) { builder.set_local_head(head).set_root_ino(root); });
}

void TestModelStore::set_remote_head(uint32_t drive, const ObjectIdV1& head) {
  if (memory_store) return memory_store->set_remote_head(drive, head);
  write_drive(database_store->txn, drive, [&](DriveStateBuilder& builder) { builder.set_remote_head(head); });
}

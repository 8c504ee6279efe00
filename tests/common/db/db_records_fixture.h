// A fresh drive database with one open read-write transaction, plus raw
// row access that bypasses the typed records, for the record, delegate and
// blob relation tests.
#pragma once

#include <lmdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "abstract/types/object.h"
#include "common/db/drive_db.h"
#include "db_test_util.h"

namespace db_test {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes bytes_of(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return Bytes(p, p + sizeof(T));
}

struct RecordsDB {
  TempDir dir;
  DriveDB db{};
  DriveDB::Txn txn{};

  RecordsDB() {
    std::string path = dir.sub("db");
    if (DriveDB::open(view(path), CREATE_FLAGS, &db, dummy_registry()) != GenericDB::SUCCESS) std::abort();
    begin(DriveDB::Txn::READWRITE);
  }
  ~RecordsDB() {
    DriveDB::txn_abort(&txn);
    GenericDB::close(&db);
  }

  void begin(DriveDB::Txn::Type type) { txn = DriveDB::txn_begin(&db, type); }
  // Commits the open transaction and begins one of the given type.
  void renew(DriveDB::Txn::Type type = DriveDB::Txn::READWRITE) {
    if (!DriveDB::txn_commit(&txn)) std::abort();
    begin(type);
  }

  // The values stored under key, in the table's duplicate order.
  std::vector<Bytes> values(MDB_dbi dbi, const Bytes& key) const {
    std::vector<Bytes> out;
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn.txn, dbi, &cursor) != 0) return out;
    MDB_val k{key.size(), const_cast<uint8_t*>(key.data())}, v;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT_DUP)) {
      const auto* p = static_cast<const uint8_t*>(v.mv_data);
      out.emplace_back(p, p + v.mv_size);
    }
    mdb_cursor_close(cursor);
    return out;
  }
  // Every (key, value) row of the table.
  size_t row_count(MDB_dbi dbi) const {
    MDB_stat stat;
    return mdb_stat(txn.txn, dbi, &stat) == 0 ? stat.ms_entries : 0;
  }
  bool put_raw(MDB_dbi dbi, const Bytes& key, const Bytes& value) {
    MDB_val k{key.size(), const_cast<uint8_t*>(key.data())};
    MDB_val v{value.size(), const_cast<uint8_t*>(value.data())};
    DriveDB::note_write();
    return mdb_put(txn.txn, dbi, &k, &v, 0) == 0;
  }
  // Replaces the drive's record by one that fails its validator: a fixed
  // part whose size field claims more than is stored.
  bool put_malformed_drive(uint32_t drive) {
    Bytes malformed(DriveState::FIXED_SIZE, 0);
    const uint32_t header[2] = {3, 4096};
    std::memcpy(malformed.data(), header, sizeof header);
    return put_raw(db.dbi_drives, bytes_of(drive), malformed);
  }
  bool del_raw(MDB_dbi dbi, const Bytes& key) {
    MDB_val k{key.size(), const_cast<uint8_t*>(key.data())};
    DriveDB::note_write();
    return mdb_del(txn.txn, dbi, &k, nullptr) == 0;
  }
};

inline ObjectIdV1 test_id(uint8_t seed) {
  ObjectIdV1 id;
  std::memset(id.bytes, seed, sizeof id.bytes);
  return id;
}

// Distinct file objects, as stored: most small enough to share leaf pages
// (at any even offset), every tenth with an attribute that puts it on pages
// of its own.
struct StoredObjects {
  std::vector<ObjectIdV1> ids;
  std::vector<Bytes> records;

  // Makes count objects numbered from first and stores them in txn.
  bool add(DriveDB::Txn txn, int first, int count) {
    Allocator a;
    for (int i = first; i < first + count; ++i) {
      ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
      builder.set_time_created(i);
      std::string value(i % 10 == 0 ? 3000 : static_cast<size_t>(i % 13 + 1), 'v');
      ObjectBuilder::XAttrInput xattr{{6, "user.x"}, {value.size(), reinterpret_cast<const unsigned char*>(value.data())}};
      builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(1, &xattr));
      const Object* object = builder.finish();
      ids.push_back(ObjectIdV1::from_hash(Object::compute_hash(object)));
      const auto* bytes = reinterpret_cast<const uint8_t*>(object);
      records.emplace_back(bytes, bytes + Object::size_of(object));
      if (!DriveDB::insert_object(txn, ids.back(), object)) return false;
    }
    return true;
  }
};

// Whether a lookup's result is the record expected (null for none).
inline bool same_record(const Object* found, const Bytes* expected) {
  if (found == nullptr || expected == nullptr) return found == nullptr && expected == nullptr;
  return Object::size_of(found) == expected->size() && std::memcmp(found, expected->data(), expected->size()) == 0;
}

}  // namespace db_test

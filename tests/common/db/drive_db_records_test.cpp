#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "abstract/types/patch_packed.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_iterators.h"
#include "common/db/drive_state_builder.h"
#include "common/db/reference_row_batch.h"
#include "common/logging.h"
#include "db_records_fixture.h"
#include "support/log_capture.h"
#include "support/tree_fixture.h"

namespace {

using db_test::bytes_of;
using db_test::Bytes;
using db_test::RecordsDB;
using db_test::test_id;

ConstArray<unsigned char> ubytes(const std::string& s) {
  return {s.size(), reinterpret_cast<const unsigned char*>(s.data())};
}

ObjectIdV1 id_of_record(const Object* object) { return ObjectIdV1::from_hash(Object::compute_hash(object)); }

// The attribute-reference key as the stored format has it: id, length,
// then the value (up to 32 bytes) or its MD5, zero padded to 34 bytes.
Bytes attr_key(uint8_t id, uint8_t length, const Bytes& data) {
  Bytes key(34, 0);
  key[0] = id;
  key[1] = length;
  std::memcpy(key.data() + 2, data.data(), data.size());
  return key;
}

Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Objects of every kind with the reference rows they must produce.
struct ObjectSet {
  AllocatorFixed<8192> a;
  ObjectIdV1 child_a = test_id(0xA1), child_c = test_id(0xC3), root = test_id(0x70), parent = test_id(0x90);
  BlobId blob = fixture_blob("content");
  // 43 bytes: longer than 32, so the key holds its MD5 (published vector).
  std::string fingerprint = "The quick brown fox jumps over the lazy dog";
  std::string uuid = std::string("0123456789abcdef");
  const Object* tree;
  const Object* file;
  const Object* empty_file;
  const Object* commit;
  const Object* first_commit;

  ObjectSet() {
    ObjectBuilder t(&a, Object::TYPE_TREE_NODE, false);
    ObjectBuilder::EntryInput entries[] = {{str("a"), child_a}, {str("none"), OBJECT_NONE}, {str("c"), child_c}};
    t.set_directory_entries(Array<ObjectBuilder::EntryInput>(3, entries));
    tree = t.finish();

    ObjectBuilder f(&a, Object::TYPE_FILE_NODE, false);
    f.set_file_blob(blob);
    ObjectBuilder::XAttrInput xattrs[] = {{str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT), ubytes(fingerprint)},
                                          {str(Object::XATTR_DEV_VEMRAFS_UUID), ubytes(uuid)}};
    f.set_xattrs(Array<ObjectBuilder::XAttrInput>(2, xattrs));
    file = f.finish();

    ObjectBuilder e(&a, Object::TYPE_FILE_NODE, false);
    e.set_file_blob(BLOB_NONE);
    empty_file = e.finish();

    ObjectBuilder c(&a, Object::TYPE_COMMIT, false);
    c.set_commit_root(root);
    c.set_commit_parent(parent);
    commit = c.finish();

    ObjectBuilder c0(&a, Object::TYPE_COMMIT, false);
    c0.set_time_created(5);
    c0.set_commit_root(root);
    c0.set_commit_parent(OBJECT_NONE);
    first_commit = c0.finish();
  }
};

// Every reference row the set implies, as (table, key, referrer).
struct Row {
  MDB_dbi DriveDB::*table;
  Bytes key;
  ObjectIdV1 referrer;
};

std::vector<Row> expected_rows(const ObjectSet& s) {
  const Bytes md5 = hex_bytes("9e107d9d372bb6826bd81d3542a419d6");
  return {
      {&DriveDB::dbi_objrefs, bytes_of(s.child_a), id_of_record(s.tree)},
      {&DriveDB::dbi_objrefs, bytes_of(s.child_c), id_of_record(s.tree)},
      {&DriveDB::dbi_blobrefs, bytes_of(s.blob), id_of_record(s.file)},
      {&DriveDB::dbi_attrrefs, attr_key(1, 33, md5), id_of_record(s.file)},
      {&DriveDB::dbi_attrrefs, attr_key(2, 16, Bytes(s.uuid.begin(), s.uuid.end())), id_of_record(s.file)},
      {&DriveDB::dbi_objrefs, bytes_of(s.root), id_of_record(s.commit)},
      {&DriveDB::dbi_objrefs, bytes_of(s.parent), id_of_record(s.commit)},
      {&DriveDB::dbi_objrefs, bytes_of(s.root), id_of_record(s.first_commit)},
  };
}

size_t total_reference_rows(const RecordsDB& db) {
  return db.row_count(db.db.dbi_objrefs) + db.row_count(db.db.dbi_blobrefs) + db.row_count(db.db.dbi_attrrefs);
}

TEST(DriveDBObjects, InsertAddsExactlyTheImpliedReferenceRowsOnce) {
  RecordsDB db;
  ObjectSet s;
  const Object* all[] = {s.tree, s.file, s.empty_file, s.commit, s.first_commit};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first insert" : "second insert");
    for (const Object* object : all) EXPECT_TRUE(DriveDB::insert_object(db.txn, id_of_record(object), object));
    const std::vector<Row> rows = expected_rows(s);
    for (const Row& row : rows) {
      std::vector<Bytes> values = db.values(db.db.*row.table, row.key);
      bool found = false;
      for (const Bytes& value : values) found |= value == bytes_of(row.referrer);
      EXPECT_TRUE(found) << "row missing";
    }
    // Nothing else: no rows under OBJECT_NONE or BLOB_NONE, no duplicates.
    EXPECT_EQ(total_reference_rows(db), rows.size());
    EXPECT_EQ(db.row_count(db.db.dbi_objects), 5u);
  }
}

// Deferred rows reach the tables only when the batch is written, and then
// exactly the rows insert_object writes; writing them again (or the same
// object twice in one batch) adds nothing.
TEST(DriveDBObjects, DeferredRowsAreTheImpliedRowsOnceWritten) {
  RecordsDB db;
  ObjectSet s;
  const Object* all[] = {s.tree, s.file, s.empty_file, s.commit, s.first_commit, s.tree};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first batch" : "second batch");
    ReferenceRowBatch batch;
    for (const Object* object : all) {
      EXPECT_TRUE(insert_object_deferring_rows(db.txn, id_of_record(object), object, &batch));
    }
    EXPECT_EQ(db.row_count(db.db.dbi_objects), 5u);
    if (round == 0) {
      EXPECT_EQ(total_reference_rows(db), 0u);
    }
    EXPECT_TRUE(insert_reference_rows(db.txn, &batch));
    EXPECT_TRUE(batch.empty());
    const std::vector<Row> rows = expected_rows(s);
    for (const Row& row : rows) {
      std::vector<Bytes> values = db.values(db.db.*row.table, row.key);
      bool found = false;
      for (const Bytes& value : values) found |= value == bytes_of(row.referrer);
      EXPECT_TRUE(found) << "row missing";
    }
    EXPECT_EQ(total_reference_rows(db), rows.size());
  }
}

// Every (key, value) pair of a table in stored order.
std::vector<std::pair<Bytes, Bytes>> table_rows(const RecordsDB& db, MDB_dbi dbi) {
  std::vector<std::pair<Bytes, Bytes>> out;
  MDB_cursor* cursor = nullptr;
  if (mdb_cursor_open(db.txn.txn, dbi, &cursor) != 0) return out;
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    const auto* key = static_cast<const uint8_t*>(k.mv_data);
    const auto* value = static_cast<const uint8_t*>(v.mv_data);
    out.emplace_back(Bytes(key, key + k.mv_size), Bytes(value, value + v.mv_size));
  }
  mdb_cursor_close(cursor);
  return out;
}

// Many trees sharing children, over tables that already hold rows of the
// same keys: the sorted pass spans many leaf pages, splits them and adds
// duplicates to existing keys. The row-by-row insert of the same objects
// into a second database is the oracle.
TEST(DriveDBObjects, DeferredRowsMatchRowByRowInsertOnLargeTables) {
  RecordsDB by_row;
  RecordsDB deferred;
  constexpr int TREES = 600;
  constexpr int ENTRIES = 40;
  constexpr int CHILDREN = 5000;
  auto child = [](int n) {
    ObjectIdV1 id = test_id(uint8_t(n));
    uint32_t mixed = uint32_t(n) * 2654435761u;
    std::memcpy(id.bytes, &mixed, sizeof mixed);
    return id;
  };
  std::vector<std::vector<uint8_t>> records;
  for (int t = 0; t < TREES; ++t) {
    Allocator a;
    std::vector<std::string> names;
    std::vector<ObjectBuilder::EntryInput> entries;
    names.reserve(ENTRIES);
    for (int e = 0; e < ENTRIES; ++e) {
      names.push_back("entry-" + std::to_string(e));
      entries.push_back({str(names.back()), child((t * 7 + e * 131) % CHILDREN)});
    }
    ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(t);
    builder.set_directory_entries({entries.size(), entries.data()});
    const Object* tree = builder.finish();
    const auto* bytes = reinterpret_cast<const uint8_t*>(tree);
    records.emplace_back(bytes, bytes + Object::size_of(tree));
  }
  // The first half is stored before, row by row, in both databases.
  const size_t half = records.size() / 2;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto* object = reinterpret_cast<const Object*>(records[i].data());
    ASSERT_TRUE(DriveDB::insert_object(by_row.txn, id_of_record(object), object));
    if (i < half) {
      ASSERT_TRUE(DriveDB::insert_object(deferred.txn, id_of_record(object), object));
    }
  }
  ReferenceRowBatch batch;
  for (size_t i = half; i < records.size(); ++i) {
    const auto* object = reinterpret_cast<const Object*>(records[i].data());
    ASSERT_TRUE(insert_object_deferring_rows(deferred.txn, id_of_record(object), object, &batch));
  }
  ASSERT_TRUE(insert_reference_rows(deferred.txn, &batch));
  by_row.renew();
  deferred.renew();
  for (MDB_dbi DriveDB::*table : {&DriveDB::dbi_objects, &DriveDB::dbi_objrefs}) {
    std::vector<std::pair<Bytes, Bytes>> expected = table_rows(by_row, by_row.db.*table);
    EXPECT_EQ(table_rows(deferred, deferred.db.*table), expected);
    EXPECT_GE(expected.size(), size_t(TREES));
  }
}

// The order the batch writes its rows in is the plain comparison order
// (table, key bytes, value bytes) whatever the keys look like: random ids
// in large and small batches, keys that share their first bytes (so that
// buckets by leading bits are crowded), keys equal up to their last byte,
// one key with many values, and exact repeats. The oracle is std::sort
// over the rows' bytes.
TEST(ReferenceRowOrder, IsTheComparisonOrderForEveryKeyShape) {
  using Table = ReferenceRowBatch::Table;
  std::mt19937_64 random(0x5eed);
  auto random_bytes = [&](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(random());
  };
  struct Shape {
    const char* name;
    size_t rows;
    // Shared leading bytes of every key (0: keys wholly random).
    size_t shared_prefix;
    // How many distinct keys and values the rows draw from (0: no limit).
    size_t distinct_keys;
    size_t distinct_values;
  };
  const Shape shapes[] = {
      {"a few random rows", 40, 0, 0, 0},
      {"many random rows", 20000, 0, 0, 0},
      {"keys sharing 2 bytes", 3000, 2, 0, 0},
      {"keys sharing 8 bytes", 3000, 8, 0, 0},
      {"keys differing in the last byte only", 3000, 39, 0, 0},
      {"few keys, many values each", 5000, 0, 7, 0},
      {"exact repeats", 5000, 0, 50, 3},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<std::array<uint8_t, ReferenceRowBatch::MAX_KEY_SIZE>> keys;
    std::vector<ObjectIdV1> values;
    uint8_t shared[ReferenceRowBatch::MAX_KEY_SIZE];
    random_bytes(shared, sizeof shared);
    auto make_key = [&] {
      std::array<uint8_t, ReferenceRowBatch::MAX_KEY_SIZE> key{};
      random_bytes(key.data(), key.size());
      std::memcpy(key.data(), shared, shape.shared_prefix);
      return key;
    };
    auto make_value = [&] {
      ObjectIdV1 value;
      random_bytes(value.bytes, sizeof value.bytes);
      return value;
    };
    for (size_t i = 0; i < shape.distinct_keys; ++i) keys.push_back(make_key());
    for (size_t i = 0; i < shape.distinct_values; ++i) values.push_back(make_value());
    ReferenceRowBatch batch;
    for (size_t i = 0; i < shape.rows; ++i) {
      // Most rows go to the object table, as in a real batch; each table
      // has its own key size.
      const uint64_t pick = random() % 10;
      const Table table = pick < 6 ? ReferenceRowBatch::OBJREFS
                          : pick < 8 ? ReferenceRowBatch::BLOBREFS
                                     : ReferenceRowBatch::ATTRREFS;
      const size_t key_size = table == ReferenceRowBatch::OBJREFS    ? sizeof(ObjectIdV1)
                              : table == ReferenceRowBatch::BLOBREFS ? sizeof(BlobId)
                                                                     : 34;
      const auto key = keys.empty() ? make_key() : keys[random() % keys.size()];
      const ObjectIdV1 value = values.empty() ? make_value() : values[random() % values.size()];
      batch.add(table, key.data(), key_size, value);
    }
    using Row = ReferenceRowBatch::Row;
    auto bytes_of_row = [](const Row& row) {
      Bytes out{uint8_t(row.table)};
      out.insert(out.end(), row.key, row.key + row.key_size);
      out.resize(1 + ReferenceRowBatch::MAX_KEY_SIZE, 0);
      out.insert(out.end(), row.value.bytes, row.value.bytes + sizeof row.value.bytes);
      return out;
    };
    std::vector<Bytes> expected;
    for (const Row& row : batch.rows) expected.push_back(bytes_of_row(row));
    std::sort(expected.begin(), expected.end());

    std::vector<uint32_t> order;
    reference_row_order(batch, &order);
    ASSERT_EQ(order.size(), batch.rows.size());
    std::vector<bool> seen(order.size(), false);
    std::vector<Bytes> actual;
    for (uint32_t index : order) {
      ASSERT_LT(index, batch.rows.size());
      EXPECT_FALSE(seen[index]) << "row " << index << " listed twice";
      seen[index] = true;
      actual.push_back(bytes_of_row(batch.rows[index]));
    }
    EXPECT_TRUE(actual == expected) << "rows out of order";
  }
}

TEST(DriveDBObjects, RemoveDeletesItsRowsEvenWhenTheObjectIsAbsent) {
  RecordsDB db;
  ObjectSet s;
  const Object* all[] = {s.tree, s.file, s.commit, s.first_commit};
  for (const Object* object : all) ASSERT_TRUE(DriveDB::insert_object(db.txn, id_of_record(object), object));

  // The commit shares its root with first_commit: only its own pair goes.
  EXPECT_TRUE(DriveDB::remove_object(db.txn, id_of_record(s.commit), s.commit));
  EXPECT_EQ(db.values(db.db.dbi_objrefs, bytes_of(s.root)), std::vector<Bytes>{bytes_of(id_of_record(s.first_commit))});
  EXPECT_TRUE(db.values(db.db.dbi_objrefs, bytes_of(s.parent)).empty());

  // The file's record is gone already; its rows are still cleaned.
  ASSERT_TRUE(db.del_raw(db.db.dbi_objects, bytes_of(id_of_record(s.file))));
  EXPECT_FALSE(DriveDB::remove_object(db.txn, id_of_record(s.file), s.file));
  EXPECT_TRUE(db.values(db.db.dbi_blobrefs, bytes_of(s.blob)).empty());
  EXPECT_EQ(db.row_count(db.db.dbi_attrrefs), 0u);

  EXPECT_TRUE(DriveDB::remove_object(db.txn, id_of_record(s.tree), s.tree));
  EXPECT_TRUE(DriveDB::remove_object(db.txn, id_of_record(s.first_commit), s.first_commit));
  EXPECT_EQ(total_reference_rows(db), 0u);
  EXPECT_EQ(db.row_count(db.db.dbi_objects), 0u);
}

TEST(DriveDBObjects, LookupChecksSizeAndVersion) {
  RecordsDB db;
  ObjectSet s;
  AllocatorFixed<1024> copies;
  const ObjectIdV1 id = id_of_record(s.file);
  ASSERT_TRUE(DriveDB::insert_object(db.txn, id, s.file));
  const Object* found = DriveDB::lookup_object(db.txn, id, &copies);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::memcmp(found, s.file, Object::size_of(s.file)), 0);

  // The same bytes with version 2 in the header.
  Bytes v2(reinterpret_cast<const uint8_t*>(s.file), reinterpret_cast<const uint8_t*>(s.file) + Object::size_of(s.file));
  v2[0] = (v2[0] & 0xF0) | 2;
  ASSERT_TRUE(db.put_raw(db.db.dbi_objects, bytes_of(id), v2));
  LogCapture log(spdlog::get("db"));
  EXPECT_EQ(DriveDB::lookup_object(db.txn, id, &copies), nullptr);
  AllocatorFixed<128> a;
  std::string short_id = std::string(to_string_view(ObjectIdV1::to_string_short(&a, id)));
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"object " + short_id + " has unsupported version V2"});

  // A stored length that differs from the header's size reads as missing.
  v2[0] = (v2[0] & 0xF0) | 1;
  v2.push_back(0);
  ASSERT_TRUE(db.put_raw(db.db.dbi_objects, bytes_of(id), v2));
  EXPECT_EQ(DriveDB::lookup_object(db.txn, id, &copies), nullptr);

  ObjectIdV1 remapped = test_id(0x33);
  EXPECT_FALSE(DriveDB::lookup_object_remapping(db.txn, id, &remapped));
  EXPECT_TRUE(ObjectIdV1::equal(remapped, test_id(0x33)));
}

// The cursor form of the lookup finds what the plain one finds, for ids
// read in order and out of it, ids that are not stored (also ones falling
// between two neighbours of the cursor's page) and ids equal only in their
// identity bytes; also in a read-write transaction whose later puts split
// the pages the cursor stood on. It checks size and version alike.
TEST(DriveDBObjects, CursorLookupMatchesPlainLookupAcrossPuts) {
  RecordsDB db;
  db_test::StoredObjects stored;
  ASSERT_TRUE(stored.add(db.txn, 0, 300));
  DriveDB::ObjectCursor cursor;
  ASSERT_EQ(mdb_cursor_open(db.txn.txn, db.db.dbi_objects, &cursor.cursor), 0);
  Allocator copies;

  auto check = [&](const ObjectIdV1& id, const Bytes* expected, const char* step) {
    const Object* plain = DriveDB::lookup_object(db.txn, id, &copies);
    const Object* by_cursor = DriveDB::lookup_object(db.txn, &cursor, id, &copies);
    EXPECT_TRUE(db_test::same_record(plain, expected)) << step;
    EXPECT_TRUE(db_test::same_record(by_cursor, expected)) << step;
  };
  auto check_all = [&](const char* step) {
    std::vector<size_t> order(stored.ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return ObjectIdV1::cmp(stored.ids[x], stored.ids[y]) < 0;
    });
    for (size_t i : order) {
      check(stored.ids[i], &stored.records[i], step);
      // Just above the stored id: absent, between two stored neighbours.
      ObjectIdV1 above = stored.ids[i];
      above.bytes[ObjectIdV1::IDENTITY_SIZE - 1] ^= 1;
      bool taken = std::any_of(stored.ids.begin(), stored.ids.end(),
                               [&](const ObjectIdV1& id) { return ObjectIdV1::equal(id, above); });
      if (!taken) check(above, nullptr, step);
      // The bytes after the identity do not matter.
      ObjectIdV1 tail = stored.ids[i];
      tail.bytes[ObjectIdV1::SIZE - 1] ^= 0xff;
      check(tail, &stored.records[i], step);
    }
    std::reverse(order.begin(), order.end());
    for (size_t i : order) check(stored.ids[i], &stored.records[i], step);
    std::minstd_rand random(7);
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) check(stored.ids[i], &stored.records[i], step);
    check(test_id(0x00), nullptr, step);
    check(test_id(0xff), nullptr, step);
  };

  check_all("before the puts");
  // Ten times as many objects again: the pages the cursor stands on split.
  ASSERT_TRUE(stored.add(db.txn, 300, 3000));
  check_all("after the puts");

  // The same refusals as the plain lookup: another version, another length.
  const ObjectIdV1 id = stored.ids[5];
  Bytes v2 = stored.records[5];
  v2[0] = (v2[0] & 0xF0) | 2;
  ASSERT_TRUE(db.put_raw(db.db.dbi_objects, bytes_of(id), v2));
  LogCapture log(spdlog::get("db"));
  EXPECT_EQ(DriveDB::lookup_object(db.txn, &cursor, id, &copies), nullptr);
  EXPECT_EQ(log.messages(spdlog::level::err).size(), 1u);
  Bytes longer = stored.records[5];
  longer.push_back(0);
  ASSERT_TRUE(db.put_raw(db.db.dbi_objects, bytes_of(id), longer));
  EXPECT_EQ(DriveDB::lookup_object(db.txn, &cursor, id, &copies), nullptr);
  mdb_cursor_close(cursor.cursor);

  // In a read-only transaction the records point into the map and stay
  // whole after every later lookup.
  db.renew(DriveDB::Txn::READONLY);
  cursor = {};
  ASSERT_EQ(mdb_cursor_open(db.txn.txn, db.db.dbi_objects, &cursor.cursor), 0);
  std::vector<const Object*> read;
  for (const ObjectIdV1& stored_id : stored.ids) read.push_back(DriveDB::lookup_object(db.txn, &cursor, stored_id, &copies));
  for (size_t i = 0; i < read.size(); ++i) {
    if (i == 5) continue;
    EXPECT_TRUE(db_test::same_record(read[i], &stored.records[i])) << i;
  }
  mdb_cursor_close(cursor.cursor);
}

// ---- Committed blobs ----

int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

struct FakeClock {
  FakeClock() { DriveDB::system_time_ms = fake_clock; }
  ~FakeClock() { DriveDB::system_time_ms = DriveDB::system_time_ms_default; }
};

BlobCommitted committed(int64_t time_created, const BlobId& blob) {
  BlobCommitted record;
  BlobCommitted::build(&record, BlobCommitted::ORIGIN_FINISH_BLOB, time_created, blob);
  return record;
}

BlobCommitted stored(RecordsDB& db, const BlobId& blob) {
  AllocatorFixed<256> a;
  const BlobCommitted* record = DriveDB::lookup_blob_committed(db.txn, blob, &a);
  EXPECT_NE(record, nullptr);
  return record ? *record : BlobCommitted{};
}

TEST(DriveDBBlobs, CommittedRecordKeepsTheFirstInsert) {
  RecordsDB db;
  const BlobId blob = fixture_blob("blob");
  BlobCommitted first = committed(111, blob);
  BlobCommitted second = committed(222, blob);
  EXPECT_TRUE(DriveDB::insert_blob_committed(db.txn, blob, &first));
  EXPECT_TRUE(DriveDB::insert_blob_committed(db.txn, blob, &second));
  EXPECT_EQ(stored(db, blob).time_created, 111);
}

TEST(DriveDBBlobs, ReferenceCountsClampAtZeroAndStampTheTimeOnce) {
  RecordsDB db;
  FakeClock clock;
  const BlobId blob = fixture_blob("counted");
  BlobCommitted record = committed(1, blob);
  ASSERT_TRUE(DriveDB::insert_blob_committed(db.txn, blob, &record));

  struct Step {
    const char* name;
    bool increment;
    uint32_t n;
    int64_t now;
    uint32_t count;
    int64_t time_unreferenced;
  } steps[] = {
      {"up to 2", true, 2, 100, 2, 0},
      {"down by 5 clamps and stamps", false, 5, 200, 0, 200},
      {"down at zero keeps the time", false, 1, 300, 0, 200},
      {"up keeps the time", true, 1, 400, 1, 200},
      {"down to exactly zero stamps again", false, 1, 500, 0, 500},
      {"down by zero at zero changes nothing", false, 0, 600, 0, 500},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    fake_now = step.now;
    EXPECT_TRUE(step.increment ? DriveDB::inc_blob_committed_ref_count(db.txn, blob, step.n)
                               : DriveDB::dec_blob_committed_ref_count(db.txn, blob, step.n));
    BlobCommitted now = stored(db, blob);
    EXPECT_EQ(now.reference_count, step.count);
    EXPECT_EQ(now.time_unreferenced, step.time_unreferenced);
    EXPECT_EQ(now.time_created, 1);
  }

  const BlobId absent = fixture_blob("absent");
  EXPECT_TRUE(DriveDB::dec_blob_committed_ref_count(db.txn, absent, 1));
  EXPECT_FALSE(DriveDB::inc_blob_committed_ref_count(db.txn, absent, 1));
  AllocatorFixed<256> a;
  EXPECT_EQ(DriveDB::lookup_blob_committed(db.txn, absent, &a), nullptr);
}

TEST(DriveDBBlobs, IteratorWalksDraftsAndCommittedRecords) {
  RecordsDB db;
  AllocatorFixed<512> a;
  DriveDB::BlobIterator empty = DriveDB::iterate_blobs(db.txn, &a);
  EXPECT_EQ(empty.next(), DriveDB::BlobIterator::END);
  EXPECT_EQ(empty.next(), DriveDB::BlobIterator::FAILED);

  const BlobId blob = fixture_blob("x");
  BlobCommitted record = committed(9, blob);
  ASSERT_TRUE(DriveDB::insert_blob_committed(db.txn, blob, &record));
  DriveDB::BlobIterator it = DriveDB::iterate_blobs(db.txn, &a);
  ASSERT_EQ(it.next(), DriveDB::BlobIterator::POSITIONED);
  EXPECT_TRUE(it.is_committed());
  EXPECT_EQ(it.as_blob_draft(), nullptr);
  ASSERT_NE(it.as_blob_committed(), nullptr);
  EXPECT_EQ(it.as_blob_committed()->time_created, 9);
  EXPECT_EQ(it.next(), DriveDB::BlobIterator::END);

  EXPECT_TRUE(DriveDB::remove_blob(db.txn, blob));
  EXPECT_FALSE(DriveDB::remove_blob(db.txn, blob));
}

// The drafts, in the bytewise key order: class byte, then the counter's
// bytes least significant first, then the machine id. Committed records
// (including the unhashed class 254, just below) are never visited.
TEST(DriveDBBlobs, DraftsIteratorListsOnlyTheDraftsInKeyOrder) {
  RecordsDB db;
  {
    DriveDBBlobsIterator empty;
    ASSERT_TRUE(empty.open(db.txn));
    BlobId id;
    EXPECT_FALSE(empty.next_id(&id));
  }
  Hash machine_a{}, machine_b{};
  machine_a.bytes[0] = 0x0A;
  machine_b.bytes[0] = 0x0B;
  for (const BlobId& blob : {fixture_blob("main"), BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, 7, machine_b),
                             BlobId::create(1, 1, HASH_NONE)}) {
    BlobCommitted record = committed(1, blob);
    ASSERT_TRUE(DriveDB::insert_blob_committed(db.txn, blob, &record));
  }
  {
    DriveDBBlobsIterator committed_only;
    ASSERT_TRUE(committed_only.open(db.txn));
    BlobId id;
    EXPECT_FALSE(committed_only.next_id(&id)) << "a committed record was listed";
  }

  // Counters 0x100 and 2: 0x100 has the smaller low byte, so it comes
  // first although it is the larger number.
  const BlobId drafts[] = {BlobId::create(machine_b, 2), BlobId::create(machine_a, 0x100),
                           BlobId::create(machine_a, 2), BlobId::create(machine_b, 0x100),
                           BlobId::create(machine_a, 0)};
  for (size_t i = 0; i < std::size(drafts); i++) {
    AllocatorFixed<256> a;
    BlobDraftBuilder builder(&a, false, {});
    builder.set_file_size(1000 + i);
    ASSERT_TRUE(DriveDB::insert_blob_draft(db.txn, drafts[i], builder.finish()));
  }
  std::vector<std::pair<BlobId, uint64_t>> expected;
  for (size_t i = 0; i < std::size(drafts); i++) expected.emplace_back(drafts[i], 1000 + i);
  std::sort(expected.begin(), expected.end(),
            [](const auto& x, const auto& y) { return BlobId::cmp(x.first, y.first) < 0; });
  ASSERT_EQ(BlobId::get_draft_blob_id(expected[0].first), 0u);
  ASSERT_EQ(BlobId::get_draft_blob_id(expected[1].first), 0x100u);

  // Read-write (values always copied) and read-only.
  for (DriveDB::Txn::Type type : {DriveDB::Txn::READWRITE, DriveDB::Txn::READONLY}) {
    SCOPED_TRACE(type == DriveDB::Txn::READONLY ? "read-only" : "read-write");
    db.renew(type);
    Allocator copies;
    DriveDBBlobsIterator records;
    ASSERT_TRUE(records.open(db.txn, &copies));
    std::vector<std::pair<BlobId, uint64_t>> seen;
    BlobId id;
    const BlobDraft* draft = nullptr;
    while (records.next(&id, &draft)) seen.emplace_back(id, draft->file_size);
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); i++) {
      EXPECT_TRUE(BlobId::equal(seen[i].first, expected[i].first)) << "at " << i;
      EXPECT_EQ(seen[i].second, expected[i].second) << "at " << i;
    }
    // Ids only, and again after reopening.
    for (int round = 0; round < 2; round++) {
      DriveDBBlobsIterator ids;
      ASSERT_TRUE(ids.open(db.txn));
      size_t n = 0;
      while (ids.next_id(&id)) {
        ASSERT_LT(n, expected.size());
        EXPECT_TRUE(BlobId::equal(id, expected[n].first)) << "at " << n;
        n++;
      }
      EXPECT_EQ(n, expected.size());
      ids.done();
      EXPECT_FALSE(ids.next_id(&id));
    }
  }
  db.renew(DriveDB::Txn::READWRITE);
}

// ---- Drives ----

// A fake packed patch: only its first word (size and format bit) is read.
Bytes fake_patch(bool other_format) {
  Bytes patch(24, 0);
  uint32_t word = 24 | (other_format ? PatchPacked::OTHER_FORMAT_BIT : 0);
  std::memcpy(patch.data(), &word, sizeof word);
  return patch;
}

void insert_drive(RecordsDB& db, uint32_t drive, const ObjectIdV1& head, const Bytes* patch = nullptr) {
  AllocatorFixed<1024> a;
  DriveStateBuilder builder(&a);
  builder.set_drive_number(drive).set_local_head(head).set_remote_head(test_id(0xEE));
  if (patch) builder.set_local_patch(reinterpret_cast<const PatchPacked*>(patch->data()));
  ASSERT_TRUE(DriveDB::insert_drive(db.txn, builder.finish()));
}

TEST(DriveDBDrives, UnsupportedPatchReadsAsMissingWithALogLine) {
  RecordsDB db;
  Bytes good = fake_patch(false), other = fake_patch(true);
  insert_drive(db, 1, test_id(1), &good);
  insert_drive(db, 7, test_id(7), &other);
  AllocatorFixed<1024> a;
  LogCapture log(spdlog::get("db"));
  EXPECT_NE(DriveDB::lookup_drive(db.txn, 1, &a), nullptr);
  EXPECT_EQ(DriveDB::lookup_drive(db.txn, 7, &a), nullptr);
  EXPECT_EQ(DriveDB::lookup_drive(db.txn, 8, &a), nullptr);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"drive 7 has unsupported patch"});

  EXPECT_TRUE(DriveDB::remove_drive(db.txn, 1));
  EXPECT_FALSE(DriveDB::remove_drive(db.txn, 1));
}

// One bad row must not hide the others: their heads and pending changes
// decide what the cleanup may delete.
TEST(DriveDBDrives, AllDrivesSkipsAMalformedRecord) {
  RecordsDB db;
  Bytes other = fake_patch(true);
  insert_drive(db, 1, test_id(1));
  insert_drive(db, 7, test_id(7), &other);
  insert_drive(db, 3, test_id(3));
  ASSERT_TRUE(db.put_malformed_drive(2));

  AllocatorFixed<4096> a;
  ConstArray<const DriveState*> drives;
  LogCapture critical;
  LogCapture db_log(spdlog::get("db"));
  ASSERT_TRUE(DriveDB::lookup_all_drives(db.txn, &a, &drives));
  std::vector<uint32_t> numbers;
  for (const DriveState* state : drives) numbers.push_back(state->drive_number);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 3, 7}));
  EXPECT_EQ(critical.messages(spdlog::level::critical),
            std::vector<std::string>{"Encountered malformed drive in database"});
  EXPECT_EQ(db_log.messages(spdlog::level::err), std::vector<std::string>{"drive 7 has unsupported patch"});

  // The strict form stops at the bad row and names it.
  uint32_t malformed = 0;
  EXPECT_FALSE(DriveDB::lookup_all_drives_strict(db.txn, &a, &drives, &malformed));
  EXPECT_EQ(malformed, 2u);
  ASSERT_TRUE(db.del_raw(db.db.dbi_drives, bytes_of(uint32_t{2})));
  ASSERT_TRUE(DriveDB::lookup_all_drives_strict(db.txn, &a, &drives, &malformed));
  EXPECT_EQ(malformed, 0u);
  EXPECT_EQ(drives.size, 3u);
}

TEST(DriveDBPins, AddLookupRemove) {
  RecordsDB db;
  AllocatorFixed<64> a;
  EXPECT_EQ(DriveDB::lookup_pin(db.txn, 5, &a), nullptr);
  EXPECT_TRUE(DriveDB::add_pin(db.txn, 5));
  const Pin* pin = DriveDB::lookup_pin(db.txn, 5, &a);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->value, Pin::PINNED);
  EXPECT_TRUE(DriveDB::remove_pin(db.txn, 5));
  EXPECT_FALSE(DriveDB::remove_pin(db.txn, 5));
}

// Every pin in ascending ino order; rows that are no pin (ino 0, a key of
// another width) are passed over rather than ending the list.
TEST(DriveDBPins, GetAllPinsAscendingPassingOverRowsThatAreNoPin) {
  RecordsDB db;
  AllocatorFixed<256> a;
  DynamicArray<uint64_t> pins(&a);
  EXPECT_EQ(DriveDB::get_all_pins(db.txn, &pins), DriveDB::PinsRead::COMPLETE);
  EXPECT_TRUE(pins.empty());

  for (uint64_t ino : {300u, 5u, 256u, 1u}) ASSERT_TRUE(DriveDB::add_pin(db.txn, ino));
  ASSERT_TRUE(DriveDB::add_pin(db.txn, 0));
  ASSERT_TRUE(db.put_raw(db.db.dbi_pins, bytes_of(uint32_t{7}), bytes_of(Pin{Pin::PINNED})));
  EXPECT_EQ(DriveDB::get_all_pins(db.txn, &pins), DriveDB::PinsRead::COMPLETE);
  EXPECT_EQ(std::vector<uint64_t>(pins.begin(), pins.end()), (std::vector<uint64_t>{1, 5, 256, 300}));
}

}  // namespace

namespace {

// The whole-table walks hand out every record in key order and refuse a
// table with a record that fails its validator.
TEST(DriveDBIterators, AllListsValidRecordsAndRefusesMalformedOnes) {
  RecordsDB db;
  AllocatorFixed<8192> a;
  for (uint64_t ino : {9ull, 2ull, 300ull}) {
    INodeBuilder builder(&a);
    builder.set_inos(ino, 1, str("n"));
    ASSERT_TRUE(DriveDB::insert_inode(db.txn, builder.finish()));
  }
  DriveDBIterator<DriveDBINodesIterator, uint64_t, INode> inodes;
  ConstArray<const INode*> all;
  ASSERT_TRUE(inodes.all(db.txn, &a, &all));
  std::vector<uint64_t> numbers;
  for (const INode* inode : all) numbers.push_back(inode->ino);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{2, 9, 300}));

  ObjectSet s;
  ASSERT_TRUE(DriveDB::insert_object(db.txn, id_of_record(s.tree), s.tree));
  Bytes truncated(reinterpret_cast<const uint8_t*>(s.file), reinterpret_cast<const uint8_t*>(s.file) + 20);
  ASSERT_TRUE(db.put_raw(db.db.dbi_objects, bytes_of(test_id(0x01)), truncated));
  DriveDBIterator<DriveDBObjectsIterator, ObjectIdV1, Object> objects;
  ConstArray<const Object*> untouched{7, nullptr};
  LogCapture log;
  EXPECT_FALSE(objects.all(db.txn, &a, &untouched));
  EXPECT_EQ(untouched.size, 7u);
  EXPECT_EQ(log.messages(spdlog::level::critical), std::vector<std::string>{"Encountered malformed object in database"});
}

}  // namespace

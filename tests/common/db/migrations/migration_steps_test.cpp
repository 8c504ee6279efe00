// The schema steps run on databases built in the old layouts: each fixture
// creates a database, writes old-layout rows raw, sets the stored version
// back and closes; the test then reopens it with OPEN_MIGRATE.
#include "common/db/migrations/migration_steps.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abstract/types/patch_packed.h"
#include "abstract/types/record_header.h"
#include "common/db/drive_db.h"
#include "common/db/migration.h"
#include "common/db/migrations/migration_support.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"
#include "../db_records_fixture.h"

namespace {

using db_test::bytes_of;
using db_test::Bytes;
using db_test::LogCapture;
using db_test::TempDir;
using db_test::view;

// Later than OLD_TIME, so a time kept from an old record cannot be mistaken for one taken from the
// clock during migration.
constexpr int64_t MIGRATION_STEPS_NOW = 1'700'000'123'456;
constexpr int64_t OLD_TIME = 1'600'000'000'000;

int64_t fixed_now() { return MIGRATION_STEPS_NOW; }

// Replaces the database clock for one test.
struct MigrationStepsFixedClock {
  // Initialized before the constructor body runs, so it holds the earlier clock, and the
  // destructor can put that back even when an ASSERT leaves the test early.
  int64_t (*saved)() = DriveDB::system_time_ms;
  MigrationStepsFixedClock() { DriveDB::system_time_ms = fixed_now; }
  ~MigrationStepsFixedClock() { DriveDB::system_time_ms = saved; }
};

// A registry holding only the program's own steps from the given versions.
MigrationRegistry steps_from(std::initializer_list<Version> froms) {
  MigrationRegistry registry;
  for (const Version& from : froms) {
    // The entries are taken from the real registry without going through define. The latest
    // version becomes the target of the last step: steps_from({{0, 4, 1}}) ends at v0.4.2, so a
    // database stored at v0.4.1 takes exactly one step.
    const MigrationEntry& entry = Migration::registry().migrations.at(from);
    registry.migrations.emplace(from, entry);
  }
  return registry;
}

// A registry whose latest version is v, so that a database stored at v
// opens without migrating.
MigrationRegistry ending_at(Version v) {
  MigrationRegistry registry;
  // The step function is null and must not be called. That holds as long as the database is stored
  // at exactly v, which is then the latest version and leaves nothing to run.
  registry.migrations.emplace(Version{0, 0, 1}, MigrationEntry{{0, 0, 1}, v, "none", nullptr});
  return registry;
}

// Every table's rows, for comparing a database before and after.
using Dump = std::map<std::string, std::vector<std::pair<Bytes, Bytes>>>;

Bytes bytes(const MDB_val& v) {
  const auto* p = static_cast<const uint8_t*>(v.mv_data);
  return Bytes(p, p + v.mv_size);
}

using Table = std::map<Bytes, Bytes>;
// Keeps one value per key, so it fits the blobs table but not attrrefs, where one key can hold
// several values.
Table as_map(const std::vector<std::pair<Bytes, Bytes>>& rows) { return Table(rows.begin(), rows.end()); }

// Copies through memcpy, so offset need not be aligned for T. The caller makes sure that offset
// plus sizeof(T) stays within b.
template <typename T>
T read_at(const Bytes& b, size_t offset) {
  T value;
  std::memcpy(&value, b.data() + offset, sizeof value);
  return value;
}

// Life of an instance: the constructor creates a database and starts a write transaction, the row
// helpers fill it, close_at commits and closes, and migrate or reopen starts a read transaction
// for get, rows and dump. The tables are made by the present DriveDB::open; what makes the
// database old is its rows and stored version. The helpers that write need the first transaction,
// so they cannot follow close_at.
class OldDatabase {
 public:
  explicit OldDatabase(uint8_t kind) {
    if (DriveDB::open(view(path), kind | GenericDB::OPEN_CREATE, &db) != GenericDB::SUCCESS) std::abort();
    txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  }
  ~OldDatabase() {
    DriveDB::txn_abort(&txn);
    GenericDB::close(&db);
  }

  void put(MDB_dbi dbi, const Bytes& key, const Bytes& value) {
    MDB_val k{key.size(), const_cast<uint8_t*>(key.data())};
    MDB_val v{value.size(), const_cast<uint8_t*>(value.data())};
    ASSERT_EQ(mdb_put(txn.txn, dbi, &k, &v, 0), 0);
  }

  // Stores a file object raw (no reference rows) and returns its id.
  ObjectIdV1 file(const BlobId& blob, int64_t time, const std::string& fingerprint = "") {
    ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
    builder.set_time_created(time);
    builder.set_file_blob(blob);
    ObjectBuilder::XAttrInput xattr{str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT),
                                    {fingerprint.size(), reinterpret_cast<const unsigned char*>(fingerprint.data())}};
    // xattr points into fingerprint, which stays alive until finish has run. An empty fingerprint
    // means an object without attributes, not one with an empty value.
    if (!fingerprint.empty()) builder.set_xattrs(Array<ObjectBuilder::XAttrInput>{1, &xattr});
    return store(builder.finish());
  }
  ObjectIdV1 tree(int64_t time) {
    ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(time);
    return store(builder.finish());
  }
  ObjectIdV1 store(const Object* object) {
    // The id is the hash of the content, so two identical objects would land in one row. Callers
    // therefore give their objects different blobs or times.
    ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
    const auto* p = reinterpret_cast<const uint8_t*>(object);
    put(db.dbi_objects, bytes_of(id), Bytes(p, p + Object::size_of(object)));
    return id;
  }
  // The file object is referenced by inode ino in the committed tree.
  void referenced(const BlobId& blob, const ObjectIdV1& file, uint64_t ino) {
    // Two links lead from a blob to its use: blobrefs from blob to object, inorefs from object to
    // inode. A blob stored through file alone has neither and is later counted as unreferenced.
    put(db.dbi_blobrefs, bytes_of(blob), bytes_of(file));
    put(db.dbi_inorefs, bytes_of(file), bytes_of(ino));
  }

  // Sets the stored version, commits and closes; the dump is what the
  // database holds from then on.
  void close_at(Version v) {
    ASSERT_TRUE(DriveDB::set_db_version(txn, v.major, v.minor, v.patch));
    // Taken after the version is set and before the commit, because reading needs the live
    // transaction. The dump therefore includes the old version row.
    before = dump();
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    GenericDB::close(&db);
  }

  GenericDB::OpenResult migrate(uint8_t kind) { return reopen(DriveDB::open(view(path), kind | DriveDB::OPEN_MIGRATE, &db)); }
  GenericDB::OpenResult migrate(uint8_t kind, const MigrationRegistry& registry) {
    return reopen(DriveDB::open(view(path), kind | DriveDB::OPEN_MIGRATE, &db, registry));
  }
  // The argument is evaluated first, so db is already open when the read transaction starts. After
  // a failed open there is no transaction, and get, rows and dump must not be called.
  GenericDB::OpenResult reopen(GenericDB::OpenResult result) {
    if (result == GenericDB::SUCCESS) txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    return result;
  }

  // The row's bytes, empty when missing.
  Bytes get(MDB_dbi dbi, const Bytes& key) const {
    MDB_val k{key.size(), const_cast<uint8_t*>(key.data())}, v;
    // A row with an empty value also comes back as empty Bytes, so the caller cannot tell it from
    // a missing one.
    return mdb_get(txn.txn, dbi, &k, &v) == 0 ? bytes(v) : Bytes{};
  }
  std::vector<Bytes> keys(MDB_dbi dbi) const {
    std::vector<Bytes> out;
    for (const auto& row : rows(dbi)) out.push_back(row.first);
    return out;
  }
  std::vector<std::pair<Bytes, Bytes>> rows(MDB_dbi dbi) const {
    std::vector<std::pair<Bytes, Bytes>> out;
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn.txn, dbi, &cursor) != 0) return out;
    MDB_val k, v;
    // MDB_NEXT also steps through the duplicates of a key, so a key with two values yields two
    // pairs.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      out.emplace_back(bytes(k), bytes(v));
    }
    mdb_cursor_close(cursor);
    return out;
  }
  Dump dump() const {
    return {{"global", rows(db.dbi_global)},     {"drives", rows(db.dbi_drives)},     {"objects", rows(db.dbi_objects)},
            {"blobs", rows(db.dbi_blobs)},       {"blobrefs", rows(db.dbi_blobrefs)}, {"inorefs", rows(db.dbi_inorefs)},
            {"attrrefs", rows(db.dbi_attrrefs)}, {"inodes", rows(db.dbi_inodes)}};
  }

  TempDir dir;
  std::string path = dir.sub("db");
  DriveDB db{};
  DriveDB::Txn txn{};
  AllocatorFixed<16384> a;
  Dump before;
};

// A committed-blob record in the layout before the recycle bin.
Bytes old_blob_record(uint32_t header, int64_t time_created, const BlobId& blob_id_in) {
  // Offsets in the 56 bytes: header at 0, a number that the migration replaces at 4, creation time
  // at 8, blob id from 16. There is no field for the time a blob went unreferenced, which the
  // widened record adds.
  Bytes record(56, 0);
  std::memcpy(record.data(), &header, 4);
  // The counts expected after migration are 0 or 1, so a 7 carried over instead of recounted would
  // show.
  const uint32_t replaced = 7;
  std::memcpy(record.data() + 4, &replaced, 4);
  std::memcpy(record.data() + 8, &time_created, 8);
  std::memcpy(record.data() + 16, &blob_id_in, sizeof blob_id_in);
  return record;
}

Bytes committed_record(uint8_t origin, int64_t time_created, uint32_t count, int64_t unreferenced,
                       const BlobId& blob_id_in) {
  BlobCommitted record;
  // Clears padding and any field not set below, since the records are compared byte for byte.
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record_header::set_header(&record, origin, BlobCommitted::SIZE);
  record.time_created = time_created;
  record.reference_count = count;
  record.time_unreferenced = unreferenced;
  record.blob_id = blob_id_in;
  return bytes_of(record);
}

BlobId blob_of_class(uint8_t storage_class, const char* seed) {
  BlobId id = fixture_blob(seed);
  // The storage class is the low byte of word: it is cleared and replaced while the upper 56 bits
  // stay. A word ending in 0xAB ends in 0x05 for class 5.
  id.word = (id.word & ~uint64_t{0xFF}) | storage_class;
  return id;
}

// Checks that the eight steps link up without a gap, from v0.4.0 to v0.4.1 through to v0.4.7 to
// v0.4.8. Adding a step means extending descriptions and both counts of 8.
TEST(MigrationSteps, EveryStepIsRegisteredInOrder) {
  ASSERT_TRUE(migration_steps::require_all());
  const char* descriptions[] = {"blob security",
                                "attribute refs",
                                "add mount_path to 'drives' table",
                                "drive state update",
                                "Add recycle bin to drives",
                                "Attempt to fix blobs table",
                                "Fix header and blob ref counts",
                                "objects V2 aware"};
  const auto& migrations = Migration::registry().migrations;
  ASSERT_EQ(migrations.size(), 8u);
  for (int32_t patch = 0; patch < 8; ++patch) {
    const MigrationEntry& entry = migrations.at({0, 4, patch});
    EXPECT_TRUE(Version::equal(entry.to, {0, 4, patch + 1}));
    EXPECT_STREQ(entry.description, descriptions[patch]);
  }
}

// Step v0.4.0 -> v0.4.1 alone: only a database of the blob-records kind
// gets a record per committed blob of a file object.
TEST(MigrationSteps, BlobSecurityOnlyForTheBlobRecordsKind) {
  MigrationStepsFixedClock clock;
  const BlobId committed = fixture_blob("committed");
  const BlobId draft = BlobId::create(fixture_blob("machine").hash, 3);
  for (uint8_t kind : {DriveDB::OPEN_KIND_BLOB_RECORDS, DriveDB::OPEN_KIND_DEFAULT}) {
    SCOPED_TRACE(int{kind});
    OldDatabase old(kind);
    old.file(committed, 1);
    old.file(draft, 2);
    old.file(BLOB_NONE, 3);
    old.tree(4);
    old.close_at({0, 4, 0});

    ASSERT_EQ(old.migrate(kind, steps_from({{0, 4, 0}})), GenericDB::SUCCESS);
    if (kind == DriveDB::OPEN_KIND_DEFAULT) {
      EXPECT_EQ(old.dump(), [&] {
        Dump expected = old.before;
        expected["global"] = old.rows(old.db.dbi_global);  // the new version
        return expected;
      }());
      continue;
    }
    ASSERT_EQ(old.keys(old.db.dbi_blobs), std::vector<Bytes>{bytes_of(committed)});
    Bytes record = old.get(old.db.dbi_blobs, bytes_of(committed));
    // Read in the same way as 0x3821 further down: version 1 in the low digit, origin 0x10, and
    // 0x40, which is 64, for the size in bytes.
    EXPECT_EQ(read_at<uint32_t>(record, 0), 0x00004011u);
    // The creation time is the moment of migration, not the object's own time of 1. The count is
    // 0, as no reference rows were written, yet this step alone leaves the unreferenced time at 0
    // too.
    EXPECT_EQ(record, committed_record(BlobCommitted::ORIGIN_UNKNOWN, MIGRATION_STEPS_NOW, 0, 0, BLOB_NONE));
  }
}

// Step v0.4.1 -> v0.4.2 alone: one attrrefs duplicate per object with a
// fingerprint, both objects under one key when they share the value.
TEST(MigrationSteps, AttributeRefsIndexEveryFingerprint) {
  OldDatabase old(DriveDB::OPEN_KIND_DEFAULT);
  ObjectIdV1 a = old.file(fixture_blob("a"), 1, "same-print");
  ObjectIdV1 b = old.file(fixture_blob("b"), 2, "same-print");
  ObjectIdV1 c = old.file(fixture_blob("c"), 3, "other-print");
  old.file(fixture_blob("d"), 4);
  old.close_at({0, 4, 1});

  LogCapture log{create_logger("db")};
  ASSERT_EQ(old.migrate(DriveDB::OPEN_KIND_DEFAULT, steps_from({{0, 4, 1}})), GenericDB::SUCCESS);
  // Builds the expected key from the attribute's id and its value, without the object, which is
  // why a and b share one key.
  auto ref = [](const std::string& value) {
    return bytes_of(AttrRef::create(Object::XATTR_ID_DEV_VEMRAFS_FINGERPRINT,
                                    {value.size(), reinterpret_cast<const unsigned char*>(value.data())}));
  };
  std::vector<std::pair<Bytes, Bytes>> expected = {{ref("same-print"), bytes_of(a)},
                                                   {ref("same-print"), bytes_of(b)},
                                                   {ref("other-print"), bytes_of(c)}};
  // Both sides are sorted so that the table's own order does not matter; a map would lose one of
  // the two values under the shared key.
  std::sort(expected.begin(), expected.end());
  auto rows = old.rows(old.db.dbi_attrrefs);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
  EXPECT_NE(log.text().find("added 3 attribute refs"), std::string::npos);
}

// A drive record of layout v0.4.2.
struct OldDrive {
  uint32_t number;
  std::string remote_uri, user, mount_name;
  Bytes patch;  // a packed patch, or empty
  uint64_t root_ino;
  bool mounted;

  Bytes record() const {
    // The fixed part is 113 bytes: version at 0, size at 4, number at 8, remote_uri at 12, user at
    // 20, two 32-byte heads at 28 and 60, patch offset at 92, root_ino at 96, mount_name at 104
    // and the mounted byte at 112. Texts and patch are appended behind it.
    Bytes r(113, 0);
    const uint32_t version = 2;
    std::memcpy(r.data(), &version, 4);
    std::memcpy(r.data() + 8, &number, 4);
    auto append_text = [&r](size_t field, const std::string& text) {
      const uint32_t count = static_cast<uint32_t>(text.size());
      std::memcpy(r.data() + field, &count, 4);
      if (text.empty()) return;
      // Offsets count from the offset field itself, not from the start of the record. For
      // remote_uri, the first text, that is 113 - 16 = 97. An empty text keeps count and offset at
      // 0.
      const int32_t offset = static_cast<int32_t>(r.size() - (field + 4));
      std::memcpy(r.data() + field + 4, &offset, 4);
      r.insert(r.end(), text.begin(), text.end());
    };
    append_text(12, remote_uri);
    append_text(20, user);
    append_text(104, mount_name);
    std::memset(r.data() + 28, 0x11, 32);
    std::memset(r.data() + 60, 0x22, 32);
    if (!patch.empty()) {
      while (r.size() % 4) r.push_back(0);
      // The padding gives 4-byte alignment only. For the first drive in the test below, 113 + 25 +
      // 5 + 4 = 147 is padded to 148, so the offset is 148 - 92 = 56. As 148 is not a multiple of
      // 8, the migration has to move the patch to align it.
      const int32_t offset = static_cast<int32_t>(r.size() - 92);
      std::memcpy(r.data() + 92, &offset, 4);
      r.insert(r.end(), patch.begin(), patch.end());
    }
    std::memcpy(r.data() + 96, &root_ino, 8);
    r[112] = mounted;
    const uint32_t size = static_cast<uint32_t>(r.size());
    std::memcpy(r.data() + 4, &size, 4);
    return r;
  }
};

// A null pointer must not reach the std::string constructor, so an empty array without data is
// given an empty literal.
std::string text(ConstArray<char> t) { return std::string(t.data ? t.data : "", t.size); }

// Both drive steps through the program's chain: a v0.4.2 record becomes a
// current DriveState with every field carried over.
TEST(MigrationSteps, OldDriveRecordsBecomeCurrentDriveStates) {
  AllocatorFixed<4096> a;
  PatchFixture fixture;
  int f = fixture.entry(1, "f", Object::TYPE_FILE_NODE, 10);
  fixture.op(f).set_blob(fixture_blob("x"), fixture_blob("y"));
  const PatchPacked* packed = patch_pack(&a, fixture.patch());
  const auto* patch_bytes = reinterpret_cast<const uint8_t*>(packed);
  const Bytes patch(patch_bytes, patch_bytes + PatchPacked::size_of(packed));

  const OldDrive drives[] = {
      {1, "https://drive.example/one", "alice", "Work", patch, 42, true},
      {2, "", "", "", {}, 7, false},
      {3, "https://drive.example/three", "bob", "Home", {}, 9, false},
  };
  OldDatabase old(DriveDB::OPEN_KIND_DEFAULT);
  for (const OldDrive& d : drives) old.put(old.db.dbi_drives, bytes_of(d.number), d.record());
  old.close_at({0, 4, 0});

  LogCapture log{create_logger("db")};
  ASSERT_EQ(old.migrate(DriveDB::OPEN_KIND_DEFAULT), GenericDB::SUCCESS);
  const std::vector<std::string> lines = log.lines();
  // Two steps of the chain rewrite the drives and both log this line, so the total is exactly 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "updated 3 drives"), 2);

  for (const OldDrive& d : drives) {
    SCOPED_TRACE(d.number);
    AllocatorFixed<4096> copies;
    const DriveState* state = DriveDB::lookup_drive(old.txn, d.number, &copies);
    ASSERT_NE(state, nullptr);
    // Validity comes first, since the getters below follow offsets stored in the record.
    ASSERT_TRUE(DriveState::is_valid(state, {DriveState::size_of(state), reinterpret_cast<const unsigned char*>(state)}));
    EXPECT_EQ(state->version, DriveState::VERSION);
    EXPECT_EQ(state->drive_number, d.number);
    EXPECT_EQ(state->flags, d.mounted ? DriveState::FLAG_MOUNT : 0u);
    EXPECT_EQ(text(state->remote_uri.get()), d.remote_uri);
    EXPECT_EQ(text(state->user.get()), d.user);
    EXPECT_EQ(text(state->mount_name.get()), d.mount_name);
    // The old layout had neither mount_path nor attributes, so both must arrive empty.
    EXPECT_EQ(state->mount_path.size, 0u);
    EXPECT_EQ(state->attributes.size, 0u);
    EXPECT_EQ(state->root_ino, d.root_ino);
    // The two heads were filled with different bytes, so swapping them would be noticed.
    EXPECT_EQ(Bytes(state->local_head.bytes, state->local_head.bytes + 32), Bytes(32, 0x11));
    EXPECT_EQ(Bytes(state->remote_head.bytes, state->remote_head.bytes + 32), Bytes(32, 0x22));
    if (d.patch.empty()) {
      EXPECT_EQ(state->local_patch.offset, 0);
      continue;
    }
    const PatchPacked* migrated = state->local_patch.get();
    ASSERT_NE(migrated, nullptr);
    const auto* p = reinterpret_cast<const uint8_t*>(migrated);
    EXPECT_EQ(Bytes(p, p + PatchPacked::size_of(migrated)), d.patch);
    // The patch holds 8-byte fields: it must start 8-aligned in the record.
    EXPECT_EQ((p - reinterpret_cast<const uint8_t*>(state)) % 8, 0);
    EXPECT_TRUE(PatchPacked::is_valid(migrated, {PatchPacked::size_of(migrated), p}));
  }
}

// The blob steps through the program's chain from v0.4.0: old 56-byte
// records are widened with recomputed counts, the table keeps only valid
// entries, and referenced blobs get current headers.
TEST(MigrationSteps, BlobRecordsAreWidenedRecountedAndCleaned) {
  MigrationStepsFixedClock clock;
  const BlobId referenced = fixture_blob("referenced");
  const BlobId unreferenced = fixture_blob("unreferenced");
  const BlobId unhashed = blob_of_class(BlobId::STORAGE_CLASS_UNHASHED, "unhashed");
  const BlobId other_class = blob_of_class(5, "other");
  const BlobId no_record = fixture_blob("no-record");
  const BlobId bad_draft = BlobId::create(fixture_blob("machine").hash, 9);
  const BlobId source = fixture_blob("source");
  // 0x3821: version 1, origin "finish blob", size 56.
  const uint32_t old_header = 0x3821;

  // In this kind the first step writes no records, so the old 56-byte rows reach the widening step
  // as they were put here.
  OldDatabase old(DriveDB::OPEN_KIND_DEFAULT);
  old.referenced(referenced, old.file(referenced, 1), 10);
  old.referenced(no_record, old.file(no_record, 2), 11);
  old.put(old.db.dbi_blobs, bytes_of(referenced), old_blob_record(old_header, OLD_TIME, source));
  old.put(old.db.dbi_blobs, bytes_of(unreferenced), old_blob_record(old_header, OLD_TIME + 1, source));
  old.put(old.db.dbi_blobs, bytes_of(unhashed), old_blob_record(old_header, OLD_TIME + 2, BLOB_NONE));
  // This row and the next two are to be dropped: a storage class that is not kept, the key of no
  // blob, and 24 bytes that are no valid draft.
  old.put(old.db.dbi_blobs, bytes_of(other_class), old_blob_record(old_header, OLD_TIME, BLOB_NONE));
  old.put(old.db.dbi_blobs, bytes_of(BLOB_NONE), old_blob_record(old_header, OLD_TIME, BLOB_NONE));
  old.put(old.db.dbi_blobs, bytes_of(bad_draft), Bytes(24, 0xEE));
  old.close_at({0, 4, 0});

  ASSERT_EQ(old.migrate(DriveDB::OPEN_KIND_DEFAULT), GenericDB::SUCCESS);
  Table expected = {
      // Referenced: header made current with its own origin, count 1.
      {bytes_of(referenced), committed_record(0x20, OLD_TIME, 1, 0, source)},
      // Unreferenced: the old header stays, the time it went unreferenced is now.
      {bytes_of(unreferenced), [&] {
         Bytes r = committed_record(0x20, OLD_TIME + 1, 0, MIGRATION_STEPS_NOW, source);
         // The first four bytes still state the old size of 56 even though the row has the new
         // width; a referenced blob gets a new header instead.
         std::memcpy(r.data(), &old_header, 4);
         return r;
       }()},
      {bytes_of(unhashed), [&] {
         Bytes r = committed_record(0x20, OLD_TIME + 2, 0, MIGRATION_STEPS_NOW, BLOB_NONE);
         std::memcpy(r.data(), &old_header, 4);
         return r;
       }()},
      // Referenced without a record: a new one.
      {bytes_of(no_record), committed_record(BlobCommitted::ORIGIN_UNKNOWN, MIGRATION_STEPS_NOW, 1, 0, BLOB_NONE)},
  };
  auto rows = old.rows(old.db.dbi_blobs);
  EXPECT_EQ(as_map(rows), expected);
}

// Step v0.4.5 -> v0.4.6 alone keeps the valid entries byte for byte.
TEST(MigrationSteps, BlobsTableRebuildKeepsValidEntriesByteForByte) {
  AllocatorFixed<4096> a;
  OldDatabase old(DriveDB::OPEN_KIND_DEFAULT);
  BlobDraftBuilder draft_builder(&a, false, {});
  const BlobDraft* draft = draft_builder.finish();
  const auto* draft_p = reinterpret_cast<const uint8_t*>(draft);
  const Bytes draft_bytes(draft_p, draft_p + BlobDraft::size_of(draft));

  struct Row {
    BlobId key;
    Bytes value;
    bool kept;
  };
  // The unhashed row holds 17 arbitrary bytes and is kept, so its value is not examined, whereas
  // the draft with 12 filler bytes is dropped and the properly built one stays. The first row
  // keeps its count of 2 although nothing refers to it, because this step does not recount.
  const std::vector<Row> table = {
      {fixture_blob("main"), committed_record(0x20, OLD_TIME, 2, 0, BLOB_NONE), true},
      {blob_of_class(BlobId::STORAGE_CLASS_UNHASHED, "unhashed"), Bytes(17, 0x5A), true},
      {BlobId::create(fixture_blob("m").hash, 1), draft_bytes, true},
      {BlobId::create(fixture_blob("m").hash, 2), Bytes(12, 0x01), false},
      {blob_of_class(1, "class1"), committed_record(0x10, OLD_TIME, 0, 0, BLOB_NONE), false},
      {blob_of_class(253, "class253"), committed_record(0x10, OLD_TIME, 0, 0, BLOB_NONE), false},
      {BLOB_NONE, committed_record(0x10, OLD_TIME, 0, 0, BLOB_NONE), false},
  };
  for (const Row& row : table) old.put(old.db.dbi_blobs, bytes_of(row.key), row.value);
  old.close_at({0, 4, 5});

  ASSERT_EQ(old.migrate(DriveDB::OPEN_KIND_DEFAULT, steps_from({{0, 4, 5}})), GenericDB::SUCCESS);
  Table expected;
  for (const Row& row : table) {
    if (row.kept) expected[bytes_of(row.key)] = row.value;
  }
  auto rows = old.rows(old.db.dbi_blobs);
  EXPECT_EQ(as_map(rows), expected);
}

// The chain from v0.4.0 in a database of the blob-records kind: the first
// step writes current records, which the widening step must not read as
// the old layout.
TEST(MigrationSteps, RecordsWrittenByTheFirstStepSurviveTheWidening) {
  MigrationStepsFixedClock clock;
  const BlobId used = fixture_blob("used");
  const BlobId unused = fixture_blob("unused");
  OldDatabase old(DriveDB::OPEN_KIND_BLOB_RECORDS);
  old.referenced(used, old.file(used, 1), 10);
  // Only the object is stored, without reference rows, so this blob must end with count 0 and the
  // migration time as its time_unreferenced.
  old.file(unused, 2);
  old.close_at({0, 4, 0});

  ASSERT_EQ(old.migrate(DriveDB::OPEN_KIND_BLOB_RECORDS), GenericDB::SUCCESS);
  auto rows = old.rows(old.db.dbi_blobs);
  Table expected = {
      {bytes_of(used), committed_record(BlobCommitted::ORIGIN_UNKNOWN, MIGRATION_STEPS_NOW, 1, 0, BLOB_NONE)},
      {bytes_of(unused), committed_record(BlobCommitted::ORIGIN_UNKNOWN, MIGRATION_STEPS_NOW, 0, MIGRATION_STEPS_NOW, BLOB_NONE)},
  };
  EXPECT_EQ(as_map(rows), expected);
}

// A record shorter than its old layout, or whose references leave it,
// fails the migration; the database keeps its version and every row.
TEST(MigrationSteps, MalformedOldRecordsFailTheWholeMigration) {
  OldDrive drive{1, "https://drive.example/one", "alice", "Work", {}, 42, true};
  Bytes v2 = drive.record();
  // One byte short of the 113-byte fixed part.
  Bytes short_v2(v2.begin(), v2.begin() + 112);
  Bytes uri_outside = v2;
  // The text starts at 113 and would end at 1113, far past the record's 147 bytes.
  const uint32_t long_count = 1000;
  std::memcpy(uri_outside.data() + 12, &long_count, 4);
  Bytes patch_outside = v2;
  // Counted from its field at 92, this points to 4188, beyond the 147-byte record.
  const int32_t far = 4096;
  std::memcpy(patch_outside.data() + 92, &far, 4);

  struct Case {
    const char* name;
    Version stored;
    bool drive_row;  // else a blobs row
    Bytes value;
    const char* message;
  } cases[] = {
      {"v0.4.2 drive of 112 bytes", {0, 4, 0}, true, short_v2, "drive 1 has a malformed record of 112 bytes"},
      {"remote_uri beyond the end", {0, 4, 0}, true, uri_outside, "has a malformed record"},
      {"patch beyond the end", {0, 4, 2}, true, patch_outside, "has a malformed record"},
      {"v0.4.3 drive of 123 bytes", {0, 4, 3}, true, Bytes(123, 0), "drive 1 has a malformed record of 123 bytes"},
      {"old blob record of 55 bytes", {0, 4, 0}, false, Bytes(55, 0), "has a malformed record of 55 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OldDatabase old(DriveDB::OPEN_KIND_DEFAULT);
    old.put(old.db.dbi_drives, bytes_of(uint32_t{2}), OldDrive{2, "u", "x", "n", {}, 1, false}.record());
    old.put(old.db.dbi_blobs, bytes_of(fixture_blob("fine")), old_blob_record(0x3821, OLD_TIME, BLOB_NONE));
    if (c.drive_row) {
      old.put(old.db.dbi_drives, bytes_of(uint32_t{1}), c.value);
    } else {
      old.put(old.db.dbi_blobs, bytes_of(fixture_blob("short")), c.value);
    }
    // In a run from v0.4.0 the attribute step indexes this fingerprint before a drive step fails,
    // so there is a finished change to roll back.
    old.file(fixture_blob("f"), 1, "print");
    old.close_at(c.stored);

    LogCapture log{create_logger("db")};
    EXPECT_EQ(old.migrate(DriveDB::OPEN_KIND_DEFAULT), GenericDB::ERR_MIGRATE_FAILED);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    // The program's own registry would refuse this version as needing a migration. With ending_at
    // the stored version is the latest, so the database opens as it is.
    ASSERT_EQ(old.reopen(DriveDB::open(view(old.path), DriveDB::OPEN_KIND_DEFAULT, &old.db, ending_at(c.stored))),
              GenericDB::SUCCESS);
    EXPECT_EQ(old.dump(), old.before);
  }
}

// An empty database passes every step and logs no drive updates.
TEST(MigrationSteps, EmptyDatabaseMigratesQuietly) {
  OldDatabase old(DriveDB::OPEN_KIND_BLOB_RECORDS);
  old.close_at({0, 4, 0});
  LogCapture log{create_logger("db")};
  ASSERT_EQ(old.migrate(DriveDB::OPEN_KIND_BLOB_RECORDS), GenericDB::SUCCESS);
  int32_t major = 0, minor = 0, patch = 0;
  ASSERT_TRUE(DriveDB::get_db_version(old.txn, &major, &minor, &patch));
  EXPECT_EQ(std::vector<int32_t>({major, minor, patch}), std::vector<int32_t>({0, 4, 8}));
  // With no drives to rewrite, the count line is left out altogether rather than logged with 0.
  EXPECT_EQ(log.text().find("updated"), std::string::npos);
  EXPECT_EQ(old.rows(old.db.dbi_blobs).size(), 0u);
}

}  // namespace

/*
 * Checks how a drive database is opened and created, and in which order its tables keep their
 * keys. The open tests prepare files in a temporary directory, often by creating a database and
 * closing it again, then look at the result code, the DriveDB structure and the files, partly
 * through LMDB's command-line tools. The table tests write through a fixture that commits after
 * each put and then read the entries back with a cursor. The comparator tests call the sort
 * functions directly and hold them against fixed signs, LMDB's built-in order or memcmp.
 */
#include "common/db/drive_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "abstract/types/object_id.h"
#include "db_test_util.h"
#include "support/file_contents.h"

namespace {

using db_test::CREATE_FLAGS;
using db_test::dummy_registry;
using db_test::OPEN_FLAGS;
using db_test::TempDir;
using db_test::view;

// Compares the table handles as one block of 13 that starts at dbi_global. The count has to follow
// the layout of DriveDB: a handle added beyond the block would not be checked.
bool is_zeroed(const DriveDB& db) {
  DriveDB zero{};
  return db.env == nullptr && db.data_path.data == nullptr && db.lock_path.data == nullptr &&
         db.open_flags == 0 && std::memcmp(&db.dbi_global, &zero.dbi_global, 13 * sizeof(MDB_dbi)) == 0;
}

std::string read_file(const std::string& path) {
  return file_contents(path);
}

// Creates a database at dir, lets edit change it, and closes it again.
void make_database(const std::string& dir, const std::function<void(DriveDB*)>& edit = {}) {
  // The database is closed before returning because LMDB must not have the same environment open
  // twice in one process, and the callers open it again. An empty edit is skipped. A failed open
  // ends this helper but not the test that called it.
  DriveDB db;
  ASSERT_EQ(DriveDB::open(view(dir), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  if (edit) edit(&db);
  GenericDB::close(&db);
}

void write_version_bytes(DriveDB* db, const std::string& bytes) {
  ASSERT_TRUE(db_test::put_global_raw(db, "db_version", bytes.data(), bytes.size()));
}

// One refusal: setup builds the state on disk, and open is then called with the returned path and
// flags and must give the expected result.
struct OpenCase {
  const char* name;
  // Prepares the temporary directory; returns the path given to open.
  std::function<std::string(const TempDir&)> setup;
  uint8_t flags;
  GenericDB::OpenResult expected;
};

TEST(DriveDBOpen, EveryRefusalLeavesTheStructureZeroed) {
  const OpenCase cases[] = {
      {"missing directory without create", [](const TempDir& t) { return t.sub("absent"); }, OPEN_FLAGS,
       GenericDB::ERR_DOESNT_EXIST},
      {"directory without data file",
       [](const TempDir& t) {
         // An existing directory without data.mdb gives the same result as a directory that is
         // missing.
         mkdir(t.sub("empty").c_str(), 0700);
         return t.sub("empty");
       },
       OPEN_FLAGS, GenericDB::ERR_DOESNT_EXIST},
      {"missing parent when creating", [](const TempDir& t) { return t.sub("no/such"); }, CREATE_FLAGS,
       GenericDB::ERR_CREATE_DIRECTORY},
      {"regular file as directory",
       [](const TempDir& t) {
         // The temporary stream is destroyed at the end of the statement, so the file is written
         // and closed before open sees it.
         std::ofstream(t.sub("file")) << "x";
         return t.sub("file");
       },
       OPEN_FLAGS, GenericDB::ERR_NOT_A_DIRECTORY},
      {"symlink to a database directory",
       [](const TempDir& t) {
         make_database(t.sub("real"));
         // The link leads to a valid database, so the refusal is about the link itself and not
         // about what it points to.
         symlink(t.sub("real").c_str(), t.sub("link").c_str());
         return t.sub("link");
       },
       OPEN_FLAGS, GenericDB::ERR_NOT_A_DIRECTORY},
      {"data.mdb is a directory",
       [](const TempDir& t) {
         mkdir(t.sub("d").c_str(), 0700);
         mkdir(t.sub("d/data.mdb").c_str(), 0700);
         return t.sub("d");
       },
       OPEN_FLAGS, GenericDB::ERR_NOT_A_FILE},
      {"data.mdb is a symlink",
       [](const TempDir& t) {
         make_database(t.sub("real"));
         mkdir(t.sub("d").c_str(), 0700);
         // Here the directory is real and the data file inside it is the link; the target is again
         // a valid database.
         symlink(t.sub("real/data.mdb").c_str(), t.sub("d/data.mdb").c_str());
         return t.sub("d");
       },
       OPEN_FLAGS, GenericDB::ERR_NOT_A_FILE},
      {"single file that is missing", [](const TempDir& t) { return t.sub("db.mdb"); },
       OPEN_FLAGS | GenericDB::OPEN_SINGLE_FILE, GenericDB::ERR_DOESNT_EXIST},
      {"data file that is not a database",
       [](const TempDir& t) {
         mkdir(t.sub("d").c_str(), 0700);
         // This is a regular file, so the expected result is LMDB's failure to open it and not
         // ERR_NOT_A_FILE.
         std::ofstream(t.sub("d/data.mdb")) << std::string(100, 'j');
         return t.sub("d");
       },
       OPEN_FLAGS, GenericDB::ERR_DB_OPEN},
      {"missing version",
       [](const TempDir& t) {
         make_database(t.sub("d"), [](DriveDB* db) { ASSERT_TRUE(db_test::put_global_raw(db, "db_version", nullptr, 0)); });
         return t.sub("d");
       },
       OPEN_FLAGS, GenericDB::ERR_INVALID_DATA},
      {"11-byte version",
       [](const TempDir& t) {
         // A version takes 12 bytes, three int32 values, so 11 is one byte short and cannot be
         // read as a version.
         make_database(t.sub("d"), [](DriveDB* db) { write_version_bytes(db, std::string(11, '\0')); });
         return t.sub("d");
       },
       OPEN_FLAGS, GenericDB::ERR_INVALID_DATA},
      {"newer version",
       [](const TempDir& t) {
         // One patch level above 0.4.8. The migrate flag is set to show that it does not help with
         // a newer database.
         make_database(t.sub("d"), [](DriveDB* db) { ASSERT_TRUE(db_test::set_version(db, 0, 4, 9)); });
         return t.sub("d");
       },
       OPEN_FLAGS | DriveDB::OPEN_MIGRATE, GenericDB::ERR_VERSION_TOO_NEW},
      {"older version without the migrate flag",
       [](const TempDir& t) {
         // One patch level below 0.4.8. Without the migrate flag open reports that a migration is
         // needed and does not return an open database.
         make_database(t.sub("d"), [](DriveDB* db) { ASSERT_TRUE(db_test::set_version(db, 0, 4, 7)); });
         return t.sub("d");
       },
       OPEN_FLAGS, GenericDB::ERR_MIGRATE_NECESSARY},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since several of them use the same names, such as "d" and
    // "real".
    TempDir temp;
    std::string path = c.setup(temp);
    DriveDB db;
    // A nonzero value set beforehand means is_zeroed can pass only if the failed open cleared the
    // structure.
    db.open_flags = 0x7f;
    EXPECT_EQ(DriveDB::open(view(path), c.flags, &db, dummy_registry()), c.expected);
    EXPECT_TRUE(is_zeroed(db));
  }
}

TEST(DriveDBOpen, CreateOverAnExistingDataFileLeavesItUntouched) {
  TempDir temp;
  make_database(temp.path(), [](DriveDB* db) { DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_client_pid(txn, 4242));
    ASSERT_TRUE(DriveDB::txn_commit(&txn)); });
  // Read after make_database has closed the database, so these bytes are the finished file that
  // the refused create must leave as it is.
  std::string before = read_file(temp.sub("data.mdb"));

  DriveDB db;
  EXPECT_EQ(DriveDB::open(view(temp.path()), CREATE_FLAGS, &db, dummy_registry()), GenericDB::ERR_ALREADY_EXISTS);
  EXPECT_TRUE(is_zeroed(db));
  EXPECT_EQ(read_file(temp.sub("data.mdb")), before);

  // The structure from the refused open is used again, this time without the create flag, to
  // confirm that the stored row is still readable.
  ASSERT_EQ(DriveDB::open(view(temp.path()), OPEN_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  uint64_t pid = 0;
  EXPECT_TRUE(DriveDB::get_client_pid(txn, &pid));
  EXPECT_EQ(pid, 4242u);
  DriveDB::txn_abort(&txn);
  GenericDB::close(&db);
}

TEST(DriveDBOpen, CreatesOwnerOnlyDirectoryAndFilesStampedWithTheLatestVersion) {
  TempDir temp;
  // This subdirectory does not exist yet, so open has to create it; its parent is already there.
  std::string dir = temp.sub("new");
  DriveDB db;
  ASSERT_EQ(DriveDB::open(view(dir), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  EXPECT_EQ(db.open_flags, CREATE_FLAGS);
  EXPECT_EQ(to_string_view(db.data_path), dir + "/data.mdb");
  EXPECT_EQ(to_string_view(db.lock_path), dir + "/lock.mdb");
  // Zero means the table was not opened for this kind of database. LMDB reserves handles 0 and 1
  // for itself, so a named table never gets 0.
  EXPECT_EQ(db.dbi_objects_remapped, 0u);
  EXPECT_EQ(db.dbi_chunks, 0u);
  GenericDB::close(&db);

  struct stat attributes;
  ASSERT_EQ(stat(dir.c_str(), &attributes), 0);
  // The mask keeps the permission bits; st_mode also holds the file type.
  EXPECT_EQ(attributes.st_mode & 0777, 0700u);
  for (const char* file : {"/data.mdb", "/lock.mdb"}) {
    ASSERT_EQ(stat((dir + file).c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_mode & 0777, 0600u) << file;
  }

  // An independent reader sees exactly one setting, v0.4.8 as three i32s.
  auto dump = db_test::run_command("mdb_dump -s global " + dir);
  ASSERT_EQ(dump.status, 0) << dump.output;
  EXPECT_NE(dump.output.find(" 64625f76657273696f6e\n 000000000400000008000000\n"), std::string::npos) << dump.output;
  auto stat_out = db_test::run_command("mdb_stat -s global " + dir);
  EXPECT_NE(stat_out.output.find("Entries: 1\n"), std::string::npos) << stat_out.output;
}

TEST(DriveDBOpen, MdbStatReadsEveryTableWithItsFlags) {
  TempDir temp;
  make_database(temp.path());
  auto result = db_test::run_command("mdb_stat -a " + temp.path());
  ASSERT_EQ(result.status, 0) << result.output;
  for (const char* table : {"global", "pins", "drives", "objects", "objrefs", "blobs", "blobrefs", "inodes", "inorefs",
                            "tokens", "attrrefs"}) {
    // The newline ends the table name, so a table with a longer name that begins the same way does
    // not match.
    EXPECT_NE(result.output.find(std::string("Status of ") + table + "\n"), std::string::npos) << table;
  }
  // The reader table was sized for at least 1024 readers.
  auto env = db_test::run_command("mdb_stat -e " + temp.path());
  auto at = env.output.find("Max readers: ");
  ASSERT_NE(at, std::string::npos) << env.output;
  // 13 is the length of "Max readers: ", so the number starts there, and stoul stops at the first
  // character that is not a digit.
  EXPECT_GE(std::stoul(env.output.substr(at + 13)), 1024u);

  // Duplicate sorting as specified: flags of the main database's records.
  MDB_env* raw;
  ASSERT_EQ(mdb_env_create(&raw), 0);
  // Must be set before the environment is opened, or the named tables cannot be opened. 16 leaves
  // room for the 11 tables listed below.
  mdb_env_set_maxdbs(raw, 16);
  ASSERT_EQ(mdb_env_open(raw, temp.path().c_str(), MDB_RDONLY, 0600), 0);
  MDB_txn* txn;
  ASSERT_EQ(mdb_txn_begin(raw, nullptr, MDB_RDONLY, &txn), 0);
  // MDB_REVERSEKEY compares keys from the last byte back, which puts little-endian integers of one
  // width in numeric order. MDB_DUPSORT lets one key hold several sorted values, and MDB_DUPFIXED
  // requires those values to have the same size.
  struct Expect {
    const char* name;
    unsigned int flags;
  } expected[] = {{"global", 0},
                  {"pins", MDB_REVERSEKEY},
                  {"drives", MDB_REVERSEKEY},
                  {"objects", 0},
                  {"objrefs", MDB_DUPSORT | MDB_DUPFIXED},
                  {"blobs", 0},
                  {"blobrefs", MDB_DUPSORT | MDB_DUPFIXED},
                  {"inodes", MDB_REVERSEKEY},
                  {"inorefs", MDB_DUPSORT | MDB_DUPFIXED},
                  {"tokens", 0},
                  {"attrrefs", MDB_DUPSORT | MDB_DUPFIXED}};
  for (const Expect& e : expected) {
    MDB_dbi dbi;
    // Opened with flags 0 and without MDB_CREATE, so a missing table is an error and the flags
    // read next are those stored in the file.
    ASSERT_EQ(mdb_dbi_open(txn, e.name, 0, &dbi), 0) << e.name;
    unsigned int flags = 0;
    mdb_dbi_flags(txn, dbi, &flags);
    EXPECT_EQ(flags & (MDB_REVERSEKEY | MDB_DUPSORT | MDB_DUPFIXED), e.flags) << e.name;
  }
  mdb_txn_abort(txn);
  mdb_env_close(raw);
}

TEST(DriveDBOpen, SingleFileFormUsesThePathAndItsLockFileOnly) {
  TempDir temp;
  std::string file = temp.sub("drive.db");
  DriveDB db;
  // In this form the path names the data file itself, and the lock file's name is the path plus
  // "-lock".
  ASSERT_EQ(DriveDB::open(view(file), CREATE_FLAGS | GenericDB::OPEN_SINGLE_FILE, &db, dummy_registry()),
            GenericDB::SUCCESS);
  EXPECT_EQ(to_string_view(db.lock_path), file + "-lock");
  GenericDB::close(&db);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"drive.db", "drive.db-lock"}));

  ASSERT_EQ(DriveDB::open(view(file), OPEN_FLAGS | GenericDB::OPEN_SINGLE_FILE, &db, dummy_registry()),
            GenericDB::SUCCESS);
  GenericDB::close(&db);
  // The -n option tells mdb_stat that the path is a file and not a directory.
  EXPECT_EQ(db_test::run_command("mdb_stat -n -a " + file).status, 0);
}

TEST(DriveDBOpenDeathTest, KindBitsMustBeExactlyOne) {
  TempDir temp;
  // The first value has no kind bit and the second has two. Both must stop the process with an
  // assertion, not return a result code.
  for (uint8_t flags : {uint8_t{GenericDB::OPEN_CREATE},
                        uint8_t{GenericDB::OPEN_CREATE | DriveDB::OPEN_KIND_DEFAULT | DriveDB::OPEN_KIND_BLOB_RECORDS}}) {
    DriveDB db;
    // The statement runs in a child process, so the abort does not end the test run. The text is a
    // regular expression matched against standard error, which is why the parentheses are escaped.
    EXPECT_DEATH(DriveDB::open(view(temp.sub("d")), flags, &db, dummy_registry()), "Assertion failed: \\(0\\)");
  }
}

TEST(GenericDB, OpenResultTexts) {
  EXPECT_STREQ(GenericDB::open_result_to_string(GenericDB::SUCCESS), "SUCCESS");
  EXPECT_STREQ(GenericDB::open_result_to_string(GenericDB::ERR_VERSION_TOO_OLD), "ERR_VERSION_TOO_OLD");
  EXPECT_STREQ(GenericDB::open_result_to_string(GenericDB::ERR_MIGRATE_FAILED), "ERR_MIGRATE_FAILED");
  // 14 and -1 belong to no named result, so the lookup must fall back to a fixed text for values
  // beyond either end.
  EXPECT_STREQ(GenericDB::open_result_to_string(static_cast<GenericDB::OpenResult>(14)), "ERR_UNKNOWN");
  EXPECT_STREQ(GenericDB::open_result_to_string(static_cast<GenericDB::OpenResult>(-1)), "ERR_UNKNOWN");
}

// Opens a fresh database for the key-order tests.
class DriveDBTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DriveDB::open(view(temp.path()), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  }
  void TearDown() override { GenericDB::close(&db); }

  // Closes before opening, since one process must not hold the environment twice. OPEN_FLAGS is
  // needed because creating over an existing data file is refused. The table handles in db are
  // replaced, so callers must read them again.
  void reopen() {
    GenericDB::close(&db);
    ASSERT_EQ(DriveDB::open(view(temp.path()), OPEN_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  }

  // The bytes of an object id filled with one value, one byte raised.
  static std::string id_bytes(uint8_t fill, int differing_byte = -1) {
    // id_bytes(7, 25) gives 32 bytes of 7 with byte 25 raised to 8. A negative position, the
    // default, leaves the bytes all equal.
    ObjectIdV1 id;
    std::memset(id.bytes, fill, sizeof id.bytes);
    if (differing_byte >= 0) id.bytes[differing_byte] = fill + 1;
    return std::string(reinterpret_cast<const char*>(id.bytes), sizeof id.bytes);
  }

  // The table's entries (all duplicates) in cursor order.
  std::vector<std::pair<std::string, std::string>> entries(MDB_dbi dbi) {
    std::vector<std::pair<std::string, std::string>> result;
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    MDB_cursor* cursor;
    mdb_cursor_open(txn.txn, dbi, &cursor);
    MDB_val k, v;
    // On a table with duplicates MDB_NEXT visits each value of a key in turn, so one key with
    // three values gives three pairs. Keys and values are copied because LMDB's pointers end with
    // the transaction.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      result.emplace_back(std::string(static_cast<char*>(k.mv_data), k.mv_size),
                          std::string(static_cast<char*>(v.mv_data), v.mv_size));
    }
    mdb_cursor_close(cursor);
    DriveDB::txn_abort(&txn);
    return result;
  }

  // Commits at once, so the read transaction in entries sees the row. With flags 0 a plain table
  // replaces the value of an equal key, while a table with duplicates adds the value unless an
  // equal one is already there.
  void put(MDB_dbi dbi, const std::string& key, const std::string& value) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    DriveDB::note_write();
    ASSERT_EQ(mdb_put(txn.txn, dbi, &k, &v, 0), 0);
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  template <typename T>
  static std::string le(T n) {
    return std::string(reinterpret_cast<const char*>(&n), sizeof n);
  }

  TempDir temp;
  DriveDB db;
};

TEST_F(DriveDBTables, ObjectIdsDifferingOnlyAfterByte20AreOneKey) {
  // The table agrees with the id type's own equality.
  ObjectIdV1 a, b;
  std::memcpy(a.bytes, id_bytes(7).data(), 32);
  std::memcpy(b.bytes, id_bytes(7, 25).data(), 32);
  ASSERT_TRUE(ObjectIdV1::equal(a, b));

  // Bytes 0 to 19 form the key. A difference at byte 25 is ignored, so "second" replaces "first";
  // a difference at byte 19 counts, and the raised byte sorts "third" after it.
  put(db.dbi_objects, id_bytes(7), "first");
  put(db.dbi_objects, id_bytes(7, 25), "second");  // replaces: same key
  put(db.dbi_objects, id_bytes(7, 19), "third");   // a different key
  auto objects = entries(db.dbi_objects);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].second, "second");
  EXPECT_EQ(objects[1].second, "third");

  // Referrer lists: a duplicate differing only in its last 12 bytes is the
  // same referrer.
  put(db.dbi_objrefs, id_bytes(1), id_bytes(2));
  // Byte 31 of the key and byte 20 of the value both lie past the compared part, 20 being the
  // first ignored position, so this pair equals the one before.
  put(db.dbi_objrefs, id_bytes(1, 31), id_bytes(2, 20));
  put(db.dbi_blobrefs, std::string(40, 'b'), id_bytes(3));
  put(db.dbi_blobrefs, std::string(40, 'b'), id_bytes(3, 30));
  put(db.dbi_attrrefs, std::string(34, 'a'), id_bytes(4));
  put(db.dbi_attrrefs, std::string(34, 'a'), id_bytes(4, 21));
  EXPECT_EQ(entries(db.dbi_objrefs).size(), 1u);
  EXPECT_EQ(entries(db.dbi_blobrefs).size(), 1u);
  EXPECT_EQ(entries(db.dbi_attrrefs).size(), 1u);

  // The comparator is installed again by the next open; without it LMDB
  // would compare all 32 bytes and miss.
  reopen();
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  // These exact bytes were never stored. The lookup succeeds only because the difference at byte
  // 31 is ignored.
  std::string other = id_bytes(7, 31);
  MDB_val k{other.size(), other.data()}, v;
  ASSERT_EQ(mdb_get(txn.txn, db.dbi_objects, &k, &v), 0);
  EXPECT_EQ(std::string(static_cast<char*>(v.mv_data), v.mv_size), "second");
  DriveDB::txn_abort(&txn);
}

TEST_F(DriveDBTables, IntegerKeyedTablesIterateInNumericOrder) {
  // Bytewise order would put 256 (00 01 ..) before 1 (01 00 ..).
  for (uint64_t ino : {uint64_t{256}, uint64_t{1}, uint64_t{1} << 40, uint64_t{2}}) {
    put(db.dbi_inodes, le(ino), "i");
    put(db.dbi_pins, le(ino), le(Pin{Pin::PINNED}));
  }
  for (uint32_t drive : {300u, 1u, 2u}) put(db.dbi_drives, le(drive), "d");

  std::vector<std::string> want64 = {le(uint64_t{1}), le(uint64_t{2}), le(uint64_t{256}), le(uint64_t{1} << 40)};
  for (MDB_dbi dbi : {db.dbi_inodes, db.dbi_pins}) {
    std::vector<std::string> keys;
    for (auto& [k, v] : entries(dbi)) keys.push_back(k);
    EXPECT_EQ(keys, want64);
  }
  std::vector<std::string> drives;
  for (auto& [k, v] : entries(db.dbi_drives)) drives.push_back(k);
  EXPECT_EQ(drives, (std::vector<std::string>{le(1u), le(2u), le(300u)}));
}

TEST_F(DriveDBTables, InodeReferencesKeepEveryDistinctNumberInOrder) {
  // 5 and 2^32 + 5 share their low 32 bits; 2^31 + 5 would compare out of
  // order under a 32-bit difference.
  const uint64_t inos[] = {(uint64_t{1} << 32) + 5, 5, (uint64_t{1} << 31) + 5, 1, 5};
  for (uint64_t ino : inos) put(db.dbi_inorefs, id_bytes(9), le(ino));
  std::vector<std::string> values;
  for (auto& [k, v] : entries(db.dbi_inorefs)) values.push_back(v);
  EXPECT_EQ(values, (std::vector<std::string>{le(uint64_t{1}), le(uint64_t{5}), le((uint64_t{1} << 31) + 5),
                                              le((uint64_t{1} << 32) + 5)}));
}

TEST(DriveDBComparators, OrderTable) {
  // The result points into the given string, so that string must outlive it; the case table does.
  auto val = [](const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; };
  struct Case {
    std::string a, b;
    int sign;
  } object_cases[] = {
      {std::string(32, 'a'), std::string(32, 'a'), 0},
      {std::string(20, 'a') + std::string(12, 'x'), std::string(20, 'a') + std::string(12, 'y'), 0},
      {std::string(19, 'a') + "b" + std::string(12, 'z'), std::string(20, 'a') + std::string(12, 'z'), 1},
      {std::string(32, '\x01'), std::string(32, '\xff'), -1},  // unsigned bytes
  };
  for (const Case& c : object_cases) {
    MDB_val a = val(c.a), b = val(c.b);
    int r = DriveDB::dbi_object_id_sort(&a, &b);
    // A comparator's result has meaning only in its sign, so it is reduced to -1, 0 or 1 before
    // the comparison.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
  }
}

// The tables stored with MDB_REVERSEKEY keep LMDB's own order under the
// faster comparator, or existing databases would be searched wrongly: every
// pair of keys (integers of the tables' widths, and odd widths compared
// byte by byte) orders as LMDB orders them without a comparator of ours.
TEST(DriveDBComparators, ReverseKeyOrderIsLmdbsOwn) {
  TempDir temp;
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_set_maxdbs(env, 1), 0);
  ASSERT_EQ(mdb_env_open(env, temp.path().c_str(), 0, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  // No comparator is installed on this table, so mdb_cmp below answers with LMDB's built-in
  // reverse order.
  ASSERT_EQ(mdb_dbi_open(txn, "reverse", MDB_CREATE | MDB_REVERSEKEY, &dbi), 0);

  auto bytes_of = [](auto number) { return std::string(reinterpret_cast<const char*>(&number), sizeof number); };
  std::vector<std::string> keys = {"", "\x01", "\x01\x00", "\x00\x01", "\xff\x01\x02", "\x01\x01\x02"};
  // Values around the 8, 31, 32 and 63 bit limits, where a cut-off or signed difference would give
  // the wrong sign.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{1} << 31, uint64_t{1} << 32,
                     (uint64_t{1} << 32) + 1, uint64_t{1} << 63, ~uint64_t{0}}) {
    // Each number is added as 8 bytes and in two 4-byte forms. For 256 these are 256, 256 and 1;
    // for 2^32 the 4-byte forms are 0 and 2^24. Keys of unequal length therefore meet in the loops
    // below as well.
    keys.push_back(bytes_of(n));
    keys.push_back(bytes_of(uint32_t(n)));
    keys.push_back(bytes_of(uint32_t(n >> 8)));
  }
  auto sign = [](int r) { return (r > 0) - (r < 0); };
  for (const std::string& a : keys) {
    // The inner loop covers the whole list again, so each pair is tested both ways round and each
    // key against itself.
    for (const std::string& b : keys) {
      MDB_val va{a.size(), const_cast<char*>(a.data())}, vb{b.size(), const_cast<char*>(b.data())};
      EXPECT_EQ(sign(DriveDB::dbi_reverse_key_sort(&va, &vb)), sign(mdb_cmp(txn, dbi, &va, &vb)))
          << testing::PrintToString(a) << " / " << testing::PrintToString(b);
    }
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

// Ids that differ in one identity byte, at every position and with the
// bigger byte on either side, order as memcmp orders their bytes.
TEST(DriveDBComparators, ObjectOrderIsByteOrderAtEveryPosition) {
  auto sign = [](int r) { return (r > 0) - (r < 0); };
  for (size_t position = 0; position < 20; ++position) {
    // 0x7f against 0x80 goes wrong if bytes are compared as signed values, and 0x00 against 0x01
    // is the smallest difference there is.
    for (auto [low, high] : {std::pair<char, char>{'\x00', '\x01'}, {'\x7f', '\x80'}, {'\x10', '\xff'}}) {
      std::string a(32, '\x55'), b(32, '\x55');
      a[position] = low;
      b[position] = high;
      // Bytes after the difference must not decide the order.
      if (position + 1 < 20) a[position + 1] = '\xff', b[position + 1] = '\x00';
      MDB_val va{a.size(), a.data()}, vb{b.size(), b.data()};
      // memcmp compares unsigned bytes, so this is -1 for the three pairs; with the arguments
      // swapped the sign must turn round.
      int expected = sign(std::memcmp(a.data(), b.data(), 20));
      EXPECT_EQ(sign(DriveDB::dbi_object_id_sort(&va, &vb)), expected) << "byte " << position;
      EXPECT_EQ(sign(DriveDB::dbi_object_id_sort(&vb, &va)), -expected) << "byte " << position;
    }
  }
}

}  // namespace

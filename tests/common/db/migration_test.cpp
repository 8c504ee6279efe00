/*
 * Checks version ordering, the registry of migration steps, and the opening of databases whose
 * stored version is old, current or too new. Databases are created with the dummy registry,
 * stamped with a chosen version and closed, then opened again with or without the migrate flag.
 * The dummy steps record their names in static StepRecorder state and leave marker rows in the
 * database, so a test can compare what ran with what was committed. Because that state outlives a
 * test, the fixtures reset it before and after.
 */
#include "common/db/migration.h"

#include <gtest/gtest.h>

#include "common/db/drive_db.h"
#include "db_test_util.h"

namespace {

using db_test::CREATE_FLAGS;
using db_test::dummy_registry;
using db_test::LogCapture;
using db_test::OPEN_FLAGS;
using db_test::StepRecorder;
using db_test::TempDir;
using db_test::view;

constexpr uint8_t MIGRATE_FLAGS = OPEN_FLAGS | DriveDB::OPEN_MIGRATE;

// Only the sign of cmp counts, so the result is reduced to -1, 0 or 1 before comparing. In {1, 0,
// 0} against {0, 9, 9} the major number decides although minor and patch are smaller.
TEST(Version, ComparesMajorThenMinorThenPatch) {
  struct Case {
    Version a, b;
    int sign;
  } cases[] = {
      {{0, 4, 8}, {0, 4, 8}, 0}, {{0, 4, 3}, {0, 4, 8}, -1}, {{0, 5, 0}, {0, 4, 8}, 1},
      {{1, 0, 0}, {0, 9, 9}, 1}, {{0, 3, 9}, {0, 4, 0}, -1},
  };
  for (const Case& c : cases) {
    int r = Version::cmp(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    EXPECT_EQ(Version::equal(c.a, c.b), c.sign == 0);
  }
}

TEST(MigrationRegistry, FirstDefinitionWinsAndBoundsComeFromTheSteps) {
  MigrationRegistry registry;
  registry.define("v0.4.3", "v0.4.4", "first", StepRecorder::step<0, 4, 3>);
  // This second step from v0.4.3 is dropped: its target v0.4.9 must not raise the latest version,
  // which stays v0.4.4. The step after it is defined last yet gives the oldest version, so
  // definition order does not affect the bounds.
  registry.define("v0.4.3", "v0.4.9", "second", StepRecorder::step<0, 4, 3>);
  registry.define("v0.4.1", "v0.4.3", "earlier", StepRecorder::step<0, 4, 1>);
  ASSERT_EQ(registry.migrations.size(), 2u);
  EXPECT_STREQ(registry.migrations.at({0, 4, 3}).description, "first");
  EXPECT_TRUE(Version::equal(registry.get_latest_version(), {0, 4, 4}));
  EXPECT_TRUE(Version::equal(registry.get_oldest_version(), {0, 4, 1}));

  EXPECT_TRUE(Version::equal(dummy_registry().get_latest_version(), {0, 4, 8}));
  EXPECT_TRUE(Version::equal(dummy_registry().get_oldest_version(), {0, 4, 0}));
}

// EXPECT_DEATH runs its statement in a child process, so the registry here stays empty throughout.
// The patterns match the text of the failed assertions, so rewording those conditions means
// changing them here too.
TEST(MigrationRegistryDeathTest, MalformedDefinitionsAndEmptyRegistryAreAssertions) {
  MigrationRegistry registry;
  EXPECT_DEATH(registry.get_latest_version(), "!migrations.empty\\(\\)");
  EXPECT_DEATH(registry.get_oldest_version(), "!migrations.empty\\(\\)");
  EXPECT_DEATH(registry.define("0.4.3", "v0.4.4", "no v", StepRecorder::step<0, 4, 3>), "fields == 3");
  EXPECT_DEATH(registry.define("v0.4", "v0.4.4", "two numbers", StepRecorder::step<0, 4, 3>), "fields == 3");
}

// A database at dir whose stored version is the given one, made with the
// dummy registry and closed again. Both steps that wrote markers and the
// stored version can then be checked after a migration.
void make_database_at_version(const std::string& dir, Version version) {
  DriveDB db;
  // An ASSERT in a helper returns from the helper alone; the calling test carries on.
  ASSERT_EQ(DriveDB::open(view(dir), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  ASSERT_TRUE(db_test::set_version(&db, version.major, version.minor, version.patch));
  GenericDB::close(&db);
}

// The stored version and the markers the dummy steps left, read in a fresh
// open that needs no migration (the raw environment, no version check).
struct Stored {
  // Stays empty when the db_version row is missing or is not exactly sizeof(Version) bytes long.
  std::string version;
  std::vector<std::string> markers;
};

Stored read_stored(const std::string& dir) {
  Stored stored;
  GenericDB env;
  EXPECT_EQ(GenericDB::open(view(dir), 0, &env), GenericDB::SUCCESS);
  MDB_txn* txn;
  mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi global;
  mdb_dbi_open(txn, "global", 0, &global);
  MDB_cursor* cursor;
  mdb_cursor_open(txn, global, &cursor);
  MDB_val k, v;
  // The cursor walks in key order, not in the order of writing, so the markers come out sorted.
  // That matches the run order here because the step names differ in a single digit.
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    std::string key(static_cast<char*>(k.mv_data), k.mv_size);
    if (key == "db_version" && v.mv_size == sizeof(Version)) {
      Version version;
      std::memcpy(&version, v.mv_data, sizeof version);
      stored.version = StepRecorder::name(version);
    } else if (key.rfind("step-", 0) == 0) {
      stored.markers.push_back(key.substr(5));
    }
  }
  // A cursor in a read-only transaction is not freed when that transaction ends, so it is closed
  // by hand, and both go before the environment.
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  GenericDB::close(&env);
  return stored;
}

class Migrations : public ::testing::Test {
 protected:
  void SetUp() override { StepRecorder::reset(); }
  void TearDown() override { StepRecorder::reset(); }

  GenericDB::OpenResult open_and_close(uint8_t flags) {
    DriveDB db;
    GenericDB::OpenResult result = DriveDB::open(view(temp.path()), flags, &db, dummy_registry());
    if (result == GenericDB::SUCCESS) {
      EXPECT_NE(db.dbi_attrrefs, 0u) << "tables are opened after the migration";
      GenericDB::close(&db);
    }
    return result;
  }

  TempDir temp;
  LogCapture log{create_logger("db")};
};

TEST_F(Migrations, ChainFromV043RunsEachStepInOrderAndStampsTheLatest) {
  make_database_at_version(temp.path(), {0, 4, 3});
  EXPECT_EQ(open_and_close(MIGRATE_FLAGS), GenericDB::SUCCESS);

  const std::vector<std::string> expected = {"v0.4.3", "v0.4.4", "v0.4.5", "v0.4.6", "v0.4.7"};
  EXPECT_EQ(StepRecorder::ran, expected);
  Stored stored = read_stored(temp.path());
  EXPECT_EQ(stored.version, "v0.4.8");
  EXPECT_EQ(stored.markers, expected);

  std::vector<std::string> info;
  for (const std::string& line : log.lines()) {
    if (line.rfind("migrating database", 0) == 0) info.push_back(line);
  }
  EXPECT_EQ(info, (std::vector<std::string>{
                      "migrating database from v0.4.3 to v0.4.4 (drive state update)",
                      "migrating database from v0.4.4 to v0.4.5 (Add recycle bin to drives)",
                      "migrating database from v0.4.5 to v0.4.6 (Attempt to fix blobs table)",
                      "migrating database from v0.4.6 to v0.4.7 (Fix header and blob ref counts)",
                      "migrating database from v0.4.7 to v0.4.8 (objects V2 aware)",
                  }));

  // Now current: the next open runs nothing.
  StepRecorder::reset();
  EXPECT_EQ(open_and_close(OPEN_FLAGS), GenericDB::SUCCESS);
  EXPECT_TRUE(StepRecorder::ran.empty());
}

// The failing step is itself recorded, so ran holds four names. None of them leaves a marker and
// the version is still v0.4.3, since the steps and the version change stand or fall together. A
// plain open afterwards therefore still asks for a migration.
TEST_F(Migrations, AFailingStepRollsBackEveryEarlierStep) {
  make_database_at_version(temp.path(), {0, 4, 3});
  StepRecorder::fail_from = {0, 4, 6};
  EXPECT_EQ(open_and_close(MIGRATE_FLAGS), GenericDB::ERR_MIGRATE_FAILED);
  EXPECT_EQ(StepRecorder::ran, (std::vector<std::string>{"v0.4.3", "v0.4.4", "v0.4.5", "v0.4.6"}));

  Stored stored = read_stored(temp.path());
  EXPECT_EQ(stored.version, "v0.4.3");
  EXPECT_TRUE(stored.markers.empty());
  EXPECT_EQ(open_and_close(OPEN_FLAGS), GenericDB::ERR_MIGRATE_NECESSARY);
}

// v0.3.9 lies below the oldest step, so it fails even with the migrate flag, while without the
// flag it is merely reported as needing a migration. v0.5.0 is above the latest version and gives
// ERR_VERSION_TOO_NEW.
TEST_F(Migrations, VersionsOutsideTheChainAreRefusedUnchanged) {
  struct Case {
    Version stored;
    uint8_t flags;
    GenericDB::OpenResult expected;
    const char* message;
  } cases[] = {
      {{0, 3, 9}, MIGRATE_FLAGS, GenericDB::ERR_MIGRATE_FAILED,
       "db version (v0.3.9) cannot be migrated to latest version (v0.4.8)"},
      {{0, 3, 9}, OPEN_FLAGS, GenericDB::ERR_MIGRATE_NECESSARY, "db version (v0.3.9) requires a migration"},
      {{0, 5, 0}, MIGRATE_FLAGS, GenericDB::ERR_VERSION_TOO_NEW,
       "db version (v0.5.0) is newer than what we support (v0.4.8)"},
      {{0, 4, 3}, OPEN_FLAGS, GenericDB::ERR_MIGRATE_NECESSARY, "db version (v0.4.3) requires a migration"},
  };
  for (const Case& c : cases) {
    std::string name = StepRecorder::name(c.stored);
    SCOPED_TRACE(name);
    TempDir dir;
    make_database_at_version(dir.path(), c.stored);
    LogCapture capture{create_logger("db")};
    DriveDB db;
    EXPECT_EQ(DriveDB::open(view(dir.path()), c.flags, &db, dummy_registry()), c.expected);
    EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
    EXPECT_TRUE(StepRecorder::ran.empty());
    EXPECT_EQ(read_stored(dir.path()).version, name);
  }
  // Below the oldest step the open says so before trying.
  TempDir dir;
  make_database_at_version(dir.path(), {0, 3, 9});
  LogCapture capture{create_logger("db")};
  DriveDB db;
  DriveDB::open(view(dir.path()), MIGRATE_FLAGS, &db, dummy_registry());
  EXPECT_NE(capture.text().find("db version (v0.3.9) is older than what we support (v0.4.0)"), std::string::npos);
}

// Runs the registry's migrate directly on an open database.
class MigrateDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    StepRecorder::reset();
    // Creation leaves the database at the latest version, v0.4.8; the tests then overwrite the
    // stored version while the database stays open.
    ASSERT_EQ(DriveDB::open(view(temp.path()), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  }
  void TearDown() override {
    GenericDB::close(&db);
    StepRecorder::reset();
  }

  TempDir temp;
  DriveDB db;
  // Declared before log, whose initializer uses it; members are initialized in declaration order.
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("migration-test");
  LogCapture log{logger};
};

// Called directly, migrate reports a version that is too new as ERR_MIGRATE_FAILED, where
// DriveDB::open answers ERR_VERSION_TOO_NEW. A db_version row with an empty value counts as no
// version and gives ERR_INVALID_DATA.
TEST_F(MigrateDirect, NewerOrMissingVersionAndTheLatestWriteNothing) {
  EXPECT_EQ(dummy_registry().migrate(&db, logger), GenericDB::SUCCESS);
  EXPECT_TRUE(StepRecorder::ran.empty());

  ASSERT_TRUE(db_test::set_version(&db, 0, 5, 0));
  EXPECT_EQ(dummy_registry().migrate(&db, logger), GenericDB::ERR_MIGRATE_FAILED);
  EXPECT_NE(log.text().find("db version (v0.5.0) is newer than what we support (v0.4.8)"), std::string::npos);

  ASSERT_TRUE(db_test::put_global_raw(&db, "db_version", nullptr, 0));
  EXPECT_EQ(dummy_registry().migrate(&db, logger), GenericDB::ERR_INVALID_DATA);
  EXPECT_NE(log.text().find("db has no version"), std::string::npos);
  EXPECT_TRUE(StepRecorder::ran.empty());
}

// No step starts at v0.4.1, so the path from v0.4.0 to v0.4.3 is broken. The chain has to be
// checked first: running step a and then stopping would show up in ran.
TEST_F(MigrateDirect, AGapInTheChainFailsBeforeAnyStepRuns) {
  MigrationRegistry gapped;
  gapped.define("v0.4.0", "v0.4.1", "a", StepRecorder::step<0, 4, 0>);
  gapped.define("v0.4.2", "v0.4.3", "b", StepRecorder::step<0, 4, 2>);
  ASSERT_TRUE(db_test::set_version(&db, 0, 4, 0));
  EXPECT_EQ(gapped.migrate(&db, logger), GenericDB::ERR_MIGRATE_FAILED);
  EXPECT_TRUE(StepRecorder::ran.empty());
  EXPECT_NE(log.text().find("db version (v0.4.0) cannot be migrated to latest version (v0.4.3)"), std::string::npos);
}

}  // namespace

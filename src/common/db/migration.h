// Schema migrations of the drive database: the registry of steps, each
// turning a database of one schema version into the next, and the procedure
// that brings an older database up to the latest version in one read-write
// transaction, so that either the whole chain lands or nothing does.
//
// Each step registers itself with Migration::define from the static
// initialiser of its own source file; nothing else registers steps in the
// process-wide registry. Tests build registries of their own.
//
// Thread safety: the process-wide registry is created on first use (safe
// when several threads ask first), filled during static initialisation and
// only read afterwards. A migration runs on the thread that opens the
// database, before the handle is shared.
#pragma once

#include <map>
#include <memory>

#include <spdlog/logger.h>

#include "common/db/generic_db.h"

struct DriveDB;

// A schema version; the same 12 bytes as the stored "db_version" value.
struct Version {
  int32_t major;
  int32_t minor;
  int32_t patch;

  // Negative, zero or positive: the signed difference of the first of
  // major, minor, patch that differs.
  static int cmp(const Version& a, const Version& b);
  static bool equal(const Version& a, const Version& b);

  struct Less {
    bool operator()(const Version& a, const Version& b) const { return cmp(a, b) < 0; }
  };
};
static_assert(sizeof(Version) == 12);

// A step returns true when it succeeded, false after logging why it failed;
// it writes only through txn.
using MigrationStep = bool (*)(DriveDB* db, GenericDB::Txn<DriveDB> txn,
                               std::shared_ptr<spdlog::logger>& logger);

struct MigrationEntry {
  Version from;
  Version to;
  const char* description;  // a string constant
  MigrationStep step;
};

struct MigrationRegistry {
  // Steps by their from-version.
  std::map<Version, MigrationEntry, Version::Less> migrations;

  // Parses "v%d.%d.%d" texts (anything else is a programming error) and
  // inserts the step under its from-version. A second step from the same
  // version is ignored; the first stays.
  void define(const char* from, const char* to, const char* description, MigrationStep step);

  // The greatest to-version. REQUIRES: at least one step.
  Version get_latest_version() const;
  // The smallest from-version. REQUIRES: at least one step.
  Version get_oldest_version() const;

  // Runs every step from the stored version up to the latest in one
  // read-write transaction, then stores the latest version and commits.
  // Returns SUCCESS (also when the stored version is the latest, writing
  // nothing), ERR_INVALID_DATA when no version is stored, or
  // ERR_MIGRATE_FAILED; on failure the database keeps its old version and
  // content. All messages go to logger.
  // REQUIRES: db is open with its "global" table; the calling thread holds
  //           no read-write transaction on it.
  GenericDB::OpenResult migrate(DriveDB* db, std::shared_ptr<spdlog::logger>& logger) const;
};

// The process-wide registry and its shorthands.
struct Migration {
  static MigrationRegistry& registry();

  static void define(const char* from, const char* to, const char* description, MigrationStep step) {
    registry().define(from, to, description, step);
  }
  static Version get_latest_version() { return registry().get_latest_version(); }
  static Version get_oldest_version() { return registry().get_oldest_version(); }
  static GenericDB::OpenResult migrate(DriveDB* db, std::shared_ptr<spdlog::logger>& logger) {
    return registry().migrate(db, logger);
  }
};

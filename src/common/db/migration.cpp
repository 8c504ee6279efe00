/*
 * Upgrades a database by following a map from each starting version to the step that leaves it.
 * Steps are entered with define; migrate reads the stored version, collects the path to the
 * greatest target version and only then runs the steps on it. The steps, the new version number
 * and the commit share one transaction, so an early return undoes whatever was done before it.
 */
#include "common/db/migration.h"

#include <cstdio>

#include "abstract/base/defer.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/profiler_hooks.h"
#include "common/db/drive_db.h"

namespace {

// Room for the whole chain of the steps this program knows without a heap
// block; a longer chain grows.
constexpr size_t CHAIN_INLINE_ENTRIES = 16;

Version parse_version(const char* text) {
  Version version{};
  // sscanf returns how many numbers it stored: "v0.4.8" gives 3 and {0, 4, 8}, while "v0.4" gives
  // 2 and fails the assertion.
  int fields = std::sscanf(text, "v%d.%d.%d", &version.major, &version.minor, &version.patch);
  VEMRAFS_ASSERT(fields == 3);
  return version;
}

}  // namespace

// Fields compare as numbers, so 0.4.10 is above 0.4.9 (10 - 9 = 1); comparing the texts would
// order them the other way.
int Version::cmp(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major - b.major;
  if (a.minor != b.minor) return a.minor - b.minor;
  return a.patch - b.patch;
}

bool Version::equal(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

void MigrationRegistry::define(const char* from, const char* to, const char* description, MigrationStep step) {
  MigrationEntry entry{parse_version(from), parse_version(to), description, step};
  // A step that does not lead upwards would make the chain walk endless.
  VEMRAFS_ASSERT(Version::cmp(entry.to, entry.from) > 0);
  migrations.emplace(entry.from, entry);
}

Version MigrationRegistry::get_latest_version() const {
  VEMRAFS_ASSERT(!migrations.empty());
  Version latest = migrations.begin()->second.to;
  // The map is sorted by starting version, so the last entry need not hold the greatest target.
  for (const auto& [from, entry] : migrations) {
    if (Version::cmp(entry.to, latest) > 0) latest = entry.to;
  }
  return latest;
}

Version MigrationRegistry::get_oldest_version() const {
  VEMRAFS_ASSERT(!migrations.empty());
  return migrations.begin()->first;
}

GenericDB::OpenResult MigrationRegistry::migrate(DriveDB* db, std::shared_ptr<spdlog::logger>& logger) const {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  // Every path that does not commit discards the changes of all steps.
  DEFER { DriveDB::txn_abort(&txn); };

  Version stored{};
  if (!DriveDB::get_db_version(txn, &stored.major, &stored.minor, &stored.patch)) {
    logger->critical("db has no version");
    return GenericDB::ERR_INVALID_DATA;
  }
  const Version latest = get_latest_version();
  if (Version::equal(stored, latest)) return GenericDB::SUCCESS;
  if (Version::cmp(stored, latest) > 0) {
    logger->critical("db version (v{}.{}.{}) is newer than what we support (v{}.{}.{})", stored.major,
                     stored.minor, stored.patch, latest.major, latest.minor, latest.patch);
    return GenericDB::ERR_MIGRATE_FAILED;
  }

  AllocatorFixed<CHAIN_INLINE_ENTRIES * sizeof(const MigrationEntry*)> allocator;
  DynamicArray<const MigrationEntry*> chain(&allocator);
  // The whole path is found before a step runs, so a gap is reported before any work. From 0.4.6
  // with a latest of 0.4.8 it can be 0.4.6 to 0.4.7, then 0.4.7 to 0.4.8. The walk ends because
  // define accepts only upward steps.
  for (Version current = stored; !Version::equal(current, latest);) {
    auto found = migrations.find(current);
    if (found == migrations.end()) {
      logger->critical("db version (v{}.{}.{}) cannot be migrated to latest version (v{}.{}.{})", stored.major,
                       stored.minor, stored.patch, latest.major, latest.minor, latest.patch);
      return GenericDB::ERR_MIGRATE_FAILED;
    }
    chain.push_back(&found->second);
    current = found->second.to;
  }

  for (const MigrationEntry* entry : chain) {
    logger->info("migrating database from v{}.{}.{} to v{}.{}.{} ({})", entry->from.major, entry->from.minor,
                 entry->from.patch, entry->to.major, entry->to.minor, entry->to.patch, entry->description);
    // The step gets a copy of txn and must not commit or abort it: the copy here would keep the
    // ended handle for later steps.
    if (!entry->step(db, txn, logger)) return GenericDB::ERR_MIGRATE_FAILED;
  }

  if (!DriveDB::set_db_version(txn, latest.major, latest.minor, latest.patch)) {
    logger->critical("failed to update database version");
    return GenericDB::ERR_MIGRATE_FAILED;
  }
  if (!DriveDB::txn_commit(&txn)) {
    logger->critical("failed to commit transaction");
    return GenericDB::ERR_MIGRATE_FAILED;
  }
  return GenericDB::SUCCESS;
}

MigrationRegistry& Migration::registry() {
  // Static initialisers of different source files run in no fixed order; a local static exists as
  // soon as the first of them calls define.
  static MigrationRegistry process_registry;
  return process_registry;
}

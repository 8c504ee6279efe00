#include "common/db/drive_db.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "abstract/base/defer.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/types/object_id.h"
#include "common/db/db_flusher.h"
#include "common/db/drive_db_tables.h"
#include "common/db/migration.h"
#include "common/db/migrations/migration_steps.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> db_logger = create_logger("db");

// Object ids are 32 bytes, but only the first 20 take part in order and
// equality.
constexpr size_t OBJECT_ID_ORDER_BYTES = ObjectIdV1::IDENTITY_SIZE;

bool kind_bits_valid(uint8_t flags) {
  uint8_t kind = flags & (DriveDB::OPEN_KIND_BLOB_RECORDS | DriveDB::OPEN_KIND_DEFAULT);
  return kind == DriveDB::OPEN_KIND_BLOB_RECORDS || kind == DriveDB::OPEN_KIND_DEFAULT;
}

// Checks the stored schema version against the registry and migrates an
// older one when allowed. SUCCESS lets the open go on with the tables.
GenericDB::OpenResult check_version(DriveDB* db, uint8_t flags, const MigrationRegistry& migrations) {
  Semver stored{};
  {
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
    DEFER { DriveDB::txn_abort(&txn); };
    if (!DriveDB::get_db_version(txn, &stored.major, &stored.minor, &stored.patch)) {
      db_logger->critical("db version (v?.?.?) unknown");
      return GenericDB::ERR_INVALID_DATA;
    }
  }

  const Version version{stored.major, stored.minor, stored.patch};
  const Version latest = migrations.get_latest_version();
  const int order = Version::cmp(version, latest);
  if (order == 0) return GenericDB::SUCCESS;
  if (order > 0) {
    db_logger->critical("db version (v{}.{}.{}) is newer than what we support (v{}.{}.{})", version.major,
                     version.minor, version.patch, latest.major, latest.minor, latest.patch);
    return GenericDB::ERR_VERSION_TOO_NEW;
  }

  const Version oldest = migrations.get_oldest_version();
  if (Version::cmp(version, oldest) < 0) {
    db_logger->critical("db version (v{}.{}.{}) is older than what we support (v{}.{}.{})", version.major,
                     version.minor, version.patch, oldest.major, oldest.minor, oldest.patch);
  }
  if (flags & DriveDB::OPEN_MIGRATE) return migrations.migrate(db, db_logger);

  db_logger->critical("db version (v{}.{}.{}) requires a migration", version.major, version.minor,
                   version.patch);
  return GenericDB::ERR_MIGRATE_NECESSARY;
}

bool stamp_latest_version(DriveDB* db, const MigrationRegistry& migrations) {
  const Version latest = migrations.get_latest_version();
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  DEFER { DriveDB::txn_abort(&txn); };
  if (!DriveDB::set_db_version(txn, latest.major, latest.minor, latest.patch) || !DriveDB::txn_commit(&txn)) {
    db_logger->critical("failed to write version to db");
    return false;
  }
  return true;
}

}  // namespace

namespace drive_db_internal {

namespace {

// Opened after "global" and the version check, in this order.
const TableSpec DRIVE_TABLES[] = {
    {"pins", &DriveDB::dbi_pins, MDB_REVERSEKEY, DriveDB::dbi_reverse_key_sort, nullptr},
    {"drives", &DriveDB::dbi_drives, MDB_REVERSEKEY, DriveDB::dbi_reverse_key_sort, nullptr},
    {"objects", &DriveDB::dbi_objects, 0, DriveDB::dbi_object_id_sort, nullptr},
    {"objrefs", &DriveDB::dbi_objrefs, MDB_DUPSORT | MDB_DUPFIXED, DriveDB::dbi_object_id_sort,
     DriveDB::dbi_object_id_sort},
    {"blobs", &DriveDB::dbi_blobs, 0, nullptr, nullptr},
    {"blobrefs", &DriveDB::dbi_blobrefs, MDB_DUPSORT | MDB_DUPFIXED, nullptr, DriveDB::dbi_object_id_sort},
    {"inodes", &DriveDB::dbi_inodes, MDB_REVERSEKEY, DriveDB::dbi_reverse_key_sort, nullptr},
    {"inorefs", &DriveDB::dbi_inorefs, MDB_DUPSORT | MDB_DUPFIXED, DriveDB::dbi_object_id_sort,
     DriveDB::dbi_inode_id_sort},
    {"tokens", &DriveDB::dbi_tokens, 0, nullptr, nullptr},
    {"attrrefs", &DriveDB::dbi_attrrefs, MDB_DUPSORT | MDB_DUPFIXED, nullptr, DriveDB::dbi_object_id_sort},
};

}  // namespace

ConstArray<TableSpec> drive_tables() { return {std::size(DRIVE_TABLES), DRIVE_TABLES}; }

const TableSpec* find_drive_table(const char* name) {
  for (const TableSpec& table : DRIVE_TABLES) {
    if (std::strcmp(table.name, name) == 0) return &table;
  }
  return nullptr;
}

}  // namespace drive_db_internal

GenericDB::OpenResult DriveDB::open(OSPath path, uint8_t flags, DriveDB* db) {
  // Keeps every step's object file in each program that opens a database.
  migration_steps::require_all();
  return open(path, flags, db, Migration::registry());
}

GenericDB::OpenResult DriveDB::open(OSPath path, uint8_t flags, DriveDB* db,
                                    const MigrationRegistry& migrations) {
  ProfileScope profile("DriveDB::open");
  VEMRAFS_ASSERT_MSG(kind_bits_valid(flags), "0");
  // A database opened where a closed one lived must not pass for it with
  // the copies kept of the old one's drive records.
  note_drive_write();

  *db = DriveDB{};
  db->open_flags = flags;
  OpenResult result = GenericDB::open(path, flags, db);
  if (result != SUCCESS) {
    *db = DriveDB{};
    return result;
  }
  auto fail = [db](OpenResult failure) {
    GenericDB::close(db);
    *db = DriveDB{};
    return failure;
  };

  const bool create = flags & OPEN_CREATE;
  const unsigned int create_flag = create ? MDB_CREATE : 0;
  if (create) db_logger->info("creating new database");

  if (!open_table(db, "global", &db->dbi_global, create_flag, nullptr, nullptr)) return fail(ERR_INTERNAL);

  if (create) {
    if (!stamp_latest_version(db, migrations)) return fail(ERR_INTERNAL);
  } else {
    result = check_version(db, flags, migrations);
    if (result != SUCCESS) return fail(result);
  }

  for (const drive_db_internal::TableSpec& table : drive_db_internal::drive_tables()) {
    if (!open_table(db, table.name, &(db->*table.dbi), table.lmdb_flags | create_flag, table.cmp,
                    table.dupcmp)) {
      return fail(ERR_INTERNAL);
    }
  }
  return SUCCESS;
}

namespace {

uint64_t load_big_endian64(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return __builtin_bswap64(word);
}

uint32_t load_big_endian32(const unsigned char* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return __builtin_bswap32(word);
}

// The order memcmp gives the identity bytes of two ids, read a word at a
// time: LMDB calls the comparator some twenty times per lookup in a large
// table, and a call into memcmp costs more than the compare.
int compare_identities(const unsigned char* a, const unsigned char* b) {
  static_assert(OBJECT_ID_ORDER_BYTES == 20, "the words below cover the identity bytes");
  for (size_t at = 0; at < 16; at += 8) {
    uint64_t word_a = load_big_endian64(a + at);
    uint64_t word_b = load_big_endian64(b + at);
    if (word_a != word_b) return word_a < word_b ? -1 : 1;
  }
  uint32_t tail_a = load_big_endian32(a + 16);
  uint32_t tail_b = load_big_endian32(b + 16);
  return tail_a < tail_b ? -1 : tail_a > tail_b ? 1 : 0;
}

}  // namespace

int DriveDB::dbi_object_id_sort(const MDB_val* a, const MDB_val* b) {
  if (a->mv_size >= OBJECT_ID_ORDER_BYTES && b->mv_size >= OBJECT_ID_ORDER_BYTES) {
    return compare_identities(static_cast<const unsigned char*>(a->mv_data),
                              static_cast<const unsigned char*>(b->mv_data));
  }
  // Every stored id is 32 bytes; a shorter value is never read past its end
  // and orders before the longer one it prefixes.
  size_t common = std::min({OBJECT_ID_ORDER_BYTES, a->mv_size, b->mv_size});
  int order = common ? std::memcmp(a->mv_data, b->mv_data, common) : 0;
  if (order != 0 || common == OBJECT_ID_ORDER_BYTES) return order;
  return a->mv_size < b->mv_size ? -1 : a->mv_size > b->mv_size ? 1 : 0;
}

int DriveDB::dbi_inode_id_sort(const MDB_val* a, const MDB_val* b) {
  // Inode numbers are compared whole. Differences of the low 32 bits would
  // give the same order for every number below 2^31, but would merge numbers
  // 2^32 apart into one duplicate and break transitivity above 2^31.
  uint64_t ino_a = 0;
  uint64_t ino_b = 0;
  std::memcpy(&ino_a, a->mv_data, std::min(sizeof ino_a, a->mv_size));
  std::memcpy(&ino_b, b->mv_data, std::min(sizeof ino_b, b->mv_size));
  return ino_a < ino_b ? -1 : ino_a > ino_b ? 1 : 0;
}

int DriveDB::dbi_reverse_key_sort(const MDB_val* a, const MDB_val* b) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "keys are read as little-endian words");
  if (a->mv_size == b->mv_size) {
    if (a->mv_size == sizeof(uint64_t)) {
      uint64_t key_a, key_b;
      std::memcpy(&key_a, a->mv_data, sizeof key_a);
      std::memcpy(&key_b, b->mv_data, sizeof key_b);
      return key_a < key_b ? -1 : key_a > key_b ? 1 : 0;
    }
    if (a->mv_size == sizeof(uint32_t)) {
      uint32_t key_a, key_b;
      std::memcpy(&key_a, a->mv_data, sizeof key_a);
      std::memcpy(&key_b, b->mv_data, sizeof key_b);
      return key_a < key_b ? -1 : key_a > key_b ? 1 : 0;
    }
  }
  // Any other width byte by byte, from the last byte of each key.
  const auto* bytes_a = static_cast<const unsigned char*>(a->mv_data);
  const auto* bytes_b = static_cast<const unsigned char*>(b->mv_data);
  size_t common = std::min(a->mv_size, b->mv_size);
  for (size_t i = 1; i <= common; ++i) {
    int order = int(bytes_a[a->mv_size - i]) - int(bytes_b[b->mv_size - i]);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  return a->mv_size < b->mv_size ? -1 : a->mv_size > b->mv_size ? 1 : 0;
}

DriveDB::Txn DriveDB::txn_begin(DriveDB* db, Txn::Type type, Txn parent) {
  ProfileScope profile(type == Txn::READWRITE ? "DriveDB::txn_begin(RDWR)" : "DriveDB::txn_begin(RDONLY)");
  // The calling thread must not hold a read-write transaction on db unless
  // it is parent: LMDB's writer lock is not re-entrant.
  if (type == Txn::READWRITE && !parent) DbFlusher::wait_for_room();
  Txn txn = GenericDB::txn_begin<DriveDB>(db, type, parent);
  // Taken once the writer lock is held: every write counted before is
  // committed, part of what the transaction reads. A child has written
  // nothing only while its parent has not either.
  txn.writes_at_begin = parent ? parent.writes_at_begin : writes();
  return txn;
}

bool DriveDB::txn_commit(Txn* txn) {
  ProfileScope profile("DriveDB::txn_commit(RDWR)");
  GenericDB::txn_ending(txn->txn);
  int rc = mdb_txn_commit(txn->txn);
  txn->txn = nullptr;
  if (rc != 0) {
    // The writes are gone: copies kept of what they wrote are stale.
    note_drive_write();
    spdlog::critical("mdb_txn_commit() failed with: {}", mdb_strerror(rc));
    return false;
  }
  DbFlusher::note_commit();
  return true;
}

void DriveDB::txn_abort(Txn* txn) {
  if (!txn->txn) return;
  ProfileScope profile(txn->type == Txn::READWRITE ? "DriveDB::txn_abort(RDWR)" : "DriveDB::txn_abort(RDONLY)");
  GenericDB::txn_ending(txn->txn);
  mdb_txn_abort(txn->txn);
  txn->txn = nullptr;
  // Drive records written in it are undone: copies kept of them are stale.
  if (txn->type == Txn::READWRITE) note_drive_write();
}

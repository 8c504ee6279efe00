// Widens every committed-blob record to the layout that remembers when the
// blob lost its last reference, with a reference count computed afresh.
#include <cstring>

#include "abstract/base/defer.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/record_header.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/migration.h"
#include "common/db/migrations/migration_steps.h"
#include "common/db/migrations/migration_support.h"

namespace {

// The committed-blob record before this step: header word, a word this
// step replaces, time created, the blob id it was made from.
constexpr uint64_t OLD_HEADER = 0;
constexpr uint64_t OLD_TIME_CREATED = 8;
constexpr uint64_t OLD_BLOB_ID_IN = 16;
constexpr uint64_t OLD_SIZE = 56;

// The record a stored value becomes, false for a value too short to be
// either layout. A value that is already a current record (an earlier
// step writes those) keeps all of its fields.
bool widen(const MDB_val& value, BlobCommitted* record) {
  const auto* bytes = static_cast<const uint8_t*>(value.mv_data);
  if (value.mv_size == BlobCommitted::SIZE && record_header::size_of(bytes) == BlobCommitted::SIZE) {
    std::memcpy(static_cast<void*>(record), bytes, BlobCommitted::SIZE);
    return true;
  }
  if (value.mv_size < OLD_SIZE) return false;
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  std::memcpy(&record->header, bytes + OLD_HEADER, sizeof record->header);
  std::memcpy(&record->time_created, bytes + OLD_TIME_CREATED, sizeof record->time_created);
  std::memcpy(&record->blob_id, bytes + OLD_BLOB_ID_IN, sizeof record->blob_id);
  return true;
}

bool add_recycle_bin(DriveDB* db, DriveDB::Txn txn, std::shared_ptr<spdlog::logger>& logger) {
  if (!migration_support::open_blob_tables(db, txn, logger)) return false;
  MDB_cursor* cursor = migration_support::open_cursor(txn, db->dbi_blobs, logger);
  if (cursor == nullptr) return false;
  DEFER { mdb_cursor_close(cursor); };

  // Counts over the committed trees only: local patches are not consulted.
  NoPatchDelegate delegate(txn);
  BlobRelations relations(delegate);

  MDB_val key, value;
  int rc = 0;
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    if (key.mv_size != sizeof(BlobId)) {
      logger->critical("blobs table has a key of {} bytes", key.mv_size);
      return false;
    }
    BlobId blob;
    std::memcpy(&blob, key.mv_data, sizeof blob);
    if (BlobId::is_draft(blob)) continue;

    BlobCommitted record;
    if (!widen(value, &record)) {
      logger->critical("blob {} has a malformed record of {} bytes",
                       migration_support::blob_text(blob), value.mv_size);
      return false;
    }
    const uint32_t count = relations.count_all_ino_refs_for_blob(blob);
    record.reference_count = count;
    record.time_unreferenced = count == 0 ? DriveDB::system_time_ms() : 0;

    MDB_val put_key{sizeof blob, &blob};
    MDB_val put_value{sizeof record, &record};
    DriveDB::note_write();
    rc = mdb_cursor_put(cursor, &put_key, &put_value, MDB_CURRENT);
    if (rc != 0) break;
  }
  if (rc != MDB_NOTFOUND) {
    logger->critical("Encountered error {}", mdb_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

namespace migration_steps {
extern const bool v0_4_4_to_v0_4_5_registered =
    (Migration::define("v0.4.4", "v0.4.5", "Add recycle bin to drives", add_recycle_bin), true);
}  // namespace migration_steps

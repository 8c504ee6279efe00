// Gives every blob that file objects reference a current committed-blob
// record with a correct header and reference count. Blobs nobody
// references keep their records as they are.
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

// The record to store for blob: the stored one when it has the current
// size (its header rewritten), else a new one. Returns the LMDB code of a
// failed lookup, else 0.
int current_record(DriveDB::Txn txn, const BlobId& blob, BlobCommitted* record) {
  MDB_val key{sizeof blob, const_cast<BlobId*>(&blob)};
  MDB_val value;
  int rc = mdb_get(txn.txn, txn.db->dbi_blobs, &key, &value);
  if (rc != 0 && rc != MDB_NOTFOUND) return rc;
  if (rc == 0 && value.mv_size == BlobCommitted::SIZE) {
    std::memcpy(static_cast<void*>(record), value.mv_data, BlobCommitted::SIZE);
    record_header::set_header(record, BlobCommitted::origin(record), BlobCommitted::SIZE);
  } else {
    BlobCommitted::build(record, BlobCommitted::ORIGIN_UNKNOWN, DriveDB::system_time_ms(), BLOB_NONE);
  }
  return 0;
}

bool fix_blob_ref_counts(DriveDB* db, DriveDB::Txn txn, std::shared_ptr<spdlog::logger>& logger) {
  if (!migration_support::open_blob_tables(db, txn, logger)) return false;
  MDB_cursor* cursor = migration_support::open_cursor(txn, db->dbi_blobrefs, logger);
  if (cursor == nullptr) return false;
  DEFER { mdb_cursor_close(cursor); };

  NoPatchDelegate delegate(txn);
  BlobRelations relations(delegate);

  MDB_val key, value;
  int rc = 0;
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT_NODUP)) {
    if (key.mv_size != sizeof(BlobId)) {
      logger->critical("blobrefs table has a key of {} bytes", key.mv_size);
      return false;
    }
    BlobId blob;
    std::memcpy(&blob, key.mv_data, sizeof blob);
    if (BlobId::is_draft(blob)) continue;

    BlobCommitted record;
    rc = current_record(txn, blob, &record);
    if (rc != 0) break;
    const uint32_t count = relations.count_all_ino_refs_for_blob(blob);
    record.reference_count = count;
    record.time_unreferenced = count == 0 ? DriveDB::system_time_ms() : 0;

    MDB_val put_key{sizeof blob, &blob};
    MDB_val put_value{sizeof record, &record};
    DriveDB::note_write();
    rc = mdb_put(txn.txn, db->dbi_blobs, &put_key, &put_value, 0);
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
extern const bool v0_4_6_to_v0_4_7_registered =
    (Migration::define("v0.4.6", "v0.4.7", "Fix header and blob ref counts", fix_blob_ref_counts), true);
}  // namespace migration_steps

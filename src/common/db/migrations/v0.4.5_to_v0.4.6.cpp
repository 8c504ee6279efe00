// Rebuilds the blobs table from its valid entries: committed blobs of the
// storage classes in use and drafts that pass validation. Entries of other
// classes, broken drafts and an entry keyed BLOB_NONE are left out.
#include <algorithm>
#include <cstring>

#include "abstract/base/defer.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_draft.h"
#include "common/db/migration.h"
#include "common/db/migrations/migration_steps.h"
#include "common/db/migrations/migration_support.h"

namespace {

struct KeptBlob {
  BlobId id;
  ConstArray<unsigned char> value;  // an 8-byte aligned copy in the scratch allocator
};

bool keeps_class(uint8_t storage_class) {
  return storage_class == BlobId::STORAGE_CLASS_MAIN || storage_class == BlobId::STORAGE_CLASS_UNHASHED ||
         storage_class == BlobId::STORAGE_CLASS_DRAFT;
}

bool fix_blobs_table(DriveDB* db, DriveDB::Txn txn, std::shared_ptr<spdlog::logger>& logger) {
  if (!migration_support::open_blob_tables(db, txn, logger)) return false;
  MDB_cursor* cursor = migration_support::open_cursor(txn, db->dbi_blobs, logger);
  if (cursor == nullptr) return false;
  DEFER { mdb_cursor_close(cursor); };

  Allocator scratch;
  DynamicArray<KeptBlob> kept(&scratch);
  MDB_val key, value;
  int rc = 0;
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    if (key.mv_size != sizeof(BlobId)) continue;
    KeptBlob blob;
    std::memcpy(&blob.id, key.mv_data, sizeof blob.id);
    if (!keeps_class(BlobId::get_storage_class(blob.id))) continue;
    void* copy = scratch.alloc(value.mv_size);
    if (value.mv_size) std::memcpy(copy, value.mv_data, value.mv_size);
    blob.value = {value.mv_size, static_cast<const unsigned char*>(copy)};
    if (BlobId::is_draft(blob.id) && (!copy || !BlobDraft::is_valid(static_cast<const BlobDraft*>(copy), blob.value))) {
      continue;
    }
    kept.push_back(blob);
  }
  if (rc != MDB_NOTFOUND) {
    logger->critical("Encountered error {}", mdb_strerror(rc));
    return false;
  }
  logger->info("Found {} valid blobs", kept.size);

  DriveDB::note_write();
  rc = mdb_drop(txn.txn, db->dbi_blobs, 0);
  if (rc != 0) {
    logger->critical("Failed to mdb_drop() {}", mdb_strerror(rc));
    return false;
  }

  // The table's own key order, so that every put can append.
  std::sort(kept.begin(), kept.end(), [](const KeptBlob& a, const KeptBlob& b) {
    return std::memcmp(&a.id, &b.id, sizeof(BlobId)) < 0;
  });
  const BlobId* previous = &BLOB_NONE;
  for (const KeptBlob& blob : kept) {
    if (std::memcmp(&blob.id, previous, sizeof(BlobId)) == 0) continue;
    MDB_val put_key{sizeof(BlobId), const_cast<BlobId*>(&blob.id)};
    MDB_val put_value{blob.value.size, const_cast<unsigned char*>(blob.value.data)};
    DriveDB::note_write();
    rc = mdb_put(txn.txn, db->dbi_blobs, &put_key, &put_value, MDB_APPEND);
    if (rc != 0) {
      // The table is already empty inside this transaction: going on would
      // lose the record for good, so fail and let the migration roll back.
      logger->critical("failed to insert blob {} -- ({})", migration_support::blob_text(blob.id), mdb_strerror(rc));
      return false;
    }
    previous = &blob.id;
  }
  return true;
}

}  // namespace

namespace migration_steps {
extern const bool v0_4_5_to_v0_4_6_registered =
    (Migration::define("v0.4.5", "v0.4.6", "Attempt to fix blobs table", fix_blobs_table), true);
}  // namespace migration_steps

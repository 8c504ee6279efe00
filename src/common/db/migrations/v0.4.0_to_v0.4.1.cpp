// Gives every committed blob of a file object a committed-blob record, in
// databases of the kind that keeps such records.
#include "abstract/types/blob_draft.h"
#include "common/db/migration.h"
#include "common/db/migrations/migration_steps.h"
#include "common/db/migrations/migration_support.h"

namespace {

bool blob_security(DriveDB* db, DriveDB::Txn txn, std::shared_ptr<spdlog::logger>& logger) {
  // Returning before open_tables matters: its create flag could otherwise add a blobs table to a
  // database that keeps no such records.
  if (!(db->open_flags & DriveDB::OPEN_KIND_BLOB_RECORDS)) return true;
  if (!migration_support::open_tables(db, txn, {"objects", "blobs"}, true)) return false;

  return migration_support::walk_objects(txn, logger, [&](const ObjectIdV1&, const Object* object) {
    if (Object::type_of(object) != Object::TYPE_FILE_NODE) return true;
    BlobId blob = ObjectFile::blob_of(object);
    // Drafts are stored in the same table under a layout of their own, so a committed record must
    // not be written for one.
    if (BlobId::is_draft(blob) || BlobId::equal(blob, BLOB_NONE)) return true;

    BlobCommitted record;
    BlobCommitted::build(&record, BlobCommitted::ORIGIN_UNKNOWN, DriveDB::system_time_ms(), BLOB_NONE);
    // File objects that share a blob each bring its id here, so the same id can arrive more than
    // once.
    if (!DriveDB::insert_blob_committed(txn, blob, &record)) {
      logger->critical("failed to insert blob");
      return false;
    }
    return true;
  });
}

}  // namespace

namespace migration_steps {
// The comma expression registers the step during static initialization, then yields true.
extern const bool v0_4_0_to_v0_4_1_registered =
    (Migration::define("v0.4.0", "v0.4.1", "blob security", blob_security), true);
}  // namespace migration_steps

// Indexes the fingerprint attribute of every object in "attrrefs".
#include "common/db/migration.h"
#include "common/db/migrations/migration_steps.h"
#include "common/db/migrations/migration_support.h"

namespace {

bool attribute_refs(DriveDB* db, DriveDB::Txn txn, std::shared_ptr<spdlog::logger>& logger) {
  if (!migration_support::open_tables(db, txn, {"objects", "attrrefs"}, true)) return false;

  uint64_t added = 0;
  bool walked = migration_support::walk_objects(txn, logger, [&](const ObjectIdV1& id, const Object* object) {
    const Object::XAttr* fingerprint = Object::get_xattr(object, str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT));
    if (!fingerprint) return true;
    // The key combines the attribute's id with its value, and the row's value is the object id.
    // Objects with equal fingerprints therefore share one key and add one row each.
    AttrRef ref = AttrRef::create(Object::XATTR_ID_DEV_VEMRAFS_FINGERPRINT, fingerprint->second.get());
    MDB_val key{sizeof ref, &ref};
    MDB_val value{sizeof id, const_cast<ObjectIdV1*>(&id)};
    // A pair already present is kept as it is.
    DriveDB::note_write();
    int rc = mdb_put(txn.txn, db->dbi_attrrefs, &key, &value, MDB_NODUPDATA);
    // MDB_KEYEXIST is how MDB_NODUPDATA reports a pair that is already stored, so it must not fail
    // the step.
    if (rc != 0 && rc != MDB_KEYEXIST) {
      logger->critical("failed to insert attribute ref");
      return false;
    }
    ++added;
    return true;
  });
  // The walk or the visitor has already logged the reason, and returning false here lets the
  // migration roll back the rows put so far.
  if (!walked) return false;
  if (added > 0) logger->info("added {} attribute refs", added);
  return true;
}

}  // namespace

namespace migration_steps {
extern const bool v0_4_1_to_v0_4_2_registered =
    (Migration::define("v0.4.1", "v0.4.2", "attribute refs", attribute_refs), true);
}  // namespace migration_steps

// Objects of the second format are read by the model itself; the stored
// data does not change, only the version moves.
#include "common/db/drive_db.h"
#include "common/db/migration.h"
#include "common/db/migrations/migration_steps.h"

namespace {

bool objects_v2_aware(DriveDB*, DriveDB::Txn, std::shared_ptr<spdlog::logger>&) { return true; }

}  // namespace

namespace migration_steps {
extern const bool v0_4_7_to_v0_4_8_registered =
    (Migration::define("v0.4.7", "v0.4.8", "objects V2 aware", objects_v2_aware), true);
}  // namespace migration_steps

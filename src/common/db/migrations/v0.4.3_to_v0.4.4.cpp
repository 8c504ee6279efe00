// Rewrites every drive record into the current DriveState layout.
#include <cstddef>
#include <cstring>

#include "abstract/types/patch_packed.h"
#include "common/db/drive_state_builder.h"
#include "common/db/migration.h"
#include "common/db/migrations/migration_steps.h"
#include "common/db/migrations/migration_support.h"

namespace {

using migration_support::OldRecord;
namespace old_drive = migration_support::old_drive;

ObjectIdV1 old_id(OldRecord old, uint64_t offset) {
  ObjectIdV1 id;
  std::memcpy(&id, old.bytes + offset, sizeof id);
  return id;
}

bool build_current(OldRecord old, Allocator* scratch, ConstArray<unsigned char>* out) {
  if (old.size < old_drive::V3_MIN_SIZE) return false;
  ConstArray<char> remote_uri, user, mount_name, mount_path;
  ConstArray<unsigned char> patch_bytes;
  if (!migration_support::old_text(old, old_drive::REMOTE_URI, &remote_uri) ||
      !migration_support::old_text(old, old_drive::USER, &user) ||
      !migration_support::old_text(old, old_drive::MOUNT_NAME, &mount_name) ||
      !migration_support::old_text(old, old_drive::MOUNT_PATH, &mount_path) ||
      !migration_support::old_patch(old, old_drive::LOCAL_PATCH, &patch_bytes)) {
    return false;
  }
  // The old patch may start at any offset; the builder reads its size word
  // through the record type, so hand it an aligned copy.
  const PatchPacked* patch = nullptr;
  if (patch_bytes.size) {
    void* copy = scratch->alloc(patch_bytes.size);
    std::memcpy(copy, patch_bytes.data, patch_bytes.size);
    patch = static_cast<const PatchPacked*>(copy);
  }

  // The setters run in the order of the record's appended parts: texts of
  // the address and user, the patch, then the mount texts.
  DriveStateBuilder builder(scratch);
  builder.set_drive_number(old_u32(old, old_drive::DRIVE_NUMBER))
      .set_remote_uri(remote_uri)
      .set_user(user)
      .set_local_head(old_id(old, old_drive::LOCAL_HEAD))
      .set_remote_head(old_id(old, old_drive::REMOTE_HEAD))
      .set_local_patch(patch)
      .set_root_ino(migration_support::old_u64(old, old_drive::ROOT_INO))
      .set_mount_name(mount_name)
      .set_mounted(old.bytes[old_drive::MOUNTED] != 0)
      .set_mount_path(mount_path);
  const DriveState* state = builder.finish();
  *out = {DriveState::size_of(state), reinterpret_cast<const unsigned char*>(state)};
  return true;
}

bool drive_state_update(DriveDB* db, DriveDB::Txn txn, std::shared_ptr<spdlog::logger>& logger) {
  if (!migration_support::open_tables(db, txn, {"drives"}, true)) return false;
  return migration_support::rewrite_drives(txn, logger, offsetof(DriveState, drive_number), build_current);
}

}  // namespace

namespace migration_steps {
extern const bool v0_4_3_to_v0_4_4_registered =
    (Migration::define("v0.4.3", "v0.4.4", "drive state update", drive_state_update), true);
}  // namespace migration_steps

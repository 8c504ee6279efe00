// Rewrites every drive record into the layout that has a mount path, left
// empty so that the drive mounts at its default place.
#include <cstring>

#include "common/db/migration.h"
#include "common/db/migrations/migration_steps.h"
#include "common/db/migrations/migration_support.h"

namespace {

using migration_support::OldRecord;
namespace old_drive = migration_support::old_drive;

// Places text at *end and points the RelArray at field of record at it.
void append_text(uint8_t* record, uint64_t field, ConstArray<char> text, uint64_t* end) {
  const uint32_t count = static_cast<uint32_t>(text.size);
  std::memcpy(record + field, &count, sizeof count);
  // An empty text keeps the zero offset from the cleared record and takes no space, so *end stays
  // put.
  if (count == 0) return;
  std::memcpy(record + *end, text.data, count);
  // The offset counts from its own word, not from the field: a text at 128 for the field at 12
  // gets 128 - 16 = 112.
  const int32_t offset = static_cast<int32_t>(*end - (field + sizeof(uint32_t)));
  std::memcpy(record + field + sizeof(uint32_t), &offset, sizeof offset);
  *end += count;
}

bool build_v3(OldRecord old, Allocator* scratch, ConstArray<unsigned char>* out) {
  // 113 bytes reach just past the mounted byte at 112, so the fixed-offset copies below stay
  // inside the old record.
  if (old.size < old_drive::V2_MIN_SIZE) return false;
  ConstArray<char> remote_uri, user, mount_name;
  ConstArray<unsigned char> patch;
  if (!migration_support::old_text(old, old_drive::REMOTE_URI, &remote_uri) ||
      !migration_support::old_text(old, old_drive::USER, &user) ||
      !migration_support::old_text(old, old_drive::MOUNT_NAME, &mount_name) ||
      !migration_support::old_patch(old, old_drive::LOCAL_PATCH, &patch)) {
    return false;
  }

  // Texts follow the fixed part unpadded, then the patch at the next multiple of 4. Texts of 10, 5
  // and 4 bytes end at 147, so a patch starts at 148; without one the record is 147 bytes long.
  const uint64_t texts_end = old_drive::V3_FIXED_SIZE + remote_uri.size + user.size + mount_name.size;
  const uint64_t patch_at =
      (texts_end + old_drive::V3_PATCH_ALIGNMENT - 1) / old_drive::V3_PATCH_ALIGNMENT * old_drive::V3_PATCH_ALIGNMENT;
  const uint64_t total = patch.size ? patch_at + patch.size : texts_end;
  auto* record = static_cast<uint8_t*>(scratch->alloc(total));
  // Clearing supplies what is not written later: the empty mount path, the null patch pointer and
  // the padding.
  std::memset(record, 0, total);

  const uint32_t version = old_drive::V3_VERSION;
  const uint32_t size = static_cast<uint32_t>(total);
  std::memcpy(record + old_drive::VERSION, &version, sizeof version);
  std::memcpy(record + old_drive::SIZE, &size, sizeof size);
  std::memcpy(record + old_drive::DRIVE_NUMBER, old.bytes + old_drive::DRIVE_NUMBER, sizeof(uint32_t));

  // These calls must append exactly the texts summed in texts_end, or they would run into the
  // patch or past the allocation.
  uint64_t end = old_drive::V3_FIXED_SIZE;
  append_text(record, old_drive::REMOTE_URI, remote_uri, &end);
  append_text(record, old_drive::USER, user, &end);
  append_text(record, old_drive::MOUNT_NAME, mount_name, &end);
  // One copy moves both heads, since the remote one at 60 directly follows the 32-byte local one
  // at 28.
  std::memcpy(record + old_drive::LOCAL_HEAD, old.bytes + old_drive::LOCAL_HEAD, 2 * sizeof(ObjectIdV1));
  if (patch.size) {
    std::memcpy(record + patch_at, patch.data, patch.size);
    // Unlike a text's offset, this one counts from the start of its field: a patch at 148 gives
    // 148 - 92 = 56.
    const int32_t offset = static_cast<int32_t>(patch_at - old_drive::LOCAL_PATCH);
    std::memcpy(record + old_drive::LOCAL_PATCH, &offset, sizeof offset);
  }
  std::memcpy(record + old_drive::ROOT_INO, old.bytes + old_drive::ROOT_INO, sizeof(uint64_t));
  record[old_drive::MOUNTED] = old.bytes[old_drive::MOUNTED];

  *out = {total, record};
  return true;
}

bool add_mount_path(DriveDB* db, DriveDB::Txn txn, std::shared_ptr<spdlog::logger>& logger) {
  if (!migration_support::open_tables(db, txn, {"drives"}, true)) return false;
  // The drive number sits at byte 8 in both layouts, so each new record yields the same key as
  // before.
  return migration_support::rewrite_drives(txn, logger, old_drive::DRIVE_NUMBER, build_v3);
}

}  // namespace

namespace migration_steps {
extern const bool v0_4_2_to_v0_4_3_registered =
    (Migration::define("v0.4.2", "v0.4.3", "add mount_path to 'drives' table", add_mount_path), true);
}  // namespace migration_steps

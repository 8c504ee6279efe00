#include "vemrafs/mount/mounts_manager.h"

#include <set>

#include "abstract/types/drive_messages.h"

namespace {

std::set<uint32_t>& mounted_drives() {
  static std::set<uint32_t> drives;
  return drives;
}

std::vector<MountsManager::Handed>& handed_changes() {
  static std::vector<MountsManager::Handed> changes;
  return changes;
}

}  // namespace

void MountsManager::handle_remote_patch(uint32_t drive_number, DriveDB::Txn, const Patch& patch) {
  if (!knows_about(drive_number)) return;
  handed_changes().push_back({Handed::REMOTE_PATCH, drive_number, 0, BLOB_NONE, patch.operations.size});
}

void MountsManager::handle_remote_blob_update(uint32_t drive_number, DriveDB::Txn, uint64_t ino, const BlobDraft*,
                                              const MessageBlobUpdate* update) {
  if (!knows_about(drive_number)) return;
  handed_changes().push_back({Handed::REMOTE_BLOB_UPDATE, drive_number, ino, read_blob_id(&update->blob_id), 0});
}

bool MountsManager::knows_about(uint32_t drive_number) { return mounted_drives().count(drive_number) != 0; }

void MountsManager::set_mounted(uint32_t drive_number, bool mounted) {
  if (mounted) {
    mounted_drives().insert(drive_number);
  } else {
    mounted_drives().erase(drive_number);
  }
}

const std::vector<MountsManager::Handed>& MountsManager::handed() { return handed_changes(); }

void MountsManager::clear_handed() { handed_changes().clear(); }

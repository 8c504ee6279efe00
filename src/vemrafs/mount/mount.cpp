#include "vemrafs/mount/mount.h"

#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/types/drive_messages.h"

std::atomic<int> MountContext::driver{MountContext::DRIVER_NONE};

void MountContext::handle_remote_patch(DriveDB::Txn, const Patch& patch) {
  handed_changes_for_tests.push_back({HandedChange::REMOTE_PATCH, 0, BLOB_NONE, patch.operations.size});
}

void MountContext::handle_remote_blob_update(DriveDB::Txn, uint64_t ino, const BlobDraft*,
                                             const MessageBlobUpdate* update) {
  handed_changes_for_tests.push_back({HandedChange::REMOTE_BLOB_UPDATE, ino, read_blob_id(&update->blob_id), 0});
}

const MountState* MountContext::fetch_mount_state(Allocator* allocator) const {
  auto* state = static_cast<MountState*>(allocator->alloc_zeroed(sizeof(MountState)));
  state->record_size = sizeof(MountState);
  return state;
}

Mount* fuse_mount_create(uint32_t, ConstArray<char>, ConstArray<char>, bool) { return nullptr; }

bool fuse_mount_detach(Mount*, std::function<void(bool)>) { return false; }

void fuse_mount_destroy(Mount* mount) {
  if (mount == nullptr) return;
  VEMRAFS_ASSERT(mount->status.load() == MountStatus::UNMOUNTED);
  delete mount;
}

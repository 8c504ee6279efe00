/*
 * Keeps test-chosen sets of drives and inodes and checks calls against them. Changes for a drive
 * outside the mounted set leave no record; the others are appended to one list in call order.
 * Flush requests are counted per inode whether or not it has outstanding writes, and the handler
 * may call set_outstanding_writes to end them. The state lives in two static objects, so it passes
 * from test to test unless reset.
 */
#include "support/fake_mounts.h"

#include "abstract/types/drive_messages.h"

void FakeMountsManager::handle_remote_patch(uint32_t drive_number, DriveDB::Txn, const Patch& patch) {
  if (!knows_about(drive_number)) return;
  // A patch names no single inode or blob, so those fields hold 0 and BLOB_NONE.
  handed_.push_back({Handed::REMOTE_PATCH, drive_number, 0, BLOB_NONE, patch.operations.size});
}

void FakeMountsManager::handle_remote_blob_update(uint32_t drive_number, DriveDB::Txn, uint64_t ino, const BlobDraft*,
                                                  const MessageBlobUpdate* update) {
  if (!knows_about(drive_number)) return;
  handed_.push_back({Handed::REMOTE_BLOB_UPDATE, drive_number, ino, read_blob_id(&update->blob_id), 0});
}

void FakeMountsManager::set_mounted(uint32_t drive_number, bool mounted) {
  if (mounted) {
    mounted_.insert(drive_number);
  } else {
    mounted_.erase(drive_number);
  }
}

void FakeMountsManager::reset() {
  mounted_.clear();
  handed_.clear();
}

void FakeWriteCoherency::request_write_flush(uint64_t ino) {
  ++flushes_[ino];
  if (flush_handler_) flush_handler_(ino);
}

void FakeWriteCoherency::set_outstanding_writes(uint64_t ino, bool outstanding) {
  if (outstanding) {
    write_cached_.insert(ino);
  } else {
    write_cached_.erase(ino);
  }
}

int FakeWriteCoherency::flush_requests(uint64_t ino) const {
  auto it = flushes_.find(ino);
  return it == flushes_.end() ? 0 : it->second;
}

void FakeWriteCoherency::reset() {
  write_cached_.clear();
  flushes_.clear();
  flush_handler_ = nullptr;
}

FakeMountsManager& fake_mounts_manager() {
  static FakeMountsManager fake;
  return fake;
}

FakeWriteCoherency& fake_write_coherency() {
  static FakeWriteCoherency fake;
  return fake;
}

void install_fake_mounts() {
  fake_mounts_manager().reset();
  fake_write_coherency().reset();
  global::mounts_manager = &fake_mounts_manager();
  global::write_coherency = &fake_write_coherency();
}

// The reset also destroys the flush handler, which may have captured a finished test's locals.
void remove_fake_mounts() {
  global::mounts_manager = nullptr;
  global::write_coherency = nullptr;
  fake_mounts_manager().reset();
  fake_write_coherency().reset();
}

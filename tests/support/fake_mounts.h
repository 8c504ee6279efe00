// Fakes of the mounts' services for tests of the drive connections: a
// mounts manager that records what it is handed for the drives that count
// as mounted, and a write-coherency view whose write-cached inodes the test
// chooses. install_fake_mounts() resets one shared instance of each and puts
// them into global::mounts_manager and global::write_coherency;
// remove_fake_mounts() takes them out again.
//
// Thread safety: main event loop (the test's thread) only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "abstract/types/blob_id.h"
#include "vemrafs/mount/mount_services.h"

class FakeMountsManager final : public MountsManager {
 public:
  // One remote change handed to a mount.
  struct Handed {
    enum Kind { REMOTE_PATCH, REMOTE_BLOB_UPDATE };
    Kind kind;
    uint32_t drive_number;
    uint64_t ino;         // REMOTE_BLOB_UPDATE only
    BlobId blob_id;       // REMOTE_BLOB_UPDATE only
    uint64_t operations;  // REMOTE_PATCH only: the patch's operation count
  };

  void handle_remote_patch(uint32_t drive_number, DriveDB::Txn txn, const Patch& patch) override;
  void handle_remote_blob_update(uint32_t drive_number, DriveDB::Txn txn, uint64_t ino, const BlobDraft* old_draft,
                                 const MessageBlobUpdate* update) override;
  bool knows_about(uint32_t drive_number) override { return mounted_.count(drive_number) != 0; }

  void set_mounted(uint32_t drive_number, bool mounted);
  // What the mounted drives were handed, oldest first.
  const std::vector<Handed>& handed() const { return handed_; }
  void reset();

 private:
  std::set<uint32_t> mounted_;
  std::vector<Handed> handed_;
};

class FakeWriteCoherency final : public WriteCoherency {
 public:
  bool has_outstanding_writes(uint64_t ino) override { return write_cached_.count(ino) != 0; }
  // Counts the request, then calls the flush handler, which may let the
  // inode go as a real client does once it has written its data back.
  void request_write_flush(uint64_t ino) override;

  void set_outstanding_writes(uint64_t ino, bool outstanding);
  // Flush requests made for the inode since the last reset.
  int flush_requests(uint64_t ino) const;
  // Called on every flush request; empty: none.
  void set_flush_handler(std::function<void(uint64_t ino)> handler) { flush_handler_ = std::move(handler); }
  // Forgets every inode, count and handler.
  void reset();

 private:
  std::set<uint64_t> write_cached_;
  std::map<uint64_t, int> flushes_;
  std::function<void(uint64_t)> flush_handler_;
};

FakeMountsManager& fake_mounts_manager();
FakeWriteCoherency& fake_write_coherency();
void install_fake_mounts();
void remove_fake_mounts();

// DriveCheckout: a real drive database in a scratch directory holding one
// drive checked out from a TreeFixture (objects stored, a commit of the
// root, local_head_create run), with no transaction left open, so that the
// code under test begins its own transactions as the daemon does.
//
// Helpers read and write in short transactions of their own: the inode at a
// path, the blob a file shows (local patch included), blob drafts.
//
// Thread safety: one test thread; no helper may run while the code under
// test holds a read-write transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"
#include "support/scratch_directory.h"
#include "support/tree_fixture.h"

class DriveCheckout {
 public:
  // Creates the database and checks the drive out; a non-empty remote URI
  // is stored in the drive record. Test failures are reported when a step
  // fails.
  DriveCheckout(uint32_t drive, const TreeFixture& tree, const std::string& remote_uri = "");
  ~DriveCheckout();
  DriveCheckout(const DriveCheckout&) = delete;
  DriveCheckout& operator=(const DriveCheckout&) = delete;

  // Checks out one more drive of the same database from tree, as the
  // constructor does; its commit is returned.
  ObjectIdV1 add_drive(uint32_t drive, const TreeFixture& tree, const std::string& remote_uri = "");

  DriveDB* db() { return &db_; }
  uint32_t drive() const { return drive_; }
  const ObjectIdV1& commit() const { return commit_; }

  // The inode at a '/'-separated path of the checked-out tree (of the
  // given drive; 0: the first); 0 when none.
  uint64_t ino(const std::string& path, uint32_t drive = 0);
  // The blob the file at the inode shows, local patch included; BLOB_NONE
  // when it cannot be derived.
  BlobId file_blob(uint64_t ino);
  // Adds to the drive's local patch (of the given drive; 0: the first) that
  // the file at path shows blob instead of before; also, when given, runs
  // with the change's transaction and patch before the commit (as a remote
  // change reaches a mount).
  void set_blob_locally(const std::string& path, const BlobId& before, const BlobId& blob, uint32_t drive = 0,
                        const std::function<void(DriveDB::Txn, const Patch&)>& also = {});
  // Stores or replaces a blob draft.
  void put_draft(const BlobId& id, const BlobDraft* draft);
  // A copy of the stored draft, 8-byte aligned; empty when there is none.
  std::vector<uint64_t> draft(const BlobId& id);

 private:
  ScratchDirectory directory_;
  DriveDB db_{};
  uint32_t drive_;
  ObjectIdV1 commit_{};
};

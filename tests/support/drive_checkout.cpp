/*
 * Stores a tree fixture as a committed drive in a database, then lets tests inspect and change it.
 * add_drive writes the tree's objects, a commit without a parent and the drive record, and has the
 * local head created, all in one read-write transaction. ino turns a path into the inode number
 * that file_blob takes and set_blob_locally works from. The readers end with txn_abort because
 * they have nothing to commit, while the writers check that txn_commit succeeded.
 */
#include "support/drive_checkout.h"

#include <gtest/gtest.h>

#include <cstring>

#include "abstract/model/derive.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"

DriveCheckout::DriveCheckout(uint32_t drive, const TreeFixture& tree, const std::string& remote_uri)
    : drive_(drive) {
  std::string path = directory_.file("db");
  GenericDB::OpenResult opened =
      DriveDB::open(OSPath{path.size(), path.data()}, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_);
  // A constructor cannot use googletest's fatal assertions, so the failure is recorded and
  // add_drive is skipped by hand; commit_ then keeps its value-initialized state.
  if (opened != GenericDB::SUCCESS) {
    ADD_FAILURE() << "drive database not created: " << GenericDB::open_result_to_string(opened);
    return;
  }
  commit_ = add_drive(drive, tree, remote_uri);
}

ObjectIdV1 DriveCheckout::add_drive(uint32_t drive, const TreeFixture& tree, const std::string& remote_uri) {
  ObjectIdV1 commit_id = OBJECT_NONE;
  // The delegate lives in an inner block so that it is gone before the transaction it was built on
  // is committed.
  DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate delegate(txn);
    ObjectIdV1 root = tree.store(delegate);
    Allocator allocator;
    ObjectBuilder commit(&allocator, Object::TYPE_COMMIT, false);
    // A fixed time instead of the clock, because the commit's id is the hash of its finished
    // record and would otherwise change from run to run.
    commit.set_time_created(TreeFixture::kDefaultTime);
    commit.set_commit_root(root);
    commit.set_commit_parent(OBJECT_NONE);
    const Object* record = commit.finish();
    commit_id = ObjectIdV1::from_hash(Object::compute_hash(record));
    EXPECT_TRUE(delegate.put_object(commit_id, record));

    DriveStateBuilder state(&allocator);
    // The record goes in with no local head and root inode 0, and local_head_create then runs for
    // this drive number in the same transaction.
    state.set_drive_number(drive).set_local_head(OBJECT_NONE).set_root_ino(0);
    if (!remote_uri.empty()) state.set_remote_uri({remote_uri.size(), remote_uri.data()});
    EXPECT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    EXPECT_EQ(local_head_create(delegate, &allocator, drive, commit_id, nullptr), ModelResult::SUCCESS);
  }
  EXPECT_TRUE(DriveDB::txn_commit(&txn));
  return commit_id;
}

DriveCheckout::~DriveCheckout() { GenericDB::close(&db_); }

uint64_t DriveCheckout::ino(const std::string& path, uint32_t drive) {
  DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
  uint64_t at = 0;
  {
    DriveDBDelegate delegate(txn);
    at = delegate.root_ino(drive == 0 ? drive_ : drive);
    size_t start = 0;
    // For "a/b" the first turn takes "a" and moves start to 2, the second takes "b" and moves it
    // to 4, past the end. An empty path gives the root inode, and a missing component sets at to
    // 0, which ends the walk.
    while (at != 0 && start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const INode* inode = delegate.inode(at);
      std::string name = path.substr(start, end - start);
      at = inode ? INode::get_entry(inode, {name.size(), name.data()}) : 0;
      start = end + 1;
    }
  }
  DriveDB::txn_abort(&txn);
  return at;
}

BlobId DriveCheckout::file_blob(uint64_t ino) {
  DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
  BlobId blob = BLOB_NONE;
  {
    DriveDBDelegate delegate(txn);
    DeriveAttributes attributes{};
    if (derive_attributes(delegate, ino, &attributes, Attr::TYPE) == ModelResult::SUCCESS) {
      blob = attributes.file_blob_id;
    }
  }
  DriveDB::txn_abort(&txn);
  return blob;
}

void DriveCheckout::set_blob_locally(const std::string& path, const BlobId& before, const BlobId& blob,
                                     uint32_t drive, const std::function<void(DriveDB::Txn, const Patch&)>& also) {
  uint32_t number = drive == 0 ? drive_ : drive;
  // This lookup opens and ends its own read-only transaction, so it has to come before the
  // read-write one begins.
  uint64_t at = ino(path, number);
  ASSERT_NE(at, 0u) << path;
  DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate delegate(txn);
    Allocator allocator;
    PatchBuilder builder(&allocator);
    builder.set_delegate(delegate);
    int ref = 0;
    builder.add_object(at, &ref);
    builder.operation(ref).set_file_blob(before, blob);
    Patch patch;
    ASSERT_EQ(builder.finish_and_derive(&patch), ModelResult::SUCCESS);
    ASSERT_EQ(DriveDB::insert_patch(txn, number, patch), ModelResult::SUCCESS);
    if (also) also(txn, patch);
  }
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
}

void DriveCheckout::put_draft(const BlobId& id, const BlobDraft* draft) {
  DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
  EXPECT_TRUE(DriveDB::insert_blob_draft(txn, id, draft));
  EXPECT_TRUE(DriveDB::txn_commit(&txn));
}

std::vector<uint64_t> DriveCheckout::draft(const BlobId& id) {
  DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
  std::vector<uint64_t> copy;
  Allocator allocator;
  if (const BlobDraft* record = DriveDB::lookup_blob_draft(txn, id, &allocator)) {
    // Rounds up to whole 8-byte words: a record of 20 bytes takes 3 words, and resize has zeroed
    // the 4 bytes left over. The copy is needed because the record was looked up with an allocator
    // local to this function.
    copy.resize((BlobDraft::size_of(record) + 7) / 8);
    std::memcpy(copy.data(), record, BlobDraft::size_of(record));
  }
  DriveDB::txn_abort(&txn);
  return copy;
}

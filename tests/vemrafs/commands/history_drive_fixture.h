// A drive with a short history, checked out into a real drive database, for
// the tests of the commands that commit, reset and read history:
//
//   c1  2026-01-01 09:58:00 UTC  "Ann Lee <ann@example.com>"  (first commit)
//         hello_vemrafs.txt "hello world", docs/readme.md "readme"
//   c2  09:59:30                  "bob@example.com"
//         hello_vemrafs.txt "hello again", notes.txt created
//   c3  10:00:00                  no author
//         docs/readme.md "readme v2"
//
// Drive DRIVE stands at c3 with no local patch; the database has a machine
// id. Helpers read and write in short transactions of their own, and add
// bare commits (an empty tree each) and drive records pointing at any head.
//
// Thread safety: one test thread; no helper may run while a command holds
// a read-write transaction.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abstract/model/rebase.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "support/commit_graph.h"
#include "support/drive_checkout.h"
#include "support/tree_fixture.h"

namespace history_test {

constexpr uint32_t DRIVE = 3;
// Drive numbers the tests point at heads of their own.
constexpr uint32_t OTHER_DRIVE = 5;
constexpr uint32_t UNKNOWN_DRIVE = 9;

constexpr int64_t C3_TIME = 1767261600000;  // 2026-01-01 10:00:00 UTC
constexpr int64_t C2_TIME = C3_TIME - 30000;
constexpr int64_t C1_TIME = C3_TIME - 120000;
inline const char* const C1_AUTHOR = "Ann Lee <ann@example.com>";
inline const char* const C2_AUTHOR = "bob@example.com";

inline TreeFixture tree_c1() {
  TreeFixture tree;
  tree.file("hello_vemrafs.txt", "hello world").file("docs/readme.md", "readme");
  return tree;
}
inline TreeFixture tree_c2() { return tree_c1().file("hello_vemrafs.txt", "hello again").file("notes.txt", "notes"); }
inline TreeFixture tree_c3() { return tree_c2().file("docs/readme.md", "readme v2"); }

inline std::string hex(const ObjectIdV1& id) {
  Allocator allocator;
  return std::string(to_string_view(ObjectIdV1::to_string(&allocator, id)));
}

class HistoryDrive {
 public:
  HistoryDrive() : checkout_(DRIVE, tree_c1()) {
    c1 = store_commit(tree_c1(), OBJECT_NONE, C1_TIME, {C1_AUTHOR});
    c2 = store_commit(tree_c2(), c1, C2_TIME, {C2_AUTHOR});
    c3 = store_commit(tree_c3(), c2, C3_TIME, {});
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Hash machine_id{};
      machine_id.bytes[0] = 0x4d;
      EXPECT_TRUE(DriveDB::set_machine_id(txn, machine_id));
      EXPECT_EQ(local_head_reset(delegate, &allocator, DRIVE, c3, 0, nullptr, nullptr), ModelResult::SUCCESS);
    }
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
  }

  DriveDB* db() { return checkout_.db(); }
  DriveCheckout& checkout() { return checkout_; }

  // Stores the tree's objects and a commit of it.
  ObjectIdV1 store_commit(const TreeFixture& tree, const ObjectIdV1& parent, int64_t time,
                          const std::vector<std::string>& authors) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    ObjectIdV1 id;
    {
      DriveDBDelegate delegate(txn);
      id = put_commit_record(delegate, tree.store(delegate), parent, time, authors);
    }
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
    return id;
  }

  // A commit of an empty folder made at time (a folder of its own per
  // call, so that equal commits still differ).
  ObjectIdV1 bare_commit(const ObjectIdV1& parent, int64_t time, const std::vector<std::string>& authors) {
    TreeFixture tree;
    tree.time("", TreeFixture::kDefaultTime + ++bare_commits_);
    return store_commit(tree, parent, time, authors);
  }

  // Replaces the record of the drive (made when missing) by one whose local
  // head is head, without inodes.
  void point_drive(uint32_t drive, const ObjectIdV1& head) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    DriveStateBuilder state(&allocator);
    state.set_drive_number(drive).set_local_head(head).set_root_ino(0);
    EXPECT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
  }

  // The drive's remote: its address and the head the server last named.
  void set_remote(const std::string& uri, const ObjectIdV1& remote_head) {
    rewrite_drive([&](DriveStateBuilder& state) { state.set_remote_uri({uri.size(), uri.data()}).set_remote_head(remote_head); });
  }
  void set_user(const std::string& user) {
    rewrite_drive([&](DriveStateBuilder& state) { state.set_user({user.size(), user.data()}); });
  }
  // A present local patch that changes nothing.
  void set_empty_local_patch() {
    Allocator allocator;
    const PatchPacked* packed = patch_pack(&allocator, PATCH_NONE);
    rewrite_drive([&](DriveStateBuilder& state) { state.set_local_patch(packed); });
  }
  // A local change of hello_vemrafs.txt's content.
  void change_hello_locally() {
    checkout_.set_blob_locally("hello_vemrafs.txt", fixture_blob("hello again"), fixture_blob("changed here"));
  }

  ObjectIdV1 local_head() {
    ObjectIdV1 head = OBJECT_NONE;
    read_drive([&](const DriveState* drive) { head = drive->local_head; });
    return head;
  }
  bool has_local_patch() {
    bool present = false;
    read_drive([&](const DriveState* drive) { present = drive->local_patch.get() != nullptr; });
    return present;
  }
  // The stored commit's authors; empty when it is no commit.
  std::vector<std::string> authors_of(const ObjectIdV1& id) {
    std::vector<std::string> authors;
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    if (const ObjectCommit* commit = as_commit(DriveDB::lookup_object(txn, id, &allocator))) {
      for (const RelArray<char>& author : commit->authors) authors.emplace_back(to_string_view(author.get()));
    }
    DriveDB::txn_abort(&txn);
    return authors;
  }
  ObjectIdV1 parent_of(const ObjectIdV1& id) {
    ObjectIdV1 parent = OBJECT_NONE;
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    if (const ObjectCommit* commit = as_commit(DriveDB::lookup_object(txn, id, &allocator))) parent = commit->parent;
    DriveDB::txn_abort(&txn);
    return parent;
  }
  // The root tree id a TreeFixture would store.
  ObjectIdV1 tree_id(const TreeFixture& tree) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READONLY);
    ObjectIdV1 id;
    {
      DriveDBDelegate delegate(txn);
      id = tree.id_of(delegate, "");
    }
    DriveDB::txn_abort(&txn);
    return id;
  }

  ObjectIdV1 c1{}, c2{}, c3{};

 private:
  template <typename Change>
  void rewrite_drive(Change change) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    const DriveState* stored = DriveDB::lookup_drive(txn, DRIVE, &allocator);
    ASSERT_NE(stored, nullptr);
    DriveStateBuilder state(&allocator);
    change(state);
    state.copy_rest_from(stored);
    EXPECT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
  }

  template <typename Read>
  void read_drive(Read read) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    const DriveState* drive = DriveDB::lookup_drive(txn, DRIVE, &allocator);
    EXPECT_NE(drive, nullptr);
    if (drive != nullptr) read(drive);
    DriveDB::txn_abort(&txn);
  }

  DriveCheckout checkout_;
  int bare_commits_ = 0;
};

}  // namespace history_test

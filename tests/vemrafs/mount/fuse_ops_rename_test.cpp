// Rename and unlink over a checked-out drive: moves, replacement of the
// target, the errors the model's results map to, ".." refused before the
// model is asked, rmdir served by unlink, and a rename onto itself that
// writes nothing.

#include "vemrafs/mount/fuse_ops_rename.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "abstract/model/derive.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "support/file_contents.h"
#include "support/inodes_change_recorder.h"
#include "support/main_loop_pump.h"
#include "support/mount_invalidate_recorder.h"
#include "support/scratch_directory.h"
#include "support/subdrive_spec_fixture.h"
#include "vemrafs/mount/fuse_ops_xattr.h"
#include "vemrafs/mount/mount_event_record.h"
#include "vemrafs/mount/mount_ops_fixture.h"

namespace {

TreeFixture rename_tree() { return ops_tree().file("full/f", committed_blob(5, 0x0F)).dir("hollow"); }

class FuseOpsRenameTest : public MountOpsTest {
 protected:
  FuseOpsRenameTest() : MountOpsTest(rename_tree()) {}

  // The error of a rename (0 = success).
  int rename(fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname) {
    FakeFuseRequest r = request();
    fuse_op_rename(r.req(), parent, name, newparent, newname);
    EXPECT_EQ(r.answers, 1) << name;
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR);
    return r.error;
  }
  int unlink(fuse_ino_t parent, const char* name) {
    FakeFuseRequest r = request();
    fuse_op_unlink(r.req(), parent, name);
    EXPECT_EQ(r.answers, 1) << name;
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR);
    return r.error;
  }

  // The inode at a '/'-separated path of the drive as it shows now, local
  // patch included (exact names); 0 when none.
  uint64_t now_at(const std::string& path) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    uint64_t at = mount.root_ino;
    {
      DriveDBDelegate delegate(txn);
      size_t start = 0;
      while (at != 0 && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        uint64_t next = 0;
        if (derive_entry_ino(delegate, at, {name.size(), name.data()}, &next, false) != ModelResult::SUCCESS) next = 0;
        at = next;
        start = end + 1;
      }
    }
    DriveDB::txn_abort(&txn);
    return at;
  }
  // Makes the drive a sub-drive limited to the paths.
  void restrict_to(const std::vector<std::string>& paths) {
    Allocator arena;
    const SubdriveSpec* spec = make_subdrive_spec(&arena, paths);
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    const DriveState* record = DriveDB::lookup_drive(txn, kOpsDrive, &arena);
    ASSERT_NE(record, nullptr);
    DriveStateBuilder builder(&arena);
    builder.set_attribute(DriveState::ATTRIBUTE_SUBDRIVE_SPEC,
                          {SubdriveSpec::size_of(spec), reinterpret_cast<const unsigned char*>(spec)});
    builder.copy_rest_from(record);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  bool has_local_patch() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    bool found;
    {
      DriveDBDelegate delegate(txn);
      found = delegate.local_patch(kOpsDrive) != nullptr;
    }
    DriveDB::txn_abort(&txn);
    return found;
  }
};

TEST_F(FuseOpsRenameTest, RenamesMoveAndReplace) {
  INodesChangeRecorder changes;
  uint64_t empty = now_at("empty"), colon = now_at("a:b"), dir = now_at("dir");

  ASSERT_EQ(rename(1, "empty", dir, "moved"), 0);
  EXPECT_EQ(now_at("empty"), 0u);
  EXPECT_EQ(now_at("dir/moved"), empty);
  ASSERT_TRUE(pump_main_loop_until([&] { return !changes.events.empty(); }));
  EXPECT_NE(std::find(changes.events[0].begin(), changes.events[0].end(), empty), changes.events[0].end());

  // Over an existing file, which is replaced; the name arrives escaped.
  ASSERT_EQ(rename(1, "a^{3a}b", dir, "moved"), 0);
  EXPECT_EQ(now_at("dir/moved"), colon);
  EXPECT_EQ(now_at("a:b"), 0u);
  // Over an empty directory.
  ASSERT_EQ(rename(dir, "sub", 1, "hollow"), 0);
  EXPECT_NE(now_at("hollow"), 0u);
  EXPECT_EQ(now_at("dir/sub"), 0u);
}

// The kernel keeps the names it looked up as the mount shows them; a
// request that reaches an entry through another spelling must have that
// shown name invalidated, once the change is committed. The request's own
// names the kernel changes itself.
TEST_F(FuseOpsRenameTest, AnEntryReachedThroughAnotherSpellingIsInvalidatedUnderItsShownName) {
  const uint64_t dir = now_at("dir"), root = mount.root_ino;
  {
    MountInvalidateRecorder notices;
    ASSERT_EQ(rename(1, "a^{3a}b", dir, "moved"), 0) << "an escape of a character the mount shows as it is";
    ASSERT_TRUE(notices.wait_for(1));
    pump_main_loop_for(std::chrono::milliseconds(30));
    EXPECT_EQ(notices.texts, std::vector<std::string>{"7:inval_entry(" + std::to_string(root) + ", a:b)"});
  }
  {
    MountInvalidateRecorder notices;
    ASSERT_EQ(unlink(dir, "SUB"), 0);
    ASSERT_TRUE(notices.wait_for(1));
    pump_main_loop_for(std::chrono::milliseconds(30));
    EXPECT_EQ(notices.texts, std::vector<std::string>{"7:inval_entry(" + std::to_string(dir) + ", sub)"});
  }
  {
    MountInvalidateRecorder notices;
    ASSERT_EQ(rename(1, "empty", 1, "emptied"), 0);
    ASSERT_EQ(unlink(1, "emptied"), 0);
    pump_main_loop_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(notices.texts.empty()) << "the kernel's own spellings need nothing";
  }
}

TEST_F(FuseOpsRenameTest, RefusedRenamesChangeNothing) {
  uint64_t dir = now_at("dir");
  const std::string too_long(256, 'n');
  struct Case {
    fuse_ino_t parent;
    const char* name;
    fuse_ino_t newparent;
    const char* newname;
    int error;
  };
  const Case cases[] = {
      {1, "hollow", 1, "full", ENOTEMPTY},          // a directory that is not empty
      {1, "dir", dir, "inside", ENOENT},            // into itself
      {1, "dir", now_at("dir/sub"), "x", ENOENT},   // below itself
      {1, "nothing", 1, "x", ENOENT},               // no source
      {999999, "empty", 1, "x", ENOENT},            // no parent
      {1, "empty", 999999, "x", ENOENT},            // no new parent
      {1, "empty", 1, too_long.c_str(), ENAMETOOLONG},
      // Escaped dots decode to "." and "..": no entry may take them.
      {1, "empty", 1, "^{2e}^{2e}", EINVAL},
      {1, "empty", dir, "^{2e}", EINVAL},
      {1, "^{2e}^{2e}", 1, "x", EINVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rename(c.parent, c.name, c.newparent, c.newname), c.error) << c.name << " -> " << c.newname;
  }
  EXPECT_FALSE(has_local_patch());
}

TEST_F(FuseOpsRenameTest, ARenameOntoItselfWritesNothing) {
  ScratchDirectory log_dir;
  std::string path = log_dir.file("mount.log");
  ASSERT_TRUE(global::mount_event_stream.open(OSPath{path.size(), path.data()}));
  FakeFuseRequest same = request();
  fuse_op_rename(same.req(), 1, "empty", mount.root_ino, "empty");
  global::mount_event_stream.close();
  EXPECT_EQ(same.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(same.error, 0);

  std::string bytes = file_contents(path);
  ASSERT_EQ(bytes.size(), sizeof(MountEventRecord)) << "the reply's record only";
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), MountEventRecord::REPLY);

  // Two spellings of one stored name move nothing either.
  EXPECT_EQ(rename(1, "a^{3a}b", 1, "a:b"), 0);
  EXPECT_EQ(rename(1, "a:b", 1, "a^{3A}b"), 0);
  EXPECT_FALSE(has_local_patch());
  EXPECT_NE(now_at("a:b"), 0u);
}

TEST_F(FuseOpsRenameTest, UnlinkServesFilesAndDirectoriesAlike) {
  struct Case {
    fuse_ino_t parent;
    const char* name;
    int error;
    const char* gone;  // the path that no longer shows, on success
  };
  const Case cases[] = {
      {1, "full", ENOTEMPTY, nullptr},
      {999999, "..", ENOTEMPTY, nullptr},  // refused before the model finds no parent
      {1, "^{2e}^{2e}", ENOTEMPTY, nullptr},
      {1, "nothing", ENOENT, nullptr},
      {999999, "x", ENOENT, nullptr},
      {1, "hollow", 0, "hollow"},
      {1, "EMPTY", 0, "empty"},  // names are found in any letter case
      {1, "full", ENOTEMPTY, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unlink(c.parent, c.name), c.error) << c.name;
    if (c.gone != nullptr) {
      EXPECT_EQ(now_at(c.gone), 0u) << c.gone;
    }
  }
  ASSERT_EQ(unlink(now_at("full"), "f"), 0);
  EXPECT_EQ(unlink(1, "full"), 0) << "emptied, the directory goes";
  EXPECT_EQ(now_at("full"), 0u);
}

TEST_F(FuseOpsRenameTest, ChangesOutsideASubDriveAreRefusedAndStoreNothing) {
  restrict_to({"dir"});
  uint64_t dir = now_at("dir"), empty = now_at("empty");
  EXPECT_EQ(rename(1, "empty", dir, "in"), EACCES);
  EXPECT_EQ(rename(dir, "file", 1, "out"), EACCES);
  EXPECT_EQ(unlink(1, "a^{3a}b"), EACCES);
  FakeFuseRequest set = request();
  fuse_op_setxattr(set.req(), empty, "user.k", "v", 1, 0, 0);
  EXPECT_EQ(set.error, EACCES);
  EXPECT_FALSE(has_local_patch());
  EXPECT_EQ(now_at("empty"), empty);

  // Inside the path set, and local values anywhere, are allowed.
  EXPECT_EQ(rename(dir, "file", dir, "renamed"), 0);
  EXPECT_NE(now_at("dir/renamed"), 0u);
  FakeFuseRequest local = request();
  fuse_op_setxattr(local.req(), empty, "com.apple.quarantine", "q", 1, 0, 0);
  EXPECT_EQ(local.error, 0);
}

}  // namespace

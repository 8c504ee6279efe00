// What the namespace-change reports build and when they advance the
// namespace epoch that running directory listings watch.
#include "vemrafs/mount/smb/server/smb_notify_report.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"

namespace {

// The file system comes from the connection; the node and the ancestors come from the open and are
// passed on unchanged. Only the path is worked out.
TEST(SmbNotifyReportTest, TheDirectoryOfAnOpenIsItsParentWithThePathCutBeforeTheLastSeparator) {
  MemorySmbVfs vfs;
  SmbConnection conn;
  conn.vfs = &vfs;
  SmbOpenFile open;
  open.parent = 5;
  open.ancestors = {1, 3};
  struct Case {
    const char* path;
    const char* dir;
  };
  // In the first path the slash is the later separator, so the cut leaves a\b. A path without a
  // separator lies in the root, which is the empty path.
  const Case cases[] = {{"a\\b/c", "a\\b"}, {"a/b", "a"}, {"f", ""}, {"", ""}};
  for (const Case& c : cases) {
    open.path = c.path;
    SmbNotifyChangeDir dir = smb_notify_dir_of(&conn, open);
    EXPECT_EQ(to_std_string(dir.path), c.dir) << c.path;
    EXPECT_EQ(dir.vfs, &vfs);
    EXPECT_EQ(dir.node, 5u);
    EXPECT_EQ(dir.ancestors.size, 2u);
  }
}

TEST(SmbNotifyReportTest, AddsRemovesAndRenamesAdvanceTheEpochOtherChangesDoNot) {
  MemorySmbVfs vfs;
  SmbConnection conn;
  conn.vfs = &vfs;
  SmbNotifyChangeDir dir = smb_notify_dir(&conn, MemorySmbVfs::ROOT, {}, {});
  struct Case {
    const char* what;
    uint32_t action;
    const char* name;
    bool with_vfs;
    uint64_t advance;
  };
  const Case cases[] = {
      {"added", FILE_ACTION_ADDED, "f", true, 1},
      {"removed", FILE_ACTION_REMOVED, "f", true, 1},
      {"modified", FILE_ACTION_MODIFIED, "f", true, 0},
      {"stream removed", FILE_ACTION_REMOVED_STREAM, "f", true, 0},
      {"no name", FILE_ACTION_ADDED, "", true, 0},
      {"no file system", FILE_ACTION_ADDED, "f", false, 0},
  };
  // The epoch is shared by the whole process, so each row compares a difference, not a value. dir
  // was built while the connection had its file system, so the last row takes it away from the
  // connection alone.
  for (const Case& c : cases) {
    conn.vfs = c.with_vfs ? &vfs : nullptr;
    uint64_t before = smb_namespace_epoch();
    smb_notify_changed(&conn, dir, c.action, str(c.name), FILE_NOTIFY_CHANGE_FILE_NAME);
    EXPECT_EQ(smb_namespace_epoch() - before, c.advance) << c.what;
  }
  conn.vfs = &vfs;
  // One starting value serves both renames: a rename advances the epoch by one, not by one per
  // name, and the rename to an empty name leaves the difference at 1.
  uint64_t before = smb_namespace_epoch();
  smb_notify_renamed(&conn, dir, str("a"), str("b"), FILE_NOTIFY_CHANGE_FILE_NAME);
  EXPECT_EQ(smb_namespace_epoch() - before, 1u);
  smb_notify_renamed(&conn, dir, str("a"), str(""), FILE_NOTIFY_CHANGE_FILE_NAME);
  EXPECT_EQ(smb_namespace_epoch() - before, 1u);
}

}  // namespace

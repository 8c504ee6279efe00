// The mount table as /proc/self/mountinfo gives it: escaped mount points
// decode to the bytes a program wrote, and a mount made by the test is
// found at its path.

#include "common/os/mount_table.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/require_root.h"
#include "support/scratch_directory.h"

namespace {

// An escape is a backslash and three octal digits: \040 is 4 * 8 = 32, a space. Anything else
// stays as it stands, as the last three cases show: 8 is not an octal digit, \04 is one digit
// short, and a final backslash has none.
TEST(MountTable, MountInfoFieldsDecodeTheirOctalEscapes) {
  struct Case {
    const char* field;
    std::string decoded;
  };
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"/with\\040space", "/with space"},
      {"/tab\\011and\\012newline", "/tab\tand\nnewline"},
      {"/back\\134slash", "/back\\slash"},
      {"/not\\08octal", "/not\\08octal"},
      {"/cut\\04", "/cut\\04"},
      {"/end\\", "/end\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(os_mountinfo_unescape(c.field), c.decoded);
  }
}

TEST(MountTable, MountInfoLinesGiveMountPointTypeAndSource) {
  OSMountEntry entry;
  // The number of optional fields varies (here shared:1 and master:2), so the type and source can
  // only be found after the lone dash. Both the mount point and the source carry escapes.
  ASSERT_TRUE(os_mountinfo_parse_line(
      "36 35 0:31 / /tmp/base/Tom's\\040Files rw,nosuid shared:1 master:2 - fuse.vemrafs Tom's\\040Files "
      "rw,user_id=0",
      &entry));
  EXPECT_EQ(entry.mount_point, "/tmp/base/Tom's Files");
  EXPECT_EQ(entry.fs_type, "fuse.vemrafs");
  EXPECT_EQ(entry.source, "Tom's Files");

  ASSERT_TRUE(os_mountinfo_parse_line("22 1 0:21 / /proc rw - proc proc rw", &entry)) << "no optional fields";
  EXPECT_EQ(entry.mount_point, "/proc");
  // In turn: nothing at all, no dash, a type without a source, and too few fields.
  for (const char* broken : {"", "36 35 0:31 / /x rw", "36 35 0:31 / /x rw - tmpfs", "1 2 3"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(os_mountinfo_parse_line(broken, &entry));
  }
}

TEST(MountTable, FindsAMountAtItsExactPathAndUnmountsIt) {
  VEMRAFS_REQUIRE_ROOT();
  ScratchDirectory scratch;
  // The kernel escapes both the backslash and the spaces in its table, so the lookup succeeds only
  // if the entry is decoded before it is compared.
  const std::string target = scratch.file("a dir with \\ and space");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::mount("vemrafs-test", target.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  OSMountEntry entry;
  ASSERT_TRUE(os_mount_table_find(target, &entry));
  EXPECT_EQ(entry.fs_type, "tmpfs");
  EXPECT_EQ(entry.source, "vemrafs-test");
  EXPECT_FALSE(os_mount_table_find(target + "/", &entry)) << "byte for byte";
  EXPECT_FALSE(os_mount_table_find(scratch.path(), &entry));

  // No errno value is -1, so a result that was never written would stand out.
  int force_errno = -1;
  int detach_errno = -1;
  EXPECT_TRUE(os_unmount_force(target.c_str(), &force_errno, &detach_errno));
  EXPECT_FALSE(os_mount_table_find(target, &entry));
  // Nothing is mounted there any more, so both the forced and the detaching attempt report EINVAL.
  EXPECT_FALSE(os_unmount_force(target.c_str(), &force_errno, &detach_errno));
  EXPECT_EQ(force_errno, EINVAL);
  EXPECT_EQ(detach_errno, EINVAL);
}

}  // namespace

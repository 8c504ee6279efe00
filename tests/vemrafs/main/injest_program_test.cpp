// The injest command run as the built program on a generated tree, and the
// database it makes read back with the program's own commands.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_directory.h"

namespace injest_program_test {

constexpr char PROGRAM[] = VEMRAFS_PROGRAM;

// The value of the first row named key after from: the row's last word.
std::string row_value(const std::string& text, const std::string& key, size_t from) {
  // Searching from an offset lets a caller skip equal keys in earlier parts of the text; a missing
  // key gives an empty string.
  const size_t at = text.find(key, from);
  if (at == std::string::npos) return {};
  const size_t end = text.find('\n', at);
  const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // Without a space find_last_of returns npos, and npos + 1 wraps to 0, so the whole line comes
  // back; "root_ino  12" gives "12".
  return line.substr(line.find_last_of(' ') + 1);
}

class InjestProgramTest : public ::testing::Test {
 protected:
  ProgramResult vemrafs(std::vector<std::string> args) {
    ProgramRun run;
    run.program = PROGRAM;
    run.args = std::move(args);
    run.directory = scratch_.path();
    return run_program(run);
  }
  void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // ASSERT_TRUE leaves only this helper: the calling test is marked as failed but goes on.
    ASSERT_TRUE(out.good()) << path;
  }

  ScratchDirectory scratch_;
};

TEST_F(InjestProgramTest, TheNewDatabaseServesTheTreeOnDriveOne) {
  const std::string in = scratch_.file("in");
  const std::string out = scratch_.file("out");
  ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((in + "/a").c_str(), 0700), 0);
  write_file(in + "/a/b.txt", "hello\n");
  write_file(in + "/c.bin", std::string(20000, 'c'));
  // Needs a scratch file system that accepts user extended attributes; the value is one byte,
  // without a terminating NUL.
  ASSERT_EQ(setxattr((in + "/a/b.txt").c_str(), "user.k", "v", 1, 0), 0) << std::strerror(errno);

  ProgramResult made = vemrafs({"injest", in, out});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("b.txt -> (6 bytes): "), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("c.bin -> (20000 bytes): "), std::string::npos) << made.out;

  ProgramResult query = vemrafs({"-d", out, "query"});
  ASSERT_EQ(query.exit_code, 0) << query.out;
  // Offset of the drive's section, from which row_value starts, so that rows printed before it
  // cannot match.
  const size_t drive = query.out.find("DRIVE 1");
  ASSERT_NE(drive, std::string::npos) << query.out;
  // Rows of the drive's section: "local_head" with a 64-digit id, a root
  // ino other than 0.
  const std::string head = row_value(query.out, "local_head", drive);
  EXPECT_EQ(head.size(), 64u) << query.out;
  // find_first_not_of gives npos only if no other character occurs, so uppercase digits would fail
  // too.
  EXPECT_EQ(head.find_first_not_of("0123456789abcdef"), std::string::npos) << query.out;
  const std::string root_ino = row_value(query.out, "root_ino", drive);
  // An empty result would also differ from "0", so a missing row has to be ruled out first.
  EXPECT_FALSE(root_ino.empty()) << query.out;
  EXPECT_NE(root_ino, "0") << query.out;

  ProgramResult lookup = vemrafs({"-d", out, "fs:lookup", "1", "/a/b.txt"});
  ASSERT_EQ(lookup.exit_code, 0) << lookup.out;
  // The inode number is the text before the first space; it is fed to query --inode below, which
  // ties the path lookup to the stored attribute.
  const std::string ino = lookup.out.substr(0, lookup.out.find(' '));
  EXPECT_NE(ino, "0") << lookup.out;

  ProgramResult inode = vemrafs({"-d", out, "query", "--inode", ino});
  ASSERT_EQ(inode.exit_code, 0) << inode.out;
  EXPECT_NE(inode.out.find("user.k"), std::string::npos) << inode.out;
  EXPECT_NE(inode.out.find("size"), std::string::npos) << inode.out;
}

}  // namespace injest_program_test

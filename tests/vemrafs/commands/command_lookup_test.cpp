#include "vemrafs/commands/command_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pin_drive_fixture.h"
#include "vemrafs/commands/command_runner.h"

namespace pin_test {
namespace {

class LookupTest : public ::testing::Test {
 protected:
  // What a lookup of the paths prints; it exits 1 when any path names
  // nothing, so that a shell can tell.
  std::string lookup(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"fs:lookup", std::to_string(DRIVE)};
    args.insert(args.end(), paths.begin(), paths.end());
    CommandRun run = runner_.run(args);
    EXPECT_TRUE(run.prepared) << run.error;
    bool missing = ("\n" + run.output).find("\n0 0\n") != std::string::npos;
    EXPECT_EQ(run.exit_code, missing ? 1 : 0) << run.output;
    return run.output;
  }
  std::string line(const std::string& path, int pin_state, const std::string& names) {
    return std::to_string(drive_.ino(path)) + " " + std::to_string(pin_state) + " " + names;
  }

  PinDrive drive_;
  CommandRunner runner_{drive_.db()};
};

// One line per path in argument order, names matched regardless of case
// but printed as stored; a path that does not resolve keeps its place as
// "0 0", and so does one below a file.
TEST_F(LookupTest, LinesFollowTheArgumentsWithStoredNames) {
  EXPECT_EQ(lookup({"/", "/HELLO_VEMRAFS.TXT", "/nope"}),
            line("", 0, "") + "\n" + line("hello_vemrafs.txt", 0, "hello_vemrafs.txt") + "\n0 0\n");
  EXPECT_EQ(lookup({"DOCS//Deep/ER/report/", "docs/nope/report", "hello_vemrafs.txt/x", "docs"}),
            line("docs/deep/er/report", 0, "docs/deep/er/report") + "\n0 0\n0 0\n" + line("docs", 0, "docs") + "\n");
}

// A pinned folder is 1, what lies below it 2, as far as 256 levels down;
// deeper than that the walk gives up with 0.
TEST_F(LookupTest, PinStateFollowsThePinnedAncestorFor256Levels) {
  drive_.store_pins({"docs", "chain"});
  const std::vector<std::pair<std::string, int>> cases = {
      {"docs", 1},           {"docs/deep/er/report", 2}, {"hello_vemrafs.txt", 0}, {"", 0},
      {"chain", 1},          {chain_path(1), 2},         {chain_path(256), 2},     {chain_path(257), 0},
      {chain_path(300) + "/leaf", 0},
  };
  for (const auto& [path, state] : cases) {
    EXPECT_EQ(lookup({"/" + path}), line(path, state, path) + "\n") << path;
  }
  // A pin deeper down is found again from below it.
  drive_.store_pins({chain_path(200)});
  EXPECT_EQ(lookup({chain_path(300) + "/leaf"}),
            line(chain_path(300) + "/leaf", 2, chain_path(300) + "/leaf") + "\n");
}

TEST_F(LookupTest, WrongArgumentsAndDrivesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{"fs:lookup", "0", "/"}, "Requires arguments <drive_number> <path>..."},
      {{"fs:lookup", "x", "/"}, "Requires arguments <drive_number> <path>..."},
      {{"fs:lookup"}, "Requires arguments <drive_number> <path>..."},
      {{"fs:lookup", "3"}, "Requires at least one path"},
      {{"fs:lookup", "3", "/", "--clean"}, "Unused option: '--clean'"},
  };
  for (const Case& c : refused) {
    CommandRun run = runner_.run(c.args);
    EXPECT_FALSE(run.prepared) << c.error;
    EXPECT_EQ(run.error, c.error);
  }
  const std::vector<std::pair<uint32_t, std::string>> failing = {
      {4, "Drive not found"},
      {NO_ROOT_DRIVE, "Drive has no root inode"},
  };
  for (const auto& [drive, error] : failing) {
    CommandRun run = runner_.run({"fs:lookup", std::to_string(drive), "/"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, error + "\n\n");
  }
}

// A caller matches the answer's lines to its paths by position: a stored
// name holding a line feed, printed as it is, would give one path two
// lines and every later path the answer of the one before. A name with a
// control character is printed as the mount shows it (the form a caller
// sends back); others as they are stored.
TEST(LookupNames, ControlCharactersArePrintedEscaped) {
  TreeFixture tree;
  tree.file("odd/new\nline.txt", "lf").file("odd/plain^{2e}.txt", "p").file("odd/tab\there", "t");
  DriveCheckout checkout(DRIVE, tree, REMOTE_URI);
  CommandRunner runner(checkout.db());
  CommandRun run = runner.run(
      {"fs:lookup", std::to_string(DRIVE), "odd/new^{0a}line.txt", "odd/plain^{5e}{2e}.txt", "odd/tab^{09}here"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto line = [&](const std::string& path, const std::string& printed) {
    return std::to_string(checkout.ino(path)) + " 0 " + printed;
  };
  EXPECT_EQ(run.output, line("odd/new\nline.txt", "odd/new^{0a}line.txt") + "\n" +
                            line("odd/plain^{2e}.txt", "odd/plain^{2e}.txt") + "\n" +
                            line("odd/tab\there", "odd/tab^{09}here") + "\n");
}

}  // namespace
}  // namespace pin_test

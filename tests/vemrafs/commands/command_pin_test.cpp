#include "vemrafs/commands/command_pin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/event_emitter.h"
#include "common/file_io/file_io.h"
#include "pin_drive_fixture.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_runner.h"

namespace pin_test {
namespace {

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pins_change_listener_ = EventEmitterBase::get(PINS_CHANGE)->add_listener({}, &on_pins_change, this);
  }
  void TearDown() override {
    EventEmitterBase::get(PINS_CHANGE)->remove_listener(pins_change_listener_);
    if (storage_started_) FileIO::shutdown();
  }

  // The cache file storage as the daemon starts it, on a scratch root.
  void start_storage() {
    OSPath root{storage_.path().size(), storage_.path().c_str()};
    ASSERT_TRUE(FileIO::init(root, root, Hash{}));
    storage_started_ = true;
  }

  // Runs as the daemon runs a forwarded call, unless from_command_line.
  CommandRun pin(const std::string& action, const std::vector<std::string>& paths,
                 const std::vector<std::string>& extra = {}, bool from_command_line = false) {
    std::vector<std::string> args = {"pin", action};
    for (const std::string& path : paths) args.push_back(std::to_string(drive_.ino(path)));
    args.insert(args.end(), extra.begin(), extra.end());
    return runner_.run(args, from_command_line ? -1 : kCallerConnection);
  }
  static constexpr int32_t kCallerConnection = 7;
  std::vector<uint64_t> inos(const std::vector<std::string>& paths) {
    std::vector<uint64_t> out;
    for (const std::string& path : paths) out.push_back(drive_.ino(path));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Each PINS_CHANGE, with the pins a new transaction sees at that moment.
  static void on_pins_change(ConstArray<unsigned char>, void* user) {
    auto* test = static_cast<PinTest*>(user);
    test->pins_seen_at_change_.push_back(test->drive_.pins());
  }

  PinDrive drive_;
  CommandRunner runner_{drive_.db()};
  std::vector<std::vector<uint64_t>> pins_seen_at_change_;

 private:
  ScratchDirectory storage_;
  bool storage_started_ = false;
  int pins_change_listener_ = 0;
};

TEST_F(PinTest, WrongCommandLinesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"pin"}, "Requires argument <add|remove|list|stats>"},
      {{"pin", "pinned"}, "Requires argument <add|remove|list|stats>"},
      {{"pin", "add"}, "Please specify at least one ino"},
      {{"pin", "remove", "x"}, "Please specify at least one ino"},
      {{"pin", "add", "5", "0", "7"}, "Unused argument: '7'"},
      {{"pin", "stats", "extra"}, "Unused argument: 'extra'"},
      {{"pin", "list", "/docs", "more"}, "Unused argument: 'more'"},
  };
  for (const Case& c : cases) {
    CommandRun run = runner_.run(c.args);
    EXPECT_FALSE(run.prepared) << c.error;
    EXPECT_EQ(run.error, c.error);
  }
  // add and remove write (in the daemon when one runs), list and stats read.
  EXPECT_EQ(runner_.run({"pin", "list", "/docs", "--recursive"}).bits, ICommand::NEEDS_READ_TXN);
  EXPECT_EQ(runner_.run({"pin", "stats"}).bits, ICommand::NEEDS_READ_TXN);
  EXPECT_TRUE(pins_seen_at_change_.empty());
}

// Only the daemon can pin: from the command line with no daemon running,
// add says so and stores nothing; remove works. A daemon whose cache
// storage cannot say its free space refuses too.
TEST_F(PinTest, AddNeedsTheDaemonAndItsCacheStorage) {
  CommandRun run = pin("add", {"hello_vemrafs.txt"}, {}, /*from_command_line=*/true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output,
            "No VemraFS instance is currently running.\n\nPins are added by the running daemon: start it (vemrafs "
            "start), then pin again.\n\n");
  EXPECT_TRUE(drive_.pins().empty());

  run = pin("add", {"hello_vemrafs.txt"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "err: Failed to get available disk space to pin.\n\n");
  EXPECT_TRUE(drive_.pins().empty());

  drive_.store_pins({"docs"});
  EXPECT_EQ(pin("remove", {"docs"}, {}, /*from_command_line=*/true).exit_code, 0);
  EXPECT_TRUE(drive_.pins().empty());
}

// All or nothing: a failing add or remove leaves the pins as they were and
// raises no PINS_CHANGE; a successful one raises exactly one, after its
// rows are committed.
TEST_F(PinTest, PinsChangeAllOrNothing) {
  start_storage();
  struct Failing {
    std::vector<std::string> args;
    std::string output;  // a regular expression
  };
  auto ino = [&](const std::string& path) { return std::to_string(drive_.ino(path)); };
  const std::vector<Failing> failing = {
      {{"add", ino("docs"), ino("big")},
       "err: insufficient disk space to pin \\(need 1073741824MiB, have [0-9]+MiB free\\)"},
      {{"add", ino("docs"), "12345678901", ino("hello_vemrafs.txt")}, "err: ino \\(12345678901\\) not found"},
      {{"remove", ino("hello_vemrafs.txt")}, "err: failed to remove pin for ino " + ino("hello_vemrafs.txt")},
      {{"remove", "12345678901"}, "err: ino \\(12345678901\\) not found"},
  };
  for (const Failing& c : failing) {
    std::vector<std::string> args = {"pin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandRun run = runner_.run(args, kCallerConnection);
    EXPECT_EQ(run.exit_code, 1) << c.output;
    EXPECT_TRUE(std::regex_match(run.output, std::regex(c.output + "\n\n"))) << run.output;
    EXPECT_TRUE(drive_.pins().empty());
  }
  EXPECT_TRUE(pins_seen_at_change_.empty());

  EXPECT_EQ(pin("add", {"docs", "hello_vemrafs.txt", chain_path(CHAIN_DEPTH)}).exit_code, 0);
  const std::vector<uint64_t> pinned = inos({"docs", "hello_vemrafs.txt", chain_path(CHAIN_DEPTH)});
  EXPECT_EQ(drive_.pins(), pinned);
  EXPECT_EQ(pins_seen_at_change_, std::vector<std::vector<uint64_t>>{pinned});

  // Removing one pinned and one unpinned ino removes neither.
  CommandRun run = pin("remove", {"docs", "photos"});
  EXPECT_EQ(run.output, "err: failed to remove pin for ino " + std::to_string(drive_.ino("photos")) + "\n\n");
  EXPECT_EQ(drive_.pins(), pinned);

  EXPECT_EQ(pin("remove", {"docs", "hello_vemrafs.txt"}).exit_code, 0);
  EXPECT_EQ(drive_.pins(), inos({chain_path(CHAIN_DEPTH)}));
  EXPECT_EQ(pins_seen_at_change_.size(), 2u);
  EXPECT_EQ(pins_seen_at_change_.back(), inos({chain_path(CHAIN_DEPTH)}));
}

TEST_F(PinTest, ListShowsEachPinAsRemoteAndPath) {
  CommandRun empty = runner_.run({"pin", "list"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.output, "");

  drive_.store_pins({"hello_vemrafs.txt"});
  EXPECT_EQ(runner_.run({"pin", "list", "/docs", "--recursive"}).output, "https://h/x:hello_vemrafs.txt\n\n");

  drive_.store_pins({"docs/deep/er", ""});
  std::vector<std::pair<uint64_t, std::string>> expected = {
      {drive_.ino("hello_vemrafs.txt"), "https://h/x:hello_vemrafs.txt"},
      {drive_.ino("docs/deep/er"), "https://h/x:docs/deep/er"},
      {drive_.ino(""), "https://h/x:"},
  };
  std::sort(expected.begin(), expected.end());
  std::string lines;
  for (const auto& [ino, line] : expected) lines += (lines.empty() ? "" : "\n") + line;
  EXPECT_EQ(runner_.run({"pin", "list"}).output, lines + "\n\n");
}

// The pinned files by size, largest first, each blob once however many
// pins reach it, and their total.
TEST_F(PinTest, StatsCountEachBlobOnce) {
  drive_.store_pins({"docs/readme.md", "docs/notes.txt"});  // the same blob
  CommandRun run = runner_.run({"pin", "stats"});
  EXPECT_EQ(run.exit_code, 0);
  // The higher ino is reached first.
  const std::string first =
      drive_.ino("docs/readme.md") > drive_.ino("docs/notes.txt") ? "docs/readme.md" : "docs/notes.txt";
  EXPECT_EQ(run.output,
            "Pinned file     Size\n" + first + std::string(16 - first.size(), ' ') + "6 bytes\n\nTOTAL (1 files) 6 bytes\n\n");

  // A pinned folder adds what lies below it, the shared blob still once.
  drive_.store_pins({"docs"});
  run = runner_.run({"pin", "stats"});
  EXPECT_TRUE(std::regex_search(run.output, std::regex("\n\nTOTAL \\(2 files\\) +12 bytes\n\n$"))) << run.output;
  EXPECT_NE(run.output.find("docs/deep/er/report"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace pin_test

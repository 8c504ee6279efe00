/*
 * Runs list-commits, get-history and diff against a drive database with the commits c1, c2 and c3,
 * and compares bits, codes and text. Refused arguments leave a run unprepared with its error set,
 * while failures during the run show in the exit code and output. Tests that need a special commit
 * make it with bare_commit and must point OTHER_DRIVE at it before they list, because the walk
 * starts at the drive's head. Answers come back differently: list-commits fills the message,
 * get-history prints a table to stdout, and diff returns a binary patch and dumps it as text.
 */
#include "vemrafs/commands/command_history.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "abstract/model/object_history.h"
#include "abstract/types/patch_packed.h"
#include "support/stream_capture.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/commands/history_drive_fixture.h"

namespace {

using namespace history_test;

// Integer division drops the fraction, as the command is expected to do: 5999 gives 5.
std::string seconds(int64_t ms) { return std::to_string(ms / 1000); }

// Holds the time zone at UTC during each test, because the table of get-history shows times of day
// that the tests compare as text.
class HistoryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; changing the variable alone need not affect times
    // converted later.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      // A variable that was not set has to be removed again rather than set to an empty text,
      // which is why had_tz_ is kept beside the value.
      unsetenv("TZ");
    }
    tzset();
  }

  CommandRun run(const std::vector<std::string>& args) { return runner_.run(args); }
  // Takes the window in milliseconds, as the commit times are, and passes whole seconds, as the
  // command line expects.
  CommandRun list(uint32_t drive, const std::string& interval, int64_t start_ms, int64_t end_ms) {
    return run({"list-commits", std::to_string(drive), interval, seconds(start_ms), seconds(end_ms)});
  }

  HistoryDrive drive_;
  // Built from drive_.db(), so it must stay below drive_: members are constructed in order of
  // declaration and destroyed in reverse.
  CommandRunner runner_{drive_.db()};

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

// --- list-commits ------------------------------------------------------------

TEST_F(HistoryCommandsTest, ListCommitsThinsTheChainByTheInterval) {
  // A line holds the id, the author's name, the user name and the time in seconds. Without an
  // author the name is "unknown" and the user name is empty, which leaves two commas in a row.
  const std::string c3_line = hex(drive_.c3) + ", unknown, , " + seconds(C3_TIME);
  const std::string c1_line = hex(drive_.c1) + ", Ann Lee, ann, " + seconds(C1_TIME);

  // The interval is in minutes. c1, at 09:58:00, is 120 s older than c3, the last commit listed,
  // so it passes the 60 s that c2 does not.
  CommandRun all = list(DRIVE, "1", C1_TIME, C3_TIME);
  EXPECT_EQ(all.bits, ICommand::NEEDS_READ_TXN);
  EXPECT_EQ(all.exit_code, 0);
  // c2 is 30 s older than c3: within the interval.
  EXPECT_EQ(to_string_view(all.result.message), c3_line + "\n" + c1_line + "\n");

  // From 09:59:00 the walk stops at c1 without listing it.
  EXPECT_EQ(to_string_view(list(DRIVE, "1", C3_TIME - 60000, C3_TIME).result.message), c3_line + "\n");
  // Start and end may be equal.
  EXPECT_EQ(to_string_view(list(DRIVE, "1", C2_TIME, C2_TIME).result.message),
            hex(drive_.c2) + ", bob@example.com, bob, " + seconds(C2_TIME) + "\n");
  // Nothing in the window: an empty answer.
  CommandRun none = list(DRIVE, "1", C3_TIME + 1000, C3_TIME + 2000);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_TRUE(none.result.message.empty());
}

TEST_F(HistoryCommandsTest, ListCommitsAuthorFields) {
  struct Case {
    std::vector<std::string> authors;
    std::string fields;
  };
  // The first author counts and later ones are ignored. Quotes round a name are dropped, an
  // address without a name stands in for it, and the user name is the part before the "@". Text
  // that is no mailbox is printed whole with an empty user name.
  const std::vector<Case> cases = {
      {{}, "unknown, "},
      {{"\"Lee, Ann\" <ann.lee@example.com>"}, "Lee, Ann, ann.lee"},
      {{"ann@example.com", "second@example.com"}, "ann@example.com, ann"},
      {{"not a <mailbox"}, "not a <mailbox, "},
  };
  for (const Case& c : cases) {
    const ObjectIdV1 commit = drive_.bare_commit(OBJECT_NONE, C3_TIME, c.authors);
    // Moves the drive's head to this case's commit. It has no parent, so one line is the whole
    // answer.
    drive_.point_drive(OTHER_DRIVE, commit);
    EXPECT_EQ(to_string_view(list(OTHER_DRIVE, "1", 0, C3_TIME).result.message),
              hex(commit) + ", " + c.fields + ", " + seconds(C3_TIME) + "\n");
  }
}

TEST_F(HistoryCommandsTest, ListCommitsTimes) {
  // Milliseconds are cut, not rounded.
  const ObjectIdV1 early = drive_.bare_commit(OBJECT_NONE, 5999, {});
  drive_.point_drive(OTHER_DRIVE, early);
  EXPECT_EQ(to_string_view(list(OTHER_DRIVE, "1", 0, 10000).result.message), hex(early) + ", unknown, , 5\n");

  // After 2038: times are read with 64 bits.
  const int64_t in_2040 = 2208988800000;
  const ObjectIdV1 late = drive_.bare_commit(OBJECT_NONE, in_2040, {});
  drive_.point_drive(OTHER_DRIVE, late);
  // The commit's 2208988800 s and both ends of the window exceed 2147483647, the largest signed
  // 32-bit number, so a narrower type anywhere on the way would lose the commit.
  CommandRun run2040 = run({"list-commits", std::to_string(OTHER_DRIVE), "1", "2200000000", "2300000000"});
  EXPECT_EQ(to_string_view(run2040.result.message), hex(late) + ", unknown, , 2208988800\n");

  // Before 1970: the window's times are negative numbers, not options.
  const ObjectIdV1 before_1970 = drive_.bare_commit(OBJECT_NONE, -60000, {});
  drive_.point_drive(OTHER_DRIVE, before_1970);
  // -60000 ms is -60 s, which lies between -120 and -1.
  CommandRun run1969 = run({"list-commits", std::to_string(OTHER_DRIVE), "1", "-120", "-1"});
  ASSERT_TRUE(run1969.prepared) << run1969.error;
  EXPECT_EQ(to_string_view(run1969.result.message), hex(before_1970) + ", unknown, , -60\n");
}

TEST_F(HistoryCommandsTest, ListCommitsRefusals) {
  const std::string usage = "Usage: list-commits <drive_num> <interval_minutes> <start_time> <end_time>";
  // One row per fault: missing words, drive 0, interval 0, letters after a number at either end,
  // an empty number, and one of 20 digits that does not fit in 64 bits. They share the usage text;
  // a window that ends before it starts has its own.
  const std::vector<std::vector<std::string>> refused = {
      {"list-commits"},
      {"list-commits", "3", "1", "0"},
      {"list-commits", "0", "1", "0", "10"},
      {"list-commits", "3", "0", "0", "10"},
      {"list-commits", "3", "1", "12abc", "20"},
      {"list-commits", "3", "1", "0", "20x"},
      {"list-commits", "3", "1", "", "20"},
      {"list-commits", "3", "1", "0", "99999999999999999999"},
  };
  for (const auto& args : refused) {
    CommandRun refusal = run(args);
    EXPECT_FALSE(refusal.prepared);
    EXPECT_EQ(refusal.error, usage) << args.size();
  }
  EXPECT_EQ(run({"list-commits", "3", "1", "20", "10"}).error, "start_time must be <= end_time");
}

TEST_F(HistoryCommandsTest, ListCommitsFailures) {
  CommandRun unknown = list(UNKNOWN_DRIVE, "1", 0, C3_TIME);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.output, "Drive not found\n\n");

  // A drive without a head is no error: code 0 and a message, where the unknown drive above gives
  // code 1.
  drive_.point_drive(OTHER_DRIVE, OBJECT_NONE);
  CommandRun empty = list(OTHER_DRIVE, "1", 0, C3_TIME);
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(to_string_view(empty.result.message), "No commits found in drive\n");

  // A broken chain drops the lines gathered before it.
  const ObjectIdV1 missing = missing_id();
  // The head lies inside the window, so its line is gathered first. The window starts at 0, which
  // makes the walk go on to the missing parent and fail there.
  drive_.point_drive(OTHER_DRIVE, drive_.bare_commit(missing, C3_TIME, {}));
  CommandRun broken = list(OTHER_DRIVE, "1", 0, C3_TIME);
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.output, "Failed to lookup commit: " + hex(missing) + "\n\n");
}

// --- get-history -------------------------------------------------------------

TEST_F(HistoryCommandsTest, GetHistoryPrintsATableOfTheChanges) {
  CommandRun history;
  std::string printed;
  {
    // The command prints the table itself while it runs, so the run happens inside the capture and
    // the text is taken before the capture closes.
    StreamCapture out(stdout);
    history = run({"get-history", std::to_string(DRIVE), "hello_vemrafs.txt"});
    printed = out.text();
  }
  EXPECT_EQ(history.bits, ICommand::NEEDS_READ_TXN);
  EXPECT_EQ(history.exit_code, 0);
  // The answer is marked binary and is empty, so nothing is printed after the table, as the empty
  // output below confirms.
  EXPECT_TRUE(history.result.binary);
  EXPECT_TRUE(history.result.message.empty());
  EXPECT_EQ(history.output, "");

  EXPECT_NE(printed.find("Time"), std::string::npos) << printed;
  for (const char* column : {"Path", "Changes", "Object ID", "Commit ID"}) {
    EXPECT_NE(printed.find(column), std::string::npos) << column;
  }
  // c1 shows the first state, c2 the content change; c3 did not touch it.
  const size_t c1_row = printed.find("2026-01-01 09:58:00");
  const size_t c2_row = printed.find("2026-01-01 09:59:30");
  ASSERT_NE(c1_row, std::string::npos) << printed;
  ASSERT_NE(c2_row, std::string::npos) << printed;
  // Rows run from the oldest change to the newest.
  EXPECT_LT(c1_row, c2_row);
  EXPECT_NE(printed.find(hex(drive_.c1), c1_row), std::string::npos);
  // Cuts out the one row up to its line break, so that the path, change and commit id found below
  // belong together and not to neighbouring rows.
  const std::string c2_line = printed.substr(c2_row, printed.find('\n', c2_row) - c2_row);
  EXPECT_NE(c2_line.find("hello_vemrafs.txt"), std::string::npos) << c2_line;
  EXPECT_NE(c2_line.find("UPDATE_CONTENT"), std::string::npos) << c2_line;
  EXPECT_NE(c2_line.find(hex(drive_.c2)), std::string::npos) << c2_line;
  EXPECT_EQ(printed.find("10:00:00"), std::string::npos);

  std::string notes;
  {
    StreamCapture out(stdout);
    // The path may start with a slash; the test above gives its path without one.
    run({"get-history", std::to_string(DRIVE), "/notes.txt"});
    notes = out.text();
  }
  EXPECT_NE(notes.find("CREATE"), std::string::npos) << notes;
}

// Names follow a fixed order joined by "|", and no flags give an empty text. 0x3f has its six low
// bits set and so yields all six names.
TEST_F(HistoryCommandsTest, ChangeNamesInTableOrder) {
  struct Case {
    uint8_t flags;
    const char* names;
  };
  const Case cases[] = {
      {0, ""},
      {ObjectHistory::CREATE | ObjectHistory::UPDATE_CONTENT, "CREATE|UPDATE_CONTENT"},
      {ObjectHistory::DELETE | ObjectHistory::CREATE, "CREATE|DELETE"},
      {0x3f, "CREATE|DELETE|UPDATE_METADATA|UPDATE_CONTENT|RENAME|MOVE"},
      {ObjectHistory::MOVE | ObjectHistory::RENAME, "RENAME|MOVE"},
  };
  // The cast makes a failure print the flags as a number, since a uint8_t would be streamed as a
  // character.
  for (const Case& c : cases) EXPECT_EQ(CommandGetHistory::change_names(c.flags), c.names) << int(c.flags);
}

TEST_F(HistoryCommandsTest, GetHistoryFailures) {
  const char* usage = "Prints out all commits that have changed an object.\nUsage:\n\n    vemrafs get-history <drive_num> <path>\n";
  EXPECT_EQ(run({"get-history"}).error, usage);
  // Drive 0 is refused with the same usage as no arguments, while a missing path has its own text.
  EXPECT_EQ(run({"get-history", "0", "hello_vemrafs.txt"}).error, usage);
  EXPECT_EQ(run({"get-history", "3"}).error, "Requires second argument <path>");

  CommandRun unknown_path = run({"get-history", "3", "nope.txt"});
  EXPECT_EQ(unknown_path.exit_code, 1);
  EXPECT_EQ(unknown_path.output, "Failed to get object history from path:nope.txt\n\n");
  // An unknown drive gives the same message as an unknown path, so the text does not tell the two
  // apart.
  CommandRun unknown_drive = run({"get-history", std::to_string(UNKNOWN_DRIVE), "hello_vemrafs.txt"});
  EXPECT_EQ(unknown_drive.exit_code, 1);
  EXPECT_EQ(unknown_drive.output, "Failed to get object history from path:hello_vemrafs.txt\n\n");
}

// --- diff --------------------------------------------------------------------

TEST_F(HistoryCommandsTest, DiffDumpsThePatchBetweenTwoCommits) {
  auto level = spdlog::default_logger()->level();
  // The dump is expected in the output, so the default logger is set to info for the run. The old
  // level returns before the checks, as a failed ASSERT would leave the test early.
  spdlog::default_logger()->set_level(spdlog::level::info);
  CommandRun diff = run({"diff", hex(drive_.c1), hex(drive_.c2)});
  spdlog::default_logger()->set_level(level);

  EXPECT_EQ(diff.bits, ICommand::NEEDS_READ_TXN);
  EXPECT_EQ(diff.exit_code, 0);
  ASSERT_TRUE(diff.result.binary);
  // The size is checked before the bytes are read as a PatchPacked, whose own size must then equal
  // that of the whole message, with nothing left over.
  ASSERT_GE(diff.result.message.size, sizeof(PatchPacked));
  EXPECT_EQ(PatchPacked::size_of(reinterpret_cast<const PatchPacked*>(diff.result.message.data)),
            diff.result.message.size);
  EXPECT_NE(diff.output.find("PATCH DUMP"), std::string::npos) << diff.output;
  EXPECT_NE(diff.output.find("notes.txt"), std::string::npos) << diff.output;
}

TEST_F(HistoryCommandsTest, DiffRefusals) {
  // A well-formed id that names a tree, not a commit. It passes preparation and fails in the run,
  // with a text that says which of the two arguments was wrong.
  const ObjectIdV1 tree = drive_.tree_id(tree_c1());
  EXPECT_EQ(run({"diff", hex(tree), hex(drive_.c2)}).output, "Invalid commit provided for <from>\n\n");
  EXPECT_EQ(run({"diff", hex(drive_.c1), hex(tree)}).output, "Invalid commit provided for <to>\n\n");
  EXPECT_EQ(run({"diff", hex(drive_.c1), hex(missing_id())}).exit_code, 1);

  // One character short, so it does not parse as an id and is refused before the run, with the
  // same error as a missing argument.
  const std::string short_id = hex(drive_.c1).substr(1);
  EXPECT_EQ(run({"diff", short_id, hex(drive_.c2)}).error, "Requires arguments <from> <to>");
  EXPECT_EQ(run({"diff", hex(drive_.c1)}).error, "Requires arguments <from> <to>");
}

// Bytes that arrive over IPC are checked before they are read as a patch.
TEST_F(HistoryCommandsTest, DiffRefusesBytesThatAreNoPatch) {
  CommandDiff diff(runner_.allocator());
  const char garbage[] = "\xff\xff\xff\x7f not a patch at all";
  testing::internal::CaptureStdout();
  // The result is made by hand with code 0 and the binary mark, as if the command had succeeded.
  // The 1 returned therefore comes from the check of the bytes.
  int code = diff.post_execute(false, {0, true, {sizeof garbage, garbage}});
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(printed, "The patch received is not valid\n\n");
}

}  // namespace

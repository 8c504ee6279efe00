// FSFileLogger: the line format and banner, rotation above 2 MiB, the
// purge by age and by total size, the folder and file modes, and a logger
// that cannot write still reaching standard error.
#include "vemrafs-finder-sync-ext/fs_file_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "finder_fixture.h"
#include "support/file_contents.h"
#include "support/scratch_directory.h"
#include "support/stream_capture.h"

namespace finder_test {
namespace {

namespace fs = std::filesystem;

// Writes in blocks of 64 KiB, the last one shorter: 150,000 bytes go out as 65,536, 65,536 and
// 18,928. An existing file is replaced, and size 0 leaves an empty one.
void write_file(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(65536, 'x');
  while (size > 0) {
    size_t n = std::min(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Call this after the file is written, since writing would set the modification time back to now.
// A failed assertion here ends only this helper, so the test itself runs on.
void set_age(const std::string& path, std::chrono::seconds age) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - age.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string read_file(const std::string& path) {
  return file_contents(path);
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  // A directory is listed in no particular order; sorting lets tests compare whole lists and rely
  // on positions.
  std::sort(names.begin(), names.end());
  return names;
}

// The purge notices, in order.
std::vector<std::string> purged(LogRecorder& log) {
  // Notices keep the order in which they were logged, so a test can check the order of deletion.
  // Only lines that begin with the prefix count, and what remains of them is the bare file name.
  std::vector<std::string> out;
  const std::string prefix = "[FinderSync] Purged old log file: ";
  for (const std::string& line : log.lines()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// Kept in seconds so that a multiple of it can go straight to set_age.
constexpr auto DAY = std::chrono::seconds(24 * 3600);

TEST(FSFileLoggerTest, WritesTheBannerThenOneLinePerMessageInPrivateFiles) {
  ScratchDirectory scratch;
  std::string directory = scratch.file("state/vemrafs/finder-sync");
  {
    FSFileLogger logger(directory);
    logger.log("hello there", "/src/some/dir/finder_sync.cpp", "FinderSync::init", 42);
    // Flushed, and the logger destroyed at the end of the block, before the file is read, so that
    // the check does not depend on when lines are written.
    logger.flush();
  }
  std::string content = read_file(directory + "/finder-sync.log");
  std::string separator(60, '=');
  // The file opens with an empty line before the first separator. Version, build and time are
  // matched by shape only, so a new build does not break the test.
  std::regex banner("^\n" + separator +
                    "\n\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] VemraFS FinderSync Started\n"
                    "Version: v[0-9.]+ \\(build [0-9a-f]{7}\\)\nBundle: dev\\.vemrafs\\.findersync\n" +
                    separator + "\n\n");
  EXPECT_TRUE(std::regex_search(content, banner)) << content;
  std::regex line("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[finder_sync\\.cpp:42\\] "
                  "FinderSync::init - hello there\n$");
  EXPECT_TRUE(std::regex_search(content, line)) << content;

  struct stat st;
  ASSERT_EQ(stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The parent is checked as well, because a recursive creation could give the private mode to the
  // last folder alone.
  ASSERT_EQ(stat(scratch.file("state/vemrafs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "every folder it makes";
  ASSERT_EQ(stat((directory + "/finder-sync.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FSFileLoggerTest, RotatesOnlyALogLargerThanTwoMebibytes) {
  // The two sizes lie on either side of the limit: a file of exactly the limit stays, one byte
  // more rotates it.
  for (uint64_t size : {FS_LOG_ROTATE_SIZE, FS_LOG_ROTATE_SIZE + 1}) {
    ScratchDirectory scratch;
    // Made before the logger, whose constructor may already report a rotation.
    LogRecorder log;
    write_file(scratch.file("finder-sync.log"), size);
    {
      FSFileLogger logger(scratch.path());
      logger.flush();
    }
    std::vector<std::string> names = names_in(scratch.path());
    if (size == FS_LOG_ROTATE_SIZE) {
      EXPECT_EQ(names, std::vector<std::string>{"finder-sync.log"});
      EXPECT_GT(fs::file_size(scratch.file("finder-sync.log")), size) << "the banner was appended";
      EXPECT_EQ(log.count("rotated"), 0u);
      continue;
    }
    ASSERT_EQ(names.size(), 2u);
    // The rotated file sorts first because '-' comes before '.' in ASCII, so names[0] is
    // "finder-sync-<date>-<time>.log" and names[1] the new "finder-sync.log".
    EXPECT_TRUE(std::regex_match(names[0], std::regex("finder-sync-\\d{8}-\\d{6}\\.log"))) << names[0];
    EXPECT_EQ(fs::file_size(scratch.file(names[0])), size);
    EXPECT_LT(fs::file_size(scratch.file("finder-sync.log")), 1024u) << "a new log with its banner";
    EXPECT_EQ(log.count("[FinderSync] Log file rotated to: " + names[0]), 1u) << log.dump();
  }
}

TEST(FSFileLoggerTest, PurgesLogsOlderThanAWeekOldestFirstAndNothingElse) {
  ScratchDirectory scratch;
  LogRecorder log;
  // Six and eight days lie on either side of the week. The three files aged 30 days must stay for
  // different reasons: "notes.log" has another prefix, "finder-sync.txt" another extension, and
  // "finder-sync.log" is the current log.
  for (auto [name, days] : std::vector<std::pair<std::string, int>>{{"finder-sync-six.log", 6},
                                                                    {"finder-sync-eight.log", 8},
                                                                    {"finder-sync-nine.log", 9},
                                                                    {"notes.log", 30},
                                                                    {"finder-sync.txt", 30},
                                                                    {"finder-sync.log", 30}}) {
    write_file(scratch.file(name), 100);
    set_age(scratch.file(name), DAY * days);
  }
  {
    FSFileLogger logger(scratch.path());
    logger.flush();
  }
  // The eight-day file was created first, yet the nine-day one is purged first: age decides, not
  // the order of creation or of names.
  EXPECT_EQ(purged(log), (std::vector<std::string>{"finder-sync-nine.log", "finder-sync-eight.log"}));
  EXPECT_EQ(names_in(scratch.path()),
            (std::vector<std::string>{"finder-sync-six.log", "finder-sync.log", "finder-sync.txt", "notes.log"}));
}

TEST(FSFileLoggerTest, PurgesTheOldestUntilAllLogsFitInTenMebibytes) {
  ScratchDirectory scratch;
  LogRecorder log;
  constexpr size_t MIB = 1024 * 1024;
  // Twelve recent rotated logs of 1 MiB, minutes apart, and a current log
  // of 100 bytes: the three oldest go (12 MiB + 100 > 10 MiB + 100 > 10 MiB).
  for (int i = 0; i < 12; ++i) {
    std::string name = scratch.file("finder-sync-" + std::to_string(100 + i) + ".log");
    write_file(name, MIB);
    // File 100 is the oldest at 3,600 seconds and file 111 the youngest at 2,940. All are far
    // younger than a week, so only the size rule can remove them.
    set_age(name, std::chrono::seconds(3600 - 60 * i));
  }
  write_file(scratch.file("finder-sync.log"), 100);
  // Makes the current log the oldest file by far, so that a purge going by age alone would take it
  // first.
  set_age(scratch.file("finder-sync.log"), DAY * 30);
  // Checks that foreign files do not count towards the total: with these 3 MiB added, six logs
  // would have to go instead of three.
  write_file(scratch.file("notes.log"), 3 * MIB);
  {
    FSFileLogger logger(scratch.path());
    logger.flush();
  }
  // After two deletions 10 MiB and the current log's 100 bytes remain, still over the limit, so
  // the third goes too. The current log therefore counts towards the total although it is never
  // deleted itself.
  EXPECT_EQ(purged(log), (std::vector<std::string>{"finder-sync-100.log", "finder-sync-101.log",
                                                   "finder-sync-102.log"}));
  EXPECT_TRUE(fs::exists(scratch.file("finder-sync.log"))) << "never the current log";
  EXPECT_TRUE(fs::exists(scratch.file("notes.log")));
  EXPECT_TRUE(fs::exists(scratch.file("finder-sync-103.log")));
}

TEST(FSFileLoggerTest, WithoutAFolderMessagesStillReachStandardError) {
  ScratchDirectory scratch;
  // A regular file stands where a folder is needed, so creating the path below it fails even for
  // root, which a folder without write permission would not ensure.
  write_file(scratch.file("state"), 10);
  LogRecorder log;
  {
    // Capturing starts before the logger is made, because the folder and file errors are expected
    // ahead of the first message.
    StreamCapture captured(stderr);
    FSFileLogger logger(scratch.file("state/vemrafs/finder-sync"));
    logger.log("still heard", __FILE__, "Test::run", 1);
    logger.flush();
    std::string err = captured.text();
    size_t folder = err.find("[FinderSync] Failed to create log directory: ");
    size_t file = err.find("[FinderSync] Failed to open log file: ");
    size_t message = err.find("[FinderSync] still heard\n");
    ASSERT_NE(folder, std::string::npos) << err;
    ASSERT_NE(file, std::string::npos) << err;
    ASSERT_NE(message, std::string::npos) << err;
    EXPECT_LT(folder, file);
    EXPECT_LT(file, message);
  }
  // The failed logger leaves nothing behind, neither a partial folder nor a log file in some other
  // place.
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"state"});
}

TEST(FSFileLoggerTest, NamesTheCallingFunctionByItsQualifiedName) {
  struct Case {
    const char* pretty;
    const char* name;
  };
  // The inputs have the form of __PRETTY_FUNCTION__. The second is the hardest: its return type
  // and its parameters both contain "::", and the parameters contain spaces, so neither the first
  // "::" nor the last space marks the name. The last has no class to keep.
  for (const Case& c : {Case{"void FinderSync::connectToXPC()", "FinderSync::connectToXPC"},
                        Case{"std::optional<std::string> FinderSync::sendRPC(const std::string&, const std::string&)",
                             "FinderSync::sendRPC"},
                        Case{"static FSFileLogger& FSFileLogger::shared()", "FSFileLogger::shared"},
                        Case{"int main()", "main"}}) {
    EXPECT_EQ(fs_qualified_function_name(c.pretty), c.name) << c.pretty;
  }
}

}  // namespace
}  // namespace finder_test

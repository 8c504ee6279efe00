/*
 * Checks what becomes of a profiler frame: how it is numbered, printed, logged to a file, and
 * written to or kept out of the JSON trace. Some tests hand synthetic frames straight to the table
 * writers and compare whole tables; others call profiler_tick_frame themselves behind a one-hour
 * timer, or let the profiler thread tick every 20 ms. The output and export settings are shared by
 * the whole process, so the fixture stops and disables them after each of its tests.
 */
#include "common/net_monitoring/profiler_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/net_monitoring/crash_child.h"
#include "common/net_monitoring/profiler_frames.h"
#include "common/net_monitoring/profiler_json.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"

namespace {

using profiler_test::closed;
using profiler_test::Frame;

// How long a test waits for the profiler thread's frames.
constexpr auto kFrameDeadline = std::chrono::seconds(20);
constexpr auto kShortPeriod = std::chrono::milliseconds(20);

bool profiler_output_python_accepts(const std::string& path) {
  std::string command = "python3 -m json.tool '" + path + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string spaces(size_t n) { return std::string(n, ' '); }

// Standard output without the lines of the "profiler" logger's own sink.
std::string without_log_lines(const std::string& out) {
  // Each line keeps its newline, so the remainder can be compared exactly; a last line without one
  // runs to the end of the text.
  std::string kept;
  size_t begin = 0;
  while (begin < out.size()) {
    size_t end = out.find('\n', begin);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string line = out.substr(begin, end - begin);
    if (line.find("] [profiler] ") == std::string::npos) kept += line;
    begin = end;
  }
  return kept;
}

// The search resumes one character after each hit, so overlapping matches count too: aa is found
// twice in aaa.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Waits for at least this frame number, as the thread may already have gone past it. Returning
// false after the deadline lets the test fail instead of hanging.
bool wait_for_frame(int frame) {
  auto deadline = std::chrono::steady_clock::now() + kFrameDeadline;
  while (profiler_frame_number() < frame) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A test in a scratch root; stops the output and restores the export's
// settings (off) at the end.
class ProfilerOutputTest : public ::testing::Test {
 protected:
  void TearDown() override {
    profiler_thread_end();
    profiler_stop();
    // The null token disables the export and empties the token; dataset and endpoint keep their
    // last values, which carry over to later tests in the same process.
    profiler_init_otlp(nullptr, nullptr, nullptr);
  }
  OSPath root() const { return OSPath(str(scratch_.path())); }
  std::string log_text() const { return crash_test::read_file(scratch_.file(PROFILER_LOG_FILE_NAME)); }

  ScratchDirectory scratch_;
};

TEST_F(ProfilerOutputTest, InitOtlpKeepsOrReplacesEachSetting) {
  LogCapture log(spdlog::get("profiler"));
  profiler_init_otlp("token-1", "traces-a", "http://one");
  OtlpConfig config = otlp_config();
  EXPECT_TRUE(config.enabled);
  EXPECT_STREQ(config.token, "token-1");
  EXPECT_STREQ(config.dataset, "traces-a");
  EXPECT_STREQ(config.endpoint, "http://one");
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"OTLP trace export enabled (dataset: traces-a)"});

  // Empty or null dataset and endpoint keep theirs; a long token is cut.
  std::string long_token(200, 't');
  profiler_init_otlp(long_token.c_str(), "", nullptr);
  config = otlp_config();
  EXPECT_EQ(std::string(config.token), long_token.substr(0, 127));
  EXPECT_STREQ(config.dataset, "traces-a");
  EXPECT_STREQ(config.endpoint, "http://one");

  // A null token turns the export off.
  profiler_init_otlp(nullptr, "traces-b", "http://two");
  config = otlp_config();
  EXPECT_FALSE(config.enabled);
  EXPECT_STREQ(config.token, "");
  // The call that disables the export still takes over the new dataset.
  EXPECT_STREQ(config.dataset, "traces-b");
}

// Follows the counter with recording on and off: 1 after the first tick, still 1 after two
// inactive ticks, 2 after the next active one. Empty frames are numbered as well, but leave no
// output, log text or trace file.
TEST_F(ProfilerOutputTest, FramesAreNumberedOnlyWhileRecording) {
  // The timer is far away: the test thread (not registered) ticks itself,
  // and the idle profiler thread records nothing, so frames are empty.
  profiler_start(root(), false, std::chrono::hours(1));
  testing::internal::CaptureStdout();
  profiler_tick_frame();
  EXPECT_EQ(profiler_frame_number(), 1);
  Profiler::set_active(false);
  profiler_tick_frame();
  profiler_tick_frame();
  EXPECT_EQ(profiler_frame_number(), 1);
  Profiler::set_active(true);
  profiler_tick_frame();
  EXPECT_EQ(profiler_frame_number(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(exists(scratch_.file(PROFILER_JSON_FILE_NAME)));

  // A second start while started changes nothing.
  profiler_start(OSPath(str("/nonexistent/elsewhere")), true);
  EXPECT_EQ(std::string(profiler_root_dir().data, profiler_root_dir().size), scratch_.path());
  EXPECT_EQ(profiler_frame_number(), 2);
}

// The export is enabled and points at a listening server, yet a summary-only run must send it
// nothing. The scope closes before the tick, so the frame holds one finished call to count.
TEST_F(ProfilerOutputTest, SummaryOnlyWritesNoTraceFileAndExportsNothing) {
  crash_test::CaptureServer server(200);
  ASSERT_TRUE(server.start());
  profiler_start(root(), true, std::chrono::hours(1));
  profiler_init_otlp("token", "traces", server.endpoint().c_str());
  ASSERT_NE(*profiler_thread_begin("main"), nullptr);
  { ProfileScope scope("work"); }
  testing::internal::CaptureStdout();
  profiler_tick_frame();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n=== profiler frame 1 @ "), std::string::npos) << out;
  EXPECT_NE(out.find("  Thread / scope"), std::string::npos) << out;
  EXPECT_NE(out.find("    work "), std::string::npos) << out;
  EXPECT_NE(log_text().find("\n=== frame 1 @ "), std::string::npos);
  EXPECT_EQ(count_of(log_text(), "main  [busy "), 1u);
  EXPECT_FALSE(exists(scratch_.file(PROFILER_JSON_FILE_NAME)));
  EXPECT_TRUE(server.requests().empty());
}

// Every thread gets its own table, so column widths and the presence of the memory columns are
// settled thread by thread.
TEST_F(ProfilerOutputTest, DetailedTablesShowNestingOpenScopesAndMemoryColumnsWhereNeeded) {
  profiler_start(root(), false, std::chrono::hours(1));
  Frame frame;
  auto& quiet = frame.thread("quiet").scopes;
  quiet.push_back(closed("outer", 0, 2000000, 0));
  // closed() made exclusive equal to inclusive. inner takes 1 of outer's 2 ms, so 0.001 s remains.
  // Only the seconds field is changed, and the expected 1.000 ms comes from it.
  quiet.back().self_s = 0.001;
  quiet.push_back(closed("inner", 500000, 1500000, 1));
  quiet.push_back(profiler_test::open("open", 3000000, 4000000, 0));
  auto& unscoped = frame.thread("allocating");
  // Memory use that belongs to no scope: the table gets an [unscoped] row with dashes for the
  // times.
  unscoped.alloc_count = 2;
  unscoped.alloc_bytes = 64;
  auto& mixed = frame.thread("mixed").scopes;
  mixed.push_back(closed("freeing", 0, 1000000, 0));
  // One freeing scope is enough to give this thread's table both memory columns; cells without a
  // count show a dash.
  mixed.back().free_count = 1;
  mixed.back().free_bytes = 8;
  mixed.push_back(profiler_test::marker("__mark", 1000000, 0));

  LogCapture log(spdlog::get("profiler"));
  testing::internal::CaptureStdout();
  profiler_write_details(7, str("2026-01-02 03:04:05"), frame.timelines());
  std::string out = without_log_lines(testing::internal::GetCapturedStdout());
  // Columns as wide as their widest cell (the first counting the row's
  // indentation), one space between cells, the last cell unpadded.
  const std::string quiet_table =
      "    Name" + spaces(4) + " Inclusive Exclusive\n" +
      "    outer" + spaces(3) + " 2.000 ms  1.000 ms\n" +
      "      inner" + spaces(1) + " 1.000 ms  1.000 ms\n" +
      "    open ... 1.000 ms  1.000 ms\n"
      "\n";
  // The first column is 10 wide for [unscoped] and Allocs 8 wide for "2 (64 B)"; the time columns
  // hold only dashes and keep the 9 characters of their titles.
  const std::string allocating_table =
      "    Name" + spaces(6) + " Inclusive Exclusive Allocs" + spaces(2) + " Frees\n" +
      "    [unscoped] -" + spaces(8) + " -" + spaces(8) + " 2 (64 B) -\n"
      "\n";
  const std::string mixed_table =
      "    Name" + spaces(3) + " Inclusive Exclusive Allocs Frees\n" +
      "    freeing 1.000 ms  1.000 ms  -" + spaces(5) + " 1 (8 B)\n" +
      "    __mark" + spaces(1) + " 0.000 ms  0.000 ms  -" + spaces(5) + " -\n"
      "\n";
  // Standard output gets the tables directly and the headings through the logger, whose lines were
  // removed above; the log file holds both in sequence.
  EXPECT_EQ(out, quiet_table + allocating_table + mixed_table);
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"frame 7 @ 2026-01-02 03:04:05:", "  Thread: quiet", "  Thread: allocating",
                                      "  Thread: mixed"}));
  EXPECT_EQ(log_text(), "\n=== frame 7 @ 2026-01-02 03:04:05 ===\n  Thread: quiet\n" + quiet_table +
                            "  Thread: allocating\n" + allocating_table + "  Thread: mixed\n" + mixed_table);
}

TEST_F(ProfilerOutputTest, LongNamesAreCutInTheDetailedTableOnly) {
  profiler_start(root(), false, std::chrono::hours(1));
  static const std::string kLongName(300, 'n');
  Frame frame;
  Profiler::Scope scope = closed("x", 0, 1000000, 0);
  scope.name = str(kLongName);
  frame.thread("main").scopes.push_back(scope);
  frame.thread("main2").scopes.push_back(profiler_test::marker("__only_a_marker", 0, 0));

  testing::internal::CaptureStdout();
  profiler_write_details(1, str("t"), frame.timelines());
  std::string details = testing::internal::GetCapturedStdout();
  // The time follows straight after 255 of the 300 letters, and the next check finds no run of
  // 256.
  EXPECT_NE(details.find("    " + kLongName.substr(0, 255) + " 1.000 ms"), std::string::npos) << details;
  EXPECT_EQ(details.find(kLongName.substr(0, 256)), std::string::npos);

  testing::internal::CaptureStdout();
  profiler_write_summary(1, str("t"), 0.5, frame.timelines());
  std::string summary = testing::internal::GetCapturedStdout();
  EXPECT_NE(summary.find("    " + kLongName + " 1     1.0 ms"), std::string::npos) << summary;
  // The scope's 1 ms out of 0.5 s is 0.2%.
  EXPECT_NE(summary.find("main  [busy 0.2% of 0.50 s, 1 scopes]"), std::string::npos) << summary;
  // A marker is no call of its own.
  EXPECT_NE(summary.find("main2  [busy 0.0% of 0.50 s, 0 scopes]"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("__only_a_marker"), std::string::npos) << summary;
}

// The two step calls add up to 3 + 5 = 8 ms, average 4 and longest 5. That leaves loop 2 of its 10
// ms as exclusive time. The open scope pending counts as one call of 1 ms. By exclusive time the
// order is step, loop, pending. Busy is 11 ms of 500 ms, or 2.2%, over 4 calls.
TEST_F(ProfilerOutputTest, SummaryAggregatesByNameLargestExclusiveFirst) {
  profiler_start(root(), true, std::chrono::hours(1));
  Frame frame;
  auto& main = frame.thread("main").scopes;
  main.push_back(closed("loop", 0, 10000000, 0));
  main.back().self_s = 0.002;
  main.push_back(closed("step", 1000000, 4000000, 1));
  main.push_back(closed("step", 5000000, 10000000, 1));
  main.push_back(profiler_test::open("pending", 10000000, 11000000, 0));
  testing::internal::CaptureStdout();
  profiler_write_summary(3, str("2026-01-02 03:04:05"), 0.5, frame.timelines());
  std::string out = testing::internal::GetCapturedStdout();
  // The thread row is the widest first cell (39 characters).
  const std::string table =
      "  Thread / scope" + spaces(23) + " Calls Inclusive Exclusive Avg" + spaces(6) + " Max\n" +
      "  main  [busy 2.2% of 0.50 s, 4 scopes]" + spaces(1 + 5 + 1 + 9 + 1 + 9 + 1 + 9 + 1) + "\n" +
      "    step" + spaces(31) + " 2" + spaces(4) + " 8.0 ms" + spaces(3) + " 8.0 ms" + spaces(3) +
      " 4.000 ms  5.000 ms\n" +
      "    loop" + spaces(31) + " 1" + spaces(4) + " 10.0 ms" + spaces(2) + " 2.0 ms" + spaces(3) +
      " 10.000 ms 10.000 ms\n" +
      "    pending" + spaces(28) + " 1" + spaces(4) + " 1.0 ms" + spaces(3) + " 1.0 ms" + spaces(3) +
      " 1.000 ms  1.000 ms\n" +
      "\n";
  EXPECT_EQ(out, "\n=== profiler frame 3 @ 2026-01-02 03:04:05 (0.50 s) ===\n" + table);
  EXPECT_EQ(log_text(), "\n=== frame 3 @ 2026-01-02 03:04:05 (0.50 s) ===\n" + table);
}

// Uses the real timer thread, so the checks ask for a minimum frame number or for text that must
// be present, not for exact output. A tick collects its frame while its own scope is still open,
// hence the dots after profiler_timer_tick.
TEST_F(ProfilerOutputTest, TheProfilerThreadTicksUntilStopped) {
  testing::internal::CaptureStdout();
  profiler_start(root(), false, kShortPeriod);
  ASSERT_TRUE(wait_for_frame(2));

  // Recording off: the ticks go on but number nothing.
  Profiler::set_active(false);
  std::this_thread::sleep_for(kShortPeriod * 5);  // a tick in progress ends
  int frozen = profiler_frame_number();
  // Ten more periods leave time for several ticks, and any of them would move the number if
  // inactive ticks still counted.
  std::this_thread::sleep_for(kShortPeriod * 10);
  EXPECT_EQ(profiler_frame_number(), frozen);
  Profiler::set_active(true);
  EXPECT_TRUE(wait_for_frame(frozen + 1));
  // Stopped before the captured text, the log and the trace are read, so that they are no longer
  // growing.
  profiler_stop();
  std::string out = testing::internal::GetCapturedStdout();

  // The tick's own scopes show on the thread "profiler".
  EXPECT_NE(out.find("profiler_timer_tick ..."), std::string::npos);
  EXPECT_NE(log_text().find("\n=== frame 1 @ "), std::string::npos);
  EXPECT_NE(log_text().find("  Thread: profiler\n"), std::string::npos);
  EXPECT_TRUE(profiler_output_python_accepts(scratch_.file(PROFILER_JSON_FILE_NAME)));

  // Stopped: a second stop does nothing, and a new run appends to the log.
  profiler_stop();
  std::string first_run = log_text();
  testing::internal::CaptureStdout();
  profiler_start(root(), true, kShortPeriod);
  EXPECT_TRUE(wait_for_frame(1));
  profiler_stop();
  testing::internal::GetCapturedStdout();
  // Zero means the whole first log is still there, unchanged, at the head of the longer one.
  EXPECT_EQ(log_text().compare(0, first_run.size(), first_run), 0);
  EXPECT_GT(log_text().size(), first_run.size());
}

// A failed start must leave nothing behind: one warning, an empty root, a stop with nothing to do,
// and then a normal start in the same process.
TEST_F(ProfilerOutputTest, ARootThatCannotBeMadeStartsNothing) {
  LogCapture log(spdlog::get("profiler"));
  profiler_start(OSPath(str("/nonexistent/profiler/root")), false, kShortPeriod);
  EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{"failed to create profiler root directory"});
  EXPECT_TRUE(profiler_root_dir().empty());
  profiler_stop();  // nothing to stop

  // The core was stopped again: a later start works.
  std::string nested = scratch_.file("made");
  // The directory does not exist yet, so this start has to create it, and the log file is there
  // before a frame has been written.
  profiler_start(OSPath(str(nested)), false, std::chrono::hours(1));
  EXPECT_TRUE(OSFile::dir_exists(OSPath(str(nested))));
  EXPECT_TRUE(exists(nested + "/" + PROFILER_LOG_FILE_NAME));
}

// TZ is set to UTC so that local time has one right answer on any machine. The input's last 123
// milliseconds are dropped from the text.
TEST(TimestampToString, FormatsLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  AllocatorFixed<128> scratch;
  ConstArray<char> text = timestamp_to_string(&scratch, 1767323045123);  // 2026-01-02 03:04:05.123 UTC
  EXPECT_EQ(std::string(text.data, text.size), "2026-01-02 03:04:05");
  // The terminator lies just past size, so the text can also be used as a C string.
  EXPECT_EQ(text.data[text.size], '\0');
  // An unset TZ is not the same as an empty one, so it is removed again rather than set to an
  // empty string.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone, so later tests in this process do not stay on
  // UTC.
  tzset();
}

}  // namespace

/*
 * Checks the trace-event JSON that profiler_write_json builds up in one file across frames.
 * Hand-built frames go straight to the writer, and the file is compared byte for byte, parsed with
 * nlohmann, or given to Python as a second opinion. Frame 1 creates the document and later frames
 * extend it, so each test writes frame 1 before it appends. A replaceable write function lets the
 * failure tests cut or refuse single writes and then look at what is left on disk.
 */
#include "common/net_monitoring/profiler_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net_monitoring/crash_child.h"
#include "common/net_monitoring/profiler_frames.h"
#include "common/net_monitoring/profiler_output.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"

namespace {

using nlohmann::json;
using profiler_test::closed;
using profiler_test::Frame;

// Times are microseconds counted from the earliest start in frame 1: the scope from 1000000 to
// 3500000 ns gives ts 0.0 and dur 2500.0. The exact text also fixes key order and spacing.
constexpr char kFrameOneText[] =
    R"({"displayTimeUnit":"ms","traceEvents":[)"
    R"({"args":{"name":"VemraFS"},"name":"process_name","ph":"M","pid":1},)"
    R"({"args":{"name":"main"},"name":"thread_name","ph":"M","pid":1,"tid":1},)"
    R"({"cat":"profiler","dur":2500.0,"name":"a","ph":"X","pid":1,"tid":1,"ts":0.0}]})";

// The independent judge of the file: Python's own JSON parser.
bool python_accepts(const std::string& path) {
  std::string command = "python3 -m json.tool '" + path + "' > /dev/null 2>&1";
  // Zero means the parser ran and took the whole file; a missing file or a missing python3 counts
  // as a refusal too.
  return std::system(command.c_str()) == 0;
}

// The output started in a scratch directory, its timer far away: the test
// calls the writer itself.
class ProfilerJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profiler_start(OSPath(str(scratch_.path())), false, std::chrono::hours(1));
    path_ = scratch_.file(PROFILER_JSON_FILE_NAME);
  }
  void TearDown() override {
    // The hook belongs to the writer, not to the fixture, so it is cleared here even when a failed
    // ASSERT ended the test early.
    profiler_json_set_write_for_testing(nullptr);
    profiler_stop();
  }

  // Frame 1 of the example: thread "main", scope "a" from 1 ms to 3.5 ms.
  void write_frame_one() {
    Frame frame;
    frame.thread("main").scopes.push_back(closed("a", 1000000, 3500000, 0));
    profiler_write_json(1, frame.timelines());
  }

  std::string content() const { return crash_test::read_file(path_); }
  json parsed() const { return json::parse(content()); }

  ScratchDirectory scratch_;
  std::string path_;
};

TEST_F(ProfilerJsonTest, FrameOneStartsTheDocument) {
  write_frame_one();
  EXPECT_EQ(content(), kFrameOneText);
  EXPECT_TRUE(python_accepts(path_));

  // A second run's frame 1 starts the file afresh.
  write_frame_one();
  EXPECT_EQ(content(), kFrameOneText);
}

// Frame 2 stays on frame 1's clock: outer starts at 4 ms, the origin is 1 ms, so ts is 3000.0.
// Thread numbers begin again at 1 and follow the order of the new frame's timelines.
TEST_F(ProfilerJsonTest, LaterFramesAppendInsideTheSameArray) {
  write_frame_one();

  // The key drive comes twice, and the later value, d2, is the one expected in the arguments.
  // attach stores only a pointer and a size, so both strings must outlive the write.
  static const std::string kRecord = profiler_test::user_data({{"drive", "d1"}, {"drive", "d2"}, {"path", "/x"}});
  static const std::string kPlain = "0123456789";
  Frame frame;
  auto& worker = frame.thread("worker").scopes;
  worker.push_back(closed("outer", 4000000, 9000000, 0));
  worker.push_back(profiler_test::marker("__mark", 5000000, 1));
  worker.push_back(profiler_test::open("still_running", 6000000, 9000000, 1));
  auto& idle = frame.thread("idle").scopes;
  idle.push_back(profiler_test::open("waiting", 2000000, 9000000, 0));
  auto& async = frame.thread("Async").scopes;
  Profiler::Scope presign = closed("presign", 5000000, 7000000, 0);
  // The flag turns the rest of the value into a name suffix: ASYNC_BIT | 5 makes this scope come
  // out as presign_async_5.
  presign.value = Profiler::ASYNC_BIT | 5;
  presign.alloc_count = 3;
  presign.alloc_bytes = 96;
  async.push_back(presign);
  Profiler::Scope with_record = closed("with_record", 5000000, 6000000, 0);
  profiler_test::attach(&with_record, kRecord);
  async.push_back(with_record);
  Profiler::Scope with_plain = closed("with_plain", 5000000, 6000000, 0);
  // These bytes are no ProfilerUserData record, so they are expected whole, as the text argument
  // user_data.
  profiler_test::attach(&with_plain, kPlain);
  with_plain.free_count = 1;
  with_plain.free_bytes = 64;
  async.push_back(with_plain);
  profiler_write_json(2, frame.timelines());

  ASSERT_TRUE(python_accepts(path_)) << content();
  json events = parsed()["traceEvents"];
  // Frame 1's three, then worker (name, outer, marker), idle (name), Async
  // (name and three scopes).
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[3], json::parse(R"({"args":{"name":"worker"},"name":"thread_name","ph":"M","pid":1,"tid":1})"));
  EXPECT_EQ(events[4], json::parse(R"({"cat":"profiler","dur":5000.0,"name":"outer","ph":"X","pid":1,"tid":1,"ts":3000.0})"));
  // A marker has no duration; the open scope is left out, its thread kept.
  EXPECT_EQ(events[5], json::parse(R"({"cat":"profiler","name":"__mark","ph":"i","pid":1,"tid":1,"ts":4000.0})"));
  EXPECT_EQ(events[6], json::parse(R"({"args":{"name":"idle"},"name":"thread_name","ph":"M","pid":1,"tid":2})"));
  EXPECT_EQ(events[7]["tid"], 3);
  EXPECT_EQ(events[8]["name"], "presign_async_5");
  EXPECT_EQ(events[8]["args"].dump(), R"({"alloc_bytes":96,"alloc_count":3})");
  EXPECT_EQ(events[9]["args"], json::parse(R"({"drive":"d2","path":"/x"})"));
  EXPECT_EQ(events[10]["args"], json::parse(R"({"free_bytes":64,"free_count":1,"user_data":"0123456789"})"));
}

// An append makes two writes, the events and then the closing of the document. Whichever is
// refused or cut in half, the file must end up byte for byte as before, with one warning logged.
TEST_F(ProfilerJsonTest, AFailedAppendLeavesTheFileAsItWas) {
  // Each case fails one write of the append, then the disk recovers.
  static int fail_call;  // the write that fails, counted from 1
  static int calls;
  static bool partial;  // the failing write puts half its bytes down first
  struct Case {
    const char* what;
    int fail_call;
    bool partial;
  };
  const Case cases[] = {
      {"events written in part", 1, true},
      {"events not written", 1, false},
      {"closing written in part", 2, true},
      {"closing not written", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_frame_one();
    const std::string before = content();
    fail_call = c.fail_call;
    partial = c.partial;
    calls = 0;
    profiler_json_set_write_for_testing([](OSFile file, uint64_t start, uint64_t end, const void* bytes) -> int64_t {
      // Only the call whose number matches fails; whatever the writer writes after it reaches the
      // disk normally.
      if (++calls != fail_call) return OSFile::write(file, start, end, bytes);
      if (!partial) return -1;
      return OSFile::write(file, start, start + (end - start) / 2, bytes);
    });
    LogCapture log;
    Frame frame;
    frame.thread("main").scopes.push_back(closed("b", 4000000, 5000000, 0));
    profiler_write_json(2, frame.timelines());
    EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{"failed to write profiler JSON output file"});
    EXPECT_TRUE(python_accepts(path_)) << content();
    EXPECT_EQ(content(), before);

    // The next frame appends as if nothing had happened.
    profiler_json_set_write_for_testing(nullptr);
    profiler_write_json(3, frame.timelines());
    ASSERT_TRUE(python_accepts(path_)) << content();
    // Frame 1's three events plus the thread name and the scope of frame 3; leftovers of the
    // failed frame 2 would raise the count.
    EXPECT_EQ(parsed()["traceEvents"].size(), 5u);
  }
}

TEST_F(ProfilerJsonTest, FailuresAreLoggedAndNeverLeaveABrokenFile) {
  Frame frame;
  frame.thread("main").scopes.push_back(closed("b", 4000000, 5000000, 0));
  {
    // Frame 1 cut short: no file is left for later frames to append to.
    profiler_json_set_write_for_testing(
        [](OSFile file, uint64_t start, uint64_t end, const void* bytes) -> int64_t {
          return OSFile::write(file, start, start + (end - start) / 2, bytes);
        });
    LogCapture log;
    write_frame_one();
    profiler_json_set_write_for_testing(nullptr);
    // The hook is gone by now, yet this append fails at opening: frame 1 left no file, and an
    // append does not create one.
    profiler_write_json(2, frame.timelines());
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{"failed to write profiler JSON output file",
                                        "failed to open profiler JSON output file"}));
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
  }
  {
    // A file too short to hold the closing "]}" is left alone.
    write_frame_one();
    std::FILE* cut = std::fopen(path_.c_str(), "w");
    std::fputs("}", cut);
    std::fclose(cut);
    LogCapture log;
    profiler_write_json(2, frame.timelines());
    EXPECT_EQ(log.messages(spdlog::level::warn),
              std::vector<std::string>{"failed to read profiler JSON output file size"});
    EXPECT_EQ(content(), "}");
  }
  {
    // A frame without timelines adds nothing.
    write_frame_one();
    // The temporary Frame lives until the whole call ends, so its timelines stay valid while they
    // are written.
    profiler_write_json(2, Frame().timelines());
    EXPECT_EQ(content(), kFrameOneText);
  }
}

// Invalid bytes arrive by three routes: a scope name ending in a lone lead byte, a thread name
// ending in a lone continuation byte, and attached data. The test asks only that the result
// parses, not what replaces those bytes.
TEST_F(ProfilerJsonTest, TextsThatAreNotUtf8KeepTheDocumentValid) {
  write_frame_one();
  // The explicit length keeps the zero byte and the z behind it; without it the string would end
  // at the zero.
  static const std::string kBytes("\xff\xfe\x00z", 4);
  Frame frame;
  Profiler::Scope scope = closed("bad\xc3", 4000000, 5000000, 0);
  profiler_test::attach(&scope, kBytes);
  frame.thread("thread\x80").scopes.push_back(scope);
  profiler_write_json(2, frame.timelines());
  EXPECT_TRUE(python_accepts(path_)) << content();
}

}  // namespace

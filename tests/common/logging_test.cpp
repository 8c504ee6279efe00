#include "common/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "common/private_log_text.h"
#include "support/scratch_directory.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Each test changes process-wide logging state: the registered loggers'
// levels and sinks, INITIAL_LEVEL and SPDLOG_LEVEL. The fixture puts all of
// it back, so the other tests in the process keep the loggers they had.
class LoggingTest : public ::testing::Test {
 protected:
  struct Saved {
    spdlog::level::level_enum level;
    std::vector<spdlog::sink_ptr> sinks;
    std::vector<spdlog::level::level_enum> sink_levels;
  };

  void SetUp() override {
    saved_initial_level_ = INITIAL_LEVEL;
    const char* env = getenv("SPDLOG_LEVEL");
    had_env_ = env != nullptr;
    if (had_env_) saved_env_ = env;
    unsetenv("SPDLOG_LEVEL");
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
      Saved saved{logger->level(), logger->sinks(), {}};
      for (auto& sink : saved.sinks) saved.sink_levels.push_back(sink->level());
      saved_[logger] = saved;
    });
  }

  void TearDown() override {
    std::vector<std::shared_ptr<spdlog::logger>> added;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
      if (!saved_.count(logger)) added.push_back(logger);
    });
    for (auto& logger : added) spdlog::drop(logger->name());
    for (auto& [logger, saved] : saved_) {
      logger->set_level(saved.level);
      logger->sinks() = saved.sinks;
      for (size_t i = 0; i < saved.sinks.size(); ++i) saved.sinks[i]->set_level(saved.sink_levels[i]);
    }
    INITIAL_LEVEL = saved_initial_level_;
    if (had_env_) {
      setenv("SPDLOG_LEVEL", saved_env_.c_str(), 1);
    } else {
      unsetenv("SPDLOG_LEVEL");
    }
  }

  static bool is_late_sinks(const spdlog::sink_ptr& sink) {
    return std::dynamic_pointer_cast<LateSinks>(sink) != nullptr;
  }

  // Every sink of every registered logger at level (LateSinks stay at
  // trace), and every logger at trace.
  static void expect_all_sinks_at(spdlog::level::level_enum level) {
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) {
      EXPECT_EQ(logger->level(), spdlog::level::trace) << logger->name();
      for (auto& sink : logger->sinks()) {
        EXPECT_EQ(sink->level(), is_late_sinks(sink) ? spdlog::level::trace : level) << logger->name();
      }
    });
  }

  spdlog::level::level_enum saved_initial_level_;
  bool had_env_ = false;
  std::string saved_env_;
  std::map<std::shared_ptr<spdlog::logger>, Saved> saved_;
};

TEST_F(LoggingTest, ModuleLoggersFilterInTheirSink) {
  auto logger = create_logger("logging_test_module");
  EXPECT_EQ(create_logger("logging_test_module"), logger);  // one per name
  EXPECT_EQ(spdlog::get("logging_test_module"), logger);
  EXPECT_EQ(logger->level(), spdlog::level::trace);
  ASSERT_EQ(logger->sinks().size(), 2u);
  EXPECT_EQ(logger->sinks()[0]->level(), spdlog::level::info);
  EXPECT_TRUE(logger->sinks()[0]->should_log(spdlog::level::info));
  EXPECT_FALSE(logger->sinks()[0]->should_log(spdlog::level::debug));
  ASSERT_EQ(late_sinks(*logger), logger->sinks()[1]);
  EXPECT_TRUE(late_sinks(*logger)->sinks().empty());

  // Loggers made after SPDLOG_LEVEL was read start at its level.
  INITIAL_LEVEL = spdlog::level::warn;
  auto later = create_logger("logging_test_later");
  EXPECT_EQ(later->sinks()[0]->level(), spdlog::level::warn);
}

TEST_F(LoggingTest, EnvironmentLevelNamesAsTheLibrarySpellsThem) {
  create_logger("logging_test_module");
  struct Case {
    std::string value;
    bool applies;
    spdlog::level::level_enum level;
  } cases[] = {
      {"debug", true, spdlog::level::debug},
      {"trace", true, spdlog::level::trace},
      {"warning", true, spdlog::level::warn},
      {"warn", true, spdlog::level::warn},
      {"err", true, spdlog::level::err},
      {"critical", true, spdlog::level::critical},
      {"off", true, spdlog::level::off},
      {"OFF", true, spdlog::level::off},
      {"Off", true, spdlog::level::off},
      {"DEBUG", false, {}},
      {"db=debug", false, {}},
      {"debug ", false, {}},
      {"", false, {}},
      {std::string(600, 'x'), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SPDLOG_LEVEL=" + c.value.substr(0, 20));
    // Start each case from info everywhere.
    INITIAL_LEVEL = spdlog::level::info;
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
      for (auto& sink : logger->sinks()) {
        if (!is_late_sinks(sink)) sink->set_level(spdlog::level::info);
      }
    });
    setenv("SPDLOG_LEVEL", c.value.c_str(), 1);
    load_env_levels();
    spdlog::level::level_enum expected = c.applies ? c.level : spdlog::level::info;
    EXPECT_EQ(INITIAL_LEVEL, expected);
    expect_all_sinks_at(expected);
  }

  unsetenv("SPDLOG_LEVEL");
  INITIAL_LEVEL = spdlog::level::info;
  load_env_levels();
  EXPECT_EQ(INITIAL_LEVEL, spdlog::level::info);
}

TEST_F(LoggingTest, DebugLevelPassesDebugRecordsAndSaysSo) {
  auto logger = create_logger("logging_test_module");
  std::ostringstream module_out, default_out;
  auto module_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(module_out);
  auto default_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(default_out);
  module_sink->set_level(spdlog::level::info);
  logger->sinks().push_back(module_sink);
  spdlog::default_logger()->sinks().push_back(default_sink);

  logger->debug("drive-7 hidden");
  setenv("SPDLOG_LEVEL", "debug", 1);
  load_env_levels();
  expect_all_sinks_at(spdlog::level::debug);
  logger->debug("drive-7 shown");
  spdlog::default_logger()->flush();

  EXPECT_EQ(module_out.str().find("hidden"), std::string::npos);
  EXPECT_NE(module_out.str().find("drive-7 shown"), std::string::npos);
  EXPECT_NE(default_out.str().find("set default log level to debug"), std::string::npos) << default_out.str();
}

TEST_F(LoggingTest, InitLoggingGivesTheDefaultLoggerOneTerminalSink) {
  setenv("SPDLOG_LEVEL", "warn", 1);
  init_logging();
  auto logger = spdlog::default_logger();
  ASSERT_EQ(logger->sinks().size(), 2u);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(logger->sinks()[0]), nullptr);
  EXPECT_EQ(late_sinks(*logger), logger->sinks()[1]);
  expect_all_sinks_at(spdlog::level::warn);
}

// The command line moves its terminal to standard error and keeps it to
// warnings and errors; the file below it still gets what SPDLOG_LEVEL asks
// for. Other programs keep standard output.
TEST_F(LoggingTest, TerminalOnStandardErrorHoldsItsFloorAgainstTheEnvironment) {
  auto logger = create_logger("logging_test_floor");
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(logger->sinks()[0]), nullptr);
  std::ostringstream file_out;
  auto file_like = std::make_shared<spdlog::sinks::ostream_sink_mt>(file_out);
  logger->sinks().push_back(file_like);
  move_terminal_to_stderr(spdlog::level::warn);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stderr_color_sink_mt>(logger->sinks()[0]), nullptr);
  setenv("SPDLOG_LEVEL", "debug", 1);
  load_env_levels();
  EXPECT_EQ(logger->sinks()[0]->level(), spdlog::level::warn);
  EXPECT_EQ(file_like->level(), spdlog::level::debug);
  auto later = create_logger("logging_test_floor_new");
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stderr_color_sink_mt>(later->sinks()[0]), nullptr);
  EXPECT_EQ(later->sinks()[0]->level(), spdlog::level::warn);
  setenv("SPDLOG_LEVEL", "error", 1);
  load_env_levels();
  EXPECT_EQ(logger->sinks()[0]->level(), spdlog::level::err);
  TERMINAL_ON_STDERR = false;
  TERMINAL_FLOOR = spdlog::level::trace;
}

// Log shipping adds its sink to loggers that other threads are using; the
// sink then gets every later record, below the terminal's level too, and
// keeps its own level when SPDLOG_LEVEL is applied.
TEST_F(LoggingTest, SinkAddedWhileOtherThreadsLog) {
  auto logger = create_logger("logging_test_module");
  logger->sinks()[0]->set_level(spdlog::level::off);  // keep the terminal quiet
  std::ostringstream late_out;
  auto late = std::make_shared<spdlog::sinks::ostream_sink_mt>(late_out);
  late->set_pattern("%v");
  late->set_level(spdlog::level::debug);

  std::atomic<bool> added{false};
  std::atomic<int> logged_after{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        bool was_added = added.load();
        logger->debug("record");
        if (was_added) ++logged_after;
        if (i % 64 == 0) logger->flush();
      }
    });
  }
  add_sink_to_logger(*logger, late);
  added = true;
  for (std::thread& thread : threads) thread.join();
  setenv("SPDLOG_LEVEL", "error", 1);
  load_env_levels();
  EXPECT_EQ(late->level(), spdlog::level::debug);
  logger->debug("after the level change");

  std::string text = late_out.str();
  int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_GE(lines, logged_after.load() + 1);
  EXPECT_NE(text.find("after the level change"), std::string::npos);
  EXPECT_EQ(logger->sinks().size(), 2u);  // the logger's own list never changed
  late_sinks(*logger)->remove_sink(late);
}

// A sink that keeps, for each record, the text its own formatter writes
// and the text log shipping would take (shipped_text).
class ShippedTextSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> local;
  std::vector<std::string> shipped;

 protected:
  void sink_it_(const spdlog::details::log_msg& record) override {
    local.emplace_back(record.payload.data(), record.payload.size());
    spdlog::string_view_t text = shipped_text(record);
    shipped.emplace_back(text.data(), text.size());
  }
  void flush_() override {}
};

TEST(PrivateText, SplitKeepsTheTextLocallyAndReplacesItWhenShipped) {
  const std::string B(1, PRIVATE_TEXT_BEGIN);
  const std::string E(1, PRIVATE_TEXT_END);
  struct Case {
    std::string line;
    std::string local;
    std::string shipped;
  } cases[] = {
      {"drive-3 mounted", "drive-3 mounted", "drive-3 mounted"},
      {"opened " + B + "/Volumes/Work/plan.txt" + E, "opened /Volumes/Work/plan.txt", "opened <private>"},
      {B + "a" + E + " -> " + B + "b" + E + " done", "a -> b done", "<private> -> <private> done"},
      {B + E, "", "<private>"},
      // A frame left open hides the rest; a stray end is dropped.
      {"cut " + B + "secret tail", "cut secret tail", "cut <private>"},
      {"stray" + E + " end", "stray end", "stray end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    std::string local, shipped;
    split_private_text(c.line, &local, &shipped);
    EXPECT_EQ(local, c.local);
    EXPECT_EQ(shipped, c.shipped);
  }
}

// Every sink of a module logger, the late ones too, writes the names; only
// the text log shipping takes has them replaced. Frame bytes inside a name
// cannot end its frame early.
TEST_F(LoggingTest, ModuleLoggersKeepPrivateTextOnTheMachine) {
  // A per-connection logger is a clone of its module's: it must be one too.
  for (std::shared_ptr<spdlog::logger> logger : {create_logger("logging_test_private"), spdlog::default_logger(),
                                                 create_logger("logging_test_base")->clone("logging_test_base:1")}) {
    SCOPED_TRACE(logger->name());
    ASSERT_NE(std::dynamic_pointer_cast<ModuleLogger>(logger), nullptr);
    logger->sinks()[0]->set_level(spdlog::level::off);  // keep the terminal quiet
    std::ostringstream local_out;
    auto local = std::make_shared<spdlog::sinks::ostream_sink_mt>(local_out);
    local->set_pattern("%v");
    logger->sinks().push_back(local);
    auto shipping = std::make_shared<ShippedTextSink>();
    add_sink_to_logger(*logger, shipping);

    std::string tricky = std::string("a") + PRIVATE_TEXT_END + "b";
    logger->warn("rename {} -> {} refused", private_text("Reports/Q3.xlsx"), private_text(tricky));
    logger->info("drive-3 mounted");

    EXPECT_EQ(local_out.str(), "rename Reports/Q3.xlsx -> ab refused\ndrive-3 mounted\n");
    EXPECT_EQ(shipping->local, (std::vector<std::string>{"rename Reports/Q3.xlsx -> ab refused", "drive-3 mounted"}));
    EXPECT_EQ(shipping->shipped, (std::vector<std::string>{"rename <private> -> <private> refused", "drive-3 mounted"}));
    // The fixture puts the logger's own list back; a late sink goes here.
    if (auto late = late_sinks(*logger)) late->remove_sink(shipping);
  }
  // Outside a logger's hand-over a record's text is its own.
  spdlog::details::log_msg record("drive", spdlog::level::info, "drive-3 mounted");
  EXPECT_EQ(std::string(shipped_text(record).data(), shipped_text(record).size()), "drive-3 mounted");
}

TEST_F(LoggingTest, FileRotatesAtTheSizeLimitKeepingOneBackup) {
  ScratchDirectory dir;
  auto logger = create_logger("logging_test_module");
  mode_t old_umask = umask(0);
  constexpr uint64_t kLimit = 4096;
  auto sink = create_rotating_file_logger(OSPath(str(dir.path())), kLimit);
  umask(old_umask);
  ASSERT_NE(sink, nullptr);

  // The one sink went to every registered logger, the default one included.
  spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& each) {
    EXPECT_EQ(std::count(each->sinks().begin(), each->sinks().end(), sink), 1) << each->name();
  });
  EXPECT_EQ(sink->level(), spdlog::level::info);

  // Keep the terminal quiet while filling the file.
  for (auto& each : logger->sinks()) {
    if (each != sink) each->set_level(spdlog::level::off);
  }
  for (int i = 0; i < 200; ++i) logger->info("entity-{} line {:040}", i % 7, i);
  logger->debug("below the file's level");
  logger->flush();

  std::string current = dir.file("vemrafs.log"), backup = dir.file("vemrafs.1.log");
  struct stat st;
  ASSERT_EQ(::stat(current.c_str(), &st), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_size), kLimit);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_size), kLimit);
  EXPECT_GT(static_cast<uint64_t>(st.st_size), kLimit / 2);
  EXPECT_NE(::stat(dir.file("vemrafs.2.log").c_str(), &st), 0);  // one backup only

  std::string text = read_text(current);
  EXPECT_NE(text.find("line 0000000000000000000000000000000000000199"), std::string::npos);
  EXPECT_NE(text.find("[logging_test_module] [info] entity-3"), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(text.find("below the file's level"), std::string::npos);
  EXPECT_EQ(read_text(backup).find("line 0000000000000000000000000000000000000000"), std::string::npos);
}

TEST_F(LoggingTest, UnwritableDirectoryGivesNoSink) {
  ScratchDirectory dir;
  std::ofstream(dir.file("plain")) << "not a directory";
  auto sink = create_rotating_file_logger(OSPath(str(dir.file("plain/logs"))));
  EXPECT_EQ(sink, nullptr);
}

}  // namespace

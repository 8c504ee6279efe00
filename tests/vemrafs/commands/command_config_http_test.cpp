// config:http run as the daemon runs it: the fields it sets (in memory,
// widened with their sign), the warnings of the start-up-only fields, the
// clamp of the pools' upload windows, the refused chunk-size pair, and the
// listing.
#include "vemrafs/commands/command_config_http.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "vemrafs/commands/command_runner.h"

namespace {

constexpr int32_t kDaemonConnection = 1;

// A final newline adds no empty entry, but blank lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The command writes to the global g_http_config, so the fields changed by these tests are saved
// and put back. A test that sets another field has to add it to both the saved members and
// TearDown, or the change leaks into later tests.
class CommandHttpConfigTest : public testing::Test {
 protected:
  // The pools reached through Stats::get have to exist before a test or --max-uploads touches
  // their upload windows.
  void SetUp() override { Stats::init(); }
  void TearDown() override {
    Stats::destroy();
    g_http_config.max_connections = saved_connections_;
    g_http_config.max_concurrent_uploads = saved_uploads_;
    g_http_config.seq_tolerance = saved_seq_tolerance_;
    g_http_config.warmup_chunk_small = saved_warmup_small_;
    g_http_config.ewma_alpha = saved_alpha_;
    g_http_config.min_chunk_size = saved_min_chunk_;
    g_http_config.max_chunk_size = saved_max_chunk_;
  }

  CommandRun run(const std::vector<std::string>& args) { return runner_.run(args, kDaemonConnection); }

  // config:http works on memory only, so the runner gets no database.
  CommandRunner runner_{nullptr};
  // These initializers run when the fixture is constructed, before SetUp and the test body, so
  // they hold the values from before the test.
  int32_t saved_connections_ = g_http_config.max_connections;
  int32_t saved_uploads_ = g_http_config.max_concurrent_uploads;
  int64_t saved_seq_tolerance_ = g_http_config.seq_tolerance;
  int64_t saved_warmup_small_ = g_http_config.warmup_chunk_small;
  double saved_alpha_ = g_http_config.ewma_alpha;
  int64_t saved_min_chunk_ = g_http_config.min_chunk_size;
  int64_t saved_max_chunk_ = g_http_config.max_chunk_size;
};

TEST_F(CommandHttpConfigTest, ListingHasTenSectionsAndEveryField) {
  CommandRun config = run({"config:http"});
  ASSERT_TRUE(config.prepared) << config.error;
  EXPECT_EQ(config.bits, ICommand::NEEDS_INSTANCE);
  EXPECT_EQ(config.exit_code, 0);
  std::vector<std::string> lines = lines_of(config.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "HttpConfig (current):");

  std::vector<std::string> sections;
  int fields = 0;
  for (const std::string& line : lines) {
    // The four-space check must come first, because a field line also starts with two spaces and
    // would otherwise be counted as a section.
    if (line.rfind("    ", 0) == 0) {
      ++fields;
    } else if (line.rfind("  ", 0) == 0) {
      sections.push_back(line);
    }
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"  Connection pool:", "  Curl per-request:", "  Retry policy:",
                                                "  Disk I/O:", "  Chunk policy (bytes):", "  Prefetcher:",
                                                "  Adaptive chunk sizing (bytes):", "  EWMA / AIMD:",
                                                "  Mount read timeouts (ms):", "  Per-direction tuning (ms):"}));
  // Ties the listing to the field table: a field that is counted but not printed fails here.
  EXPECT_EQ(fields, CommandHttpConfig::FIELD_COUNT);

  // Names are padded to 30 columns before " = ". The last name has 31 characters and pushes its
  // equals sign one column to the right instead of being cut. The values are the defaults, so
  // changing one of these defaults means changing its row.
  const std::string expected_rows[] = {
      "    max_connections                = 81  (setup-only)\n",
      "    file_stream_threads            = 4  (setup-only)\n",
      "    ewma_alpha                     = 0.25\n",
      "    rate_limit_backoff_max_ms      = 64000\n",
      "    prefetch_trigger_distance_bytes = 8388608\n",
  };
  for (const std::string& row : expected_rows) {
    EXPECT_NE(config.output.find(row), std::string::npos) << row << config.output;
  }
}

TEST_F(CommandHttpConfigTest, SetupOnlyFieldWarnsFirstAndIsListedWithItsNewValue) {
  CommandRun config = run({"config:http", "--max-connections", "10"});
  std::vector<std::string> lines = lines_of(config.output);
  // Fatal, because the next two checks index the first two lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning: --max-connections requires vemrafs restart to take effect on the curl multi handle");
  EXPECT_EQ(lines[1], "HttpConfig (current):");
  EXPECT_NE(config.output.find("    max_connections                = 10  (setup-only)\n"), std::string::npos);
  EXPECT_EQ(g_http_config.max_connections, 10);
}

TEST_F(CommandHttpConfigTest, MaxUploadsLowersEveryPoolsUploadWindow) {
  // Starts both windows well above the new limit of 2, so the check below can pass only if the
  // command lowered them.
  for (uint64_t key : {Stats::DOWNLOADS_KEY, Stats::UPLOADS_KEY}) Stats::get(key)->eff_ul = 12;
  CommandRun config = run({"config:http", "--max-uploads", "2"});
  EXPECT_EQ(config.exit_code, 0);
  EXPECT_EQ(g_http_config.max_concurrent_uploads, 2);
  for (uint64_t key : {Stats::DOWNLOADS_KEY, Stats::UPLOADS_KEY}) EXPECT_LE(Stats::get(key)->eff_ul.load(), 2);
}

TEST_F(CommandHttpConfigTest, ValuesAreStoredWidenedWithTheirSign) {
  // Were a 32-bit -1 widened without its sign, the 64-bit field would hold 4294967295. The values
  // also show that an argument with a leading dash is accepted after an option.
  CommandRun config = run({"config:http", "--seq-tolerance", "-5", "--warmup-chunk-small", "-1", "--ewma-alpha",
                           "0.5"});
  EXPECT_EQ(config.exit_code, 0);
  EXPECT_EQ(g_http_config.seq_tolerance, -5);
  EXPECT_EQ(g_http_config.warmup_chunk_small, -1);
  // 0.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(g_http_config.ewma_alpha, 0.5);
  EXPECT_NE(config.output.find("    seq_tolerance                  = -5\n"), std::string::npos);
  EXPECT_NE(config.output.find("    ewma_alpha                     = 0.5\n"), std::string::npos);
}

TEST_F(CommandHttpConfigTest, MinimumChunkSizeAboveTheMaximumChangesNothing) {
  // Fixed bounds make the refusals below independent of the defaults.
  g_http_config.min_chunk_size = 4194304;
  g_http_config.max_chunk_size = 8388608;
  // The pair is checked as it would be after the whole line: a new minimum of 16777216 against the
  // current maximum of 8388608, a new maximum of 1048576 against the current minimum of 4194304,
  // then two new values against each other.
  const std::vector<std::vector<std::string>> refused = {
      {"config:http", "--min-chunk-size", "16777216", "--max-connections", "7"},
      {"config:http", "--max-chunk-size-bytes", "1048576"},
      {"config:http", "--min-chunk-size", "9000000", "--max-chunk-size-bytes", "8000000"},
  };
  for (const auto& line : refused) {
    CommandRun config = run(line);
    EXPECT_EQ(config.exit_code, 1);
    EXPECT_EQ(config.output, "min_chunk_size must not exceed max_chunk_size\n\n");
    EXPECT_EQ(g_http_config.min_chunk_size, 4194304);
    EXPECT_EQ(g_http_config.max_chunk_size, 8388608);
    // The first line also asked for 7 connections; a refused line must not apply its other fields
    // either.
    EXPECT_EQ(g_http_config.max_connections, saved_connections_);
  }
  // Equal sizes are allowed; only a minimum above the maximum is refused.
  CommandRun equal = run({"config:http", "--min-chunk-size", "8388608"});
  EXPECT_EQ(equal.exit_code, 0);
  EXPECT_EQ(g_http_config.min_chunk_size, 8388608);
}

}  // namespace

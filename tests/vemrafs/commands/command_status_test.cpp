// The status commands run as the daemon runs them (a call from an IPC
// connection), against the process-wide state they read: the mounts
// manager with a recording driver, global::transfers and the HTTP
// statistics. The records they answer with are validated and printed by
// the same objects' post_execute, as the command line does.
#include "vemrafs/commands/command_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "common/types/basic_network_state.h"
#include "common/types/http_stats_state.h"
#include "common/types/mount_state.h"
#include "common/types/network_state.h"
#include "support/recording_mount_driver.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mount.h"

namespace {

constexpr int32_t kCommandStatusDaemonConnection = 1;
constexpr uint64_t MiB = 1024 * 1024;

// Reads the answer in place, without a copy or a check, so the pointer holds only while the run's
// message does. Call record_is_valid first; a message of the wrong size would otherwise be read as
// a T.
template <typename T>
const T* record_of(const CommandRun& run) {
  return reinterpret_cast<const T*>(run.result.message.data);
}
// The check gets the received byte count along with the pointer, so a record is judged by what
// arrived and not by sizeof(T).
template <typename T>
bool record_is_valid(const CommandRun& run) {
  return T::is_valid(record_of<T>(run), {run.result.message.size,
                                         reinterpret_cast<const unsigned char*>(run.result.message.data)});
}

class CommandStatusTest : public testing::Test {
 protected:
  // The state used here outlives a test object. Mounts, transfers or HTTP pools left behind would
  // change the next test's answers, for example the "0 pools" that the HTTP test expects before it
  // calls Stats::init.
  void TearDown() override {
    remove_recording_mount_driver();
    global::transfers.clear();
    Stats::destroy();
  }

  CommandRun run(const std::vector<std::string>& args) { return runner_.run(args, kCommandStatusDaemonConnection); }

  // Stores one SYNCED transfer of a file named "f" and returns its id. The chunk list holds one
  // state per chunk, and size is the whole file in bytes. The allocator ends with this function,
  // so what tests later read has to come from global::transfers and not from the state built here.
  BlobId add_transfer(uint32_t drive, uint64_t size, std::vector<ChunkState> chunks) {
    Allocator allocator;
    // Numbering by the current count gives 1, 2 and so on, which stays unique as long as a test
    // removes no transfer between two calls.
    BlobId id = BlobId::create(global::machine_id, global::transfers.size() + 1);
    global::transfers.store(BlobTransferState::build(&allocator, id, drive, BlobTransferState::SYNCED, true,
                                                         false, {chunks.size(), chunks.data()}, {1, "f"}, nullptr,
                                                         size));
    return id;
  }

  // Built without a database: the status commands run here answer from process-wide state.
  CommandRunner runner_{nullptr};
};

TEST_F(CommandStatusTest, MountWithoutMountsAnswersOnePlaceholder) {
  struct Case {
    bool driver;
    const char* printed;
  };
  // The order of the cases matters. The driver installed for the second one stays until TearDown,
  // so the case without a driver has to come first. With no mounts, both still answer a record
  // with one state, and the two differ only in the printed status.
  const Case cases[] = {
      {false, "status: 6??\ndrive_number: 0\nroot_ino: 0\nabs_path: (none)\n"},
      {true, "status: UNMOUNTED\ndrive_number: 0\nroot_ino: 0\nabs_path: (none)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    if (c.driver) {
      install_recording_mount_driver();
      MountsManager::setup(MountsManager::FUSE);
    }
    CommandRun status = run({"status:mount"});
    ASSERT_TRUE(status.prepared) << status.error;
    EXPECT_EQ(status.bits, ICommand::NEEDS_INSTANCE);
    // The reads below treat the message as a record, so a text answer has to end the test here.
    ASSERT_TRUE(status.result.binary);
    // The 12-byte head, one 4-byte pointer slot, the 56-byte state.
    EXPECT_EQ(status.result.message.size, 72u);
    ASSERT_TRUE(record_is_valid<MountStates>(status));
    EXPECT_EQ(record_of<MountStates>(status)->states.size, 1u);
    EXPECT_EQ(status.output, c.printed);
    EXPECT_EQ(status.exit_code, 0);
  }
}

TEST_F(CommandStatusTest, MountListsEveryMountInDriveOrder) {
  install_recording_mount_driver();
  // Mounted in the order 3, 1, so the expected 1, 3 can't come from the order of mounting.
  for (uint32_t drive : {3u, 1u}) {
    Mount* mount = mount_with_recording_driver(drive);
    ASSERT_NE(mount, nullptr);
    mount->root_ino = 0x100000000 + drive;  // printed as its low 32 bits
    mount->mount_path = "/media/drive" + std::to_string(drive);
  }
  CommandRun status = run({"status:mount"});
  ASSERT_TRUE(record_is_valid<MountStates>(status));
  EXPECT_EQ(status.output,
            "status: MOUNTED\ndrive_number: 1\nroot_ino: 1\nabs_path: /media/drive1\n"
            "status: MOUNTED\ndrive_number: 3\nroot_ino: 3\nabs_path: /media/drive3\n");
}

// Each line names two views. The refusal comes from running the command, not from preparing it, so
// prepared is true and the message is in the result. There are no transfers here, yet the lines
// with --blob get this text and not "Transfer not found".
TEST_F(CommandStatusTest, NetworkRefusesMoreThanOneView) {
  const std::vector<std::vector<std::string>> lines = {
      {"status:network", "--basic", "--detailed"},
      {"status:network", "--basic", "--blob", "main-0-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"status:network", "--detailed", "--blob", "all"},
  };
  for (const auto& line : lines) {
    CommandRun status = run(line);
    ASSERT_TRUE(status.prepared) << status.error;
    EXPECT_EQ(status.result.code, 1);
    EXPECT_EQ(status.output, "Choose to use either --basic or --blob <blob_id> or --detailed\n\n");
    EXPECT_EQ(status.exit_code, 1);
  }
}

TEST_F(CommandStatusTest, NetworkViewsOfTheTransfers) {
  CommandRun none = run({"status:network", "--detailed"});
  EXPECT_EQ(none.output, "Total bytes left in transfer: 0\n");
  EXPECT_EQ(none.exit_code, 0);

  using C = ChunkState;
  // The two unfinished chunks count as left and the finished one does not. Of 20 MiB, 16 MiB
  // remain, which fits chunks of 8, 8 and 4 MiB with the last one uploaded. The second transfer
  // adds its whole 1 MiB, so the detailed view totals 17 MiB.
  BlobId first = add_transfer(7, 20 * MiB, {C::UPLOADING, C::DIRTY, C::UPLOAD_DONE});
  add_transfer(3, 1 * MiB, {C::DIRTY});

  CommandRun detailed = run({"status:network", "--detailed"});
  EXPECT_EQ(detailed.output, "Total bytes left in transfer: " + std::to_string(17 * MiB) + "\n");

  CommandRun basic = run({"status:network", "--basic"});
  ASSERT_TRUE(record_is_valid<BasicNetworkState>(basic));
  const BasicNetworkState* summary = record_of<BasicNetworkState>(basic);
  ASSERT_EQ(summary->transfers.size, 2u);
  // The basic record has drive 3 first although drive 7's transfer was stored first; the full
  // record below has them the other way round. Code that reads both must not match entries by
  // index.
  EXPECT_EQ(summary->transfers[0].get()->drive_number, 3u);
  EXPECT_EQ(summary->transfers[1].get()->bytes_left, 16 * MiB);
  // The basic view prints just the size of its record, so its content has to be checked through
  // the record itself.
  EXPECT_EQ(basic.output, "bytes: " + std::to_string(basic.result.message.size) + "\n");

  CommandRun full = run({"status:network"});
  ASSERT_TRUE(record_is_valid<NetworkState>(full));
  EXPECT_EQ(record_of<NetworkState>(full)->transfers.size, 2u);
  // Read out in words, in the record's order.
  EXPECT_EQ(full.output,
            "drive connections: 0\n"
            "transfers: 2\n"
            "  drive 7 SYNCED: 16777216 of 20971520 bytes to upload, /f\n"
            "  drive 3 SYNCED: 1048576 of 1048576 bytes to upload, /f\n"
            "downloads: 0\n");

  Allocator allocator;
  std::string text(to_string_view(BlobId::to_string(&allocator, first, false)));
  CommandRun one = run({"status:network", "--blob", text});
  const BlobTransferState* kept = global::transfers.at(first).get();
  // A state carries its own length in its size field, which is what lets the answer be compared
  // byte for byte with the stored one.
  ASSERT_EQ(one.result.message.size, kept->size);
  EXPECT_EQ(std::memcmp(one.result.message.data, kept, kept->size), 0) << "an unchanged copy";

  // The stored transfers have the numbers 1 and 2, so an id made with 99 is well formed but
  // matches neither.
  std::string other(to_string_view(BlobId::to_string(&allocator, BlobId::create(global::machine_id, 99), false)));
  CommandRun missing = run({"status:network", "--blob", other});
  EXPECT_EQ(missing.output, "Transfer not found\n\n");
  EXPECT_EQ(missing.exit_code, 1);
}

TEST_F(CommandStatusTest, HttpListsEveryPoolAndTheTuningInForce) {
  // Run before Stats::init, when there are no pools yet. This is still a successful answer with a
  // header line, and its capture time varies, hence the pattern.
  CommandRun empty = run({"status:http"});
  EXPECT_TRUE(std::regex_match(empty.output, std::regex("HttpStatsState: 0 pools, captured_time_ns=[0-9]+\n")))
      << empty.output;

  Stats::init();
  HostContext* downloads = Stats::get(Stats::DOWNLOADS_KEY);
  ASSERT_NE(downloads, nullptr);
  // The values are picked to show the printer's units: 3 * 1048576 bytes per second prints as 3.0
  // MB/s, and 0.0125 seconds prints as 12.5 ms. The uploads pool is left untouched and should
  // print zeros.
  downloads->bandwidth_bps = 3 * MiB;
  downloads->rtt_short_s = 0.0125;
  downloads->count_5xx = 4;
  CommandRun status = run({"status:http"});
  ASSERT_TRUE(record_is_valid<HttpStatsState>(status));
  const HttpStatsState* state = record_of<HttpStatsState>(status);
  // Compared with the live configuration and not with fixed numbers, so a changed default doesn't
  // break the test.
  EXPECT_EQ(state->max_connections, g_http_config.max_connections.load());
  EXPECT_EQ(state->rate_limit_backoff_max_ms, g_http_config.rate_limit_backoff_max_ms.load());
  EXPECT_EQ(state->ewma_alpha, g_http_config.ewma_alpha.load());
  EXPECT_EQ(state->max_chunk_size, static_cast<uint64_t>(g_http_config.max_chunk_size.load()));

  const std::string pool = R"(  \[[01]\] host=%s bw=%s MB/s rtt_short=%s ms eff_dl=[0-9]+ eff_ul=[0-9]+ 429s=0 5xx=%s curl=0)";
  auto line = [&](const std::string& host, const std::string& bw, const std::string& rtt, const std::string& n5xx) {
    std::string pattern = pool;
    // Each pass replaces the first "%s" still left, so the values go in from left to right. This
    // works because none of them contains "%s" itself. They are regex text, which is why their
    // dots are escaped.
    for (const std::string& value : {host, bw, rtt, n5xx}) pattern.replace(pattern.find("%s"), 2, value);
    return pattern;
  };
  // The order of the pools is not fixed, so the pattern accepts downloads before uploads or the
  // reverse, and the index in brackets may be 0 or 1.
  std::regex expected("HttpStatsState: 2 pools, captured_time_ns=[0-9]+\n(" + line("downloads", "3\\.0", "12\\.5", "4") +
                      "\n" + line("uploads", "0\\.0", "0\\.0", "0") + "\n|" + line("uploads", "0\\.0", "0\\.0", "0") +
                      "\n" + line("downloads", "3\\.0", "12\\.5", "4") + "\n)");
  EXPECT_TRUE(std::regex_match(status.output, expected)) << status.output;
}

}  // namespace

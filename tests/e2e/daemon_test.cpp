// The daemon run in this process through "start --inproc": its settings,
// stops (signal, repeated requests, another process taking the database
// over) and the reconciliation of connections and mounts with the
// database, against the loopback test server and a recording mount driver.

#include "vemrafs/daemon/daemon.h"

#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <asio/steady_timer.hpp>

#include "common/http2/http_config.h"
#include "e2e/drive_connection_fixture.h"
#include "support/recording_mount_driver.h"
#include "support/require_fuse.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/drive/drive_connections.h"

namespace drive_test {
namespace {

using Status = DriveConnection::Status;

class DaemonTest : public DriveConnectionTest {
 protected:
  void SetUp() override {
    DriveConnectionTest::SetUp();
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_machine_id(txn, global::machine_id));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    install_recording_mount_driver();
    global::reset_stop();
  }
  void TearDown() override {
    remove_recording_mount_driver();
    global::pid_validation_period_ms = global::PID_VALIDATION_PERIOD_MS;
    g_http_config.min_chunk_size = saved_min_chunk_size;
    g_http_config.max_chunk_size = saved_max_chunk_size;
    g_http_config.max_concurrent_downloads = saved_downloads;
    g_http_config.max_concurrent_uploads = saved_uploads;
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    global::reset_stop();
    if (context.stopped()) context.restart();
    DriveConnectionTest::TearDown();
  }

  // Runs "start --inproc" with the options until the daemon stops; the
  // command's result code.
  int run_daemon(std::vector<std::string> options) {
    std::vector<std::string> line{"start", "--inproc"};
    line.insert(line.end(), options.begin(), options.end());
    Allocator allocator;
    PreparedCommand prepared;
    std::string error;
    EXPECT_TRUE(prepare_words(&allocator, line, {{}, -1, COMMAND_LINE_RULES}, &prepared, &error)) << error;
    if (!prepared.command) return -1;
    ++runs;
    CommandResult result = prepared.command->execute_with_write_txn(DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE));
    return result.code;
  }

  // Once the daemon's loop runs (its keepalive is started right before):
  // waits until ready() holds, then runs then(). Gives up after kWaitLimit,
  // noting it, and stops the daemon.
  void when(std::function<bool()> ready, std::function<void()> then) {
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // Only the queued handlers own the poll, so it goes with the last one.
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak = poll;
    *poll = [this, ready, then, deadline, weak] {
      std::shared_ptr<std::function<void()>> self = weak.lock();
      if (io_context_keepalive_running() && ready()) return then();
      if (std::chrono::steady_clock::now() > deadline) {
        gave_up = true;
        return global::stop();
      }
      timer.expires_after(std::chrono::milliseconds(5));
      timer.async_wait([self](const asio::error_code& failed) {
        if (!failed) (*self)();
      });
    };
    io_context_post([poll] { (*poll)(); });
  }

  void add_mounted_drive(uint32_t number, const std::string& uri, uint64_t root_ino, bool read_only,
                         const std::string& mount_path = {}) {
    Allocator allocator;
    DriveStateBuilder builder(&allocator);
    builder.set_drive_number(number).set_remote_uri(str(uri)).set_read_only(read_only).set_mounted(true);
    builder.set_mount_name(str("Drive")).set_root_ino(root_ino);
    if (!mount_path.empty()) builder.set_mount_path(str(mount_path));
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  bool has_ipc_address() {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    uint16_t port;
    ConstArray<char> subprotocol;
    bool present = DriveDB::get_ipc_address(txn, &port, &subprotocol);
    DriveDB::txn_abort(&txn);
    return present;
  }

  int64_t saved_min_chunk_size = g_http_config.min_chunk_size;
  int64_t saved_max_chunk_size = g_http_config.max_chunk_size;
  int32_t saved_downloads = g_http_config.max_concurrent_downloads;
  int32_t saved_uploads = g_http_config.max_concurrent_uploads;
  asio::steady_timer timer{context};
  bool gave_up = false;
  int runs = 0;
};

TEST_F(DaemonTest, ChunkSizesAndDriverFollowTheOptions) {
  struct Case {
    std::vector<std::string> options;
    int64_t min_chunk_size, max_chunk_size;
    int driver;
  };
  const Case cases[] = {
      {{}, 4194304, 4194304, MountsManager::SMB},
      {{"--max-chunk-size", "16", "--use-libfuse"}, 8388608, 16777216, MountsManager::FUSE},
  };
  for (const Case& c : cases) {
    g_http_config.min_chunk_size = saved_min_chunk_size;
    int64_t seen_min = 0, seen_max = 0;
    when([] { return true; },
         [&] {
           seen_min = g_http_config.min_chunk_size;
           seen_max = g_http_config.max_chunk_size;
           global::stop();
         });
    EXPECT_EQ(run_daemon(c.options), 0);
    EXPECT_EQ(seen_min, c.min_chunk_size);
    EXPECT_EQ(seen_max, c.max_chunk_size);
    EXPECT_EQ(recorded_driver_requests().back(), c.driver);
    global::reset_stop();
  }
}

TEST_F(DaemonTest, SignalOrRepeatedStopsEndTheLoopOnceAndClearTheAddress) {
  bool address_while_running = false;
  when([] { return true; },
       [&] {
         address_while_running = has_ipc_address();
         std::raise(SIGTERM);
         global::stop();
         io_context_post([] { global::stop(); });
       });
  EXPECT_EQ(run_daemon({}), 0);
  EXPECT_TRUE(address_while_running);
  EXPECT_TRUE(global::is_stopping());
  EXPECT_FALSE(has_ipc_address());
  EXPECT_EQ(runs, 1);
}

TEST_F(DaemonTest, AnotherProcessTakingTheDatabaseOverStopsTheDaemon) {
  global::pid_validation_period_ms = 20;
  LogCapture log;
  when([] { return true; },
       [&] {
         DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
         ASSERT_TRUE(DriveDB::set_client_pid(txn, static_cast<uint64_t>(getpid()) + 1000000));
         ASSERT_TRUE(DriveDB::txn_commit(&txn));
       });
  EXPECT_EQ(run_daemon({}), 0);
  std::string expected = "Another VemraFS instance has taken over (DB PID: " + std::to_string(getpid() + 1000000) +
                         ", our PID: " + std::to_string(getpid()) + "). Shutting down.";
  // The check runs until the teardown cancels it, so it may say so again
  // on the way down.
  std::vector<std::string> critical = log.messages(spdlog::level::critical);
  ASSERT_FALSE(critical.empty());
  for (const std::string& message : critical) EXPECT_EQ(message, expected);
}

// Another start removed the daemon's address and process id: the next
// check stores them again, so that command lines still find the daemon.
TEST_F(DaemonTest, RemovedAddressIsPublishedAgain) {
  global::pid_validation_period_ms = 20;
  bool removed = false;
  when([] { return true; },
       [&] {
         DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
         ASSERT_TRUE(DriveDB::del_ipc_address(txn));
         DriveDB::del_client_pid(txn);
         ASSERT_TRUE(DriveDB::txn_commit(&txn));
         removed = true;
         when([&] { return has_ipc_address(); }, [] { global::stop(); });
       });
  EXPECT_EQ(run_daemon({}), 0);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(gave_up) << "the address never came back";
}

// The drives a running daemon's recording driver has mounted (the driver
// goes with the teardown).
std::vector<uint32_t> mounted_now() {
  RecordingMountDriver* driver = recording_mount_driver();
  return driver ? driver->mounted : std::vector<uint32_t>{};
}

TEST_F(DaemonTest, ReconciliationConnectsAndMountsWhatTheDatabaseAsks) {
  add_drive(remote, kDrive);
  store_token(remote);
  add_drive("", 2);
  add_mounted_drive(4, remote, 0, false);
  add_mounted_drive(5, remote, 1, true);
  LogCapture log;
  StateChanges changes;

  std::string moved = server->origin() + "/team/other";
  DriveConnection* first = nullptr;
  std::vector<uint32_t> connected;
  std::vector<uint32_t> mounted;
  // The connection has been online: it is IDLE now, or it has left IDLE
  // (a connection that synced may stay IDLE, so waiting only for a change
  // away from it could wait forever).
  auto was_idle = [&] {
    auto it = global::drive_connections.find(kDrive);
    if (it != global::drive_connections.end() && it->second->status() == Status::IDLE) return true;
    return std::any_of(changes.events.begin(), changes.events.end(), [](const DriveConnStateChangeEvent& event) {
      return event.drive_number == kDrive && event.previous_status == Status::IDLE;
    });
  };
  when(was_idle, [&] {
    first = global::drive_connections.at(kDrive);
    for (const auto& [number, connection] : global::drive_connections) connected.push_back(number);
    mounted = mounted_now();
    // The drive moves: the old connection closes, a new one follows once
    // it is back in INITIAL.
    ASSERT_NE(first->status(), Status::PENDING_AUTH);
    add_drive(moved, kDrive);
    EventEmitterBase::get(CONFIG_CHANGE)->dispatch_event({});
    when(
        [&] {
          auto it = global::drive_connections.find(kDrive);
          // The new one has no token for the new place yet.
          return it != global::drive_connections.end() && it->second->status() == Status::PENDING_AUTH;
        },
        [] { global::stop(); });
  });
  EXPECT_EQ(run_daemon({}), 0);
  EXPECT_FALSE(gave_up);
  // Drive 4 shares the remote and gets its own connection; the read-only
  // drive 5 and drive 2 without a remote get none.
  EXPECT_EQ(connected, (std::vector<uint32_t>{4, kDrive}));
  EXPECT_NE(std::find(mounted.begin(), mounted.end(), 5u), mounted.end()) << "the read-only drive is mounted";
  std::vector<std::string> warnings = log.messages(spdlog::level::warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "no remote_uri configured for drive 2"), warnings.end());
  std::vector<std::string> infos = log.messages(spdlog::level::info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "requested drive to mount (4) has no local head (yet)"),
            infos.end());
  EXPECT_TRUE(global::drive_connections.empty()) << "the teardown destroys every connection";
}

TEST_F(DaemonTest, OfflineDaemonConnectsNothingButMounts) {
  add_drive(remote, kDrive);
  add_mounted_drive(5, remote, 1, false);
  size_t connections = 99;
  std::vector<uint32_t> mounted;
  when([] { return true; },
       [&] {
         connections = global::drive_connections.size();
         mounted = mounted_now();
         global::stop();
       });
  EXPECT_EQ(run_daemon({"--offline"}), 0);
  EXPECT_EQ(connections, 0u);
  EXPECT_EQ(mounted, std::vector<uint32_t>{5});
}

// Mounted through the FUSE library: the drive syncs its first commit,
// which gives it a root, and the reconciliation that follows mounts it.
TEST_F(DaemonTest, SyncedDriveIsMountedWithFuse) {
  VEMRAFS_REQUIRE_FUSE();
  remove_recording_mount_driver();
  std::string base = scratch.file("volumes");
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  add_mounted_drive(kDrive, remote, 0, false, base);
  store_token(remote);
  std::string mount_path;
  bool listed = false;
  when([] { return MountsManager::is_mounted(kDrive); },
       [&] {
         mount_path = MountsManager::find(kDrive)->mount_path;
         std::ifstream mounts("/proc/mounts");
         for (std::string line; std::getline(mounts, line);) {
           if (line.find(" " + mount_path + " ") != std::string::npos) listed = true;
         }
         global::stop();
       });
  EXPECT_EQ(run_daemon({"--use-libfuse"}), 0);
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(mount_path, base + "/Drive");
  EXPECT_TRUE(listed) << "a FUSE volume at " << mount_path;
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    EXPECT_EQ(line.find(" " + mount_path + " "), std::string::npos) << "still mounted after the teardown";
  }
}

TEST_F(DaemonTest, NoDrivesIsLogged) {
  LogCapture log;
  when([] { return true; }, [] { global::stop(); });
  EXPECT_EQ(run_daemon({}), 0);
  std::vector<std::string> warnings = log.messages(spdlog::level::warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "no drives configured"), warnings.end());
}

}  // namespace
}  // namespace drive_test

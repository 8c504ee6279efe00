// The services' start-up and teardown: run twice in one process they leave
// no thread, listener or open log behind, and a failed start-up takes down
// what it started. Authentication's first pass, which fetches a missing
// drive token from the loopback test server, shows the services at work.
#include "vemrafs/services.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "abstract/types/machine_id.h"
#include "common/db/db_test_util.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "support/log_capture.h"
#include "support/main_loop_pump.h"
#include "support/scratch_directory.h"
#include "test_server.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/global.h"

namespace {

constexpr uint32_t kServicesDrive = 3;
constexpr const char kSeed[] = "seed-of-the-services-tests";
constexpr const char kAccessToken[] = "access-alice";
// Long enough for a stray listener or timer to reach the server.
constexpr auto kQuietPeriod = std::chrono::milliseconds(300);

size_t thread_count() {
  size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DriveDB::open(db_test::view(temp.path()), db_test::CREATE_FLAGS, &db, db_test::dummy_registry()),
              GenericDB::SUCCESS);
    global::db = &db;
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    global::machine_id = Hash{};
    global::machine_id.bytes[0] = 0x5E;
    global::user_agent = "vemrafs-test";
    Auth::set_machine_fingerprint(global::machine_id);
    Auth::clear_token_cache();
    Auth::reset_state();

    std::string root = scratch.file("root");
    ::mkdir(root.c_str(), 0755);
    std::ofstream(root + "/config.json")
        << R"({"auth_schemes": ["vemra-auth"], "users": [{"user": "alice@example.com", "access_token": ")"
        << kAccessToken << R"(", "drives": ["team/drive"]}]})";
    test_server::TestServerOptions options;
    options.root = root;
    server = std::make_unique<test_server::TestServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    remote = server->origin() + "/team/drive";

    Allocator allocator;
    global::access_token =
        std::make_unique<TokenOnHeap>(&allocator, str(""), str(kAccessToken), global::ACCESS_TOKEN_TYPE);
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_machine_seed(txn, {sizeof kSeed - 1, reinterpret_cast<const unsigned char*>(kSeed)}));
    DriveStateBuilder builder(&allocator);
    builder.set_drive_number(kServicesDrive).set_remote_uri(str(remote));
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  void TearDown() override {
    services_teardown();
    server->stop();
    global::access_token.reset();
    Auth::clear_token_cache();
    Auth::reset_state();
    global::db = nullptr;
    GenericDB::close(&db);
  }

  ServicesOptions options() const {
    ServicesOptions out;
    out.database_dir = db_test::view(temp.path());
    out.mount_log_file = OSPath(mount_log.size(), mount_log.c_str());
    return out;
  }

  bool has_drive_token() {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    const Token* token = nullptr;
    bool found = Auth::get_drive_token(txn, kServicesDrive, &token);
    DriveDB::txn_abort(&txn);
    return found;
  }

  size_t requests_on(const std::string& route) {
    size_t count = 0;
    for (const auto& request : server->requests().requests()) count += request.route == route;
    return count;
  }

  db_test::TempDir temp;
  DriveDB db;
  ScratchDirectory scratch;
  std::string mount_log = scratch.file("mount.log");
  std::unique_ptr<test_server::TestServer> server;
  std::string remote;
};

TEST_F(ServicesTest, StartTeardownStartLeavesNothingBehind) {
  size_t threads_before = thread_count();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    server->requests().clear();
    ASSERT_TRUE(services_start(options()));
    EXPECT_TRUE(global::mount_event_stream.is_open());
    // Authentication's first pass fetches the missing drive token over HTTP.
    ASSERT_TRUE(pump_main_loop_until([&] { return has_drive_token(); }));
    EXPECT_EQ(requests_on("drive_token"), 1u);
    EXPECT_GT(thread_count(), threads_before);

    services_teardown();
    EXPECT_FALSE(global::mount_event_stream.is_open());
    EXPECT_TRUE(pump_main_loop_until([&] { return thread_count() == threads_before; })) << thread_count();

    // Nothing left listens or waits: a configuration change and a while on
    // the loop reach no service.
    ASSERT_TRUE(Auth::del_token(str(Auth::DRIVE_TOKEN_TYPE), str(remote)));
    server->requests().clear();
    EventEmitter<CONFIG_CHANGE>::dispatch_event();
    pump_main_loop_for(kQuietPeriod);
    EXPECT_TRUE(server->requests().requests().empty());
    Auth::reset_state();
  }
  // Teardown with nothing running does nothing.
  services_teardown();
}

TEST_F(ServicesTest, FailedStartUpTakesDownWhatItStarted) {
  size_t threads_before = thread_count();
  // The mount log cannot be created: the cache store had started.
  std::string missing_dir_log = scratch.file("no-such-dir/mount.log");
  ServicesOptions bad = options();
  bad.mount_log_file = OSPath(missing_dir_log.size(), missing_dir_log.c_str());
  LogCapture log;
  EXPECT_FALSE(services_start(bad));
  std::vector<std::string> critical = log.messages(spdlog::level::critical);
  EXPECT_NE(std::find(critical.begin(), critical.end(), "Failed to create mount log file"), critical.end());
  EXPECT_FALSE(global::mount_event_stream.is_open());
  EXPECT_EQ(thread_count(), threads_before);
  services_teardown();

  // The next start-up runs in full.
  ASSERT_TRUE(services_start(options()));
  ASSERT_TRUE(pump_main_loop_until([&] { return has_drive_token(); }));
}

}  // namespace

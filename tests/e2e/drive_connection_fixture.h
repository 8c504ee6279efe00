// Test set-up of the drive connections: timers on a clock the test moves,
// a temporary drive database as global::db with the token store ready, the
// loopback test server in-process, and a record of the connection's status
// changes.
//
// Thread safety: one test thread, which also runs the main loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/db/db_test_util.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "abstract/types/drive_messages.h"
#include "common/io_context.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"
#include "test_server.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/auth/auth_internal.h"
#include "vemrafs/auth/database_auth_drives.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/global.h"

namespace drive_test {

// Timers that expire only when the test says so. The clock starts at 0 and
// moves to each expiry that is fired.
class ManualTimers final : public DriveTimerFactory {
 public:
  class Timer final : public DriveTimer {
   public:
    explicit Timer(ManualTimers* owner) : owner_(owner) {}
    ~Timer() override { std::erase(owner_->timers_, this); }
    void start(int64_t delay_ms, std::function<void()> handler) override {
      pending_ = true;
      delay_ms_ = delay_ms;
      due_ms_ = owner_->now_ms_ + delay_ms;
      handler_ = std::move(handler);
      owner_->started_.push_back(delay_ms);
    }
    void cancel() override {
      pending_ = false;
      handler_ = nullptr;
    }
    bool pending() const { return pending_; }
    int64_t delay_ms() const { return delay_ms_; }

   private:
    friend class ManualTimers;
    ManualTimers* owner_;
    bool pending_ = false;
    int64_t delay_ms_ = 0;
    int64_t due_ms_ = 0;
    std::function<void()> handler_;
  };

  std::unique_ptr<DriveTimer> create_timer() override {
    auto timer = std::make_unique<Timer>(this);
    timers_.push_back(timer.get());
    return timer;
  }

  static Timer* of(const DriveConnectionImpl::ArmedTimer& armed) { return static_cast<Timer*>(armed.timer.get()); }

  // Moves the clock to the timer's expiry and runs its handler. False when
  // it has no pending wait.
  bool fire(Timer* timer) {
    if (!timer->pending_) return false;
    now_ms_ = std::max(now_ms_, timer->due_ms_);
    timer->pending_ = false;
    std::function<void()> handler = std::move(timer->handler_);
    handler();
    return true;
  }
  int64_t now_ms() const { return now_ms_; }
  // The delay of every wait started so far, in order.
  const std::vector<int64_t>& started() const { return started_; }

 private:
  int64_t now_ms_ = 0;
  std::vector<Timer*> timers_;
  std::vector<int64_t> started_;
};

// Long enough for a loaded machine; a passing test never waits this long.
inline constexpr std::chrono::seconds kWaitLimit{20};

// Runs the main loop until done() holds; false after kWaitLimit.
template <typename Predicate>
bool pump_until(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the main loop for a while (to show that nothing more happens).
inline void pump_for(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline Hash machine(uint8_t fill) {
  Hash id;
  std::memset(id.bytes, fill, sizeof id.bytes);
  return id;
}

inline constexpr const char kDrivePath[] = "team/drive";
inline constexpr uint32_t kDrive = 7;
inline const std::string kSeed = "seed-of-the-connection-tests";

// Every DRIVE_CONN_STATE_CHANGE while it lives.
class StateChanges {
 public:
  StateChanges() {
    listener_ = EventEmitterBase::get(DRIVE_CONN_STATE_CHANGE)
        ->add_listener(
            {},
            [](ConstArray<unsigned char> payload, void* user) {
              auto* self = static_cast<StateChanges*>(user);
              ASSERT_EQ(payload.size, sizeof(DriveConnStateChangeEvent));
              DriveConnStateChangeEvent event;
              std::memcpy(&event, payload.data, sizeof event);
              self->events.push_back(event);
            },
            this);
  }
  ~StateChanges() { EventEmitterBase::get(DRIVE_CONN_STATE_CHANGE)->remove_listener(listener_); }
  StateChanges(const StateChanges&) = delete;
  StateChanges& operator=(const StateChanges&) = delete;

  std::vector<int> previous() const {
    std::vector<int> out;
    for (const auto& event : events) out.push_back(event.previous_status);
    return out;
  }
  std::vector<DriveConnStateChangeEvent> events;

 private:
  int listener_ = 0;
};

// A database, the token store, the test server and one drive on it.
class DriveConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DriveDB::open(db_test::view(temp.path()), db_test::CREATE_FLAGS, &db, db_test::dummy_registry()),
              GenericDB::SUCCESS);
    global::db = &db;
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    global::machine_id = machine(0x11);
    global::machine_description = "test machine";
    global::user_agent = "vemrafs-test";
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_machine_seed(
        txn, {kSeed.size(), reinterpret_cast<const unsigned char*>(kSeed.data())}));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    Hash fingerprint = machine(0xA5);
    Auth::set_machine_fingerprint(fingerprint);
    Auth::clear_token_cache();
    Auth::reset_state();
    // The token store's view of the drives, without the refresh pass: the
    // tests store and delete the drive tokens themselves.
    Auth::module().drives = &auth_drives;

    test_server::TestServerOptions options;
    options.root = scratch.file("root");
    server = std::make_unique<test_server::TestServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    remote = server->origin() + "/" + kDrivePath;
  }

  void TearDown() override {
    if (connection != nullptr) {
      connection->close(DriveConnection::Status::DISCONNECTING);
      pump_until([&] { return connection->status() == DriveConnection::Status::INITIAL; });
      DriveConnection::destroy(connection);
      connection = nullptr;
    }
    server.reset();
    // Callbacks of websockets that are already closed.
    pump_for(std::chrono::milliseconds(20));
    Auth::clear_token_cache();
    Auth::module().drives = nullptr;
    global::db = nullptr;
    GenericDB::close(&db);
  }

  // Stops the server and starts another on the same port with the store
  // it left (after while_stopped, when given, changed it).
  void restart_server(const std::function<void()>& while_stopped = {}) {
    const uint16_t port = server->port();
    server.reset();
    if (while_stopped) while_stopped();
    test_server::TestServerOptions options;
    options.root = scratch.file("root");
    options.port = port;
    server = std::make_unique<test_server::TestServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
  }

  // Stores the drive record with remote_uri (replacing one of that number).
  void add_drive(const std::string& uri, uint32_t number = kDrive, bool read_only = false) {
    Allocator allocator;
    DriveStateBuilder builder(&allocator);
    builder.set_drive_number(number).set_remote_uri(str(uri)).set_read_only(read_only);
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  // A fresh drive token from the server, stored for uri.
  void store_token(const std::string& uri) {
    std::string value = server->issue_drive_token("alice@example.com", kDrivePath, nullptr);
    ASSERT_TRUE(Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(uri), str(value), nullptr));
  }
  bool has_token(const std::string& uri) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    const Token* token = nullptr;
    bool found = Auth::get_token(txn, str(Auth::DRIVE_TOKEN_TYPE), str(uri), &token);
    DriveDB::txn_abort(&txn);
    return found;
  }
  void add_fault(const nlohmann::json& rule) {
    test_server::FaultRule parsed;
    std::string error;
    ASSERT_TRUE(test_server::parse_fault_rule(rule, &parsed, &error)) << error;
    server->faults().add(parsed);
  }

  // A connection with manual timers (not connected yet).
  DriveConnectionImpl* make_connection(uint32_t number = kDrive) {
    DriveConnectionOptions options;
    options.timers = &timers;
    connection = DriveConnection::init(number, options);
    return DriveConnectionImpl::from(connection);
  }
  DriveConnectionImpl* impl() { return DriveConnectionImpl::from(connection); }
  bool wait_status(DriveConnection::Status status) {
    return pump_until([&] { return connection->status() == status; });
  }
  // Drops the websocket from the server's side: the server cuts the
  // connection when it receives the next commit request.
  void cut_connection() {
    add_fault({{"route", "ws_req_commits"}, {"action", "drop"}});
    Allocator allocator;
    MessageReqCommits* request = MessageReqCommits::build(&allocator, {}, ObjectIdV1{}, 1);
    ASSERT_TRUE(connection->send_message(reinterpret_cast<const Message*>(request)));
  }

  db_test::TempDir temp;
  DriveDB db;
  DatabaseAuthDrives auth_drives;
  ScratchDirectory scratch;
  std::unique_ptr<test_server::TestServer> server;
  std::string remote;
  ManualTimers timers;
  DriveConnection* connection = nullptr;
};

}  // namespace drive_test

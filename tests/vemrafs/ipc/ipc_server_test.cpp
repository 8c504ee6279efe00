#include "vemrafs/ipc/ipc_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/ipc_messages.h"
#include "common/db/drive_db.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "common/io_context_lock.h"
#include "common/net/websocket.h"
#include "common/os/path.h"
#include "common/os/xpc_service_directory.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/require_root.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"
#include "vemrafs/ipc/ipc_client.h"
#include "vemrafs/ipc/ipc_test_util.h"

namespace {

using namespace ipc_test;

constexpr uint32_t NOBODY = 65534;
// Environment of the child process that plays another daemon.
constexpr const char* CHILD_MODE = "VEMRAFS_IPC_CHILD_MODE";
constexpr const char* CHILD_DB = "VEMRAFS_IPC_CHILD_DB";
constexpr const char* CHILD_READY = "VEMRAFS_IPC_CHILD_READY";

// ---- Commands the tests run through the server ----------------------------

// Answers "echo" with its words joined by spaces.
class CommandTestEcho : public ICommand {
 public:
  explicit CommandTestEcho(Allocator* allocator) : allocator_(allocator) {}
  PrepareResult prepare(Options*, ConstArray<char>*) override { return NEEDS_INSTANCE; }
  CommandResult execute() override { return CommandResult::success(allocator_, "echo"); }

 private:
  Allocator* allocator_;
};

// Completes only when the test says so; remembers where it lives.
struct LaterCall {
  ICommand* command;
  ICommandCallback* callback;
};
std::vector<LaterCall> later_calls;

class CommandTestLater : public ICommand {
 public:
  PrepareResult prepare(Options*, ConstArray<char>*) override { return NEEDS_INSTANCE; }
  void execute(ICommandCallback* callback) override { later_calls.push_back({this, callback}); }
};

// Stands in for "init" where the real one is not linked: it needs no
// database, so remote callers are refused.
class CommandTestInit : public ICommand {
 public:
  PrepareResult prepare(Options*, ConstArray<char>*) override { return 0; }
  CommandResult execute() override { return {0, false, str("initialised")}; }
};

[[maybe_unused]] const bool registered = CommandDef::define<CommandTestEcho>("test:ipc-echo") &&
                        CommandDef::define<CommandTestLater>("test:ipc-later");

// ---- A raw client built with the message builders --------------------------

class RawClient final : public IWebsocketDelegate {
 public:
  explicit RawClient(uint16_t port) {
    std::string url = "ws://127.0.0.1:" + std::to_string(port);
    websocket_ = websocket_open(this, str(url), {Message::PROTOCOL_HOST_IPC});
    EXPECT_TRUE(websocket_);
    EXPECT_TRUE(pump_until([&] { return opened || closed; }));
  }
  ~RawClient() {
    websocket_free(&websocket_);
    settle();  // the posted callbacks still reach this object
  }

  void on_open(Websocket*, Message::Protocol) override { opened = true; }
  void on_message(Websocket*, const Message*, ConstArray<uint8_t> bytes) override {
    received.emplace_back(reinterpret_cast<const char*>(bytes.data), bytes.size);
  }
  void on_close(Websocket*, int code, ConstArray<char>) override {
    closed = true;
    close_code = code;
  }
  void on_error(Websocket*) override { closed = true; }

  void send(const void* message) { websocket_send_message(websocket_, static_cast<const Message*>(message)); }

  void register_as(const std::string& host_name, const std::string& executable = "/usr/bin/test-host") {
    AllocatorFixed<1024> arena;
    send(MessageIPCHostRegister::build(&arena, str(host_name), str(executable)));
    size_t before = received.size();
    EXPECT_TRUE(pump_until([&] { return received.size() > before; }));
  }
  void call(uint32_t request_id, std::vector<std::string> words) {
    std::vector<ConstArray<char>> arrays;
    for (const std::string& word : words) arrays.push_back(str(word));
    AllocatorFixed<1024> arena;
    send(MessageIPCReqRemoteProcedureCall::build(&arena, request_id, {arrays.size(), arrays.data()}));
  }
  // The answer to request_id: {code, payload text}.
  std::pair<int, std::string> result_of(uint32_t request_id) {
    const Bytes* found = nullptr;
    pump_until([&] {
      for (const Bytes& bytes : received) {
        if (static_cast<uint8_t>(bytes[0]) == Message::TYPE_IPC_RPC_RES && get32(bytes, 4) == request_id) {
          found = &bytes;
        }
      }
      return found != nullptr;
    });
    if (!found) return {-1, "no answer"};
    auto* result = reinterpret_cast<const MessageIPCResRemoteProcedureCall*>(found->data());
    return {result->code, text(result->payload.get())};
  }
  std::vector<Bytes> of_type(uint8_t type) const {
    std::vector<Bytes> found;
    for (const Bytes& bytes : received) {
      if (static_cast<uint8_t>(bytes[0]) == type) found.push_back(bytes);
    }
    return found;
  }

  bool opened = false;
  bool closed = false;
  int close_code = 0;
  std::vector<Bytes> received;

 private:
  Websocket* websocket_ = nullptr;
};

// ---- The fixture ------------------------------------------------------------

class IPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DriveDB::open(OSPath(str(scratch_.path())), DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_),
              GenericDB::SUCCESS);
    IPC::handshake_timeout = std::chrono::milliseconds(1000);
    later_calls.clear();
  }
  void TearDown() override {
    if (running_) IPC::stop_server();
    settle();  // the stopped server is freed on the main loop
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (!linked_executable_.empty()) std::filesystem::remove_all(std::filesystem::path(linked_executable_).parent_path());
    IPC::allowed_origins.clear();
    IPC::handshake_timeout = IPC::HANDSHAKE_TIMEOUT_DEFAULT;
    IPC::registration_timeout = IPC::REGISTRATION_TIMEOUT_DEFAULT;
    GenericDB::close(&db_);
  }

  int start() {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    int result = IPC::start_server(&txn);
    DriveDB::txn_abort(&txn);
    running_ = result == IPC::SERVER_STARTED;
    return result;
  }
  void stop() {
    IPC::stop_server();
    running_ = false;
  }

  struct Stored {
    bool has_address;
    uint16_t port;
    std::string subprotocol;
    bool has_pid;
    uint64_t pid;
  };
  Stored stored() {
    Stored out{};
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
    ConstArray<char> subprotocol;
    out.has_address = DriveDB::get_ipc_address(txn, &out.port, &subprotocol);
    out.subprotocol = text(subprotocol);
    out.has_pid = DriveDB::get_client_pid(txn, &out.pid);
    DriveDB::txn_abort(&txn);
    return out;
  }
  void store(uint16_t port, const char* subprotocol, uint64_t pid) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_ipc_address(txn, port, str(subprotocol)));
    ASSERT_TRUE(DriveDB::set_client_pid(txn, pid));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  uint16_t port() { return stored().port; }

  // Registers client as the command line and starts calls 1 to n of
  // "test:ipc-later", which wait in later_calls for the test's answer.
  void start_later_calls(RawClient& client, size_t n) {
    client.register_as("dev.vemrafs.VemraFS-CLI");
    for (uint32_t id = 1; id <= n; ++id) client.call(id, {"test:ipc-later"});
    ASSERT_TRUE(pump_until([&] { return later_calls.size() == n; }));
  }

  // Starts this test program again as a child in mode ("serve": a daemon
  // on the scratch database; "hold": only holds database open; "hold-nobody"
  // the same as user nobody), from executable (default: this program), and
  // waits until it is ready. Its first line of the ready file is returned.
  pid_t spawn_child(const std::string& mode, const std::string& database, const std::string& executable = "") {
    std::string program = executable;
    if (program.empty()) {
      AllocatorFixed<0> arena;
      program = text(OSPath::get_executable_path(&arena));
    }
    std::string ready = scratch_.file("ready-" + std::to_string(children_.size()));
    // The child must not inherit this process's open database files.
    pid_t pid = spawn_test_child(program, "IPCServerChild.Run",
                                 {std::string(CHILD_MODE) + "=" + mode, std::string(CHILD_DB) + "=" + database,
                                  std::string(CHILD_READY) + "=" + ready});
    EXPECT_GT(pid, 0);
    children_.push_back(pid);
    auto whole_line = [&] {
      std::string content = file_contents(ready);
      if (content.empty() || content.back() != '\n') return false;
      child_ready_line = content.substr(0, content.size() - 1);
      return true;
    };
    EXPECT_TRUE(pump_until(whole_line));
    return pid;
  }
  void kill_child(pid_t pid, int* status) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    std::erase(children_, pid);
  }

  // This program under another name ending in "/vemrafs": a hard link
  // next to it (a symbolic link would resolve to the real name).
  std::string executable_named_vemrafs() {
    AllocatorFixed<0> arena;
    std::filesystem::path self = text(OSPath::get_executable_path(&arena));
    std::filesystem::path directory = self.parent_path() / ("ipc-stale-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    linked_executable_ = (directory / "vemrafs").string();
    std::error_code ec;
    std::filesystem::create_hard_link(self, linked_executable_, ec);
    if (ec) std::filesystem::copy_file(self, linked_executable_, ec);
    return linked_executable_;
  }

  ScratchDirectory scratch_;
  DriveDB db_;
  bool running_ = false;
  std::vector<pid_t> children_;
  std::string child_ready_line;
  std::string linked_executable_;
};

// The other daemon, or a process that only holds a database open.
TEST(IPCServerChild, Run) {
  const char* mode = getenv(CHILD_MODE);
  if (!mode) GTEST_SKIP() << "only run as a child of the IPC server tests";
  DriveDB db;
  ASSERT_EQ(DriveDB::open(OSPath(str(getenv(CHILD_DB))), DriveDB::OPEN_KIND_DEFAULT, &db), GenericDB::SUCCESS);
  std::string line = "holding";
  // Created before any change of user (the scratch directory is root's
  // alone), written once the child is what it says: the parent waits for
  // the whole line.
  std::ofstream ready(getenv(CHILD_READY));
  if (std::string(mode).starts_with("serve")) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    line = std::to_string(IPC::start_server(&txn));
    DriveDB::txn_abort(&txn);
  } else if (std::string(mode) == "hold-nobody") {
    ASSERT_EQ(setresuid(NOBODY, NOBODY, NOBODY), 0);
  }
  ready << line << "\n" << std::flush;
  // A daemon whose loop is stuck: it answers nobody.
  if (std::string(mode) == "serve-blocked") pause();
  for (;;) {
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(IPCServerTest, StartPublishesTheAddressAndStopClearsIt) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  Stored after_start = stored();
  ASSERT_TRUE(after_start.has_address);
  EXPECT_GE(after_start.port, IPC::SERVER_PORT_MIN);
  EXPECT_LE(after_start.port, IPC::SERVER_PORT_MAX);
  EXPECT_EQ(after_start.subprotocol, "vemrafs-host-v1");
  ASSERT_TRUE(after_start.has_pid);
  EXPECT_EQ(after_start.pid, static_cast<uint64_t>(getpid()));
  stop();
  Stored after_stop = stored();
  EXPECT_FALSE(after_stop.has_address);
  EXPECT_FALSE(after_stop.has_pid);
}

TEST_F(IPCServerTest, StoredDriveSubprotocolIsOverwritten) {
  store(4242, "vemrafs-v1.5", 1);
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  EXPECT_EQ(stored().subprotocol, "vemrafs-host-v1");
  EXPECT_NE(stored().port, 4242);
  EXPECT_EQ(stored().pid, static_cast<uint64_t>(getpid()));
}

TEST_F(IPCServerTest, SecondDaemonIsRefusedUntilTheFirstIsGone) {
  pid_t first = spawn_child("serve", scratch_.path());
  ASSERT_EQ(child_ready_line, "0");
  EXPECT_EQ(stored().pid, static_cast<uint64_t>(first));
  DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
  uint64_t holder = 0;
  EXPECT_EQ(IPC::start_server(&txn, &holder), IPC::SERVER_ALREADY_RUNNING);
  DriveDB::txn_abort(&txn);
  EXPECT_EQ(holder, static_cast<uint64_t>(first));
  EXPECT_EQ(stored().pid, static_cast<uint64_t>(first));

  int status = 0;
  kill_child(first, &status);  // no cleanup: its address stays behind
  LogCapture log(spdlog::get("ipc"));
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  // The child is the test program, not a daemon: never signalled.
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"Stale PID " + std::to_string(first) + " is not a VemraFS process, skipping kill"});
  EXPECT_EQ(stored().pid, static_cast<uint64_t>(getpid()));
}

// A daemon whose loop is blocked longer than the handshake limit is still
// the database's: a second start fails at once, signals nothing and leaves
// its address alone.
TEST_F(IPCServerTest, BlockedDaemonSurvivesASecondStart) {
  std::string vemrafs = executable_named_vemrafs();
  IPC::handshake_timeout = std::chrono::milliseconds(100);
  pid_t first = spawn_child("serve-blocked", scratch_.path(), vemrafs);
  ASSERT_EQ(child_ready_line, "0");
  Stored before = stored();
  LogCapture log(spdlog::get("ipc"));
  EXPECT_EQ(start(), IPC::SERVER_ALREADY_RUNNING);
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
  settle();
  int status = 0;
  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the running daemon was ended";
  EXPECT_EQ(stored().port, before.port);
  EXPECT_EQ(stored().pid, static_cast<uint64_t>(first));
}

TEST_F(IPCServerTest, OnlyAVerifiedStaleDaemonIsSignalled) {
  VEMRAFS_REQUIRE_ROOT();  // one case runs as another user
  std::string vemrafs = executable_named_vemrafs();
  ScratchDirectory other_database;
  {
    DriveDB other;
    ASSERT_EQ(DriveDB::open(OSPath(str(other_database.path())), DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE,
                            &other),
              GenericDB::SUCCESS);
    GenericDB::close(&other);
  }
  struct Case {
    const char* name;
    const char* mode;
    bool named_vemrafs;
    bool this_database;
    bool killed;
  };
  const Case cases[] = {
      {"a daemon of this database", "hold", true, true, true},
      {"another program holding this database", "hold", false, true, false},
      {"a daemon of another database", "hold", true, false, false},
      {"a daemon of another user", "hold-nobody", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = spawn_child(c.mode, c.this_database ? scratch_.path() : other_database.path(),
                              c.named_vemrafs ? vemrafs : "");
    store(unused_port(), "vemrafs-host-v1", static_cast<uint64_t>(child));
    LogCapture log(spdlog::get("ipc"));
    ASSERT_EQ(start(), IPC::SERVER_STARTED);
    std::string expected = c.killed ? "Killed stale VemraFS process (PID: " + std::to_string(child) + ")"
                                    : "Stale PID " + std::to_string(child) + " is not a VemraFS process, skipping kill";
    EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{expected});
    int status = 0;
    if (c.killed) {
      waitpid(child, &status, 0);
      std::erase(children_, child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    } else {
      EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);  // still running
      kill_child(child, &status);
    }
    stop();
  }
}

// Connections that never register are capped and closed after the
// registration timeout; a registered one stays.
TEST_F(IPCServerTest, UnregisteredConnectionsAreCappedAndTimedOut) {
  IPC::registration_timeout = std::chrono::milliseconds(5000);
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t i = 0; i < IPC::UNREGISTERED_CONNECTIONS_MAX; ++i) idle.push_back(std::make_unique<RawClient>(port()));
  RawClient extra(port());
  EXPECT_TRUE(pump_until([&] { return extra.closed; })) << "one more than the cap was let in";
  for (auto& client : idle) EXPECT_FALSE(client->closed);

  ASSERT_TRUE(pump_until([&] {
    for (auto& client : idle) {
      if (!client->closed) return false;
    }
    return true;
  })) << "idle connections were never closed";
  RawClient fresh(port());
  fresh.register_as("Desktop");
  ASSERT_EQ(fresh.received.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(fresh.received[0][0]), Message::TYPE_IPC_HOST_ACCEPTED);
  settle();
  EXPECT_FALSE(fresh.closed);
}

TEST_F(IPCServerTest, RegistrationComesFirstAndOnlyOnce) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  RawClient client(port());
  LogCapture log(spdlog::get("ipc"));
  int connected = 0;
  int connected_listener = EventEmitter<IPC_HOST_CONNECTED, IPCHostEvent>::get()->add_listener(
      {}, [](ConstArray<unsigned char>, void* count) { ++*static_cast<int*>(count); }, &connected);

  client.call(1, {"test:ipc-echo"});
  settle();
  EXPECT_TRUE(client.received.empty());
  EXPECT_EQ(log.messages(spdlog::level::critical),
            std::vector<std::string>{"received message from an unregistered host, ignoring..."});

  client.register_as("Desktop");
  ASSERT_EQ(client.received.size(), 1u);
  EXPECT_EQ(client.received[0].size(), 4u);
  EXPECT_EQ(get32(client.received[0], 0), 0x4C1u);
  EXPECT_EQ(connected, 1);

  AllocatorFixed<256> arena;
  client.send(MessageIPCHostRegister::build(&arena, str("Desktop"), str("/x")));
  client.call(2, {"test:ipc-echo"});
  EXPECT_EQ(client.result_of(2), (std::pair<int, std::string>{0, "echo"}));
  EXPECT_EQ(client.received.size(), 2u);  // the acceptance and the answer only
  EXPECT_EQ(connected, 1);
  EventEmitter<IPC_HOST_CONNECTED, IPCHostEvent>::remove_listener(connected_listener);
}

TEST_F(IPCServerTest, UnsupportedTypesAreLoggedOnTheConnection) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  RawClient client(port());
  // The connection's logger is cloned at registration from "ipc", with the
  // sinks it has then.
  LogCapture log(spdlog::get("ipc"));
  client.register_as("Desktop");
  AllocatorFixed<256> arena;
  client.send(MessageIPCHostRegister::build(&arena, str("Desktop"), str("/x")));
  client.call(1, {"test:ipc-echo"});
  client.result_of(1);
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"received unsupported message type 192, ignoring..."});
}

TEST_F(IPCServerTest, CallErrorsAreAnsweredWithCodeOne) {
  if (!lookup_command(str("init"))) CommandDef::define<CommandTestInit>("init");
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  RawClient client(port());
  client.register_as("dev.vemrafs.VemraFS-CLI");

  struct Case {
    std::vector<std::string> words;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{}, "No command specified"},
      {{"bogus"}, "Unrecognised command: bogus"},
      {{"init"}, "Command should not be invoked as a remote procedure call"},
      {{"test:ipc-echo", "w"}, "Unused argument: 'w'"},
  };
  uint32_t request_id = 10;
  for (const Case& c : cases) {
    client.call(request_id, c.words);
    EXPECT_EQ(client.result_of(request_id), (std::pair<int, std::string>{1, c.answer})) << c.answer;
    ++request_id;
  }
  // Request id 0 is never answered; the connection stays.
  client.call(0, {"test:ipc-echo"});
  client.call(99, {"test:ipc-echo"});
  EXPECT_EQ(client.result_of(99), (std::pair<int, std::string>{0, "echo"}));
  EXPECT_EQ(client.of_type(Message::TYPE_IPC_RPC_RES).size(), cases.size() + 1);
}

TEST_F(IPCServerTest, CallSlotsAreReusedAndLateAnswersAreHarmless) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  {
    RawClient client(port());
    start_later_calls(client, 2);
    // Two calls in flight live in two slots.
    EXPECT_NE(later_calls[0].command, later_calls[1].command);
    (*later_calls[0].callback)(false, CommandResult{0, false, str("first")});
    EXPECT_EQ(client.result_of(1), (std::pair<int, std::string>{0, "first"}));
    // The freed slot is the next one used.
    client.call(3, {"test:ipc-later"});
    ASSERT_TRUE(pump_until([] { return later_calls.size() == 3; }));
    EXPECT_EQ(later_calls[2].command, later_calls[0].command);
    (*later_calls[2].callback)(false, CommandResult{0, false, str("third")});
    EXPECT_EQ(client.result_of(3), (std::pair<int, std::string>{0, "third"}));
  }
  settle();
  // The client of call 2 has gone: its answer is dropped, the server goes on.
  (*later_calls[1].callback)(false, CommandResult{0, false, str("too late")});
  RawClient next(port());
  next.register_as("dev.vemrafs.VemraFS-CLI");
  next.call(1, {"test:ipc-echo"});
  EXPECT_EQ(next.result_of(1), (std::pair<int, std::string>{0, "echo"}));
}

// The largest answer a message holds arrives whole; a larger one is
// answered with the reason instead, so that the caller does not wait.
TEST_F(IPCServerTest, LargeAnswersArriveWholeAndTooLargeOnesAreRefused) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  RawClient client(port());
  start_later_calls(client, 2);
  const uint64_t largest = Message::MAX_SIZE - sizeof(MessageIPCResRemoteProcedureCall);
  std::string fits(largest, 'a');
  std::string too_large((uint64_t(1) << 24) + 1, 'b');
  (*later_calls[0].callback)(false, CommandResult{0, false, str(fits)});
  (*later_calls[1].callback)(false, CommandResult{0, false, str(too_large)});

  std::pair<int, std::string> first = client.result_of(1);
  EXPECT_EQ(first.first, 0);
  EXPECT_EQ(first.second.size(), largest);
  EXPECT_TRUE(first.second == fits);
  EXPECT_EQ(client.result_of(2), (std::pair<int, std::string>{1, "Result too large (16777217 bytes)"}));
}

TEST_F(IPCServerTest, ListenersForwardTheirOwnCopies) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  RawClient client(port());
  client.register_as("Desktop");
  AllocatorFixed<1024> arena;
  const unsigned char filter[] = {7, 0, 0, 0};
  client.send(MessageIPCEventAddListener::build(&arena, CACHE_WATCH_UPDATE, 5, {4, filter}));
  client.send(MessageIPCEventAddListener::build(&arena, CACHE_WATCH_UPDATE, 5, {4, filter}));
  client.send(MessageIPCEventAddListener::build(&arena, PINS_CHANGE, 9, {}));
  client.call(1, {"test:ipc-echo"});  // the listeners are in place once this is answered
  client.result_of(1);

  const unsigned char matching[] = {7, 0, 0, 0, 42};
  const unsigned char other[] = {8, 0, 0, 0, 42};
  EventEmitterBase::get(CACHE_WATCH_UPDATE)->dispatch_event({5, matching});
  EventEmitterBase::get(CACHE_WATCH_UPDATE)->dispatch_event({5, other});
  EventEmitterBase::get(PINS_CHANGE)->dispatch_event({});
  ASSERT_TRUE(pump_until([&] { return client.of_type(Message::TYPE_IPC_EVENT).size() == 3; }));
  std::vector<Bytes> events = client.of_type(Message::TYPE_IPC_EVENT);
  for (int i : {0, 1}) {
    auto* event = reinterpret_cast<const MessageIPCEvent*>(events[i].data());
    EXPECT_EQ(event->event_type, CACHE_WATCH_UPDATE);
    EXPECT_EQ(event->listener_id, 5);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(event->payload.get().data), event->payload.size),
              Bytes(reinterpret_cast<const char*>(matching), 5));
  }
  EXPECT_EQ(events[2].size(), 20u);  // an empty payload
  EXPECT_EQ(get32(events[2], 0), 0x14C6u);
  EXPECT_EQ(static_cast<uint8_t>(events[2][4]), PINS_CHANGE);

  MessageIPCEventRemoveListener remove;
  MessageIPCEventRemoveListener::build(&remove, 5);
  client.send(&remove);
  client.call(2, {"test:ipc-echo"});
  client.result_of(2);
  EventEmitterBase::get(CACHE_WATCH_UPDATE)->dispatch_event({5, matching});
  ASSERT_TRUE(pump_until([&] { return client.of_type(Message::TYPE_IPC_EVENT).size() == 4; }));
  settle();
  EXPECT_EQ(client.of_type(Message::TYPE_IPC_EVENT).size(), 4u);  // one listener left
}

TEST_F(IPCServerTest, StopClosesEveryClientAndAnnouncesEachRegisteredOne) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  RawClient first(port());
  RawClient second(port());
  RawClient unregistered(port());
  first.register_as("Desktop");
  second.register_as("dev.vemrafs.VemraFS-CLI");
  std::vector<int> disconnected;
  int listener = EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>::get()->add_listener(
      {},
      [](ConstArray<unsigned char> payload, void* out) {
        static_cast<std::vector<int>*>(out)->push_back(reinterpret_cast<const IPCHostEvent*>(payload.data)->connection_id);
      },
      &disconnected);
  stop();
  EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>::remove_listener(listener);
  EXPECT_EQ(disconnected.size(), 2u);
  ASSERT_TRUE(pump_until([&] { return first.closed && second.closed && unregistered.closed; }));
  EXPECT_EQ(first.close_code, 1001);
  EXPECT_EQ(second.close_code, 1001);
  EXPECT_EQ(unregistered.close_code, 1001);
  EXPECT_FALSE(stored().has_address);
}

TEST_F(IPCServerTest, StopLeavesTheKeysOfAnotherOwner) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  uint16_t own_port = port();
  store(own_port, "vemrafs-host-v1", 1);
  LogCapture log(spdlog::get("ipc"));
  stop();
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"Another instance owns the DB (PID: 1), skipping cleanup"});
  EXPECT_TRUE(stored().has_address);
  EXPECT_EQ(stored().pid, 1u);
}

// Opens a websocket handshake to port from a child process, optionally as
// another user and with an Origin header. True when the server switched
// protocols.
bool handshake_accepted(uint16_t port, int uid, const std::string& origin) {
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Protocol: vemrafs-host-v1\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "\r\n";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  pid_t child = fork();
  if (child == 0) {
    // Only plain system calls between fork and exit.
    if (uid >= 0 && setresuid(uid, uid, uid) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(4);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(5);
    char answer[13] = {};
    ssize_t n = read(fd, answer, 12);
    _exit(n >= 12 && std::memcmp(answer + 9, "101", 3) == 0 ? 0 : 1);
  }
  int status = -1;
  // The server needs the main loop while the child waits for its answer.
  pump_until([&] { return waitpid(child, &status, WNOHANG) == child; });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(IPCServerTest, HandshakesFromOtherUsersAndForeignOriginsAreRefused) {
  VEMRAFS_REQUIRE_ROOT();
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  uint16_t server_port = port();
  EXPECT_TRUE(handshake_accepted(server_port, -1, ""));
  EXPECT_FALSE(handshake_accepted(server_port, NOBODY, ""));
  EXPECT_FALSE(handshake_accepted(server_port, -1, "http://example.com"));
  IPC::allowed_origins = {"http://example.com"};
  EXPECT_TRUE(handshake_accepted(server_port, -1, "http://example.com"));
  EXPECT_FALSE(handshake_accepted(server_port, -1, "http://example.org"));
}

TEST_F(IPCServerTest, LoggedCommandLinesHideSecrets) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  LogCapture log(spdlog::get("ipc"));
  RawClient client(port());
  client.register_as("Desktop");
  client.call(1, {"test:ipc-echo", "--token", "origin", "secret-data"});
  client.result_of(1);
  EXPECT_EQ(log.messages(spdlog::level::debug),
            std::vector<std::string>{"running: test:ipc-echo --token <redacted> <redacted>"});
}

// Listeners removed on the main loop while another thread keeps
// dispatching (parking the loop for each dispatch, as the event bus asks):
// no dispatch reaches a removed subscription.
TEST_F(IPCServerTest, RemovingListenersWhileAnotherThreadDispatches) {
  ASSERT_EQ(start(), IPC::SERVER_STARTED);
  RawClient client(port());
  client.register_as("dev.vemrafs.VemraFS-CLI");
  constexpr int LISTENERS = 40;
  AllocatorFixed<1024> arena;
  for (int id = 1; id <= LISTENERS; ++id) client.send(MessageIPCEventAddListener::build(&arena, PINS_CHANGE, id, {}));
  client.call(1, {"test:ipc-echo"});
  client.result_of(1);

  std::atomic<bool> stop_dispatching{false};
  std::atomic<bool> dispatcher_done{false};
  std::thread dispatcher([&] {
    IOContextLock lock;
    while (!stop_dispatching) {
      lock.acquire();
      EventEmitterBase::get(PINS_CHANGE)->dispatch_event({});
      lock.release();
    }
    dispatcher_done = true;
  });
  for (int id = 1; id <= LISTENERS; ++id) {
    MessageIPCEventRemoveListener remove;
    MessageIPCEventRemoveListener::build(&remove, id);
    client.send(&remove);
  }
  client.call(2, {"test:ipc-echo"});
  client.result_of(2);
  stop_dispatching = true;
  // A parking under way needs the loop: pump it until the thread is done.
  EXPECT_TRUE(pump_until([&] { return dispatcher_done.load(); }));
  dispatcher.join();
  settle();
  size_t events = client.of_type(Message::TYPE_IPC_EVENT).size();
  EventEmitterBase::get(PINS_CHANGE)->dispatch_event({});
  settle();
  EXPECT_EQ(client.of_type(Message::TYPE_IPC_EVENT).size(), events);
}

// A daemon under test registers with the relay of its service directory:
// the one a user's relay on this machine listens in would hand the user's
// extensions the test's events, and the test whatever that relay sends.
TEST(IPCTestProgram, ReachesNoRelayOfTheUser) {
  const std::string uid = std::to_string(geteuid());
  const std::string directory = os_xpc_default_service_directory();
  for (const std::string& users : {"/tmp/vemrafs-" + uid, "/run/user/" + uid + "/vemrafs"}) {
    EXPECT_NE(directory, users);
  }
  // Its parent is this program's own, closed to others.
  struct stat parent {};
  const std::string parent_path = std::filesystem::path(directory).parent_path();
  ASSERT_EQ(stat(parent_path.c_str(), &parent), 0) << parent_path;
  EXPECT_EQ(parent.st_uid, geteuid());
  EXPECT_EQ(parent.st_mode & 0777, 0700u);
}

}  // namespace

#include "vemrafs/ipc/ipc_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/ipc_messages.h"
#include "common/db/drive_db.h"
#include "common/io_context.h"
#include "common/os/path.h"
#include "support/log_capture.h"
#include "support/require_root.h"
#include "support/scripted_ipc_server.h"
#include "vemrafs/ipc/ipc_test_util.h"
#include "support/scratch_directory.h"

namespace {

using namespace ipc_test;

constexpr uint32_t OTHER_USER = 65534;
// Environment of the child process that plays another user's server.
constexpr const char* CLIENT_CHILD_PORT_FILE = "VEMRAFS_IPC_CLIENT_CHILD_PORT";

using ScriptedServer = ScriptedIpcServer;

struct CliDelegate final : IPC::IClientDelegate {
  ConstArray<char> get_host_name() override { return IPC::HOST_NAME_CLI; }
  void on_close(int code, ConstArray<char>) override {
    ++closes;
    close_code = code;
  }
  void on_error() override { ++errors; }
  int closes = 0;
  int close_code = 0;
  int errors = 0;
};

// Records every call of one callback, with the order across callbacks.
struct Recorded {
  int order;
  bool aborted;
  CommandResult result;
  std::string bytes;
};
struct RecordingCallback final : ICommandCallback {
  RecordingCallback(int* clock_in) : clock(clock_in) {}
  void operator()(bool aborted, const CommandResult& result) override {
    calls.push_back({(*clock)++, aborted, result, text(result.message)});
  }
  int* clock;
  std::vector<Recorded> calls;
};

class IPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DriveDB::open(OSPath(str(scratch_.path())), DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_),
              GenericDB::SUCCESS);
    IPC::handshake_timeout = std::chrono::milliseconds(300);
  }
  void TearDown() override {
    IPC::close_client();
    IPC::handshake_timeout = IPC::HANDSHAKE_TIMEOUT_DEFAULT;
    GenericDB::close(&db_);
  }

  void store_address(uint16_t port, const char* subprotocol) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_ipc_address(txn, port, str(subprotocol)));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  // Runs start_client or the probe on another thread while this one runs
  // the main loop, which the scripted server needs.
  int connect(bool probe) {
    auto future = std::async(std::launch::async, [&] {
      DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
      int result = probe ? IPC::probe_server_liveness(txn) : IPC::start_client(txn, &delegate_);
      DriveDB::txn_abort(&txn);
      return result;
    });
    EXPECT_TRUE(pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
  }

  // A connected client on server; false when the connection failed.
  bool connect_client(ScriptedServer& server) {
    store_address(server.port(), "vemrafs-host-v1");
    return connect(false) == IPC::CLIENT_CONNECTED;
  }

  // Without a client a call is aborted at once.
  void expect_no_client() {
    RecordingCallback callback(&clock_);
    IPC::remote_procedure_call({"status"}, &callback);
    ASSERT_EQ(callback.calls.size(), 1u);
    EXPECT_TRUE(callback.calls[0].aborted);
  }

  // This test program again, as the server of user nobody; it writes its
  // port and a line end to port_file.
  pid_t spawn_foreign_server(const std::string& port_file) {
    AllocatorFixed<0> arena;
    pid_t pid = spawn_test_child(text(OSPath::get_executable_path(&arena)), "IPCClientChild.ServeAsNobody",
                                 {std::string(CLIENT_CHILD_PORT_FILE) + "=" + port_file});
    EXPECT_GT(pid, 0);
    return pid;
  }

  ScratchDirectory scratch_;
  DriveDB db_;
  CliDelegate delegate_;
  int clock_ = 0;
};

// A stopped daemon is the usual state for the command line: the address
// is missing, logged at info level only, since the command line shows
// warnings on the terminal above its own answer.
TEST_F(IPCClientTest, NoStoredAddressGivesOneWithoutConnecting) {
  ScriptedServer server;
  LogCapture log;
  EXPECT_EQ(connect(false), IPC::CLIENT_NO_ADDRESS);
  settle();
  EXPECT_EQ(server.opened, 0);
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"[ipc_client] get_ipc_address failed: no IPC address in database"});
}

TEST_F(IPCClientTest, StoredDriveSubprotocolGivesFourWithoutConnecting) {
  ScriptedServer server;
  store_address(server.port(), "vemrafs-v1.5");
  EXPECT_EQ(connect(false), IPC::CLIENT_WRONG_SUBPROTOCOL);
  EXPECT_EQ(connect(true), IPC::CLIENT_WRONG_SUBPROTOCOL);
  settle();
  EXPECT_EQ(server.opened, 0);
}

TEST_F(IPCClientTest, FailedHandshakesGiveTwoAndLeaveNoClient) {
  struct Case {
    const char* name;
    ScriptedServer::Answer answer;
    bool listening;
  };
  const Case cases[] = {
      {"no listener", ScriptedServer::ACCEPT, false},
      {"answers the registration with another type", ScriptedServer::ANSWER_WRONG_TYPE, true},
      // Accepts the websocket and never answers: only the time limit ends it.
      {"never answers", ScriptedServer::SILENT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    store_address(c.listening ? server.port() : unused_port(), "vemrafs-host-v1");
    EXPECT_EQ(connect(false), IPC::CLIENT_UNRESPONSIVE);
    EXPECT_EQ(connect(true), IPC::CLIENT_UNRESPONSIVE);
    if (c.listening) {
      EXPECT_EQ(server.of_type(Message::TYPE_IPC_HOST_REGISTER).size(), 2u);
      // Both connections are gone: closed by the client or dropped.
      EXPECT_TRUE(pump_until([&] { return server.closed == 2; }));
    }
    expect_no_client();
  }
}

// A server of another user on the stored port (after a crash left the
// address behind) is told nothing: neither the command line nor the probe
// registers with it.
TEST_F(IPCClientTest, ServerOfAnotherUserIsRefused) {
  VEMRAFS_REQUIRE_ROOT();
  std::string port_file = scratch_.file("child-port");
  pid_t child = spawn_foreign_server(port_file);
  std::string line;
  ASSERT_TRUE(pump_until([&] {
    std::ifstream in(port_file);
    return std::getline(in, line) && !in.eof();
  }));
  store_address(static_cast<uint16_t>(std::stoi(line)), "vemrafs-host-v1");
  LogCapture log(spdlog::get("ipc_client"));
  EXPECT_EQ(connect(false), IPC::CLIENT_FOREIGN_SERVER);
  EXPECT_EQ(connect(true), IPC::CLIENT_FOREIGN_SERVER);
  expect_no_client();
  EXPECT_EQ(log.messages(spdlog::level::warn).size(), 2u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The other user's server: started as this test program in a child, which
// becomes user nobody and answers every registration.
TEST(IPCClientChild, ServeAsNobody) {
  const char* port_file = getenv(CLIENT_CHILD_PORT_FILE);
  if (!port_file) GTEST_SKIP() << "only run as a child of the IPC client tests";
  std::ofstream out(port_file);  // opened while still root
  ASSERT_EQ(setresuid(OTHER_USER, OTHER_USER, OTHER_USER), 0);
  ScriptedIpcServer server;
  out << server.port() << "\n" << std::flush;
  for (;;) {
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(IPCClientTest, RegistrationCarriesHostNameAndExecutablePath) {
  ScriptedServer server;
  ASSERT_TRUE(connect_client(server));
  std::vector<Bytes> registrations = server.of_type(Message::TYPE_IPC_HOST_REGISTER);
  ASSERT_EQ(registrations.size(), 1u);
  const Bytes& reg = registrations[0];

  AllocatorFixed<0> arena;
  std::string executable = text(OSPath::get_executable_path(&arena));
  ASSERT_FALSE(executable.empty());
  EXPECT_EQ(get32(reg, 4), 23u);
  EXPECT_EQ(get32(reg, 8), 20u - 8u);  // the name right after the fixed part
  EXPECT_EQ(reg.substr(20, 23), "dev.vemrafs.VemraFS-CLI");
  // 20 + 23 rounded up to a multiple of 4.
  constexpr size_t PATH_AT = 44;
  EXPECT_EQ(get32(reg, 12), executable.size());
  EXPECT_EQ(get32(reg, 16), PATH_AT - 16);
  EXPECT_EQ(reg.substr(PATH_AT), executable);
  EXPECT_EQ(get32(reg, 0), Message::TYPE_IPC_HOST_REGISTER | (PATH_AT + executable.size()) << 8);
}

TEST_F(IPCClientTest, ProbeRegistersAsVemraFSAndLeavesNoClient) {
  ScriptedServer server;
  store_address(server.port(), "vemrafs-host-v1");
  EXPECT_EQ(connect(true), IPC::CLIENT_CONNECTED);
  std::vector<Bytes> registrations = server.of_type(Message::TYPE_IPC_HOST_REGISTER);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].substr(20, get32(registrations[0], 4)), "VemraFS");
  EXPECT_TRUE(pump_until([&] { return server.closed == 1; }));
  expect_no_client();
}

TEST_F(IPCClientTest, AnswersInReverseOrderReachTheirCallbacks) {
  ScriptedServer server;
  ASSERT_TRUE(connect_client(server));
  RecordingCallback first(&clock_);
  RecordingCallback second(&clock_);
  IPC::remote_procedure_call({"status", "--verbose"}, &first);
  const char* words[] = {"mount", "3"};
  IPC::remote_procedure_call({str(words[0]), str(words[1])}, &second);
  ASSERT_TRUE(pump_until([&] { return server.of_type(Message::TYPE_IPC_RPC_REQ).size() == 2; }));

  std::vector<Bytes> calls = server.of_type(Message::TYPE_IPC_RPC_REQ);
  EXPECT_EQ(get32(calls[0], 4), 1u);
  EXPECT_EQ(get32(calls[1], 4), 2u);
  auto* request = reinterpret_cast<const MessageIPCReqRemoteProcedureCall*>(calls[1].data());
  ASSERT_EQ(request->arguments.size, 2u);
  EXPECT_EQ(text(request->arguments[0].get()), "mount");
  EXPECT_EQ(text(request->arguments[1].get()), "3");

  server.answer(2, 7, true, std::string("\x01\x00\x02", 3));
  server.answer(1, 0, false, "all good\n");
  ASSERT_TRUE(pump_until([&] { return first.calls.size() == 1 && second.calls.size() == 1; }));
  EXPECT_FALSE(second.calls[0].aborted);
  EXPECT_EQ(second.calls[0].result.code, 7);
  EXPECT_TRUE(second.calls[0].result.binary);
  EXPECT_EQ(second.calls[0].bytes, std::string("\x01\x00\x02", 3));
  EXPECT_FALSE(first.calls[0].aborted);
  EXPECT_EQ(first.calls[0].result.code, 0);
  EXPECT_FALSE(first.calls[0].result.binary);
  EXPECT_EQ(first.calls[0].bytes, "all good\n");
  EXPECT_LT(second.calls[0].order, first.calls[0].order);
}

TEST_F(IPCClientTest, ServerCloseAbortsEveryPendingCallOnceInIdOrder) {
  ScriptedServer server;
  ASSERT_TRUE(connect_client(server));
  RecordingCallback callbacks[3]{RecordingCallback(&clock_), RecordingCallback(&clock_), RecordingCallback(&clock_)};
  // Issued so that the map order (by id) differs from the order of the
  // callback objects only through the ids.
  for (RecordingCallback& callback : callbacks) IPC::remote_procedure_call({"status"}, &callback);
  ASSERT_TRUE(pump_until([&] { return server.of_type(Message::TYPE_IPC_RPC_REQ).size() == 3; }));
  server.answer(2, 0, false, "done");
  ASSERT_TRUE(pump_until([&] { return callbacks[1].calls.size() == 1; }));

  websocket_server_close(server.wss, server.last_id);
  ASSERT_TRUE(pump_until([&] { return delegate_.closes == 1; }));
  settle();
  for (int i : {0, 2}) {
    ASSERT_EQ(callbacks[i].calls.size(), 1u) << i;
    EXPECT_TRUE(callbacks[i].calls[0].aborted);
    EXPECT_EQ(callbacks[i].calls[0].result.code, 0);
    EXPECT_FALSE(callbacks[i].calls[0].result.binary);
    EXPECT_EQ(callbacks[i].calls[0].result.message.size, 0u);
  }
  EXPECT_LT(callbacks[0].calls[0].order, callbacks[2].calls[0].order);
  EXPECT_EQ(callbacks[1].calls.size(), 1u);
  EXPECT_FALSE(callbacks[1].calls[0].aborted);

  // The closed client answers a new call at once; close_client releases it.
  RecordingCallback late(&clock_);
  IPC::remote_procedure_call({"status"}, &late);
  ASSERT_EQ(late.calls.size(), 1u);
  EXPECT_TRUE(late.calls[0].aborted);
  IPC::close_client();
  EXPECT_EQ(delegate_.closes, 1);
  for (const RecordingCallback& callback : callbacks) EXPECT_EQ(callback.calls.size(), 1u);
}

TEST_F(IPCClientTest, CallBeforeTheClientStartedIsAbortedAtOnce) {
  RecordingCallback callback(&clock_);
  IPC::remote_procedure_call({"status"}, &callback);
  ASSERT_EQ(callback.calls.size(), 1u);
  EXPECT_TRUE(callback.calls[0].aborted);
  EXPECT_EQ(callback.calls[0].result.code, 0);
  EXPECT_FALSE(callback.calls[0].result.binary);
  EXPECT_TRUE(callback.calls[0].bytes.empty());
}

TEST_F(IPCClientTest, CloseClientAbortsPendingCallsAndWaitsForTheClose) {
  ScriptedServer server;
  ASSERT_TRUE(connect_client(server));
  RecordingCallback callback(&clock_);
  IPC::remote_procedure_call({"status"}, &callback);
  IPC::close_client();
  ASSERT_EQ(callback.calls.size(), 1u);
  EXPECT_TRUE(callback.calls[0].aborted);
  EXPECT_EQ(delegate_.closes, 1);
  EXPECT_TRUE(pump_until([&] { return server.closed == 1; }));
}

// An answer the client cannot read (as one cut short by a wrapped size
// field arrives) fails the call it names at once, or every pending call
// when not even its request id arrived; a daemon that never answers holds
// a caller only until the call's time limit.
TEST_F(IPCClientTest, UnreadableOrMissingAnswersEndTheWait) {
  ScriptedServer server;
  ASSERT_TRUE(connect_client(server));
  RecordingCallback cut(&clock_);
  RecordingCallback other(&clock_);
  IPC::remote_procedure_call({"cache", "info"}, &cut);
  IPC::remote_procedure_call({"status"}, &other);
  ASSERT_TRUE(pump_until([&] { return server.of_type(Message::TYPE_IPC_RPC_REQ).size() == 2; }));
  AllocatorFixed<1024> arena;
  auto* answer = MessageIPCResRemoteProcedureCall::build(&arena, 1, 0, false, str("the whole answer"));
  answer->payload.size = 100000;
  websocket_server_send_message(server.wss, server.last_id, reinterpret_cast<const Message*>(answer));
  ASSERT_TRUE(pump_until([&] { return cut.calls.size() == 1; }));
  EXPECT_FALSE(cut.calls[0].aborted);
  EXPECT_EQ(cut.calls[0].result.code, 1);
  EXPECT_EQ(cut.calls[0].bytes, "Received an unreadable answer from the daemon");
  EXPECT_TRUE(other.calls.empty());

  // Four bytes of an answer whose size wrapped: no request id to go by.
  auto* stub = MessageIPCResRemoteProcedureCall::build(&arena, 2, 0, false, {});
  Message::set_size_of(reinterpret_cast<Message*>(stub), Message::HEADER_SIZE);
  websocket_server_send_message(server.wss, server.last_id, reinterpret_cast<const Message*>(stub));
  ASSERT_TRUE(pump_until([&] { return other.calls.size() == 1; }));
  EXPECT_EQ(other.calls[0].bytes, "Received an unreadable answer from the daemon");

  IPC::call_timeout = std::chrono::milliseconds(200);
  RecordingCallback unanswered(&clock_);
  bool done = false;
  struct Done final : ICommandCallback {
    Done(RecordingCallback* inner_in, bool* done_in) : inner(inner_in), done(done_in) {}
    void operator()(bool aborted, const CommandResult& result) override {
      (*inner)(aborted, result);
      *done = true;
    }
    RecordingCallback* inner;
    bool* done;
  } callback(&unanswered, &done);
  IPC::remote_procedure_call({"status"}, &callback);
  EXPECT_FALSE(IPC::run_until_answered(done));
  IPC::call_timeout = IPC::CALL_TIMEOUT_DEFAULT;
  ASSERT_EQ(unanswered.calls.size(), 1u);
  EXPECT_TRUE(unanswered.calls[0].aborted);
  EXPECT_EQ(delegate_.closes, 0);
}

TEST_F(IPCClientTest, StrayMessagesAreLoggedAndTheConnectionStays) {
  ScriptedServer server;
  ASSERT_TRUE(connect_client(server));
  LogCapture log(spdlog::get("ipc_client"));

  // A result for no pending call whose payload runs past its message.
  AllocatorFixed<1024> arena;
  auto* malformed = MessageIPCResRemoteProcedureCall::build(&arena, 5, 0, false, str("abc"));
  malformed->payload.size = 100;
  websocket_server_send_message(server.wss, server.last_id, reinterpret_cast<const Message*>(malformed));
  auto* event = MessageIPCEvent::build(&arena, 21, 1, {});
  websocket_server_send_message(server.wss, server.last_id, reinterpret_cast<const Message*>(event));
  server.answer(77, 0, false, "nobody asked");

  RecordingCallback callback(&clock_);
  IPC::remote_procedure_call({"status"}, &callback);
  ASSERT_TRUE(pump_until([&] { return server.of_type(Message::TYPE_IPC_RPC_REQ).size() == 1; }));
  server.answer(1, 0, false, "still here");
  ASSERT_TRUE(pump_until([&] { return callback.calls.size() == 1; }));
  EXPECT_FALSE(callback.calls[0].aborted);
  EXPECT_EQ(callback.calls[0].bytes, "still here");
  EXPECT_EQ(log.messages(spdlog::level::critical),
            (std::vector<std::string>{"received malformed message, ignoring...",
                                      "received unsupported message type: 198", "unrecognised request id: 77"}));
  EXPECT_EQ(delegate_.closes, 0);
}

}  // namespace

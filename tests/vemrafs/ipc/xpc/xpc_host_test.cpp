/*
 * Drives the XPC host through its public calls while the test plays the relay on the other end of
 * the connection. The scripted relay records what the host sends under a lock and answers
 * registrations as told; commands registered at start-up stand behind the relayed calls, and
 * global vectors record the watch-list cleanups. Work posted to the main loop runs only while a
 * test pumps that loop, so checks wait on a condition instead of reading at once. Each test starts
 * the relay, then the host, waits for the registration and acts; the fixture destroys the host
 * before the relay.
 */
#include "vemrafs/ipc/xpc/xpc_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/event_emitter.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/os/dispatch_queue.h"
#include "common/os/xpc_connection.h"
#include "common/os/xpc_service_directory.h"
#include "support/log_capture.h"
#include "support/relay_listener.h"
#include "support/scratch_directory.h"
#include "support/who_am_i_command.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"

namespace {

using namespace std::chrono_literals;

// Long enough for anything these tests wait for; a timeout is a lost event.
constexpr auto WAIT_LIMIT = 10s;
// The reconnect back-off's base delay in these tests.
constexpr auto BASE_DELAY = 20ms;

// Copies by length rather than up to a terminator, so zero bytes inside a value survive.
std::string text(ConstArray<char> value) { return std::string(value.data, value.size); }

// ---- Commands the relayed calls run ---------------------------------------

// A binary status record: its first u32 is its size.
constexpr uint8_t RECORD[12] = {12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// The record holds zero bytes from its second byte on, so the caller gets all 12 bytes only if the
// result travels by length.
class CommandRecord : public ICommand {
 public:
  PrepareResult prepare(Options*, ConstArray<char>*) override { return NEEDS_INSTANCE; }
  CommandResult execute() override {
    return {0, true, {sizeof(RECORD), reinterpret_cast<const char*>(RECORD)}};
  }
};

// Runs without a database, like "init".
class CommandLocal : public ICommand {
 public:
  // Returning 0 instead of NEEDS_INSTANCE is what makes a relayed "init" come back as "Command
  // cannot be invoked via RPC"; execute is not reached that way.
  PrepareResult prepare(Options*, ConstArray<char>*) override { return 0; }
  CommandResult execute() override { return {0, false, str("ran")}; }
};

// A non-zero code with no output: the caller is expected to see the plain text "Command failed",
// not the code 3.
class CommandFail : public ICommand {
 public:
  PrepareResult prepare(Options*, ConstArray<char>*) override { return NEEDS_INSTANCE; }
  CommandResult execute() override { return {3, false, {}}; }
};

// Overrides the callback form of execute, since the abort flag is passed beside the result. The
// result also carries code 1, yet the answer expected is "Command aborted", so the flag has to win
// over the code.
class CommandAbort : public ICommand {
 public:
  PrepareResult prepare(Options*, ConstArray<char>*) override { return NEEDS_INSTANCE; }
  void execute(ICommandCallback* callback) override { (*callback)(true, {1, false, {}}); }
};

// The chain stops at the first definition that fails, and SetUp asserts the outcome, so a name
// clash shows up there rather than as an unknown command in some later test.
const bool registered = CommandDef::define<CommandRecord>("xpc-test:record") &&
                        CommandDef::define<CommandWhoAmI>("xpc-test:whoami") &&
                        CommandDef::define<CommandFail>("xpc-test:fail") &&
                        CommandDef::define<CommandAbort>("xpc-test:abort");
// The real "init" prepares to run without a database too; whichever
// registers first answers.
const bool registered_init = CommandDef::define<CommandLocal>("init");

// ---- The cache manager's watch lists, recorded ----------------------------

std::vector<int> cleaned_connections;
// Both vectors are global because the hooks are plain functions with nowhere to keep state. They
// have no lock: tests read them between steps of the main loop, which relies on the hooks running
// there too. SetUp empties them for each test.
std::vector<std::string> cleaned_host_names;

void record_clean(int connection_id) { cleaned_connections.push_back(connection_id); }
void record_clean_by_host_name(ConstArray<char> host_name) { cleaned_host_names.push_back(text(host_name)); }

// ---- The relay, played by the test ----------------------------------------

// A listener on the relay's service name that records what its peers send
// and answers registrations as told. Messages to the host go to the last
// peer that connected.
class ScriptedRelay {
 public:
  // SILENT still records the registration but sends no result, which holds the host in the state
  // between connected and registered until the test sends a result itself.
  enum Answer { ACCEPT, REJECT, SILENT };

  bool start() { return listener_.start(); }
  // Ends the listener and its peers: the host loses its connection.
  void stop() { listener_.stop(); }

  // Affects registrations that arrive from now on; the error text is sent only with REJECT. A test
  // that changes the answer between two connections has to do so before the relay starts again.
  void set_answer(Answer answer, std::string error = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
    error_ = std::move(error);
  }

  // A failed ASSERT leaves only this function, so the calling test is marked as failed but runs
  // on.
  void send(const OSXPCDictionary& message) { ASSERT_TRUE(listener_.send_to_last_peer(message)) << "no host connected"; }

  // What the host sent, in order.
  std::vector<OSXPCDictionary> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so callers can walk it while the listener goes on
    // recording.
    return received_;
  }
  // Filters the copy from received() and must not take the lock itself, as std::mutex is not
  // recursive. Messages without a type are skipped. The order of arrival is kept.
  std::vector<OSXPCDictionary> received_of_type(int64_t type) {
    std::vector<OSXPCDictionary> out;
    for (OSXPCDictionary& message : received()) {
      int64_t message_type = 0;
      if (os_xpc_dictionary_get_int64(message, XPC_KEY_TYPE, &message_type) && message_type == type) {
        out.push_back(std::move(message));
      }
    }
    return out;
  }

 private:
  // Records every message before looking at its type, so tests can also count those that get no
  // reply. Only a registration is answered, over the peer it came from. The lock is held
  // throughout, which keeps the answer and its error text from changing halfway.
  void on_message(OSXPCConnectionRef peer, const OSXPCDictionary& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(message);
    int64_t type = 0;
    os_xpc_dictionary_get_int64(message, XPC_KEY_TYPE, &type);
    if (type != HOST_REGISTER || answer_ == SILENT || !peer) return;
    OSXPCDictionary result;
    os_xpc_dictionary_set_int64(&result, XPC_KEY_TYPE, HOST_REGISTER_RESULT);
    os_xpc_dictionary_set_bool(&result, XPC_KEY_ACCEPTED, answer_ == ACCEPT);
    if (answer_ == REJECT) os_xpc_dictionary_set_string(&result, XPC_KEY_ERROR, str(error_));
    os_xpc_connection_send_message(peer, result);
  }

  // Guards the three members below, which the test thread and the listener's handler share.
  std::mutex mutex_;
  Answer answer_ = ACCEPT;
  std::string error_;
  std::vector<OSXPCDictionary> received_;
  // Last: destroyed first, so no handler call outlives the members above.
  RelayListener listener_{"test.relay",
                          [this](OSXPCConnectionRef peer, const OSXPCDictionary& message) { on_message(peer, message); }};
};

// A relayed call as the relay hands it to the host; the flags leave a
// required field out.
struct Call {
  // Tests that send several calls with the same token may keep 7; it makes the connection id -9.
  uint64_t token = 7;
  std::string request_id = "r1";
  std::string method;
  std::string params;
  bool with_token = true;
  bool with_request_id = true;
  bool with_method = true;
};

// Covers the complete calls; a test that wants a field missing clears the matching flag on the
// returned value.
Call make_call(std::string request_id, std::string method, uint64_t token = 7, std::string params = {}) {
  Call call;
  call.token = token;
  call.request_id = std::move(request_id);
  call.method = std::move(method);
  call.params = std::move(params);
  return call;
}

// Builds the message field by field so that an omitted field is truly absent, not empty or zero. A
// token of 0 with with_token set is still sent, which is a case of its own.
OSXPCDictionary rpc_request(const Call& call) {
  OSXPCDictionary message;
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, RPC_REQUEST);
  if (call.with_token) os_xpc_dictionary_set_uint64(&message, XPC_KEY_CLIENT_PTR, call.token);
  if (call.with_request_id) os_xpc_dictionary_set_string(&message, XPC_KEY_REQUEST_ID, str(call.request_id));
  if (call.with_method) os_xpc_dictionary_set_string(&message, XPC_KEY_METHOD, str(call.method));
  // Parameters travel as raw data, not as a string, and are left out altogether when empty.
  if (!call.params.empty()) {
    os_xpc_dictionary_set_data(&message, XPC_KEY_PARAMS,
                               {call.params.size(), reinterpret_cast<const uint8_t*>(call.params.data())});
  }
  return message;
}

// The marker keeps a missing key apart from one that holds an empty string, so one comparison can
// check both the value and its absence.
std::string string_of(const OSXPCDictionary& message, const char* key) {
  ConstArray<char> value;
  return os_xpc_dictionary_get_string(message, key, &value) ? text(value) : "<absent>";
}

// Like string_of, but for data values; the length is kept, so binary results compare byte for
// byte.
std::string data_of(const OSXPCDictionary& message, const char* key) {
  ConstArray<uint8_t> value;
  if (!os_xpc_dictionary_get_data(message, key, &value)) return "<absent>";
  return std::string(reinterpret_cast<const char*>(value.data), value.size);
}

// Counts whole-line matches only; a line that merely contains the text does not count.
int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Gives each test its own service directory, relay and log capture. The host itself is static
// state, so whatever a test changes on it has to be undone in TearDown or it leaks into the next
// test.
class XPCHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registered);
    os_xpc_set_service_directory_for_testing(scratch_.path(), true);
    // The delay and the hooks are set before any test calls init, so the first connection already
    // uses them.
    XPCHost::reconnect_base_delay = BASE_DELAY;
    XPCHost::set_cache_watch_hooks({&record_clean, &record_clean_by_host_name});
    cleaned_connections.clear();
    cleaned_host_names.clear();
    // The id the host is expected to derive from the path passed to init: for a scratch path of
    // /tmp/a it would be "vemrafs-/tmp/a".
    host_id_ = "vemrafs-" + scratch_.path();
  }

  void TearDown() override {
    // The host goes first: stopping the relay under a live host would count as a lost connection
    // and schedule a reconnect.
    XPCHost::destroy();
    relay_.stop();
    XPCHost::set_cache_watch_hooks({});
    XPCHost::set_client_connected_callback({});
    XPCHost::set_client_disconnected_callback({});
    XPCHost::reconnect_base_delay = XPCHost::RECONNECT_BASE_DELAY_DEFAULT;
    // Runs what is still queued on the main loop, so that no leftover work from this test runs
    // inside the next one.
    while (io_context_poll_one() != 0) {
    }
    os_xpc_set_service_directory_for_testing("", true);
  }

  // Runs the main loop on this thread until done holds; false when it did
  // not within the wait limit.
  bool pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    // The condition is tested before the clock, so one that already holds succeeds without running
    // the loop. The thread sleeps only when the loop had nothing to do, which keeps a busy queue
    // moving at full speed.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io_context_poll_one() == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Runs the main loop for a while, for checks that something does not
  // happen.
  void pump_for(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    // Built on pump_until, so a duration beyond WAIT_LIMIT would be cut to that limit.
    pump_until([&] { return std::chrono::steady_clock::now() > deadline; });
  }

  bool logged(const std::string& line) {
    // Looks at everything captured so far, so a line logged earlier satisfies it at once. To wait
    // for a repeat of a line, clear the capture first or wait for a count.
    return pump_until([&] { return count_of(log_.messages(), line) > 0; });
  }

  // Starts the relay and the host, and waits for the registration.
  void start_registered() {
    // The relay must listen before the host starts, otherwise the first attempt fails and the test
    // begins with a warning and a back-off step.
    ASSERT_TRUE(relay_.start());
    ASSERT_TRUE(XPCHost::init(OSPath(str(scratch_.path()))));
    ASSERT_TRUE(pump_until([] { return XPCHost::is_connected(); }));
  }

  // The answer to the call, once it came.
  OSXPCDictionary call(const Call& call) {
    // The answer is found by request id among all responses recorded so far, so each id may be
    // used only once within a test; a repeated id would return the older answer. On a timeout the
    // test is marked as failed and an empty dictionary comes back.
    relay_.send(rpc_request(call));
    OSXPCDictionary answer;
    EXPECT_TRUE(pump_until([&] {
      for (const OSXPCDictionary& response : relay_.received_of_type(RPC_RESPONSE)) {
        if (string_of(response, XPC_KEY_REQUEST_ID) == call.request_id) {
          answer = response;
          return true;
        }
      }
      return false;
    })) << "no answer to " << call.method;
    return answer;
  }

  // Members are destroyed in reverse order, so the directory outlives the relay that uses it.
  ScratchDirectory scratch_;
  std::string host_id_;
  ScriptedRelay relay_;
  LogCapture log_{create_logger("XPCHost")};
};

TEST_F(XPCHostTest, RegistersWithTheRelayOnce) {
  start_registered();
  std::vector<OSXPCDictionary> registrations = relay_.received_of_type(HOST_REGISTER);
  ASSERT_EQ(registrations.size(), 1u);
  // Exactly two entries, the type and the id, so a field added to the registration has to be added
  // here as well.
  EXPECT_EQ(os_xpc_dictionary_get_count(registrations[0]), 2u);
  EXPECT_EQ(string_of(registrations[0], XPC_KEY_ID), host_id_);
  EXPECT_TRUE(logged("XPC host initializing with id '" + host_id_ + "'"));
  EXPECT_TRUE(logged("Registered with XPC service as '" + host_id_ + "'"));

  // A second init must be refused with a warning and leave the running connection alone. The wait
  // of 5 x 20ms = 100ms gives a wrongly sent second registration time to arrive.
  EXPECT_FALSE(XPCHost::init(OSPath(str(scratch_.path()))));
  EXPECT_EQ(log_.messages(spdlog::level::warn), std::vector<std::string>{"XPC host already initialized"});
  EXPECT_TRUE(XPCHost::is_connected());
  pump_for(5 * BASE_DELAY);
  EXPECT_EQ(relay_.received_of_type(HOST_REGISTER).size(), 1u);
}

// A rejection leaves the connection open and must not start the back-off; otherwise a host that
// the relay refuses would keep on asking.
TEST_F(XPCHostTest, RejectedRegistrationWaitsForTheConnectionToFail) {
  relay_.set_answer(ScriptedRelay::REJECT, "x");
  ASSERT_TRUE(relay_.start());
  ASSERT_TRUE(XPCHost::init(OSPath(str(scratch_.path()))));
  ASSERT_TRUE(logged("Registration rejected: x"));
  EXPECT_EQ(log_.messages(spdlog::level::err), std::vector<std::string>{"Registration rejected: x"});

  // Well past the first reconnect delays: no second attempt.
  pump_for(10 * BASE_DELAY);
  EXPECT_FALSE(XPCHost::is_connected());
  EXPECT_EQ(relay_.received_of_type(HOST_REGISTER).size(), 1u);
  // The wait above lasts 10 x 20ms = 200ms, so both the missing registration and the missing log
  // line show that no retry was planned.
  for (const std::string& line : log_.messages()) EXPECT_EQ(line.find("Scheduling"), std::string::npos) << line;

  // Only a failed connection brings the next attempt.
  relay_.stop();
  // Set before the relay starts again, so that the new registration cannot meet the old REJECT.
  relay_.set_answer(ScriptedRelay::ACCEPT);
  ASSERT_TRUE(relay_.start());
  EXPECT_TRUE(pump_until([] { return XPCHost::is_connected(); }));
}

// Each row sends one call and compares both result and error, so a success that also carries an
// error fails, and so does an error that also carries a result.
TEST_F(XPCHostTest, RelayedCallsRunAsDaemonCommands) {
  start_registered();
  struct Case {
    std::string method;
    std::string params;
    std::string result;  // "<absent>" when an error is expected
    std::string error;   // "<absent>" on success
  } cases[] = {
      {"xpc-test:record", "", std::string(reinterpret_cast<const char*>(RECORD), sizeof(RECORD)), "<absent>"},
      {"xpc-test:whoami", "", "xpc-client -9", "<absent>"},
      {"init", "", "<absent>", "Command cannot be invoked via RPC"},
      {"x", "", "<absent>", "Unknown command: x"},
      {"xpc-test:whoami", "surplus ", "<absent>", "Unused argument: 'surplus'"},
      {"xpc-test:whoami", "--bogus", "<absent>", "Unrecognised option: --bogus"},
      {"xpc-test:fail", "", "<absent>", "Command failed"},
      {"xpc-test:abort", "", "<absent>", "Command aborted"},
  };
  int request = 0;
  for (const Case& c : cases) {
    // Numbering the requests gives every row its own id, which call needs to tell the answers
    // apart.
    OSXPCDictionary answer = call(make_call("req-" + std::to_string(++request), c.method, 7, c.params));
    uint64_t token = 0;
    EXPECT_TRUE(os_xpc_dictionary_get_uint64(answer, XPC_KEY_CLIENT_PTR, &token));
    // The token has to come back unchanged. It also sets the identity the command sees: 7 becomes
    // connection id -2 - 7 = -9, hence "xpc-client -9" in the table.
    EXPECT_EQ(token, 7u) << c.method;
    EXPECT_EQ(data_of(answer, XPC_KEY_RESULT), c.result) << c.method << " " << c.params;
    EXPECT_EQ(string_of(answer, XPC_KEY_ERROR), c.error) << c.method << " " << c.params;
  }
  EXPECT_EQ(CommandWhoAmI::last_thread.load(), std::this_thread::get_id()) << "commands run on the main loop";
  // The log line has one space after each argument, also after the last. That space is not copied
  // from the parameters: the redaction test sends none at the end and still expects it.
  EXPECT_EQ(count_of(log_.messages(spdlog::level::info), "XPC RPC: xpc-test:whoami surplus "), 1);
}

TEST_F(XPCHostTest, LogLineHidesTokensAndSeeds) {
  start_registered();
  // The option --token takes two values and both must be hidden, --seed takes one. The answer is
  // ignored, since only the log matters here.
  call(make_call("r1", "xpc-test:whoami", 7, "--token https://o.example secret-data --seed 00ff"));
  EXPECT_EQ(count_of(log_.messages(spdlog::level::info),
                     "XPC RPC: xpc-test:whoami --token <redacted> <redacted> --seed <redacted> "),
            1);
  // Searches all captured lines at every level, so the values may not slip out through an error
  // message either.
  for (const std::string& line : log_.messages()) {
    EXPECT_EQ(line.find("secret-data"), std::string::npos) << line;
    EXPECT_EQ(line.find("00ff"), std::string::npos) << line;
  }
}

TEST_F(XPCHostTest, ConnectionIdsComeFromTheLow31BitsOfTheToken) {
  start_registered();
  const struct {
    uint64_t token;
    // The id is -2 minus the low 31 bits: 1 gives -3 and 5 gives -7. For 2^31 + 1 bit 31 is
    // dropped, which leaves 1 and gives -3 again.
    const char* expected;
  } cases[] = {{1, "xpc-client -3"}, {5, "xpc-client -7"}, {(uint64_t{1} << 31) + 1, "xpc-client -3"}};
  int request = 0;
  for (const auto& c : cases) {
    OSXPCDictionary answer = call(make_call("id-" + std::to_string(++request), "xpc-test:whoami", c.token));
    EXPECT_EQ(data_of(answer, XPC_KEY_RESULT), c.expected) << c.token;
  }
  // The one token whose id would not fit takes the lowest id, never a
  // positive one (an IPC connection's) nor -1 (the command line's).
  EXPECT_EQ(xpc_connection_id_of_client(0x7FFFFFFE), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(xpc_connection_id_of_client(0x7FFFFFFF), std::numeric_limits<int32_t>::min());
}

// Sends four notices in a row and checks that only the disconnect with a real token cleans a watch
// list, while both notices with a client id reach the callbacks.
TEST_F(XPCHostTest, ClientNoticesCleanWatchListsAndCallTheCallbacks) {
  std::mutex mutex;
  std::vector<std::string> notices;
  XPCHost::set_client_connected_callback([&](const char* id) {
    std::lock_guard<std::mutex> lock(mutex);
    notices.push_back(std::string("connected ") + id);
  });
  XPCHost::set_client_disconnected_callback([&](const char* id) {
    std::lock_guard<std::mutex> lock(mutex);
    notices.push_back(std::string("disconnected ") + id);
  });
  start_registered();

  OSXPCDictionary connected;
  os_xpc_dictionary_set_int64(&connected, XPC_KEY_TYPE, CLIENT_CONNECTED);
  os_xpc_dictionary_set_string(&connected, XPC_KEY_CLIENT_ID, str("client-5"));
  relay_.send(connected);
  OSXPCDictionary without_token;  // no token: nothing to clean
  os_xpc_dictionary_set_int64(&without_token, XPC_KEY_TYPE, CLIENT_DISCONNECTED);
  os_xpc_dictionary_set_uint64(&without_token, XPC_KEY_CLIENT_TOKEN, 0);
  relay_.send(without_token);
  OSXPCDictionary disconnected;
  os_xpc_dictionary_set_int64(&disconnected, XPC_KEY_TYPE, CLIENT_DISCONNECTED);
  os_xpc_dictionary_set_uint64(&disconnected, XPC_KEY_CLIENT_TOKEN, 5);
  os_xpc_dictionary_set_string(&disconnected, XPC_KEY_CLIENT_ID, str("client-5"));
  relay_.send(disconnected);
  OSXPCDictionary unknown;
  // The unknown type goes last: 99 is 0x63, and as messages are handled in order, its log line
  // shows that the host has received the three before it.
  os_xpc_dictionary_set_int64(&unknown, XPC_KEY_TYPE, 99);
  relay_.send(unknown);

  ASSERT_TRUE(logged("Unknown message type: 0x63"));
  ASSERT_TRUE(pump_until([&] { return !cleaned_connections.empty(); }));
  // Goes on pumping after the first cleanup, so that a second, unwanted one would be seen.
  pump_for(2 * BASE_DELAY);
  // Token 5 maps to -2 - 5 = -7. The notice with token 0 adds nothing; it would otherwise show up
  // as -2.
  EXPECT_EQ(cleaned_connections, std::vector<int>{-7});
  // Cleaning by host name is kept for the loss of the whole relay; a single client leaving must
  // not touch the lists of the others.
  EXPECT_TRUE(cleaned_host_names.empty());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(notices, (std::vector<std::string>{"connected client-5", "disconnected client-5"}));
}

TEST_F(XPCHostTest, CallsWithoutRequiredFieldsAreNeverAnswered) {
  start_registered();
  // Four copies, each then broken in one way. A token of 0 counts as missing even though the field
  // is present.
  std::vector<Call> broken(4, make_call("broken", "xpc-test:whoami"));
  broken[0].with_token = false;
  broken[1].token = 0;
  broken[2].with_method = false;
  broken[3].with_request_id = false;
  for (const Call& c : broken) relay_.send(rpc_request(c));
  // Delivered and posted in order: once this is answered, the others have
  // been dropped.
  call(make_call("good", "xpc-test:whoami"));

  std::vector<OSXPCDictionary> responses = relay_.received_of_type(RPC_RESPONSE);
  // A single response in total proves the drop for all four, including the one without a request
  // id, which could not be looked up by id.
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(string_of(responses[0], XPC_KEY_REQUEST_ID), "good");
  EXPECT_EQ(count_of(log_.messages(spdlog::level::err), "RPC request missing required fields"), 4);
}

// Follows the back-off through a loss, several failed attempts, a new registration and a second
// loss. The lines are expected to name 1s, 2s and 4s although the base delay is 20ms here, so
// their text does not show the real waiting time.
TEST_F(XPCHostTest, LosingTheRelayDropsRelayedWatchListsAndReconnectsWithBackOff) {
  std::shared_ptr<spdlog::logger> host_logger = create_logger("XPCHost");
  const spdlog::level::level_enum saved_level = host_logger->level();
  host_logger->set_level(spdlog::level::debug);
  start_registered();
  relay_.stop();
  ASSERT_TRUE(logged("XPC connection lost"));
  EXPECT_FALSE(XPCHost::is_connected());
  ASSERT_TRUE(pump_until([] { return !cleaned_host_names.empty(); }));
  // Relayed clients share this host name, so one cleanup by name covers them all when the relay
  // goes away.
  EXPECT_EQ(cleaned_host_names[0], "xpc-client");

  // Without a relay each attempt fails and the next waits twice as long.
  ASSERT_TRUE(logged("Scheduling XPC reconnect in 4s (attempt 3)"));
  // Started only after the third delay was announced, which guarantees that the attempts before it
  // found no relay.
  ASSERT_TRUE(relay_.start());
  // The registration is logged just after the host counts itself connected.
  const std::string registered = "Registered with XPC service as '" + host_id_ + "'";
  // Two lines are needed: one from start_registered and one from the reconnect.
  ASSERT_TRUE(pump_until([&] { return count_of(log_.messages(spdlog::level::info), registered) == 2; }));
  EXPECT_TRUE(XPCHost::is_connected());
  std::vector<std::string> scheduled;
  for (const std::string& line : log_.messages(spdlog::level::debug)) {
    if (line.rfind("Scheduling", 0) == 0) scheduled.push_back(line);
  }
  // A lower bound, because a further attempt may fail before the relay is up; only the first three
  // lines are compared.
  ASSERT_GE(scheduled.size(), 3u);
  // A daemon without a relay would otherwise warn at every attempt: the
  // loss is a warning once, the failed attempts are debug lines.
  EXPECT_EQ(count_of(log_.messages(spdlog::level::warn), "XPC connection lost"), 1);
  EXPECT_GE(count_of(log_.messages(spdlog::level::debug), "XPC connection lost"), 2);
  for (const std::string& line : log_.messages(spdlog::level::info)) {
    EXPECT_NE(line.rfind("Scheduling", 0), 0u) << line;
  }
  EXPECT_EQ(scheduled[0], "Scheduling XPC reconnect in 1s (attempt 1)");
  EXPECT_EQ(scheduled[1], "Scheduling XPC reconnect in 2s (attempt 2)");
  EXPECT_EQ(scheduled[2], "Scheduling XPC reconnect in 4s (attempt 3)");
  // Registered again under the same id.
  std::vector<OSXPCDictionary> registrations = relay_.received_of_type(HOST_REGISTER);
  // The relay keeps its record across stop and start, so the first registration is in the list too
  // and the last one is the reconnect.
  ASSERT_FALSE(registrations.empty());
  EXPECT_EQ(string_of(registrations.back(), XPC_KEY_ID), host_id_);

  // The accepted registration reset the back-off.
  log_.clear();
  relay_.stop();
  ASSERT_TRUE(logged("XPC connection lost"));
  EXPECT_TRUE(logged("Scheduling XPC reconnect in 1s (attempt 1)"));
  // A loss after a successful registration warns again; only the failed attempts in between stay
  // quiet.
  EXPECT_EQ(count_of(log_.messages(spdlog::level::warn), "XPC connection lost"), 1);
  host_logger->set_level(saved_level);
}

TEST_F(XPCHostTest, DestroyCancelsTheScheduledReconnect) {
  start_registered();
  relay_.stop();
  ASSERT_TRUE(logged("Scheduling XPC reconnect in 1s (attempt 1)"));
  // Called while a reconnect is pending, so the timer exists and has to be cancelled rather than
  // merely never created.
  XPCHost::destroy();
  EXPECT_FALSE(XPCHost::is_connected());
  EXPECT_TRUE(logged("XPC host destroyed"));

  relay_.set_answer(ScriptedRelay::ACCEPT);
  // A second relay on the same service name with an empty record: anything it receives can only
  // come from a reconnect that should have been cancelled.
  ScriptedRelay fresh;
  ASSERT_TRUE(fresh.start());
  // 200ms is ten times the base delay, well past the moment at which the first retry was due.
  pump_for(10 * BASE_DELAY);
  EXPECT_TRUE(fresh.received().empty());
  EXPECT_FALSE(XPCHost::is_connected());
  EXPECT_EQ(count_of(log_.messages(), "Scheduling XPC reconnect in 2s (attempt 2)"), 0);
}

// Raises the same pair of events before registration, while registered and after destroy. Only the
// middle pair may arrive, so the total must be exactly two.
TEST_F(XPCHostTest, EventsReachTheRelayOnlyWhileRegistered) {
  // A watch update whose size word says 128 inside a longer payload, and a
  // mount state change.
  std::vector<unsigned char> update(140, 0xAB);
  const uint32_t parameter = 3;
  const uint32_t size = 128;
  // The parameter fills bytes 0 to 3 and the size word bytes 4 to 7, both in host byte order.
  std::memcpy(update.data(), &parameter, 4);
  std::memcpy(update.data() + 4, &size, 4);
  const unsigned char mount_state[8] = {2, 0, 0, 0, 1, 0, 0, 0};
  auto raise_both = [&] {
    EventEmitterBase::get(CACHE_WATCH_UPDATE)->dispatch_event({update.size(), update.data()});
    EventEmitterBase::get(MOUNT_STATE_CHANGE)->dispatch_event({sizeof(mount_state), mount_state});
  };

  relay_.set_answer(ScriptedRelay::SILENT);
  ASSERT_TRUE(relay_.start());
  ASSERT_TRUE(XPCHost::init(OSPath(str(scratch_.path()))));
  // Waits until the registration has arrived, so the connection is up and only the missing
  // acceptance can hold back the first pair.
  ASSERT_TRUE(pump_until([&] { return !relay_.received_of_type(HOST_REGISTER).empty(); }));
  raise_both();  // not registered yet

  OSXPCDictionary accepted;
  // The relay is silent in this test, so the acceptance is sent by hand at the moment the test
  // chooses.
  os_xpc_dictionary_set_int64(&accepted, XPC_KEY_TYPE, HOST_REGISTER_RESULT);
  os_xpc_dictionary_set_bool(&accepted, XPC_KEY_ACCEPTED, true);
  relay_.send(accepted);
  ASSERT_TRUE(pump_until([] { return XPCHost::is_connected(); }));
  raise_both();
  ASSERT_TRUE(pump_until([&] { return relay_.received_of_type(EVENT_BROADCAST).size() >= 2; }));

  XPCHost::destroy();
  raise_both();  // no longer listening
  pump_for(5 * BASE_DELAY);

  std::vector<OSXPCDictionary> events = relay_.received_of_type(EVENT_BROADCAST);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(string_of(events[0], XPC_KEY_EVENT_TYPE), "cache_watch_change");
  // Of the 140 bytes only the first 128 are forwarded, as the size word says; the mount state
  // change below has no such word and goes out whole.
  EXPECT_EQ(data_of(events[0], XPC_KEY_PAYLOAD), std::string(update.begin(), update.begin() + size));
  EXPECT_EQ(string_of(events[1], XPC_KEY_EVENT_TYPE), "mount_state_change");
  EXPECT_EQ(data_of(events[1], XPC_KEY_PAYLOAD), std::string(mount_state, mount_state + 8));
}

}  // namespace

// Any thread may raise a watch update with any bytes; the size word is the
// sender's claim, never read past the payload nor forwarded beyond it.
TEST_F(XPCHostTest, WatchUpdatesWhoseSizeWordLeavesThePayloadAreDropped) {
  // The rows cover a payload too short to hold the size word, a claim one byte too long (17 of
  // 16), a huge claim, and one that fits the payload but is too small to be an update.
  struct Case {
    const char* name;
    size_t payload_size;
    uint32_t size_word;  // written at byte 4 when the payload holds it
  };
  const Case cases[] = {
      {"five bytes, the size word cut short", 5, 0},
      {"the size word past the payload", 16, 17},
      {"the size word far past the payload", 32, 0x00FFFFFF},
      {"the size word below the fixed part", 16, 8},
  };
  start_registered();
  for (const Case& c : cases) {
    std::vector<unsigned char> payload(c.payload_size, 0);
    // The five-byte payload cannot hold bytes 4 to 7, so nothing is written there and its
    // size_word goes unused.
    if (c.payload_size >= 8) std::memcpy(payload.data() + 4, &c.size_word, 4);
    EventEmitterBase::get(CACHE_WATCH_UPDATE)->dispatch_event({payload.size(), payload.data()});
  }
  // A sound one behind them shows that the host still forwards.
  std::vector<unsigned char> sound(24, 0x11);
  const uint32_t sound_size = 16;
  std::memcpy(sound.data() + 4, &sound_size, 4);
  EventEmitterBase::get(CACHE_WATCH_UPDATE)->dispatch_event({sound.size(), sound.data()});
  ASSERT_TRUE(pump_until([&] { return !relay_.received_of_type(EVENT_BROADCAST).empty(); }));
  // The first event to arrive ends the wait above; another 100ms lets any further one show up
  // before they are counted.
  pump_for(5 * BASE_DELAY);

  std::vector<OSXPCDictionary> events = relay_.received_of_type(EVENT_BROADCAST);
  ASSERT_EQ(events.size(), 1u) << "a malformed update was forwarded";
  EXPECT_EQ(data_of(events[0], XPC_KEY_PAYLOAD), std::string(sound.begin(), sound.begin() + sound_size));
  // The short payload is checked by its log line as well, which gives the real payload length and
  // not a claimed size.
  EXPECT_EQ(count_of(log_.messages(), "Dropped a cache watch update of 5 bytes: shorter than its fixed part"), 1);
}

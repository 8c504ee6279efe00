// The relay program, run as a child process with its own HOME,
// XDG_RUNTIME_DIR and XDG_STATE_HOME; the test's peers connect to it
// through the local XPC layer on that runtime directory.
//
// Nothing here waits for something not to happen: a peer's sync() is a
// call the relay answers at once ("Host not found"), and since the relay
// handles every message in turn on one queue, whatever it sent a peer
// because of an earlier message has arrived before that answer.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abstract/base/build_info.h"
#include "common/os/dispatch_queue.h"
#include "common/os/xpc_connection.h"
#include "common/os/xpc_service_directory.h"
#include "support/require_root.h"
#include "support/scratch_directory.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"

namespace {

using namespace std::chrono_literals;

// Long enough for anything these tests wait for on a loaded machine; a
// timeout is a lost message or a relay that never came up.
constexpr auto RELAY_WAIT_LIMIT = 30s;
constexpr auto RELAY_POLL_INTERVAL = 20ms;
// An entry is cut to 1,024 bytes with its terminating zero.
constexpr size_t RELAY_LOG_CUT = 1023;
constexpr const char* RUNNING_LINE = "com.vemra.xpc/service: XPC service running";
constexpr const char* LISTENER_FAILED_LINE = "com.vemra.xpc/service: error: Failed to create Mach service listener";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

mode_t mode_of(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// ---- The relay process ----------------------------------------------------

// The environment of one relay: HOME, XDG_RUNTIME_DIR and XDG_STATE_HOME
// below a scratch directory, each replaceable (nullopt: unset).
struct RelayEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> runtime;
  std::optional<std::string> state;
};

class RelayProcess {
 public:
  RelayProcess(const RelayEnvironment& environment, const std::string& output_prefix)
      : stderr_path_(output_prefix + ".err") {
    // Everything the child needs is made before the fork: the test's
    // threads may hold the allocator's lock, so the child only duplicates
    // descriptors and executes.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      std::string variable = *entry;
      if (variable.rfind("HOME=", 0) == 0 || variable.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
          variable.rfind("XDG_STATE_HOME=", 0) == 0) {
        continue;
      }
      variables.push_back(variable);
    }
    if (environment.home) variables.push_back("HOME=" + *environment.home);
    if (environment.runtime) variables.push_back("XDG_RUNTIME_DIR=" + *environment.runtime);
    if (environment.state) variables.push_back("XDG_STATE_HOME=" + *environment.state);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VEMRAFS_XPC_SERVICE_PROGRAM), nullptr};
    int out = open((output_prefix + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(out);
    close(err);
  }
  ~RelayProcess() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::string err() const { return read_file(stderr_path_); }

  // Polls standard error for text; false (after the limit, or once the
  // relay has ended without it) when it never showed.
  bool wait_for_err(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + RELAY_WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      if (has_exited()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(RELAY_POLL_INTERVAL);
    }
    return false;
  }
  bool wait_until_running() { return wait_for_err(RUNNING_LINE); }

  // The wait status once it has ended, polled up to the limit.
  std::optional<int> wait_for_exit() {
    auto deadline = std::chrono::steady_clock::now() + RELAY_WAIT_LIMIT;
    while (!has_exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(RELAY_POLL_INTERVAL);
    return exit_status_;
  }
  void signal(int number) { kill(pid_, number); }
  pid_t pid() const { return pid_; }

  bool has_exited() {
    if (exit_status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
    return exit_status_.has_value();
  }

 private:
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// ---- Test peers -----------------------------------------------------------

std::string string_of(const OSXPCDictionary& message, const char* key) {
  ConstArray<char> value;
  if (!os_xpc_dictionary_get_string(message, key, &value)) return "<none>";
  return std::string(value.data, value.size);
}

std::string data_of(const OSXPCDictionary& message, const char* key) {
  ConstArray<uint8_t> value;
  if (!os_xpc_dictionary_get_data(message, key, &value)) return "<none>";
  return std::string(reinterpret_cast<const char*>(value.data), value.size);
}

int64_t type_of(const OSXPCDictionary& message) {
  int64_t type = 0;
  os_xpc_dictionary_get_int64(message, XPC_KEY_TYPE, &type);
  return type;
}

bool has_key(const OSXPCDictionary& message, const char* key) {
  int64_t i;
  uint64_t u;
  bool b;
  ConstArray<char> s;
  ConstArray<uint8_t> d;
  return os_xpc_dictionary_get_int64(message, key, &i) || os_xpc_dictionary_get_uint64(message, key, &u) ||
         os_xpc_dictionary_get_bool(message, key, &b) || os_xpc_dictionary_get_string(message, key, &s) ||
         os_xpc_dictionary_get_data(message, key, &d);
}

std::string describe(const OSXPCDictionary& message) {
  std::string text = "{type " + std::to_string(type_of(message));
  for (const char* key : {XPC_KEY_ID, XPC_KEY_CLIENT_ID, XPC_KEY_HOST_ID, XPC_KEY_REQUEST_ID, XPC_KEY_METHOD,
                          XPC_KEY_ERROR, XPC_KEY_EVENT_TYPE}) {
    ConstArray<char> value;
    if (os_xpc_dictionary_get_string(message, key, &value)) text += std::string(", ") + key + " " + string_of(message, key);
  }
  return text + "}";
}

struct MessageField {
  const char* key;
  enum { STRING, DATA, UINT64, INT64 } kind;
  std::string text;
  uint64_t number = 0;
};

OSXPCDictionary make_message(int64_t type, std::initializer_list<MessageField> fields = {}) {
  OSXPCDictionary message = os_xpc_dictionary_create();
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, type);
  for (const MessageField& field : fields) {
    switch (field.kind) {
      case MessageField::STRING:
        os_xpc_dictionary_set_string(&message, field.key, str(field.text));
        break;
      case MessageField::DATA:
        os_xpc_dictionary_set_data(&message, field.key,
                                   {field.text.size(), reinterpret_cast<const uint8_t*>(field.text.data())});
        break;
      case MessageField::UINT64:
        os_xpc_dictionary_set_uint64(&message, field.key, field.number);
        break;
      case MessageField::INT64:
        os_xpc_dictionary_set_int64(&message, field.key, static_cast<int64_t>(field.number));
        break;
    }
  }
  return message;
}

MessageField s(const char* key, std::string value) { return {key, MessageField::STRING, std::move(value)}; }
MessageField d(const char* key, std::string value) { return {key, MessageField::DATA, std::move(value)}; }
MessageField u(const char* key, uint64_t value) { return {key, MessageField::UINT64, {}, value}; }

// A connection to the relay that records what it receives. The messages
// are taken in arrival order by expect(); those not taken stay.
class Peer {
 public:
  explicit Peer(const std::string& name) : name_(name), state_(std::make_shared<State>()) {
    queue_ = os_dispatch_queue_create(("peer." + name).c_str());
    connection_ = os_xpc_connection_create_mach_service(OS_XPC_RELAY_SERVICE_NAME, queue_, 0);
    std::shared_ptr<State> state = state_;
    os_xpc_connection_set_event_handler(connection_, [state](OSXPCEvent& event) {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (event.kind == OS_XPC_EVENT_MESSAGE) state->messages.push_back(std::move(event.message));
      if (event.kind == OS_XPC_EVENT_ERROR) state->error = event.error;
      state->changed.notify_all();
    });
    os_xpc_connection_resume(connection_);
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const OSXPCDictionary& message) { os_xpc_connection_send_message(connection_, message); }
  void close() {
    if (connection_) os_xpc_connection_cancel(connection_);
  }

  void register_host(const std::string& id) { send(make_message(HOST_REGISTER, {s(XPC_KEY_ID, id)})); }
  // Registers as a client and returns the id the relay gave.
  std::string register_client() {
    send(make_message(CLIENT_REGISTER, {s(XPC_KEY_CLIENT_REGISTER_ID, "finder-sync")}));
    return string_of(expect(CLIENT_REGISTER), XPC_KEY_CLIENT_ID);
  }
  // Registers as a host and checks that the relay accepted.
  void register_accepted_host(const std::string& id) {
    register_host(id);
    OSXPCDictionary result = expect(HOST_REGISTER_RESULT);
    bool accepted = false;
    EXPECT_TRUE(os_xpc_dictionary_get_bool(result, XPC_KEY_ACCEPTED, &accepted) && accepted) << name_;
  }
  void subscribe(const std::string& event) { send(make_message(SUBSCRIBE_EVENT, {s(XPC_KEY_EVENT_TYPE, event)})); }
  void call(const std::string& host, const std::string& request, const std::string& method,
            std::optional<std::string> params = std::nullopt) {
    OSXPCDictionary message = make_message(
        RPC_REQUEST, {s(XPC_KEY_HOST_ID, host), s(XPC_KEY_REQUEST_ID, request), s(XPC_KEY_METHOD, method)});
    if (params) {
      os_xpc_dictionary_set_data(&message, XPC_KEY_PARAMS,
                                 {params->size(), reinterpret_cast<const uint8_t*>(params->data())});
    }
    send(message);
  }

  // The first message not yet taken of that type (and request id, when
  // given), waiting for it; a failure lists what did arrive.
  OSXPCDictionary expect(int64_t type, const std::string& request_id = {}) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    std::optional<OSXPCDictionary> found;
    state_->changed.wait_for(lock, RELAY_WAIT_LIMIT, [&] {
      for (auto it = state_->messages.begin(); it != state_->messages.end(); ++it) {
        if (type_of(*it) == type && (request_id.empty() || string_of(*it, XPC_KEY_REQUEST_ID) == request_id)) {
          found = std::move(*it);
          state_->messages.erase(it);
          return true;
        }
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << name_ << " received no message of type " << type << " " << request_id << "; it has "
                    << pending_locked();
      return make_message(0);
    }
    return std::move(*found);
  }

  // The first message not yet taken, whatever its type, waiting for it.
  OSXPCDictionary next() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_for(lock, RELAY_WAIT_LIMIT, [&] { return !state_->messages.empty(); })) {
      ADD_FAILURE() << name_ << " received nothing";
      return make_message(0);
    }
    OSXPCDictionary message = std::move(state_->messages.front());
    state_->messages.erase(state_->messages.begin());
    return message;
  }

  // Waits until every message the relay sent this peer before it handled
  // this call has arrived: the relay answers a call to an unknown host at
  // once, on this connection, after what it sent here before.
  void sync() {
    std::string request = "sync-" + std::to_string(++syncs_);
    call("\x01no-such-host", request, "pin");
    expect(RPC_RESPONSE, request);
  }

  // Waits until a message of type arrives (left for expect) or the
  // connection ends; false when neither happens within limit.
  bool answered_or_ended(int64_t type, std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
      if (state_->error != OS_XPC_ERROR_NONE) return true;
      for (const OSXPCDictionary& message : state_->messages) {
        if (type_of(message) == type) return true;
      }
      return false;
    });
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error != OS_XPC_ERROR_NONE;
  }

  // The messages not yet taken, described.
  std::string pending() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return pending_locked();
  }
  size_t pending_count() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<OSXPCDictionary> messages;
    OSXPCError error = OS_XPC_ERROR_NONE;
  };
  std::string pending_locked() {
    std::string text = "[";
    for (const OSXPCDictionary& message : state_->messages) text += describe(message) + " ";
    if (state_->error != OS_XPC_ERROR_NONE) text += "error " + std::to_string(state_->error);
    return text + "]";
  }

  std::string name_;
  std::shared_ptr<State> state_;
  OSDispatchQueueRef queue_;
  OSXPCConnectionRef connection_;
  int syncs_ = 0;
};

// ---- The fixture ----------------------------------------------------------

class RelayTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(mkdir(home().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(runtime().c_str(), 0700), 0);
    os_xpc_set_service_directory_for_testing(runtime() + "/vemrafs", true);
  }
  void TearDown() override {
    relay_.reset();
    os_xpc_set_service_directory_for_testing("", true);
  }

  std::string home() const { return scratch_.file("home"); }
  std::string runtime() const { return scratch_.file("run"); }
  std::string state() const { return scratch_.file("state"); }
  RelayEnvironment environment() const { return {home(), runtime(), state()}; }
  std::string log_path() const { return state() + "/vemrafs/xpc-service/service.log"; }

  // Starts a relay and waits until it listens.
  RelayProcess& start_relay(const RelayEnvironment& environment) {
    relay_ = std::make_unique<RelayProcess>(environment, scratch_.file("relay-" + std::to_string(++relays_)));
    EXPECT_TRUE(relay_->wait_until_running()) << relay_->err();
    return *relay_;
  }
  RelayProcess& start_relay() { return start_relay(environment()); }
  RelayProcess& relay() { return *relay_; }

  // Lines of the relay's standard error, the system log.
  std::string log() { return relay_->err(); }
  size_t log_count(const std::string& entry) { return count_of(log(), "com.vemra.xpc/service: " + entry + "\n"); }
  size_t error_count(const std::string& entry) { return log_count("error: " + entry); }

  ScratchDirectory scratch_;
  std::unique_ptr<RelayProcess> relay_;
  int relays_ = 0;
};

// ---- The scripted exchanges ----------------------------------------------

struct Exchange {
  const char* name;
  std::function<void(RelayTest& test)> run;
};

class RelayExchangeTest : public RelayTest, public ::testing::WithParamInterface<Exchange> {};

void client_before_host(RelayTest& t) {
  Peer client("client");
  client.send(make_message(CLIENT_REGISTER));
  OSXPCDictionary reply = client.expect(CLIENT_REGISTER);
  EXPECT_EQ(string_of(reply, XPC_KEY_CLIENT_ID), "client-1");
  Allocator allocator;
  ConstArray<ConstArray<char>> hosts;
  ASSERT_TRUE(os_xpc_dictionary_get_string_array(reply, XPC_KEY_HOSTS, &allocator, &hosts));
  EXPECT_EQ(hosts.size, 0u);

  Peer host("host");
  host.register_accepted_host("vemrafs-/db");
  OSXPCDictionary notice = client.expect(HOST_CONNECTED);
  EXPECT_EQ(string_of(notice, XPC_KEY_HOST_ID), "vemrafs-/db");
  EXPECT_EQ(t.log_count("Client registered: client-1"), 1u);
  EXPECT_EQ(t.log_count("Host registered: vemrafs-/db"), 1u);
}

void tokens_are_shared(RelayTest& t) {
  Peer first("first"), second("second"), client("client");
  first.register_accepted_host("a");
  second.register_accepted_host("b");
  // Tokens 1 and 2 went to the hosts.
  EXPECT_EQ(client.register_client(), "client-3");
  client.send(make_message(CLIENT_REGISTER));
  OSXPCDictionary again = client.expect(CLIENT_REGISTER);
  EXPECT_EQ(string_of(again, XPC_KEY_CLIENT_ID), "client-3");
  Allocator allocator;
  ConstArray<ConstArray<char>> hosts;
  ASSERT_TRUE(os_xpc_dictionary_get_string_array(again, XPC_KEY_HOSTS, &allocator, &hosts));
  ASSERT_EQ(hosts.size, 2u);
  EXPECT_EQ(std::string(hosts[0].data, hosts[0].size), "a");
  EXPECT_EQ(std::string(hosts[1].data, hosts[1].size), "b");
  EXPECT_EQ(t.log_count("Client registered: client-3"), 1u);
}

void duplicate_ids_refused(RelayTest& t) {
  Peer first("first"), client("client");
  first.register_accepted_host("h");
  EXPECT_EQ(client.register_client(), "client-2");

  for (const char* id : {"h", "client-2"}) {
    SCOPED_TRACE(id);
    Peer other("other");
    other.register_host(id);
    OSXPCDictionary result = other.expect(HOST_REGISTER_RESULT);
    bool accepted = true;
    EXPECT_TRUE(os_xpc_dictionary_get_bool(result, XPC_KEY_ACCEPTED, &accepted));
    EXPECT_FALSE(accepted);
    EXPECT_EQ(string_of(result, XPC_KEY_ERROR), "Host ID already registered");
    EXPECT_EQ(t.error_count(std::string("Host register: duplicate id: ") + id), 1u);
    // A refused host has no entry: its events are refused.
    other.send(make_message(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "x")}));
    other.sync();
  }
  EXPECT_EQ(t.error_count("Event from non-host connection"), 2u);

  // The first host still serves.
  client.call("h", "r1", "pin", "add /x");
  OSXPCDictionary request = first.expect(RPC_REQUEST);
  EXPECT_EQ(string_of(request, XPC_KEY_REQUEST_ID), "r1");
  client.sync();
  EXPECT_EQ(client.pending_count(), 0u) << client.pending();
}

void registration_refusals(RelayTest& t) {
  Peer host("host"), empty("empty"), missing("missing");
  host.register_accepted_host("h");
  host.register_host("h2");
  host.send(make_message(CLIENT_REGISTER));
  empty.register_host("");
  missing.send(make_message(HOST_REGISTER));
  for (Peer* peer : {&host, &empty, &missing}) {
    peer->sync();
    EXPECT_EQ(peer->pending_count(), 0u) << peer->pending();
  }
  EXPECT_EQ(t.error_count("Host register: connection already registered"), 1u);
  EXPECT_EQ(t.error_count("Client register: connection is already registered as a host"), 1u);
  EXPECT_EQ(t.error_count("Host register: missing or empty id"), 2u);
  // Neither refused peer took a token: the next client is the second entry.
  Peer client("client");
  EXPECT_EQ(client.register_client(), "client-2");
}

void calls_forwarded(RelayTest&) {
  Peer host("host"), client("client");
  host.register_accepted_host("h");
  ASSERT_EQ(client.register_client(), "client-2");

  client.call("h", "r1", "status:mount", std::string("\x00\x01", 2));
  client.call("h", "r2", "fs:lookup", "");
  OSXPCDictionary first = host.expect(RPC_REQUEST, "r1");
  EXPECT_EQ(string_of(first, XPC_KEY_METHOD), "status:mount");
  EXPECT_EQ(data_of(first, XPC_KEY_PARAMS), std::string("\x00\x01", 2));
  uint64_t token = 0;
  EXPECT_TRUE(os_xpc_dictionary_get_uint64(first, XPC_KEY_CLIENT_PTR, &token));
  EXPECT_EQ(token, 2u);
  EXPECT_FALSE(has_key(first, XPC_KEY_HOST_ID));
  OSXPCDictionary second = host.expect(RPC_REQUEST, "r2");
  EXPECT_FALSE(has_key(second, XPC_KEY_PARAMS));

  host.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 2), s(XPC_KEY_REQUEST_ID, "r1"), d(XPC_KEY_RESULT, "ok")}));
  host.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 2), s(XPC_KEY_REQUEST_ID, "r2"), s(XPC_KEY_ERROR, "failed"),
                                        d(XPC_KEY_RESULT, "")}));
  OSXPCDictionary answer = client.expect(RPC_RESPONSE, "r1");
  EXPECT_EQ(data_of(answer, XPC_KEY_RESULT), "ok");
  EXPECT_FALSE(has_key(answer, XPC_KEY_CLIENT_PTR));
  EXPECT_FALSE(has_key(answer, XPC_KEY_ERROR));
  OSXPCDictionary failure = client.expect(RPC_RESPONSE, "r2");
  EXPECT_EQ(string_of(failure, XPC_KEY_ERROR), "failed");
  EXPECT_FALSE(has_key(failure, XPC_KEY_RESULT));
  EXPECT_FALSE(has_key(failure, XPC_KEY_CLIENT_PTR));
}

void calls_refused(RelayTest& t) {
  Peer host("host"), client("client"), stranger("stranger");
  host.register_accepted_host("h");
  ASSERT_EQ(client.register_client(), "client-2");

  struct Refusal {
    std::string host, method, error;
  };
  for (const Refusal& refusal : {Refusal{"client-2", "pin", "Host not found"}, Refusal{"nobody", "pin", "Host not found"},
                                 Refusal{"h", "raw:token", "Method not allowed"},
                                 Refusal{"h", "status", "Method not allowed"}}) {
    SCOPED_TRACE(refusal.host + " " + refusal.method);
    client.call(refusal.host, "q", refusal.method);
    EXPECT_EQ(string_of(client.expect(RPC_RESPONSE, "q"), XPC_KEY_ERROR), refusal.error);
  }
  EXPECT_EQ(t.error_count("RPC request: host not found: client-2"), 1u);
  EXPECT_EQ(t.error_count("RPC request: method not allowed: raw:token"), 1u);

  // Without a method: no answer at all.
  client.send(make_message(RPC_REQUEST, {s(XPC_KEY_HOST_ID, "h"), s(XPC_KEY_REQUEST_ID, "m")}));
  // A peer that never registered reaches no host; it is told so rather
  // than left waiting.
  stranger.call("h", "s1", "pin");
  EXPECT_EQ(string_of(stranger.expect(RPC_RESPONSE, "s1"), XPC_KEY_ERROR), "Client not registered");
  client.sync();
  stranger.sync();
  host.sync();
  EXPECT_EQ(client.pending_count(), 0u) << client.pending();
  EXPECT_EQ(stranger.pending_count(), 0u) << stranger.pending();
  EXPECT_EQ(host.pending_count(), 0u) << host.pending();
  EXPECT_EQ(t.error_count("RPC request: missing fields"), 1u);
  EXPECT_EQ(t.error_count("RPC request: unregistered client connection"), 1u);
}

void responses_checked(RelayTest& t) {
  Peer called("called"), other("other"), client("client");
  called.register_accepted_host("a");
  other.register_accepted_host("b");
  ASSERT_EQ(client.register_client(), "client-3");
  client.call("a", "r1", "pin");
  called.expect(RPC_REQUEST, "r1");

  // Naming a host as the client.
  called.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 2), s(XPC_KEY_REQUEST_ID, "r1")}));
  called.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 0), s(XPC_KEY_REQUEST_ID, "r1")}));
  // Another host, and the client itself, answering the call.
  other.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 3), s(XPC_KEY_REQUEST_ID, "r1"), d(XPC_KEY_RESULT, "forged")}));
  client.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 3), s(XPC_KEY_REQUEST_ID, "r1"), d(XPC_KEY_RESULT, "forged")}));
  called.sync();
  other.sync();
  client.sync();
  EXPECT_EQ(client.pending_count(), 0u) << client.pending();
  EXPECT_EQ(t.error_count("RPC response: client connection no longer valid"), 1u);
  EXPECT_EQ(t.error_count("RPC response: missing fields"), 1u);
  EXPECT_EQ(t.error_count("RPC response: not from the called host"), 2u);

  // The called host's answer goes through, once.
  for (int i = 0; i < 2; ++i) {
    called.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 3), s(XPC_KEY_REQUEST_ID, "r1"), d(XPC_KEY_RESULT, "real")}));
  }
  EXPECT_EQ(data_of(client.expect(RPC_RESPONSE, "r1"), XPC_KEY_RESULT), "real");
  called.sync();
  client.sync();
  EXPECT_EQ(client.pending_count(), 0u) << client.pending();
  EXPECT_EQ(t.error_count("RPC response: not from the called host"), 3u);
}

void events_to_subscribers(RelayTest& t) {
  Peer host("host"), watcher("watcher"), mounts("mounts"), prefix("prefix");
  host.register_accepted_host("h");
  ASSERT_EQ(watcher.register_client(), "client-2");
  mounts.register_client();
  prefix.register_client();
  watcher.subscribe("cache_watch_change");
  watcher.subscribe("cache_watch_change");
  mounts.subscribe("mount_state_change");
  prefix.subscribe("cache_watch");
  for (Peer* peer : {&watcher, &mounts, &prefix}) peer->sync();

  host.send(make_message(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "cache_watch_change"), d(XPC_KEY_PAYLOAD, "p1")}));
  host.send(make_message(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "cache_watch_change"), d(XPC_KEY_PAYLOAD, "")}));
  host.send(make_message(EVENT_BROADCAST, {d(XPC_KEY_PAYLOAD, "no name")}));
  host.sync();
  OSXPCDictionary event = watcher.expect(EVENT_BROADCAST);
  EXPECT_EQ(string_of(event, XPC_KEY_EVENT_TYPE), "cache_watch_change");
  EXPECT_EQ(string_of(event, XPC_KEY_HOST_ID), "h");
  EXPECT_EQ(data_of(event, XPC_KEY_PAYLOAD), "p1");
  EXPECT_FALSE(has_key(watcher.expect(EVENT_BROADCAST), XPC_KEY_PAYLOAD));
  for (Peer* peer : {&watcher, &mounts, &prefix}) {
    peer->sync();
    EXPECT_EQ(peer->pending_count(), 0u) << peer->pending();
  }
  EXPECT_EQ(t.log_count("Client client-2 subscribed to cache_watch_change"), 1u);
}

void ignored_messages(RelayTest& t) {
  Peer host("host"), client("client");
  host.register_accepted_host("h");
  client.subscribe("cache_watch_change");
  ASSERT_EQ(client.register_client(), "client-2");
  client.subscribe("");
  client.send(make_message(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "cache_watch_change")}));
  for (int64_t type : {17, 19, 20, 99}) client.send(make_message(type));
  client.sync();
  host.send(make_message(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "cache_watch_change")}));
  host.sync();
  client.sync();
  EXPECT_EQ(client.pending_count(), 0u) << client.pending();
  EXPECT_EQ(count_of(t.log(), "subscribed"), 0u) << t.log();
  EXPECT_EQ(t.error_count("Event from non-host connection"), 1u);
  for (const char* type : {"17", "19", "20", "99"}) {
    EXPECT_EQ(t.error_count(std::string("Unknown message type: ") + type), 1u) << type;
  }
}

void host_departs(RelayTest& t) {
  auto host = std::make_unique<Peer>("host");
  Peer caller("caller"), bystander("bystander");
  host->register_accepted_host("h");
  caller.register_client();
  bystander.register_client();
  caller.call("h", "r1", "cache:watch");
  caller.call("h", "r2", "pin");
  host->expect(RPC_REQUEST, "r1");
  host->expect(RPC_REQUEST, "r2");
  host->send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 2), s(XPC_KEY_REQUEST_ID, "r2")}));
  caller.expect(RPC_RESPONSE, "r2");
  host->close();

  // The open call is answered, then the host is announced gone.
  OSXPCDictionary answer = caller.next();
  EXPECT_EQ(describe(answer), "{type 23, requestId r1, error Host disconnected}");
  OSXPCDictionary notice = caller.next();
  EXPECT_EQ(describe(notice), "{type 20, hostId h}");
  EXPECT_EQ(describe(bystander.next()), "{type 20, hostId h}");
  EXPECT_EQ(t.log_count("Host disconnected: h"), 1u);
  caller.call("h", "r3", "pin");
  EXPECT_EQ(string_of(caller.expect(RPC_RESPONSE, "r3"), XPC_KEY_ERROR), "Host not found");

  // Its id is free again.
  Peer again("again");
  again.register_accepted_host("h");
  EXPECT_EQ(describe(caller.next()), "{type 19, hostId h}");
  caller.call("h", "r4", "pin");
  uint64_t token = 0;
  EXPECT_TRUE(os_xpc_dictionary_get_uint64(again.expect(RPC_REQUEST, "r4"), XPC_KEY_CLIENT_PTR, &token));
  EXPECT_EQ(token, 2u);
  caller.sync();
  EXPECT_EQ(caller.pending_count(), 0u) << caller.pending();
}

void client_departs(RelayTest& t) {
  Peer first("first"), second("second"), stranger("stranger");
  first.register_accepted_host("a");
  second.register_accepted_host("b");
  auto client = std::make_unique<Peer>("client");
  ASSERT_EQ(client->register_client(), "client-3");
  client->call("a", "r1", "pin");
  first.expect(RPC_REQUEST, "r1");
  client->close();
  stranger.close();
  for (Peer* host : {&first, &second}) {
    OSXPCDictionary notice = host->expect(CLIENT_DISCONNECTED);
    uint64_t token = 0;
    EXPECT_TRUE(os_xpc_dictionary_get_uint64(notice, XPC_KEY_CLIENT_TOKEN, &token));
    EXPECT_EQ(token, 3u);
    EXPECT_EQ(string_of(notice, XPC_KEY_CLIENT_ID), "client-3");
  }
  EXPECT_EQ(t.log_count("Client disconnected: client-3"), 1u);
  // The late answer finds no client.
  first.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 3), s(XPC_KEY_REQUEST_ID, "r1")}));
  first.sync();
  second.sync();
  EXPECT_EQ(first.pending_count() + second.pending_count(), 0u) << first.pending() << second.pending();
  EXPECT_EQ(t.error_count("RPC response: client connection no longer valid"), 1u);
  EXPECT_EQ(count_of(t.log(), "disconnected"), 1u) << t.log();
}

const Exchange kExchanges[] = {
    {"ClientBeforeHost", client_before_host},
    {"TokensAreShared", tokens_are_shared},
    {"DuplicateIdsRefused", duplicate_ids_refused},
    {"RegistrationRefusals", registration_refusals},
    {"CallsForwarded", calls_forwarded},
    {"CallsRefused", calls_refused},
    {"ResponsesChecked", responses_checked},
    {"EventsToSubscribers", events_to_subscribers},
    {"IgnoredMessages", ignored_messages},
    {"HostDeparts", host_departs},
    {"ClientDeparts", client_departs},
};

TEST_P(RelayExchangeTest, Runs) {
  start_relay();
  GetParam().run(*this);
  if (HasFailure()) ADD_FAILURE() << "relay log:\n" << log();
}

INSTANTIATE_TEST_SUITE_P(Exchanges, RelayExchangeTest, ::testing::ValuesIn(kExchanges),
                         [](const ::testing::TestParamInfo<Exchange>& info) { return info.param.name; });

// ---- The log and the listener ---------------------------------------------

TEST_F(RelayTest, LogFileAndSystemLog) {
  start_relay();
  {
    Peer host("host");
    host.register_accepted_host("vemrafs-/data/db");
    host.register_host("again");
    host.sync();
    // An entry is cut to 1,024 bytes with its terminating zero.
    Peer longer("long");
    longer.register_accepted_host(std::string(2000, 'x'));
    longer.sync();
  }
  ConstArray<char> version = global::get_version();
  ConstArray<char> revision = global::get_revision();
  std::string banner = "VemraFS XPC Service " + std::string(version.data, version.size) + " (build " +
                       std::string(revision.data, revision.size) + ")";
  std::string rule(40, '=');
  std::string expected_start = "com.vemra.xpc/service: " + rule + "\ncom.vemra.xpc/service: " + banner +
                               "\ncom.vemra.xpc/service: Service: inc.vemra.xpc\ncom.vemra.xpc/service: " + rule +
                               "\n" + RUNNING_LINE + "\n";
  EXPECT_EQ(log().substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(log_count("Host registered: vemrafs-/data/db"), 1u);
  EXPECT_EQ(error_count("Host register: connection already registered"), 1u);
  std::string cut = "Host registered: " + std::string(2000, 'x');
  cut.resize(RELAY_LOG_CUT);
  EXPECT_EQ(log_count(cut), 1u);

  ASSERT_TRUE(relay().wait_for_err("Host disconnected: vemrafs-/data/db"));
  std::string file = read_file(log_path());
  std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";
  EXPECT_TRUE(std::regex_search(file, std::regex("^" + stamp + R"(\[INFO\] =+\n)" + stamp + R"(\[INFO\] )" +
                                                 std::regex_replace(banner, std::regex(R"([().])"), R"(\$&)"))))
      << file;
  EXPECT_TRUE(std::regex_search(file, std::regex(stamp + R"(\[INFO\] Host registered: vemrafs-/data/db\n)"))) << file;
  EXPECT_TRUE(std::regex_search(file, std::regex(stamp + R"(\[ERROR\] Host register: connection already registered\n)")))
      << file;
  EXPECT_EQ(count_of(file, cut + "\n"), 1u);
  EXPECT_EQ(mode_of(state() + "/vemrafs"), 0700u);
  EXPECT_EQ(mode_of(state() + "/vemrafs/xpc-service"), 0700u);
  EXPECT_EQ(mode_of(log_path()), 0600u);

  // A restarted relay appends.
  relay_.reset();
  start_relay();
  EXPECT_EQ(count_of(read_file(log_path()), "XPC service running\n"), 2u);
}

TEST_F(RelayTest, LogFileLocation) {
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::string expected;  // below the scratch directory
  };
  const Case cases[] = {
      {"absolute XDG_STATE_HOME", scratch_.file("elsewhere/deeper"), "elsewhere/deeper/vemrafs/xpc-service/service.log"},
      {"relative XDG_STATE_HOME", std::string("relative"), "home/.local/state/vemrafs/xpc-service/service.log"},
      {"no XDG_STATE_HOME", std::nullopt, "home/.local/state/vemrafs/xpc-service/service.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_relay({home(), runtime(), c.state});
    relay_.reset();
    std::string path = scratch_.file(c.expected);
    EXPECT_NE(read_file(path).find("XPC service running"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.substr(0, path.rfind('/'))), 0700u);
    EXPECT_EQ(unlink(path.c_str()), 0);
  }
  // Created by the relay down to the state directory, 0700 each.
  EXPECT_EQ(mode_of(scratch_.file("elsewhere")), 0700u);
  EXPECT_EQ(mode_of(home() + "/.local"), 0700u);
}

TEST_F(RelayTest, UnopenableLogFile) {
  std::string blocker = scratch_.file("blocker");
  std::ofstream(blocker) << "a file";
  start_relay({home(), runtime(), blocker});
  EXPECT_EQ(error_count("Failed to open log file: " + blocker + "/vemrafs/xpc-service/service.log"), 1u) << log();
  Peer client("client");
  EXPECT_EQ(client.register_client(), "client-1");
  EXPECT_EQ(log_count("Client registered: client-1"), 1u);
}

TEST_F(RelayTest, SecondRelayExits) {
  start_relay();
  RelayProcess second(environment(), scratch_.file("second"));
  std::optional<int> status = second.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << second.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(second.err().find(LISTENER_FAILED_LINE), std::string::npos) << second.err();
  EXPECT_EQ(second.err().find(RUNNING_LINE), std::string::npos);
  // The first still serves.
  Peer client("client");
  EXPECT_EQ(client.register_client(), "client-1");
}

TEST_F(RelayTest, UnsafeServiceDirectory) {
  ASSERT_EQ(mkdir((runtime() + "/vemrafs").c_str(), 0755), 0);
  ASSERT_EQ(chmod((runtime() + "/vemrafs").c_str(), 0755), 0);
  RelayProcess relay(environment(), scratch_.file("unsafe"));
  std::optional<int> status = relay.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << relay.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(relay.err().find(LISTENER_FAILED_LINE), std::string::npos) << relay.err();
}

TEST_F(RelayTest, TerminatedRelayIsReplaced) {
  start_relay();
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    relay().signal(number);
    std::optional<int> status = relay().wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status;
    struct stat socket_file;
    EXPECT_EQ(stat((runtime() + "/vemrafs/inc.vemra.xpc").c_str(), &socket_file), 0);
    start_relay();
    Peer client("client");
    EXPECT_EQ(client.register_client(), "client-1");
  }
}


// ---- Limits ---------------------------------------------------------------

// A message whose frame body is exactly the layer's limit: its data key
// padded to fill it.
OSXPCDictionary at_frame_limit(int64_t type, std::initializer_list<MessageField> fields, const char* data_key) {
  OSXPCDictionary message = make_message(type, fields);
  std::string padding(OS_XPC_MAX_FRAME_BODY - 4096, 'p');
  OSXPCDictionary probe = message;
  os_xpc_dictionary_set_data(&probe, data_key, {padding.size(), reinterpret_cast<const uint8_t*>(padding.data())});
  padding.resize(padding.size() + OS_XPC_MAX_FRAME_BODY - probe.body.size());
  os_xpc_dictionary_set_data(&message, data_key, {padding.size(), reinterpret_cast<const uint8_t*>(padding.data())});
  EXPECT_EQ(message.body.size(), OS_XPC_MAX_FRAME_BODY);
  return message;
}

// Environment variables of the relays a test starts.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedVariable() { unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

// A raw connection to the relay's socket, for peers the layer would not
// play: one that never reads, one that sends a malformed frame.
class RawSocket {
 public:
  explicit RawSocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawSocket() { close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  bool write_bytes(const void* bytes, size_t size) { return ::send(fd_, bytes, size, MSG_NOSIGNAL) == ssize_t(size); }
  bool write_message(const OSXPCDictionary& message) {
    std::vector<uint8_t> frame;
    return os_xpc_dictionary_encode_frame(message, &frame) && write_bytes(frame.data(), frame.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The relay adds keys to what it forwards: the host id to an event, the
// caller's token to a call. A message the sender made as large as a frame
// may be would then be too large; the relay drops it or answers it with an
// error, and every connection stays.
TEST_F(RelayTest, SizesTheSenderChoseNeverCostAConnection) {
  start_relay();
  Peer host("host"), client("client");
  host.register_accepted_host("h");
  client.register_client();
  client.subscribe("big");
  client.sync();

  host.send(at_frame_limit(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "big")}, XPC_KEY_PAYLOAD));
  host.send(make_message(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "big"), d(XPC_KEY_PAYLOAD, "small")}));
  EXPECT_EQ(data_of(client.expect(EVENT_BROADCAST), XPC_KEY_PAYLOAD), "small");
  EXPECT_EQ(error_count("Event big from h dropped: too large to forward"), 1u);

  client.send(at_frame_limit(RPC_REQUEST, {s(XPC_KEY_HOST_ID, "h"), s(XPC_KEY_REQUEST_ID, "large"),
                                           s(XPC_KEY_METHOD, "pin")}, XPC_KEY_PARAMS));
  EXPECT_EQ(string_of(client.expect(RPC_RESPONSE, "large"), XPC_KEY_ERROR), "Request too large");
  client.call("h", "after", "pin", "add 1");
  EXPECT_EQ(data_of(host.expect(RPC_REQUEST, "after"), XPC_KEY_PARAMS), "add 1");
  EXPECT_FALSE(client.ended());
  EXPECT_FALSE(host.ended());
}

// One client's text cannot forge a line of the log, and one client cannot
// grow it without bound: past its limit the file is renamed
// "service.log.1" and begun again.
TEST_F(RelayTest, LogEntriesAreEscapedAndTheLogRotates) {
  const size_t limit = 16384;
  ScopedVariable variable("VEMRAFS_XPC_LOG_LIMIT_BYTES", std::to_string(limit));
  start_relay();
  Peer host("host"), client("client");
  host.register_accepted_host("h");
  client.register_client();
  const std::string forged = "[2000-01-01 00:00:00] [INFO] Host registered: forged";
  client.call("h", "forge", "pin\n" + forged);
  EXPECT_EQ(string_of(client.expect(RPC_RESPONSE, "forge"), XPC_KEY_ERROR), "Method not allowed");
  EXPECT_EQ(error_count("RPC request: method not allowed: pin\\x0a" + forged), 1u) << log();
  EXPECT_EQ(read_file(log_path()).find("\n" + forged), std::string::npos);

  for (int i = 0; i < 400; ++i) client.send(make_message(99));
  client.sync();
  EXPECT_EQ(error_count("Unknown message type: 99"), 400u);
  const std::string current = read_file(log_path());
  const std::string rotated = read_file(log_path() + ".1");
  EXPECT_LE(current.size(), limit);
  EXPECT_GT(rotated.size(), limit / 2);
  EXPECT_LE(rotated.size(), limit);
  EXPECT_EQ(mode_of(log_path()), 0600u);
  // Whole lines on both sides of the rotation.
  for (const std::string* file : {&current, &rotated}) {
    ASSERT_FALSE(file->empty());
    EXPECT_EQ(file->front(), '[');
    EXPECT_EQ(file->back(), '\n');
  }
}

// The layer's own errors (a malformed frame, a refused peer) are the
// relay's errors: in its log file and its error entries.
TEST_F(RelayTest, TheLayersErrorsReachTheLog) {
  start_relay();
  RawSocket raw(runtime() + "/vemrafs/inc.vemra.xpc");
  ASSERT_TRUE(raw.connected());
  const uint8_t oversized[4] = {0xFF, 0xFF, 0xFF, 0x7F};
  ASSERT_TRUE(raw.write_bytes(oversized, sizeof(oversized)));
  const std::string entry = "inc.vemra.xpc: malformed frame from the peer";
  ASSERT_TRUE(relay().wait_for_err("error: " + entry)) << log();
  EXPECT_NE(read_file(log_path()).find("[ERROR] " + entry + "\n"), std::string::npos) << read_file(log_path());
}

// A client that never reads would have the relay queue every event for it
// without end; past the limit it is dropped (logged), and the others go on.
TEST_F(RelayTest, APeerThatDoesNotReadIsDropped) {
  ScopedVariable variable("VEMRAFS_XPC_MAX_QUEUED_BYTES", std::to_string(4 << 20));
  start_relay();
  Peer host("host"), reader("reader");
  host.register_accepted_host("h");
  RawSocket stalled(runtime() + "/vemrafs/inc.vemra.xpc");
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.write_message(make_message(CLIENT_REGISTER)));
  ASSERT_TRUE(stalled.write_message(make_message(SUBSCRIBE_EVENT, {s(XPC_KEY_EVENT_TYPE, "flood")})));
  ASSERT_TRUE(relay().wait_for_err("Client registered: client-2"));
  EXPECT_EQ(reader.register_client(), "client-3");

  const std::string payload(512 << 10, 'f');
  for (int i = 0; i < 40; ++i) {
    host.send(make_message(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "flood"), d(XPC_KEY_PAYLOAD, payload)}));
  }
  EXPECT_TRUE(relay().wait_for_err("Client disconnected: client-2")) << log();
  EXPECT_TRUE(relay().wait_for_err("the peer does not read")) << log();
  host.sync();
  reader.sync();
  EXPECT_FALSE(host.ended());
  EXPECT_FALSE(reader.ended());
}

// The limit on what the relay holds for one peer leaves many peers that do
// not read to take it each. All of them together hold at most the total:
// past it the connections holding most are dropped, and those that read,
// and the host, go on.
TEST_F(RelayTest, PeersThatDoNotReadShareOneBound) {
  ScopedVariable variable("VEMRAFS_XPC_MAX_TOTAL_QUEUED_BYTES", std::to_string(8 << 20));
  start_relay();
  Peer host("host"), reader("reader");
  host.register_accepted_host("h");
  EXPECT_EQ(reader.register_client(), "client-2");
  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawSocket>(runtime() + "/vemrafs/inc.vemra.xpc"));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->write_message(make_message(CLIENT_REGISTER)));
    ASSERT_TRUE(stalled.back()->write_message(make_message(SUBSCRIBE_EVENT, {s(XPC_KEY_EVENT_TYPE, "flood")})));
    ASSERT_TRUE(relay().wait_for_err("Client client-" + std::to_string(i + 3) + " subscribed to flood")) << log();
  }

  // 20 MiB for each, far below the limit of one peer.
  const std::string payload(512 << 10, 'f');
  for (int i = 0; i < 40; ++i) {
    host.send(make_message(EVENT_BROADCAST, {s(XPC_KEY_EVENT_TYPE, "flood"), d(XPC_KEY_PAYLOAD, payload)}));
  }
  host.sync();
  EXPECT_GE(count_of(log(), "the peers do not read"), 4u) << log();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(relay().wait_for_err("Client disconnected: client-" + std::to_string(i + 3))) << log();
  }
  reader.sync();
  EXPECT_FALSE(host.ended());
  EXPECT_FALSE(reader.ended());
  EXPECT_EQ(count_of(log(), "disconnected"), 4u) << log();
}

// A host that never answers has the relay remember every call made to it.
// A client's open calls are bounded in number and in the length of their
// ids; a call past either is answered with an error and not forwarded.
TEST_F(RelayTest, OpenCallsAreBounded) {
  ScopedVariable variable("VEMRAFS_XPC_MAX_OPEN_CALLS", "3");
  start_relay();
  Peer host("host"), client("client"), other("other");
  host.register_accepted_host("h");
  ASSERT_EQ(client.register_client(), "client-2");
  other.register_client();

  for (const char* request : {"r1", "r2", "r3", "r4"}) client.call("h", request, "pin");
  for (const char* request : {"r1", "r2", "r3"}) host.expect(RPC_REQUEST, request);
  EXPECT_EQ(string_of(client.expect(RPC_RESPONSE, "r4"), XPC_KEY_ERROR), "Too many open calls");
  EXPECT_EQ(error_count("RPC request: too many open calls from client-2"), 1u) << log();
  // Once one is answered there is room for one more; the other client has
  // room of its own.
  host.send(make_message(RPC_RESPONSE, {u(XPC_KEY_CLIENT_PTR, 2), s(XPC_KEY_REQUEST_ID, "r2"), d(XPC_KEY_RESULT, "ok")}));
  EXPECT_EQ(data_of(client.expect(RPC_RESPONSE, "r2"), XPC_KEY_RESULT), "ok");
  client.call("h", "r5", "pin");
  host.expect(RPC_REQUEST, "r5");
  other.call("h", "o1", "pin");
  host.expect(RPC_REQUEST, "o1");

  const std::string longest(256, 'i');
  other.call("h", longest, "pin");
  host.expect(RPC_REQUEST, longest);
  other.call("h", longest + "i", "pin");
  EXPECT_EQ(string_of(other.expect(RPC_RESPONSE, longest + "i"), XPC_KEY_ERROR), "Request id too long");
  EXPECT_EQ(error_count("RPC request: request id of 257 bytes too long from client-3"), 1u) << log();

  // The calls still open are answered when the host leaves; the refused
  // ones were never forwarded.
  host.sync();
  EXPECT_EQ(host.pending_count(), 0u) << host.pending();
  host.close();
  for (const char* request : {"r1", "r3", "r5"}) {
    EXPECT_EQ(string_of(client.expect(RPC_RESPONSE, request), XPC_KEY_ERROR), "Host disconnected");
  }
  for (const std::string& request : {std::string("o1"), longest}) {
    EXPECT_EQ(string_of(other.expect(RPC_RESPONSE, request), XPC_KEY_ERROR), "Host disconnected");
  }
}

// A flood of entries reaches the log file whole but standard error only in
// part: past the burst the entries are counted, and the count is told when
// standard error takes entries again.
TEST_F(RelayTest, StandardErrorTakesAFloodInPart) {
  const size_t burst = 50;
  ScopedVariable variable("VEMRAFS_XPC_SYSTEM_LOG_BURST", std::to_string(burst));
  start_relay();
  Peer client("client");
  client.register_client();
  for (int i = 0; i < 400; ++i) client.send(make_message(99));
  client.sync();
  const size_t shown = error_count("Unknown message type: 99");
  // The burst, and what time refilled meanwhile on a slow machine.
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 4 * burst);
  EXPECT_EQ(count_of(read_file(log_path()), "[ERROR] Unknown message type: 99\n"), 400u);

  // Each sync logs an entry; one of them is taken once time has refilled
  // the budget, after the note.
  const std::regex note(R"(com\.vemra\.xpc/service: error: (\d+) entries left out of the system log: too many at once\n)");
  std::smatch found;
  const auto deadline = std::chrono::steady_clock::now() + RELAY_WAIT_LIMIT;
  std::string text;
  while (!std::regex_search(text = log(), found, note) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    client.sync();
  }
  ASSERT_FALSE(found.empty()) << text;
  EXPECT_GE(std::stoul(found[1].str()), 400u - shown);
}

// The log names database directories: the file is the user's alone, also
// when it was made by something else, or its mode changed, before a start.
TEST_F(RelayTest, TheLogFileModeIsSetAtEveryStart) {
  ASSERT_EQ(mkdir(state().c_str(), 0700), 0);
  ASSERT_EQ(mkdir((state() + "/vemrafs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((state() + "/vemrafs/xpc-service").c_str(), 0700), 0);
  std::ofstream(log_path()) << "[2000-01-01 00:00:00] [INFO] before\n";
  ASSERT_EQ(chmod(log_path().c_str(), 0644), 0);
  start_relay();
  EXPECT_EQ(mode_of(log_path()), 0600u);
  relay_.reset();
  ASSERT_EQ(chmod(log_path().c_str(), 0666), 0);
  start_relay();
  EXPECT_EQ(mode_of(log_path()), 0600u);
  EXPECT_EQ(count_of(read_file(log_path()), "XPC service running\n"), 2u);
  EXPECT_EQ(read_file(log_path()).rfind("[2000-01-01 00:00:00] [INFO] before\n", 0), 0u);
}

// At the descriptor limit a new peer's socket may be had but not its
// wake-up descriptor, without which the relay's replies would wait until
// the peer spoke again. Such a peer is refused: it sees its connection
// end, and no peer is left waiting for its reply.
TEST_F(RelayTest, AtTheDescriptorLimitAPeerIsRefusedNotLeftWaiting) {
  start_relay();
  {
    // What the refusal runs, once before the limit: a peer's connection
    // made and dropped, an error of the layer logged. A sanitised relay
    // checks each dynamic type on its first use through a pipe, which it
    // could not make at the limit.
    Peer warm("warm");
    EXPECT_EQ(warm.register_client(), "client-1");
    RawSocket raw(runtime() + "/vemrafs/inc.vemra.xpc");
    const uint8_t oversized[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_TRUE(raw.write_bytes(oversized, sizeof(oversized)));
    ASSERT_TRUE(relay().wait_for_err("malformed frame from the peer")) << log();
  }
  ASSERT_TRUE(relay().wait_for_err("Client disconnected: client-1")) << log();
  const pid_t pid = relay().pid();
  size_t open_descriptors = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++open_descriptors;
  }
  // One descriptor left: a peer's socket, but not its wake-up.
  rlimit limit{open_descriptors + 1, open_descriptors + 1};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  std::vector<std::unique_ptr<Peer>> peers;
  bool refused = false;
  for (int i = 0; i < 4 && !refused; ++i) {
    peers.push_back(std::make_unique<Peer>("peer-" + std::to_string(i)));
    Peer& peer = *peers.back();
    peer.send(make_message(CLIENT_REGISTER));
    if (!peer.answered_or_ended(CLIENT_REGISTER, 3s)) {
      // Not even its socket could be accepted (the count above was off by
      // one): one descriptor more lets the listener take it.
      ASSERT_TRUE(relay().wait_for_err("cannot accept: Too many open files")) << log();
      limit.rlim_cur = limit.rlim_max = limit.rlim_cur + 1;
      ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
      ASSERT_TRUE(peer.answered_or_ended(CLIENT_REGISTER, 10s)) << "peer " << i << " left waiting\n" << log();
    }
    refused = peer.ended();
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(relay().wait_for_err("refused a peer: no wake-up descriptor")) << log();
}


// The relay's process in a pids cgroup of the test's own whose limit the
// test sets; the cgroup goes (the process back to the root) with the
// object. Needs root and a writable pids hierarchy.
class PidsLimit {
 public:
  explicit PidsLimit(pid_t pid) : path_(std::string(ROOT) + "/vemrafs-relay-test-" + std::to_string(getpid())) {
    made_ = mkdir(path_.c_str(), 0755) == 0 && write(path_ + "/cgroup.procs", std::to_string(pid));
  }
  ~PidsLimit() {
    if (!made_) return;
    std::ifstream procs(path_ + "/cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) write(std::string(ROOT) + "/cgroup.procs", pid);
    rmdir(path_.c_str());
  }
  PidsLimit(const PidsLimit&) = delete;
  PidsLimit& operator=(const PidsLimit&) = delete;

  bool made() const { return made_; }
  bool set(const std::string& limit) { return write(path_ + "/pids.max", limit); }

 private:
  static constexpr const char* ROOT = "/sys/fs/cgroup/pids";
  static bool write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return out.good();
  }

  std::string path_;
  bool made_ = false;
};

// A peer's connection needs a thread of its own. At the thread limit the
// relay refuses that peer and serves on; it used to end on the uncaught
// error, and nothing starts it again.
TEST_F(RelayTest, AtTheThreadLimitAPeerIsRefusedAndTheRelayServesOn) {
  VEMRAFS_REQUIRE_ROOT();
  start_relay();
  PidsLimit limit(relay().pid());
  if (!limit.made()) GTEST_SKIP() << "no writable pids cgroup hierarchy";
  size_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(relay().pid()) + "/task")) {
    (void)entry;
    ++threads;
  }
  ASSERT_TRUE(limit.set(std::to_string(threads)));

  Peer refused("refused");
  refused.send(make_message(CLIENT_REGISTER));
  ASSERT_TRUE(refused.answered_or_ended(CLIENT_REGISTER, 10s)) << log();
  EXPECT_TRUE(refused.ended());
  EXPECT_TRUE(relay().wait_for_err("no thread for a connection")) << log();

  ASSERT_TRUE(limit.set("max"));
  Peer client("client");
  client.send(make_message(CLIENT_REGISTER));
  EXPECT_EQ(string_of(client.expect(CLIENT_REGISTER), XPC_KEY_CLIENT_ID), "client-1");
  EXPECT_FALSE(relay().has_exited()) << log();
}

}  // namespace

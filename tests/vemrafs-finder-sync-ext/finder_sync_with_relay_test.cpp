// FinderSync against the relay program run as a child, with a host played
// by the test: registration and host choice, a lookup whose params the
// relay carries unchanged, hosts coming and going, and a relay that dies and
// comes back.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "finder_fixture.h"
#include "support/file_contents.h"

// Two tests drive the extension end to end: a forked relay listens in a directory of its own, a
// ScriptedHost in this process registers with it, and the extension reaches that host only through
// the relay. The fixture points this process's XPC layer at the child's directory before a
// connection is made, and a relay must be listening before a host is created. Progress is seen by
// polling the relay's standard error, the recorded log or the extension's state, since the three
// sides run independently.
extern char** environ;

namespace finder_test {
namespace {

std::string read_text(const std::string& path) {
  return file_contents(path);
}

// The relay program with XDG_RUNTIME_DIR and XDG_STATE_HOME of the test;
// its standard error (its system log) in a file.
class RelayChild {
 public:
  RelayChild(const std::string& runtime, const std::string& state, const std::string& err_path)
      : err_path_(err_path) {
    // Made before the fork: the child only duplicates descriptors and runs.
    std::vector<std::string> variables;
    // Inherited values of both variables are left out, not just followed by the new ones: with a
    // name listed twice, a lookup would usually find the inherited entry first.
    for (char** entry = environ; *entry; ++entry) {
      std::string variable = *entry;
      if (variable.rfind("XDG_RUNTIME_DIR=", 0) == 0 || variable.rfind("XDG_STATE_HOME=", 0) == 0) continue;
      variables.push_back(variable);
    }
    variables.push_back("XDG_RUNTIME_DIR=" + runtime);
    variables.push_back("XDG_STATE_HOME=" + state);
    std::vector<char*> envp;
    // The pointers lead into the strings of variables, so the list has to be complete before this
    // loop; a later push_back could move the strings and leave envp dangling.
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VEMRAFS_XPC_SERVICE_PROGRAM), nullptr};
    // Appending keeps the output of an earlier relay when a test starts a second one on the same
    // path. The descriptor itself closes on exec, while the copy dup2 makes stays open in the
    // program.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      // _exit leaves without running the test process's exit handlers or flushing its copied
      // stream buffers, which exit would do a second time in the child.
      if (dup2(err, STDERR_FILENO) < 0) _exit(126);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(err);
  }
  ~RelayChild() { kill_now(); }
  RelayChild(const RelayChild&) = delete;
  RelayChild& operator=(const RelayChild&) = delete;

  // Can be called again, as the destructor does after a test's own call: pid_ is -1 by then. That
  // guard matters, because kill with -1 would signal every process the user may signal. Waiting
  // for the child reaps it and makes sure it has ended before a successor starts.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string err() const { return read_text(err_path_); }
  // Reads the whole file again on each call. The search resumes one character after a match, so
  // overlapping matches count too.
  size_t count(const std::string& needle) const {
    std::string text = err();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // The number is a total over all relays that wrote to this file: for the second relay's line,
  // ask for 2.
  bool wait_for(const std::string& needle, size_t times = 1) {
    return wait_until([&] { return count(needle) >= times; });
  }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
};

// A daemon's side of the relay: registers under an id and answers the
// calls relayed to it through a responder.
class ScriptedHost {
 public:
  // The handler is set before the connection is resumed, so no event can arrive without one.
  // Registration is sent without waiting for its result; a test that depends on it waits for the
  // relay's "Host registered" line.
  ScriptedHost(const std::string& id, Responder responder)
      : queue_(os_dispatch_queue_create("test.finder.host")), responder_(std::move(responder)) {
    connection_ = os_xpc_connection_create_mach_service(OS_XPC_RELAY_SERVICE_NAME, queue_, 0);
    os_xpc_connection_set_event_handler(connection_, [this](OSXPCEvent& event) {
      if (event.kind == OS_XPC_EVENT_MESSAGE) on_message(event.message);
    });
    os_xpc_connection_resume(connection_);
    OSXPCDictionary message;
    os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, HOST_REGISTER);
    os_xpc_dictionary_set_string(&message, XPC_KEY_ID, {id.size(), id.data()});
    os_xpc_connection_send_message(connection_, message);
  }
  // The handler uses this object, so its members must outlive any handler run already queued. The
  // empty block is queued behind those, and the destructor returns only after it has run.
  ~ScriptedHost() {
    close();
    std::promise<void> drained;
    os_dispatch_async(queue_, [&] { drained.set_value(); });
    drained.get_future().wait();
  }

  // A test may call this early to make the host leave while its recorded calls stay readable; the
  // destructor then cancels a second time.
  void close() { os_xpc_connection_cancel(connection_); }
  // (method, params) of every call, in order.
  std::vector<std::pair<std::string, std::string>> calls() {
    // Callers get a copy, so they can walk it while the queue goes on recording.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& method) {
    size_t n = 0;
    for (const auto& call : calls()) n += call.first == method;
    return n;
  }

 private:
  // Runs on queue_. Messages other than requests, such as the registration result, are passed
  // over. The call is recorded before it is answered, so whoever sees the answer can already find
  // the call in calls().
  void on_message(const OSXPCDictionary& message) {
    if (get_type(message) != RPC_REQUEST) return;
    std::string method = get_string(message, XPC_KEY_METHOD);
    std::string params = get_params(message);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(method, params);
    }
    // The lock is released by now, so a slow responder does not block a test that reads calls().
    Answer answer = responder_(method, params);
    if (answer.kind == Answer::NONE) return;
    // The relay put this token in the request to mark the caller. It is sent back unchanged with
    // the request id, so that the relay can match the reply to the open call.
    uint64_t client = 0;
    os_xpc_dictionary_get_uint64(message, XPC_KEY_CLIENT_PTR, &client);
    OSXPCDictionary reply = rpc_response(get_string(message, XPC_KEY_REQUEST_ID), answer);
    os_xpc_dictionary_set_uint64(&reply, XPC_KEY_CLIENT_PTR, client);
    os_xpc_connection_send_message(connection_, reply);
  }

  OSDispatchQueueRef queue_;
  Responder responder_;
  OSXPCConnectionRef connection_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Answers "status:mount" with drive 3 at /m/d and "fs:lookup" with ino 5,
// pin 1 for every path.
Answer daemon_answer(const std::string& method, const std::string& params) {
  if (method == FINDER_METHOD_STATUS_MOUNT) return {Answer::RESULT, mount_states({{3, 2, 30, "/m/d"}})};
  if (method == FINDER_METHOD_LOOKUP) {
    std::string lines;
    // The first parameter is the drive, so paths start at index 1 and each gives one line: drive 3
    // with two paths yields "5 1\n5 1", without a trailing newline.
    for (size_t i = 1; i < split_params(method, params).size(); ++i) lines += (i > 1 ? "\n" : "") + std::string("5 1");
    return {Answer::RESULT, lines};
  }
  return {Answer::RESULT, "0"};
}

class FinderSyncWithRelayTest : public FinderFixture {
 protected:
  void SetUp() override {
    FinderFixture::SetUp();
    runtime_ = scratch_.file("runtime");
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    // Has to name the directory the child derives from XDG_RUNTIME_DIR; otherwise hosts and
    // extension would look for the relay's socket elsewhere.
    os_xpc_set_service_directory_for_testing(runtime_ + "/vemrafs", true);
  }
  // Each start expects one more "running" line than the last. Waiting for just one would succeed
  // at once on a restart, on the line the killed relay left in the shared file.
  std::unique_ptr<RelayChild> start_relay_child() {
    auto relay = std::make_unique<RelayChild>(runtime_, scratch_.file("relay-state"), scratch_.file("relay.err"));
    EXPECT_TRUE(relay->wait_for("XPC service running", ++relay_starts_)) << relay->err();
    return relay;
  }

  std::string runtime_;
  size_t relay_starts_ = 0;
};

TEST_F(FinderSyncWithRelayTest, RegistersFindsTheHostAndResolvesPathsThroughTheRelay) {
  auto relay = start_relay_child();
  ScriptedHost host_a("a", daemon_answer);
  ASSERT_TRUE(relay->wait_for("Host registered: a")) << relay->err();
  start_extension();
  ASSERT_TRUE(wait_until([&] { return extension_->drives().size() == 1; })) << log_.dump() << relay->err();
  EXPECT_TRUE(relay->wait_for("subscribed to cache_watch_change")) << relay->err();
  EXPECT_TRUE(relay->wait_for("subscribed to mount_state_change")) << relay->err();
  ASSERT_TRUE(wait_until([&] { return host_.directory_paths() == std::vector<std::string>{"/m/d"}; }));

  extension_->requestBadgeIdentifierForURL("/m/d/a b/c\"d");
  ASSERT_TRUE(wait_until([&] { return extension_->getInode("/m/d/a b/c\"d", nullptr, nullptr, nullptr); }))
      << log_.dump();
  std::string lookup;
  for (const auto& call : host_a.calls()) {
    if (call.first == FINDER_METHOD_LOOKUP) lookup = call.second;
  }
  // The path is sent relative to its drive: "/m/d/a b/c\"d" on the drive at /m/d becomes "/a
  // b/c\"d". The space and the quote show that the encoding survives the relay.
  EXPECT_EQ(split_params(FINDER_METHOD_LOOKUP, lookup), (std::vector<std::string>{"3", "/a b/c\"d"}));
  ASSERT_TRUE(wait_until([&] { return host_a.count(FINDER_METHOD_CACHE_WATCH) >= 1; }));

  // A newer host is called; when it goes, the host and the drives go.
  auto host_c = std::make_unique<ScriptedHost>("c", [](const std::string&, const std::string&) { return Answer{}; });
  ASSERT_TRUE(wait_until([&] { return host_c->count(FINDER_METHOD_STATUS_MOUNT) == 1; })) << log_.dump();
  EXPECT_EQ(extension_->hostId(), "c");
  host_c->close();
  // Host a is still registered at this point, yet the extension ends up with no host at all: it
  // does not fall back to the older one.
  ASSERT_TRUE(wait_until([&] { return !extension_->hostId(); })) << log_.dump() << relay->err();
  EXPECT_TRUE(extension_->drives().empty());
  EXPECT_EQ(extension_->pendingCallCount(), 0u);
}

TEST_F(FinderSyncWithRelayTest, ComesBackWhenTheRelayDoes) {
  auto relay = start_relay_child();
  auto host_a = std::make_unique<ScriptedHost>("a", daemon_answer);
  ASSERT_TRUE(relay->wait_for("Host registered: a")) << relay->err();
  start_extension();
  ASSERT_TRUE(wait_until([&] { return extension_->drives().size() == 1; })) << log_.dump() << relay->err();

  relay->kill_now();
  ASSERT_TRUE(log_.wait_for("XPC connection interrupted")) << log_.dump();
  ASSERT_TRUE(log_.wait_for("Scheduling XPC reconnect in 2 seconds (attempt 2)")) << log_.dump();
  EXPECT_EQ(extension_->hostId(), "a") << "kept while the relay is away";

  // A ScriptedHost registers only in its constructor, so the one tied to the killed relay is
  // dropped and a new one made once the next relay listens.
  host_a.reset();
  relay = start_relay_child();
  host_a = std::make_unique<ScriptedHost>("a", daemon_answer);
  ASSERT_TRUE(relay->wait_for("Host registered: a", 2)) << relay->err();
  // The new host starts with an empty call list, so one call proves that the extension came back
  // through the new relay. The longer limit leaves room for the delays between reconnect attempts.
  ASSERT_TRUE(wait_until([&] { return host_a->count(FINDER_METHOD_STATUS_MOUNT) >= 1; }, 60s))
      << log_.dump() << relay->err();
  EXPECT_EQ(extension_->reconnectAttempts(), 0u);
  EXPECT_EQ(extension_->hostId(), "a");
  EXPECT_EQ(extension_->drives().size(), 1u);
}

}  // namespace
}  // namespace finder_test

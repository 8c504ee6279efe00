// What the Finder extension's tests share: a recording file manager, an
// in-memory store of the last mount paths, the relay played by the test,
// the extension's log seen through the logger's observer, and a fixture
// that runs the main queue and points the relay service at a scratch
// directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/os/dispatch_queue.h"
#include "common/os/xpc_connection.h"
#include "common/os/xpc_service_directory.h"
#include "common/types/mount_state.h"
#include "vemrafs/ipc/xpc/xpc_rpc_params.h"
#include "support/relay_listener.h"
#include "support/scratch_directory.h"
#include "vemrafs-finder-sync-ext/finder_host.h"
#include "vemrafs-finder-sync-ext/finder_sync.h"
#include "vemrafs-finder-sync-ext/fs_file_logger.h"
#include "vemrafs-finder-sync-ext/last_mount_paths.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"

namespace finder_test {

using namespace std::chrono_literals;

// Generous: the tests run beside many others under the sanitizers.
constexpr auto WAIT_LIMIT = 30s;

// Polls condition until it holds or WAIT_LIMIT passes.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::nanoseconds limit = WAIT_LIMIT) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::string text(ConstArray<char> value) { return std::string(value.data, value.size); }

inline std::string get_string(const OSXPCDictionary& message, const char* key) {
  ConstArray<char> value;
  return os_xpc_dictionary_get_string(message, key, &value) ? text(value) : std::string("<none>");
}

inline int64_t get_type(const OSXPCDictionary& message) {
  int64_t type = -1;
  os_xpc_dictionary_get_int64(message, XPC_KEY_TYPE, &type);
  return type;
}

inline std::string get_params(const OSXPCDictionary& message) {
  ConstArray<uint8_t> value;
  if (!os_xpc_dictionary_get_data(message, XPC_KEY_PARAMS, &value)) return {};
  return std::string(reinterpret_cast<const char*>(value.data), value.size);
}

// Every text the extension logs (through the logger's observer).
class LogRecorder {
 public:
  LogRecorder() {
    fs_log_set_observer_for_testing([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogRecorder() { fs_log_set_observer_for_testing(nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& needle) {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  bool wait_for(const std::string& needle, size_t times = 1) {
    return wait_until([&] { return count(needle) >= times; });
  }
  std::string dump() {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The file manager, recorded.
class RecordingHost : public IFinderHost {
 public:
  std::vector<std::string> directory_paths() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return directories_;
  }
  void set_directory_paths(const std::vector<std::string>& paths) override {
    std::lock_guard<std::mutex> lock(mutex_);
    directories_ = paths;
    ++directory_sets_;
  }
  void set_badge_image(const std::string& identifier, const std::string& label,
                       const std::string& image_name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    badge_images_.push_back({identifier, label, image_name});
  }
  void set_badge_identifier(const std::string& identifier, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    badges_.emplace_back(path, identifier);
  }
  bool image_exists(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return missing_images_.count(name) == 0;
  }
  bool targeted_path(std::string* path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!targeted_) return false;
    *path = *targeted_;
    return true;
  }
  bool selected_paths(std::vector<std::string>* paths) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (selected_.empty()) return false;
    *paths = selected_;
    return true;
  }
  bool open_url(const std::string& url, bool activate, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    urls_.push_back(url);
    activations_.push_back(activate);
    if (!open_error_.empty()) {
      *error = open_error_;
      return false;
    }
    return true;
  }

  void set_directories(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    directories_ = std::move(paths);
  }
  void set_targeted(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(mutex_);
    targeted_ = std::move(path);
  }
  void set_selected(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    selected_ = std::move(paths);
  }
  void set_missing_image(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    missing_images_.insert(name);
  }
  void set_open_error(std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_error_ = std::move(error);
  }
  int directory_sets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return directory_sets_;
  }
  std::vector<std::vector<std::string>> badge_images() {
    std::lock_guard<std::mutex> lock(mutex_);
    return badge_images_;
  }
  // (path, identifier) in the order they were set.
  std::vector<std::pair<std::string, std::string>> badges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return badges_;
  }
  // The last badge set on path, none when never.
  std::optional<std::string> badge_of(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = badges_.rbegin(); it != badges_.rend(); ++it) {
      if (it->first == path) return it->second;
    }
    return std::nullopt;
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return urls_;
  }
  std::vector<bool> activations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return activations_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> directories_;
  int directory_sets_ = 0;
  std::vector<std::vector<std::string>> badge_images_;
  std::vector<std::pair<std::string, std::string>> badges_;
  std::set<std::string> missing_images_;
  std::optional<std::string> targeted_;
  std::vector<std::string> selected_;
  std::vector<std::string> urls_;
  std::vector<bool> activations_;
  std::string open_error_;
};

class MemoryStore : public ILastMountPathsStore {
 public:
  std::vector<std::string> load() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  bool store(const std::vector<std::string>& paths) override {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_ = paths;
    ++stores_;
    return true;
  }
  int stores() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stores_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
  int stores_ = 0;
};

// A relayed call's answer: a result, an error, or none at all.
struct Answer {
  enum Kind { RESULT, ERROR, NONE } kind = NONE;
  std::string bytes;
};
using Responder = std::function<Answer(const std::string& method, const std::string& params)>;

// A host's answer to a call, as the relay passes it on.
inline OSXPCDictionary rpc_response(const std::string& request_id, const Answer& answer) {
  OSXPCDictionary message;
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, RPC_RESPONSE);
  os_xpc_dictionary_set_string(&message, XPC_KEY_REQUEST_ID, {request_id.size(), request_id.data()});
  if (answer.kind == Answer::ERROR) {
    os_xpc_dictionary_set_string(&message, XPC_KEY_ERROR, {answer.bytes.size(), answer.bytes.data()});
  } else if (!answer.bytes.empty()) {
    os_xpc_dictionary_set_data(&message, XPC_KEY_RESULT,
                               {answer.bytes.size(), reinterpret_cast<const uint8_t*>(answer.bytes.data())});
  }
  return message;
}

// The relay and its host, played by the test: a listener on the relay's
// service that records what the extension sends, answers its registration
// with a host list and its calls through a responder, and sends it what the
// test tells it to.
class ScriptedRelay {
 public:
  bool start() { return listener_.start(); }
  // Ends the listener and its peers: the extension loses its connection.
  void stop() { listener_.stop(); }

  void set_hosts(std::vector<std::string> hosts) {
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_ = std::move(hosts);
  }
  void set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }

  void send(const OSXPCDictionary& message) { ASSERT_TRUE(listener_.send_to_last_peer(message)) << "no client connected"; }
  void send_host_notice(int64_t type, const std::string& host) {
    OSXPCDictionary message;
    os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, type);
    os_xpc_dictionary_set_string(&message, XPC_KEY_HOST_ID, {host.size(), host.data()});
    send(message);
  }
  // An event of host (by default "a", the host of start_with_drives).
  void send_event(const std::string& event_type, const std::string& payload, const std::string& host = "a") {
    OSXPCDictionary message;
    os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, EVENT_BROADCAST);
    os_xpc_dictionary_set_string(&message, XPC_KEY_EVENT_TYPE, {event_type.size(), event_type.data()});
    os_xpc_dictionary_set_string(&message, XPC_KEY_HOST_ID, {host.size(), host.data()});
    if (!payload.empty()) {
      os_xpc_dictionary_set_data(&message, XPC_KEY_PAYLOAD,
                                 {payload.size(), reinterpret_cast<const uint8_t*>(payload.data())});
    }
    send(message);
  }
  void send_answer(const std::string& request_id, const Answer& answer) { send(rpc_response(request_id, answer)); }

  std::vector<OSXPCDictionary> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<OSXPCDictionary> received_of_type(int64_t type) {
    std::vector<OSXPCDictionary> out;
    for (OSXPCDictionary& message : received()) {
      if (get_type(message) == type) out.push_back(std::move(message));
    }
    return out;
  }
  // The calls of one method, in order.
  std::vector<OSXPCDictionary> calls(const std::string& method) {
    std::vector<OSXPCDictionary> out;
    for (OSXPCDictionary& message : received_of_type(RPC_REQUEST)) {
      if (get_string(message, XPC_KEY_METHOD) == method) out.push_back(std::move(message));
    }
    return out;
  }
  bool wait_for_calls(const std::string& method, size_t count) {
    return wait_until([&] { return calls(method).size() >= count; });
  }
  std::string describe() {
    std::string out;
    for (const OSXPCDictionary& message : received()) {
      out += std::to_string(get_type(message)) + " " + get_string(message, XPC_KEY_METHOD) + " [" +
             get_params(message) + "] host=" + get_string(message, XPC_KEY_HOST_ID) + "\n";
    }
    return out;
  }

 private:
  void on_message(OSXPCConnectionRef peer, const OSXPCDictionary& message) {
    Responder responder;
    std::vector<std::string> hosts;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(message);
      responder = responder_;
      hosts = hosts_;
    }
    if (!peer) return;
    int64_t type = get_type(message);
    if (type == CLIENT_REGISTER) {
      OSXPCDictionary reply;
      os_xpc_dictionary_set_int64(&reply, XPC_KEY_TYPE, CLIENT_REGISTER);
      os_xpc_dictionary_set_string(&reply, XPC_KEY_CLIENT_ID, str("client-1"));
      std::vector<ConstArray<char>> views;
      for (const std::string& host : hosts) views.push_back({host.size(), host.data()});
      os_xpc_dictionary_set_string_array(&reply, "hosts", {views.size(), views.data()});
      os_xpc_connection_send_message(peer, reply);
    } else if (type == RPC_REQUEST && responder) {
      Answer answer = responder(get_string(message, XPC_KEY_METHOD), get_params(message));
      if (answer.kind == Answer::NONE) return;
      os_xpc_connection_send_message(peer, rpc_response(get_string(message, XPC_KEY_REQUEST_ID), answer));
    }
  }

  std::mutex mutex_;
  std::vector<std::string> hosts_;
  Responder responder_;
  std::vector<OSXPCDictionary> received_;
  // Last: destroyed first, so no handler call outlives the members above.
  RelayListener listener_{"test.finder.relay",
                          [this](OSXPCConnectionRef peer, const OSXPCDictionary& message) { on_message(peer, message); }};
};

struct MountSpec {
  uint32_t drive;
  uint8_t status;  // 2: mounted
  uint64_t root_ino;
  std::string path;
};

// A MountStates record as the daemon's builders make it.
inline std::string mount_states(const std::vector<MountSpec>& mounts) {
  Allocator allocator;
  std::vector<const MountState*> states;
  for (const MountSpec& mount : mounts) {
    MountStateBuilder builder(&allocator);
    builder.state()->status = mount.status;
    builder.state()->drive_number = mount.drive;
    builder.state()->root_ino = mount.root_ino;
    builder.set_mount_path({mount.path.size(), mount.path.data()});
    states.push_back(builder.finish());
  }
  MountStatesBuilder builder(&allocator);
  builder.set_states({states.size(), states.data()});
  const MountStates* record = builder.record();
  return std::string(reinterpret_cast<const char*>(record), record->record_size);
}

// The words of relayed params as the daemon splits them, without the
// method.
inline std::vector<std::string> split_params(const std::string& method, const std::string& params) {
  Allocator allocator;
  ConstArray<ConstArray<char>> words = split_rpc_params(
      &allocator, {method.size(), method.data()}, {params.size(), reinterpret_cast<const uint8_t*>(params.data())});
  std::vector<std::string> out;
  for (uint64_t i = 1; i < words.size; ++i) out.push_back(text(words[i]));
  return out;
}

// Points the shared logger at a scratch state folder before anything logs.
inline void use_scratch_state_home() {
  static std::once_flag once;
  std::call_once(once, [] {
    char pattern[] = "/tmp/finder-state-XXXXXX";
    const char* directory = mkdtemp(pattern);
    if (directory) setenv("XDG_STATE_HOME", directory, 1);
  });
}

// The main queue on a thread of its own, a scratch relay directory, short
// waits, and a recorded log.
class FinderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    use_scratch_state_home();
    std::string runtime = scratch_.file("run");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    os_xpc_set_service_directory_for_testing(runtime, true);
    FinderSync::reconnect_base_delay = 50ms;
    FinderSync::revalidation_period = 1h;
    FinderSync::cache_watch_debounce = 100ms;
    FinderSync::pending_call_limit = FinderSync::PENDING_CALL_LIMIT_DEFAULT;
    main_thread_ = std::thread([] { os_dispatch_main(); });
  }
  void TearDown() override {
    end_extension(&extension_);
    relay_.reset();
    // What the extension queued on the main queue runs before the stop.
    std::promise<void> drained;
    os_dispatch_async(os_dispatch_get_main_queue(), [&] { drained.set_value(); });
    drained.get_future().wait();
    os_dispatch_main_stop();
    main_thread_.join();
    os_xpc_set_service_directory_for_testing("", true);
    FinderSync::reconnect_base_delay = FinderSync::RECONNECT_BASE_DELAY_DEFAULT;
    FinderSync::revalidation_period = FinderSync::REVALIDATION_PERIOD_DEFAULT;
    FinderSync::cache_watch_debounce = FinderSync::CACHE_WATCH_DEBOUNCE_DEFAULT;
    FinderSync::max_call_params = FinderSync::MAX_CALL_PARAMS_DEFAULT;
  }

  // Drops an extension and waits until it is gone. A block of its own queue
  // can hold it past the reset (one that has just begun its first connect):
  // left running, it connects to whichever relay listens next.
  static void end_extension(std::shared_ptr<FinderSync>* extension) {
    std::weak_ptr<FinderSync> gone = *extension;
    extension->reset();
    EXPECT_TRUE(wait_until([&] { return gone.expired(); })) << "the extension outlived its reset";
  }

  // Waits until every block queued on the main queue before has run.
  void drain_main_queue() {
    std::promise<void> drained;
    os_dispatch_async(os_dispatch_get_main_queue(), [&] { drained.set_value(); });
    drained.get_future().wait();
  }

  void start_relay(std::vector<std::string> hosts) {
    relay_ = std::make_unique<ScriptedRelay>();
    relay_->set_hosts(std::move(hosts));
    ASSERT_TRUE(relay_->start());
  }

  // A relay whose host answers "status:mount" with mounts and "fs:lookup"
  // with the line of each path in lines ("0 0" for the others), "cache:watch"
  // and "pin" with nothing.
  void serve(const std::vector<MountSpec>& mounts, std::map<std::string, std::string> lines = {}) {
    std::string record = mount_states(mounts);
    relay_->set_responder([record, lines](const std::string& method, const std::string& params) {
      if (method == FINDER_METHOD_STATUS_MOUNT) return Answer{Answer::RESULT, record};
      if (method != FINDER_METHOD_LOOKUP) return Answer{Answer::RESULT, "ok"};
      std::vector<std::string> words = split_params(method, params);
      std::string answer;
      for (size_t i = 1; i < words.size(); ++i) {
        auto found = lines.find(words[i]);
        if (i > 1) answer += "\n";
        answer += found == lines.end() ? "0 0" : found->second;
      }
      return Answer{Answer::RESULT, answer};
    });
  }
  void serve_mounts(const std::vector<MountSpec>& mounts) { serve(mounts); }

  // A relay with host "a" serving mounts, and the extension, once it
  // knows the drives.
  void start_with_drives(const std::vector<MountSpec>& mounts, std::map<std::string, std::string> lines = {}) {
    start_relay({"a"});
    serve(mounts, std::move(lines));
    start_extension();
    size_t mounted = 0;
    for (const MountSpec& mount : mounts) mounted += mount.status == 2 && !mount.path.empty();
    ASSERT_TRUE(wait_until([&] { return extension_->drives().size() == mounted && host_.directory_sets() > 0; }))
        << log_.dump();
  }

  void start_extension(ILastMountPathsStore* store = nullptr) {
    extension_ = FinderSync::create(&host_, store ? store : &store_);
    extension_->init();
  }

  ScratchDirectory scratch_;
  LogRecorder log_;
  RecordingHost host_;
  MemoryStore store_;
  std::unique_ptr<ScriptedRelay> relay_;
  std::shared_ptr<FinderSync> extension_;
  std::thread main_thread_;
};

}  // namespace finder_test

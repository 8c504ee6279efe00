#include "vemrafs/ipc/xpc/xpc_host.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "abstract/base/assert.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/os/dispatch_queue.h"
#include "common/os/xpc_connection.h"
#include "common/os/xpc_dictionary.h"
#include "common/types/cache_watch_update_event.h"
#include "vemrafs/commands/command_line_for_log.h"
#include "vemrafs/commands/command_protocol.h"
#include "vemrafs/global.h"
#include "vemrafs/ipc/xpc/xpc_command_callback.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"
#include "vemrafs/ipc/xpc/xpc_rpc_params.h"

namespace {

std::shared_ptr<spdlog::logger> logger = create_logger("XPCHost");

constexpr const char* HOST_QUEUE_LABEL = "inc.vemra.xpc.host";
constexpr const char* HOST_ID_PREFIX = "vemrafs-";
// The back-off doubles up to 2^5 times the base delay.
constexpr uint32_t MAX_BACKOFF_EXPONENT = 5;
// The payload of MOUNT_STATE_CHANGE: the drive number and its new status.
constexpr uint64_t MOUNT_STATE_CHANGE_SIZE = 8;
constexpr const char* CACHE_WATCH_EVENT_NAME = "cache_watch_change";
constexpr const char* MOUNT_STATE_EVENT_NAME = "mount_state_change";

struct HostState {
  // Guards the fields up to the atomics.
  std::mutex mutex;
  OSXPCConnectionRef connection;
  std::string host_id;
  // Made by init, kept by destroy (a handler may still be running on it).
  OSDispatchQueueRef host_queue;
  XPCHost::ClientCallback client_connected;
  XPCHost::ClientCallback client_disconnected;
  int cache_watch_listener = 0;
  int mount_state_listener = 0;
  XPCCacheWatchHooks cache_watch;

  // Read without the mutex; re-checked under it where a decision needs it.
  std::atomic<bool> connected{false};
  std::atomic<bool> shutting_down{false};
  std::atomic<uint32_t> reconnect_attempts{0};
  // Changed by init and destroy; a reconnect scheduled under another
  // generation does nothing.
  std::atomic<uint64_t> generation{0};
};

// Never destroyed: the host queue's thread may still deliver while the
// process exits.
HostState& state() {
  static HostState* host_state = new HostState;
  return *host_state;
}

std::string_view view(ConstArray<char> text) { return {text.data, text.size}; }

void handle_message(OSXPCEvent& event);

// Replaces the relay connection with a new one and sends the registration.
// False, logged, when the connection cannot be made.
// REQUIRES: state().mutex held, host_queue and host_id set.
bool connect_locked() {
  HostState& s = state();
  if (s.connection) {
    // Its cancellation must report nothing to the new connection's host.
    os_xpc_connection_set_event_handler(s.connection, [](OSXPCEvent&) {});
    os_xpc_connection_cancel(s.connection);
    s.connection.reset();
  }
  OSXPCConnectionRef connection = os_xpc_connection_create_mach_service(OS_XPC_RELAY_SERVICE_NAME, s.host_queue, 0);
  if (!connection) {
    logger->error("Failed to create XPC connection");
    return false;
  }
  os_xpc_connection_set_event_handler(connection, [](OSXPCEvent& event) { handle_message(event); });
  os_xpc_connection_resume(connection);

  OSXPCDictionary registration;
  os_xpc_dictionary_set_int64(&registration, XPC_KEY_TYPE, HOST_REGISTER);
  os_xpc_dictionary_set_string(&registration, XPC_KEY_ID, str(s.host_id));
  os_xpc_connection_send_message(connection, registration);
  s.connection = std::move(connection);
  return true;
}

void reconnect(uint64_t generation);

// Schedules the next registration attempt with the back-off.
void schedule_reconnect() {
  HostState& s = state();
  if (s.shutting_down) return;
  uint32_t attempt = s.reconnect_attempts++;
  uint64_t seconds = uint64_t{1} << std::min(attempt, MAX_BACKOFF_EXPONENT);
  // Without a relay this repeats for the daemon's whole life: the loss
  // itself was logged once.
  logger->debug("Scheduling XPC reconnect in {}s (attempt {})", seconds, attempt + 1);

  uint64_t generation = s.generation;
  OSDispatchQueueRef queue;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    queue = s.host_queue;
  }
  if (!queue) return;
  // The block keeps no reference to the queue, so a dropped queue takes the
  // pending block with it.
  os_dispatch_after(queue, XPCHost::reconnect_base_delay * seconds, [generation] { reconnect(generation); });
}

// A scheduled reconnect, on the host queue.
void reconnect(uint64_t generation) {
  HostState& s = state();
  if (s.shutting_down || s.connected || s.generation != generation) return;
  bool connected;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.shutting_down || s.generation != generation) return;
    connected = connect_locked();
  }
  if (!connected) schedule_reconnect();
}

XPCCacheWatchHooks cache_watch_hooks() {
  HostState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.cache_watch;
}

// Main loop: the watch lists of every relayed caller go with the relay.
void clean_relayed_watch_lists() {
  XPCCacheWatchHooks hooks = cache_watch_hooks();
  if (hooks.clean_by_host_name) hooks.clean_by_host_name(str(XPC_CLIENT_HOST_NAME));
}

// Main loop: the watch lists of one relayed client.
void clean_client_watch_lists(int32_t connection_id) {
  XPCCacheWatchHooks hooks = cache_watch_hooks();
  if (hooks.clean) hooks.clean(connection_id);
}

void call_client_callback(XPCHost::ClientCallback HostState::*member, const OSXPCDictionary& message) {
  ConstArray<char> client_id;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_CLIENT_ID, &client_id)) return;
  XPCHost::ClientCallback callback;
  {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    callback = s.*member;
  }
  if (callback) callback(client_id.data);
}

// Main loop: runs one relayed call as a daemon command and answers it.
// message holds the call's strings and params for as long as this runs.
void execute_rpc(uint64_t client_token, const OSXPCDictionary& message) {
  ConstArray<char> request_id;
  ConstArray<char> method;
  ConstArray<uint8_t> params;
  os_xpc_dictionary_get_string(message, XPC_KEY_REQUEST_ID, &request_id);
  os_xpc_dictionary_get_string(message, XPC_KEY_METHOD, &method);
  os_xpc_dictionary_get_data(message, XPC_KEY_PARAMS, &params);

  XPCCommandCallback* callback = XPCCommandCallback::create(client_token, request_id);
  Allocator* arena = callback->arena();
  ConstArray<ConstArray<char>> words = split_rpc_params(arena, method, params);
  // Each word followed by one space, secrets hidden.
  logger->info("XPC RPC: {} ", command_line_for_log(words));

  CommandCaller caller{str(XPC_CLIENT_HOST_NAME), xpc_connection_id_of_client(client_token), XPC_RULES};
  // The callback may have answered and deleted itself with the arena when
  // this returns.
  run_command_line(arena, words, caller, global::db, callback);
}

void handle_rpc_request(OSXPCDictionary& message) {
  uint64_t client_token = 0;
  ConstArray<char> request_id;
  ConstArray<char> method;
  if (!os_xpc_dictionary_get_uint64(message, XPC_KEY_CLIENT_PTR, &client_token) || client_token == 0 ||
      !os_xpc_dictionary_get_string(message, XPC_KEY_REQUEST_ID, &request_id) ||
      !os_xpc_dictionary_get_string(message, XPC_KEY_METHOD, &method)) {
    logger->error("RPC request missing required fields");
    return;
  }
  io_context_post(
      [client_token, retained = std::move(message)] { execute_rpc(client_token, retained); });
}

void handle_register_result(const OSXPCDictionary& message) {
  HostState& s = state();
  bool accepted = false;
  os_xpc_dictionary_get_bool(message, XPC_KEY_ACCEPTED, &accepted);
  if (!accepted) {
    // The host stays on this connection, unregistered, until it fails.
    ConstArray<char> error;
    if (!os_xpc_dictionary_get_string(message, XPC_KEY_ERROR, &error)) error = str("unknown");
    logger->error("Registration rejected: {}", view(error));
    return;
  }
  s.connected = true;
  s.reconnect_attempts = 0;
  std::string host_id;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    host_id = s.host_id;
  }
  logger->info("Registered with XPC service as '{}'", host_id);
}

// Every delivery of the relay connection, on the host queue.
void handle_message(OSXPCEvent& event) {
  HostState& s = state();
  if (event.kind == OS_XPC_EVENT_ERROR) {
    if (event.error != OS_XPC_ERROR_CONNECTION_INTERRUPTED && event.error != OS_XPC_ERROR_CONNECTION_INVALID &&
        event.error != OS_XPC_ERROR_TERMINATION_IMMINENT) {
      return;
    }
    // Each failed reconnect ends the same way: only the first loss since
    // the last registration is worth a warning.
    if (s.reconnect_attempts == 0) {
      logger->warn("XPC connection lost");
    } else {
      logger->debug("XPC connection lost");
    }
    s.connected = false;
    io_context_post(&clean_relayed_watch_lists);
    schedule_reconnect();
    return;
  }
  if (event.kind != OS_XPC_EVENT_MESSAGE) return;

  OSXPCDictionary& message = event.message;
  int64_t type = 0;
  os_xpc_dictionary_get_int64(message, XPC_KEY_TYPE, &type);
  switch (type) {
    case HOST_REGISTER_RESULT:
      handle_register_result(message);
      break;
    case CLIENT_CONNECTED:
      call_client_callback(&HostState::client_connected, message);
      break;
    case CLIENT_DISCONNECTED: {
      uint64_t client_token = 0;
      if (os_xpc_dictionary_get_uint64(message, XPC_KEY_CLIENT_TOKEN, &client_token) && client_token != 0) {
        int32_t connection_id = xpc_connection_id_of_client(client_token);
        io_context_post([connection_id] { clean_client_watch_lists(connection_id); });
      }
      call_client_callback(&HostState::client_disconnected, message);
      break;
    }
    case RPC_REQUEST:
      handle_rpc_request(message);
      break;
    default:
      logger->warn("Unknown message type: 0x{:02x}", type);
      break;
  }
}

// Event forwarders, on the thread that dispatches the event.
// The record's size word (byte 4) gives the length forwarded, but only
// within the payload the event bus gave: any thread may raise the event, and
// a record whose size word points past its payload is dropped, not read on.
void forward_cache_watch_update(ConstArray<unsigned char> payload, void*) {
  if (!state().connected) return;
  if (payload.size < CacheWatchUpdateEvent::FIXED_SIZE) {
    logger->warn("Dropped a cache watch update of {} bytes: shorter than its fixed part", payload.size);
    return;
  }
  uint32_t record_size;
  std::memcpy(&record_size, payload.data + offsetof(CacheWatchUpdateEvent, record_size), sizeof record_size);
  if (record_size < CacheWatchUpdateEvent::FIXED_SIZE || record_size > payload.size) {
    logger->warn("Dropped a cache watch update whose size word ({}) does not fit its {} bytes", record_size,
                 payload.size);
    return;
  }
  XPCHost::broadcast_event(CACHE_WATCH_EVENT_NAME, payload.data, record_size);
}

void forward_mount_state_change(ConstArray<unsigned char> payload, void*) {
  VEMRAFS_ASSERT_MSG(payload.size == MOUNT_STATE_CHANGE_SIZE, "payload.size == sizeof(Payload_t)");
  if (!state().connected) return;
  XPCHost::broadcast_event(MOUNT_STATE_EVENT_NAME, payload.data, MOUNT_STATE_CHANGE_SIZE);
}

// Sends message when registered. REQUIRES: state().mutex held.
void send_locked(const OSXPCDictionary& message) {
  HostState& s = state();
  if (s.connected && s.connection) os_xpc_connection_send_message(s.connection, message);
}

OSXPCDictionary rpc_response(uint64_t client_token, const char* request_id) {
  OSXPCDictionary message;
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, RPC_RESPONSE);
  os_xpc_dictionary_set_uint64(&message, XPC_KEY_CLIENT_PTR, client_token);
  os_xpc_dictionary_set_string(&message, XPC_KEY_REQUEST_ID, str(request_id));
  return message;
}

}  // namespace

int32_t xpc_connection_id_of_client(uint64_t client_token) {
  // In 64 bits: -2 - 0x7FFFFFFF does not fit an i32. That one value takes
  // the lowest id rather than wrapping to a positive (an IPC connection's).
  int64_t id = -2 - static_cast<int64_t>(client_token & 0x7FFFFFFF);
  return static_cast<int32_t>(std::max<int64_t>(id, std::numeric_limits<int32_t>::min()));
}

bool XPCHost::init(OSPath directory) {
  HostState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.connection) {
    logger->warn("XPC host already initialized");
    return false;
  }
  s.host_id = std::string(HOST_ID_PREFIX) + std::string(view(directory));
  s.shutting_down = false;
  s.reconnect_attempts = 0;
  ++s.generation;
  s.host_queue = os_dispatch_queue_create(HOST_QUEUE_LABEL);
  if (!connect_locked()) {
    s.host_queue.reset();
    s.host_id.clear();
    return false;
  }
  // Both forwarded as the bus gave them, checked against the payload's own
  // length, so the untyped listener does.
  s.cache_watch_listener =
      EventEmitterBase::get(CACHE_WATCH_UPDATE)->add_listener({}, &forward_cache_watch_update, nullptr);
  s.mount_state_listener =
      EventEmitterBase::get(MOUNT_STATE_CHANGE)->add_listener({}, &forward_mount_state_change, nullptr);
  logger->info("XPC host initializing with id '{}'", s.host_id);
  return true;
}

void XPCHost::destroy() {
  HostState& s = state();
  s.connected = false;
  s.shutting_down = true;
  ++s.generation;

  int cache_watch_listener;
  int mount_state_listener;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    cache_watch_listener = std::exchange(s.cache_watch_listener, 0);
    mount_state_listener = std::exchange(s.mount_state_listener, 0);
  }
  if (cache_watch_listener) EventEmitterBase::get(CACHE_WATCH_UPDATE)->remove_listener(cache_watch_listener);
  if (mount_state_listener) EventEmitterBase::get(MOUNT_STATE_CHANGE)->remove_listener(mount_state_listener);

  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.connection) {
      os_xpc_connection_cancel(s.connection);
      s.connection.reset();
    }
    s.host_id.clear();
  }
  logger->info("XPC host destroyed");
}

bool XPCHost::is_connected() { return state().connected; }

void XPCHost::set_client_connected_callback(ClientCallback callback) {
  HostState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.client_connected = std::move(callback);
}

void XPCHost::set_client_disconnected_callback(ClientCallback callback) {
  HostState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.client_disconnected = std::move(callback);
}

void XPCHost::set_cache_watch_hooks(XPCCacheWatchHooks hooks) {
  HostState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.cache_watch = hooks;
}

void XPCHost::send_rpc_response(uint64_t client_token, const char* request_id, const void* bytes, uint64_t length) {
  OSXPCDictionary message = rpc_response(client_token, request_id);
  if (bytes && length > 0) {
    os_xpc_dictionary_set_data(&message, XPC_KEY_RESULT, {length, static_cast<const uint8_t*>(bytes)});
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  send_locked(message);
}

void XPCHost::send_rpc_error(uint64_t client_token, const char* request_id, const char* error) {
  OSXPCDictionary message = rpc_response(client_token, request_id);
  os_xpc_dictionary_set_string(&message, XPC_KEY_ERROR, str(error));
  std::lock_guard<std::mutex> lock(state().mutex);
  send_locked(message);
}

void XPCHost::broadcast_event(const char* event_name, const void* bytes, uint64_t length) {
  OSXPCDictionary message;
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, EVENT_BROADCAST);
  os_xpc_dictionary_set_string(&message, XPC_KEY_EVENT_TYPE, str(event_name));
  if (bytes && length > 0) {
    os_xpc_dictionary_set_data(&message, XPC_KEY_PAYLOAD, {length, static_cast<const uint8_t*>(bytes)});
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  send_locked(message);
}

// XPCHost: the daemon's side of the relay service "inc.vemra.xpc", through
// which Finder extensions reach the daemon.
//
// The host registers the daemon with the relay under "vemrafs-" + the
// database directory, registers again with a back-off (1, 2, 4, 8, 16, then
// every 32 s) whenever the relay connection is lost, runs the calls that
// extensions relay to it as ordinary daemon commands (XPC_RULES), answering
// each with the command's result, and forwards two events of the event bus
// to the relay: CACHE_WATCH_UPDATE as "cache_watch_change" and
// MOUNT_STATE_CHANGE as "mount_state_change".
//
// A relayed call runs under the host name "xpc-client" and the connection
// id -2 - (client token & 0x7FFFFFFF): never -1 (the command line) nor an
// IPC connection's (0 and above), so a command that refuses remote callers
// refuses these too. The cache watch lists such calls install are keyed by
// that id; the host drops them when the relay tells it a client left, and
// drops every "xpc-client" list when it loses the relay.
//
// There are no instances: the state is process-wide. The IPC server calls
// init at the end of its start-up and destroy first thing when it stops.
//
// Thread safety: three threads meet here. The host queue
// ("inc.vemra.xpc.host") receives the relay's messages and runs the
// reconnects; the main event loop runs every relayed command, its answer
// and the watch-list removals (the host queue only posts to it); the event
// forwarders run on the thread that dispatches the event. init and destroy
// run on the main loop thread (they add and remove event-bus listeners); the
// other functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "abstract/base/array.h"
#include "common/os/path.h"

// The host name of every relayed call.
inline constexpr const char* XPC_CLIENT_HOST_NAME = "xpc-client";

// What the host needs of the cache manager's watch lists. The cache manager
// installs its two functions (CacheWatch::clean and
// CacheWatch::clean_by_host_name); until then the removals do nothing.
// Both are called on the main loop thread.
struct XPCCacheWatchHooks {
  // Removes every watch list of the connection id.
  void (*clean)(int connection_id) = nullptr;
  // Removes every watch list stored under that host name.
  void (*clean_by_host_name)(ConstArray<char> host_name) = nullptr;
};

// The connection id of the calls of a relayed client: -2 - (token &
// 0x7FFFFFFF); token 1 gives -3, and only the low 31 bits count.
int32_t xpc_connection_id_of_client(uint64_t client_token);

class XPCHost {
 public:
  // Called with the client id, on the host queue.
  using ClientCallback = std::function<void(const char* client_id)>;

  // The first reconnect waits this long, each later one twice the one
  // before, up to 32 times it. Tests shorten it before init.
  static constexpr std::chrono::nanoseconds RECONNECT_BASE_DELAY_DEFAULT = std::chrono::seconds(1);
  static inline std::chrono::nanoseconds reconnect_base_delay = RECONNECT_BASE_DELAY_DEFAULT;

  XPCHost() = delete;

  // Registers with the relay under "vemrafs-" + directory and starts
  // forwarding events. False, logged, when already initialised or when the
  // connection cannot be made; no retry is scheduled then. The relay's
  // answer arrives later: is_connected turns true once it accepts.
  static bool init(OSPath directory);
  // Ends the relay connection for good and stops forwarding; a reconnect
  // already scheduled does nothing. init may be called again afterwards.
  static void destroy();
  // True between an accepted registration and the next connection loss or
  // destroy.
  static bool is_connected();

  // Replace the callbacks for the relay's client notices (none by default).
  static void set_client_connected_callback(ClientCallback callback);
  static void set_client_disconnected_callback(ClientCallback callback);
  // Replaces the cache manager's functions (see XPCCacheWatchHooks).
  static void set_cache_watch_hooks(XPCCacheWatchHooks hooks);

  // The answer to a relayed call: its result bytes ("result" is left out
  // when there are none), or an error text. Dropped silently unless
  // registered.
  static void send_rpc_response(uint64_t client_token, const char* request_id, const void* bytes, uint64_t length);
  static void send_rpc_error(uint64_t client_token, const char* request_id, const char* message);
  // A named event for the extensions that subscribed to it ("payload" is
  // left out when empty). Dropped unless registered.
  static void broadcast_event(const char* event_name, const void* bytes, uint64_t length);
};

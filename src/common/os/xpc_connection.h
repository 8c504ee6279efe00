// Local XPC connections: dictionaries (xpc_dictionary.h) exchanged with a
// named service over a Unix-domain stream socket (xpc_service_directory.h).
// The daemon's XPC host and the Finder extension's library are clients of
// the relay service "inc.vemra.xpc"; the relay is its listener.
//
// A listener is made with OS_XPC_CONNECTION_MACH_SERVICE_LISTENER and
// delivers each new peer as an OS_XPC_EVENT_PEER event; the receiver gives
// the peer a handler and resumes it. A client is made without flags and
// connects when it is resumed. Nothing is read, and no event delivered,
// before resume; messages sent before it wait.
//
// Every message and error of a connection is delivered to its handler on
// its queue (peers use their listener's queue), one at a time, in the
// order they arrived. An error is always the last event:
//   OS_XPC_ERROR_CONNECTION_INVALID       no listener, refused (an unsafe
//       service directory, a peer of another user), a malformed or
//       oversized frame, or a message too large to send;
//   OS_XPC_ERROR_CONNECTION_INTERRUPTED   the peer went away after the
//       connection was made;
//   OS_XPC_ERROR_TERMINATION_IMMINENT     (peers of a listener) the listener
//       was cancelled; their clients see the connection interrupted.
// A connection is used once: after its error it sends and receives nothing
// and its handler is released; reconnecting means a new connection.
//
// A connection needs a thread and a wake-up descriptor of its own. A
// listener refuses (closes) a new peer for which either cannot be had (at
// the thread or descriptor limit), logged; a client without them ends with
// OS_XPC_ERROR_CONNECTION_INVALID.
//
// Both ends read the other's credentials when the connection is made and
// close it at once when the peer runs as another user: a listener never
// delivers such a peer, a client reports OS_XPC_ERROR_CONNECTION_INVALID.
//
// Cancelling stops the connection (a listener also stops listening and
// ends its peers) and releases the handler; from the moment
// os_xpc_connection_cancel returns no handler call begins, though a call
// already running on the queue finishes. Cancel never waits for the queue,
// so it may be called under locks that handlers take.
//
// A resumed connection keeps itself alive until it is cancelled or ends
// with an error; otherwise the last reference closes it.
//
// Thread safety: every function may be called from any thread, handlers
// included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/os/dispatch_queue.h"
#include "common/os/xpc_dictionary.h"

// The service the relay listens on.
inline constexpr const char* OS_XPC_RELAY_SERVICE_NAME = "inc.vemra.xpc";

// Bytes of messages a connection holds for a peer that does not read them
// fast enough. Beyond this the connection ends, logged, with
// OS_XPC_ERROR_CONNECTION_INVALID: one stalled peer must not grow its
// sender without bound. Tests lower it (os_xpc_set_max_queued_bytes).
inline constexpr uint64_t OS_XPC_MAX_QUEUED_BYTES_DEFAULT = uint64_t{64} << 20;
void os_xpc_set_max_queued_bytes(uint64_t bytes);

// Bytes of messages all the process's connections together hold for their
// peers (queued, and the frame being written), so that many peers that do
// not read cannot each take the limit above. A message that would take the
// total past this ends the connection that holds most, logged as one whose
// peer does not read, until the message fits (or the connection sending it
// is the one that ends). The freed memory goes back to the system. Tests
// lower it (os_xpc_set_max_total_queued_bytes).
inline constexpr uint64_t OS_XPC_MAX_TOTAL_QUEUED_BYTES_DEFAULT = uint64_t{128} << 20;
void os_xpc_set_max_total_queued_bytes(uint64_t bytes);

// Flag of os_xpc_connection_create_mach_service: listen instead of connect.
inline constexpr uint64_t OS_XPC_CONNECTION_MACH_SERVICE_LISTENER = 1;

enum OSXPCError : int32_t {
  OS_XPC_ERROR_NONE = 0,
  OS_XPC_ERROR_CONNECTION_INTERRUPTED = 1,
  OS_XPC_ERROR_CONNECTION_INVALID = 2,
  OS_XPC_ERROR_TERMINATION_IMMINENT = 3,
};

class OSXPCConnection;
using OSXPCConnectionRef = std::shared_ptr<OSXPCConnection>;

enum OSXPCEventKind : int32_t {
  OS_XPC_EVENT_MESSAGE = 0,
  OS_XPC_EVENT_PEER = 1,
  OS_XPC_EVENT_ERROR = 2,
};

// One delivery: a message, a new peer (listeners only) or an error. The
// handler may move the message or the peer out.
struct OSXPCEvent {
  OSXPCEventKind kind = OS_XPC_EVENT_MESSAGE;
  OSXPCDictionary message;
  OSXPCConnectionRef peer;
  OSXPCError error = OS_XPC_ERROR_NONE;
};

using OSXPCHandler = std::function<void(OSXPCEvent& event)>;

// A client of the named service, or with OS_XPC_CONNECTION_MACH_SERVICE_
// LISTENER its listener, delivering on queue. Null when the name is not a
// valid service name or, for a listener, when the service directory is
// unsafe or cannot be made, or another listener answers on the socket (a
// leftover socket file nobody answers on is replaced). A client reports a
// missing listener or an unsafe directory after resume, as an error.
OSXPCConnectionRef os_xpc_connection_create_mach_service(const char* name, OSDispatchQueueRef queue,
                                                         uint64_t flags);

// Replaces the handler; events delivered from then on go to the new one.
void os_xpc_connection_set_event_handler(const OSXPCConnectionRef& connection, OSXPCHandler handler);
// Starts the connection (connects, listens or reads); a second call does
// nothing.
void os_xpc_connection_resume(const OSXPCConnectionRef& connection);
// Queues message for the peer. Dropped when the connection has ended or is
// a listener; a message over OS_XPC_MAX_FRAME_BODY, or one that takes the
// queue past its limit (above), ends the connection with
// OS_XPC_ERROR_CONNECTION_INVALID; one that takes the process's total past
// its limit ends the connections that hold most first (above). Senders that must not lose the
// connection check os_xpc_message_fits first.
void os_xpc_connection_send_message(const OSXPCConnectionRef& connection, const OSXPCDictionary& message);
// Whether message is small enough to be sent (its frame body within
// OS_XPC_MAX_FRAME_BODY).
bool os_xpc_message_fits(const OSXPCDictionary& message);
// Ends the connection for good; see above. A second call does nothing.
void os_xpc_connection_cancel(const OSXPCConnectionRef& connection);

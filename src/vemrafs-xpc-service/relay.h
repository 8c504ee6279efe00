// The relay service "inc.vemra.xpc": pairs hosts (running daemons) with
// clients (Finder extensions). Clients' calls go to the host they name and
// the host's answers back to the caller; hosts' events go to every client
// that subscribed to their name. The messages are those of
// vemrafs/ipc/xpc/xpc_relay_protocol.h.
//
// Registry: `connections` holds one ConnState per registered peer, in
// registration order; a peer that never registered has none. Tokens come
// from `next_conn_token`, which starts at 1 and is shared by both kinds;
// a client's id is "client-<token>".
//
// Beyond routing, the relay remembers each forwarded call, (client token,
// request id) -> host token, so that only the called host may answer it, a
// host that leaves has its open calls answered with "Host disconnected",
// and a client that leaves is announced to every host (CLIENT_DISCONNECTED)
// so that it can drop what the client set up there. What it remembers is
// bounded (RelayLimits): a host that never answers cannot make it grow
// without end.
//
// Thread safety: none. Everything runs on the main dispatch queue, the
// queue of the listener and of every peer connection.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "abstract/base/array.h"
#include "common/os/xpc_connection.h"

enum ConnKind : int32_t {
  CONN_KIND_HOST = 0,
  CONN_KIND_CLIENT = 1,
};

// One registered peer.
struct ConnState {
  ConnKind kind = CONN_KIND_HOST;
  std::string id;
  uint64_t token = 0;
  OSXPCConnectionRef connection;
  // The event names a client subscribed to (hosts have none).
  std::set<std::string> subscriptions;
};

// What the relay remembers of a client's calls while they are open: a call
// past either limit is answered with an error ("Too many open calls",
// "Request id too long") and never forwarded.
struct RelayLimits {
  uint64_t max_open_calls_per_client = 1024;
  // The extension's ids are "req-<n>".
  uint64_t max_request_id_bytes = 256;
};

// The methods clients may call: those the Finder extension uses. Any other
// is refused with "Method not allowed", since a host runs a relayed method
// as a command line of the daemon.
bool relay_method_is_allowed(ConstArray<char> method);

// The first entry, in registration order, whose id equals id byte for byte
// (either kind), or null. Valid until the registry next changes.
const ConnState* find_conn_by_id(ConstArray<char> id);

// Creates the listener of OS_XPC_RELAY_SERVICE_NAME on the main queue and
// starts serving peers within limits; null when it cannot be created (an
// unsafe service directory, another relay answering). The caller keeps the
// reference and runs the main queue. Call once.
OSXPCConnectionRef relay_listen(const RelayLimits& limits);

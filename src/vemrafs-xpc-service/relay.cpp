/*
 * Keeps a registry of connected peers and passes messages between the two kinds of them, hosts and
 * clients. The listener hands each new connection to accept_peer, whose handler sends messages
 * through handle_message to one handler per type, and errors to handle_connection_error. Handlers
 * find the sender by its connection, never by an id it claims, and build a new message rather than
 * pass on the one received. A peer must register before its calls, subscriptions, responses or
 * events count. The registry, the open calls, the limits and the token counter are plain globals
 * without a lock, so all of this has to stay on one queue.
 */
#include "vemrafs-xpc-service/relay.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "abstract/base/allocator.h"
#include "common/os/dispatch_queue.h"
#include "vemrafs-xpc-service/relay_log.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"

namespace {

// Compared whole, by length and bytes: "pin" admits neither "pins" nor "pin x".
constexpr const char* kAllowedMethods[] = {"status:mount", "fs:lookup", "cache:watch", "pin"};

// The registered peers, in registration order.
std::vector<ConnState> connections;
// 0 is never handed out, so handle_rpc_response can treat it as a missing token. Tokens are not
// reused after a peer leaves, so a late answer cannot reach a newer client.
uint64_t next_conn_token = 1;

// The calls forwarded and not yet answered: (client token, request id) ->
// the token of the host called. A call is forgotten when it is answered or
// when either side leaves.
std::map<std::pair<uint64_t, std::string>, uint64_t> open_calls;
// The defaults hold until relay_listen replaces them.
RelayLimits limits;

// How many calls of the client are open; at most its limit, so counting
// them one by one stays cheap.
uint64_t open_call_count(uint64_t client_token) {
  // Keys sort by token first, and the empty string sorts before every other request id. For client
  // 7 the bounds {7, ""} and {8, ""} therefore enclose exactly its own calls.
  auto first = open_calls.lower_bound({client_token, std::string()});
  auto end = open_calls.lower_bound({client_token + 1, std::string()});
  return static_cast<uint64_t>(std::distance(first, end));
}

// Copies by size, so a zero byte inside the value is kept. Keys and names that must outlive the
// message are made with this.
std::string text(ConstArray<char> value) { return std::string(value.data, value.size); }

// Compares addresses only and never reads through the pointer. The result points into the vector:
// adding or removing a peer makes it invalid.
ConnState* find_by_connection(const OSXPCConnection* connection) {
  for (ConnState& entry : connections) {
    if (entry.connection.get() == connection) return &entry;
  }
  return nullptr;
}

// Null once the peer has left, which is why open calls store tokens and not pointers. The result
// is valid only until the registry changes.
ConnState* find_by_token(uint64_t token) {
  for (ConnState& entry : connections) {
    if (entry.token == token) return &entry;
  }
  return nullptr;
}

OSXPCDictionary message_of_type(XPCMessageType type) {
  OSXPCDictionary message = os_xpc_dictionary_create();
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, type);
  return message;
}

void send_to_kind(ConnKind kind, const OSXPCDictionary& message) {
  for (const ConnState& entry : connections) {
    if (entry.kind == kind) os_xpc_connection_send_message(entry.connection, message);
  }
}

// Carries the caller's own request id back, since that is what ties the error to its call.
OSXPCDictionary rpc_error(ConstArray<char> request_id, const char* error) {
  OSXPCDictionary reply = message_of_type(RPC_RESPONSE);
  os_xpc_dictionary_set_string(&reply, XPC_KEY_REQUEST_ID, request_id);
  os_xpc_dictionary_set_string(&reply, XPC_KEY_ERROR, str(error));
  return reply;
}

// A second registration on the same connection and a missing id are only logged; a duplicate id is
// also answered with a refusal. A refused connection stays unregistered and may try again with
// another id.
void handle_host_register(const OSXPCConnectionRef& connection, const OSXPCDictionary& message) {
  if (find_by_connection(connection.get())) {
    log_message("ERROR", "Host register: connection already registered");
    return;
  }
  ConstArray<char> id;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_ID, &id) || id.size == 0) {
    log_message("ERROR", "Host register: missing or empty id");
    return;
  }
  // Looks through both kinds, so a host cannot take the id of a registered client either, such as
  // "client-3".
  if (find_conn_by_id(id)) {
    log_message("ERROR", "Host register: duplicate id: %s", id.data);
    OSXPCDictionary reply = message_of_type(HOST_REGISTER_RESULT);
    os_xpc_dictionary_set_bool(&reply, XPC_KEY_ACCEPTED, false);
    os_xpc_dictionary_set_string(&reply, XPC_KEY_ERROR, str("Host ID already registered"));
    os_xpc_connection_send_message(connection, reply);
    return;
  }
  connections.push_back({CONN_KIND_HOST, text(id), next_conn_token++, connection, {}});
  log_message("INFO", "Host registered: %s", id.data);

  OSXPCDictionary reply = message_of_type(HOST_REGISTER_RESULT);
  os_xpc_dictionary_set_bool(&reply, XPC_KEY_ACCEPTED, true);
  os_xpc_connection_send_message(connection, reply);

  // Clients already registered learn of the host here; those that register later find it in the
  // list handle_client_register sends. The two together leave no host unannounced.
  OSXPCDictionary notice = message_of_type(HOST_CONNECTED);
  os_xpc_dictionary_set_string(&notice, XPC_KEY_HOST_ID, id);
  send_to_kind(CONN_KIND_CLIENT, notice);
}

// May be repeated: a client that registers again keeps its token, id and subscriptions, and gets a
// fresh list of hosts.
void handle_client_register(const OSXPCConnectionRef& connection) {
  ConnState* entry = find_by_connection(connection.get());
  if (entry && entry->kind == CONN_KIND_HOST) {
    log_message("ERROR", "Client register: connection is already registered as a host");
    return;
  }
  if (!entry) {
    uint64_t token = next_conn_token++;
    connections.push_back({CONN_KIND_CLIENT, "client-" + std::to_string(token), token, connection, {}});
    entry = &connections.back();
    log_message("INFO", "Client registered: %s", entry->id.c_str());
  }

  // Refers to the ids inside the registry without copying them, so the registry must not change
  // until the reply is built.
  std::vector<ConstArray<char>> hosts;
  for (const ConnState& other : connections) {
    if (other.kind == CONN_KIND_HOST) hosts.push_back(str(other.id));
  }
  OSXPCDictionary reply = message_of_type(CLIENT_REGISTER);
  os_xpc_dictionary_set_string(&reply, XPC_KEY_CLIENT_ID, str(entry->id));
  os_xpc_dictionary_set_string_array(&reply, XPC_KEY_HOSTS, {hosts.size(), hosts.data()});
  os_xpc_connection_send_message(connection, reply);
}

// Nothing is answered, whatever the outcome. A subscription sent before the client registered is
// dropped, and a repeated one changes nothing.
void handle_subscribe(const OSXPCConnectionRef& connection, const OSXPCDictionary& message) {
  ConstArray<char> name;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_EVENT_TYPE, &name) || name.size == 0) return;
  ConnState* entry = find_by_connection(connection.get());
  if (!entry || entry->kind != CONN_KIND_CLIENT) return;
  if (entry->subscriptions.insert(text(name)).second) {
    log_message("INFO", "Client %s subscribed to %s", entry->id.c_str(), name.data);
  }
}

// Once the three fields are present, each refusal is answered under the request id so that the
// caller does not wait. The call is recorded only after the last check, so a refused one leaves
// nothing behind in open_calls.
void handle_rpc_request(const OSXPCConnectionRef& connection, const OSXPCDictionary& message) {
  ConstArray<char> host_id, request_id, method;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_HOST_ID, &host_id) ||
      !os_xpc_dictionary_get_string(message, XPC_KEY_REQUEST_ID, &request_id) ||
      !os_xpc_dictionary_get_string(message, XPC_KEY_METHOD, &method)) {
    log_message("ERROR", "RPC request: missing fields");
    return;
  }
  if (!relay_method_is_allowed(method)) {
    log_message("ERROR", "RPC request: method not allowed: %s", method.data);
    os_xpc_connection_send_message(connection, rpc_error(request_id, "Method not allowed"));
    return;
  }
  const ConnState* host = find_conn_by_id(host_id);
  // The lookup also finds clients; without the check on the kind, one client could send calls to
  // another.
  if (!host || host->kind != CONN_KIND_HOST) {
    log_message("ERROR", "RPC request: host not found: %s", host_id.data);
    os_xpc_connection_send_message(connection, rpc_error(request_id, "Host not found"));
    return;
  }

  const ConnState* caller = find_by_connection(connection.get());
  if (!caller) {
    // Answered, so that the caller does not wait for it: it registers
    // (again) and calls once more.
    log_message("ERROR", "RPC request: unregistered client connection");
    os_xpc_connection_send_message(connection, rpc_error(request_id, "Client not registered"));
    return;
  }
  // A client's open calls are remembered until their host answers, which a
  // host may never do: their number and their ids' length are bounded.
  const bool remembered = caller->kind == CONN_KIND_CLIENT;
  // An id of exactly the limit passes: with the default, 256 bytes are accepted and 257 refused.
  if (remembered && request_id.size > limits.max_request_id_bytes) {
    log_message("ERROR", "RPC request: request id of %llu bytes too long from %s",
                static_cast<unsigned long long>(request_id.size), caller->id.c_str());
    os_xpc_connection_send_message(connection, rpc_error(request_id, "Request id too long"));
    return;
  }
  std::string request = text(request_id);
  // An id that is already open adds no entry, so it passes even at the limit. With the default of
  // 1024, a new id is accepted while 1023 calls are open and refused at 1024.
  if (remembered && !open_calls.count({caller->token, request}) &&
      open_call_count(caller->token) >= limits.max_open_calls_per_client) {
    log_message("ERROR", "RPC request: too many open calls from %s", caller->id.c_str());
    os_xpc_connection_send_message(connection, rpc_error(request_id, "Too many open calls"));
    return;
  }
  OSXPCDictionary forward = message_of_type(RPC_REQUEST);
  os_xpc_dictionary_set_string(&forward, XPC_KEY_REQUEST_ID, request_id);
  os_xpc_dictionary_set_string(&forward, XPC_KEY_METHOD, method);
  ConstArray<uint8_t> params;
  if (os_xpc_dictionary_get_data(message, XPC_KEY_PARAMS, &params) && params.size > 0) {
    os_xpc_dictionary_set_data(&forward, XPC_KEY_PARAMS, params);
  }
  // Taken from the registry, not from the message, so a caller cannot pose as another. The host
  // sends the value back in its response, where it selects the client; it is a token, not an
  // address.
  os_xpc_dictionary_set_uint64(&forward, XPC_KEY_CLIENT_PTR, caller->token);
  if (!os_xpc_message_fits(forward)) {
    // What the relay adds must not cost the host its connection.
    log_message("ERROR", "RPC request: too large to forward: %s", method.data);
    os_xpc_connection_send_message(connection, rpc_error(request_id, "Request too large"));
    return;
  }
  // Only a client can be answered (a response naming a host is dropped).
  if (remembered) open_calls[{caller->token, std::move(request)}] = host->token;
  // The call is recorded before it is sent. Reusing an open id overwrites the stored host token,
  // so only the host called last under that id can answer.
  os_xpc_connection_send_message(host->connection, forward);
}

// A response that fails a check is logged and dropped; the host is not told.
void handle_rpc_response(const OSXPCConnectionRef& connection, const OSXPCDictionary& message) {
  ConstArray<char> request_id;
  uint64_t client_token = 0;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_REQUEST_ID, &request_id) ||
      !os_xpc_dictionary_get_uint64(message, XPC_KEY_CLIENT_PTR, &client_token) || client_token == 0) {
    log_message("ERROR", "RPC response: missing fields");
    return;
  }
  const ConnState* client = find_by_token(client_token);
  if (!client || client->kind != CONN_KIND_CLIENT) {
    log_message("ERROR", "RPC response: client connection no longer valid");
    return;
  }
  const ConnState* sender = find_by_connection(connection.get());
  auto call = open_calls.find({client_token, text(request_id)});
  // If client 3 called host 1 with "req-5", the entry is (3, "req-5") -> 1. A response from host 2
  // is dropped, and the entry stays for host 1 to answer.
  if (!sender || call == open_calls.end() || call->second != sender->token) {
    log_message("ERROR", "RPC response: not from the called host");
    return;
  }
  // Erased before the answer goes out, so a second response to the same call finds no entry and is
  // dropped.
  open_calls.erase(call);

  OSXPCDictionary reply = message_of_type(RPC_RESPONSE);
  os_xpc_dictionary_set_string(&reply, XPC_KEY_REQUEST_ID, request_id);
  ConstArray<char> error;
  if (os_xpc_dictionary_get_string(message, XPC_KEY_ERROR, &error)) {
    os_xpc_dictionary_set_string(&reply, XPC_KEY_ERROR, error);
  }
  ConstArray<uint8_t> result;
  if (os_xpc_dictionary_get_data(message, XPC_KEY_RESULT, &result) && result.size > 0) {
    os_xpc_dictionary_set_data(&reply, XPC_KEY_RESULT, result);
  }
  // The call is already closed, so this error is the only answer the client will get.
  if (!os_xpc_message_fits(reply)) {
    log_message("ERROR", "RPC response: too large to forward");
    reply = rpc_error(request_id, "Response too large");
  }
  os_xpc_connection_send_message(client->connection, reply);
}

void handle_event_broadcast(const OSXPCConnectionRef& connection, const OSXPCDictionary& message) {
  const ConnState* host = find_by_connection(connection.get());
  if (!host || host->kind != CONN_KIND_HOST) {
    log_message("ERROR", "Event from non-host connection");
    return;
  }
  ConstArray<char> event_type;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_EVENT_TYPE, &event_type)) return;

  OSXPCDictionary event = message_of_type(EVENT_BROADCAST);
  os_xpc_dictionary_set_string(&event, XPC_KEY_EVENT_TYPE, event_type);
  // The registered id, whatever the message says, so a host cannot send events in another's name.
  os_xpc_dictionary_set_string(&event, XPC_KEY_HOST_ID, str(host->id));
  ConstArray<uint8_t> payload;
  if (os_xpc_dictionary_get_data(message, XPC_KEY_PAYLOAD, &payload) && payload.size > 0) {
    os_xpc_dictionary_set_data(&event, XPC_KEY_PAYLOAD, payload);
  }
  if (!os_xpc_message_fits(event)) {
    // The host id the relay adds took it over the limit: the event is
    // dropped, never a subscriber's connection.
    log_message("ERROR", "Event %s from %s dropped: too large to forward", event_type.data, host->id.c_str());
    return;
  }
  std::string name = text(event_type);
  for (const ConnState& entry : connections) {
    if (entry.kind == CONN_KIND_CLIENT && entry.subscriptions.count(name)) {
      os_xpc_connection_send_message(entry.connection, event);
    }
  }
}

// Does not check who is sending; each handler decides what an unregistered peer or one of the
// wrong kind may do.
void handle_message(const OSXPCConnectionRef& connection, const OSXPCDictionary& message) {
  int64_t type = 0;
  os_xpc_dictionary_get_int64(message, XPC_KEY_TYPE, &type);
  switch (type) {
    case HOST_REGISTER:
      handle_host_register(connection, message);
      return;
    case CLIENT_REGISTER:
      handle_client_register(connection);
      return;
    case SUBSCRIBE_EVENT:
      handle_subscribe(connection, message);
      return;
    case RPC_REQUEST:
      handle_rpc_request(connection, message);
      return;
    case RPC_RESPONSE:
      handle_rpc_response(connection, message);
      return;
    case EVENT_BROADCAST:
      handle_event_broadcast(connection, message);
      return;
    default:
      log_message("ERROR", "Unknown message type: %lld", static_cast<long long>(type));
  }
}

// A client has left: its open calls are forgotten and every host learns of
// it, so that it can drop what the client set up (watch lists).
void client_left(const ConnState& client) {
  log_message("INFO", "Client disconnected: %s", client.id.c_str());
  std::erase_if(open_calls, [&](const auto& call) { return call.first.first == client.token; });
  OSXPCDictionary notice = message_of_type(CLIENT_DISCONNECTED);
  // The same token the hosts received with each of this client's calls, so they can match it to
  // what they hold.
  os_xpc_dictionary_set_uint64(&notice, XPC_KEY_CLIENT_TOKEN, client.token);
  os_xpc_dictionary_set_string(&notice, XPC_KEY_CLIENT_ID, str(client.id));
  send_to_kind(CONN_KIND_HOST, notice);
}

// A host has left: each call still open to it is answered with an error,
// then every client learns that the host is gone.
void host_left(const ConnState& host) {
  log_message("INFO", "Host disconnected: %s", host.id.c_str());
  // The map is ordered by client, so finding a host's calls takes a pass over all of them.
  for (auto call = open_calls.begin(); call != open_calls.end();) {
    if (call->second != host.token) {
      ++call;
      continue;
    }
    const ConnState* client = find_by_token(call->first.first);
    if (client) os_xpc_connection_send_message(client->connection, rpc_error(str(call->first.second), "Host disconnected"));
    // Comes after the send because the error message is built from the id stored in this entry.
    call = open_calls.erase(call);
  }
  OSXPCDictionary notice = message_of_type(HOST_DISCONNECTED);
  os_xpc_dictionary_set_string(&notice, XPC_KEY_HOST_ID, str(host.id));
  send_to_kind(CONN_KIND_CLIENT, notice);
}

// Does nothing for a peer that never registered.
void handle_connection_error(const OSXPCConnection* connection) {
  auto it = std::find_if(connections.begin(), connections.end(),
                         [&](const ConnState& entry) { return entry.connection.get() == connection; });
  if (it == connections.end()) return;
  // Moved out and erased first, so that lookups and notices no longer reach the departed peer,
  // while its id and token remain at hand for them.
  ConnState gone = std::move(*it);
  connections.erase(it);
  if (gone.kind == CONN_KIND_CLIENT) {
    client_left(gone);
  } else {
    host_left(gone);
  }
}

void accept_peer(const OSXPCConnectionRef& peer) {
  // The handler must not own its connection: the entry does, while there is
  // one, and the layer keeps a resumed connection alive until its error.
  std::weak_ptr<OSXPCConnection> weak = peer;
  // Identifies the connection when an error arrives, without needing a live reference; it is only
  // compared, never dereferenced.
  const OSXPCConnection* raw = peer.get();
  os_xpc_connection_set_event_handler(peer, [weak, raw](OSXPCEvent& event) {
    if (event.kind == OS_XPC_EVENT_ERROR) {
      handle_connection_error(raw);
      return;
    }
    if (event.kind != OS_XPC_EVENT_MESSAGE) return;
    // Holds the connection for as long as its message is being handled.
    OSXPCConnectionRef connection = weak.lock();
    if (connection) handle_message(connection, event.message);
  });
  // Resumed last, so that the handler is in place before events arrive.
  os_xpc_connection_resume(peer);
}

}  // namespace

bool relay_method_is_allowed(ConstArray<char> method) {
  for (const char* allowed : kAllowedMethods) {
    if (method.size == strlen(allowed) && memcmp(method.data, allowed, method.size) == 0) return true;
  }
  return false;
}

const ConnState* find_conn_by_id(ConstArray<char> id) {
  for (const ConnState& entry : connections) {
    if (entry.id.size() == id.size && memcmp(entry.id.data(), id.data, id.size) == 0) return &entry;
  }
  return nullptr;
}

OSXPCConnectionRef relay_listen(const RelayLimits& relay_limits) {
  // Set before the listener resumes, so that the first peer already meets these limits.
  limits = relay_limits;
  OSXPCConnectionRef listener = os_xpc_connection_create_mach_service(
      OS_XPC_RELAY_SERVICE_NAME, os_dispatch_get_main_queue(), OS_XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (!listener) return nullptr;
  os_xpc_connection_set_event_handler(listener, [](OSXPCEvent& event) {
    if (event.kind == OS_XPC_EVENT_PEER && event.peer) accept_peer(event.peer);
  });
  os_xpc_connection_resume(listener);
  return listener;
}

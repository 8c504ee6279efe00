// The relay's protocol: the message types and keys of the dictionaries that
// hosts (running daemons), clients (Finder extensions) and the relay
// service "inc.vemra.xpc" (OS_XPC_RELAY_SERVICE_NAME) exchange. Every
// message holds "type" as an int64; strings are strings, byte payloads are
// data, tokens are uint64.
//
// Types 19 and 20 mean different things by direction: towards clients they
// announce hosts, towards hosts they announce clients.
//
// Thread safety: constants only.
#pragma once

#include <cstdint>

enum XPCMessageType : int64_t {
  // host to relay: "id"
  HOST_REGISTER = 16,
  // relay to host: "accepted"; "error" only when refused
  HOST_REGISTER_RESULT = 17,
  // client to relay: "client_id"; the reply: "clientId", "hosts"
  CLIENT_REGISTER = 18,
  // relay to clients: "hostId" / relay to host: "clientId"
  HOST_CONNECTED = 19,
  CLIENT_CONNECTED = 19,
  // relay to clients: "hostId" / relay to host: "clientToken", "clientId"
  HOST_DISCONNECTED = 20,
  CLIENT_DISCONNECTED = 20,
  // client to relay: "eventType"
  SUBSCRIBE_EVENT = 21,
  // client to relay: "hostId", "requestId", "method", "params" (optional);
  // relay to host: "requestId", "method", "params" when not empty,
  // "_clientPtr" (the calling client's token)
  RPC_REQUEST = 22,
  // host to relay: "_clientPtr", "requestId", then "result" (success, left
  // out when empty) or "error"; relay to client: the same without
  // "_clientPtr"
  RPC_RESPONSE = 23,
  // host to relay: "eventType", "payload" (left out when empty); relay to
  // client: the same and "hostId"
  EVENT_BROADCAST = 24,
};

inline constexpr const char* XPC_KEY_TYPE = "type";
inline constexpr const char* XPC_KEY_ID = "id";
inline constexpr const char* XPC_KEY_ACCEPTED = "accepted";
inline constexpr const char* XPC_KEY_ERROR = "error";
inline constexpr const char* XPC_KEY_CLIENT_ID = "clientId";
// The name a client gives itself when it registers; the relay ignores it.
inline constexpr const char* XPC_KEY_CLIENT_REGISTER_ID = "client_id";
// The ids of the registered hosts, in the reply to CLIENT_REGISTER.
inline constexpr const char* XPC_KEY_HOSTS = "hosts";
inline constexpr const char* XPC_KEY_CLIENT_TOKEN = "clientToken";
inline constexpr const char* XPC_KEY_HOST_ID = "hostId";
inline constexpr const char* XPC_KEY_CLIENT_PTR = "_clientPtr";
inline constexpr const char* XPC_KEY_REQUEST_ID = "requestId";
inline constexpr const char* XPC_KEY_METHOD = "method";
inline constexpr const char* XPC_KEY_PARAMS = "params";
inline constexpr const char* XPC_KEY_RESULT = "result";
inline constexpr const char* XPC_KEY_EVENT_TYPE = "eventType";
inline constexpr const char* XPC_KEY_PAYLOAD = "payload";

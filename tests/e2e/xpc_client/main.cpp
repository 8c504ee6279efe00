// vemrafs-e2e-xpc-client: a relay client for the end-to-end tests, played
// by a script line by line. It connects to the relay "inc.vemra.xpc"
// (XDG_RUNTIME_DIR as for every service), reads commands from standard
// input and prints what the relay sends, one line each, flushed:
//
//   register                          -> "client <id>", then "host <id>" for
//                                        each registered host, then "registered"
//   subscribe EVENT                   (no answer)
//   call REQUEST HOST METHOD [PARAMS] -> "response REQUEST error <text>" or
//                                        "response REQUEST result <size> <text>"
//                                        and, for a result that is a valid
//                                        mount state list, "response REQUEST
//                                        mount-states valid"
//   sync                              -> "synced <n>" once everything the relay
//                                        sent before has been printed
//   quit (or the end of input)        ends it
//
// and on its own "event <name> <host id> <payload size>", "host-connected
// <id>", "host-disconnected <id>". The result text has every byte outside
// printable ASCII written as \xNN. It exits 1 when the connection ends.
//
// Thread safety: the main thread reads commands and sends; the connection's
// queue prints; printing takes a lock.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "common/os/dispatch_queue.h"
#include "common/os/xpc_connection.h"
#include "common/types/mount_state.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"

namespace {

// A request id no test uses, to a host nobody registers: the relay answers
// it at once.
constexpr const char* kSyncHost = "\x01none";

std::mutex print_mutex;

void print_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_mutex);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

std::string string_of(const OSXPCDictionary& message, const char* key) {
  ConstArray<char> value;
  if (!os_xpc_dictionary_get_string(message, key, &value)) return {};
  return std::string(value.data, value.size);
}

std::string escaped(ConstArray<uint8_t> bytes) {
  std::string text;
  for (uint64_t i = 0; i < bytes.size; ++i) {
    uint8_t byte = bytes.data[i];
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      char code[8];
      snprintf(code, sizeof(code), "\\x%02x", byte);
      text += code;
    }
  }
  return text;
}

void print_response(const OSXPCDictionary& message) {
  std::string request = string_of(message, XPC_KEY_REQUEST_ID);
  if (request.rfind("sync-", 0) == 0) {
    print_line("synced " + request.substr(5));
    return;
  }
  ConstArray<char> error;
  if (os_xpc_dictionary_get_string(message, XPC_KEY_ERROR, &error)) {
    print_line("response " + request + " error " + std::string(error.data, error.size));
    return;
  }
  ConstArray<uint8_t> result{};
  os_xpc_dictionary_get_data(message, XPC_KEY_RESULT, &result);
  print_line("response " + request + " result " + std::to_string(result.size) + " " + escaped(result));
  if (result.size >= sizeof(MountStates) &&
      MountStates::is_valid(reinterpret_cast<const MountStates*>(result.data), {result.size, result.data})) {
    print_line("response " + request + " mount-states valid");
  }
}

void handle(OSXPCEvent& event) {
  if (event.kind == OS_XPC_EVENT_ERROR) {
    print_line("connection-error " + std::to_string(event.error));
    // At once: the main thread is still reading, so nothing may be torn down.
    _exit(1);
  }
  if (event.kind != OS_XPC_EVENT_MESSAGE) return;
  const OSXPCDictionary& message = event.message;
  int64_t type = 0;
  os_xpc_dictionary_get_int64(message, XPC_KEY_TYPE, &type);
  switch (type) {
    case CLIENT_REGISTER: {
      print_line("client " + string_of(message, XPC_KEY_CLIENT_ID));
      Allocator allocator;
      ConstArray<ConstArray<char>> hosts{};
      os_xpc_dictionary_get_string_array(message, XPC_KEY_HOSTS, &allocator, &hosts);
      for (uint64_t i = 0; i < hosts.size; ++i) print_line("host " + std::string(hosts[i].data, hosts[i].size));
      print_line("registered");
      return;
    }
    case HOST_CONNECTED:
      print_line("host-connected " + string_of(message, XPC_KEY_HOST_ID));
      return;
    case HOST_DISCONNECTED:
      print_line("host-disconnected " + string_of(message, XPC_KEY_HOST_ID));
      return;
    case RPC_RESPONSE:
      print_response(message);
      return;
    case EVENT_BROADCAST: {
      ConstArray<uint8_t> payload{};
      os_xpc_dictionary_get_data(message, XPC_KEY_PAYLOAD, &payload);
      print_line("event " + string_of(message, XPC_KEY_EVENT_TYPE) + " " + string_of(message, XPC_KEY_HOST_ID) + " " +
                 std::to_string(payload.size));
      return;
    }
    default:
      print_line("unknown " + std::to_string(type));
  }
}

OSXPCDictionary message_of_type(XPCMessageType type) {
  OSXPCDictionary message = os_xpc_dictionary_create();
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, type);
  return message;
}

OSXPCDictionary call(const std::string& request, const std::string& host, const std::string& method,
                     const std::string& params) {
  OSXPCDictionary message = message_of_type(RPC_REQUEST);
  os_xpc_dictionary_set_string(&message, XPC_KEY_HOST_ID, str(host));
  os_xpc_dictionary_set_string(&message, XPC_KEY_REQUEST_ID, str(request));
  os_xpc_dictionary_set_string(&message, XPC_KEY_METHOD, str(method));
  if (!params.empty()) {
    os_xpc_dictionary_set_data(&message, XPC_KEY_PARAMS,
                               {params.size(), reinterpret_cast<const uint8_t*>(params.data())});
  }
  return message;
}

// The next word of line from *at on, moving *at past it and one space.
std::string next_word(const std::string& line, size_t* at) {
  size_t end = line.find(' ', *at);
  if (end == std::string::npos) end = line.size();
  std::string word = line.substr(*at, end - *at);
  *at = end < line.size() ? end + 1 : end;
  return word;
}

}  // namespace

int main() {
  OSDispatchQueueRef queue = os_dispatch_queue_create("e2e.xpc-client");
  OSXPCConnectionRef connection = os_xpc_connection_create_mach_service(OS_XPC_RELAY_SERVICE_NAME, queue, 0);
  if (!connection) {
    print_line("connection-error invalid service");
    return 1;
  }
  os_xpc_connection_set_event_handler(connection, handle);
  os_xpc_connection_resume(connection);

  int syncs = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t at = 0;
    std::string command = next_word(line, &at);
    if (command == "register") {
      OSXPCDictionary message = message_of_type(CLIENT_REGISTER);
      os_xpc_dictionary_set_string(&message, XPC_KEY_CLIENT_REGISTER_ID, str("e2e"));
      os_xpc_connection_send_message(connection, message);
    } else if (command == "subscribe") {
      OSXPCDictionary message = message_of_type(SUBSCRIBE_EVENT);
      os_xpc_dictionary_set_string(&message, XPC_KEY_EVENT_TYPE, str(line.substr(at)));
      os_xpc_connection_send_message(connection, message);
    } else if (command == "call") {
      std::string request = next_word(line, &at);
      std::string host = next_word(line, &at);
      std::string method = next_word(line, &at);
      os_xpc_connection_send_message(connection, call(request, host, method, line.substr(at)));
    } else if (command == "sync") {
      os_xpc_connection_send_message(connection, call("sync-" + std::to_string(++syncs), kSyncHost, "pin", ""));
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      print_line("bad-command " + command);
    }
  }
  os_xpc_connection_cancel(connection);
  return 0;
}

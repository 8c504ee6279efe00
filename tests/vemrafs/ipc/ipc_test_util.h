// Helpers shared by the IPC client and server tests: the main-loop pumping
// of the websocket tests, reading message fields and a port on which
// nothing listens.
//
// Thread safety: for the test's main thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/net/websocket_test_util.h"

namespace ipc_test {

using Bytes = std::string;
using websocket_test::pump_until;

inline uint32_t get32(const Bytes& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

inline std::string text(ConstArray<char> value) { return std::string(value.data, value.size); }

// Runs the loop a little so that anything already on its way arrives.
inline void settle() {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  pump_until([&] { return std::chrono::steady_clock::now() >= until; });
}

// A loopback port on which nothing listens (bound, then closed again).
inline uint16_t unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace ipc_test

// Helpers shared by the IPC client and server tests: the main-loop pumping
// of the websocket tests, reading message fields, a port on which nothing
// listens and the test program started again as a child that plays
// another process.
//
// Thread safety: for the test's main thread.
#pragma once

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/net/websocket_test_util.h"

extern char** environ;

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

// Starts program (this test program) again as a child that runs only the
// test case named by filter ("Suite.Case"), with this environment plus
// extra ("NAME=value"); the child holds no descriptor of this process
// beyond standard input, output and error. Its process id.
inline pid_t spawn_test_child(std::string program, const std::string& filter, const std::vector<std::string>& extra) {
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry; ++entry) env_strings.push_back(*entry);
  env_strings.insert(env_strings.end(), extra.begin(), extra.end());
  std::vector<char*> env;
  for (std::string& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string filter_argument = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), filter_argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace ipc_test

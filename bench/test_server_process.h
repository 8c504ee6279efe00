// Programs that listen, run as child processes of a benchmark: the loopback
// test server, the share tool. Each is started over a root directory on an
// ephemeral port with its output in a log file, and its address is read
// from the line it prints once it listens.
//
// Thread safety: call from the benchmark's main thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Starts `program --root ROOT --port 0 EXTRA...` with its standard output in
// log_path and its errors in log_path + ".err", and waits for a whole line
// of its output holding `ready`. Returns the rest of that line after
// `ready`, or "" when it could not be started or printed no such line
// within limit (a started process is then stopped). *pid is the child's,
// or -1.
inline std::string listener_process_start(const std::string& program, const std::string& root,
                                          const std::vector<std::string>& extra, const std::string& log_path,
                                          const std::string& ready, std::chrono::milliseconds limit, pid_t* pid) {
  std::vector<std::string> args = {program, "--root", root, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (log_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  *pid = -1;
  int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *pid = -1;
    return "";
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::stringstream output;
    output << std::ifstream(log_path).rdbuf();
    std::string text = output.str();
    size_t at = text.find(ready);
    size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) return text.substr(at + ready.size(), end - at - ready.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(*pid, SIGTERM);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
  return "";
}

// Stops a program that listener_process_start started; nothing when *pid
// is not a child.
inline void listener_process_stop(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

// The loopback test server, started as above; returns the origin it prints
// ("listening on <origin>").
inline std::string test_server_process_start(const std::string& program, const std::string& root,
                                             const std::vector<std::string>& extra, const std::string& log_path,
                                             std::chrono::milliseconds limit, pid_t* pid) {
  return listener_process_start(program, root, extra, log_path, "listening on ", limit, pid);
}

inline void test_server_process_stop(pid_t* pid) { listener_process_stop(pid); }

// Helpers for the benchmark programs that drive other processes: the
// daemon, the share tool, shell commands and command-line clients. They
// poll with bounded waits, so that a process that hangs fails the run
// instead of holding it.
//
// Thread safety: free functions without shared state; call them from the
// thread that runs the benchmarks.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

inline double bench_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Polls done() every pause until it holds (true) or limit has passed (false).
template <typename Done>
bool bench_wait_until(Done done, std::chrono::seconds limit,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

inline std::string bench_read_text(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Runs a shell command; its standard output (standard error goes to ours)
// in *output when given. True when it exited 0.
inline bool bench_shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  int status = pclose(pipe);
  if (output) *output = text;
  return status == 0;
}

// text as one word of a shell command.
inline std::string bench_sh_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The process id of the daemon that runs program (in process) on the
// database db, or -1.
inline pid_t bench_find_daemon(const std::string& program, const std::string& db) {
  namespace fs = std::filesystem;
  std::string exe = fs::canonical(program).string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // A program rebuilt while its daemon runs shows as "PATH (deleted)".
    std::string running = fs::read_symlink(entry.path() / "exe", error).string();
    if (running != exe && running != exe + " (deleted)") continue;
    std::string args = bench_read_text((entry.path() / "cmdline").string());
    if (args.find(std::string("--inproc") + '\0') != std::string::npos && args.find(db + '\0') != std::string::npos) {
      return static_cast<pid_t>(atoi(name.c_str()));
    }
  }
  return -1;
}

// Stops the daemon *pid (and sets it to -1): SIGTERM, then SIGKILL after
// limit. Only our own daemon: the process must still run program on db.
inline void bench_stop_daemon(pid_t* pid, const std::string& program, const std::string& db,
                              std::chrono::seconds limit) {
  if (*pid <= 0) return;
  pid_t stopping = *pid;
  *pid = -1;
  if (bench_find_daemon(program, db) != stopping) return;
  kill(stopping, SIGTERM);
  auto gone = [&] { return kill(stopping, 0) != 0; };
  if (!bench_wait_until(gone, limit)) {
    kill(stopping, SIGKILL);
    bench_wait_until(gone, limit);
  }
}

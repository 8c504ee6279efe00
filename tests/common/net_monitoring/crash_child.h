// Fixtures of the crash-handling tests: a forked child that runs a piece of
// code (usually one that crashes) with its default logger, standard output
// and standard error going to files, and a loopback HTTP server that
// captures what is sent to the log service (crash reports, log batches).
//
// The child's log has one "[level] text" line per record, so a test sees
// exactly what the crash handler logged and at which level; its standard
// output holds only what the code wrote there itself.
//
// Thread safety: the test thread owns both; the capture server records on
// its connection threads under a lock.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "http_server.h"
#include "support/child_wait.h"
#include "support/scratch_directory.h"

namespace crash_test {

// A child still running after this has hung: it is killed and the test fails.
inline constexpr auto CHILD_DEADLINE = std::chrono::seconds(60);

struct ChildOutcome {
  bool finished = false;  // false: killed at CHILD_DEADLINE
  int term_signal = 0;    // the signal that ended the child, 0 when it exited
  int exit_code = -1;     // its exit status when it exited
  std::string log;        // "[level] text" lines of its default logger
  std::string out;        // its standard output
  std::string err;        // its standard error

  // The log's lines, in order.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream stream(log);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }
  // How many log lines contain the text.
  size_t log_count(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : log_lines()) count += line.find(text) != std::string::npos;
    return count;
  }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Variables the child starts without, so that the machine's own settings
// never reach a test.
inline constexpr const char* CLEARED_VARIABLES[] = {"AXIOM_ENVIRONMENT", "AXIOM_LOGS_TOKEN", "AXIOM_LOGS_DATASET",
                                                    "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                    "ALL_PROXY", "all_proxy"};

// Runs body in a forked child with the given environment variables set
// (after CLEARED_VARIABLES are removed) and waits for it to end. A child
// whose body returns exits with status 0.
inline ChildOutcome run_in_child(const std::function<void()>& body,
                                 const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  ScratchDirectory scratch;
  std::string log_path = scratch.file("child.log");
  std::string out_path = scratch.file("child.out");
  std::string err_path = scratch.file("child.err");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen(out_path.c_str(), "w", stdout);
    std::freopen(err_path.c_str(), "w", stderr);
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path));
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    for (const char* name : CLEARED_VARIABLES) unsetenv(name);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    body();
    spdlog::default_logger_raw()->flush();
    std::fflush(stdout);
    _exit(0);
  }
  ChildOutcome outcome;
  int status = 0;
  if (!wait_for_child(pid, CHILD_DEADLINE, &status)) return outcome;
  outcome.finished = true;
  if (WIFSIGNALED(status)) outcome.term_signal = WTERMSIG(status);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  outcome.log = read_file(log_path);
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  return outcome;
}

// A loopback HTTP server that records every request and answers it with
// the configured status and body, or never answers at all.
class CaptureServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    test_server::HttpHeaders headers;
    std::string body;

    const std::string* header(const std::string& lower_name) const {
      for (const auto& [name, value] : headers) {
        if (name == lower_name) return &value;
      }
      return nullptr;
    }
  };

  // status 0: never answer (the handler waits until the server stops);
  // otherwise answer after delay_ms.
  explicit CaptureServer(int status = 200, int64_t delay_ms = 0)
      : status_(status), delay_ms_(delay_ms), server_([this](test_server::HttpExchange& exchange) { handle(exchange); }) {}
  ~CaptureServer() { server_.stop(); }

  bool start() {
    std::string error;
    return server_.start(0, &error);
  }
  // The base URL that the crash report is pointed at.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // How the requests received from now on are answered (status 0: never).
  void set_reply(int status, const std::string& body = "", int64_t delay_ms = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
    delay_ms_ = delay_ms;
  }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void handle(test_server::HttpExchange& exchange) {
    Request request{exchange.request().method, exchange.request().target, exchange.request().headers, ""};
    char buffer[4096];
    for (size_t n; (n = exchange.read_body(buffer, sizeof(buffer))) > 0;) request.body.append(buffer, n);
    int status;
    std::string body;
    int64_t delay_ms;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(request));
      status = status_;
      body = body_;
      delay_ms = delay_ms_;
    }
    if (status == 0) {
      while (exchange.sleep_ms(1000)) {
      }
      return;
    }
    if (delay_ms > 0) exchange.sleep_ms(delay_ms);
    exchange.send(status, {{"Content-Type", "application/json"}}, body);
  }

  std::mutex mutex_;  // guards the members below
  int status_;
  std::string body_;
  int64_t delay_ms_;
  std::vector<Request> requests_;
  test_server::HttpServer server_;
};

}  // namespace crash_test

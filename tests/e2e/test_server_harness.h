// End-to-end harness for the loopback test server: runs vemrafs-test-server
// as a process on an ephemeral port and talks to it with the curl program,
// the way an outside client would.
//
// Thread safety: one test thread owns each object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scratch_directory.h"

namespace test_server_e2e {

// How long a starting server may take to print its address.
constexpr int kStartTimeoutMs = 10000;
// Upper bound for one curl run, so a hung exchange fails instead of blocking.
constexpr const char kCurlMaxTimeSeconds[] = "20";

// Starts args[0] (searched on the PATH) with args, its standard output and
// error sent to the files; the process id, or -1 when it could not start.
pid_t spawn_process(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path);
// Ends the process pid with SIGTERM and waits for it; after stop_timeout_ms
// kills it (SIGKILL) and returns false.
bool stop_process(pid_t pid, int stop_timeout_ms);

class TestServerProcess {
 public:
  TestServerProcess() = default;
  ~TestServerProcess() { stop(); }
  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  // Starts the server with --root root --port 0 and args, and waits for its
  // "listening on" line. False with the reason (and its output) in *error.
  bool start(const std::string& root, const std::vector<std::string>& args, const std::string& log_path,
             std::string* error);
  // SIGTERM, then waits for the exit; nothing when not running.
  void stop();
  const std::string& origin() const { return origin_; }

 private:
  pid_t pid_ = -1;
  std::string origin_;
};

struct CurlResult {
  int exit_code = -1;  // 0 success, 18 partial body, 28 timeout, 52 empty reply, ...
  int http_code = 0;   // status of the last response; 0 when none
  std::string body;
  std::string headers;  // every response head as received, interim ones included
  std::string info;     // the extra write-out text, when asked for

  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // Value of the last header of that name (any case); empty when absent.
  std::string header(const std::string& name) const;
};

// Runs curl with args (after "-s -o <body> -D <heads>"); write_out is added
// to curl's -w output after the status and returned in info.
CurlResult run_curl(const std::string& scratch_dir, const std::vector<std::string>& args,
                    const std::string& write_out = "");

// Claims of a JWT's payload (not verified), or a discarded value.
nlohmann::json jwt_claims(const std::string& token);
// Hex MD5 of bytes, by the crypto library directly.
std::string md5_hex(const std::string& bytes);
// The main blob id of content of at most 8 MiB: "main-<size>-" and the hex
// SHA-256 of the content's MD5.
std::string main_blob_id(const std::string& content);
void write_file(const std::string& path, const std::string& bytes);

// A scratch directory, a server process and helpers for its endpoints.
class TestServerE2E : public ::testing::Test {
 protected:
  // Two users: alice may open team/drive only and has an access token;
  // bob needs a password for "basic" and gets sub-drive paths.
  static const char* const kDefaultConfig;

  // Writes config (unless empty) as the root's config.json and starts.
  void start_server(const std::string& config = kDefaultConfig, const std::vector<std::string>& args = {});
  void restart_server();

  CurlResult curl(const std::vector<std::string>& args, const std::string& write_out = "") {
    return run_curl(scratch.path(), args, write_out);
  }
  std::string url(const std::string& path) const { return server.origin() + path; }
  // A drive token from the "basic" scheme; fails the test when refused.
  std::string basic_token(const std::string& user, const std::string& drive);
  // Adds fault rules through the control endpoint.
  void add_faults(const nlohmann::json& rules);
  // Stores content as a main blob of drive; returns its id.
  std::string seed_blob(const std::string& drive, const std::string& content);
  // Presigns and uploads content as a chunk of drive; returns its name.
  std::string upload_chunk(const std::string& token, const std::string& drive, const std::string& content);

  ScratchDirectory scratch;
  TestServerProcess server;
  std::string root() const { return scratch.file("root"); }

 private:
  std::vector<std::string> args_;
};

}  // namespace test_server_e2e

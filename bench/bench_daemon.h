// The daemon as the benchmarks that run it as a program set it up: the
// loopback test server, started as a child, holding one drive imported from
// a local folder; the daemon (the vemrafs program) with a database of its
// own in the scratch directory, synced to that drive and mounting it; and
// the daemon's cache and the server's request record, read between runs.
// The file-system and the SMB benchmarks measure through different mounts
// of the same set-up.
//
// The including program defines VEMRAFS_BIN and VEMRAFS_TEST_SERVER_BIN,
// the paths of the two programs (bench/CMakeLists.txt).
//
// Thread safety: free functions over a Daemon the caller owns; call them
// from the thread that runs the benchmarks.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_process.h"
#include "test_server_process.h"

namespace bench_daemon {

// The drive the test server holds, and the one user who reaches it.
constexpr const char* DRIVE = "bench/drive";
constexpr const char* USER = "bench@example.com";
constexpr const char* ACCESS_TOKEN = "access-bench";

// Limits of the waits; a healthy run never comes near them.
constexpr auto START_LIMIT = std::chrono::seconds(120);
constexpr auto SYNC_LIMIT = std::chrono::seconds(600);
constexpr auto UPLOAD_LIMIT = std::chrono::seconds(300);
constexpr auto STOP_LIMIT = std::chrono::seconds(15);
constexpr auto CLEAR_LIMIT = std::chrono::seconds(30);
// Emptying the cache runs the command line once per poll: seldom.
constexpr auto CLEAR_PAUSE = std::chrono::milliseconds(200);

struct Daemon {
  std::string name;         // the benchmark program's, before its messages
  std::string scratch;      // the run's scratch directory; the rest is below it
  std::string db;           // the daemon's database directory
  std::string server_root;  // the test server's store
  std::string mounts;       // where the daemon mounts the drive
  std::string origin;       // the test server's, once it listens
  pid_t server_pid = -1;
  pid_t pid = -1;           // the daemon's, once it started
};

// Names the directories below scratch and makes them.
inline void prepare(Daemon* d, const std::string& name, const std::string& scratch) {
  d->name = name;
  d->scratch = scratch;
  d->db = scratch + "/db";
  d->server_root = scratch + "/server-root";
  d->mounts = scratch + "/mnt";
  for (const std::string& dir : {d->db, d->server_root, d->mounts}) std::filesystem::create_directories(dir);
}

// Imports the files below local into the server's store as DRIVE.
inline bool import(const Daemon& d, const std::string& local, std::string* error) {
  std::string log_path = d.scratch + "/import.log";
  if (!bench_shell(bench_sh_quoted(VEMRAFS_TEST_SERVER_BIN) + " import --root " + bench_sh_quoted(d.server_root) + " " +
                   bench_sh_quoted(std::string("http://127.0.0.1:1/") + DRIVE) + " " + bench_sh_quoted(local) + " >" +
                   bench_sh_quoted(log_path) + " 2>&1")) {
    *error = "the import into the test server failed; see " + log_path;
    return false;
  }
  return true;
}

// Starts the test server over the store, USER its one user; sets origin.
inline bool serve(Daemon* d, std::string* error) {
  std::string config = d->scratch + "/server-config.json";
  nlohmann::json user = {{"user", USER}, {"access_token", ACCESS_TOKEN}, {"drives", nlohmann::json::array({DRIVE})}};
  std::ofstream(config) << nlohmann::json({{"users", nlohmann::json::array({user})}}).dump();
  std::string log_path = d->scratch + "/server.log";
  d->origin = test_server_process_start(VEMRAFS_TEST_SERVER_BIN, d->server_root, {"--config", config}, log_path,
                                        START_LIMIT, &d->server_pid);
  if (d->origin.empty()) {
    *error = "the test server did not start; see " + log_path + ".err";
    return false;
  }
  return true;
}

// Runs `vemrafs -d DB ARGUMENTS` with its output (standard output and
// error) in *output; a failure is printed with that output.
inline bool run(const Daemon& d, const std::string& arguments, std::string* output = nullptr) {
  std::string text;
  bool ok =
      bench_shell(bench_sh_quoted(VEMRAFS_BIN) + " -d " + bench_sh_quoted(d.db) + " " + arguments + " 2>&1", &text);
  if (output) *output = text;
  if (!ok) fprintf(stderr, "%s: vemrafs %s: %s\n", d.name.c_str(), arguments.c_str(), text.c_str());
  return ok;
}

// Makes the database with the server's drive as drive 1, starts the daemon
// with `start START_ARGUMENTS` and waits until it has synced the drive.
inline bool start(Daemon* d, const std::string& start_arguments, std::string* error) {
  if (!run(*d, "init")) {
    *error = "init failed";
    return false;
  }
  if (!run(*d, "config:drive 1 --create --remote " + bench_sh_quoted(d->origin + "/" + DRIVE) + " --user " + USER)) {
    *error = "config:drive failed";
    return false;
  }
  if (!run(*d, start_arguments.empty() ? std::string("start") : "start " + start_arguments)) {
    *error = "start failed";
    return false;
  }
  d->pid = bench_find_daemon(VEMRAFS_BIN, d->db);
  if (d->pid <= 0) {
    *error = "the daemon's process was not found";
    return false;
  }
  // Polled quietly: the lookup fails until the first sync is done.
  if (!bench_wait_until(
          [&] {
            return bench_shell(bench_sh_quoted(VEMRAFS_BIN) + " -d " + bench_sh_quoted(d->db) +
                               " fs:lookup 1 / >/dev/null 2>&1");
          },
          SYNC_LIMIT)) {
    *error = "the drive did not sync";
    return false;
  }
  return true;
}

// Mounts drive 1 as mounts/mount_name.
inline bool mount(const Daemon& d, const std::string& mount_name) {
  return run(d, "mount 1 " + mount_name + " " + bench_sh_quoted(d.mounts));
}

// Finds the daemon's cache directory and, below it, the data file of a
// cached blob of at least size bytes: the cache keeps a blob's bytes in one
// data file of its own. A file named file_name (the drive's name for the
// blob) is a copy, not the cache's, and is passed over. Sets *cache_dir and
// *data_file (the path below it); false when none was found.
inline bool find_cache_data(const Daemon& d, uint64_t size, const std::string& file_name, std::string* cache_dir,
                            std::string* data_file) {
  namespace fs = std::filesystem;
  std::string cache_root;
  // Set only when the cache lives outside the database directory.
  bench_shell(bench_sh_quoted(VEMRAFS_BIN) + " -d " + bench_sh_quoted(d.db) + " cache get root-dir 2>/dev/null",
              &cache_root);
  if (cache_root.rfind("Root dir: ", 0) == 0) cache_root = cache_root.substr(10);
  for (std::string candidate : {cache_root, d.db}) {
    while (!candidate.empty() && isspace(static_cast<unsigned char>(candidate.back()))) candidate.pop_back();
    if (candidate.empty() || !fs::is_directory(candidate)) continue;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(candidate, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->is_regular_file(error) && it->file_size(error) >= size && it->path().filename() != file_name) {
        *cache_dir = candidate;
        *data_file = it->path().string().substr(candidate.size());
        return true;
      }
    }
  }
  return false;
}

// Empties the daemon's cache: runs `cache clear` until cached() no longer
// holds. The daemon keeps a data file while a handle on its file is open,
// and the last one may close a little after the read that used it.
template <typename Cached>
bool empty_cache(const Daemon& d, Cached cached) {
  return bench_wait_until([&] { return run(d, "cache clear") && !cached(); }, CLEAR_LIMIT, CLEAR_PAUSE);
}

// Forgets the requests the test server has recorded so far.
inline bool clear_requests(const Daemon& d) {
  return bench_shell("curl -fsS -X DELETE " + bench_sh_quoted(d.origin + "/_control/requests") + " >/dev/null");
}

// The requests the test server recorded since it was last cleared, oldest
// first (each with its route, status, path and body sizes); empty when the
// record could not be read.
inline nlohmann::json recorded_requests(const Daemon& d) {
  std::string text;
  if (!bench_shell("curl -fsS " + bench_sh_quoted(d.origin + "/_control/requests"), &text)) {
    return nlohmann::json::array();
  }
  nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object() || !record.contains("requests") || !record["requests"].is_array()) {
    return nlohmann::json::array();
  }
  return record["requests"];
}

// Stops the daemon (SIGTERM, then SIGKILL after STOP_LIMIT), if it is ours
// and still runs.
inline void stop(Daemon* d) { bench_stop_daemon(&d->pid, VEMRAFS_BIN, d->db, STOP_LIMIT); }

// Stops the test server, if it runs.
inline void stop_server(Daemon* d) { test_server_process_stop(&d->server_pid); }

}  // namespace bench_daemon

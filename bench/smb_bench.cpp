// Speed of the SMB2 server as real clients see it.
//
// Built once per run in the scratch directory: a random file of
// VEMRAFS_BENCH_BLOB bytes (1 GiB by default), a folder of 10,000 small
// files and a folder of 1,000 files of 4 KiB. Two servers serve them:
//   - vemrafs-smb-share over the plain directory (the SMB layer alone);
//   - the daemon's share of a drive of the loopback test server into which
//     the same directory was imported, its large file cached in full.
//
// Table rows marked 1 are the share tool's figures, printed as they are:
// no other SMB server is measured on this machine, so they have no
// baseline. Sequential read (smbclient `get` with the SMB3 and the 2.0.2
// dialect), write (`put`), listing (`ls` of the 10,000-entry folder),
// `mget` and `mput` of the small files, server-side copy (`scopy`), and
// two request rates of a raw client (smb_bench_client.h): ECHOs on 4
// connections with 4 in flight each, and CREATE + CLOSE on 4 connections
// of one existing path or of 4 distinct paths, each for a fixed time.
//
// Rows marked 2 are the daemon's share beside the share tool serving the
// same bytes: the cached read, the write and the listing, and a cold read
// (the daemon's cache emptied first) printed with the number of requests
// the test server answered for it. Beside the wall times, the CPU time the
// serving process spent during each smbclient run (server_cpu_s), which a
// busy machine disturbs less.
//
// Needs smbclient (every row but the request rates) and curl (the test
// server's request record); rows whose needs are missing are skipped, with
// one line saying which and why.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_process.h"
#include "bench_support.h"
#include "smb_bench_client.h"
#include "test_server_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t LIST_FILES = 10000;
constexpr uint64_t SMALL_FILES = 1000;
constexpr uint64_t SMALL_FILE_SIZE = 4096;
// How long each repetition of a request rate runs.
constexpr auto RATE_TIME = std::chrono::seconds(2);
constexpr int RATE_CONNECTIONS = 4;
constexpr int ECHOES_IN_FLIGHT = 4;
const char* const SHARE = "bench";
const char* const MOUNT_NAME = "drive";
const char* const BIG_FILE = "big.bin";
const char* const LIST_FOLDER = "many";
const char* const SMALL_FOLDER = "small";
// Limits of the waits beside bench_daemon's; a healthy run never comes
// near them.
constexpr auto SERVE_LIMIT = std::chrono::seconds(60);
constexpr auto COMMIT_LIMIT = std::chrono::seconds(20);
constexpr auto CLIENT_LIMIT = std::chrono::seconds(600);
// The daemon's heads are read through the command line: seldom.
constexpr auto SLOW_POLL_PAUSE = std::chrono::milliseconds(200);

uint64_t blob_size() { return bench_size_from_env("VEMRAFS_BENCH_BLOB", 1ull << 30); }

VEMRAFS_BENCH_SIZE("blob", [] { return bench_format_bytes(blob_size()); });
VEMRAFS_BENCH_SIZE("listing", [] { return std::to_string(LIST_FILES) + " entries"; });
VEMRAFS_BENCH_SIZE("small files", [] { return std::to_string(SMALL_FILES) + " x 4 KiB"; });
VEMRAFS_BENCH_SIZE("request rates", [] { return std::to_string(RATE_TIME.count()) + " s each"; });
VEMRAFS_BENCH_SIZE("baseline server", [] {
  return std::string("none is measured on this machine: rows 1 are absolute, rows 2 are judged against rows 1");
});

// A program run to its end with its output (standard output and error) in
// output_path; false when it could not start, did not end within
// CLIENT_LIMIT (it is then killed) or exited other than 0. *seconds is its
// wall time, from the start to the exit.
bool run_program(const std::vector<std::string>& args, const std::string& output_path, double* seconds) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  auto start = Clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  bool ended = bench_wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, CLIENT_LIMIT,
                                std::chrono::milliseconds(1));
  if (seconds) *seconds = bench_seconds_since(start);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_random_file(const std::string& path, uint64_t size, uint64_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<uint8_t> block(8 * MIB);
  bool ok = true;
  for (uint64_t at = 0; at < size && ok; at += block.size()) {
    bench_fill_random(block.data(), block.size(), seed * 1000003 + at / block.size());
    uint64_t length = std::min<uint64_t>(block.size(), size - at);
    ok = pwrite(fd, block.data(), length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
  }
  return close(fd) == 0 && ok;
}

size_t count_occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) count++;
  return count;
}

// CPU time (user and system, all threads) a process has used so far, in
// seconds; 0 when it cannot be read.
double process_cpu_seconds(pid_t pid) {
  std::string stat = bench_read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (pid <= 0 || end == std::string::npos) return 0;
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 13 && fields >> field; i++) {
  }
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A served share: where smbclient reaches it, and the process serving it.
struct Share {
  uint16_t port = 0;
  std::string name;
  pid_t pid = -1;
};

// The requests the test server answered for a read, from its record.
struct ServerRequests {
  uint64_t count = 0;  // answered with 2xx
  uint64_t bytes = 0;  // their body bytes
};

class Bench {
 public:
  Bench() { set_up(); }

  void set_up();
  void tear_down();

  // smbclient on share with the commands; its output in *output. False
  // when it failed or printed an error status.
  bool smbclient(const Share& share, const std::string& dialect, const std::string& commands, double* seconds,
                 std::string* output);

  bool vemrafs(const std::string& arguments, std::string* output = nullptr) {
    return bench_daemon::run(daemon_, arguments, output);
  }
  bool big_file_cached() { return !big_data_.empty() && fs::exists(cache_dir_ + big_data_); }
  // Waits until the daemon's head holds its last change and the server
  // has it (after a write through its share).
  bool wait_pushed(const std::string& head_before);
  std::string local_head();
  bool clear_requests() { return bench_daemon::clear_requests(daemon_); }
  // Empties the daemon's cache; false when the large file stays cached.
  bool empty_cache() { return bench_daemon::empty_cache(daemon_, [&] { return big_file_cached(); }); }
  ServerRequests blob_requests();

  std::string scratch = bench_scratch_directory();
  std::string local;  // the files the share tool serves and the drive was imported from
  uint64_t file_size = blob_size();
  Share tool;
  Share drive;
  std::string skip_tool;    // why the share tool's rows are skipped; empty: they run
  std::string skip_client;  // the same for the rows that run smbclient
  std::string skip_drive;   // the same for the daemon's rows
  // Why the share tool's smbclient rows are skipped; empty: they run.
  const std::string& skip_tool_client() const { return skip_tool.empty() ? skip_client : skip_tool; }
  uint64_t runs = 0;       // numbers the names written by the benchmarks
  std::vector<ServerRequests> cold_reads;

 private:
  bool start_share_tool(std::string* error);
  bool start_drive(std::string* error);

  pid_t tool_pid_ = -1;
  bench_daemon::Daemon daemon_;
  std::string cache_dir_;
  std::string big_data_;
};

Bench* bench_instance = nullptr;

bool Bench::smbclient(const Share& share, const std::string& dialect, const std::string& commands, double* seconds,
                      std::string* output) {
  std::string output_path = scratch + "/smbclient.out";
  bool ok = run_program({"smbclient", "//127.0.0.1/" + share.name, "-p", std::to_string(share.port), "-N", "-m",
                         dialect, "-c", commands},
                        output_path, seconds);
  *output = bench_read_text(output_path);
  if (ok && output->find("NT_STATUS_") == std::string::npos) return true;
  fprintf(stderr, "smb_bench: smbclient -c '%s' on port %u: %s\n", commands.c_str(), share.port,
          output->substr(0, 2000).c_str());
  return false;
}

bool Bench::start_share_tool(std::string* error) {
  std::string log_path = scratch + "/share-tool.log";
  // "smb share //127.0.0.1:<port>/<share>" once it listens.
  std::string address = listener_process_start(VEMRAFS_SMB_SHARE_BIN, local, {"--share", SHARE}, log_path,
                                               "smb share //127.0.0.1:", bench_daemon::START_LIMIT, &tool_pid_);
  tool.port = static_cast<uint16_t>(atoi(address.c_str()));
  if (tool.port == 0) {
    listener_process_stop(&tool_pid_);
    *error = "vemrafs-smb-share did not start or printed no share line; see " + log_path + ".err";
    return false;
  }
  tool.name = SHARE;
  tool.pid = tool_pid_;
  return true;
}

bool Bench::start_drive(std::string* error) {
  bench_daemon::prepare(&daemon_, "smb_bench", scratch);
  if (!bench_shell("command -v curl >/dev/null")) {
    *error = "curl is missing (scripts/deps)";
    return false;
  }
  auto started = Clock::now();
  if (!bench_daemon::import(daemon_, local, error) || !bench_daemon::serve(&daemon_, error)) return false;
  fprintf(stderr, "smb_bench: drive imported and served in %.1f s\n", bench_seconds_since(started));

  started = Clock::now();
  // Started without --use-libfuse, the daemon serves its mounts over SMB.
  if (!bench_daemon::start(&daemon_, "", error)) return false;
  if (!bench_daemon::mount(daemon_, MOUNT_NAME)) {
    *error = "the mount failed";
    return false;
  }
  // "smb: serving <mount point> as //localhost:<port>/<share>" in the log,
  // which the daemon flushes every second.
  const std::string serving = "smb: serving " + daemon_.mounts + "/" + MOUNT_NAME + " as //localhost:";
  bool served = bench_wait_until(
      [&] {
        std::string text = bench_read_text(daemon_.db + "/vemrafs.log");
        size_t at = text.find(serving);
        if (at == std::string::npos) return false;
        drive.port = static_cast<uint16_t>(atoi(text.c_str() + at + serving.size()));
        return true;
      },
      SERVE_LIMIT);
  if (!served || drive.port == 0) {
    *error = "the daemon's log has no serving line";
    return false;
  }
  drive.name = MOUNT_NAME;
  drive.pid = daemon_.pid;

  // The large file read once through the share fills the cache.
  std::string output;
  double took = 0;
  if (!smbclient(drive, "SMB3", std::string("get ") + BIG_FILE + " /dev/null", &took, &output)) {
    *error = "the first read through the daemon's share failed";
    return false;
  }
  if (!bench_daemon::find_cache_data(daemon_, file_size, BIG_FILE, &cache_dir_, &big_data_)) {
    *error = "the large file's cache data file was not found after reading it";
    return false;
  }
  fprintf(stderr, "smb_bench: daemon %d serves port %u, synced and cached in %.1f s\n", daemon_.pid, drive.port,
          bench_seconds_since(started));
  return true;
}

void Bench::set_up() {
  local = scratch + "/local";
  fs::create_directories(local + "/" + LIST_FOLDER);
  fs::create_directories(local + "/" + SMALL_FOLDER);
  bench_instance = this;
  // The servers end before the scratch directory is removed (handlers run
  // in reverse order of registration).
  atexit([] {
    if (bench_instance) bench_instance->tear_down();
  });
  auto started = Clock::now();
  if (!write_random_file(local + "/" + BIG_FILE, file_size, 1)) {
    fprintf(stderr, "smb_bench: cannot write the large file\n");
    exit(1);
  }
  for (uint64_t i = 0; i < LIST_FILES; i++) {
    char name[32];
    snprintf(name, sizeof name, "/file-%05llu.txt", static_cast<unsigned long long>(i));
    std::ofstream(local + "/" + LIST_FOLDER + name) << "file " << i << "\n";
  }
  for (uint64_t i = 0; i < SMALL_FILES; i++) {
    char name[32];
    snprintf(name, sizeof name, "/f%04llu.bin", static_cast<unsigned long long>(i));
    if (!write_random_file(local + "/" + SMALL_FOLDER + name, SMALL_FILE_SIZE, 100 + i)) {
      fprintf(stderr, "smb_bench: cannot write the small files\n");
      exit(1);
    }
  }
  fprintf(stderr, "smb_bench: files made in %.1f s\n", bench_seconds_since(started));

  if (!bench_shell("command -v smbclient >/dev/null")) {
    skip_client = "smbclient is missing (scripts/deps)";
    printf("smb_bench: the rows that run smbclient (all but the request rates) are skipped: %s\n",
           skip_client.c_str());
  }
  // The drive is imported before the share tool writes into the directory.
  if (!skip_client.empty()) {
    skip_drive = skip_client;
  } else if (!start_drive(&skip_drive)) {
    bench_daemon::stop(&daemon_);
    printf("smb_bench: the daemon's rows (2) are skipped: %s\n", skip_drive.c_str());
  }
  if (!start_share_tool(&skip_tool)) {
    printf("smb_bench: the share tool's rows (1, and the baselines of 2) are skipped: %s\n", skip_tool.c_str());
  }
  fflush(stdout);
}

void Bench::tear_down() {
  listener_process_stop(&tool_pid_);
  bench_daemon::stop(&daemon_);
  bench_daemon::stop_server(&daemon_);
}

std::string Bench::local_head() {
  std::string out;
  if (!vemrafs("query", &out)) return "";
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "local_head") return value;
  }
  return "";
}

bool Bench::wait_pushed(const std::string& head_before) {
  // The write becomes a new local head once the daemon commits it (if it
  // changed anything), and the server's head follows once it is pushed.
  bench_wait_until([&] { return local_head() != head_before; }, COMMIT_LIMIT, SLOW_POLL_PAUSE);
  return bench_wait_until(
      [&] {
        std::string out;
        if (!vemrafs("query", &out)) return false;
        std::string local_value, remote_value;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
          std::istringstream words(line);
          std::string key, value;
          if (!(words >> key >> value)) continue;
          if (key == "local_head" && local_value.empty()) local_value = value;
          if (key == "remote_head" && remote_value.empty()) remote_value = value;
        }
        return !local_value.empty() && local_value != "null" && local_value == remote_value;
      },
      bench_daemon::UPLOAD_LIMIT, SLOW_POLL_PAUSE);
}

ServerRequests Bench::blob_requests() {
  ServerRequests out;
  // The bytes come from the blob route, or from storage after its
  // redirect.
  for (const auto& request : bench_daemon::recorded_requests(daemon_)) {
    std::string route = request.value("route", "");
    if (route != "blob" && route != "chunk" && route != "storage_get") continue;
    int status = request.value("status", 0);
    if (status < 200 || status > 299) continue;
    out.count++;
    out.bytes += static_cast<uint64_t>(std::max<int64_t>(request.value("body_bytes", int64_t{0}), 0));
  }
  return out;
}

Bench& bench() {
  if (!bench_instance) new Bench;  // sets bench_instance; torn down at exit
  return *bench_instance;
}

// Skips the benchmark when its server is not there; true when it may run.
bool ready(benchmark::State& state, const std::string& skip) {
  if (skip.empty()) return true;
  state.SkipWithError(skip.c_str());
  return false;
}

// ---- smbclient transfers ----------------------------------------------------

const char* const DIALECTS[] = {"SMB3", "SMB2_02"};

// One smbclient run per iteration, timed by its wall time.
void client_run(benchmark::State& state, const Share& share, const std::string& dialect, const std::string& commands,
                const std::string& expect, size_t expected_count, int64_t bytes, int64_t items) {
  Bench& b = bench();
  double server_cpu = 0;
  for (auto _ : state) {
    double took = 0;
    std::string output;
    double cpu_before = process_cpu_seconds(share.pid);
    bool ok = b.smbclient(share, dialect, commands, &took, &output);
    server_cpu += process_cpu_seconds(share.pid) - cpu_before;
    if (!ok || count_occurrences(output, expect) < expected_count) {
      state.SkipWithError(("smbclient -c '" + commands + "' failed").c_str());
      break;
    }
    state.SetIterationTime(took);
  }
  // What the serving process spent meanwhile, whichever of its threads.
  state.counters["server_cpu_s"] = server_cpu / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  if (bytes) state.SetBytesProcessed(state.iterations() * bytes);
  if (items) state.SetItemsProcessed(state.iterations() * items);
}

void BM_ShareGet(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_tool_client())) return;
  client_run(state, b.tool, DIALECTS[state.range(0)], std::string("get ") + BIG_FILE + " /dev/null", "getting file", 1,
             static_cast<int64_t>(b.file_size), 0);
}

void BM_SharePut(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_tool_client())) return;
  client_run(state, b.tool, "SMB3", "put " + b.local + "/" + BIG_FILE + " copy.bin", "putting file", 1,
             static_cast<int64_t>(b.file_size), 0);
}

void BM_ShareList(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_tool_client())) return;
  client_run(state, b.tool, "SMB3", std::string("cd ") + LIST_FOLDER + "; ls", "file-", LIST_FILES, 0,
             static_cast<int64_t>(LIST_FILES));
}

void BM_ShareMget(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_tool_client())) return;
  std::string into = b.scratch + "/mget";
  fs::create_directories(into);
  client_run(state, b.tool, "SMB3", "prompt off; cd " + std::string(SMALL_FOLDER) + "; lcd " + into + "; mget *",
             "getting file", SMALL_FILES, static_cast<int64_t>(SMALL_FILES * SMALL_FILE_SIZE),
             static_cast<int64_t>(SMALL_FILES));
}

void BM_ShareMput(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_tool_client())) return;
  for (auto _ : state) {
    // A new folder each time, made beside the share tool: every put creates.
    std::string folder = "put-" + std::to_string(++b.runs);
    fs::create_directories(b.local + "/" + folder);
    double took = 0;
    std::string output;
    std::string commands = "prompt off; cd " + folder + "; lcd " + b.local + "/" + SMALL_FOLDER + "; mput *";
    if (!b.smbclient(b.tool, "SMB3", commands, &took, &output) ||
        count_occurrences(output, "putting file") < SMALL_FILES) {
      state.SkipWithError("mput failed");
      break;
    }
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(SMALL_FILES * SMALL_FILE_SIZE));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SMALL_FILES));
}

void BM_ShareScopy(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_tool_client())) return;
  for (auto _ : state) {
    // smbclient creates the copy and fails when it exists.
    fs::remove(b.local + "/big3.bin");
    double took = 0;
    std::string output;
    if (!b.smbclient(b.tool, "SMB3", std::string("scopy ") + BIG_FILE + " big3.bin", &took, &output) ||
        fs::file_size(b.local + "/big3.bin") != b.file_size) {
      state.SkipWithError("scopy failed");
      break;
    }
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.file_size));
}

// ---- request rates of the raw client ------------------------------------------

// Runs work(client, connection) on RATE_CONNECTIONS logged-in connections
// at once for RATE_TIME; work returns the requests it completed, or -1 on
// a failure. The connections are made before the clock starts.
template <typename Work>
void rate_run(benchmark::State& state, Work work) {
  Bench& b = bench();
  if (!ready(state, b.skip_tool)) return;
  for (auto _ : state) {
    std::vector<std::unique_ptr<smb_bench::Client>> clients;
    std::string error;
    for (int i = 0; i < RATE_CONNECTIONS && error.empty(); i++) {
      clients.push_back(std::make_unique<smb_bench::Client>(b.tool.port));
      clients.back()->connect(b.tool.name, &error);
    }
    if (!error.empty()) {
      state.SkipWithError(("the raw client: " + error).c_str());
      break;
    }
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::atomic<int64_t> done{0};
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int i = 0; i < RATE_CONNECTIONS; i++) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        int64_t count = work(clients[i].get(), i, deadline);
        if (count < 0) failed = true;
        else done += count;
      });
    }
    auto start = Clock::now();
    deadline = start + RATE_TIME;
    go = true;
    for (std::thread& thread : threads) thread.join();
    double took = bench_seconds_since(start);
    if (failed) {
      state.SkipWithError("a request failed");
      break;
    }
    state.SetIterationTime(took);
    state.counters["requests"] = static_cast<double>(done.load());
    state.SetItemsProcessed(done.load());
  }
}

void BM_ShareEcho(benchmark::State& state) {
  rate_run(state, [](smb_bench::Client* client, int, Clock::time_point deadline) -> int64_t {
    int64_t answered = 0;
    int in_flight = 0;
    for (; in_flight < ECHOES_IN_FLIGHT; in_flight++) {
      if (!client->send_echo()) return -1;
    }
    // One new request for each answer, until the time is up; the answers
    // still owed then are read but not counted.
    while (Clock::now() < deadline) {
      if (!client->read_success() || !client->send_echo()) return -1;
      answered++;
    }
    for (; in_flight > 0; in_flight--) {
      if (!client->read_success()) return -1;
    }
    return answered;
  });
}

void BM_ShareCreateClose(benchmark::State& state) {
  bool distinct = state.range(0) != 0;
  rate_run(state, [distinct](smb_bench::Client* client, int connection, Clock::time_point deadline) -> int64_t {
    char name[64];
    snprintf(name, sizeof name, "%s\\f%04d.bin", SMALL_FOLDER, distinct ? connection : 0);
    int64_t pairs = 0;
    while (Clock::now() < deadline) {
      if (!client->open_close(name)) return -1;
      pairs++;
    }
    return pairs;
  });
}

// ---- the daemon's share of a drive --------------------------------------------------

void BM_DriveGet(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_drive)) return;
  std::string commands = std::string("get ") + BIG_FILE + " /dev/null";
  double server_cpu = 0;
  for (auto _ : state) {
    // Cached in full again, should a cold read have emptied the cache.
    double ignored = 0;
    std::string output;
    if (!b.big_file_cached()) b.smbclient(b.drive, "SMB3", commands, &ignored, &output);
    bool cached = b.big_file_cached();
    double took = 0;
    double cpu_before = process_cpu_seconds(b.drive.pid);
    if (!cached || !b.smbclient(b.drive, "SMB3", commands, &took, &output)) {
      state.SkipWithError(!cached ? "the large file is not cached" : "get failed");
      break;
    }
    server_cpu += process_cpu_seconds(b.drive.pid) - cpu_before;
    state.SetIterationTime(took);
  }
  state.counters["server_cpu_s"] = server_cpu / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.file_size));
}

void BM_DrivePut(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_drive)) return;
  double server_cpu = 0;
  for (auto _ : state) {
    std::string head = b.local_head();
    double took = 0;
    std::string output;
    double cpu_before = process_cpu_seconds(b.drive.pid);
    bool ok = b.smbclient(b.drive, "SMB3", "put " + b.local + "/" + BIG_FILE + " copy.bin", &took, &output);
    // Includes the hashing and upload the daemon starts meanwhile.
    server_cpu += process_cpu_seconds(b.drive.pid) - cpu_before;
    if (!ok) {
      state.SkipWithError("put failed");
      break;
    }
    state.SetIterationTime(took);
    // The upload that follows is not the client's time, but it must not
    // fall on the next benchmark.
    if (!b.wait_pushed(head)) {
      state.SkipWithError("the written file did not reach the server");
      break;
    }
  }
  state.counters["server_cpu_s"] = server_cpu / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.file_size));
}

void BM_DriveList(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_drive)) return;
  client_run(state, b.drive, "SMB3", std::string("cd ") + LIST_FOLDER + "; ls", "file-", LIST_FILES, 0,
             static_cast<int64_t>(LIST_FILES));
}

void BM_DriveColdGet(benchmark::State& state) {
  Bench& b = bench();
  if (!ready(state, b.skip_drive)) return;
  std::string commands = std::string("get ") + BIG_FILE + " /dev/null";
  for (auto _ : state) {
    // The cache clear waits until the file's last handle is closed.
    bool cleared = b.empty_cache();
    b.clear_requests();
    double took = 0;
    std::string output;
    if (!cleared || !b.smbclient(b.drive, "SMB3", commands, &took, &output)) {
      state.SkipWithError(!cleared ? "the cache was not emptied" : "get failed");
      break;
    }
    state.SetIterationTime(took);
    ServerRequests seen = b.blob_requests();
    b.cold_reads.push_back(seen);
    state.counters["requests"] = static_cast<double>(seen.count);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.file_size));
}

BENCHMARK(BM_ShareGet)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharePut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareList)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareMget)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareMput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareScopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareCreateClose)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrivePut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveList)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveColdGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Rows 1: the share tool alone, absolute.
VEMRAFS_BENCH_TARGET({.label = "1 get big.bin /dev/null, -m SMB3",
                      .candidate = "BM_ShareGet/0",
                      .figure = BenchFigure::BYTES_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 get big.bin /dev/null, -m SMB2_02",
                      .candidate = "BM_ShareGet/1",
                      .figure = BenchFigure::BYTES_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 put big.bin copy.bin",
                      .candidate = "BM_SharePut",
                      .figure = BenchFigure::BYTES_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 ls of 10,000 entries (entries/s)",
                      .candidate = "BM_ShareList",
                      .figure = BenchFigure::ITEMS_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 mget 1,000 x 4 KiB (files/s)",
                      .candidate = "BM_ShareMget",
                      .figure = BenchFigure::ITEMS_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 mput 1,000 x 4 KiB (files/s)",
                      .candidate = "BM_ShareMput",
                      .figure = BenchFigure::ITEMS_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 scopy big.bin big3.bin",
                      .candidate = "BM_ShareScopy",
                      .figure = BenchFigure::BYTES_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 ECHO, 4 conns x 4 in flight",
                      .candidate = "BM_ShareEcho",
                      .figure = BenchFigure::ITEMS_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 CREATE+CLOSE, one path, 4 conns",
                      .candidate = "BM_ShareCreateClose/0",
                      .figure = BenchFigure::ITEMS_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "1 CREATE+CLOSE, 4 paths, 4 conns",
                      .candidate = "BM_ShareCreateClose/1",
                      .figure = BenchFigure::ITEMS_PER_SECOND});
// Rows 2: the daemon's share of a drive beside the share tool.
VEMRAFS_BENCH_TARGET({.label = "2 daemon: get, cached, vs share tool",
                      .candidate = "BM_DriveGet",
                      .baseline = "BM_ShareGet/0",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = 0.8});
VEMRAFS_BENCH_TARGET({.label = "2 daemon: put vs share tool",
                      .candidate = "BM_DrivePut",
                      .baseline = "BM_SharePut",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = 0.8});
VEMRAFS_BENCH_TARGET({.label = "2 daemon: ls vs share tool (entries/s)",
                      .candidate = "BM_DriveList",
                      .baseline = "BM_ShareList",
                      .figure = BenchFigure::ITEMS_PER_SECOND,
                      .min_ratio = 0.8});
// The serving process's CPU time per operation, beside the share tool's:
// steadier than the wall times on a busy machine, and for the record only.
VEMRAFS_BENCH_TARGET({.label = "2 daemon: get, cached, server CPU s",
                      .candidate = "BM_DriveGet",
                      .baseline = "BM_ShareGet/0",
                      .figure = BenchFigure::COUNTER,
                      .counter = "server_cpu_s",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "2 daemon: put, server CPU s (+ upload)",
                      .candidate = "BM_DrivePut",
                      .baseline = "BM_SharePut",
                      .figure = BenchFigure::COUNTER,
                      .counter = "server_cpu_s",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "2 daemon: ls, server CPU s",
                      .candidate = "BM_DriveList",
                      .baseline = "BM_ShareList",
                      .figure = BenchFigure::COUNTER,
                      .counter = "server_cpu_s",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "2 daemon: get, cold",
                      .candidate = "BM_DriveColdGet",
                      .figure = BenchFigure::BYTES_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "2 daemon: get, cold: server requests",
                      .candidate = "BM_DriveColdGet",
                      .figure = BenchFigure::COUNTER,
                      .counter = "requests",
                      .better = BenchBetter::LOWER});

// The cold reads' requests as the test server saw them, after the table.
[[maybe_unused]] const bool cold_read_summary = [] {
  atexit([] {
    if (!bench_instance || bench_instance->cold_reads.empty()) return;
    printf("\n== Requests the test server answered per cold read of %s\n",
           bench_format_bytes(bench_instance->file_size).c_str());
    for (size_t i = 0; i < bench_instance->cold_reads.size(); i++) {
      const ServerRequests& seen = bench_instance->cold_reads[i];
      printf("run %zu: %llu requests, %s\n", i + 1, static_cast<unsigned long long>(seen.count),
             bench_format_bytes(seen.bytes).c_str());
    }
    fflush(stdout);
  });
  return true;
}();

}  // namespace

VEMRAFS_BENCH_MAIN()

// File-system speed of a mounted drive, beside the FUSE floor of this
// machine measured in the same run.
//
// Built once per run: the loopback test server holding a seeded drive (a
// large random file, a folder of many small files and a tree of
// top x middle x leaf empty files), the daemon over it (`vemrafs start
// --use-libfuse`, `mount`), and two bindfs mounts: one over the daemon's
// cache directory (the same bytes the mount reads when they are cached) and
// one over a local copy of the drive's files (listing, walking, writing,
// creating and deleting without the daemon). Every figure is printed
// beside that baseline:
//   - warm read: the cached file read with 1 MiB reads through the mount,
//     beside its cache data file read through bindfs;
//   - cold read: the same file with the cache emptied, every byte from the
//     server, beside `curl -o /dev/null` of the same blob URL with the same
//     token; once with the compiled-in download chunk sizes and once with
//     the start command's (a 4 MiB maximum, the minimum lowered to it). The
//     requests the server saw are summarised at the end;
//   - `ls -l` of the folder and `find` over the tree, the first after a
//     fresh mount (and the kernel's caches dropped), then a second walk;
//   - a write of a new file, until the server holds all its chunks, the
//     write and the upload tail apart;
//   - creating then deleting many empty files in one folder, the creates
//     checked on the server in between;
//   - many small files: create + write 4 KiB + close, `tar x` of an
//     archive of 4 KiB files then `rm -rf` of them (the two apart), and
//     sqlite3 inserting rows in a number of transactions;
//   - creates with the server stopped: the last tenth's time over the
//     first tenth's (a create must not grow dearer with the changes
//     waiting for the server);
//   - many small files until they are on the server: `tar x` of 4 KiB
//     files into the mount, and a `git clone` of a local repository into
//     it, each until every file is committed on the server (its entry in
//     the server's head names a finished blob), with the daemon's CPU
//     time, its database commits per file, the bytes its write calls
//     passed per file (nearly all of them the database's pages) and the
//     bytes it sent towards the disk per file (/proc/PID/io);
//   - a burst of changes: `tar x` of 4 KiB files in folders of 100, `rm -rf`
//     of them and a second `tar x`, with the database file's size after
//     each and the two tars' rates;
//   - creates of empty files with 250-byte names into one folder, until
//     the server holds them, with the database file's size after them;
//   - the daemon's resident peak during the walk and the write.
//
// Needs root (mounts, dropping the kernel's caches), /dev/fuse, bindfs
// and curl. Sizes: VEMRAFS_BENCH_FS_FILE (1G), VEMRAFS_BENCH_FS_WRITE (1G),
// VEMRAFS_BENCH_FS_FOLDER_FILES (10000), VEMRAFS_BENCH_FS_TREE ("10x100x100"),
// VEMRAFS_BENCH_FS_CREATES (10000), VEMRAFS_BENCH_FS_SMALL_FILES (10000),
// VEMRAFS_BENCH_FS_TAR_FILES (10000), VEMRAFS_BENCH_FS_CLONE_FILES (1000),
// VEMRAFS_BENCH_FS_SQLITE_ROWS (10000), VEMRAFS_BENCH_FS_SQLITE_TRANSACTIONS (100),
// VEMRAFS_BENCH_FS_OFFLINE_CREATES (100000),
// VEMRAFS_BENCH_FS_LONG_NAME_CREATES (30000). Needs tar, git, sqlite3 and mdb_stat too.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/object.h"
#include "bench_daemon.h"
#include "bench_process.h"
#include "bench_support.h"
#include "drive_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t IO_SIZE = MIB;                // the reads' and writes' size
constexpr uint64_t UPLOAD_CHUNK_SIZE = 8 * MIB;  // the server's chunks of an upload
using bench_daemon::ACCESS_TOKEN;
using bench_daemon::DRIVE;
const char* const MOUNT_NAME = "bench";
const char* const BIG_FILE = "big.bin";
const char* const FOLDER = "folder";
const char* const TREE = "tree";
// Limits of the waits beside bench_daemon's; a healthy run never comes
// near them.
constexpr auto MOUNT_LIMIT = std::chrono::seconds(60);
constexpr auto SERVER_CHECK_LIMIT = std::chrono::seconds(300);
// Checking the server's tree reads a copy of all its objects: seldom.
constexpr auto SERVER_CHECK_PAUSE = std::chrono::milliseconds(1000);
// The chunk sizes compiled into the HTTP configuration, and the start
// command's default maximum (both in bytes).
constexpr int64_t COMPILED_MIN_CHUNK = 8 * MIB;
constexpr int64_t COMPILED_MAX_CHUNK = 32 * MIB;
constexpr int64_t START_MAX_CHUNK = 4 * MIB;

struct TreeShape {
  uint64_t top = 10, middle = 100, leaf = 100;
  uint64_t directories() const { return top + top * middle; }
  uint64_t files() const { return top * middle * leaf; }
};

TreeShape tree_shape() {
  TreeShape shape;
  const char* text = getenv("VEMRAFS_BENCH_FS_TREE");
  unsigned long long a, b, c;
  if (text && sscanf(text, "%llux%llux%llu", &a, &b, &c) == 3 && a && b && c) shape = {a, b, c};
  return shape;
}

// The sizes the run is made at, from the environment (see the top).
uint64_t big_file_size() { return bench_size_from_env("VEMRAFS_BENCH_FS_FILE", 1ull << 30); }
uint64_t new_file_size() { return bench_size_from_env("VEMRAFS_BENCH_FS_WRITE", 1ull << 30); }
uint64_t folder_file_count() { return bench_size_from_env("VEMRAFS_BENCH_FS_FOLDER_FILES", 10000); }
uint64_t create_count() { return bench_size_from_env("VEMRAFS_BENCH_FS_CREATES", 10000); }
uint64_t small_file_count() { return bench_size_from_env("VEMRAFS_BENCH_FS_SMALL_FILES", 10000); }
uint64_t clone_file_count() { return bench_size_from_env("VEMRAFS_BENCH_FS_CLONE_FILES", 1000); }
uint64_t tar_file_count() { return bench_size_from_env("VEMRAFS_BENCH_FS_TAR_FILES", 10000); }
uint64_t sqlite_row_count() { return bench_size_from_env("VEMRAFS_BENCH_FS_SQLITE_ROWS", 10000); }
uint64_t sqlite_transaction_count() {
  return std::max<uint64_t>(1, bench_size_from_env("VEMRAFS_BENCH_FS_SQLITE_TRANSACTIONS", 100));
}
uint64_t offline_create_count() { return bench_size_from_env("VEMRAFS_BENCH_FS_OFFLINE_CREATES", 100000); }

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "fs_bench: %s\n", why.c_str());
  exit(1);
}

void drop_caches() {
  sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

bool is_mounted(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; i++) {
    }
    if (field == path) return true;
  }
  return false;
}

// Peak and current resident memory of a process, from /proc; the peak can
// be reset to the current size.
uint64_t status_kib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return strtoull(line.c_str() + strlen(key), nullptr, 10);
  }
  return 0;
}
void reset_peak_rss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n"; }
double peak_rss_mib(pid_t pid) { return static_cast<double>(status_kib(pid, "VmHWM:")) / 1024.0; }

bool write_file(const std::string& path, const uint8_t* data, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (uint64_t at = 0; at < size && ok; at += IO_SIZE) {
    uint64_t length = std::min(IO_SIZE, size - at);
    ok = pwrite(fd, data + at, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
  }
  return close(fd) == 0 && ok;
}

// Reads the whole file with IO_SIZE reads, after dropping the pages the
// kernel keeps for it (so that the bytes come through the file system
// again); the bytes read, or -1.
int64_t read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  static std::vector<uint8_t> buffer(IO_SIZE);
  int64_t total = 0;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      total = -1;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  close(fd);
  return total;
}

// What the server's request record says about one route's requests.
struct RouteRequests {
  uint64_t count = 0;      // answered with 2xx
  uint64_t redirects = 0;  // answered with 3xx
  uint64_t failed = 0;     // answered otherwise
  std::map<int64_t, uint64_t> sizes;  // response or request body bytes -> requests
  std::string first_path;
};

class Bench {
 public:
  Bench() { set_up(); }

  void set_up();
  void tear_down();

  // vemrafs on the benchmark's database; output in *output.
  bool vemrafs(const std::string& arguments, std::string* output = nullptr) {
    return bench_daemon::run(daemon, arguments, output);
  }

  void remount_drive();
  void remount_local();
  bool clear_requests() { return bench_daemon::clear_requests(daemon); }
  RouteRequests requests(const std::string& route);
  // Files in folder `name` of the server's head tree; -1 when not found.
  int64_t server_folder_entries(const std::string& name);
  // The files below folder `name` of the server's head tree, all levels
  // down, and how many of them name a finished blob; false when the folder
  // is not there.
  bool server_files_below(const std::string& name, uint64_t* files, uint64_t* finished);
  // Whether the big file's data file (found at set-up) is in the cache.
  bool big_file_cached() { return fs::exists(cache_dir + big_data); }

  std::string scratch = bench_scratch_directory();
  std::string local;         // the local copy of the drive's files
  std::string local_mount;   // bindfs over it
  std::string cache_mount;   // bindfs over the daemon's cache directory
  std::string drive_mount;   // the daemon's mount
  std::string cache_dir;
  std::string big_data;      // the big file's data file, below cache_dir
  std::string blob_url;      // of the big file
  std::string token;         // the drive token the daemon uses
  bench_daemon::Daemon daemon;
  uint64_t file_size = big_file_size();
  uint64_t write_size = new_file_size();
  uint64_t folder_files = folder_file_count();
  uint64_t creates = create_count();
  uint64_t small_files = small_file_count();
  uint64_t tar_files = tar_file_count();
  uint64_t sqlite_rows = sqlite_row_count();
  uint64_t sqlite_transactions = sqlite_transaction_count();
  uint64_t offline_creates = offline_create_count();
  TreeShape tree = tree_shape();
  std::vector<uint8_t> write_bytes;
  uint64_t writes_done = 0;
  std::map<std::string, std::vector<RouteRequests>> cold_reads;  // per variant

 private:
  // Mounts drive 1 at drive_mount and waits until the kernel shows it.
  void mount_drive();
};

// The one instance, torn down at exit.
Bench* bench_instance = nullptr;

void Bench::set_up() {
  if (geteuid() != 0) die("needs root (mounts and dropping the kernel's caches)");
  if (!bench_shell("command -v bindfs >/dev/null && command -v curl >/dev/null"))
    die("needs bindfs and curl (scripts/deps)");
  if (!bench_shell("command -v sqlite3 >/dev/null && command -v tar >/dev/null && command -v git >/dev/null && "
                   "command -v mdb_stat >/dev/null"))
    die("needs sqlite3, tar, git and mdb_stat (scripts/deps)");
  local = scratch + "/local";
  local_mount = scratch + "/bindfs-local";
  cache_mount = scratch + "/bindfs-cache";
  bench_daemon::prepare(&daemon, "fs_bench", scratch);
  drive_mount = daemon.mounts + "/" + MOUNT_NAME;
  for (const std::string& dir : {local, local_mount, cache_mount}) fs::create_directories(dir);
  // Whatever happens next, the mounts and processes end before the
  // scratch directory is removed (handlers run in reverse order).
  bench_instance = this;
  atexit([] {
    if (bench_instance) bench_instance->tear_down();
  });

  auto started = Clock::now();
  // The drive's files, kept as the local copy.
  {
    std::vector<uint8_t> big(file_size);
    bench_fill_random(big.data(), big.size(), 1);
    if (!write_file(local + "/" + BIG_FILE, big.data(), big.size())) die("cannot write the large file");
  }
  fs::create_directories(local + "/" + FOLDER);
  for (uint64_t i = 0; i < folder_files; i++) {
    char name[32];
    snprintf(name, sizeof name, "/file-%05llu.txt", static_cast<unsigned long long>(i));
    std::ofstream(local + "/" + FOLDER + name) << "file " << i << "\n";
  }
  for (uint64_t t = 0; t < tree.top; t++) {
    for (uint64_t m = 0; m < tree.middle; m++) {
      std::string dir = local + "/" + TREE + "/t" + std::to_string(t) + "/m" + std::to_string(m);
      fs::create_directories(dir);
      for (uint64_t l = 0; l < tree.leaf; l++) std::ofstream(dir + "/f" + std::to_string(l));
    }
  }
  fs::create_directories(local + "/meta");
  fs::create_directories(local + "/write");
  fprintf(stderr, "fs_bench: local files made in %.1f s\n", bench_seconds_since(started));

  started = Clock::now();
  std::string error;
  if (!bench_daemon::import(daemon, local, &error)) die(error);
  fprintf(stderr, "fs_bench: drive imported in %.1f s\n", bench_seconds_since(started));
  if (!bench_daemon::serve(&daemon, &error)) die(error);

  started = Clock::now();
  if (!bench_daemon::start(&daemon, "--use-libfuse", &error)) die(error);
  fprintf(stderr, "fs_bench: daemon synced in %.1f s\n", bench_seconds_since(started));
  mount_drive();

  // The big file once through the mount: its cache data file, and the blob
  // URL the daemon reads from.
  clear_requests();
  if (read_file(drive_mount + "/" + BIG_FILE) != static_cast<int64_t>(file_size)) die("the first read failed");
  RouteRequests first = requests("blob");
  if (first.first_path.empty()) die("the first read made no blob request");
  blob_url = daemon.origin + first.first_path;
  std::string answer;
  if (!bench_shell("curl -fsS -H " + bench_sh_quoted(std::string("Authorization: Bearer ") + ACCESS_TOKEN) + " " +
                       bench_sh_quoted(daemon.origin + "/workspaces/drives/" + DRIVE + "/vemra-fs-token"),
                   &answer)) {
    die("no drive token");
  }
  token = answer;

  // The cache directory: where the data file of the big file is.
  if (!bench_daemon::find_cache_data(daemon, file_size, BIG_FILE, &cache_dir, &big_data)) {
    die("the large file's cache data file was not found");
  }

  if (!bench_shell("bindfs " + bench_sh_quoted(cache_dir) + " " + bench_sh_quoted(cache_mount)))
    die("bindfs over the cache failed");
  if (!bench_shell("bindfs " + bench_sh_quoted(local) + " " + bench_sh_quoted(local_mount)))
    die("bindfs over the local copy failed");
  write_bytes.resize(write_size);
  bench_fill_random(write_bytes.data(), write_bytes.size(), 2);
  fprintf(stderr, "fs_bench: set up; daemon %d, cache %s\n", daemon.pid, cache_dir.c_str());
  // For profiling by hand: the set-up stays as it is until the file named
  // in the message is removed.
  const char* pause = getenv("VEMRAFS_BENCH_FS_PAUSE");
  if (pause && *pause) {
    std::string flag = scratch + "/paused";
    std::ofstream(flag) << "remove this file to go on\n";
    fprintf(stderr, "fs_bench: paused with the drive at %s; rm %s to go on\n", drive_mount.c_str(), flag.c_str());
    while (fs::exists(flag)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void Bench::tear_down() {
  for (const std::string& path : {local_mount, cache_mount}) {
    if (is_mounted(path)) bench_shell("umount " + bench_sh_quoted(path));
  }
  if (daemon.pid > 0 && is_mounted(drive_mount)) vemrafs("unmount 1");
  bench_daemon::stop(&daemon);
  if (is_mounted(drive_mount)) umount2(drive_mount.c_str(), MNT_DETACH);
  bench_daemon::stop_server(&daemon);
}

void Bench::mount_drive() {
  if (!bench_daemon::mount(daemon, MOUNT_NAME)) die("mount failed");
  if (!bench_wait_until([&] { return is_mounted(drive_mount); }, MOUNT_LIMIT)) die("the drive did not mount");
}

void Bench::remount_drive() {
  if (!vemrafs("unmount 1")) die("unmount failed");
  if (!bench_wait_until([&] { return !is_mounted(drive_mount); }, MOUNT_LIMIT)) die("the drive stayed mounted");
  mount_drive();
}

void Bench::remount_local() {
  if (!bench_shell("umount " + bench_sh_quoted(local_mount) + " && bindfs " + bench_sh_quoted(local) + " " +
                   bench_sh_quoted(local_mount))) {
    die("remounting bindfs failed");
  }
}

RouteRequests Bench::requests(const std::string& route) {
  RouteRequests out;
  for (const auto& request : bench_daemon::recorded_requests(daemon)) {
    if (request.value("route", "") != route) continue;
    int status = request.value("status", 0);
    if (out.first_path.empty()) out.first_path = request.value("path", "");
    if (status >= 300 && status <= 399) {
      out.redirects++;
      continue;
    }
    if (status < 200 || status > 299) {
      out.failed++;
      continue;
    }
    out.count++;
    int64_t bytes = std::max(request.value("body_bytes", int64_t{0}), request.value("request_body_bytes", int64_t{0}));
    out.sizes[bytes]++;
  }
  return out;
}

namespace {

// A copy of the drive's objects as they are on disk (the head first: the
// pack always holds what the head names), read by a store of our own so
// that the running server's files are never touched.
std::string snapshot_server(const Bench& b) {
  std::string snapshot = b.scratch + "/server-snapshot";
  fs::remove_all(snapshot);
  for (const auto& entry : fs::directory_iterator(b.daemon.server_root + "/drives")) {
    if (!fs::exists(entry.path() / "head")) continue;
    fs::path target = fs::path(snapshot) / "drives" / entry.path().filename();
    fs::create_directories(target);
    fs::copy_file(entry.path() / "head", target / "head");
    fs::copy_file(entry.path() / "objects.pack", target / "objects.pack");
  }
  return snapshot;
}

void count_files(test_server::DriveStore& store, const ObjectTree* tree, uint64_t* files, uint64_t* finished) {
  for (const ObjectTree::Entry& entry : tree->entries.get()) {
    test_server::ObjectRecordPtr child = store.object(DRIVE, entry.second);
    if (!child) continue;
    if (Object::type_of(child->get()) == Object::TYPE_TREE_NODE) {
      count_files(store, static_cast<const ObjectTree*>(child->get()), files, finished);
    } else if (Object::type_of(child->get()) == Object::TYPE_FILE_NODE) {
      (*files)++;
      if (BlobId::is_committed(ObjectFile::blob_of(child->get()))) (*finished)++;
    }
  }
}

}  // namespace

bool Bench::server_files_below(const std::string& name, uint64_t* files, uint64_t* finished) {
  *files = *finished = 0;
  test_server::DriveStore store(snapshot_server(*this));
  test_server::ObjectRecordPtr commit = store.object(DRIVE, store.head(DRIVE));
  if (!commit || Object::type_of(commit->get()) != Object::TYPE_COMMIT) return false;
  test_server::ObjectRecordPtr root = store.object(DRIVE, static_cast<const ObjectCommit*>(commit->get())->root);
  if (!root || Object::type_of(root->get()) != Object::TYPE_TREE_NODE) return false;
  const ObjectIdV1& folder_id =
      ObjectTree::get_entry(static_cast<const ObjectTree*>(root->get()), ConstArray<char>{name.size(), name.data()});
  test_server::ObjectRecordPtr folder = store.object(DRIVE, folder_id);
  if (!folder || Object::type_of(folder->get()) != Object::TYPE_TREE_NODE) return false;
  count_files(store, static_cast<const ObjectTree*>(folder->get()), files, finished);
  return true;
}

int64_t Bench::server_folder_entries(const std::string& name) {
  // A copy of the drive's objects as they are on disk (the head first: the
  // pack always holds what the head names), read by a store of our own so
  // that the running server's files are never touched.
  std::string snapshot = scratch + "/server-snapshot";
  fs::remove_all(snapshot);
  for (const auto& entry : fs::directory_iterator(daemon.server_root + "/drives")) {
    if (!fs::exists(entry.path() / "head")) continue;
    fs::path target = fs::path(snapshot) / "drives" / entry.path().filename();
    fs::create_directories(target);
    fs::copy_file(entry.path() / "head", target / "head");
    fs::copy_file(entry.path() / "objects.pack", target / "objects.pack");
  }
  test_server::DriveStore store(snapshot);
  ObjectIdV1 head = store.head(DRIVE);
  test_server::ObjectRecordPtr commit = store.object(DRIVE, head);
  if (!commit || Object::type_of(commit->get()) != Object::TYPE_COMMIT) return -1;
  test_server::ObjectRecordPtr root =
      store.object(DRIVE, static_cast<const ObjectCommit*>(commit->get())->root);
  if (!root || Object::type_of(root->get()) != Object::TYPE_TREE_NODE) return -1;
  const ObjectIdV1& folder_id =
      ObjectTree::get_entry(static_cast<const ObjectTree*>(root->get()), ConstArray<char>{name.size(), name.data()});
  test_server::ObjectRecordPtr folder = store.object(DRIVE, folder_id);
  if (!folder || Object::type_of(folder->get()) != Object::TYPE_TREE_NODE) return -1;
  return static_cast<int64_t>(static_cast<const ObjectTree*>(folder->get())->entries.get().size);
}

Bench& bench() {
  if (!bench_instance) new Bench;  // sets bench_instance; torn down at exit
  return *bench_instance;
}

// ---- reads ---------------------------------------------------------------

void report_bytes(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MountWarmRead(benchmark::State& state) {
  Bench& b = bench();
  std::string path = b.drive_mount + "/" + BIG_FILE;
  for (auto _ : state) {
    state.PauseTiming();
    // Cached in full (a cold read may have emptied the cache), its data
    // file in the kernel's page cache as bindfs's read finds it.
    read_file(path);
    bool cached = b.big_file_cached();
    read_file(b.cache_dir + b.big_data);
    state.ResumeTiming();
    if (!cached) state.SkipWithError("the data file was not found");
    if (read_file(path) != static_cast<int64_t>(b.file_size)) state.SkipWithError("read failed");
  }
  report_bytes(state, b.file_size);
}

void BM_BindfsWarmRead(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    read_file(b.drive_mount + "/" + BIG_FILE);
    bool cached = b.big_file_cached();
    read_file(b.cache_dir + b.big_data);
    state.ResumeTiming();
    if (!cached || read_file(b.cache_mount + b.big_data) < static_cast<int64_t>(b.file_size)) {
      state.SkipWithError("read failed");
    }
  }
  report_bytes(state, b.file_size);
}

// The cold read's variants: the download chunk sizes.
enum ColdVariant { COMPILED_SIZES = 0, START_SIZES = 1 };

std::string summary(const RouteRequests& requests) {
  std::string text = std::to_string(requests.count) + " requests";
  if (requests.redirects) text += " (+" + std::to_string(requests.redirects) + " redirects)";
  if (requests.failed) text += " (" + std::to_string(requests.failed) + " failed)";
  text += ":";
  for (auto it = requests.sizes.rbegin(); it != requests.sizes.rend(); ++it) {
    char part[64];
    snprintf(part, sizeof part, " %llu x %.2f MiB", static_cast<unsigned long long>(it->second),
             static_cast<double>(it->first) / MIB);
    text += part;
  }
  return text;
}

void BM_MountColdRead(benchmark::State& state) {
  Bench& b = bench();
  bool compiled = state.range(0) == COMPILED_SIZES;
  int64_t min_chunk = compiled ? COMPILED_MIN_CHUNK : START_MAX_CHUNK;
  int64_t max_chunk = compiled ? COMPILED_MAX_CHUNK : START_MAX_CHUNK;
  std::string path = b.drive_mount + "/" + BIG_FILE;
  for (auto _ : state) {
    state.PauseTiming();
    // The maximum first when it grows, the minimum first when it shrinks,
    // so that the minimum never exceeds the maximum between the two.
    bool sized = compiled ? b.vemrafs("config:http --max-chunk-size-bytes " + std::to_string(max_chunk)) &&
                                b.vemrafs("config:http --min-chunk-size " + std::to_string(min_chunk))
                          : b.vemrafs("config:http --min-chunk-size " + std::to_string(min_chunk)) &&
                                b.vemrafs("config:http --max-chunk-size-bytes " + std::to_string(max_chunk));
    // The kernel closes the file's last handle after the read returned:
    // until then its cache file is in use and stays.
    bool cleared = bench_daemon::empty_cache(b.daemon, [&] { return b.big_file_cached(); });
    drop_caches();
    b.clear_requests();
    state.ResumeTiming();
    if (!sized || !cleared) {
      state.SkipWithError(!sized ? "chunk sizes not set" : "the cache was not emptied");
      break;
    }
    if (read_file(path) != static_cast<int64_t>(b.file_size)) state.SkipWithError("read failed");
    state.PauseTiming();
    // The bytes come from the blob route, or from storage after its
    // redirect.
    RouteRequests seen = b.requests("blob");
    for (const char* route : {"chunk", "storage_get"}) {
      RouteRequests more = b.requests(route);
      seen.count += more.count;
      seen.redirects += more.redirects;
      seen.failed += more.failed;
      for (auto [size, count] : more.sizes) seen.sizes[size] += count;
    }
    state.counters["requests"] = static_cast<double>(seen.count);
    b.cold_reads[compiled ? "compiled-in chunk sizes (8-32 MiB)" : "start command's chunk sizes (4 MiB)"].push_back(seen);
    state.ResumeTiming();
  }
  report_bytes(state, b.file_size);
}

void BM_CurlColdRead(benchmark::State& state) {
  Bench& b = bench();
  std::string command = "curl -sS --fail -L -o /dev/null -H " + bench_sh_quoted("Authorization: Bearer " + b.token) +
                        " " + bench_sh_quoted(b.blob_url);
  for (auto _ : state) {
    state.PauseTiming();
    drop_caches();
    state.ResumeTiming();
    if (!bench_shell(command)) state.SkipWithError("curl failed");
  }
  report_bytes(state, b.file_size);
}

// ---- listing and walking --------------------------------------------------

// Runs a listing program over dir, its output dropped; seconds taken.
double timed(const std::string& command) {
  auto start = Clock::now();
  if (!bench_shell(command + " >/dev/null")) return -1;
  return bench_seconds_since(start);
}

void list_once(benchmark::State& state, bool mount) {
  Bench& b = bench();
  for (auto _ : state) {
    if (mount) b.remount_drive();
    else b.remount_local();
    drop_caches();
    double took = timed("ls -l " + bench_sh_quoted((mount ? b.drive_mount : b.local_mount) + "/" + FOLDER));
    if (took < 0) state.SkipWithError("ls failed");
    state.SetIterationTime(took);
  }
}
void BM_MountListFirst(benchmark::State& state) { list_once(state, true); }
void BM_BindfsListFirst(benchmark::State& state) { list_once(state, false); }

void walk(benchmark::State& state, bool mount) {
  Bench& b = bench();
  std::string command = "find " + bench_sh_quoted((mount ? b.drive_mount : b.local_mount) + "/" + TREE);
  double peak = 0;
  for (auto _ : state) {
    if (mount) b.remount_drive();
    else b.remount_local();
    drop_caches();
    if (mount) reset_peak_rss(b.daemon.pid);
    double first = timed(command);
    double second = timed(command);
    if (mount) peak = std::max(peak, peak_rss_mib(b.daemon.pid));
    if (first < 0 || second < 0) state.SkipWithError("find failed");
    state.SetIterationTime(first);
    state.counters["first_s"] = first;
    state.counters["second_s"] = second;
  }
  if (mount) state.counters["daemon_peak_MiB"] = peak;
}
void BM_MountWalk(benchmark::State& state) { walk(state, true); }
void BM_BindfsWalk(benchmark::State& state) { walk(state, false); }

// ---- writing --------------------------------------------------------------

// Writes the bytes into a new file at path, each chunk stamped with the
// write's number so that no chunk is one the server already holds;
// seconds taken from the open to the close, or -1.
double write_new_file(Bench& b, const std::string& path) {
  uint64_t number = ++b.writes_done;
  for (uint64_t at = 0; at < b.write_bytes.size(); at += UPLOAD_CHUNK_SIZE) {
    memcpy(b.write_bytes.data() + at, &number, std::min<uint64_t>(sizeof number, b.write_bytes.size() - at));
  }
  auto start = Clock::now();
  if (!write_file(path, b.write_bytes.data(), b.write_bytes.size())) return -1;
  return bench_seconds_since(start);
}

void BM_MountWrite(benchmark::State& state) {
  Bench& b = bench();
  uint64_t chunks = (b.write_size + UPLOAD_CHUNK_SIZE - 1) / UPLOAD_CHUNK_SIZE;
  double peak = 0;
  for (auto _ : state) {
    std::string path = b.drive_mount + "/written-" + std::to_string(b.writes_done + 1) + ".bin";
    b.clear_requests();
    reset_peak_rss(b.daemon.pid);
    auto start = Clock::now();
    double wrote = write_new_file(b, path);
    bool uploaded = bench_wait_until([&] { return b.requests("storage_put").count >= chunks; },
                                    bench_daemon::UPLOAD_LIMIT);
    double total = bench_seconds_since(start);
    peak = std::max(peak, peak_rss_mib(b.daemon.pid));
    if (wrote < 0 || !uploaded) state.SkipWithError(wrote < 0 ? "write failed" : "the upload did not finish");
    state.SetIterationTime(total);
    state.counters["write_s"] = wrote;
    state.counters["tail_s"] = total - wrote;
    unlink(path.c_str());
  }
  state.counters["daemon_peak_MiB"] = peak;
  report_bytes(state, b.write_size);
}

void BM_BindfsWrite(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    std::string path = b.local_mount + "/write/written.bin";
    double wrote = write_new_file(b, path);
    if (wrote < 0) state.SkipWithError("write failed");
    state.SetIterationTime(wrote);
    state.counters["write_s"] = wrote;
    unlink(path.c_str());
  }
  report_bytes(state, b.write_size);
}

// ---- metadata ----------------------------------------------------------------

void create_delete(benchmark::State& state, bool mount) {
  Bench& b = bench();
  std::string dir = (mount ? b.drive_mount : b.local_mount) + "/meta-" + std::to_string(b.writes_done++);
  double on_server = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mkdir(dir.c_str(), 0755);
    state.ResumeTiming();
    bool ok = true;
    for (uint64_t i = 0; i < b.creates && ok; i++) {
      std::string path = dir + "/e" + std::to_string(i);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ok = fd >= 0 && close(fd) == 0;
    }
    if (mount && ok) {
      state.PauseTiming();
      // Every create reaches the server.
      std::string name = dir.substr(dir.rfind('/') + 1);
      int64_t seen = -1;
      bench_wait_until(
          [&] {
            seen = b.server_folder_entries(name);
            return seen >= static_cast<int64_t>(b.creates);
          },
          std::chrono::duration_cast<std::chrono::seconds>(SERVER_CHECK_LIMIT), SERVER_CHECK_PAUSE);
      on_server = static_cast<double>(seen);
      if (seen != static_cast<int64_t>(b.creates)) {
        fprintf(stderr, "fs_bench: the server holds %lld of %llu created files\n", static_cast<long long>(seen),
                static_cast<unsigned long long>(b.creates));
        ok = false;
      }
      state.ResumeTiming();
    }
    for (uint64_t i = 0; i < b.creates && ok; i++) {
      ok = unlink((dir + "/e" + std::to_string(i)).c_str()) == 0;
    }
    state.PauseTiming();
    rmdir(dir.c_str());
    state.ResumeTiming();
    if (!ok) state.SkipWithError("create or delete failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.creates * 2));
  if (mount) state.counters["created_on_server"] = on_server;
}
void BM_MountCreateDelete(benchmark::State& state) { create_delete(state, true); }
void BM_BindfsCreateDelete(benchmark::State& state) { create_delete(state, false); }

// ---- many small files -----------------------------------------------------------

constexpr uint64_t SMALL_FILE_SIZE = 4096;
// How long the server may take to hold every small file; far above the
// targets, so that a slow run still reports its figures.
constexpr auto SMALL_FILES_LIMIT = std::chrono::seconds(1800);

// User and system CPU seconds the process has used, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::string stat = bench_read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes a process has written, from /proc/PID/io: wchar, everything its
// write calls passed (the database's pages, the cache files, sockets and
// /dev/fuse), and write_bytes, what it sent towards the disk (a page
// dirtied again before it was written counts once).
struct ProcessWrites {
  uint64_t calls = 0;
  uint64_t disk = 0;
  bool known = false;
};

ProcessWrites process_writes(pid_t pid) {
  ProcessWrites writes;
  std::istringstream lines(bench_read_text("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  uint64_t value = 0;
  int found = 0;
  while (lines >> key >> value) {
    if (key == "wchar:") writes.calls = value, found++;
    if (key == "write_bytes:") writes.disk = value, found++;
  }
  writes.known = found == 2;
  return writes;
}

// The daemon database's file (data.mdb); empty when there is none.
fs::path db_file(const Bench& b) {
  for (const auto& entry : fs::recursive_directory_iterator(b.daemon.db)) {
    if (entry.path().filename() == "data.mdb") return entry.path();
  }
  return {};
}

// The daemon database's last write transaction id (`mdb_stat -e`): the
// commits made so far; -1 when it cannot be read.
int64_t db_last_transaction(const Bench& b) {
  const fs::path file = db_file(b);
  const std::string dir = file.empty() ? std::string() : file.parent_path().string();
  std::string text;
  if (dir.empty() || !bench_shell("mdb_stat -e " + bench_sh_quoted(dir) + " 2>/dev/null", &text)) return -1;
  const std::string key = "Last transaction ID:";
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

// Polls the server until every one of `files` below folder `name` names a
// finished blob; false (with what was seen printed) after the limit.
bool wait_until_files_on_server(Bench& b, const std::string& name, uint64_t files) {
  uint64_t seen = 0, finished = 0;
  bool done = bench_wait_until(
      [&] { return b.server_files_below(name, &seen, &finished) && finished >= files; }, SMALL_FILES_LIMIT,
      SERVER_CHECK_PAUSE);
  if (!done) {
    fprintf(stderr, "fs_bench: %s: the server holds %llu files, %llu of them finished, of %llu\n", name.c_str(),
            static_cast<unsigned long long>(seen), static_cast<unsigned long long>(finished),
            static_cast<unsigned long long>(files));
  }
  return done;
}

// Writes a tar archive of one folder `top` holding `files` files of
// SMALL_FILE_SIZE random bytes (file i seeded with seed + i); true when it
// was made. With per_folder, the files lie in subfolders of `top` of that
// many files each.
bool make_small_files_archive(const std::string& archive, const std::string& top, uint64_t files, uint64_t seed,
                              uint64_t per_folder = 0) {
  const std::string source = archive + ".source";
  fs::create_directories(source + "/" + top);
  std::vector<uint8_t> bytes(SMALL_FILE_SIZE);
  bool made = true;
  for (uint64_t i = 0; i < files && made; i++) {
    bench_fill_random(bytes.data(), bytes.size(), seed + i);
    std::string folder = source + "/" + top;
    if (per_folder != 0) {
      folder += "/d" + std::to_string(i / per_folder);
      if (i % per_folder == 0) fs::create_directories(folder);
    }
    char file[48];
    snprintf(file, sizeof file, "/f-%06llu.bin", static_cast<unsigned long long>(i));
    made = write_file(folder + file, bytes.data(), bytes.size());
  }
  made = made && bench_shell("tar -C " + bench_sh_quoted(source) + " -cf " + bench_sh_quoted(archive) + " " +
                             bench_sh_quoted(top));
  fs::remove_all(source);
  return made;
}

// tar x of many 4 KiB files into the mount, then the wait until the server
// holds them all. Each run's files have bytes of their own, so that no
// chunk is one the server holds already.
void BM_MountTarSmallFiles(benchmark::State& state) {
  Bench& b = bench();
  const uint64_t files = tar_file_count();
  for (auto _ : state) {
    const std::string name = "tar-" + std::to_string(++b.writes_done);
    const std::string archive = b.scratch + "/" + name + ".tar";
    if (!make_small_files_archive(archive, name, files, b.writes_done * 1000003)) {
      state.SkipWithError("the archive could not be made");
      break;
    }
    const int64_t commits_before = db_last_transaction(b);
    const double cpu_before = process_cpu_seconds(b.daemon.pid);
    const ProcessWrites writes_before = process_writes(b.daemon.pid);
    auto start = Clock::now();
    bool extracted =
        bench_shell("tar -C " + bench_sh_quoted(b.drive_mount) + " -xf " + bench_sh_quoted(archive) + " >&2");
    const double tar_s = bench_seconds_since(start);
    bool on_server = extracted && wait_until_files_on_server(b, name, files);
    const double total = bench_seconds_since(start);
    const double cpu = process_cpu_seconds(b.daemon.pid) - cpu_before;
    const ProcessWrites writes_after = process_writes(b.daemon.pid);
    const int64_t commits_after = db_last_transaction(b);
    std::error_code size_error;
    const fs::path database = db_file(b);
    const uintmax_t db_bytes = database.empty() ? 0 : fs::file_size(database, size_error);
    fs::remove(archive);
    if (!extracted || !on_server) state.SkipWithError(!extracted ? "tar failed" : "the files did not reach the server");
    state.SetIterationTime(total);
    state.counters["files"] = static_cast<double>(files);
    state.counters["tar_s"] = tar_s;
    state.counters["after_tar_s"] = total - tar_s;
    state.counters["daemon_cpu_s"] = cpu;
    // The database file's size once everything is on the server (LMDB
    // never shrinks it: its high-water mark).
    if (db_bytes != 0 && !size_error) state.counters["db_file_MB"] = static_cast<double>(db_bytes) / 1e6;
    if (commits_before >= 0 && commits_after >= commits_before) {
      state.counters["db_commits_per_file"] =
          static_cast<double>(commits_after - commits_before) / static_cast<double>(files);
    }
    // The database's pages are nearly all the daemon writes here: its write
    // calls bound them from above (the files' own bytes, cached and
    // uploaded, are 8 KiB of each file's share).
    if (writes_before.known && writes_after.known) {
      state.counters["db_write_KB_per_file"] =
          static_cast<double>(writes_after.calls - writes_before.calls) / 1000.0 / static_cast<double>(files);
      state.counters["disk_write_KB_per_file"] =
          static_cast<double>(writes_after.disk - writes_before.disk) / 1000.0 / static_cast<double>(files);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}

// The daemon database's file size in bytes; 0 when it cannot be read.
uint64_t db_file_bytes(const Bench& b) {
  std::error_code error;
  const fs::path database = db_file(b);
  const uintmax_t bytes = database.empty() ? 0 : fs::file_size(database, error);
  return error ? 0 : bytes;
}

// Waits until the server's head no longer holds folder `name`; false after
// the limit.
bool wait_until_gone_from_server(Bench& b, const std::string& name) {
  uint64_t files = 0, finished = 0;
  return bench_wait_until([&] { return !b.server_files_below(name, &files, &finished); }, std::chrono::seconds(120),
                          SERVER_CHECK_PAUSE);
}

// A burst of changes and what it leaves in the database: `tar x` of many
// 4 KiB files in folders of TAR_FILES_PER_FOLDER, `rm -rf` of them, and a
// second `tar x` of the same shape (other bytes) into the same place, each
// waited for on the server. The database file's size after each step
// (LMDB never shrinks it, so whatever the rm -rf left free stays), and each
// tar's rate: a burst of deletes must leave no more than a bounded amount
// of free pages behind, and the tar after it must run as fast as the first.
// The sizes are the whole database's: run the row alone on a small seeded
// drive (VEMRAFS_BENCH_FS_FILE=1M VEMRAFS_BENCH_FS_FOLDER_FILES=10
// VEMRAFS_BENCH_FS_TREE=1x1x1) to read them as a fresh drive's.
constexpr uint64_t TAR_FILES_PER_FOLDER = 100;

void BM_MountTarRmTar(benchmark::State& state) {
  Bench& b = bench();
  const uint64_t files = tar_file_count();
  for (auto _ : state) {
    const std::string name = "cycle-" + std::to_string(++b.writes_done);
    const std::string first = b.scratch + "/" + name + "-1.tar";
    const std::string second = b.scratch + "/" + name + "-2.tar";
    if (!make_small_files_archive(first, name, files, b.writes_done * 1000003, TAR_FILES_PER_FOLDER) ||
        !make_small_files_archive(second, name, files, b.writes_done * 1000003 + 500000, TAR_FILES_PER_FOLDER)) {
      state.SkipWithError("the archives could not be made");
      break;
    }
    // A file tar could not finish is counted (tar_errors) and the run goes
    // on with the files the mount shows: the database's figures stay
    // comparable.
    const std::string errors = b.scratch + "/" + name + ".errors";
    uint64_t failed = 0;
    auto unpack = [&](const std::string& archive, uint64_t* made) {
      auto start = Clock::now();
      bench_shell("tar -C " + bench_sh_quoted(b.drive_mount) + " -xf " + bench_sh_quoted(archive) + " 2>" +
                  bench_sh_quoted(errors));
      const double took = bench_seconds_since(start);
      std::ifstream lines(errors);
      std::string line;
      while (std::getline(lines, line)) failed += line.rfind("tar: Exiting", 0) == 0 ? 0 : 1;
      *made = 0;
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(b.drive_mount + "/" + name, error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) ++*made;
      }
      return took;
    };
    // The files the server holds finished; one tar broke may never be, so
    // the wait is short and the shortfall counted (not_on_server).
    uint64_t short_of = 0;
    auto settle = [&](uint64_t made) {
      uint64_t seen = 0, finished = 0;
      bench_wait_until([&] { return b.server_files_below(name, &seen, &finished) && finished >= made; },
                       std::chrono::seconds(120), SERVER_CHECK_PAUSE);
      short_of += made > finished ? made - finished : 0;
      return made > 0;
    };
    uint64_t made = 0;
    const double first_s = unpack(first, &made);
    bool ok = settle(made);
    const uint64_t after_tar = db_file_bytes(b);
    auto start = Clock::now();
    if (ok) bench_shell("rm -rf " + bench_sh_quoted(b.drive_mount + "/" + name) + " 2>&1 | wc -l >&2");
    const double rm_s = bench_seconds_since(start);
    ok = ok && wait_until_gone_from_server(b, name);
    const uint64_t after_rm = db_file_bytes(b);
    const double second_s = ok ? unpack(second, &made) : -1;
    ok = ok && settle(made);
    const uint64_t after_second = db_file_bytes(b);
    fs::remove(first);
    fs::remove(second);
    fs::remove(errors);
    if (!ok) state.SkipWithError("a tar made nothing, or the rm or the wait for the server failed");
    state.SetIterationTime(first_s + second_s);
    state.counters["files"] = static_cast<double>(files);
    state.counters["tar_errors"] = static_cast<double>(failed);
    state.counters["not_on_server"] = static_cast<double>(short_of);
    state.counters["first_tar_s"] = first_s;
    state.counters["rm_s"] = rm_s;
    state.counters["second_tar_s"] = second_s;
    state.counters["first_tar_files_per_s"] = first_s > 0 ? static_cast<double>(files) / first_s : 0;
    state.counters["second_tar_files_per_s"] = second_s > 0 ? static_cast<double>(files) / second_s : 0;
    state.counters["second_over_first_tar"] = first_s > 0 ? second_s / first_s : 0;
    state.counters["db_file_MB_after_tar"] = static_cast<double>(after_tar) / 1e6;
    state.counters["db_file_MB_after_rm"] = static_cast<double>(after_rm) / 1e6;
    state.counters["db_file_MB_after_second_tar"] = static_cast<double>(after_second) / 1e6;
    state.counters["db_file_after_rm_over_tar"] =
        after_tar > 0 ? static_cast<double>(after_rm) / static_cast<double>(after_tar) : 0;
  }
}

// Creates of empty files with 250-byte names into one folder through the
// mount, until the server holds them all: each commit rewrites the whole
// folder, so what the commits cost grows with the folder. The database
// file's size after them and the rate.
uint64_t long_name_create_count() { return bench_size_from_env("VEMRAFS_BENCH_FS_LONG_NAME_CREATES", 30000); }

void BM_MountCreatesLongNames(benchmark::State& state) {
  Bench& b = bench();
  const uint64_t creates = long_name_create_count();
  for (auto _ : state) {
    const std::string name = "long-names-" + std::to_string(++b.writes_done);
    const std::string dir = b.drive_mount + "/" + name;
    bool ok = mkdir(dir.c_str(), 0755) == 0;
    const uint64_t before = db_file_bytes(b);
    auto start = Clock::now();
    for (uint64_t i = 0; i < creates && ok; i++) {
      char prefix[24];
      snprintf(prefix, sizeof prefix, "%08llu-", static_cast<unsigned long long>(i));
      const std::string path = dir + "/" + prefix + std::string(250 - strlen(prefix), 'n');
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ok = fd >= 0 && close(fd) == 0;
      if (!ok) fprintf(stderr, "fs_bench: create of %s failed: %s\n", path.c_str(), strerror(errno));
    }
    const double create_s = bench_seconds_since(start);
    int64_t seen = -1;
    ok = ok && bench_wait_until(
                   [&] {
                     seen = b.server_folder_entries(name);
                     return seen >= static_cast<int64_t>(creates);
                   },
                   SMALL_FILES_LIMIT, SERVER_CHECK_PAUSE);
    const double total = bench_seconds_since(start);
    if (!ok) state.SkipWithError("a create failed or the server did not get them all");
    state.SetIterationTime(total);
    state.counters["creates"] = static_cast<double>(creates);
    state.counters["create_s"] = create_s;
    state.counters["creates_per_s"] = create_s > 0 ? static_cast<double>(creates) / create_s : 0;
    state.counters["db_file_MB_before"] = static_cast<double>(before) / 1e6;
    state.counters["db_file_MB"] = static_cast<double>(db_file_bytes(b)) / 1e6;
  }
}

// git clone of a local repository of many small files into the mount,
// until everything the clone made is on the server.
void BM_MountGitClone(benchmark::State& state) {
  Bench& b = bench();
  const uint64_t files = clone_file_count();
  const std::string repository = b.scratch + "/clone-source";
  if (!fs::exists(repository + "/.git")) {
    fs::create_directories(repository);
    bool made = bench_shell("git init -q " + bench_sh_quoted(repository));
    // Source-like files, a few dozen to a folder.
    for (uint64_t i = 0; i < files && made; i++) {
      const std::string dir = repository + "/src/d" + std::to_string(i / 40);
      fs::create_directories(dir);
      std::ofstream out(dir + "/file" + std::to_string(i) + ".cpp");
      for (uint64_t line = 0; line < 20 + i % 60; line++) out << "int value_" << i << "_" << line << " = " << line * i << ";\n";
      made = out.good();
    }
    made = made && bench_shell("cd " + bench_sh_quoted(repository) +
                               " && git add -A && git -c user.name=bench -c user.email=bench@example.com commit -q "
                               "-m files >&2");
    if (!made) {
      state.SkipWithError("the repository could not be made");
      return;
    }
  }
  for (auto _ : state) {
    const std::string name = "clone-" + std::to_string(++b.writes_done);
    const std::string target = b.drive_mount + "/" + name;
    const double cpu_before = process_cpu_seconds(b.daemon.pid);
    auto start = Clock::now();
    bool cloned = bench_shell("git clone -q --no-hardlinks " + bench_sh_quoted(repository) + " " +
                              bench_sh_quoted(target) + " >&2");
    const double clone_s = bench_seconds_since(start);
    // Every file the clone made, its own .git included.
    uint64_t made = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(target, error); cloned && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (error) break;
      if (it->is_regular_file()) made++;
    }
    bool on_server = cloned && !error && wait_until_files_on_server(b, name, made);
    const double total = bench_seconds_since(start);
    if (!cloned || !on_server) state.SkipWithError(!cloned ? "git clone failed" : "the clone did not reach the server");
    state.SetIterationTime(total);
    state.counters["files"] = static_cast<double>(made);
    state.counters["clone_s"] = clone_s;
    state.counters["after_clone_s"] = total - clone_s;
    state.counters["daemon_cpu_s"] = process_cpu_seconds(b.daemon.pid) - cpu_before;
  }
}

VEMRAFS_BENCH_SIZE("tar of small files", [] { return std::to_string(tar_file_count()) + " x 4 KiB"; });
VEMRAFS_BENCH_SIZE("git clone", [] { return std::to_string(clone_file_count()) + " files"; });
VEMRAFS_BENCH_TARGET({.label = "small files on the server after the tar (s)",
                      .candidate = "BM_MountTarSmallFiles",
                      .figure = BenchFigure::COUNTER,
                      .counter = "after_tar_s",
                      .better = BenchBetter::LOWER,
                      .limit = 60});
VEMRAFS_BENCH_TARGET({.label = "daemon CPU for the tar of small files (s)",
                      .candidate = "BM_MountTarSmallFiles",
                      .figure = BenchFigure::COUNTER,
                      .counter = "daemon_cpu_s",
                      .better = BenchBetter::LOWER,
                      .limit = 20});
VEMRAFS_BENCH_TARGET({.label = "database writes per small file (KB, wchar)",
                      .candidate = "BM_MountTarSmallFiles",
                      .figure = BenchFigure::COUNTER,
                      .counter = "db_write_KB_per_file",
                      .better = BenchBetter::LOWER,
                      .limit = 100});
VEMRAFS_BENCH_TARGET({.label = "disk writes per small file (KB)",
                      .candidate = "BM_MountTarSmallFiles",
                      .figure = BenchFigure::COUNTER,
                      .counter = "disk_write_KB_per_file",
                      .better = BenchBetter::LOWER,
                      .limit = 150});
VEMRAFS_BENCH_TARGET({.label = "database file after the tar of small files (MB)",
                      .candidate = "BM_MountTarSmallFiles",
                      .figure = BenchFigure::COUNTER,
                      .counter = "db_file_MB",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "database file after an rm -rf over after the tar before it",
                      .candidate = "BM_MountTarRmTar",
                      .figure = BenchFigure::COUNTER,
                      .counter = "db_file_after_rm_over_tar",
                      .better = BenchBetter::LOWER,
                      .limit = 2.5});
VEMRAFS_BENCH_TARGET({.label = "tar x after an rm -rf over the first tar (time)",
                      .candidate = "BM_MountTarRmTar",
                      .figure = BenchFigure::COUNTER,
                      .counter = "second_over_first_tar",
                      .better = BenchBetter::LOWER,
                      .limit = 1.2});
VEMRAFS_BENCH_TARGET({.label = "git clone until on the server (s)",
                      .candidate = "BM_MountGitClone",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = 30});

// ---- many small files ----------------------------------------------------

// Creates count files of SMALL_FILE_SIZE bytes in dir, each with open,
// one write and close; true when all were made.
// Says which call failed on which file, and why; false.
bool small_file_failed(const char* call, const std::string& path) {
  fprintf(stderr, "fs_bench: %s of %s failed: %s\n", call, path.c_str(), strerror(errno));
  return false;
}

bool create_small_files(const std::string& dir, uint64_t first, uint64_t count, const uint8_t* bytes) {
  for (uint64_t i = first; i < first + count; i++) {
    std::string path = dir + "/s" + std::to_string(i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return small_file_failed("open", path);
    if (write(fd, bytes, SMALL_FILE_SIZE) != static_cast<ssize_t>(SMALL_FILE_SIZE)) {
      small_file_failed("write", path);
      close(fd);
      return false;
    }
    if (close(fd) != 0) return small_file_failed("close", path);
  }
  return true;
}

// A folder of its own for one row's run, made before the clock starts.
std::string fresh_folder(Bench& b, bool mount, const std::string& kind) {
  std::string dir = (mount ? b.drive_mount : b.local_mount) + "/" + kind + "-" + std::to_string(b.writes_done++);
  mkdir(dir.c_str(), 0755);
  return dir;
}

void create_write(benchmark::State& state, bool mount) {
  Bench& b = bench();
  std::vector<uint8_t> bytes(SMALL_FILE_SIZE);
  bench_fill_random(bytes.data(), bytes.size(), 3);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = fresh_folder(b, mount, "small");
    state.ResumeTiming();
    if (!create_small_files(dir, 0, b.small_files, bytes.data())) state.SkipWithError("create or write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.small_files));
}
void BM_MountCreateWrite(benchmark::State& state) { create_write(state, true); }
void BM_BindfsCreateWrite(benchmark::State& state) { create_write(state, false); }

// `tar x` of an archive of small files, then `rm -rf` of what it made: the
// two times apart (tar_s, rm_s); the row's time is the tar's.
void tar_rm(benchmark::State& state, bool mount) {
  Bench& b = bench();
  const std::string archive = b.scratch + "/small-files.tar";
  if (!fs::exists(archive) && !make_small_files_archive(archive, "d", b.tar_files, 100)) {
    die("cannot make the tar archive");
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = fresh_folder(b, mount, "tar");
    state.ResumeTiming();
    double tar = timed("tar -C " + bench_sh_quoted(dir) + " -xf " + bench_sh_quoted(archive));
    double rm = tar < 0 ? -1 : timed("rm -rf " + bench_sh_quoted(dir + "/d"));
    if (tar < 0 || rm < 0) state.SkipWithError(tar < 0 ? "tar failed" : "rm failed");
    state.SetIterationTime(tar);
    state.counters["tar_s"] = tar;
    state.counters["rm_s"] = rm;
    state.PauseTiming();
    rmdir(dir.c_str());
    state.ResumeTiming();
  }
}
void BM_MountTarRm(benchmark::State& state) { tar_rm(state, true); }
void BM_BindfsTarRm(benchmark::State& state) { tar_rm(state, false); }

// sqlite3 inserting SQLITE_ROWS rows in SQLITE_TRANSACTIONS transactions
// into a new database file in the folder.
void sqlite_inserts(benchmark::State& state, bool mount) {
  Bench& b = bench();
  const std::string script = b.scratch + "/inserts.sql";
  {
    std::ofstream sql(script);
    sql << "CREATE TABLE t (id INTEGER PRIMARY KEY, value TEXT);\n";
    const uint64_t per_transaction = std::max<uint64_t>(1, b.sqlite_rows / b.sqlite_transactions);
    for (uint64_t row = 0; row < b.sqlite_rows; row++) {
      if (row % per_transaction == 0) sql << "BEGIN;\n";
      sql << "INSERT INTO t (value) VALUES ('row " << row << " of the benchmark');\n";
      if (row % per_transaction == per_transaction - 1 || row + 1 == b.sqlite_rows) sql << "COMMIT;\n";
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = fresh_folder(b, mount, "sqlite");
    state.ResumeTiming();
    double took = timed("sqlite3 " + bench_sh_quoted(dir + "/bench.db") + " < " + bench_sh_quoted(script));
    if (took < 0) state.SkipWithError("sqlite3 failed");
    state.SetIterationTime(took);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.sqlite_rows));
}
void BM_MountSqliteInserts(benchmark::State& state) { sqlite_inserts(state, true); }
void BM_BindfsSqliteInserts(benchmark::State& state) { sqlite_inserts(state, false); }

// With the server stopped, creates in one folder: whether a create costs
// the same with many changes waiting as with few. The ratio is the time of
// the last tenth over the first tenth. The server stays stopped (a new one
// would listen elsewhere): the row is registered after every other.
void BM_MountCreatesOffline(benchmark::State& state) {
  Bench& b = bench();
  std::vector<uint8_t> bytes(SMALL_FILE_SIZE);
  const uint64_t tenth = std::max<uint64_t>(1, b.offline_creates / 10);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = fresh_folder(b, true, "offline");
    bench_daemon::stop_server(&b.daemon);
    state.ResumeTiming();
    bool ok = true;
    double first = 0, last = 0;
    for (uint64_t part = 0; part < 10 && ok; part++) {
      auto start = Clock::now();
      for (uint64_t i = part * tenth; i < (part + 1) * tenth && ok; i++) {
        int fd = open((dir + "/o" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ok = fd >= 0 && close(fd) == 0;
      }
      double took = bench_seconds_since(start);
      if (part == 0) first = took;
      if (part == 9) last = took;
    }
    if (!ok) state.SkipWithError("create failed");
    state.counters["first_tenth_s"] = first;
    state.counters["last_tenth_s"] = last;
    state.counters["last_over_first"] = first > 0 ? last / first : 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tenth * 10));
}

BENCHMARK(BM_MountWarmRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindfsWarmRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountColdRead)->Arg(COMPILED_SIZES)->Arg(START_SIZES)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlColdRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountListFirst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindfsListFirst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountWalk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindfsWalk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindfsWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountCreateDelete)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindfsCreateDelete)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountCreateWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindfsCreateWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountTarRm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindfsTarRm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountSqliteInserts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindfsSqliteInserts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// After the rows above: the daemon then holds what they left, as it does in
// a long-running session.
BENCHMARK(BM_MountTarSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountTarRmTar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountCreatesLongNames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountGitClone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Last: it stops the server.
BENCHMARK(BM_MountCreatesOffline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

VEMRAFS_BENCH_SIZE("read file", [] { return bench_format_bytes(big_file_size()); });
VEMRAFS_BENCH_SIZE("written file", [] { return bench_format_bytes(new_file_size()); });
VEMRAFS_BENCH_SIZE("folder", [] { return std::to_string(folder_file_count()) + " files"; });
VEMRAFS_BENCH_SIZE("tree", [] {
  TreeShape shape = tree_shape();
  return std::to_string(shape.top) + " x " + std::to_string(shape.middle) + " x " + std::to_string(shape.leaf) +
         " files";
});
VEMRAFS_BENCH_SIZE("creates", [] { return std::to_string(create_count()); });
VEMRAFS_BENCH_SIZE("small files (create + write, tar)", [] {
  return std::to_string(small_file_count()) + ", " + std::to_string(tar_file_count()) + " x 4 KiB";
});
VEMRAFS_BENCH_SIZE("sqlite inserts", [] {
  return std::to_string(sqlite_row_count()) + " in " + std::to_string(sqlite_transaction_count()) + " transactions";
});
VEMRAFS_BENCH_SIZE("creates with the server stopped", [] { return std::to_string(offline_create_count()); });
VEMRAFS_BENCH_TARGET({.label = "warm read, 1 MiB reads vs bindfs",
                      .candidate = "BM_MountWarmRead",
                      .baseline = "BM_BindfsWarmRead",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = 0.9});
VEMRAFS_BENCH_TARGET({.label = "cold read, compiled-in chunks vs curl",
                      .candidate = "BM_MountColdRead/0",
                      .baseline = "BM_CurlColdRead",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = 0.8});
VEMRAFS_BENCH_TARGET({.label = "cold read, start's 4 MiB chunks vs curl",
                      .candidate = "BM_MountColdRead/1",
                      .baseline = "BM_CurlColdRead",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = 0.8});
VEMRAFS_BENCH_TARGET({.label = "ls -l of the folder, first after mount",
                      .candidate = "BM_MountListFirst",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = 1.0});
VEMRAFS_BENCH_TARGET({.label = "ls -l of the folder vs bindfs",
                      .candidate = "BM_MountListFirst",
                      .baseline = "BM_BindfsListFirst",
                      .figure = BenchFigure::REAL_TIME,
                      .min_ratio = 1 / 1.5});
VEMRAFS_BENCH_TARGET({.label = "find over the tree, first after mount",
                      .candidate = "BM_MountWalk",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = 5.0});
VEMRAFS_BENCH_TARGET({.label = "find over the tree, first, vs bindfs",
                      .candidate = "BM_MountWalk",
                      .baseline = "BM_BindfsWalk",
                      .figure = BenchFigure::REAL_TIME,
                      .min_ratio = 1 / 1.5});
VEMRAFS_BENCH_TARGET({.label = "find over the tree, second, vs bindfs",
                      .candidate = "BM_MountWalk",
                      .baseline = "BM_BindfsWalk",
                      .figure = BenchFigure::COUNTER,
                      .counter = "second_s",
                      .better = BenchBetter::LOWER,
                      .min_ratio = 1 / 1.2});
VEMRAFS_BENCH_TARGET({.label = "write until uploaded (s)",
                      .candidate = "BM_MountWrite",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = 5.0});
VEMRAFS_BENCH_TARGET({.label = "write alone vs bindfs (s)",
                      .candidate = "BM_MountWrite",
                      .baseline = "BM_BindfsWrite",
                      .figure = BenchFigure::COUNTER,
                      .counter = "write_s",
                      .better = BenchBetter::LOWER,
                      .min_ratio = 0.8});
VEMRAFS_BENCH_TARGET({.label = "upload tail after the write (s)",
                      .candidate = "BM_MountWrite",
                      .figure = BenchFigure::COUNTER,
                      .counter = "tail_s",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "create + delete files vs bindfs",
                      .candidate = "BM_MountCreateDelete",
                      .baseline = "BM_BindfsCreateDelete",
                      .figure = BenchFigure::ITEMS_PER_SECOND,
                      .min_ratio = 0.5});
VEMRAFS_BENCH_TARGET({.label = "create + write 4 KiB + close vs bindfs",
                      .candidate = "BM_MountCreateWrite",
                      .baseline = "BM_BindfsCreateWrite",
                      .figure = BenchFigure::ITEMS_PER_SECOND,
                      .min_ratio = 0.3});
VEMRAFS_BENCH_TARGET({.label = "tar x of 4 KiB files vs bindfs",
                      .candidate = "BM_MountTarRm",
                      .baseline = "BM_BindfsTarRm",
                      .figure = BenchFigure::COUNTER,
                      .counter = "tar_s",
                      .better = BenchBetter::LOWER,
                      .min_ratio = 0.3});
VEMRAFS_BENCH_TARGET({.label = "rm -rf of them vs bindfs",
                      .candidate = "BM_MountTarRm",
                      .baseline = "BM_BindfsTarRm",
                      .figure = BenchFigure::COUNTER,
                      .counter = "rm_s",
                      .better = BenchBetter::LOWER,
                      .min_ratio = 0.3});
VEMRAFS_BENCH_TARGET({.label = "sqlite inserts vs bindfs",
                      .candidate = "BM_MountSqliteInserts",
                      .baseline = "BM_BindfsSqliteInserts",
                      .figure = BenchFigure::REAL_TIME,
                      .min_ratio = 0.3});
VEMRAFS_BENCH_TARGET({.label = "creates, server stopped: last tenth / first",
                      .candidate = "BM_MountCreatesOffline",
                      .figure = BenchFigure::COUNTER,
                      .counter = "last_over_first",
                      .better = BenchBetter::LOWER,
                      .limit = 1.2});
VEMRAFS_BENCH_TARGET({.label = "daemon peak RSS, tree walk (MiB)",
                      .candidate = "BM_MountWalk",
                      .figure = BenchFigure::COUNTER,
                      .counter = "daemon_peak_MiB",
                      .better = BenchBetter::LOWER,
                      .limit = 512});
VEMRAFS_BENCH_TARGET({.label = "daemon peak RSS, write (MiB)",
                      .candidate = "BM_MountWrite",
                      .figure = BenchFigure::COUNTER,
                      .counter = "daemon_peak_MiB",
                      .better = BenchBetter::LOWER,
                      .limit = 512});

// The cold reads' requests as the server saw them, after the table.
[[maybe_unused]] const bool cold_read_summary = [] {
  atexit([] {
    if (!bench_instance || bench_instance->cold_reads.empty()) return;
    printf("\n== Requests the server saw per cold read\n");
    for (const auto& [variant, runs] : bench_instance->cold_reads) {
      for (size_t i = 0; i < runs.size(); i++) printf("%-38s run %zu: %s\n", variant.c_str(), i + 1, summary(runs[i]).c_str());
    }
    fflush(stdout);
  });
  return true;
}();

}  // namespace

// In order: the rows that wait for the server read what the earlier rows
// left, and the offline row stops the server for good, so nothing may run
// after it (interleaved at random, every row drawn after it measured a
// daemon with no server and thousands of creates waiting).
VEMRAFS_BENCH_MAIN_IN_ORDER()

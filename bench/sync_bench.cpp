// Head and object sync through the loopback test server: a client pushes a
// history of commits over a synthetic drive, then a fresh client pulls it.
//
// The drive has VEMRAFS_BENCH_SYNC_TOP_FOLDERS top folders (default 10) of
// VEMRAFS_BENCH_SYNC_SUB_FOLDERS sub-folders (100) of
// VEMRAFS_BENCH_SYNC_FILES_PER_FOLDER files (100), every node with a uuid.
// The history has VEMRAFS_BENCH_SYNC_COMMITS commits (10,000): the first
// brings the whole drive, each later one changes one file (new content,
// rename in place, move to a sub-folder of another top folder, or a new
// file), spread over all sub-folders. It is written straight into the
// pushing client's database on top of the drive's initial commit; the push
// and the pull then run through DriveConnection as the daemon runs them.
// The database is closed and opened again between building the history and
// pushing it, so that the push's resident peak counts only the pages the
// push itself reads.
//
// Each way reports objects per second (the push sends every object of the
// history; the pull receives every commit and the objects of the newest
// root tree) and the client's peak memory during the transfer: the heap
// (anon_peak_MiB, sampled by the main loop), which the target bounds, and
// beside it the resident pages of the database's map (db_map_MiB, clean
// file pages the kernel can drop) and all that was resident (peak_MiB).
// The server runs in a process of its own, so that neither its time on the
// main thread nor its memory counts for the client. A history can be pushed
// once per server drive, so every repetition of the push builds its history
// for a drive of its own (outside the timing); the pull repeats, each time
// into a new database, from the drive pushed last.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/allocator.h"
#include "abstract/types/object.h"
#include "abstract/types/unique_id.h"
#include "bench_support.h"
#include "common/db/drive_db.h"
#include "common/db/drive_state_builder.h"
#include "common/io_context.h"
#include "test_server.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/auth/auth_internal.h"
#include "vemrafs/auth/database_auth_drives.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"

namespace {

constexpr uint64_t DEFAULT_TOP_FOLDERS = 10;
constexpr uint64_t DEFAULT_SUB_FOLDERS = 100;
constexpr uint64_t DEFAULT_FILES_PER_FOLDER = 100;
constexpr uint64_t DEFAULT_COMMITS = 10000;
// Server drives the push repetitions use in turn, "team/drive-0" on.
constexpr const char DRIVE_PATH_PREFIX[] = "team/drive-";
constexpr int MAX_PUSHES = 16;
constexpr const char USER[] = "alice@example.com";
constexpr uint32_t DRIVE_NUMBER = 1;
constexpr int64_t HISTORY_START_MS = 1'700'000'000'000;
// Commits written per database transaction while the history is built.
constexpr uint64_t COMMITS_PER_BUILD_TXN = 1000;
// A transfer that takes longer than this has failed.
constexpr auto TRANSFER_LIMIT = std::chrono::minutes(10);
// How long the main loop sleeps when it has nothing to run.
constexpr auto IDLE_POLL_SLEEP = std::chrono::microseconds(50);

uint64_t size_from_env(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  return (*end != 0 || value == 0) ? fallback : value;
}

struct Shape {
  uint64_t top_folders = size_from_env("VEMRAFS_BENCH_SYNC_TOP_FOLDERS", DEFAULT_TOP_FOLDERS);
  uint64_t sub_folders = size_from_env("VEMRAFS_BENCH_SYNC_SUB_FOLDERS", DEFAULT_SUB_FOLDERS);
  uint64_t files_per_folder = size_from_env("VEMRAFS_BENCH_SYNC_FILES_PER_FOLDER", DEFAULT_FILES_PER_FOLDER);
  uint64_t commits = size_from_env("VEMRAFS_BENCH_SYNC_COMMITS", DEFAULT_COMMITS);
  uint64_t folders() const { return top_folders * sub_folders; }
};

// --- Peak memory of this process ---

// Starts a new peak: the kernel's high-water mark of resident memory is set
// back to what is resident now. False where the kernel does not offer it
// (the peak then covers the whole run).
bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A field of /proc/self/status in bytes ("VmHWM:", "RssAnon:"); 0 when
// unknown.
uint64_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::strtoull(line.c_str() + length, nullptr, 10) * 1024;
  }
  return 0;
}

// The high-water mark of resident memory (VmHWM): the heap and the pages
// of the database map the process touched.
uint64_t peak_resident_bytes() { return status_bytes("VmHWM:"); }

// The resident pages of the database files' memory maps (the "Rss:" of
// every mapping of a data.mdb in /proc/self/smaps). Clean file pages the
// kernel may drop at any time, so they are shown beside the heap's peak
// rather than counted in it.
uint64_t database_map_resident_bytes() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_database = false;
  uint64_t bytes = 0;
  constexpr std::string_view DATABASE_FILE = "/data.mdb";
  while (std::getline(smaps, line)) {
    // A mapping's first line starts with its address range ("7f...-7f..."),
    // its fields with a name and a colon.
    size_t first_space = line.find(' ');
    bool is_mapping = first_space != std::string::npos && line.find('-') < first_space;
    if (is_mapping) {
      in_database = line.size() >= DATABASE_FILE.size() &&
                    line.compare(line.size() - DATABASE_FILE.size(), DATABASE_FILE.size(), DATABASE_FILE) == 0;
    } else if (in_database && line.compare(0, 4, "Rss:") == 0) {
      bytes += std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
    }
  }
  return bytes;
}

// The kernel keeps no peak of the anonymous part alone (the heap, without
// the database's file pages, which the kernel can drop at will), so the
// main loop samples it.
constexpr auto ANON_SAMPLE_INTERVAL = std::chrono::milliseconds(10);
uint64_t anon_peak = 0;
std::chrono::steady_clock::time_point anon_sampled{};

void sample_anon(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - anon_sampled < ANON_SAMPLE_INTERVAL) return;
  anon_sampled = now;
  anon_peak = std::max(anon_peak, status_bytes("RssAnon:"));
}

void reset_peaks() {
  // What an earlier phase freed goes back to the system first, so that a
  // peak is the phase's own and not the heap the phase before left cached.
  malloc_trim(0);
  reset_peak_resident();
  anon_peak = 0;
  sample_anon(true);
}

// --- The server, in a child process ---

pid_t server_pid = -1;

void stop_server() {
  if (server_pid <= 0) return;
  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);
  server_pid = -1;
}

void write_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(fd, at, left);
    if (written <= 0) _exit(1);
    at += written;
    left -= static_cast<size_t>(written);
  }
}

// The server's process: serves until its parent is gone or stops it.
[[noreturn]] void serve(const std::string& root, int report_fd) {
  test_server::TestServerOptions options;
  options.root = root;
  test_server::TestServer server(options);
  std::string error;
  if (!server.start(&error)) {
    fprintf(stderr, "the test server did not start: %s\n", error.c_str());
    _exit(1);
  }
  write_line(report_fd, server.origin());
  for (int k = 0; k < MAX_PUSHES; ++k) {
    write_line(report_fd, server.issue_drive_token(USER, DRIVE_PATH_PREFIX + std::to_string(k), nullptr));
  }
  close(report_fd);
  // The parent's SIGTERM ends the process; pause returns only for signals
  // that are caught.
  for (;;) pause();
}

// Forks the server. REQUIRES: no threads yet in this process, so that the
// child gets a consistent copy. *origin is the server's; (*tokens)[k] is
// the token of drive k.
void start_server(const std::string& root, std::string* origin, std::vector<std::string>* tokens) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  server_pid = fork();
  if (server_pid < 0) abort();
  if (server_pid == 0) {
    close(fds[0]);
    // The server's request log goes to a file beside its storage.
    std::filesystem::create_directories(root);
    if (!freopen((root + "/server.log").c_str(), "w", stdout) || !freopen((root + "/server.log").c_str(), "a", stderr)) {
      _exit(1);
    }
    serve(root, fds[1]);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  std::vector<std::string> lines;
  for (size_t at = 0, newline; (newline = text.find('\n', at)) != std::string::npos; at = newline + 1) {
    lines.push_back(text.substr(at, newline - at));
  }
  if (lines.size() != 1 + MAX_PUSHES) {
    fprintf(stderr, "the test server did not report its address and tokens\n");
    stop_server();
    abort();
  }
  *origin = lines[0];
  tokens->assign(lines.begin() + 1, lines.end());
}

// --- The main loop ---

// Runs the main loop until done() holds; false after TRANSFER_LIMIT.
template <typename Predicate>
bool pump_until(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + TRANSFER_LIMIT;
  while (!done()) {
    sample_anon(false);
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(IDLE_POLL_SLEEP);
  }
  return true;
}

// --- Client databases ---

struct Heads {
  ObjectIdV1 local{};
  ObjectIdV1 remote{};
};

Heads heads_of(DriveDB* db) {
  Heads heads;
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  Allocator copies;
  if (const DriveState* record = DriveDB::lookup_drive(txn, DRIVE_NUMBER, &copies)) {
    heads.local = record->local_head;
    heads.remote = record->remote_head;
  }
  DriveDB::txn_abort(&txn);
  return heads;
}

// A client database with the drive record and its token.
DriveDB* open_client(const std::string& path, const std::string& remote, const std::string& token) {
  auto* db = new DriveDB{};
  if (DriveDB::open({path.size(), path.c_str()}, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, db) !=
      GenericDB::SUCCESS) {
    fprintf(stderr, "cannot create the client database %s\n", path.c_str());
    abort();
  }
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  const std::string seed = "sync-bench-" + path;
  Allocator allocator;
  DriveStateBuilder builder(&allocator);
  builder.set_drive_number(DRIVE_NUMBER).set_remote_uri(str(remote)).set_user(str(std::string(USER)));
  if (!DriveDB::set_machine_seed(txn, {seed.size(), reinterpret_cast<const unsigned char*>(seed.data())}) ||
      !DriveDB::insert_drive(txn, builder.finish()) || !DriveDB::txn_commit(&txn)) {
    abort();
  }
  // The token store writes to global::db.
  DriveDB* saved = global::db;
  global::db = db;
  if (!Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(remote), str(token), nullptr)) abort();
  global::db = saved;
  return db;
}

// The client database at path, made by open_client, opened again.
DriveDB* reopen_client(const std::string& path) {
  auto* db = new DriveDB{};
  if (DriveDB::open({path.size(), path.c_str()}, DriveDB::OPEN_KIND_DEFAULT, db) != GenericDB::SUCCESS) {
    fprintf(stderr, "cannot open the client database %s again\n", path.c_str());
    abort();
  }
  return db;
}

void close_client(DriveDB* db, const std::string& path) {
  GenericDB::close(db);
  delete db;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A connection of db's drive, connected; ends when done() holds, then
// closes. False when done() did not come in time.
template <typename Predicate>
bool run_connection(DriveDB* db, const Hash& machine_id, Predicate done) {
  DriveConnectionOptions options;
  options.db = db;
  options.machine_id = &machine_id;
  DriveConnection* connection = DriveConnection::init(DRIVE_NUMBER, options);
  bool finished = connection->connect() && pump_until([&] { return done(connection); });
  connection->close(DriveConnection::Status::DISCONNECTING);
  pump_until([&] { return connection->status() == DriveConnection::Status::INITIAL; });
  DriveConnection::destroy(connection);
  return finished;
}

// --- The synthetic drive and its history ---

UniqueId uuid_of(uint64_t seed) {
  UniqueId id{};
  std::memcpy(id.bytes, "syncbnch", 8);
  std::memcpy(id.bytes + 8, &seed, sizeof seed);
  return id;
}

BlobId blob_of(uint64_t seed) {
  Hash hash{};
  std::memcpy(hash.bytes, &seed, sizeof seed);
  hash.bytes[31] = 0x5b;
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, 4096 + seed % 65536, hash);
}

// Builds the history into a write transaction, keeping the ids of the
// newest version of every folder so that a commit rebuilds only the
// trees on the changed file's path.
class HistoryBuilder {
 public:
  HistoryBuilder(const Shape& shape, DriveDB::Txn txn) : shape_(shape), txn_(txn) {}

  void set_txn(DriveDB::Txn txn) { txn_ = txn; }
  uint64_t objects_written() const { return written_.size(); }

  // The commit bringing the whole drive; parent is the drive's initial head.
  ObjectIdV1 first_commit(const ObjectIdV1& parent) {
    folders_.resize(shape_.folders());
    sub_ids_.resize(shape_.folders());
    top_ids_.resize(shape_.top_folders);
    for (uint64_t f = 0; f < shape_.folders(); ++f) {
      for (uint64_t i = 0; i < shape_.files_per_folder; ++i) {
        uint64_t seed = next_seed_++;
        FileEntry entry{"file-" + std::to_string(seed) + ".dat", seed, seed, {}};
        entry.id = file(entry);
        folders_[f].push_back(std::move(entry));
      }
      sub_ids_[f] = sub_folder(f);
    }
    for (uint64_t t = 0; t < shape_.top_folders; ++t) top_ids_[t] = top_folder(t);
    return commit(parent, root(), 0);
  }

  // Commit number n (n >= 1) on parent: one file changed.
  ObjectIdV1 next_commit(const ObjectIdV1& parent, uint64_t n) {
    // A prime stride visits every sub-folder before it repeats one.
    uint64_t f = (n * 7919) % shape_.folders();
    std::vector<FileEntry>& files = folders_[f];
    uint64_t changed_folders[2] = {f, f};
    size_t i = files.empty() ? 0 : (n * 31) % files.size();
    switch (files.empty() ? 3 : n % 4) {
      case 0:  // new content
        files[i].content_seed = next_seed_++;
        files[i].id = file(files[i]);
        break;
      case 1:  // renamed in place
        files[i].name = "renamed-" + std::to_string(n) + ".dat";
        files[i].id = file(files[i]);
        break;
      case 2: {  // moved to a sub-folder of another top folder
        uint64_t to = (f + shape_.folders() / 2 + 1) % shape_.folders();
        folders_[to].push_back(std::move(files[i]));
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
        changed_folders[1] = to;
        break;
      }
      case 3: {  // a new file
        uint64_t seed = next_seed_++;
        FileEntry entry{"new-" + std::to_string(seed) + ".dat", seed, seed, {}};
        entry.id = file(entry);
        files.push_back(std::move(entry));
        break;
      }
    }
    for (uint64_t changed : changed_folders) sub_ids_[changed] = sub_folder(changed);
    for (uint64_t changed : changed_folders) {
      top_ids_[changed / shape_.sub_folders] = top_folder(changed / shape_.sub_folders);
    }
    return commit(parent, root(), n);
  }

  // Objects in the newest root tree: itself, the folders and the files.
  uint64_t newest_tree_objects() const {
    uint64_t files = 0;
    for (const auto& folder : folders_) files += folder.size();
    return 1 + shape_.top_folders + shape_.folders() + files;
  }

 private:
  struct FileEntry {
    std::string name;
    uint64_t uuid_seed;
    uint64_t content_seed;
    ObjectIdV1 id;
  };

  // Folder uuid seeds lie above every file's.
  static constexpr uint64_t FOLDER_SEED_BASE = 1ull << 40;

  ObjectIdV1 store(const Object* object) {
    ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
    if (!DriveDB::insert_object(txn_, id, object)) {
      fprintf(stderr, "storing a history object failed\n");
      abort();
    }
    written_.insert(id);
    return id;
  }

  static void set_uuid(ObjectBuilder& builder, uint64_t seed) {
    UniqueId uuid = uuid_of(seed);
    ObjectBuilder::XAttrInput xattr{str(Object::XATTR_DEV_VEMRAFS_UUID), {sizeof uuid.bytes, uuid.bytes}};
    builder.set_xattrs({1, &xattr});
  }

  ObjectIdV1 file(const FileEntry& entry) {
    AllocatorFixed<512> a;
    ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
    builder.set_time_created(HISTORY_START_MS + static_cast<int64_t>(entry.uuid_seed));
    set_uuid(builder, entry.uuid_seed);
    builder.set_file_blob(blob_of(entry.content_seed));
    return store(builder.finish());
  }

  ObjectIdV1 tree(uint64_t uuid_seed, std::vector<ObjectBuilder::EntryInput>& entries) {
    Allocator a;
    ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(HISTORY_START_MS);
    set_uuid(builder, uuid_seed);
    builder.set_directory_entries({entries.size(), entries.data()});
    return store(builder.finish());
  }

  ObjectIdV1 sub_folder(uint64_t f) {
    std::vector<ObjectBuilder::EntryInput> entries;
    for (const FileEntry& entry : folders_[f]) entries.push_back({str(entry.name), entry.id});
    return tree(FOLDER_SEED_BASE + 1 + f, entries);
  }

  ObjectIdV1 top_folder(uint64_t t) {
    std::vector<std::string> names;
    names.reserve(shape_.sub_folders);
    std::vector<ObjectBuilder::EntryInput> entries;
    for (uint64_t s = 0; s < shape_.sub_folders; ++s) {
      names.push_back("folder-" + std::to_string(s));
      entries.push_back({str(names.back()), sub_ids_[t * shape_.sub_folders + s]});
    }
    return tree(FOLDER_SEED_BASE + 1 + shape_.folders() + t, entries);
  }

  ObjectIdV1 root() {
    std::vector<std::string> names;
    names.reserve(shape_.top_folders);
    std::vector<ObjectBuilder::EntryInput> entries;
    for (uint64_t t = 0; t < shape_.top_folders; ++t) {
      names.push_back("folder-" + std::to_string(t));
      entries.push_back({str(names.back()), top_ids_[t]});
    }
    return tree(FOLDER_SEED_BASE, entries);
  }

  ObjectIdV1 commit(const ObjectIdV1& parent, const ObjectIdV1& root_id, uint64_t n) {
    Allocator a;
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(HISTORY_START_MS + static_cast<int64_t>(n));
    ConstArray<char> author = str(USER);
    builder.set_commit_authors({1, &author});
    builder.set_commit_root(root_id);
    builder.set_commit_parent(parent);
    return store(builder.finish());
  }

  Shape shape_;
  DriveDB::Txn txn_;
  uint64_t next_seed_ = 0;
  std::vector<std::vector<FileEntry>> folders_;
  std::vector<ObjectIdV1> sub_ids_;
  std::vector<ObjectIdV1> top_ids_;
  std::unordered_set<ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal> written_;
};

Hash machine(uint8_t fill) {
  Hash id;
  std::memset(id.bytes, fill, sizeof id.bytes);
  return id;
}

// The server and, per push, the pushing client's database with the history
// and what the transfers should move. Made on first use.
struct SyncRun {
  Shape shape;
  std::string scratch = bench_scratch_directory();
  std::string origin;
  std::vector<std::string> tokens;
  DatabaseAuthDrives auth_drives;
  Hash pusher_machine = machine(0x11);
  Hash puller_machine = machine(0x22);
  // The drive of the latest push: its address, token and head.
  int pushes = 0;
  std::string remote;
  std::string token;
  std::string pusher_path;
  DriveDB* pusher = nullptr;
  ObjectIdV1 tip{};
  uint64_t push_objects = 0;
  uint64_t pull_objects = 0;
  bool pushed = false;
  uint64_t pulls = 0;
  // The most of a puller's database map that was resident as it closed.
  uint64_t pull_db_map_bytes = 0;

  SyncRun() {
    start_server(scratch + "/server", &origin, &tokens);
    atexit(clean_up);

    // The connections log every step; only trouble belongs beside the figures.
    spdlog::set_level(spdlog::level::warn);
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    global::machine_description = "sync benchmark";
    global::user_agent = "vemrafs-sync-bench";
    Auth::set_machine_fingerprint(machine(0xA5));
    Auth::clear_token_cache();
    Auth::reset_state();
    Auth::module().drives = &auth_drives;
  }

  // A pushing client for the next server drive, with the history built in
  // its database, which is then closed and opened again: what building
  // touched is neither resident nor on the heap when the push starts. False
  // when every server drive has had its push.
  bool prepare_push() {
    if (pushes == MAX_PUSHES) return false;
    int k = pushes++;
    remote = origin + "/" + DRIVE_PATH_PREFIX + std::to_string(k);
    token = tokens[static_cast<size_t>(k)];
    pusher_path = scratch + "/pusher-" + std::to_string(k);
    pushed = false;
    pusher = open_client(pusher_path, remote, token);
    global::db = pusher;
    // The first connection brings the drive's initial commit, on which the
    // history is built.
    if (!run_connection(pusher, pusher_machine, [&](DriveConnection* connection) {
          return connection->status() == DriveConnection::Status::IDLE && !ObjectIdV1::equal(heads_of(pusher).local, {});
        })) {
      fprintf(stderr, "the first connection did not reach the server's head\n");
      abort();
    }
    build_history();
    GenericDB::close(pusher);
    delete pusher;
    pusher = reopen_client(pusher_path);
    global::db = pusher;
    return true;
  }

  void build_history() {
    auto started = std::chrono::steady_clock::now();
    ObjectIdV1 initial = heads_of(pusher).local;
    DriveDB::Txn txn = DriveDB::txn_begin(pusher, DriveDB::Txn::READWRITE);
    uint64_t newest_tree_objects = 0;
    {
      HistoryBuilder history(shape, txn);
      tip = history.first_commit(initial);
      for (uint64_t n = 1; n < shape.commits; ++n) {
        tip = history.next_commit(tip, n);
        if (n % COMMITS_PER_BUILD_TXN == 0) {
          if (!DriveDB::txn_commit(&txn)) abort();
          txn = DriveDB::txn_begin(pusher, DriveDB::Txn::READWRITE);
          history.set_txn(txn);
        }
      }
      push_objects = history.objects_written();
      newest_tree_objects = history.newest_tree_objects();
    }
    // Every commit of the server's history, the initial one too, then the
    // newest root's objects.
    pull_objects = shape.commits + 1 + newest_tree_objects;
    Allocator copies;
    const DriveState* record = DriveDB::lookup_drive(txn, DRIVE_NUMBER, &copies);
    Allocator allocator;
    DriveStateBuilder builder(&allocator);
    builder.set_local_head(tip).copy_rest_from(record);
    if (!DriveDB::insert_drive(txn, builder.finish()) || !DriveDB::txn_commit(&txn)) abort();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    fprintf(stderr, "history of %llu commits, %llu objects, built in %.1f s\n",
            static_cast<unsigned long long>(shape.commits), static_cast<unsigned long long>(push_objects),
            took.count());
  }

  // Pushes the prepared history: true once the server's head is the tip.
  bool push() {
    pushed = run_connection(pusher, pusher_machine, [&](DriveConnection* connection) {
      return connection->status() == DriveConnection::Status::IDLE && ObjectIdV1::equal(heads_of(pusher).remote, tip);
    });
    return pushed;
  }

  // The pusher is done; its pages must not count for what runs next.
  void finish_push() {
    if (pusher == nullptr) return;
    global::db = nullptr;
    close_client(pusher, pusher_path);
    pusher = nullptr;
  }

  // Pulls the server's head into a new client; true once its local head is
  // the tip. The database is removed afterwards.
  bool pull(benchmark::State* state) {
    state->PauseTiming();
    std::string path = scratch + "/puller-" + std::to_string(pulls++);
    DriveDB* puller = open_client(path, remote, token);
    state->ResumeTiming();
    bool done = run_connection(puller, puller_machine, [&](DriveConnection* connection) {
      return connection->status() == DriveConnection::Status::IDLE && ObjectIdV1::equal(heads_of(puller).local, tip);
    });
    state->PauseTiming();
    pull_db_map_bytes = std::max(pull_db_map_bytes, database_map_resident_bytes());
    close_client(puller, path);
    state->ResumeTiming();
    return done;
  }

  static SyncRun& get() {
    static SyncRun* run = new SyncRun();
    return *run;
  }

  static void clean_up() {
    stop_server();
    std::error_code ignored;
    std::filesystem::remove_all(bench_scratch_directory(), ignored);
  }
};

void report_peaks(benchmark::State& state, uint64_t db_map_bytes) {
  sample_anon(true);
  state.counters["peak_MiB"] = static_cast<double>(peak_resident_bytes()) / (1 << 20);
  state.counters["anon_peak_MiB"] = static_cast<double>(anon_peak) / (1 << 20);
  state.counters["db_map_MiB"] = static_cast<double>(db_map_bytes) / (1 << 20);
}

void BM_SyncPush(benchmark::State& state) {
  SyncRun& run = SyncRun::get();
  for (auto _ : state) {
    state.PauseTiming();
    if (!run.prepare_push()) {
      state.SkipWithError("every server drive has had its push; ask for fewer repetitions");
      break;
    }
    reset_peaks();
    state.ResumeTiming();
    bool pushed = run.push();
    state.PauseTiming();
    // The pusher's database is still open: its map is measured.
    report_peaks(state, database_map_resident_bytes());
    run.finish_push();
    state.ResumeTiming();
    if (!pushed) state.SkipWithError("the push did not reach the server");
  }
  state.SetItemsProcessed(static_cast<int64_t>(run.push_objects * state.iterations()));
  state.counters["objects"] = static_cast<double>(run.push_objects);
  state.counters["commits"] = static_cast<double>(run.shape.commits);
}
BENCHMARK(BM_SyncPush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SyncPull(benchmark::State& state) {
  SyncRun& run = SyncRun::get();
  if (!run.pushed) {
    bool pushed = run.prepare_push() && run.push();
    run.finish_push();
    if (!pushed) {
      state.SkipWithError("the push did not reach the server");
      return;
    }
  }
  reset_peaks();
  for (auto _ : state) {
    if (!run.pull(&state)) state.SkipWithError("the pull did not reach the server's head");
  }
  state.SetItemsProcessed(static_cast<int64_t>(run.pull_objects * state.iterations()));
  state.counters["objects"] = static_cast<double>(run.pull_objects);
  report_peaks(state, run.pull_db_map_bytes);
}
BENCHMARK(BM_SyncPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

constexpr double OBJECTS_PER_SECOND_TARGET = 50000;
constexpr double PEAK_MIB_TARGET = 256;

VEMRAFS_BENCH_SIZE("drive", [] {
  Shape shape;
  return std::to_string(shape.top_folders) + " x " + std::to_string(shape.sub_folders) + " folders x " +
         std::to_string(shape.files_per_folder) + " files";
});
VEMRAFS_BENCH_SIZE("commits", [] { return std::to_string(Shape().commits); });
VEMRAFS_BENCH_TARGET({.label = "Sync push, objects per second",
                      .candidate = "BM_SyncPush",
                      .figure = BenchFigure::ITEMS_PER_SECOND,
                      .limit = OBJECTS_PER_SECOND_TARGET});
VEMRAFS_BENCH_TARGET({.label = "Sync push, client peak heap",
                      .candidate = "BM_SyncPush",
                      .figure = BenchFigure::COUNTER,
                      .counter = "anon_peak_MiB",
                      .better = BenchBetter::LOWER,
                      .limit = PEAK_MIB_TARGET});
// For the record, beside the heap: the database pages the push read (it
// reads every object of the history) and all that was resident.
VEMRAFS_BENCH_TARGET({.label = "Sync push, database map resident",
                      .candidate = "BM_SyncPush",
                      .figure = BenchFigure::COUNTER,
                      .counter = "db_map_MiB",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "Sync push, client peak resident",
                      .candidate = "BM_SyncPush",
                      .figure = BenchFigure::COUNTER,
                      .counter = "peak_MiB",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "Sync pull, objects per second",
                      .candidate = "BM_SyncPull",
                      .figure = BenchFigure::ITEMS_PER_SECOND,
                      .limit = OBJECTS_PER_SECOND_TARGET});
VEMRAFS_BENCH_TARGET({.label = "Sync pull, client peak heap",
                      .candidate = "BM_SyncPull",
                      .figure = BenchFigure::COUNTER,
                      .counter = "anon_peak_MiB",
                      .better = BenchBetter::LOWER,
                      .limit = PEAK_MIB_TARGET});
VEMRAFS_BENCH_TARGET({.label = "Sync pull, database map resident",
                      .candidate = "BM_SyncPull",
                      .figure = BenchFigure::COUNTER,
                      .counter = "db_map_MiB",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "Sync pull, client peak resident",
                      .candidate = "BM_SyncPull",
                      .figure = BenchFigure::COUNTER,
                      .counter = "peak_MiB",
                      .better = BenchBetter::LOWER});

}  // namespace

// The pull reads the history the push puts on the server (there is no
// same-run baseline to balance by interleaving).
VEMRAFS_BENCH_MAIN_IN_ORDER()

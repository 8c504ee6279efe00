// A power loss between two syncs of the daemon's database, over a drive:
// the disk images it can leave of the database and the cache files, and
// what each of them must still be.
//
// The workload works on a drive checked out from the loopback test server
// as a mount would: creates, writes, fsyncs, renames and unlinks through
// the file-system operations (their drafts and cache files made by the
// cache store, their syncs deferred to the database sync as in the
// daemon), and drive commits as the connection's commit timer makes them.
// The database commits with MDB_NOSYNC and syncs through the daemon's
// flusher with restore points: periodically (between operations, and now
// and then while a new file is open after its first write) and for each
// fsync. The data file's images are the model's of power_loss_model.h; of
// the cache files a power loss keeps at least what was synced, which is
// what the images hold: each data and meta file as its last fsync or
// msync before the database sync found it.
//
// For each image, after a restart of the system: the database opens, every
// record of every table passes its validator, the drive's tree derives
// (local head and local patch) to exactly the files and folders the
// workload had made when it synced, each file's draft names as many bytes
// as it wrote and those bytes are in its cache file (its meta file showing
// them written), and a drive connection started on the image brings that
// tree to the server. For a few of the images the daemon program is
// started on them as a user's restart would: it commits what was synced
// and uploads the drafts' bytes, so that the server holds every synced file
// with the bytes the workload wrote.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abstract/model/commit.h"
#include "abstract/model/derive.h"
#include "abstract/model/estimate_direntry_size.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "abstract/types/token.h"
#include "common/db/db_flusher.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/power_loss_model.h"
#include "common/db/restore_point.h"
#include "common/db/token_key.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/os/deferred_fsync.h"
#include "common/os/machine.h"
#include "common/os/sync_failures.h"
#include "e2e/drive_connection_fixture.h"
#include "e2e/test_server_harness.h"
#include "support/fake_fuse_requests.h"
#include "vemrafs/mount/fuse_ops_dir.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/fuse_ops_rename.h"
#include "vemrafs/mount/fuse_ops_write.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/node_handle.h"

namespace drive_test {
// A namespace of its own: the sources of a unity batch share one scope.
namespace power_loss_drive {
namespace {

using power_loss::Bytes;
using Status = DriveConnection::Status;

// What the workload made: the folders and each file's bytes, by path.
struct Files {
  std::set<std::string> folders;
  std::map<std::string, std::string> contents;
  bool operator==(const Files&) const = default;
};

std::string describe(const Files& files) {
  std::string text;
  for (const std::string& folder : files.folders) text += folder + "/ ";
  for (const auto& [path, bytes] : files.contents) text += path + " (" + std::to_string(bytes.size()) + ") ";
  return text;
}

// ---- The cache files as their last sync left them -----------------------------

std::mutex fsynced_mutex;
std::map<std::string, std::string> fsynced;

std::string contents_of_fd(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string bytes;
  const int copy = ::open(proc.c_str(), O_RDONLY);
  if (copy < 0) return bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(copy, buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
  ::close(copy);
  return bytes;
}

// Syncs as the system's call does and notes what each synced file held:
// an fsync brings the whole file to the disk, an msync the mapped range
// (a meta file's mapping covers the whole file).
int noting_sync(SyncFailures::Kind kind, int fd, void* address, uint64_t length) {
  const bool fsync = kind == SyncFailures::Kind::FSYNC;
  const int rc = fsync ? ::fsync(fd) : ::msync(address, length, MS_SYNC);
  if (rc != 0) return errno;
  char target[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string bytes = fsync ? contents_of_fd(fd) : std::string(static_cast<const char*>(address), length);
    std::lock_guard<std::mutex> lock(fsynced_mutex);
    fsynced[std::string(target, size_t(n))] = std::move(bytes);
  }
  return 0;
}

// ---- Checks of a database -------------------------------------------------------

// A value's bytes in 8-byte aligned memory: records are read in place.
std::vector<uint64_t> aligned_copy(const MDB_val& value) {
  std::vector<uint64_t> words((value.mv_size + 7) / 8 + 1);
  std::memcpy(words.data(), value.mv_data, value.mv_size);
  return words;
}

ConstArray<unsigned char> bytes_of(const std::vector<uint64_t>& words, size_t size) {
  return {size, reinterpret_cast<const unsigned char*>(words.data())};
}

// Why a row fails its table's validator; empty when it passes.
using RowCheck = std::string (*)(const MDB_val& key, const MDB_val& value);

std::string fixed_sizes(const MDB_val& key, const MDB_val& value, size_t key_size, size_t value_size) {
  if (key.mv_size != key_size) return "key of " + std::to_string(key.mv_size) + " bytes";
  if (value.mv_size != value_size) return "value of " + std::to_string(value.mv_size) + " bytes";
  return "";
}

std::string check_global(const MDB_val& key, const MDB_val& value) {
  static const std::map<std::string, size_t> sizes = {{"next_ino", 8},       {"db_version", 12},
                                                      {"machine_id", 32},    {"max_cache_size", 8},
                                                      {"cache_clear_ratio", 8}, {"cache_clean_interval", 8}};
  const std::string name(static_cast<const char*>(key.mv_data), key.mv_size);
  auto it = sizes.find(name);
  if (it != sizes.end() && value.mv_size != it->second) return name + " of " + std::to_string(value.mv_size) + " bytes";
  return "";
}

// Where a record names the key it is stored under.
constexpr size_t kNoKeyInRecord = SIZE_MAX;
constexpr size_t kDriveNumberAt = 12;  // DriveState
constexpr size_t kInoAt = 8;           // INode

// A record of T: its key of key_size bytes (0: any), its value passing T's
// validator and as long as it says, and the key the same bytes as the
// record's own at key_at.
template <typename T>
std::string check_record(const MDB_val& key, const MDB_val& value, size_t key_size, size_t key_at = kNoKeyInRecord) {
  if (key_size != 0 && key.mv_size != key_size) return "key of " + std::to_string(key.mv_size) + " bytes";
  auto words = aligned_copy(value);
  const auto* record = reinterpret_cast<const T*>(words.data());
  if (!T::is_valid(record, bytes_of(words, value.mv_size))) return "a record that fails its validator";
  if (T::size_of(record) != value.mv_size) return "a record of another size than it says";
  if (key_at != kNoKeyInRecord &&
      std::memcmp(key.mv_data, reinterpret_cast<const char*>(words.data()) + key_at, key_size) != 0) {
    return "a record under another key than its own";
  }
  return "";
}

std::string check_blob(const MDB_val& key, const MDB_val& value) {
  if (key.mv_size != sizeof(BlobId)) return "key of " + std::to_string(key.mv_size) + " bytes";
  BlobId id;
  std::memcpy(&id, key.mv_data, sizeof id);
  if (BlobId::is_draft(id)) return check_record<BlobDraft>(key, value, sizeof(BlobId));
  if (value.mv_size != 64) return "a committed blob of " + std::to_string(value.mv_size) + " bytes";
  return check_record<BlobCommitted>(key, value, sizeof(BlobId));
}

std::string check_token(const MDB_val& key, const MDB_val& value) {
  auto key_words = aligned_copy(key);
  if (key.mv_size < TokenKey::HEADER_SIZE ||
      TokenKey::size_of(reinterpret_cast<const TokenKey*>(key_words.data())) != key.mv_size) {
    return "token key of another size";
  }
  return check_record<Token>(key, value, 0);
}

// The first row of any table that fails its validator, as
// "<table>: <why>"; empty when every one passes.
std::string check_tables(DriveDB* db) {
  struct Table {
    const char* name;
    MDB_dbi dbi;
    RowCheck check;
  };
  const Table tables[] = {
      {"global", db->dbi_global, check_global},
      {"drives", db->dbi_drives,
       [](const MDB_val& k, const MDB_val& v) { return check_record<DriveState>(k, v, 4, kDriveNumberAt); }},
      {"objects", db->dbi_objects,
       [](const MDB_val& k, const MDB_val& v) { return check_record<Object>(k, v, sizeof(ObjectIdV1)); }},
      {"objrefs", db->dbi_objrefs, [](const MDB_val& k, const MDB_val& v) { return fixed_sizes(k, v, 32, 32); }},
      {"blobs", db->dbi_blobs, check_blob},
      {"blobrefs", db->dbi_blobrefs, [](const MDB_val& k, const MDB_val& v) { return fixed_sizes(k, v, 40, 32); }},
      {"inodes", db->dbi_inodes, [](const MDB_val& k, const MDB_val& v) { return check_record<INode>(k, v, 8, kInoAt); }},
      {"inorefs", db->dbi_inorefs, [](const MDB_val& k, const MDB_val& v) { return fixed_sizes(k, v, 32, 8); }},
      {"tokens", db->dbi_tokens, check_token},
      {"pins", db->dbi_pins, [](const MDB_val& k, const MDB_val& v) { return fixed_sizes(k, v, 8, 4); }},
      {"attrrefs", db->dbi_attrrefs, [](const MDB_val& k, const MDB_val& v) { return fixed_sizes(k, v, 34, 32); }},
  };
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  std::string fault;
  for (const Table& table : tables) {
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn.txn, table.dbi, &cursor) != 0) {
      fault = std::string(table.name) + ": no cursor";
      break;
    }
    MDB_val key, value;
    int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
    for (; rc == 0 && fault.empty(); rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      std::string why = table.check(key, value);
      if (!why.empty()) fault = std::string(table.name) + ": " + why;
    }
    if (fault.empty() && rc != MDB_NOTFOUND) fault = std::string(table.name) + ": " + mdb_strerror(rc);
    mdb_cursor_close(cursor);
    if (!fault.empty()) break;
  }
  DriveDB::txn_abort(&txn);
  return fault;
}

// The drive's tree as the model derives it (local head and local patch):
// every folder, and every file with its blob. False when a step fails.
bool derive_tree(const IModelDelegate& delegate, uint64_t dir_ino, const std::string& prefix,
                 std::set<std::string>* folders, std::map<std::string, BlobId>* files) {
  Allocator listing;
  EveryEntryCostsNothing estimate;
  DeriveEntryList entries;
  if (derive_entries(delegate, dir_ino, 0, 1, &listing, &estimate, &entries, true) != ModelResult::SUCCESS) {
    return false;
  }
  for (const auto& entry : entries) {
    const std::string path = prefix + std::string(to_string_view(entry.first.name));
    DeriveAttributes attributes{};
    if (derive_attributes(delegate, entry.second.ino, &attributes, Attr::TYPE) != ModelResult::SUCCESS) return false;
    if (attributes.type == Object::TYPE_TREE_NODE) {
      folders->insert(path);
      if (!derive_tree(delegate, entry.second.ino, path + "/", folders, files)) return false;
    } else {
      (*files)[path] = attributes.file_blob_id;
    }
  }
  return true;
}

// The tree under a root tree object of the server's drive: every folder,
// and every file with its blob.
bool server_tree(test_server::TestServer& server, const ObjectIdV1& tree_id, const std::string& prefix,
                 std::set<std::string>* folders, std::map<std::string, BlobId>* files) {
  auto tree = server.drives().object(kDrivePath, tree_id);
  if (!tree || Object::type_of(tree->get()) != Object::TYPE_TREE_NODE) return false;
  for (const auto& entry : static_cast<const ObjectTree*>(tree->get())->entries.get()) {
    const std::string path = prefix + std::string(to_string_view(entry.first.get()));
    auto child = server.drives().object(kDrivePath, entry.second);
    if (!child) return false;
    if (Object::type_of(child->get()) == Object::TYPE_TREE_NODE) {
      folders->insert(path);
      if (!server_tree(server, entry.second, path + "/", folders, files)) return false;
    } else {
      (*files)[path] = ObjectFile::blob_of(child->get());
    }
  }
  return true;
}

// What the server's head of the drive holds: its folders, and each file's
// bytes as the store has its blob ("<draft>" for a file whose blob is not
// finished, "<missing>" for a blob the store lacks).
Files server_files(test_server::TestServer& server) {
  Files held;
  std::map<std::string, BlobId> blobs;
  auto head = server.drives().object(kDrivePath, server.drives().head(kDrivePath));
  if (!head || Object::type_of(head->get()) != Object::TYPE_COMMIT ||
      !server_tree(server, static_cast<const ObjectCommit*>(head->get())->root, "", &held.folders, &blobs)) {
    return held;
  }
  for (const auto& [path, blob] : blobs) {
    std::string& bytes = held.contents[path];
    if (BlobId::is_draft(blob)) {
      bytes = "<draft>";
      continue;
    }
    Allocator names;
    const ConstArray<char> name = BlobId::to_string(&names, blob);
    test_server::StoredObject stored;
    if (!server.store().open(kDrivePath, test_server::ObjectKind::BLOB, std::string(name.data, name.size), &stored)) {
      bytes = "<missing>";
      continue;
    }
    bytes.resize(stored.size());
    if (stored.read_at(0, bytes.data(), bytes.size()) != int64_t(bytes.size())) bytes = "<unreadable>";
  }
  return held;
}

// The daemon program on a database folder, as "start --inproc" (it stays a
// child of this process), stopped by its process id when it goes, however
// the test ends.
class DaemonProcess {
 public:
  // Long enough for a loaded machine; the daemon stops in well under a
  // second.
  static constexpr int kStopLimitMs = 10000;

  explicit DaemonProcess(const std::string& db_dir) : out_(db_dir + "/daemon.out"), log_(db_dir + "/vemrafs.log") {
    pid_ = test_server_e2e::spawn_process({VEMRAFS_BIN, "-d", db_dir, "start", "--inproc", "--use-libfuse"}, out_,
                                          out_ + ".err");
  }
  ~DaemonProcess() {
    if (pid_ > 0) {
      EXPECT_TRUE(test_server_e2e::stop_process(pid_, kStopLimitMs)) << "the daemon ignored SIGTERM";
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return pid_ > 0 || exited_; }
  bool running() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exited_ = true;
    }
    return pid_ > 0;
  }
  // The end of what it printed and logged, for a failure's message.
  std::string output() const {
    auto tail = [](const std::string& path) {
      const Bytes bytes = power_loss::file_bytes(path);
      const size_t from = bytes.size() > 4000 ? bytes.size() - 4000 : 0;
      return std::string(bytes.begin() + long(from), bytes.end());
    };
    return tail(out_) + tail(out_ + ".err") + "\n--- log:\n" + tail(log_);
  }

 private:
  std::string out_, log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The daemon freezes a draft seconds after its last change and commits
// seconds after the first: its uploads, some 7 s here, may take many times
// that on a loaded machine.
constexpr std::chrono::seconds kDaemonUploadLimit{90};
constexpr std::chrono::milliseconds kDaemonPoll{20};

// How the database and the cache files reach the disk.
enum class Syncs {
  DAEMON,                  // as the daemon: deferred cache-file syncs, restore points
  WITHOUT_CACHE_SYNC,      // the database sync without the deferred cache-file syncs
  WITHOUT_RESTORE_POINTS,  // commits with MDB_NOSYNC and no restore points
};

const char* syncs_name(Syncs syncs) {
  switch (syncs) {
    case Syncs::DAEMON: return "Daemon";
    case Syncs::WITHOUT_CACHE_SYNC: return "WithoutCacheSyncs";
    case Syncs::WITHOUT_RESTORE_POINTS: return "WithoutRestorePoints";
  }
  return "?";
}
void PrintTo(Syncs syncs, std::ostream* out) { *out << syncs_name(syncs); }

// About 60 images in a few seconds.
constexpr int kRounds = 8;
constexpr int kRandomMixes = 3;

class DrivePowerLossTest : public DriveConnectionTest {
 protected:
  void SetUp() override {
    DriveConnectionTest::SetUp();
    if (HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> lock(fsynced_mutex);
      fsynced.clear();
    }
    SyncFailures::set_sync_call_for_testing(noting_sync);
    RestorePoint::set_boot_id_for_testing(power_loss::KEEPER_BOOT);

    // The daemon program started on an image reads the token with this
    // machine's key, and finds the drafts' cache files under the machine id
    // the database holds.
    Auth::set_machine_fingerprint(get_machine_fingerprint());
    Auth::clear_token_cache();
    {
      DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
      ASSERT_TRUE(DriveDB::set_machine_id(txn, global::machine_id));
      ASSERT_TRUE(DriveDB::txn_commit(&txn));
    }
    // The drive, checked out from the server as a daemon's first
    // connection does; the server's store as it is then comes back before
    // each image's connection.
    add_drive(remote);
    store_token(remote);
    make_connection();
    ASSERT_TRUE(connection->connect());
    ASSERT_TRUE(pump_until([&] { return connection->status() == Status::IDLE && has_root(); }));
    connection->close(Status::DISCONNECTING);
    ASSERT_TRUE(wait_status(Status::INITIAL));
    DriveConnection::destroy(connection);
    connection = nullptr;
    ASSERT_NO_FATAL_FAILURE(restart_server([&] {
      std::filesystem::copy(scratch.file("root"), scratch.file("pristine"), std::filesystem::copy_options::recursive);
    }));

    // The mount over it.
    std::string meta = scratch.file("cache-meta"), data = scratch.file("cache-data");
    std::filesystem::create_directories(meta);
    std::filesystem::create_directories(data);
    ASSERT_TRUE(FileIO::init(OSPath{meta.size(), meta.data()}, OSPath{data.size(), data.data()}, global::machine_id));
    ASSERT_TRUE(handle_init_all());
    mount = std::make_unique<MountContext>(kDrive);
    mount->root_ino = root_ino();
    mount->fsid = 0xABCDEF;
  }

  // Starts the daemon's flusher (its thread syncs when something waits
  // for it; the test makes the periodic syncs).
  void start_syncs(Syncs syncs) {
    DbFlusher::Options options;
    options.period_ms = 3600 * 1000;
    if (syncs != Syncs::WITHOUT_CACHE_SYNC) options.before_sync = DeferredFsync::sync_all_before_records;
    options.after_sync = DeferredFsync::records_synced;
    options.has_deferred = [] { return DeferredFsync::pending() != 0; };
    if (syncs != Syncs::WITHOUT_RESTORE_POINTS) {
      keeper = std::make_unique<RestorePoint::Keeper>(db.env, db.data_path);
      options.restore_points = keeper.get();
    }
    flusher = std::make_unique<DbFlusher>(DbFlusher::lmdb_store(db.env), options);
    flusher->start();
    DbFlusher::set_active(flusher.get());
    DeferredFsync::set_enabled(true);
    if (keeper) {
      ASSERT_TRUE(keeper->start());
    }
    mdb_env_set_flags(db.env, MDB_NOSYNC, 1);
  }

  void TearDown() override {
    if (mount) {
      OpenNodesLock lock(mount->open_nodes_mutex);
      handle_close_all(mount.get(), lock);
    }
    mount.reset();
    DbFlusher::set_active(nullptr);
    if (flusher) flusher->stop();
    DeferredFsync::set_enabled(false);
    DeferredFsync::sync_all();
    if (db.env != nullptr) mdb_env_set_flags(db.env, MDB_NOSYNC, 0);
    if (keeper) keeper->stop(true);
    flusher.reset();
    keeper.reset();
    FileIO::shutdown();
    SyncFailures::set_sync_call_for_testing(nullptr);
    RestorePoint::set_boot_id_for_testing("");
    DriveConnectionTest::TearDown();
  }

  // The server with its store as it was before the workload.
  void start_pristine_server() {
    restart_server([&] {
      std::filesystem::remove_all(scratch.file("root"));
      std::filesystem::copy(scratch.file("pristine"), scratch.file("root"), std::filesystem::copy_options::recursive);
    });
  }

  uint64_t root_ino() {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    Allocator copies;
    const DriveState* state = DriveDB::lookup_drive(txn, kDrive, &copies);
    const uint64_t ino = state != nullptr ? state->root_ino : 0;
    DriveDB::txn_abort(&txn);
    return ino;
  }
  bool has_root() { return root_ino() != 0; }

  // ---- The workload, through the file-system operations ----------------------

  FakeFuseRequest request() { return FakeFuseRequest(mount.get()); }
  // Runs what the operations left for the main loop.
  void settle() {
    while (io_context_poll_one() != 0) {
    }
  }
  std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  uint64_t folder_ino(const std::string& folder) { return folder.empty() ? mount->root_ino : folder_inos.at(folder); }

  void mkdir(const std::string& name) {
    FakeFuseRequest r = request();
    fuse_op_mkdir(r.req(), mount->root_ino, name.c_str(), S_IFDIR | 0755);
    ASSERT_EQ(r.answer, FakeFuseRequest::ENTRY) << name << ": " << r.error;
    folder_inos[name] = r.entry.ino;
    files.folders.insert(name);
  }
  // What comes between a write and the close of its handle.
  enum class Meanwhile {
    NOTHING,
    FSYNC,          // an fsync of the handle
    PERIODIC_SYNC,  // the flusher's periodic sync, with the handle open
  };
  // Writes bytes at offset 0 through a handle opened by create (a new
  // file) or open, and closes it. The database's page versions are noted
  // after each step.
  void write_file(const std::string& path, const std::string& bytes, bool create,
                  Meanwhile meanwhile = Meanwhile::NOTHING) {
    FakeFuseRequest opened = request();
    struct fuse_file_info fi {};
    uint64_t ino = 0;
    if (create) {
      fi.flags = O_CREAT | O_WRONLY;
      fuse_op_create(opened.req(), folder_ino(folder_of(path)), name_of(path).c_str(), S_IFREG | 0644, &fi);
      ASSERT_EQ(opened.answer, FakeFuseRequest::CREATE) << path << ": " << opened.error;
      ino = opened.entry.ino;
      inos[path] = ino;
    } else {
      ino = inos.at(path);
      fi.flags = O_WRONLY;
      fuse_op_open(opened.req(), ino, &fi);
      ASSERT_EQ(opened.answer, FakeFuseRequest::OPEN) << path << ": " << opened.error;
    }
    fi.fh = opened.fh;
    settle();
    disk.committed(data_path());
    if (!bytes.empty()) {
      FakeFuseRequest written = request();
      fuse_op_write(written.req(), ino, bytes.data(), bytes.size(), 0, &fi);
      ASSERT_EQ(written.answer, FakeFuseRequest::WRITE) << path << ": " << written.error;
      ASSERT_EQ(written.size, bytes.size());
      disk.committed(data_path());
    }
    std::string& content = files.contents[path];
    if (content.size() < bytes.size()) content.resize(bytes.size());
    content.replace(0, bytes.size(), bytes);
    if (meanwhile == Meanwhile::PERIODIC_SYNC) {
      // The first write into an empty file stored its size: the sync
      // brings that record to the disk, and the bytes it names.
      ASSERT_TRUE(create) << "an open file's bytes are only kept as its size was stored";
      ASSERT_NO_FATAL_FAILURE(sync());
    }
    if (meanwhile == Meanwhile::FSYNC) {
      FakeFuseRequest synced = request();
      fuse_op_fsync(synced.req(), ino, 0, &fi);
      ASSERT_TRUE(pump_until([&] { return synced.answers > 0; }));
      ASSERT_EQ(synced.answer, FakeFuseRequest::ERROR);
      ASSERT_EQ(synced.error, 0) << path << ": the fsync failed";
      // What it acknowledged is on the disk from now on.
      note_sync();
    }
    FakeFuseRequest flushed = request();
    fuse_op_flush(flushed.req(), ino, &fi);
    disk.committed(data_path());
    FakeFuseRequest released = request();
    fuse_op_release(released.req(), ino, &fi);
    ASSERT_EQ(released.error, 0) << path;
    settle();
  }
  void rename(const std::string& from, const std::string& to) {
    FakeFuseRequest r = request();
    fuse_op_rename(r.req(), folder_ino(folder_of(from)), name_of(from).c_str(), folder_ino(folder_of(to)),
                   name_of(to).c_str());
    ASSERT_EQ(r.error, 0) << from << " -> " << to;
    settle();
    files.contents[to] = files.contents.at(from);
    files.contents.erase(from);
    inos[to] = inos.at(from);
    inos.erase(from);
  }
  void unlink(const std::string& path) {
    FakeFuseRequest r = request();
    fuse_op_unlink(r.req(), folder_ino(folder_of(path)), name_of(path).c_str());
    ASSERT_EQ(r.error, 0) << path;
    settle();
    files.contents.erase(path);
    inos.erase(path);
  }
  // The local patch becomes a commit, as the connection's commit timer
  // makes it.
  void commit() {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    Allocator copies;
    const DriveState* state = DriveDB::lookup_drive(txn, kDrive, &copies);
    ASSERT_NE(state, nullptr);
    if (state->local_patch.get() == nullptr) {
      DriveDB::txn_abort(&txn);
      return;
    }
    ConstArray<char> authors[] = {str("alice@example.com")};
    {
      DriveDBDelegate delegate(txn);
      ASSERT_EQ(local_head_commit(delegate, kDrive, {1, authors}, global::machine_id, ++commit_clock_ms, 3),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::write_deferred_stamps(txn));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  std::string random_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char('a' + generator() % 26);
    return bytes;
  }
  // Mostly small files, now and then one of several cache pages.
  size_t random_size() {
    return std::uniform_int_distribution<int>(0, 7)(generator) == 0
               ? std::uniform_int_distribution<size_t>(20000, 120000)(generator)
               : std::uniform_int_distribution<size_t>(1, 6000)(generator);
  }
  std::string any_file() {
    auto it = files.contents.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, files.contents.size() - 1)(generator));
    return it->first;
  }
  std::string new_path() {
    static const char* const folders[] = {"", "docs", "pics"};
    const std::string folder = folders[std::uniform_int_distribution<int>(0, 2)(generator)];
    const std::string name = "f" + std::to_string(next_name++);
    return folder.empty() ? name : folder + "/" + name;
  }

  // One operation of the workload, picked at random.
  void operate() {
    const int what = std::uniform_int_distribution<int>(0, 11)(generator);
    if (files.contents.size() < 3 || what < 3) return write_file(new_path(), random_bytes(random_size()), true);
    if (what < 4) return write_file(new_path(), random_bytes(random_size()), true, Meanwhile::PERIODIC_SYNC);
    if (what < 6) return write_file(any_file(), random_bytes(random_size()), false);
    if (what < 7) return write_file(any_file(), random_bytes(random_size()), false, Meanwhile::FSYNC);
    if (what < 9) return rename(any_file(), new_path());
    if (what < 10) return unlink(any_file());
    commit();
  }

  // ---- The disk ---------------------------------------------------------------

  std::string data_path() const { return temp.sub("data.mdb"); }
  // What a sync that just ended brought to the disk.
  void note_sync() {
    disk.synced(data_path());
    synced_files = files;
    std::lock_guard<std::mutex> lock(fsynced_mutex);
    synced_cache = fsynced;
  }
  // The periodic sync of the daemon's flusher.
  void sync() {
    ASSERT_TRUE(flusher->sync_if_changed());
    ASSERT_EQ(flusher->synced(), flusher->last_committed());
    note_sync();
  }

  // Runs the workload from a small tree on; at the end of each round of
  // operations, check(image, side, where) for every image of the model.
  template <typename Check>
  void run_power_losses(int rounds, int random_mixes, Check check) {
    ASSERT_NO_FATAL_FAILURE(mkdir("docs"));
    ASSERT_NO_FATAL_FAILURE(mkdir("pics"));
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(write_file(new_path(), random_bytes(random_size()), true));
    ASSERT_NO_FATAL_FAILURE(sync());
    for (int round = 0; round < rounds; ++round) {
      const int operations = 2 + round % 4;
      for (int i = 0; i < operations; ++i) {
        ASSERT_NO_FATAL_FAILURE(operate());
        disk.committed(data_path());
      }
      for (const power_loss::Image& image :
           power_loss::standard_images(disk, flusher->last_committed(), random_mixes, &generator)) {
        if (!check(image, disk.side(), "round " + std::to_string(round) + ", " + image.what)) return;
      }
      ASSERT_NO_FATAL_FAILURE(sync());
    }
  }

  // ---- Each image -------------------------------------------------------------

  // Opens the image in dir after a restart of the system and checks it
  // against what was synced: the first fault found, empty when it is
  // whole. The database is left open in *opened when it opens.
  std::string check_database(const std::string& dir, DriveDB* opened) {
    RestorePoint::set_boot_id_for_testing(power_loss::NEXT_BOOT);
    const GenericDB::OpenResult result = DriveDB::open(db_test::view(dir), db_test::OPEN_FLAGS, opened);
    RestorePoint::set_boot_id_for_testing(power_loss::KEEPER_BOOT);
    if (result != GenericDB::SUCCESS) return std::string("refused: ") + GenericDB::open_result_to_string(result);
    std::string fault = check_tables(opened);
    if (!fault.empty()) return "a record fails its validator: " + fault;

    // The tree derives to what was synced, and every draft's bytes are on
    // the disk.
    DriveDB::Txn txn = DriveDB::txn_begin(opened, DriveDB::Txn::READONLY);
    Files derived;
    std::map<std::string, BlobId> blobs;
    {
      DriveDBDelegate delegate(txn);
      Allocator copies;
      const DriveState* state = DriveDB::lookup_drive(txn, kDrive, &copies);
      if (state == nullptr) fault = "no drive record";
      if (fault.empty() && !derive_tree(delegate, state->root_ino, "", &derived.folders, &blobs)) {
        fault = "the tree does not derive";
      }
    }
    for (const auto& [path, blob] : blobs) {
      std::string& bytes = derived.contents[path];
      if (!fault.empty() || !BlobId::is_draft(blob)) continue;
      Allocator copies;
      const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &copies);
      if (draft == nullptr) {
        fault = path + ": no draft record";
        continue;
      }
      const std::string held = synced_bytes(FileIO::get_data_filename(&copies, blob));
      if (draft->file_size > held.size()) {
        fault = path + ": the draft names " + std::to_string(draft->file_size) + " bytes, the disk holds " +
                std::to_string(held.size());
      }
      if (fault.empty()) fault = check_meta(path, synced_bytes(FileIO::get_meta_filename(&copies, blob)), *draft);
      bytes = held.substr(0, std::min<uint64_t>(draft->file_size, held.size()));
    }
    DriveDB::txn_abort(&txn);
    if (fault.empty() && !(derived == synced_files)) {
      fault = "derived " + describe(derived) + "\nsynced " + describe(synced_files);
    }
    return fault;
  }

  // What the disk holds of a cache file.
  std::string synced_bytes(OSPath cache_file) const {
    auto on_disk = synced_cache.find(std::string(cache_file.data, cache_file.size));
    return on_disk == synced_cache.end() ? std::string() : on_disk->second;
  }
  // The draft's meta file as the disk holds it shows its size and every
  // page of it written (a new file's draft has no parent to show through).
  static std::string check_meta(const std::string& path, const std::string& held, const BlobDraft& draft) {
    if (held.size() < CACHE_META_HEADER_SIZE || !CacheFileMeta::has_signature(held.data())) {
      return path + ": no meta file on the disk";
    }
    std::vector<uint64_t> words(held.size() / 8 + 1);
    std::memcpy(words.data(), held.data(), held.size());
    const auto* meta = reinterpret_cast<const CacheFileMeta*>(words.data());
    if (meta->size != draft.file_size || held.size() < compute_meta_file_size(meta->size)) {
      return path + ": the meta file on the disk says " + std::to_string(meta->size) + " bytes, the draft " +
             std::to_string(draft.file_size);
    }
    if (!BlobId::equal(meta->parent_blob_id, BLOB_NONE)) return "";
    for (uint64_t page = 0; page < cache_page_count(meta->size); ++page) {
      if (CacheFileMeta::page_is_empty(meta->lookup_page_state(page))) {
        return path + ": page " + std::to_string(page) + " is not written in the meta file on the disk";
      }
    }
    return "";
  }

  // A drive connection started on the opened image, against the server's
  // store as it was before the workload, brings what was synced to it.
  void check_connection(DriveDB* opened) {
    ASSERT_NO_FATAL_FAILURE(start_pristine_server());
    // The image's commits are not the live database's: no flusher of it
    // answers for them.
    DbFlusher::set_active(nullptr);
    struct Reactivate {
      DbFlusher* flusher;
      ~Reactivate() { DbFlusher::set_active(flusher); }
    } reactivate{flusher.get()};
    DriveConnectionOptions options;
    options.timers = &timers;
    options.db = opened;
    options.machine_id = &global::machine_id;
    DriveConnection* started = DriveConnection::init(kDrive, options);
    struct Destroy {
      DriveConnection* connection;
      ~Destroy() {
        connection->close(Status::DISCONNECTING);
        pump_until([&] { return connection->status() == Status::INITIAL; });
        DriveConnection::destroy(connection);
      }
    } destroy{started};
    ASSERT_TRUE(started->connect());
    auto settled = [&] {
      if (started->status() != Status::IDLE) return false;
      DriveDB::Txn read = DriveDB::txn_begin(opened, DriveDB::Txn::READONLY);
      Allocator copies;
      const DriveState* state = DriveDB::lookup_drive(read, kDrive, &copies);
      const bool done = state != nullptr && state->local_patch.get() == nullptr &&
                        ObjectIdV1::equal(state->local_head, server->drives().head(kDrivePath)) &&
                        ObjectIdV1::equal(state->remote_head, state->local_head);
      DriveDB::txn_abort(&read);
      return done;
    };
    ASSERT_TRUE(pump_until([&] { return started->status() == Status::IDLE; })) << "never online";
    // The local changes are committed by the timer the first change arms.
    EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
    ManualTimers::Timer* timer = ManualTimers::of(DriveConnectionImpl::from(started)->commit_timer);
    if (timer != nullptr && timer->pending()) timers.fire(timer);
    ASSERT_TRUE(pump_until(settled)) << "never settled on the server's head";

    Files on_server;
    std::map<std::string, BlobId> server_files;
    auto head = server->drives().object(kDrivePath, server->drives().head(kDrivePath));
    ASSERT_TRUE(head);
    ASSERT_TRUE(server_tree(*server, static_cast<const ObjectCommit*>(head->get())->root, "", &on_server.folders,
                            &server_files));
    std::set<std::string> synced_names, server_names;
    for (const auto& [path, bytes] : synced_files.contents) synced_names.insert(path);
    for (const auto& [path, blob] : server_files) server_names.insert(path);
    EXPECT_EQ(on_server.folders, synced_files.folders);
    EXPECT_EQ(server_names, synced_names);
  }

  // The cache files as the disk holds them, where the daemon on the
  // database in dir looks for them: the meta and the data files both below
  // the database's folder.
  void place_cache_files(const std::string& dir) {
    const std::string roots[] = {scratch.file("cache-meta") + "/", scratch.file("cache-data") + "/"};
    for (const auto& [path, bytes] : synced_cache) {
      for (const std::string& root : roots) {
        if (path.compare(0, root.size(), root) != 0) continue;
        const std::string placed = dir + "/" + path.substr(root.size());
        std::filesystem::create_directories(std::filesystem::path(placed).parent_path());
        power_loss::put_file_bytes(placed, Bytes(bytes.begin(), bytes.end()));
        ASSERT_EQ(power_loss::file_bytes(placed).size(), bytes.size()) << placed;
      }
    }
  }

  // The daemon program started on the image after a restart of the
  // system, against the server's store as it was before the workload,
  // brings what was synced to the server: every folder, and every file
  // with a finished blob of exactly the bytes the workload wrote.
  void check_daemon(const power_loss::Image& image, const Bytes& side) {
    power_loss::ScratchFolder dir;
    power_loss::place_image(dir.path(), image.data, side);
    ASSERT_NO_FATAL_FAILURE(place_cache_files(dir.path()));
    ASSERT_NO_FATAL_FAILURE(start_pristine_server());
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.started()) << "cannot start " << VEMRAFS_BIN;
    Files on_server;
    bool uploaded = false;
    const auto deadline = std::chrono::steady_clock::now() + kDaemonUploadLimit;
    while (!uploaded && daemon.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kDaemonPoll);
      on_server = server_files(*server);
      uploaded = on_server == synced_files;
    }
    EXPECT_TRUE(daemon.running()) << "the daemon ended:\n" << daemon.output();
    EXPECT_TRUE(uploaded && on_server == synced_files)
        << "on the server " << describe(on_server) << "\nsynced " << describe(synced_files) << "\n"
        << daemon.output();
    for (const auto& [path, bytes] : synced_files.contents) {
      auto held = on_server.contents.find(path);
      if (held != on_server.contents.end() && held->second != bytes) {
        ADD_FAILURE() << path << ": the server holds " << held->second.size() << " bytes (" << held->second.substr(0, 20)
                      << "...), the workload wrote " << bytes.size();
      }
    }
  }

  // Every check of an image, in this process, after `restart`.
  bool check_image(const power_loss::Image& image, const Bytes& side, const std::string& where,
                   power_loss::Restart restart) {
    SCOPED_TRACE(where + ", " + power_loss::restart_name(restart));
    power_loss::ScratchFolder dir;
    power_loss::place_image(dir.path(), image.data, side, restart);
    DriveDB opened{};
    const std::string fault = check_database(dir.path(), &opened);
    EXPECT_EQ(fault, "");
    if (fault.empty()) check_connection(&opened);
    GenericDB::close(&opened);
    return !HasFailure();
  }

  // The database checks of an image in a child, since LMDB may crash on a
  // broken one: the fault found, "crashed", or empty when it is whole.
  std::string image_fault(const power_loss::Image& image, const Bytes& side) {
    power_loss::ScratchFolder dir;
    power_loss::place_image(dir.path(), image.data, side);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      DriveDB opened{};
      // Within the pipe's buffer: the parent reads once the child ended.
      const std::string fault = check_database(dir.path(), &opened).substr(0, 4096);
      const ssize_t written = ::write(pipe_fds[1], fault.data(), fault.size());
      _exit(written == ssize_t(fault.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // A child of a process with threads could hang on a lock one of them
    // held: it is ended after the wait limit rather than hang the test.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ::close(pipe_fds[0]);
        return "the check hung";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string fault;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) fault.append(buffer, size_t(n));
    ::close(pipe_fds[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "crashed";
    return fault;
  }

  std::unique_ptr<MountContext> mount;
  std::unique_ptr<RestorePoint::Keeper> keeper;
  std::unique_ptr<DbFlusher> flusher;
  FakeFuseRequests fake_requests;
  std::mt19937 generator{1};
  std::map<std::string, uint64_t> folder_inos;
  std::map<std::string, uint64_t> inos;
  Files files;
  int next_name = 0;
  int64_t commit_clock_ms = 1700000000000;
  power_loss::DiskModel disk;
  // What the last sync brought to the disk.
  Files synced_files;
  std::map<std::string, std::string> synced_cache;
};

// Every image a power loss can leave opens whole at what was synced last
// (the periodic syncs and each fsync through the mount), and a connection
// started on it brings that to the server. The restart that follows the
// power loss keeps the data file's device number or gives it another one
// (with or without birth times), in turn.
TEST_F(DrivePowerLossTest, EveryImageOpensWholeAtWhatWasSyncedAndReachesTheServer) {
  ASSERT_NO_FATAL_FAILURE(start_syncs(Syncs::DAEMON));
  int images = 0;
  run_power_losses(kRounds, kRandomMixes, [&](const power_loss::Image& image, const Bytes& side, const std::string& where) {
    const power_loss::Restart restart = power_loss::ALL_RESTARTS[images % std::size(power_loss::ALL_RESTARTS)];
    ++images;
    return check_image(image, side, where, restart);
  });
  EXPECT_GT(images, 0);
}

// The daemon program started on an image (a few of them: each start takes
// seconds) commits what was synced and uploads every draft's bytes.
TEST_F(DrivePowerLossTest, TheDaemonStartedOnAnImageUploadsWhatWasSynced) {
  ASSERT_NO_FATAL_FAILURE(start_syncs(Syncs::DAEMON));
  const std::set<std::string> chosen = {"round 3, every page", "round 6, the newest meta page without its pages",
                                        "round 7, a random mix"};
  size_t started = 0;
  run_power_losses(kRounds, 1, [&](const power_loss::Image& image, const Bytes& side, const std::string& where) {
    if (chosen.count(where) == 0) return true;
    SCOPED_TRACE(where);
    ++started;
    check_daemon(image, side);
    return !HasFailure();
  });
  EXPECT_EQ(started, chosen.size());
}

// An image damaged where a power loss never writes (the root page of the
// state synced last), found when a power loss left newer pages, is refused
// with a message that names the file, and kept exactly as it was for
// inspection, however often it is opened.
TEST_F(DrivePowerLossTest, ADamagedImageIsRefusedWithAMessageAndKeptAsItIs) {
  ASSERT_NO_FATAL_FAILURE(start_syncs(Syncs::DAEMON));
  bool checked = false;
  run_power_losses(kRounds, 0, [&](const power_loss::Image& image, const Bytes& side, const std::string&) {
    // A file whose newest state is the one synced last opens as it is
    // (nothing was lost): the damage is for LMDB to find then.
    if (flusher->last_committed() == flusher->synced()) return true;
    Bytes damaged = image.data;
    EXPECT_TRUE(power_loss::damage_recorded_state(data_path() + RestorePoint::FILE_SUFFIX, &damaged));
    power_loss::ScratchFolder dir;
    power_loss::place_image(dir.path(), damaged, side);
    const std::string file = dir.sub("data.mdb");
    const Bytes before = power_loss::file_bytes(file);
    db_test::LogCapture log(spdlog::default_logger());
    RestorePoint::set_boot_id_for_testing(power_loss::NEXT_BOOT);
    for (int attempt = 0; attempt < 2; ++attempt) {
      DriveDB opened{};
      EXPECT_EQ(DriveDB::open(db_test::view(dir.path()), db_test::OPEN_FLAGS, &opened), GenericDB::ERR_DB_OPEN);
      GenericDB::close(&opened);
    }
    RestorePoint::set_boot_id_for_testing(power_loss::KEEPER_BOOT);
    EXPECT_TRUE(power_loss::file_bytes(file) == before) << "the damaged file was written to";
    EXPECT_NE(log.text().find("database file " + file + " could not be opened"), std::string::npos) << log.text();
    checked = true;
    return false;
  });
  EXPECT_TRUE(checked);
}

// The model finds the faults the daemon's syncs keep away: without the
// restore points some image opens at a state whose pages never reached
// the disk (or does not open), and without the cache-file syncs before the
// database's some draft names bytes that are not on the disk.
class DrivePowerLossFaultTest : public DrivePowerLossTest, public ::testing::WithParamInterface<Syncs> {};

TEST_P(DrivePowerLossFaultTest, SomeImageIsBroken) {
  ASSERT_NO_FATAL_FAILURE(start_syncs(GetParam()));
  int images = 0;
  std::string fault;
  run_power_losses(kRounds, kRandomMixes, [&](const power_loss::Image& image, const Bytes& side, const std::string&) {
    ++images;
    fault = image_fault(image, side);
    return fault.empty();  // the fault is shown
  });
  ASSERT_NE(fault, "") << images << " images, all whole";
  if (GetParam() == Syncs::WITHOUT_CACHE_SYNC) {
    EXPECT_NE(fault.find("the draft names"), std::string::npos) << fault;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, DrivePowerLossFaultTest,
                         ::testing::Values(Syncs::WITHOUT_RESTORE_POINTS, Syncs::WITHOUT_CACHE_SYNC),
                         [](const ::testing::TestParamInfo<Syncs>& info) { return syncs_name(info.param); });

}  // namespace
}  // namespace power_loss_drive
}  // namespace drive_test

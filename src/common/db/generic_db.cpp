#include "common/db/generic_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/build_info.h"
#include "common/db/restore_point.h"
#include "common/os/file.h"

namespace {

constexpr const char* DATA_FILE_NAME = "data.mdb";
constexpr const char* LOCK_FILE_NAME = "lock.mdb";
constexpr const char* LOCK_FILE_SUFFIX = "-lock";

// A heap copy of the concatenated parts, followed by a zero byte; owned by
// whoever keeps it and freed with free_path.
OSPath heap_path(ConstArray<char> a, ConstArray<char> b = {}, ConstArray<char> c = {}) {
  uint64_t size = a.size + b.size + c.size;
  char* bytes = static_cast<char*>(std::malloc(size + 1));
  char* cursor = bytes;
  for (ConstArray<char> part : {a, b, c}) {
    if (part.size) std::memcpy(cursor, part.data, part.size);
    cursor += part.size;
  }
  *cursor = 0;
  return {size, bytes};
}

void free_path(OSPath path) { std::free(const_cast<char*>(path.data)); }

enum class PathKind { MISSING, FILE, DIRECTORY, OTHER };

// The kind of the path itself. A symbolic link is never followed and counts
// as neither file nor directory, so a database is never opened through one.
// OSFile::stat cannot serve here: it reports links as files.
PathKind path_kind(OSPath path) {
  OSPath terminated = heap_path(path);
  struct stat attributes;
  int rc = lstat(terminated.data, &attributes);
  free_path(terminated);
  if (rc != 0) return PathKind::MISSING;
  if (S_ISREG(attributes.st_mode)) return PathKind::FILE;
  if (S_ISDIR(attributes.st_mode)) return PathKind::DIRECTORY;
  return PathKind::OTHER;
}

// Whether the existing data file at path has no bytes at all. A file that
// cannot be examined counts as not empty: LMDB's own open reports it.
bool data_file_is_empty(OSPath path) {
  OSFile::Attr attributes;
  if (!OSFile::stat(path, &attributes) || attributes.size != 0) return false;
  spdlog::critical("database file {} is empty: it is not a database", std::string_view(path.data, path.size));
  return true;
}

// Whether the data file reaches to the end of the last page its newest meta
// page names. LMDB reads pages through its memory map and never checks them
// against the file's size, so a file cut short (a full disk, a copy that
// stopped half way) would end the process with SIGBUS on the first read
// past its end. The file only ever grows, and a writer grows it before a
// meta page names the new pages, so its size is taken after the meta page.
bool data_file_holds_every_page(MDB_env* env, OSPath path) {
  std::string_view name(path.data, path.size);
  MDB_envinfo info;
  MDB_stat stat;
  int rc = mdb_env_info(env, &info);
  if (rc == 0) rc = mdb_env_stat(env, &stat);
  if (rc != 0) {
    spdlog::critical("database file {} could not be examined: {}", name, mdb_strerror(rc));
    return false;
  }
  mdb_filehandle_t fd;
  struct stat attributes;
  if (mdb_env_get_fd(env, &fd) != 0 || fstat(fd, &attributes) != 0) {
    spdlog::critical("database file {} could not be examined: {}", name, std::strerror(errno));
    return false;
  }
  const uint64_t needed = (uint64_t(info.me_last_pgno) + 1) * stat.ms_psize;
  if (uint64_t(attributes.st_size) < needed) {
    spdlog::critical("database file {} is damaged: it holds {} bytes, but its pages end at byte {}", name,
                     uint64_t(attributes.st_size), needed);
    return false;
  }
  return true;
}

// Jitter between retries so that several waiting processes do not retry in
// step. Not security relevant.
int random_sleep_ms(int min_ms, int max_ms) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(min_ms, max_ms)(generator);
}

// The top-level read-write transactions the thread holds (LMDB binds a
// write transaction to the thread that began it): one, or one per
// environment where a thread writes to two.
thread_local std::vector<MDB_txn*> held_writers;

// Begins an LMDB transaction, waiting while the reader table is full: every
// slot may be held by live readers that will end soon, or by processes that
// died without releasing theirs, which the stale-reader check frees.
int begin_with_reader_wait(MDB_env* env, MDB_txn* parent, unsigned int flags, bool check_stale_readers,
                           MDB_txn** out) {
  const GenericDB::ReaderWait wait = GenericDB::reader_wait;
  const auto first_attempt = std::chrono::steady_clock::now();
  int rc = mdb_txn_begin(env, parent, flags, out);
  while (rc == MDB_READERS_FULL) {
    if (check_stale_readers) {
      int dead = 0;
      mdb_reader_check(env, &dead);
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(random_sleep_ms(wait.min_sleep_ms, wait.max_sleep_ms)));
    auto waited = std::chrono::steady_clock::now() - first_attempt;
    if (waited > std::chrono::milliseconds(wait.give_up_after_ms)) break;
    rc = mdb_txn_begin(env, parent, flags, out);
  }
  return rc;
}

}  // namespace

GenericDB::OpenResult GenericDB::open(OSPath path, uint8_t flags, GenericDB* db) {
  const bool create = flags & OPEN_CREATE;
  const bool single_file = flags & OPEN_SINGLE_FILE;

  *db = GenericDB{};
  if (single_file) {
    db->data_path = heap_path(path);
    db->lock_path = heap_path(path, str(LOCK_FILE_SUFFIX));
  } else {
    db->data_path = heap_path(path, str("/"), str(DATA_FILE_NAME));
    db->lock_path = heap_path(path, str("/"), str(LOCK_FILE_NAME));
  }

  auto fail = [db](OpenResult result) {
    close(db);
    return result;
  };

  // In directory form the directory (the data file's parent) is checked
  // before the data file inside it.
  if (!single_file) {
    PathKind kind = path_kind(OSPath::parent(db->data_path));
    if (kind == PathKind::FILE || kind == PathKind::OTHER) return fail(ERR_NOT_A_DIRECTORY);
    if (kind == PathKind::MISSING) {
      if (!create) return fail(ERR_DOESNT_EXIST);
      OSPath directory = heap_path(OSPath::parent(db->data_path));
      bool made = OSFile::create_directory(directory);
      free_path(directory);
      if (!made) return fail(ERR_CREATE_DIRECTORY);
    }
  }

  PathKind data_kind = path_kind(db->data_path);
  if (data_kind != PathKind::MISSING) {
    if (create) return fail(ERR_ALREADY_EXISTS);
    if (data_kind != PathKind::FILE) return fail(ERR_NOT_A_FILE);
    // LMDB takes an empty data file for a new environment and writes one
    // over it: only a missing file may become a new database.
    if (data_file_is_empty(db->data_path)) return fail(ERR_DB_OPEN);
  } else if (!create) {
    return fail(ERR_DOESNT_EXIST);
  }

  // A daemon that died with its changes not all on the disk left a
  // restore point: it decides, before LMDB reads a meta page, which state
  // the file opens at (restore_point.h).
  if (!create) {
    RestorePoint::Check check = RestorePoint::check_before_open(db->data_path);
    if (check == RestorePoint::Check::REFUSED || check == RestorePoint::Check::FAILED) {
      spdlog::critical("database file {} could not be opened", std::string_view(db->data_path.data, db->data_path.size));
      return fail(ERR_DB_OPEN);
    }
  }

  int rc = mdb_env_create(&db->env);
  if (rc != 0) {
    db->env = nullptr;
    spdlog::critical("mdb_env_create() failed with: {}", mdb_strerror(rc));
    return fail(ERR_INTERNAL);
  }
  if ((rc = mdb_env_set_maxdbs(db->env, MAX_TABLES)) != 0) {
    spdlog::critical("mdb_env_set_maxdbs() failed with: {}", mdb_strerror(rc));
    return fail(ERR_INTERNAL);
  }
  if ((rc = mdb_env_set_maxreaders(db->env, MAX_READERS)) != 0) {
    spdlog::critical("mdb_env_set_maxreaders() failed with: {}", mdb_strerror(rc));
    return fail(ERR_INTERNAL);
  }
  if ((rc = mdb_env_set_mapsize(db->env, MAP_SIZE)) != 0) {
    spdlog::critical("mdb_env_set_mapsize() failed with: {}", mdb_strerror(rc));
    return fail(ERR_INTERNAL);
  }

  // LMDB takes the directory (directory form) or the data file itself.
  unsigned int env_flags = MDB_NOTLS | (single_file ? MDB_NOSUBDIR : 0);
  OSPath env_path = single_file ? db->data_path : heap_path(OSPath::parent(db->data_path));
  rc = mdb_env_open(db->env, env_path.data, env_flags, OSFile::CREATE_FILE_PERMISSIONS);
  if (!single_file) free_path(env_path);
  if (rc != 0) {
    spdlog::critical("mdb_env_open() failed with: {}", mdb_strerror(rc));
    spdlog::critical("database file {} could not be opened", std::string_view(db->data_path.data, db->data_path.size));
    return fail(create ? ERR_DB_CREATE : ERR_DB_OPEN);
  }
  if (!create && !data_file_holds_every_page(db->env, db->data_path)) return fail(ERR_DB_OPEN);
  return SUCCESS;
}

bool GenericDB::open_table(MDB_txn* txn, const char* name, MDB_dbi* dbi, unsigned int lmdb_flags,
                           MDB_cmp_func* cmp, MDB_cmp_func* dupcmp) {
  int rc = mdb_dbi_open(txn, name, lmdb_flags, dbi);
  if (rc != 0) {
    spdlog::critical("mdb_dbi_open({}) failed with: {}. DB out of date?", name, mdb_strerror(rc));
    return false;
  }
  if (cmp && (rc = mdb_set_compare(txn, *dbi, cmp)) != 0) {
    spdlog::critical("mdb_set_compare() failed with: {}", mdb_strerror(rc));
    return false;
  }
  if (dupcmp && (rc = mdb_set_dupsort(txn, *dbi, dupcmp)) != 0) {
    spdlog::critical("mdb_set_dupsort() failed with: {}", mdb_strerror(rc));
    return false;
  }
  return true;
}

bool GenericDB::open_table(GenericDB* db, const char* name, MDB_dbi* dbi, unsigned int lmdb_flags,
                           MDB_cmp_func* cmp, MDB_cmp_func* dupcmp) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(db->env, nullptr, 0, &txn);
  if (rc != 0) {
    spdlog::critical("mdb_txn_begin() failed with: {}", mdb_strerror(rc));
    return false;
  }
  if (!open_table(txn, name, dbi, lmdb_flags, cmp, dupcmp)) {
    mdb_txn_abort(txn);
    return false;
  }
  if ((rc = mdb_txn_commit(txn)) != 0) {
    spdlog::critical("mdb_txn_commit() failed with: {}", mdb_strerror(rc));
    return false;
  }
  return true;
}

void GenericDB::close(GenericDB* db) {
  if (!db) return;
  if (db->env && environment_closing) environment_closing(db->env);
  if (db->env) mdb_env_close(db->env);
  free_path(db->data_path);
  free_path(db->lock_path);
  *db = GenericDB{};
}

bool GenericDB::create_snapshot(GenericDB* db, OSPath file) {
  OSFile snapshot;
  if (!OSFile::create(&snapshot, file)) {
    spdlog::critical("failed to create snapshot file");
    return false;
  }
  int rc = mdb_env_copyfd2(db->env, snapshot.fd, MDB_CP_COMPACT);
  OSFile::close(&snapshot);
  if (rc != 0) {
    spdlog::critical("failed with LMDB error: {}", mdb_strerror(rc));
    OSFile::unlink(file);
    return false;
  }
  return true;
}

const char* GenericDB::open_result_to_string(OpenResult result) {
  switch (result) {
    case SUCCESS: return "SUCCESS";
    case ERR_DOESNT_EXIST: return "ERR_DOESNT_EXIST";
    case ERR_ALREADY_EXISTS: return "ERR_ALREADY_EXISTS";
    case ERR_CREATE_DIRECTORY: return "ERR_CREATE_DIRECTORY";
    case ERR_NOT_A_DIRECTORY: return "ERR_NOT_A_DIRECTORY";
    case ERR_NOT_A_FILE: return "ERR_NOT_A_FILE";
    case ERR_INTERNAL: return "ERR_INTERNAL";
    case ERR_DB_OPEN: return "ERR_DB_OPEN";
    case ERR_DB_CREATE: return "ERR_DB_CREATE";
    case ERR_INVALID_DATA: return "ERR_INVALID_DATA";
    case ERR_VERSION_TOO_OLD: return "ERR_VERSION_TOO_OLD";
    case ERR_VERSION_TOO_NEW: return "ERR_VERSION_TOO_NEW";
    case ERR_MIGRATE_NECESSARY: return "ERR_MIGRATE_NECESSARY";
    case ERR_MIGRATE_FAILED: return "ERR_MIGRATE_FAILED";
  }
  return "ERR_UNKNOWN";
}

MDB_txn* GenericDB::begin_top_level(MDB_env* env, MDB_txn* parent, bool read_only) {
  MDB_txn* txn = nullptr;
  int rc = begin_with_reader_wait(env, parent, read_only ? MDB_RDONLY : 0, true, &txn);
  if (rc == 0 && !read_only && parent == nullptr) held_writers.push_back(txn);
  if (rc == 0) return txn;
  spdlog::critical("mdb_txn_begin() failed with: {}", mdb_strerror(rc));
  // Inside the addon the host turns the exception into a script error; a
  // daemon or command line without its database cannot go on.
  if (global::get_target_flags() & global::TARGET_FLAG_ADDON) {
    throw std::runtime_error("mdb_txn_begin() failed");
  }
  std::exit(1);
}

bool GenericDB::thread_holds_writer() { return !held_writers.empty(); }

void GenericDB::txn_ending(MDB_txn* txn) {
  auto held = std::find(held_writers.begin(), held_writers.end(), txn);
  if (held != held_writers.end()) held_writers.erase(held);
}

MDB_txn* GenericDB::begin_nested(MDB_env* env, MDB_txn* parent) {
  MDB_txn* txn = nullptr;
  int rc = begin_with_reader_wait(env, parent, 0, false, &txn);
  if (rc == 0) return txn;
  spdlog::critical("mdb_txn_begin() failed with: {}", mdb_strerror(rc));
  std::exit(1);
}

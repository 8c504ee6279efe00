// Helpers of the database tests: a temporary directory, a capture of a
// logger's lines, a shell command's output, and a migration registry of
// dummy steps that record the order they ran in.
#pragma once

#include <lmdb.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/db/drive_db.h"
#include "common/db/migration.h"
#include "common/logging.h"

namespace db_test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  // Under `parent` when given, else the system's temporary directory.
  explicit TempDir(const std::string& parent = "") {
    std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
    std::string pattern = (base / "vemrafs-db-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline OSPath view(const std::string& text) { return {text.size(), text.data()}; }

// Everything the named logger writes while the capture lives.
class LogCapture {
 public:
  explicit LogCapture(std::shared_ptr<spdlog::logger> logger)
      : logger_(std::move(logger)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return stream_.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Standard output of a shell command and its exit status.
struct CommandResult {
  int status;
  std::string output;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = pclose(pipe);
  return result;
}

// Dummy migration steps: each records its from-version and writes a marker
// row "step-vX.Y.Z" into "global", so that a rolled-back chain can be told
// from one that never ran. The step starting at fail_from fails.
struct StepRecorder {
  static inline std::vector<std::string> ran;
  static inline Version fail_from{-1, -1, -1};

  static void reset() {
    ran.clear();
    fail_from = {-1, -1, -1};
  }

  static std::string name(Version v) {
    return "v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  }

  template <int MAJOR, int MINOR, int PATCH>
  static bool step(DriveDB* db, DriveDB::Txn txn, std::shared_ptr<spdlog::logger>& logger) {
    Version from{MAJOR, MINOR, PATCH};
    ran.push_back(name(from));
    std::string key = "step-" + name(from);
    MDB_val k{key.size(), key.data()};
    MDB_val v{1, const_cast<char*>("x")};
    DriveDB::note_write();
    if (mdb_put(txn.txn, db->dbi_global, &k, &v, 0) != 0) return false;
    if (Version::equal(from, fail_from)) {
      logger->critical("dummy step {} fails", name(from));
      return false;
    }
    return true;
  }
};

// The shape of the program's chain, v0.4.0 to v0.4.8, with dummy steps.
inline void define_dummy_chain(MigrationRegistry* registry) {
  registry->define("v0.4.0", "v0.4.1", "blob security", StepRecorder::step<0, 4, 0>);
  registry->define("v0.4.1", "v0.4.2", "attribute refs", StepRecorder::step<0, 4, 1>);
  registry->define("v0.4.2", "v0.4.3", "add mount_path to 'drives' table", StepRecorder::step<0, 4, 2>);
  registry->define("v0.4.3", "v0.4.4", "drive state update", StepRecorder::step<0, 4, 3>);
  registry->define("v0.4.4", "v0.4.5", "Add recycle bin to drives", StepRecorder::step<0, 4, 4>);
  registry->define("v0.4.5", "v0.4.6", "Attempt to fix blobs table", StepRecorder::step<0, 4, 5>);
  registry->define("v0.4.6", "v0.4.7", "Fix header and blob ref counts", StepRecorder::step<0, 4, 6>);
  registry->define("v0.4.7", "v0.4.8", "objects V2 aware", StepRecorder::step<0, 4, 7>);
}

inline const MigrationRegistry& dummy_registry() {
  static MigrationRegistry registry = [] {
    MigrationRegistry r;
    define_dummy_chain(&r);
    return r;
  }();
  return registry;
}

// Writes or, with a null value, deletes one "global" row in its own
// transaction, bypassing the typed accessors.
inline bool put_global_raw(DriveDB* db, const std::string& key, const void* value, size_t size) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{size, const_cast<void*>(value)};
  DriveDB::note_write();
  int rc = value ? mdb_put(txn.txn, db->dbi_global, &k, &v, 0) : mdb_del(txn.txn, db->dbi_global, &k, nullptr);
  if (rc != 0) {
    DriveDB::txn_abort(&txn);
    return false;
  }
  return DriveDB::txn_commit(&txn);
}

inline bool set_version(DriveDB* db, int32_t major, int32_t minor, int32_t patch) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  if (!DriveDB::set_db_version(txn, major, minor, patch)) {
    DriveDB::txn_abort(&txn);
    return false;
  }
  return DriveDB::txn_commit(&txn);
}

constexpr uint8_t CREATE_FLAGS = DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE;
constexpr uint8_t OPEN_FLAGS = DriveDB::OPEN_KIND_DEFAULT;

}  // namespace db_test

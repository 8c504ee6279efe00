#include "common/os/sync_failures.h"

#include <sys/mman.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "common/os/file_identity.h"

namespace SyncFailures {
namespace {

int system_sync(Kind kind, int fd, void* address, uint64_t length) {
  int rc = kind == Kind::FSYNC ? ::fsync(fd) : ::msync(address, length, MS_SYNC);
  return rc == 0 ? 0 : errno;
}

std::atomic<SyncCall> sync_call{system_sync};
// Read without the mutex on every sync: the common case has no failure.
std::atomic<bool> any_failure{false};
std::mutex failures_mutex;
std::set<FileIdentity>& failed() {
  static auto* files = new std::set<FileIdentity>();
  return *files;
}
std::string& newest_failure() {
  static auto* text = new std::string();
  return *text;
}

bool is_recorded(int fd) {
  if (!any_failure.load()) return false;
  FileIdentity identity;
  // A file that cannot be examined cannot be told apart from a failed one.
  if (!file_identity(fd, &identity)) return true;
  std::lock_guard<std::mutex> guard(failures_mutex);
  return failed().count(identity) != 0;
}

}  // namespace

int sync(Kind kind, int fd, void* address, uint64_t length, const char* what) {
  if (is_recorded(fd)) {
    spdlog::error("sync of a {} refused: an earlier sync of it failed, its bytes may not be on the disk", what);
    return EIO;
  }
  const int error = sync_call.load()(kind, fd, address, length);
  // Syncing a pipe or a socket fails with EINVAL: nothing was lost there.
  if (error == 0 || error == EINVAL || error == EROFS) return error;
  spdlog::error("sync of a {} failed: {}; its bytes may not be on the disk, and no later sync of it passes",
                what, std::strerror(error));
  FileIdentity identity;
  if (!file_identity(fd, &identity)) return error;
  std::lock_guard<std::mutex> guard(failures_mutex);
  failed().insert(identity);
  newest_failure() = std::string(what) + ": " + std::strerror(error);
  any_failure.store(true);
  return error;
}

bool failed_before(int fd) { return is_recorded(fd); }

uint64_t failed_files() {
  std::lock_guard<std::mutex> guard(failures_mutex);
  return failed().size();
}

std::string last_failure() {
  std::lock_guard<std::mutex> guard(failures_mutex);
  return newest_failure();
}

void set_sync_call_for_testing(SyncCall call) { sync_call.store(call != nullptr ? call : system_sync); }

void forget_all_for_testing() {
  std::lock_guard<std::mutex> guard(failures_mutex);
  failed().clear();
  newest_failure().clear();
  any_failure.store(false);
}

}  // namespace SyncFailures

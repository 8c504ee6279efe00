#include "common/os/sync_failures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "common/os/file_identity.h"

namespace SyncFailures {
namespace {

int system_sync(Kind kind, int fd, void* address, uint64_t length) {
  int rc = kind == Kind::FSYNC ? ::fsync(fd) : ::msync(address, length, MS_SYNC);
  return rc == 0 ? 0 : errno;
}

std::atomic<SyncCall> sync_call{system_sync};
std::atomic<IdentityCall> identity_call{file_identity};
// Read without the mutex on every sync: the common case has no failure.
std::atomic<bool> any_failure{false};
std::mutex failures_mutex;
// The failed files, each with a descriptor kept open where the file
// system records no birth time (else -1): while the file stays open its
// inode is not freed, so no new file takes its number and with it the
// failure. (The file's space stays taken until the process ends, which a
// failure asks for anyway.)
std::map<FileIdentity, int>& failed() {
  static auto* files = new std::map<FileIdentity, int>();
  return *files;
}
std::string& newest_failure() {
  static auto* text = new std::string();
  return *text;
}

bool is_recorded(int fd) {
  if (!any_failure.load()) return false;
  FileIdentity identity;
  // A file that cannot be examined is synced as any other, and its sync
  // answers for itself: refusing it would hand every such file the
  // failure of one.
  if (!identity_call.load()(fd, &identity)) return false;
  std::lock_guard<std::mutex> guard(failures_mutex);
  return failed().count(identity) != 0;
}

}  // namespace

int sync(Kind kind, int fd, void* address, uint64_t length, const char* what) {
  if (is_recorded(fd)) {
    spdlog::error("sync of a {} refused: an earlier sync of it failed, its bytes may not be on the disk", what);
    return EIO;
  }
  int error;
  // A signal that interrupted the sync says nothing about the bytes.
  do {
    error = sync_call.load()(kind, fd, address, length);
  } while (error == EINTR);
  // Syncing a pipe or a socket fails with EINVAL: nothing was lost there.
  if (error == 0 || error == EINVAL || error == EROFS) return error;
  spdlog::error("sync of a {} failed: {}; its bytes may not be on the disk, and no later sync of it passes",
                what, std::strerror(error));
  FileIdentity identity;
  if (!identity_call.load()(fd, &identity)) return error;
  std::lock_guard<std::mutex> guard(failures_mutex);
  auto [entry, added] = failed().emplace(identity, -1);
  if (added && identity.birth_ns == 0) entry->second = fcntl(fd, F_DUPFD_CLOEXEC, 0);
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

void set_identity_call_for_testing(IdentityCall call) {
  identity_call.store(call != nullptr ? call : file_identity);
}

void forget_all_for_testing() {
  std::lock_guard<std::mutex> guard(failures_mutex);
  for (const auto& [identity, kept] : failed()) {
    if (kept >= 0) ::close(kept);
  }
  failed().clear();
  newest_failure().clear();
  any_failure.store(false);
}

}  // namespace SyncFailures

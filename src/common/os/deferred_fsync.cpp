#include "common/os/deferred_fsync.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace DeferredFsync {
namespace {

std::atomic<bool> deferral_enabled{false};
std::atomic<void (*)()> filling_hook{nullptr};
std::mutex pending_mutex;
std::vector<int>& pending_fds() {
  static std::vector<int>* fds = new std::vector<int>();
  return *fds;
}

}  // namespace

void set_filling_hook(void (*hook)()) { filling_hook.store(hook); }

void set_enabled(bool enabled) { deferral_enabled.store(enabled); }

bool enabled() { return deferral_enabled.load(); }

bool defer(int fd) {
  if (!deferral_enabled.load() || fd < 0) return false;
  {
    std::lock_guard<std::mutex> guard(pending_mutex);
    if (pending_fds().size() >= MAX_PENDING) return false;
  }
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  size_t now_pending = 0;
  {
    std::lock_guard<std::mutex> guard(pending_mutex);
    if (pending_fds().size() >= MAX_PENDING) {
      ::close(copy);
      return false;
    }
    pending_fds().push_back(copy);
    now_pending = pending_fds().size();
  }
  void (*hook)() = filling_hook.load();
  if (now_pending >= HALF_FULL && hook != nullptr) hook();
  return true;
}

bool sync_all() {
  std::vector<int> taken;
  {
    std::lock_guard<std::mutex> guard(pending_mutex);
    taken.swap(pending_fds());
  }
  bool ok = true;
  for (int fd : taken) {
    if (::fsync(fd) != 0) {
      spdlog::error("deferred fsync of a cache file failed: {}", std::strerror(errno));
      ok = false;
    }
    ::close(fd);
  }
  return ok;
}

size_t pending() {
  std::lock_guard<std::mutex> guard(pending_mutex);
  return pending_fds().size();
}

}  // namespace DeferredFsync

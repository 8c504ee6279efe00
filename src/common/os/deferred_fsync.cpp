#include "common/os/deferred_fsync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "common/os/sync_failures.h"

namespace DeferredFsync {
namespace {

std::atomic<bool> deferral_enabled{false};
std::atomic<void (*)()> filling_hook{nullptr};
std::mutex pending_mutex;
std::vector<int>& pending_fds() {
  static std::vector<int>* fds = new std::vector<int>();
  return *fds;
}
// Rounds: the descriptors deferred between two sync_all calls form one
// round. Guarded by pending_mutex: the round new defers join, the last round
// that ended and the rounds that ended with a failed fsync (rare; kept so
// that a later good round does not vouch for them).
uint64_t open_round = 1;
uint64_t ended_round = 0;
std::set<uint64_t>& failed_rounds() {
  static std::set<uint64_t>* rounds = new std::set<uint64_t>();
  return *rounds;
}
// One sync_all at a time, so that rounds end in their order.
std::mutex sync_mutex;
// Between sync_all_before_records and records_synced. Set and read under
// pending_mutex, with the push of a defer: a defer either joins the set
// before the sync takes it or is refused.
bool records_syncing = false;

}  // namespace

void set_filling_hook(void (*hook)()) { filling_hook.store(hook); }

void set_enabled(bool enabled) { deferral_enabled.store(enabled); }

bool enabled() { return deferral_enabled.load(); }

bool defer(int fd, uint64_t* round) {
  if (!deferral_enabled.load() || fd < 0) return false;
  {
    std::lock_guard<std::mutex> guard(pending_mutex);
    if (pending_fds().size() >= MAX_PENDING || records_syncing) return false;
  }
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  size_t now_pending = 0;
  {
    std::lock_guard<std::mutex> guard(pending_mutex);
    if (pending_fds().size() >= MAX_PENDING || records_syncing) {
      ::close(copy);
      return false;
    }
    pending_fds().push_back(copy);
    now_pending = pending_fds().size();
    if (round != nullptr) *round = open_round;
  }
  void (*hook)() = filling_hook.load();
  if (now_pending >= HALF_FULL && hook != nullptr) hook();
  return true;
}

bool sync_all() {
  std::lock_guard<std::mutex> one_at_a_time(sync_mutex);
  std::vector<int> taken;
  uint64_t round = 0;
  {
    std::lock_guard<std::mutex> guard(pending_mutex);
    taken.swap(pending_fds());
    round = open_round++;
  }
  bool ok = true;
  for (int fd : taken) {
    // A failed file fails every later round that holds it (sync_failures.h).
    if (SyncFailures::sync(SyncFailures::Kind::FSYNC, fd, nullptr, 0, "cache file") != 0) ok = false;
    ::close(fd);
  }
  std::lock_guard<std::mutex> guard(pending_mutex);
  if (!ok) failed_rounds().insert(round);
  ended_round = round;
  return ok;
}

bool synced(uint64_t round) {
  std::lock_guard<std::mutex> guard(pending_mutex);
  return round != 0 && round <= ended_round && failed_rounds().count(round) == 0;
}

size_t pending() {
  std::lock_guard<std::mutex> guard(pending_mutex);
  return pending_fds().size();
}

bool sync_all_before_records(bool state_pinned) {
  if (!state_pinned) {
    std::lock_guard<std::mutex> guard(pending_mutex);
    records_syncing = true;
  }
  return sync_all();
}

void records_synced() {
  std::lock_guard<std::mutex> guard(pending_mutex);
  records_syncing = false;
}

}  // namespace DeferredFsync

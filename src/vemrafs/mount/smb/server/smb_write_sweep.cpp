#include "vemrafs/mount/smb/server/smb_write_sweep.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <asio/steady_timer.hpp>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "common/io_context.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"

namespace {

struct NodeLess {
  bool operator()(uint64_t a, uint64_t b) const { return a < b; }
};

// Last write per node, steady milliseconds; the first 256 entries need no
// heap.
std::mutex pending_mutex;
AllocatorFixed<4096> pending_arena;
DynamicArrayMap<uint64_t, int64_t, NodeLess> pending_writes(&pending_arena);

std::mutex g_sweep_mutex;
// A plain pointer: a timer still running at exit is left alone rather than
// destroyed after the main loop it belongs to.
asio::steady_timer* g_sweep_timer = nullptr;
// Bumped by every start and stop, so a wait that completed before a stop
// never ticks a later sweep.
uint64_t g_sweep_generation = 0;
uint64_t g_sweep_ticks = 0;
SmbSweepTuning g_tuning;

int64_t now_ms() {
  if (g_tuning.clock_ms != nullptr) return g_tuning.clock_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool stopping() { return g_tuning.is_stopping != nullptr ? g_tuning.is_stopping() : global::is_stopping(); }

void sweep_tick(uint64_t generation, const std::error_code& error);

// REQUIRES: g_sweep_mutex held and a timer.
void arm_locked() {
  uint64_t generation = g_sweep_generation;
  g_sweep_timer->expires_after(std::chrono::milliseconds(g_tuning.period_ms));
  g_sweep_timer->async_wait([generation](const std::error_code& error) { sweep_tick(generation, error); });
}

bool tick_still_wanted(uint64_t generation, const std::error_code& error) {
  return !error && g_sweep_timer && generation == g_sweep_generation && !stopping();
}

void sweep_tick(uint64_t generation, const std::error_code& error) {
  int64_t quiet_ms = 0;
  {
    std::lock_guard<std::mutex> lock(g_sweep_mutex);
    if (!tick_still_wanted(generation, error)) return;
    quiet_ms = g_tuning.quiet_ms;
  }
  // The breaks go out without the sweep's mutex: a stop, which takes it,
  // never waits behind a send.
  smb_break_quiet_written_leases(quiet_ms);
  smb_expire_lease_breaks();
  std::lock_guard<std::mutex> lock(g_sweep_mutex);
  if (!tick_still_wanted(generation, error)) return;
  ++g_sweep_ticks;
  arm_locked();  // one period after this tick ends
}

}  // namespace

void smb_note_write(uint64_t node) {
  std::lock_guard<std::mutex> lock(pending_mutex);
  pending_writes.set(node, now_ms());
}

void smb_forget_write(uint64_t node) {
  std::lock_guard<std::mutex> lock(pending_mutex);
  pending_writes.remove(node);
}

void smb_break_quiet_written_leases(int64_t quiet_ms) {
  std::vector<uint64_t> quiet;
  {
    std::lock_guard<std::mutex> lock(pending_mutex);
    int64_t now = now_ms();
    for (uint64_t i = 0; i < pending_writes.array.size;) {
      if (now - pending_writes.array[i].second >= quiet_ms) {
        quiet.push_back(pending_writes.array[i].first);
        pending_writes.array.erase(i);
      } else {
        ++i;
      }
    }
  }
  for (uint64_t node : quiet) smb_break_leases(SmbLeaseStream{node, std::string()});
}

uint64_t smb_pending_write_count() {
  std::lock_guard<std::mutex> lock(pending_mutex);
  return pending_writes.size();
}

void smb_reset_write_tracking() {
  std::lock_guard<std::mutex> lock(pending_mutex);
  pending_writes.clear();
}

void smb_timers_start() {
  std::lock_guard<std::mutex> lock(g_sweep_mutex);
  if (g_sweep_timer) return;
  ++g_sweep_generation;
  g_sweep_timer = new asio::steady_timer(context);
  arm_locked();
}

void smb_timers_stop() {
  std::lock_guard<std::mutex> lock(g_sweep_mutex);
  if (!g_sweep_timer) return;
  ++g_sweep_generation;
  g_sweep_timer->cancel();
  delete g_sweep_timer;
  g_sweep_timer = nullptr;
}

bool smb_timers_running() {
  std::lock_guard<std::mutex> lock(g_sweep_mutex);
  return g_sweep_timer != nullptr;
}

void smb_set_sweep_tuning(const SmbSweepTuning& tuning) {
  std::lock_guard<std::mutex> lock(g_sweep_mutex);
  g_tuning = tuning;
}

uint64_t smb_sweep_ticks() {
  std::lock_guard<std::mutex> lock(g_sweep_mutex);
  return g_sweep_ticks;
}

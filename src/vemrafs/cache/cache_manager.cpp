// The cache manager's lifecycle, timer plumbing, listeners and size
// queries. The ticks' work is in cache_manager_ticks.cpp.
#include "vemrafs/cache/cache_manager.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "abstract/base/assert.h"
#include "abstract/base/defer.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/model/derive.h"
#include "abstract/types/blob_draft.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter.h"
#include "common/event_emitter_inodes_change.h"
#include "common/file_io/cache_file_events.h"
#include "common/logging.h"
#include "vemrafs/cache/cache_manager_internal.h"
#include "vemrafs/cache/cache_state_update.h"
#include "vemrafs/cache/cache_watch.h"
#include "vemrafs/global.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/network/read_request.h"

namespace {

CacheState cache_state;

// The timers and listener ids, alive between init and destroy.
struct Module {
  bool running = false;
  std::unique_ptr<DriveTimer> rescan_timer;
  std::unique_ptr<DriveTimer> peek_timer;
  std::unique_ptr<DriveTimer> ino_change_timer;
  std::unique_ptr<DriveTimer> transfers_change_timer;
  std::unique_ptr<DriveTimer> pin_check_timer;
  std::unique_ptr<DriveTimer> clean_timer;
  CacheManager::TimerFlags flags;
  int listeners[5] = {0, 0, 0, 0, 0};
};
Module module;

// Starts a wait on timer and sets its flag; nothing once the timers are
// gone (a tick run by hand after destroy).
void arm(DriveTimer* timer, bool* flag, int64_t delay_ms, void (*tick)()) {
  if (timer == nullptr) return;
  *flag = true;
  timer->start(delay_ms, tick);
}

// One run of a periodic tick: clears its flag, does the work, and re-arms
// unless the work re-armed the timer itself (that wait stands).
void run_periodic_tick(DriveTimer* timer, bool* flag, int64_t delay_ms, void (*tick)(), const char* scope_name,
                       void (*work)()) {
  *flag = false;
  {
    ProfileScope scope(scope_name);
    work();
  }
  if (!*flag) arm(timer, flag, delay_ms, tick);
}

// A daemon started again in the same process (the tests) begins from an
// empty model, as a new process does; what an earlier run knew belongs to
// a database that may have moved on.
void reset_state() {
  CacheState* state = CacheManager::state;
  state->inodes.clear();
  state->cache_files.clear();
  state->roots.clear();
  state->own_drafts.clear();
  state->own_drafts_due.clear();
  state->all_own_drafts_due = true;
  state->pins.clear();
  CacheManager::active_read_requests.clear();
  CacheManager::cool_down_set.clear();
  CacheManager::unlinked_blobs.clear();
}

}  // namespace

CacheState* CacheManager::state = &cache_state;
CacheManager::Delays CacheManager::delays;
std::shared_ptr<spdlog::logger> CacheManager::logger = create_logger("cache");

namespace cache_manager_internal {

CacheManager::Counters counters;

}  // namespace cache_manager_internal

const CacheManager::TimerFlags& CacheManager::timer_flags() { return module.flags; }
const CacheManager::Counters& CacheManager::counters() { return cache_manager_internal::counters; }
bool CacheManager::running() { return module.running; }

void CacheManager::refresh_now() {
  if (!module.running) return;
  ProfileScope scope("CacheManager::refresh_now");
  cache_manager_internal::rescan();
  cache_manager_internal::peek();
}

bool CacheManager::parse_test_delays(const std::string& text, Delays* out, std::string* error) {
  Delays result = *out;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    const size_t equals = item.find('=');
    const std::string name = item.substr(0, equals);
    int64_t* target = name == "rescan" ? &result.rescan_ms : name == "first-clean" ? &result.first_clean_ms : nullptr;
    if (target == nullptr || equals == std::string::npos) {
      *error = "\"" + item + "\" is not rescan=MS or first-clean=MS";
      return false;
    }
    const std::string digits = item.substr(equals + 1);
    int64_t ms = 0;
    const bool is_number = !digits.empty() && digits.size() <= 12 &&
                           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (is_number) ms = std::stoll(digits);
    if (ms <= 0) {
      *error = "\"" + digits + "\" is not a number of milliseconds above 0";
      return false;
    }
    *target = ms;
    if (end == text.size()) break;
    start = end + 1;
  }
  *out = result;
  return true;
}

namespace {

void read_test_delays() {
  const char* value = std::getenv(CacheManager::TEST_DELAYS_VARIABLE);
  if (value == nullptr) return;
  std::string error;
  if (!CacheManager::parse_test_delays(value, &CacheManager::delays, &error)) {
    CacheManager::logger->error("{}=\"{}\" ignored: {}", CacheManager::TEST_DELAYS_VARIABLE, value, error);
    return;
  }
  CacheManager::logger->warn("test hook {}: rescan every {}ms, first clean after {}ms", CacheManager::TEST_DELAYS_VARIABLE,
                             CacheManager::delays.rescan_ms, CacheManager::delays.first_clean_ms);
}

}  // namespace

void CacheManager::init(DriveTimerFactory* timers) {
  ProfileScope scope("CacheManager::init");
  VEMRAFS_ASSERT_MSG(!module.running, "!module.running");
  read_test_delays();
  if (timers == nullptr) timers = main_loop_timer_factory();
  module.rescan_timer = timers->create_timer();
  module.peek_timer = timers->create_timer();
  module.ino_change_timer = timers->create_timer();
  module.transfers_change_timer = timers->create_timer();
  module.pin_check_timer = timers->create_timer();
  module.clean_timer = timers->create_timer();
  module.flags = {};
  module.running = true;
  cache_manager_internal::counters = {};
  reset_state();

  rescan_timer_tick();
  peek_timer_tick();
  // Before the pins are loaded; the reload then asks for the next check
  // right away.
  pin_check_timer_tick();
  on_pins_change();
  on_transfers_change(Origin{0});
  time_last_clean = cache_state_clock();
  clean_timer_set(delays.first_clean_ms);
  CacheWatch::init(timers);

  module.listeners[0] = EventEmitter<INODES_CHANGE, INodesChangeEvent>::add_listener(&on_inodes_did_change);
  module.listeners[1] = EventEmitter<PINS_CHANGE>::add_listener(&on_pins_change);
  module.listeners[2] = EventEmitter<READ_REQUEST_CHANGE, ReadRequest>::add_listener(&on_read_request_change);
  module.listeners[3] = EventEmitter<CACHE_FILE_CLOSE, CacheFileCloseEvent>::add_listener(&on_cache_file_close);
  module.listeners[4] = EventEmitter<TRANSFERS_CHANGE, Origin>::add_listener(&on_transfers_change);
}

void CacheManager::destroy() {
  ProfileScope scope("CacheManager::destroy");
  if (!module.running) return;
  CacheWatch::destroy();
  // Destroying a timer drops its pending wait: no tick runs after this.
  module.rescan_timer.reset();
  module.peek_timer.reset();
  module.ino_change_timer.reset();
  module.transfers_change_timer.reset();
  module.pin_check_timer.reset();
  module.clean_timer.reset();
  module.flags = {};
  EventEmitter<INODES_CHANGE, INodesChangeEvent>::remove_listener(module.listeners[0]);
  EventEmitter<PINS_CHANGE>::remove_listener(module.listeners[1]);
  EventEmitter<READ_REQUEST_CHANGE, ReadRequest>::remove_listener(module.listeners[2]);
  EventEmitter<CACHE_FILE_CLOSE, CacheFileCloseEvent>::remove_listener(module.listeners[3]);
  EventEmitter<TRANSFERS_CHANGE, Origin>::remove_listener(module.listeners[4]);
  // Inos queued for a tick that will not come would be handled by the
  // first tick of a later init, against a database that moved on.
  while (!changed_inos_queue.empty()) changed_inos_queue.pop_front();
  module.running = false;
}

// ---- Timer plumbing ---------------------------------------------------------

void CacheManager::rescan_timer_tick() {
  run_periodic_tick(module.rescan_timer.get(), &module.flags.rescan_timer_active, delays.rescan_ms,
                    &rescan_timer_tick, "CacheManager::rescan_timer_tick", &cache_manager_internal::rescan);
}

void CacheManager::peek_timer_tick() {
  run_periodic_tick(module.peek_timer.get(), &module.flags.peek_timer_active, delays.peek_ms, &peek_timer_tick,
                    "CacheManager::rescan_timer_peek", &cache_manager_internal::peek);
}

void CacheManager::pin_check_timer_tick() {
  run_periodic_tick(module.pin_check_timer.get(), &module.flags.pin_check_timer_active, delays.pin_check_ms,
                    &pin_check_timer_tick, "CacheManager::pin_check_timer_tick", &pin_check);
}

void CacheManager::ino_change_timer_tick() {
  module.flags.ino_change_timer_active = false;
  ProfileScope scope("CacheManager::ino_change_timer_tick");
  cache_manager_internal::handle_changed_inos();
  free_unlinked_blobs();
}

void CacheManager::transfers_change_timer_tick() {
  module.flags.transfers_change_timer_active = false;
  cache_manager_internal::handle_transfers_change();
  // A dropped transfer may have been all that kept an unlinked file.
  free_unlinked_blobs();
}

void CacheManager::clean_timer_tick() {
  module.flags.clean_timer_active = false;
  clean();
}

void CacheManager::pin_check_timer_set_immediate() {
  if (module.pin_check_timer == nullptr) return;
  // start replaces a pending wait.
  arm(module.pin_check_timer.get(), &module.flags.pin_check_timer_active, delays.pin_check_immediate_ms,
      &pin_check_timer_tick);
}

void CacheManager::clean_timer_set(int64_t delay_ms) {
  if (module.clean_timer == nullptr) return;
  const int64_t now = cache_state_clock();
  // Saturating: a huge interval setting must not wrap into the past.
  const int64_t due = delay_ms > std::numeric_limits<int64_t>::max() - time_last_clean
                          ? std::numeric_limits<int64_t>::max()
                          : time_last_clean + delay_ms;
  if (module.flags.clean_timer_active && time_next_clean <= due) return;
  time_next_clean = std::max(due, now + 1);
  arm(module.clean_timer.get(), &module.flags.clean_timer_active, time_next_clean - now, &clean_timer_tick);
}

// ---- Listeners ----------------------------------------------------------------

void CacheManager::on_inodes_did_change(const INodesChangeEvent* event) {
  for (uint64_t i = 0; i < event->inodes.size; ++i) changed_inos_queue.push_back(event->inode(i));
  if (!module.flags.ino_change_timer_active) {
    arm(module.ino_change_timer.get(), &module.flags.ino_change_timer_active, delays.ino_change_ms,
        &ino_change_timer_tick);
  }
}

void CacheManager::on_transfers_change(const Origin& /*origin*/) {
  // Every origin counts, the manager's own changes of the set included.
  if (!module.flags.transfers_change_timer_active) {
    arm(module.transfers_change_timer.get(), &module.flags.transfers_change_timer_active, delays.transfers_change_ms,
        &transfers_change_timer_tick);
  }
}

// ---- Size queries ---------------------------------------------------------------

namespace {

// Whether a file of a drive's tree shows the cache file without a pin: at
// least one of its inodes is unpinned.
bool shown_unpinned(const CacheFileInfo& info) {
  for (uint64_t ino : info.ino_refs) {
    auto it = CacheManager::state->inodes.find(ino);
    if (it != CacheManager::state->inodes.end() && it->second->pin_state == PinState::NOT_PINNED) return true;
  }
  return false;
}

// The bytes of the blob that a read finds on disk, at most size: all of an
// outside file; of a draft, what it or its committed parent holds.
uint64_t cached_bytes(const BlobId& blob, uint64_t size) {
  auto it = CacheManager::state->cache_files.find(blob);
  if (it == CacheManager::state->cache_files.end() || !it->second->found) return 0;
  const CacheFileInfo& info = *it->second;
  if (info.external) return size;
  uint64_t bytes = info.bytes_on_disk_estimate;
  if (!BlobId::equal(info.parent, BLOB_NONE)) {
    auto parent = CacheManager::state->cache_files.find(info.parent);
    if (parent != CacheManager::state->cache_files.end() && parent->second->found) {
      bytes = std::max(bytes, parent->second->bytes_on_disk_estimate);
    }
  }
  return std::min(bytes, size);
}

// A file's size: a committed blob's id carries it, a draft's record (or,
// without one, its cache file) tells it.
uint64_t blob_file_size(DriveDB::Txn txn, const BlobId& blob) {
  if (!BlobId::is_draft(blob)) return BlobId::get_file_size(blob);
  AllocatorFixed<1024> copies;
  if (const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &copies)) return draft->file_size;
  auto it = CacheManager::state->cache_files.find(blob);
  return it != CacheManager::state->cache_files.end() ? it->second->size : 0;
}

}  // namespace

uint64_t CacheManager::get_cache_size() {
  // Each cache file once, however many files and drives show it.
  uint64_t total = 0;
  for (const auto& [blob, info] : state->cache_files) {
    if (info->found && !info->external && shown_unpinned(*info)) total += info->bytes_allocated;
  }
  return total;
}

uint64_t CacheManager::get_cache_bytes_on_disk() {
  uint64_t total = 0;
  for (const auto& [blob, info] : state->cache_files) {
    if (info->found) total += info->bytes_allocated;
  }
  return total;
}

double CacheManager::get_cached_percentage(uint32_t drive, const Path* path) {
  if (path == nullptr) return -1;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  defer_finalizer abort([&] { DriveDB::txn_abort(&txn); });
  DriveDBDelegate delegate(txn);
  Allocator allocator;
  const DriveState* record = DriveDB::lookup_drive(txn, drive, &allocator);
  uint64_t ino = 0;
  if (record == nullptr || record->root_ino == 0 ||
      derive_ino(delegate, record->root_ino, path, &ino, /*case_insensitive=*/true) != ModelResult::SUCCESS) {
    return -1;
  }
  uint64_t size = 0, cached = 0;
  cache_manager_internal::for_each_file_below(delegate, {1, &ino}, [&](const BlobId& blob) {
    if (BlobId::equal(blob, BLOB_NONE)) return;
    const uint64_t file_size = blob_file_size(txn, blob);
    size += file_size;
    cached += cached_bytes(blob, file_size);
  });
  // Nothing to fetch: all of it is here.
  if (size == 0) return 100.0;
  return 100.0 * static_cast<double>(cached) / static_cast<double>(size);
}

/*
 * Keeps, for each registered list, the record last sent per watched inode and sends the ones that
 * differ from the cache state. update_watch_list stores the new set of inodes and calls
 * timer_tick, which runs update_round for the due lists. A round rebuilds each record through
 * current_record, compares it with the stored one and dispatches the changed ones. timer_tick then
 * arms the timer again, so ticks follow one another until no list is left. All of this shares the
 * single watch_module, and CacheManager::state must exist before a round runs.
 */
#include "vemrafs/cache/cache_watch.h"

#include <algorithm>
#include <cstring>

#include "abstract/base/assert.h"
#include "common/event_emitter.h"
#include "common/types/cache_watch_update_event.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/cache/cache_state_update.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/ipc/ipc_server.h"

namespace {

struct WatchModule {
  std::vector<std::unique_ptr<CacheWatch::List>> watch_lists;
  std::unique_ptr<DriveTimer> timer;
  bool timer_active = false;
  int listener = 0;
};
WatchModule watch_module;

// current_record copies a whole INodeStats into the record with one memcpy, so a size that changes
// on one side only has to stop the build.
static_assert(sizeof(INodeStats) == CacheINodeInfo::STATS_COUNT * sizeof(int64_t));

// A record for an ino the client has not received yet: its first four
// statistics are -1, which no state reports, so the next round sends it.
CacheINodeInfo unsent_record(uint64_t ino) {
  CacheINodeInfo record{};
  std::memcpy(record.bytes + CacheINodeInfo::INO_OFFSET, &ino, sizeof ino);
  const int64_t unsent = -1;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(record.bytes + CacheINodeInfo::STATS_OFFSET + i * sizeof(int64_t), &unsent, sizeof unsent);
  }
  return record;
}

// Removes the lists that match, keeping the order of the others.
template <typename Match>
void remove_lists(Match match) {
  auto& lists = watch_module.watch_lists;
  lists.erase(std::remove_if(lists.begin(), lists.end(), [&](const auto& list) { return match(*list); }),
              lists.end());
}

void on_ipc_host_leave(const IPCHostEvent& event) { CacheWatch::clean(event.connection_id); }

// Compares every record of the list with the state and sends the changed
// ones.
void update_round(CacheWatch::List* list, int64_t now) {
  list->time_last_update = now;
  // A registration without inos erases its list before any round, so an empty list here means that
  // rule was broken.
  VEMRAFS_ASSERT_MSG(!list->info.empty(), "!watch_list->info.empty()");
  std::vector<CacheINodeInfo> changed;
  for (CacheINodeInfo& record : list->info) {
    CacheINodeInfo current = CacheWatch::current_record(CacheWatch::record_ino(record));
    // Comparing whole records as bytes works because current_record and unsent_record both start
    // from a zeroed record, so equal contents give equal bytes.
    if (std::memcmp(current.bytes, record.bytes, sizeof record.bytes) == 0) continue;
    // From here on the record counts as sent, and an unchanged inode stays silent in the next
    // round.
    record = current;
    changed.push_back(current);
  }
  // 25000 changed records leave as events of 10000, 10000 and 5000; without changes nothing is
  // dispatched.
  for (size_t first = 0; first < changed.size(); first += CacheWatch::MAX_RECORDS_PER_EVENT) {
    const size_t count = std::min(CacheWatch::MAX_RECORDS_PER_EVENT, changed.size() - first);
    Allocator allocator;
    CacheWatchUpdateEvent* event = CacheWatchUpdateEvent::build(&allocator, static_cast<uint32_t>(list->parameter),
                                                                {count, changed.data() + first});
    EventEmitter<CACHE_WATCH_UPDATE, CacheWatchUpdateEvent>::dispatch_event(event);
  }
}

}  // namespace

void CacheWatch::init(DriveTimerFactory* timers) {
  if (timers == nullptr) timers = main_loop_timer_factory();
  watch_module.timer = timers->create_timer();
  watch_module.timer_active = false;
  watch_module.listener = EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>::add_listener(&on_ipc_host_leave);
}

void CacheWatch::destroy() {
  watch_module.timer.reset();
  watch_module.timer_active = false;
  EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>::remove_listener(watch_module.listener);
  watch_module.listener = 0;
}

void CacheWatch::update_watch_list(int32_t connection_id, ConstArray<char> host_name, int32_t parameter,
                                   int64_t interval_ms, ConstArray<uint64_t> inos) {
  auto& lists = watch_module.watch_lists;
  auto found = std::find_if(lists.begin(), lists.end(), [&](const auto& list) {
    return list->connection_id == connection_id && list->parameter == parameter;
  });
  if (found == lists.end()) {
    auto list = std::make_unique<List>();
    list->connection_id = connection_id;
    list->host_name.assign(host_name.data, host_name.size);
    list->parameter = parameter;
    list->interval_ms = interval_ms;
    list->time_last_update = 0;
    lists.push_back(std::move(list));
    // push_back invalidates end() and may move the storage, so the iterator is taken anew.
    found = lists.end() - 1;
  }
  // An unknown list ends here too: the entry just appended is erased again and no round runs.
  if (inos.size == 0) {
    lists.erase(found);
    return;
  }
  List* list = found->get();
  list->interval_ms = interval_ms;
  // Records of inos still watched keep what was last sent.
  std::vector<CacheINodeInfo> merged;
  merged.reserve(inos.size);
  auto old = list->info.begin();
  // Both sequences ascend, so old only moves forward. With stored inos 3, 5, 9 and new inos 5, 7,
  // the record of 5 is kept, 7 gets an unsent record, and 3 and 9 drop out. Unsorted inos would
  // lose stored records.
  for (uint64_t ino : inos) {
    while (old != list->info.end() && record_ino(*old) < ino) ++old;
    if (old != list->info.end() && record_ino(*old) == ino) {
      merged.push_back(*old);
    } else {
      merged.push_back(unsent_record(ino));
    }
  }
  list->info = std::move(merged);
  list->time_last_update = 0;
  timer_tick();
}

void CacheWatch::clean(int32_t connection_id) {
  remove_lists([&](const List& list) { return list.connection_id == connection_id; });
}

void CacheWatch::clean_by_host_name(ConstArray<char> host_name) {
  const std::string name(host_name.data, host_name.size);
  remove_lists([&](const List& list) { return list.host_name == name; });
}

void CacheWatch::timer_tick() {
  watch_module.timer_active = false;
  const int64_t now = cache_state_clock();
  for (const auto& list : watch_module.watch_lists) {
    if (list->time_last_update + list->interval_ms <= now) update_round(list.get(), now);
  }
  // After destroy there is no timer: due lists still get their round, but no further wait is
  // armed.
  if (watch_module.watch_lists.empty() || watch_module.timer_active || watch_module.timer == nullptr) return;
  // At now 10000, a list last run at 9000 with interval 3000 is due at 12000, a delay of 2000. An
  // interval of 60000 is cut to 5000; that tick finds the list not yet due and arms again.
  int64_t next = now + MAX_WAIT_MS;
  for (const auto& list : watch_module.watch_lists) next = std::min(next, list->time_last_update + list->interval_ms);
  int64_t delay = next - now;
  // An interval of 0 makes the list due at now; delays of 1, 0 or less all become MIN_WAIT_MS.
  if (delay < 2) delay = MIN_WAIT_MS;
  watch_module.timer_active = true;
  watch_module.timer->start(delay, &CacheWatch::timer_tick);
}

const std::vector<std::unique_ptr<CacheWatch::List>>& CacheWatch::watch_lists() { return watch_module.watch_lists; }

bool CacheWatch::timer_active() { return watch_module.timer_active; }

CacheINodeInfo CacheWatch::current_record(uint64_t ino) {
  CacheINodeInfo record{};
  std::memcpy(record.bytes + CacheINodeInfo::INO_OFFSET, &ino, sizeof ino);
  auto held = CacheManager::state->inodes.find(ino);
  // The zero statistics still differ from an unsent record's -1, so a client also hears about an
  // inode the state does not hold.
  if (held == CacheManager::state->inodes.end()) return record;
  const INodeInfo* info = held->second.get();
  record.bytes[CacheINodeInfo::PIN_STATE_OFFSET] = static_cast<uint8_t>(info->pin_state);
  std::memcpy(record.bytes + CacheINodeInfo::STATS_OFFSET, &info->stats, sizeof info->stats);
  return record;
}

uint64_t CacheWatch::record_ino(const CacheINodeInfo& record) {
  uint64_t ino;
  std::memcpy(&ino, record.bytes + CacheINodeInfo::INO_OFFSET, sizeof ino);
  return ino;
}

// CacheWatch: the watch lists of clients that follow the cache state of
// chosen inodes (pin state and statistics). Each list belongs to one IPC
// connection and a parameter the client picked; at most once per list
// interval its inodes' current records are compared with what the client
// last received, and the changed ones go out as CACHE_WATCH_UPDATE events
// (CacheWatchUpdateEvent, at most MAX_RECORDS_PER_EVENT records each) whose
// first word is the parameter.
//
// A single timer serves every list: it is armed for the earliest due list,
// at most MAX_WAIT_MS ahead and at least MIN_WAIT_MS, and stays idle while
// there are no lists. Lists end with an empty registration, with clean
// (their connection), clean_by_host_name, or IPC_HOST_DISCONNECTED of
// their connection; removals keep the order of the others.
//
// Thread safety: main event loop only. The event is dispatched
// synchronously from a buffer of the round; its listeners copy what they
// keep and must not change the watch lists during the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "abstract/base/array.h"
#include "common/types/cache_inode_info.h"

class DriveTimerFactory;

class CacheWatch {
 public:
  static constexpr int64_t MAX_WAIT_MS = 5000;
  static constexpr int64_t MIN_WAIT_MS = 1;
  // The records of one event at most: receivers (the Finder extension)
  // drop an event that claims more. A round with more changes sends
  // several events, in ino order.
  static constexpr size_t MAX_RECORDS_PER_EVENT = 10000;

  struct List {
    int32_t connection_id;
    std::string host_name;
    int32_t parameter;
    int64_t interval_ms;
    int64_t time_last_update;  // wall-clock ms of the last round; 0: due at once
    // The record last sent per watched inode, ascending ino.
    std::vector<CacheINodeInfo> info;
  };

  // Creates the timer (on timers, the main loop's when null) and listens
  // to IPC_HOST_DISCONNECTED.
  static void init(DriveTimerFactory* timers);
  // Drops the timer's wait and the listener; the lists stay.
  static void destroy();

  // Creates, replaces or (with no inos) removes the list of (connection
  // id, parameter), then runs a round at once so that new inodes are sent
  // without waiting. A new inode's record is sent in that round whatever
  // its state. REQUIRES: inos ascending without duplicates.
  static void update_watch_list(int32_t connection_id, ConstArray<char> host_name, int32_t parameter,
                                int64_t interval_ms, ConstArray<uint64_t> inos);
  // Removes every list of the connection.
  static void clean(int32_t connection_id);
  // Removes every list registered under the host name.
  static void clean_by_host_name(ConstArray<char> host_name);

  // The timer's handler: a round for every due list, then the next wait.
  static void timer_tick();

  // The lists in creation order, and whether the timer waits.
  static const std::vector<std::unique_ptr<List>>& watch_lists();
  static bool timer_active();

  // The record of ino as the cache state holds it now; pin state and
  // statistics 0 for an inode it does not hold.
  static CacheINodeInfo current_record(uint64_t ino);
  static uint64_t record_ino(const CacheINodeInfo& record);
};

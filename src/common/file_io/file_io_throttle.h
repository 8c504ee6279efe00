// FileIOThrottle: keeps cache writes from filling the disk of the data root.
//
// Every page written into a cache file costs one unit; a unit stands for
// one page (16 KiB) of free space. The budget is the number of units that
// fit into the free space, measured every 1 to 60 s by a timer on the main
// loop (FileIO::update_write_throttle_budget). Units beyond the last 65536
// (the last GiB) are handed out at once (`extra_units`); the last 65536 sit
// in a UnitPool that releases them at 4 to 1024 units per second, slower
// the fewer are left. A writer that finds no unit waits in a first-come
// list; released units go to all waiters when there are enough, otherwise
// one by one to waiters picked at random, so no writer starves by its
// place in the list.
//
// The pool runs on a monotonic clock (the runtime's steady_ms), so a wall
// clock set back can neither break it nor stall it.
//
// Thread safety: every field is guarded by `mutex`; consume_units' fast
// path touches only the caller's own Consumer. A Consumer lives on its
// writer's stack and is linked into the list only while it waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>

#include "common/file_io/file_io_runtime.h"

// Units released per bucket of BUCKET_MS milliseconds, in a ring of
// BUCKETS buckets (one second of releases for <4, 250>). Units released in
// a bucket stay consumable for BUCKETS buckets, then return to the reserve.
template <int64_t BUCKET_MS, int BUCKETS>
struct UnitPool {
  // The reserve is cut into groups of this many units for the flow rate.
  static constexpr int32_t UNITS_PER_GROUP = 512;
  static constexpr int32_t GROUP_COUNT = 128;

  int64_t t0 = 0;  // steady ms at init
  uint64_t bucket_cursor = 0;
  int32_t units_consumable = 0;
  int32_t units_in_reserve = 0;
  uint8_t buckets[BUCKETS] = {};

  static void init(UnitPool* pool, int64_t now);
  // REQUIRES: unit_budget >= 0.
  static void set_budget(UnitPool* pool, int32_t unit_budget);
  // Expires and releases the buckets up to now.
  static void tick(UnitPool* pool, int64_t now, std::mt19937* rng);
  // REQUIRES: 0 <= amount <= units_consumable.
  static void consume_units(UnitPool* pool, int32_t amount);
  // Units per second for a reserve, and the units in its top group.
  static void compute_flow_rate(int32_t units_in_reserve, int32_t* units_per_second, int32_t* units_in_group);
  // When about amount units will have been released.
  static int64_t approx_time_until_consumable(const UnitPool* pool, int64_t now, int32_t amount);
};

struct FileIOThrottle {
  // The rate-limited part of the budget: 1 GiB of pages.
  static constexpr int32_t NUM_UNITS_THROTTLE = 65536;
  // The time-out `wait` uses when given 0.
  static constexpr int64_t DEFAULT_WAIT_MS = 1800000;

  struct Consumer {
    bool waiting = false;
    int32_t units = 0;         // handed to it, not yet spent
    int32_t units_wanted = 0;  // what it needs in total
    Consumer* next = nullptr;
    Consumer* prev = nullptr;

    Consumer() = default;
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;
    ~Consumer();
  };

  std::mutex mutex;
  std::condition_variable cond;
  std::mt19937 rng;  // standard seed; all random choices of the throttle
  FileIORuntime* clock = nullptr;
  bool is_shutdown = false;
  int32_t extra_units = 0;
  UnitPool<4, 250> pool;
  Consumer* first_consumer = nullptr;
  Consumer* last_consumer = nullptr;

  FileIOThrottle() = default;
  FileIOThrottle(const FileIOThrottle&) = delete;
  FileIOThrottle& operator=(const FileIOThrottle&) = delete;

  // Starts the pool's clock (clock->steady_ms) with an empty budget and
  // clears a previous shutdown. REQUIRES: nobody waits.
  static void init(FileIOThrottle* throttle, FileIORuntime* clock);
  // REQUIRES: unit_budget >= 0.
  static void set_unit_budget(FileIOThrottle* throttle, int32_t unit_budget);
  // The units left: extra plus the pool's consumable and reserve.
  static int32_t get_unit_budget(FileIOThrottle* throttle);
  // True when the consumer has paid amount units; never waits. On false
  // the consumer keeps what it got and wants amount in total.
  static bool consume_units(FileIOThrottle* throttle, Consumer* consumer, int32_t amount);
  // Waits until the consumer holds what it wants: true, or false on the
  // time-out (0 = DEFAULT_WAIT_MS) or shutdown.
  static bool wait(FileIOThrottle* throttle, Consumer* consumer, int64_t timeout_in_ms);
  // Every present and future wait returns false.
  static void shutdown(FileIOThrottle* throttle);

  // Internal, with the mutex held.
  static void tick(FileIOThrottle* throttle, std::unique_lock<std::mutex>& lock);
  static void consume_units_from_pools(FileIOThrottle* throttle, std::unique_lock<std::mutex>& lock, int32_t amount,
                                       int32_t* amount_consumed);
  static void distribute_units_to_consumers(FileIOThrottle* throttle, std::unique_lock<std::mutex>& lock,
                                            int32_t amount, int32_t* amount_distributed, bool* notify_consumers);
};

// The write throttle: its unit pool, waiters, and the budget from free space.
#include "common/file_io/file_io_throttle.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_internal.h"

namespace {

// A budget is logged at info level when it moved by at least this part
// (1/8) of the budget logged last.
constexpr int64_t BUDGET_LOG_CHANGE_DIVISOR = 8;

float uniform_float(std::mt19937* rng) { return std::uniform_real_distribution<float>(0.f, 1.f)(*rng); }

// Checks that the lock holds a mutex, not which one; the callers pass a lock on throttle->mutex.
void assert_locked(const std::unique_lock<std::mutex>& lock) {
  VEMRAFS_ASSERT_MSG(lock.owns_lock(), "lock_throttle.owns_lock()");
}

}  // namespace

// --- UnitPool ------------------------------------------------------------------

template <int64_t BUCKET_MS, int BUCKETS>
void UnitPool<BUCKET_MS, BUCKETS>::init(UnitPool* pool, int64_t now) {
  VEMRAFS_ASSERT_MSG(pool != nullptr, "pool != nullptr");
  *pool = UnitPool();
  pool->t0 = now;
}

// Afterwards units_consumable + units_in_reserve equals unit_budget. Released units stay released
// as far as the budget allows: with 10 consumable and a budget of 6, four are consumed and the
// reserve becomes 0; with a budget of 30, the reserve becomes 20.
template <int64_t BUCKET_MS, int BUCKETS>
void UnitPool<BUCKET_MS, BUCKETS>::set_budget(UnitPool* pool, int32_t unit_budget) {
  VEMRAFS_ASSERT_MSG(pool != nullptr, "pool != nullptr");
  VEMRAFS_ASSERT_MSG(unit_budget >= 0, "unit_budget >= 0");
  if (unit_budget < pool->units_consumable) consume_units(pool, pool->units_consumable - unit_budget);
  pool->units_in_reserve = unit_budget - pool->units_consumable;
}

template <int64_t BUCKET_MS, int BUCKETS>
void UnitPool<BUCKET_MS, BUCKETS>::compute_flow_rate(int32_t units_in_reserve, int32_t* units_per_second,
                                                     int32_t* units_in_group) {
  if (units_in_reserve <= 0) {
    *units_per_second = 4;
    *units_in_group = 0;
    return;
  }
  // Subtracting 1 puts a full group's last unit in that group: a reserve of 512 is group 0 with
  // 512 units, 513 is group 1 with 1 unit. Whatever lies beyond the last group counts into it.
  int32_t group = std::min((units_in_reserve - 1) / UNITS_PER_GROUP, GROUP_COUNT - 1);
  *units_in_group = units_in_reserve - UNITS_PER_GROUP * group;
  VEMRAFS_ASSERT_MSG(*units_in_group >= 0, "units_in_group >= 0");
  VEMRAFS_ASSERT_MSG(*units_in_group <= units_in_reserve, "units_in_group <= units_in_reserve");
  // The rate is 4 + 1020 * x^3, so it falls steeply as the reserve shrinks: 65536 units give group
  // 127 and 1024 per second, 32768 units give group 63 and about 128, and the last 512 units give
  // 4.
  float x = static_cast<float>(group) / static_cast<float>(GROUP_COUNT - 1);
  *units_per_second = static_cast<int32_t>(1024.f - 1020.f * (1.f - x * x * x));
  VEMRAFS_ASSERT_MSG(*units_per_second > 0, "units_per_second > 0");
}

template <int64_t BUCKET_MS, int BUCKETS>
void UnitPool<BUCKET_MS, BUCKETS>::tick(UnitPool* pool, int64_t now, std::mt19937* rng) {
  VEMRAFS_ASSERT_MSG(pool != nullptr, "pool != nullptr");
  VEMRAFS_ASSERT_MSG(now >= pool->t0, "time_now >= pool->t0");
  VEMRAFS_ASSERT_MSG(rng != nullptr, "rng != nullptr");
  // Rounds up, so a bucket is released as soon as its time has begun: 1 ms after t0 is already
  // bucket 1, which releases slot 0. The cast to unsigned relies on now not being before t0.
  auto bucket = static_cast<uint64_t>((now - pool->t0 + BUCKET_MS - 1) / BUCKET_MS);
  if (bucket <= pool->bucket_cursor) return;
  // After a gap of a whole ring or more, every released unit has expired. All go back to the
  // reserve at once, and the cursor jumps so that the loops below visit each slot only once,
  // however long the pool was idle.
  if (bucket - pool->bucket_cursor >= BUCKETS) {
    std::memset(pool->buckets, 0, sizeof(pool->buckets));
    pool->units_in_reserve += pool->units_consumable;
    pool->units_consumable = 0;
    pool->bucket_cursor = bucket - BUCKETS;
  }
  // The ring has come round to these slots, so what they still hold was released BUCKETS buckets
  // ago and expires. This must be done for all of them before any is refilled, because the refill
  // overwrites the slot.
  for (uint64_t k = pool->bucket_cursor; k < bucket; k++) {
    uint8_t& slot = pool->buckets[k % BUCKETS];
    pool->units_consumable -= slot;
    pool->units_in_reserve += slot;
    slot = 0;
  }
  // With an empty reserve the cursor stays where it is, and the next tick goes over the same
  // buckets again.
  if (pool->units_in_reserve == 0) return;
  for (uint64_t k = pool->bucket_cursor; k < bucket; k++) {
    int32_t units_per_second, units_in_group;
    compute_flow_rate(pool->units_in_reserve, &units_per_second, &units_in_group);
    float units_per_bucket = static_cast<float>(units_per_second) * BUCKET_MS / 1000.f;
    VEMRAFS_ASSERT_MSG(units_per_bucket > 0.f, "units_per_bucket > 0.f");
    // The fraction is settled by a random draw so that slow rates are right on average. At 1024
    // units per second a 4 ms bucket is due 4.096 units and gets 4 or sometimes 5; at 4 per second
    // it is due 0.016 and mostly gets none.
    auto units = static_cast<int32_t>(units_per_bucket);
    if (uniform_float(rng) <= units_per_bucket - static_cast<float>(units)) units++;
    // A bucket takes no more than the top group holds, so the next bucket sees the lower group's
    // rate. It also keeps the reserve from going negative, since units_in_group never exceeds it.
    units = std::min(units, units_in_group);
    pool->buckets[k % BUCKETS] = static_cast<uint8_t>(units);
    pool->units_in_reserve -= units;
    pool->units_consumable += units;
    if (pool->units_in_reserve <= 0) {
      VEMRAFS_ASSERT_MSG(pool->units_in_reserve == 0, "pool->units_in_reserve == 0");
      break;
    }
  }
  pool->bucket_cursor = bucket;
}

// Takes the units out of the slots as well as out of the total. The slots must keep adding up to
// units_consumable, or tick would later return spent units to the reserve.
template <int64_t BUCKET_MS, int BUCKETS>
void UnitPool<BUCKET_MS, BUCKETS>::consume_units(UnitPool* pool, int32_t amount) {
  VEMRAFS_ASSERT_MSG(pool != nullptr, "pool != nullptr");
  VEMRAFS_ASSERT_MSG(amount >= 0, "amount >= 0");
  VEMRAFS_ASSERT_MSG(amount <= pool->units_consumable, "amount <= pool->units_consumable");
  pool->units_consumable -= amount;
  for (int i = 0; i < BUCKETS && amount > 0; i++) {
    // The slot at the cursor is the next to expire, so the oldest units are spent first.
    uint8_t& slot = pool->buckets[(pool->bucket_cursor + i) % BUCKETS];
    int32_t taken = std::min<int32_t>(slot, amount);
    slot = static_cast<uint8_t>(slot - taken);
    amount -= taken;
  }
  VEMRAFS_ASSERT_MSG(amount == 0, "amount == 0");
}

// Only an estimate for how long to sleep: it uses the present rate and ignores other waiters. It
// is never earlier than the end of the current bucket, before which a new tick might release
// nothing. Eight units at 4 per second give now + 2001 ms.
template <int64_t BUCKET_MS, int BUCKETS>
int64_t UnitPool<BUCKET_MS, BUCKETS>::approx_time_until_consumable(const UnitPool* pool, int64_t now,
                                                                   int32_t amount) {
  int32_t units_per_second, units_in_group;
  compute_flow_rate(pool->units_in_reserve, &units_per_second, &units_in_group);
  int64_t next_bucket_end = pool->t0 + BUCKET_MS * static_cast<int64_t>(pool->bucket_cursor) + BUCKET_MS;
  auto release_time = static_cast<int64_t>(static_cast<float>(amount) * 1000.f / static_cast<float>(units_per_second));
  return std::max(next_bucket_end, now + release_time + 1);
}

// The member templates are defined in this source file, so a pool with other parameters needs its
// own instantiation here to link.
template struct UnitPool<4, 250>;

// --- FileIOThrottle ---------------------------------------------------------

FileIOThrottle::Consumer::~Consumer() { VEMRAFS_ASSERT_MSG(!this->waiting, "!this->waiting"); }

// The budget is empty after this, so consume_units fails for any amount above 0 that the consumer
// does not already hold until set_unit_budget is called.
void FileIOThrottle::init(FileIOThrottle* throttle, FileIORuntime* clock) {
  VEMRAFS_ASSERT_MSG(throttle != nullptr, "throttle != nullptr");
  std::unique_lock<std::mutex> lock(throttle->mutex);
  throttle->clock = clock;
  throttle->is_shutdown = false;
  throttle->extra_units = 0;
  throttle->first_consumer = throttle->last_consumer = nullptr;
  UnitPool<4, 250>::init(&throttle->pool, clock->steady_ms());
}

// Replaces what is left of the old budget and does not add to it. A budget of 100000 puts 65536
// units into the pool and 34464 into extra_units. The tick at the end hands new units to waiters
// at once instead of leaving them to sleep out their estimate.
void FileIOThrottle::set_unit_budget(FileIOThrottle* throttle, int32_t unit_budget) {
  VEMRAFS_ASSERT_MSG(throttle != nullptr, "throttle != nullptr");
  VEMRAFS_ASSERT_MSG(unit_budget >= 0, "unit_budget >= 0");
  std::unique_lock<std::mutex> lock(throttle->mutex);
  int32_t pool_part = std::min(unit_budget, NUM_UNITS_THROTTLE);
  throttle->extra_units = unit_budget - pool_part;
  UnitPool<4, 250>::set_budget(&throttle->pool, pool_part);
  tick(throttle, lock);
}

int32_t FileIOThrottle::get_unit_budget(FileIOThrottle* throttle) {
  VEMRAFS_ASSERT_MSG(throttle != nullptr, "throttle != nullptr");
  std::unique_lock<std::mutex> lock(throttle->mutex);
  return throttle->extra_units + throttle->pool.units_consumable + throttle->pool.units_in_reserve;
}

// Moves the pool to the present time and serves the waiters. No thread does this in the
// background: units are released only when a caller passes through here, which is why the consume,
// wait and budget calls all start or end with it.
void FileIOThrottle::tick(FileIOThrottle* throttle, std::unique_lock<std::mutex>& lock) {
  assert_locked(lock);
  UnitPool<4, 250>::tick(&throttle->pool, throttle->clock->steady_ms(), &throttle->rng);
  bool notify = false;
  int32_t distributed = 0;
  distribute_units_to_consumers(throttle, lock, throttle->extra_units, &distributed, &notify);
  throttle->extra_units -= distributed;
  // Extra units left over mean that every waiter has been filled, so the pool is touched only once
  // they are gone.
  if (throttle->extra_units <= 0) {
    bool notify_pool = false;
    distribute_units_to_consumers(throttle, lock, throttle->pool.units_consumable, &distributed, &notify_pool);
    UnitPool<4, 250>::consume_units(&throttle->pool, distributed);
    notify = notify || notify_pool;
  }
  // All waiters share one condition variable, so each must wake to see whether it is the one that
  // was filled.
  if (notify) throttle->cond.notify_all();
}

// Takes what there is, up to amount, from the extra units first: for 10 wanted with 3 extra and 4
// consumable it takes 7. The caller has to handle a partial result.
void FileIOThrottle::consume_units_from_pools(FileIOThrottle* throttle, std::unique_lock<std::mutex>& lock,
                                              int32_t amount, int32_t* amount_consumed) {
  assert_locked(lock);
  VEMRAFS_ASSERT_MSG(amount >= 0, "amount >= 0");
  VEMRAFS_ASSERT_MSG(amount_consumed != nullptr, "amount_consumed != nullptr");
  int32_t consumed = std::min(amount, std::max(throttle->extra_units, 0));
  throttle->extra_units -= consumed;
  if (consumed < amount && throttle->extra_units <= 0) {
    int32_t from_pool = std::min(amount - consumed, throttle->pool.units_consumable);
    UnitPool<4, 250>::consume_units(&throttle->pool, from_pool);
    consumed += from_pool;
  }
  *amount_consumed = consumed;
}

// Hands up to amount units to the linked consumers but leaves the source pool alone; the caller
// must subtract *amount_distributed from it. *notify_consumers is set only when some consumer got
// its full need, as a partly served one has no reason to wake.
void FileIOThrottle::distribute_units_to_consumers(FileIOThrottle* throttle, std::unique_lock<std::mutex>& lock,
                                                   int32_t amount, int32_t* amount_distributed,
                                                   bool* notify_consumers) {
  assert_locked(lock);
  VEMRAFS_ASSERT_MSG(amount >= 0, "amount >= 0");
  VEMRAFS_ASSERT_MSG(amount_distributed != nullptr, "amount_distributed != nullptr");
  VEMRAFS_ASSERT_MSG(notify_consumers != nullptr, "notify_consumers != nullptr");
  *amount_distributed = 0;
  if (amount == 0) return;
  DynamicArrayFixed<Consumer*, 32> needy;
  // 64 bits wide because the needs of many waiters can add up to more than an int32_t.
  int64_t total_need = 0;
  for (Consumer* c = throttle->first_consumer; c; c = c->next) {
    int32_t need = c->units_wanted - c->units;
    if (need <= 0) continue;
    needy.push_back(c);
    total_need += need;
  }
  if (needy.empty()) return;
  if (amount >= total_need) {
    for (Consumer* c : needy) c->units = c->units_wanted;
    *amount_distributed = static_cast<int32_t>(total_need);
    *notify_consumers = true;
    return;
  }
  int32_t left = amount;
  // Returns true when the consumer is full and has been erased from needy. The index then no
  // longer refers to it, so the loop below must not advance.
  auto give = [&](uint64_t index, int32_t units) {
    Consumer* c = needy[index];
    c->units += units;
    left -= units;
    if (c->units < c->units_wanted) return false;
    needy.erase(index);
    *notify_consumers = true;
    return true;
  };
  while (left > 0 && !needy.empty()) {
    auto m = static_cast<int32_t>(needy.size);
    // Not enough for more than one unit each, so single units go to random picks.
    if (m >= left) {
      uint64_t index = std::uniform_int_distribution<uint64_t>(0, needy.size - 1)(throttle->rng);
      give(index, 1);
      continue;
    }
    // Here left is greater than m, so whole is at least 1 and each pass makes progress. With 7
    // units for 3 waiters the share is 2.33: each is offered 2 or 3, cut to its need and to what
    // is left.
    float share = static_cast<float>(left) / static_cast<float>(m);
    auto whole = static_cast<int32_t>(share);
    float fraction = share - static_cast<float>(whole);
    for (uint64_t i = 0; i < needy.size && left > 0;) {
      int32_t units = whole + (uniform_float(&throttle->rng) <= fraction ? 1 : 0);
      units = std::min({units, needy[i]->units_wanted - needy[i]->units, left});
      if (!give(i, units)) i++;
    }
  }
  *amount_distributed = amount - left;
}

bool FileIOThrottle::consume_units(FileIOThrottle* throttle, Consumer* consumer, int32_t amount) {
  VEMRAFS_ASSERT_MSG(throttle != nullptr, "throttle != nullptr");
  VEMRAFS_ASSERT_MSG(consumer != nullptr, "consumer != nullptr");
  VEMRAFS_ASSERT_MSG(!consumer->waiting, "!consumer->waiting");
  if (amount <= 0) return true;
  // Also the way a writer pays after a successful wait: it then holds exactly units_wanted, and a
  // call with the same amount succeeds here.
  if (consumer->units >= amount) {
    consumer->units -= amount;
    return true;
  }
  std::unique_lock<std::mutex> lock(throttle->mutex);
  // Consumers already waiting are served by this tick before the caller takes from what remains.
  tick(throttle, lock);
  int32_t need = amount - consumer->units;
  int32_t taken = 0;
  consume_units_from_pools(throttle, lock, need, &taken);
  // The partial take stays with the consumer. Wanting 5, holding 2 and getting 1, it ends with 3
  // units and units_wanted 5, and wait then looks for the other 2.
  if (taken < need) {
    consumer->units += taken;
    consumer->units_wanted = amount;
    return false;
  }
  consumer->units = 0;
  return true;
}

bool FileIOThrottle::wait(FileIOThrottle* throttle, Consumer* consumer, int64_t timeout_in_ms) {
  VEMRAFS_ASSERT_MSG(throttle != nullptr, "throttle != nullptr");
  VEMRAFS_ASSERT_MSG(consumer != nullptr, "consumer != nullptr");
  VEMRAFS_ASSERT_MSG(!consumer->waiting, "!consumer->waiting");
  VEMRAFS_ASSERT_MSG(timeout_in_ms >= 0, "timeout_in_ms >= 0");
  int32_t missing = consumer->units_wanted - consumer->units;
  if (missing <= 0) return true;

  std::unique_lock<std::mutex> lock(throttle->mutex);
  tick(throttle, lock);
  int32_t taken = 0;
  consume_units_from_pools(throttle, lock, missing, &taken);
  consumer->units += taken;
  if (consumer->units >= consumer->units_wanted) return true;

  // From here until it is unlinked, other threads' ticks may write to consumer->units, so it is
  // read only with the mutex held.
  consumer->waiting = true;
  consumer->next = nullptr;
  consumer->prev = throttle->last_consumer;
  if (throttle->last_consumer) {
    throttle->last_consumer->next = consumer;
  } else {
    VEMRAFS_ASSERT_MSG(throttle->first_consumer == nullptr, "throttle->first_consumer == nullptr");
    throttle->first_consumer = consumer;
  }
  throttle->last_consumer = consumer;

  int64_t deadline = throttle->clock->steady_ms() + (timeout_in_ms > 0 ? timeout_in_ms : DEFAULT_WAIT_MS);
  bool satisfied = false;
  // Each round sleeps, ticks and checks again, so a spurious or early wake-up does no harm. The
  // units are checked right after the tick, before the deadline, so units that arrive at the last
  // moment still count.
  for (;;) {
    if (throttle->is_shutdown) break;
    int64_t now = throttle->clock->steady_ms();
    if (now >= deadline) break;
    int64_t until =
        std::min(UnitPool<4, 250>::approx_time_until_consumable(&throttle->pool, now, missing), deadline);
    // Sleeping releases the mutex, which lets other threads tick, fill this consumer and notify it
    // before the estimate is up.
    if (until > now) throttle->cond.wait_for(lock, std::chrono::milliseconds(until - now));
    tick(throttle, lock);
    if (consumer->units >= consumer->units_wanted) {
      satisfied = true;
      break;
    }
  }

  // Every way out of the loop passes here with the mutex held. The consumer must be unlinked
  // before wait returns, or the list would point to an object its owner may destroy. Waiters leave
  // in any order, so it may sit at the head, the middle or the tail.
  consumer->waiting = false;
  if (consumer->prev) {
    consumer->prev->next = consumer->next;
  } else {
    throttle->first_consumer = consumer->next;
  }
  if (consumer->next) {
    consumer->next->prev = consumer->prev;
  } else {
    throttle->last_consumer = consumer->prev;
  }
  consumer->next = consumer->prev = nullptr;
  return satisfied;
}

void FileIOThrottle::shutdown(FileIOThrottle* throttle) {
  VEMRAFS_ASSERT_MSG(throttle != nullptr, "throttle != nullptr");
  std::unique_lock<std::mutex> lock(throttle->mutex);
  // Set under the mutex so that a waiter cannot check the flag, miss the notification and then go
  // to sleep. It stays set until init.
  throttle->is_shutdown = true;
  throttle->cond.notify_all();
}

// --- The store's throttle -------------------------------------------------------

FileIOThrottle* FileIOInternal::write_throttle() {
  // Created on the first call and shared by the whole process. It has no clock until
  // init_write_throttle has run, and tick dereferences the clock, so that must come before any
  // write.
  static FileIOThrottle throttle;
  return &throttle;
}

int32_t FileIO::compute_unit_budget(uint64_t free_bytes) {
  // With 16 KiB pages this is 2^45 / 2^14 = 2^31 units, one more than an int32_t holds; anything
  // below fits the cast.
  constexpr uint64_t UNLIMITED_FROM = uint64_t{1} << 45;  // 32 TiB
  if (free_bytes >= UNLIMITED_FROM) return INT32_MAX;
  return static_cast<int32_t>(free_bytes / CACHE_PAGE_SIZE);
}

// The less space is free, the sooner it is measured again, because space used by others shows up
// only at the next check. 5 GiB free gives 5 s.
int64_t FileIO::compute_budget_check_period_ms(uint64_t free_bytes) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  if (free_bytes >= uint64_t{1} << 40) return 60000;
  if (free_bytes >= 100 * GiB) return 30000;
  if (free_bytes >= 10 * GiB) return 10000;
  if (free_bytes >= GiB) return 5000;
  if (free_bytes >= 104857600) return 2000;
  return 1000;
}

// Returns the free bytes, from which the timer picks its next period. A failed query leaves the
// budget as it was and returns 0, which leads to the shortest period and so a quick retry.
uint64_t FileIO::update_write_throttle_budget() {
  OSPath root = FileIOInternal::state().data_root_dir;
  uint64_t free_bytes = 0;
  if (!OSFile::available_disk_space(root, &free_bytes)) {
    // Saved first, since logging may change errno.
    int error = errno;
    logger->error("write throttle: failed to query disk space on '{}': errno={} ({})",
                  std::string_view(root.data, root.size), error, std::strerror(error));
    return 0;
  }
  int32_t budget = compute_unit_budget(free_bytes);
  FileIOThrottle::set_unit_budget(FileIOInternal::write_throttle(), budget);
  // The check runs every few seconds for the daemon's life: the log hears
  // of the first budget and of each large change, the rest goes to debug.
  static std::atomic<int32_t> logged_budget{-1};
  int32_t last = logged_budget.load(std::memory_order_relaxed);
  // The + 1 keeps an unchanged budget of 0 from counting as a change. After a logged 8000 the step
  // is 1001, so 9000 goes to debug and 9001 to info. The difference is taken in 64 bits so it
  // cannot overflow.
  bool large_change = last < 0 || std::abs(int64_t{budget} - last) >= int64_t{last} / BUDGET_LOG_CHANGE_DIVISOR + 1;
  // Only a logged budget becomes the new reference, so a slow drift adds up until it is reported.
  if (large_change) logged_budget.store(budget, std::memory_order_relaxed);
  logger->log(large_change ? spdlog::level::info : spdlog::level::debug,
              "write throttle: cache disk free space {}MiB, unit budget: {}", free_bytes >> 20, budget);
  return free_bytes;
}

void FileIOInternal::throttle_budget_timer_tick(bool cancelled) {
  // Arming an armed timer cancels the old wait, which then arrives here. Arming again from it
  // would cancel the wait that replaced it.
  if (cancelled) return;
  uint64_t free_bytes = FileIO::update_write_throttle_budget();
  int64_t period = FileIO::compute_budget_check_period_ms(free_bytes);
  FileIO::logger->debug("write throttle: next check in {}s", period / 1000);
  // The timer fires once, so each run arms the next one.
  runtime()->set_timer(FileIORuntime::THROTTLE_BUDGET_TIMER, period, throttle_budget_timer_tick);
}

// The order matters: init sets the clock and empties the budget, and the first measurement then
// fills it. If that query fails the budget stays 0, and writers find no units until a later timer
// run succeeds.
void FileIOInternal::init_write_throttle() {
  FileIOThrottle::init(write_throttle(), runtime());
  FileIO::update_write_throttle_budget();
  runtime()->set_timer(FileIORuntime::THROTTLE_BUDGET_TIMER, FIRST_BUDGET_CHECK_MS, throttle_budget_timer_tick);
}

// Turns waiting writers away; the budget timer is not touched here.
void FileIOInternal::shutdown_write_throttle() { FileIOThrottle::shutdown(write_throttle()); }

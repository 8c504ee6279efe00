// The write throttle: budgets from free space, the flow-rate curve, the
// unit pool's releases, distribution to waiters and shutdown.
#include <atomic>
#include <thread>

#include "common/file_io/file_io_throttle.h"
#include "file_io_fixture.h"

namespace {

using Pool = UnitPool<4, 250>;

TEST(FileIOThrottleBudgetTest, BudgetAndCheckPeriodFromFreeSpace) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30, TiB = uint64_t{1} << 40;
  struct Case {
    uint64_t free_bytes;
    int32_t budget;
    int64_t period_ms;
  } cases[] = {
      {0, 0, 1000},
      {100 * MiB - 1, 6399, 1000},
      {100 * MiB, 6400, 2000},
      {GiB, 65536, 5000},
      {10 * GiB, 655360, 10000},
      {100 * GiB, 6553600, 30000},
      {TiB, 67108864, 60000},
      {32 * TiB - 1, 2147483647, 60000},
      {32 * TiB, 2147483647, 60000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileIO::compute_unit_budget(c.free_bytes), c.budget) << c.free_bytes;
    EXPECT_EQ(FileIO::compute_budget_check_period_ms(c.free_bytes), c.period_ms) << c.free_bytes;
  }
}

TEST(FileIOThrottleBudgetTest, FlowRateCurve) {
  struct Case {
    int32_t reserve;
    int32_t units_per_second;
  } cases[] = {{0, 4},     {1, 4},      {4096, 4},    {8192, 5},     {16384, 18},
               {32768, 128}, {49152, 430}, {65024, 1000}, {65025, 1024}, {65536, 1024}};
  for (const Case& c : cases) {
    int32_t rate = 0, in_group = 0;
    Pool::compute_flow_rate(c.reserve, &rate, &in_group);
    EXPECT_EQ(rate, c.units_per_second) << c.reserve;
    // An independent form of the curve: 4 + 1020 (g / 127)^3.
    if (c.reserve > 0) {
      int g = std::min((c.reserve - 1) / 512, 127);
      double x = g / 127.0;
      EXPECT_NEAR(rate, 4 + 1020 * x * x * x, 1.0) << c.reserve;
      EXPECT_EQ(in_group, c.reserve - 512 * g);
    }
  }
}

class FileIOThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override { FileIOThrottle::init(&throttle_, &clock_); }
  FakeRuntime clock_;
  FileIOThrottle throttle_;
};

TEST_F(FileIOThrottleTest, BudgetAboveTheThrottledPartIsHandedOutAtOnce) {
  FileIOThrottle::set_unit_budget(&throttle_, 655360);
  EXPECT_EQ(throttle_.extra_units, 589824);
  EXPECT_EQ(throttle_.pool.units_consumable + throttle_.pool.units_in_reserve, 65536);
  EXPECT_EQ(FileIOThrottle::get_unit_budget(&throttle_), 655360);
  FileIOThrottle::Consumer consumer;
  EXPECT_TRUE(FileIOThrottle::consume_units(&throttle_, &consumer, 1000));
  EXPECT_EQ(FileIOThrottle::get_unit_budget(&throttle_), 655360 - 1000);

  // Exactly 1 GiB free: everything is rate-limited from the first unit.
  FileIOThrottle::set_unit_budget(&throttle_, 65536);
  EXPECT_EQ(throttle_.extra_units, 0);
  EXPECT_FALSE(FileIOThrottle::consume_units(&throttle_, &consumer, 1));
  EXPECT_EQ(consumer.units_wanted, 1);
}

TEST_F(FileIOThrottleTest, PoolReleasesAtTheRateOfItsReserve) {
  std::mt19937 rng;
  struct Case {
    int32_t reserve;
    int min_per_bucket, max_per_bucket;
    int min_total, max_total;
  } cases[] = {
      // 1024 per second, falling to about 977 as the top groups empty.
      {65536, 3, 5, 950, 1100},
      {4096, 0, 1, 0, 16},        // 4 per second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reserve);
    Pool pool;
    Pool::init(&pool, 1000);
    Pool::set_budget(&pool, c.reserve);
    Pool::tick(&pool, 1000 + 1000, &rng);  // one second: 250 buckets
    int total = 0;
    for (uint8_t units : pool.buckets) {
      EXPECT_GE(units, c.min_per_bucket);
      EXPECT_LE(units, c.max_per_bucket);
      total += units;
    }
    EXPECT_GE(total, c.min_total);
    EXPECT_LE(total, c.max_total);
    EXPECT_EQ(pool.units_consumable, total);
    EXPECT_EQ(pool.units_consumable + pool.units_in_reserve, c.reserve);
  }
}

TEST_F(FileIOThrottleTest, PoolLeftAloneReturnsUnconsumedUnitsThenReleasesOneSecond) {
  std::mt19937 rng;
  Pool pool;
  Pool::init(&pool, 0);
  Pool::set_budget(&pool, 65536);
  Pool::tick(&pool, 1000, &rng);
  int32_t first_second = pool.units_consumable;
  EXPECT_GT(first_second, 900);
  Pool::tick(&pool, 3000, &rng);  // two seconds later
  EXPECT_LE(pool.units_consumable, 1280);  // at most one second's worth
  EXPECT_GT(pool.units_consumable, 900);
  EXPECT_EQ(pool.units_consumable + pool.units_in_reserve, 65536);
  Pool::consume_units(&pool, 10);
  EXPECT_EQ(pool.units_consumable + pool.units_in_reserve, 65526);
}

// Consumers linked as waiters, without threads.
TEST_F(FileIOThrottleTest, DistributionToWaiters) {
  struct Case {
    int32_t units;
    int waiters;
    int satisfied;
    int32_t left;
  } cases[] = {{3, 5, 3, 0}, {5, 3, 3, 2}, {0, 2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    std::vector<FileIOThrottle::Consumer> consumers(c.waiters);
    for (int i = 0; i < c.waiters; i++) {
      consumers[i].units_wanted = 1;
      consumers[i].prev = i ? &consumers[i - 1] : nullptr;
      consumers[i].next = i + 1 < c.waiters ? &consumers[i + 1] : nullptr;
    }
    throttle_.first_consumer = &consumers.front();
    throttle_.last_consumer = &consumers.back();
    std::unique_lock<std::mutex> lock(throttle_.mutex);
    int32_t distributed = 0;
    bool notify = false;
    FileIOThrottle::distribute_units_to_consumers(&throttle_, lock, c.units, &distributed, &notify);
    int satisfied = 0;
    for (const auto& consumer : consumers) satisfied += consumer.units == 1;
    EXPECT_EQ(satisfied, c.satisfied);
    EXPECT_EQ(c.units - distributed, c.left);
    EXPECT_EQ(notify, c.satisfied > 0);
    throttle_.first_consumer = throttle_.last_consumer = nullptr;
  }
}

// Five writers wait for one unit each; three units arrive: exactly three
// go on, the other two keep waiting until the throttle shuts down.
TEST_F(FileIOThrottleTest, ThreeUnitsLetThreeOfFiveWaitersThrough) {
  FileIOThrottle::set_unit_budget(&throttle_, 0);
  std::atomic<int> through{0}, refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 5; i++) {
    writers.emplace_back([&] {
      FileIOThrottle::Consumer consumer;
      if (FileIOThrottle::consume_units(&throttle_, &consumer, 1)) {
        through++;
        return;
      }
      if (FileIOThrottle::wait(&throttle_, &consumer, 0)) {
        EXPECT_TRUE(FileIOThrottle::consume_units(&throttle_, &consumer, 1));
        through++;
      } else {
        refused++;
      }
    });
  }
  auto waiting = [&] {
    std::lock_guard<std::mutex> guard(throttle_.mutex);
    int n = 0;
    for (auto* c = throttle_.first_consumer; c; c = c->next) n++;
    return n;
  };
  while (waiting() < 5) std::this_thread::yield();
  // The clock stands still, so the pool releases nothing: only these three
  // units above the throttled part are there to hand out.
  FileIOThrottle::set_unit_budget(&throttle_, FileIOThrottle::NUM_UNITS_THROTTLE + 3);
  while (through.load() < 3) std::this_thread::yield();
  EXPECT_EQ(waiting(), 2);
  FileIOThrottle::shutdown(&throttle_);
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(through.load(), 3);
  EXPECT_EQ(refused.load(), 2);
}

TEST_F(FileIOThrottleTest, TimeOutFollowsTheMonotonicClock) {
  FileIOThrottle::set_unit_budget(&throttle_, 0);
  FileIOThrottle::Consumer consumer;
  ASSERT_FALSE(FileIOThrottle::consume_units(&throttle_, &consumer, 1));
  // A wall clock set back an hour changes nothing for the throttle.
  clock_.step_wall_clock(-3600 * 1000);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_FALSE(FileIOThrottle::wait(&throttle_, &consumer, 15000));
    done = true;
  });
  // The waiter may start late on a loaded machine: keep the clock moving
  // until it has timed out rather than for a fixed number of steps.
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock_.advance(1000);
  }
  waiter.join();
  EXPECT_FALSE(consumer.waiting);
  // consume_units keeps working after shutdown; waits do not.
  FileIOThrottle::shutdown(&throttle_);
  FileIOThrottle::set_unit_budget(&throttle_, FileIOThrottle::NUM_UNITS_THROTTLE + 1);
  FileIOThrottle::Consumer other;
  EXPECT_TRUE(FileIOThrottle::consume_units(&throttle_, &other, 1));
  FileIOThrottle::set_unit_budget(&throttle_, 0);
  EXPECT_FALSE(FileIOThrottle::consume_units(&throttle_, &other, 1));
  EXPECT_FALSE(FileIOThrottle::wait(&throttle_, &other, 0));
}

}  // namespace

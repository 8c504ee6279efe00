/*
 * Checks the periodic sweep that sends an oplock break once a written file has gone quiet and that
 * drops breaks left unacknowledged. The sweep timer is real and runs on the pumped main loop,
 * while the age of a write is measured on a fake clock, so seconds of quiet pass in milliseconds.
 * A callback registered with the async router for the test connection records the length of each
 * message sent. The tuning, tracked writes, lease table and router are shared by the whole
 * process, so the fixture sets them up and puts them back around each test.
 */
#include "vemrafs/mount/smb/server/smb_write_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "support/main_loop_pump.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"

namespace {

constexpr uint64_t SMB_WRITE_SWEEP_CONN = 0x1020'0201;
constexpr uint64_t NODE = 4242;
// The sweep runs this often on the real main loop; the quiet check reads
// a clock the test moves by one second after every tick.
constexpr int64_t TEST_PERIOD_MS = 5;
// 12 * 5 = 60 ms of pumping, enough for about a dozen sweeps at the fixture's period if a timer
// were still armed.
constexpr std::chrono::milliseconds QUIET_SPAN{TEST_PERIOD_MS * 12};

int64_t g_fake_ms = 0;
int64_t fake_clock() { return g_fake_ms; }
bool g_stopping = false;
bool fake_stopping() { return g_stopping; }

class SmbWriteSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake_ms = 100000;
    g_stopping = false;
    SmbSweepTuning tuning;
    tuning.period_ms = TEST_PERIOD_MS;
    tuning.clock_ms = fake_clock;
    tuning.is_stopping = fake_stopping;
    smb_set_sweep_tuning(tuning);
    smb_reset_write_tracking();
    SmbLeaseTable::instance().clear();
    // The tick counter is not reset here, so tests compare against this baseline rather than zero.
    ticks_at_start = smb_sweep_ticks();
    // The callback captures the fixture, so TearDown has to remove the connection before the
    // fixture is destroyed.
    SmbAsyncRouter::instance().add(SMB_WRITE_SWEEP_CONN, [this](const uint8_t*, uint64_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(length);
      return true;
    });
  }
  void TearDown() override {
    // The timer goes first, so no sweep runs while its connection, leases and tuning are taken
    // away.
    smb_timers_stop();
    SmbAsyncRouter::instance().remove(SMB_WRITE_SWEEP_CONN);
    SmbLeaseTable::instance().clear();
    smb_reset_write_tracking();
    smb_set_sweep_tuning(SmbSweepTuning{});
  }

  void hold_batch(uint64_t file_id) {
    ASSERT_EQ(SmbLeaseTable::instance().oplock_grant(SMB_WRITE_SWEEP_CONN, file_id, SmbLeaseStream{NODE, ""},
                                                     SMB2_OPLOCK_LEVEL_BATCH, {}),
              SMB2_OPLOCK_LEVEL_BATCH);
  }
  size_t breaks_sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }
  // Waits for the next tick on the main loop, then one second passes.
  void next_tick() {
    // The counter is read before pumping, so only a tick during this call ends the wait.
    uint64_t before = smb_sweep_ticks();
    ASSERT_TRUE(pump_main_loop_until([&] { return smb_sweep_ticks() > before; }));
    g_fake_ms += 1000;
  }

  std::mutex mutex;
  std::vector<uint64_t> sent;
  uint64_t ticks_at_start = 0;
};

// The write is noted at 101400. The ticks after it read 101400, 102400, 103400 and 104400, so the
// third sees 2000 ms of quiet and the fourth 3000 ms. The cap of 10 ends the loop when no break
// comes.
TEST_F(SmbWriteSweepTest, FileWrittenOnceIsBrokenThreeToFourTicksLater) {
  hold_batch(1);
  smb_timers_start();
  next_tick();
  g_fake_ms += 400;  // the write falls between two ticks
  smb_note_write(NODE);
  int ticks = 0;
  while (breaks_sent() == 0 && ticks < 10) {
    next_tick();
    ++ticks;
  }
  EXPECT_GE(ticks, 3);
  EXPECT_LE(ticks, 4);
  ASSERT_EQ(breaks_sent(), 1u);
  EXPECT_EQ(sent[0], 88u);
  EXPECT_EQ(smb_pending_write_count(), 0u);
  EXPECT_TRUE(SmbLeaseTable::instance().node_has_write_cache(NODE));  // until the client acknowledges
}

TEST_F(SmbWriteSweepTest, FileWrittenEveryTickIsNeverBroken) {
  hold_batch(1);
  smb_timers_start();
  for (int i = 0; i < 8; ++i) {
    // Noted at the same fake time the next tick reads, so the sweep finds an age of 0 ms each time
    // and the entry stays pending.
    smb_note_write(NODE);
    next_tick();
  }
  EXPECT_EQ(breaks_sent(), 0u);
  EXPECT_EQ(smb_pending_write_count(), 1u);
}

TEST_F(SmbWriteSweepTest, ClosingAWritableOpenCancelsTheQuietBreak) {
  hold_batch(1);
  smb_note_write(NODE);
  smb_note_write(NODE + 1);
  smb_forget_write(NODE);
  EXPECT_EQ(smb_pending_write_count(), 1u);
  smb_timers_start();
  for (int i = 0; i < 5; ++i) next_tick();
  EXPECT_EQ(breaks_sent(), 0u);
  EXPECT_EQ(smb_pending_write_count(), 0u);  // the other file's quiet break went (nobody to tell)
}

TEST_F(SmbWriteSweepTest, TheSweepExpiresUnacknowledgedBreaks) {
  // Set before the grant and the break, so that the break's age is counted on the fake clock.
  SmbLeaseTable::instance().set_clock(fake_clock);
  hold_batch(1);
  smb_break_leases(SmbLeaseStream{NODE, ""});
  smb_timers_start();
  // The break starts at 100000 and the 34th tick reads 133000, 33 s later, with the oplock still
  // held. The next two read 134000 and 135000, by when it must be gone.
  for (int i = 0; i < 34; ++i) next_tick();
  EXPECT_EQ(SmbLeaseTable::instance().oplock_count(), 1u);
  next_tick();
  next_tick();
  EXPECT_EQ(SmbLeaseTable::instance().oplock_count(), 0u);
  SmbLeaseTable::instance().set_clock(nullptr);
}

TEST_F(SmbWriteSweepTest, StartingTwiceKeepsOneTimerAndStoppingTwiceIsHarmless) {
  // A period long enough that, right after a tick, only a second wait on
  // the same expiry could be ready.
  SmbSweepTuning slow;
  slow.period_ms = 200;
  slow.clock_ms = fake_clock;
  slow.is_stopping = fake_stopping;
  smb_set_sweep_tuning(slow);
  smb_timers_start();
  smb_timers_start();
  next_tick();
  while (io_context_poll_one() != 0) {
  }
  EXPECT_EQ(smb_sweep_ticks(), 0u + ticks_at_start + 1);
  smb_timers_stop();
  EXPECT_FALSE(smb_timers_running());
  smb_timers_stop();
  uint64_t ticks = smb_sweep_ticks();
  pump_main_loop_for(QUIET_SPAN);
  EXPECT_EQ(smb_sweep_ticks(), ticks);  // no second timer left running
  smb_timers_start();
  next_tick();  // and it starts again
}

TEST_F(SmbWriteSweepTest, OnceTheDaemonStopsTheNextTickNeitherBreaksNorRearms) {
  hold_batch(1);
  smb_note_write(NODE);
  smb_timers_start();
  next_tick();
  // The next tick would see the write 6000 ms old (106000 - 100000), well overdue, so only the
  // stop flag can hold the break back.
  g_fake_ms += 5000;
  g_stopping = true;
  uint64_t ticks = smb_sweep_ticks();
  pump_main_loop_for(QUIET_SPAN);
  // Clearing the flag tells a timer that was not rearmed from one that merely skipped its work:
  // the latter would tick again in the second span.
  g_stopping = false;
  pump_main_loop_for(QUIET_SPAN);
  EXPECT_EQ(smb_sweep_ticks(), ticks);
  EXPECT_EQ(breaks_sent(), 0u);
  EXPECT_EQ(smb_pending_write_count(), 1u);
}

}  // namespace

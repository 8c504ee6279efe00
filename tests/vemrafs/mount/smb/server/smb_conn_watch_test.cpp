// The connection thread's bookkeeping without a socket: when a quiet
// connection is worth a stall or credits report, which answers count as
// failures, and how a handled frame becomes records of the recent-frames
// history and per-command figures.

#include "vemrafs/mount/smb/server/smb_conn_watch.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/smb_test_client.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_connection.h"

namespace {

constexpr uint64_t kSecond = 1'000'000;

TEST(SmbStallWorthReportingTest, ReportsOnlyWhenOwedAtLeastDoubled) {
  struct Case {
    uint64_t owed;
    uint64_t last;
    bool worth;
    uint64_t last_after;
  };
  const Case cases[] = {
      {0, 0, false, 0},
      {1, 0, true, 1},
      {1, 1, false, 1},
      {2, 1, true, 2},
      {3, 2, false, 2},
      {4, 2, true, 4},
      {7, 4, false, 4},
      {UINT64_MAX, UINT64_MAX / 2, true, UINT64_MAX},
      // Twice the last reported does not fit in 64 bits: never reached.
      {UINT64_MAX, uint64_t{1} << 63, false, uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    uint64_t last = c.last;
    EXPECT_EQ(smb_stall_worth_reporting(c.owed, &last), c.worth) << c.owed << " after " << c.last;
    EXPECT_EQ(last, c.last_after) << c.owed << " after " << c.last;
  }
}

// A connection's life as a sequence of stall checks: quiet time, answers
// owed, client credits, and what the check should find.
struct StallStep {
  uint64_t quiet_us;
  uint64_t owed;
  uint32_t credits;
  SmbStallFinding finding;
};

void run_stall_steps(const std::vector<StallStep>& steps) {
  SmbServerTuning tuning;  // 5 s before a stall, 30 s before a credits report
  SmbStallWatch watch;
  for (size_t i = 0; i < steps.size(); ++i) {
    const StallStep& step = steps[i];
    EXPECT_EQ(smb_stall_check(&watch, step.quiet_us, step.owed, step.credits, tuning), step.finding) << "step " << i;
  }
}

TEST(SmbStallCheckTest, OwedAnswersAreReportedOncePerQuietPeriodAndAgainOnlyWhenDoubled) {
  run_stall_steps({
      {4 * kSecond, 1, 1, SMB_STALL_NOTHING},  // not quiet long enough
      {5 * kSecond, 1, 1, SMB_STALL_OWED},
      {9 * kSecond, 1, 1, SMB_STALL_NOTHING},  // same period
      {0, 1, 1, SMB_STALL_NOTHING},            // a frame: a new period begins
      {6 * kSecond, 1, 1, SMB_STALL_NOTHING},  // 1 is not twice 1
      {0, 2, 1, SMB_STALL_NOTHING},
      {6 * kSecond, 2, 1, SMB_STALL_OWED},
      {0, 3, 1, SMB_STALL_NOTHING},
      {6 * kSecond, 3, 1, SMB_STALL_NOTHING},  // 3 is below twice 2
      {8 * kSecond, 4, 1, SMB_STALL_NOTHING},  // still the same period
      {0, 4, 1, SMB_STALL_NOTHING},
      {6 * kSecond, 4, 1, SMB_STALL_OWED},
      // Once nothing is owed the count starts again from nothing.
      {0, 0, 1, SMB_STALL_NOTHING},
      {6 * kSecond, 0, 1, SMB_STALL_NOTHING},
      {0, 1, 1, SMB_STALL_NOTHING},
      {6 * kSecond, 1, 1, SMB_STALL_OWED},
  });
}

TEST(SmbStallCheckTest, AClientWithoutCreditsIsReportedOnceAfterTheLongerQuiet) {
  run_stall_steps({
      {10 * kSecond, 0, 3, SMB_STALL_NOTHING},  // credits left: nothing to say
      {40 * kSecond, 0, 3, SMB_STALL_NOTHING},
      {0, 0, 0, SMB_STALL_NOTHING},
      {6 * kSecond, 0, 0, SMB_STALL_NOTHING},  // no credits, but not for long enough
      {29 * kSecond, 0, 0, SMB_STALL_NOTHING},
      {30 * kSecond, 0, 0, SMB_STALL_NO_CREDITS},
      {31 * kSecond, 0, 0, SMB_STALL_NOTHING},
      {90 * kSecond, 0, 0, SMB_STALL_NOTHING},
      {0, 0, 0, SMB_STALL_NOTHING},  // the client sent a frame
      {30 * kSecond, 0, 0, SMB_STALL_NO_CREDITS},
  });
}

TEST(SmbStatusIsFailureTest, ErrorsFailExceptTheFiveOfNormalWork) {
  struct Case {
    uint32_t status;
    bool failure;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, false},
      {STATUS_PENDING, false},
      {0x80000005, false},  // a warning (buffer overflow)
      {STATUS_NO_SUCH_FILE, false},
      {STATUS_END_OF_FILE, false},
      {STATUS_MORE_PROCESSING_REQUIRED, false},
      {STATUS_OBJECT_NAME_NOT_FOUND, false},
      {STATUS_OBJECT_PATH_NOT_FOUND, false},
      {STATUS_ACCESS_DENIED, true},
      {STATUS_INVALID_PARAMETER, true},
      {STATUS_NOT_IMPLEMENTED, true},
      {STATUS_USER_SESSION_DELETED, true},
      {0xC0000000, true},
  };
  for (const Case& c : cases) EXPECT_EQ(smb_status_is_failure(c.status), c.failure) << std::hex << c.status;
}

// A NEGOTIATE that parks: the router owes its answer.
uint32_t parking_negotiate(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer*) {
  conn->make_io_context(request);
  return STATUS_PENDING;
}

// A SESSION_SETUP whose answer a sink sent itself.
uint32_t direct_session_setup(SmbConnection* conn, const Smb2PacketView&, Smb2Writer*) {
  conn->sent_direct = true;
  return STATUS_SUCCESS;
}

class SmbAccountFrameTest : public ::testing::Test {
 protected:
  SmbAccountFrameTest() {
    table_ = smb_default_command_table();
    table_.handlers[SMB2_NEGOTIATE] = parking_negotiate;
    table_.handlers[SMB2_SESSION_SETUP] = direct_session_setup;
    conn_.commands = &table_;
    conn_.router = &router_;
    conn_.conn_id = 7;
    conn_.credit_balance = 64;  // room for the compounds below
    ring_.records = slots_;
    ring_.mask = 7;
  }

  // Handles the frame and accounts it as taking dur_us.
  void account(const std::vector<uint8_t>& frame, uint64_t dur_us) {
    std::vector<uint8_t> answer;
    ASSERT_TRUE(conn_.handle_frame(frame.data(), frame.size(), &answer));
    smb_account_frame(frame.data(), frame.size(), answer, conn_, dur_us, &ring_, &window_, &faults_);
  }

  SmbCommandTable table_;
  SmbAsyncRouter router_;
  SmbConnection conn_;
  SmbFrameRecord slots_[8];
  RecordRing<SmbFrameRecord> ring_;
  SmbConnReport window_;
  uint64_t faults_ = 0;
};

TEST_F(SmbAccountFrameTest, EachMessageOfACompoundFrameGetsItsStatusAndWhatBecameOfIt) {
  SmbTestMessage echo;
  echo.message_id = 10;
  SmbTestMessage stranger;  // an ECHO under a session that does not exist
  stranger.message_id = 11;
  stranger.session_id = 99;
  SmbTestMessage negotiate;
  negotiate.command = SMB2_NEGOTIATE;
  negotiate.message_id = 12;
  negotiate.credit_charge = 3;
  SmbTestMessage cancel;
  cancel.command = SMB2_CANCEL;
  cancel.message_id = 12;
  SmbTestMessage setup;
  setup.command = SMB2_SESSION_SETUP;
  setup.message_id = 13;
  std::vector<uint8_t> frame = smb_test_chain({echo, stranger, negotiate, cancel, setup});

  account(frame, 1500);

  ASSERT_EQ(ring_.held(), 5u);
  struct Expected {
    uint64_t mid;
    uint16_t cmd;
    uint32_t status;
    uint16_t flags;
    uint16_t charge;
  };
  const Expected expected[] = {
      {10, SMB2_ECHO, STATUS_SUCCESS, SMB_RECORD_COMPOUNDED, 1},
      {11, SMB2_ECHO, STATUS_USER_SESSION_DELETED, SMB_RECORD_COMPOUNDED, 1},
      // The interim answer is in the frame; the final one is owed.
      {12, SMB2_NEGOTIATE, STATUS_PENDING, SMB_RECORD_PARKED | SMB_RECORD_COMPOUNDED, 3},
      // A CANCEL has no answer; its message id is the parked request's,
      // whose interim status and disposition it must not take over.
      {12, SMB2_CANCEL, 0, SMB_RECORD_CANCEL | SMB_RECORD_COMPOUNDED, 1},
      {13, SMB2_SESSION_SETUP, 0, SMB_RECORD_SENT_DIRECT | SMB_RECORD_COMPOUNDED, 1},
  };
  for (uint64_t i = 0; i < 5; ++i) {
    const SmbFrameRecord& record = ring_.oldest(i);
    EXPECT_EQ(record.mid, expected[i].mid) << i;
    EXPECT_EQ(record.cmd, expected[i].cmd) << i;
    EXPECT_EQ(record.flags, expected[i].flags) << i;
    EXPECT_EQ(record.charge, expected[i].charge) << i;
    EXPECT_EQ(record.dur_us, 1500u) << i;
    EXPECT_EQ(record.granted, conn_.last_grant) << i;
    EXPECT_EQ(record.status, expected[i].status) << i;
  }

  EXPECT_EQ(window_.frames, 1u);
  const SmbCommandStats& echoes = window_.commands[SMB2_ECHO];
  EXPECT_EQ(echoes.n, 2u);
  EXPECT_EQ(echoes.bytes, frame.size());  // the frame counts for its first message only
  EXPECT_EQ(echoes.fail, 1u);
  EXPECT_EQ(echoes.gt1ms, 2u);
  EXPECT_EQ(echoes.gt10ms, 0u);
  EXPECT_EQ(echoes.max_us, 1500u);
  EXPECT_EQ(window_.commands[SMB2_NEGOTIATE].bytes, 0u);
  EXPECT_EQ(window_.commands[SMB2_CANCEL].n, 1u);
  EXPECT_EQ(faults_, 1u);
}

TEST_F(SmbAccountFrameTest, DurationsFallIntoTheirBandsAndTheHistoryKeepsTheNewest) {
  const uint64_t durations[] = {999, 1000, 9999, 10000, 3'000'000, uint64_t{1} << 40};
  for (uint64_t i = 0; i < 12; ++i) {
    SmbTestMessage echo;
    echo.message_id = i;
    account(smb_test_message(echo), durations[i % 6]);
  }
  const SmbCommandStats& echoes = window_.commands[SMB2_ECHO];
  EXPECT_EQ(echoes.n, 12u);
  EXPECT_EQ(echoes.gt1ms, 4u);   // 1000 and 9999, twice
  EXPECT_EQ(echoes.gt10ms, 6u);  // 10000 and up, twice
  EXPECT_EQ(echoes.max_us, uint64_t{1} << 40);
  EXPECT_EQ(window_.frames, 12u);

  ASSERT_EQ(ring_.held(), 8u);
  EXPECT_EQ(ring_.count, 12u);
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(ring_.oldest(i).mid, i + 4) << i;
  EXPECT_EQ(ring_.oldest(7).dur_us, UINT32_MAX);  // capped
  EXPECT_EQ(ring_.oldest(0).flags, 0u);           // alone in its frame, answered

  SmbConnReport lifetime;
  lifetime.commands[SMB2_ECHO].max_us = uint64_t{1} << 41;
  smb_add_window(&lifetime, window_);
  smb_add_window(&lifetime, window_);
  EXPECT_EQ(lifetime.frames, 24u);
  EXPECT_EQ(lifetime.commands[SMB2_ECHO].n, 24u);
  EXPECT_EQ(lifetime.commands[SMB2_ECHO].gt10ms, 12u);
  EXPECT_EQ(lifetime.commands[SMB2_ECHO].max_us, uint64_t{1} << 41);
}

TEST(RecordRingTest, WithoutStorageNothingIsKept) {
  RecordRing<SmbFrameRecord> ring;
  ring.push(SmbFrameRecord{});
  EXPECT_EQ(ring.held(), 0u);
  EXPECT_EQ(ring.capacity(), 0u);
}

}  // namespace

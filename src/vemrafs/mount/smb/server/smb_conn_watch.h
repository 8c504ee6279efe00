// What a connection thread keeps an eye on besides serving frames: the
// accounting of each frame into the history of recent frames and the
// window's per-command figures, and the rules that decide when a quiet
// connection is worth a stall report. Plain functions over plain state, so
// the rules can be checked without a socket.
//
// Thread safety: the state belongs to one connection thread.
#pragma once

#include <cstdint>
#include <vector>

#include "vemrafs/mount/smb/server/smb_reports.h"

struct SmbConnection;

// How often and after how long a connection reports, in microseconds
// unless said otherwise. Tests shorten them.
struct SmbServerTuning {
  uint64_t summary_window_us = 30'000'000;
  // Size of the history of recent frames; a power of two, else no history.
  uint64_t recent_frames = 32;
  // Quiet with answers owed before the first stall report.
  uint64_t stall_quiet_us = 5'000'000;
  // Quiet of a client without credits before its one report.
  uint64_t credit_stall_quiet_us = 30'000'000;
  // Failed messages in a window that make an "errors" report.
  uint64_t error_report_threshold = 32;
  // A frame handled for this long makes a "slow_frame" report; 0: never.
  uint64_t slow_frame_us = 2'000'000;
  // The loop's wake-up interval when nothing happens.
  uint64_t tick_us = 1'000'000;
  // A frame the client has not taken in whole after this long ends the
  // connection: a client that stops reading holds no thread for longer.
  uint64_t send_deadline_us = 20'000'000;
  // Bytes of answers from other threads a connection's queue holds
  // besides the frame being written; a client further behind than that
  // has stopped reading and the connection ends.
  uint64_t outbound_queue_bytes = uint64_t{64} << 20;
  // A frame whose first bytes came and whose rest has not after this long
  // ends the connection.
  uint64_t frame_deadline_us = 30'000'000;
  // Connections served at once; one more is closed as soon as it is
  // accepted.
  uint64_t max_connections = 128;
};

// Whether a stall with owed answers deserves a report after the last one
// reported last_reported owed: when owed is not 0 and at least twice
// *last_reported, which it then replaces.
bool smb_stall_worth_reporting(uint64_t owed, uint64_t* last_reported);

// The stall state of one connection's quiet period.
struct SmbStallWatch {
  bool period_handled = false;  // this quiet period was judged already
  uint64_t last_reported_owed = 0;
};

enum SmbStallFinding : uint8_t {
  SMB_STALL_NOTHING = 0,
  SMB_STALL_OWED = 1,        // report "stall"
  SMB_STALL_NO_CREDITS = 2,  // report "credits"
};

// Judges a connection that has been quiet for quiet_us with owed answers
// outstanding and client_credits credits left to the client. A quiet time
// below the stall time starts a new period.
SmbStallFinding smb_stall_check(SmbStallWatch* watch, uint64_t quiet_us, uint64_t owed, uint32_t client_credits,
                                const SmbServerTuning& tuning);

// Answers with an error status other than the five that clients cause in
// normal work (no such file, end of file, more processing required, object
// name and path not found).
bool smb_status_is_failure(uint32_t status);

// Accounts one handled frame: a record per request message in ring (whose
// status is the answer's with the same message id in answer, and whose
// flags come from the connection's dispositions of the frame), the
// per-command figures and frame count of window, and one fault per failed
// message in *faults. dur_us is how long the frame took.
void smb_account_frame(const uint8_t* frame, uint64_t size, const std::vector<uint8_t>& answer,
                       const SmbConnection& conn, uint64_t dur_us, RecordRing<SmbFrameRecord>* ring,
                       SmbConnReport* window, uint64_t* faults);

// Adds a window's figures to a lifetime report: sums, and the larger
// max_us.
void smb_add_window(SmbConnReport* lifetime, const SmbConnReport& window);

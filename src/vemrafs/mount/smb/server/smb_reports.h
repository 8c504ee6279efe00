// What connections report to the server's hooks: the records of recent
// frames, per-window and lifetime summaries, stalls, refusals of requests,
// trace lines of handlers and the reasons a connection ended. The server
// start installs the hooks that turn them into log lines; an empty hook
// costs nothing and nothing is formatted for it.
//
// Thread safety: records are plain values; a hook is called on the
// connection's own thread, one report at a time per connection.
#pragma once

#include <cstdint>
#include <functional>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

// Extra fields some trace lines carry (create and set-info decisions).
struct SmbTraceDetail {
  uint32_t access = 0;
  uint32_t share = 0;
  uint32_t opts = 0;
  uint32_t disp = 0;
};

// A request the create or set-info handler refused, with what it clashed
// with.
struct SmbRefusalReport {
  uint64_t conn = 0;
  ConstArray<char> why;
  uint16_t cmd = 0;
  uint32_t status = 0;
  uint64_t node = 0;
  uint64_t holder = 0;
  ConstArray<char> name;
  // Refusals of the connection left unreported since the last report.
  uint64_t suppressed = 0;
};

// SmbFrameRecord::flags.
inline constexpr uint16_t SMB_RECORD_PARKED = 0x1;       // the router owes the answer
inline constexpr uint16_t SMB_RECORD_COMPOUNDED = 0x2;   // one of several messages in its frame
inline constexpr uint16_t SMB_RECORD_SENT_DIRECT = 0x4;  // a sink sent the answer itself
inline constexpr uint16_t SMB_RECORD_CANCEL = 0x8;       // a CANCEL: no answer expected

// One handled message, for the dump of a connection's recent frames.
struct SmbFrameRecord {
  uint64_t mid = 0;      // message id
  uint32_t status = 0;   // status of its response in the frame; 0 when none
  uint32_t dur_us = 0;   // time spent on the whole frame, capped
  uint32_t send_us = 0;  // time spent sending from sinks during the frame, capped
  uint16_t cmd = 0;
  uint16_t flags = 0;
  uint16_t charge = 0;   // the request's credit charge
  uint16_t granted = 0;  // credits of the connection's last grant
};
static_assert(sizeof(SmbFrameRecord) == 32, "records are packed 32 bytes");

// The newest records of a fixed-size history: record n goes to slot
// n & mask. Without storage (capacity 0) nothing is kept.
template <typename T>
struct RecordRing {
  T* records = nullptr;
  uint64_t mask = 0;   // capacity - 1; capacity is a power of two
  uint64_t count = 0;  // records ever written

  uint64_t capacity() const { return records == nullptr ? 0 : mask + 1; }
  // How many records the history holds.
  uint64_t held() const { return count < capacity() ? count : capacity(); }
  void push(const T& record) {
    if (records == nullptr) return;
    records[count & mask] = record;
    ++count;
  }
  // The i-th record of the history, oldest first. REQUIRES: i < held().
  const T& oldest(uint64_t i) const { return records[(count - held() + i) & mask]; }
};

// What one command did in a window or a connection's life.
struct SmbCommandStats {
  uint64_t n = 0;       // messages
  uint64_t bytes = 0;   // lengths of the frames in which it came first
  uint64_t max_us = 0;  // longest frame
  uint64_t gt1ms = 0;   // frames of 1 ms to 10 ms
  uint64_t gt10ms = 0;  // frames of 10 ms and more
  uint64_t fail = 0;    // answers with an error status
};

// A connection's summary of one window, or of its life.
struct SmbConnReport {
  uint64_t conn = 0;
  uint64_t window_us = 0;
  uint64_t idle_us = 0;  // quiet time before the frame that closed the window
  uint64_t frames = 0;
  uint64_t credits_granted = 0;
  uint64_t credits_consumed = 0;
  uint16_t dialect = 0;
  SmbCommandStats commands[SMB2_COMMAND_COUNT];
};

// A connection that looks stuck ("stall": answers owed for a while;
// "credits": the client holds none; "errors": many failures in a window;
// "slow_frame": one frame took long), with what it waits for.
struct SmbStallReport {
  uint64_t conn = 0;
  ConstArray<char> why;
  uint64_t quiet_us = 0;
  uint64_t owed = 0;
  uint64_t faults = 0;
  uint64_t notifies = 0;
  uint64_t tree = 0;  // change-notify watches on trees
  uint32_t client_credits = 0;
  uint64_t granted = 0;
  uint64_t consumed = 0;
  uint16_t oldest_cmd = 0;
  uint64_t oldest_age_us = 0;
  uint64_t oldest_mid = 0;
};

// Why a connection ended. The close detail is the number of bytes received
// for SMB_CLOSE_FRAME_TRUNCATED and SMB_CLOSE_FRAME_STALLED, the error number for SMB_CLOSE_READ_ERROR,
// the announced length for SMB_CLOSE_BAD_FRAME_LENGTH, the frame's first
// four bytes (little-endian) for SMB_CLOSE_HANDLER_FAILED, else 0.
inline constexpr uint8_t SMB_CLOSE_CLIENT_CLOSED = 0;
inline constexpr uint8_t SMB_CLOSE_HANDLER_FAILED = 1;
inline constexpr uint8_t SMB_CLOSE_WRITE_FAILED = 2;
inline constexpr uint8_t SMB_CLOSE_SERVER_STOPPING = 3;
inline constexpr uint8_t SMB_CLOSE_FRAME_TRUNCATED = 4;
inline constexpr uint8_t SMB_CLOSE_READ_ERROR = 5;
inline constexpr uint8_t SMB_CLOSE_BAD_FRAME_LENGTH = 6;
inline constexpr uint8_t SMB_CLOSE_FRAME_STALLED = 7;  // a begun frame not whole by its deadline

// "client_closed", "handler_failed", "write_failed", "server_stopping",
// "frame_truncated", "read_error", "bad_frame_length", "frame_stalled";
// "unknown" beyond.
const char* smb_close_reason_name(uint8_t reason);

// (label, command, value, detail). The label is valid during the call only.
using SmbTraceHook = std::function<void(ConstArray<char>, uint16_t, uint64_t, const SmbTraceDetail&)>;
using SmbRefusalHook = std::function<void(const SmbRefusalReport&)>;
using SmbSummaryHook = std::function<void(const SmbConnReport&)>;
using SmbStallHook = std::function<void(const SmbStallReport&)>;
// (connection, why, history). Texts are valid during the call only.
using SmbRecentHook = std::function<void(uint64_t, ConstArray<char>, const RecordRing<SmbFrameRecord>&)>;
using SmbConnOpenHook = std::function<void(uint64_t)>;
// (connection, reason, detail, lifetime report).
using SmbConnCloseHook = std::function<void(uint64_t, uint8_t, uint32_t, const SmbConnReport&)>;

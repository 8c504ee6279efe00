/*
 * Accounts handled frames into a history and per-command figures, and judges when a quiet
 * connection deserves a stall report. smb_account_frame pairs each request message with its answer
 * and its disposition, then feeds the ring, the window and the fault count; smb_add_window folds a
 * window into lifetime totals. smb_stall_check is separate and remembers earlier calls only
 * through the caller's SmbStallWatch, so each connection needs its own.
 */
#include "vemrafs/mount/smb/server/smb_conn_watch.h"

#include <algorithm>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_dispatch.h"

namespace {

// The answers of one frame, by message id.
struct AnswerStatus {
  uint64_t message_id;
  uint32_t status;
};

uint32_t capped_u32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// What became of the index-th message of the frame, which carries
// message_id. The dispatcher describes the messages in order; a CANCEL
// carries the message id of the request it cancels, so the id alone could
// name the wrong message.
const SmbMessageDisposition* disposition_of(const SmbConnection& conn, uint64_t index, uint64_t message_id) {
  if (index < conn.disposition_count && conn.dispositions[index].message_id == message_id) {
    return &conn.dispositions[index];
  }
  for (uint8_t i = 0; i < conn.disposition_count; ++i) {
    if (conn.dispositions[i].message_id == message_id) return &conn.dispositions[i];
  }
  return nullptr;
}

uint16_t record_flags_of(const SmbMessageDisposition* disposition, bool answered) {
  // Neither answered nor described: whatever took it owes the answer.
  if (disposition == nullptr) return answered ? 0 : SMB_RECORD_PARKED;
  switch (disposition->disposition) {
    case SMB_DISPOSITION_PARKED:
      return SMB_RECORD_PARKED;
    case SMB_DISPOSITION_SENT_DIRECT:
      return SMB_RECORD_SENT_DIRECT;
    case SMB_DISPOSITION_CANCEL:
      return SMB_RECORD_CANCEL;
    default:
      return 0;
  }
}

}  // namespace

bool smb_stall_worth_reporting(uint64_t owed, uint64_t* last_reported) {
  // Halving owed avoids the overflow that doubling the last figure could cause. After a report of
  // 3, owed 5 gives 2 and is refused, while 6 gives 3 and is reported; after 0, anything owed
  // qualifies.
  if (owed == 0 || owed / 2 < *last_reported) return false;
  *last_reported = owed;
  return true;
}

SmbStallFinding smb_stall_check(SmbStallWatch* watch, uint64_t quiet_us, uint64_t owed, uint32_t client_credits,
                                const SmbServerTuning& tuning) {
  if (quiet_us < tuning.stall_quiet_us) {
    // Only the period is reopened; last_reported_owed survives, so a stall that returns after
    // brief traffic is reported again only once the debt has doubled.
    watch->period_handled = false;
    return SMB_STALL_NOTHING;
  }
  if (owed == 0) {
    watch->last_reported_owed = 0;
    if (watch->period_handled) return SMB_STALL_NOTHING;
    // A client that still holds credits could send if it wanted to, which settles the period.
    // Without credits the period stays open until the longer limit passes, so a later call can
    // still report it.
    if (client_credits > 0) {
      watch->period_handled = true;
      return SMB_STALL_NOTHING;
    }
    if (quiet_us >= tuning.credit_stall_quiet_us) {
      watch->period_handled = true;
      return SMB_STALL_NO_CREDITS;
    }
    return SMB_STALL_NOTHING;
  }
  if (watch->period_handled) return SMB_STALL_NOTHING;
  watch->period_handled = true;
  return smb_stall_worth_reporting(owed, &watch->last_reported_owed) ? SMB_STALL_OWED : SMB_STALL_NOTHING;
}

bool smb_status_is_failure(uint32_t status) {
  // NTSTATUS values from 0xC0000000 up have error severity; a warning such as
  // STATUS_BUFFER_OVERFLOW (0x80000005) lies below.
  if (status < 0xC0000000u) return false;
  switch (status) {
    case STATUS_NO_SUCH_FILE:
    case STATUS_END_OF_FILE:
    case STATUS_MORE_PROCESSING_REQUIRED:
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return false;
    default:
      return true;
  }
}

void smb_account_frame(const uint8_t* frame, uint64_t size, const std::vector<uint8_t>& answer,
                       const SmbConnection& conn, uint64_t dur_us, RecordRing<SmbFrameRecord>* ring,
                       SmbConnReport* window, uint64_t* faults) {
  AnswerStatus answers[SMB_FRAME_DISPOSITIONS_MAX];
  uint32_t answer_count = 0;
  SmbCompoundWalk answer_walk(answer.data(), answer.size());
  Smb2PacketView message;
  bool followed = false;
  bool bad_next = false;
  while (answer_count < SMB_FRAME_DISPOSITIONS_MAX &&
         smb_next_compound_message(&answer_walk, &message, &followed, &bad_next)) {
    answers[answer_count++] = AnswerStatus{message.message_id(), message.status()};
  }

  uint64_t messages = 0;
  {
    // The total is needed before the first record is written, since that one carries
    // SMB_RECORD_COMPOUNDED too.
    SmbCompoundWalk count_walk(frame, size);
    while (smb_next_compound_message(&count_walk, &message, &followed, &bad_next)) ++messages;
  }

  SmbCompoundWalk walk(frame, size);
  uint64_t index = 0;
  while (smb_next_compound_message(&walk, &message, &followed, &bad_next)) {
    bool first = index == 0;
    uint64_t mid = message.message_id();
    uint16_t command = message.command();
    const SmbMessageDisposition* disposition = disposition_of(conn, index, mid);
    ++index;
    uint32_t status = 0;
    bool answered = false;
    // A CANCEL reuses the id of its target, so matching by id could give it the target's status;
    // it keeps status 0 instead.
    bool cancel = disposition != nullptr && disposition->disposition == SMB_DISPOSITION_CANCEL;
    for (uint32_t i = 0; i < answer_count && !cancel; ++i) {
      if (answers[i].message_id == mid) {
        status = answers[i].status;
        answered = true;
        break;
      }
    }
    SmbFrameRecord record;
    record.mid = mid;
    record.status = status;
    record.dur_us = capped_u32(dur_us);
    record.send_us = capped_u32(conn.send_us);
    record.cmd = command;
    record.flags = record_flags_of(disposition, answered);
    if (messages > 1) record.flags |= SMB_RECORD_COMPOUNDED;
    record.charge = message.credit_charge();
    record.granted = conn.last_grant;
    ring->push(record);

    bool failed = smb_status_is_failure(status);
    // The code comes from the request and indexes the array; one out of range still gets a record
    // and can count as a fault.
    if (command < SMB2_COMMAND_COUNT) {
      SmbCommandStats& stats = window->commands[command];
      ++stats.n;
      // Charging the whole frame to its first message's command keeps a compound's bytes from
      // being counted repeatedly.
      if (first) stats.bytes += size;
      stats.max_us = std::max(stats.max_us, dur_us);
      // The buckets are exclusive: 10'000 us counts in gt10ms alone, 1'000 to 9'999 us in gt1ms.
      if (dur_us > 9'999) {
        ++stats.gt10ms;
      } else if (dur_us > 999) {
        ++stats.gt1ms;
      }
      if (failed) ++stats.fail;
    }
    if (failed) ++*faults;
  }
  ++window->frames;
}

// The window is left unchanged, so the caller must start a fresh one afterwards or the same
// figures are added twice.
void smb_add_window(SmbConnReport* lifetime, const SmbConnReport& window) {
  lifetime->frames += window.frames;
  lifetime->credits_granted += window.credits_granted;
  lifetime->credits_consumed += window.credits_consumed;
  lifetime->idle_us += window.idle_us;
  for (uint32_t c = 0; c < SMB2_COMMAND_COUNT; ++c) {
    SmbCommandStats& into = lifetime->commands[c];
    const SmbCommandStats& from = window.commands[c];
    into.n += from.n;
    into.bytes += from.bytes;
    into.max_us = std::max(into.max_us, from.max_us);
    into.gt1ms += from.gt1ms;
    into.gt10ms += from.gt10ms;
    into.fail += from.fail;
  }
}

/*
 * Keeps the bookkeeping that the dispatcher and the handlers share: the frame arena's lifetime,
 * credits, response headers, async identities and the rate of refusal reports. For a message that
 * is charged, grant_credits has to run first, because encode_response_header and make_io_context
 * copy the last_grant it stores. The change-notify calls go through the command table, so a
 * connection with its own table gets its own steps.
 */
#include "vemrafs/mount/smb/server/smb_connection.h"

#include <ctime>

#include "common/os/os_random.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_credits.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"

namespace {

// Seconds from 1601-01-01 (FILETIME's epoch) to 1970-01-01.
constexpr uint64_t FILETIME_UNIX_EPOCH_SECONDS = 11644473600;
constexpr uint64_t FILETIME_TICKS_PER_SECOND = 10000000;

}  // namespace

// Severity alone cannot decide this: STATUS_MORE_PROCESSING_REQUIRED has error severity, yet its
// session set-up answer carries the data for the next leg.
bool smb_status_keeps_body(uint32_t status) {
  switch (status) {
    case STATUS_SUCCESS:
    case STATUS_NOTIFY_ENUM_DIR:
    case STATUS_BUFFER_OVERFLOW:
    case STATUS_STOPPED_ON_SYMLINK:
    case STATUS_MORE_PROCESSING_REQUIRED:
      return true;
    default:
      return false;
  }
}

uint64_t default_now_filetime() {
  auto seconds = static_cast<uint64_t>(std::time(nullptr));
  // Unix time 0 gives 11644473600 * 10000000 = 116444736000000000.
  return (seconds + FILETIME_UNIX_EPOCH_SECONDS) * FILETIME_TICKS_PER_SECOND;
}

SmbConnection::SmbConnection()
    : random_bytes([](void* out, size_t n) { ::random_bytes(out, n); }), now_filetime(default_now_filetime) {
  // Without the reservation the arena still works, on heap blocks.
  VirtualAllocator::init(&frame_arena, SMB_FRAME_ARENA_RESERVE);
}

SmbConnection::~SmbConnection() {
  if (frame_arena.buffer_begin != nullptr) {
    VirtualAllocator::destroy(&frame_arena);
  } else {
    frame_arena.reset();
  }
}

uint16_t SmbConnection::grant_credits(const Smb2PacketView& request) {
  // Returning before the rule runs leaves the balance and last_grant as the previous request set
  // them.
  if (request.command() == SMB2_CANCEL) return 0;
  SmbCreditGrant result =
      smb_credit_rule(credit_balance, config.credit_window, request.credit_charge(), request.credit_request());
  credit_balance = result.balance;
  last_grant = result.grant;
  credits_granted += result.grant;
  credits_consumed += result.charge;
  return result.grant;
}

void SmbConnection::encode_response_header(Smb2Writer* writer, const Smb2PacketView& request, uint32_t status) {
  Smb2Header header;
  smb2_prepare_response(&header, request, status);
  header.credits = last_grant;
  header.session_id = session_id;
  uint16_t command = request.command();
  // The client must send its next leg under the offered session's id, which session_id does not
  // hold yet.
  if (command == SMB2_SESSION_SETUP && status == STATUS_MORE_PROCESSING_REQUIRED && pending_session_id != 0) {
    header.session_id = pending_session_id;
  }
  if (command == SMB2_TREE_CONNECT && status == STATUS_SUCCESS) header.tree_id = last_tree_id;
  smb2_encode_header(writer->message(), header, true);
}

void SmbConnection::begin_message(Smb2Writer* writer) {
  writer->clear();
  writer->base = 0;
  writer->zero(SMB2_HEADER_SIZE);
}

SmbVfs* SmbConnection::live_vfs_for_tree(uint32_t tree) const {
  auto found = tree_vfs.find(tree);
  if (found == tree_vfs.end()) return nullptr;
  // tree_vfs can still hold a file system whose share is no longer served, so each lookup asks the
  // share table again.
  if (shares != nullptr && !shares->holds(found->second)) return nullptr;
  return found->second;
}

SmbIoContext SmbConnection::make_io_context(const Smb2PacketView& request) {
  SmbIoContext context;
  context.conn = conn_id;
  context.message_id = request.message_id();
  context.session_id = session_id;
  // Ids start at 1, which leaves 0 to mean that a CANCEL carried none.
  context.async_id = next_async_id++;
  context.credits = last_grant;
  context.command = request.command();
  context.credit_charge = request.credit_charge();
  last_async_id = context.async_id;
  return context;
}

void SmbConnection::end_notifies() { commands->end_notifies(this); }

void SmbConnection::end_notifies_for_session(uint64_t session) { commands->end_notifies_for_session(this, session); }

void SmbConnection::report_refusal(SmbRefusalReport report) {
  if (!on_refusal) return;
  uint64_t now = clock_ms();
  // The second starts at the first refusal counted, not on a clock boundary. Of 25 refusals within
  // it, 10 are reported and 15 counted; the next one, 1000 ms or more after the start, reports
  // suppressed = 15.
  if (refusals_this_second == 0 || now - refusal_second_start_ms >= 1000) {
    refusal_second_start_ms = now;
    refusals_this_second = 0;
  }
  if (refusals_this_second >= SMB_REFUSALS_PER_SECOND) {
    ++refusals_suppressed;
    return;
  }
  ++refusals_this_second;
  report.suppressed = refusals_suppressed;
  refusals_suppressed = 0;
  on_refusal(report);
}

void SmbConnection::trace(const char* label, uint16_t command, uint64_t value) {
  // Tested here as well as in the overload, so that without a hook the label is not measured.
  if (!on_trace) return;
  trace(ConstArray<char>{std::char_traits<char>::length(label), label}, command, value, SmbTraceDetail{});
}

void SmbConnection::trace(ConstArray<char> label, uint16_t command, uint64_t value, const SmbTraceDetail& detail) {
  if (on_trace) on_trace(label, command, value, detail);
}


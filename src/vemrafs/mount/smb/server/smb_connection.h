// The protocol state of one SMB2 connection, and the dispatcher that turns
// each received frame into its responses.
//
// The connection thread hands every frame to handle_frame, which cuts it
// into its compound messages, runs each through handle_message (credits,
// related operations, session and tree checks, the command's handler, the
// response header) and joins the responses into one answer frame. Handlers
// (smb_command_table.h) read and change the state below.
//
// Every per-message allocation comes from the frame arena, which is reset,
// not freed, when the next frame begins: nothing a handler allocates there
// may outlive the frame. Whatever must outlive it (an io context, a parked
// request) is copied by its owner.
//
// Thread safety: a connection is used by its connection thread only. Other
// threads reach it solely through the asynchronous router, which sends on
// the connection's socket and wakes its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_command_table.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_parked_request.h"
#include "vemrafs/mount/smb/server/smb_reports.h"
#include "vemrafs/mount/smb/server/smb_server_config.h"
#include "vemrafs/mount/smb/server/smb_write_time.h"

class SmbShareTable;
class SmbVfs;

// Connection states.
inline constexpr uint32_t SMB_CONN_NEW = 0;
inline constexpr uint32_t SMB_CONN_NEGOTIATED = 1;      // also after LOGOFF
inline constexpr uint32_t SMB_CONN_AUTHENTICATING = 2;  // first session set-up leg answered
inline constexpr uint32_t SMB_CONN_AUTHENTICATED = 3;   // one session established
inline constexpr uint32_t SMB_CONN_CLOSING = 4;         // the connection must end

// What became of one message of the frame, for the connection thread's
// description of the frame.
inline constexpr uint8_t SMB_DISPOSITION_ANSWERED = 0;     // its response is in the frame's answer
inline constexpr uint8_t SMB_DISPOSITION_PARKED = 1;       // the router owes the final answer
inline constexpr uint8_t SMB_DISPOSITION_SENT_DIRECT = 2;  // a sink sent the response itself
inline constexpr uint8_t SMB_DISPOSITION_CANCEL = 3;       // a CANCEL: no answer
// Messages of a frame beyond this many get no entry.
inline constexpr uint32_t SMB_FRAME_DISPOSITIONS_MAX = 16;

// Refusals a connection reports in one second; a client that provokes
// more cannot flood the log.
inline constexpr uint64_t SMB_REFUSALS_PER_SECOND = 10;

// Address space of a connection's frame arena: room for the largest frame's
// decoded requests and its answer; beyond it the arena takes heap blocks.
inline constexpr uint64_t SMB_FRAME_ARENA_RESERVE = uint64_t{32} << 20;

struct SmbMessageDisposition {
  uint64_t message_id = 0;
  uint8_t disposition = 0;
};

// The status of a successful answer that keeps the body its handler wrote.
bool smb_status_keeps_body(uint32_t status);

// The current time as a FILETIME (100 ns since 1601), in whole seconds.
uint64_t default_now_filetime();

struct SmbConnection {
  SmbConnection();
  ~SmbConnection();
  SmbConnection(const SmbConnection&) = delete;
  SmbConnection& operator=(const SmbConnection&) = delete;

  // Handles one frame of n bytes. out receives the answer frame's payload
  // (empty when no message is answered in the frame). False means the
  // connection must be closed: it is closing, or the frame does not begin
  // with an SMB2 header (an SMB1 or an encrypted frame).
  bool handle_frame(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out);
  // Handles one message on its own (a parked request's retry); out receives
  // its response (possibly empty). Its credits are not charged against a
  // frame's. False when the connection must be closed.
  bool handle_message(const Smb2PacketView& message, std::vector<uint8_t>* out);
  // Charges the request and returns the credits its response grants (the
  // rule of smb_credits.h); CANCEL is neither charged nor granted anything.
  uint16_t grant_credits(const Smb2PacketView& request);
  // Writes the response header into the first 64 bytes of the writer's
  // message: the request's fields, status, the last grant, the
  // connection's session id (the pending one for a session set-up that
  // needs another leg) and, for a successful TREE_CONNECT, the new tree.
  void encode_response_header(Smb2Writer* writer, const Smb2PacketView& request, uint32_t status);
  // Empties the writer and reserves 64 zero bytes for a header.
  static void begin_message(Smb2Writer* writer);
  // The tree's file system when the tree exists and its share is still
  // served (always, when the connection has no share table); else null.
  SmbVfs* live_vfs_for_tree(uint32_t tree_id) const;
  // The identity of a request whose answer may come later; takes a fresh
  // async id (kept as last_async_id).
  SmbIoContext make_io_context(const Smb2PacketView& request);
  // Ends the connection's change-notify watches (all, or one session's)
  // and delivers their answers.
  void end_notifies();
  void end_notifies_for_session(uint64_t session_id);
  // Calls on_refusal when it is set, for at most
  // SMB_REFUSALS_PER_SECOND refusals a second; the rest are counted into
  // the next report's suppressed.
  void report_refusal(SmbRefusalReport report);
  // Calls on_trace when it is set.
  void trace(const char* label, uint16_t command, uint64_t value);
  void trace(ConstArray<char> label, uint16_t command, uint64_t value, const SmbTraceDetail& detail);

  // Decoded requests and response writers of the current frame: a
  // reserved range of SMB_FRAME_ARENA_RESERVE bytes whose pages, once
  // committed, stay for later frames, so that responses that carry data
  // (a read copied into a compound's answer) take nothing from the heap
  // after the first such frame.
  VirtualAllocator frame_arena;
  // What the session set-up keeps of the login; freed with the connection.
  AllocatorFixed<8192> session_arena;
  SmbServerConfig config;
  uint32_t state = SMB_CONN_NEW;

  // Credits: what the client is assumed to hold, the grant of the last
  // request, and running totals.
  uint32_t credit_balance = 1;
  uint16_t last_grant = 1;
  uint64_t credits_granted = 0;
  uint64_t credits_consumed = 0;

  // What the current frame may still spend: the credits the client held
  // when it sent the frame, and the answer bytes before the frame's limit.
  uint32_t frame_credit_room = 0;
  uint64_t frame_answer_bytes = 0;

  // What became of the current frame's messages (the first 16).
  SmbMessageDisposition dispositions[SMB_FRAME_DISPOSITIONS_MAX];
  uint8_t disposition_count = 0;

  // The live file system of the current message's tree, or null.
  SmbVfs* vfs = nullptr;
  SmbShareTable* shares = nullptr;
  // The file system each tree was connected to.
  std::map<uint32_t, SmbVfs*> tree_vfs;
  // The tree id of the current message.
  uint32_t tree_id = 0;
  // Sends one frame made of two pieces on the connection's socket, for
  // sinks that send their response themselves; may be empty.
  std::function<bool(const uint8_t*, size_t, const uint8_t*, size_t)> send_pair;
  // The frame holds exactly one message.
  bool single_message = false;
  // The current message's response was already sent by a sink.
  bool sent_direct = false;
  // Microseconds spent in such sends during the frame.
  uint64_t send_us = 0;
  // Set by a handler that wrote its own body for an error status.
  bool own_error_body = false;

  // Carried from message to message of a compound chain for related
  // operations: the current open (written by CREATE), tree and session,
  // and the status of a CREATE that failed.
  uint64_t related_file_id = 0;
  bool related_file_id_set = false;
  uint32_t related_tree_id = 0;
  bool related_tree_id_set = false;
  uint64_t related_session_id = 0;
  bool related_session_id_set = false;
  uint32_t related_create_status = 0;
  // The frame's first message claimed to be related.
  bool first_message_related = false;
  // The current message is related, respectively followed by another.
  bool message_related = false;
  bool message_followed = false;

  uint64_t conn_id = 0;
  uint64_t next_async_id = 1;
  // The file id of the next open; ids are never reused on the connection.
  uint64_t next_file_id = 1;
  uint64_t last_async_id = 0;

  uint8_t server_guid[16] = {};
  uint16_t dialect = 0;
  uint32_t capabilities = 0;

  // The established session (0: none), the one offered by an unfinished
  // session set-up and that set-up's PreviousSessionId.
  uint64_t session_id = 0;
  uint64_t pending_session_id = 0;
  uint64_t previous_session_id = 0;
  // The SessionFlags of the current SESSION_SETUP answer, set by its
  // handler.
  uint16_t session_flags = 0;
  // The tree most recently connected.
  uint32_t last_tree_id = 0;
  std::set<uint32_t> trees;
  // The connection's opens by file id.
  std::map<uint64_t, SmbOpenFile> opens;
  // The user name of the last accepted login (in the session arena);
  // nothing reads or logs it afterwards.
  ConstArray<char> ntlm_user;

  // The AAPL extension (query directory's owner; CREATE sets them when it
  // answers the client's AAPL server query): whether it was negotiated on
  // this connection and the capabilities the client announced.
  bool aapl_negotiated = false;
  uint64_t aapl_client_caps = 0;

  // Sources of randomness and time; tests replace them.
  std::function<void(void*, size_t)> random_bytes;
  std::function<uint64_t()> now_filetime;

  // Close, query info and the write-time rule (smb_close.h,
  // smb_query_info.h, smb_write_time.h): the steady clock in milliseconds
  // that arms and settles write times; tests replace it.
  std::function<uint64_t()> clock_ms = smb_write_time_clock_ms;

  // The rate of refusal reports: the second the count began, the reports
  // in it, and the refusals not reported since the last report.
  uint64_t refusal_second_start_ms = 0;
  uint64_t refusals_this_second = 0;
  uint64_t refusals_suppressed = 0;

  // Copies of the server's hooks; either may be empty.
  SmbTraceHook on_trace;
  SmbRefusalHook on_refusal;

  // The handlers; the server's table unless a test installs its own.
  const SmbCommandTable* commands = &smb_default_command_table();
  // Where parked requests are noted; the process-wide router unless a test
  // gives its own.
  SmbAsyncRouter* router = &SmbAsyncRouter::instance();

  // Requests parked behind lease and oplock breaks (smb_parked_request.h):
  // the waiting ones in the order they were parked, the one whose retry is
  // running (null otherwise), and whether that retry parked itself again.
  std::vector<SmbParkedRequest> parked;
  SmbParkedRequest* parked_running = nullptr;
  bool parked_again = false;

 private:
  // The response of one message in the frame arena (empty: none); false
  // when the connection must be closed.
  bool dispatch_message(const Smb2PacketView& message, ConstArray<uint8_t>* response);
  void record_disposition(uint64_t message_id, uint8_t disposition);
  // The status of a message refused unrun for what it costs: a
  // CreditCharge beyond the credits the frame had left or below what its
  // lengths need, or an answer that could pass the frame's limit; 0 when
  // it may run. Takes its charge from the frame's credits.
  uint32_t refuse_for_cost(const Smb2PacketView& message);
  void cancel(const Smb2PacketView& request);
};


// Late answers of the SMB2 server. A request that cannot be answered while
// its connection thread handles it (a read waiting for a download, a lock
// waiting for its holder, a change notification, a create behind a break)
// is first answered with an interim response (STATUS_PENDING, the async
// flag and an async id); the code that completes the work later, on any
// thread, sends the final response with the same async id through the one
// process-wide SmbAsyncRouter, which finds the connection's socket by its
// connection id.
//
// Per connection the router holds a SmbConnSender, through which every
// frame written on the socket goes (its mutex keeps frames whole), and a
// SmbConnWaker, the write end of the connection thread's wake pipe. It also
// counts the connection's parked requests for its stall reports and keeps
// its ClientGuid so that a client with several connections gets its breaks
// on its oldest live one.
//
// Thread safety: every SmbAsyncRouter operation may be called from any
// thread. The router's mutex guards only its maps and is released before a
// sender or waker is locked (lock order: router, released, then one sender
// or waker; no path holds two). The break deferral is per thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

// What a final response needs of the request it answers. A plain value
// copied by every piece of waiting work; it never points into the frame.
struct SmbIoContext {
  uint64_t conn = 0;        // connection that received the request
  uint64_t message_id = 0;  // the request's MessageId
  uint64_t session_id = 0;  // the connection's session id
  uint64_t async_id = 0;    // the async id given to the request
  uint16_t credits = 0;     // credits to grant in the interim response
  uint16_t command = 0;
  uint16_t credit_charge = 0;
  // A READ's Length and MinimumCount (0 for other commands), so that a late
  // answer keeps the rule of one given at once: fewer bytes than the
  // minimum, or none of a non-empty range, are the end of the file.
  uint32_t read_length = 0;
  uint32_t read_minimum = 0;
};

// The one path by which frames reach one connection's socket.
//
// A sender starts out direct: send and send_pair write at once under the
// mutex. The connection thread makes it queued (start_queue) and runs
// drain on a thread of its own: from then on no thread but the connection
// thread ever waits for the client. send copies the frame into a bounded
// queue and returns; the drain thread writes the queue out in order.
// send_pair, used by the connection thread only, waits until the queue is
// empty and writes its frame itself, without a copy. The functions given
// are expected to give up after a deadline; when one fails, or the queue
// would pass its bound (a client that reads nothing), the sender fails:
// every later send is refused, the queue is dropped and on_failure shuts
// the socket down so that the connection thread ends.
struct SmbConnSender {
  using SendFn = std::function<bool(const uint8_t* bytes, uint64_t length)>;
  using SendPairFn =
      std::function<bool(const uint8_t* head, uint64_t head_length, const uint8_t* tail, uint64_t tail_length)>;

  std::mutex mutex;
  std::condition_variable changed;
  SendFn send_fn;           // writes one frame
  SendPairFn send_pair_fn;  // writes one frame of two pieces
  bool closed = false;      // set when the connection is removed
  // Set when a write failed or the queue overflowed.
  bool failed = false;
  std::function<void()> on_failure;

  // Queued mode: the frames not yet written, their bytes, the most bytes
  // the queue may hold besides one frame, and whether a frame is being
  // written (by the drain thread or by send_pair).
  bool queued = false;
  std::deque<std::vector<uint8_t>> queue;
  uint64_t queued_bytes = 0;
  uint64_t queue_limit = 0;
  bool writing = false;

  // False when closed, failed or without a function; direct: what the
  // function returns; queued: true once the frame is queued.
  bool send(const uint8_t* bytes, uint64_t length);
  bool send_pair(const uint8_t* head, uint64_t head_length, const uint8_t* tail, uint64_t tail_length);
  // Switches to queued mode with a bound of limit bytes.
  void start_queue(uint64_t limit);
  // Writes queued frames until the sender is closed or fails; the drain
  // thread's body.
  void drain();

 private:
  // REQUIRES: mutex held. Marks the sender failed and shuts the socket.
  void fail_locked();
};
// Wakes one connection thread out of its poll.
struct SmbConnWaker {
  std::mutex mutex;
  int fd = -1;  // non-blocking write end of the wake pipe; -1 once removed

  // Under the mutex: writes one byte 0x01. True when it was written or the
  // pipe is full (a wake-up is pending already); false without a pipe or on
  // another error.
  bool poke();
};

// The first parked request of a connection, for its stall report; all 0
// when it has none.
struct SmbParkedInfo {
  uint16_t command = 0;
  uint64_t message_id = 0;
  uint64_t age_us = 0;
};

class SmbAsyncRouter {
 public:
  using ClockFn = uint64_t (*)();  // steady-clock microseconds

  // The process-wide router, made on first use.
  static SmbAsyncRouter& instance();

  // A router of its own (tests); clock null: the steady clock.
  explicit SmbAsyncRouter(ClockFn clock = nullptr);
  SmbAsyncRouter(const SmbAsyncRouter&) = delete;
  SmbAsyncRouter& operator=(const SmbAsyncRouter&) = delete;

  // Registers a connection's sender with send_fn = send (moved in),
  // replacing an earlier one under the id.
  std::shared_ptr<SmbConnSender> add(uint64_t conn, SmbConnSender::SendFn send);
  // Registers the connection's wake pipe, replacing an earlier waker.
  std::shared_ptr<SmbConnWaker> set_waker(uint64_t conn, int pipe_write_fd);
  // Forgets the connection: its entries go, its waker's fd becomes -1 and
  // its sender is closed and drops its function. After it returns no other
  // thread writes to the socket or the pipe, so the caller may close them.
  void remove(uint64_t conn);
  // Pokes the connection's waker; false without one.
  bool wake(uint64_t conn);

  void set_client_guid(uint64_t conn, const uint8_t guid[16]);
  // The live connection of lowest id with this connection's ClientGuid;
  // the id itself without a ClientGuid or a live match.
  uint64_t first_client_connection(uint64_t conn);

  // Bookkeeping of a request that went asynchronous: CHANGE_NOTIFY is only
  // counted; every other command is counted and listed with the time.
  void note_parked(uint64_t conn, uint16_t command, uint64_t message_id);
  // A request that its frame may answer pending (READ, WRITE): its interim
  // goes out with the frame's other responses, well after the handler has
  // handed the work on, so the final response could overtake it. From
  // hold_final (called before the work is handed on) until interims_sent,
  // a final response for the message is held back; drop_hold forgets the
  // message when it was answered at once after all.
  void hold_final(uint64_t conn, uint64_t message_id);
  void drop_hold(uint64_t conn, uint64_t message_id);
  // The connection's frame, interims included, has been sent: the final
  // responses held for it go out now, in the order they were delivered,
  // and the connection's holds end.
  void interims_sent(uint64_t conn);
  // Bookkeeping of a parked request its owner answered itself.
  void note_answered(const SmbIoContext& context, uint32_t status);
  uint64_t outstanding_for(uint64_t conn);
  uint64_t notifies_outstanding_for(uint64_t conn);
  SmbParkedInfo oldest_parked_for(uint64_t conn);
  // Whether any of the router's maps holds an entry for the connection (an
  // empty list of held finals, kept for its room, does not count).
  bool tracks(uint64_t conn);

  // Sends one frame (an SMB2 message or chain) through the connection's
  // sender; false when the connection is gone or the send failed.
  bool send_frame(uint64_t conn, const uint8_t* bytes, uint64_t length);
  // A lease or oplock break: held back when the calling thread is inside a
  // SmbBreakDeferral for this connection (true), else send_frame.
  bool send_break_frame(uint64_t conn, const uint8_t* bytes, uint64_t length);

  // Final responses: the bookkeeping is cleared, then the response goes
  // out with the context's async id and no credits. False when the
  // connection is gone or the send failed. deliver_read answers
  // STATUS_END_OF_FILE instead when the bytes fall short of the context's
  // read_minimum, or are none of a non-empty read_length.
  bool deliver_read(const SmbIoContext& context, const uint8_t* bytes, uint64_t length);
  bool deliver_written(const SmbIoContext& context, uint32_t count);
  bool deliver_lock_granted(const SmbIoContext& context);
  bool deliver_change_notify(const SmbIoContext& context, uint32_t status, const uint8_t* bytes, uint64_t length);
  bool deliver_error(const SmbIoContext& context, uint32_t status);

 private:
  struct ParkedEntry {
    uint64_t parked_us;
    uint16_t command;
    uint64_t message_id;
  };

  uint64_t now_us() const;
  void note_completed(const SmbIoContext& context);
  std::shared_ptr<SmbConnSender> sender_for(uint64_t conn);
  // Sends a built message (header space + body) after stamping its header.
  bool deliver(const SmbIoContext& context, uint32_t status, Smb2Writer* writer);
  // Clears the context's bookkeeping, lets encode write the body into
  // scratch space behind the header, and delivers the message: what every
  // deliver_* shares. Used only in the router's own source.
  template <typename Encode>
  bool deliver_built(const SmbIoContext& context, uint32_t status, Encode encode);

  ClockFn clock_;
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<SmbConnSender>> senders_;
  std::map<uint64_t, std::shared_ptr<SmbConnWaker>> wakers_;
  std::map<uint64_t, std::array<uint8_t, 16>> client_guids_;
  std::map<uint64_t, uint64_t> outstanding_;
  std::map<uint64_t, std::vector<ParkedEntry>> parked_;  // by parked_us, ties in insertion order
  std::map<uint64_t, uint64_t> notify_counts_;
  // Per connection, the messages whose interim is not yet out, each with
  // its final response once one is delivered (empty until then). A
  // connection's list stays, empty, until the connection is removed.
  struct HeldFinal {
    uint64_t message_id;
    std::vector<uint8_t> frame;
  };
  std::map<uint64_t, std::vector<HeldFinal>> held_finals_;
};

// Holds back, on the calling thread, the break frames produced for one
// connection until the scope ends, then sends them in order through the
// process-wide router. The connection thread opens one around each pass of
// its loop and sends the pass's responses inside it, so a break that
// handling a request produces for its own connection follows that
// request's response. Scopes nest; each restores what it found.
class SmbBreakDeferral {
 public:
  explicit SmbBreakDeferral(uint64_t conn);
  ~SmbBreakDeferral();
  SmbBreakDeferral(const SmbBreakDeferral&) = delete;
  SmbBreakDeferral& operator=(const SmbBreakDeferral&) = delete;

 private:
  uint64_t saved_conn;
  bool saved_active;
};

// Writes a 64-byte asynchronous response header at out: server to client,
// the async flag and the context's async id, its command, message id,
// session id and credit charge, the status; credits max(credits,
// max(charge, 1)) when grant_credits, else 0.
void smb_stamp_async_response(uint8_t* out, const SmbIoContext& context, uint32_t status, bool grant_credits);
// Stamps the header over the first 64 bytes of the writer's current
// message and makes out a copy of that message.
// REQUIRES: the message holds at least 64 bytes.
void smb_finish_async_response(Smb2Writer* writer, const SmbIoContext& context, uint32_t status,
                               std::vector<uint8_t>* out, bool grant_credits);
// The interim response: a STATUS_PENDING header granting credits and the
// 9-byte error body.
void smb_build_interim_response(std::vector<uint8_t>* out, const SmbIoContext& context);

// The async id a CANCEL request names: the header's when the request has the
// async flag, else 0.
uint64_t smb_cancel_async_id(const Smb2PacketView& cancel);
// Whether a parked request is the one a CANCEL names: by async id when it
// is not 0, else by message id.
bool smb_cancel_matches(const SmbIoContext& parked, uint64_t message_id, uint64_t async_id);

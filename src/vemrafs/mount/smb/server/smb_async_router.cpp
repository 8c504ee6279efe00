/*
 * Carries answers that become ready later, possibly on another thread, back to the connection that
 * asked. The router maps each connection to its sender, its waker and its counts of waiting
 * requests under one mutex, and releases that mutex before it writes to a client. A delivery takes
 * the request off the books, encodes and stamps the response, then sends it or stores it until
 * interims_sent. The sender either writes directly or queues for a thread running drain. remove
 * ends a connection and waits for a write in progress.
 */
#include "vemrafs/mount/smb/server/smb_async_router.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "abstract/base/allocator.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_read_write_codec.h"

namespace {

// Room for the header and fixed part of every final response; a read's
// bytes spill into heap blocks of the same arena.
constexpr uint64_t DELIVERY_SCRATCH_SIZE = 512;

// A steady clock, so that setting the system time does not change how long a request seems to have
// waited.
uint64_t steady_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The buffer response of CHANGE_NOTIFY: StructureSize 9, OutputBufferOffset
// (0 when empty), OutputBufferLength, then the bytes.
void encode_buffer_response(Smb2Writer* writer, const uint8_t* bytes, uint64_t length) {
  writer->u16(9);
  // The offset is taken after StructureSize is written. The 6 bytes are this field and the length,
  // so behind a 64-byte header the data starts at 64 + 2 + 6 = 72.
  writer->u16(length ? static_cast<uint16_t>(writer->offset_in_message() + 6) : 0);
  writer->u32(static_cast<uint32_t>(length));
  writer->bytes(bytes, length);
}

// Frames that break senders held back on this thread.
thread_local bool g_defer_active = false;
thread_local uint64_t g_defer_conn = 0;
thread_local std::vector<std::vector<uint8_t>> g_deferred;

}  // namespace

bool SmbConnSender::send(const uint8_t* bytes, uint64_t length) {
  std::unique_lock<std::mutex> lock(mutex);
  if (closed || failed || !send_fn) return false;
  // The direct write runs under the mutex, which keeps frames from two threads from mixing.
  if (!queued) return send_fn(bytes, length);
  // A client that leaves this much unread has stopped reading: waiting
  // for it would stall the thread that answers it (the main loop, another
  // connection's thread).
  if (!queue.empty() && queued_bytes + length > queue_limit) {
    fail_locked();
    return false;
  }
  // An empty queue takes a frame of any size. With a limit of 100, 60 waiting bytes and a new
  // frame of 50 fail the connection, while a frame of 150 is accepted when nothing waits.
  queue.emplace_back(bytes, bytes + length);
  queued_bytes += length;
  changed.notify_all();
  // True means queued here, not written: a later write error shows up through on_failure and in
  // the calls that follow.
  return true;
}

// Writes a frame given in two pieces without joining them. In queued mode it does not enter the
// queue but waits for its turn and writes on the calling thread.
bool SmbConnSender::send_pair(const uint8_t* head, uint64_t head_length, const uint8_t* tail,
                              uint64_t tail_length) {
  std::unique_lock<std::mutex> lock(mutex);
  if (!queued) {
    if (closed || failed || !send_pair_fn) return false;
    return send_pair_fn(head, head_length, tail, tail_length);
  }
  // Frames queued before this one go first; the drain thread's deadline
  // bounds the wait.
  changed.wait(lock, [&] { return closed || failed || (queue.empty() && !writing); });
  if (closed || failed || !send_pair_fn) return false;
  // Stands in for the mutex while that is released: drain and other send_pair calls wait for it,
  // and so does remove. send can still add to the queue meanwhile.
  writing = true;
  SendPairFn write = send_pair_fn;
  lock.unlock();
  bool sent = write(head, head_length, tail, tail_length);
  lock.lock();
  writing = false;
  // A failed write may have left part of a frame on the stream, so nothing more can follow it.
  if (!sent) fail_locked();
  changed.notify_all();
  return sent;
}

// From here on send only queues, so a thread must run drain. Without one the frames stay in the
// queue, and a send_pair behind them keeps waiting.
void SmbConnSender::start_queue(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex);
  queued = true;
  queue_limit = limit;
}

// The loop of the thread that writes queued frames in order. It returns once the sender is closed,
// has failed or has no send function, and drops what is still queued.
void SmbConnSender::drain() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return closed || failed || (!queue.empty() && !writing); });
    if (closed || failed || !send_fn) break;
    std::vector<uint8_t> frame = std::move(queue.front());
    queue.pop_front();
    // The frame leaves the count before it is written, so the limit covers waiting frames only,
    // not the one in flight.
    queued_bytes -= frame.size();
    writing = true;
    SendFn write = send_fn;
    // Writing without the mutex lets other threads go on queuing while a slow client reads.
    lock.unlock();
    bool sent = write(frame.data(), frame.size());
    lock.lock();
    writing = false;
    if (!sent) fail_locked();
    changed.notify_all();
  }
  queue.clear();
  queued_bytes = 0;
}

// REQUIRES: the caller holds mutex. on_failure runs under it too, and only for the first failure,
// so it must not call back into this sender: the mutex is not recursive.
void SmbConnSender::fail_locked() {
  if (failed) return;
  failed = true;
  queue.clear();
  queued_bytes = 0;
  if (on_failure) on_failure();
  changed.notify_all();
}

bool SmbConnWaker::poke() {
  // remove sets fd to -1 under this mutex, so once it has returned no poke can write to a
  // descriptor that may since have been closed and reused.
  std::lock_guard<std::mutex> lock(mutex);
  if (fd < 0) return false;
  uint8_t byte = 0x01;
  for (;;) {
    ssize_t n = ::write(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    // A full pipe already holds bytes that will wake the reader, so it counts as success.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

SmbAsyncRouter& SmbAsyncRouter::instance() {
  static SmbAsyncRouter router;
  return router;
}

SmbAsyncRouter::SmbAsyncRouter(ClockFn clock) : clock_(clock ? clock : steady_now_us) {}

uint64_t SmbAsyncRouter::now_us() const { return clock_(); }

// Ownership is shared so that a thread that has already looked the sender up can finish with it
// after remove has erased the entry.
std::shared_ptr<SmbConnSender> SmbAsyncRouter::add(uint64_t conn, SmbConnSender::SendFn send) {
  auto sender = std::make_shared<SmbConnSender>();
  sender->send_fn = std::move(send);
  std::lock_guard<std::mutex> lock(mutex_);
  senders_[conn] = sender;
  return sender;
}

std::shared_ptr<SmbConnWaker> SmbAsyncRouter::set_waker(uint64_t conn, int pipe_write_fd) {
  auto waker = std::make_shared<SmbConnWaker>();
  waker->fd = pipe_write_fd;
  std::lock_guard<std::mutex> lock(mutex_);
  wakers_[conn] = waker;
  return waker;
}

// Works in two steps: first the entries leave the maps, so that no new lookup finds them, then the
// waker and sender are shut down without the router's mutex, so that a long wait here does not
// hold up other connections.
void SmbAsyncRouter::remove(uint64_t conn) {
  std::shared_ptr<SmbConnSender> sender;
  std::shared_ptr<SmbConnWaker> waker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = senders_.find(conn);
    if (s != senders_.end()) {
      sender = std::move(s->second);
      senders_.erase(s);
    }
    auto w = wakers_.find(conn);
    if (w != wakers_.end()) {
      waker = std::move(w->second);
      wakers_.erase(w);
    }
    client_guids_.erase(conn);
    outstanding_.erase(conn);
    notify_counts_.erase(conn);
    parked_.erase(conn);
    held_finals_.erase(conn);
  }
  if (waker) {
    std::lock_guard<std::mutex> lock(waker->mutex);
    waker->fd = -1;
  }
  if (sender) {
    // The function may own resources of the connection; it goes here, under
    // the sender's mutex, so that no send runs it afterwards. A write in
    // progress (bounded by its deadline) ends first.
    SmbConnSender::SendFn dropped;
    SmbConnSender::SendPairFn dropped_pair;
    std::unique_lock<std::mutex> lock(sender->mutex);
    // Set before the wait, so that drain and any waiting send_pair give up instead of starting
    // another write.
    sender->closed = true;
    sender->changed.notify_all();
    sender->changed.wait(lock, [&] { return !sender->writing; });
    // The locals are declared before the lock and so are destroyed after it is released;
    // destructors of what the functions own do not run under the mutex.
    dropped = std::move(sender->send_fn);
    dropped_pair = std::move(sender->send_pair_fn);
    sender->send_fn = nullptr;
    sender->send_pair_fn = nullptr;
    sender->on_failure = nullptr;
  }
}

bool SmbAsyncRouter::wake(uint64_t conn) {
  std::shared_ptr<SmbConnWaker> waker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto w = wakers_.find(conn);
    if (w == wakers_.end()) return false;
    waker = w->second;
  }
  return waker->poke();
}

void SmbAsyncRouter::set_client_guid(uint64_t conn, const uint8_t guid[16]) {
  std::array<uint8_t, 16> value;
  std::memcpy(value.data(), guid, 16);
  std::lock_guard<std::mutex> lock(mutex_);
  client_guids_[conn] = value;
}

// Gives connections of one client a common representative: the first entry in senders_ with the
// same GUID. A connection without a recorded GUID stands for itself.
uint64_t SmbAsyncRouter::first_client_connection(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto own = client_guids_.find(conn);
  if (own == client_guids_.end()) return conn;
  for (const auto& entry : senders_) {
    auto guid = client_guids_.find(entry.first);
    if (guid != client_guids_.end() && guid->second == own->second) return entry.first;
  }
  return conn;
}

// CHANGE_NOTIFY requests are only counted, in a map of their own, so they do not appear in
// outstanding_for or oldest_parked_for.
void SmbAsyncRouter::note_parked(uint64_t conn, uint16_t command, uint64_t message_id) {
  // The time is read before the lock is taken, so two threads may arrive here out of order. That
  // is why the entry is inserted by time and not just appended: with 10 and 30 in the list, 20
  // goes between them.
  uint64_t now = now_us();
  std::lock_guard<std::mutex> lock(mutex_);
  if (command == SMB2_CHANGE_NOTIFY) {
    ++notify_counts_[conn];
    return;
  }
  ++outstanding_[conn];
  std::vector<ParkedEntry>& entries = parked_[conn];
  // After every entry of the same time or earlier: ties keep their order.
  auto at = std::upper_bound(entries.begin(), entries.end(), now,
                             [](uint64_t t, const ParkedEntry& e) { return t < e.parked_us; });
  entries.insert(at, ParkedEntry{now, command, message_id});
}

void SmbAsyncRouter::note_completed(const SmbIoContext& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (context.command == SMB2_CHANGE_NOTIFY) {
    auto count = notify_counts_.find(context.conn);
    // The test against 0 keeps a completion without a matching note_parked from wrapping the
    // count.
    if (count != notify_counts_.end() && count->second > 0) --count->second;
    return;
  }
  // Only existing entries are touched: a completion for a connection that
  // is gone must not bring its keys back.
  auto count = outstanding_.find(context.conn);
  if (count != outstanding_.end() && count->second > 0) --count->second;
  auto entries = parked_.find(context.conn);
  if (entries == parked_.end()) return;
  std::vector<ParkedEntry>& list = entries->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Removing one entry keeps the rest in time order, which oldest_parked_for relies on.
    if (it->message_id == context.message_id) {
      list.erase(it);
      break;
    }
  }
  if (list.empty()) parked_.erase(entries);
}

// For answers that do not go through the deliver functions: it settles the counts and sends
// nothing. The status is ignored.
void SmbAsyncRouter::note_answered(const SmbIoContext& context, uint32_t) { note_completed(context); }

uint64_t SmbAsyncRouter::outstanding_for(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto count = outstanding_.find(conn);
  return count == outstanding_.end() ? 0 : count->second;
}

uint64_t SmbAsyncRouter::notifies_outstanding_for(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto count = notify_counts_.find(conn);
  return count == notify_counts_.end() ? 0 : count->second;
}

SmbParkedInfo SmbAsyncRouter::oldest_parked_for(uint64_t conn) {
  uint64_t now = now_us();
  std::lock_guard<std::mutex> lock(mutex_);
  auto entries = parked_.find(conn);
  if (entries == parked_.end() || entries->second.empty()) return {};
  // note_parked keeps the list sorted by time, so the front is the oldest.
  const ParkedEntry& first = entries->second.front();
  // Another thread may park a request after now was read. An entry at 105 with now at 100 gives an
  // age of 0 instead of a wrapped value.
  return {first.command, first.message_id, now > first.parked_us ? now - first.parked_us : 0};
}

bool SmbAsyncRouter::tracks(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto held = held_finals_.find(conn);
  // A key counts even when its counter is back at 0, since counters stay until remove. A list of
  // held answers counts only when it has entries.
  return senders_.count(conn) || wakers_.count(conn) || client_guids_.count(conn) || outstanding_.count(conn) ||
         parked_.count(conn) || notify_counts_.count(conn) ||
         (held != held_finals_.end() && !held->second.empty());
}

// Call this before the request can complete on another thread; otherwise its final answer finds no
// hold and may overtake the interim response. An empty frame marks an answer that has not come
// yet.
void SmbAsyncRouter::hold_final(uint64_t conn, uint64_t message_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The connection's list and its room stay until the connection goes, so
  // that a read answered at once costs no allocation.
  held_finals_[conn].push_back(HeldFinal{message_id, {}});
}

void SmbAsyncRouter::drop_hold(uint64_t conn, uint64_t message_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = held_finals_.find(conn);
  if (h == held_finals_.end()) return;
  std::vector<HeldFinal>& held = h->second;
  for (auto it = held.begin(); it != held.end(); ++it) {
    // Only a hold still without its answer is dropped. A frame already stored stays for
    // interims_sent to send.
    if (it->message_id != message_id || !it->frame.empty()) continue;
    held.erase(it);
    break;
  }
}

// Call this once the interim responses are on their way. It sends the stored answers and forgets
// the holds still empty, whose answers then go out directly.
void SmbAsyncRouter::interims_sent(uint64_t conn) {
  std::vector<HeldFinal> held;
  std::shared_ptr<SmbConnSender> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto h = held_finals_.find(conn);
    if (h == held_finals_.end() || h->second.empty()) return;
    held = std::move(h->second);
    // Clearing gives the moved-from list a known empty state before the mutex is released.
    h->second.clear();
    auto s = senders_.find(conn);
    if (s != senders_.end()) sender = s->second;
  }
  if (!sender) return;
  for (const HeldFinal& final : held) {
    if (!final.frame.empty()) sender->send(final.frame.data(), final.frame.size());
  }
}

std::shared_ptr<SmbConnSender> SmbAsyncRouter::sender_for(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto s = senders_.find(conn);
  return s == senders_.end() ? nullptr : s->second;
}

bool SmbAsyncRouter::send_frame(uint64_t conn, const uint8_t* bytes, uint64_t length) {
  std::shared_ptr<SmbConnSender> sender = sender_for(conn);
  if (!sender) return false;
  return sender->send(bytes, length);
}

bool SmbAsyncRouter::send_break_frame(uint64_t conn, const uint8_t* bytes, uint64_t length) {
  // Only breaks for the deferral's own connection are held. The bytes are copied, so the caller's
  // buffer may go, and true then means held, not sent.
  if (g_defer_active && g_defer_conn == conn) {
    g_deferred.emplace_back(bytes, bytes + length);
    return true;
  }
  return send_frame(conn, bytes, length);
}

bool SmbAsyncRouter::deliver(const SmbIoContext& context, uint32_t status, Smb2Writer* writer) {
  // No credits are granted here, because smb_build_interim_response already grants them with the
  // interim response.
  smb_stamp_async_response(writer->message(), context, status, false);
  std::shared_ptr<SmbConnSender> sender;
  {
    // The search for a hold and the storing share this mutex with interims_sent. An answer
    // therefore either gets into the list before it is taken or finds no hold and is sent
    // directly.
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = senders_.find(context.conn);
    if (s == senders_.end()) return false;
    auto h = held_finals_.find(context.conn);
    if (h != held_finals_.end()) {
      std::vector<HeldFinal>& held = h->second;
      for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->message_id != context.message_id || !it->frame.empty()) continue;
        // Moved behind those delivered before it: held answers go out in
        // the order they came.
        HeldFinal final{it->message_id,
                        std::vector<uint8_t>(writer->message(), writer->message() + writer->offset_in_message())};
        // The frame was copied because the writer's memory may be a scratch arena that ends with
        // deliver_built. The id had to be read before this erase, which invalidates the iterator.
        held.erase(it);
        held.push_back(std::move(final));
        return true;
      }
    }
    sender = s->second;
  }
  return sender->send(writer->message(), writer->offset_in_message());
}

// The common path of the deliver functions. The request leaves the books first, so it no longer
// counts as outstanding even when the connection is gone or the send fails.
template <typename Encode>
bool SmbAsyncRouter::deliver_built(const SmbIoContext& context, uint32_t status, Encode encode) {
  note_completed(context);
  AllocatorFixed<DELIVERY_SCRATCH_SIZE> scratch;
  Smb2Writer writer(&scratch);
  // Reserves the header, which deliver fills in once the body is encoded. encode must append only
  // the body.
  writer.zero(SMB2_HEADER_SIZE);
  encode(&writer);
  return deliver(context, status, &writer);
}

bool SmbAsyncRouter::deliver_read(const SmbIoContext& context, const uint8_t* bytes, uint64_t length) {
  // With a minimum of 100, a read that got 60 bytes ends as end-of-file. Zero bytes succeed only
  // when zero were asked for and the minimum is 0.
  if (length < context.read_minimum || (length == 0 && context.read_length != 0)) {
    return deliver_error(context, STATUS_END_OF_FILE);
  }
  return deliver_built(context, STATUS_SUCCESS, [&](Smb2Writer* writer) {
    smb2_encode_read_response(writer, bytes, static_cast<uint32_t>(length), 0);
  });
}

bool SmbAsyncRouter::deliver_written(const SmbIoContext& context, uint32_t count) {
  return deliver_built(context, STATUS_SUCCESS,
                       [&](Smb2Writer* writer) { smb2_encode_write_response(writer, count); });
}

bool SmbAsyncRouter::deliver_lock_granted(const SmbIoContext& context) {
  return deliver_built(context, STATUS_SUCCESS, [&](Smb2Writer* writer) { smb2_encode_small_response(writer); });
}

bool SmbAsyncRouter::deliver_change_notify(const SmbIoContext& context, uint32_t status, const uint8_t* bytes,
                                           uint64_t length) {
  return deliver_built(context, status, [&](Smb2Writer* writer) { encode_buffer_response(writer, bytes, length); });
}

bool SmbAsyncRouter::deliver_error(const SmbIoContext& context, uint32_t status) {
  return deliver_built(context, status, [&](Smb2Writer* writer) { smb2_encode_error_response(writer); });
}

// The previous values are kept so that an inner deferral can hand back to the one around it. Begin
// and end must be on the same thread, as the state is per thread.
SmbBreakDeferral::SmbBreakDeferral(uint64_t conn) : saved_conn(g_defer_conn), saved_active(g_defer_active) {
  g_defer_conn = conn;
  g_defer_active = true;
}

SmbBreakDeferral::~SmbBreakDeferral() {
  if (!g_deferred.empty()) {
    g_defer_active = false;
    std::vector<std::vector<uint8_t>> frames;
    // The list is emptied before the first send. send_frame does not consult the deferral, so
    // these frames cannot be held a second time.
    frames.swap(g_deferred);
    for (const std::vector<uint8_t>& frame : frames) {
      SmbAsyncRouter::instance().send_frame(g_defer_conn, frame.data(), frame.size());
    }
  }
  g_defer_conn = saved_conn;
  g_defer_active = saved_active;
}

void smb_stamp_async_response(uint8_t* out, const SmbIoContext& context, uint32_t status, bool grant_credits) {
  Smb2Header header;
  header.command = context.command;
  header.message_id = context.message_id;
  header.session_id = context.session_id;
  header.status = status;
  header.flags = SMB2_FLAGS_ASYNC_COMMAND;
  header.async_id = context.async_id;
  header.credit_charge = context.credit_charge;
  if (grant_credits) {
    // A charge of 0 counts as 1, and the grant is at least the charge: credits 0 with charge 4
    // grants 4, and 0 with 0 grants 1. A client thus gets back what the request used.
    uint16_t charge = context.credit_charge ? context.credit_charge : 1;
    header.credits = std::max(context.credits, charge);
  }
  smb2_encode_header(out, header, true);
}

void smb_finish_async_response(Smb2Writer* writer, const SmbIoContext& context, uint32_t status,
                               std::vector<uint8_t>* out, bool grant_credits) {
  // The header is stamped over the start of the message, so its room must have been reserved
  // before the body was written.
  VEMRAFS_ASSERT(writer->offset_in_message() >= SMB2_HEADER_SIZE);
  smb_stamp_async_response(writer->message(), context, status, grant_credits);
  out->assign(writer->message(), writer->message() + writer->offset_in_message());
}

// The interim answer is an error body with STATUS_PENDING. It grants the credits at once, so the
// client can send more while the request waits.
void smb_build_interim_response(std::vector<uint8_t>* out, const SmbIoContext& context) {
  AllocatorFixed<128> scratch;
  Smb2Writer writer(&scratch);
  writer.zero(SMB2_HEADER_SIZE);
  smb2_encode_error_response(&writer);
  smb_finish_async_response(&writer, context, STATUS_PENDING, out, true);
}

// 0 stands for no async id, which makes smb_cancel_matches compare message ids.
uint64_t smb_cancel_async_id(const Smb2PacketView& cancel) { return cancel.is_async() ? cancel.async_id() : 0; }

bool smb_cancel_matches(const SmbIoContext& parked, uint64_t message_id, uint64_t async_id) {
  // When a cancel has an async id, that alone decides: with id 7 it matches the request parked as
  // 7, whatever the message ids are.
  return async_id != 0 ? parked.async_id == async_id : parked.message_id == message_id;
}

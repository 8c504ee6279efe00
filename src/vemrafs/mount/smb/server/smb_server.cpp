/*
 * Accepts loopback connections and runs each one on its own thread until the client leaves, a
 * frame or a write fails, or the server stops. A connection's loop waits on its socket and a wake
 * pipe, then either retries parked requests or reads one frame, has it handled and passes the
 * answer to a sender whose queue a second thread drains. The accept loop, stop and the connection
 * threads share a list of threads under one mutex. start must come before serve; stop shuts the
 * sockets down so that blocked calls return, and serve then joins the threads.
 */
#include "vemrafs/mount/smb/server/smb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "common/logging.h"
#include "common/os/process_inspection.h"
#include "common/os/socket_owner.h"
#include "vemrafs/mount/smb/proto/smb2_frame.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_change_notify.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_lock.h"
#include "vemrafs/mount/smb/server/smb_parked_request.h"
#include "vemrafs/mount/smb/server/smb_session.h"

namespace {

std::shared_ptr<spdlog::logger> server_logger = create_logger("smb");

constexpr int LISTEN_BACKLOG = 16;
// The wake pipe is read empty in chunks of this size.
constexpr size_t WAKE_DRAIN_CHUNK = 64;
// Room for the history of recent frames (32 records of 32 bytes).
constexpr uint64_t RING_ARENA_SIZE = 2048;

// An ended connection's leases and byte-range locks go; what they held
// back is granted to others.
void forget_connection(uint64_t conn) {
  smb_lease_remove_connection(conn);
  smb_lock_remove_connection(conn);
}

// Every step gets a function here, because the connection loop calls them without a null check.
SmbServerSteps make_default_steps() {
  SmbServerSteps steps{};
  steps.retry_parked = smb_retry_parked;
  steps.close_all_opens = smb_close_all_opens;
  steps.forget_connection = forget_connection;
  steps.tree_watches_for = smb_tree_watches_for;
  return steps;
}

uint64_t server_steady_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// drain_pipe reads until the pipe has nothing left, so a blocking pipe would hang the connection
// thread there.
int pipe_nonblocking(int fds[2]) { return pipe2(fds, O_NONBLOCK | O_CLOEXEC); }

ConstArray<char> text_of(const char* s) { return {std::strlen(s), s}; }

// pass deals with SMB_FRAME_OK and SMB_FRAME_TIMEOUT before it calls this, so neither reaches the
// default.
uint8_t close_reason_for(SmbFrameRead result) {
  switch (result) {
    case SMB_FRAME_EOF:
      return SMB_CLOSE_CLIENT_CLOSED;
    case SMB_FRAME_TRUNCATED:
      return SMB_CLOSE_FRAME_TRUNCATED;
    case SMB_FRAME_READ_ERROR:
      return SMB_CLOSE_READ_ERROR;
    case SMB_FRAME_STALLED:
      return SMB_CLOSE_FRAME_STALLED;
    default:
      return SMB_CLOSE_BAD_FRAME_LENGTH;
  }
}

// n & (n - 1) clears the lowest set bit: 32 & 31 is 0, while 24 & 23 is 16. Zero is ruled out by
// itself, since it would pass the bit test.
bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The address bytes stay in network order; the port is turned into host order.
void to_endpoint(const sockaddr_in& address, TcpEndpoint* endpoint) {
  endpoint->family = AF_INET;
  std::memcpy(endpoint->address, &address.sin_addr, sizeof(address.sin_addr));
  endpoint->port = ntohs(address.sin_port);
}

// One connection from set-up to teardown, on its own thread.
class ConnectionLoop {
 public:
  ConnectionLoop(SmbServer& server, int socket, uint64_t id, std::function<uint64_t()> clock)
      : server_(server), socket_(socket), id_(id), clock_(std::move(clock)) {}
  // Does nothing after tear_down, which leaves both pipe ends at -1.
  ~ConnectionLoop() { close_pipe(); }

  void run() {
    set_up();
    while (pass()) {
    }
    tear_down();
  }

 private:
  uint64_t now_us() const { return clock_ ? clock_() : server_steady_now_us(); }

  void set_up() {
    conn_.config = server_.config;
    conn_.vfs = server_.vfs;
    conn_.shares = &server_.shares;
    conn_.on_trace = server_.on_trace;
    conn_.on_refusal = server_.on_refusal;
    conn_.commands = server_.commands;
    conn_.conn_id = id_;
    router_ = conn_.router;

    // Everything written on the socket goes through the sender, so late
    // answers from other threads never cut into a frame. Those threads only
    // queue their frames; the drain thread writes them, and no write waits
    // for the client past the send deadline.
    int socket = socket_;
    // Rounded down to whole milliseconds: 1500 us becomes 1.
    int64_t timeout_ms = static_cast<int64_t>(server_.tuning.send_deadline_us / 1000);
    sender_ = router_->add(id_, [socket, timeout_ms](const uint8_t* bytes, uint64_t length) {
      return smb_write_netbios_frame(socket, bytes, length, nullptr, timeout_ms);
    });
    {
      // The router already knows the sender, so other threads may reach it; its callbacks are
      // therefore set under its mutex.
      std::lock_guard<std::mutex> lock(sender_->mutex);
      sender_->send_pair_fn = [socket, timeout_ms](const uint8_t* head, uint64_t head_length, const uint8_t* tail,
                                                   uint64_t tail_length) {
        return smb_write_netbios_frame_v(socket, head, head_length, tail, tail_length, nullptr, timeout_ms);
      };
      // The connection thread then sees the end of its stream and ends.
      sender_->on_failure = [socket] { shutdown(socket, SHUT_RDWR); };
    }
    sender_->start_queue(server_.tuning.outbound_queue_bytes);
    // The drain thread and send_pair each hold their own reference, so the sender lives as long as
    // either needs it.
    std::shared_ptr<SmbConnSender> sender = sender_;
    drain_thread_ = std::thread([sender] { sender->drain(); });
    conn_.send_pair = [sender](const uint8_t* head, size_t head_length, const uint8_t* tail, size_t tail_length) {
      return sender->send_pair(head, head_length, tail, tail_length);
    };

    // Without a pipe the connection still works; parked requests are then
    // retried on the receive time-outs.
    int fds[2] = {-1, -1};
    SmbPipeCall make_pipe = server_.pipe_call ? server_.pipe_call : pipe_nonblocking;
    if (make_pipe(fds) == 0) {
      pipe_read_ = fds[0];
      pipe_write_ = fds[1];
      // From here on other threads may write to the pipe, so tear_down must take the connection
      // out of the router before it closes this end.
      router_->set_waker(id_, pipe_write_);
    }

    // Splits the tick into seconds and microseconds: 2'500'000 us gives 2 s and 500'000 us. A zero
    // timeval would mean no time-out at all, so a tick of 0 becomes 1 us.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(server_.tuning.tick_us / 1'000'000);
    timeout.tv_usec = static_cast<suseconds_t>(server_.tuning.tick_us % 1'000'000);
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0) timeout.tv_usec = 1;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    // RecordRing finds a slot with a mask, which works for powers of two. With any other setting,
    // 0 included, the ring has no storage and no history is kept.
    uint64_t slots = server_.tuning.recent_frames;
    if (is_power_of_two(slots)) {
      ring_.records = static_cast<SmbFrameRecord*>(ring_arena_.alloc_zeroed(slots * sizeof(SmbFrameRecord)));
      ring_.mask = slots - 1;
    }

    window_.conn = id_;
    lifetime_.conn = id_;
    // Both times start at the same instant, so the first quiet period counts from the set-up.
    window_start_us_ = now_us();
    last_activity_us_ = window_start_us_;
    if (server_.on_conn_open) server_.on_conn_open(id_);
  }

  // One pass of the loop; false when the connection must end.
  bool pass() {
    if (server_.stopping.load()) return false;
    // Stays in scope until the pass returns, so it spans the retry of parked requests as well as
    // the handling of a frame and the sending of its answer.
    SmbBreakDeferral deferral(id_);

    // A frame already read ahead is served without waiting; the pipe is
    // looked at again once the read-ahead frames are served (the client's
    // credits bound how many there can be).
    if (pipe_read_ >= 0 && !smb_frame_buffered(reader_)) {
      pollfd fds[2] = {{socket_, POLLIN, 0}, {pipe_read_, POLLIN, 0}};
      // A tick below 1 ms would round to 0 and make the loop spin, so at least 1 ms is used. The
      // upper bound keeps the cast from turning negative, which poll takes as waiting forever.
      int wait_ms = static_cast<int>(std::clamp<uint64_t>(server_.tuning.tick_us / 1000, 1, INT_MAX));
      int ready = poll(fds, 2, wait_ms);
      // A signal just leads to another pass, which looks at stopping again.
      if (ready < 0) return errno == EINTR;
      if (ready == 0) {
        stall_check(now_us() - last_activity_us_);
        return true;
      }
      // The pipe goes first. A frame that is ready too is not lost, because the next poll reports
      // it again.
      if (fds[1].revents & POLLIN) {
        // The pipe must be emptied before the retry. A wake-up that arrives during the retry then
        // stays in the pipe and causes another pass; draining afterwards could swallow it and
        // leave its request parked.
        drain_pipe();
        server_.steps.retry_parked(&conn_);
        return conn_.state != SMB_CONN_CLOSING;
      }
      // Errors and hang-ups go on to the read, whose result gives the close reason.
      if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return true;
    }

    uint32_t read_detail = 0;
    int64_t frame_timeout_ms = static_cast<int64_t>(server_.tuning.frame_deadline_us / 1000);
    SmbFrameRead result = smb_read_netbios_frame_buffered(socket_, &reader_, &frame_, &frame_size_, &read_detail,
                                                          nullptr, frame_timeout_ms);
    if (result == SMB_FRAME_TIMEOUT) {
      stall_check(now_us() - last_activity_us_);
      if (pipe_read_ < 0) {
        // Nothing else would ever wake a parked request here.
        server_.steps.retry_parked(&conn_);
        if (conn_.state == SMB_CONN_CLOSING) return false;
      }
      return true;
    }
    if (result != SMB_FRAME_OK) {
      // A failed write shuts the socket down, which the reader sees as an end of stream. The write
      // failure is the real cause, so it takes precedence over the read's result.
      reason_ = send_failed() ? SMB_CLOSE_WRITE_FAILED : close_reason_for(result);
      detail_ = send_failed() ? 0 : read_detail;
      return false;
    }
    return serve_frame();
  }

  // Handles the frame, accounts for it and files the reports, and then sends the answer. The
  // measured duration thus leaves out this final send. False ends the connection.
  bool serve_frame() {
    // Taken before the handler runs, so the reports below give the silence before this frame and
    // not the time spent on it.
    uint64_t quiet = now_us() - last_activity_us_;
    stall_check(quiet);

    uint64_t start = now_us();
    bool handled = conn_.handle_frame(frame_, frame_size_, &answer_);
    uint64_t dur = now_us() - start;

    smb_account_frame(frame_, frame_size_, answer_, conn_, dur, &ring_, &window_, &window_faults_);
    // The connection's counters run for its whole life, so the window's share is the difference
    // from its start: 500 granted then and 530 now makes 30.
    window_.credits_granted = conn_.credits_granted - window_granted_base_;
    window_.credits_consumed = conn_.credits_consumed - window_consumed_base_;

    const SmbServerTuning& tuning = server_.tuning;
    // The test for more than 0 faults keeps a threshold of 0 from reporting a window without
    // failures. The flag limits this to one report per window.
    if (!reported_errors_ && window_faults_ > 0 && window_faults_ >= tuning.error_report_threshold) {
      reported_errors_ = true;
      report("errors", quiet, router_->outstanding_for(id_));
    }
    // A slow_frame_us of 0 turns this report off.
    if (!reported_slow_ && tuning.slow_frame_us != 0 && dur >= tuning.slow_frame_us) {
      reported_slow_ = true;
      report("slow_frame", quiet, router_->outstanding_for(id_));
    }

    uint64_t now = now_us();
    // The check runs only after a frame, so the window of a quiet connection stays open past its
    // nominal length until the next frame closes it.
    if (now - window_start_us_ >= tuning.summary_window_us) {
      window_.window_us = now - window_start_us_;
      window_.idle_us = quiet;
      window_.dialect = conn_.dialect;
      if (server_.on_summary) server_.on_summary(window_);
      // The totals must be added before start_window clears the window.
      smb_add_window(&lifetime_, window_);
      start_window(now);
    }
    last_activity_us_ = now;

    // A frame the handler gave up on ends the connection without sending answer_.
    if (!handled) {
      reason_ = SMB_CLOSE_HANDLER_FAILED;
      detail_ = frame_size_ >= 4 ? smb_load_u32(frame_) : 0;
      return false;
    }
    if (!answer_.empty() && !sender_->send_pair(answer_.data(), answer_.size(), nullptr, 0)) {
      reason_ = SMB_CLOSE_WRITE_FAILED;
      return false;
    }
    // Final responses that came before their interims follow them now.
    // A frame whose dispositions ran out may hold an unlisted interim.
    bool parked = conn_.disposition_count == SMB_FRAME_DISPOSITIONS_MAX;
    for (uint8_t i = 0; i < conn_.disposition_count; ++i) {
      parked = parked || conn_.dispositions[i].disposition == SMB_DISPOSITION_PARKED;
    }
    if (parked) router_->interims_sent(id_);
    return true;
  }

  // Whether a write of the connection failed or passed its deadline (the
  // socket was then shut down under the reader).
  bool send_failed() {
    std::lock_guard<std::mutex> lock(sender_->mutex);
    return sender_->failed;
  }

  // Takes the current credit counters as the new bases, so the window's differences restart at 0,
  // and lets each kind of report appear once more.
  void start_window(uint64_t now) {
    window_ = SmbConnReport{};
    window_.conn = id_;
    window_faults_ = 0;
    reported_errors_ = false;
    reported_slow_ = false;
    window_granted_base_ = conn_.credits_granted;
    window_consumed_base_ = conn_.credits_consumed;
    window_start_us_ = now;
  }

  // The router is asked for owed answers only after stall_quiet_us of silence; before that they
  // count as 0. stall_ carries the state of the check from one call to the next.
  void stall_check(uint64_t quiet) {
    uint64_t owed = quiet >= server_.tuning.stall_quiet_us ? router_->outstanding_for(id_) : 0;
    switch (smb_stall_check(&stall_, quiet, owed, conn_.credit_balance, server_.tuning)) {
      case SMB_STALL_OWED:
        report("stall", quiet, owed);
        break;
      case SMB_STALL_NO_CREDITS:
        report("credits", quiet, owed);
        break;
      default:
        break;
    }
  }

  // The two hooks are independent: the history goes out even when no stall hook is set, provided
  // it holds a record.
  void report(const char* why, uint64_t quiet, uint64_t owed) {
    if (server_.on_stall) {
      SmbStallReport stall;
      stall.conn = id_;
      stall.why = text_of(why);
      stall.quiet_us = quiet;
      stall.owed = owed;
      stall.faults = window_faults_;
      stall.notifies = router_->notifies_outstanding_for(id_);
      stall.tree = server_.steps.tree_watches_for(id_);
      stall.client_credits = conn_.credit_balance;
      stall.granted = conn_.credits_granted;
      stall.consumed = conn_.credits_consumed;
      SmbParkedInfo oldest = router_->oldest_parked_for(id_);
      stall.oldest_cmd = oldest.command;
      stall.oldest_age_us = oldest.age_us;
      stall.oldest_mid = oldest.message_id;
      server_.on_stall(stall);
    }
    if (server_.on_recent && ring_.held() > 0) server_.on_recent(id_, text_of(why), ring_);
  }

  // The bytes carry no meaning, so several wake-ups that pile up lead to a single retry. The loop
  // ends when read finds the pipe empty.
  void drain_pipe() {
    uint8_t buffer[WAKE_DRAIN_CHUNK];
    for (;;) {
      ssize_t n = read(pipe_read_, buffer, sizeof(buffer));
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

  // Setting the ends to -1 makes a second call harmless; otherwise it could close a descriptor
  // number that has been reused since.
  void close_pipe() {
    if (pipe_read_ >= 0) close(pipe_read_);
    if (pipe_write_ >= 0) close(pipe_write_);
    pipe_read_ = -1;
    pipe_write_ = -1;
  }

  // Reports go out first, while the connection's state is still in place. Then the opens are
  // closed, the router drops the connection, the drain thread is joined and the pipe closed, and
  // last the leases and locks are released.
  void tear_down() {
    smb_add_window(&lifetime_, window_);
    lifetime_.window_us = now_us() - window_start_us_;
    lifetime_.dialect = conn_.dialect;
    // The recent frames are dumped only for ends out of the ordinary, not when the client left or
    // the server stops.
    if (reason_ != SMB_CLOSE_CLIENT_CLOSED && reason_ != SMB_CLOSE_SERVER_STOPPING && server_.on_recent &&
        ring_.held() > 0) {
      server_.on_recent(id_, text_of(smb_close_reason_name(reason_)), ring_);
    }
    if (server_.on_conn_close) server_.on_conn_close(id_, reason_, detail_, lifetime_);

    server_.steps.close_all_opens(&conn_);
    conn_.end_notifies();
    // After remove no other thread writes to the socket or the pipe.
    router_->remove(id_);
    if (drain_thread_.joinable()) drain_thread_.join();
    close_pipe();
    server_.steps.forget_connection(id_);
  }

  SmbServer& server_;
  int socket_;
  uint64_t id_;
  std::function<uint64_t()> clock_;
  std::shared_ptr<SmbConnSender> sender_;
  std::thread drain_thread_;
  SmbConnection conn_;
  SmbAsyncRouter* router_ = nullptr;
  // -1 means there is no pipe; pass then skips poll and relies on the receive time-out.
  int pipe_read_ = -1;
  int pipe_write_ = -1;

  // Received bytes, and the frame being served (inside the reader's
  // buffer, valid until the next read).
  SmbFrameReader reader_;
  const uint8_t* frame_ = nullptr;
  uint32_t frame_size_ = 0;
  std::vector<uint8_t> answer_;

  // Backs ring_.records, so it must live as long as the ring.
  AllocatorFixed<RING_ARENA_SIZE> ring_arena_;
  RecordRing<SmbFrameRecord> ring_;
  SmbConnReport window_;
  SmbConnReport lifetime_;
  uint64_t window_start_us_ = 0;
  uint64_t last_activity_us_ = 0;
  uint64_t window_faults_ = 0;
  uint64_t window_granted_base_ = 0;
  uint64_t window_consumed_base_ = 0;
  bool reported_errors_ = false;
  bool reported_slow_ = false;
  SmbStallWatch stall_;

  // Holds unless a pass records another cause.
  uint8_t reason_ = SMB_CLOSE_SERVER_STOPPING;
  uint32_t detail_ = 0;
};

}  // namespace

// Built once, on first use. Each server copies the steps into its own member, so replacing one
// there leaves these defaults alone.
const SmbServerSteps& smb_default_server_steps() {
  static const SmbServerSteps steps = make_default_steps();
  return steps;
}

SmbServer::SmbServer() = default;

// Two descriptors may be left: the one still listening, and one that stop set aside for serve to
// close.
SmbServer::~SmbServer() {
  int fd = listen_fd.exchange(-1);
  if (fd >= 0) close(fd);
  if (listen_fd_to_close_ >= 0) close(listen_fd_to_close_);
}

bool SmbServer::start(uint16_t port_wanted) {
  // A server that is already listening keeps its port, whatever port_wanted says.
  if (listen_fd.load() >= 0) return true;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_wanted);
  socklen_t length = sizeof(address);
  // SO_REUSEADDR lets the port be bound again while old connections linger in TIME_WAIT.
  // getsockname overwrites address, which is how a port chosen by the kernel becomes known.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, LISTEN_BACKLOG) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return false;
  }
  port = ntohs(address.sin_port);
  // Cleared before listen_fd is set, so a server that was stopped can be started again.
  stopping = false;
  listen_fd = fd;
  return true;
}

void SmbServer::stop() {
  // Set before the sockets are shut down, so a woken thread finds it. A connection added after the
  // loop below also ends, because its first pass reads this flag.
  stopping = true;
  std::lock_guard<std::mutex> lock(conns_mutex_);
  int fd = listen_fd.exchange(-1);
  if (fd >= 0) {
    // Wakes the accept; the descriptor is closed only once nothing can be
    // inside accept on it any more.
    shutdown(fd, SHUT_RDWR);
    if (serving_) {
      listen_fd_to_close_ = fd;
    } else {
      close(fd);
    }
  }
  for (ConnThread& entry : threads_) {
    // Only shut down here, which wakes a blocked read; the connection's own thread closes the
    // socket.
    if (entry.fd >= 0) shutdown(entry.fd, SHUT_RDWR);
  }
}

// A call without a listening socket, or while another serve is running, returns at once.
void SmbServer::serve() {
  int fd = -1;
  {
    // fd and serving_ are settled under one lock, so stop either takes the socket before serve
    // uses it or sees serving_ and leaves the closing to serve.
    std::lock_guard<std::mutex> lock(conns_mutex_);
    fd = listen_fd.load();
    if (fd < 0 || serving_) return;
    serving_ = true;
  }
  while (!stopping.load()) {
    int socket = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      // A client that gave up before the accept is no reason to stop
      // listening.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    int one = 1;
    // Small answers go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Must run before the lock, since it takes the same non-recursive mutex. It also frees the
    // places of ended connections before the cap is checked.
    join_finished();
    std::lock_guard<std::mutex> lock(conns_mutex_);
    if (threads_.size() >= tuning.max_connections) {
      // Every connection holds a thread and its frame arena's reservation.
      // A flood of connections is logged at the 1st, 2nd, 4th... refusal.
      ++refused_at_cap_;
      if (is_power_of_two(refused_at_cap_)) {
        server_logger->warn("smb_conn_refused conn=none refused={} -- {} connections are served already",
                            refused_at_cap_, threads_.size());
      }
      close(socket);
      continue;
    }
    // List iterators survive changes to other entries, so the thread can keep this one. The lock
    // is held until entry->thread is assigned; a thread that ends at once has to wait for it
    // before marking itself finished.
    auto entry = threads_.emplace(threads_.end());
    entry->fd = socket;
    entry->thread = std::thread(&SmbServer::run_connection_thread, this, entry, socket);
  }

  std::list<ConnThread> all;
  {
    std::lock_guard<std::mutex> lock(conns_mutex_);
    // splice moves the entries without invalidating iterators, so running threads can still mark
    // theirs. The joins happen outside the lock, because an ending thread needs it to finish.
    all.splice(all.end(), threads_);
    serving_ = false;
    if (listen_fd_to_close_ >= 0) {
      close(listen_fd_to_close_);
      listen_fd_to_close_ = -1;
    }
  }
  for (ConnThread& entry : all) entry.thread.join();
}

void SmbServer::run_connection_thread(std::list<ConnThread>::iterator entry, int socket) {
  serve_connection(socket);
  {
    // The entry is not touched after this: the accept thread may join and
    // drop it as soon as it is marked.
    std::lock_guard<std::mutex> lock(conns_mutex_);
    // Cleared before the socket is closed, so stop cannot shut down a reused descriptor number.
    entry->fd = -1;
    entry->finished = true;
  }
  close(socket);
}

void SmbServer::join_finished() {
  std::list<ConnThread> finished;
  {
    std::lock_guard<std::mutex> lock(conns_mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Taken before the splice, after which it would lead into the finished list.
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }
  for (ConnThread& entry : finished) entry.thread.join();
}

uint64_t SmbServer::thread_count() {
  std::lock_guard<std::mutex> lock(conns_mutex_);
  return threads_.size();
}

// A lookup that fails counts as a refusal, the same as a foreign user.
bool SmbServer::peer_is_own_user(uint64_t conn_id, int socket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_length = sizeof(local);
  socklen_t peer_length = sizeof(peer);
  uint32_t uid = 0;
  bool known = getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
               getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
               local.sin_family == AF_INET && peer.sin_family == AF_INET;
  // The ends are swapped for the lookup: with the server on port 5000 and the client on 40000, the
  // socket sought has 40000 as its own port and 5000 as its remote one.
  if (known) {
    TcpEndpoint local_end;
    TcpEndpoint peer_end;
    to_endpoint(local, &local_end);
    to_endpoint(peer, &peer_end);
    // The peer's socket is the one whose own end is our peer.
    known = tcp_socket_owner(peer_end, local_end, &uid);
  }
  if (!known) {
    server_logger->warn("smb_conn_refused conn={} uid=unknown -- the peer's user could not be looked up", conn_id);
    return false;
  }
  if (uid != current_user_id()) {
    server_logger->warn("smb_conn_refused conn={} uid={} -- the peer runs as another user", conn_id, uid);
    return false;
  }
  return true;
}

void SmbServer::serve_connection(int socket) {
  // The id is drawn before the user check, so refused connections use up ids too and their log
  // lines can be told apart.
  uint64_t id = next_conn_id.fetch_add(1);
  if (!peer_is_own_user(id, socket)) return;
  // Kept on the heap, so the loop object takes no room on the thread's stack.
  auto loop = std::make_unique<ConnectionLoop>(*this, socket, id, clock_us);
  loop->run();
}

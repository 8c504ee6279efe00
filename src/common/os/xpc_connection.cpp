#include "common/os/xpc_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "common/os/heap_release.h"
#include "common/os/xpc_service_directory.h"

namespace {

std::shared_ptr<spdlog::logger> logger = create_logger("xpc");

// Bytes read from a socket at a time.
constexpr size_t READ_CHUNK_SIZE = 65536;
std::atomic<uint64_t> max_queued_bytes{OS_XPC_MAX_QUEUED_BYTES_DEFAULT};
std::atomic<uint64_t> max_total_queued_bytes{OS_XPC_MAX_TOTAL_QUEUED_BYTES_DEFAULT};
// What all connections hold for their peers: the sum of their held_bytes_.
std::atomic<uint64_t> total_queued_bytes{0};
// Freeing at least this much at once gives the heap's free pages back to
// the system: a dropped peer's backlog must not stay the relay's size.
constexpr uint64_t HEAP_RELEASE_THRESHOLD = uint64_t{1} << 20;

// Adds bytes to the total unless that would take it past its limit.
bool reserve_total(uint64_t bytes) {
  uint64_t total = total_queued_bytes.load();
  do {
    if (total + bytes > max_total_queued_bytes.load()) return false;
  } while (!total_queued_bytes.compare_exchange_weak(total, total + bytes));
  return true;
}

// Pause after an accept failure that is not about one connection (out of
// descriptors), so that the listener does not spin while it lasts.
constexpr int ACCEPT_RETRY_PAUSE_MS = 100;

bool fill_address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when the process at the other end of socket runs as our user.
bool peer_is_same_user(int socket) {
  ucred credentials;
  socklen_t length = sizeof(credentials);
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == geteuid();
}

// Every connection that exists, so that the one holding most for its peer
// can be found when the total is reached. Entries are added and removed by
// the constructor and destructor; a connection found here whose last
// reference has gone cannot be locked (weak_from_this) and is passed over.
// Never destroyed: connections whose I/O threads outlive main() still leave
// the registry at their end, after the process's statics are gone.
struct LiveConnections {
  std::mutex mutex;
  std::set<OSXPCConnection*> connections;
};
LiveConnections& live_connections() {
  static LiveConnections* registry = new LiveConnections;
  return *registry;
}

// A blocking connect to path; the socket, or -1 with errno set.
int connect_to(const std::string& path) {
  sockaddr_un address;
  if (!fill_address(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EINTR) continue;
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool set_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Frees frames taken from a queue, and gives the memory back to the system
// when they were many.
void free_frames(std::deque<std::vector<uint8_t>>* frames) {
  uint64_t freed = 0;
  for (const std::vector<uint8_t>& frame : *frames) freed += frame.size();
  std::deque<std::vector<uint8_t>>().swap(*frames);
  if (freed >= HEAP_RELEASE_THRESHOLD) release_free_heap_memory();
}

// Reassembles frames from the bytes of a stream.
class FrameReader {
 public:
  enum Result { NEED_MORE, FRAME, MALFORMED };

  // Takes bytes from *input (advancing it) until a frame is complete or the
  // input is used up. On FRAME the dictionary is in *message.
  Result feed(ConstArray<uint8_t>* input, OSXPCDictionary* message) {
    while (!input->empty()) {
      if (header_filled_ < OS_XPC_FRAME_HEADER_SIZE) {
        uint64_t take = std::min<uint64_t>(OS_XPC_FRAME_HEADER_SIZE - header_filled_, input->size);
        std::memcpy(header_ + header_filled_, input->data, take);
        header_filled_ += take;
        *input = input->slice(take);
        if (header_filled_ < OS_XPC_FRAME_HEADER_SIZE) return NEED_MORE;
        body_size_ = os_xpc_frame_body_size(header_);
        if (body_size_ > OS_XPC_MAX_FRAME_BODY) return MALFORMED;
        body_.clear();
        body_.reserve(body_size_);
      }
      uint64_t take = std::min<uint64_t>(body_size_ - body_.size(), input->size);
      body_.insert(body_.end(), input->data, input->data + take);
      *input = input->slice(take);
      if (body_.size() == body_size_) return finish_frame(message);
    }
    return NEED_MORE;
  }

 private:
  Result finish_frame(OSXPCDictionary* message) {
    header_filled_ = 0;
    if (!os_xpc_dictionary_validate({body_.size(), body_.data()})) return MALFORMED;
    message->body = std::move(body_);
    body_ = {};
    return FRAME;
  }

  uint8_t header_[OS_XPC_FRAME_HEADER_SIZE];
  uint64_t header_filled_ = 0;
  uint64_t body_size_ = 0;
  std::vector<uint8_t> body_;
};

}  // namespace

class OSXPCConnection : public std::enable_shared_from_this<OSXPCConnection> {
 public:
  enum Role { CLIENT, LISTENER, PEER };

  OSXPCConnection(Role role, std::string service_name, OSDispatchQueueRef queue, int fd)
      : role_(role), service_name_(std::move(service_name)), queue_(std::move(queue)), fd_(fd) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard<std::mutex> lock(live_connections().mutex);
    live_connections().connections.insert(this);
  }

  ~OSXPCConnection() {
    {
      std::lock_guard<std::mutex> lock(live_connections().mutex);
      live_connections().connections.erase(this);
    }
    // What a connection that never ended still queued (one never resumed).
    total_queued_bytes -= held_bytes_.load();
    release_socket();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  OSXPCConnection(const OSXPCConnection&) = delete;
  OSXPCConnection& operator=(const OSXPCConnection&) = delete;

  // Binds and listens on the service's socket; false when it cannot.
  bool listen_on(const std::string& path);
  // False when the wake-up descriptor could not be made.
  bool has_wake_descriptor() const { return wake_fd_ >= 0; }

  void set_handler(OSXPCHandler handler);
  void resume();
  void send(const OSXPCDictionary& message);
  void cancel();
  // Ends the connection with error, delivered unless cancelled; the first
  // end wins.
  void finish(OSXPCError error);

 private:
  void run();
  void run_client();
  void run_listener();
  void run_stream();
  // The connection, not yet ended, that holds most for its peer; null when
  // none holds anything.
  static OSXPCConnectionRef holding_most();
  // Queues frame unless the peer's or the process's limit is reached; then
  // ends this connection, or those that hold most, as the limits say.
  void queue_frame(std::vector<uint8_t> frame);
  // Gives back bytes this connection held for its peer.
  void release_held(uint64_t bytes) {
    held_bytes_ -= bytes;
    total_queued_bytes -= bytes;
  }
  // Empties the queue; the caller frees what it held outside the lock
  // (free_frames). REQUIRES: mutex_ held.
  std::deque<std::vector<uint8_t>> take_outgoing_locked();
  // Frees the frame being written, once the connection has ended. I/O
  // thread only.
  void free_writing();
  // Reads what the socket holds; false once the connection has ended.
  bool read_available(FrameReader* reader, std::vector<uint8_t>* chunk);
  // Writes queued frames until the socket is full; false when the peer can
  // no longer be written to.
  bool write_pending();
  void accept_peer();
  // Queues delivery of event. REQUIRES: mutex_ held.
  void post_locked(OSXPCEvent event);
  void deliver(OSXPCEvent& event);
  void wake();
  bool has_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  // Closes the socket, and for a listener removes its file. Only the I/O
  // thread, or anyone before resume.
  void release_socket();
  // Removes a listener's socket file when it is still the one it bound (a
  // new listener may have taken the name since).
  void remove_bound_socket_file();

  const Role role_;
  const std::string service_name_;
  const OSDispatchQueueRef queue_;
  int wake_fd_ = -1;
  // Owned by the I/O thread once resumed (a client's is made there).
  int fd_ = -1;
  std::string bound_path_;  // guarded by mutex_ once shared
  dev_t bound_device_ = 0;
  ino_t bound_inode_ = 0;
  // The frame being written and how much of it is out (I/O thread only).
  std::vector<uint8_t> writing_;
  uint64_t written_ = 0;

  std::mutex mutex_;
  std::shared_ptr<OSXPCHandler> handler_;
  bool resumed_ = false;
  bool cancelled_ = false;
  // No further event will be posted: an error was posted or the
  // connection was cancelled.
  bool ended_ = false;
  std::deque<std::vector<uint8_t>> outgoing_;
  uint64_t outgoing_bytes_ = 0;
  // The bytes of outgoing_ and of writing_ (its whole frame, until it is
  // out): what this connection holds for its peer, in total_queued_bytes.
  std::atomic<uint64_t> held_bytes_{0};
  std::vector<std::weak_ptr<OSXPCConnection>> peers_;  // listeners only
};

bool OSXPCConnection::listen_on(const std::string& path) {
  sockaddr_un address;
  if (wake_fd_ < 0 || !fill_address(path, &address)) return false;
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  bool bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (!bound && errno == EADDRINUSE) {
    // A leftover socket file is replaced only when nobody answers on it; a
    // file of another type is never removed.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      logger->error("{}: {} is in the way of the service socket", service_name_, path);
      return false;
    }
    int probe = connect_to(path);
    if (probe >= 0) {
      close(probe);
      logger->error("{}: another listener answers on {}", service_name_, path);
      return false;
    }
    if (errno != ECONNREFUSED || unlink(path.c_str()) != 0) return false;
    bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  struct stat st;
  if (bound && lstat(path.c_str(), &st) == 0) {
    // From here on the file is ours to remove when the listener ends.
    bound_path_ = path;
    bound_device_ = st.st_dev;
    bound_inode_ = st.st_ino;
  }
  if (bound_path_.empty() || listen(fd_, SOMAXCONN) != 0) {
    logger->error("{}: cannot listen on {}: {}", service_name_, path, std::strerror(errno));
    return false;
  }
  return true;
}

void OSXPCConnection::set_handler(OSXPCHandler handler) {
  auto shared = std::make_shared<OSXPCHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(mutex_);
  // A cancelled connection keeps no handler (nor what it captured).
  if (!cancelled_) handler_.swap(shared);
}

void OSXPCConnection::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resumed_ || ended_) return;
    resumed_ = true;
  }
  // The thread holds the connection, which so lives until it ends.
  try {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  } catch (const std::system_error& error) {
    // At the process's thread limit: the connection ends here, its socket
    // closed, rather than the process.
    logger->error("{}: no thread for a connection: {}", service_name_, error.what());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      resumed_ = false;
    }
    finish(OS_XPC_ERROR_CONNECTION_INVALID);
  }
}

void OSXPCConnection::send(const OSXPCDictionary& message) {
  if (role_ == LISTENER) return;
  std::vector<uint8_t> frame;
  if (!os_xpc_dictionary_encode_frame(message, &frame)) {
    logger->error("{}: a message of {} bytes is too large to send", service_name_, message.body.size());
    finish(OS_XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  queue_frame(std::move(frame));
}

void OSXPCConnection::queue_frame(std::vector<uint8_t> frame) {
  const uint64_t size = frame.size();
  for (;;) {
    bool over_peer_limit = false;
    bool over_total = false;
    uint64_t queued;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return;
      queued = outgoing_bytes_;
      over_peer_limit = queued + size > max_queued_bytes.load();
      over_total = !over_peer_limit && !reserve_total(size);
      if (!over_peer_limit && !over_total) {
        outgoing_bytes_ += size;
        held_bytes_ += size;
        outgoing_.push_back(std::move(frame));
      }
    }
    if (over_peer_limit) {
      logger->error("{}: the peer does not read: {} bytes queued for it, the connection ends", service_name_, queued);
      finish(OS_XPC_ERROR_CONNECTION_INVALID);
      return;
    }
    if (!over_total) {
      wake();
      return;
    }
    // Each round ends one connection, this one at the latest.
    OSXPCConnectionRef most = holding_most();
    OSXPCConnection* ending = most ? most.get() : this;
    logger->error("{}: the peers do not read: {} bytes queued for all of them, the connection holding {} ends",
                  service_name_, total_queued_bytes.load(), ending->held_bytes_.load());
    ending->finish(OS_XPC_ERROR_CONNECTION_INVALID);
    if (ending == this) return;
  }
}

OSXPCConnectionRef OSXPCConnection::holding_most() {
  // References are dropped only after the registry's lock: the last one
  // runs the destructor, which takes it.
  std::vector<OSXPCConnectionRef> holding;
  {
    std::lock_guard<std::mutex> lock(live_connections().mutex);
    for (OSXPCConnection* connection : live_connections().connections) {
      if (connection->held_bytes_.load() == 0) continue;
      if (OSXPCConnectionRef alive = connection->weak_from_this().lock()) holding.push_back(std::move(alive));
    }
  }
  OSXPCConnectionRef most;
  uint64_t most_bytes = 0;
  for (const OSXPCConnectionRef& connection : holding) {
    const uint64_t held = connection->held_bytes_.load();
    if (held > most_bytes && !connection->has_ended()) {
      most = connection;
      most_bytes = held;
    }
  }
  return most;
}

std::deque<std::vector<uint8_t>> OSXPCConnection::take_outgoing_locked() {
  std::deque<std::vector<uint8_t>> taken;
  taken.swap(outgoing_);
  release_held(outgoing_bytes_);
  outgoing_bytes_ = 0;
  return taken;
}

void OSXPCConnection::free_writing() {
  if (writing_.empty()) return;
  const uint64_t size = writing_.size();
  writing_ = {};
  written_ = 0;
  release_held(size);
  if (size >= HEAP_RELEASE_THRESHOLD) release_free_heap_memory();
}

void OSXPCConnection::cancel() {
  std::shared_ptr<OSXPCHandler> handler;
  std::vector<std::weak_ptr<OSXPCConnection>> peers;
  std::deque<std::vector<uint8_t>> frames;
  bool close_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    // Whoever ends an idle connection first closes its socket.
    close_now = !resumed_ && !ended_;
    cancelled_ = true;
    ended_ = true;
    handler.swap(handler_);
    peers.swap(peers_);
    frames = take_outgoing_locked();
  }
  free_frames(&frames);
  // Never resumed: no thread owns the socket, so close it here, which the
  // peer sees at once. A listener's name is free again as soon as cancel
  // returns, though its thread closes the socket a moment later.
  if (close_now) release_socket();
  if (role_ == LISTENER) remove_bound_socket_file();
  wake();
  for (auto& weak_peer : peers) {
    if (OSXPCConnectionRef peer = weak_peer.lock()) peer->finish(OS_XPC_ERROR_TERMINATION_IMMINENT);
  }
  // The handler (and what it captured) goes here, outside the lock.
}

void OSXPCConnection::finish(OSXPCError error) {
  std::deque<std::vector<uint8_t>> frames;
  bool close_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    OSXPCEvent event;
    event.kind = OS_XPC_EVENT_ERROR;
    event.error = error;
    post_locked(std::move(event));
    ended_ = true;
    frames = take_outgoing_locked();
    close_now = !resumed_;
  }
  free_frames(&frames);
  if (close_now) release_socket();
  wake();
}

void OSXPCConnection::post_locked(OSXPCEvent event) {
  os_dispatch_async(queue_, [self = shared_from_this(), event = std::move(event)]() mutable { self->deliver(event); });
}

void OSXPCConnection::deliver(OSXPCEvent& event) {
  std::shared_ptr<OSXPCHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    handler = handler_;
  }
  if (handler && *handler) (*handler)(event);
  if (event.kind == OS_XPC_EVENT_ERROR) {
    // The error was the last event: let go of the handler and what it
    // captured (often this connection).
    std::shared_ptr<OSXPCHandler> released;
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(handler_);
  }
}

void OSXPCConnection::wake() {
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void OSXPCConnection::remove_bound_socket_file() {
  // Once only, under the lock: cancel and the closing thread both come here.
  std::lock_guard<std::mutex> lock(mutex_);
  if (bound_path_.empty()) return;
  struct stat st;
  if (lstat(bound_path_.c_str(), &st) == 0 && st.st_dev == bound_device_ && st.st_ino == bound_inode_) {
    unlink(bound_path_.c_str());
  }
  bound_path_.clear();
}

void OSXPCConnection::release_socket() {
  if (fd_ < 0) return;
  remove_bound_socket_file();
  close(fd_);
  fd_ = -1;
}

void OSXPCConnection::run() {
  switch (role_) {
    case CLIENT:
      run_client();
      break;
    case LISTENER:
      run_listener();
      break;
    case PEER:
      run_stream();
      break;
  }
  free_writing();
  release_socket();
}

void OSXPCConnection::run_client() {
  if (!has_wake_descriptor()) {
    // Its replies would wait until the peer spoke again.
    logger->error("{}: no wake-up descriptor for the connection", service_name_);
    finish(OS_XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  std::string path;
  OSXPCDirectoryStatus status = os_xpc_service_socket_path(service_name_.c_str(), false, &path);
  if (status != OS_XPC_DIRECTORY_OK) {
    if (status == OS_XPC_DIRECTORY_UNSAFE) logger->error("{}: the service directory is not safe", service_name_);
    finish(OS_XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  fd_ = connect_to(path);
  if (fd_ < 0) {
    finish(OS_XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  if (!peer_is_same_user(fd_)) {
    logger->error("{}: refused a listener of another user", service_name_);
    finish(OS_XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  if (!set_non_blocking(fd_)) {
    finish(OS_XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  run_stream();
}

void OSXPCConnection::run_stream() {
  FrameReader reader;
  std::vector<uint8_t> chunk(READ_CHUNK_SIZE);
  bool can_write = true;
  for (;;) {
    bool want_write;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return;
      want_write = can_write && (written_ < writing_.size() || !outgoing_.empty());
    }
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      finish(OS_XPC_ERROR_CONNECTION_INTERRUPTED);
      return;
    }
    if (fds[1].revents) {
      uint64_t count;
      ssize_t ignored = read(wake_fd_, &count, sizeof(count));
      (void)ignored;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!read_available(&reader, &chunk)) return;
    }
    // A peer that cannot be written to may still have sent what it said
    // before it went: keep reading until its end arrives.
    if (want_write && (fds[0].revents & POLLOUT)) can_write = write_pending();
  }
}

bool OSXPCConnection::read_available(FrameReader* reader, std::vector<uint8_t>* chunk) {
  for (;;) {
    ssize_t n = read(fd_, chunk->data(), chunk->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      finish(OS_XPC_ERROR_CONNECTION_INTERRUPTED);
      return false;
    }
    ConstArray<uint8_t> input{static_cast<uint64_t>(n), chunk->data()};
    for (;;) {
      OSXPCDictionary message;
      FrameReader::Result result = reader->feed(&input, &message);
      if (result == FrameReader::NEED_MORE) break;
      if (result == FrameReader::MALFORMED) {
        logger->error("{}: malformed frame from the peer", service_name_);
        finish(OS_XPC_ERROR_CONNECTION_INVALID);
        return false;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return false;
      OSXPCEvent event;
      event.message = std::move(message);
      post_locked(std::move(event));
    }
  }
}

bool OSXPCConnection::write_pending() {
  for (;;) {
    if (written_ == writing_.size()) {
      // The frame is out: it no longer counts, nor keeps its memory.
      if (!writing_.empty()) {
        release_held(writing_.size());
        writing_ = {};
        written_ = 0;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (outgoing_.empty()) return true;
      writing_ = std::move(outgoing_.front());
      outgoing_.pop_front();
      outgoing_bytes_ -= writing_.size();
      written_ = 0;
    }
    ssize_t n = ::send(fd_, writing_.data() + written_, writing_.size() - written_, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) return false;
    written_ += static_cast<uint64_t>(n);
  }
}

void OSXPCConnection::run_listener() {
  for (;;) {
    if (has_ended()) return;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) {
      uint64_t count;
      ssize_t ignored = read(wake_fd_, &count, sizeof(count));
      (void)ignored;
    }
    if (fds[0].revents & POLLIN) accept_peer();
  }
}

void OSXPCConnection::accept_peer() {
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      logger->error("{}: cannot accept: {}", service_name_, std::strerror(errno));
      poll(nullptr, 0, ACCEPT_RETRY_PAUSE_MS);
    }
    return;
  }
  if (!peer_is_same_user(fd)) {
    logger->error("{}: refused a peer of another user", service_name_);
    close(fd);
    return;
  }
  auto peer = std::make_shared<OSXPCConnection>(PEER, service_name_, queue_, fd);
  if (!peer->has_wake_descriptor()) {
    // Out of descriptors: without it the replies to this peer would wait
    // until it spoke again. Refused; dropping the peer closes its socket.
    logger->error("{}: refused a peer: no wake-up descriptor: {}", service_name_, std::strerror(errno));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  std::erase_if(peers_, [](const std::weak_ptr<OSXPCConnection>& weak) { return weak.expired(); });
  peers_.push_back(peer);
  OSXPCEvent event;
  event.kind = OS_XPC_EVENT_PEER;
  event.peer = std::move(peer);
  post_locked(std::move(event));
}

OSXPCConnectionRef os_xpc_connection_create_mach_service(const char* name, OSDispatchQueueRef queue,
                                                         uint64_t flags) {
  if (!os_xpc_service_name_is_valid(name)) return nullptr;
  if (!(flags & OS_XPC_CONNECTION_MACH_SERVICE_LISTENER)) {
    return std::make_shared<OSXPCConnection>(OSXPCConnection::CLIENT, name, std::move(queue), -1);
  }
  std::string path;
  OSXPCDirectoryStatus status = os_xpc_service_socket_path(name, true, &path);
  if (status != OS_XPC_DIRECTORY_OK) {
    logger->error("{}: no safe service directory (status {})", name, static_cast<int>(status));
    return nullptr;
  }
  auto listener = std::make_shared<OSXPCConnection>(OSXPCConnection::LISTENER, name, std::move(queue), -1);
  if (!listener->listen_on(path)) return nullptr;
  return listener;
}

void os_xpc_connection_set_event_handler(const OSXPCConnectionRef& connection, OSXPCHandler handler) {
  connection->set_handler(std::move(handler));
}

void os_xpc_connection_resume(const OSXPCConnectionRef& connection) { connection->resume(); }

void os_xpc_connection_send_message(const OSXPCConnectionRef& connection, const OSXPCDictionary& message) {
  connection->send(message);
}

void os_xpc_connection_cancel(const OSXPCConnectionRef& connection) { connection->cancel(); }

void os_xpc_set_max_queued_bytes(uint64_t bytes) { max_queued_bytes = bytes; }

void os_xpc_set_max_total_queued_bytes(uint64_t bytes) { max_total_queued_bytes = bytes; }

bool os_xpc_message_fits(const OSXPCDictionary& message) { return message.body.size() <= OS_XPC_MAX_FRAME_BODY; }

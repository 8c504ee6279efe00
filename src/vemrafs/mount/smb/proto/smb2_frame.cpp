#include "vemrafs/mount/smb/proto/smb2_frame.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace {

ssize_t system_read(int socket, void* buffer, size_t length) { return ::read(socket, buffer, length); }

ssize_t system_sendmsg(int socket, const struct msghdr* message, int flags) {
  return ::sendmsg(socket, message, flags);
}

// Reads until length bytes are in. Returns 0 when they are, else the
// result to report, with *received set to the bytes that arrived.
// timeout_ends_read: whether a time-out may end the read (only while
// nothing of the frame has arrived).
SmbFrameRead read_exactly(int socket, uint8_t* out, uint64_t length, uint64_t* received, bool timeout_ends_read,
                          uint32_t* error_number, SmbReadCall read_call) {
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = read_call(socket, out + done, length - done);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      *received = done;
      return timeout_ends_read && done == 0 ? SMB_FRAME_EOF : SMB_FRAME_TRUNCATED;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (timeout_ends_read && done == 0) {
        *received = 0;
        return SMB_FRAME_TIMEOUT;
      }
      continue;
    }
    *received = done;
    *error_number = static_cast<uint32_t>(error);
    return SMB_FRAME_READ_ERROR;
  }
  *received = done;
  return SMB_FRAME_OK;
}

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until the socket takes more bytes or the deadline passes; false
// once it has passed (or the wait failed).
bool wait_writable(int socket, int64_t deadline_ms) {
  for (;;) {
    int64_t left = deadline_ms - steady_now_ms();
    if (left <= 0) return false;
    pollfd fd{socket, POLLOUT, 0};
    int ready = poll(&fd, 1, static_cast<int>(left > INT32_MAX ? INT32_MAX : left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// timeout_ms < 0: blocking sends without a limit; else the whole frame
// must be taken within it.
bool write_pieces(int socket, struct iovec* pieces, int count, uint64_t total, SmbSendmsgCall send_call,
                  int64_t timeout_ms) {
  if (!send_call) send_call = system_sendmsg;
  int flags = MSG_NOSIGNAL | (timeout_ms >= 0 ? MSG_DONTWAIT : 0);
  int64_t deadline_ms = timeout_ms >= 0 ? steady_now_ms() + timeout_ms : 0;
  uint64_t sent = 0;
  int first = 0;
  while (sent < total) {
    struct msghdr message = {};
    message.msg_iov = pieces + first;
    message.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t n = send_call(socket, &message, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (timeout_ms >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(socket, deadline_ms)) {
        continue;
      }
      return false;
    }
    // A stream socket that takes nothing of a non-empty send makes no
    // progress; stop rather than spin.
    if (n == 0) return false;
    sent += static_cast<uint64_t>(n);
    // Skip the pieces sent whole and advance into the first partial one.
    uint64_t left = static_cast<uint64_t>(n);
    while (first < count && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (first < count) {
      pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

void make_prefix(uint8_t prefix[SMB_FRAME_PREFIX_SIZE], uint64_t length) {
  prefix[0] = 0;
  prefix[1] = static_cast<uint8_t>(length >> 16);
  prefix[2] = static_cast<uint8_t>(length >> 8);
  prefix[3] = static_cast<uint8_t>(length);
}

}  // namespace

const char* smb_frame_read_name(SmbFrameRead result) {
  switch (result) {
    case SMB_FRAME_OK: return "ok";
    case SMB_FRAME_EOF: return "eof";
    case SMB_FRAME_TRUNCATED: return "truncated";
    case SMB_FRAME_READ_ERROR: return "read_error";
    case SMB_FRAME_BAD_LENGTH: return "bad_length";
    case SMB_FRAME_TIMEOUT: return "timeout";
    case SMB_FRAME_STALLED: return "stalled";
  }
  return "unknown";
}

SmbFrameRead smb_read_netbios_frame(int socket, std::vector<uint8_t>* buffer, uint32_t* detail,
                                    SmbReadCall read_call) {
  if (!read_call) read_call = system_read;
  uint8_t prefix[SMB_FRAME_PREFIX_SIZE];
  uint64_t received = 0;
  uint32_t error_number = 0;
  SmbFrameRead result =
      read_exactly(socket, prefix, SMB_FRAME_PREFIX_SIZE, &received, true, &error_number, read_call);
  if (result != SMB_FRAME_OK) {
    if (detail && result == SMB_FRAME_TRUNCATED) *detail = static_cast<uint32_t>(received);
    if (detail && result == SMB_FRAME_READ_ERROR) *detail = error_number;
    return result;
  }
  uint32_t length = (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (length < SMB_FRAME_MIN_PAYLOAD || length > SMB_FRAME_MAX_PAYLOAD) {
    if (detail) *detail = length;
    return SMB_FRAME_BAD_LENGTH;
  }
  if (buffer->capacity() < length) {
    uint64_t doubled = 2 * static_cast<uint64_t>(buffer->capacity());
    buffer->reserve(doubled > length ? doubled : length);
  }
  buffer->resize(length);
  result = read_exactly(socket, buffer->data(), length, &received, false, &error_number, read_call);
  if (result != SMB_FRAME_OK) {
    if (detail && result == SMB_FRAME_TRUNCATED) *detail = static_cast<uint32_t>(received);
    if (detail && result == SMB_FRAME_READ_ERROR) *detail = error_number;
    return result;
  }
  return SMB_FRAME_OK;
}

namespace {

// Room a read asks for beyond the frame being read, so that small
// pipelined frames come in with one call.
constexpr uint64_t READ_AHEAD = 65536;

uint32_t prefix_length(const uint8_t* prefix) {
  return (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
}

// Moves the unread bytes to the front when the room behind them is short
// of `wanted` bytes from the start (plus read-ahead).
void compact(SmbFrameReader* reader, uint64_t wanted) {
  uint64_t held = reader->end - reader->start;
  if (reader->start + wanted + READ_AHEAD <= reader->buffer.size() || reader->start == 0) return;
  if (held > 0) std::memmove(reader->buffer.data(), reader->buffer.data() + reader->start, held);
  reader->start = 0;
  reader->end = held;
}

// Grows the buffer for the next read towards `wanted` bytes from the
// start (plus read-ahead), but by no more than the bytes already held (or
// the read-ahead): what a frame takes follows what has arrived, not what
// its prefix announces.
void grow_for_read(SmbFrameReader* reader, uint64_t wanted) {
  uint64_t held = reader->end - reader->start;
  uint64_t target = reader->start + wanted + READ_AHEAD;
  uint64_t step = held > READ_AHEAD ? held : READ_AHEAD;
  if (target > reader->end + step) target = reader->end + step;
  if (target > reader->buffer.size()) reader->buffer.resize(target);
}

// Reads until at least `wanted` bytes from the start are in. 0 when they
// are; else the result to report, *received being the bytes of the frame
// that arrived. timeout_ends_read: a time-out may end the read while no
// byte of the frame is in. Once a byte is in, time-outs are waited out
// until deadline_ms (steady milliseconds; 0: no deadline).
SmbFrameRead fill(int socket, SmbFrameReader* reader, uint64_t wanted, bool timeout_ends_read, uint64_t* received,
                  uint32_t* error_number, SmbReadCall read_call, int64_t deadline_ms) {
  compact(reader, wanted);
  while (reader->end - reader->start < wanted) {
    grow_for_read(reader, wanted);
    uint8_t* at = reader->buffer.data() + reader->end;
    ssize_t n = read_call(socket, at, reader->buffer.size() - reader->end);
    if (n > 0) {
      reader->end += static_cast<uint64_t>(n);
      continue;
    }
    uint64_t held = reader->end - reader->start;
    if (n == 0) {
      *received = held;
      return timeout_ends_read && held == 0 ? SMB_FRAME_EOF : SMB_FRAME_TRUNCATED;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (timeout_ends_read && held == 0) {
        *received = 0;
        return SMB_FRAME_TIMEOUT;
      }
      if (deadline_ms != 0 && steady_now_ms() >= deadline_ms) {
        *received = held;
        return SMB_FRAME_STALLED;
      }
      continue;
    }
    *received = held;
    *error_number = static_cast<uint32_t>(error);
    return SMB_FRAME_READ_ERROR;
  }
  return SMB_FRAME_OK;
}

}  // namespace

bool smb_frame_buffered(const SmbFrameReader& reader) {
  uint64_t held = reader.end - reader.start;
  if (held < SMB_FRAME_PREFIX_SIZE) return false;
  uint32_t length = prefix_length(reader.buffer.data() + reader.start);
  if (length < SMB_FRAME_MIN_PAYLOAD || length > SMB_FRAME_MAX_PAYLOAD) return true;
  return held >= SMB_FRAME_PREFIX_SIZE + uint64_t{length};
}

SmbFrameRead smb_read_netbios_frame_buffered(int socket, SmbFrameReader* reader, const uint8_t** payload,
                                             uint32_t* length, uint32_t* detail, SmbReadCall read_call,
                                             int64_t frame_timeout_ms) {
  if (!read_call) read_call = system_read;
  if (reader->start == reader->end) reader->start = reader->end = 0;
  uint64_t received = 0;
  uint32_t error_number = 0;
  int64_t deadline_ms = frame_timeout_ms > 0 ? steady_now_ms() + frame_timeout_ms : 0;
  SmbFrameRead result =
      fill(socket, reader, SMB_FRAME_PREFIX_SIZE, true, &received, &error_number, read_call, deadline_ms);
  if (result != SMB_FRAME_OK) {
    if (detail && (result == SMB_FRAME_TRUNCATED || result == SMB_FRAME_STALLED)) {
      *detail = static_cast<uint32_t>(received);
    }
    if (detail && result == SMB_FRAME_READ_ERROR) *detail = error_number;
    return result;
  }
  uint32_t n = prefix_length(reader->buffer.data() + reader->start);
  if (n < SMB_FRAME_MIN_PAYLOAD || n > SMB_FRAME_MAX_PAYLOAD) {
    if (detail) *detail = n;
    return SMB_FRAME_BAD_LENGTH;
  }
  uint64_t whole = SMB_FRAME_PREFIX_SIZE + uint64_t{n};
  result = fill(socket, reader, whole, false, &received, &error_number, read_call, deadline_ms);
  if (result != SMB_FRAME_OK) {
    // The detail counts payload bytes only.
    uint64_t payload_bytes = received > SMB_FRAME_PREFIX_SIZE ? received - SMB_FRAME_PREFIX_SIZE : 0;
    if (detail && (result == SMB_FRAME_TRUNCATED || result == SMB_FRAME_STALLED)) {
      *detail = static_cast<uint32_t>(payload_bytes);
    }
    if (detail && result == SMB_FRAME_READ_ERROR) *detail = error_number;
    return result;
  }
  *payload = reader->buffer.data() + reader->start + SMB_FRAME_PREFIX_SIZE;
  *length = n;
  reader->start += whole;
  return SMB_FRAME_OK;
}

bool smb_write_netbios_frame(int socket, const void* data, uint64_t length, SmbSendmsgCall send_call,
                             int64_t timeout_ms) {
  return smb_write_netbios_frame_v(socket, data, length, nullptr, 0, send_call, timeout_ms);
}

bool smb_write_netbios_frame_v(int socket, const void* head, uint64_t head_length, const void* tail,
                               uint64_t tail_length, SmbSendmsgCall send_call, int64_t timeout_ms) {
  // Each piece is bounded first, so the sum cannot wrap.
  if (head_length > SMB_FRAME_MAX_PAYLOAD || tail_length > SMB_FRAME_MAX_PAYLOAD) return false;
  uint64_t total = head_length + tail_length;
  if (total > SMB_FRAME_MAX_PAYLOAD) return false;
  uint8_t prefix[SMB_FRAME_PREFIX_SIZE];
  make_prefix(prefix, total);
  struct iovec pieces[3];
  int count = 0;
  pieces[count++] = {prefix, SMB_FRAME_PREFIX_SIZE};
  if (head_length) pieces[count++] = {const_cast<void*>(head), head_length};
  if (tail_length) pieces[count++] = {const_cast<void*>(tail), tail_length};
  return write_pieces(socket, pieces, count, total + SMB_FRAME_PREFIX_SIZE, send_call, timeout_ms);
}

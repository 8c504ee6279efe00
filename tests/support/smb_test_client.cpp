/*
 * Builds SMB2 messages byte by byte, carries them over a loopback TCP socket and decodes the
 * headers that come back. A round trip runs smb_test_message, send_frame, read_frame and
 * smb_test_parse_replies in that order; a test can also call the steps alone to send malformed
 * bytes. Receiving goes through read_exactly, which polls before it reads and tells a close
 * between frames from one in the middle.
 */
#include "support/smb_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Little-endian, as SMB2 headers are: 0x1234 in 2 bytes becomes 0x34, 0x12. The vector must
// already reach at + bytes, since nothing here grows it.
void put(std::vector<uint8_t>* out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get(const std::vector<uint8_t>& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[at + i]} << (8 * i);
  return value;
}

constexpr size_t HEADER_SIZE = 64;
constexpr uint32_t FLAG_ASYNC = 0x2;

}  // namespace

std::vector<uint8_t> smb_test_message(const SmbTestMessage& message) {
  std::vector<uint8_t> bytes(HEADER_SIZE, 0);
  bytes[0] = 0xFE;
  bytes[1] = 'S';
  bytes[2] = 'M';
  bytes[3] = 'B';
  put(&bytes, 4, HEADER_SIZE, 2);
  put(&bytes, 6, message.credit_charge, 2);
  put(&bytes, 12, message.command, 2);
  put(&bytes, 14, message.credit_request, 2);
  put(&bytes, 16, message.flags, 4);
  put(&bytes, 20, message.next_command, 4);
  put(&bytes, 24, message.message_id, 8);
  // Both header forms share bytes 32 to 39: an async id fills all eight, while a tree id takes the
  // last four.
  if (message.flags & FLAG_ASYNC) {
    put(&bytes, 32, message.async_id, 8);
  } else {
    put(&bytes, 36, message.tree_id, 4);
  }
  put(&bytes, 40, message.session_id, 8);
  bytes.insert(bytes.end(), message.body.begin(), message.body.end());
  return bytes;
}

std::vector<uint8_t> smb_test_chain(const std::vector<SmbTestMessage>& messages) {
  std::vector<uint8_t> frame;
  for (size_t i = 0; i < messages.size(); ++i) {
    std::vector<uint8_t> bytes = smb_test_message(messages[i]);
    if (i + 1 < messages.size()) {
      // Rounds up to a multiple of 8: a 64-byte header and the 4-byte ECHO body make 68, padded to
      // 72. That size replaces the message's own next_command; the last message keeps the one it
      // was given.
      bytes.resize((bytes.size() + 7) & ~size_t{7}, 0);
      put(&bytes, 20, bytes.size(), 4);
    }
    frame.insert(frame.end(), bytes.begin(), bytes.end());
  }
  return frame;
}

bool smb_test_parse_replies(const std::vector<uint8_t>& frame, std::vector<SmbTestReply>* replies) {
  replies->clear();
  size_t at = 0;
  for (;;) {
    // The subtraction cannot wrap, because the check on next_command below keeps at within the
    // frame.
    if (frame.size() - at < HEADER_SIZE) return false;
    if (frame[at] != 0xFE || frame[at + 1] != 'S' || frame[at + 2] != 'M' || frame[at + 3] != 'B') return false;
    if (get(frame, at + 4, 2) != HEADER_SIZE) return false;
    SmbTestReply reply;
    reply.status = static_cast<uint32_t>(get(frame, at + 8, 4));
    reply.command = static_cast<uint16_t>(get(frame, at + 12, 2));
    reply.credits = static_cast<uint16_t>(get(frame, at + 14, 2));
    reply.flags = static_cast<uint32_t>(get(frame, at + 16, 4));
    reply.next_command = static_cast<uint32_t>(get(frame, at + 20, 4));
    reply.message_id = get(frame, at + 24, 8);
    if (reply.flags & FLAG_ASYNC) {
      reply.async_id = get(frame, at + 32, 8);
    } else {
      reply.tree_id = static_cast<uint32_t>(get(frame, at + 36, 4));
    }
    reply.session_id = get(frame, at + 40, 8);
    replies->push_back(reply);
    // Success is reported only after a push, so round_trip may take the first reply unchecked.
    if (reply.next_command == 0) return true;
    if (reply.next_command < HEADER_SIZE || reply.next_command > frame.size() - at) return false;
    at += reply.next_command;
  }
}

SmbTestClient::SmbTestClient(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

SmbTestClient::~SmbTestClient() { close(); }

void SmbTestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SmbTestClient::send_raw(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test program instead of returning false.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool SmbTestClient::send_frame(const std::vector<uint8_t>& payload) {
  // A payload of 300 bytes gets the prefix 0, 0, 1, 44.
  std::vector<uint8_t> bytes = {0, static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
                                static_cast<uint8_t>(payload.size())};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return send_raw(bytes);
}

SmbTestRead SmbTestClient::read_exactly(uint8_t* out, size_t n, int wait_ms) {
  size_t got = 0;
  while (got < n) {
    pollfd ready{fd_, POLLIN, 0};
    // Each poll starts the wait afresh, so wait_ms limits the silence between arrivals, not the
    // whole read.
    int polled = poll(&ready, 1, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return SmbTestRead::ERROR;
    if (polled == 0) return SmbTestRead::TIMEOUT;
    ssize_t r = recv(fd_, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // A reset before the first byte counts as a close, since TCP may send one when the peer closes
    // with unread data.
    if (r < 0 && errno == ECONNRESET) return got == 0 ? SmbTestRead::CLOSED : SmbTestRead::ERROR;
    if (r < 0) return SmbTestRead::ERROR;
    if (r == 0) return got == 0 ? SmbTestRead::CLOSED : SmbTestRead::ERROR;
    got += static_cast<size_t>(r);
  }
  return SmbTestRead::FRAME;
}

SmbTestRead SmbTestClient::read_frame(std::vector<uint8_t>* payload, int wait_ms) {
  uint8_t prefix[4];
  SmbTestRead result = read_exactly(prefix, sizeof(prefix), wait_ms);
  if (result != SmbTestRead::FRAME) return result;
  size_t length = (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
  payload->assign(length, 0);
  result = read_exactly(payload->data(), length, wait_ms);
  // The prefix has already arrived, so a close here cuts the frame short even when no payload byte
  // was read. A length of zero gives an empty payload without touching the socket again.
  return result == SmbTestRead::CLOSED ? SmbTestRead::ERROR : result;
}

bool SmbTestClient::round_trip(const SmbTestMessage& message, SmbTestReply* reply) {
  if (!send_frame(smb_test_message(message))) return false;
  std::vector<uint8_t> payload;
  if (read_frame(&payload) != SmbTestRead::FRAME) return false;
  std::vector<SmbTestReply> replies;
  if (!smb_test_parse_replies(payload, &replies)) return false;
  *reply = replies[0];
  return true;
}

bool SmbTestClient::wait_closed(int wait_ms) {
  uint8_t byte = 0;
  return read_exactly(&byte, 1, wait_ms) == SmbTestRead::CLOSED;
}

// A raw SMB2 client for tests of the server: it connects to the loopback
// listener, sends whatever bytes a test wants (whole frames, frames cut
// short, frames that lie about their length, messages that are not SMB2)
// and reads the answers back. Messages are laid out byte by byte from the
// header layout, not through the server's own encoder, so a fault there
// cannot hide itself.
//
// Every wait is bounded (SMB_TEST_CLIENT_WAIT_MS unless a test says
// otherwise), so a server that never answers fails the test instead of
// hanging it.
//
// Thread safety: one client per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How long a read waits for the server before the test gives up.
inline constexpr int SMB_TEST_CLIENT_WAIT_MS = 10'000;

// One request message; the defaults make an ECHO without a session.
struct SmbTestMessage {
  uint16_t command = 13;  // ECHO
  uint64_t message_id = 0;
  uint64_t session_id = 0;
  uint32_t tree_id = 0;
  uint16_t credit_charge = 1;
  uint16_t credit_request = 1;
  uint32_t flags = 0;
  uint32_t next_command = 0;
  uint64_t async_id = 0;  // written in place of the tree id when flags has 0x2
  std::vector<uint8_t> body = {4, 0, 0, 0};  // the ECHO body
};

// The header of one response message.
struct SmbTestReply {
  uint32_t status = 0;
  uint16_t command = 0;
  uint16_t credits = 0;
  uint32_t flags = 0;
  uint32_t next_command = 0;
  uint64_t message_id = 0;
  uint64_t async_id = 0;
  uint64_t session_id = 0;
  uint32_t tree_id = 0;
};

// The message's bytes: the 64-byte header, then the body.
std::vector<uint8_t> smb_test_message(const SmbTestMessage& message);
// Messages chained into one compound frame: each but the last padded to 8
// bytes and pointing at the next.
std::vector<uint8_t> smb_test_chain(const std::vector<SmbTestMessage>& messages);
// The headers of every message in an answer frame, in order. False when a
// header is not a well-formed SMB2 response header.
bool smb_test_parse_replies(const std::vector<uint8_t>& frame, std::vector<SmbTestReply>* replies);

enum class SmbTestRead { FRAME, CLOSED, TIMEOUT, ERROR };

class SmbTestClient {
 public:
  // Connects to 127.0.0.1 at port; connected() tells whether it worked.
  explicit SmbTestClient(uint16_t port);
  ~SmbTestClient();
  SmbTestClient(const SmbTestClient&) = delete;
  SmbTestClient& operator=(const SmbTestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends the bytes as they stand.
  bool send_raw(const std::vector<uint8_t>& bytes);
  // Sends one frame: a zero type byte, the 24-bit big-endian length, the
  // payload.
  bool send_frame(const std::vector<uint8_t>& payload);
  // Reads one frame's payload.
  SmbTestRead read_frame(std::vector<uint8_t>* payload, int wait_ms = SMB_TEST_CLIENT_WAIT_MS);
  // Sends one message and reads the answer frame's first reply.
  bool round_trip(const SmbTestMessage& message, SmbTestReply* reply);
  // Waits until the server closes the connection; false when a byte
  // arrives instead or the wait ends.
  bool wait_closed(int wait_ms = SMB_TEST_CLIENT_WAIT_MS);
  // Closes the connection.
  void close();

 private:
  // Reads exactly n bytes; CLOSED when the peer closed before the first.
  SmbTestRead read_exactly(uint8_t* out, size_t n, int wait_ms);

  int fd_ = -1;
};

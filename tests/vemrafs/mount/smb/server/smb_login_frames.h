// Request bodies of the requests that set a connection up (NEGOTIATE,
// SESSION_SETUP, TREE_CONNECT) and the client's login tokens, written byte
// by byte from the wire layouts rather than through the server's codecs,
// so that a fault there cannot hide itself; a connection harness that
// feeds them as frames, and a raw client that sends them over loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/der_element.h"
#include "vemrafs/mount/smb/proto/smb2_frame.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

inline std::vector<uint8_t> login_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A client's NTLMSSP NEGOTIATE, flags 0xE2088297 (the version asked for).
inline const std::string LOGIN_CLIENT_NEGOTIATE = "4e544c4d5353500001000000978208e200000000000000000000000000000000";

// A client's first leg as encoded by `openssl asn1parse -genconf`: the
// GSS-API wrapper, mechTypes (Kerberos, NTLMSSP), reqFlags and the
// NEGOTIATE above as mechToken.
inline std::vector<uint8_t> login_first_leg_token() {
  return login_hex(
      "605106062b0601050502a0473045a019301706092a864886f712010202060a2b06010401823702020aa10403020640"
      "a2220420" +
      LOGIN_CLIENT_NEGOTIATE);
}

// An NTLMSSP AUTHENTICATE for the user, with an NT response standing for
// the password (nothing checks it), wrapped in the NegTokenResp of a
// client's second leg.
inline std::vector<uint8_t> login_authenticate(const std::string& user, const std::string& password) {
  std::vector<uint8_t> lm(24, 0);
  std::vector<uint8_t> nt;
  for (size_t i = 0; i < 48; ++i) nt.push_back(static_cast<uint8_t>(password.empty() ? 0 : password[i % password.size()] ^ i));
  std::vector<uint8_t> domain = test_utf16("WORKGROUP");
  std::vector<uint8_t> name = test_utf16(user);
  std::vector<uint8_t> workstation = test_utf16("CLIENT");

  std::vector<uint8_t> message = login_hex("4e544c4d5353500003000000");
  std::vector<uint8_t> payload;
  auto field = [&](const std::vector<uint8_t>& value) {
    test_append(&message, value.size(), 2);
    test_append(&message, value.size(), 2);
    test_append(&message, 64 + payload.size(), 4);
    payload.insert(payload.end(), value.begin(), value.end());
  };
  field(lm);
  field(nt);
  field(domain);
  field(name);
  field(workstation);
  field({});                        // EncryptedRandomSessionKey
  test_append(&message, 0xE2088215, 4);  // NegotiateFlags
  message.insert(message.end(), payload.begin(), payload.end());

  std::vector<uint8_t> response_token = der_element(0xA2, der_element(0x04, message));
  return der_element(0xA1, der_element(0x30, response_token));
}

inline std::vector<uint8_t> negotiate_body(const std::vector<uint16_t>& dialects, uint16_t security_mode = 1,
                                           uint32_t capabilities = 0x7F) {
  std::vector<uint8_t> body;
  test_append(&body, 36, 2);
  test_append(&body, dialects.size(), 2);
  test_append(&body, security_mode, 2);
  test_append(&body, 0, 2);
  test_append(&body, capabilities, 4);
  for (int i = 0; i < 16; ++i) body.push_back(static_cast<uint8_t>(0xC0 + i));  // ClientGuid
  test_append(&body, 0, 8);
  for (uint16_t dialect : dialects) test_append(&body, dialect, 2);
  return body;
}

// The security buffer right behind the 24 fixed bytes (offset 88).
inline std::vector<uint8_t> session_setup_body(const std::vector<uint8_t>& token, uint64_t previous_session = 0) {
  std::vector<uint8_t> body;
  test_append(&body, 25, 2);
  body.push_back(0);  // Flags
  body.push_back(1);  // SecurityMode
  test_append(&body, 1, 4);
  test_append(&body, 0, 4);
  test_append(&body, 88, 2);
  test_append(&body, token.size(), 2);
  test_append(&body, previous_session, 8);
  body.insert(body.end(), token.begin(), token.end());
  return body;
}

// The path right behind the 8 fixed bytes (offset 72).
inline std::vector<uint8_t> tree_connect_body(const std::string& path) {
  std::vector<uint8_t> name = test_utf16(path);
  std::vector<uint8_t> body;
  test_append(&body, 9, 2);
  test_append(&body, 0, 2);
  test_append(&body, 72, 2);
  test_append(&body, name.size(), 2);
  body.insert(body.end(), name.begin(), name.end());
  return body;
}

// A connection fed whole frames, with a scripted random source (values
// queued by the test, then a counter), a fixed clock, its own router and
// a record of its trace lines.
struct LoginHarness {
  static constexpr uint64_t CLOCK = 0x01D9000011112222;

  LoginHarness() {
    conn = std::make_unique<SmbConnection>();
    conn->router = &router;
    conn->conn_id = 7;
    conn->now_filetime = [] { return CLOCK; };
    conn->random_bytes = [this](void* out, size_t n) {
      auto* bytes = static_cast<uint8_t*>(out);
      for (size_t i = 0; i < n; ++i) {
        if (!queued.empty()) {
          bytes[i] = queued.front();
          queued.erase(queued.begin());
        } else {
          bytes[i] = static_cast<uint8_t>(++counter);
        }
      }
    };
    conn->on_trace = [this](ConstArray<char> label, uint16_t command, uint64_t value, const SmbTraceDetail&) {
      traces.push_back(std::string(label.data, label.size) + " " + std::to_string(command) + " " +
                       std::to_string(value));
    };
  }

  // Queues little-endian bytes of value for the next random draw.
  void queue_random(uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) queued.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }

  // One request as one frame; false when the connection must close.
  bool exchange(TestRequest request, std::vector<TestResponse>* responses) {
    request.message_id = next_message_id++;
    std::vector<uint8_t> frame = test_message(request);
    std::vector<uint8_t> out;
    bool open = conn->handle_frame(frame.data(), frame.size(), &out);
    raw = out;
    *responses = test_split(out);
    return open;
  }

  // The one response to a request; a failed expectation otherwise.
  TestResponse answer(const TestRequest& request) {
    std::vector<TestResponse> responses;
    EXPECT_TRUE(exchange(request, &responses));
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? TestResponse{} : responses[0];
  }

  TestResponse negotiate(const std::vector<uint16_t>& dialects = {0x0202, 0x0210, 0x0300}) {
    TestRequest request;
    request.command = 0;
    request.body = negotiate_body(dialects);
    return answer(request);
  }

  TestResponse first_leg(uint64_t previous_session = 0) {
    TestRequest request;
    request.command = 1;
    request.body = session_setup_body(login_first_leg_token(), previous_session);
    return answer(request);
  }

  TestResponse second_leg(uint64_t session, const std::string& user = "guest", const std::string& password = "") {
    TestRequest request;
    request.command = 1;
    request.session_id = session;
    request.body = session_setup_body(login_authenticate(user, password));
    return answer(request);
  }

  // NEGOTIATE and both legs; the new session id.
  uint64_t log_in(uint64_t previous_session = 0) {
    if (conn->state == 0) negotiate();
    TestResponse first = first_leg(previous_session);
    TestResponse second = second_leg(first.session_id);
    EXPECT_EQ(second.status, 0u);
    return second.session_id;
  }

  TestResponse tree_connect(const std::string& path) {
    TestRequest request;
    request.command = 3;
    request.session_id = conn->session_id;
    request.body = tree_connect_body(path);
    return answer(request);
  }

  SmbAsyncRouter router;
  std::unique_ptr<SmbConnection> conn;
  std::vector<uint8_t> queued;
  uint8_t counter = 0;
  uint64_t next_message_id = 0;
  std::vector<std::string> traces;
  std::vector<uint8_t> raw;  // the last answer frame
};

// A raw client over a loopback TCP connection: frames with their 4-byte
// length prefix, one request per frame.
struct LoopbackClient {
  explicit LoopbackClient(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~LoopbackClient() {
    if (fd >= 0) close(fd);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool send_bytes(const std::vector<uint8_t>& payload) {
    return smb_write_netbios_frame(fd, payload.data(), payload.size());
  }
  // The answer to one request; an empty list when the server closed the
  // connection instead.
  std::vector<TestResponse> call(TestRequest request) {
    request.message_id = next_message_id++;
    if (!send_bytes(test_message(request))) return {};
    std::vector<uint8_t> frame;
    if (smb_read_netbios_frame(fd, &frame, nullptr) != SMB_FRAME_OK) return {};
    return test_split(frame);
  }
  // True when the server closed the connection: the next read finds the
  // end of the stream.
  bool closed_by_server() {
    std::vector<uint8_t> frame;
    return smb_read_netbios_frame(fd, &frame, nullptr) == SMB_FRAME_EOF;
  }

  // NEGOTIATE, both legs and a tree connect; the tree id (0 on failure).
  uint32_t log_in_and_connect(const std::string& path) {
    TestRequest negotiate;
    negotiate.command = 0;
    negotiate.body = negotiate_body({0x0202, 0x0210, 0x0300});
    if (call(negotiate).size() != 1) return 0;
    TestRequest first;
    first.command = 1;
    first.body = session_setup_body(login_first_leg_token());
    std::vector<TestResponse> r = call(first);
    if (r.size() != 1) return 0;
    TestRequest second;
    second.command = 1;
    second.session_id = r[0].session_id;
    second.body = session_setup_body(login_authenticate("guest", ""));
    r = call(second);
    if (r.size() != 1 || r[0].status != 0) return 0;
    session_id = r[0].session_id;
    TestRequest tree;
    tree.command = 3;
    tree.session_id = session_id;
    tree.body = tree_connect_body(path);
    r = call(tree);
    if (r.size() != 1 || r[0].status != 0) return 0;
    return r[0].tree_id;
  }

  int fd = -1;
  uint64_t next_message_id = 0;
  uint64_t session_id = 0;
};

// Request frames built byte by byte and response frames taken apart, for
// tests that feed a connection whole frames. Written from the header layout
// directly rather than through the server's own encoder, so that a fault
// there cannot hide itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/smb_test_client.h"

// A request message, laid out by the raw test client's builder.
using TestRequest = SmbTestMessage;

struct TestResponse {
  uint64_t offset = 0;  // within the answer frame
  uint64_t length = 0;  // up to NextCommand, or to the end
  uint16_t structure_size = 0;
  uint16_t credit_charge = 0;
  uint32_t status = 0;
  uint16_t command = 0;
  uint16_t credits = 0;
  uint32_t flags = 0;
  uint32_t next_command = 0;
  uint64_t message_id = 0;
  uint64_t async_id = 0;
  uint32_t tree_id = 0;
  uint64_t session_id = 0;
  std::vector<uint8_t> body;  // everything after the header, padding included
};

inline void test_put(std::vector<uint8_t>* out, uint64_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Appends value little-endian in the given number of bytes; bytes past
// the eighth are zero.
inline void test_append(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
}

// Text as UTF-16LE, the way names travel. The text is ASCII, or UTF-8 of
// characters below U+10000 (a private-use character written "\xEF\x80\xA9").
inline std::vector<uint8_t> test_utf16(const std::string& utf8) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < utf8.size(); ++i) {
    uint32_t c = static_cast<uint8_t>(utf8[i]);
    if (c >= 0xE0 && i + 2 < utf8.size()) {
      c = ((c & 0x0F) << 12) | ((static_cast<uint8_t>(utf8[i + 1]) & 0x3F) << 6) |
          (static_cast<uint8_t>(utf8[i + 2]) & 0x3F);
      i += 2;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      c = ((c & 0x1F) << 6) | (static_cast<uint8_t>(utf8[i + 1]) & 0x3F);
      i += 1;
    }
    test_append(&bytes, c, 2);
  }
  return bytes;
}

inline uint64_t test_get(const std::vector<uint8_t>& in, uint64_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[at + i]} << (8 * i);
  return value;
}

// One message: header and body, with the given NextCommand.
inline std::vector<uint8_t> test_message(TestRequest request, uint32_t next_command = 0) {
  request.next_command = next_command;
  return smb_test_message(request);
}

// A compound chain: every message but the last padded to 8 bytes, its
// NextCommand the padded length.
inline std::vector<uint8_t> test_chain(const std::vector<TestRequest>& requests) { return smb_test_chain(requests); }

// The messages of an answer frame, following NextCommand. Stops at a
// NextCommand that does not lead to a whole header inside the frame.
inline std::vector<TestResponse> test_split(const std::vector<uint8_t>& frame) {
  std::vector<TestResponse> responses;
  uint64_t offset = 0;
  while (offset + 64 <= frame.size()) {
    TestResponse r;
    r.offset = offset;
    r.structure_size = static_cast<uint16_t>(test_get(frame, offset + 4, 2));
    r.credit_charge = static_cast<uint16_t>(test_get(frame, offset + 6, 2));
    r.status = static_cast<uint32_t>(test_get(frame, offset + 8, 4));
    r.command = static_cast<uint16_t>(test_get(frame, offset + 12, 2));
    r.credits = static_cast<uint16_t>(test_get(frame, offset + 14, 2));
    r.flags = static_cast<uint32_t>(test_get(frame, offset + 16, 4));
    r.next_command = static_cast<uint32_t>(test_get(frame, offset + 20, 4));
    r.message_id = test_get(frame, offset + 24, 8);
    r.async_id = test_get(frame, offset + 32, 8);
    r.tree_id = static_cast<uint32_t>(test_get(frame, offset + 36, 4));
    r.session_id = test_get(frame, offset + 40, 8);
    r.length = r.next_command ? r.next_command : frame.size() - offset;
    if (offset + r.length > frame.size() || r.length < 64) break;
    r.body.assign(frame.begin() + static_cast<long>(offset + 64), frame.begin() + static_cast<long>(offset + r.length));
    responses.push_back(r);
    if (r.next_command == 0) break;
    offset += r.next_command;
  }
  return responses;
}

// The 9-byte error body every failed request without a body of its own gets.
inline const std::vector<uint8_t> TEST_ERROR_BODY = {9, 0, 0, 0, 0, 0, 0, 0, 0};

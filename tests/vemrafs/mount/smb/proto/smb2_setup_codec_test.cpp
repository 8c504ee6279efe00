// The decoders of NEGOTIATE, SESSION_SETUP and TREE_CONNECT against
// requests built byte by byte, and the encoders' buffer offsets when the
// response is not the first message of its frame.

#include "vemrafs/mount/smb/proto/smb2_setup_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemrafs/mount/smb/server/smb_login_frames.h"

namespace {

std::vector<uint8_t> with_header(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> message(64, 0);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

Smb2PacketView smb2_setup_codec_view(const std::vector<uint8_t>& message) { return {message.data(), message.size()}; }

TEST(Smb2SetupCodec, NegotiateDecoding) {
  std::vector<uint8_t> good = negotiate_body({0x0202, 0x0300, 0x0311}, 0x0001, 0x44);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool ok;
  };
  // Works on a copy, so each case differs from the good body in just one two-byte field.
  auto changed = [&](uint64_t at, uint64_t value) {
    std::vector<uint8_t> body = good;
    test_put(&body, at, value, 2);
    return body;
  };
  // Body offset 0 is the StructureSize, which must be 36, and offset 2 is the dialect count. Each
  // dialect takes two bytes behind the 36 fixed ones: three end at 42, so four, which need 44, are
  // refused. A smaller count than the body holds is accepted.
  const Case cases[] = {
      {"three dialects", good, true},
      {"35 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 35), false},
      {"StructureSize 37", changed(0, 37), false},
      {"no dialect", changed(2, 0), false},
      {"four dialects announced, three present", changed(2, 4), false},
      {"one dialect announced of three: the rest ignored", changed(2, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> message = with_header(c.body);
    AllocatorFixed<256> allocator;
    Smb2NegotiateRequest request;
    ASSERT_EQ(smb2_decode_negotiate(&allocator, smb2_setup_codec_view(message), &request), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(request.security_mode, 1);
    EXPECT_EQ(request.capabilities, 0x44u);
    // Checking the first and last of the 16 GUID bytes catches a copy that is shifted or too
    // short.
    EXPECT_EQ(request.client_guid[0], 0xC0);
    EXPECT_EQ(request.client_guid[15], 0xCF);
    ASSERT_GE(request.dialect_count, 1);
    EXPECT_EQ(request.dialects[0], 0x0202);
    // The case that announces one dialect also gets here, and its list has no index 2.
    if (request.dialect_count == 3) {
      EXPECT_EQ(request.dialects[2], 0x0311);
    }
  }
}

TEST(Smb2SetupCodec, SessionSetupDecoding) {
  std::vector<uint8_t> token = {1, 2, 3, 4, 5};
  std::vector<uint8_t> good = session_setup_body(token, 0x0102030405060708);
  auto changed = [&](uint64_t at, uint64_t value, int bytes) {
    std::vector<uint8_t> body = good;
    test_put(&body, at, value, bytes);
    return body;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool ok;
    uint64_t want_length;
  };
  // Body offset 12 is the buffer's offset and 14 its length. The token starts at 64 + 24 = 88 and
  // ends at 93, the message's end, so a length of 6 reaches one byte too far. Offset 63 is the
  // last header byte and is refused although it lies inside the message.
  const Case cases[] = {
      {"a five-byte buffer", good, true, 5},
      {"23 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 23), false, 0},
      {"StructureSize 24", changed(0, 24, 2), false, 0},
      {"no buffer: any offset", changed(14, 0, 2), true, 0},
      {"buffer in the header", changed(12, 63, 2), false, 0},
      {"buffer one byte past the end", changed(14, 6, 2), false, 0},
      {"buffer offset past the end", changed(12, 0xFFFF, 2), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> message = with_header(c.body);
    Smb2SessionSetupRequest request;
    ASSERT_EQ(smb2_decode_session_setup(smb2_setup_codec_view(message), &request), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(request.previous_session_id, 0x0102030405060708u);
    EXPECT_EQ(request.security_mode, 1);
    EXPECT_EQ(request.capabilities, 1u);
    ASSERT_EQ(request.security_buffer.size, c.want_length);
    if (c.want_length > 0) {
      EXPECT_EQ(std::vector<uint8_t>(request.security_buffer.begin(), request.security_buffer.end()), token);
    }
  }
}

TEST(Smb2SetupCodec, TreeConnectDecodingMapsPrivateCharacters) {
  // U+F022 is what clients send for ':'.
  std::vector<uint8_t> body = tree_connect_body("\\\\h\\a");
  // The unit 0xF022 goes in low byte first, directly behind the path text, which relies on the
  // path being the last thing in the body.
  body.push_back(0x22);
  body.push_back(0xF0);
  // Body offset 6 is the path length in bytes, not characters: five UTF-16 characters take 10, and
  // the added one makes 12. Without this the new character would lie outside the path.
  test_put(&body, 6, 12, 2);
  std::vector<uint8_t> message = with_header(body);
  AllocatorFixed<256> allocator;
  Smb2TreeConnectRequest request;
  ASSERT_TRUE(smb2_decode_tree_connect(&allocator, smb2_setup_codec_view(message), &request));
  EXPECT_EQ(std::string(request.path.data, request.path.size), "\\\\h\\a:");

  // An empty path is decoded as a path of size 0, not refused, so rejecting it is not the
  // decoder's job.
  std::vector<uint8_t> empty = tree_connect_body("");
  message = with_header(empty);
  ASSERT_TRUE(smb2_decode_tree_connect(&allocator, smb2_setup_codec_view(message), &request));
  EXPECT_EQ(request.path.size, 0u);
}

TEST(Smb2SetupCodec, BlobOffsetsCountFromTheirOwnMessage) {
  // A response that is the second message of a frame, 200 bytes in: its
  // offsets count from its own header, not from the frame's start.
  AllocatorFixed<1024> allocator;
  Smb2Writer writer(&allocator);
  writer.zero(200);
  writer.base = 200;
  writer.zero(64);
  const std::vector<uint8_t> blob = {9, 8, 7};

  Smb2NegotiateResponse negotiate;
  negotiate.security_blob = {blob.size(), blob.data()};
  smb2_encode_negotiate_response(&writer, negotiate);
  std::vector<uint8_t> out(writer.begin(), writer.end());
  EXPECT_EQ(out.size(), 200u + 64 + 64 + 3);
  // 64 header bytes plus 64 fixed body bytes give 128, although the blob sits at 200 + 128 = 328
  // in the buffer.
  EXPECT_EQ(test_get(out, 200 + 64 + 56, 2), 128u);
  // Read as one little-endian number, the bytes 9, 8, 7 become 0x070809.
  EXPECT_EQ(test_get(out, 200 + 128, 3), 0x070809u);

  // 264 is 200 + 64, so this rewinds to just behind the header and lets the next body overwrite
  // the last one. base stays at 200.
  writer.size = 264;
  smb2_encode_session_setup_response(&writer, 1, blob.data(), blob.size());
  // out is a copy of the writer's bytes, so it has to be refreshed after every encode.
  out.assign(writer.begin(), writer.end());
  EXPECT_EQ(out.size(), 200u + 64 + 8 + 3);
  // The fixed part of this body is 8 bytes, so the blob starts at 64 + 8 = 72.
  EXPECT_EQ(test_get(out, 264 + 4, 2), 72u);
  EXPECT_EQ(test_get(out, 264 + 6, 2), 3u);

  // An empty blob has offset 0.
  writer.size = 264;
  smb2_encode_session_setup_response(&writer, 1, nullptr, 0);
  out.assign(writer.begin(), writer.end());
  EXPECT_EQ(out.size(), 200u + 64 + 8);
  // Four bytes cover the two-byte offset and the two-byte length together, so both must be 0.
  EXPECT_EQ(test_get(out, 264 + 4, 4), 0u);
  writer.size = 264;
  smb2_encode_negotiate_response(&writer, Smb2NegotiateResponse{});
  out.assign(writer.begin(), writer.end());
  EXPECT_EQ(test_get(out, 264 + 56, 4), 0u);
}

}  // namespace

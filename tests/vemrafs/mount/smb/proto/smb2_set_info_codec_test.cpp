// SET_INFO requests decoded from hand-laid bytes: the fixed fields at
// their offsets from the header, and the input buffer checked against the
// message; the two-byte response body.

#include "vemrafs/mount/smb/proto/smb2_set_info_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low n bytes of v, lowest first. Indexing doesn't grow the vector, so the whole range
// must already exist.
void put(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A request whose buffer holds `buffer_length` bytes 0xB0, 0xB1, ... at
// offset 96.
Bytes request(uint32_t buffer_length) {
  Bytes b(96 + buffer_length, 0);
  b[0] = 0xFE, b[1] = 'S', b[2] = 'M', b[3] = 'B';
  put(b, 4, 64, 2);
  put(b, 12, 0x11, 2);
  // 33 is the 32 fixed body bytes plus one for the variable buffer. A request without a buffer is
  // still only 64 + 32 = 96 bytes long.
  put(b, 64, 33, 2);
  b[66] = 1;                          // InfoType
  b[67] = 10;                         // FileInfoClass
  put(b, 68, buffer_length, 4);       // BufferLength
  put(b, 72, buffer_length ? 96 : 0, 2);  // BufferOffset
  put(b, 74, 0xEEEE, 2);              // Reserved, ignored
  put(b, 76, 0x0000000C, 4);          // AdditionalInformation
  put(b, 80, 0x1122334455667788ULL, 8);
  put(b, 88, 0x99AABBCCDDEEFF00ULL, 8);
  for (uint32_t i = 0; i < buffer_length; ++i) b[96 + i] = static_cast<uint8_t>(0xB0 + i);
  return b;
}

TEST(Smb2SetInfoCodecTest, TheFieldsAndTheBufferAreReadAtTheirOffsets) {
  Bytes b = request(3);
  Smb2SetInfoRequest out;
  ASSERT_TRUE(smb2_decode_set_info(Smb2PacketView(b.data(), b.size()), &out));
  EXPECT_EQ(out.info_type, 1);
  EXPECT_EQ(out.info_class, 10);
  EXPECT_EQ(out.additional_information, 0x0Cu);
  EXPECT_EQ(out.file_id_persistent, 0x1122334455667788ULL);
  EXPECT_EQ(out.file_id_volatile, 0x99AABBCCDDEEFF00ULL);
  ASSERT_EQ(out.buffer.size, 3u);
  // The buffer points into the message itself, so the message bytes must outlive the decoded
  // request.
  EXPECT_EQ(out.buffer.data, b.data() + 96);
  EXPECT_EQ(out.buffer[2], 0xB2);
}

TEST(Smb2SetInfoCodecTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* what;
    int drop_tail;  // bytes cut off the message's end
    uint64_t at;
    uint64_t value;
    int width;
    bool ok;
  };
  // Each case overwrites one field of a 100-byte request whose 4-byte buffer starts at 96. A
  // length of 5 ends at 101, one byte too far, and cutting 10 bytes leaves 90, short of the 96
  // fixed ones. Offset 74 is the ignored reserved field, so writing there changes nothing that is
  // checked.
  const Case cases[] = {
      {"as laid out", 0, 74, 0, 2, true},
      {"an empty buffer at any offset", 0, 68, 0, 4, true},
      {"a structure size of 32", 0, 64, 32, 2, false},
      {"a buffer inside the header", 0, 72, 60, 2, false},
      {"a buffer beyond the message", 0, 68, 5, 4, false},
      {"a buffer offset beyond the message", 0, 72, 200, 2, false},
      {"a fixed part cut short", 10, 74, 0, 2, false},
  };
  for (const Case& c : cases) {
    Bytes b = request(4);
    // The field is written before the cut, while the full request is still there to index into.
    put(b, c.at, c.value, c.width);
    b.resize(b.size() - static_cast<size_t>(c.drop_tail));
    Smb2SetInfoRequest out;
    EXPECT_EQ(smb2_decode_set_info(Smb2PacketView(b.data(), b.size()), &out), c.ok) << c.what;
  }
  // This request has both offset and length 0, and it decodes to an empty buffer rather than an
  // error.
  Bytes empty = request(0);
  Smb2SetInfoRequest out;
  ASSERT_TRUE(smb2_decode_set_info(Smb2PacketView(empty.data(), empty.size()), &out));
  EXPECT_TRUE(out.buffer.empty());
}

TEST(Smb2SetInfoCodecTest, TheResponseIsTwoBytesOfStructureSize) {
  AllocatorFixed<64> arena;
  Smb2Writer writer(&arena);
  smb2_encode_set_info_response(&writer);
  ASSERT_EQ(writer.size, 2u);
  EXPECT_EQ(writer[0], 2);
  EXPECT_EQ(writer[1], 0);
}

}  // namespace

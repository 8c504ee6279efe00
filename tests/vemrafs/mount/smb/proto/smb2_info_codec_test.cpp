// The CLOSE and QUERY_INFO codecs and the buffer-response body, against
// messages laid out by hand.
#include "vemrafs/mount/smb/proto/smb2_info_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "abstract/base/allocator.h"
#include "vemrafs/mount/smb/proto/le_read.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// Stores the low `bytes` bytes of the value, least significant first, and grows the vector with
// zeros when the field ends past it. put(&m, 72, 0x1122, 8) writes 22 11 and six zeros.
void put(std::vector<uint8_t>* out, size_t at, uint64_t value, int bytes) {
  if (out->size() < at + bytes) out->resize(at + bytes, 0);
  for (int i = 0; i < bytes; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A message: a 64-byte header (only the protocol id set) and body bytes.
std::vector<uint8_t> message(size_t body_length) {
  std::vector<uint8_t> m(64 + body_length, 0);
  m[0] = 0xFE, m[1] = 'S', m[2] = 'M', m[3] = 'B';
  put(&m, 4, 64, 2);
  return m;
}

TEST(Smb2InfoCodecTest, CloseRequestsNeedTheirWholeFixedPartAndStructureSize) {
  // Field offsets count from the start of the message, so the 24-byte body begins at 64 and the
  // two file id halves lie at 72 and 80.
  std::vector<uint8_t> m = message(24);
  put(&m, 64, 24, 2);
  put(&m, 66, 1, 2);
  put(&m, 72, 0x1122, 8);
  put(&m, 80, 0x3344, 8);
  Smb2CloseRequest close;
  ASSERT_TRUE(smb2_decode_close({m.data(), m.size()}, &close));
  EXPECT_EQ(close.flags, 1);
  EXPECT_EQ(close.file_id_persistent, 0x1122u);
  EXPECT_EQ(close.file_id_volatile, 0x3344u);

  // Only the given length shrinks while the bytes stay, so the refusal comes from the length
  // check; the next case restores it and spoils the structure size instead.
  EXPECT_FALSE(smb2_decode_close({m.data(), m.size() - 1}, &close));
  put(&m, 64, 25, 2);
  EXPECT_FALSE(smb2_decode_close({m.data(), m.size()}, &close));
}

TEST(Smb2InfoCodecTest, CloseResponsesCarryFactsOnlyWhenAskedAndNoSizesForDirectories) {
  AllocatorFixed<1024> arena;
  // The values 1 to 6 follow the order of the fields in the response, which lets one loop below
  // check all six.
  FsccFileInfo info;
  info.creation_time = 1;
  info.last_access_time = 2;
  info.last_write_time = 3;
  info.change_time = 4;
  info.allocation_size = 5;
  info.end_of_file = 6;
  info.attributes = 0x20;
  Smb2Writer file(&arena);
  smb2_encode_close_response(&file, 1, &info);
  std::vector<uint8_t> bytes(file.begin(), file.end());
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(le_read::u16(bytes, 0), 60u);
  EXPECT_EQ(le_read::u16(bytes, 2), 1u);
  // Fields of eight bytes from offset 8: the four times at 8 to 32, the allocation size at 40 and
  // the end of file at 48.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(le_read::u64(bytes, 8 + 8 * i), i + 1);
  EXPECT_EQ(le_read::u32(bytes, 56), 0x20u);

  info.directory = 1;
  Smb2Writer dir(&arena);
  smb2_encode_close_response(&dir, 1, &info);
  bytes.assign(dir.begin(), dir.end());
  // Both sizes are zero although info still holds 5 and 6, while the change time at 32 keeps its
  // 4.
  EXPECT_EQ(le_read::u64(bytes, 40), 0u);
  EXPECT_EQ(le_read::u64(bytes, 48), 0u);
  EXPECT_EQ(le_read::u64(bytes, 32), 4u);

  // With flags 0 and no info, all that is left in the 60 bytes is the structure size.
  Smb2Writer none(&arena);
  smb2_encode_close_response(&none, 0, nullptr);
  bytes.assign(none.begin(), none.end());
  std::vector<uint8_t> expected(60, 0);
  expected[0] = 60;
  EXPECT_EQ(bytes, expected);
}

TEST(Smb2InfoCodecTest, QueryInfoRequestsAreReadAtTheirOffsetsAndTheirBufferMustLieInside) {
  // 48 body bytes are the 40 of the fixed part and an 8-byte input buffer, which therefore starts
  // at 64 + 40 = 104.
  std::vector<uint8_t> m = message(48);
  // The structure size is 41 although the fixed part takes 40 bytes; the last check shows that 40
  // is refused.
  put(&m, 64, 41, 2);
  m[66] = 1;
  m[67] = 18;
  put(&m, 68, 104, 4);
  put(&m, 72, 104, 2);  // InputBufferOffset
  put(&m, 76, 8, 4);    // InputBufferLength
  put(&m, 80, 7, 4);
  put(&m, 84, 0x100, 4);
  put(&m, 88, 5, 8);
  put(&m, 96, 6, 8);
  Smb2QueryInfoRequest query;
  ASSERT_TRUE(smb2_decode_query_info({m.data(), m.size()}, &query));
  EXPECT_EQ(query.info_type, 1);
  EXPECT_EQ(query.info_class, 18);
  EXPECT_EQ(query.output_buffer_length, 104u);
  EXPECT_EQ(query.additional_information, 7u);
  EXPECT_EQ(query.flags, 0x100u);
  EXPECT_EQ(query.file_id_persistent, 5u);
  EXPECT_EQ(query.file_id_volatile, 6u);
  EXPECT_EQ(query.input.size, 8u);
  // The decoded input points into the message itself, so the message has to outlive the request.
  EXPECT_EQ(query.input.data, m.data() + 104);

  put(&m, 76, 9, 4);  // one byte past the message
  EXPECT_FALSE(smb2_decode_query_info({m.data(), m.size()}, &query));
  put(&m, 72, 10, 2);  // inside the header
  put(&m, 76, 4, 4);
  EXPECT_FALSE(smb2_decode_query_info({m.data(), m.size()}, &query));
  put(&m, 76, 0, 4);  // an empty buffer may point anywhere
  EXPECT_TRUE(smb2_decode_query_info({m.data(), m.size()}, &query));
  // Cuts the fixed part one byte short; the empty input buffer cannot be the reason for this
  // refusal.
  EXPECT_FALSE(smb2_decode_query_info({m.data(), 64 + 39}, &query));
  put(&m, 64, 40, 2);
  EXPECT_FALSE(smb2_decode_query_info({m.data(), m.size()}, &query));
}

TEST(Smb2InfoCodecTest, BufferResponsesPointAtTheirDataFromTheirOwnHeader) {
  AllocatorFixed<1024> arena;
  Smb2Writer writer(&arena);
  // Leaves room for a header, which makes the data offset 64 + 8 = 72.
  writer.zero(64);
  smb2_encode_buffer_response(&writer, "abc", 3);
  std::vector<uint8_t> bytes(writer.begin(), writer.end());
  ASSERT_EQ(bytes.size(), 64u + 8 + 3);
  EXPECT_EQ(le_read::u16(bytes, 64), 9u);
  EXPECT_EQ(le_read::u16(bytes, 66), 72u);
  EXPECT_EQ(le_read::u32(bytes, 68), 3u);
  EXPECT_EQ(bytes[72], 'a');

  // The second response of a chain counts from its own header.
  writer.base = writer.size;
  writer.zero(64);
  smb2_encode_buffer_response(&writer, "z", 1);
  // The second header starts at 64 + 8 + 3 = 75, and the offset is still 72; counted from the
  // start of the writer it would be 147.
  EXPECT_EQ(smb_load_u16(writer.data + writer.base + 66), 72u);

  Smb2Writer empty(&arena);
  empty.zero(64);
  // Without data the offset is 0 as well as the length, and no byte follows the eight fixed ones.
  smb2_encode_buffer_response(&empty, nullptr, 0);
  bytes.assign(empty.begin() + 64, empty.end());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace

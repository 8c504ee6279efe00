// The READ, WRITE and FLUSH decoders against requests laid out byte by
// byte, and the READ and WRITE response layouts.

#include "vemrafs/mount/smb/proto/smb2_read_write_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemrafs/mount/smb/proto/le_read.h"
#include "vemrafs/mount/smb/server/smb_io_frames.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

namespace {

// A whole message: 64 zero header bytes, then the body.
std::vector<uint8_t> message_of(const std::vector<uint8_t>& body) {
  // The zero header lacks the protocol marker, and the decoders still accept these messages, so
  // they don't check it themselves.
  std::vector<uint8_t> message(64, 0);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

// The FileId's halves differ here (5 and 6), to show each is kept.
std::vector<uint8_t> read_body(uint32_t length, uint64_t offset, uint64_t file_id, uint32_t minimum) {
  std::vector<uint8_t> body = io_read_body(file_id, offset, length, minimum);
  // The volatile half of the FileId is at body offset 24. For file_id 5 this stores 6 there, so a
  // decoder that read one half twice would be caught.
  test_put(&body, 24, file_id + 1, 8);
  return body;
}

std::vector<uint8_t> write_body(uint16_t data_offset, uint32_t length, uint64_t offset, uint32_t flags,
                                const std::string& data) {
  // The announced length is separate from the data, so a case can promise more bytes than the
  // message carries. data_offset counts from the header: 64 + 48 = 112 is the first byte behind
  // the fixed part.
  return io_write_body_at(5, offset, data_offset, length, data, flags);
}

// The view borrows the vector's bytes. The vector must outlive the view and any data pointer that
// a decoder takes from it.
Smb2PacketView view(const std::vector<uint8_t>& message) { return {message.data(), message.size()}; }

TEST(Smb2ReadWriteCodec, ReadDecoding) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool ok;
  };
  std::vector<uint8_t> wrong_size = read_body(10, 0, 5, 0);
  test_put(&wrong_size, 0, 48, 2);
  std::vector<uint8_t> one = read_body(1, 0, 5, 0);
  // The length limit of 0x800000 is inclusive. StructureSize has to be 49, which counts one byte
  // of the variable buffer, yet a body of 48 bytes is enough because the fixed fields end there;
  // 47 cuts into them.
  const Case cases[] = {
      {"the largest length", read_body(0x800000, 7, 5, 3), true},
      {"one byte more", read_body(0x800001, 7, 5, 3), false},
      {"StructureSize 48", wrong_size, false},
      {"47 bytes", std::vector<uint8_t>(one.begin(), one.begin() + 47), false},
      {"48 bytes, without the buffer's byte", std::vector<uint8_t>(one.begin(), one.begin() + 48), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> message = message_of(c.body);
    Smb2ReadRequest read;
    EXPECT_EQ(smb2_decode_read(view(message), &read), c.ok);
  }

  // The offset 0x123456789 needs 33 bits, so reading it as a 32-bit field would lose the leading
  // 1.
  std::vector<uint8_t> message = message_of(read_body(0x800000, 0x123456789, 5, 3));
  Smb2ReadRequest read;
  ASSERT_TRUE(smb2_decode_read(view(message), &read));
  EXPECT_EQ(read.length, 0x800000u);
  EXPECT_EQ(read.offset, 0x123456789u);
  EXPECT_EQ(read.file_id.persistent, 5u);
  EXPECT_EQ(read.file_id.volatile_id, 6u);
  EXPECT_EQ(read.minimum_count, 3u);
}

TEST(Smb2ReadWriteCodec, WriteDecodingFindsTheDataInsideTheMessageOnly) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool ok;
    std::string data;  // what the request's data reads as
  };
  std::vector<uint8_t> huge = write_body(112, 0x800001, 0, 0, "x");
  std::vector<uint8_t> wrong_size = write_body(112, 1, 0, 0, "x");
  test_put(&wrong_size, 0, 48, 2);
  // With "abc" at 112 the message is 115 bytes long: length 3 ends exactly at its end, and length
  // 4 would need 116. In the second case four filler bytes move the data to 116.
  const Case cases[] = {
      {"data right behind the fixed part", write_body(112, 3, 9, 0, "abc"), true, "abc"},
      {"data further on", write_body(116, 3, 9, 0, "----abc"), true, "abc"},
      {"data inside the header", write_body(60, 3, 9, 0, "abc"), false, ""},
      {"data running past the message", write_body(112, 4, 9, 0, "abc"), false, ""},
      {"an offset past the message", write_body(200, 1, 9, 0, "abc"), false, ""},
      {"no data: the offset is not looked at", write_body(0, 0, 9, 0, ""), true, ""},
      {"a length over 8 MiB", huge, false, ""},
      {"StructureSize 48", wrong_size, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> message = message_of(c.body);
    Smb2WriteRequest write;
    ASSERT_EQ(smb2_decode_write(view(message), &write), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(write.offset, 9u);
    EXPECT_EQ(write.length, c.data.size());
    // The data pointer is null exactly when there is no data, which is why the string below is
    // built only for a non-null pointer.
    EXPECT_EQ(write.data == nullptr, c.data.empty());
    if (write.data != nullptr) EXPECT_EQ(std::string(reinterpret_cast<const char*>(write.data), write.length), c.data);
  }

  // The largest length is accepted when the message carries it all.
  std::vector<uint8_t> message = message_of(write_body(112, 0x800000, 0, 0x1, std::string(0x800000, 'z')));
  Smb2WriteRequest write;
  ASSERT_TRUE(smb2_decode_write(view(message), &write));
  EXPECT_EQ(write.length, 0x800000u);
  EXPECT_EQ(write.flags, 0x1u);
  EXPECT_EQ(write.file_id.persistent, 5u);
}

TEST(Smb2ReadWriteCodec, FlushDecoding) {
  std::vector<uint8_t> body = io_flush_body(11);
  // Body offset 16 holds the volatile half, given its own value here so that swapped halves would
  // show.
  test_put(&body, 16, 12, 8);
  std::vector<uint8_t> message = message_of(body);
  Smb2FlushRequest flush;
  ASSERT_TRUE(smb2_decode_flush(view(message), &flush));
  EXPECT_EQ(flush.file_id.persistent, 11u);
  EXPECT_EQ(flush.file_id.volatile_id, 12u);

  // The flush body has 24 fixed bytes and no variable part, so losing even one byte has to fail.
  std::vector<uint8_t> short_message(message.begin(), message.end() - 1);
  EXPECT_FALSE(smb2_decode_flush(view(short_message), &flush));
  // Message offset 64 is the body's StructureSize, which must be 24 for a flush.
  test_put(&message, 64, 25, 2);
  EXPECT_FALSE(smb2_decode_flush(view(message), &flush));
}

TEST(Smb2ReadWriteCodec, ResponsesPointAtTheirDataFromTheirOwnHeader) {
  AllocatorFixed<512> arena;
  Smb2Writer writer(&arena);
  // A response that is the second of its frame: its header starts at 72.
  writer.zero(72);
  // From here offsets count from byte 72. The data lies at 72 + 64 + 16 = 152 in the buffer, but
  // DataOffset has to say 80.
  writer.base = 72;
  writer.zero(64);
  // The order of these calls matters: begin lays down the 16 fixed bytes, the data is appended
  // right behind them, and finish receives the length once it is known. The data can thus be
  // produced straight into the writer.
  Smb2ReadResponse begun = smb2_begin_read_response(&writer, 0);
  writer.bytes("hello", 5);
  smb2_finish_read_response(&writer, begun, 5);
  std::vector<uint8_t> bytes(writer.data + 72 + 64, writer.data + writer.size);
  ASSERT_EQ(bytes.size(), 16u + 5u);
  EXPECT_EQ(le_read::u16(bytes, 0), 17u);
  EXPECT_EQ(bytes[2], 80u);  // DataOffset, from the response's own header
  EXPECT_EQ(bytes[3], 0u);
  EXPECT_EQ(le_read::u32(bytes, 4), 5u);   // DataLength
  EXPECT_EQ(le_read::u32(bytes, 8), 0u);   // DataRemaining
  EXPECT_EQ(le_read::u32(bytes, 12), 0u);  // Reserved2
  EXPECT_EQ(std::string(bytes.begin() + 16, bytes.end()), "hello");

  // The one-call form must give the same layout. Here base stays at its default, and the 64 zero
  // bytes take the header's place, so DataOffset is again 80.
  Smb2Writer whole(&arena);
  whole.zero(64);
  smb2_encode_read_response(&whole, reinterpret_cast<const uint8_t*>("abc"), 3, 0);
  EXPECT_EQ(std::vector<uint8_t>(whole.data + 64, whole.data + whole.size),
            (std::vector<uint8_t>{17, 0, 80, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));

  // This body points at no data of its own, so no room for a header is needed. The count 0x10203
  // appears low byte first at offset 4, as 3, 2, 1, 0.
  Smb2Writer written(&arena);
  smb2_encode_write_response(&written, 0x10203);
  EXPECT_EQ(std::vector<uint8_t>(written.data, written.data + written.size),
            (std::vector<uint8_t>{17, 0, 0, 0, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace

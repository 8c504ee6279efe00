/*
 * Exercises the SMB2 framing layer from the bottom up: header encoding and in-place parsing, the
 * bounded little-endian reader, the arena-backed writer, and the helpers that turn offset and
 * length fields into pointers or strings. Request headers are laid out by hand, so a mistake
 * shared by encoder and parser can't cancel out, and encoded output is compared as hex text.
 * Several writer cases set base to where a message starts inside a larger buffer, because offsets
 * and alignment count from there. The expectations also fix what a failure leaves behind: zero
 * values, an unmoved reader position and untouched outputs.
 */
#include "vemrafs/mount/smb/proto/smb2_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/hex.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

// Hex text with spaces for readability.
std::vector<uint8_t> hex(std::string text) {
  // Only the space character is dropped; a tab or newline in the text would still reach the
  // decoder.
  std::string packed;
  for (char c : text) {
    if (c != ' ') packed += c;
  }
  return test_hex::decode(packed);
}

std::string hex_of(const uint8_t* data, uint64_t length) { return test_hex::encode(data, length); }

// A request header laid out field by field, independently of the encoder.
std::vector<uint8_t> request_header(uint16_t charge, uint16_t command, uint16_t credit_request, uint32_t flags,
                                    uint64_t message_id, uint64_t async_or_tree, uint64_t session_id) {
  // Starting from zeros means that fields not set below, such as the status at 8 and the next
  // command at 20, read as 0.
  std::vector<uint8_t> h(64, 0);
  auto put = [&](size_t at, uint64_t value, int bytes) {
    // The low byte goes first: value 3 in two bytes becomes 03 00. Nothing checks the range, so at
    // + bytes must stay within the 64 bytes.
    for (int i = 0; i < bytes; ++i) h[at + i] = uint8_t(value >> (8 * i));
  };
  h[0] = 0xFE, h[1] = 'S', h[2] = 'M', h[3] = 'B';
  put(4, 64, 2);
  put(6, charge, 2);
  put(12, command, 2);
  put(14, credit_request, 2);
  put(16, flags, 4);
  put(24, message_id, 8);
  // Bit 0x2 is the async flag. An async id fills all 8 bytes from 32, while a sync header leaves
  // 32 to 35 reserved and keeps a 4-byte tree id at 36.
  if (flags & 2) {
    put(32, async_or_tree, 8);
  } else {
    put(36, async_or_tree, 4);
  }
  put(40, session_id, 8);
  return h;
}

TEST(Smb2Header, EncodesSyncAndAsyncResponses) {
  uint8_t out[64];
  Smb2Header sync;
  sync.credit_charge = 2;
  sync.status = STATUS_OBJECT_NAME_NOT_FOUND;
  sync.command = SMB2_CREATE;
  sync.credits = 0x21;
  sync.flags = 0;
  sync.next_command = 0x78;
  sync.message_id = 0x0102030405060708;
  sync.async_id = 0xAAAAAAAAAAAAAAAA;  // ignored without the async flag
  sync.tree_id = 0x11223344;
  sync.session_id = 0x0000000100000009;
  // The last argument marks the header as a response: flags 0 comes out as 01000000 here, while
  // the async call below passes false and gets 02000000, with no response bit.
  smb2_encode_header(out, sync, true);
  EXPECT_EQ(hex_of(out, 64), test_hex::encode(hex("fe534d42 4000 0200 340000c0 0500 2100 01000000 78000000"
                                                     " 0807060504030201 00000000 44332211 0900000001000000"
                                                     " 00000000000000000000000000000000")
                                                     .data(),
                                                 64));

  // The copy still holds tree id 0x11223344, so the check of bytes 32 to 39 would notice if it
  // overwrote the upper half of the async id.
  Smb2Header async = sync;
  async.flags = SMB2_FLAGS_ASYNC_COMMAND;
  async.async_id = 0x1122334455667788;
  smb2_encode_header(out, async, false);
  EXPECT_EQ(hex_of(out + 16, 4), "02000000");
  EXPECT_EQ(hex_of(out + 32, 8), "8877665544332211");  // the async id, no tree id
}

TEST(Smb2PacketView, ReadsHeaderFieldsInPlaceAndNothingOfAShortMessage) {
  // Flags 0x6 combine async (0x2) and related (0x4), so 0x5555 is stored as an async id at offset
  // 32.
  std::vector<uint8_t> bytes = request_header(3, SMB2_READ, 40, 0x6, 77, 0x5555, 0x99);
  bytes.resize(70, 0xEE);
  Smb2PacketView view(bytes.data(), bytes.size());
  EXPECT_TRUE(view.is_smb2());
  EXPECT_EQ(view.credit_charge(), 3);
  EXPECT_EQ(view.command(), SMB2_READ);
  EXPECT_EQ(view.credit_request(), 40);
  EXPECT_TRUE(view.is_async());
  EXPECT_TRUE(view.is_related());
  EXPECT_EQ(view.message_id(), 77u);
  EXPECT_EQ(view.async_id(), 0x5555u);
  EXPECT_EQ(view.session_id(), 0x99u);
  EXPECT_EQ(view.body().size, 6u);
  EXPECT_EQ(view.body().data, bytes.data() + 64);

  // These are the same valid bytes, one short of a full header. Only the length can cause the
  // refusal, and the accessors must give 0 even though the command and ids lie within the 63
  // bytes.
  Smb2PacketView shorter(bytes.data(), 63);
  EXPECT_FALSE(shorter.is_smb2());
  EXPECT_EQ(shorter.command(), 0);
  EXPECT_EQ(shorter.message_id(), 0u);
  EXPECT_EQ(shorter.session_id(), 0u);
  EXPECT_TRUE(shorter.body().empty());
  EXPECT_FALSE(shorter.body_reader().bytes(1));

  bytes[0] = 0xFF;  // an SMB1 header
  EXPECT_FALSE(Smb2PacketView(bytes.data(), bytes.size()).is_smb2());
}

TEST(Smb2Header, ResponseIsPreparedFromTheRequest) {
  struct Case {
    uint16_t credit_request;
    uint16_t charge;
    uint16_t credits;
  };
  // The granted credits are the largest of the request, the charge and 1: {2, 8} gives 8, and {0,
  // 0} still gives 1, since a client left without credits could send nothing more.
  const Case cases[] = {{0, 0, 1}, {5, 0, 5}, {2, 8, 8}, {0, 3, 3}, {9, 9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.credit_request << "/" << c.charge);
    // Flags 0x4 is the related bit without the async bit, so 0x77 goes into the tree id slot.
    std::vector<uint8_t> request = request_header(c.charge, SMB2_WRITE, c.credit_request, 0x4, 12, 0x77, 0x31);
    Smb2Header header;
    smb2_prepare_response(&header, Smb2PacketView(request.data(), request.size()), STATUS_ACCESS_DENIED);
    EXPECT_EQ(header.credits, c.credits);
    EXPECT_EQ(header.credit_charge, c.charge);
    EXPECT_EQ(header.command, SMB2_WRITE);
    EXPECT_EQ(header.message_id, 12u);
    EXPECT_EQ(header.tree_id, 0x77u);
    EXPECT_EQ(header.session_id, 0x31u);
    EXPECT_EQ(header.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(header.flags, 0u);  // the related flag is never answered
  }

  // An async request's response carries the async flag and its id, no tree id.
  std::vector<uint8_t> request = request_header(1, SMB2_LOCK, 1, 0x2, 13, 0xABCDEF0123, 0x31);
  Smb2Header header;
  smb2_prepare_response(&header, Smb2PacketView(request.data(), request.size()), STATUS_SUCCESS);
  uint8_t out[64];
  // The async bit 2 from the request and the response bit 1 from the encoder add up to 3. The id
  // needs 40 bits, so cutting it to a 32-bit tree id would show in the bytes below.
  smb2_encode_header(out, header, true);
  EXPECT_EQ(hex_of(out + 16, 4), "03000000");
  EXPECT_EQ(hex_of(out + 32, 8), "2301efcdab000000");
}

TEST(Smb2Reader, FirstFailedReadMakesEveryLaterOneFail) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7};
  Smb2Reader reader(bytes, sizeof bytes);
  EXPECT_EQ(reader.u16(), 0x0201);
  EXPECT_EQ(reader.u32(), 0x06050403u);
  // The failed read returns 0 and consumes nothing, leaving pos at 2 + 4 = 6. A stored zero looks
  // the same to the caller, so ok() is what tells the two apart.
  EXPECT_EQ(reader.u32(), 0u);  // one byte left
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(reader.pos, 6u);
  EXPECT_EQ(reader.u8(), 0);  // would fit, but the reader has failed
  EXPECT_EQ(reader.pos, 6u);

  Smb2Reader exact(bytes, 7);
  // From position 3 exactly four bytes remain, so a read that ends on the last byte has to
  // succeed; the u64 after it has nothing left.
  exact.seek(3);
  EXPECT_EQ(exact.u32(), 0x07060504u);
  EXPECT_TRUE(exact.ok());
  EXPECT_EQ(exact.u64(), 0u);
  EXPECT_FALSE(exact.ok());

  Smb2Reader skipping(bytes, 7);
  skipping.skip(UINT64_MAX);  // must not wrap the position
  EXPECT_FALSE(skipping.ok());
  EXPECT_EQ(skipping.bytes(1), nullptr);
  Smb2Reader seeking(bytes, 7);
  // The buffer's end is position 7, so 8 is the first position beyond it.
  seeking.seek(8);
  EXPECT_FALSE(seeking.ok());
}

TEST(Smb2Writer, WritesLittleEndianAndPatchesEarlierBytes) {
  AllocatorFixed<256> arena;
  Smb2Writer writer(&arena);
  writer.u8(0x01);
  writer.u16(0x0302);
  writer.u32(0x07060504);
  writer.u64(0x0F0E0D0C0B0A0908);
  writer.zero(2);
  // Zero-length writes add nothing, and a null source is accepted when the length is 0.
  writer.zero(0);
  writer.bytes("xy", 2);
  writer.bytes(nullptr, 0);
  writer.patch_u16(1, 0xBBAA);
  // Patch positions count from the start of the data. Bytes 14 to 17 are the last byte of the u64,
  // both zeros and the 'x', so only the 'y' (79) survives behind the patch, and the size stays 19.
  writer.patch_u32(14, 0x44332211);
  EXPECT_EQ(hex_of(writer.data, writer.size), "01aabb0405060708090a0b0c0d0e11223344" "79");
  EXPECT_EQ(writer.size, 19u);
}

TEST(Smb2Writer, AlignCountsFromTheStartOfTheMessage) {
  struct Case {
    uint64_t base;
    uint64_t size;
    uint64_t aligned;
  };
  const Case cases[] = {
      {0, 13, 16}, {0, 16, 16}, {8, 13, 16}, {4, 7, 12},  // a message at frame offset 4, 3 bytes in
      {4, 4, 4},   {0, 0, 0},   {3, 4, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "base " << c.base << " size " << c.size);
    AllocatorFixed<64> arena;
    Smb2Writer writer(&arena);
    writer.zero(c.size);
    writer.base = c.base;
    // With base 3 and size 4 the writer is 1 byte into its message, so 7 bytes of padding bring it
    // to 11. Aligning the plain size would stop at 8, which is wrong for the message.
    writer.align8();
    EXPECT_EQ(writer.size, c.aligned);
    EXPECT_EQ(writer.offset_in_message() % 8, 0u);
  }
}

TEST(Smb2Writer, GrowsByDoublingInItsArena) {
  AllocatorFixed<1024> arena;
  Smb2Writer writer(&arena);
  writer.u8(1);
  EXPECT_EQ(writer.capacity, 8u);
  // 1 + 8 = 9 bytes no longer fit into 8, so the capacity doubles once.
  writer.zero(8);
  EXPECT_EQ(writer.capacity, 16u);
  // Remembered to tell growth in place from a move to a new block.
  uint8_t* storage = writer.data;
  writer.zero(40);  // 49 bytes: 64, grown in place as the arena's last block
  EXPECT_EQ(writer.capacity, 64u);
  EXPECT_EQ(writer.data, storage);
  // 49 + 2000 = 2049 bytes is just over 2048, so doubling ends at 4096, which the 1024-byte arena
  // can't hold.
  writer.zero(2000);  // beyond the inline buffer: a heap block, old bytes kept
  EXPECT_EQ(writer.capacity, 4096u);
  EXPECT_EQ(writer.data[0], 1);
  EXPECT_NE(arena.heap_last, nullptr);
}

TEST(Smb2WriterDeathTest, ImpossibleSizesAndMissingAllocatorAreProgrammingErrors) {
  // The statement runs in a child process and its error output must match the text, so rewording
  // the assertion in the array code breaks this test.
  EXPECT_DEATH(
      {
        Smb2Writer writer;
        writer.u8(1);
      },
      "this->allocator != nullptr");
  EXPECT_DEATH(
      {
        AllocatorFixed<64> arena;
        Smb2Writer writer(&arena);
        writer.u8(1);
        writer.zero(UINT64_MAX);
      },
      "size_wanted < MAX_ELEMS");
}

TEST(Smb2Packet, ResolveBufferKeepsFieldsInsideTheirMessage) {
  std::vector<uint8_t> frame(300, 0);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  // The message is only the first 100 of 300 bytes. A field just past it still points at memory
  // the frame owns, so only the message's own bound can refuse it.
  Smb2PacketView message(frame.data(), 100);
  struct Case {
    uint64_t offset;
    uint64_t length;
    bool ok;
  };
  // A range with a length must start at 64 or later, behind the header, and end by the message
  // size: 64 + 36 = 100 passes, 64 + 37 = 101 does not.
  const Case cases[] = {
      {5, 0, true},           {0, 0, true},           {UINT64_MAX, 0, true},  // length 0: any offset
      {64, 36, true},         {99, 1, true},          {63, 1, false},
      {0, 1, false},          {100, 1, false},        {64, 37, false},
      {101, 0, true},         {0x80, 0xFFFFFFF0, false},  // wraps 32 bits to 0x70
      {64, UINT64_MAX, false}, {UINT64_MAX, 2, false}, {0xFFFFFFFF, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    // These markers are compared but never dereferenced. A non-null pointer is needed to tell an
    // output left alone from one set to null.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
    uint64_t length = 12345;
    EXPECT_EQ(resolve_buffer(message, c.offset, c.length, &data, &length), c.ok);
    // Refusal leaves both outputs as they were, an empty field sets them to null and 0, and any
    // other field points into the frame without a copy.
    if (!c.ok) {
      EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(1));
      EXPECT_EQ(length, 12345u);
    } else if (c.length == 0) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0u);
    } else {
      EXPECT_EQ(data, frame.data() + c.offset);
      EXPECT_EQ(length, c.length);
    }
  }

  // The second message of a chain resolves within itself, from its own header.
  Smb2PacketView second(frame.data() + 104, 120);
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  // 64 + 56 = 120 is exactly this message's size, and the pointer is 104 + 64 = 168 into the
  // frame. A length of 57 is refused although the frame itself goes on to 300.
  ASSERT_TRUE(resolve_buffer(second, 64, 56, &data, &length));
  EXPECT_EQ(data, frame.data() + 168);
  EXPECT_FALSE(resolve_buffer(second, 64, 57, &data, &length));
}

TEST(Smb2Packet, ResolveStringConvertsUtf16AndChecksLikeResolveBuffer) {
  std::vector<uint8_t> message(64, 0);
  // "aé" then U+F022, a character clients send in place of one names may not hold.
  for (uint8_t b : {0x61, 0x00, 0xE9, 0x00, 0x22, 0xF0}) message.push_back(b);
  Smb2PacketView view(message.data(), message.size());
  AllocatorFixed<256> arena;
  ConstArray<char> text;
  // Four bytes are two UTF-16 units, which become three UTF-8 bytes because é takes two.
  ASSERT_TRUE(resolve_string(&arena, view, 64, 4, &text, false));
  EXPECT_EQ(to_string_view(text), "a\xC3\xA9");
  // The result is zero-terminated, with the terminator not counted in size.
  EXPECT_EQ(text.data[text.size], 0);

  ConstArray<char> unmapped, mapped;
  // Offset 68 selects the third unit, U+F022, alone. Without mapping it is kept as its three-byte
  // UTF-8 form.
  ASSERT_TRUE(resolve_string(&arena, view, 68, 2, &unmapped, false));
  ASSERT_TRUE(resolve_string(&arena, view, 68, 2, &mapped, true));
  EXPECT_EQ(to_string_view(unmapped), "\xEF\x80\xA2");
  EXPECT_EQ(to_string_view(mapped), ":");  // mapped back to its ASCII character

  // An empty string replaces the old value with a non-null pointer to a terminator, unlike
  // resolve_buffer, which gives null for length 0. The offset 9999 is not checked.
  ConstArray<char> empty = str("untouched");
  ASSERT_TRUE(resolve_string(&arena, view, 9999, 0, &empty, false));
  EXPECT_EQ(empty.size, 0u);
  ASSERT_NE(empty.data, nullptr);
  EXPECT_EQ(empty.data[0], 0);

  ConstArray<char> refused = str("untouched");
  // The first range starts in the header's last byte; the second ends at 68 + 4 = 72 in a 70-byte
  // message. Neither may change the output.
  EXPECT_FALSE(resolve_string(&arena, view, 63, 4, &refused, false));
  EXPECT_FALSE(resolve_string(&arena, view, 68, 4, &refused, false));
  EXPECT_EQ(to_string_view(refused), "untouched");

  // An odd length does not fail.
  ASSERT_TRUE(resolve_string(&arena, view, 64, 3, &text, false));
  EXPECT_EQ(to_string_view(text), "a");
}

TEST(Smb2Packet, GenericBodies) {
  struct Case {
    const char* name;
    void (*encode)(Smb2Writer*);
    const char* bytes;
  };
  // An error body is 8 fixed bytes plus its data. Without data one zero byte follows, making 9;
  // with 4 bytes of data the total is 12. A length given with null data is recorded, but no bytes
  // are appended, so the body stops at 8.
  const Case cases[] = {
      {"small", smb2_encode_small_response, "04000000"},
      {"error", smb2_encode_error_response, "090000000000000000"},
      {"error with 4 bytes of data",
       [](Smb2Writer* w) { smb2_encode_error_response_with_data(w, "\x10\x20\x30\x40", 4); },
       "090000000400000010203040"},
      {"error with no data", [](Smb2Writer* w) { smb2_encode_error_response_with_data(w, "ignored", 0); },
       "090000000000000000"},
      {"error with a length but null data",
       [](Smb2Writer* w) { smb2_encode_error_response_with_data(w, nullptr, 3); }, "0900000003000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorFixed<128> arena;
    Smb2Writer writer(&arena);
    writer.zero(64);
    // With base moved to 64, message() starts at the body, so the zero header stays out of the
    // comparison.
    writer.base = 64;
    c.encode(&writer);
    EXPECT_EQ(hex_of(writer.message(), writer.offset_in_message()), c.bytes);
  }
}

TEST(Smb2Packet, BuildResponseAppendsHeaderAndBody) {
  AllocatorFixed<512> arena;
  DynamicArray<uint8_t> out(&arena);
  out.append(ConstArray<uint8_t>{3, reinterpret_cast<const uint8_t*>("abc")});
  Smb2Header header;
  header.command = SMB2_OPLOCK_BREAK;
  header.message_id = UINT64_MAX;
  // The return value counts only what this call added, 64 + 4 = 68, while out grows from 3 to 71
  // and keeps its earlier bytes.
  EXPECT_EQ(smb2_build_response(&out, header, "\x18\x00\x01\x00", 4), 68u);
  ASSERT_EQ(out.size, 71u);
  EXPECT_EQ(std::memcmp(out.data, "abc", 3), 0);
  Smb2PacketView view(out.data + 3, 68);
  EXPECT_TRUE(view.is_smb2());
  // The header's flags were left alone, so the response bit seen here was set by the build call.
  EXPECT_EQ(view.flags(), SMB2_FLAGS_SERVER_TO_REDIR);
  EXPECT_EQ(view.command(), SMB2_OPLOCK_BREAK);
  EXPECT_EQ(view.message_id(), UINT64_MAX);
  EXPECT_EQ(hex_of(out.data + 67, 4), "18000100");
  EXPECT_EQ(smb2_build_response(&out, header, nullptr, 0), 64u);
  EXPECT_EQ(out.size, 135u);
}

}  // namespace

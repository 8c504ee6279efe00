// CREATE requests decoded from hand-laid bytes: the fixed fields, the
// UTF-16LE name, and every offset of the name and of the create-context
// chain checked against the message. CREATE responses encoded and read
// back byte by byte at their documented offsets, contexts and their data
// 8-aligned, and the encoded chain accepted by the decoder's walk.

#include "vemrafs/mount/smb/proto/smb2_create_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// Request fields at their offsets from the start of the message.
constexpr size_t STRUCTURE_SIZE = 64;
constexpr size_t NAME_OFFSET = 64 + 44;
constexpr size_t NAME_LENGTH = 64 + 46;
constexpr size_t CONTEXTS_OFFSET = 64 + 48;
constexpr size_t CONTEXTS_LENGTH = 64 + 52;
constexpr size_t BUFFER = 120;

// A request with distinct values in every fixed field and nothing else.
Bytes fixed_request() {
  Bytes b(BUFFER, 0);
  b[0] = 0xFE, b[1] = 'S', b[2] = 'M', b[3] = 'B';
  put16(b, 4, 64);
  put16(b, 12, 5);
  put16(b, STRUCTURE_SIZE, 57);
  b[64 + 2] = 0x77;  // SecurityFlags, ignored
  b[64 + 3] = 0x09;  // batch oplock
  put32(b, 64 + 4, 2);
  std::memset(&b[64 + 8], 0xEE, 16);  // SmbCreateFlags and Reserved, ignored
  put32(b, 64 + 24, 0x80000000 | 0x00010000);
  put32(b, 64 + 28, 0x20);
  put32(b, 64 + 32, 0x7);
  put32(b, 64 + 36, 5);
  put32(b, 64 + 40, 0x00200021);
  return b;
}

Bytes smb2_create_codec_utf16(const std::u16string& text) {
  Bytes b;
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// One context: header, name at 16, data (if any) at the next multiple of
// 8, then padding to a multiple of 8 unless it is the last one.
Bytes context_bytes(const std::string& name, const Bytes& data, bool last) {
  Bytes b(16, 0);
  put16(b, 4, 16);
  put16(b, 6, static_cast<uint16_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  if (!data.empty()) {
    while (b.size() % 8) b.push_back(0);
    put16(b, 10, static_cast<uint16_t>(b.size()));
    put32(b, 12, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  if (!last) {
    while (b.size() % 8) b.push_back(0);
    put32(b, 0, static_cast<uint32_t>(b.size()));
  }
  return b;
}

// The request with the name and the contexts region appended, and the
// offset/length fields pointing at them.
Bytes request_with(const Bytes& name, const Bytes& contexts) {
  Bytes b = fixed_request();
  if (!name.empty()) {
    put16(b, NAME_OFFSET, static_cast<uint16_t>(b.size()));
    put16(b, NAME_LENGTH, static_cast<uint16_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
  }
  if (!contexts.empty()) {
    while (b.size() % 8) b.push_back(0);
    put32(b, CONTEXTS_OFFSET, static_cast<uint32_t>(b.size()));
    put32(b, CONTEXTS_LENGTH, static_cast<uint32_t>(contexts.size()));
    b.insert(b.end(), contexts.begin(), contexts.end());
  }
  return b;
}

std::string text(ConstArray<uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

class Smb2CreateDecodeTest : public ::testing::Test {
 protected:
  // Decodes a copy of the message that lives as long as the views into it.
  bool decode(const Bytes& message) {
    held = message;
    request = Smb2CreateRequest{};
    return smb2_decode_create(&allocator, Smb2PacketView(held.data(), held.size()), &request);
  }

  Bytes held;
  AllocatorFixed<512> allocator;
  Smb2CreateRequest request;
};

TEST_F(Smb2CreateDecodeTest, FixedFieldsNameAndContexts) {
  Bytes chain = context_bytes("MxAc", {}, false);
  Bytes lease = context_bytes("RqLs", Bytes(32, 0xAB), false);
  chain.insert(chain.end(), lease.begin(), lease.end());
  Bytes odd = context_bytes("VeryLongName", {1, 2, 3}, true);
  chain.insert(chain.end(), odd.begin(), odd.end());
  // "dir\é😀.txt", with a surrogate pair.
  ASSERT_TRUE(decode(request_with(smb2_create_codec_utf16(u"dir\\\u00e9\U0001F600.txt"), chain)));

  EXPECT_EQ(request.oplock_level, 0x09);
  EXPECT_EQ(request.impersonation_level, 2u);
  EXPECT_EQ(request.desired_access, 0x80010000u) << "generic bits are kept as sent";
  EXPECT_EQ(request.file_attributes, 0x20u);
  EXPECT_EQ(request.share_access, 7u);
  EXPECT_EQ(request.create_disposition, SMB2_FILE_OVERWRITE_IF);
  EXPECT_EQ(request.create_options, 0x00200021u);
  EXPECT_EQ(to_string_view(request.name), "dir\\\xC3\xA9\xF0\x9F\x98\x80.txt");
  EXPECT_EQ(request.name.data[request.name.size], '\0');

  ASSERT_EQ(request.contexts.size, 3u);
  EXPECT_EQ(text(request.contexts[0].name), "MxAc");
  EXPECT_TRUE(request.contexts[0].data.empty());
  EXPECT_EQ(text(request.contexts[1].name), "RqLs");
  EXPECT_EQ(request.contexts[1].data.size, 32u);
  EXPECT_EQ(request.contexts[1].data[31], 0xAB);
  EXPECT_EQ(text(request.contexts[2].name), "VeryLongName");
  EXPECT_EQ(text(request.contexts[2].data), std::string("\1\2\3"));
}

TEST_F(Smb2CreateDecodeTest, EmptyFieldsIgnoreTheirOffsets) {
  Bytes message = fixed_request();
  put16(message, NAME_OFFSET, 0xFFFF);
  put32(message, CONTEXTS_OFFSET, 0xFFFFFFFF);
  ASSERT_TRUE(decode(message));
  EXPECT_TRUE(request.name.empty());
  EXPECT_EQ(request.contexts.size, 0u);

  // A context without data has no data view, wherever DataOffset points.
  Bytes context = context_bytes("MxAc", {}, true);
  put16(context, 10, 0xFFFF);
  ASSERT_TRUE(decode(request_with({}, context)));
  ASSERT_EQ(request.contexts.size, 1u);
  EXPECT_TRUE(request.contexts[0].data.empty());
  EXPECT_EQ(request.contexts[0].data.data, nullptr);
}

TEST_F(Smb2CreateDecodeTest, NextZeroEndsTheChain) {
  // The first context says it is the last; a well-formed second one
  // after it inside the region is not read.
  Bytes chain = context_bytes("MxAc", {}, true);
  chain.resize(24, 0);
  Bytes second = context_bytes("QFid", {}, true);
  chain.insert(chain.end(), second.begin(), second.end());
  ASSERT_TRUE(decode(request_with({}, chain)));
  ASSERT_EQ(request.contexts.size, 1u);
  EXPECT_EQ(text(request.contexts[0].name), "MxAc");

  // Six-byte names are kept.
  ASSERT_TRUE(decode(request_with({}, context_bytes("AbcDef", {9}, true))));
  ASSERT_EQ(request.contexts.size, 1u);
  EXPECT_EQ(text(request.contexts[0].name), "AbcDef");
}

struct Malformed {
  const char* what;
  void (*damage)(Bytes& message);
};

// A valid request of two contexts ("MxAc" with 8 data bytes at 24, then
// "QFid" without data), for the cases to spoil. The region starts at 120.
Bytes two_context_request() {
  Bytes chain = context_bytes("MxAc", Bytes(8, 1), false);
  Bytes second = context_bytes("QFid", {}, true);
  chain.insert(chain.end(), second.begin(), second.end());
  return request_with({}, chain);
}

TEST_F(Smb2CreateDecodeTest, MalformedRequestsAreRefused) {
  constexpr size_t FIRST = BUFFER;  // the first context
  constexpr size_t SECOND = BUFFER + 32;
  const Malformed cases[] = {
      {"119 bytes", [](Bytes& m) { m.resize(119); }},
      {"StructureSize 56", [](Bytes& m) { put16(m, STRUCTURE_SIZE, 56); }},
      {"StructureSize 58", [](Bytes& m) { put16(m, STRUCTURE_SIZE, 58); }},
      {"name inside the header",
       [](Bytes& m) { put16(m, NAME_OFFSET, 63), put16(m, NAME_LENGTH, 2); }},
      {"name offset past the message",
       [](Bytes& m) { put16(m, NAME_OFFSET, static_cast<uint16_t>(m.size() + 1)), put16(m, NAME_LENGTH, 2); }},
      {"name offset + length past the message",
       [](Bytes& m) { put16(m, NAME_OFFSET, static_cast<uint16_t>(m.size() - 1)), put16(m, NAME_LENGTH, 2); }},
      {"contexts inside the header", [](Bytes& m) { put32(m, CONTEXTS_OFFSET, 60); }},
      {"contexts past the message",
       [](Bytes& m) { put32(m, CONTEXTS_LENGTH, static_cast<uint32_t>(m.size() - BUFFER + 1)); }},
      {"contexts offset past the message",
       [](Bytes& m) { put32(m, CONTEXTS_OFFSET, static_cast<uint32_t>(m.size() + 8)); }},
      {"context NameLength 3", [](Bytes& m) { put16(m, FIRST + 6, 3); }},
      {"context NameLength 0", [](Bytes& m) { put16(m, FIRST + 6, 0); }},
      {"context name past the region", [](Bytes& m) { put16(m, SECOND + 4, 20); }},
      {"context NameOffset past the region", [](Bytes& m) { put16(m, SECOND + 4, 0xFFFF); }},
      {"context data past the region", [](Bytes& m) { put32(m, FIRST + 12, 100); }},
      {"context DataOffset past the region", [](Bytes& m) { put16(m, FIRST + 10, 0xFFFF); }},
      {"Next 8", [](Bytes& m) { put32(m, FIRST, 8); }},
      {"Next 15", [](Bytes& m) { put32(m, FIRST, 15); }},
      {"Next past the region", [](Bytes& m) { put32(m, FIRST, 56); }},
      // In the two cases below the name would fit in the 15 bytes; only
      // the header does not.
      {"Next leaving less than a context header",
       [](Bytes& m) { put32(m, CONTEXTS_LENGTH, 32 + 15), put16(m, SECOND + 4, 8); }},
      {"region shorter than a context header",
       [](Bytes& m) { put32(m, CONTEXTS_LENGTH, 15), put16(m, FIRST + 4, 8), put32(m, FIRST, 0); }},
  };
  ASSERT_TRUE(decode(two_context_request()));
  ASSERT_EQ(request.contexts.size, 2u);
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes message = two_context_request();
    c.damage(message);
    EXPECT_FALSE(decode(message));
  }
}

TEST_F(Smb2CreateDecodeTest, NextMayNotLandInsideAContext) {
  // The 16 bytes at 12 read as a well-formed last context (its name offset
  // and length are the first context's name bytes, its Next the first's
  // DataLength 0); only the rule that Next passes a whole header refuses.
  Bytes chain = context_bytes(std::string("\x08\x00\x04\x00", 4), {}, true);
  chain.resize(32, 0);
  ASSERT_TRUE(decode(request_with({}, chain)));
  put32(chain, 0, 12);
  EXPECT_FALSE(decode(request_with({}, chain)));
}

TEST_F(Smb2CreateDecodeTest, BoundsAreInclusive) {
  // A context header and name that end exactly where the region and the
  // message end are inside them: the second context moves to 52, its
  // 4-byte name is the last 4 bytes.
  Bytes message = two_context_request();
  put32(message, BUFFER, 52);
  put32(message, CONTEXTS_LENGTH, 52 + 16);
  message.resize(BUFFER + 52 + 16, 0);
  put16(message, BUFFER + 52 + 4, 12);  // name: the last 4 bytes
  put16(message, BUFFER + 52 + 6, 4);
  ASSERT_TRUE(decode(message));
  ASSERT_EQ(request.contexts.size, 2u);
  EXPECT_EQ(request.contexts[1].name.data, held.data() + held.size() - 4);

  // Next equal to what is left ends the walk at the region's end.
  Bytes one = request_with({}, context_bytes("MxAc", {}, true));
  put32(one, BUFFER, 20);
  ASSERT_TRUE(decode(one));
  EXPECT_EQ(request.contexts.size, 1u);
}

class Smb2CreateEncodeTest : public ::testing::Test {
 protected:
  // A writer that already holds `before` bytes of earlier responses and
  // the 64-byte header of this one.
  const uint8_t* encode(const Smb2CreateResponse& response, uint64_t before = 0) {
    writer.zero(before);
    writer.base = before;
    writer.zero(64);
    smb2_encode_create_response(&writer, response);
    body_size = writer.size - before - 64;
    return writer.data + before + 64;
  }

  AllocatorFixed<1024> allocator;
  Smb2Writer writer{&allocator};
  uint64_t body_size = 0;
};

TEST_F(Smb2CreateEncodeTest, BodyWithoutContexts) {
  Smb2CreateResponse response;
  response.oplock_level = SMB2_OPLOCK_LEVEL_II;
  response.create_action = SMB2_FILE_CREATED;
  response.creation_time = 0x0102030405060708;
  response.last_access_time = 2;
  response.last_write_time = 3;
  response.change_time = 4;
  response.allocation_size = 4096;
  response.end_of_file = 100;
  response.file_attributes = 0x20;
  response.file_id_persistent = 7;
  response.file_id_volatile = 7;
  const uint8_t* body = encode(response);

  ASSERT_EQ(body_size, 88u);
  EXPECT_EQ(le16(body), 89);
  EXPECT_EQ(body[2], SMB2_OPLOCK_LEVEL_II);
  EXPECT_EQ(body[3], 0);
  EXPECT_EQ(le32(body + 4), SMB2_FILE_CREATED);
  EXPECT_EQ(le64(body + 8), 0x0102030405060708u);
  EXPECT_EQ(le64(body + 16), 2u);
  EXPECT_EQ(le64(body + 24), 3u);
  EXPECT_EQ(le64(body + 32), 4u);
  EXPECT_EQ(le64(body + 40), 4096u);
  EXPECT_EQ(le64(body + 48), 100u);
  EXPECT_EQ(le32(body + 56), 0x20u);
  EXPECT_EQ(le32(body + 60), 0u);
  EXPECT_EQ(le64(body + 64), 7u);
  EXPECT_EQ(le64(body + 72), 7u);
  EXPECT_EQ(le32(body + 80), 0u);
  EXPECT_EQ(le32(body + 84), 0u);
}

TEST_F(Smb2CreateEncodeTest, OneContextWithData) {
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Smb2CreateContext context{{4, reinterpret_cast<const uint8_t*>("MxAc")}, {8, data}};
  Smb2CreateResponse response;
  response.contexts = {1, &context};
  const uint8_t* body = encode(response);

  ASSERT_EQ(body_size, 88u + 32u);
  EXPECT_EQ(le32(body + 80), 152u);
  EXPECT_EQ(le32(body + 84), 32u);
  const uint8_t* c = body + 88;
  EXPECT_EQ(le32(c), 0u);
  EXPECT_EQ(le16(c + 4), 16);
  EXPECT_EQ(le16(c + 6), 4);
  EXPECT_EQ(le16(c + 8), 0);
  EXPECT_EQ(le16(c + 10), 24);
  EXPECT_EQ(le32(c + 12), 8u);
  EXPECT_EQ(std::memcmp(c + 16, "MxAc", 4), 0);
  EXPECT_EQ(le32(c + 20), 0u) << "padding";
  EXPECT_EQ(std::memcmp(c + 24, data, 8), 0);
}

TEST_F(Smb2CreateEncodeTest, LaterContextsStartAligned) {
  const uint8_t five[5] = {9, 9, 9, 9, 9};
  const uint8_t qfid[32] = {};
  Smb2CreateContext contexts[] = {
      {{4, reinterpret_cast<const uint8_t*>("QFid")}, {5, five}},
      {{6, reinterpret_cast<const uint8_t*>("AbcDef")}, {}},
      {{4, reinterpret_cast<const uint8_t*>("MxAc")}, {32, qfid}},
  };
  Smb2CreateResponse response;
  response.contexts = {3, contexts};
  // After an earlier response of 72 bytes: offsets count from this header.
  const uint8_t* body = encode(response, 72);

  EXPECT_EQ(le32(body + 80), 152u);
  const uint8_t* first = body + 88;
  // 16 + 4 -> 24, + 5 data = 29, next at 32.
  EXPECT_EQ(le16(first + 10), 24);
  EXPECT_EQ(le32(first), 32u);
  // 16 + 6 = 22, no data, next at 24 from its start.
  const uint8_t* second = first + 32;
  EXPECT_EQ(le16(second + 6), 6);
  EXPECT_EQ(le16(second + 10), 0);
  EXPECT_EQ(le32(second + 12), 0u);
  EXPECT_EQ(le32(second), 24u);
  const uint8_t* third = second + 24;
  EXPECT_EQ(le32(third), 0u);
  EXPECT_EQ(le16(third + 10), 24);
  // No padding after the last context's data.
  EXPECT_EQ(le32(body + 84), 32u + 24u + 24u + 32u);
  EXPECT_EQ(body_size, 88u + 112u);

  // The decoder's walk reads the same three contexts back.
  DynamicArray<Smb2CreateContext> decoded(&allocator);
  ASSERT_TRUE(smb2_decode_create_contexts({le32(body + 84), first}, &decoded));
  ASSERT_EQ(decoded.size, 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text(decoded[i].name), text(contexts[i].name));
    EXPECT_EQ(text(decoded[i].data), text(contexts[i].data));
  }
}

}  // namespace

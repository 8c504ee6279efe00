/*
 * Checks the three NTLM login messages at byte level: the client's first message is parsed, the
 * server's challenge is built and compared whole, and the client's last message is parsed for its
 * user name. Hex strings and a small message builder supply the client messages. Refusal cases
 * preset the outputs and check that a failed parse leaves them as they were. The last test unwraps
 * both client messages from SPNEGO first and hands the inner bytes to the same parsers.
 */
#include "vemrafs/mount/smb/proto/ntlmssp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/os/os_random.h"
#include "vemrafs/mount/smb/proto/spnego.h"

namespace {

// Reads two digits per byte. The bound i + 1 < size copes with an empty string and drops an odd
// last digit; a pair that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> ntlmssp_from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> ntlmssp_vec(ConstArray<uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Little-endian read without a bounds check, so the caller must first make sure that offset + 4
// bytes exist. The top byte is widened to uint32_t because shifting a promoted int by 24 could
// reach its sign bit.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (uint32_t{bytes[offset + 3]} << 24);
}

TEST(NtlmsspNegotiate, ChecksSizeSignatureAndType) {
  const std::string header = "4e544c4d53535000";
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    uint32_t flags;
  };
  // The shortest accepted message is 8 signature bytes, 4 of type, 4 of flags and 16 more, 32 in
  // all. The flags are little-endian: 978208e2 reads as 0xE2088297.
  const Case cases[] = {
      {"32 bytes", header + "01000000" "978208e2" + std::string(32, '0'), true, 0xE2088297},
      {"with version", header + "01000000" "07820802" + std::string(32, '0') + "0a00614a0000000f", true, 0x02088207},
      {"31 bytes", header + "01000000" "978208e2" + std::string(30, '0'), false, 0},
      {"type 3", header + "03000000" "978208e2" + std::string(32, '0'), false, 0},
      {"signature without its zero byte", "4e544c4d53535020" "01000000" "978208e2" + std::string(32, '0'), false, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> message = ntlmssp_from_hex(c.hex);
    // A marker value, so that a refused message can be seen to leave the output alone.
    uint32_t flags = 0xDEADBEEF;
    EXPECT_EQ(ntlmssp_parse_negotiate(message.data(), message.size(), &flags), c.ok) << c.name;
    EXPECT_EQ(flags, c.ok ? c.flags : 0xDEADBEEF) << c.name;
  }
}

TEST(NtlmsspChallenge, LayoutFollowsTheClientFlags) {
  // Expected messages come from a second model of the layout written in
  // Python (struct.pack) for these tests.
  const uint8_t challenge_a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t challenge_b[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  const NtlmServerNames no_names{};
  const NtlmServerNames names{str("VEMRA"), str(""), str("vemra.local"), str("local")};
  struct Case {
    const char* name;
    uint32_t client_flags;
    const uint8_t* challenge;
    NtlmServerNames names;
    uint64_t timestamp;
    std::string hex;
  };
  // In the third case the name VEMRA takes 10 bytes at 56, so the target information starts at 66
  // (0x42). Its 70 bytes (0x46) are 12 for the timestamp, 26, 14 and 14 for the three names that
  // are not empty, and 4 for the terminator. The fourth case leaves the target name field zero
  // because the client did not ask for it, yet still lists the name in the target information.
  const Case cases[] = {
      {"version asked: 56-byte header", 0xE2088297, challenge_a, no_names, 0x01DB2C3D4E5F6071,
       "4e544c4d53535000020000000000000000000000158288e20102030405060708000000000000000010001000380000"
       "000a004a290000000f0700080071605f4e3d2cdb0100000000"},
      {"no version, target asked but no names: 48 bytes", 0x00000207, challenge_a, no_names, 0x01DB2C3D4E5F6071,
       "4e544c4d53535000020000000000000000000000050280000102030405060708000000000000000010001000300000"
       "000700080071605f4e3d2cdb0100000000"},
      {"names offered, target asked", 0x02000005, challenge_b, names, 0x0102030405060708,
       "4e544c4d53535000020000000a000a003800000005008002a1a2a3a4a5a6a7a8000000000000000046004600420000"
       "000a004a290000000f560045004d005200410007000800080706050403020103001600760065006d00720061002e00"
       "6c006f00630061006c0004000a006c006f00630061006c0001000a00560045004d005200410000000000"},
      {"names offered, target not asked", 0x00000001, challenge_b, NtlmServerNames{str("VEMRA"), {}, {}, {}},
       0x0102030405060708,
       "4e544c4d5353500002000000000000000000000001008000a1a2a3a4a5a6a7a800000000000000001e001e00300000"
       "0007000800080706050403020101000a00560045004d005200410000000000"},
  };
  for (const Case& c : cases) {
    AllocatorFixed<512> allocator;
    ConstArray<uint8_t> message = ntlmssp_build_challenge(&allocator, c.client_flags, c.challenge, c.names, c.timestamp);
    EXPECT_EQ(ntlmssp_vec(message), ntlmssp_from_hex(c.hex)) << c.name;
  }
}

TEST(NtlmsspChallenge, FlagsAreMaskedAndTargetInfoAlwaysAdded) {
  const uint8_t challenge[8] = {};
  struct Case {
    uint32_t client_flags;
    uint32_t expected;
  };
  // With all bits offered, the answer shows which ones can be echoed. 0x00800000 is set even when
  // the client sends no flags, since target information is present in every challenge here.
  const Case cases[] = {
      {0xFFFFFFFF, 0xE2888215},
      {0x00000000, 0x00800000},
      {0x00000010, 0x00800010},  // only what the client asked for
      {0x01000000, 0x00800000},  // target-type and other flags never echoed
  };
  for (const Case& c : cases) {
    AllocatorFixed<256> allocator;
    std::vector<uint8_t> message = ntlmssp_vec(ntlmssp_build_challenge(&allocator, c.client_flags, challenge, {}, 0));
    // Guards the unchecked read at offset 20 and the field at offset 40 below.
    ASSERT_GE(message.size(), 48u);
    EXPECT_EQ(u32_at(message, 20), c.expected) << std::hex << c.client_flags;
    // Target information: 16 bytes right after the header.
    uint64_t header = (c.client_flags & NTLMSSP_NEGOTIATE_VERSION) ? 56 : 48;
    const uint8_t* info = nullptr;
    uint64_t info_length = 0;
    ASSERT_TRUE(resolve_field(message.data(), message.size(), 40, &info, &info_length));
    EXPECT_EQ(info, message.data() + header);
    // With no names there are 12 bytes of timestamp entry, present even for time 0, and a 4-byte
    // terminator.
    EXPECT_EQ(info_length, 16u);
    // Nothing may follow the target information, and no target name may sit before it.
    EXPECT_EQ(message.size(), header + 16);
  }
}

TEST(NtlmsspChallenge, ChallengesFromTheSystemRandomSourceDiffer) {
  AllocatorFixed<512> allocator;
  std::vector<uint8_t> messages[2];
  for (auto& message : messages) {
    uint8_t challenge[NTLMSSP_SERVER_CHALLENGE_SIZE];
    random_bytes(challenge, sizeof(challenge));
    message = ntlmssp_vec(ntlmssp_build_challenge(&allocator, 0xE2088297, challenge, {}, 0x01DB2C3D4E5F6071));
    // Bytes 24 to 31 hold the server challenge. It is checked against the source here, while the
    // local array still exists; the comparison after the loop uses the copied messages.
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + 24, message.begin() + 32),
              std::vector<uint8_t>(challenge, challenge + 8));
  }
  EXPECT_NE(std::vector<uint8_t>(messages[0].begin() + 24, messages[0].begin() + 32),
            std::vector<uint8_t>(messages[1].begin() + 24, messages[1].begin() + 32));
}

// An AUTHENTICATE message: a 64-byte header with the six security-buffer
// fields, then a payload. Fields default to empty at offset 64.
struct AuthenticateMessage {
  // Offsets count from the start of the message, so 64 is the first payload byte.
  struct Field {
    uint16_t length = 0;
    uint32_t offset = 64;
  };
  Field lm, nt, domain, user, workstation, session_key;
  uint32_t type = 3;
  std::vector<uint8_t> payload;

  // Writes 8 signature bytes, 4 of type, six fields of 8 bytes and 4 of flags, which makes the
  // 64-byte header. Lengths and offsets are written as given, without a check against the payload,
  // so that tests can describe broken messages.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = ntlmssp_from_hex("4e544c4d53535000");
    auto put16 = [&](uint16_t v) { out.push_back(v & 0xFF); out.push_back(v >> 8); };
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i))); };
    put32(type);
    // This list sets the order of the fields in the message. Each length is written twice, as the
    // used and the maximum length.
    for (const Field* f : {&lm, &nt, &domain, &user, &workstation, &session_key}) {
      put16(f->length);
      put16(f->length);
      put32(f->offset);
    }
    put32(0xE2088215);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

// Works on code units, so a character outside the basic plane comes out as two surrogates, 4
// bytes.
std::vector<uint8_t> utf16(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return out;
}

TEST(NtlmsspAuthenticate, AcceptsWellFormedMessagesAndTakesTheUserName) {
  const std::vector<uint8_t> guest = utf16(u"guest");
  const std::vector<uint8_t> unicode = utf16(u"G\u00E4st\U0001F600");
  struct Case {
    const char* name;
    AuthenticateMessage message;
    std::string user;
  };
  std::vector<Case> cases;
  {
    Case c{"user name", {}, "guest"};
    c.message.payload = guest;
    c.message.user = {static_cast<uint16_t>(guest.size()), 64};
    cases.push_back(c);
  }
  {
    // Six code units, 12 bytes, become 9 bytes of UTF-8: the surrogate pair must be joined into
    // one 4-byte character.
    Case c{"user name outside the basic plane", {}, "G\xC3\xA4st\xF0\x9F\x98\x80"};
    c.message.payload = unicode;
    c.message.user = {static_cast<uint16_t>(unicode.size()), 64};
    cases.push_back(c);
  }
  {
    Case c{"empty user name, offset ignored", {}, ""};
    c.message.user = {0, 0xFFFFFFFF};
    cases.push_back(c);
  }
  {
    // One byte is less than a UTF-16 unit, so the name comes out empty but the message is still
    // accepted.
    Case c{"one-byte user name", {}, ""};
    c.message.payload = {'x'};
    c.message.user = {1, 64};
    cases.push_back(c);
  }
  {
    Case c{"responses, domain, workstation and key inside", {}, "guest"};
    // The filler covers offsets 64 to 123: two responses of 24 bytes and three fields of 4. The
    // user name therefore starts at 124.
    c.message.payload = std::vector<uint8_t>(60, 0x11);
    c.message.payload.insert(c.message.payload.end(), guest.begin(), guest.end());
    c.message.lm = {24, 64};
    c.message.nt = {24, 88};
    c.message.domain = {4, 112};
    c.message.workstation = {4, 116};
    c.message.session_key = {4, 120};
    c.message.user = {static_cast<uint16_t>(guest.size()), 124};
    cases.push_back(c);
  }
  {
    Case c{"empty fields with offsets past the end", {}, ""};
    c.message.lm = {0, 0xFFFFFFFF};
    c.message.nt = {0, 1000};
    c.message.session_key = {0, 0xFFFFFFF0};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    AllocatorFixed<256> allocator;
    std::vector<uint8_t> bytes = c.message.bytes();
    ConstArray<char> user;
    ASSERT_TRUE(ntlmssp_parse_authenticate(&allocator, {bytes.size(), bytes.data()}, &user)) << c.name;
    EXPECT_EQ(std::string(user.data, user.size), c.user) << c.name;
    // Without an allocator and an output the call only validates, and must reach the same verdict.
    EXPECT_TRUE(ntlmssp_parse_authenticate(nullptr, {bytes.size(), bytes.data()}, nullptr)) << c.name;
  }
}

TEST(NtlmsspAuthenticate, RefusesFieldsOutsideTheMessage) {
  const std::vector<uint8_t> guest = utf16(u"guest");
  auto with_user = [&](uint16_t length, uint32_t offset) {
    AuthenticateMessage m;
    m.payload = guest;
    m.user = {length, offset};
    return m;
  };
  // Keeps the user name valid, so that the chosen field is the only reason for a refusal.
  auto with_field = [&](AuthenticateMessage::Field AuthenticateMessage::*field, uint16_t length, uint32_t offset) {
    AuthenticateMessage m = with_user(static_cast<uint16_t>(guest.size()), 64);
    m.*field = {length, offset};
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // With the 10-byte payload each message is 74 bytes long, so 64 + 11 is one too many. Offset
  // 0xFFFFFFFF with length 2 would add up to 1 in 32 bits and pass as inside.
  std::vector<Case> cases = {
      {"user name one byte past the end", with_user(11, 64).bytes()},
      {"user name starting at the end", with_user(2, 74).bytes()},
      {"user offset far past the end", with_user(2, 0xFFFFFFFF).bytes()},
      {"user offset + length wrapping 32 bits", with_user(0xFFFF, 0xFFFFFFF0).bytes()},
      {"LM response past the end", with_field(&AuthenticateMessage::lm, 24, 64).bytes()},
      {"NT response past the end", with_field(&AuthenticateMessage::nt, 11, 64).bytes()},
      {"domain past the end", with_field(&AuthenticateMessage::domain, 2, 0xFFFFFFFF).bytes()},
      {"workstation past the end", with_field(&AuthenticateMessage::workstation, 4, 72).bytes()},
      {"session key past the end", with_field(&AuthenticateMessage::session_key, 16, 64).bytes()},
  };
  AuthenticateMessage wrong_type = with_user(10, 64);
  wrong_type.type = 1;
  cases.push_back({"type 1", wrong_type.bytes()});
  // An empty message is exactly the 64-byte header, so dropping one byte leaves it too short.
  std::vector<uint8_t> short_message = AuthenticateMessage{}.bytes();
  short_message.pop_back();
  cases.push_back({"63 bytes", short_message});
  std::vector<uint8_t> bad_signature = with_user(10, 64).bytes();
  bad_signature[7] = ' ';
  cases.push_back({"signature without its zero byte", bad_signature});

  for (const Case& c : cases) {
    AllocatorFixed<256> allocator;
    ConstArray<char> user = str("untouched");
    EXPECT_FALSE(ntlmssp_parse_authenticate(&allocator, {c.bytes.size(), c.bytes.data()}, &user)) << c.name;
    EXPECT_EQ(std::string(user.data, user.size), "untouched") << c.name;
  }
}

TEST(NtlmsspResolveField, BoundsAreCheckedBeforeUse) {
  // The field occupies bytes 8 to 15: length, maximum length, then a 4-byte offset. Data at 12
  // with length 4 ends exactly at 16, which is still inside.
  std::vector<uint8_t> message(16, 0);
  message[8] = 4;   // Len 4
  message[12] = 12; // BufferOffset 12: the last four bytes
  const uint8_t* out = nullptr;
  uint64_t length = 0;
  ASSERT_TRUE(resolve_field(message.data(), message.size(), 8, &out, &length));
  EXPECT_EQ(out, message.data() + 12);
  EXPECT_EQ(length, 4u);
  // The field bytes themselves must lie inside the message.
  EXPECT_FALSE(resolve_field(message.data(), message.size(), 9, &out, &length));
  // Adding the 8 field bytes to this offset would wrap to 7, so a plain sum compared with the size
  // would accept it.
  EXPECT_FALSE(resolve_field(message.data(), message.size(), ~uint64_t{0}, &out, &length));
  // Now 13 + 4 is 17, one byte past the end.
  message[12] = 13;
  EXPECT_FALSE(resolve_field(message.data(), message.size(), 8, &out, &length));
  EXPECT_EQ(out, message.data() + 12);  // untouched
}

TEST(NtlmsspLogin, BothLegsThroughSpnego) {
  // The client's legs as encoded by `openssl asn1parse -genconf`.
  std::vector<uint8_t> first = ntlmssp_from_hex(
      "605106062b0601050502a0473045a019301706092a864886f712010202060a2b06010401823702020aa10403020640"
      "a22204204e544c4d5353500001000000978208e200000000000000000000000000000000");
  // The inner message is 74 bytes: the header and the user name, 10 bytes at offset 64.
  std::vector<uint8_t> second = ntlmssp_from_hex(
      "a150304ea24c044a4e544c4d53535000030000000000000040000000000000004000000000000000400000000a000a"
      "004000000000000000400000000000000040000000158208e267007500650073007400");
  AllocatorFixed<1024> allocator;
  const uint8_t* token = nullptr;
  uint64_t token_length = 0;
  ASSERT_TRUE(spnego_extract_mech_token(first.data(), first.size(), &token, &token_length));
  uint32_t flags = 0;
  ASSERT_TRUE(ntlmssp_parse_negotiate(token, token_length, &flags));
  EXPECT_EQ(flags, 0xE2088297u);
  ASSERT_TRUE(spnego_extract_mech_token(second.data(), second.size(), &token, &token_length));
  ConstArray<char> user;
  // The offsets inside the message count from the token's first byte, so the parser gets the
  // unwrapped token and not the whole SPNEGO blob.
  ASSERT_TRUE(ntlmssp_parse_authenticate(&allocator, {token_length, token}, &user));
  EXPECT_EQ(std::string(user.data, user.size), "guest");
}

}  // namespace

/*
 * Checks the SPNEGO tokens that carry NTLMSSP messages, both building the server's side and
 * finding the message inside a client's token. Built tokens are compared byte for byte with hex
 * constants. Extraction must return a pointer and length inside the blob it was given, and on
 * refusal must leave both outputs alone. The client constants serve twice: whole as accepted
 * input, and with a few digits changed as input to refuse.
 */
#include "vemrafs/mount/smb/proto/spnego.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The expected tokens were encoded by `openssl asn1parse -genconf` from
// ASN.1 descriptions of the same structures.

std::vector<uint8_t> spnego_from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Two digits make a byte; the i + 1 bound drops an unpaired last digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> spnego_vec(ConstArray<uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

const std::string NEG_TOKEN_INIT2 =
    "604806062b0601050502a03e303ca00e300c060a2b06010401823702020aa32a3028a0261b246e6f745f646566696e"
    "65645f696e5f5246433431373840706c656173655f69676e6f7265";

// A CHALLENGE message of 72 bytes (56-byte header with the version, 16
// bytes of target information).
const std::string CHALLENGE_72 =
    "4e544c4d53535000020000000000000000000000158288e20102030405060708000000000000000010001000380000"
    "000a004a290000000f0700080071605f4e3d2cdb0100000000";

// These are 32 bytes, the 20 that CLIENT_INIT writes as the length just before them. The lengths
// around it count inward content too (22, 45, 47 and 51 in hex), so a change in size here means
// changing all of them.
const std::string CLIENT_NEGOTIATE = "4e544c4d5353500001000000978208e200000000000000000000000000000000";

// A client's first leg: mechTypes (Kerberos, NTLMSSP), reqFlags and the
// NEGOTIATE above as mechToken.
const std::string CLIENT_INIT =
    "605106062b0601050502a0473045a019301706092a864886f712010202060a2b06010401823702020aa10403020640"
    "a2220420" + CLIENT_NEGOTIATE;

// This message has 74 bytes, 4a in hex. Each of the three wrappers in CLIENT_RESP adds a tag and a
// length byte, giving 4c, 4e and 50.
const std::string CLIENT_AUTHENTICATE =
    "4e544c4d53535000030000000000000040000000000000004000000000000000400000000a000a0040000000000000"
    "00400000000000000040000000158208e267007500650073007400";

// A client's second leg: a NegTokenResp carrying only its responseToken.
const std::string CLIENT_RESP = "a150304ea24c044a" + CLIENT_AUTHENTICATE;

TEST(SpnegoBuild, TokensMatchTheirEncodings) {
  AllocatorFixed<1024> allocator;
  std::vector<uint8_t> init2 = spnego_vec(spnego_build_neg_token_init2(&allocator));
  EXPECT_EQ(init2.size(), 74u);
  EXPECT_EQ(init2, spnego_from_hex(NEG_TOKEN_INIT2));

  EXPECT_EQ(spnego_vec(spnego_build_accept_completed(&allocator)), spnego_from_hex("a1073005a0030a0100"));
  // Without a token or the mechanism only the state is written, so the result differs from the
  // accept-completed token in its last byte alone.
  EXPECT_EQ(spnego_vec(spnego_build_neg_token_resp(&allocator, SPNEGO_ACCEPT_INCOMPLETE, nullptr, 0, false)),
            spnego_from_hex("a1073005a0030a0101"));

  std::vector<uint8_t> challenge = spnego_from_hex(CHALLENGE_72);
  // The last argument adds the mechanism OID. The state takes 5 bytes, the OID element 14 and the
  // token 4 + 72 = 76, together 95 = 0x5f; two more headers of two bytes each bring the total to
  // 99.
  std::vector<uint8_t> resp = spnego_vec(spnego_build_neg_token_resp(&allocator, SPNEGO_ACCEPT_INCOMPLETE, challenge.data(),
                                                              challenge.size(), true));
  EXPECT_EQ(resp.size(), 99u);
  EXPECT_EQ(resp, spnego_from_hex("a161305fa0030a0101a10c060a2b06010401823702020aa24a0448" + CHALLENGE_72));
}

TEST(SpnegoExtract, FindsTheTokenOfEitherLeg) {
  // 12 + 288 = 300 bytes, 012c in hex, which is too long for a one-byte length and forces the form
  // with 82 and two length bytes.
  std::string big_token = "4e544c4d5353500001000000" + std::string(288 * 2, '0');
  struct Case {
    const char* name;
    std::string blob;
    std::string token;
  };
  const Case cases[] = {
      {"first leg", CLIENT_INIT, CLIENT_NEGOTIATE},
      {"first leg with two-byte lengths",
       "6082016506062b0601050502a082015930820155a019301706092a864886f712010202060a2b06010401823702020aa1"
       "0403020640a28201300482012c" + big_token,
       big_token},
      {"later leg", CLIENT_RESP, CLIENT_AUTHENTICATE},
      {"server's own answer", "a161305fa0030a0101a10c060a2b06010401823702020aa24a0448" + CHALLENGE_72, CHALLENGE_72},
      // The mechanism OID is not checked and elements other than [0] are
      // skipped.
      {"first leg, other elements first", "6016" "0500" "0500" "0500" "a0" "0e" "300c" "a103020100" "a2050403616263",
       "616263"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob = spnego_from_hex(c.blob);
    const uint8_t* token = nullptr;
    uint64_t token_length = 0;
    ASSERT_TRUE(spnego_extract_mech_token(blob.data(), blob.size(), &token, &token_length)) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(token, token + token_length), spnego_from_hex(c.token)) << c.name;
    // The token must lie within the blob: it is a view, not a copy, and lives only as long as the
    // blob.
    EXPECT_GE(token, blob.data()) << c.name;
    EXPECT_LE(token + token_length, blob.data() + blob.size()) << c.name;
  }
}

TEST(SpnegoExtract, RefusesOtherFormsAndElementsThatDoNotFit) {
  std::string bad_inner_length = CLIENT_INIT;
  // Each edit swaps digits for the same number of digits, so everything else keeps its place. If a
  // pattern is no longer found, replace throws on npos, so a changed CLIENT_INIT cannot silently
  // turn these cases into copies of the valid token.
  bad_inner_length.replace(bad_inner_length.find("a047"), 4, "a048");  // [0] one byte longer than its parent
  std::string not_octet_string = CLIENT_INIT;
  not_octet_string.replace(not_octet_string.find("a2220420"), 8, "a2220c20");  // UTF8String instead
  std::string not_sequence = CLIENT_INIT;
  not_sequence.replace(not_sequence.find("a0473045"), 8, "a0473145");  // SET instead
  // The three-byte length case spells the correct length, 000051, so it is refused for its form
  // and not its value. The case past the end drops one byte, leaving 80 where the outer length
  // promises 81.
  const struct {
    const char* name;
    std::string blob;
  } cases[] = {
      {"raw NTLMSSP NEGOTIATE", CLIENT_NEGOTIATE},
      {"empty", ""},
      {"one byte", "60"},
      {"indefinite outer length", "6080" + CLIENT_INIT.substr(4) + "0000"},
      {"three length bytes", "60830000" + CLIENT_INIT.substr(2)},
      {"outer element past the end", CLIENT_INIT.substr(0, CLIENT_INIT.size() - 2)},
      {"inner element past its parent", bad_inner_length},
      {"mechToken not an OCTET STRING", not_octet_string},
      {"first [0] not a SEQUENCE", not_sequence},
      // The first [0] decides even when a later one would have matched.
      {"first [0] not a SEQUENCE, later one would fit", "6017" "06062b0601050502" "a0020400" "a0093007a2050403616263"},
      {"first leg without mechToken", "6016" "06062b0601050502" "a00c300aa0083006060400000000"},
      {"later leg without responseToken", "a1073005a0030a0100"},
      {"later leg not a SEQUENCE", "a1073105a0030a0100"},
      {"later leg token not an OCTET STRING", "a1093007a2050c03616263"},
      {"other outer tag", "3007a2050403616263"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> blob = spnego_from_hex(c.blob);
    // Values that no extraction would produce show whether a refused call wrote to its outputs.
    const uint8_t sentinel = 0;
    const uint8_t* token = &sentinel;
    uint64_t token_length = 77;
    EXPECT_FALSE(spnego_extract_mech_token(blob.data(), blob.size(), &token, &token_length)) << c.name;
    EXPECT_EQ(token, &sentinel) << c.name;
    EXPECT_EQ(token_length, 77u) << c.name;
  }
  // The control: the same shape as the "later one would fit" case without
  // the stray first [0] is accepted.
  std::vector<uint8_t> control = spnego_from_hex("6013" "06062b0601050502" "a0093007a2050403616263");
  // The outer length is 13 in hex here against 17 in the refused case, as the four bytes a0 02 04
  // 00 are gone.
  const uint8_t* token = nullptr;
  uint64_t token_length = 0;
  ASSERT_TRUE(spnego_extract_mech_token(control.data(), control.size(), &token, &token_length));
  EXPECT_EQ(std::vector<uint8_t>(token, token + token_length), spnego_from_hex("616263"));
}

}  // namespace

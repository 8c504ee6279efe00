/*
 * Checks HMAC-SHA256 against the RFC 4231 cases and against keys on both sides of the block size.
 * Small helpers build repeated or counting byte strings and pass them on as views, and the
 * resulting hash is compared as hex text.
 */
#include "abstract/crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace {

// The view borrows the vector's memory. A temporary such as bytes(counting(0, 63)) works as an
// argument because it lives until the whole call expression ends, but a view stored in a variable
// would be left dangling.
ConstArray<unsigned char> bytes(const std::vector<uint8_t>& v) { return {v.size(), v.data()}; }
ConstArray<unsigned char> bytes(const std::string& s) {
  return {s.size(), reinterpret_cast<const unsigned char*>(s.data())};
}

struct Case {
  std::vector<uint8_t> key;
  std::string data;
  const char* mac;  // case 5 is truncated to 128 bits
};

std::vector<uint8_t> repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }
std::vector<uint8_t> counting(uint8_t from, uint8_t to) {
  std::vector<uint8_t> v;
  // Both ends are included, so counting(0, 63) gives 64 bytes, exactly one SHA-256 block. The
  // counter is an int because a uint8_t could never exceed a limit of 255 and the loop would not
  // end.
  for (int b = from; b <= to; ++b) v.push_back(uint8_t(b));
  return v;
}

TEST(HmacSha256, Rfc4231Cases1To7) {
  const Case cases[] = {
      {repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(1, 25), std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(number++);
    Hash mac = hmac_sha256(bytes(c.data), bytes(c.key));
    std::string expected = c.mac;
    // Compares only as many digits as the expected text has. Case 5 lists 32 digits, so just the
    // first 16 of the 32 bytes are checked there.
    EXPECT_EQ(test_hex::encode(mac).substr(0, expected.size()), expected);
  }
}

// Keys of exactly one block are used as they are, one byte more is hashed
// first (values from python3's hmac module); message and key are not
// interchangeable.
TEST(HmacSha256, BlockSizedKeysAndArgumentOrder) {
  std::string message = "message";
  EXPECT_EQ(test_hex::encode(hmac_sha256(bytes(message), bytes(counting(0, 63)))),
            "eb97f15211c02e38e3213edb045e8301601867c1cd49df01c687eb04f8909e98");
  EXPECT_EQ(test_hex::encode(hmac_sha256(bytes(message), bytes(counting(0, 64)))),
            "2d55f05a56fff8d5ba47a50eb1c006240377002f70e09d8862f8a5cb1c880e4a");
  std::vector<uint8_t> key = repeat(0x0b, 20);
  std::string hi = "Hi There";
  EXPECT_FALSE(Hash::equal(hmac_sha256(bytes(hi), bytes(key)), hmac_sha256(bytes(key), bytes(hi))));
}

}  // namespace

#include "abstract/crypto/murmurhash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MurmurhashCase {
  std::string key;
  uint32_t seed;
  uint32_t expected;
};

// Published reference values of MurmurHash3 x86_32; they cover every tail
// length (0 to 3 bytes after the blocks) and the seed.
TEST(Murmurhash, ReferenceValues) {
  const MurmurhashCase cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string(4, '\0'), 0, 0x2362F9DE},
      {"a", 0x9747b28c, 0x7FA09EA6},
      {"aa", 0x9747b28c, 0x5D211726},
      {"aaa", 0x9747b28c, 0x283E0130},
      {"aaaa", 0x9747b28c, 0x5A97808A},
      {"abc", 0x9747b28c, 0xC84A62DD},
      {"abcd", 0x9747b28c, 0xF0478627},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
  };
  for (const MurmurhashCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(murmurhash(c.key.data(), uint32_t(c.key.size()), c.seed), c.expected);
  }
}

// The key need not be aligned.
TEST(Murmurhash, UnalignedKey) {
  char buffer[32] = "xHello, world!";
  EXPECT_EQ(murmurhash(buffer + 1, 13, 0x9747b28c), 0x24884CBAu);
}

}  // namespace

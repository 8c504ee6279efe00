#include "abstract/crypto/machine_key.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string hex(const Hash& hash) {
  AllocatorFixed<128> allocator;
  return std::string(to_string_view(Hash::to_string(&allocator, hash)));
}

Hash from_hex(const char* text) {
  Hash hash{};
  EXPECT_TRUE(Hash::from_string(&hash, str(text)));
  return hash;
}

const unsigned char kSeed[] = "machine seed";

Hash fingerprint() {
  Hash value;
  for (uint8_t i = 0; i < 32; ++i) value.bytes[i] = i;
  return value;
}

TEST(MachineKey, HashesTheFingerprintBeforeTheSeed) {
  ConstArray<unsigned char> seed{sizeof kSeed - 1, kSeed};
  // python3: sha256(bytes(range(32)) + b"machine seed")
  EXPECT_EQ(hex(compute_machine_key(seed, fingerprint())),
            "6fa704b69654fa0157d3f751dff82e8a5d0e866e4930d12826fc2dc8f2e2d0b3");
  // The other order, sha256(b"machine seed" + bytes(range(32))), is not the key.
  EXPECT_NE(hex(compute_machine_key(seed, fingerprint())),
            "f844b84e932a26b833a1f7b65b253e139619f3e542e05131c2cd8789da1939ed");
  // A seed of any length, also none.
  EXPECT_EQ(hex(compute_machine_key({}, fingerprint())),
            "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
}

TEST(MachineId, IsTheBip340PublicKeyOfTheMachineKey) {
  // BIP-340 test vector 0: secret key 3.
  Hash key = from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  EXPECT_EQ(hex(compute_machine_id(key)), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
  // BIP-340 test vector 1.
  key = from_hex("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef");
  EXPECT_EQ(hex(compute_machine_id(key)), "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659");

  ConstArray<unsigned char> seed{sizeof kSeed - 1, kSeed};
  EXPECT_TRUE(Hash::equal(compute_machine_id(seed, fingerprint()),
                          compute_machine_id(compute_machine_key(seed, fingerprint()))));
}

TEST(MachineIdDeathTest, ZeroIsNoSecretKey) {
  EXPECT_DEATH(compute_machine_id(HASH_NONE), "Assertion failed: \\(0\\)");
}

}  // namespace

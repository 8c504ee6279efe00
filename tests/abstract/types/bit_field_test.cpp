/*
 * Checks the layout of a bit field, a 4-byte count followed by bits packed eight to a byte, on raw
 * aligned buffers cast to the type. clear has to run first, since it sets the count that indexing
 * and equality depend on.
 */
#include "abstract/types/bit_field.h"

#include <gtest/gtest.h>

namespace {

TEST(BitField, SizeFor) {
  // The size is 4 plus the bits rounded up to whole bytes: 9 bits need 2 bytes, giving 6.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 4}, {1, 5}, {8, 5}, {9, 6}, {16, 6}, {17, 7}};
  for (auto [bits, size] : cases) EXPECT_EQ(BitField::size_for(bits), size) << bits;
}

TEST(BitField, BitsAreLeastSignificantFirst) {
  alignas(4) uint8_t storage[16];
  memset(storage, 0xEE, sizeof(storage));
  auto* field = reinterpret_cast<BitField*>(storage);
  field->clear(10);
  EXPECT_EQ(field->count, 10u);
  EXPECT_EQ(storage[4], 0);
  EXPECT_EQ(storage[5], 0);
  EXPECT_EQ(storage[6], 0xEE);  // clear touches size_for(10) bytes only

  (*field)[0] = true;
  (*field)[9] = true;
  (*field)[3] = true;
  (*field)[3] = false;
  EXPECT_EQ(storage[4], 0x01);
  // Bit 9 lands in byte 4 + 9 / 8 = 5 under the mask 1 << 1.
  EXPECT_EQ(storage[5], 0x02);
  EXPECT_TRUE(static_cast<const BitField*>(field)->operator[](9));
  EXPECT_FALSE((*field)[3]);

  alignas(4) uint8_t other_storage[16] = {};
  auto* other = reinterpret_cast<BitField*>(other_storage);
  other->clear(10);
  EXPECT_FALSE(BitField::equal(field, other));
  (*other)[0] = true;
  (*other)[9] = true;
  EXPECT_TRUE(BitField::equal(field, other));
  // Eleven bits still take two bytes, so only the count differs.
  other->clear(11);
  (*other)[0] = true;
  (*other)[9] = true;
  EXPECT_FALSE(BitField::equal(field, other));

  struct Holder {
    RelBitField bits;
    uint8_t field[8];
  } holder{};
  reinterpret_cast<BitField*>(holder.field)->clear(3);
  holder.bits.pointer.set(reinterpret_cast<BitField*>(holder.field));
  holder.bits[2] = true;
  EXPECT_EQ(holder.field[4], 0x04);
}

TEST(BitFieldDeathTest, IndexAtCountAsserts) {
  alignas(4) uint8_t storage[8] = {};
  auto* field = reinterpret_cast<BitField*>(storage);
  field->clear(8);
  // Bit 8 would fall in storage[5], inside the buffer, so only the count check can stop it.
  EXPECT_DEATH((*field)[8] = true, "int\\(index\\) < this->count");
}

}  // namespace

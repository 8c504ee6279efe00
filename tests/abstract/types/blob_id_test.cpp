/*
 * Checks how BlobId packs a storage class and a 56-bit number into one word beside a hash, and how
 * such ids order, print and parse. The class sits in the low byte. The number above it is a file
 * size, or a draft number when the class says draft, and the accessor for the other meaning
 * answers 0. The parser cases then show which printed forms can be read back.
 */
#include "abstract/types/blob_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Hash machine_hash() {
  Hash h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = uint8_t(0x10 + i);
  return h;
}
const std::string MACHINE_HEX = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";

std::string text_of(const BlobId& id, bool local = false, bool short_form = false) {
  AllocatorFixed<256> a;
  ConstArray<char> text = short_form ? BlobId::to_string_short(&a, id, local) : BlobId::to_string(&a, id, local);
  EXPECT_EQ(text.data[text.size], '\0');
  // The text lives in the local allocator, so it has to be copied out before the return.
  return std::string(text.data, text.size);
}

TEST(BlobId, BlobNoneIsTheEmptyMainBlob) {
  EXPECT_EQ(text_of(BLOB_NONE), "main-0-" + EMPTY_SHA256);
  EXPECT_EQ(text_of(BLOB_NONE, false, true), "main-0-e3b0c44298fc1c14");
  BlobId parsed;
  ASSERT_TRUE(BlobId::from_string(&parsed, str("main-0-" + EMPTY_SHA256)));
  EXPECT_TRUE(BlobId::equal(parsed, BLOB_NONE));
  EXPECT_TRUE(BlobId::is_committed(BLOB_NONE));
  EXPECT_EQ(BlobId::get_file_size(BLOB_NONE), 0u);
}

// Order is memcmp of the stored bytes: class, then the size bytes from the
// least significant up, then the hash.
TEST(BlobId, OrderIsByStoredBytes) {
  // After the class byte, size 256 is stored as 00 01 and size 1 as 01 00, so 256 sorts before 1:
  // the order is stable but not numeric.
  BlobId size_256 = BlobId::create(0, 256, HASH_NONE);
  BlobId size_1 = BlobId::create(0, 1, HASH_NONE);
  BlobId unhashed = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, 0, HASH_NONE);
  BlobId draft = BlobId::create(HASH_NONE, 0);
  std::vector<BlobId> ids = {draft, size_1, unhashed, size_256};
  std::sort(ids.begin(), ids.end(), BlobId::Compare{});
  EXPECT_TRUE(BlobId::equal(ids[0], size_256));
  EXPECT_TRUE(BlobId::equal(ids[1], size_1));
  EXPECT_TRUE(BlobId::equal(ids[2], unhashed));
  EXPECT_TRUE(BlobId::equal(ids[3], draft));
}

TEST(BlobId, WordAccessors) {
  Hash machine = machine_hash();
  BlobId draft = BlobId::create(machine, 0x2A);
  EXPECT_TRUE(BlobId::is_draft(draft));
  EXPECT_EQ(BlobId::get_draft_blob_id(draft), 0x2Au);
  EXPECT_EQ(BlobId::get_file_size(draft), 0u);
  // The number is shifted up by 8 to make room for the class, so its own top byte falls off: 0xAB
  // is lost and 12345 stays.
  BlobId big = BlobId::create(7, (uint64_t{0xAB} << 56) | 12345, HASH_NONE);
  EXPECT_EQ(BlobId::get_storage_class(big), 7);
  EXPECT_EQ(BlobId::get_file_size(big), 12345u);  // the top 8 bits are dropped
  EXPECT_EQ(BlobId::get_draft_blob_id(big), 0u);

  BlobId random = BlobId::create_random(machine);
  EXPECT_TRUE(BlobId::is_draft(random));
  EXPECT_TRUE(Hash::equal(random.hash, machine));
}

TEST(BlobId, DraftTextForms) {
  Hash machine = machine_hash();
  BlobId draft = BlobId::create(machine, 0x2A);
  // The draft number is printed as 14 hex digits, the full width of 56 bits.
  const std::string long_form = "draft-" + MACHINE_HEX + "-0000000000002a";
  EXPECT_EQ(text_of(draft), long_form);
  EXPECT_EQ(text_of(draft, true), "draft-local-0000000000002a");
  EXPECT_EQ(text_of(draft, false, true), "draft-1011121314151617-0000000000002a");

  BlobId parsed;
  ASSERT_TRUE(BlobId::from_string(&parsed, str(long_form)));
  EXPECT_TRUE(BlobId::equal(parsed, draft));
  ASSERT_TRUE(BlobId::from_string(&parsed, str(long_form), machine_hash()));
  EXPECT_TRUE(BlobId::equal(parsed, draft));

  // The local form stands for the given machine, and only a real one.
  EXPECT_FALSE(BlobId::from_string(&parsed, str("draft-local-0000000000002a")));
  Hash other{};
  // Just the last byte is set, so a check for a real machine hash that looked at the leading bytes
  // alone would refuse this one.
  other.bytes[31] = 1;
  ASSERT_TRUE(BlobId::from_string(&parsed, str("draft-local-0000000000002a"), other));
  EXPECT_TRUE(BlobId::equal(parsed, BlobId::create(other, 0x2A)));
}

TEST(BlobId, OtherStorageClassesPrint) {
  EXPECT_EQ(text_of(BlobId::create(10, 5, machine_hash())), "0a-5-" + MACHINE_HEX);
  EXPECT_EQ(text_of(BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, 77, machine_hash())), "unhashed-77-" + MACHINE_HEX);
}

TEST(BlobId, FromStringCases) {
  struct Case {
    std::string text;
    bool ok;
    uint8_t storage_class;
    uint64_t value;
  };
  const std::string h = MACHINE_HEX;
  // The text is split at each '-' and three parts are expected, which is why "main--5-" fails with
  // four while "main- +7-" passes. Sizes are read as decimal and draft numbers as hex, with or
  // without 0x: ff gives 255 and 0x1F gives 31.
  const Case cases[] = {
      {"main-12-" + h, true, 0, 12},
      {"main-12x-" + h, true, 0, 12},   // the number ends at the first non-digit
      {"main- +7-" + h, true, 0, 7},    // leading space and sign, as formatted input reads them
      {"unhashed-99-" + h, true, 254, 99},
      {"main-x-" + h, false, 0, 0},
      {"main--" + h, false, 0, 0},
      {"main-5-" + h.substr(1), false, 0, 0},
      {"main-5-" + h + "0", false, 0, 0},
      {"main--5-" + h, false, 0, 0},    // a negative number adds a part
      {"0a-5-" + h, false, 0, 0},       // other classes are never parsed
      {"main-5", false, 0, 0},
      {"main-5-" + h + "-", false, 0, 0},
      {"", false, 0, 0},
      {"draft-" + h + "-", false, 0, 0},
      {"draft-" + h + "-ff", true, 255, 0xff},
      {"draft-" + h + "-0x1F", true, 255, 0x1f},
      {"draft-" + h + "-zz", false, 0, 0},
      {"draft-" + h.substr(2) + "-1", false, 0, 0},
      {"Main-0-" + h, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BlobId id;
    ASSERT_EQ(BlobId::from_string(&id, str(c.text)), c.ok);
    // Nothing is expected of id after a failed parse, so the comparisons below are skipped.
    if (!c.ok) continue;
    EXPECT_EQ(BlobId::get_storage_class(id), c.storage_class);
    // Shifting out the class byte reads the number the same way for a size and for a draft, so one
    // column serves both.
    EXPECT_EQ(id.word >> 8, c.value);
    EXPECT_TRUE(Hash::equal(id.hash, machine_hash()));
  }
}

}  // namespace

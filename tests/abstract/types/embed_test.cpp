/*
 * Checks a registry that leads from a name to a BlobId and from a BlobId to bytes. One call to
 * define fills both, and the lookups answer false when nothing matches. Definitions stay in place
 * after the call, so the tests use different names and hash seeds to keep out of each other's way.
 */
#include "abstract/types/embed.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const unsigned char kIcon[] = {'i', 'c', 'n', 's', 0, 0, 0, 8};
const unsigned char kOther[] = {'x', 'y'};

BlobId id_of_size(uint8_t storage_class, uint64_t size, uint8_t seed) {
  Hash hash{};
  hash.bytes[0] = seed;
  return BlobId::create(storage_class, size, hash);
}

TEST(Embed, LooksUpByExactIdAndName) {
  BlobId icon = id_of_size(BlobId::STORAGE_CLASS_MAIN, sizeof(kIcon), 1);
  Embed::define("TEST_ICON", icon, {sizeof(kIcon), kIcon});

  ConstArray<unsigned char> bytes;
  ASSERT_TRUE(Embed::lookup_embed(icon, &bytes));
  // The lookup returns the very pointer that was defined, not a copy, so the bytes must outlive
  // their use through the registry; here they are static constants.
  EXPECT_EQ(bytes.data, kIcon);
  EXPECT_EQ(bytes.size, sizeof(kIcon));
  BlobId found{};
  ASSERT_TRUE(Embed::lookup_embed("TEST_ICON", &found));
  EXPECT_TRUE(BlobId::equal(found, icon));

  // Another storage class is another id; names are exact and case-sensitive.
  EXPECT_FALSE(Embed::lookup_embed(id_of_size(BlobId::STORAGE_CLASS_UNHASHED, sizeof(kIcon), 1), &bytes));
  EXPECT_FALSE(Embed::lookup_embed("test_icon", &found));
  EXPECT_FALSE(Embed::lookup_embed("TEST_ICO", &found));
}

TEST(Embed, ASecondDefinitionKeepsTheFirst) {
  // The two ids differ in their seed alone although the data is the same: define holds the size
  // against the data, not the hash.
  BlobId first = id_of_size(BlobId::STORAGE_CLASS_MAIN, sizeof(kOther), 2);
  BlobId second = id_of_size(BlobId::STORAGE_CLASS_MAIN, sizeof(kOther), 3);
  Embed::define("TEST_TWICE", first, {sizeof(kOther), kOther});
  Embed::define("TEST_TWICE", second, {sizeof(kOther), kOther});

  BlobId found{};
  ASSERT_TRUE(Embed::lookup_embed("TEST_TWICE", &found));
  EXPECT_TRUE(BlobId::equal(found, first));
  // The second id still got its bytes: only the name was taken.
  ConstArray<unsigned char> bytes;
  EXPECT_TRUE(Embed::lookup_embed(second, &bytes));
}

TEST(EmbedDeathTest, SizeMustMatchTheData) {
  BlobId wrong = id_of_size(BlobId::STORAGE_CLASS_MAIN, sizeof(kIcon) + 1, 4);
  EXPECT_DEATH(Embed::define("TEST_WRONG", wrong, {sizeof(kIcon), kIcon}), "get_file_size");
}

}  // namespace

// The built-in volume icon: an Apple icon file whose header states its own
// length, holding one PNG element, registered under its committed blob id.
#include "vemrafs/mount/volume_icon.h"

#include <gtest/gtest.h>

#include <cstring>

#include "abstract/model/local_head.h"
#include "abstract/types/embed.h"

namespace {

// The caller guarantees four readable bytes at offset. The bytes are widened before shifting,
// since a promoted int shifted left by 24 could reach the sign bit.
uint32_t big_endian_at(ConstArray<unsigned char> bytes, uint64_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
         bytes[offset + 3];
}

TEST(VolumeIconTest, IsAnIconFileWithOnePngElement) {
  ConstArray<unsigned char> icon = volume_icon_bytes();
  // 24 is the 8-byte file header, the 8-byte element header and the PNG signature, so the reads
  // below stay in bounds.
  ASSERT_GT(icon.size, 24u);
  EXPECT_EQ(std::memcmp(icon.data, "icns", 4), 0);
  EXPECT_EQ(big_endian_at(icon, 4), icon.size);
  EXPECT_EQ(std::memcmp(icon.data + 8, "ic08", 4), 0);
  // The element's length counts its own header, and ending exactly at the file's end leaves no
  // room for a second element.
  EXPECT_EQ(big_endian_at(icon, 12), icon.size - 8);
  EXPECT_EQ(std::memcmp(icon.data + 16, "\x89PNG\r\n\x1a\n", 8), 0);
}

TEST(VolumeIconTest, RegistersItsOwnBytesUnderItsBlobId) {
  BlobId id = volume_icon_blob_id();
  EXPECT_TRUE(BlobId::is_committed(id));
  EXPECT_EQ(BlobId::get_storage_class(id), BlobId::STORAGE_CLASS_MAIN);
  EXPECT_EQ(BlobId::get_file_size(id), volume_icon_bytes().size);

  volume_icon_register();
  // A repeated registration must be harmless.
  volume_icon_register();
  BlobId registered;
  ASSERT_TRUE(Embed::lookup_embed(VOLUME_ICON_EMBED_NAME, &registered));
  EXPECT_TRUE(BlobId::equal(registered, id));
  ConstArray<unsigned char> data;
  ASSERT_TRUE(Embed::lookup_embed(id, &data));
  // Comparing pointers shows that the lookup hands out the same memory, not a copy.
  EXPECT_EQ(data.data, volume_icon_bytes().data);
  EXPECT_EQ(data.size, volume_icon_bytes().size);
}

}  // namespace

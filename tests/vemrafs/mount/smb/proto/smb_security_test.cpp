// The wide-open security descriptor for each set of requested parts, the SID
// writer, and the checks on a descriptor a client sends.

#include "vemrafs/mount/smb/proto/smb_security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "support/hex.h"
#include "vemrafs/mount/smb/proto/le_read.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

namespace {

using le_read::u16;
using le_read::u32;

std::vector<uint8_t> smb_security_bytes_of(ConstArray<uint8_t> view) { return {view.data, view.data + view.size}; }

// S-1-1-0 and the one-ACE ACL allowing it everything, written out by hand.
const std::string EVERYONE = "010100000000000100000000";
// An 8-byte ACL header, an 8-byte ACE header with its access mask and the 12-byte SID make 28
// bytes, the 1c in the AclSize field; the ACE's own size is 20, or 14 in hex.
const std::string WIDE_OPEN_DACL = "02001c000100000000001400ff011f00" + EVERYONE;

// Parts follow the 20-byte header in the order owner, group, DACL, and a part that was not
// requested leaves no gap. For 0x7 the offsets are 20, 20 + 12 = 32 and 32 + 12 = 44, and the size
// is 44 + 28 = 72. The control word always has 0x8000, the self-relative form, and gains 0x0004
// when a DACL is present.
TEST(SmbSecurityTest, DescriptorHoldsOnlyTheRequestedParts) {
  struct Case {
    uint32_t requested;
    size_t size;
    uint16_t control;
    uint32_t owner, group, dacl;
  } cases[] = {
      {0x0, 20, 0x8000, 0, 0, 0},   {0x8, 20, 0x8000, 0, 0, 0},   // a SACL is never written
      {0x4, 48, 0x8004, 0, 0, 20},  {0x1, 32, 0x8000, 20, 0, 0},  {0x2, 32, 0x8000, 0, 20, 0},
      {0x6, 60, 0x8004, 0, 20, 32}, {0x7, 72, 0x8004, 20, 32, 44}, {0xF, 72, 0x8004, 20, 32, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Allocator arena;
    std::vector<uint8_t> d = smb_security_bytes_of(secdesc_build_wide_open(&arena, c.requested, {}));
    ASSERT_EQ(d.size(), c.size);
    EXPECT_EQ(d[0], 1) << "Revision";
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(u16(d, 2), c.control);
    EXPECT_EQ(u32(d, 4), c.owner);
    EXPECT_EQ(u32(d, 8), c.group);
    EXPECT_EQ(u32(d, 12), 0u) << "OffsetSacl";
    EXPECT_EQ(u32(d, 16), c.dacl);
    // An offset of zero means the part is absent, so there is nothing to compare.
    if (c.owner) {
      EXPECT_EQ(test_hex::encode(d.data() + c.owner, 12), EVERYONE);
    }
    if (c.group) {
      EXPECT_EQ(test_hex::encode(d.data() + c.group, 12), EVERYONE);
    }
    if (c.dacl) {
      EXPECT_EQ(test_hex::encode(d.data() + c.dacl, 28), WIDE_OPEN_DACL);
    }
  }
}

TEST(SmbSecurityTest, AGivenDaclIsCopiedVerbatim) {
  Allocator arena;
  std::vector<uint8_t> dacl = {2, 0, 8, 0, 0, 0, 0, 0};  // an empty ACL
  // 0x5 asks for owner and DACL, so the given ACL lands right after the owner SID, at 20 + 12 =
  // 32.
  std::vector<uint8_t> d = smb_security_bytes_of(secdesc_build_wide_open(&arena, 0x5, {dacl.size(), dacl.data()}));
  ASSERT_EQ(d.size(), 20u + 12 + 8);
  EXPECT_EQ(u32(d, 16), 32u);
  EXPECT_EQ(le_read::slice(d, 32, 8), dacl);
}

TEST(SmbSecurityTest, SidAuthorityIsBigEndianAndSubAuthoritiesLittleEndian) {
  Allocator arena;
  Smb2Writer writer(&arena);
  // The bytes 01 03 at the start are the revision and the number of sub-authorities. The last
  // value, 0xA0B0C0D0, has four different bytes, so a wrong byte order cannot go unnoticed.
  uint32_t subs[] = {21, 1, 0xA0B0C0D0};
  secdesc_write_sid(&writer, 0xFFFF112233445566ull, {3, subs});
  EXPECT_EQ(test_hex::encode(writer.data, writer.size), "0103112233445566" "15000000" "01000000" "d0c0b0a0")
      << "only the low 48 bits of the authority";
}

TEST(SmbSecurityTest, DaclOfAClientDescriptor) {
  Allocator arena;
  ConstArray<uint8_t> ours = secdesc_build_wide_open(&arena, 0x7, {});
  std::vector<uint8_t> full = smb_security_bytes_of(ours);

  // Overwrites bytes in a copy of the 72-byte descriptor without changing its length, so at plus
  // the number of bytes must stay within 72. The DACL offset lies at byte 16 and AclSize at byte
  // 46, two bytes into the DACL at 44.
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> d = full;
    std::copy(bytes.begin(), bytes.end(), d.begin() + at);
    return d;
  };
  auto dacl_at = [&](uint32_t offset) { return with(16, {uint8_t(offset), uint8_t(offset >> 8), 0, 0}); };
  std::vector<uint8_t> acl_to_end = full;
  smb_store_u16(acl_to_end.data() + 46, 28);

  // An offset of 65 leaves 72 - 65 = 7 bytes, one too few for an ACL header, and an AclSize of 29
  // would end at 44 + 29 = 73. When the present bit is clear the offset is ignored, even one past
  // the end. A missing DACL is a success with an empty view, which only the return value tells
  // apart from a refusal.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
    size_t dacl_offset, dacl_size;  // 0, 0: an empty view
  } cases[] = {
      {"our own descriptor", full, true, 44, 28},
      {"AclSize reaching the last byte", acl_to_end, true, 44, 28},
      {"DACL present with offset 0", dacl_at(0), true, 0, 0},
      {"no DACL present", with(2, {0x00, 0x80}), true, 0, 0},
      {"no DACL, offset past the end", with(2, {0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}), true, 0, 0},
      {"absolute form", with(2, {0x04, 0x00}), false, 0, 0},
      {"revision 2", with(0, {2}), false, 0, 0},
      {"DACL offset past the end", dacl_at(73), false, 0, 0},
      {"DACL offset leaving 7 bytes", dacl_at(65), false, 0, 0},
      {"AclSize below a header", with(46, {7, 0}), false, 0, 0},
      {"AclSize one byte past the end", with(46, {29, 0}), false, 0, 0},
      {"header only", std::vector<uint8_t>(full.begin(), full.begin() + 20), false, 0, 0},
      {"shorter than a header", std::vector<uint8_t>(full.begin(), full.begin() + 19), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-empty view, so the size check below also proves that a refusal clears the
    // result.
    ConstArray<uint8_t> dacl{1, full.data()};
    EXPECT_EQ(secdesc_extract_dacl(c.data.data(), c.data.size(), &dacl), c.ok);
    EXPECT_EQ(dacl.size, c.dacl_size);
    if (c.dacl_size) {
      // The view points into the client's buffer and is not a copy, so it must not be used after
      // that buffer is gone.
      EXPECT_EQ(dacl.data, c.data.data() + c.dacl_offset);
    }
  }
  ConstArray<uint8_t> dacl;
  EXPECT_FALSE(secdesc_extract_dacl(nullptr, 100, &dacl));
}

}  // namespace

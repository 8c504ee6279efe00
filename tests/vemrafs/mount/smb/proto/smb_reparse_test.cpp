// Symbolic-link reparse data: the buffer for relative and absolute targets,
// parsing back what was built, every bound of a client's buffer, the error
// data of CREATE, and targets too long for the 16-bit length fields.

#include "vemrafs/mount/smb/proto/smb_reparse.h"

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
using le_read::utf16;

// Borrows the string's bytes, so the string must outlive the view; ConstArray takes the size
// first.
ConstArray<char> smb_reparse_text(const std::string& s) { return {s.size(), s.data()}; }
std::vector<uint8_t> bytes_of(ConstArray<uint8_t> view) { return {view.data, view.data + view.size}; }

// The buffer is a 20-byte header followed by the name twice, first as substitute name and then as
// print name. For "docs/readme.md" the name has 14 characters, so l is 28, the buffer 20 + 56 = 76
// bytes and ReparseDataLength 12 + 56 = 68, which leaves out the first eight bytes.
TEST(SmbReparseTest, BuildsRelativeAndAbsoluteLinks) {
  struct Case {
    std::string target, wire_name;
    uint32_t flags;
  } cases[] = {
      {"docs/readme.md", "docs\\readme.md", 1},
      {"/Users/x", "\\Users\\x", 0},
      {"../a:b", "..\\a:b", 1},  // no private-use mapping: the colon stays
      {"", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Allocator arena;
    std::vector<uint8_t> b = bytes_of(reparse_build_symlink(&arena, smb_reparse_text(c.target)));
    // Two bytes for each char holds only because every wire name in the table is ASCII.
    size_t l = 2 * c.wire_name.size();
    // Stops here on a wrong size, since the reads below use fixed offsets into the buffer.
    ASSERT_EQ(b.size(), 20 + 2 * l);
    EXPECT_EQ(u32(b, 0), 0xA000000Cu);
    EXPECT_EQ(u16(b, 4), 12 + 2 * l) << "ReparseDataLength";
    EXPECT_EQ(u16(b, 6), 0u);
    EXPECT_EQ(u16(b, 8), 0u) << "SubstituteNameOffset";
    EXPECT_EQ(u16(b, 10), l);
    EXPECT_EQ(u16(b, 12), l) << "PrintNameOffset";
    EXPECT_EQ(u16(b, 14), l);
    EXPECT_EQ(u32(b, 16), c.flags);
    EXPECT_EQ(le_read::slice(b, 20, l), utf16(c.wire_name));
    EXPECT_EQ(le_read::slice(b, 20 + l, l), utf16(c.wire_name));
  }
}

TEST(SmbReparseTest, ParsingWhatWasBuiltGivesTheTargetBack) {
  // Slashes travel as backslashes and must come back as slashes. The targets include text outside
  // ASCII, with one character that needs a surrogate pair, and a trailing separator that must
  // survive.
  for (std::string target : {"docs/readme.md", "/Users/x", "a", "caf\xc3\xa9/\xf0\x9f\x98\x80.txt", "dir/"}) {
    SCOPED_TRACE(target);
    Allocator arena;
    ConstArray<uint8_t> built = reparse_build_symlink(&arena, smb_reparse_text(target));
    ConstArray<char> parsed;
    ASSERT_TRUE(reparse_parse_symlink(&arena, built.data, built.size, &parsed));
    EXPECT_EQ(std::string(parsed.data, parsed.size), target);
  }
}

// A buffer with the given substitute name fields over a path buffer of the
// given bytes.
std::vector<uint8_t> link_buffer(uint32_t tag, uint16_t sub_offset, uint16_t sub_length, std::vector<uint8_t> names,
                                 uint32_t flags = 1) {
  // The vector starts zeroed, which leaves the reserved bytes 6 and 7 at zero. The print name
  // always covers the whole path buffer, so only the substitute name fields vary between cases.
  std::vector<uint8_t> b(20);
  smb_store_u32(b.data(), tag);
  smb_store_u16(b.data() + 4, static_cast<uint16_t>(12 + names.size()));
  smb_store_u16(b.data() + 8, sub_offset);
  smb_store_u16(b.data() + 10, sub_length);
  smb_store_u16(b.data() + 12, 0);
  smb_store_u16(b.data() + 14, static_cast<uint16_t>(names.size()));
  smb_store_u32(b.data() + 16, flags);
  b.insert(b.end(), names.begin(), names.end());
  return b;
}

TEST(SmbReparseTest, ParsingChecksEveryBound) {
  // In UTF-16 the first three characters fill bytes 0 to 5 and "sub" fills bytes 6 to 11, hence
  // offset 6 and length 6 in the cases below.
  std::vector<uint8_t> names = utf16("pr\\sub");  // print name "pr\" then "sub"
  std::vector<uint8_t> long_data_length = link_buffer(0xA000000C, 6, 6, names);
  // The buffer has 20 + 12 = 32 bytes, of which 24 follow the first eight; the field is set to 25,
  // one more than there are.
  smb_store_u16(long_data_length.data() + 4, static_cast<uint16_t>(long_data_length.size() - 8 + 1));
  // The path buffer has 12 bytes, so offset 6 with length 6 just fits and length 7 is refused. A
  // length of one is accepted and decodes to empty text because half a unit is dropped, while a
  // length of zero is refused. The literals with two question marks are split so that no trigraph
  // can form in them.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* target;  // null: refused
  } cases[] = {
      {"substitute after the print name", link_buffer(0xA000000C, 6, 6, names), "sub"},
      {"absolute link, same target", link_buffer(0xA000000C, 6, 6, names, 0), "sub"},
      {"substitute overlapping the print name", link_buffer(0xA000000C, 2, 10, names), "r/sub"},
      {"Windows path keeps its form", link_buffer(0xA000000C, 0, 8, utf16("\\?" "?\\")), "/?" "?/"},
      {"one-byte substitute name", link_buffer(0xA000000C, 0, 1, names), ""},
      {"substitute ending at the last byte", link_buffer(0xA000000C, 6, 6, names), "sub"},
      {"substitute ending one byte past the buffer", link_buffer(0xA000000C, 6, 7, names), nullptr},
      {"substitute offset at the end", link_buffer(0xA000000C, 12, 2, names), nullptr},
      {"substitute offset far past the end", link_buffer(0xA000000C, 0xFFFF, 0xFFFF, names), nullptr},
      {"empty substitute name", link_buffer(0xA000000C, 0, 0, names), nullptr},
      {"mount point tag", link_buffer(0xA0000003, 6, 6, names), nullptr},
      {"ReparseDataLength past the buffer", long_data_length, nullptr},
      {"shorter than the header", std::vector<uint8_t>(19), nullptr},
      {"header only", link_buffer(0xA000000C, 0, 2, {}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allocator arena;
    // A copy of exactly the buffer's size, so that a read past it is seen by
    // the sanitizers.
    std::vector<uint8_t> exact(c.data);
    // Starts with old content so that a successful parse has to replace it, even when the result
    // is empty.
    ConstArray<char> target{3, "old"};
    bool ok = reparse_parse_symlink(&arena, exact.data(), exact.size(), &target);
    EXPECT_EQ(ok, c.target != nullptr);
    // A failed expectation does not end the loop body, so the null target of a refused case must
    // be kept out of the string comparison.
    if (ok && c.target) {
      EXPECT_EQ(std::string(target.data, target.size), c.target);
    }
  }
  Allocator arena;
  ConstArray<char> target;
  // A null pointer is refused even though the size claims 40 bytes.
  EXPECT_FALSE(reparse_parse_symlink(&arena, nullptr, 40, &target));
}

TEST(SmbReparseTest, ErrorDataHoldsTheLinkTwiceAfter28Bytes) {
  Allocator arena;
  Smb2Writer writer(&arena);
  // With one byte ahead of it, the error data must compute its lengths from its own start and not
  // from the start of the writer.
  writer.u8(0xEE);  // something already in the response
  ASSERT_TRUE(reparse_write_symlink_error(&writer, smb_reparse_text("a/bc"), 0x12345));
  std::vector<uint8_t> all(writer.data, writer.data + writer.size);
  std::vector<uint8_t> e(all.begin() + 1, all.end());
  ASSERT_EQ(e.size(), 28u + 2 * 8) << "a 4-character target: 8 bytes, twice";
  // The 28 bytes are two 4-byte fields followed by the 20-byte link header. The whole is 28 + 16 =
  // 44 bytes, so the first field holds 44 - 4 = 40 = 0x28, and ReparseDataLength is 12 + 16 = 28 =
  // 0x1c. The unparsed length 0x12345 is cut to 0x2345 and stored as 45 23.
  EXPECT_EQ(test_hex::encode(e.data(), 28),
            "28000000" "53594d4c" "0c0000a0" "1c00" "4523" "0000" "0800" "0800" "0800" "01000000")
      << "SymLinkLength counts what follows it; UnparsedPathLength keeps its low 16 bits";
  EXPECT_EQ(le_read::slice(e, 28, 8), utf16("a\\bc"));
  EXPECT_EQ(le_read::slice(e, 36, 8), utf16("a\\bc"));

  Smb2Writer absolute(&arena);
  ASSERT_TRUE(reparse_write_symlink_error(&absolute, smb_reparse_text("/x"), 0));
  EXPECT_EQ(absolute.size, 28u + 8);
  EXPECT_EQ(smb_load_u32(absolute.data + 24), 0u) << "Flags of an absolute link";
}

TEST(SmbReparseTest, TargetsBeyondTheLengthFieldsAreRefused) {
  Allocator arena;
  // Each ASCII character takes two bytes on the wire, so half the byte limit is the longest name
  // that still fits.
  std::string longest(REPARSE_SYMLINK_MAX_NAME_BYTES / 2, 'a');
  ConstArray<uint8_t> built = reparse_build_symlink(&arena, smb_reparse_text(longest));
  ASSERT_EQ(built.size, 20u + 2 * REPARSE_SYMLINK_MAX_NAME_BYTES);
  EXPECT_EQ(smb_load_u16(built.data + 4), 12 + 2 * REPARSE_SYMLINK_MAX_NAME_BYTES);
  ConstArray<char> parsed;
  ASSERT_TRUE(reparse_parse_symlink(&arena, built.data, built.size, &parsed));
  EXPECT_EQ(parsed.size, longest.size());

  // One more character adds two bytes to each copy of the name. The builder reports this with an
  // empty view, the writer with false, and the writer must decide before its first byte so that a
  // response is not left half written.
  std::string too_long = longest + "a";
  EXPECT_TRUE(reparse_build_symlink(&arena, smb_reparse_text(too_long)).empty());
  Smb2Writer writer(&arena);
  EXPECT_FALSE(reparse_write_symlink_error(&writer, smb_reparse_text(too_long), 0));
  EXPECT_EQ(writer.size, 0u) << "nothing written";
}

}  // namespace

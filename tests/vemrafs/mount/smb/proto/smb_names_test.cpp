/*
 * Checks the conversion of names between UTF-8 and little-endian UTF-16, the mapping of characters
 * forbidden in names to private-use code points and back, and the 8.3 test and mangling of short
 * names. Tables of cases drive most of it: encoder output is compared as 16-bit units and decoder
 * output as raw bytes, so ill-formed text can be expected on either side. The round-trip test ties
 * both directions together. Results are views, so they are read while the arena given to the call
 * is still alive.
 */
#include "vemrafs/mount/smb/proto/smb_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Expected UTF-16 comes from the compiler's own u"" encoding where the text
// is valid; raw unit lists stand for what no literal can hold.
std::vector<uint16_t> units_of(const std::u16string& text) { return {text.begin(), text.end()}; }

// Joins two bytes into a unit, low byte first: 22 F0 becomes 0xF022. An odd size fails the
// expectation without ending the test, and the i + 1 bound then drops the last byte instead of
// reading past the end.
std::vector<uint16_t> units_of(ConstArray<uint8_t> bytes) {
  EXPECT_EQ(bytes.size % 2, 0u);
  std::vector<uint16_t> units;
  for (uint64_t i = 0; i + 1 < bytes.size; i += 2) {
    units.push_back(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return units;
}

// The inverse of the byte overload above: 0xD83D becomes 3D D8. Taking raw units lets a test feed
// the decoder unpaired surrogates.
std::vector<uint8_t> bytes_of(const std::vector<uint16_t>& units) {
  std::vector<uint8_t> bytes;
  for (uint16_t unit : units) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Copies by size and does not stop at a NUL, so a wrong size or an embedded zero shows up in the
// comparison.
std::string text_of(ConstArray<char> text) { return std::string(text.data, text.size); }

TEST(SmbNamesEncode, MapsForbiddenCharactersAndOnlyTheLastSpaceOrPeriod) {
  struct Case {
    std::string utf8;
    bool map;
    bool path;
    std::u16string expected;
  };
  // Forbidden characters are mapped wherever they stand, a space or period only as the last
  // character, so "x.." keeps its first period. The names "." and ".." stay whole, while "..." is
  // an ordinary name. With path set, the last-character rule applies to each component between
  // backslashes: "dir.\x " then maps both the period and the space, but as a single name only the
  // space.
  const Case cases[] = {
      {"a:b", true, false, u"a\uF022b"},
      {"a:b", false, false, u"a:b"},
      {"\"*:<>?\\|", true, false, u"\uF020\uF021\uF022\uF023\uF024\uF025\uF026\uF027"},
      {"name.", true, false, u"name\uF029"},
      {"name ", true, false, u"name\uF028"},
      {"a b.c d", true, false, u"a b.c d"},
      {"x..", true, false, u"x.\uF029"},
      {".", true, false, u"."},
      {"..", true, false, u".."},
      {"...", true, false, u"..\uF029"},
      {" ", true, false, u"\uF028"},
      {". ", true, false, u".\uF028"},
      {"\xC3\xA9.", true, false, u"\u00E9\uF029"},
      {"a/b\x01", true, false, u"a/b\x01"},  // slash and control characters pass
      {"name.", false, false, u"name."},
      // In a name the backslash is a character; in a path, the separator.
      {"dir.\\x ", true, false, u"dir.\uF026x\uF028"},
      {"dir.\\x ", true, true, u"dir\uF029\\x\uF028"},
      {"a\\.\\..\\b.", true, true, u"a\\.\\..\\b\uF029"},
      {"a:b\\c?", true, true, u"a\uF022b\\c\uF025"},
      {"\\x.\\", true, true, u"\\x\uF029\\"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false, false, u"\u00E9\u20AC\U0001F600"},
  };
  for (const Case& c : cases) {
    AllocatorFixed<128> allocator;
    ConstArray<uint8_t> out = encode_utf16le(&allocator, str(c.utf8), c.map, c.path);
    EXPECT_EQ(units_of(out), units_of(c.expected)) << c.utf8 << " map=" << c.map << " path=" << c.path;
  }

  // The two wrappers differ in the backslash: the first takes a name and maps it to U+F026, the
  // second takes a path and keeps it as the separator. Both map the final period here.
  AllocatorFixed<64> allocator;
  EXPECT_EQ(units_of(smb_utf8_to_utf16le(&allocator, str("a\\b."), true)), units_of(u"a\uF026b\uF029"));
  EXPECT_EQ(units_of(smb_utf8_path_to_utf16le(&allocator, str("a\\b."))), units_of(u"a\\b\uF029"));
  EXPECT_EQ(smb_utf8_to_utf16le(&allocator, str(""), true).size, 0u);
}

TEST(SmbNamesEncode, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string utf8;
    std::vector<uint16_t> expected;
  };
  // A sequence of complete shape but forbidden value gives one replacement character for all its
  // bytes, while a truncated one gives one for each byte: E0 80 AF yields one, E2 82 yields two.
  // Literals such as "\x80" "a" are split because a hex escape swallows every hex digit that
  // follows it.
  const Case cases[] = {
      {"\xC0\xAF", {0xFFFD}},                  // overlong '/', consumed whole
      {"\xE0\x80\xAF", {0xFFFD}},              // overlong in three bytes
      {"\xF0\x8F\xBF\xBF", {0xFFFD}},          // overlong in four bytes
      {"\xED\xA0\x80", {0xFFFD}},              // an encoded surrogate
      {"\xF4\x90\x80\x80", {0xFFFD}},          // beyond U+10FFFF
      {"\x80" "a", {0xFFFD, 'a'}},             // stray continuation byte
      {"\xE2\x82", {0xFFFD, 0xFFFD}},          // cut short by the end
      {"\xE2\x82" "a", {0xFFFD, 0xFFFD, 'a'}}, // cut short by a non-continuation
      {"\xFF\xF8", {0xFFFD, 0xFFFD}},          // invalid lead bytes
      {"\xC2\x80", {0x0080}},
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
  };
  // Each input is encoded twice, the second time with mapping on and a period appended. That
  // period must add exactly one unit, so E2 82 2E gives three units.
  for (const Case& c : cases) {
    AllocatorFixed<64> allocator;
    EXPECT_EQ(units_of(smb_utf8_to_utf16le(&allocator, str(c.utf8), false)), c.expected) << c.utf8;
    // The mapping must not disturb the size computed for invalid input.
    EXPECT_EQ(units_of(smb_utf8_to_utf16le(&allocator, str(c.utf8 + "."), true)).size(),
              c.expected.size() + 1)
        << c.utf8;
  }
}

TEST(SmbNamesDecode, SurrogatesOddBytesAndMapping) {
  struct Case {
    std::vector<uint16_t> units;
    bool map;
    std::string expected;
  };
  // A pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 for D83D DE00. An unpaired
  // surrogate uses up only itself, so D83D D83D DE00 gives a replacement character and then the
  // whole pair. With map set, only U+F020 to U+F029 turn back into ASCII.
  const Case cases[] = {
      {units_of(u"a\uF022b"), true, "a:b"},
      {units_of(u"a\uF022b"), false, "a\xEF\x80\xA2" "b"},
      {units_of(u"\uF020\uF021\uF022\uF023\uF024\uF025\uF026\uF027\uF028\uF029"), true, "\"*:<>?\\| ."},
      {units_of(u"\uF01F\uF02A"), true, "\xEF\x80\x9F\xEF\x80\xAA"},  // neighbours untouched
      {{0xD83D, 0xDE00}, false, "\xF0\x9F\x98\x80"},
      {{0xD83D, 'A'}, false, "\xEF\xBF\xBD" "A"},  // unpaired high; next unit on its own
      {{'a', 0xD83D}, false, "a\xEF\xBF\xBD"},     // high surrogate at the end
      {{0xDE00, 'b'}, false, "\xEF\xBF\xBD" "b"},  // lone low surrogate
      {{0xD83D, 0xD83D, 0xDE00}, false, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {{0x00E9, 0x20AC}, false, "\xC3\xA9\xE2\x82\xAC"},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    AllocatorFixed<64> allocator;
    std::vector<uint8_t> bytes = bytes_of(c.units);
    ConstArray<char> out = smb_utf16le_to_utf8(&allocator, {bytes.size(), bytes.data()}, c.map);
    EXPECT_EQ(text_of(out), c.expected);
    // The terminator sits one past the counted size and is required even for empty input, so data
    // must not be null there either. The assertion stops the test before the dereference below.
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.data[out.size], '\0');
  }

  AllocatorFixed<64> allocator;
  // Three bytes are one unit and a half: the stray byte is dropped and does not become a
  // replacement character. One byte alone leaves no unit at all.
  const uint8_t odd[] = {'a', 0, 'b'};
  EXPECT_EQ(text_of(smb_utf16le_to_utf8(&allocator, {3, odd}, false)), "a");
  EXPECT_EQ(text_of(smb_utf16le_to_utf8(&allocator, {1, odd}, false)), "");
}

TEST(SmbNamesRoundTrip, MappedNamesComeBackUnchanged) {
  const std::string names[] = {
      "a:b", "x..", "name ", "q?*|<>\"\\", "\xF0\x9F\x98\x80 .", ".", "..", "\xC3\xA9t\xC3\xA9.",
  };
  for (const std::string& name : names) {
    AllocatorFixed<128> allocator;
    ConstArray<uint8_t> wire = smb_utf8_to_utf16le(&allocator, str(name), true);
    EXPECT_EQ(text_of(smb_utf16le_to_utf8(&allocator, wire, true)), name);
    // Decoding a name whose bytes already hold the private-use code points
    // gives the same result.
    ConstArray<char> private_use = smb_utf16le_to_utf8(&allocator, wire, false);
    EXPECT_EQ(text_of(smb_sfm_decode_name(&allocator, private_use)), name);
  }
}

// EF 80 A2 is U+F022 and decodes to a colon, EF 80 A9 is U+F029 and decodes to a period. This
// decoder takes UTF-8, not UTF-16, and still replaces an invalid byte such as FF by EF BF BD.
TEST(SmbNamesDecodeName, ReplacesPrivateUseAndInvalidSequences) {
  AllocatorFixed<64> allocator;
  ConstArray<char> out = smb_sfm_decode_name(&allocator, str("a\xEF\x80\xA2" "b\xEF\x80\xA9"));
  EXPECT_EQ(text_of(out), "a:b.");
  EXPECT_EQ(out.data[out.size], '\0');
  EXPECT_EQ(text_of(smb_sfm_decode_name(&allocator, str("\xFF" "a"))), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(smb_sfm_decode_name(&allocator, str("")).size, 0u);
}

TEST(SmbNames83, ShortNameTest) {
  struct Case {
    const char* name;
    bool short_name;
  };
  // The base may have up to eight characters and the extension up to three, with at most one
  // period and neither side of it empty; "." and ".." are the exceptions. Lower case passes,
  // spaces and non-ASCII bytes do not.
  const Case cases[] = {
      {"README.TXT", true}, {"readme.txt", true}, {".", true},          {"..", true},
      {"A", true},          {"ABCDEFGH.TXT", true}, {"a+b~$", true},    {"ABCDEFGHI", false},
      {"ABCDEFGH.TEXT", false}, {"A.B.C", false}, {".abc", false},      {"abc.", false},
      {"a b", false},       {"a*b", false},        {"a/b", false},      {"\xC3\xA9", false},
      {"", false},          {"...", false},
  };
  for (const Case& c : cases) EXPECT_EQ(smb_is_8_3(str(c.name)), c.short_name) << c.name;
}

TEST(SmbNames83, MangledNames) {
  // Expected names from a second implementation of the hash written in
  // Python for these tests.
  struct Case {
    const char* name;
    const char* expected;
  };
  // An expected name starts with the first character in upper case, or an underscore for a leading
  // period, then five characters, a tilde and one more: eight in all. What follows the last period
  // is kept in upper case only if it is a valid extension, so "a.b.c" keeps ".C" and "abc.defg"
  // keeps nothing.
  const Case cases[] = {
      {"Long File Name.txt", "LO7JQ0~4.TXT"},
      {"long file name.txt", "LO7JQ0~4.TXT"},  // the hash ignores ASCII case
      {".abc", "_AQSP7~9.ABC"},                // empty base
      {".profile", "_P9OQF~O"},                // extension too long: hashed whole
      {"a.b.c", "A1KYDY~M.C"},
      {"abc.defg", "ATIXON~N"},
      {"long name.a+b", "L91FEX~8"},          // '+' not allowed in an extension
      {"report 1.tx!", "RL2RJQ~D"},
      {"My Document.d-$", "MVWFBV~Q.D-$"},
      {"2024 plan.md", "2LAGY5~E.MD"},
      {"r\xC3\xA9sum\xC3\xA9.txt", "RI33PE~Q.TXT"},
  };
  for (const Case& c : cases) {
    AllocatorFixed<64> allocator;
    ConstArray<char> out = smb_mangle_8_3(&allocator, str(c.name));
    EXPECT_EQ(text_of(out), c.expected) << c.name;
    // The mangled name must itself pass the 8.3 test, or clients would be given a short name that
    // is not one.
    EXPECT_TRUE(smb_is_8_3(out)) << c.name;
  }

  AllocatorFixed<64> allocator;
  ConstArray<char> readme = str("README.TXT");
  ConstArray<char> same = smb_mangle_8_3(&allocator, readme);
  // A name that is already short comes back as the caller's own view, not as a copy in the arena,
  // so it lives only as long as the input does.
  EXPECT_EQ(same.data, readme.data);
  EXPECT_EQ(same.size, readme.size);
  EXPECT_EQ(smb_mangle_8_3(&allocator, str("")).size, 0u);
}

}  // namespace

/*
 * Checks the escaping that makes any byte string usable as a file name on a chosen target, and the
 * decoding that restores it. Bytes a target cannot hold are written as hex pairs inside ^{...}, so
 * "a/b" becomes a^{2f}b. A name that needs no change comes back as the caller's own array, and the
 * tests compare pointers to see that. Tables fix single cases and the code point reader beneath
 * them; a last test sends fixed and random names through both directions at every level.
 */
#include "abstract/utils/name_safety.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The round trip test loops over this list, so a new level is only covered there once it is added
// here.
const NameSafety ALL_LEVELS[] = {NameSafety::UNICODE, NameSafety::MACOS, NameSafety::WINDOWS, NameSafety::ALL};

const char* level_name(NameSafety safety) {
  switch (safety) {
    case NameSafety::UNICODE: return "UNICODE";
    case NameSafety::MACOS: return "MACOS";
    case NameSafety::WINDOWS: return "WINDOWS";
    case NameSafety::ALL: return "ALL";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// The safe form, or "=" when the caller's own array came back.
std::string to_safe(const std::string& name, NameSafety safety) {
  AllocatorFixed<256> allocator;
  ConstArray<char> input = str(name);
  ConstArray<char> safe = name_unsafe_to_safe(&allocator, input, safety);
  // The same pointer and size mean that no new name was built. This returns before the terminator
  // check, because the caller's array need not end in a zero.
  if (safe.data == input.data && safe.size == input.size) return "=";
  EXPECT_EQ(safe.data[safe.size], '\0') << "a newly built safe name is zero-terminated";
  return std::string(to_string_view(safe));
}

TEST(NameSafety, EscapesWhatEachTargetCannotHold) {
  struct Case {
    std::string name;
    NameSafety safety;
    std::string safe;  // "=" when the name comes back unchanged
  };
  // For a device name with a digit only the letters are escaped, which is enough to break the
  // match: "COM1" becomes ^{434f4d}1. "COM10" and "CON.txt" do not count as reserved here and stay
  // as they are.
  const Case cases[] = {
      {"a/b", NameSafety::MACOS, "a^{2f}b"},
      {"a/b", NameSafety::UNICODE, "="},
      {"a:b", NameSafety::MACOS, "="},
      {":", NameSafety::WINDOWS, "^{3a}"},
      {"ab:c", NameSafety::WINDOWS, "ab^{3a}c"},
      {"a:b", NameSafety::WINDOWS, "a^{3a}b"},      // one unsafe byte against two safe ones
      {":?a", NameSafety::WINDOWS, "^{3a3f61}"},    // unsafe bytes outnumber safe: one escape
      {"ab:?cd", NameSafety::ALL, "ab^{3a3f}cd"},   // adjacent unsafe bytes share an escape
      {"a:b/c", NameSafety::ALL, "a^{3a}b^{2f}c"},
      {"report.txt", NameSafety::ALL, "="},
      {"", NameSafety::ALL, "="},
      // Reserved device names, Windows only, in any letter case.
      {"con", NameSafety::WINDOWS, "^{636f6e}"},
      {"Con", NameSafety::WINDOWS, "^{436f6e}"},
      {"NUL", NameSafety::ALL, "^{4e554c}"},
      {"aux", NameSafety::WINDOWS, "^{617578}"},
      {"PRN", NameSafety::WINDOWS, "^{50524e}"},
      {"COM1", NameSafety::WINDOWS, "^{434f4d}1"},
      {"lpt9", NameSafety::WINDOWS, "^{6c7074}9"},
      {"con", NameSafety::MACOS, "="},
      {"CON1", NameSafety::WINDOWS, "="},
      {"COMX", NameSafety::WINDOWS, "="},
      {"CON.txt", NameSafety::WINDOWS, "="},
      {"COM10", NameSafety::WINDOWS, "="},
      // "." and ".." everywhere but UNICODE.
      {".", NameSafety::MACOS, "^{2e}"},
      {".", NameSafety::WINDOWS, "^{2e}"},
      {".", NameSafety::ALL, "^{2e}"},
      {"..", NameSafety::MACOS, "^{2e2e}"},
      {"..", NameSafety::WINDOWS, "^{2e2e}"},
      {"..", NameSafety::ALL, "^{2e2e}"},
      {".", NameSafety::UNICODE, "="},
      {"..", NameSafety::UNICODE, "="},
      {"...", NameSafety::ALL, "="},
      // Only "^{" could be read back as an escape.
      {"a^{b", NameSafety::UNICODE, "a^{5e}{b"},
      {"^{", NameSafety::UNICODE, "^{5e}{"},
      {"a^b^", NameSafety::ALL, "="},
      // Not allowed anywhere: control bytes, DEL, malformed UTF-8,
      // surrogates, planes 3 to 13 and code points above U+E007F.
      {"ab\x01" "cd", NameSafety::UNICODE, "ab^{01}cd"},
      {"ab\x7f", NameSafety::UNICODE, "ab^{7f}"},
      {"x\xFFyz", NameSafety::UNICODE, "x^{ff}yz"},
      {"ab\xC3", NameSafety::UNICODE, "ab^{c3}"},
      {"abc\xED\xA0\x80", NameSafety::UNICODE, "abc^{eda080}"},
      {"abcd\xF0\xB0\x80\x80", NameSafety::UNICODE, "abcd^{f0b08080}"},
      {"abcde\xF3\xA0\x84\x80", NameSafety::UNICODE, "abcde^{f3a08480}"},  // U+E0100
      {"abcd\xF3\xA0\x81\xBF", NameSafety::UNICODE, "="},                 // U+E007F
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", NameSafety::ALL, "="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_safe(c.name, c.safety), c.safe) << c.name << " " << level_name(c.safety);
  }
}

TEST(NameSafety, EveryWindowsForbiddenCharacterIsEscaped) {
  for (char forbidden : std::string("\"*/:<>?\\|")) {
    std::string name = std::string("ab") + forbidden + "cd";
    char expected[16];
    // Each forbidden character stands alone between safe ones, so it gets an escape of its own:
    // '*' gives ab^{2a}cd.
    std::snprintf(expected, sizeof(expected), "ab^{%02x}cd", static_cast<unsigned char>(forbidden));
    EXPECT_EQ(to_safe(name, NameSafety::WINDOWS), expected);
    // UNICODE lets all nine characters through, even '/'.
    EXPECT_EQ(to_safe(name, NameSafety::UNICODE), "=");
    EXPECT_TRUE(name_has_cross_platform_unsafe_chars(str(name)));
  }
  EXPECT_FALSE(name_has_cross_platform_unsafe_chars(str("notes (2).txt")));
  EXPECT_FALSE(name_has_cross_platform_unsafe_chars(str("")));
  // No character of "lpt1" is forbidden; the name as a whole is reserved, and that counts as well.
  EXPECT_TRUE(name_has_cross_platform_unsafe_chars(str("lpt1")));
}

TEST(NameSafety, SafeToUnsafeDecodesOnlyWellFormedEscapes) {
  struct Case {
    std::string safe;
    std::string unsafe;  // "=" when the name comes back unchanged
  };
  // Decoded bytes are not scanned again: in a^{5e}{b the escape yields '^', and the '{' after it
  // stays plain text. An escape that fails is copied as it stands, and the search goes on just
  // behind its start, so "^{^{41}" still finds the inner one.
  const Case cases[] = {
      {"a^{2f}b", "a/b"},
      {"a^{2F}b", "a/b"},
      {"^{636f6e}", "con"},
      {"^{434f4d}1", "COM1"},
      {"a^{5e}{b", "a^{b"},
      {"^{}x", "x"},
      {"^{}", ""},
      {"^{^{41}", "^{A"},    // a failed escape does not hide a later one
      {"^^{41}", "^A"},
      {"x^{zz}y", "="},
      {"x^{abc}y", "="},     // odd digit count
      {"x^{41", "="},        // not closed
      {"x^{4 1}", "="},
      {"plain", "="},
      {"^", "="},
      {"", "="},
  };
  for (const Case& c : cases) {
    AllocatorFixed<64> allocator;
    ConstArray<char> input = str(c.safe);
    ConstArray<char> unsafe = name_safe_to_unsafe(&allocator, input);
    if (c.unsafe == "=") {
      // Equal text would not be enough here: an unchanged name must be the very array passed in.
      EXPECT_EQ(unsafe.data, input.data) << c.safe;
      EXPECT_EQ(unsafe.size, input.size) << c.safe;
    } else {
      // "^{}" decodes to an empty name, which still counts as a change and must not point at the
      // input.
      EXPECT_NE(unsafe.data, input.data) << c.safe;
      EXPECT_EQ(to_string_view(unsafe), c.unsafe) << c.safe;
    }
  }
}

TEST(NameSafety, ReadCodePointReportsLengthAndPermission) {
  struct Case {
    std::string bytes;
    bool allowed;
    int length;
    int code_point;  // checked when allowed
  };
  // A refused sequence reports length 1, so a caller can step over bad input byte by byte; the
  // three bytes of a surrogate are refused one at a time. Only empty input reports 0, so a loop
  // has to stop there by itself. The allowed value is put together from the payload bits: C3 A9
  // gives (3 << 6) + 0x29 = 0xE9.
  const Case cases[] = {
      {"", false, 0, 0},
      {"a", true, 1, 'a'},
      {"\x1f", false, 1, 0},
      {"\x7f", false, 1, 0},
      {"\xC0\x80", true, 2, 0},         // overlong forms are not rejected here
      {"\xC3\xA9x", true, 2, 0xE9},
      {"\xC3", false, 1, 0},
      {"\xC3x", false, 1, 0},
      {"\x80", false, 1, 0},
      {"\xF8\x80", false, 1, 0},
      {"\xED\x9F\xBF", true, 3, 0xD7FF},
      {"\xED\xA0\x80", false, 1, 0},
      {"\xF0\xAF\xBF\xBF", true, 4, 0x2FFFF},
      {"\xF0\xB0\x80\x80", false, 1, 0},
      {"\xF3\xA0\x80\x80", true, 4, 0xE0000},
      {"\xF4\x8F\xBF\xBF", false, 1, 0},
  };
  for (const Case& c : cases) {
    // Starting at -1 shows that the length is written even when the sequence is refused.
    int code_point = -1;
    int length = -1;
    EXPECT_EQ(read_utf8_codepoint(str(c.bytes), &code_point, &length), c.allowed) << c.bytes;
    EXPECT_EQ(length, c.length) << c.bytes;
    if (c.allowed) {
      EXPECT_EQ(code_point, c.code_point) << c.bytes;
    }
  }
  int code_point;
  int length;
  // The check looks one character ahead: '^' is refused before '{' but allowed before '}'.
  EXPECT_FALSE(read_utf8_codepoint_and_check_safety(str("^{"), &code_point, &length, NameSafety::UNICODE));
  EXPECT_TRUE(read_utf8_codepoint_and_check_safety(str("^}"), &code_point, &length, NameSafety::ALL));
  EXPECT_FALSE(read_utf8_codepoint_and_check_safety(str("/"), &code_point, &length, NameSafety::MACOS));
  EXPECT_TRUE(read_utf8_codepoint_and_check_safety(str(":"), &code_point, &length, NameSafety::MACOS));
  EXPECT_FALSE(read_utf8_codepoint_and_check_safety(str(":"), &code_point, &length, NameSafety::ALL));
}

// unsafe -> safe -> unsafe gives every name back, at every level: hand-made
// names and random byte strings drawn from the characters that matter.
TEST(NameSafety, UnsafeToSafeToUnsafeRoundTrips) {
  std::vector<std::string> names = {
      "a/b", ":", ":?a", "^{", "^{41}", "^{5e}", "^:", "a^", "^^{{}}", "con", "Lpt3", ".", "..",
      "\x01", "\xFF\xFE", "x\xF3\xA0\x84\x80", "caf\xC3\xA9", "\xC0\x80", "}^{2f}{",
  };
  // Some pieces are halves that only gain a meaning when they meet: "^" and "{" open an escape,
  // and "\xC3" and "\xA9" form one valid character.
  const std::string pieces[] = {"a", "Z", "0", "f", ".", "^", "{", "}", "/", ":", "?", "\\", " ",
                                "\x01", "\x7f", "\xC3\xA9", "\xC3", "\xA9", "\xFF", "\xED\xA0\x80",
                                "\xF3\xA0\x84\x80", "\xE4\xB8\xAD", "^{", "^{2f}", "}"};
  // The seed is fixed and the standard defines this generator's output, so a failing name turns up
  // again on the next run.
  std::mt19937 random(20240611);
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    // One to eight pieces for each name.
    int count = 1 + static_cast<int>(random() % 8);
    for (int j = 0; j < count; ++j) name += pieces[random() % std::size(pieces)];
    names.push_back(name);
  }
  for (const std::string& name : names) {
    for (NameSafety safety : ALL_LEVELS) {
      AllocatorFixed<512> allocator;
      ConstArray<char> safe = name_unsafe_to_safe(&allocator, str(name), safety);
      // Names that already look like escapes are the hard case: "^{41}" has to become ^{5e}{41},
      // or decoding would turn it into "A".
      ConstArray<char> back = name_safe_to_unsafe(&allocator, safe);
      ASSERT_EQ(to_string_view(back), name) << "safe form " << to_string_view(safe) << " " << level_name(safety);
      // UNICODE is left out because it keeps characters such as '/' and ':' in the name.
      if (safety != NameSafety::UNICODE) {
        // The safe form holds no character the target forbids.
        std::string safe_text(to_string_view(safe));
        EXPECT_EQ(safe_text.find('/'), std::string::npos) << safe_text;
        // MACOS forbids '/' but allows the characters searched for here, so only WINDOWS and ALL
        // are held to them.
        if (safety != NameSafety::MACOS) {
          EXPECT_EQ(safe_text.find_first_of("\"*:<>?\\|"), std::string::npos) << safe_text;
        }
      }
    }
  }
}

}  // namespace

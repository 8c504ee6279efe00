#include "abstract/utils/case_insensitive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_variant_names.h"
#include "support/hex.h"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

TEST(StrcmpCaseInsensitive, ComparesFoldedCanonicalDecompositions) {
  struct Case {
    std::string a;
    std::string b;
    int expected_sign;
  };
  const Case cases[] = {
      {"Stra\xC3\x9F" "e", "STRASSE", 0},          // full folding: sharp s to "ss"
      {"e\xCC\x81", "\xC3\xA9", 0},                // decomposed and precomposed é
      {"\xC3\x89", "e\xCC\x81", 0},                // É folds to é
      {"\xE2\x84\xAA", "k", 0},                    // Kelvin sign
      {"\xE1\xBA\x9E", "SS", 0},                   // capital sharp s
      {"q\xCC\xA3\xCC\x87", "q\xCC\x87\xCC\xA3", 0},  // marks in either order
      {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 0},  // Hangul syllable and jamo
      // ᾴ folds to alpha, acute, iota; typed apart, with either iota, it
      // must compare equal.
      {"\xE1\xBE\xB4", "\xCE\xB1\xCC\x81\xCE\xB9", 0},
      {"\xE1\xBE\xB4", "\xCE\x91\xCC\x81\xCD\x85", 0},
      // U+0345 typed before the acute is canonically the same text; an
      // iota typed before it is not.
      {"\xE1\xBE\xB4", "\xCE\xB1\xCD\x85\xCC\x81", 0},
      {"\xCE\xB1\xCE\xB9\xCC\x81", "\xE1\xBE\xB4", 1},
      {"ABC", "abd", -1},
      {"a", "ab", -1},
      {"ab", "a", 1},
      {"", "", 0},
      {"", "a", -1},
      {"e\xCC\x81", "e", 1},
      // An ASCII start, then text only the normaliser can compare.
      {"file-\xC3\x9F.txt", "FILE-SS.TXT", 0},
      {"abce\xCC\x81", "ABC\xC3\x89", 0},
      {"abd\xC3\xA9", "ABC\xC3\xA9", 1},
      {"abc", "abc\xCC\x81", -1},
      {"f-000123.bin", "F-000124.BIN", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(strcmp_case_insensitive(str(c.a), str(c.b))), c.expected_sign) << c.a << " / " << c.b;
    EXPECT_EQ(sign(strcmp_case_insensitive(str(c.b), str(c.a))), -c.expected_sign) << c.b << " / " << c.a;
  }
}

// Plain ASCII texts are compared without walking their normalised code
// points; the result must be the walk's, value and all. The same texts
// behind an equal non-ASCII character take the walk.
TEST(StrcmpCaseInsensitive, AsciiTextsCompareAsTheWalkDoes) {
  const char* texts[] = {"", "a", "A", "ab", "aB", "abc", "ABD", "b", "_", "a_", "a1", "Z", "z", "~", "o12", "O120"};
  const std::string walked = "\xC3\xA9";
  for (const char* a : texts) {
    for (const char* b : texts) {
      const std::string long_a = walked + a, long_b = walked + b;
      EXPECT_EQ(strcmp_case_insensitive(str(a), str(b)), strcmp_case_insensitive(str(long_a), str(long_b)))
          << a << " / " << b;
    }
  }
  // A text that goes on beyond ASCII where the other ends, or differs only
  // there, is still compared by the walk.
  EXPECT_LT(strcmp_case_insensitive(str("abc"), str("ABC\xC3\xA9")), 0);
  EXPECT_EQ(strcmp_case_insensitive(str("abe\xCC\x81"), str("ABE")), 0x301);
  EXPECT_EQ(strcmp_case_insensitive(str("Stra\xC3\x9F" "e"), str("strasse")), 0);
}

TEST(StrcmpCaseInsensitive, MalformedTextFallsBackToBytes) {
  struct Case {
    std::string a;
    std::string b;
    int expected_sign;
  };
  const Case cases[] = {
      {"x\xFF", "x\xFF", 0},
      {"A\xFF", "a\xFF", -1},          // folding would call these equal
      {"\xC0\x80", "\xC0\x80", 0},     // overlong
      {"ab\xC0\x80", "AB\xC0\x80", 1},
      {"a\xFF", "a\xFF" "b", -1},      // equal prefix: shorter first
      {std::string("A\0b", 3), std::string("a\0b", 3), -1},  // zero byte
      {"\xED\xA0\x80", "\xED\xA0\x81", -1},  // surrogates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(strcmp_case_insensitive(str(c.a), str(c.b))), c.expected_sign) << c.a << " / " << c.b;
  }
}

// The one-pass equality answers as the comparison does for every pair of
// names that fold, decompose or fail to decode alike, also behind a plain
// ASCII start (where it decides alone until another byte comes) and ahead
// of a plain ASCII end; and the cases it must not settle early.
TEST(EqualCaseInsensitive, AnswersAsTheComparisonDoes) {
  std::vector<std::string> names;
  for (const std::string& name : case_variant_names(300, 150, true)) {
    names.push_back(name);
    names.push_back("Ab" + name);
    names.push_back(name + "-x");
  }
  size_t equal_pairs = 0;
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      const bool expected = strcmp_case_insensitive(str(a), str(b)) == 0;
      equal_pairs += expected && a != b;
      ASSERT_EQ(equal_case_insensitive(str(a), str(b)), expected)
          << test_hex::encode(a.data(), a.size()) << " / " << test_hex::encode(b.data(), b.size());
    }
  }
  EXPECT_GT(equal_pairs, 500u);

  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"Readme.TXT", "readme.txt", true},
      {"readme.txt", "readme.tx", false},
      {"a", "", false},
      {"", "", true},
      {"dark", "DAR\xE2\x84\xAA", true},            // a longer text ending in the Kelvin sign
      {"strasse", "STRA\xC3\x9F" "E", true},        // sharp s: as long, folds to two letters
      {"cafe\xCC\x81", "CAF\xC3\x89", true},        // decomposed against precomposed
      {"ab\xFF", "AB\xFF", false},                  // malformed: compared as bytes
      {std::string("a\0b", 3), std::string("A\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equal_case_insensitive(str(c.a), str(c.b)), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(strcmp_case_insensitive(str(c.a), str(c.b)) == 0, c.equal) << c.a << " / " << c.b;
  }
}

// Names that compare equal must hash alike, or a search by hash misses a
// name that a walk finds; and names that differ should rarely share a hash,
// or the search costs a walk again.
TEST(HashCaseInsensitive, NamesThatCompareEqualHashAlike) {
  const std::vector<std::string> names = case_variant_names(600, 149, true);
  size_t equal_pairs = 0, colliding_pairs = 0, different_pairs = 0;
  std::vector<uint64_t> hashes;
  for (const std::string& name : names) hashes.push_back(hash_case_insensitive(str(name)));
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < names.size(); ++j) {
      if (names[i] == names[j]) continue;
      if (strcmp_case_insensitive(str(names[i]), str(names[j])) == 0) {
        ++equal_pairs;
        EXPECT_EQ(hashes[i], hashes[j]) << test_hex::encode(names[i].data(), names[i].size()) << " / "
                                        << test_hex::encode(names[j].data(), names[j].size());
      } else {
        ++different_pairs;
        colliding_pairs += hashes[i] == hashes[j];
      }
    }
  }
  // The set must hold the pairs the hash could get wrong: equal texts of
  // different bytes.
  EXPECT_GT(equal_pairs, 500u);
  EXPECT_LT(colliding_pairs, different_pairs / 1000 + 1);
  // A plain ASCII text hashes as the walk over an equal non-ASCII one.
  EXPECT_EQ(hash_case_insensitive(str("file-SS.txt")), hash_case_insensitive(str("FILE-\xC3\x9F.TXT")));
}

}  // namespace

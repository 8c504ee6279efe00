/*
 * Checks that str_split cuts text at each separator match, scanning from left to right, and
 * returns slices of the original text. The piece array comes from the given allocator, while the
 * bytes stay in the caller's string, so both must outlive the pieces. The split helper therefore
 * copies each piece into a std::string before its allocator goes away.
 */
#include "abstract/utils/str_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ConstArray<char> view(const std::string& text) { return {text.size(), text.data()}; }

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  AllocatorFixed<256> allocator;
  std::vector<std::string> result;
  for (ConstArray<char> piece : str_split(&allocator, view(text), view(separator))) {
    result.emplace_back(piece.data, piece.size);
  }
  return result;
}

using Pieces = std::vector<std::string>;

TEST(StrSplitTest, KeepsEmptyPiecesAndNeverOverlapsMatches) {
  struct Case {
    std::string text;
    std::string separator;
    Pieces expected;
  };
  // In "aaa" the first "aa" matches at 0 and the search resumes at 2, which leaves "" and "a". The
  // embedded zero bytes need an explicit length.
  const Case cases[] = {
      {"", "/", {""}},
      {"/", "/", {"", ""}},
      {"a", "ab", {"a"}},
      {"../a/b", "/", {"..", "a", "b"}},
      {"/usr/bin", "/", {"", "usr", "bin"}},
      {"a//b", "/", {"a", "", "b"}},
      {"a/", "/", {"a", ""}},
      {"aaa", "aa", {"", "a"}},
      {"x--y--", "--", {"x", "y", ""}},
      {std::string("..\0a\0b", 6), std::string(1, '\0'), {"..", "a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text, c.separator), c.expected) << "\"" << c.text << "\"";
}

TEST(StrSplitTest, PiecesPointIntoTheTextAndGrowPastTheFirstEight) {
  std::string text = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19";
  AllocatorFixed<64> allocator;  // too small for the grown array: it takes heap blocks
  ConstArray<ConstArray<char>> pieces = str_split(&allocator, view(text), view(","));
  ASSERT_EQ(pieces.size, 20u);
  // Piece i must read as the number i, and its bounds must lie inside text, which a copied piece
  // would fail.
  for (uint64_t i = 0; i < pieces.size; ++i) {
    EXPECT_EQ(std::string(pieces[i].data, pieces[i].size), std::to_string(i));
    EXPECT_GE(pieces[i].data, text.data());
    EXPECT_LE(pieces[i].data + pieces[i].size, text.data() + text.size());
  }
}

}  // namespace

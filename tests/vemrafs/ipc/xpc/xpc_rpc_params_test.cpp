/*
 * Checks how split_rpc_params cuts a parameter text into words. The split helper hands it the raw
 * bytes with the method "m", checks that each word is followed by a NUL and copies the words into
 * strings, so one table of texts and expected words drives the test. Since the method comes back
 * as the first word, the test puts "m" ahead of each row's list.
 */
#include "vemrafs/ipc/xpc/xpc_rpc_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& params) {
  AllocatorFixed<1024> allocator;
  ConstArray<ConstArray<char>> words = split_rpc_params(
      &allocator, str("m"), {params.size(), reinterpret_cast<const uint8_t*>(params.data())});
  std::vector<std::string> out;
  for (ConstArray<char> word : words) {
    EXPECT_EQ(word.data[word.size], '\0') << "words are C strings too";
    out.emplace_back(word.data, word.size);
  }
  return out;
}

struct Case {
  const char* name;
  std::string params;
  std::vector<std::string> words;  // after the method "m"
};

TEST(SplitRpcParams, WordsOfTheParamsText) {
  const Case cases[] = {
      {"each word followed by one space", "--interval 100ms 12 34 ", {"--interval", "100ms", "12", "34"}},
      {"quoted word with a space and an escaped quote", R"("a b\"c")", {"a b\"c"}},
      {"an empty pair of quotes gives no word", R"(1 "" 2)", {"1", "2"}},
      {"nothing but empty quotes", R"("")", {}},
      {"empty params", "", {}},
      {"tabs and runs of spaces separate", "\t a \t\tb  ", {"a", "b"}},
      {"newlines are ordinary characters", "a\nb \"c\nd\"", {"a\nb", "c\nd"}},
      {"the text ends at the first NUL", std::string("a b\0c d", 7), {"a", "b"}},
      {"an escape outside quotes", R"(a\bc \\x)", {"abc", "\\x"}},
      {"a trailing backslash stays", R"(ab\ "cd\)", {"ab\\", "cd\\"}},
      {"an unterminated quote runs to the end", R"(x "y z)", {"x", "y z"}},
      {"an escaped quote at the end keeps the word open", R"("y\")", {"y\""}},
      {"a word may follow a closing quote directly", R"("a"b)", {"a", "b"}},
      {"lookup's escaped relative paths", R"(3 "dir/with \"quote\"" "plain")", {"3", "dir/with \"quote\"", "plain"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected{"m"};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(split(c.params), expected) << c.name;
  }
}

}  // namespace

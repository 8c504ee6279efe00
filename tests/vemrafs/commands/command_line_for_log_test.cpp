#include "vemrafs/commands/command_line_for_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string for_log(const std::vector<std::string>& words) {
  std::vector<ConstArray<char>> views;
  for (const std::string& word : words) views.push_back({word.size(), word.data()});
  return command_line_for_log({views.size(), views.data()});
}

TEST(CommandLineForLog, HidesTokenAndSeedValues) {
  struct Case {
    std::vector<std::string> words;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"status"}, "status"},
      {{"config", "--token", "https://h", "secret", "--seed", "abc"},
       "config --token <redacted> <redacted> --seed <redacted>"},
      // A value that looks like an option is still a value.
      {{"config", "--seed", "--token", "x"}, "config --seed <redacted> x"},
      // Cut short: whatever follows is hidden, nothing more.
      {{"config", "--token", "https://h"}, "config --token <redacted>"},
      {{"mount", "3", "--seedling"}, "mount 3 --seedling"},
  };
  for (const Case& c : cases) EXPECT_EQ(for_log(c.words), c.text);
}

}  // namespace

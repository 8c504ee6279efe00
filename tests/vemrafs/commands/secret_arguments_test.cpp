/*
 * Checks the step that fills in secret option values on a command line, and the wiping of one
 * argument in memory. Each table case runs through resolve, which hands resolve_secret_arguments a
 * word list and a stream playing standard input, then copies the outcome into strings the test
 * owns. A lone - takes the value from the stream, @path takes it from a file, and a value typed
 * out stays where it is and has its index reported.
 */
#include "vemrafs/commands/secret_arguments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_directory.h"

namespace {

struct Resolved {
  bool ok;
  std::vector<std::string> words;
  // Indexes into words of the values typed on the line itself: in start --token origin typed
  // --seed s they are 3 and 5.
  std::vector<size_t> literal;
  std::string error;
};

Resolved resolve(std::vector<std::string> line, const std::string& input) {
  Allocator allocator;
  std::vector<ConstArray<char>> words;
  for (const std::string& word : line) words.push_back(str(word));
  std::string buffer = input;
  FILE* stream = fmemopen(buffer.data(), buffer.size(), "r");
  // An empty input is played by /dev/null, which is at end of file from the first read.
  if (buffer.empty()) stream = std::fopen("/dev/null", "r");
  Resolved out;
  out.ok = resolve_secret_arguments(&allocator, &words, stream, &out.literal, &out.error);
  std::fclose(stream);
  // Copied while allocator and line are alive, since the words may point into either.
  for (ConstArray<char> word : words) out.words.emplace_back(word.data, word.size);
  return out;
}

TEST(SecretArguments, ValuesComeFromInputFilesOrTheLineItself) {
  ScratchDirectory dir;
  std::string file = dir.file("token");
  std::ofstream(file) << "from-file\n";
  const std::string origin = "http://drives.test/";
  struct Case {
    const char* name;
    std::vector<std::string> line;
    std::string input;
    std::vector<std::string> words;
    std::vector<size_t> literal;
  };
  const Case cases[] = {
      {"token on standard input", {"config", "--token", origin, "-"}, "from-input\n", {"config", "--token", origin, "from-input"}, {}},
      {"seed from a file", {"config", "--seed", "@" + file}, "", {"config", "--seed", "from-file"}, {}},
      {"both, one each way", {"config", "--seed", "-", "--token", origin, "@" + file}, "seed\r\n",
       {"config", "--seed", "seed", "--token", origin, "from-file"}, {}},
      {"typed out", {"start", "--token", origin, "typed", "--seed", "s"}, "",
       {"start", "--token", origin, "typed", "--seed", "s"}, {3, 5}},
      // An option's own arguments are values, never options.
      {"a value that looks like an option", {"config", "--token", origin, "--seed", "x"}, "",
       {"config", "--token", origin, "--seed", "x"}, {3}},
      {"no secret", {"query", "-d", "-"}, "", {"query", "-d", "-"}, {}},
      {"missing value", {"config", "--token", origin}, "", {"config", "--token", origin}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolved resolved = resolve(c.line, c.input);
    ASSERT_TRUE(resolved.ok) << resolved.error;
    EXPECT_EQ(resolved.words, c.words);
    EXPECT_EQ(resolved.literal, c.literal);
  }
}

TEST(SecretArguments, UnreadableValuesAreRefused) {
  ScratchDirectory dir;
  struct Case {
    std::vector<std::string> line;
    std::string input;
    std::string error;
  };
  // In the second case the stream still holds the line two, yet the second - is refused: standard
  // input serves one value per command line.
  const Case cases[] = {
      {{"config", "--seed", "-"}, "", "Cannot read the value of --seed from standard input"},
      {{"config", "--seed", "-", "--token", "http://o.test/", "-"}, "one\ntwo\n",
       "Cannot read the value of --token from standard input"},
      {{"config", "--seed", "@" + dir.file("none")}, "",
       "Cannot read the value of --seed from '" + dir.file("none") + "': No such file or directory"},
  };
  for (const Case& c : cases) {
    Resolved resolved = resolve(c.line, c.input);
    EXPECT_FALSE(resolved.ok);
    EXPECT_EQ(resolved.error, c.error);
  }
}

TEST(SecretArguments, WipedArgumentKeepsItsPlace) {
  // --token and its NUL fill 8 bytes, so the secret starts at offset 8. Its 6 bytes become NULs
  // between the two terminators, 8 NULs in a row, and next stays at offset 15.
  char memory[] = "--token\0secret\0next";
  wipe_argument(memory + 8);
  EXPECT_EQ(std::string(memory, sizeof(memory) - 1), std::string("--token\0\0\0\0\0\0\0\0next", 19));
}

}  // namespace

/*
 * Checks how a command line becomes an Options object and how a command takes values out of it. In
 * the table-driven test, views turns strings into the form parse_options expects, and the parse
 * yields either an error text or an Options. The row's take function then reads values as a
 * command would, and find_unused reports what is left. Reading marks an option or argument as
 * used, so take has to run before the check for leftovers. Other tests cover copied values, single
 * use, positional arguments and the option table. The argument strings must stay alive and unmoved
 * while views of them are in use.
 */
#include "vemrafs/commands/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "abstract/types/blob_id.h"
#include "abstract/types/object_id.h"
#include "common/os/path.h"
#include "vemrafs/commands/command_protocol.h"

namespace {

// Uses the explicit size, so the text need not end in a null character.
std::string options_text(ConstArray<char> value) { return std::string(value.data, value.size); }

// Views over the strings, as the command line hands its arguments over.
std::vector<ConstArray<char>> views(const std::vector<std::string>& args) {
  std::vector<ConstArray<char>> result;
  // The loop variable has to be a reference: a copy would die at the end of each pass and leave
  // the view pointing at freed text. For the same reason args must outlive the result.
  for (const std::string& arg : args) result.push_back({arg.size(), arg.data()});
  return result;
}

// 64 digits for 32 bytes, from 0x00 to 0xff, with the first half in lower case and the second in
// upper case, so both spellings have to parse.
const char OBJECT_HEX[] = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// One command line and what becomes of it. take plays the part of a
// command's prepare: it reads (and so marks) what the command would read and
// checks the values; the check for leftovers runs after it.
struct CommandLineCase {
  // The arguments as typed after the program name. When error is set, the fields after it are not
  // looked at, and such rows leave take null.
  std::vector<std::string> args;
  // The parse error, or empty when the line parses.
  std::string error;
  // The command word, or the command an option implied when no word was given.
  std::string command;
  // Must be callable in a row that parses, since the test calls it without a check.
  std::function<void(Options*)> take;
  // The leftover error after take, or empty when everything was used.
  std::string unused;
};

// Leaves whatever is on the line unread, so the first leftover turns up in the row's unused text.
void take_nothing(Options*) {}

// The expected value is in milliseconds: "2s" is 2000 and "1m" is 60000. For "2147484s" the
// product 2147484000 exceeds the 32-bit signed range, and subtracting 4294967296 gives the
// -2147483296 of that row.
std::function<void(Options*)> takes_interval(int64_t expected) {
  return [expected](Options* options) {
    const int64_t* interval = options->use_option<int64_t>("--interval");
    // ASSERT returns from the lambda alone. It keeps the next line from dereferencing null, while
    // the test itself goes on to the leftover check.
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(*interval, expected);
  };
}

// The rows show that the number is not validated: "twelve" reads as 0 and "-1" as UINT64_MAX, both
// without a parse error.
std::function<void(Options*)> takes_ino(uint64_t expected) {
  return [expected](Options* options) {
    const uint64_t* ino = options->use_option<uint64_t>("--inode");
    ASSERT_NE(ino, nullptr);
    // Option::ALL is a marker address and not a number, so it has to be ruled out before the
    // pointer is dereferenced.
    ASSERT_NE(static_cast<const void*>(ino), Option::ALL);
    EXPECT_EQ(*ino, expected);
  };
}

// name is captured as a bare pointer and has to be a literal or live as long as the function,
// whereas expected is copied into the lambda.
std::function<void(Options*)> takes_text(const char* name, std::string expected) {
  return [name, expected](Options* options) {
    const ConstArray<char>* value = options->use_option<ConstArray<char>>(name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(options_text(*value), expected);
  };
}

// For options without an argument. A successful use_flag also marks the option, which keeps it out
// of the leftovers.
std::function<void(Options*)> takes_flag(const char* name) {
  return [name](Options* options) { EXPECT_TRUE(options->use_flag(name)); };
}

const std::vector<CommandLineCase>& command_line_cases() {
  // On implied commands: --stats implies query, while --inproc and --offline imply start. "--stats
  // --inproc" disagree and leave no command, and a following --offline sets start again.
  // "--offline --inproc" agree, so start stays. An explicit word wins, as in "--object <id>
  // inspect", although --object alone implies query.
  static const std::vector<CommandLineCase> cases = {
      // The command word and the implied command.
      {{"-d", "/tmp/x", "query"}, "", "query",
       [](Options* options) {
         const OSPath* path = options->use_option<OSPath>("-d");
         ASSERT_NE(path, nullptr);
         EXPECT_EQ(options_text(*path), "/tmp/x");
         // The path has to end in a null character just beyond its size, as operating system calls
         // expect.
         EXPECT_EQ(path->data[path->size], '\0');
       },
       ""},
      {{"--stats"}, "", "query", takes_flag("--stats"), ""},
      {{"--stats", "--inproc"}, "No command specified", "", nullptr, ""},
      // After two different implied commands cancelled each other, a later
      // option implies its command again.
      {{"--stats", "--inproc", "--offline"}, "", "start", take_nothing, "Unused option: '--stats'"},
      {{"--offline", "--inproc"}, "", "start", take_nothing, "Unused option: '--offline'"},
      {{}, "No command specified", "", nullptr, ""},
      {{"--object", OBJECT_HEX, "inspect"}, "", "inspect",
       [](Options* options) {
         const ObjectIdV1* id = options->use_option<ObjectIdV1>("--object");
         ASSERT_NE(id, nullptr);
         // The first and last byte show that the digits are read from left to right and that the
         // id is filled to its end.
         EXPECT_EQ(id->bytes[0], 0x00);
         EXPECT_EQ(id->bytes[31], 0xff);
       },
       ""},

      // Option arguments: taken whatever they look like, and parsed.
      {{"--object", "--blob"}, "Option --object failed to parse argument(s)", "", nullptr, ""},
      {{"query", "--object"}, "Option --object requires argument: <object id>", "", nullptr, ""},
      {{"--object", "all"}, "", "query",
       [](Options* options) { EXPECT_EQ(options->use_option<ObjectIdV1>("--object"), Option::ALL); }, ""},
      {{"--object", "abc"}, "Option --object failed to parse argument(s)", "", nullptr, ""},
      {{"--blob", "all"}, "", "query",
       [](Options* options) { EXPECT_EQ(options->use_option<BlobId>("--blob"), Option::ALL); }, ""},
      {{"--blob", "main-0-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}, "", "query",
       [](Options* options) {
         // This id text gives a real pointer to a value equal to BLOB_NONE. The text "all" in the
         // row before gives the marker Option::ALL instead, which must not be dereferenced.
         const BlobId* id = options->use_option<BlobId>("--blob");
         ASSERT_NE(id, nullptr);
         EXPECT_TRUE(BlobId::equal(*id, BLOB_NONE));
       },
       ""},
      {{"--blob", "main-12"}, "Option --blob failed to parse argument(s)", "", nullptr, ""},
      {{"--mount"}, "Option --mount requires arguments: <drive number> <mount name>", "", nullptr, ""},
      {{"--mount", "3"}, "Option --mount requires arguments: <drive number> <mount name>", "", nullptr, ""},
      {{"--mount", "0", "work"}, "Option --mount failed to parse argument(s)", "", nullptr, ""},
      {{"--mount", "drive", "work"}, "Option --mount failed to parse argument(s)", "", nullptr, ""},
      {{"--mount", "3", ""}, "Option --mount failed to parse argument(s)", "", nullptr, ""},
      {{"--mount", "3", "work"}, "", "start",
       [](Options* options) {
         // Both arguments arrive in one struct. The rows before this one show what is refused: a
         // missing name, drive number 0, a drive that is not a number, and an empty name.
         const OptionMount* mount = options->use_option<OptionMount>("--mount");
         ASSERT_NE(mount, nullptr);
         EXPECT_EQ(mount->drive, 3u);
         EXPECT_EQ(options_text(mount->name), "work");
       },
       ""},
      {{"--interval", "250ms", "x"}, "", "x", takes_interval(250), ""},
      {{"--interval", "2s", "x"}, "", "x", takes_interval(2000), ""},
      {{"--interval", "1m", "x"}, "", "x", takes_interval(60000), ""},
      {{"--interval", "-3s", "x"}, "", "x", takes_interval(-3000), ""},
      // The product wraps in 32 bits and is sign-extended.
      {{"--interval", "2147484s", "x"}, "", "x", takes_interval(-2147483296), ""},
      {{"--interval", "250", "x"}, "Option --interval failed to parse argument(s)", "", nullptr, ""},
      {{"--interval", "250h", "x"}, "Option --interval failed to parse argument(s)", "", nullptr, ""},
      {{"--interval", "250msx", "x"}, "Option --interval failed to parse argument(s)", "", nullptr, ""},
      {{"--interval", "ms", "x"}, "Option --interval failed to parse argument(s)", "", nullptr, ""},
      {{"--token", "https://h", "a", "--token", "https://h", "b"}, "Duplicate option: --token", "", nullptr, ""},
      {{"--token", "https://h", "data"}, "", "config",
       [](Options* options) {
         const OptionToken* token = options->use_option<OptionToken>("--token");
         ASSERT_NE(token, nullptr);
         EXPECT_EQ(options_text(token->origin), "https://h");
         EXPECT_EQ(options_text(token->data), "data");
       },
       ""},
      {{"--token", "ftp://h", "data"}, "Option --token failed to parse argument(s)", "", nullptr, ""},
      {{"--inode", "all"}, "", "query",
       [](Options* options) { EXPECT_EQ(options->use_option<uint64_t>("--inode"), Option::ALL); }, ""},
      {{"--inode", "12"}, "", "query", takes_ino(12), ""},
      {{"--inode", "twelve"}, "", "query", takes_ino(0), ""},
      {{"--inode", "-1"}, "", "query", takes_ino(UINT64_MAX), ""},
      {{"--remote", "https://drive.example/d/1", "x"}, "", "x", takes_text("--remote", "https://drive.example/d/1"),
       ""},
      {{"--remote", "ftp://drive.example", "x"}, "Option --remote failed to parse argument(s)", "", nullptr, ""},
      {{"--user", "Ann Lee <ann@example.com>", "x"}, "", "x", takes_text("--user", "Ann Lee <ann@example.com>"), ""},
      {{"--author", "not a mailbox", "x"}, "Option --author failed to parse argument(s)", "", nullptr, ""},
      {{"--parameter", "-5", "x"}, "", "x",
       [](Options* options) { EXPECT_EQ(*options->use_option<int32_t>("--parameter"), -5); }, ""},
      {{"--parameter", "five", "x"}, "Option --parameter failed to parse argument(s)", "", nullptr, ""},
      {{"--patch", "0", "x"}, "Option --patch failed to parse argument(s)", "", nullptr, ""},
      {{"--patch", "4294967297", "x"}, "", "x",
       [](Options* options) { EXPECT_EQ(*options->use_option<uint32_t>("--patch"), 1u); }, ""},
      {{"--ewma-alpha", "0.25"}, "", "config:http",
       [](Options* options) { EXPECT_EQ(*options->use_option<double>("--ewma-alpha"), 0.25); }, ""},
      {{"--ewma-alpha", "half"}, "Option --ewma-alpha failed to parse argument(s)", "", nullptr, ""},

      // Names outside the table.
      {{"query", "--nope"}, "Unrecognised option: --nope", "", nullptr, ""},
      {{"query", "-"}, "Unrecognised option: -", "", nullptr, ""},
      {{"query", "--Stats"}, "Unrecognised option: --Stats", "", nullptr, ""},

      // Leftovers: rows that parse but that no command reads, and positional
      // arguments, which are reported first.
      {{"x", "-i", "in.txt"}, "", "x", take_nothing, "Unused option: '-i'"},
      {{"x", "--add"}, "", "x", take_nothing, "Unused option: '--add'"},
      {{"x", "--list"}, "", "x", take_nothing, "Unused option: '--list'"},
      {{"x", "--remove"}, "", "x", take_nothing, "Unused option: '--remove'"},
      {{"--add"}, "", "pin", take_nothing, "Unused option: '--add'"},
      {{"query", "x", "-i", "in.txt"}, "", "query", take_nothing, "Unused argument: 'x'"},
      {{"query", ""}, "", "query", take_nothing, "Unused argument: ''"},
  };
  return cases;
}

// The brackets keep empty arguments visible in a failure message: "query" followed by an empty
// string gives "[query] []".
std::string describe(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += "[" + arg + "] ";
  return line;
}

TEST(OptionsTest, CommandLinesAndTheirOutcomes) {
  for (const CommandLineCase& c : command_line_cases()) {
    SCOPED_TRACE(describe(c.args));
    // A fresh allocator for each row, so no row sees options or texts of another.
    Allocator allocator;
    std::vector<ConstArray<char>> args = views(c.args);
    ConstArray<char> error;
    Options* options = parse_options(&allocator, {args.size(), args.data()}, &error);
    // A failed parse gives no Options, just the error text, so the remaining checks do not apply.
    if (!c.error.empty()) {
      EXPECT_EQ(options, nullptr);
      EXPECT_EQ(options_text(error), c.error);
      continue;
    }
    // EXPECT with a continue, rather than ASSERT, lets the rows after a failing one still run.
    EXPECT_NE(options, nullptr) << options_text(error);
    if (!options) continue;
    EXPECT_EQ(options_text(options->command), c.command);
    // Parsing leaves the fields that describe a remote caller at their local values: connection -1
    // and no host name.
    EXPECT_EQ(options->ipc_connection_id, -1);
    EXPECT_TRUE(options->source_host_name.empty());
    c.take(options);
    ConstArray<char> unused;
    // The return value tells whether anything was left over, and the text must be empty when
    // nothing was.
    EXPECT_EQ(find_unused(&allocator, *options, &unused), !c.unused.empty());
    EXPECT_EQ(options_text(unused), c.unused);
  }
}

TEST(OptionsTest, DotIsTheWorkingDirectory) {
  Allocator allocator;
  std::vector<std::string> line = {"-d", ".", "x"};
  std::vector<ConstArray<char>> args = views(line);
  ConstArray<char> error;
  Options* options = parse_options(&allocator, {args.size(), args.data()}, &error);
  ASSERT_NE(options, nullptr);
  const OSPath* path = options->use_option<OSPath>("-d");
  ASSERT_NE(path, nullptr);
  // The dot is replaced during parsing, so the command receives the full directory and not ".".
  EXPECT_EQ(options_text(*path), options_text(OSPath::get_cwd(&allocator)));
}

// Parsed values are copies in the allocator, except the texts of --token
// and --mount: changing the argument strings afterwards changes nothing.
TEST(OptionsTest, ValuesAreCopies) {
  Allocator allocator;
  std::vector<std::string> line = {"--remote", "https://h/d", "--seed", "s33d", "-o", "/tmp/out", "x"};
  std::vector<ConstArray<char>> args = views(line);
  ConstArray<char> error;
  Options* options = parse_options(&allocator, {args.size(), args.data()}, &error);
  ASSERT_NE(options, nullptr);
  // Indices 1, 3 and 5 are the three option values. Assigning the same length overwrites the
  // characters in place, so a value that still pointed into line would now read as a row of '#'.
  for (size_t value : {1, 3, 5}) line[value].assign(line[value].size(), '#');

  EXPECT_EQ(options_text(*options->use_option<ConstArray<char>>("--remote")), "https://h/d");
  const ConstArray<unsigned char>* seed = options->use_option<ConstArray<unsigned char>>("--seed");
  ASSERT_NE(seed, nullptr);
  // The seed is kept as raw bytes, so it needs a cast before it can be compared as text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seed->data), seed->size), "s33d");
  EXPECT_EQ(options_text(*options->use_option<OSPath>("-o")), "/tmp/out");
}

TEST(OptionsTest, UseOptionAndUseFlagTakeAnOptionOnce) {
  Allocator allocator;
  std::vector<std::string> line = {"x", "--raw", "-n", "7"};
  std::vector<ConstArray<char>> args = views(line);
  ConstArray<char> error;
  Options* options = parse_options(&allocator, {args.size(), args.data()}, &error);
  ASSERT_NE(options, nullptr);

  const int32_t fallback = 42;
  // --max-uploads is not on the line, so the caller's own fallback pointer comes back. Comparing
  // addresses, not values, proves that nothing was copied.
  EXPECT_EQ(options->use_option<int32_t>("--max-uploads", &fallback), &fallback);
  EXPECT_EQ(*options->use_option<int32_t>("-n", &fallback), 7);
  // The first read marked -n as used, so a second one treats it as absent and returns the fallback
  // instead of 7.
  EXPECT_EQ(options->use_option<int32_t>("-n", &fallback), &fallback);
  EXPECT_FALSE(options->use_flag("--basic"));
  EXPECT_TRUE(options->use_flag("--raw"));
  // A flag can likewise be taken once; after that it reads as if it had not been given.
  EXPECT_FALSE(options->use_flag("--raw"));
}

// Reads the first positional argument as a T (starting from 99) and gives
// its value as text.
template <typename T>
bool use_as(Options* options, std::string* value) {
  // 99 occurs in no expected value, so a call that left the number untouched would be noticed.
  T number = 99;
  // Index 0 is the first argument after the command word, which is not counted.
  bool found = options->use_extra_argument(0, &number);
  *value = std::to_string(number);
  return found;
}

// Each form of use_extra_argument over one argument text.
TEST(OptionsTest, ExtraArguments) {
  struct Case {
    std::string argument;
    // An instantiation of use_as, which fixes the integer or floating type that the argument is
    // read into.
    bool (*use)(Options*, std::string* value);
    bool returns;
    std::string value;
  };
  // Apart from unsigned long long, the integer types go through 32 bits: 4294967297 is 2^32 + 1
  // and becomes 1, and 4294967289 is 2^32 - 7 and becomes -7. For unsigned long, 4294967295
  // becomes -1 and is sign-extended to the 64-bit maximum. unsigned int and unsigned long long
  // return false for zero, whether typed or from text that is no number, while int and double
  // return true.
  const Case cases[] = {
      {"0", use_as<unsigned int>, false, "0"},
      {"word", use_as<unsigned int>, false, "0"},
      {"4294967297", use_as<unsigned int>, true, "1"},
      {"17", use_as<unsigned int>, true, "17"},
      {"12abc", use_as<int>, true, "12"},
      {"4294967289", use_as<int>, true, "-7"},
      {"word", use_as<int>, true, "0"},
      {"4294967297", use_as<int>, true, "1"},
      {"4294967295", use_as<unsigned long>, true, "18446744073709551615"},
      {"4294967297", use_as<long long>, true, "1"},
      {"4294967294", use_as<long long>, true, "-2"},
      {"4294967297", use_as<unsigned long long>, true, "4294967297"},
      {"0", use_as<unsigned long long>, false, "0"},
      {"2.5", use_as<double>, true, "2.500000"},
      {"word", use_as<double>, true, "0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    Allocator allocator;
    std::vector<std::string> line = {"cmd", c.argument};
    std::vector<ConstArray<char>> args = views(line);
    ConstArray<char> error;
    Options* options = parse_options(&allocator, {args.size(), args.data()}, &error);
    ASSERT_NE(options, nullptr);
    std::string value;
    EXPECT_EQ(c.use(options, &value), c.returns);
    EXPECT_EQ(value, c.value);
    // The argument counts as used even when the call returned false, so a rejected zero is not
    // reported again as a leftover.
    EXPECT_TRUE(options->arguments[0].used);
  }
}

TEST(OptionsTest, ExtraArgumentBeyondTheLastIsAbsent) {
  Allocator allocator;
  std::vector<std::string> line = {"cmd", "5"};
  std::vector<ConstArray<char>> args = views(line);
  ConstArray<char> error;
  Options* options = parse_options(&allocator, {args.size(), args.data()}, &error);
  ASSERT_NE(options, nullptr);
  int value = 99;
  // Index 1 is one past the single argument. The call must leave both the output value and the
  // used mark of argument 0 alone.
  EXPECT_FALSE(options->use_extra_argument(1, &value));
  EXPECT_EQ(value, 99);
  EXPECT_FALSE(options->arguments[0].used);
}

// The table keeps the first of the two "--token" rows.
TEST(OptionsTest, TableKeepsTheFirstRowOfAName) {
  // The count is of distinct names, so it has to be changed whenever an option is added or
  // removed.
  EXPECT_EQ(OPTIONS.size(), 86u);
  const OptionDef& token = OPTIONS.at(str("--token"));
  EXPECT_EQ(options_text(token.implied_command), "config");
  // Two arguments, an origin and its data, identify the row that was kept.
  EXPECT_EQ(token.num_args, 2);
  for (const auto& [name, def] : OPTIONS) {
    SCOPED_TRACE(options_text(name));
    // The help text names the arguments in the "requires argument" error, so it must be present
    // exactly when an option takes some.
    EXPECT_EQ(def.num_args == 0, def.argument_help.empty());
    EXPECT_EQ(name[0], '-');
  }
}

}  // namespace

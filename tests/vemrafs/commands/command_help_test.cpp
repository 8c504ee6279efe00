#include "vemrafs/commands/command_help.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

namespace {

std::string text_of(ConstArray<char> text) { return {text.data, static_cast<size_t>(text.size)}; }

std::string usage_of(const std::string& command) { return command_usage(str("vemrafs"), str(command.c_str())); }

// The options a usage names: every word that starts with "-" and a letter.
std::set<std::string> options_named(const std::string& usage) {
  static const std::regex option(R"((^|[\s\[|(])(--?[a-z][a-z0-9-]*))");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[2].str());
  }
  found.erase("-h");
  found.erase("--help");
  return found;
}

// A usage may name only options the parser knows: anything else is refused
// as "Unrecognised option" when a user types it.
TEST(CommandHelpTest, EveryOptionAUsageNamesIsOneTheParserTakes) {
  for (const auto& [name, def] : COMMANDS) {
    std::string usage = usage_of(text_of(name));
    for (const std::string& option : options_named(usage)) {
      EXPECT_NE(OPTIONS.find(str(option.c_str())), OPTIONS.end())
          << text_of(name) << "'s usage names " << option << ", which the parser does not know";
    }
  }
}

// An option that belongs to one command (it implies it) is named in that
// command's usage, with the value the parser reads.
TEST(CommandHelpTest, EveryCommandsOwnOptionsAreInItsUsage) {
  // These parse, but no command reads them: a line with one is refused.
  const std::set<std::string> read_by_none = {"--add", "--list", "--remove"};
  for (const auto& [option, row] : OPTIONS) {
    std::string command = text_of(row.implied_command);
    if (command.empty() || lookup_command(row.implied_command) == nullptr) continue;
    if (read_by_none.count(text_of(option)) != 0) continue;
    std::string usage = usage_of(command);
    std::string named = text_of(option);
    EXPECT_EQ(options_named(usage).count(named), 1u) << command << "'s usage does not name " << named;
    std::string value = text_of(row.argument_help);
    if (command == "config:http") {
      EXPECT_NE(usage.find(named + " " + value), std::string::npos) << named << " with its value " << value;
    }
  }
}

// The settings config:http prints are the ones its help names, beside the
// option that sets each.
TEST(CommandHelpTest, ConfigHttpsHelpNamesWhatItPrints) {
  std::string usage = usage_of("config:http");
  for (const auto& [option, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"--max-downloads", "max_concurrent_downloads"},
           {"--max-chunk-size-bytes", "max_chunk_size"},
           {"--ewma-alpha", "ewma_alpha"},
           {"--rate-limit-backoff-max-ms", "rate_limit_backoff_max_ms"}}) {
    std::regex line(std::string(R"(\n\s+)") + option + R"( <[^>\n]*>\s+)" + name + R"(\s)");
    EXPECT_TRUE(std::regex_search(usage, line)) << option << " -> " << name << " in\n" << usage;
  }
}

TEST(CommandHelpTest, UsagesSayWhatTheCommandsReallyDo) {
  struct Case {
    const char* command;
    const char* text;
  };
  const Case cases[] = {
      {"mount", "/mnt/vemrafs/<name>"},           // the real default base
      {"cache", "cache status <drive> <path>"},   // its arguments
      {"cache:watch", "--interval <duration>"},   // the parser wants a unit
      {"cache:watch", "500ms, 2s, 1m"},
      {"import:tree", "packed patch"},
      {"import:file", "<absolute path of the file here>"},
  };
  for (const Case& c : cases) {
    std::string usage = usage_of(c.command);
    if (lookup_command(str(c.command)) == nullptr) continue;
    EXPECT_NE(usage.find(c.text), std::string::npos) << c.command << ": " << usage;
  }
}

// A help word asks the command's usage wherever the options put the
// command word: the README writes every command after "-d <db>".
TEST(CommandHelpTest, HelpIsAskedOfTheCommandWordWhereverItStands) {
  struct Case {
    std::vector<const char*> args;
    const char* command;  // "" when no command's usage is asked
  };
  const Case cases[] = {
      {{"mount", "--help"}, "mount"},
      {{"-d", "/tmp/db", "mount", "--help"}, "mount"},
      {{"-d", "/tmp/db", "cache", "status", "-h"}, "cache"},
      {{"mount", "-d", "/tmp/db", "-h"}, "mount"},
      {{"--help", "-d", "/tmp/db", "list-commits"}, "list-commits"},
      {{"--mount", "3", "work", "start", "--help"}, "start"},
      // An option's value is no command word, nor a help word.
      {{"--mount", "3", "work", "--help"}, ""},
      {{"--seed", "--help", "config"}, ""},
      {{"-d", "/tmp/db", "mount", "1", "work"}, ""},
      {{"--help"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<ConstArray<char>> args;
    for (const char* arg : c.args) args.push_back(str(arg));
    EXPECT_EQ(text_of(command_help_asked({args.size(), args.data()})), c.command) << c.args.size() << " words, "
                                                                                  << c.args[0] << "...";
  }
}

TEST(CommandHelpTest, VersionLineNamesVersionAndRevision) {
  std::string line = version_line(str("vemrafs"));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(vemrafs [0-9][0-9.]*[^ ]* \([0-9a-f]{7,}\))"))) << line;
}

}  // namespace

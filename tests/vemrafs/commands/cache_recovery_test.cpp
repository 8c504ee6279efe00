// Recovery of file contents from cache directories written by hand: which
// meta files are copied, skipped or reported, how copies are named, and
// the command's summary.
#include "vemrafs/commands/cache_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/file_io/cache_file_meta.h"
#include "support/file_contents.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_runner.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  return file_contents(path);
}

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The text with every character that means something in a pattern escaped.
std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

struct MetaFile {
  std::string name;  // stored file name
  uint64_t size = 0;
  uint32_t present_pages = 0;
  std::string external;  // external path, empty for none
  uint8_t signature_byte_8 = 0;
};

// A meta header as the cache store lays it out.
std::string meta_bytes(const MetaFile& file) {
  CacheFileMeta header{};
  std::memcpy(header.signature, CacheFileMeta::SIGNATURE, sizeof header.signature);
  header.signature[8] = file.signature_byte_8;
  header.size = file.size;
  header.present_pages = file.present_pages;
  std::memcpy(header.original_filename, file.name.data(), std::min(file.name.size(), sizeof header.original_filename));
  if (!file.external.empty()) {
    std::memcpy(header.external_path_bytes, file.external.data(), file.external.size());
    header.external_path.set(ConstArray<char>{file.external.size(), header.external_path_bytes});
  }
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

class CacheRecoveryTest : public ::testing::Test {
 protected:
  std::string db() const { return directory_.path(); }
  std::string output() const { return directory_.file("recovery"); }

  // base is the path below the database directory without extension.
  void add(const std::string& base, const MetaFile& meta, const std::string* data = nullptr) {
    write_file(db() + "/" + base + ".meta", meta_bytes(meta));
    if (data) write_file(db() + "/" + base + ".data", *data);
  }

  // The walk with its standard output; the counters in *stats.
  std::string recover(RecoverStats* stats) {
    fs::create_directories(output());
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    recover_cache_files(OSPath(db().size(), db().data()), OSPath(output().size(), output().data()), stats);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  std::vector<std::string> recovered_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(output())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDirectory directory_;
};

// Every directory is walked, every meta file counted; only files with a
// stored name and data beside them are copied, each under its name.
TEST_F(CacheRecoveryTest, CopiesNamedFilesAndReportsTheRest) {
  const std::string full(100, 'f');
  const std::string partial(20000, 'p');  // two pages, one holding data
  add("cache/ab/full", {"notes.txt", 100, 1}, &full);
  add("outbound/partial", {"photo.jpg", 20000, 1}, &partial);
  add("inbound/escaping", {"../x", 100, 1}, &full);
  add("cache/cd/foreign", {"foreign.txt", 100, 1, "", 1}, &full);
  add("cache/cd/empty", {"empty.txt", 0, 0}, &full);
  add("cache/ab/nameless", {"", 100, 1}, &full);
  add("cache/ab/dot", {"..", 100, 1}, &full);
  add("cache/ab/external", {"linked.txt", 100, 0, "/outside/linked.txt"});
  add("cache/ef/elsewhere", {"moved.txt", 100, 1});  // data under another root
  write_file(db() + "/cache/ab/full.data.tmp", "not a meta file");

  RecoverStats stats;
  const std::string out = recover(&stats);

  EXPECT_EQ(stats.total, 9u);
  EXPECT_EQ(stats.recovered, 3u);
  EXPECT_EQ(stats.partially_recovered, 1u);
  EXPECT_EQ(stats.external, 1u);
  EXPECT_EQ(recovered_names(), (std::vector<std::string>{".._x", "notes.txt", "photo.jpg.partial"}));
  EXPECT_EQ(read_file(output() + "/notes.txt"), full);
  EXPECT_EQ(read_file(output() + "/photo.jpg.partial"), partial);

  // A numbered report of exactly these lines.
  auto has = [&](const std::string& lines) { return std::regex_search(out, std::regex("\\[\\d{3}\\] " + escaped(lines))); };
  EXPECT_TRUE(has("recovered fully:\n     src: " + db() + "/cache/ab/full.data\n     dst: " + output() + "/notes.txt\n"))
      << out;
  EXPECT_TRUE(has("recovered partially:\n     src: " + db() + "/outbound/partial.data\n     dst: " + output() +
                  "/photo.jpg.partial\n"))
      << out;
  EXPECT_TRUE(has("skipped, no name stored in meta: " + db() + "/cache/ab/nameless.meta\n")) << out;
  EXPECT_TRUE(has("skipped, no name stored in meta: " + db() + "/cache/ab/dot.meta\n")) << out;
  EXPECT_TRUE(has("external file skipped\n     meta:     " + db() +
                  "/cache/ab/external.meta\n     external: /outside/linked.txt\n"))
      << out;
  EXPECT_TRUE(
      has("failed to copy file:\n     src: " + db() + "/cache/ef/elsewhere.data\n     dst: " + output() + "/moved.txt\n"))
      << out;
  // Each meta file but the foreign and the empty one has its report.
  const std::regex numbered("\\[\\d{3}\\]");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), numbered), std::sregex_iterator()), 7) << out;
  EXPECT_FALSE(fs::exists(db() + "/x"));
}

// A taken name gets the first free number before its extension (after the
// whole name when it has none), the suffix of a partial copy last; when
// all 99 numbers are taken nothing is replaced and the copy fails.
TEST_F(CacheRecoveryTest, TakenNamesGetTheFirstFreeNumber) {
  struct Case {
    MetaFile meta;
    std::vector<std::string> taken;
    std::string expected;  // empty: the copy fails
  };
  std::vector<std::string> all_numbers{"full.txt"};
  for (int i = 1; i <= 99; ++i) all_numbers.push_back("full (" + std::to_string(i) + ").txt");
  const Case cases[] = {
      {{"a.txt", 100, 1}, {"a.txt", "a (1).txt"}, "a (2).txt"},
      {{"README", 100, 1}, {"README"}, "README (1)"},
      {{"archive.tar.gz", 100, 1}, {"archive.tar.gz"}, "archive.tar (1).gz"},
      {{"b.bin", 20000, 1}, {"b.bin.partial"}, "b (1).bin.partial"},
      {{"full.txt", 100, 1}, all_numbers, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta.name);
    fs::remove_all(output());
    fs::remove_all(db() + "/cache");
    fs::create_directories(output());
    for (const std::string& name : c.taken) write_file(output() + "/" + name, "taken");
    const std::string data(c.meta.size, 'd');
    add("cache/00/blob", c.meta, &data);

    RecoverStats stats;
    const std::string out = recover(&stats);
    EXPECT_EQ(stats.recovered, c.expected.empty() ? 0u : 1u) << out;
    for (const std::string& name : c.taken) EXPECT_EQ(read_file(output() + "/" + name), "taken") << name;
    if (!c.expected.empty()) EXPECT_EQ(read_file(output() + "/" + c.expected), data);
    EXPECT_EQ(recovered_names().size(), c.taken.size() + (c.expected.empty() ? 0 : 1));
  }
}

// The command: no database or daemon, the directory from -d, the copies
// under its "recovery", and the summary as the result.
TEST_F(CacheRecoveryTest, CommandPrintsTheSummary) {
  const std::string data(50, 'x');
  add("cache/ab/one", {"one.txt", 50, 1}, &data);
  CommandRunner runner(nullptr);
  CommandRun run = runner.run({"cache", "recover", "-d", db()});
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.bits, 0);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output,
            "Summary:\n  Total cache files: 1\n  Recovered: 1\n  Partially recovered: 0\n  External (skipped): 0\n\n");
  EXPECT_EQ(read_file(output() + "/one.txt"), data);

  // Where the output directory cannot be made, nothing is walked.
  fs::remove_all(output());
  write_file(output(), "a file in the way");
  run = runner.run({"cache", "recover", "-d", db()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Failed to create recovery output directory\n\n");
}

}  // namespace

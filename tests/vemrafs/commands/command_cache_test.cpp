// The "cache" command: its command-line checks, the settings over a fresh
// database, and the daemon's actions over real cache files and the cache
// manager's state.
#include "vemrafs/commands/command_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "abstract/utils/byte_string.h"
#include "common/types/blob_transfer_state.h"
#include "support/scratch_directory.h"
#include "vemrafs/cache/cache_manager_fixture.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/global.h"

namespace {

// Any connection id but -1 runs as a call the daemon received.
constexpr int32_t DAEMON_CALL = 3;

// Pairs the words of a command line with the whole refusal text, compared exactly, so rewording a
// message means changing it here too. The cases cover a missing action, key or value, an unknown
// one, and words or options left over after parsing. In "clear 12 abc" the first ino is fine and
// the second alone causes the refusal. Drive number 0 gets the same answer as a missing path.
TEST(CommandCacheTest, PrepareRefusesWrongCommandLines) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"cache"}, "Requires argument <action> (show, clean, status, get, set, recover, info)"},
      {{"cache", "foo"}, "Invalid cache action\n\nExpecting 'show', 'clean', 'clear', 'get', 'set', 'recover' or 'info'"},
      {{"cache", "get"}, "Requires argument <key> (max-size, clear-ratio, clean-interval, or root-dir)"},
      {{"cache", "set"}, "Requires argument <key> (max-size, clear-ratio, clean-interval, or root-dir)"},
      {{"cache", "get", "x"},
       "Invalid cache key\n\nExpecting 'max-size', 'clear-ratio', 'clean-interval', or 'root-dir'"},
      {{"cache", "set", "clear-ratio"}, "Requires argument <value> (clear ratio, default 0.9)"},
      {{"cache", "set", "clean-interval"}, "Requires argument <value> (clean interval in ms, default 5m)"},
      {{"cache", "set", "root-dir"}, "Requires argument <value> (root dir string, default is db path)"},
      {{"cache", "set", "max-size"}, "Requires argument <value> (max cache size in MiB, default 25600)"},
      {{"cache", "clear", "12", "abc"}, "Invalid ino"},
      {{"cache", "clear", "--unlinked", "12"}, "'--unlinked' cannot be combined with inos"},
      {{"cache", "status", "3"}, "Requires arguments <drive number> <path>"},
      {{"cache", "status", "0", "/"}, "Requires arguments <drive number> <path>"},
      {{"cache", "show", "extra"}, "Unused argument: 'extra'"},
      {{"cache", "show", "--raw"}, "Unused option: '--raw'"},
  };
  // There is no database behind this runner, so the refusals have to come from the checks made
  // before a command runs. One runner serves all cases, so a refused line must leave nothing
  // behind that changes the answer to the next.
  CommandRunner runner(nullptr);
  for (const auto& [args, error] : cases) {
    CommandRun run = runner.run(args);
    EXPECT_FALSE(run.prepared) << args.back();
    EXPECT_EQ(run.error, error) << args.back();
  }
}

// Reading the cache manager needs the daemon, the settings a transaction
// (a write one through the daemon when it runs), recovery nothing.
TEST(CommandCacheTest, EachActionRunsWhereItsDataIs) {
  // Only the recover case uses this directory, as its -d argument.
  ScratchDirectory directory;
  const std::string dir = directory.path();
  // The second value is the complete result of preparing, not a bit to look for: a command that
  // asks for its transaction and something more would fail its case. For recover, 0 means that it
  // asks for nothing.
  const std::pair<std::vector<std::string>, ICommand::PrepareResult> cases[] = {
      {{"cache", "show"}, ICommand::NEEDS_INSTANCE},
      {{"cache", "clean"}, ICommand::NEEDS_INSTANCE},
      {{"cache", "clear", "--unlinked"}, ICommand::NEEDS_INSTANCE},
      {{"cache", "clear", "12", "13"}, ICommand::NEEDS_INSTANCE},
      {{"cache", "status", "3", "a/b"}, ICommand::NEEDS_INSTANCE},
      {{"cache", "info", "--raw"}, ICommand::NEEDS_INSTANCE},
      {{"cache", "get", "root-dir"}, ICommand::NEEDS_READ_TXN},
      {{"cache", "set", "clean-interval", "1000"}, ICommand::NEEDS_WRITE_TXN},
      {{"cache", "recover", "-d", dir}, 0},
  };
  for (const auto& [args, bits] : cases) {
    // Declared before the prepared command, so it is destroyed after it and anything the command
    // placed in it stays valid until then.
    Allocator allocator;
    PreparedCommand prepared;
    std::string error;
    // Calls the preparation directly instead of going through a runner, because only the result
    // matters here and most of these commands could not run without a daemon. The -1 marks a call
    // that did not arrive at the daemon. A refusal ends the test, since the result would then mean
    // nothing.
    ASSERT_TRUE(prepare_words(&allocator, args, {{}, -1, COMMAND_LINE_RULES}, &prepared, &error)) << error;
    EXPECT_EQ(prepared.result, bits) << args[1];
  }
}

// A fresh database in a directory of its own, and the commands run on it.
class CommandCacheSettingsTest : public ::testing::Test {
 protected:
  // The scratch directory holds no database yet, so the open has to create one. If it fails, the
  // fatal assertion keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(DriveDB::open(OSPath(path.size(), path.data()), DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db),
              GenericDB::SUCCESS);
  }
  // Closes before the members are destroyed, so the database is shut while its scratch directory
  // object still exists.
  void TearDown() override { GenericDB::close(&db); }

  // "<exit code> <output>" of a command that passed its checks.
  std::string output(const std::vector<std::string>& args) {
    // EXPECT is used because ASSERT cannot return from a function that gives back a string. A
    // refused command is therefore recorded as a failure and the comparison at the caller still
    // runs; tests that want a refusal call the runner themselves and read its error.
    CommandRun run = runner.run(args);
    EXPECT_TRUE(run.prepared) << run.error;
    return std::to_string(run.exit_code) + " " + run.output;
  }

  // The order of these members matters: path is read from directory, and runner takes the address
  // of db. The runner is built before SetUp opens the database, so it must not be used until SetUp
  // has finished.
  ScratchDirectory directory;
  const std::string path = directory.path();
  DriveDB db{};
  CommandRunner runner{&db};
};

TEST_F(CommandCacheSettingsTest, SettingsOfAFreshDatabase) {

  // With nothing stored, three of the keys answer with a default and exit code 0: 25600 MiB is 25
  // GiB, and 300000 ms is the 5m named in the usage text. The root dir has no stored default to
  // show, so reading it exits with 1.
  EXPECT_EQ(output({"cache", "get", "max-size"}), "0 Max cache size: 25600MB\n\n");
  EXPECT_EQ(output({"cache", "get", "clear-ratio"}), "0 Clear ratio: 0.9\n\n");
  EXPECT_EQ(output({"cache", "get", "clean-interval"}), "0 Clean interval: 300000\n\n");
  EXPECT_EQ(output({"cache", "get", "root-dir"}), "1 Failed to get root dir\n\n");

  // Each value is set and then read by a separate command, so it has to pass through the database.
  // The root can move freely here because no cache files exist under the database directory, and
  // /x itself need not exist. Its answer does not repeat the value, unlike those of the other
  // three keys.
  EXPECT_EQ(output({"cache", "set", "root-dir", "/x"}), "0 Cache config updated\n\n");
  EXPECT_EQ(output({"cache", "get", "root-dir"}), "0 Root dir: /x\n\n");
  EXPECT_EQ(output({"cache", "set", "max-size", "100"}), "0 Cache config updated: max-size 100 MiB\n\n");
  EXPECT_EQ(output({"cache", "get", "max-size"}), "0 Max cache size: 100MB\n\n");
  EXPECT_EQ(output({"cache", "set", "clear-ratio", "0.5"}), "0 Cache config updated: clear-ratio 0.5\n\n");
  EXPECT_EQ(output({"cache", "get", "clear-ratio"}), "0 Clear ratio: 0.5\n\n");
  EXPECT_EQ(output({"cache", "set", "clean-interval", "1000"}), "0 Cache config updated: clean-interval 1000 ms\n\n");
  EXPECT_EQ(output({"cache", "get", "clean-interval"}), "0 Clean interval: 1000\n\n");
}

// The cache root: only an absolute path, and no change while files are
// under the old root (they would be stranded, and the drafts among them
// hold bytes that are on no server yet).
TEST_F(CommandCacheSettingsTest, RootDirIsAbsoluteAndLeavesNoFilesBehind) {
  // A path that begins with a tilde counts as relative: the command does not expand it as a shell
  // would. These are refused while preparing, so the text is in error and not in output.
  for (const char* relative : {"cache", "./cache", "", "~/cache"}) {
    CommandRun run = runner.run({"cache", "set", "root-dir", relative});
    EXPECT_FALSE(run.prepared) << relative;
    EXPECT_EQ(run.error, "Root dir must be an absolute path") << relative;
  }

  // The database directory is the root while none is set.
  auto put_file = [](const std::string& file) {
    // An output stream does not create missing directories, so the parents come first. The single
    // byte written is of no importance, since the refusal counts files and not bytes.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << "x";
  };
  // Four files give the counts 1 and 2 expected below: the .data under outbound is the draft, its
  // .meta is not counted beside it, and the .data files under cache and inbound are the two
  // others.
  put_file(path + "/outbound/00000000000001.data");
  put_file(path + "/outbound/00000000000001.meta");
  put_file(path + "/cache/ab/cdef.data");
  put_file(path + "/inbound/" + std::string(64, 'a') + "-00000000000002.data");
  // The message names the root as it is currently stored, or the database directory when none is,
  // so the caller passes the exact spelling it expects.
  auto refused = [](const std::string& root) {
    return "1 Root dir not changed: 1 local drafts and 2 other cache files are under " + root +
           "; the drafts must upload first, then clear the cache (cache clear)\n\n";
  };
  EXPECT_EQ(output({"cache", "set", "root-dir", "/elsewhere"}), refused(path));
  EXPECT_EQ(output({"cache", "get", "root-dir"}), "1 Failed to get root dir\n\n") << "nothing stored";

  // Naming the root where the files already are moves nothing.
  EXPECT_EQ(output({"cache", "set", "root-dir", path + "/"}), "0 Cache config updated\n\n");
  // The trailing slash accepted just before is now part of the stored root and shows up in the
  // message. The same three files are still found under it, so a respelled root does not hide them
  // from the check.
  EXPECT_EQ(output({"cache", "set", "root-dir", "/elsewhere"}), refused(path + "/"));

  // Only the .data of the draft is removed and its .meta stays behind, yet the next change is
  // accepted: a meta file alone does not hold the root in place.
  std::filesystem::remove(path + "/outbound/00000000000001.data");
  std::filesystem::remove_all(path + "/cache");
  std::filesystem::remove_all(path + "/inbound");
  EXPECT_EQ(output({"cache", "set", "root-dir", "/elsewhere"}), "0 Cache config updated\n\n");
  EXPECT_EQ(output({"cache", "get", "root-dir"}), "0 Root dir: /elsewhere\n\n");
}

// What "cache set" makes of a value: the units the usage suggests, a
// refusal (nothing stored) for trailing text and for values the cache
// manager cannot work with, and the stored value read back.
TEST_F(CommandCacheSettingsTest, SetValuesAreReadWithTheirUnitsAndRangeChecked) {
  // The rows run in order on one database and depend on each other. A refused row expects the
  // value left by the last accepted row for its key, as with 2500, which must survive the five
  // refusals after it. Inserting or moving an accepted row changes what the following ones should
  // expect.
  struct Case {
    const char* key;
    const char* value;
    std::string answer;  // the output of set, or the refusal
    std::string stored;  // what get prints afterwards
  };
  // Units of size step by 1024: 25GB is 25 * 1024 = 25600 MiB, 2T is 2 * 1024 * 1024 = 2097152
  // MiB, and 1500k is about 1.46 MiB, rounded up to 2. For intervals, 5m is 5 * 60 * 1000 = 300000
  // ms, while a bare 5 is 5 ms and below the minimum. A bare size of 1048576 (1 TiB) still passes
  // and 20971520 does not, but the latter is accepted once M is written after it.
  const Case cases[] = {
      {"clean-interval", "5m", "Cache config updated: clean-interval 300000 ms", "Clean interval: 300000"},
      {"clean-interval", "90s", "Cache config updated: clean-interval 90000 ms", "Clean interval: 90000"},
      {"clean-interval", "1h", "Cache config updated: clean-interval 3600000 ms", "Clean interval: 3600000"},
      {"clean-interval", "2500", "Cache config updated: clean-interval 2500 ms", "Clean interval: 2500"},
      {"clean-interval", "5", "Invalid clean interval '5': must be at least 1s", "Clean interval: 2500"},
      {"clean-interval", "999ms", "Invalid clean interval '999ms': must be at least 1s", "Clean interval: 2500"},
      {"clean-interval", "5 m", "Invalid clean interval '5 m': expected milliseconds or a number with ms, s, m or h",
       "Clean interval: 2500"},
      {"clean-interval", "5sec", "Invalid clean interval '5sec': expected milliseconds or a number with ms, s, m or h",
       "Clean interval: 2500"},
      {"clean-interval", "99999999999999999999", "Invalid clean interval '99999999999999999999': expected milliseconds "
       "or a number with ms, s, m or h", "Clean interval: 2500"},
      {"max-size", "25GB", "Cache config updated: max-size 25600 MiB", "Max cache size: 25600MB"},
      {"max-size", "2T", "Cache config updated: max-size 2097152 MiB", "Max cache size: 2097152MB"},
      {"max-size", "512MiB", "Cache config updated: max-size 512 MiB", "Max cache size: 512MB"},
      {"max-size", "1500k", "Cache config updated: max-size 2 MiB", "Max cache size: 2MB"},  // a part MiB is one
      {"max-size", "64", "Cache config updated: max-size 64 MiB", "Max cache size: 64MB"},
      // Bytes typed where MiB are meant: refused, the unit named.
      {"max-size", "20971520",
       "Invalid max size '20971520': a number without a unit is MiB, and 20971520 MiB is 20 TiB; give the unit to "
       "mean that (20971520M), or a size such as 20G",
       "Max cache size: 64MB"},
      {"max-size", "1048576", "Cache config updated: max-size 1048576 MiB", "Max cache size: 1048576MB"},
      {"max-size", "20971520M", "Cache config updated: max-size 20971520 MiB", "Max cache size: 20971520MB"},
      {"max-size", "64", "Cache config updated: max-size 64 MiB", "Max cache size: 64MB"},
      {"max-size", "abc", "Invalid max size 'abc': expected MiB or a number with K, M, G or T", "Max cache size: 64MB"},
      {"max-size", "0", "Invalid max size '0': must be above 0", "Max cache size: 64MB"},
      {"max-size", "0G", "Invalid max size '0G': must be above 0", "Max cache size: 64MB"},
      {"max-size", "25GBx", "Invalid max size '25GBx': expected MiB or a number with K, M, G or T",
       "Max cache size: 64MB"},
      {"max-size", "99999999999T", "Invalid max size '99999999999T': too large", "Max cache size: 64MB"},
      {"clear-ratio", "0.75", "Cache config updated: clear-ratio 0.75", "Clear ratio: 0.75"},
      {"clear-ratio", "1", "Cache config updated: clear-ratio 1", "Clear ratio: 1"},
      {"clear-ratio", "0", "Invalid clear ratio '0': must be above 0 and at most 1", "Clear ratio: 1"},
      {"clear-ratio", "1.5", "Invalid clear ratio '1.5': must be above 0 and at most 1", "Clear ratio: 1"},
      {"clear-ratio", "0.5x", "Invalid clear ratio '0.5x': expected a number such as 0.9", "Clear ratio: 1"},
      {"clear-ratio", "nan", "Invalid clear ratio 'nan': expected a number such as 0.9", "Clear ratio: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    CommandRun set = runner.run({"cache", "set", c.key, c.value});
    // A row does not say whether it expects success or refusal; the text tells them apart. A
    // command that was prepared must also exit with 0, so a bad value has to be refused while
    // preparing. Refusal texts carry no blank line at the end, whereas printed output does.
    if (set.prepared) {
      EXPECT_EQ(set.exit_code, 0);
      EXPECT_EQ(set.output, c.answer + "\n\n");
    } else {
      EXPECT_EQ(set.error, c.answer);
    }
    // Read after refused values as well, which is what proves that a refusal stored nothing.
    EXPECT_EQ(runner.run({"cache", "get", c.key}).output, c.stored + "\n\n");
  }
}

// The rules that decide a cache file's table, in their order.
TEST(CommandCacheTest, EachCacheFileGoesToTheFirstMatchingTable) {
  using T = CacheInfoTable;
  // The facts are filled by position in the order listed beside them, so reordering the fields of
  // CacheFileFacts would silently change the meaning of these rows.
  struct Case {
    const char* what;
    CacheFileFacts facts;  // has_path, clearable, draft, has_transfer, pinned, still_needed
    bool listed;
    CacheInfoTable table;
    std::string kind, reason;
  };
  // Rows set several facts at once to show which one wins. With a path, clearable beats draft,
  // transfer and pin; then draft beats transfer, and transfer beats pin. A file that is merely
  // pinned is not listed, and one with no fact in its favour is busy. Without a path, clearable no
  // longer leads to the safe table: draft is asked first, then still needed, and what remains is
  // unlinked even with a transfer and a pin.
  const Case cases[] = {
      {"clearable draft", {true, true, true, true, true, false}, true, T::SAFE_TO_CLEAR, "clearable", ""},
      {"draft in transfer", {true, false, true, true, true, false}, true, T::IN_USE, "draft", "unsynced draft"},
      {"uploading", {true, false, false, true, true, false}, true, T::IN_USE, "uploading", "uploading"},
      {"pinned only", {true, false, false, false, true, false}, false, T::PINNED, "pin", ""},
      {"busy", {true, false, false, false, false, false}, true, T::IN_USE, "busy", "busy"},
      {"pathless draft", {false, true, true, false, false, false}, true, T::IN_USE, "draft", "unsynced draft"},
      {"pathless needed", {false, true, false, false, false, true}, true, T::IN_USE, "busy", "busy"},
      {"pathless unused", {false, true, false, true, true, false}, true, T::UNLINKED, "unlinked", "unlinked"},
  };
  for (const Case& c : cases) {
    const CacheFilePlace place = place_cache_file(c.facts);
    EXPECT_EQ(place.listed, c.listed) << c.what;
    // For a file that is not listed the table, kind and reason have no meaning, so the values in
    // its row are fillers and are not compared.
    if (!c.listed) continue;
    EXPECT_EQ(place.table, c.table) << c.what;
    EXPECT_EQ(place.kind, c.kind) << c.what;
    EXPECT_EQ(place.reason, c.reason) << c.what;
  }
}

}  // namespace

namespace cache_test {
namespace {

// One raw line of info.
struct InfoRow {
  // The fields stand in the order of the printed columns and stay text, so the tests compare
  // exactly what was printed.
  std::string kind, ino, size, file_size, uploaded, time, drive, path;
};

// Splits the raw output into rows, keeping their order, which the size checks rely on. Empty
// lines, such as the one that ends the output, are skipped.
std::vector<InfoRow> raw_rows(const std::string& text) {
  std::vector<InfoRow> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // Reading up to each tab yields no cell after a tab that ends the line, so a row with an empty
    // last column counts seven fields and fails the check below.
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) fields.push_back(cell);
    EXPECT_EQ(fields.size(), 8u) << line;
    // A row with the wrong number of fields has already been recorded as a failure; resizing keeps
    // the indexing below within bounds so that the remaining rows are still read.
    fields.resize(8);
    rows.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]});
  }
  return rows;
}

// Runs the cache actions as calls received by the daemon, over the scene and cache files of the
// cache manager's fixture. SetUp writes four complete cache files but leaves init() to the tests,
// so that a test can put down further files first, as the info test does.
class CommandCacheDaemonTest : public CacheManagerTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, before any cache file is made for the blobs of its scene.
    CacheManagerTest::SetUp();
    for (const BlobId& blob : {scene.shared, scene.report, scene.other, stray}) make_complete_cache_file(blob);
  }

  CommandRun run(const std::vector<std::string>& args) {
    // The connection id is what lets actions that need the running instance execute here; with the
    // default they would not count as daemon calls.
    CommandRun run = runner.run(args, DAEMON_CALL);
    EXPECT_TRUE(run.prepared) << run.error;
    return run;
  }

  // A transfer of this machine that has no cache file.
  void add_upload(const BlobId& blob, uint64_t size, std::vector<ChunkState> chunks, bool deleted) {
    Allocator allocator;
    global::transfers.store(BlobTransferState::build(&allocator, blob, CacheScene::DRIVE_1,
                                                           BlobTransferState::SYNCED, true, deleted,
                                                           {chunks.size(), chunks.data()}, {}, nullptr, size));
  }

  // A committed blob no tree uses.
  const BlobId stray = fixture_blob("stray");
  CommandRunner runner{scene.db()};
};

TEST_F(CommandCacheDaemonTest, ShowClearAndStatus) {
  init();
  const uint64_t mib = uint64_t{1} << 20;
  scene.batch([&](Update& update, const BlobRelations&) {
    // The sizes on disk are reported by hand, so the totals do not depend on the small files of
    // the fixture: 5 + 3 + 0 + 1 = 9 MiB on disk, and 8 MiB counted once the stray file's 1 MiB is
    // left out.
    update.cache_file_peeked_actual(scene.report, 5 * mib);
    update.cache_file_peeked_actual(scene.other, 3 * mib);
    update.cache_file_peeked_actual(scene.shared, 0);
    update.cache_file_peeked_actual(stray, mib);
    update.done(Update::Cleanup::NO);
  });
  // All on disk, and the part the clean weighs: the stray file is shown
  // by no file.
  EXPECT_EQ(run({"cache", "show"}).output, "On disk: 9.00 MiB\nCounted against max-size: 8.00 MiB of 25600 MiB\n\n");
  // The cache file behind this path was made complete in SetUp, hence 100 percent. A path that
  // does not resolve passes the command-line checks and fails only when run, with exit code 1.
  EXPECT_EQ(run({"cache", "status", "1", "/docs/readme"}).output, "100\n\n");
  CommandRun unknown = run({"cache", "status", "1", "/no/such/file"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.output, "Failed to get cached percentage\n\n");

  Allocator allocator;
  // The three clears build on each other and must keep this order. The ino is that of a directory,
  // and clearing it reaches the report further down, 5 MiB. The unlinked clear then takes the
  // stray file, 1 MiB, and the plain clear is left with 3 MiB, which brings the last show to zero.
  CommandRun selected = run({"cache", "clear", std::to_string(scene.ino("docs/deep"))});
  EXPECT_EQ(selected.output, std::string("Selected cache files cleared: ") + byte_string(&allocator, 5 * mib) + "\n\n");
  EXPECT_EQ(run({"cache", "clear", "--unlinked"}).output, "Unlinked cache files cleared: 1.00 MiB\n\n");
  CommandRun all = run({"cache", "clear"});
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(all.output, std::string("Cache cleared: ") + byte_string(&allocator, 3 * mib) + "\n\n");
  EXPECT_EQ(run({"cache", "show"}).output, "On disk: 0 bytes\nCounted against max-size: 0 bytes of 25600 MiB\n\n");
}

// Each cache file, upload and pin is listed once, in its table, largest
// first; the default form prints the four tables with their totals.
TEST_F(CommandCacheDaemonTest, InfoListsEveryFileOnceByCategory) {
  // Both files have to exist before init(). Once the draft takes the place of the committed
  // content at photos/cat, that content's own cache file belongs to no path and is expected among
  // the unlinked ones.
  make_complete_cache_file(scene.cat);
  make_own_draft(scene.own_draft, scene.cat);  // photos/cat's draft
  init();
  scene.pin({scene.ino("docs/deep/er/report")});
  // A transfer of the committed blob itself, nothing uploaded yet.
  add_upload(scene.other, BlobId::get_file_size(scene.other), {}, false);
  // Uploads without a cache file: one chunk of two done; one deleted.
  const uint64_t two_chunks = 2 * CACHE_CHUNK_SIZE;
  add_upload(BlobId::create(scene.own_machine, 50), two_chunks, {ChunkState::UPLOAD_DONE, ChunkState::UPLOADING},
             false);
  add_upload(BlobId::create(scene.own_machine, 51), 100, {ChunkState::UPLOADING}, true);

  CommandRun raw = run({"cache", "info", "--raw"});
  ASSERT_EQ(raw.exit_code, 0) << raw.output;
  // Appending keeps the printed order within a kind, so index 0 is the first row printed. Looking
  // up a kind that was not printed gives an empty list, and the size assertions stop the test
  // before such a list is indexed.
  std::map<std::string, std::vector<InfoRow>> by_kind;
  for (const InfoRow& row : raw_rows(raw.output)) by_kind[row.kind].push_back(row);

  // The stray blob and cat, which only the draft's parent link keeps;
  // largest first.
  ASSERT_EQ(by_kind["unlinked"].size(), 2u) << raw.output;
  EXPECT_EQ(by_kind["unlinked"][0].path, "?");
  EXPECT_EQ(by_kind["unlinked"][0].size, std::to_string(BlobId::get_file_size(stray)));
  EXPECT_EQ(by_kind["unlinked"][1].size, std::to_string(BlobId::get_file_size(scene.cat)));

  // What remains after the pinned, uploading, drafted and unlinked files is the shared blob.
  // Several paths use it but it gets a single row, and the test accepts whichever of the three
  // paths that row shows.
  ASSERT_EQ(by_kind["clearable"].size(), 1u) << raw.output;
  EXPECT_TRUE(std::regex_match(by_kind["clearable"][0].path, std::regex("docs/readme|docs/notes|music/song")));

  ASSERT_EQ(by_kind["draft"].size(), 1u) << raw.output;
  EXPECT_EQ(by_kind["draft"][0].path, "photos/cat");
  EXPECT_EQ(by_kind["draft"][0].ino, std::to_string(scene.ino("photos/cat")));

  // The pinned blob only under its pin.
  ASSERT_EQ(by_kind["pin"].size(), 1u) << raw.output;
  EXPECT_EQ(by_kind["pin"][0].path, "docs/deep/er/report");
  EXPECT_EQ(by_kind["pin"][0].file_size, std::to_string(BlobId::get_file_size(scene.report)));
  // Goes through all rows whatever their kind, so a second listing of the pinned file would be
  // caught even under a kind this test does not otherwise look at.
  for (const InfoRow& row : raw_rows(raw.output)) {
    if (row.kind != "pin") EXPECT_NE(row.path, "docs/deep/er/report");
  }

  ASSERT_EQ(by_kind["uploading"].size(), 2u) << raw.output;
  ASSERT_EQ(by_kind["deleted"].size(), 1u) << raw.output;
  EXPECT_EQ(by_kind["deleted"][0].path, "(deleted)");
  // Sorted by size, largest first: other's cache file before the upload
  // that has none (size 0).
  EXPECT_EQ(by_kind["uploading"][0].path, "other");
  EXPECT_EQ(by_kind["uploading"][1].path, "?");
  // The raw form gives uploaded bytes, not a share: one finished chunk of two is CACHE_CHUNK_SIZE,
  // which the table form prints as 50%.
  EXPECT_EQ(by_kind["uploading"][1].uploaded, std::to_string(CACHE_CHUNK_SIZE));

  CommandRun tables = run({"cache", "info"});
  ASSERT_EQ(tables.exit_code, 0);
  const std::string& text = tables.output;
  // A missing part gives npos, the largest value, so a missing title fails where it stands on the
  // left of a comparison. "Pinned" stands only on the right, but without it the substr further
  // down throws and the test fails there.
  auto position = [&](const std::string& part) { return text.find(part); };
  EXPECT_LT(position("Unlinked (clear with --unlinked)"), position("Safe to clear"));
  EXPECT_LT(position("Safe to clear"), position("In use"));
  EXPECT_LT(position("In use"), position("Pinned"));
  EXPECT_NE(position("other  "), std::string::npos) << text;
  EXPECT_NE(position(" uploading 0%\n"), std::string::npos) << text;   // other
  EXPECT_NE(position(" uploading 50%\n"), std::string::npos) << text;  // one chunk of two
  EXPECT_NE(position("unsynced draft"), std::string::npos) << text;
  // The last table: header, the pin, an empty row, the total.
  const std::string pinned_table = text.substr(position("Pinned"));
  // The match covers all the text from the last title to the end, so nothing may follow the total.
  // The repeated spaces absorb the column padding, which depends on the widths of the cells.
  EXPECT_TRUE(std::regex_match(pinned_table, std::regex("Pinned +Size\ndocs/deep/er/report +6 bytes\n\nTOTAL \\(1 files\\) "
                                                        "+6 bytes\n\n\n\n")))
      << pinned_table;
  EXPECT_NE(position("TOTAL (1 files)"), std::string::npos);
}

}  // namespace
}  // namespace cache_test

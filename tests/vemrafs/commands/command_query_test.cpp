/*
 * Runs the query command on real databases and checks its printed report with patterns that must
 * match whole lines. A base fixture fixes the clock and the time zone and restores them
 * afterwards. One fixture built on it holds a fresh database; the other holds a checked-out drive
 * to which it adds a local patch, a draft and tokens. Test data is committed before CommandRunner
 * runs a command line, so the command's read transaction can see it. Each CommandRun then gives
 * the prepare bits, exit code, result and output to compare.
 */
#include "vemrafs/commands/command_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "abstract/crypto/machine_key.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/path.h"
#include "abstract/types/token.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/token_rows.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/os/machine.h"
#include "support/drive_checkout.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/global.h"

namespace {

constexpr uint32_t kDrive = 3;
constexpr int64_t kNow = 1800000000000;  // the clock of the token rows
// Two chunks of 8388608 bytes each, which is why the blob listing of the draft has rows 0 and 1.
constexpr uint64_t kDraftSize = 16 * 1024 * 1024;

// Stands in for the real clock, so the remaining time of a token prints the same on each run.
int64_t fixed_clock() { return kNow; }

std::string hex_of(const void* bytes, size_t n) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    // The byte must be unsigned: with a signed type, a value such as 0xC5 would shift to a
    // negative index. The high half comes first, so 0xC5 gives "c5".
    uint8_t byte = static_cast<const uint8_t*>(bytes)[i];
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 15];
  }
  return text;
}

bool command_query_contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of the output that match the pattern.
int command_query_count_lines(const std::string& text, const std::string& pattern) {
  std::regex line(pattern);
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts. Text that ends in a newline yields no extra
    // empty line, because start then equals the size and the loop ends.
    if (end == std::string::npos) end = text.size();
    // regex_match needs the pattern to cover the whole line, so indentation and trailing spaces
    // must be part of the pattern. A partial match does not count.
    if (std::regex_match(text.substr(start, end - start), line)) ++n;
    start = end + 1;
  }
  return n;
}

// Settings as init writes them: a seed, the machine id computed from it,
// and on a fresh database next_ino 1.
void write_identity(DriveDB* db, const std::string& seed_text, bool fresh) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  ConstArray<unsigned char> seed{seed_text.size(), reinterpret_cast<const unsigned char*>(seed_text.data())};
  // ASSERT_TRUE returns from the function it stands in, so this helper has to return void, and a
  // failure ends the helper but not its caller.
  ASSERT_TRUE(DriveDB::set_machine_seed(txn, seed));
  // The id depends on the fingerprint of the host that runs the test, so the report finds it to be
  // its own and prints no "(foreign)" mark.
  ASSERT_TRUE(DriveDB::set_machine_id(txn, compute_machine_id(seed, get_machine_fingerprint())));
  if (fresh) {
    // Left out for a checkout, whose inodes already have numbers; a counter set back to 1 would
    // not fit them.
    ASSERT_TRUE(DriveDB::next_ino_reset(txn));
  }
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv below, since a later change to the environment may
    // invalidate the pointer that getenv returned.
    saved_tz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    // Kept apart from the text because an unset TZ and an empty one are different states, and
    // TearDown has to restore the right one.
    had_tz_ = std::getenv("TZ") != nullptr;
    // Issue times print as local time, so the expected 2023-11-14 22:13:20 holds on each machine
    // only with a fixed zone. The tzset call makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    CommandQuery::clock_ms = fixed_clock;
  }
  void TearDown() override {
    // The clock is shared by the whole process and a test may replace it midway, so it is put back
    // here whatever it was set to.
    CommandQuery::clock_ms = CommandQuery::clock_ms_default;
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    // The token is global too. Without the reset, one stored by a test would appear in the
    // in-memory listing of the next.
    global::access_token.reset();
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

// A fresh database as init leaves it.
class FreshQueryTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    std::string path = directory_.file("db");
    ASSERT_EQ(DriveDB::open(OSPath{path.size(), path.data()}, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_),
              GenericDB::SUCCESS);
    write_identity(&db_, "seed", true);
  }
  void TearDown() override {
    // Closes the database while directory_ still exists, since members are destroyed only after
    // TearDown.
    GenericDB::close(&db_);
    QueryTest::TearDown();
  }

  ScratchDirectory directory_;
  DriveDB db_{};
};

TEST_F(FreshQueryTest, DefaultReportOfAFreshDatabase) {
  CommandRunner runner(&db_);
  CommandRun run = runner.run({"query"});
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.bits, ICommand::NEEDS_READ_TXN);
  EXPECT_TRUE(run.result.binary);
  // The report arrives in run.output and not in the message, which stays empty although the result
  // is marked as binary.
  EXPECT_TRUE(run.result.message.empty());
  EXPECT_EQ(run.exit_code, 0);
  const std::string& out = run.output;
  // With a start position of 0, rfind can match only at the very beginning, so this tests for a
  // prefix.
  EXPECT_EQ(out.rfind("GLOBALS\n\n", 0), 0u) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}db_version +0\\.4\\.8"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}machine_id +[0-9a-f]{64}"), 1) << out;
  // The 1 comes from the counter reset in write_identity.
  EXPECT_EQ(command_query_count_lines(out, " {4}next_ino +1"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}host_executable +not set"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}mount_configured +false"), 1) << out;
  // The set-up in this file stores no cache settings, so a change to these three figures does not
  // come from the test's own data.
  EXPECT_EQ(command_query_count_lines(out, " {4}cache_max_size +25\\.00 GiB"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}cache_clear_ratio +90%"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}cache_clean_interval +5m"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "\\(database contains no drives\\)"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "PERSISTED TOKENS"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}\\(database contains no tokens\\)"), 1) << out;
  EXPECT_FALSE(command_query_contains(out, "(foreign)")) << out;
}

TEST_F(FreshQueryTest, MachineIdOfAnotherMachineIsMarkedForeign) {
  {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    Hash other;
    // Bytes 1 to 32 give an id that begins with 0102. The pattern below spells out those four
    // digits and leaves the other 60 open.
    for (int i = 0; i < 32; ++i) other.bytes[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(DriveDB::set_machine_id(txn, other));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  CommandRunner runner(&db_);
  CommandRun run = runner.run({"query"});
  EXPECT_EQ(command_query_count_lines(run.output, " {4}machine_id +0102[0-9a-f]{60} \\(foreign\\)"), 1) << run.output;
}

// Drive 3 checked out from a first commit holding "hello_vemrafs.txt", with
// a local patch (a new folder), a 16 MiB draft, a cache meta file and two
// tokens.
class FixtureQueryTest : public QueryTest {
 protected:
  FixtureQueryTest() : checkout_(kDrive, TreeFixture().file("hello_vemrafs.txt"), "https://h/x") {}

  void SetUp() override {
    QueryTest::SetUp();
    // Passes false because the checkout already exists when SetUp runs and its inode counter must
    // be left alone.
    write_identity(checkout_.db(), "seed", false);
    // The inode number must be known first, as the blob is looked up by it on the next line.
    hello_ino_ = checkout_.ino("hello_vemrafs.txt");
    hello_blob_ = checkout_.file_blob(hello_ino_);
    add_local_patch();
    add_draft();
    add_tokens();
  }

  void add_local_patch() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READWRITE);
    {
      // The delegate works on txn, so the inner scope ends it before the transaction is committed.
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch;
      Hash seed{};
      // Creates the folder without making a new commit. The drive therefore keeps its local head
      // and gains a local patch, which the report shows as dirty.
      ASSERT_EQ(file_tree_op_mkdir_recursive(delegate, &allocator, kDrive, seed,
                                             Path::from_c_string(&allocator, "new_folder", '/'), &patch),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  void add_draft() {
    Hash machine;
    // Fixed bytes keep the draft's id independent of the host that runs the test.
    for (int i = 0; i < 32; ++i) machine.bytes[i] = 0xAB;
    draft_id_ = BlobId::create(machine, 7);
    Allocator allocator;
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_file_size(kDraftSize);
    Hash16 chunk;
    for (int i = 0; i < 16; ++i) chunk.bytes[i] = static_cast<uint8_t>(0xC0 + i);
    // Only chunk 0 gets an id and the uploaded mark. Chunk 1 stays unset, so the listing shows
    // "8388608-" followed by chunk_hex_ and true in row 0, and "8388608--" with false in row 1.
    builder.set_chunk(0, chunk, true);
    // Reads the object's raw bytes, so the text matches the printed id as long as Hash16 holds
    // nothing but those bytes. Here it runs from c0 to cf.
    chunk_hex_ = hex_of(&chunk, sizeof(chunk));
    checkout_.put_draft(draft_id_, builder.finish());
  }

  void add_tokens() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    TokenBuilder drive_token(&allocator);
    // No expiry is set on this token, so its last column must read "unknown".
    drive_token.set_time_issued(1700000000000);  // 2023-11-14 22:13:20 UTC
    drive_token.set_type(str("drive"));
    drive_token.set_uri(str("https://h/x"));
    drive_token.set_value_plain(str("drive-secret-value"));
    ASSERT_TRUE(TokenRows::insert(txn, drive_token.finish()));
    TokenBuilder access(&allocator);
    access.set_time_issued(1700000000000);
    // 3605000 ms after the fixed clock is 3605 seconds, or one hour and five seconds, printed as
    // 01h00m05s.
    access.set_time_expiry(kNow + 3605000);
    access.set_type(str("vemra-auth:access"));
    access.set_uri(str("https://auth"));
    // Both token values contain "secret-value", so one search of the output covers the two of
    // them.
    access.set_value_plain(str("access-secret-value"));
    ASSERT_TRUE(TokenRows::insert(txn, access.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  std::string database_directory() const {
    return std::string(to_string_view(OSPath::parent(checkout_db()->data_path)));
  }
  // The cast is needed because db() is called here from a const method while checkout_ offers it
  // on a non-const object.
  const DriveDB* checkout_db() const { return const_cast<DriveCheckout&>(checkout_).db(); }

  // Object ids print as their raw bytes in hex, so this gives the text that the command line takes
  // and the report shows.
  std::string object_id_text(const ObjectIdV1& id) { return hex_of(&id, sizeof(id)); }

  DriveCheckout checkout_;
  uint64_t hello_ino_ = 0;
  BlobId hello_blob_{};
  BlobId draft_id_{};
  std::string chunk_hex_;
};

TEST_F(FixtureQueryTest, DriveAndTokenRows) {
  CommandRunner runner(checkout_.db());
  CommandRun run = runner.run({"query"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string& out = run.output;
  EXPECT_EQ(command_query_count_lines(out, "DRIVE 3"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}remote_uri +https://h/x"), 1) << out;
  // The drive has no user, so the pattern allows just padding after the label.
  EXPECT_EQ(command_query_count_lines(out, " {4}user *"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}local_head +" + object_id_text(checkout_.commit())), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}remote_head +null"), 1) << out;
  // The size of the patch is left open, but it must not be zero.
  EXPECT_EQ(command_query_count_lines(out, " {4}local_patch +[1-9][0-9]* bytes \\(dirty\\)"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}root_ino +[1-9][0-9]*"), 1) << out;
  // Counts the blob of hello_vemrafs.txt and not the draft. The total below confirms it: 17 bytes,
  // with none of the draft's 16 MiB.
  EXPECT_EQ(command_query_count_lines(out, " {4}num_blobs +1"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}total_size_used +17 bytes"), 1) << out;  // the fixture blob of the path

  EXPECT_EQ(command_query_count_lines(out, " {4}type +uri +issued +expiry"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}drive +https://h/x +2023-11-14 22:13:20 unknown"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}vemra-auth:access +https://auth +2023-11-14 22:13:20 01h00m05s"), 1) << out;
  EXPECT_FALSE(command_query_contains(out, "secret-value")) << "token values are never printed";

  // One millisecond past the expiry. The database is unchanged and the same runner is reused, so
  // only the clock can turn the remaining time into "expired".
  CommandQuery::clock_ms = [] { return kNow + 3605001; };
  run = runner.run({"query"});
  EXPECT_EQ(command_query_count_lines(run.output, " {4}vemra-auth:access +https://auth +2023-11-14 22:13:20 expired"), 1)
      << run.output;
}

TEST_F(FixtureQueryTest, CleanDriveShowsNoLocalPatch) {
  DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate delegate(txn);
    // Writes the same commit back as the head with a null patch and the existing root inode, so
    // only the patch goes away.
    ASSERT_TRUE(delegate.put_local_head(kDrive, checkout_.commit(), nullptr, delegate.root_ino(kDrive)));
  }
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
  CommandRunner runner(checkout_.db());
  EXPECT_EQ(command_query_count_lines(runner.run({"query"}).output, " {4}local_patch +null \\(clean\\)"), 1);
}

TEST_F(FixtureQueryTest, StatsListEveryTableInOrder) {
  CommandRunner runner(checkout_.db());
  CommandRun run = runner.run({"query", "--stats"});
  ASSERT_EQ(run.exit_code, 0);
  std::vector<std::string> names;
  std::istringstream lines(run.output);
  std::string line;
  // Takes the heading off first, so the loop below collects table names alone.
  std::getline(lines, line);
  EXPECT_TRUE(std::regex_match(line, std::regex("TABLE +ITEMS +SIZE"))) << line;
  while (std::getline(lines, line)) names.push_back(line.substr(0, line.find(' ')));
  // Comparing whole vectors checks names, order and number of rows at once, so adding, removing or
  // moving a table means changing this list.
  EXPECT_EQ(names, (std::vector<std::string>{"global", "drives", "objects", "objects_remapped", "object_refs", "blobs",
                                             "blob_refs", "inodes", "ino_refs", "chunks", "tokens", "pins",
                                             "attribute_refs"}));
  EXPECT_EQ(command_query_count_lines(run.output, "drives +1 +[0-9.]+ kiB"), 1) << run.output;
  // The three of the first commit and the new folder's tree.
  EXPECT_EQ(command_query_count_lines(run.output, "objects +4 +[0-9.]+ kiB"), 1) << run.output;
  // One pattern covers both names; the count of 2 means that each has its row.
  EXPECT_EQ(command_query_count_lines(run.output, "(objects_remapped|chunks) +not opened"), 2) << run.output;
}

TEST_F(FixtureQueryTest, RootInode) {
  CommandRunner runner(checkout_.db());
  // The empty path stands for the root of the drive.
  uint64_t root = checkout_.ino("");
  CommandRun run = runner.run({"query", "--inode", std::to_string(root)});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string& out = run.output;
  EXPECT_EQ(command_query_count_lines(out, " {4}type +TYPE_TREE"), 1) << out;
  // Inode numbers are padded to four digits, so the three zeros written here presuppose a root
  // number of a single digit, such as 1 shown as 0001.
  EXPECT_EQ(command_query_count_lines(out, " {4}ino +000" + std::to_string(root)), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}path +/"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}size *"), 1) << "empty for a directory: " << out;
  EXPECT_EQ(command_query_count_lines(out, " {4}entries"), 1) << out;
  char ino[16];
  // Applies the report's padding: 12 becomes 0012, while a number with more than four digits keeps
  // its full length. The cast makes the argument fit the format on each platform.
  std::snprintf(ino, sizeof(ino), "%04llu", static_cast<unsigned long long>(hello_ino_));
  EXPECT_EQ(command_query_count_lines(out, " {8}\\[[0-9A-F]{4}\\] +hello_vemrafs\\.txt +" + std::string(ino)), 1) << out;
  // The test has not looked up the new folder's inode, so any number of four or more digits is
  // accepted.
  EXPECT_EQ(command_query_count_lines(out, " {8}\\[[0-9A-F]{4}\\] +new_folder +[0-9]{4,}"), 1) << "the local patch shows: " << out;
}

TEST_F(FixtureQueryTest, FileInodeShowsItsBlobAndSize) {
  CommandRunner runner(checkout_.db());
  CommandRun run = runner.run({"query", "--inode", std::to_string(hello_ino_)});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  Allocator allocator;
  EXPECT_EQ(command_query_count_lines(run.output, " {4}type +TYPE_FILE"), 1) << run.output;
  EXPECT_EQ(command_query_count_lines(run.output, " {4}path +/hello_vemrafs\\.txt"), 1) << run.output;
  EXPECT_EQ(command_query_count_lines(run.output, " {4}blob +" + std::string(to_string_view(BlobId::to_string(&allocator, hello_blob_)))),
            1)
      << run.output;
  // The 17 bytes agree with total_size_used for the drive and equal the length of the name
  // hello_vemrafs.txt.
  EXPECT_EQ(command_query_count_lines(run.output, " {4}size +17"), 1) << run.output;

  run = runner.run({"query", "--inode", "999999"});
  EXPECT_EQ(run.exit_code, 1);
  // Comparing the full output also shows that no part of a report is printed before the failure.
  EXPECT_EQ(run.output, "Can't locate inode\n");
}

TEST_F(FixtureQueryTest, EveryInode) {
  CommandRunner runner(checkout_.db());
  CommandRun run = runner.run({"query", "--inode", "all"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::smatch found;
  // The pattern is anchored at the end, so the total has to be the last thing printed, followed by
  // an empty line.
  ASSERT_TRUE(std::regex_search(run.output, found, std::regex("Found ([0-9]+) inodes\\.\n\n$"))) << run.output;
  int count = std::stoi(found[1]);
  // An inode's row points either to a stored object or to an input of the local patch. If the two
  // counts together fall short of the printed total, some row has another form.
  EXPECT_EQ(command_query_count_lines(run.output, "[0-9]{4,} +-> +[0-9a-f]{64}") +
                command_query_count_lines(run.output, "[0-9]{4,} +-> +local_patch\\.inputs\\[[0-9]+\\]"),
            count)
      << run.output;
  // Input 1 of a local patch is always the drive's root, which stands in
  // the tree: the new folder is the next input.
  EXPECT_EQ(command_query_count_lines(run.output, "[0-9]{4,} +-> +local_patch\\.inputs\\[2\\]"), 1) << run.output;
}

TEST_F(FixtureQueryTest, HeadObjectAndEveryObject) {
  CommandRunner runner(checkout_.db());
  std::string head = object_id_text(checkout_.commit());
  CommandRun run = runner.run({"query", "--object", head});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.rfind("COMMIT <- " + head + "\n\n", 0), 0u) << run.output;
  EXPECT_EQ(command_query_count_lines(run.output, "  root +[0-9a-f]{64}"), 1) << run.output;
  // The first commit has no parent, which prints as 64 zeros.
  EXPECT_EQ(command_query_count_lines(run.output, "  parent +0{64}"), 1) << run.output;
  EXPECT_TRUE(command_query_contains(run.output, "\nREFERENCES\n")) << run.output;

  // The root tree is referred to by the commit.
  std::smatch root;
  ASSERT_TRUE(std::regex_search(run.output, root, std::regex("root +([0-9a-f]{64})")));
  const std::string root_id = root[1];  // the match points into the output replaced next
  run = runner.run({"query", "--object", root_id});
  EXPECT_EQ(run.output.rfind("TREE <- " + root_id, 0), 0u) << run.output;
  EXPECT_EQ(command_query_count_lines(run.output, "  \\[[0-9A-F]{4}\\] +hello_vemrafs\\.txt +[0-9a-f]{64}"), 1) << run.output;
  // Seen from the tree, the commit must turn up among the references, on an indented line of its
  // own.
  EXPECT_EQ(command_query_count_lines(run.output, " {3}" + head), 1) << run.output;

  // Has the length and digits of a proper id, so the command gets as far as the lookup and fails
  // there.
  run = runner.run({"query", "--object", std::string(64, 'e')});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Object not found\n");

  run = runner.run({"query", "--object", "all"});
  ASSERT_EQ(run.exit_code, 0);
  // The three of the first commit and the new folder's tree.
  EXPECT_EQ(command_query_count_lines(run.output, "\\[[0-9]{10} bytes\\] [0-9a-f]{64}"), 4) << run.output;
  // The summary has to agree with the four rows counted above.
  EXPECT_TRUE(command_query_contains(run.output, "Found 4 objects.\n\n\n")) << run.output;
}

TEST_F(FixtureQueryTest, Blobs) {
  CommandRunner runner(checkout_.db());
  Allocator allocator;
  std::string draft = std::string(to_string_view(BlobId::to_string(&allocator, draft_id_)));
  CommandRun run = runner.run({"query", "--blob", draft});
  EXPECT_EQ(command_query_count_lines(run.output, "idx +id +uploaded"), 1) << run.output;
  EXPECT_EQ(command_query_count_lines(run.output, "0 +8388608-" + chunk_hex_ + " +true"), 1) << run.output;
  EXPECT_EQ(command_query_count_lines(run.output, "1 +8388608-- +false"), 1) << run.output;
  EXPECT_TRUE(command_query_contains(run.output, "No inode references for this blob\n")) << run.output;
  // The chunk table is printed in full, yet the code is 1 because no inode refers to the draft.
  EXPECT_EQ(run.exit_code, 1);

  std::string hello = std::string(to_string_view(BlobId::to_string(&allocator, hello_blob_)));
  run = runner.run({"query", "--blob", hello});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Without a separate query for the inode, the row ties the blob back to the number and name of
  // the file.
  EXPECT_EQ(command_query_count_lines(run.output, std::to_string(hello_ino_) + " +hello_vemrafs\\.txt"), 1) << run.output;
  EXPECT_TRUE(command_query_contains(run.output, "Found 1 inode(s) for blob.\n")) << run.output;

  run = runner.run({"query", "--blob", "all"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "not implemented yet\n");
}

TEST_F(FixtureQueryTest, CacheFile) {
  CommandRunner runner(checkout_.db());
  Allocator allocator;
  std::string hello = std::string(to_string_view(BlobId::to_string(&allocator, hello_blob_)));
  // Has to run before the meta file is written below, as it checks the answer for a blob without
  // one.
  CommandRun run = runner.run({"query", "--blob", hello, "--cache-file"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Couldn't open meta file\n");

  // Five pages, the last one short: absent, zeros, present, rewritten,
  // absent.
  std::string directory = database_directory();
  // The cache path is derived from the blob id and the directory of the database, so the test
  // writes where the command will look.
  OSPath base = FileIO::get_filename(&allocator, hello_blob_, OSPath{directory.size(), directory.data()});
  std::string meta_path = std::string(to_string_view(base)) + ".meta";
  // The folders above the file may not exist yet, and the stream below would not create them.
  std::filesystem::create_directories(std::filesystem::path(meta_path).parent_path());
  // Starts zeroed, so header fields that are not set below hold 0. The 16 bytes after the header
  // leave room for more page states than the five in use.
  std::vector<uint8_t> bytes(CACHE_META_HEADER_SIZE + 16, 0);
  auto* meta = reinterpret_cast<CacheFileMeta*>(bytes.data());
  std::memcpy(meta->signature, CacheFileMeta::SIGNATURE, sizeof(meta->signature));
  // With pages of 16384 bytes this is 81920 - 100 = 81820 bytes, shown as 79.90 kiB. The page
  // count rounds up to 5, and the last page holds 16284 bytes, shown as 15.90 kiB.
  meta->size = 5 * CACHE_PAGE_SIZE - 100;
  meta->write_count = 7;
  meta->present_pages = 2;
  meta->parent_blob_id = BLOB_NONE;
  // Neighbouring pages of the same printed state share a row. States 2 and 3 both print as FILLED,
  // so pages 2 and 3 become one row at offset 32768 with 2 pages. The two pages in state 0 are not
  // neighbours and keep separate rows.
  const uint8_t states[] = {0, 1, 2, 3, 0};
  std::memcpy(bytes.data() + CACHE_META_HEADER_SIZE, states, sizeof(states));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next run reads it.
  std::ofstream(meta_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  run = runner.run({"query", "--blob", hello, "--cache-file"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.bits, ICommand::NEEDS_READ_TXN);
  const std::string& out = run.output;
  EXPECT_EQ(command_query_count_lines(out, "file_size +79.90 kiB"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "num_pages +5"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "write_counter +7"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "pages_on_disk +2"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "parent_blob_id +main-0-[0-9a-f]{64}"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "offset +num\\. pages +num\\. bytes +page_state"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "0 +1 +16\\.00 kiB +EMPTY"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "16384 +1 +16\\.00 kiB +ZEROES"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "32768 +2 +32\\.00 kiB +FILLED"), 1) << out;
  EXPECT_EQ(command_query_count_lines(out, "65536 +1 +15\\.90 kiB +EMPTY"), 1) << out;
}

TEST_F(FixtureQueryTest, OnlyTheFirstQueryOptionIsUsed) {
  CommandRunner runner(checkout_.db());
  // The inode option is taken and the object option stays behind, so the check for leftovers fails
  // the command before it executes.
  CommandRun run = runner.run({"query", "--inode", "5", "--object", object_id_text(checkout_.commit())});
  EXPECT_FALSE(run.prepared);
  EXPECT_EQ(run.error, "Unused option: '--object'");
  // The cache-file option is taken together with a blob, as in the test above, and is left over
  // beside --stats.
  run = runner.run({"query", "--stats", "--cache-file"});
  EXPECT_EQ(run.error, "Unused option: '--cache-file'");
}

// --memory runs in the daemon; the command line without one refuses it
// before anything runs (the command-line entry's text).
TEST_F(FixtureQueryTest, MemoryTokenOfTheDaemon) {
  CommandRunner runner(checkout_.db());
  CommandRun run = runner.run({"query", "--memory"}, 7);
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.bits, ICommand::NEEDS_INSTANCE | ICommand::NEEDS_READ_TXN);
  EXPECT_TRUE(run.result.binary);
  // Without a token the record is empty, and the printed side turns that into the line "(no
  // in-memory tokens)".
  EXPECT_TRUE(run.result.message.empty());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(command_query_count_lines(run.output, "IN-MEMORY TOKENS"), 1) << run.output;
  EXPECT_EQ(command_query_count_lines(run.output, " {4}\\(no in-memory tokens\\)"), 1) << run.output;

  Allocator allocator;
  // Stored in the global that the command reads; the fixture's TearDown clears it again.
  global::access_token = std::make_unique<TokenOnHeap>(&allocator, str("https://auth"), str("in-memory-secret"),
                                                       global::ACCESS_TOKEN_TYPE);
  run = runner.run({"query", "--memory"}, 7);
  ASSERT_TRUE(run.result.binary);
  // Built from pointer and size because a binary record may contain zero bytes, which would cut a
  // C string short.
  std::string record(run.result.message.data, run.result.message.size);
  // Searches the record itself and not just the printed text, since a value could travel in the
  // record without being shown.
  EXPECT_FALSE(command_query_contains(record, "in-memory-secret")) << "the value stays in the daemon";
  // The token was created without issue or expiry times, so both columns read "unknown".
  EXPECT_EQ(command_query_count_lines(run.output, " {4}vemra-auth:access +https://auth +unknown +unknown"), 1) << run.output;
  EXPECT_FALSE(command_query_contains(run.output, "(no in-memory tokens)"));
}

}  // namespace

/*
 * Runs the test:tree_diff and test:patch_apply commands on small commit histories and checks the
 * text they print. HistoryDatabase writes commits and drive records into a scratch database, going
 * through DroppingDelegate where a test wants an object to be absent. run_on then executes a
 * command on that database and captures its standard output, which run_lines and slowest_rows
 * parse back into records. The tests compare those records with the commit ids add_drive returned.
 * The histories are deterministic, so ids, counts and order are compared exactly, while durations
 * are checked for format and order alone.
 */
#include "vemrafs/commands/command_test_tree_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "abstract/model/model_delegate.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "support/commit_graph.h"
#include "support/scratch_directory.h"
#include "support/tree_fixture.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/commands/printed_table.h"

namespace tree_diff_bench_test {
namespace {

// Computes ids as a store would and keeps none of the objects, or only
// those other than one id: for commits whose root, or one folder below it,
// is missing from the database.
class DroppingDelegate final : public SubModelDelegate {
 public:
  // The id is borrowed, not copied, so the object keep_all_but points to must outlive this
  // delegate. Null means that nothing is kept.
  DroppingDelegate(IModelDelegate& inner, const ObjectIdV1* keep_all_but)
      : SubModelDelegate(inner), keep_all_but_(keep_all_but) {}
  bool put_object(const ObjectIdV1& id, const Object* object) override {
    // A dropped object is reported as stored, so the caller goes on and still arrives at the root
    // id. The null test comes first because the comparison dereferences the pointer.
    if (keep_all_but_ == nullptr || ObjectIdV1::equal(id, *keep_all_but_)) return true;
    return inner.put_object(id, object);
  }

 private:
  const ObjectIdV1* keep_all_but_;
};

// A drive database whose drives have the histories a test chooses.
class HistoryDatabase {
 public:
  // How the root of a commit is stored.
  enum class Root { STORED, MISSING };

  HistoryDatabase() {
    std::string path = directory_.file("db");
    // ASSERT cannot be used in a constructor, as it returns from the function, so a failed open is
    // recorded and the body goes on.
    EXPECT_EQ(
        DriveDB::open(OSPath{path.size(), path.data()}, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_),
        GenericDB::SUCCESS);
  }
  // Closing in the destructor body comes before directory_ is destroyed, because members are
  // destroyed after the body.
  ~HistoryDatabase() { GenericDB::close(&db_); }
  // A copy would close the same database a second time in its destructor.
  HistoryDatabase(const HistoryDatabase&) = delete;
  HistoryDatabase& operator=(const HistoryDatabase&) = delete;

  DriveDB* db() { return &db_; }

  // A drive whose history is one commit of each tree, oldest first, each
  // the parent of the next; the last is the local head. Returns the commit
  // ids head first, as the commands list them.
  std::vector<ObjectIdV1> add_drive(uint32_t drive, const std::vector<TreeFixture>& trees,
                                    const std::vector<Root>& roots = {}) {
    std::vector<ObjectIdV1> commits;
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    {
      // The inner braces end the delegate's life before the transaction it writes through is
      // committed.
      DriveDBDelegate delegate(txn);
      ObjectIdV1 parent = OBJECT_NONE;
      for (size_t i = 0; i < trees.size(); ++i) {
        // roots may be shorter than trees: a tree without an entry is stored, so the default empty
        // list stores the whole history.
        bool stored = i >= roots.size() || roots[i] == Root::STORED;
        ObjectIdV1 root;
        if (stored) {
          root = trees[i].store(delegate);
        } else {
          // Only the tree goes through the dropping delegate. The commit record below goes through
          // the real one, so the commit exists but names a root the database does not hold.
          DroppingDelegate nothing(delegate, nullptr);
          root = trees[i].store(nothing);
        }
        parent = put_commit_record(delegate, root, parent, TreeFixture::kDefaultTime + static_cast<int64_t>(i));
        // Inserting at the front turns oldest first into head first: after trees 0, 1 and 2 the
        // list holds commits 2, 1, 0.
        commits.insert(commits.begin(), parent);
      }
      store_drive(txn, drive, parent);
    }
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
    return commits;
  }

  // A drive of two commits, older then newer, where the newer root's
  // folder at missing_path is not stored.
  void add_drive_missing_folder(uint32_t drive, const TreeFixture& older, const TreeFixture& newer,
                                const std::string& missing_path) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      ObjectIdV1 parent = put_commit_record(delegate, older.store(delegate), OBJECT_NONE, TreeFixture::kDefaultTime);
      DroppingDelegate nothing(delegate, nullptr);
      // The id is computed first, storing nothing, because all_but needs it before the real store.
      // The folder must differ from those older has stored: with equal content it would have the
      // same id and be present after all.
      ObjectIdV1 missing = newer.id_of(nothing, missing_path);
      DroppingDelegate all_but(delegate, &missing);
      parent = put_commit_record(delegate, newer.store(all_but), parent, TreeFixture::kDefaultTime + 1);
      store_drive(txn, drive, parent);
    }
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
  }

 private:
  void store_drive(DriveDB::Txn txn, uint32_t drive, const ObjectIdV1& head) {
    Allocator allocator;
    DriveStateBuilder state(&allocator);
    state.set_drive_number(drive).set_local_head(head).set_root_ino(0);
    EXPECT_TRUE(DriveDB::insert_drive(txn, state.finish()));
  }

  ScratchDirectory directory_;
  DriveDB db_{};
};

// Version i of a tree that changes from commit to commit: a file changes
// content, files come and go, a folder moves back and forth, attributes
// change now and then.
TreeFixture version(int i) {
  TreeFixture tree;
  tree.file("keep/a.txt").file("keep/b.txt").file("changing.txt", "v" + std::to_string(i));
  tree.time("changing.txt", TreeFixture::kDefaultTime + i);
  // A sliding window of up to four files: version 1 has f0 and f1, version 5 has f2 to f5. From
  // version 4 on, each step drops one file and adds one.
  for (int j = std::max(0, i - 3); j <= i; ++j) tree.file("files/f" + std::to_string(j) + ".txt");
  // Odd versions hold the folder under moved/, even ones at the top. Pairs an odd stride apart
  // therefore see it move, and pairs an even stride apart do not.
  tree.file(std::string(i % 2 ? "moved/sub" : "sub") + "/inner.txt", "inner");
  // Versions 0, 3, 6 and so on carry the attribute, with the version as its value: 0 to 1 removes
  // it, 2 to 3 adds it, and 0 to 3 changes it.
  if (i % 3 == 0) tree.xattr("keep/a.txt", "user.round", std::to_string(i));
  return tree;
}

std::vector<TreeFixture> versions(int count) {
  std::vector<TreeFixture> trees;
  for (int i = 0; i < count; ++i) trees.push_back(version(i));
  return trees;
}

std::string short_id(const ObjectIdV1& id) {
  Allocator allocator;
  // Copied into a std::string, because the text lives in an allocator that ends with this
  // function.
  return std::string(to_string_view(ObjectIdV1::to_string_short(&allocator, id)));
}

// The start line of one run.
struct RunLine {
  std::string number;  // as printed, padded
  int total;
  int stride;
  bool patch_apply;  // else tree_diff
  std::string from;
  std::string to;
};

std::vector<RunLine> run_lines(const std::string& output) {
  // Groups 1 to 3 are number, total and stride. The tree_diff form puts its ids in groups 4 and 5,
  // the patch_apply form in 6 and 7.
  static const std::regex line(
      R"(^( *[0-9]+)/([0-9]+) \(stride=([0-9]+)\) -- (?:tree_diff\(([0-9a-f]{16}), ([0-9a-f]{16})\)|patch_apply\(([0-9a-f]{16}), tree_diff\(\*\*, ([0-9a-f]{16})\)\)))");
  std::vector<RunLine> runs;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    // Other output, such as the drive lines and the report, is skipped. A malformed run line
    // therefore shows up in the tests as a wrong number of runs.
    if (!std::regex_match(text, m, line)) continue;
    // Group 6 takes part in the match for the patch_apply form alone, so it tells the form and
    // which two groups hold the ids.
    bool patch_apply = m[6].matched;
    runs.push_back(
        {m[1], std::stoi(m[2]), std::stoi(m[3]), patch_apply, m[patch_apply ? 6 : 4], m[patch_apply ? 7 : 5]});
  }
  return runs;
}

// A row of the slowest-runs table.
struct SlowRun {
  std::string run;  // "<run>/<total>"
  std::string operation;
  double time_ms;
};

// The rows of the slowest-runs table, after its header.
std::vector<SlowRun> slowest_rows(const std::string& output) {
  // Groups 1 to 3 are the run, the operation and the time. The fourth, the EXCL.I/O column, is
  // matched for its form and not kept.
  static const std::regex row(
      R"(^([0-9]+/[0-9]+) +[0-9]+ +((?:tree_diff|patch_apply)\(.*\)) +([0-9.]+)ms +([0-9.]+)ms +[0-9.]+ [a-zA-Z]+$)");
  std::vector<SlowRun> rows;
  size_t start = output.find("\nslowest runs:\n");
  if (start == std::string::npos) return rows;
  // 15 is the length of the marker searched for above, both newlines included, so reading starts
  // at the header line.
  std::istringstream lines(output.substr(start + 15));
  std::string header;
  std::getline(lines, header);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Whatever follows the header has to be a row, so the table must be the last thing printed.
    // ADD_FAILURE records the odd line and lets parsing go on.
    if (!std::regex_match(line, m, row)) {
      ADD_FAILURE() << "not a row of the slowest runs: " << line;
      continue;
    }
    rows.push_back({m[1], m[2], std::stod(m[3])});
  }
  return rows;
}

// A connection_id of -1 stands for a local call; the refusal test passes 4 to play a remote
// caller.
PrintedCommandRun run_on(HistoryDatabase& history, const std::vector<std::string>& args, int32_t connection_id = -1) {
  CommandRunner runner(history.db());
  return run_capturing_stdout(runner, args, connection_id);
}

// Every pair of a drive's commits, neighbours first, the newer commit of
// each pair first; numbered on across drives.
TEST(CommandTestTreeDiffTest, RunsEveryPairByStrideNewerCommitFirst) {
  HistoryDatabase history;
  std::vector<ObjectIdV1> first = history.add_drive(1, versions(4));
  std::vector<ObjectIdV1> second = history.add_drive(2, versions(3));
  PrintedCommandRun run = run_on(history, {"test:tree_diff"});
  ASSERT_TRUE(run.prepared) << run.error;
  ASSERT_EQ(run.exit_code, 0) << run.printed;
  EXPECT_TRUE(run.result.binary);
  // The report goes to standard output during the run, so the result itself carries no text.
  EXPECT_EQ(run.output, "");
  const std::string& out = run.printed;
  // rfind with position 0 can match at the start alone, which makes this a prefix check. 4 commits
  // give 4 * 3 / 2 = 6 pairs and 3 commits give 3.
  EXPECT_EQ(out.rfind("DRIVE 1 has 4 commits (6 tree diffs)\n\nDRIVE 2 has 3 commits (3 tree diffs)\n\n", 0), 0u)
      << out;

  // from and to index the head-first lists from add_drive: 0 is the newest commit, so the smaller
  // index is the newer side of the pair.
  struct Pair {
    const std::vector<ObjectIdV1>* drive;
    int stride, from, to;
  };
  const std::vector<Pair> expected = {
      {&first, 1, 0, 1}, {&first, 1, 1, 2},  {&first, 1, 2, 3},  {&first, 2, 0, 2},  {&first, 2, 1, 3},
      {&first, 3, 0, 3}, {&second, 1, 0, 1}, {&second, 1, 1, 2}, {&second, 2, 0, 2},
  };
  std::vector<RunLine> runs = run_lines(out);
  ASSERT_EQ(runs.size(), expected.size()) << out;
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].number, std::to_string(i + 1)) << i;
    EXPECT_EQ(runs[i].total, 9) << i;
    EXPECT_EQ(runs[i].stride, expected[i].stride) << i;
    EXPECT_EQ(runs[i].from, short_id((*expected[i].drive)[expected[i].from])) << i;
    EXPECT_EQ(runs[i].to, short_id((*expected[i].drive)[expected[i].to])) << i;
  }
  EXPECT_EQ(printed_row(out, "num runs:"), "9");
  // Durations vary between executions, so their form is checked and not their value.
  for (const char* label : {"average duration:", "q1      duration:", "mode    duration:", "q3      duration:"}) {
    EXPECT_TRUE(std::regex_match(printed_row(out, label), std::regex("[0-9]+\\.[0-9]{3}ms"))) << label << "\n" << out;
  }
  // Nine runs stay below the table's ten rows, so none is left out.
  EXPECT_EQ(slowest_rows(out).size(), 9u) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nRUN +STRIDE +TREE_DIFF +TIME +EXCL.I/O +MEMORY\n"))) << out;
}

// The number of runs follows from the commit counts and the limit; a run
// limit cuts across drives.
TEST(CommandTestTreeDiffTest, RunCountFollowsCommitsAndLimit) {
  struct Case {
    std::vector<int> commits;  // per drive
    std::vector<std::string> extra;
    int runs;
    std::string drive_lines;
  };
  // Drive lines count pairs before the limit: 5 commits still say 10 with "-n 5" or "-n 0", and -1
  // sets no limit. In the last case drive 2 has a single commit, hence no pair and no line, and
  // the 4 runs are the 3 of drive 1 and one of drive 3.
  const std::vector<Case> cases = {
      {{2}, {}, 1, "DRIVE 1 has 2 commits (1 tree diffs)\n\n"},
      {{1}, {}, 0, ""},
      {{5}, {"-n", "5"}, 5, "DRIVE 1 has 5 commits (10 tree diffs)\n\n"},
      {{5}, {"-n", "-1"}, 10, "DRIVE 1 has 5 commits (10 tree diffs)\n\n"},
      {{5}, {"-n", "0"}, 0, "DRIVE 1 has 5 commits (10 tree diffs)\n\n"},
      {{3, 1, 3}, {"-n", "4"}, 4, "DRIVE 1 has 3 commits (3 tree diffs)\n\nDRIVE 3 has 3 commits (3 tree diffs)\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.commits.size() << " drives, " << c.runs << " runs");
    HistoryDatabase history;
    for (size_t d = 0; d < c.commits.size(); ++d)
      history.add_drive(static_cast<uint32_t>(d + 1), versions(c.commits[d]));
    std::vector<std::string> args = {"test:tree_diff"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    PrintedCommandRun run = run_on(history, args);
    ASSERT_TRUE(run.prepared) << run.error;
    ASSERT_EQ(run.exit_code, 0);
    const std::string& out = run.printed;
    EXPECT_EQ(out.substr(0, c.drive_lines.size()), c.drive_lines);
    // No drive line may follow the expected ones. With an empty drive_lines this searches the
    // whole output.
    EXPECT_EQ(out.find("DRIVE ", c.drive_lines.size()), std::string::npos) << out;
    std::vector<RunLine> runs = run_lines(out);
    EXPECT_EQ(runs.size(), static_cast<size_t>(c.runs)) << out;
    // The total printed with a run is the limited count, not the number of pairs.
    for (const RunLine& line : runs) EXPECT_EQ(line.total, c.runs);
    EXPECT_EQ(printed_row(out, "num runs:"), std::to_string(c.runs));
    // Without runs there is nothing to average and no slowest run.
    EXPECT_EQ(out.find("average duration:") == std::string::npos, c.runs == 0) << out;
    EXPECT_EQ(out.find("slowest runs:") == std::string::npos, c.runs == 0) << out;
  }
}

TEST(CommandTestTreeDiffTest, RunNumbersAlignToTheTotal) {
  HistoryDatabase history;
  // 16 commits give 16 * 15 / 2 = 120 runs, so shorter numbers are padded to three characters.
  history.add_drive(1, versions(16));
  PrintedCommandRun run = run_on(history, {"test:tree_diff"});
  ASSERT_EQ(run.exit_code, 0);
  std::vector<RunLine> runs = run_lines(run.printed);
  ASSERT_EQ(runs.size(), 120u);
  EXPECT_EQ(runs[0].number, "  1");
  EXPECT_EQ(runs[9].number, " 10");
  EXPECT_EQ(runs[119].number, "120");
  // The widest stride comes last and has one pair, newest against oldest: 16 commits allow strides
  // 1 to 15.
  EXPECT_EQ(runs[119].stride, 15);
  EXPECT_NE(run.printed.find("\n  1/120 (stride=1) -- tree_diff("), std::string::npos);
}

// A commit whose root tree is not stored ends the drive's list before it.
TEST(CommandTestTreeDiffTest, CommitWithoutRootEndsTheList) {
  using Root = HistoryDatabase::Root;
  HistoryDatabase history;
  // roots runs oldest first like the trees, so version 1 lacks its root. From the head the list
  // takes versions 3 and 2 and stops there. Version 0 is stored but not reached, which leaves one
  // pair.
  std::vector<ObjectIdV1> commits =
      history.add_drive(1, versions(4), {Root::STORED, Root::MISSING, Root::STORED, Root::STORED});
  PrintedCommandRun run = run_on(history, {"test:tree_diff"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.printed.rfind("DRIVE 1 has 2 commits (1 tree diffs)\n\n", 0), 0u) << run.printed;
  std::vector<RunLine> runs = run_lines(run.printed);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].from, short_id(commits[0]));
  EXPECT_EQ(runs[0].to, short_id(commits[1]));
}

// The patches of every pair of a changing history apply to the older tree
// and give the newer one, checked by the verification and by the
// patch-apply benchmark alike.
TEST(CommandTestTreeDiffTest, PatchesOfEveryPairApplyToTheNewerRoot) {
  HistoryDatabase history;
  // 20 commits give 20 * 19 / 2 = 190 pairs, with strides long enough for file sets that share
  // nothing.
  history.add_drive(1, versions(20));
  for (const char* mode : {"verify", "patch_apply"}) {
    SCOPED_TRACE(mode);
    bool patch_apply = std::string(mode) == "patch_apply";
    std::vector<std::string> args = patch_apply ? std::vector<std::string>{"test:patch_apply"}
                                                : std::vector<std::string>{"test:tree_diff", "--verify"};
    PrintedCommandRun run = run_on(history, args);
    ASSERT_TRUE(run.prepared) << run.error;
    const std::string& out = run.printed;
    ASSERT_EQ(run.exit_code, 0) << to_string_view(run.result.message) << "\n" << out;
    EXPECT_EQ(out.find("FAILED"), std::string::npos);
    std::vector<RunLine> runs = run_lines(out);
    EXPECT_EQ(runs.size(), 190u);
    // With --verify the run lines keep the tree_diff form, so the form depends on the command
    // alone.
    for (const RunLine& line : runs) EXPECT_EQ(line.patch_apply, patch_apply) << line.number;
    EXPECT_EQ(printed_row(out, "num runs:"), "190");
    EXPECT_TRUE(
        std::regex_search(out, std::regex(std::string("\nRUN +STRIDE +") + (patch_apply ? "PATCH_APPLY" : "TREE_DIFF") +
                                          " +TIME +EXCL.I/O +MEMORY\n")))
        << out;
    // The ten slowest, slowest first.
    std::vector<SlowRun> slowest = slowest_rows(out);
    ASSERT_EQ(slowest.size(), 10u) << out;
    // Larger than any real duration, so the first row passes. Equal neighbours pass too, since
    // different times can print alike.
    double previous = 1e300;
    for (const SlowRun& cells : slowest) {
      EXPECT_TRUE(std::regex_match(cells.run, std::regex("[0-9]+/190"))) << cells.run;
      EXPECT_EQ(cells.operation.rfind(patch_apply ? "patch_apply(" : "tree_diff(", 0), 0u) << cells.operation;
      EXPECT_LE(cells.time_ms, previous);
      previous = cells.time_ms;
    }
  }
}

// A folder missing below a listed root ends the command at that run, with
// the failure named and no report.
TEST(CommandTestTreeDiffTest, MissingFolderEndsTheCommandWithoutReport) {
  HistoryDatabase history;
  TreeFixture older;
  older.file("d/x.txt");
  // newer gains a file in d, so the two d folders have different ids and dropping one leaves the
  // other stored.
  TreeFixture newer = older;
  newer.file("d/y.txt");
  history.add_drive_missing_folder(1, older, newer, "d");
  struct Case {
    const char* command;
    const char* line;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"test:tree_diff", "FAILED WITH OBJECT_NOT_FOUND\n", "tree diff failed"},
      {"test:patch_apply", "FAILED tree_diff() WITH OBJECT_NOT_FOUND\n", "patch apply failed"},
  };
  for (const Case& c : cases) {
    // Both roots are stored, so both commits are listed and their single run starts. It fails on
    // reaching d: preparation has succeeded by then, and the error appears in the exit code and
    // the message.
    PrintedCommandRun run = run_on(history, {c.command});
    ASSERT_TRUE(run.prepared) << run.error;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(to_string_view(run.result.message), c.result);
    EXPECT_NE(run.printed.find(c.line), std::string::npos) << run.printed;
    EXPECT_EQ(run.printed.find("num runs:"), std::string::npos) << run.printed;
  }
}

TEST(CommandTestTreeDiffTest, OptionsAndRemoteCallersAreRefused) {
  // An empty database is enough, because the refusal comes while the command is prepared.
  HistoryDatabase history;
  struct Case {
    std::vector<std::string> args;
    int32_t connection_id;
    std::string error;
  };
  const std::string rpc = "Command should not be invoked as a remote procedure call";
  // The parser knows --verify, but test:patch_apply does not read it, so it is reported as left
  // over, like the stray positional argument.
  const std::vector<Case> cases = {
      {{"test:patch_apply", "--verify"}, -1, "Unused option: '--verify'"},
      {{"test:tree_diff", "1"}, -1, "Unused argument: '1'"},
      {{"test:tree_diff"}, 4, rpc},
      {{"test:patch_apply"}, 4, rpc},
  };
  for (const Case& c : cases) {
    PrintedCommandRun run = run_on(history, c.args, c.connection_id);
    EXPECT_FALSE(run.prepared) << c.args[0];
    EXPECT_EQ(run.error, c.error);
  }
}

}  // namespace
}  // namespace tree_diff_bench_test

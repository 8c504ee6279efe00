/*
 * Checks which source node a tree diff pairs with which destination node, and the similarity
 * scores that decide the weaker pairings. Two fixture trees become a DiffState, expansion turns
 * their entries into variables, then a TreeDiff pass or the score function runs and the outcome is
 * read back by path. Expansion has to come first, because a pass can work only on nodes that exist
 * by then; the identical-content tests alternate the two steps to control which node is created
 * first. Where a pass breaks ties by list order, the expected pair is worked out from variable
 * numbers, since that order need not follow names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "abstract/model/tree_diff.h"
#include "support/tree_diff_fixture.h"

namespace {

using Side = TreeDiff::Side;
constexpr Side TREE_DIFF_MATCH_SRC = TreeDiff::SRC;
constexpr Side TREE_DIFF_MATCH_DST = TreeDiff::DST;
using Strings = std::vector<std::string>;

// --- Identical content ---

TEST(TreeDiffMatchIdentical, CopiesMadeBeforeTheSourceNodeLeaveItAmbiguous) {
  // The source file appears after both destination copies: two candidates,
  // so it stays unmatched, and the copies are never offered again.
  TreeFixture src = TreeFixture().file("inner/f", "F");
  TreeFixture dst = TreeFixture().file("f", "F").file("g", "F");
  DiffState s(src, dst);
  TreeDiff& d = *s.diff;
  // Variables 1 and 2 are the source and destination roots. Expanding just these creates f and g
  // on the destination side, while inner/f does not exist yet.
  ASSERT_EQ(d.expand(1), 0);
  ASSERT_EQ(d.expand(2), 0);
  d.match_identical();
  EXPECT_EQ(s.partner(TREE_DIFF_MATCH_DST, "f"), "-");
  // Only now does inner/f become a variable, later than both of its copies.
  s.expand(TREE_DIFF_MATCH_SRC, "inner");
  d.match_identical();
  EXPECT_EQ(s.partner(TREE_DIFF_MATCH_SRC, "inner/f"), "-");
  // The cursor has passed the last variable, so a further call has nothing left to offer until
  // another expansion adds nodes.
  EXPECT_EQ(d.match_cursor, int(d.variables.size));
  d.match_identical();  // nothing new to offer
  EXPECT_EQ(s.pairs(), Strings{});
}

TEST(TreeDiffMatchIdentical, CopiesMadeAfterTheSourceNodeTakeItInTurn) {
  TreeFixture src = TreeFixture().file("f", "F");
  // The extra file a/other makes folders a and b differ in content, so only the two f files are
  // copies of each other.
  TreeFixture dst = TreeFixture().file("a/f", "F").file("b/f", "F").file("a/other");
  DiffState s(src, dst);
  TreeDiff& d = *s.diff;
  ASSERT_EQ(d.expand(1), 0);
  ASSERT_EQ(d.expand(2), 0);
  d.match_identical();
  // a/f is created after the source f and is the only copy so far, so it is paired at once.
  s.expand(TREE_DIFF_MATCH_DST, "a");
  d.match_identical();
  EXPECT_EQ(s.partner(TREE_DIFF_MATCH_SRC, "f"), "a/f");
  s.expand(TREE_DIFF_MATCH_DST, "b");
  d.match_identical();
  // The later copy wins; the earlier one is unmatched again.
  EXPECT_EQ(s.partner(TREE_DIFF_MATCH_SRC, "f"), "b/f");
  EXPECT_EQ(s.partner(TREE_DIFF_MATCH_DST, "a/f"), "-");
  // The displaced copy has to return to the unmatched list, or later passes working from that list
  // could not pair it.
  EXPECT_TRUE(d.unmatched_dst_files.has(s.dst("a/f")));
}

// --- The per-list passes ---

struct PassCase {
  const char* what;
  TreeFixture src;
  TreeFixture dst;
  Strings pairs;  // "src=dst"
};

// Gives each case a fresh DiffState, so no pairing leaks into the next one, and runs just the
// given pass after full expansion. An empty expected list therefore means that this pass alone
// finds nothing, not that a whole diff would leave the nodes unpaired.
void run_pass_cases(const std::vector<PassCase>& cases, void (TreeDiff::*pass)()) {
  for (const PassCase& c : cases) {
    DiffState s(c.src, c.dst);
    s.expand_all();
    (s.diff.get()->*pass)();
    EXPECT_EQ(s.pairs(), c.pairs) << c.what;
  }
}

// Both sides get this same value, so its length of 15 bytes, one short of a UUID's 16, is all that
// can keep them from pairing.
std::string short_uuid() { return std::string(15, 'q'); }

// In the rows that expect a pair, name and content both differ, which leaves the unique id as the
// link. The row with different ids keeps the name a on both sides to show that an equal name does
// not help here.
TEST(TreeDiffMatchPasses, UniqueIds) {
  std::vector<PassCase> cases = {
      {"renamed and rewritten, same unique id", TreeFixture().file("a", "1").uuid("a", 1),
       TreeFixture().file("renamed", "2").uuid("renamed", 1), {"a=renamed"}},
      {"file and folder with one unique id", TreeFixture().file("a", "1").uuid("a", 1),
       TreeFixture().dir("a").uuid("a", 1), {}},
      {"values of 15 bytes are no unique id",
       TreeFixture().file("a", "1").xattr("a", Object::XATTR_DEV_VEMRAFS_UUID, short_uuid()),
       TreeFixture().file("b", "2").xattr("b", Object::XATTR_DEV_VEMRAFS_UUID, short_uuid()), {}},
      {"different unique ids", TreeFixture().file("a", "1").uuid("a", 1), TreeFixture().file("a", "2").uuid("a", 2),
       {}},
      // The unique id is found by its name among other attributes, and a
      // lone attribute of the same length is not taken for it.
      {"unique id beside other attributes",
       TreeFixture().file("a", "1").uuid("a", 3).xattr("a", "com.example.z", "v"),
       TreeFixture().file("b", "2").xattr("b", "com.example.a", "w").uuid("b", 3), {"a=b"}},
      {"a lone 16-byte name other than the unique id's",
       TreeFixture().file("a", "1").xattr("a", "dev.vemrafs.uuiX", std::string(16, 'u')),
       TreeFixture().file("b", "2").xattr("b", "dev.vemrafs.uuiX", std::string(16, 'u')), {}},
  };
  run_pass_cases(cases, &TreeDiff::match_identical_uuids);
}

TEST(TreeDiffMatchPasses, UniqueIdSeenFromTheOtherEnd) {
  // The source node has two candidates; each destination node has one, the
  // first destination node in list order takes it.
  TreeFixture src = TreeFixture().file("a", "1").uuid("a", 1);
  TreeFixture dst = TreeFixture().file("b", "2").uuid("b", 1).file("c", "3").uuid("c", 1);
  DiffState s(src, dst);
  s.expand_all();
  s.diff->match_identical_uuids();
  // The lower variable number comes first in the list. If c were created before b, the expected
  // pair would be a=c.
  std::string first = s.dst("b") < s.dst("c") ? "b" : "c";
  EXPECT_EQ(s.pairs(), Strings{"a=" + first});
}

// Every node at its own creation time unless a case says otherwise.
TreeFixture timed(TreeFixture tree) {
  // Times are distinct within one tree only: both trees count from 100, so the first node of each
  // would share that time. The cases therefore set the times of their files explicitly, and 7 lies
  // below the counted range.
  int64_t t = 100;
  for (const std::string& path : tree.paths()) {
    if (!path.empty()) tree.time(path, t++);
  }
  return tree;
}

// A shared time pairs nodes despite different names and contents, but the node types must agree
// and two differing unique ids veto the pair. An id on one side only is no conflict.
TEST(TreeDiffMatchPasses, CreationTimes) {
  std::vector<PassCase> cases = {
      {"single candidate, other name and content", timed(TreeFixture().file("a", "1")).time("a", 7),
       timed(TreeFixture().file("z", "2")).time("z", 7), {"a=z"}},
      {"incompatible unique ids", timed(TreeFixture().file("a", "1")).time("a", 7).uuid("a", 1),
       timed(TreeFixture().file("z", "2")).time("z", 7).uuid("z", 2), {}},
      {"unique id on one side only", timed(TreeFixture().file("a", "1")).time("a", 7).uuid("a", 1),
       timed(TreeFixture().file("z", "2")).time("z", 7), {"a=z"}},
      {"file and folder", timed(TreeFixture().file("a", "1")).time("a", 7), timed(TreeFixture().dir("z")).time("z", 7),
       {}},
      {"time 0 is no creation time", timed(TreeFixture().file("a", "1")).time("a", 0),
       timed(TreeFixture().file("z", "2")).time("z", 0), {}},
  };
  run_pass_cases(cases, &TreeDiff::match_identical_time_created);
}

TEST(TreeDiffMatchPasses, CreationTimeAmbiguousOnOneEndOnly) {
  // Two source files share the destination file's time: each source file
  // sees one candidate, so the first in ascending order is paired, and the
  // destination file is already matched when its turn comes.
  TreeFixture src = timed(TreeFixture().file("s1", "1").file("s2", "2")).time("s1", 7).time("s2", 7);
  TreeFixture dst = timed(TreeFixture().file("d", "3")).time("d", 7);
  DiffState s(src, dst);
  s.expand_all();
  s.diff->match_identical_time_created();
  // Whichever source file has the lower variable number is visited first and takes d; the other
  // then finds it already paired.
  std::string first = s.src("s1") < s.src("s2") ? "s1" : "s2";
  EXPECT_EQ(s.pairs(), Strings{first + "=d"});
}

// An equal name is not enough for this pass: the creation time must agree too. Files without an
// explicit time get equal ones in both trees, so the first row pairs, while setting time 5 on one
// side breaks the match.
TEST(TreeDiffMatchPasses, Names) {
  std::vector<PassCase> cases = {
      {"same name and time", TreeFixture().file("a", "1"), TreeFixture().file("a", "2"), {"a=a"}},
      {"same name, other time", TreeFixture().file("a", "1"), TreeFixture().file("a", "2").time("a", 5), {}},
      {"different unique ids", TreeFixture().file("a", "1").uuid("a", 1), TreeFixture().file("a", "2").uuid("a", 2),
       {}},
      {"unique id on one side only", TreeFixture().file("a", "1").uuid("a", 1), TreeFixture().file("a", "2"),
       {"a=a"}},
      {"file and folder", TreeFixture().file("a", "1"), TreeFixture().file("a/x"), {}},
  };
  run_pass_cases(cases, &TreeDiff::match_identical_file_names);
}

// --- Similarity ---

struct ScoreCase {
  const char* what;
  TreeFixture src;
  TreeFixture dst;
  std::string src_path;
  std::string dst_path;
  // Expected value after clamping to 0..255, so a raw sum of -1 appears as 0.
  int score;
};

// Each attribute equal on both sides adds 3. With 45 of them, equal unique ids (100) and an
// otherwise identical file (38), the sum is 273, enough to reach the clamp at 255.
TreeFixture many_xattrs(TreeFixture tree, const std::string& path, int count) {
  for (int i = 0; i < count; ++i) tree.xattr(path, "user.x" + std::to_string(i), "v");
  return tree;
}

// Comparing rows gives the weights: equal content adds 15 (38 against 23), matching parents 5 (23
// against 18), and a differing extension costs 5 (13 against 8). A differing time lowers the sum
// by 14, from 13 to -1. An attribute changed or present on one side costs 1. The folder row adds
// name 10, parents 5, time 8 and 5 for each shared entry name (b and c), less 1 each for a and e.
TEST(TreeDiffSimilarity, Scores) {
  std::vector<ScoreCase> cases = {
      {"equal name, parents, time, content", TreeFixture().file("f.txt", "1"), TreeFixture().file("f.txt", "1"),
       "f.txt", "f.txt", 38},
      {"new content", TreeFixture().file("f.txt", "1"), TreeFixture().file("f.txt", "2"), "f.txt", "f.txt", 23},
      {"other name, same extension", TreeFixture().file("a.txt", "1"), TreeFixture().file("b.txt", "2"), "a.txt",
       "b.txt", 13},
      {"... and another time: -1 stored as 0", TreeFixture().file("a.txt", "1"),
       TreeFixture().file("b.txt", "2").time("b.txt", 5), "a.txt", "b.txt", 0},
      {"other extension", TreeFixture().file("a.txt", "1"), TreeFixture().file("b.md", "2"), "a.txt", "b.md", 8},
      {"no dots: empty extensions are equal", TreeFixture().file("ab", "1"), TreeFixture().file("cd", "2"), "ab", "cd",
       13},
      {"leading dot is the extension", TreeFixture().file(".cfg", "1"), TreeFixture().file("x.cfg", "2"), ".cfg",
       "x.cfg", 13},
      {"trailing dot: empty extension", TreeFixture().file("a.", "1"), TreeFixture().file("b.txt", "2"), "a.", "b.txt",
       8},
      {"moved to an unrelated folder", TreeFixture().file("p/f", "1"), TreeFixture().file("q/f", "2"), "p/f", "q/f",
       18},
      {"parents of the same name", TreeFixture().file("p/f", "1").file("p/g"), TreeFixture().file("p/f", "2"), "p/f",
       "p/f", 23},
      {"attribute on one side", TreeFixture().file("f", "1").xattr("f", "user.a", "v"), TreeFixture().file("f", "1"),
       "f", "f", 37},
      {"attribute changed", TreeFixture().file("f", "1").xattr("f", "user.a", "v"),
       TreeFixture().file("f", "1").xattr("f", "user.a", "w"), "f", "f", 37},
      {"attribute kept", TreeFixture().file("f", "1").xattr("f", "user.a", "v"),
       TreeFixture().file("f", "1").xattr("f", "user.a", "v"), "f", "f", 41},
      {"equal unique ids", TreeFixture().file("f", "1").uuid("f", 1), TreeFixture().file("f", "2").uuid("f", 1), "f",
       "f", 123},
      {"different unique ids score 0 whatever else agrees",
       TreeFixture().file("f", "1").uuid("f", 1).xattr("f", "user.a", "v"),
       TreeFixture().file("f", "1").uuid("f", 2).xattr("f", "user.a", "v"), "f", "f", 0},
      {"clamped at 255", many_xattrs(TreeFixture().file("f", "1").uuid("f", 1), "f", 45),
       many_xattrs(TreeFixture().file("f", "1").uuid("f", 1), "f", 45), "f", "f", 255},
      {"folders compare entry names only", TreeFixture().file("d/a").file("d/b", "1").file("d/c"),
       TreeFixture().file("d/b", "2").file("d/c").file("d/e"), "d", "d", 10 + 5 + 8 + 2 * 5 - 2},
  };
  for (const ScoreCase& c : cases) {
    DiffState s(c.src, c.dst);
    s.expand_all();
    // Calls the score function directly, with no pass run before it, so the value does not depend
    // on any earlier pairing made by this test.
    EXPECT_EQ(int(s.diff->compute_similarity_score(s.src(c.src_path), s.dst(c.dst_path))), c.score) << c.what;
  }
}

TEST(TreeDiffSimilarity, GreedyFromTheBestScoreAndNothingBelowTen) {
  // Scores: a-a 38, a-b 13, c-a 13, c-b 13, odd-* 8 or less.
  TreeFixture src = TreeFixture().file("a.txt", "1").file("c.txt", "3").file("odd.md", "5");
  TreeFixture dst = TreeFixture().file("a.txt", "1").file("b.txt", "2");
  DiffState s(src, dst);
  s.expand_all();
  TreeDiff& d = *s.diff;
  // The pair a-a goes first with 38, which rules out a-b and c-a because one end is taken. Then
  // c-b is accepted with 13, while the odd.md scores of 8 or less fall below the minimum of 10.
  d.match_similar(d.unmatched_src_files.array, d.unmatched_dst_files.array);
  EXPECT_EQ(s.partner(TREE_DIFF_MATCH_SRC, "a.txt"), "a.txt");
  EXPECT_EQ(s.partner(TREE_DIFF_MATCH_SRC, "c.txt"), "b.txt");
  EXPECT_EQ(s.partner(TREE_DIFF_MATCH_SRC, "odd.md"), "-");
}

// n files "d<i / 100>/f<i>" whose content differs from any other tree's:
// the unmatched lists span folders, and no folder grows large. Creation
// time 0 keeps them out of the creation-time index, where thousands of
// equal times would share one bucket.
TreeFixture numbered_files(int n, const std::string& content_tag) {
  TreeFixture tree;
  for (int i = 0; i < n; ++i) {
    // For example, i = 250 with tag "s" gives d2/f250 holding "s250", so a folder has at most 100
    // files.
    std::string path = "d" + std::to_string(i / 100) + "/f" + std::to_string(i);
    tree.file(path, content_tag + std::to_string(i)).time(path, 0);
  }
  return tree;
}

// The paths of a tree's files in the diff's variable order.
Strings names_in_list_order(const TreeFixture& tree) {
  // The empty second tree serves only to build a diff. The caller relies on the source files being
  // listed in the same order when the same tree is later diffed against a real destination.
  DiffState s(tree, TreeFixture());
  s.expand_all();
  Strings names;
  for (int r : s.diff->unmatched_src_files) names.push_back(s.path_of(r));
  return names;
}

TEST(TreeDiffSimilarity, CapScoresOnlyTheHeadsOfLongLists) {
  struct Case {
    int num_src;
    int num_dst;
    int first_named;   // dst files take the names of source list positions from here on
    int scored_src;    // source positions below this are scored
    // Destination positions below this are scored.
    int scored_dst;
  } cases[] = {
      {2000, 2000, 0, 1024, 1024},  // both beyond 1024: 1024 x 1024
      {3000, 100, 2900, 3000, 100},  // below 2^20 pairs: everything
      {20000, 100, 10480, 10485, 100},  // 2^20 / 100 = 10485 source files
  };
  for (const Case& c : cases) {
    TreeFixture src = numbered_files(c.num_src, "s");
    Strings order = names_in_list_order(src);
    TreeFixture dst;
    for (int i = 0; i < c.num_dst; ++i) {
      // Reuses source paths with "d" contents, which never equal the "s" contents, so the name is
      // what singles out the right partner. In the last row the names come from source positions
      // 10480 to 10579, straddling the limit of 10485.
      dst.file(order[c.first_named + i], "d" + std::to_string(i)).time(order[c.first_named + i], 0);
    }
    DiffState s(src, dst);
    s.expand_all();
    TreeDiff& d = *s.diff;
    // Copied before matching, because the checks below need each node's position as it was when
    // match_similar received the lists.
    std::vector<int> src_list = DiffState::list(d.unmatched_src_files);
    std::vector<int> dst_list = DiffState::list(d.unmatched_dst_files);
    d.match_similar(d.unmatched_src_files.array, d.unmatched_dst_files.array);

    int paired = 0, paired_by_name = 0;
    for (int i = 0; i < int(src_list.size()); ++i) {
      // A value of zero or less means that the node has no partner.
      int p = d.solution[src_list[i]];
      if (p <= 0) continue;
      ++paired;
      EXPECT_LT(i, c.scored_src) << c.num_src;
      // If the partner were not in the list, j would be the list's size, which is never below
      // scored_dst, so the next check would fail.
      int j = int(std::find(dst_list.begin(), dst_list.end(), p) - dst_list.begin());
      EXPECT_LT(j, c.scored_dst) << c.num_src;
      if (s.path_of(p) == s.path_of(src_list[i])) ++paired_by_name;
    }
    // The destination files named after scored source files find them.
    int expected_by_name = std::max(0, std::min(c.num_dst, c.scored_src - c.first_named));
    // Here both trees hold the same paths and so list them in the same order: the first 1024 on
    // each side are namesakes.
    if (c.first_named == 0) expected_by_name = std::min(c.scored_src, c.scored_dst);
    // The second row expects min(100, 3000 - 2900) = 100 pairs, the third min(100, 10485 - 10480)
    // = 5. Destination files whose namesake was not scored may still pair with another file, so
    // only pairs of equal path are counted exactly.
    EXPECT_EQ(paired_by_name, expected_by_name) << c.num_src;
    EXPECT_GE(paired, paired_by_name);
  }
}

}  // namespace

/*
 * Checks how TreeDiff turns two stored trees into a table of variables and how it finds the
 * folders still to be opened. Fixtures describe a source and a destination tree, which become
 * roots 1 and 2; expand() then appends a folder's children, and assign() or match_identical()
 * pairs entries across the sides. Pairing can collapse folders and drop their children, so later
 * cases check what the forward walk, check_all_expanded() and expand_pending() report afterwards.
 * The last case reads the printed tables back from stdout.
 */
#include "abstract/model/tree_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.h"
#include "support/log_capture.h"
#include "support/tree_diff_fixture.h"

namespace {

using Side = TreeDiff::Side;
constexpr Side TREE_DIFF_SRC = TreeDiff::SRC;
constexpr Side TREE_DIFF_DST = TreeDiff::DST;

// The text is copied into a std::string because the allocator handed to to_string_short is
// destroyed on return.
std::string short_id(const ObjectIdV1& id) {
  Allocator a;
  return std::string(to_string_view(ObjectIdV1::to_string_short(&a, id)));
}

std::vector<int> found(const TreeDiff::ObjectIdIndex& index, const ObjectIdV1& id) {
  Allocator a;
  DynamicArray<int> refs = index.find_filter(&a, id, [](int) { return true; });
  return {refs.begin(), refs.end()};
}

TEST(TreeDiffExpand, ChildrenFollowTheFolderInEntryOrderAndEnterListsAndIndexes) {
  TreeFixture src;
  // "timeless" gets time 0, "tagged" a full unique id, and "short-tag" a value of 15 bytes, one
  // short of what the unique-id index takes.
  src.file("plain")
      .file("timeless")
      .time("timeless", 0)
      .file("tagged")
      .uuid("tagged", 7)
      .file("short-tag")
      .xattr("short-tag", Object::XATTR_DEV_VEMRAFS_UUID, std::string(15, 'u'))
      .dir("folder");
  DiffState s(src, TreeFixture());
  TreeDiff& d = *s.diff;
  // Slot 0 is a placeholder, so 0 in solution can mean "no partner". Slots 1 and 2 are the roots,
  // which start out paired: solution[1] is 2 and solution[2] is 1.
  ASSERT_EQ(d.variables.size, 3u);
  EXPECT_TRUE(d.variables[0].expanded);
  EXPECT_EQ((std::vector<int>{d.solution[0], d.solution[1], d.solution[2]}), (std::vector<int>{0, 2, 1}));

  ASSERT_EQ(d.expand(1), 0);
  ASSERT_EQ(d.variables.size, 8u);
  ASSERT_EQ(d.solution.size, 8u);
  EXPECT_TRUE(d.variables[1].expanded);
  EXPECT_EQ(d.variables[1].child_ref_min, 3);
  // The range is half open: five children starting at 3 fill slots 3 to 7, with 8 as the end.
  EXPECT_EQ(d.variables[1].child_ref_max, 8);

  // Children appear in the tree's stored entry order.
  const ObjectTree* tree = static_cast<const ObjectTree*>(s.store.object(s.src_root));
  for (int k = 0; k < 5; ++k) {
    const TreeDiff::Variable& v = d.variables[3 + k];
    EXPECT_EQ(v.side, TREE_DIFF_SRC);
    EXPECT_EQ(v.parent_ref, 1);
    EXPECT_TRUE(v.name == tree->entries[k].first.get());
    EXPECT_TRUE(ObjectIdV1::equal(*v.id, tree->entries[k].second));
    EXPECT_EQ(v.expanded, to_string_view(v.name) != "folder") << to_string_view(v.name);
    EXPECT_EQ(d.solution[3 + k], 0);
  }

  std::vector<int> files = DiffState::list(d.unmatched_src_files);
  EXPECT_EQ(files.size(), 4u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_EQ(DiffState::list(d.unmatched_src_folders), (std::vector<int>{s.src("folder")}));
  EXPECT_TRUE(DiffState::list(d.unmatched_dst_files).empty());

  // Every child is in the id and name indexes; the unique-id index takes
  // only 16-byte values, the creation-time index only non-zero times.
  for (int r = 3; r < 8; ++r) EXPECT_EQ(found(d.object_id_index, *d.variables[r].id), (std::vector<int>{r}));
  auto in_uuid_index = [&](int r) { return d.unique_id_index.holds(r); };
  EXPECT_TRUE(in_uuid_index(s.src("tagged")));
  EXPECT_FALSE(in_uuid_index(s.src("short-tag")));
  EXPECT_FALSE(in_uuid_index(s.src("plain")));
  Allocator a;
  auto by_time = d.time_created_index.find_filter(&a, TreeFixture::kDefaultTime, [](int) { return true; });
  // Five children less "timeless" leaves four.
  EXPECT_EQ(by_time.size, 4u);
  EXPECT_EQ(d.time_created_index.find_filter(&a, int64_t{0}, [](int) { return true; }).size, 0u);
}

TEST(TreeDiffExpand, MissingOrUnexpectedEntryObjectsFailWithTheirResult) {
  MemoryModelDelegate store;
  Allocator a;
  // A commit object placed where a folder entry is expected.
  ObjectBuilder commit(&a, Object::TYPE_COMMIT, false);
  commit.set_time_created(5);
  ObjectIdV1 commit_id = store.store(commit.finish());
  // This id is computed from an object that is never passed to the store, so it is well formed but
  // has nothing behind it.
  ObjectIdV1 missing = ObjectIdV1::from_hash(Object::compute_hash(ObjectBuilder(&a, Object::TYPE_FILE_NODE, false).finish()));

  struct Case {
    const char* name;
    const ObjectIdV1* id;
    int result;
    const char* message;
  } cases[] = {
      {"ghost", &missing, 2, "entry object missing during tree expansion -- parent_ref: 1, entry: ghost, obj_id: "},
      {"commit", &commit_id, 25,
       "entry object has unexpected type during tree expansion -- parent_ref: 1, entry: commit, obj_id: "},
  };
  for (const Case& c : cases) {
    ObjectBuilder tree(&a, Object::TYPE_TREE_NODE, false);
    ObjectBuilder::EntryInput entry{str(c.name), *c.id};
    tree.set_directory_entries(Array<ObjectBuilder::EntryInput>{1, &entry});
    ObjectIdV1 root = store.store(tree.finish());
    ObjectIdV1 other = TreeFixture().store(store);

    Allocator scratch;
    TreeDiff d(store, &scratch);
    d.init_roots(&root, store.object(root), &other, store.object(other));
    LogCapture capture(spdlog::get("model"));
    EXPECT_EQ(d.expand(1), c.result) << c.name;
    std::vector<std::string> lines = capture.messages(spdlog::level::critical);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // object id printed after it is not compared.
    EXPECT_EQ(lines[0].rfind(c.message, 0), 0u) << lines[0];
  }
}

// src: a/{x}, b/{y}, same/{z}      dst: a/{x, new}, b/{y}, same/{z}
// "same" and "b" are identical on both sides.
struct NextUnexpanded : ::testing::Test {
  TreeFixture src = TreeFixture().file("a/x").file("b/y").file("same/z");
  TreeFixture dst = TreeFixture(src).file("a/new");
};

TEST_F(NextUnexpanded, PassesOverFoldersPairedWithAnEqualIdAndOtherSideBlocks) {
  DiffState s(src, dst);
  TreeDiff& d = *s.diff;
  ASSERT_EQ(d.expand(1), 0);
  // Each root holds three folders: expanding 1 appends slots 3 to 5, expanding 2 appends 6 to 8,
  // and the size becomes 9.
  ASSERT_EQ(d.expand(2), 0);
  EXPECT_FALSE(d.check_all_expanded());
  // Nothing paired yet: the first unexpanded folder of each side.
  EXPECT_EQ(d.update_next_unexpanded(1, TREE_DIFF_SRC), 3);
  EXPECT_EQ(d.update_next_unexpanded(2, TREE_DIFF_DST), 6);

  d.match_identical();  // pairs b and same
  EXPECT_EQ(s.partner(TREE_DIFF_SRC, "b"), "b");
  EXPECT_EQ(s.partner(TREE_DIFF_SRC, "same"), "same");
  int a_src = s.src("a"), a_dst = s.dst("a");
  EXPECT_EQ(d.update_next_unexpanded(1, TREE_DIFF_SRC), a_src);
  // The start index is excluded: a_src is itself still unexpanded, yet the walk looks past it,
  // finds no other source folder to open and returns the size as its end mark.
  EXPECT_EQ(d.update_next_unexpanded(a_src, TREE_DIFF_SRC), int(d.variables.size));
  EXPECT_EQ(d.update_next_unexpanded(2, TREE_DIFF_DST), a_dst);
  EXPECT_EQ(d.update_next_unexpanded(a_dst, TREE_DIFF_DST), int(d.variables.size));
  EXPECT_EQ(d.update_next_unexpanded(int(d.variables.size), TREE_DIFF_DST), int(d.variables.size));

  ASSERT_EQ(d.expand(a_src), 0);
  EXPECT_FALSE(d.check_all_expanded());
  ASSERT_EQ(d.expand(a_dst), 0);
  // "b" and "same" were never opened, but a pair with equal ids needs no expansion, so opening
  // both "a" folders is enough.
  EXPECT_TRUE(d.check_all_expanded());
  EXPECT_EQ(d.update_next_unexpanded(1, TREE_DIFF_SRC), int(d.variables.size));
  EXPECT_EQ(d.update_next_unexpanded(2, TREE_DIFF_DST), int(d.variables.size));
}

TEST_F(NextUnexpanded, RemovedVariablesAreSkipped) {
  // Expanding "same" on both sides, then pairing it, removes z on both
  // sides; the walk must step over the holes.
  DiffState s(src, dst);
  s.expand_all();
  TreeDiff& d = *s.diff;
  int z_src = s.src("same/z");
  d.assign(s.src("same"), s.dst("same"));
  // Removal marks the slot instead of closing the gap, so an index taken earlier, such as z_src,
  // still refers to the same variable.
  EXPECT_EQ(d.solution[z_src], TreeDiff::REMOVED);
  d.assign(s.src("b"), s.dst("b"));
  // a is expanded on both sides; nothing else is left to expand.
  EXPECT_EQ(d.update_next_unexpanded(1, TREE_DIFF_SRC), int(d.variables.size));
  EXPECT_EQ(d.update_next_unexpanded(2, TREE_DIFF_DST), int(d.variables.size));
  EXPECT_TRUE(d.check_all_expanded());
}

TEST(TreeDiffExpandPending, FolderReopenedByACollapseIsExpandedWhereverItLies) {
  // src "inner" is first paired with its copy inside dst "keep"; pairing
  // the two "keep" folders then removes that copy, leaving src "inner"
  // unmatched and unexpanded behind any expansion cursor.
  TreeFixture src = TreeFixture().file("keep/inner/f", "F").file("inner/f", "F");
  TreeFixture dst = TreeFixture().file("keep/inner/f", "F").file("new", "N");
  DiffState s(src, dst);
  s.expand_all();
  TreeDiff& d = *s.diff;
  int inner = s.src("inner");
  d.assign(inner, s.dst("keep/inner"));
  // Pairing two equal folders collapses them: "inner" is unexpanded again, and
  // check_all_expanded() accepts that because its partner has the same id.
  EXPECT_FALSE(d.variables[inner].expanded);
  EXPECT_TRUE(d.check_all_expanded());
  d.assign(s.src("keep"), s.dst("keep"));
  EXPECT_EQ(d.solution[inner], 0);
  EXPECT_FALSE(d.check_all_expanded());
  // The walk goes forward from its start, so from the last slot it reports the end even though
  // "inner", at a lower index, is waiting to be opened.
  EXPECT_EQ(d.update_next_unexpanded(int(d.variables.size) - 1, TREE_DIFF_SRC), int(d.variables.size));

  bool expanded_any = false;
  ASSERT_EQ(d.expand_pending(&expanded_any), 0);
  EXPECT_TRUE(expanded_any);
  EXPECT_TRUE(d.variables[inner].expanded);
  EXPECT_NE(s.src("inner/f"), 0);
  EXPECT_TRUE(d.check_all_expanded());
  // The flag still holds true from the first call, so the false expected below shows that
  // expand_pending() writes it even when there is nothing to do.
  ASSERT_EQ(d.expand_pending(&expanded_any), 0);
  EXPECT_FALSE(expanded_any);
}

TEST(TreeDiffDump, TablesListVariablesAndEachPairOnce) {
  TreeFixture src = TreeFixture().file("f").file("gone");
  TreeFixture dst = TreeFixture().file("f").file("new");
  DiffState s(src, dst);
  s.expand_all();
  s.diff->match_identical();
  testing::internal::CaptureStdout();
  s.diff->dump_variables();
  s.diff->dump_solution();
  std::string out = testing::internal::GetCapturedStdout();
  // Cells are padded to column widths: compare lines as runs of words.
  auto has_row = [&](const std::vector<std::string>& cells) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words_in(line);
      std::vector<std::string> words{std::istream_iterator<std::string>(words_in), {}};
      // The cells must form an unbroken run of whole words but may sit anywhere in the line, so
      // further columns do not matter.
      if (std::search(words.begin(), words.end(), cells.begin(), cells.end()) != words.end()) return true;
    }
    return false;
  };
  int f = s.src("f");
  EXPECT_TRUE(has_row({"#", "SIDE", "ID", "INPUT", "EXPANDED"})) << out;
  std::string root_id = short_id(s.src_root);
  EXPECT_TRUE(has_row({"1", "SRC", root_id, "ROOT", "true"})) << out;
  // Splitting at spaces breaks the single cell ENTRY(name: 'gone', parent: 1) into four words.
  // Parent 1 is the source root, and a file shows as expanded.
  EXPECT_TRUE(has_row({std::to_string(s.src("gone")), "SRC", short_id(*s.diff->variables[s.src("gone")].id),
                       "ENTRY(name:", "'gone',", "parent:", "1)", "true"}))
      << out;
  EXPECT_TRUE(has_row({"1", "<->", "2"})) << out;
  EXPECT_TRUE(has_row({std::to_string(f), "<->", std::to_string(s.diff->solution[f])})) << out;
  // An unmatched entry has "*" in its partner's place: on the right for a source entry, on the
  // left for a destination entry.
  EXPECT_TRUE(has_row({std::to_string(s.src("gone")), "---", "*"})) << out;
  EXPECT_TRUE(has_row({"*", "---", std::to_string(s.dst("new"))})) << out;
}

}  // namespace

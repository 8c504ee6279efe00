/*
 * Checks how entries of a patch are mapped to paths in a tree, and how a path with everything
 * below it is taken out of a patch. The first tests build small patches by hand with PatchFixture
 * and look at computed paths, refs and error results directly. The parameterized test works end to
 * end: it stores two trees, diffs them, subtracts a path, applies what remains to the first tree
 * and compares root ids with a tree built separately. Refs are indexes into the patch's inputs,
 * which is why several checks ask that they stay dense after a removal.
 */
#include "abstract/model/patch_paths.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "abstract/model/patch_invert.h"
#include "abstract/model/tree_diff.h"
#include "support/memory_model_delegate.h"
#include "support/merge_support.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint8_t PATCH_PATHS_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t PATCH_PATHS_FILE_NODE = Object::TYPE_FILE_NODE;

const Path* patch_paths_path_of(Allocator* allocator, const char* text) { return Path::from_c_string(allocator, text, '/'); }

std::string patch_paths_text_of(const Path* path) {
  if (path == nullptr) return "<none>";
  Allocator allocator;
  return std::string(to_string_view(Path::to_string(path, &allocator, '/', NameSafety::UNICODE)));
}

// Every ref the patch holds lies within its inputs, so the refs are dense.
void expect_refs_dense(const Patch& patch) {
  const int count = int(patch.inputs.size);
  // Starts at 2 because slots 0 and 1 are not ordinary entries: the tests here see no path at 0
  // and the root's empty path at 1.
  for (int i = 2; i < count; ++i) {
    if (PatchInput::type(patch.inputs[i]) == PatchInput::ENTRY) {
      EXPECT_LT(patch.inputs[i].parent_ref, count);
    }
  }
  for (const PatchOp& op : patch.operations) {
    EXPECT_LT(op.input_ref, count);
    for (const auto& [name, entry] : op.entries_to_set) {
      // Both sides are checked because either may name a node. Ref 0 stands for no entry on that
      // side, as in set_entry("n", 0, n) for a creation, and it passes this bound.
      EXPECT_LT(entry.before, count);
      EXPECT_LT(entry.after, count);
    }
  }
}

TEST(PatchPaths, BeforePathsAndPlacedPathsOfNewNodes) {
  // /a/b/f changes; a new folder n with a new file g is created under /a.
  PatchFixture f;
  // The first argument is the parent's ref, with 1 for the root, so a, b and file chain up to
  // a/b/f. Nodes from unlinked() have no parent; only the set_entry calls below tie them to a
  // place.
  int a = f.entry(1, "a", PATCH_PATHS_TREE);
  int b = f.entry(a, "b", PATCH_PATHS_TREE);
  int file = f.entry(b, "f");
  int n = f.unlinked(PATCH_PATHS_TREE);
  int g = f.unlinked();
  f.op(a).set_entry("n", 0, n);
  f.op(file).set_time(1, 2);
  f.op(n).set_entry("g", 0, g);
  Patch patch = f.patch();
  ASSERT_TRUE(Patch::is_valid(patch));

  Allocator allocator;
  Array<const Path*> paths = compute_paths_for_inputs(&allocator, patch);
  ASSERT_EQ(paths.size, patch.inputs.size);
  EXPECT_EQ(paths[0], nullptr);
  EXPECT_EQ(patch_paths_text_of(paths[1]), "");
  EXPECT_EQ(patch_paths_text_of(paths[file]), "a/b/f");
  // The bulk computation gives null for new nodes, since they have no place in the tree before the
  // patch.
  EXPECT_EQ(paths[n], nullptr);
  EXPECT_EQ(paths[g], nullptr);

  ConstArray<const Path*> before = paths;
  Path* placed = nullptr;
  // This takes two steps: g is set as "g" in n, which is itself new, and n is set as "n" in a,
  // whose path is known. Joined, that gives a/n/g.
  ASSERT_EQ(compute_path_for_unlinked_before(&allocator, patch, g, before, placed), ModelResult::SUCCESS);
  EXPECT_EQ(patch_paths_text_of(placed), "a/n/g");
  ASSERT_EQ(compute_path_for_unlinked_before(&allocator, patch, n, before, placed), ModelResult::SUCCESS);
  EXPECT_EQ(patch_paths_text_of(placed), "a/n");
}

TEST(PatchPaths, SubpathIsAProperPrefix) {
  Allocator a;
  EXPECT_TRUE(is_subpath(patch_paths_path_of(&a, "x/y"), patch_paths_path_of(&a, "x")));
  EXPECT_TRUE(is_subpath(patch_paths_path_of(&a, "x"), patch_paths_path_of(&a, "")));
  // A path is not a subpath of itself, so code that wants "at or below" must test equality as
  // well.
  EXPECT_FALSE(is_subpath(patch_paths_path_of(&a, "x"), patch_paths_path_of(&a, "x")));
  // Names are compared whole: xy/z starts with the letter x but does not lie under the folder x.
  EXPECT_FALSE(is_subpath(patch_paths_path_of(&a, "xy/z"), patch_paths_path_of(&a, "x")));
  EXPECT_FALSE(is_subpath(patch_paths_path_of(&a, "x"), patch_paths_path_of(&a, "x/y")));
}

TEST(PatchPaths, UnattachedNewNodeHasNoPlaceAndBlocksSubtraction) {
  PatchFixture f;
  int file = f.entry(1, "f");
  int loose = f.unlinked();
  f.op(file).set_time(1, 2);
  // The loose node has an operation of its own, but no operation sets an entry that points to it,
  // so its path cannot be found.
  f.op(loose).set_time(0, 5);
  Patch patch = f.patch();
  ASSERT_TRUE(Patch::is_valid(patch));

  Allocator allocator;
  Array<const Path*> paths = compute_paths_for_inputs(&allocator, patch);
  ConstArray<const Path*> before = paths;
  Path* placed = nullptr;
  EXPECT_EQ(compute_path_for_unlinked_before(&allocator, patch, loose, before, placed),
            ModelResult::ENTRY_NOT_FOUND);

  // The serialized form is taken first, so that the comparison after the failed call covers the
  // whole patch and not just a few fields.
  ConstArray<char> hex_before = Patch::to_hex(&allocator, patch);
  EXPECT_EQ(subtract_entry_from_patch(&allocator, patch, patch_paths_path_of(&allocator, "f")), ModelResult::ENTRY_NOT_FOUND);
  EXPECT_TRUE(Patch::to_hex(&allocator, patch) == hex_before) << "a failed subtraction must not touch the patch";
}

TEST(PatchPaths, SubtractingACreatedFileRemovesInputOperationAndEntry) {
  PatchFixture f;
  int dir = f.entry(1, "d", PATCH_PATHS_TREE);
  int other = f.entry(1, "o");
  int created = f.unlinked();
  f.op(dir).set_entry("new", 0, created);
  f.op(other).set_time(1, 2);
  f.op(created).set_time(0, 7).set_blob(BLOB_NONE, fixture_blob("x"));
  Patch patch = f.patch();
  ASSERT_TRUE(Patch::is_valid(patch));

  Allocator allocator;
  ASSERT_EQ(subtract_entry_from_patch(&allocator, patch, patch_paths_path_of(&allocator, "d/new")), ModelResult::SUCCESS);
  // The folder's operation had nothing else, so it goes too; the folder's
  // input stays (nothing removes inputs outside the subtree) and refs stay
  // dense.
  ASSERT_EQ(patch.inputs.size, 4u);
  EXPECT_EQ(to_string_view(patch.inputs[2].entry_name), "d");
  EXPECT_EQ(to_string_view(patch.inputs[3].entry_name), "o");
  ASSERT_EQ(patch.operations.size, 1u);
  EXPECT_EQ(patch.operations[0].input_ref, 3);
  EXPECT_EQ(patch.operations[0].time_created.after, 2);
  EXPECT_TRUE(Patch::is_valid(patch));
}

// Two equal trees differ by PATCH_NONE, whose arrays are shared and
// read-only: there is nothing to take out of it.
TEST(PatchPaths, SubtractingFromTheEmptyPatchChangesNothing) {
  Allocator allocator;
  Patch patch = PATCH_NONE;
  EXPECT_EQ(subtract_entry_from_patch(&allocator, patch, patch_paths_path_of(&allocator, "a/b")), ModelResult::SUCCESS);
  // Comparing the data pointer, not just the contents, shows that the shared array was left in
  // place.
  EXPECT_EQ(patch.inputs.data, PATCH_NONE.inputs.data);
  EXPECT_EQ(patch.operations.size, 0u);
}

// A subtraction with P a path of the tree: the patch that a tree diff gives
// from `before` to `after` loses everything at or below P, and then applied
// to `before` must give `expected`, which the case describes independently.
struct SubtractCase {
  // Also used as the test's name suffix, so it must be unique and made of characters GoogleTest
  // accepts there, such as letters and digits.
  const char* name;
  // Fills an empty tree. The after and expected functions each edit a copy of that result, so they
  // list only what differs from it.
  std::function<void(TreeFixture&)> before;
  std::function<void(TreeFixture&)> after;
  const char* path;
  std::function<void(TreeFixture&)> expected;
  // The patch must come out byte for byte unchanged.
  bool unchanged = false;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const SubtractCase& c, std::ostream* os) { *os << c.name; }

class SubtractTest : public testing::TestWithParam<SubtractCase> {};

TEST_P(SubtractTest, LeavesAValidPatchWithoutTheSubtree) {
  const SubtractCase& c = GetParam();
  TreeFixture before, after, expected;
  c.before(before);
  // The copies must be made after c.before has run, or the edits would start from an empty tree.
  after = before;
  c.after(after);
  expected = before;
  c.expected(expected);

  MemoryModelDelegate store;
  ObjectIdV1 before_root = before.store(store);
  ObjectIdV1 after_root = after.store(store);
  Allocator allocator;
  Patch patch;
  ASSERT_EQ(tree_diff(&allocator, store, before_root, after_root, &patch, nullptr, TreeDiffStyle::QUIET), 0);
  // An empty diff would let the subtraction pass without testing anything.
  ASSERT_FALSE(patch.is_noop()) << "the case must change something";
  ConstArray<char> hex_before = Patch::to_hex(&allocator, patch);

  ASSERT_EQ(subtract_entry_from_patch(&allocator, patch, patch_paths_path_of(&allocator, c.path)), ModelResult::SUCCESS);
  ASSERT_TRUE(Patch::is_valid(patch));
  ASSERT_TRUE(Patch::is_valid(patch_invert(&allocator, patch)));
  expect_refs_dense(patch);
  // The other cases may rewrite the patch freely and are judged only by the tree it yields.
  if (c.unchanged) {
    EXPECT_TRUE(Patch::to_hex(&allocator, patch) == hex_before);
  }

  // The root ids decide the result; the listings only make a mismatch readable.
  ObjectIdV1 result = apply_to_tree(store, patch, before_root);
  ObjectIdV1 expected_root = expected.store(store);
  EXPECT_TRUE(ObjectIdV1::equal(result, expected_root))
      << "got " << testing::PrintToString(tree_listing(store, result)) << "\nwant "
      << testing::PrintToString(tree_listing(store, expected_root));
}

// Files that get moved are given a uuid in the before tree. A move is dropped whole even if only
// one end lies under the path, since half of it would lose or duplicate the file. Undoing can
// spread: in the dependent moves case x goes to p/x and y takes the name x. Subtracting p sends
// the first file back to x, so y must return to its own name as well, and only the change to z
// remains.
const SubtractCase SUBTRACT_CASES[] = {
    {"UntouchedPathIsANoOp", [](TreeFixture& t) { t.file("a/x", "1").file("b/y", "1"); },
     [](TreeFixture& t) { t.file("a/x", "2").file("a/new", "n"); }, "b",
     [](TreeFixture& t) { t.file("a/x", "2").file("a/new", "n"); }, true},
    {"UntouchedSiblingWithACommonPrefixIsANoOp", [](TreeFixture& t) { t.file("ab/x", "1").file("a/y", "1"); },
     [](TreeFixture& t) { t.file("ab/x", "2"); }, "a", [](TreeFixture& t) { t.file("ab/x", "2"); }, true},
    {"CreatedFile", [](TreeFixture& t) { t.dir("a").file("keep", "k"); },
     [](TreeFixture& t) { t.file("a/new", "n").file("keep", "k2"); }, "a/new",
     [](TreeFixture& t) { t.file("keep", "k2"); }},
    {"CreatedFolderWithContent", [](TreeFixture& t) { t.file("keep", "k"); },
     [](TreeFixture& t) { t.file("d/e/f", "f").file("d/g", "g").file("h", "h"); }, "d",
     [](TreeFixture& t) { t.file("h", "h"); }},
    {"ChangedFileAmongChangedSiblings", [](TreeFixture& t) { t.file("a/x", "1").file("a/y", "1"); },
     [](TreeFixture& t) { t.file("a/x", "2").file("a/y", "2"); }, "a/x",
     [](TreeFixture& t) { t.file("a/y", "2"); }},
    {"DeletedFolder", [](TreeFixture& t) { t.file("d/x", "1").file("d/s/y", "2").file("z", "3"); },
     [](TreeFixture& t) { t.remove("d").file("z", "4"); }, "d", [](TreeFixture& t) { t.file("z", "4"); }},
    {"MoveOutOfThePathLosesBothHalves",
     [](TreeFixture& t) { t.file("p/f", "f").uuid("p/f", 1).dir("q").file("z", "1"); },
     [](TreeFixture& t) { t.move("p/f", "q/f").file("z", "2"); }, "p", [](TreeFixture& t) { t.file("z", "2"); }},
    {"MoveIntoThePathLosesBothHalves",
     [](TreeFixture& t) { t.file("f", "f").uuid("f", 1).dir("p").file("z", "1"); },
     [](TreeFixture& t) { t.move("f", "p/f").file("z", "2"); }, "p", [](TreeFixture& t) { t.file("z", "2"); }},
    {"ReplacementAtThePathByAMovedNodeLosesTheMove",
     [](TreeFixture& t) { t.file("a", "a").uuid("a", 1).file("b", "b").uuid("b", 2).file("z", "1"); },
     [](TreeFixture& t) { t.remove("a").move("b", "a"); }, "a", [](TreeFixture&) {}},
    {"MovesThatDependOnARemovedMoveAreUndoneToo",
     [](TreeFixture& t) { t.dir("p").file("x", "x").uuid("x", 1).file("y", "y").uuid("y", 2).file("z", "1"); },
     [](TreeFixture& t) { t.move("x", "p/x").move("y", "x").file("z", "2"); }, "p",
     [](TreeFixture& t) { t.file("z", "2"); }},
    {"RootTakesEverything", [](TreeFixture& t) { t.file("a/x", "1").file("b", "2"); },
     [](TreeFixture& t) { t.remove("a").file("b", "3").file("c/d", "4"); }, "", [](TreeFixture&) {}},
};

// The last argument names each test after its case; without it GoogleTest would number them.
INSTANTIATE_TEST_SUITE_P(PatchPaths, SubtractTest, testing::ValuesIn(SUBTRACT_CASES),
                         [](const testing::TestParamInfo<SubtractCase>& info) { return info.param.name; });

}  // namespace

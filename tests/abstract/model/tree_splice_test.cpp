/*
 * Tests cutting a sub-drive's tree out of a master tree by a set of paths, and putting a changed
 * one back in. Trees are built with TreeFixture in a memory store and compared by root id, so a
 * wrong entry, time or attribute shows up wherever it lies. One test runs both splices in
 * sequence, giving the root from the first to the second. Refused input must return its own error,
 * and the last test looks at the node tree built from a path set.
 */
#include "abstract/model/tree_splice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abstract/types/record_header.h"
#include "support/commit_graph.h"
#include "support/memory_model_delegate.h"
#include "support/subdrive_spec_fixture.h"
#include "support/tree_fixture.h"

namespace {

// A master drive whose folders carry their own times and attributes.
TreeFixture master_tree() {
  // The times 5, 7 and 9 differ, so attributes that are dropped or given to the wrong folder
  // change the root id and fail the comparison.
  return TreeFixture()
      .time("", 5)
      .xattr("", "user.where", "root")
      .dir("a")
      .time("a", 7)
      .xattr("a", "user.where", "a")
      .file("a/b/f")
      .file("a/b/g/h")
      .time("a/b", 9)
      .file("a/x")
      .file("c/y")
      .file("d");
}

TEST(TreeSplice, OutKeepsOnlyTheWaysToThePaths) {
  MemoryModelDelegate store;
  AllocatorFixed<2048> a;
  TreeFixture master = master_tree();
  ObjectIdV1 master_root = master.store(store);

  struct Case {
    const char* why;
    std::vector<std::string> paths;
    TreeFixture expected;
  };
  // The first two expected trees are the master with nodes removed, so the folders on the way keep
  // their times and attributes. The path a/x/z runs through the file a/x and does not keep it.
  const std::vector<Case> cases = {
      {"a/b whole with its subtree, c whole; a/x and d gone; folders keep their attributes",
       {"a/b", "c"},
       TreeFixture(master).remove("a/x").remove("d")},
      {"paths that do not exist, or lead through a file, add nothing; an existing folder on the way stays, empty",
       {"a/b", "q", "a/x/z", "c/nothing"},
       TreeFixture(master).remove("a/x").remove("d").remove("c/y")},
      {"no path exists: an empty folder with the master root's attributes",
       {"zz", "d/e"},
       TreeFixture().time("", 5).xattr("", "user.where", "root")},
      {"the root path takes everything", {""}, master},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ObjectIdV1 sub_root = OBJECT_NONE;
    ASSERT_EQ(tree_splice_out(store, make_subdrive_spec(&a, c.paths), master_root, &sub_root), ModelResult::SUCCESS);
    EXPECT_TRUE(ObjectIdV1::equal(sub_root, c.expected.store(store)));
    EXPECT_NE(store.object(sub_root), nullptr) << "the spliced-out root is stored";
  }
}

TEST(TreeSplice, OutThenInUnchangedGivesTheMasterRoot) {
  MemoryModelDelegate store;
  AllocatorFixed<2048> a;
  ObjectIdV1 master_root = master_tree().store(store);
  // The third set names a path that neither tree has, which is no error in either direction.
  for (const std::vector<std::string>& paths :
       std::vector<std::vector<std::string>>{{"a/b", "c"}, {"a/b/g", "a/x", "d"}, {"c", "missing"}}) {
    SubdriveSpec* spec = make_subdrive_spec(&a, paths);
    ObjectIdV1 sub_root;
    ASSERT_EQ(tree_splice_out(store, spec, master_root, &sub_root), ModelResult::SUCCESS);
    // Counted after splicing out, so the folders made there do not matter. Putting an unchanged
    // tree back rebuilds folders the master already has, and the count stays.
    uint64_t stored = store.object_count();
    ObjectIdV1 back;
    ASSERT_EQ(tree_splice_in(store, spec, master_root, sub_root, &back), ModelResult::SUCCESS);
    EXPECT_TRUE(ObjectIdV1::equal(back, master_root)) << paths[0];
    EXPECT_EQ(store.object_count(), stored) << "nothing new to store";
  }
}

TEST(TreeSplice, InCarriesSubDriveChangesAndKeepsTheRest) {
  MemoryModelDelegate store;
  AllocatorFixed<2048> a;
  TreeFixture master = master_tree();
  ObjectIdV1 master_root = master.store(store);
  SubdriveSpec* spec = make_subdrive_spec(&a, {"a/b", "c"});

  // The sub-drive changes files at and below its paths and the attributes
  // of a folder on the way.
  auto change = [](TreeFixture tree) {
    // Applied to the cut-down tree for the input and to the full master for the expected result.
    // It leaves a/x and d alone, since the sub-drive does not have them.
    return tree.file("a/b/f", "edited").file("a/b/new").remove("a/b/g").time("a", 99).file("c/y", "edited");
  };
  ObjectIdV1 sub_root = change(TreeFixture(master).remove("a/x").remove("d")).store(store);

  ObjectIdV1 merged;
  ASSERT_EQ(tree_splice_in(store, spec, master_root, sub_root, &merged), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(merged, change(master).store(store)));
}

// A folder the splice would make larger than a record can be is refused,
// never stored with entries cut short: here the sub-drive's "a" (only the
// way to "a/b") is filled by an attribute to 22 bytes short of the largest
// record, and the master's other entry of "a" ("x", 41 bytes) does not fit
// beside it.
TEST(TreeSplice, InRefusesAFolderTooLargeForARecord) {
  MemoryModelDelegate store;
  AllocatorFixed<2048> a;
  ObjectIdV1 master_root = TreeFixture().file("a/b/f").file("a/x").store(store);
  SubdriveSpec* spec = make_subdrive_spec(&a, {"a/b"});
  // 32 fixed, 16 + 9 + value for the attribute, 40 + 1 for the entry "b".
  const uint64_t value_size = record_header::MAX_SIZE - 22 - 41 - 32 - 16 - 9;
  TreeFixture sub = TreeFixture().file("a/b/f").xattr("a", "user.fill", std::string(value_size, 'v'));
  ObjectIdV1 sub_root = sub.store(store);
  // Checks the sum above against the stored record, so that a change of the record layout fails
  // here and does not quietly turn this into a test of a folder that fits.
  ASSERT_EQ(Object::size_of(store.object(sub.id_of(store, "a"))), record_header::MAX_SIZE - 22);
  ObjectIdV1 out = OBJECT_NONE;
  EXPECT_EQ(tree_splice_in(store, spec, master_root, sub_root, &out), ModelResult::TOO_LARGE);
}

TEST(TreeSplice, InRefusesTreesOfAnotherShape) {
  MemoryModelDelegate store;
  AllocatorFixed<2048> a;
  TreeFixture master = master_tree();
  ObjectIdV1 master_root = master.store(store);
  TreeFixture sub = TreeFixture(master).remove("a/x").remove("d");

  struct Case {
    const char* why;
    TreeFixture sub;
  };
  const std::vector<Case> cases = {
      {"the sub-drive lacks a path the master has", TreeFixture(sub).remove("c")},
      {"the sub-drive added an entry to a folder on the way", TreeFixture(sub).file("a/extra")},
      {"the sub-drive added an entry at the top", TreeFixture(sub).file("top")},
      {"the sub-drive has a path the master lacks", TreeFixture(sub).file("q/new")},
  };
  // q must be in the path set, or the last case would fail as a stray entry at the top. In the
  // other cases neither tree has q, which is allowed.
  SubdriveSpec* spec = make_subdrive_spec(&a, {"a/b", "c", "q"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The id serves as a marker: the call has to leave it alone when it fails.
    ObjectIdV1 out = missing_id();
    EXPECT_EQ(tree_splice_in(store, spec, master_root, c.sub.store(store), &out), ModelResult::INVALID_DATA);
    EXPECT_TRUE(ObjectIdV1::equal(out, missing_id())) << "no output on failure";
  }
}

// A path set without entries admits nothing: splicing out gives an empty
// folder (not the whole master tree), and splicing in changes no entry of
// the master.
TEST(TreeSplice, SpecWithoutEntriesTakesNothing) {
  MemoryModelDelegate store;
  AllocatorFixed<1024> a;
  TreeFixture master = master_tree();
  ObjectIdV1 master_root = master.store(store);
  SubdriveSpec* spec = make_subdrive_spec(&a, {});
  const TreeFixture empty = TreeFixture().time("", 5).xattr("", "user.where", "root");

  ObjectIdV1 out;
  ASSERT_EQ(tree_splice_out(store, spec, master_root, &out), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(out, empty.store(store)));

  // The same variable is the sub-drive root and the place for the result, so the result may be
  // written only after the root has been read.
  ASSERT_EQ(tree_splice_in(store, spec, master_root, out, &out), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(out, master_root));
  // The root is a folder on the way: its attributes come from the sub-drive.
  ASSERT_EQ(tree_splice_in(store, spec, master_root, TreeFixture(empty).time("", 6).store(store), &out),
            ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(out, TreeFixture(master).time("", 6).store(store)));

  ObjectIdV1 untouched = missing_id();
  EXPECT_EQ(tree_splice_in(store, spec, master_root, TreeFixture().file("z").store(store), &untouched),
            ModelResult::INVALID_DATA)
      << "a sub-drive tree that holds anything";
  EXPECT_TRUE(ObjectIdV1::equal(untouched, missing_id()));
}

TEST(TreeSplice, Failures) {
  MemoryModelDelegate store;
  AllocatorFixed<1024> a;
  TreeFixture master = master_tree();
  ObjectIdV1 master_root = master.store(store);
  ObjectIdV1 file = master.id_of(store, "d");
  SubdriveSpec* spec = make_subdrive_spec(&a, {"a/b"});

  struct Case {
    const char* why;
    ObjectIdV1 root;
    ModelResult expected;
  };
  const std::vector<Case> cases = {
      {"no root", OBJECT_NONE, ModelResult::INVALID_DATA},
      {"a root that is not stored", missing_id(), ModelResult::OBJECT_NOT_FOUND},
      {"a root that is a file", file, ModelResult::OBJECT_NOT_A_TREE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ObjectIdV1 out = missing_id();
    // Each bad root is tried in three places with the same expected error. In the third call the
    // full master is passed as the sub-drive although it has entries the path set does not admit;
    // the error of the bad master root is still the one returned.
    EXPECT_EQ(tree_splice_out(store, spec, c.root, &out), c.expected);
    EXPECT_EQ(tree_splice_in(store, spec, master_root, c.root, &out), c.expected) << "as the sub-drive root";
    EXPECT_EQ(tree_splice_in(store, spec, c.root, master_root, &out), c.expected) << "as the master root";
    EXPECT_TRUE(ObjectIdV1::equal(out, missing_id()));
  }

  // Set after the other calls, which need a working store. The path set leaves out a/x, c and d,
  // so a new root has to be stored and the failure is met.
  store.fail(MemoryModelDelegate::PUT_OBJECT);
  ObjectIdV1 out = missing_id();
  EXPECT_EQ(tree_splice_out(store, spec, master_root, &out), ModelResult::PUT_OBJECT_FAILED);
  EXPECT_TRUE(ObjectIdV1::equal(out, missing_id()));
}

TEST(TreeSplice, NodesTreeIsPreOrderInSpecOrder) {
  AllocatorFixed<4096> a;
  // The paths are given in reverse, and the nodes come out by name with each parent before its
  // children. a/b is shared by two paths but gives one node, so four paths make seven nodes, the
  // root included.
  Array<SpliceNode*> nodes = create_splice_nodes_tree(&a, make_subdrive_spec(&a, {"d", "a/c", "a/b/y", "a/b/x"}));
  std::vector<std::string> order;
  std::vector<std::string> parents;
  for (const SpliceNode* node : nodes) {
    order.emplace_back(to_string_view(node->entry));
    // The dash marks a node without a parent, since an empty text already stands for the root's
    // entry.
    parents.emplace_back(node->parent ? to_string_view(node->parent->entry) : "-");
    EXPECT_TRUE(ObjectIdV1::equal(node->id_old, OBJECT_NONE) && ObjectIdV1::equal(node->id_new, OBJECT_NONE));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"", "a", "b", "x", "y", "c", "d"}));
  EXPECT_EQ(parents, (std::vector<std::string>{"-", "", "a", "b", "b", "a", ""}));

  EXPECT_EQ(create_splice_nodes_tree(&a, make_subdrive_spec(&a, {"", "a"})).size, 1u) << "the root path adds nothing";
}

}  // namespace

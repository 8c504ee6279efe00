/*
 * Stores small trees and commits in memory and checks the patch that patch_from_commit derives for
 * a commit. A commit is compared with its parent's tree, or with nothing when it has no parent.
 * The results are judged by the paths the patch creates, which created_paths works out from inputs
 * and entry changes. The last test runs through commits, trees and parents that are absent or of
 * the wrong type, and checks the result code and the list of missing roots.
 */
#include "abstract/model/patch_from_commit.h"

#include <gtest/gtest.h>

#include <set>

#include "abstract/model/tree_diff.h"
#include "support/memory_model_delegate.h"
#include "support/tree_fixture.h"

namespace {

// The allocator serves only to build commit objects; the tests give the resulting patches
// allocators of their own.
struct Commits {
  MemoryModelDelegate store;
  AllocatorFixed<8192> a;

  // OBJECT_NONE as parent makes a first commit. Neither id is looked up here, so a test can store
  // a commit that names an absent tree or a parent that is not a commit.
  ObjectIdV1 commit(const ObjectIdV1& parent, const ObjectIdV1& root, int64_t time) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(time);
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return store.store(builder.finish());
  }
};

// Fills the whole id with one byte, so a seed gives the same id each time and the expected list
// can name it again. Callers count on no stored object having that id.
ObjectIdV1 unstored(uint8_t seed) {
  ObjectIdV1 id{};
  std::memset(id.bytes, seed, sizeof(id.bytes));
  return id;
}

// The paths at which the patch attaches a node that was in no entry before.
std::set<std::string> created_paths(const Patch& patch) {
  // Inputs that stand for existing entries have their source path; new
  // nodes get theirs when an operation attaches them.
  std::vector<std::string> path_of(patch.inputs.size);
  std::vector<bool> known(patch.inputs.size, false);
  known[1] = true;
  // A single pass is enough only when a parent comes before its children; an entry whose parent
  // has no known path yet is skipped.
  for (uint64_t i = 2; i < patch.inputs.size; ++i) {
    const PatchInput& input = patch.inputs[i];
    if (PatchInput::type(input) != PatchInput::ENTRY || !known[input.parent_ref]) continue;
    path_of[i] = (input.parent_ref == 1 ? "" : path_of[input.parent_ref] + "/") +
                 std::string(to_string_view(input.entry_name));
    known[i] = true;
  }
  std::set<std::string> created;
  // An operation on a new folder may stand before the one that attaches that folder, so its path
  // is not known on the first pass. Passes repeat until one adds no path. Every repeat needs a new
  // path in the set, so the loop comes to an end.
  for (bool learned = true; learned;) {
    learned = false;
    for (const PatchOp& op : patch.operations) {
      if (!known[op.input_ref]) continue;
      for (const auto& [name, entry] : op.entries_to_set) {
        if (!entry.is_creation()) continue;
        std::string path = (op.input_ref == 1 ? "" : path_of[op.input_ref] + "/") + std::string(to_string_view(name));
        if (created.insert(path).second) learned = true;
        path_of[entry.after] = path;
        known[entry.after] = true;
      }
    }
  }
  return created;
}

TEST(PatchFromCommit, AFirstCommitCreatesEveryNodeOfItsTree) {
  Commits c;
  TreeFixture tree;
  tree.file("a.txt").file("docs/b.txt").file("docs/deep/c.txt").dir("empty");
  ObjectIdV1 first = c.commit(OBJECT_NONE, tree.store(c.store), 10);

  AllocatorFixed<16384> a;
  Patch patch;
  DynamicArray<ObjectIdV1> missing(&a);
  ASSERT_EQ(patch_from_commit(c.store, &a, first, &patch, &missing, nullptr), ModelResult::SUCCESS);
  EXPECT_TRUE(Patch::is_valid(patch));
  std::vector<std::string> paths = tree.paths();
  // The root is an input from the start and is never placed by an entry change, so it cannot
  // appear among the created paths.
  paths.erase(paths.begin());  // the root
  EXPECT_EQ(created_paths(patch), std::set<std::string>(paths.begin(), paths.end()));
  EXPECT_TRUE(missing.empty());
}

TEST(PatchFromCommit, ALaterCommitIsDiffedAgainstItsParent) {
  Commits c;
  TreeFixture v1;
  v1.file("a.txt").file("docs/b.txt");
  TreeFixture v2 = v1;
  v2.file("docs/new.txt");
  ObjectIdV1 first = c.commit(OBJECT_NONE, v1.store(c.store), 10);
  ObjectIdV1 second = c.commit(first, v2.store(c.store), 20);
  // This commit has the same tree as its parent and differs only in time and parent, so its patch
  // must hold no change.
  ObjectIdV1 same = c.commit(second, v2.store(c.store), 30);

  // One scratch kept for both commits, as a caller walking history does.
  AllocatorFixed<16384> a;
  DiffScratch scratch;
  Patch patch, next;
  DynamicArray<ObjectIdV1> missing(&a);
  ASSERT_EQ(patch_from_commit(c.store, &a, second, &patch, &missing, scratch.next()), ModelResult::SUCCESS);
  ASSERT_EQ(patch_from_commit(c.store, &a, same, &next, &missing, scratch.next()), ModelResult::SUCCESS);
  EXPECT_TRUE(next.is_noop());
  // The first patch lives in its own allocator, not in the reused scratch.
  EXPECT_EQ(created_paths(patch), std::set<std::string>{"docs/new.txt"});
}

TEST(PatchFromCommit, MissingAndWrongObjects) {
  Commits c;
  TreeFixture tree;
  tree.file("a.txt");
  ObjectIdV1 root = tree.store(c.store);
  ObjectIdV1 missing_root = unstored(0x21);
  ObjectIdV1 good = c.commit(OBJECT_NONE, root, 10);
  ObjectIdV1 first_without_tree = c.commit(OBJECT_NONE, missing_root, 11);
  ObjectIdV1 child_without_tree = c.commit(good, unstored(0x22), 12);
  ObjectIdV1 child_of_treeless = c.commit(first_without_tree, root, 13);
  ObjectIdV1 child_of_missing = c.commit(unstored(0x23), root, 14);
  ObjectIdV1 child_of_tree = c.commit(root, root, 15);

  // Two kinds of failure are kept apart: a missing tree gives MISSING_ROOTS and is listed by id,
  // while a missing or wrongly typed commit gives its own code and leaves the list empty.
  struct Case {
    const char* name;
    ObjectIdV1 commit;
    ModelResult result;
    std::vector<ObjectIdV1> missing;
  } cases[] = {
      {"commit not stored", unstored(0x24), ModelResult::OBJECT_NOT_FOUND, {}},
      {"not a commit", root, ModelResult::INVALID_DATA, {}},
      {"first commit without its tree", first_without_tree, ModelResult::MISSING_ROOTS, {missing_root}},
      {"own tree missing", child_without_tree, ModelResult::MISSING_ROOTS, {unstored(0x22)}},
      {"parent's tree missing", child_of_treeless, ModelResult::MISSING_ROOTS, {missing_root}},
      {"parent not stored", child_of_missing, ModelResult::OBJECT_NOT_FOUND, {}},
      {"parent not a commit", child_of_tree, ModelResult::INVALID_DATA, {}},
  };
  for (const Case& test : cases) {
    AllocatorFixed<4096> a;
    Patch patch;
    DynamicArray<ObjectIdV1> missing(&a);
    EXPECT_EQ(patch_from_commit(c.store, &a, test.commit, &patch, &missing, nullptr), test.result) << test.name;
    // Asserted before the loop, since the loop indexes the expected list by the size of the actual
    // one.
    ASSERT_EQ(missing.size, test.missing.size()) << test.name;
    for (uint64_t i = 0; i < missing.size; ++i) EXPECT_TRUE(ObjectIdV1::equal(missing[i], test.missing[i])) << test.name;
  }
}

}  // namespace

// The tree fixture is the oracle many model tests compare against, so check
// it against objects built by hand.
#include "support/tree_fixture.h"

#include <gtest/gtest.h>

#include "abstract/base/allocator.h"
#include "support/hex.h"
#include "support/memory_model_delegate.h"

namespace {

ObjectIdV1 hand_file(MemoryModelDelegate& store, Allocator* a, const BlobId& blob) {
  ObjectBuilder builder(a, Object::TYPE_FILE_NODE, false);
  builder.set_time_created(TreeFixture::kDefaultTime);
  builder.set_file_blob(blob);
  return store.store(builder.finish());
}

// Entries carry the ids of their children, so a tree has to be built from the leaves up. The
// vector is taken by value and stays alive until finish() has run.
ObjectIdV1 hand_tree(MemoryModelDelegate& store, Allocator* a, std::vector<ObjectBuilder::EntryInput> entries) {
  ObjectBuilder builder(a, Object::TYPE_TREE_NODE, false);
  builder.set_time_created(TreeFixture::kDefaultTime);
  builder.set_directory_entries({entries.size(), entries.data()});
  return store.store(builder.finish());
}

TEST(TreeFixture, StoresTheSameObjectsAsABuilderByHand) {
  MemoryModelDelegate store;
  AllocatorFixed<8192> a;
  ObjectIdV1 x = hand_file(store, &a, fixture_blob("x"));
  ObjectIdV1 y = hand_file(store, &a, fixture_blob("b/c/y"));
  ObjectIdV1 c = hand_tree(store, &a, {{str("y"), y}});
  ObjectIdV1 b = hand_tree(store, &a, {{str("c"), c}});
  ObjectIdV1 root = hand_tree(store, &a, {{str("x"), x}, {str("b"), b}});

  // The same tree reached through moves and removals.
  TreeFixture tree;
  // The second argument of file() picks the content, not the path: y is created under "a" with the
  // content named "b/c/y", and the move to "b/c" leaves that content alone, so it matches the y
  // built by hand.
  tree.file("a/y", "b/c/y").file("x", "x").file("gone/z").move("a", "b/c").remove("gone");
  MemoryModelDelegate fresh;
  EXPECT_EQ(test_hex::encode(tree.store(fresh)), test_hex::encode(root));
  EXPECT_EQ(test_hex::encode(tree.id_of(fresh, "b/c")), test_hex::encode(c));
  // Folders are listed along with files, and the root is the empty path. "b" exists through the
  // move alone, and removing "gone" took z with it.
  EXPECT_EQ(tree.paths(), (std::vector<std::string>{"", "b", "b/c", "b/c/y", "x"}));
}

TEST(TreeFixture, ACopyDescribesAChangedVersion) {
  TreeFixture before;
  before.file("docs/a.txt").file("src/main.c").uuid("docs", 1);
  TreeFixture after = before;
  after.xattr("src/main.c", "user.tag", "red").executable("src/main.c");

  MemoryModelDelegate store;
  // Both versions go into one store. The change to main.c alters the ids above it up to the root,
  // while "docs" keeps the same id in both.
  EXPECT_NE(test_hex::encode(before.store(store)), test_hex::encode(after.store(store)));
  EXPECT_EQ(test_hex::encode(before.id_of(store, "docs")), test_hex::encode(after.id_of(store, "docs")));
  const Object* file = store.object(after.id_of(store, "src/main.c"));
  // Ends the test on a null object before it reaches the calls below.
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(Object::is_executable(file));
  EXPECT_NE(Object::get_xattr(file, str("user.tag")), nullptr);
  EXPECT_EQ(fixture_uuid(1).size(), 16u);
}

}  // namespace

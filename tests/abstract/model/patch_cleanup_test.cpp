/*
 * Runs hand-made patches through patch_cleanup and checks that the result is smaller, ordered and
 * still valid. Changes whose two sides are equal go first, then operations and inputs with nothing
 * left to need them, and the remaining refs are renumbered to match.
 */
#include "abstract/model/patch_cleanup.h"

#include <gtest/gtest.h>

#include "support/patch_fixtures.h"

namespace {

constexpr uint8_t PATCH_CLEANUP_TREE = Object::TYPE_TREE_NODE;

TEST(PatchCleanup, NoOpTimeLeavesTheEmptyPatch) {
  PatchFixture f;
  int file = f.entry(1, "a");
  f.op(file).set_time(7, 7);
  AllocatorFixed<2048> a;
  Patch clean = patch_cleanup(&a, f.patch());
  EXPECT_EQ(clean.inputs.size, 2u);
  EXPECT_EQ(clean.operations.size, 0u);
  EXPECT_TRUE(Patch::is_valid(clean));
}

TEST(PatchCleanup, DropsNoOpChangesAndSortsOperations) {
  PatchFixture f;
  int a_input = f.entry(1, "a");
  int b_input = f.entry(1, "b");
  f.op(b_input).set_time(1, 2);
  f.op(a_input).set_xattr("same", "v", "v").set_xattr("user.x", "", "1");
  // The entry change maps "a" to the same input and is dropped, but removing "keep" is a real
  // change, so the root operation survives with an empty entry list.
  f.op(1).set_entry("a", a_input, a_input).set_xattr("keep", "1", "");
  AllocatorFixed<4096> a;
  Patch clean = patch_cleanup(&a, f.patch());
  ASSERT_EQ(clean.operations.size, 3u);
  EXPECT_EQ(clean.operations[0].input_ref, 1);
  EXPECT_EQ(clean.operations[0].entries_to_set.size, 0u);
  EXPECT_EQ(clean.operations[1].input_ref, a_input);
  ASSERT_EQ(clean.operations[1].xattrs_to_set.size, 1u);
  EXPECT_EQ(to_string_view(clean.operations[1].xattrs_to_set[0].first), "user.x");
  EXPECT_EQ(clean.operations[2].input_ref, b_input);
  EXPECT_TRUE(Patch::is_valid(clean));
}

// Input 5 is referenced by nothing: inputs 6 and up move one lower in every
// operation, entry change and parent.
TEST(PatchCleanup, RenumbersAroundAnUnreferencedInput) {
  PatchFixture f;
  // No operation names dir. It stays because sub, which is changed, has it as its parent.
  int dir = f.entry(1, "dir", PATCH_CLEANUP_TREE);        // 2
  int sub = f.entry(dir, "sub", PATCH_CLEANUP_TREE);      // 3
  int file = f.entry(sub, "file");          // 4
  int unused = f.entry(1, "unused");        // 5
  int fresh = f.unlinked();                 // 6
  int deep = f.entry(sub, "deep");          // 7
  f.op(sub).set_entry("file", file, 0).set_entry("new", 0, fresh);
  f.op(deep).set_time(1, 2);
  ASSERT_EQ(unused, 5);
  AllocatorFixed<4096> a;
  Patch clean = patch_cleanup(&a, f.patch());
  ASSERT_TRUE(Patch::is_valid(clean));
  ASSERT_EQ(clean.inputs.size, 7u);
  EXPECT_EQ(to_string_view(clean.inputs[4].entry_name), "file");
  EXPECT_EQ(PatchInput::type(clean.inputs[5]), PatchInput::UNLINKED);
  EXPECT_EQ(to_string_view(clean.inputs[6].entry_name), "deep");
  EXPECT_EQ(clean.inputs[6].parent_ref, 3);
  EXPECT_EQ(clean.inputs[4].parent_ref, 3);
  EXPECT_EQ(clean.operations[0].input_ref, 3);
  // Index 1 is the "new" entry. Its target, fresh, was 6 and is now 5, just as deep went from 7 to
  // 6; refs below 5 keep their numbers.
  EXPECT_EQ(clean.operations[0].entries_to_set[1].second.after, 5);
  EXPECT_EQ(clean.operations[1].input_ref, 6);
}

}  // namespace

#include "abstract/model/patch_invert.h"

#include <gtest/gtest.h>

#include "abstract/types/patch_packed.h"
#include "support/patch_fixtures.h"

namespace {

constexpr uint8_t PATCH_INVERT_FILE_NODE = Object::TYPE_FILE_NODE;

std::string name_of(const PatchInput& input) { return std::string(to_string_view(input.entry_name)); }

TEST(PatchInvert, RenameInTheRoot) {
  PatchFixture f;
  int moved = f.entry(1, "a");
  f.op(1).set_entry("a", moved, 0).set_entry("b", 0, moved);
  AllocatorFixed<4096> a;
  Patch patch = f.patch();
  Patch inverse = patch_invert(&a, patch);

  ASSERT_TRUE(Patch::is_valid(inverse));
  const PatchInput& input = inverse.inputs[moved];
  EXPECT_EQ(PatchInput::type(input), PatchInput::ENTRY);
  EXPECT_EQ(PatchInput::node_type(input), PATCH_INVERT_FILE_NODE);
  EXPECT_EQ(name_of(input), "b");
  EXPECT_EQ(input.parent_ref, 1);
  const auto& entries = inverse.operations[0].entries_to_set;
  EXPECT_EQ(to_string_view(entries[0].first), "a");
  EXPECT_TRUE(entries[0].second.is_creation());
  EXPECT_TRUE(entries[1].second.is_removal());
  // The given patch is untouched; inverting twice gives it back.
  EXPECT_EQ(name_of(patch.inputs[moved]), "a");
  Patch twice = patch_invert(&a, inverse);
  EXPECT_EQ(std::string(Patch::to_hex(&a, twice).data), std::string(Patch::to_hex(&a, patch).data));
}

TEST(PatchInvert, CreationDeletionAndValues) {
  PatchFixture f;
  int gone = f.entry(1, "old");
  int fresh = f.unlinked();
  f.op(1).set_entry("new", 0, fresh).set_entry("old", gone, 0).set_xattr("x", "before", "after").set_time(5, 6);
  Hash hash{};
  hash.bytes[3] = 3;
  f.op(fresh).set_blob(BLOB_NONE, BlobId::create(0, 10, hash)).set_executable(false, true);
  AllocatorFixed<4096> a;
  Patch inverse = patch_invert(&a, f.patch());
  ASSERT_TRUE(Patch::is_valid(inverse));

  // The created node is found where the patch put it; the deleted one is
  // not in the tree until the inverse puts it back.
  EXPECT_EQ(PatchInput::type(inverse.inputs[fresh]), PatchInput::ENTRY);
  EXPECT_EQ(name_of(inverse.inputs[fresh]), "new");
  EXPECT_EQ(PatchInput::type(inverse.inputs[gone]), PatchInput::UNLINKED);
  EXPECT_EQ(PatchInput::node_type(inverse.inputs[gone]), PATCH_INVERT_FILE_NODE);
  EXPECT_EQ(inverse.inputs[gone].parent_ref, 0);
  EXPECT_EQ(inverse.inputs[gone].entry_name.size, 0u);

  const PatchOp& root = inverse.operations[0];
  EXPECT_EQ(root.time_created.before, 6);
  EXPECT_EQ(root.time_created.after, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.xattrs_to_set[0].second.after.data), 6), "before");
  const PatchOp& file = inverse.operations[1];
  EXPECT_TRUE(file.executable.before);
  EXPECT_FALSE(file.executable.after);
  EXPECT_TRUE(BlobId::equal(*file.blob.after, BLOB_NONE));
}

// A node moved out of a directory that is itself moved: the node is
// re-anchored where it lands and must not then be unlinked by the later
// entry change that takes it from its old place.
TEST(PatchInvert, ReanchoredInputIsNotUnlinked) {
  PatchFixture f;
  int dir = f.entry(1, "dir", Object::TYPE_TREE_NODE);
  int file = f.entry(dir, "f");
  f.op(1).set_entry("moved", 0, file);
  f.op(dir).set_entry("f", file, 0);
  AllocatorFixed<4096> a;
  Patch inverse = patch_invert(&a, f.patch());
  ASSERT_TRUE(Patch::is_valid(inverse));
  EXPECT_EQ(PatchInput::type(inverse.inputs[file]), PatchInput::ENTRY);
  EXPECT_EQ(name_of(inverse.inputs[file]), "moved");
  EXPECT_EQ(inverse.inputs[file].parent_ref, 1);
}

}  // namespace

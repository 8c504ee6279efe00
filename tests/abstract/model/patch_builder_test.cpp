/*
 * Builds patches through PatchBuilder and checks what comes out when they are finished. A test
 * adds inputs, gets integer refs back, opens operations on those refs to state changes, and then
 * reads the builder's input list or the finished patch. Refs 0 and 1 are the NONE and ROOT inputs,
 * so added inputs start at 2. The first group needs only an allocator; the PatchBuilderDrive tests
 * also give the builder a delegate, so that inodes can be turned into inputs. Errors met while
 * building are kept and come out of finish or finish_and_derive.
 */
#include "abstract/model/patch_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abstract/model/patch_apply.h"
#include "abstract/model/patch_link.h"
#include "support/inode_fixture.h"
#include "support/log_capture.h"
#include "support/memory_model_delegate.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint8_t PATCH_BUILDER_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t PATCH_BUILDER_FILE_NODE = Object::TYPE_FILE_NODE;

// The result points into the string and copies nothing, so the string has to stay alive and
// unchanged while the array is read. That is why callers pass named strings and not temporaries.
ConstArray<unsigned char> patch_builder_bytes(const std::string& patch_builder_text) {
  return {patch_builder_text.size(), reinterpret_cast<const unsigned char*>(patch_builder_text.data())};
}

std::string patch_builder_text(ConstArray<unsigned char> value) {
  return std::string(reinterpret_cast<const char*>(value.data), value.size);
}

// Returns null when no operation has this ref, which tests use to check that an operation was
// dropped. The pointer goes into the patch's own operation array and is good only as long as that
// array.
const PatchOp* op_of(const Patch& patch, int ref) {
  for (const PatchOp& op : patch.operations) {
    if (op.input_ref == ref) return &op;
  }
  return nullptr;
}

TEST(PatchBuilder, UnchangedBuilderGivesTheEmptyPatch) {
  AllocatorFixed<1024> allocator;
  PatchBuilder builder(&allocator);
  builder.operation(1).set_time_created(5, 5);  // a no-op, dropped by the normalisation
  Patch patch;
  ASSERT_EQ(builder.finish(&patch), ModelResult::SUCCESS);
  // The NONE and ROOT inputs stay even when no operation is left, so the empty patch has two
  // inputs, not zero.
  ASSERT_EQ(patch.inputs.size, 2u);
  EXPECT_EQ(patch.inputs[0].type_byte, PatchInput::NONE);
  EXPECT_EQ(patch.inputs[1].type_byte, PatchInput::ROOT | PATCH_BUILDER_TREE);
  EXPECT_EQ(patch.operations.size, 0u);
}

// One name in one folder is one input, whichever node type or route (entry
// or path) asks for it; different names, folders or new objects are not.
TEST(PatchBuilder, InputsAreSharedByParentAndName) {
  Allocator allocator;
  PatchBuilder builder(&allocator);
  int docs, docs_again, as_file, readme, other, nested_readme, path_ref, path_again, fresh1, fresh2;
  builder.add_input_entry(1, str("docs"), PATCH_BUILDER_TREE, &docs);
  builder.add_input_entry(1, str("docs"), PATCH_BUILDER_TREE, &docs_again);
  // A different node type does not make a second input: the first ref comes back, and the input
  // keeps the TREE type it was first given, as the type_byte check on docs below shows.
  builder.add_input_entry(1, str("docs"), PATCH_BUILDER_FILE_NODE, &as_file);
  builder.add_input_entry(docs, str("readme"), PATCH_BUILDER_FILE_NODE, &readme);
  builder.add_input_entry(docs, str("other"), PATCH_BUILDER_FILE_NODE, &other);
  // The parent ref is part of an input's identity. The same name "readme" below readme is
  // therefore a new input, and adding it does not fail although its parent is a file node.
  builder.add_input_entry(readme, str("readme"), PATCH_BUILDER_FILE_NODE, &nested_readme);
  EXPECT_EQ(docs_again, docs);
  EXPECT_EQ(as_file, docs);
  EXPECT_NE(readme, other);
  EXPECT_NE(nested_readme, readme);

  PathBuilder path_builder(&allocator);
  path_builder.append(str("docs"));
  path_builder.append(str("readme"));
  Path* path = path_builder.finish();
  builder.add_object(path, PATCH_BUILDER_FILE_NODE, &path_ref);
  // Counted after the first add by path, so the size check below proves that repeating the path
  // adds neither the file nor its folder again.
  uint64_t inputs_after_first = builder.inputs.size;
  builder.add_object(path, PATCH_BUILDER_FILE_NODE, &path_again);
  EXPECT_EQ(path_ref, readme);
  EXPECT_EQ(path_again, readme);
  EXPECT_EQ(builder.inputs.size, inputs_after_first);

  // A path with no components stands for the root itself and gives ref 1.
  PathBuilder empty_builder(&allocator);
  int root_ref;
  builder.add_object(empty_builder.finish(), PATCH_BUILDER_TREE, &root_ref);
  EXPECT_EQ(root_ref, 1);

  // New objects have no parent or name to be matched by, so two requests with the same type still
  // give two inputs.
  builder.add_new_object(PATCH_BUILDER_FILE_NODE, &fresh1).add_new_object(PATCH_BUILDER_FILE_NODE, &fresh2);
  EXPECT_NE(fresh1, fresh2);
  EXPECT_EQ(builder.inputs[uint64_t(fresh1)].type_byte, PatchInput::UNLINKED | PATCH_BUILDER_FILE_NODE);
  EXPECT_EQ(builder.inputs[uint64_t(docs)].type_byte, PatchInput::ENTRY | PATCH_BUILDER_TREE);
  EXPECT_EQ(builder.inputs[uint64_t(readme)].parent_ref, docs);
}

// Folders along a path are tree inputs; only the last component takes the
// given type.
TEST(PatchBuilder, PathInputsAreFoldersDownToTheNode) {
  Allocator allocator;
  PatchBuilder builder(&allocator);
  PathBuilder path_builder(&allocator);
  for (const char* name : {"a", "b", "c.txt"}) path_builder.append(str(name));
  int ref;
  builder.add_object(path_builder.finish(), PATCH_BUILDER_FILE_NODE, &ref);
  // Five inputs are NONE, ROOT, "a", "b" and "c.txt". The path is entered from the top down, so
  // these three get refs 2, 3 and 4, and each parent has a lower ref than its child.
  ASSERT_EQ(builder.inputs.size, 5u);
  EXPECT_EQ(ref, 4);
  EXPECT_EQ(builder.inputs[2].type_byte, PatchInput::ENTRY | PATCH_BUILDER_TREE);
  EXPECT_EQ(builder.inputs[3].type_byte, PatchInput::ENTRY | PATCH_BUILDER_TREE);
  EXPECT_EQ(builder.inputs[3].parent_ref, 2);
  EXPECT_EQ(builder.inputs[4].type_byte, PatchInput::ENTRY | PATCH_BUILDER_FILE_NODE);
  EXPECT_EQ(to_string_view(builder.inputs[4].entry_name), "c.txt");
}

// Names of up to 255 bytes can be created; a longer one fails at finish,
// while removing an entry with a long name is always accepted.
TEST(PatchBuilder, NameLengthLimitAppliesToCreation) {
  // One row gives a name length, whether that name is created or deleted, and what finish must
  // return. 255 and 256 sit on both sides of the limit; 300 is far beyond it but is only deleted.
  struct Case {
    size_t length;
    bool create;
    ModelResult expected;
  };
  const Case cases[] = {
      {255, true, ModelResult::SUCCESS},
      {256, true, ModelResult::NAME_TOO_LONG},
      {300, false, ModelResult::SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.create ? " create" : " delete"));
    std::string name(c.length, 'n');
    Allocator allocator;
    PatchBuilder builder(&allocator);
    int ref;
    if (c.create) {
      builder.add_new_object(PATCH_BUILDER_FILE_NODE, &ref);
      builder.operation(1).create_entry(str(name), ref);
    } else {
      builder.add_input_entry(1, str(name), PATCH_BUILDER_FILE_NODE, &ref);
      builder.operation(1).delete_entry(str(name), ref);
    }
    // A later successful step does not hide the failure.
    builder.operation(1).set_time_created(1, 2);
    Patch patch = PATCH_NONE;
    EXPECT_EQ(builder.finish(&patch), c.expected);
    if (c.expected == ModelResult::SUCCESS) {
      // The entry change and the creation time were both stated on ref 1, so they end up in one
      // operation, not two.
      ASSERT_EQ(patch.operations.size, 1u);
      ASSERT_EQ(patch.operations[0].entries_to_set.size, 1u);
      EXPECT_EQ(patch.operations[0].entries_to_set[0].first.size, c.length);
    }
  }
}

// Attribute changes: the last change of a name wins, the times attribute
// replaces an earlier deletion, all-zero times are the absent value, and a
// folder never gets times as its new state.
TEST(PatchBuilder, AttributeChanges) {
  Allocator allocator;
  PatchBuilder builder(&allocator);
  int file, folder, quiet;
  builder.add_input_entry(1, str("f"), PATCH_BUILDER_FILE_NODE, &file);
  builder.add_input_entry(1, str("d"), PATCH_BUILDER_TREE, &folder);
  builder.add_input_entry(1, str("q"), PATCH_BUILDER_FILE_NODE, &quiet);

  // old_times is 16 bytes long, the size of a stored times value, so the deletion below has a
  // believable "before" for that attribute.
  std::string old_times(16, '\x01'), tag_a = "a", tag_b = "bb", note = "note";
  Object::XAttrTimes before{10, 20}, after{30, 40}, none{0, 0};
  // Each pair is a name and the value being removed. In the finished change that value becomes
  // "before", and "after" is empty.
  Pair<ConstArray<char>, ConstArray<unsigned char>> removals[] = {
      {str(Object::XATTR_DEV_VEMRAFS_TIMES), patch_builder_bytes(old_times)},
      {str("user.note"), patch_builder_bytes(note)},
  };
  // Four steps touch three names. The second user.tag update replaces the first, and
  // set_modified_times comes after the deletion of the times attribute, so the deletion gives way
  // to the new value 30 and 40. Swapping the last two calls would test the opposite case.
  builder.operation(file)
      .update_xattr(str("user.tag"), {}, patch_builder_bytes(tag_a))
      .update_xattr(str("user.tag"), {}, patch_builder_bytes(tag_b))
      .delete_xattrs({2, removals})
      .set_modified_times(before, after);
  // The same arguments as for the file give a different result here: the folder keeps the old
  // times as "before" but gets an empty "after", so the change becomes a removal.
  builder.operation(folder).set_modified_times(before, after);
  builder.operation(quiet).set_modified_times(none, none);

  Patch patch;
  ASSERT_EQ(builder.finish(&patch), ModelResult::SUCCESS);
  ASSERT_TRUE(Patch::is_valid(patch));

  const PatchOp* file_op = op_of(patch, file);
  ASSERT_NE(file_op, nullptr);
  // Three attributes remain, and their order is not that of the calls: user.tag was stated first
  // and comes last.
  ASSERT_EQ(file_op->xattrs_to_set.size, 3u);
  EXPECT_EQ(to_string_view(file_op->xattrs_to_set[0].first), Object::XATTR_DEV_VEMRAFS_TIMES);
  Object::XAttrTimes got{};
  ASSERT_EQ(file_op->xattrs_to_set[0].second.after.size, sizeof(got));
  // The value is copied out because a byte array gives no promise of being aligned for XAttrTimes.
  std::memcpy(&got, file_op->xattrs_to_set[0].second.after.data, sizeof(got));
  EXPECT_EQ(got.content_modified, 30);
  EXPECT_EQ(got.metadata_modified, 40);
  EXPECT_EQ(file_op->xattrs_to_set[0].second.before.size, 16u);
  EXPECT_EQ(to_string_view(file_op->xattrs_to_set[1].first), "user.note");
  EXPECT_EQ(patch_builder_text(file_op->xattrs_to_set[1].second.before), "note");
  EXPECT_EQ(file_op->xattrs_to_set[1].second.after.size, 0u);
  EXPECT_EQ(to_string_view(file_op->xattrs_to_set[2].first), "user.tag");
  EXPECT_EQ(patch_builder_text(file_op->xattrs_to_set[2].second.after), "bb");

  const PatchOp* folder_op = op_of(patch, folder);
  ASSERT_NE(folder_op, nullptr);
  ASSERT_EQ(folder_op->xattrs_to_set.size, 1u);
  EXPECT_EQ(folder_op->xattrs_to_set[0].second.before.size, 16u);
  EXPECT_EQ(folder_op->xattrs_to_set[0].second.after.size, 0u);

  // Empty to empty is no change; the operation is gone, and so is its input.
  EXPECT_EQ(op_of(patch, quiet), nullptr);
  // Four inputs are NONE, ROOT, "f" and "d". The dropped "q" had the highest ref, 4, so the refs
  // held in file and folder still fit the finished patch.
  EXPECT_EQ(patch.inputs.size, 4u);
}

// Blob changes are compared by address here, not only by value: a blob equal to BLOB_NONE must
// point at the shared constant, while another blob gets storage of its own. The operation is read
// through op.op before any finish.
TEST(PatchBuilder, BlobChangesShareTheEmptyBlob) {
  Allocator allocator;
  PatchBuilder builder(&allocator);
  int file;
  builder.add_new_object(PATCH_BUILDER_FILE_NODE, &file);
  BlobId blob = BLOB_NONE;
  // Flipping one bit makes the blob differ from BLOB_NONE whatever bytes that constant holds.
  blob.hash.bytes[0] ^= 1;
  auto op = builder.operation(file);
  op.set_file_blob(BLOB_NONE, BLOB_NONE);
  EXPECT_EQ(op.op->op.blob.before, &BLOB_NONE);
  EXPECT_EQ(op.op->op.blob.after, &BLOB_NONE);
  op.set_file_blob(BLOB_NONE, blob);
  EXPECT_EQ(op.op->op.blob.before, &BLOB_NONE);
  ASSERT_NE(op.op->op.blob.after, &BLOB_NONE);
  blob.hash.bytes[1] ^= 1;  // the builder holds its own copy
  EXPECT_EQ(op.op->op.blob.after->hash.bytes[1], BLOB_NONE.hash.bytes[1]);
  // Asking for the same ref again must give the operation already started, or changes stated in
  // separate calls would be split between two operations.
  EXPECT_EQ(builder.operation(file).op, op.op);
}

// A patch that breaks the patch rules fails at finish and leaves the empty
// patch.
TEST(PatchBuilder, InvalidResultGivesInvalidPatch) {
  Allocator allocator;
  PatchBuilder builder(&allocator);
  int file;
  builder.add_new_object(PATCH_BUILDER_FILE_NODE, &file);
  // One node placed under two names.
  builder.operation(1).create_entry(str("one"), file).create_entry(str("two"), file);
  Patch patch;
  LogCapture log;
  EXPECT_EQ(builder.finish(&patch), ModelResult::INVALID_PATCH);
  // The data pointer is compared, so the failed finish must have put PATCH_NONE itself into the
  // output and not a partly built patch.
  EXPECT_EQ(patch.inputs.data, PATCH_NONE.inputs.data);
  EXPECT_EQ(patch.operations.size, 0u);
}

// Operations are laid out by input whatever order they were started in, and
// each carries its entry changes in name order.
TEST(PatchBuilder, FinishOrdersOperationsAndEntries) {
  Allocator allocator;
  PatchBuilder builder(&allocator);
  int docs, b, a;
  builder.add_input_entry(1, str("docs"), PATCH_BUILDER_TREE, &docs);
  // b is added before a, so docs, b and a get refs 2, 3 and 4. Ref order and name order thus
  // disagree for the two files, which lets the checks below tell one sort from the other.
  builder.add_new_object(PATCH_BUILDER_FILE_NODE, &b).add_new_object(PATCH_BUILDER_FILE_NODE, &a);
  // Operations are started in the order b, docs, a, that is 3, 2, 4, and must come out as 2, 3, 4.
  // The entries of docs are stated as "b", "a" and must come out as "a", "b".
  builder.operation(b).set_time_created(0, 2);
  builder.operation(docs).create_entry(str("b"), b).create_entry(str("a"), a);
  builder.operation(a).set_executable(false, true);
  Patch patch;
  ASSERT_EQ(builder.finish(&patch), ModelResult::SUCCESS);
  ASSERT_EQ(patch.operations.size, 3u);
  EXPECT_EQ(patch.operations[0].input_ref, docs);
  EXPECT_EQ(patch.operations[1].input_ref, b);
  EXPECT_EQ(patch.operations[2].input_ref, a);
  ASSERT_EQ(patch.operations[0].entries_to_set.size, 2u);
  EXPECT_EQ(to_string_view(patch.operations[0].entries_to_set[0].first), "a");
  EXPECT_EQ(patch.operations[0].entries_to_set[0].second.after, a);
}

}  // namespace

namespace {

// A checked-out drive with a small tree, for the builder's inode routes.
class PatchBuilderDrive : public ::testing::Test {
 protected:
  static constexpr uint32_t DRIVE = 3;

  // The shapes matter to the tests: a file two folders deep, a folder "a" holding both a file and
  // a folder, an executable file in the root and an empty folder.
  static TreeFixture tree() {
    TreeFixture t;
    t.file("a/b/deep.txt", "deep").file("a/side.txt", "side").file("docs/notes.md", "notes");
    t.file("tool", fixture_blob("tool"), true).dir("empty");
    return t;
  }

  // Members are initialised in the order they are declared, and drive is built from store and
  // before, so both must stay above it.
  MemoryModelDelegate store;
  TreeFixture before = tree();
  InodeFixture drive{store, DRIVE, before};
  Allocator allocator;
};

// Inode 0 is the NONE input, the root inode the ROOT input; an inode is
// entered by its derived path once, whatever route asks for it again.
TEST_F(PatchBuilderDrive, InodesBecomeInputsByTheirPath) {
  PatchBuilder builder(&allocator);
  builder.set_delegate(store);
  int none, root, deep, deep_again, by_path;
  builder.add_object(0ull, &none).add_object(drive.ino(""), &root);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(root, 1);
  // NONE and ROOT exist from the start, so adding inode 0 and the root inode returns their refs
  // without growing the list.
  EXPECT_EQ(builder.inputs.size, 2u);
  builder.add_object(drive.ino("a/b/deep.txt"), &deep).add_object(drive.ino("a/b/deep.txt"), &deep_again);
  EXPECT_EQ(deep_again, deep);
  // Three more inputs were entered for the first request, "a", "b" and "deep.txt", and none for
  // the second.
  EXPECT_EQ(builder.inputs.size, 5u);
  EXPECT_EQ(builder.inputs[uint64_t(deep)].type_byte, PatchInput::ENTRY | PATCH_BUILDER_FILE_NODE);
  // The builder takes its drive number from the inodes added to it; nothing here sets it directly.
  EXPECT_EQ(builder.drive_num, DRIVE);
  int b;
  // Ref 2 is "a", the first component entered. Asking for "b" below it finds the input the inode
  // route made, which is how the test learns the ref that deep must have as its parent.
  builder.add_input_entry(2, str("b"), PATCH_BUILDER_TREE, &b);
  EXPECT_EQ(builder.inputs[uint64_t(deep)].parent_ref, b);
  PathBuilder path(&allocator);
  path.append(str("a"));
  path.append(str("b"));
  path.append(str("deep.txt"));
  builder.add_object(path.finish(), PATCH_BUILDER_FILE_NODE, &by_path);
  EXPECT_EQ(by_path, deep);
}

// Adding calls return the builder for chaining and so cannot report an error themselves. Each
// block makes its own builder, causes one failure while building, and reads the result at the end.
TEST_F(PatchBuilderDrive, BuildingFailuresSurfaceAtFinish) {
  // No inode added: the drive is unknown.
  {
    PatchBuilder builder(&allocator);
    builder.set_delegate(store);
    int file;
    builder.add_new_object(PATCH_BUILDER_FILE_NODE, &file);
    builder.operation(1).create_entry(str("new"), file);
    Patch patch;
    EXPECT_EQ(builder.finish_and_derive(&patch), ModelResult::INVALID_DATA);
  }
  // An unknown inode gives a placeholder input; a later inode that
  // resolves does not hide the failure.
  {
    PatchBuilder builder(&allocator);
    builder.set_delegate(store);
    int missing, tool;
    builder.add_object(999999ull, &missing).add_object(drive.ino("tool"), &tool);
    EXPECT_EQ(PatchInput::type(builder.inputs[uint64_t(missing)]), PatchInput::UNLINKED);
    // The placeholder has a ref of its own, so changes stated on it could not land on the input
    // that did resolve.
    EXPECT_NE(missing, tool);
    builder.operation(tool).set_executable(true, false);
    Patch patch = PATCH_NONE;
    EXPECT_EQ(builder.finish_and_derive(&patch), ModelResult::INODE_NOT_FOUND);
    // Reading the error once does not clear it: plain finish still gives the same result after
    // finish_and_derive.
    EXPECT_EQ(builder.finish(&patch), ModelResult::INODE_NOT_FOUND);
  }
  // Inodes of two drives in one patch.
  {
    TreeFixture other_tree;
    other_tree.file("x", "x");
    // The second drive lives in the same store, so both inodes can be found and the drive numbers
    // are what is left to clash.
    InodeFixture other(store, DRIVE + 1, other_tree);
    PatchBuilder builder(&allocator);
    builder.set_delegate(store);
    int mine, theirs;
    builder.add_object(drive.ino("tool"), &mine).add_object(other.ino("x"), &theirs);
    Patch patch;
    EXPECT_EQ(builder.finish_and_derive(&patch), ModelResult::INVALID_DATA);
  }
}

// The whole road: a change stated on inodes, finished and bound to inodes,
// then bound to the committed objects and applied, gives the tree built
// directly with the same change.
TEST_F(PatchBuilderDrive, BuiltChangeAppliesToTheExpectedTree) {
  PatchBuilder builder(&allocator);
  builder.set_delegate(store);
  int deep, docs, notes, a, side, fresh, folder;
  // Adding deep already enters the folder "a" as one of its parents, so the later add of inode "a"
  // gives back that existing ref. New objects can be added at any point in the chain because they
  // have no path yet.
  builder.add_object(drive.ino("a/b/deep.txt"), &deep)
      .add_object(drive.ino("docs"), &docs)
      .add_object(drive.ino("docs/notes.md"), &notes)
      .add_object(drive.ino("a"), &a)
      .add_object(drive.ino("a/side.txt"), &side)
      .add_new_object(PATCH_BUILDER_TREE, &folder)
      .add_new_object(PATCH_BUILDER_FILE_NODE, &fresh);
  std::string tag = "blue";
  builder.operation(deep).set_file_blob(fixture_blob("deep"), fixture_blob("deep, edited"));
  // A rename is a delete and a create that carry the same ref, so the node stays one input under a
  // new name. Nothing has to be stated about its content.
  builder.operation(docs).delete_entry(str("notes.md"), notes).create_entry(str("notes-renamed.md"), notes);
  builder.operation(a).delete_entry(str("side.txt"), side).create_entry(str("new-folder"), folder);
  // The new folder is filled through its own ref although it is itself placed by the operation on
  // "a". Its "before" time is 0 since it did not exist.
  builder.operation(folder).set_time_created(0, 77).create_entry(str("fresh.txt"), fresh);
  builder.operation(fresh)
      .set_time_created(0, 78)
      .set_executable(false, true)
      .set_file_blob(BLOB_NONE, fixture_blob("fresh"))
      .create_xattr(str("user.tag"), patch_builder_bytes(tag));
  Patch patch;
  ASSERT_EQ(builder.finish_and_derive(&patch), ModelResult::SUCCESS);

  // Every input is bound to an inode; the new ones to fresh unlinked inodes.
  for (uint64_t i = 1; i < patch.inputs.size; ++i) EXPECT_NE(patch.inputs[i].ino, 0u) << "input " << i;
  EXPECT_EQ(patch.inputs[uint64_t(deep)].ino, drive.ino("a/b/deep.txt"));
  const INode* fresh_inode = store.inode(patch.inputs[uint64_t(fresh)].ino);
  ASSERT_NE(fresh_inode, nullptr);

  // Both arrays are indexed by input ref, so they need one slot for each input. Linking fills
  // inputs with the object ids from before the change, and applying reads them, which fixes the
  // order of the two calls.
  std::vector<ObjectIdV1> inputs(patch.inputs.size), outputs(patch.inputs.size);
  ASSERT_EQ(patch_link_inputs_to_objects(store, patch, drive.root_id(), {inputs.size(), inputs.data()}),
            ModelResult::SUCCESS);
  ASSERT_EQ(patch_apply(store, patch, {inputs.size(), inputs.data()}, {outputs.size(), outputs.data()}, &allocator),
            ModelResult::SUCCESS);

  // The same change is made on a copy of the starting tree, without the builder, as an independent
  // answer.
  TreeFixture expected = before;
  expected.file("a/b/deep.txt", "deep, edited").move("docs/notes.md", "docs/notes-renamed.md").remove("a/side.txt");
  expected.dir("a/new-folder").time("a/new-folder", 77);
  expected.file("a/new-folder/fresh.txt", fixture_blob("fresh"), true)
      .time("a/new-folder/fresh.txt", 78)
      .xattr("a/new-folder/fresh.txt", "user.tag", "blue");
  // A separate store keeps the expected objects apart from those patch_apply used. Ids can still
  // be compared across stores, and outputs[1], the id for ROOT, stands for the whole tree.
  MemoryModelDelegate scratch;
  EXPECT_TRUE(ObjectIdV1::equal(outputs[1], expected.store(scratch)));
}

}  // namespace

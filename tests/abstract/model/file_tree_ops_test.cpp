/*
 * Runs the file tree operations (unlink, rename, extended attribute writes and removals, recursive
 * mkdir) against a model store holding a small checked-out tree. A test describes a starting tree
 * with TreeFixture, checks it out through FileTreeOpsDrive, and runs operations that each fill in
 * a Patch. It then looks at three results: the returned patch, the derived view of the drive, and
 * whether the store now holds a local patch. Many tests finish by committing that local patch and
 * comparing the root tree id with that of an expected fixture. The commit changes the drive, so it
 * has to come after the other checks. Two global clocks are fixed for the length of each
 * parameterised test, which makes recorded times predictable.
 */
#include "abstract/model/file_tree_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abstract/model/commit.h"
#include "abstract/model/derive.h"
#include "abstract/model/local_head.h"
#include "abstract/types/inode.h"
#include "abstract/types/patch_packed.h"
#include "abstract/types/unique_id.h"
#include "support/cyclic_patches.h"
#include "support/model_store.h"
#include "support/tree_fixture.h"

namespace {

// Only this drive number is set up in the store; the mkdir test passes the next one, 4, to get a
// drive that does not exist there.
constexpr uint32_t kFileTreeOpsDrive = 3;
// Differs from kCommitTime, so a time equal to kNow in a committed tree came from the operation's
// clock and not from the commit.
constexpr int64_t kNow = 1750000000000;
constexpr int64_t kCommitTime = 1760000000000;
constexpr const char* kTimes = "dev.vemrafs.times";

int64_t fixed_clock() { return kNow; }

// An array with null data becomes an empty string through the "" fallback, because std::string
// must not be built from a null pointer. Its size must then be 0, since nothing lies behind the
// terminator.
std::string file_tree_ops_text(ConstArray<char> name) { return std::string(name.data ? name.data : "", name.size); }
std::string file_tree_ops_text(ConstArray<unsigned char> value) {
  return std::string(reinterpret_cast<const char*>(value.data), value.size);
}
// Returns a view into the string without copying it. A temporary as in bytes("q") lives until the
// end of the full expression, which covers the call it is passed to but nothing after it.
ConstArray<unsigned char> bytes(const std::string& value) {
  return {value.size(), reinterpret_cast<const unsigned char*>(value.data())};
}

// The value of the times attribute, as an independent encoding.
std::string file_tree_ops_times_value(int64_t content_modified, int64_t metadata_modified) {
  // Sixteen bytes: the content time at offset 0 and the metadata time at offset 8, both in the
  // machine's own byte order. For (111, 222) the first half holds 111 and the second 222.
  std::string value(16, '\0');
  std::memcpy(value.data(), &content_modified, 8);
  std::memcpy(value.data() + 8, &metadata_modified, 8);
  return value;
}

// Fills the whole hash with one repeated byte, so a test can predict the start of an id that is
// made from the seed.
Hash seed_hash(char fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof(hash.bytes));
  return hash;
}

// A drive checked out from a commit of a fixture tree; its local patch is
// committed to compare the resulting tree with an expected fixture.
struct FileTreeOpsDrive {
  TestModelStore store;
  Allocator a;
  ObjectIdV1 head;
  uint64_t root = 0;

  // Stores the fixture as the root tree of a parentless commit, registers the drive with no head,
  // and then lets local_head_create point it at that commit. The root inode is read last, once the
  // drive has its head.
  FileTreeOpsDrive(ModelStoreKind kind, const TreeFixture& tree) : store(kind) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(5000);
    builder.set_commit_root(tree.store(store));
    builder.set_commit_parent(OBJECT_NONE);
    head = store.store(builder.finish());
    store.set_drive(kFileTreeOpsDrive, OBJECT_NONE, 0);
    // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(local_head_create(store, nullptr, kFileTreeOpsDrive, head, nullptr), ModelResult::SUCCESS);
    root = store.root_ino(kFileTreeOpsDrive);
  }

  // The ino at a slash-separated path in the current view (case-sensitive).
  uint64_t ino(const std::string& path) {
    // Walks down one component at a time. For "a/b" it looks up "a" with start 0 and end 1, then
    // "b" with start 2 and end 3, and stops at start 4. An empty path gives the root itself.
    uint64_t at = root;
    size_t start = 0;
    while (at != 0 && start < path.size()) {
      size_t end = path.find('/', start);
      // The last component has no slash after it, so it runs to the end of the path.
      if (end == std::string::npos) end = path.size();
      std::string name = path.substr(start, end - start);
      uint64_t next = 0;
      // A failed lookup of whatever kind gives 0, so tests read 0 as "no such path" and must check
      // for it where a real node is needed.
      if (derive_entry_ino(store, at, str(name), &next, false) != ModelResult::SUCCESS) return 0;
      at = next;
      start = end + 1;
    }
    return at;
  }

  // Failure tests rely on this staying false: a drive fresh from its checkout has no local patch,
  // so a non-null one means an operation recorded something.
  bool has_local_patch() { return store.local_patch(kFileTreeOpsDrive) != nullptr; }

  // Commits the local patch and returns the new head's root tree.
  ObjectIdV1 commit_root() {
    ConstArray<char> author = str("alice");
    // Moves the drive's head to a new commit with one author. Called from expect_tree, it makes
    // that helper a final step of a test and not a check to repeat in the middle.
    EXPECT_EQ(local_head_commit(store, kFileTreeOpsDrive, {1, &author}, seed_hash('m'), kCommitTime, 0), ModelResult::SUCCESS);
    const Object* object = store.object(store.local_head(kFileTreeOpsDrive));
    // With no readable commit at the head the result is OBJECT_NONE, so the comparison in
    // expect_tree fails instead of a null object being read.
    if (object == nullptr || Object::type_of(object) != Object::TYPE_COMMIT) return OBJECT_NONE;
    return static_cast<const ObjectCommit*>(object)->root;
  }

  void expect_tree(const TreeFixture& expected) {
    // The expected tree goes into the same store, and the two trees are compared by id alone. A
    // mismatch therefore says that something differs, such as a name, time, flag or attribute, but
    // not what.
    ObjectIdV1 want = expected.store(store);
    EXPECT_TRUE(ObjectIdV1::equal(commit_root(), want)) << "the committed tree differs from the expected one";
  }

  // Asks the derived view, which covers committed attributes, those of the local patch and the
  // local-only ones of the inode. Compare nosync_xattr, which reads the inode record alone. Every
  // failure becomes nullopt, not just a missing attribute.
  std::optional<std::string> xattr(uint64_t node, const std::string& name) {
    ConstArray<unsigned char> value{};
    if (derive_xattr(store, node, str(name), &value) != ModelResult::SUCCESS) return std::nullopt;
    return file_tree_ops_text(value);
  }

  std::optional<std::string> nosync_xattr(uint64_t node, const std::string& name) {
    // The record is used without a null check, so the node must have an inode in the store.
    const INode* inode = store.inode(node);
    for (const INode::XAttr& x : inode->xattrs_nosync) {
      if (file_tree_ops_text(x.first.get()) == name) return file_tree_ops_text(x.second.get());
    }
    return std::nullopt;
  }
};

// The entry change of the patch under that name, with the names of the
// inputs before and after ("" for none).
struct EntryChange {
  bool found = false;
  // Numbers of patch inputs, where 0 means no node. An entry with (n, 0) is removed, one with (0,
  // n) is added, and one with two different nonzero numbers has its node replaced.
  int before = 0, after = 0;
};
EntryChange entry_change(const Patch& patch, const std::string& name) {
  // The folder is not part of the search, so if two folders changed the same name only the first
  // would be returned. Tests that use this keep the names they look up distinct. The match is
  // exact, including letter case.
  for (const PatchOp& op : patch.operations) {
    for (const auto& [entry_name, change] : op.entries_to_set) {
      if (file_tree_ops_text(entry_name) == name) return {true, change.before, change.after};
    }
  }
  return {};
}

// The operation on the input with that entry name (the first such input).
const PatchOp* op_on(const Patch& patch, const std::string& input_name) {
  // An input keeps the name it was read under even when the patch removes that entry, so an
  // unlinked node is still found here. The pointer leads into the patch, so use it before that
  // patch is filled in again.
  for (const PatchOp& op : patch.operations) {
    if (file_tree_ops_text(patch.inputs[uint64_t(op.input_ref)].entry_name) == input_name) return &op;
  }
  return nullptr;
}

// Accepts null so that the result of op_on can be passed straight in; a missing operation and a
// missing attribute both give nullopt.
std::optional<PatchOp::SetXAttr> xattr_change(const PatchOp* op, const std::string& name) {
  if (op == nullptr) return std::nullopt;
  for (const auto& [xattr_name, change] : op->xattrs_to_set) {
    if (file_tree_ops_text(xattr_name) == name) return change;
  }
  return std::nullopt;
}

// Each TEST_P of this suite gets its store kind from GetParam and hands it to a FileTreeOpsDrive
// of its own, so no drive state passes from one test to the next.
class FileTreeOpsTest : public ModelStoreTest {
 protected:
  void SetUp() override {
    // Both clocks are needed: one serves the operations under test, the other the local head code
    // that the drive fixture calls. They are set before the test body builds its drive.
    file_tree_ops_clock = fixed_clock;
    local_head_clock = fixed_clock;
  }
  void TearDown() override {
    // The clocks are globals, so leaving them fixed would change the times seen by tests that run
    // later in the same process.
    file_tree_ops_clock = file_tree_ops_clock_default;
    local_head_clock = local_head_clock_default;
  }
  Allocator a;
};

TEST(FileTreeOpsNoSyncSet, HoldsExactlyTheLocalOnlyNames) {
  const std::vector<std::string> names = {
      "com.apple.FinderInfo", "com.apple.ResourceFork",    "com.apple.macl",          "com.apple.quarantine",
      "com.apple.provenance", "com.apple.lastuseddate#PS", "dev.vemrafs.smb-dosattr", "dev.vemrafs.smb-streams"};
  // The listed names are distinct, so an equal size together with every name being present proves
  // that the set holds nothing else.
  EXPECT_EQ(XATTR_NOSYNC_SET.size(), names.size());
  for (const std::string& name : names) EXPECT_TRUE(XATTR_NOSYNC_SET.has(str(name))) << name;
  // Near misses: another letter case, names outside the set, and one name cut short by a letter.
  // They show that the whole name is compared, with case.
  for (const char* other : {"com.apple.finderinfo", "user.tag", "dev.vemrafs.uuid", "com.apple.quarantin"}) {
    EXPECT_FALSE(XATTR_NOSYNC_SET.has(str(other))) << other;
  }
}

// --- unlink ---

TEST_P(FileTreeOpsTest, UnlinkRemovesTheStoredSpellingAndEmptiesTheNode) {
  TreeFixture tree;
  tree.file("docs/Report.TXT", "r").executable("docs/Report.TXT").xattr("docs/Report.TXT", "user.tag", "blue");
  tree.file("docs/keep");
  FileTreeOpsDrive drive(GetParam(), tree);
  // Taken before the unlink, because the path no longer resolves afterwards while the inode number
  // can still be queried.
  uint64_t docs = drive.ino("docs"), file = drive.ino("docs/Report.TXT");

  // A local-only attribute of the node does not stop the unlink or the
  // commit that follows.
  Patch patch{};
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str("com.apple.quarantine"), bytes("q"), &patch),
            ModelResult::SUCCESS);
  // The request is in lower case while the stored name is "Report.TXT". The patch must use the
  // stored spelling, since removing "report.txt" would name an entry the folder does not have.
  ASSERT_EQ(file_tree_op_unlink(drive.store, &a, docs, str("report.txt"), &patch), ModelResult::SUCCESS);

  // The returned patch: the stored name leaves the folder, the node loses
  // its content.
  EntryChange removal = entry_change(patch, "Report.TXT");
  ASSERT_TRUE(removal.found);
  EXPECT_NE(removal.before, 0);
  EXPECT_EQ(removal.after, 0);
  EXPECT_FALSE(entry_change(patch, "report.txt").found);
  const PatchOp* node = op_on(patch, "Report.TXT");
  ASSERT_NE(node, nullptr);
  // Emptying a node covers each property the fixture gave it: the executable flag, the blob and
  // the attribute all go from their old value to none.
  EXPECT_TRUE(node->executable.before);
  EXPECT_FALSE(node->executable.after);
  EXPECT_TRUE(BlobId::equal(*node->blob.before, fixture_blob("r")));
  EXPECT_TRUE(BlobId::equal(*node->blob.after, BLOB_NONE));
  std::optional<PatchOp::SetXAttr> tag = xattr_change(node, "user.tag");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(file_tree_ops_text(tag->before), "blue");
  // An attribute change with an empty after value stands for removal, just as an empty before
  // value stands for an attribute that was not there.
  EXPECT_EQ(tag->after.size, 0u);
  // Starts at input 1, because number 0 is what entry changes use for "no node" and it has no
  // inode to link to.
  for (const PatchInput& input : ConstArray<PatchInput>(patch.inputs.size - 1, patch.inputs.data + 1)) {
    EXPECT_NE(input.ino, 0u) << "every input is linked to an inode";
  }

  // The derived view and the local patch.
  uint64_t found = 0;
  EXPECT_EQ(derive_entry_ino(drive.store, docs, str("Report.TXT"), &found, true), ModelResult::ENTRY_NOT_FOUND);
  // Starts at 1 so that the 0 checked below must have been written by the call. An unlinked node
  // still answers the query, with parent 0 for "in no folder".
  uint64_t parent = 1;
  ConstArray<char> name = str("x");
  ASSERT_EQ(derive_parent_ino(drive.store, file, &parent, &name), ModelResult::SUCCESS);
  EXPECT_EQ(parent, 0u);
  EXPECT_TRUE(drive.has_local_patch());

  drive.expect_tree(TreeFixture(tree).remove("docs/Report.TXT"));
}

TEST_P(FileTreeOpsTest, UnlinkOfANonEmptyFolderIsRefusedAndTheRecursiveOneTakesTheSubtree) {
  TreeFixture tree;
  tree.file("a/b/c/deep", "d").file("a/b/f", "f").dir("a/empty").file("other");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t a_ino = drive.ino("a"), deep = drive.ino("a/b/c/deep");

  Patch patch{};
  // The plain unlink must refuse a folder with entries and record nothing, so the same folder can
  // then be given to the recursive form.
  EXPECT_EQ(file_tree_op_unlink(drive.store, &a, drive.root, str("a"), &patch), ModelResult::TREE_NOT_EMPTY);
  EXPECT_FALSE(drive.has_local_patch());
  EXPECT_EQ(drive.ino("a"), a_ino);

  ASSERT_EQ(file_tree_op_unlink_recursive(drive.store, &a, drive.root, str("a"), &patch), ModelResult::SUCCESS);
  // Every node below is removed from its folder and emptied.
  for (const char* name : {"a", "b", "c", "deep", "f", "empty"}) {
    EntryChange change = entry_change(patch, name);
    EXPECT_TRUE(change.found && change.before != 0 && change.after == 0) << name;
  }
  const PatchOp* deep_op = op_on(patch, "deep");
  ASSERT_NE(deep_op, nullptr);
  EXPECT_TRUE(BlobId::equal(*deep_op->blob.before, fixture_blob("d")));
  EXPECT_TRUE(BlobId::equal(*deep_op->blob.after, BLOB_NONE));
  // The creation time is cleared along with the content.
  EXPECT_EQ(deep_op->time_created.after, 0);

  EXPECT_EQ(drive.ino("a"), 0u);
  uint64_t parent = 1;
  ConstArray<char> name{};
  ASSERT_EQ(derive_parent_ino(drive.store, a_ino, &parent, &name), ModelResult::SUCCESS);
  EXPECT_EQ(parent, 0u);
  drive.expect_tree(TreeFixture(tree).remove("a"));
  (void)deep;
}

TEST_P(FileTreeOpsTest, UnlinkOfAnEmptyFolderSucceeds) {
  TreeFixture tree;
  tree.dir("a/empty").file("a/f");
  FileTreeOpsDrive drive(GetParam(), tree);
  Patch patch{};
  // Emptiness is what counts, not the node type: a folder without entries is unlinked like a file.
  // The upper-case request again finds the stored "empty".
  ASSERT_EQ(file_tree_op_unlink(drive.store, &a, drive.ino("a"), str("EMPTY"), &patch), ModelResult::SUCCESS);
  EXPECT_TRUE(entry_change(patch, "empty").found);
  drive.expect_tree(TreeFixture(tree).remove("a/empty"));
}

TEST_P(FileTreeOpsTest, UnlinkFailuresLeaveTheLocalStateAlone) {
  TreeFixture tree;
  tree.file("a/f");
  FileTreeOpsDrive drive(GetParam(), tree);
  struct Case {
    const char* what;
    uint64_t parent;
    const char* name;
    ModelResult want;
  };
  // The first case names an entry that exists in the root but belongs to this machine only, hence
  // READONLY and not ENTRY_NOT_FOUND. The number 987654 stands for an inode the store does not
  // have.
  const Case cases[] = {
      {"local-only node", drive.root, FSEVENTSD_NAME, ModelResult::READONLY},
      {"missing entry", drive.root, "nothing", ModelResult::ENTRY_NOT_FOUND},
      {"missing parent inode", 987654, "f", ModelResult::INODE_NOT_FOUND},
      {"parent is a file", drive.ino("a/f"), "x", ModelResult::OBJECT_NOT_A_TREE},
  };
  for (const Case& c : cases) {
    Patch patch{};
    EXPECT_EQ(file_tree_op_unlink(drive.store, &a, c.parent, str(c.name), &patch), c.want) << c.what;
    // Both forms must report the same error, so the recursive one may not skip the checks of the
    // parent and the entry.
    EXPECT_EQ(file_tree_op_unlink_recursive(drive.store, &a, c.parent, str(c.name), &patch), c.want) << c.what;
    EXPECT_FALSE(drive.has_local_patch()) << c.what;
  }
}

TEST_P(FileTreeOpsTest, ChangesOfNodesThatOnlyTheLocalPatchHolds) {
  TreeFixture tree;
  tree.file("a/f").dir("b");
  FileTreeOpsDrive drive(GetParam(), tree);
  Hash seed = seed_hash('s');

  // Each step reads what the earlier ones left in the local patch.
  Patch patch{};
  ASSERT_EQ(file_tree_op_mkdir_recursive(drive.store, &a, kFileTreeOpsDrive, seed, Path::from_c_string(&a, "a/new/inner", '/'),
                                         &patch),
            ModelResult::SUCCESS);
  // This number has to stay with the folder through the rename below, although the folder exists
  // in no commit yet.
  uint64_t created = drive.ino("a/new");
  ASSERT_NE(created, 0u);
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, created, str("user.note"), bytes("n"), &patch),
            ModelResult::SUCCESS);
  // Finds "new" by another letter case, so case-insensitive lookup must also work for entries that
  // only the local patch adds.
  ASSERT_EQ(file_tree_op_rename(drive.store, &a, drive.ino("a"), drive.ino("b"), str("NEW"), str("moved"), &patch,
                                true),
            ModelResult::SUCCESS);
  EXPECT_EQ(drive.ino("b/moved"), created);
  EXPECT_EQ(drive.xattr(created, "user.note"), "n");
  // The folder still holds "inner", which came from the first step and moved along with it.
  EXPECT_EQ(file_tree_op_unlink(drive.store, &a, drive.ino("b"), str("moved"), &patch),
            ModelResult::TREE_NOT_EMPTY);
  ASSERT_EQ(file_tree_op_unlink_recursive(drive.store, &a, drive.ino("b"), str("moved"), &patch),
            ModelResult::SUCCESS);
  EXPECT_EQ(drive.ino("b/moved"), 0u);
  // Creating, tagging, moving and deleting cancel out: the committed tree equals the starting one,
  // with no leftover entry or attribute in "a" or "b".
  drive.expect_tree(tree);
}

// --- rename ---

TEST_P(FileTreeOpsTest, RenameWithinAFolderKeepsTheNodeAndStampsItsTimes) {
  TreeFixture tree;
  // Two different starting times show which half a rename changes: 111 for content must survive,
  // 222 for metadata must not.
  tree.file("a/f", "f").xattr("a/f", kTimes, file_tree_ops_times_value(111, 222)).file("a/other");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t dir = drive.ino("a"), file = drive.ino("a/f");

  Patch patch{};
  ASSERT_EQ(file_tree_op_rename(drive.store, &a, dir, dir, str("F"), str("g"), &patch, true), ModelResult::SUCCESS);
  EntryChange gone = entry_change(patch, "f"), made = entry_change(patch, "g");
  ASSERT_TRUE(gone.found && made.found);
  EXPECT_EQ(gone.after, 0);
  EXPECT_EQ(made.before, 0);
  // Equal input numbers mean that a single node is moved, not that one is deleted and a copy
  // created.
  EXPECT_EQ(gone.before, made.after) << "one node leaves one name for the other";
  EXPECT_EQ(drive.ino("a/g"), file);
  EXPECT_EQ(drive.ino("a/f"), 0u);
  EXPECT_EQ(drive.xattr(file, kTimes), file_tree_ops_times_value(111, kNow));

  // The move comes first because the attribute is then set under the new path.
  drive.expect_tree(TreeFixture(tree).move("a/f", "a/g").xattr("a/g", kTimes, file_tree_ops_times_value(111, kNow)));
}

TEST_P(FileTreeOpsTest, RenameAcrossFoldersMovesTheSubtree) {
  TreeFixture tree;
  tree.file("a/d/inner", "i").dir("b").file("c");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t d = drive.ino("a/d"), inner = drive.ino("a/d/inner");

  Patch patch{};
  ASSERT_EQ(file_tree_op_rename(drive.store, &a, drive.ino("a"), drive.ino("b"), str("d"), str("moved"), &patch,
                                true),
            ModelResult::SUCCESS);
  EXPECT_TRUE(entry_change(patch, "d").found);
  EXPECT_TRUE(entry_change(patch, "moved").found);
  EXPECT_EQ(drive.ino("b/moved"), d);
  // The child keeps its inode number although only the folder above it was moved.
  EXPECT_EQ(drive.ino("b/moved/inner"), inner);
  // A folder's times follow its content, so none are recorded for it.
  drive.expect_tree(TreeFixture(tree).move("a/d", "b/moved"));
}

TEST_P(FileTreeOpsTest, RenameThatOnlyChangesLetterCase) {
  TreeFixture tree;
  tree.file("a/name");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t dir = drive.ino("a"), file = drive.ino("a/name");

  // The request names the entry in another case but asks for the stored
  // form: nothing to do.
  Patch patch{};
  ASSERT_EQ(file_tree_op_rename(drive.store, &a, dir, dir, str("NAME"), str("name"), &patch, true),
            ModelResult::SUCCESS);
  EXPECT_TRUE(patch.is_noop());
  // A patch without effect is not an empty one: it still carries two inputs, number 0 and one
  // more.
  EXPECT_EQ(patch.inputs.size, 2u);
  EXPECT_FALSE(drive.has_local_patch());

  // Ignoring case, the new name already exists and belongs to the very node being renamed. It must
  // not be taken for another node that has to be replaced first.
  ASSERT_EQ(file_tree_op_rename(drive.store, &a, dir, dir, str("name"), str("Name"), &patch, true),
            ModelResult::SUCCESS);
  EXPECT_TRUE(entry_change(patch, "name").found);
  EXPECT_TRUE(entry_change(patch, "Name").found);
  EXPECT_EQ(drive.ino("a/Name"), file);
  EXPECT_EQ(drive.ino("a/name"), 0u);
  // The file had no times attribute, so its content half is 0 and only the metadata half gets the
  // clock's time.
  drive.expect_tree(TreeFixture(tree).move("a/name", "a/Name").xattr("a/Name", kTimes, file_tree_ops_times_value(0, kNow)));
}

TEST_P(FileTreeOpsTest, RenameRefusesAnOverlongNameBeforeReadingAnything) {
  TreeFixture tree;
  tree.file("a/f");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t dir = drive.ino("a");
  // The limit is inclusive: 255 bytes are accepted, 256 are not.
  std::string longest(255, 'n'), too_long(256, 'n');

  // Copies the store's call counters, one for each slot, so that comparing the bytes afterwards
  // reveals any use of the store during the refused rename.
  uint64_t reads_before[MemoryModelDelegate::SLOT_COUNT];
  std::memcpy(reads_before, drive.store.calls, sizeof(reads_before));
  Patch patch{};
  EXPECT_EQ(file_tree_op_rename(drive.store, &a, dir, dir, str("f"), str(too_long), &patch, true),
            ModelResult::NAME_TOO_LONG);
  EXPECT_EQ(std::memcmp(reads_before, drive.store.calls, sizeof(reads_before)), 0) << "the store was used";
  // Not even a missing parent is noticed first.
  EXPECT_EQ(file_tree_op_rename(drive.store, &a, 424242, 424243, str("f"), str(too_long), &patch, true),
            ModelResult::NAME_TOO_LONG);

  ASSERT_EQ(file_tree_op_rename(drive.store, &a, dir, dir, str("f"), str(longest), &patch, true),
            ModelResult::SUCCESS);
  EXPECT_NE(drive.ino("a/" + longest), 0u);
}

TEST_P(FileTreeOpsTest, RenameOntoAnotherNode) {
  TreeFixture tree;
  tree.file("a/src", "new").file("b/dst", "old").file("b/full/x").file("b/keep");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t a_dir = drive.ino("a"), b_dir = drive.ino("b"), src = drive.ino("a/src"), dst = drive.ino("b/dst");

  Patch patch{};
  // The last argument says whether an existing target may be replaced. "DST" meets the stored
  // "dst" without regard to case, so with false the rename is refused.
  EXPECT_EQ(file_tree_op_rename(drive.store, &a, a_dir, b_dir, str("src"), str("DST"), &patch, false),
            ModelResult::ENTRY_EXISTS);
  EXPECT_FALSE(drive.has_local_patch());
  // Permission to replace does not extend to a folder that still has entries; it is refused as in
  // a plain unlink.
  EXPECT_EQ(file_tree_op_rename(drive.store, &a, a_dir, b_dir, str("src"), str("full"), &patch, true),
            ModelResult::TREE_NOT_EMPTY);
  EXPECT_FALSE(drive.has_local_patch());

  ASSERT_EQ(file_tree_op_rename(drive.store, &a, a_dir, b_dir, str("src"), str("dst"), &patch, true),
            ModelResult::SUCCESS);
  // One patch holds both the replaced node's unlink and the move.
  bool old_blob_dropped = false;
  // Looks for the replaced node by its content, the blob of "old" going to none.
  for (const PatchOp& op : patch.operations) {
    if (BlobId::equal(*op.blob.before, fixture_blob("old")) && BlobId::equal(*op.blob.after, BLOB_NONE)) {
      old_blob_dropped = true;
    }
  }
  EXPECT_TRUE(old_blob_dropped);
  EntryChange swap = entry_change(patch, "dst");
  ASSERT_TRUE(swap.found);
  // The name "dst" passes from one node to the other in a single entry change, so both sides are
  // set and differ.
  EXPECT_TRUE(swap.before != 0 && swap.after != 0 && swap.before != swap.after);
  EXPECT_TRUE(entry_change(patch, "src").found);
  EXPECT_EQ(drive.ino("b/dst"), src);
  uint64_t parent = 1;
  ConstArray<char> name{};
  // The replaced node ends up like an unlinked one: it still has an inode but no parent.
  ASSERT_EQ(derive_parent_ino(drive.store, dst, &parent, &name), ModelResult::SUCCESS);
  EXPECT_EQ(parent, 0u);

  // The old "b/dst" is removed first so that the moved file can take its path in the expected
  // tree.
  drive.expect_tree(
      TreeFixture(tree).remove("b/dst").move("a/src", "b/dst").xattr("b/dst", kTimes, file_tree_ops_times_value(0, kNow)));
}

TEST_P(FileTreeOpsTest, RenameOfAFolderIntoItselfOrBelowIsRefused) {
  TreeFixture tree;
  tree.file("a/b/c/f").dir("ab").file("z");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t root = drive.root;
  struct Case {
    const char* target;
    ModelResult want;
  };
  // The target is the folder itself, its child and its grandchild, so the check has to follow the
  // whole chain of parents. Such a move would cut the subtree off from the root.
  const Case cases[] = {
      {"a", ModelResult::ENTRY_EXISTS},
      {"a/b", ModelResult::ENTRY_EXISTS},
      {"a/b/c", ModelResult::ENTRY_EXISTS},
  };
  for (const Case& c : cases) {
    Patch patch{};
    EXPECT_EQ(file_tree_op_rename(drive.store, &a, root, drive.ino(c.target), str("a"), str("moved"), &patch, true),
              c.want)
        << c.target;
    EXPECT_FALSE(drive.has_local_patch()) << c.target;
  }
  // A sibling whose name begins the same is no descendant.
  Patch patch{};
  ASSERT_EQ(file_tree_op_rename(drive.store, &a, root, drive.ino("ab"), str("a"), str("a"), &patch, true),
            ModelResult::SUCCESS);
  drive.expect_tree(TreeFixture(tree).move("a", "ab/a"));
}

// A stored local patch whose moves leave folders in a cycle (a damaged
// record) makes a rename into them fail instead of looping.
TEST_P(FileTreeOpsTest, RenameIntoFoldersWhoseParentsFormACycleFails) {
  for (const PackedPatchCase* c : CYCLIC_PATCHES) {
    SCOPED_TRACE(c->what);
    TreeFixture tree;
    for (const std::string& path : c->tree_paths) tree.file(path);
    tree.file("z");
    FileTreeOpsDrive drive(GetParam(), tree);
    std::map<std::string, uint64_t> inos;
    // The numbers are collected while the paths still resolve; the packed patch refers to nodes by
    // inode number and is built from them.
    for (const std::string& path : c->input_paths) inos[path] = drive.ino(path);
    std::vector<uint8_t> bytes = packed_patch_bytes(*c, [&](const std::string& path) { return inos[path]; });
    // Writes the record straight into the store, because the cyclic state is not produced through
    // the operations here. The local vector named bytes hides the helper function of that name
    // inside this loop.
    ASSERT_TRUE(drive.store.put_local_head(kFileTreeOpsDrive, drive.head, reinterpret_cast<PatchPacked*>(bytes.data()),
                                           drive.root));
    Patch patch{};
    // Every case must list "a" among its input paths; otherwise the map would yield 0 and the
    // rename would be tested against no folder at all.
    EXPECT_EQ(file_tree_op_rename(drive.store, &drive.a, drive.root, inos["a"], str("z"), str("z"), &patch, true),
              ModelResult::INVALID_DATA);
  }
}

TEST_P(FileTreeOpsTest, RenameFailures) {
  TreeFixture tree;
  tree.file("a/f").file("g");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t root = drive.root, dir = drive.ino("a"), file = drive.ino("g");
  struct Case {
    const char* what;
    uint64_t parent, newparent;
    const char* name;
    const char* newname;
    ModelResult want;
  };
  // Replacement is allowed in all of these, so an existing target cannot be the cause of the
  // error. The last case has a valid source and fails on the destination alone.
  const Case cases[] = {
      {"local-only entry", root, dir, FSEVENTSD_NAME, "events", ModelResult::READONLY},
      {"missing entry", root, dir, "nothing", "x", ModelResult::ENTRY_NOT_FOUND},
      {"missing parent", 987654, dir, "f", "x", ModelResult::INODE_NOT_FOUND},
      {"new parent is a file", root, file, "a", "x", ModelResult::OBJECT_NOT_A_TREE},
  };
  for (const Case& c : cases) {
    Patch patch{};
    EXPECT_EQ(file_tree_op_rename(drive.store, &a, c.parent, c.newparent, str(c.name), str(c.newname), &patch, true),
              c.want)
        << c.what;
    EXPECT_FALSE(drive.has_local_patch()) << c.what;
  }
}

// --- extended attributes ---

TEST_P(FileTreeOpsTest, LocalOnlyAttributesGoToTheInode) {
  TreeFixture tree;
  tree.file("f");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t file = drive.ino("f");
  const INode* before = drive.store.inode(file);
  // Copied into locals so that the comparison further down does not depend on this record, which
  // the writes in between replace.
  int64_t accessed = before->time_last_accessed, content = before->time_content_modified,
          metadata = before->time_metadata_modified;

  struct Case {
    const char* name;
    size_t size;
    ModelResult want;
  };
  // The size limit is inclusive: a value of exactly the maximum is stored, one byte more is
  // refused and leaves no trace in the inode.
  const Case cases[] = {
      {"com.apple.quarantine", 16, ModelResult::SUCCESS},
      {"com.apple.ResourceFork", XATTR_NOSYNC_MAX_SIZE, ModelResult::SUCCESS},
      {"dev.vemrafs.smb-streams", XATTR_NOSYNC_MAX_SIZE + 1, ModelResult::TOO_LARGE},
  };
  for (const Case& c : cases) {
    std::string value(c.size, 'q');
    Patch patch{};
    ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str(c.name), bytes(value), &patch), c.want) << c.name;
    if (c.want != ModelResult::SUCCESS) {
      EXPECT_EQ(drive.nosync_xattr(file, c.name), std::nullopt);
      continue;
    }
    // A local-only attribute succeeds with a patch that changes nothing, as there is nothing to
    // commit; the value is still visible through the derived view.
    EXPECT_TRUE(patch.is_noop());
    EXPECT_EQ(drive.nosync_xattr(file, c.name), value) << c.name;
    EXPECT_EQ(drive.xattr(file, c.name), value) << c.name;
  }
  // Replacing keeps one value per name; the record's times do not move.
  Patch patch{};
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str("com.apple.quarantine"), bytes("second"), &patch),
            ModelResult::SUCCESS);
  const INode* after = drive.store.inode(file);
  // Two remain from the loop, quarantine and ResourceFork. The oversized third was refused, and
  // the second quarantine value took the place of the first.
  EXPECT_EQ(after->xattrs_nosync.size, 2u);
  EXPECT_EQ(drive.nosync_xattr(file, "com.apple.quarantine"), "second");
  EXPECT_EQ(after->time_last_accessed, accessed);
  EXPECT_EQ(after->time_content_modified, content);
  EXPECT_EQ(after->time_metadata_modified, metadata);
  // Storing an attribute must carry over the rest of the record, including the node's parent and
  // its name.
  EXPECT_EQ(after->parent_ino, drive.root);
  EXPECT_EQ(file_tree_ops_text(after->entry_name.get()), "f");
  EXPECT_FALSE(drive.has_local_patch());

  // Every attribute of a local-only node stays in its inode.
  uint64_t events = 0;
  ASSERT_EQ(derive_entry_ino(drive.store, drive.root, str(FSEVENTSD_NAME), &events, false), ModelResult::SUCCESS);
  // The name "user.tag" is not in the local-only set. Here it is the node that decides, so the
  // value goes to the inode all the same.
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, events, str("user.tag"), bytes("local"), &patch),
            ModelResult::SUCCESS);
  EXPECT_TRUE(patch.is_noop());
  EXPECT_EQ(drive.nosync_xattr(events, "user.tag"), "local");
  EXPECT_FALSE(drive.has_local_patch());
  EXPECT_TRUE(INode::is_nosync(drive.store.inode(events)));
}

TEST_P(FileTreeOpsTest, SynchronisedAttributesBecomePatches) {
  TreeFixture tree;
  tree.file("f", "f").xattr("f", "user.old", "was").xattr("f", kTimes, file_tree_ops_times_value(70, 80));
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t file = drive.ino("f");

  Patch patch{};
  std::string too_large(XATTR_SYNC_MAX_SIZE + 1, 's');
  EXPECT_EQ(file_tree_op_setxattr(drive.store, &a, file, str("user.big"), bytes(too_large), &patch),
            ModelResult::TOO_LARGE);
  EXPECT_FALSE(drive.has_local_patch());

  std::string largest(XATTR_SYNC_MAX_SIZE, 's');
  // The maximum is again allowed, and what is refused above is one byte more. This limit is a
  // separate constant from the one for local-only attributes.
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str("user.big"), bytes(largest), &patch),
            ModelResult::SUCCESS);
  std::optional<PatchOp::SetXAttr> change = xattr_change(op_on(patch, "f"), "user.big");
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->before.size, 0u);
  EXPECT_EQ(file_tree_ops_text(change->after), largest);
  EXPECT_EQ(drive.xattr(file, "user.big"), largest);

  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str("user.old"), bytes("now"), &patch),
            ModelResult::SUCCESS);
  change = xattr_change(op_on(patch, "f"), "user.old");
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(file_tree_ops_text(change->before), "was");
  EXPECT_EQ(file_tree_ops_text(change->after), "now");

  // The times attribute itself takes the computed times, not the caller's.
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str(kTimes), bytes(file_tree_ops_times_value(1, 2)), &patch),
            ModelResult::SUCCESS);
  // Neither of the caller's values, 1 and 2, is kept: the content time stays at the 70 from the
  // tree and the metadata time becomes the clock's.
  EXPECT_EQ(drive.xattr(file, kTimes), file_tree_ops_times_value(70, kNow));
  // A synchronised attribute lives in the patch alone and is not copied into the inode.
  EXPECT_EQ(drive.nosync_xattr(file, "user.big"), std::nullopt);

  drive.expect_tree(TreeFixture(tree)
                        .xattr("f", "user.big", largest)
                        .xattr("f", "user.old", "now")
                        .xattr("f", kTimes, file_tree_ops_times_value(70, kNow)));
}

TEST_P(FileTreeOpsTest, RemoveXAttrFromTheInodeOrAsAPatch) {
  TreeFixture tree;
  tree.file("f").xattr("f", "user.tag", "red").xattr("f", "user.keep", "k");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t file = drive.ino("f");
  Patch patch{};
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str("com.apple.macl"), bytes("m"), &patch),
            ModelResult::SUCCESS);
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str("com.apple.quarantine"), bytes("q"), &patch),
            ModelResult::SUCCESS);
  // Read after the two writes and before the removal, so the later check shows that the removal by
  // itself leaves the content time alone.
  int64_t content = drive.store.inode(file)->time_content_modified;

  ASSERT_EQ(file_tree_op_removexattr(drive.store, &a, file, str("com.apple.macl"), &patch), ModelResult::SUCCESS);
  EXPECT_TRUE(patch.is_noop());
  const INode* inode = drive.store.inode(file);
  EXPECT_EQ(drive.nosync_xattr(file, "com.apple.macl"), std::nullopt);
  EXPECT_EQ(drive.nosync_xattr(file, "com.apple.quarantine"), "q");
  // Unlike setting a local-only attribute, which keeps the record's times, removing one stamps the
  // access and metadata times.
  EXPECT_EQ(inode->time_last_accessed, kNow);
  EXPECT_EQ(inode->time_metadata_modified, kNow);
  EXPECT_EQ(inode->time_content_modified, content);
  EXPECT_FALSE(drive.has_local_patch());

  ASSERT_EQ(file_tree_op_removexattr(drive.store, &a, file, str("user.tag"), &patch), ModelResult::SUCCESS);
  std::optional<PatchOp::SetXAttr> change = xattr_change(op_on(patch, "f"), "user.tag");
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(file_tree_ops_text(change->before), "red");
  EXPECT_EQ(change->after.size, 0u);
  EXPECT_EQ(drive.xattr(file, "user.tag"), std::nullopt);

  // Three ways to be absent: a synchronised attribute just removed, one that never existed, and a
  // local-only one already taken out of the inode.
  for (const char* absent : {"user.tag", "user.never", "com.apple.macl"}) {
    EXPECT_EQ(file_tree_op_removexattr(drive.store, &a, file, str(absent), &patch), ModelResult::XATTR_NOT_FOUND)
        << absent;
  }
  EXPECT_EQ(file_tree_op_removexattr(drive.store, &a, 987654, str("user.keep"), &patch),
            ModelResult::INODE_NOT_FOUND);
  EXPECT_EQ(file_tree_op_setxattr(drive.store, &a, 987654, str("user.keep"), bytes("v"), &patch),
            ModelResult::INODE_NOT_FOUND);

  // The quarantine attribute is still on the inode but is not part of the expected tree, since
  // local-only attributes are not committed. Removing "user.tag" also brought a times attribute
  // with it.
  drive.expect_tree(TreeFixture(tree).remove_xattr("f", "user.tag").xattr("f", kTimes, file_tree_ops_times_value(0, kNow)));
}

TEST_P(FileTreeOpsTest, XAttrWritesRefuseAnInodeWithoutADrive) {
  TreeFixture tree;
  tree.file("f").xattr("f", "user.tag", "red");
  FileTreeOpsDrive drive(GetParam(), tree);
  uint64_t file = drive.ino("f");
  Patch patch{};
  ASSERT_EQ(file_tree_op_setxattr(drive.store, &a, file, str("com.apple.macl"), bytes("m"), &patch),
            ModelResult::SUCCESS);
  // The same record with drive number 0.
  const INode* stored = drive.store.inode(file);
  // The record has a variable length, so its size comes from size_of; sizeof would leave out the
  // name and attributes stored with it.
  auto* orphan = static_cast<INode*>(a.alloc(INode::size_of(stored)));
  std::memcpy(orphan, stored, INode::size_of(stored));
  orphan->drive = 0;
  // Replaces the stored record, as the copy keeps the same inode number.
  ASSERT_TRUE(drive.store.put_inode(orphan));

  // A present synchronised name, a present local-only name and an absent one all give the same
  // error. The drive is thus checked before the name, or the last removal would report
  // XATTR_NOT_FOUND.
  for (const char* name : {"user.tag", "com.apple.macl", "user.never"}) {
    EXPECT_EQ(file_tree_op_setxattr(drive.store, &a, file, str(name), bytes("v"), &patch), ModelResult::INVALID_DATA)
        << name;
    EXPECT_EQ(file_tree_op_removexattr(drive.store, &a, file, str(name), &patch), ModelResult::INVALID_DATA)
        << name;
  }
  EXPECT_EQ(drive.nosync_xattr(file, "com.apple.macl"), "m") << "the local attribute stays";
  EXPECT_FALSE(drive.has_local_patch());
}

// --- mkdir ---

TEST_P(FileTreeOpsTest, MkdirRecursiveCreatesTheMissingFolders) {
  TreeFixture tree;
  tree.file("a/f");
  FileTreeOpsDrive drive(GetParam(), tree);
  Hash seed = seed_hash('\x5a');
  // Mixes one existing folder, written in another letter case, with two missing ones, the second
  // of which lies in the first.
  Path* path = Path::from_c_string(&a, "A/x/y", '/');

  Patch patch{};
  ASSERT_EQ(file_tree_op_mkdir_recursive(drive.store, &a, kFileTreeOpsDrive, seed, path, &patch), ModelResult::SUCCESS);
  EXPECT_TRUE(entry_change(patch, "x").found);
  EXPECT_TRUE(entry_change(patch, "y").found);
  EXPECT_FALSE(entry_change(patch, "A").found) << "the existing folder is found case-insensitively";

  uint64_t x = drive.ino("a/x"), y = drive.ino("a/x/y");
  ASSERT_NE(x, 0u);
  ASSERT_NE(y, 0u);
  // The ids are read back instead of being computed here; both come from one seed and must still
  // differ.
  std::optional<std::string> x_id = drive.xattr(x, "dev.vemrafs.uuid"), y_id = drive.xattr(y, "dev.vemrafs.uuid");
  ASSERT_TRUE(x_id && y_id);
  EXPECT_EQ(x_id->size(), 16u);
  EXPECT_EQ(y_id->size(), 16u);
  EXPECT_NE(*x_id, *y_id);
  // Ids made from the seed begin with the seed's bytes.
  EXPECT_EQ(x_id->substr(0, 6), std::string(6, '\x5a'));
  DeriveAttributes attributes{};
  ASSERT_EQ(derive_attributes(drive.store, y, &attributes, Attr::ALL), ModelResult::SUCCESS);
  EXPECT_EQ(attributes.type, Object::TYPE_TREE_NODE);
  EXPECT_EQ(attributes.time_created, kNow);

  // The ids read above are put into the expected tree, since only their beginning is predictable.
  // New folders are also expected to carry the creation time and the executable flag, while "a"
  // and its file stay as they were.
  drive.expect_tree(TreeFixture(tree)
                        .dir("a/x/y")
                        .time("a/x", kNow)
                        .time("a/x/y", kNow)
                        .executable("a/x")
                        .executable("a/x/y")
                        .xattr("a/x", "dev.vemrafs.uuid", *x_id)
                        .xattr("a/x/y", "dev.vemrafs.uuid", *y_id));
}

TEST_P(FileTreeOpsTest, MkdirRecursiveOfAnExistingPathOrThroughAFile) {
  TreeFixture tree;
  tree.file("a/f").dir("a/b");
  FileTreeOpsDrive drive(GetParam(), tree);
  Hash seed = seed_hash('s');

  Patch patch{};
  ASSERT_EQ(file_tree_op_mkdir_recursive(drive.store, &a, kFileTreeOpsDrive, seed, Path::from_c_string(&a, "a/B", '/'), &patch),
            ModelResult::SUCCESS);
  EXPECT_TRUE(patch.is_noop());
  // As with a rename that has nothing to do, the patch has no effect but still holds two inputs.
  EXPECT_EQ(patch.inputs.size, 2u);
  // An empty path names the root, which always exists, so this succeeds without creating anything.
  ASSERT_EQ(file_tree_op_mkdir_recursive(drive.store, &a, kFileTreeOpsDrive, seed, Path::from_c_string(&a, "", '/'), &patch),
            ModelResult::SUCCESS);
  EXPECT_TRUE(patch.is_noop());
  // A file in the middle of the path is reported as ENTRY_EXISTS, not as OBJECT_NOT_A_TREE as when
  // a file is given as a parent inode.
  EXPECT_EQ(file_tree_op_mkdir_recursive(drive.store, &a, kFileTreeOpsDrive, seed, Path::from_c_string(&a, "a/f/z", '/'),
                                         &patch),
            ModelResult::ENTRY_EXISTS);
  EXPECT_EQ(file_tree_op_mkdir_recursive(drive.store, &a, kFileTreeOpsDrive + 1, seed, Path::from_c_string(&a, "q", '/'),
                                         &patch),
            ModelResult::INVALID_DATA);
  EXPECT_FALSE(drive.has_local_patch());
}

// Supplies the store kinds that GetParam returns. The plain TEST of the name set uses no store and
// runs independently of this.
INSTANTIATE_MODEL_STORE_SUITE(FileTreeOpsTest);

}  // namespace

/*
 * Checks how a drive's local head is created from a commit and how later patches are merged into
 * its local patch and inodes. Most tests describe a tree with TreeFixture and hand it to
 * LocalHeadDrive, which stores the tree and a commit and calls local_head_create. They then build
 * a change with PatchFixture, give its inputs inode numbers, either by linking or by hand, and
 * pass it to local_head_add_patch. Results are read back from the store as inodes, refs, the local
 * patch and call counters. The clock is a global hook replaced for each test, so times can be
 * compared exactly.
 */
#include "abstract/model/local_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abstract/model/derive.h"
#include "abstract/model/patch_link.h"
#include "abstract/types/embed.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db_delegate.h"
#include "support/cyclic_patches.h"
#include "support/model_store.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint32_t kLocalHeadDrive = 4;
// Differs from the default time of store_commit (5000) and from the 0 expected on the local-only
// files, so an inode stamped from either source fails the comparison.
constexpr int64_t kLocalHeadNow = 1700000000000;
constexpr uint8_t LOCAL_HEAD_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t LOCAL_HEAD_FILE = Object::TYPE_FILE_NODE;

int64_t local_head_fixed_clock() { return kLocalHeadNow; }

// An empty name may carry a null data pointer; it is swapped for "" so that std::string is not
// built from null.
std::string local_head_text(ConstArray<char> name) { return std::string(name.data ? name.data : "", name.size); }

// Stores a commit whose root is the given id (stored or not).
ObjectIdV1 store_commit(TestModelStore& store, const ObjectIdV1& root, int64_t time = 5000) {
  // The record is built in this allocator, which ends with the function; only the id leaves it.
  Allocator a;
  ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
  builder.set_time_created(time);
  builder.set_commit_root(root);
  builder.set_commit_parent(OBJECT_NONE);
  return store.store(builder.finish());
}

// Returns 0 when the directory has no inode, the same value LocalHeadDrive::ino stops on, so a
// broken path ends as 0 and not as a crash.
uint64_t child(TestModelStore& store, uint64_t dir, const char* name) {
  const INode* inode = store.inode(dir);
  return inode ? INode::get_entry(inode, str(name)) : 0;
}

// Searches entries_nosync, the list apart from the one child() reads. Names are compared one by
// one, and 0 means that the directory or the name is absent.
uint64_t nosync_child(TestModelStore& store, uint64_t dir, const std::string& name) {
  const INode* inode = store.inode(dir);
  if (inode == nullptr) return 0;
  for (const INode::EntryIno& entry : inode->entries_nosync) {
    if (local_head_text(entry.first.get()) == name) return entry.second;
  }
  return 0;
}

// TearDown puts the default clock back because the hook outlives the test object; this also undoes
// the second clock that RenameAndCreationStampTheirInodes installs halfway through.
class LocalHeadTest : public ModelStoreTest {
 protected:
  void SetUp() override { local_head_clock = local_head_fixed_clock; }
  void TearDown() override { local_head_clock = local_head_clock_default; }
};

// A drive checked out from a commit of tree, through local_head_create.
struct LocalHeadDrive {
  TestModelStore store;
  TreeFixture tree;
  ObjectIdV1 commit;
  // Remains 0 when creation leaves the drive without a root; ino() then returns 0 for every path.
  uint64_t root = 0;

  LocalHeadDrive(ModelStoreKind kind, const TreeFixture& t) : store(kind), tree(t) {
    commit = store_commit(store, tree.store(store));
    // The drive has to be there before creation, with no head and root ino 0; local_head_create
    // fills in both.
    store.set_drive(kLocalHeadDrive, OBJECT_NONE, 0);
    // EXPECT and not ASSERT, as gtest's fatal assertions return from the function in a way a
    // constructor does not allow. Tests that depend on the root must check it themselves.
    EXPECT_EQ(local_head_create(store, nullptr, kLocalHeadDrive, commit, nullptr), ModelResult::SUCCESS);
    root = store.root_ino(kLocalHeadDrive);
  }

  // The stored local patch's bytes; empty when there is none.
  std::vector<uint8_t> local_patch_bytes() {
    // The bytes are copied out, so a caller can hold them across a later local_head_add_patch and
    // compare the record before and after.
    const PatchPacked* local = store.local_patch(kLocalHeadDrive);
    if (local == nullptr) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(local);
    return {bytes, bytes + PatchPacked::size_of(local)};
  }

  // The ino at a slash-separated path, following entries_to_inos.
  uint64_t ino(const std::string& path) {
    // An empty path gives the root. For "a/sub" the first round takes "a" (end 1, start 2) and the
    // second "sub" (end 5, start 6), which is past the size of 5 and ends the loop. A missing
    // component makes the result 0.
    uint64_t at = root;
    size_t start = 0;
    while (at != 0 && start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      at = child(store, at, path.substr(start, end - start).c_str());
      start = end + 1;
    }
    return at;
  }
};

TEST_P(LocalHeadTest, CreateBuildsTheInodeTreeInPreorder) {
  TreeFixture tree;
  tree.file("a/x").file("a/y").file("a/sub/z").file("b").dir("empty");
  LocalHeadDrive drive(GetParam(), tree);

  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kLocalHeadDrive), drive.commit));
  EXPECT_EQ(drive.store.local_patch(kLocalHeadDrive), nullptr);
  ASSERT_NE(drive.root, 0u);

  // Every node of the tree has an inode bound to its object, with its place,
  // the creation time and an ino ref; a subtree's numbers follow its node's.
  Allocator a;
  for (const std::string& path : tree.paths()) {
    SCOPED_TRACE(path);
    uint64_t ino = drive.ino(path);
    ASSERT_NE(ino, 0u);
    const INode* inode = drive.store.inode(ino);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(INode::flags(inode), 0);
    EXPECT_EQ(inode->drive, kLocalHeadDrive);
    EXPECT_TRUE(ObjectIdV1::equal(inode->object_base, tree.id_of(drive.store, path)));
    EXPECT_EQ(inode->time_last_accessed, kLocalHeadNow);
    EXPECT_EQ(inode->time_content_modified, kLocalHeadNow);
    EXPECT_EQ(inode->time_metadata_modified, kLocalHeadNow);
    size_t slash = path.rfind('/');
    // For "a/sub/z" the last slash is at 5, giving the name "z" and the parent "a/sub". A path
    // without a slash, such as "b", is its own name and has the root, path "", as its parent.
    std::string name = path.empty() ? "" : path.substr(slash == std::string::npos ? 0 : slash + 1);
    EXPECT_EQ(local_head_text(inode->entry_name.get()), name);
    if (!path.empty()) {
      std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      EXPECT_EQ(inode->parent_ino, drive.ino(parent));
      EXPECT_LT(inode->parent_ino, ino);
    }
    ConstArray<uint64_t> refs = drive.store.ino_refs(&a, inode->object_base);
    // Exactly one ref is expected, so the fixture has to give each path an object of its own: two
    // paths sharing an id would both be listed under it.
    EXPECT_EQ(std::vector<uint64_t>(refs.data, refs.data + refs.size), std::vector<uint64_t>{ino});
  }
  // Pre-order: the inos of "a" and its subtree are contiguous.
  uint64_t a_ino = drive.ino("a");
  for (const char* path : {"a/x", "a/y", "a/sub", "a/sub/z"}) {
    EXPECT_GT(drive.ino(path), a_ino) << path;
    // The subtree of "a" has four nodes below it, so they must fill a_ino + 1 to a_ino + 4. The
    // bounds leave the order among them open.
    EXPECT_LE(drive.ino(path), a_ino + 4) << path;
  }
}

// A tree from a server or a peer may be very deep; creating its inodes
// must not run out of stack.
TEST_P(LocalHeadTest, CreateHandlesAVeryDeepTree) {
  constexpr uint64_t kDepth = 100000;
  TestModelStore store(GetParam());
  store.set_drive(kLocalHeadDrive, OBJECT_NONE, 0);
  // kDepth folders named "d", each the only entry of the one above, the
  // last holding the file "f".
  Allocator a;
  ObjectBuilder file(&a, Object::TYPE_FILE_NODE, false);
  file.set_time_created(0);
  file.set_file_blob(BLOB_NONE);
  ObjectIdV1 below = store.store(file.finish());
  const char* name = "f";
  // Built from the bottom up, since a folder's record needs the id of its child. Level 0 wraps
  // "f", and each later level wraps the folder before it as "d". The loop runs kDepth + 1 times
  // because the last folder is the root, leaving kDepth folders named "d" below it.
  for (uint64_t level = 0; level <= kDepth; ++level) {
    AllocatorScope scope(&a);
    ObjectBuilder folder(&a, Object::TYPE_TREE_NODE, false);
    folder.set_time_created(0);
    ObjectBuilder::EntryInput entry{str(name), below};
    folder.set_directory_entries(Array<ObjectBuilder::EntryInput>(1, &entry));
    below = store.store(folder.finish());
    name = "d";
  }
  ObjectIdV1 commit = store_commit(store, below);
  ASSERT_EQ(local_head_create(store, nullptr, kLocalHeadDrive, commit, nullptr), ModelResult::SUCCESS);

  // Numbered in pre-order down the chain; each record names its parent.
  const uint64_t root = store.root_ino(kLocalHeadDrive);
  // The walk is a loop for the same reason creation must not recurse. Level kDepth + 1 is the
  // file, so with a root of n the folders are n + 1 to n + 100000 and "f" is n + 100001. ASSERT
  // stops at the first break instead of reporting every level after it.
  uint64_t at = root;
  for (uint64_t level = 1; level <= kDepth + 1; ++level) {
    uint64_t next = child(store, at, level <= kDepth ? "d" : "f");
    ASSERT_EQ(next, root + level);
    const INode* inode = store.inode(next);
    ASSERT_NE(inode, nullptr);
    ASSERT_EQ(inode->parent_ino, at);
    at = next;
  }
  // The local-only file is numbered after the whole committed tree, hence one past "f".
  EXPECT_EQ(nosync_child(store, root, FSEVENTSD_NAME), root + kDepth + 2);
}

TEST_P(LocalHeadTest, CreateNumbersRootFileThenLocalFiles) {
  // The icon, once registered, stays for the whole process; ctest runs each
  // case in a process of its own.
  BlobId icon;
  if (Embed::lookup_embed(VOLUME_ICON_EMBED_NAME, &icon)) GTEST_SKIP() << "volume icon already registered";

  TreeFixture tree;
  tree.file("only");
  LocalHeadDrive drive(GetParam(), tree);
  uint64_t n = drive.root;
  EXPECT_EQ(drive.ino("only"), n + 1);
  EXPECT_EQ(nosync_child(drive.store, n, FSEVENTSD_NAME), n + 2);
  // With no icon registered there is neither an entry nor an inode for it: numbering ends at n +
  // 2.
  EXPECT_EQ(nosync_child(drive.store, n, VOLUME_ICON_NAME), 0u);
  EXPECT_EQ(drive.store.inode(n + 3), nullptr);

  const INode* root = drive.store.inode(n);
  ASSERT_NE(root, nullptr);
  // The local-only file is kept out of entries_to_inos, which holds just the committed "only"; a
  // mix-up of the two lists would show here as a wrong size.
  EXPECT_EQ(root->entries_to_inos.size, 1u);
  EXPECT_EQ(root->entries_nosync.size, 1u);
  EXPECT_EQ(root->xattrs_nosync.size, 0u);
  EXPECT_EQ(INode::flags(root), 0);

  const INode* events = drive.store.inode(n + 2);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(INode::flags(events), INode::FLAG_NOSYNC);
  EXPECT_EQ(events->parent_ino, n);
  EXPECT_EQ(local_head_text(events->entry_name.get()), FSEVENTSD_NAME);
  // The content time is 0 and not the clock's value, unlike the inodes of committed nodes.
  EXPECT_EQ(events->time_content_modified, 0);
  const Object* file = drive.store.object(events->object_base);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Object::type_of(file), Object::TYPE_FILE_NODE);
  EXPECT_TRUE(BlobId::equal(static_cast<const ObjectFile*>(file)->blob_id, BLOB_NONE));
  EXPECT_EQ(file->time_created, 0);
}

TEST_P(LocalHeadTest, CreatePlacesTheRegisteredVolumeIcon) {
  // Static, so the bytes last as long as the registration, which stays for the whole process. Only
  // their size goes into the blob id; the hash is left empty.
  static const unsigned char kIconBytes[] = {'i', 'c', 'n', 's', 0, 0, 0, 8};
  BlobId icon_id = BlobId::create(0, sizeof(kIconBytes), Hash{});
  Embed::define(VOLUME_ICON_EMBED_NAME, icon_id, ConstArray<unsigned char>(sizeof(kIconBytes), kIconBytes));
  BlobId registered;
  // The id is read back from the registry, and the icon's inode is later compared with this value
  // and not with icon_id.
  ASSERT_TRUE(Embed::lookup_embed(VOLUME_ICON_EMBED_NAME, &registered));

  TreeFixture tree;
  tree.file("only");
  LocalHeadDrive drive(GetParam(), tree);
  uint64_t n = drive.root;
  EXPECT_EQ(drive.ino("only"), n + 1);
  EXPECT_EQ(nosync_child(drive.store, n, FSEVENTSD_NAME), n + 2);
  // The icon takes the number after the events folder entry, so registering it does not shift the
  // inos of the committed tree or of n + 2.
  EXPECT_EQ(nosync_child(drive.store, n, VOLUME_ICON_NAME), n + 3);

  const INode* icon = drive.store.inode(n + 3);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(INode::flags(icon), INode::FLAG_NOSYNC);
  const Object* file = drive.store.object(icon->object_base);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(BlobId::equal(static_cast<const ObjectFile*>(file)->blob_id, registered));

  const INode* root = drive.store.inode(n);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->entries_to_inos.size, 1u);
  EXPECT_EQ(root->entries_nosync.size, 2u);
  // This attribute accompanies the icon: without a registered one, the list is empty. Its value
  // must be exactly 32 bytes, zero except for byte 8.
  ASSERT_EQ(root->xattrs_nosync.size, 1u);
  EXPECT_EQ(local_head_text(root->xattrs_nosync[0].first.get()), "com.apple.FinderInfo");
  ConstArray<unsigned char> info = root->xattrs_nosync[0].second.get();
  std::vector<unsigned char> expected(32, 0);
  expected[8] = 0x04;
  EXPECT_EQ(std::vector<unsigned char>(info.data, info.data + info.size), expected);
}

TEST_P(LocalHeadTest, CreateRefusesWithoutWriting) {
  TestModelStore store(GetParam());
  store.set_drive(kLocalHeadDrive, OBJECT_NONE, 0);
  TreeFixture tree;
  tree.file("f");
  Allocator a;
  ObjectIdV1 stored_tree = tree.store(store);
  ObjectIdV1 absent_root = tree.id_of(store, "f");  // a file id, never stored as a root
  // Flipping all bits of a byte is sure to change it, so the id no longer matches the file's. The
  // commit that names it is stored, which separates a missing root from an unknown commit.
  absent_root.bytes[0] ^= 0xFF;
  ObjectIdV1 missing = store_commit(store, absent_root);
  ObjectIdV1 unknown = store_commit(store, stored_tree, 1);
  // Changed after storing, so the commit exists but is asked for under another id.
  unknown.bytes[1] ^= 0xFF;

  struct Case {
    const char* what;
    ObjectIdV1 commit;
    bool want_missing;
    ModelResult expected;
  } cases[] = {
      {"missing root, reported", missing, true, ModelResult::MISSING_ROOTS},
      {"missing root, not reported", missing, false, ModelResult::MISSING_ROOTS},
      {"unknown commit", unknown, true, ModelResult::OBJECT_NOT_FOUND},
      {"not a commit", stored_tree, true, ModelResult::INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters run on through the setup and the earlier cases, so each case compares with its
    // own snapshot and not with 0.
    uint64_t before[MemoryModelDelegate::SLOT_COUNT];
    std::memcpy(before, store.calls, sizeof(before));
    ConstArray<ObjectIdV1> roots{};
    // The last argument is optional: the refusal must be the same whether or not the caller asks
    // for the list of missing roots.
    EXPECT_EQ(local_head_create(store, &a, kLocalHeadDrive, c.commit, c.want_missing ? &roots : nullptr), c.expected);
    // Just the writing calls are compared, as a refusal may well read the commit and look for its
    // root first. An ino drawn from NEXT_INO counts as a write, since it would use up a number.
    for (int slot : {MemoryModelDelegate::NEXT_INO, MemoryModelDelegate::PUT_INODE, MemoryModelDelegate::PUT_OBJECT,
                     MemoryModelDelegate::PUT_INO_REF, MemoryModelDelegate::PUT_LOCAL_HEAD}) {
      EXPECT_EQ(store.calls[slot], before[slot]) << "slot " << slot;
    }
    if (c.expected == ModelResult::MISSING_ROOTS && c.want_missing) {
      ASSERT_EQ(roots.size, 1u);
      EXPECT_TRUE(ObjectIdV1::equal(roots[0], absent_root));
    }
  }
  // Still the 0 given to set_drive, so a refused creation leaves the drive able to be created
  // later.
  EXPECT_EQ(store.root_ino(kLocalHeadDrive), 0u);
}

TEST_P(LocalHeadTest, AddingAnEmptyPatchReadsNothing) {
  TestModelStore store(GetParam());
  PatchFixture p;
  // The drive is not set up either, so any lookup of the drive or of this ino would raise a
  // counter. A patch without operations has to return before both.
  p.inputs[1].ino = 999;  // not the root of any drive
  EXPECT_EQ(local_head_add_patch(store, kLocalHeadDrive, p.patch()), ModelResult::SUCCESS);
  for (uint64_t calls : store.calls) EXPECT_EQ(calls, 0u);
}

TEST_P(LocalHeadTest, RenameAndCreationStampTheirInodes) {
  TreeFixture tree;
  tree.file("a/f").dir("b").file("c");
  LocalHeadDrive drive(GetParam(), tree);
  uint64_t root = drive.root, a = drive.ino("a"), b = drive.ino("b"), f = drive.ino("a/f"), c = drive.ino("c");

  // Move a/f to b/f and create b/new.
  PatchFixture p;
  // Input 1 is the drive's root. entry() returns the index of the new input, which serves as the
  // parent of deeper entries and as the target of op().
  int ra = p.entry(1, "a", LOCAL_HEAD_TREE);
  int rb = p.entry(1, "b", LOCAL_HEAD_TREE);
  int rf = p.entry(ra, "f", LOCAL_HEAD_FILE);
  int rn = p.unlinked(LOCAL_HEAD_FILE);
  // The arguments after the name are the input before and after, with 0 for no entry: rf to 0
  // takes "f" out of a, and 0 to rf puts it into b. A move needs both halves.
  p.op(ra).set_entry("f", rf, 0);
  p.op(rb).set_entry("f", 0, rf).set_entry("new", 0, rn);
  Patch patch = p.patch();
  // Linking fills in the ino of each input by its path, and makes an inode for the unlinked one.
  // It must come before local_head_add_patch, which finds the inodes by these numbers.
  ASSERT_EQ(patch_link_inputs_to_inodes(drive.store, kLocalHeadDrive, &patch), ModelResult::SUCCESS);
  uint64_t created = patch.inputs[rn].ino;
  ASSERT_NE(drive.store.inode(created), nullptr);

  const int64_t later = kLocalHeadNow + 5000;
  // Changed after creation and linking, so the later time can come only from local_head_add_patch.
  // The hook is a plain function pointer, which is why the lambda captures nothing and adds 5000
  // itself.
  local_head_clock = +[]() -> int64_t { return kLocalHeadNow + 5000; };
  ASSERT_EQ(local_head_add_patch(drive.store, kLocalHeadDrive, patch), ModelResult::SUCCESS);

  // A folder whose entries change gets both times, and so does the new file. The moved file gets
  // the metadata time alone, as its content is the same. The root is named in the patch as a
  // parent but has no change of its own, so it keeps its times, as does the unrelated "c".
  struct Expected {
    const char* what;
    uint64_t ino;
    int64_t metadata;
    int64_t content;
  } expected[] = {
      {"root", root, kLocalHeadNow, kLocalHeadNow}, {"a", a, later, later},         {"b", b, later, later},
      {"f", f, later, kLocalHeadNow},      {"new", created, later, later}, {"c", c, kLocalHeadNow, kLocalHeadNow},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.what);
    const INode* inode = drive.store.inode(e.ino);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(inode->time_metadata_modified, e.metadata);
    EXPECT_EQ(inode->time_content_modified, e.content);
    if (e.ino != created) {
      EXPECT_EQ(inode->time_last_accessed, kLocalHeadNow);
    }
  }

  // The change lives in the local patch alone; the head commit and the root's number stay as they
  // were.
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kLocalHeadDrive), drive.commit));
  EXPECT_EQ(drive.store.root_ino(kLocalHeadDrive), root);
  const PatchPacked* stored = drive.store.local_patch(kLocalHeadDrive);
  ASSERT_NE(stored, nullptr);
  // The view now shows the move.
  uint64_t found = 0;
  EXPECT_EQ(derive_entry_ino(drive.store, b, str("f"), &found, false), ModelResult::SUCCESS);
  // The file keeps its ino across the move, so what refers to it by number still finds it.
  EXPECT_EQ(found, f);
}

TEST_P(LocalHeadTest, ChangesThatCancelOutLeaveNoLocalPatch) {
  TreeFixture tree;
  tree.file("a/f").dir("b");
  LocalHeadDrive drive(GetParam(), tree);
  uint64_t f = drive.ino("a/f");

  struct Step {
    const char* before;
    const char* after;
  };
  // An attribute set and removed again.
  for (Step step : {Step{"", "v"}, Step{"v", ""}}) {
    PatchFixture p;
    int rf = p.entry(p.entry(1, "a", LOCAL_HEAD_TREE), "f", LOCAL_HEAD_FILE);
    p.op(rf).set_xattr("user.tag", step.before, step.after);
    Patch patch = p.patch();
    ASSERT_EQ(patch_link_inputs_to_inodes(drive.store, kLocalHeadDrive, &patch), ModelResult::SUCCESS);
    ASSERT_EQ(patch.inputs[rf].ino, f);
    ASSERT_EQ(local_head_add_patch(drive.store, kLocalHeadDrive, patch), ModelResult::SUCCESS);
    // Compares two truth values: the local patch must be absent after the step that restores the
    // committed state and present after the other. A patch that stayed behind empty would fail.
    EXPECT_EQ(drive.store.local_patch(kLocalHeadDrive) == nullptr, std::strcmp(step.after, "") == 0) << step.after;
  }
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kLocalHeadDrive), drive.commit));
  EXPECT_EQ(drive.store.root_ino(kLocalHeadDrive), drive.root);

  // A move from a to b and back.
  for (bool back : {false, true}) {
    PatchFixture p;
    const char* from = back ? "b" : "a";
    const char* to = back ? "a" : "b";
    int rfrom = p.entry(1, from, LOCAL_HEAD_TREE);
    int rto = p.entry(1, to, LOCAL_HEAD_TREE);
    int rf = p.entry(rfrom, "f", LOCAL_HEAD_FILE);
    p.op(rfrom).set_entry("f", rf, 0);
    p.op(rto).set_entry("f", 0, rf);
    Patch patch = p.patch();
    ASSERT_EQ(patch_link_inputs_to_inodes(drive.store, kLocalHeadDrive, &patch), ModelResult::SUCCESS);
    ASSERT_EQ(patch.inputs[rf].ino, f);
    ASSERT_EQ(local_head_add_patch(drive.store, kLocalHeadDrive, patch), ModelResult::SUCCESS);
    EXPECT_EQ(drive.store.local_patch(kLocalHeadDrive) == nullptr, back);
  }
}

// A patch that moves a folder into itself is refused before anything is
// written, and so is one that does so only together with the local patch.
TEST_P(LocalHeadTest, APatchThatMovesAFolderIntoItselfIsRefused) {
  for (const PackedPatchCase* c : CYCLIC_PATCHES) {
    SCOPED_TRACE(c->what);
    TreeFixture tree;
    for (const std::string& path : c->tree_paths) tree.file(path);
    LocalHeadDrive drive(GetParam(), tree);
    // The prepared cases name their inputs by path; the callback turns each path into this drive's
    // ino, so no link step is needed.
    std::vector<uint8_t> bytes = packed_patch_bytes(*c, [&](const std::string& path) { return drive.ino(path); });
    Allocator a;
    Patch patch = patch_unpack(&a, reinterpret_cast<const PatchPacked*>(bytes.data()));
    // Taken after creation, which writes inodes itself.
    uint64_t puts = drive.store.calls[MemoryModelDelegate::PUT_INODE];
    testing::internal::CaptureStdout();  // the validator's dump
    ModelResult result = local_head_add_patch(drive.store, kLocalHeadDrive, patch);
    testing::internal::GetCapturedStdout();
    // INVALID_DATA is for a patch that is bad in itself. One that goes bad only when squashed with
    // the local patch gives INVALID_PATCH, as below.
    EXPECT_EQ(result, ModelResult::INVALID_DATA);
    EXPECT_EQ(drive.store.calls[MemoryModelDelegate::PUT_INODE], puts);
    EXPECT_EQ(drive.store.local_patch(kLocalHeadDrive), nullptr);
  }

  // The local patch moves c into a/b; a patch made against the head moves
  // a into c. Each is sound alone; squashed, a would lie inside itself.
  TreeFixture tree;
  tree.file("a/b/f").file("c/g");
  LocalHeadDrive drive(GetParam(), tree);
  PatchFixture first;
  // The fourth argument sets the ino directly in place of linking; the root's has to be filled in
  // by hand below.
  int a = first.entry(1, "a", LOCAL_HEAD_TREE, drive.ino("a"));
  int b = first.entry(a, "b", LOCAL_HEAD_TREE, drive.ino("a/b"));
  int c = first.entry(1, "c", LOCAL_HEAD_TREE, drive.ino("c"));
  first.inputs[1].ino = drive.root;
  // Takes c out of the root and puts it into b, so the view then has a/b/c.
  first.op(1).set_entry("c", c, 0);
  first.op(b).set_entry("c", 0, c);
  ASSERT_EQ(local_head_add_patch(drive.store, kLocalHeadDrive, first.patch()), ModelResult::SUCCESS);
  const std::vector<uint8_t> kept = drive.local_patch_bytes();
  ASSERT_FALSE(kept.empty());

  std::vector<uint8_t> bytes =
      packed_patch_bytes(MOVE_INTO_A_SIBLING, [&](const std::string& path) { return drive.ino(path); });
  Allocator scratch;
  Patch second = patch_unpack(&scratch, reinterpret_cast<const PatchPacked*>(bytes.data()));
  // Shows that the second patch passes on its own, so the refusal must come from the combination:
  // a inside c, which is inside a/b.
  ASSERT_TRUE(Patch::is_valid(second));
  testing::internal::CaptureStdout();
  ModelResult result = local_head_add_patch(drive.store, kLocalHeadDrive, second);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, ModelResult::INVALID_PATCH);
  // Compared byte by byte, so a refusal that rewrote the stored patch in part would be noticed.
  EXPECT_EQ(drive.local_patch_bytes(), kept);
}

// A change sound alone that names a file of the local patch as a folder
// squashes into a patch the stored record's check refuses: the change is
// refused and the stored patch kept, where packing it stopped the daemon.
TEST_P(LocalHeadTest, AChangeThatFillsAFileOfTheLocalPatchIsRefused) {
  TreeFixture tree;
  tree.file("d/c").file("d/g");
  LocalHeadDrive drive(GetParam(), tree);
  PatchFixture first;
  int d = first.entry(1, "d", LOCAL_HEAD_TREE, drive.ino("d"));
  int c = first.entry(d, "c", LOCAL_HEAD_FILE, drive.ino("d/c"));
  first.inputs[1].ino = drive.root;
  // Any change to c would do: it puts the inode into the local patch with the type of a file.
  first.op(c).set_time(0, 7);
  ASSERT_EQ(local_head_add_patch(drive.store, kLocalHeadDrive, first.patch()), ModelResult::SUCCESS);
  const std::vector<uint8_t> kept = drive.local_patch_bytes();
  ASSERT_FALSE(kept.empty());

  // Moves g into c, c taken for a folder.
  PatchFixture second;
  int d2 = second.entry(1, "d", LOCAL_HEAD_TREE, drive.ino("d"));
  // The same ino as in the first patch, but typed as a folder. Nothing within this patch
  // contradicts that, so it is valid until the two are squashed.
  int c2 = second.entry(d2, "c", LOCAL_HEAD_TREE, drive.ino("d/c"));
  int g = second.entry(d2, "g", LOCAL_HEAD_FILE, drive.ino("d/g"));
  second.inputs[1].ino = drive.root;
  second.op(d2).set_entry("g", g, 0);
  second.op(c2).set_entry("g", 0, g);
  ASSERT_TRUE(Patch::is_valid(second.patch()));
  testing::internal::CaptureStdout();  // the validator's dump
  ModelResult result = local_head_add_patch(drive.store, kLocalHeadDrive, second.patch());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, ModelResult::INVALID_PATCH);
  EXPECT_EQ(drive.local_patch_bytes(), kept);
}

TEST_P(LocalHeadTest, UpdateInodesRefusesAWrongIdCount) {
  TreeFixture tree;
  tree.file("f");
  LocalHeadDrive drive(GetParam(), tree);
  PatchFixture p;
  int rf = p.entry(1, "f", LOCAL_HEAD_FILE);
  p.op(rf).set_time(TreeFixture::kDefaultTime, 7);
  Patch patch = p.patch();
  ASSERT_EQ(patch_link_inputs_to_inodes(drive.store, kLocalHeadDrive, &patch), ModelResult::SUCCESS);
  // One id short: update_inodes wants an id for each input of the patch and must compare the
  // counts before it writes an inode.
  std::vector<ObjectIdV1> ids(patch.inputs.size - 1, OBJECT_NONE);
  uint64_t puts = drive.store.calls[MemoryModelDelegate::PUT_INODE];
  EXPECT_EQ(update_inodes(drive.store, kLocalHeadDrive, patch, {ids.size(), ids.data()}), ModelResult::INVALID_DATA);
  EXPECT_EQ(drive.store.calls[MemoryModelDelegate::PUT_INODE], puts);
}

TEST_P(LocalHeadTest, DatabaseInsertPatchAddsToTheLocalPatch) {
  if (GetParam() != ModelStoreKind::DATABASE) GTEST_SKIP() << "a database call";
  TreeFixture tree;
  tree.file("f");
  LocalHeadDrive drive(GetParam(), tree);
  PatchFixture p;
  int rf = p.entry(1, "f", LOCAL_HEAD_FILE);
  p.op(rf).set_executable(false, true);
  Patch patch = p.patch();
  ASSERT_EQ(patch_link_inputs_to_inodes(drive.store, kLocalHeadDrive, &patch), ModelResult::SUCCESS);
  // Goes in through the database call and its transaction instead of local_head_add_patch, yet
  // must have the same effect on the local patch.
  ASSERT_EQ(DriveDB::insert_patch(drive.store.db_delegate()->txn, kLocalHeadDrive, patch), ModelResult::SUCCESS);
  // The checks below read after the transaction is renewed, so the patch has to outlast the one it
  // was written in.
  drive.store.renew_transaction();
  const PatchPacked* stored = drive.store.local_patch(kLocalHeadDrive);
  ASSERT_NE(stored, nullptr);
  DeriveAttributes attributes{};
  ASSERT_EQ(derive_attributes(drive.store, drive.ino("f"), &attributes, Attr::ALL), ModelResult::SUCCESS);
  // The patch turns the flag from false to true, so true here shows that the attributes are
  // derived with the local patch applied.
  EXPECT_TRUE(attributes.executable);
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kLocalHeadDrive), drive.commit));
}

// TEST_P cases need an instantiation to run; this one supplies the store kinds that GetParam
// returns.
INSTANTIATE_MODEL_STORE_SUITE(LocalHeadTest);

}  // namespace

// Binding patch inputs to objects and to inodes, checked against the ids
// and inos of fixture drives built independently of the binders.
#include "abstract/model/patch_link.h"

#include <gtest/gtest.h>

#include <vector>

#include "abstract/model/derive.h"
#include "support/hex.h"
#include "support/inode_fixture.h"
#include "support/log_capture.h"
#include "support/memory_model_delegate.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint32_t kPatchLinkDrive = 7;
constexpr uint8_t PATCH_LINK_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t PATCH_LINK_FILE_NODE = Object::TYPE_FILE_NODE;

// Has files at three depths and an empty folder, so that binding has to walk through several
// trees.
TreeFixture patch_link_sample_tree() {
  TreeFixture tree;
  tree.file("a/b/c.txt").file("a/d.txt").dir("e").file("f.txt");
  return tree;
}

std::string hex(const ObjectIdV1& id) { return test_hex::encode(id); }

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line == text) return true;
  }
  return false;
}

// --- objects ---

TEST(PatchLinkObjects, ChildrenListedBeforeParentsResolveOverSeveralPasses) {
  MemoryModelDelegate store;
  TreeFixture tree = patch_link_sample_tree();
  ObjectIdV1 root = tree.store(store);

  PatchFixture p;
  // The refs are c = 2, b = 3 and a = 4, with parents 3, 4 and 1. Going from low refs to high, a
  // first pass can bind only a on this chain, a second b, and a third c.
  int c = p.entry(3, "c.txt", PATCH_LINK_FILE_NODE);  // its parent comes later
  int b = p.entry(4, "b", PATCH_LINK_TREE);
  int a = p.entry(1, "a", PATCH_LINK_TREE);
  int fresh = p.unlinked(PATCH_LINK_FILE_NODE);
  int f = p.entry(1, "f.txt", PATCH_LINK_FILE_NODE);
  Patch patch = p.patch();

  std::vector<ObjectIdV1> ids(patch.inputs.size);
  ASSERT_EQ(patch_link_inputs_to_objects(store, patch, root, {ids.size(), ids.data()}), ModelResult::SUCCESS);
  EXPECT_EQ(hex(ids[0]), hex(OBJECT_NONE));
  EXPECT_EQ(hex(ids[1]), hex(root));
  EXPECT_EQ(hex(ids[c]), hex(tree.id_of(store, "a/b/c.txt")));
  EXPECT_EQ(hex(ids[b]), hex(tree.id_of(store, "a/b")));
  EXPECT_EQ(hex(ids[a]), hex(tree.id_of(store, "a")));
  // An unlinked input stands for no stored object, so it gets OBJECT_NONE and this counts as
  // success.
  EXPECT_EQ(hex(ids[fresh]), hex(OBJECT_NONE));
  EXPECT_EQ(hex(ids[f]), hex(tree.id_of(store, "f.txt")));
}

TEST(PatchLinkObjects, FailuresNameTheInputAndItsPath) {
  struct Case {
    const char* what;
    ModelResult result;
    std::string log;
  };
  MemoryModelDelegate store;
  TreeFixture tree = patch_link_sample_tree();
  ObjectIdV1 root = tree.store(store);

  // The id array is dropped on return, since these cases look only at the result and the log.
  auto run = [&](PatchFixture& p, const ObjectIdV1& root_id) {
    Patch patch = p.patch();
    std::vector<ObjectIdV1> ids(patch.inputs.size);
    return patch_link_inputs_to_objects(store, patch, root_id, {ids.size(), ids.data()});
  };

  {
    SCOPED_TRACE("a name missing from its parent tree");
    PatchFixture p;
    // The innermost call runs first and its ref becomes the parent of the next, which builds a, b
    // and zzz as a chain. The log must join the three names back into one path.
    p.entry(p.entry(p.entry(1, "a", PATCH_LINK_TREE), "b", PATCH_LINK_TREE), "zzz");
    LogCapture log;
    EXPECT_EQ(run(p, root), ModelResult::ENTRY_NOT_FOUND);
    EXPECT_TRUE(contains(log.messages(), "ENTRY_NOT_FOUND: a/b/zzz"));
  }
  {
    SCOPED_TRACE("a parent that is a file");
    PatchFixture p;
    // The input claims that f.txt is a tree, but the stored object is a file. The binder must go
    // by the object, and the refs 2 and 3 in the log are f.txt and x.
    p.entry(p.entry(1, "f.txt", PATCH_LINK_TREE), "x");
    LogCapture log;
    EXPECT_EQ(run(p, root), ModelResult::OBJECT_NOT_A_TREE);
    EXPECT_TRUE(contains(log.messages(), "expected parent to be a tree object -- ref: 3, entry: x, parent_ref: 2"));
  }
  {
    SCOPED_TRACE("a root that is not stored");
    PatchFixture p;
    ObjectIdV1 missing = OBJECT_NONE;
    // One changed byte is enough for an id the store does not hold. The log shows sixteen hex
    // digits, the first eight bytes of the id.
    missing.bytes[0] = 0xab;
    LogCapture log;
    EXPECT_EQ(run(p, missing), ModelResult::OBJECT_NOT_FOUND);
    EXPECT_TRUE(contains(log.messages(), "root object missing from database -- obj_id: ab00000000000000"));
  }
  {
    SCOPED_TRACE("an entry whose object is not stored");
    MemoryModelDelegate partial;
    ObjectIdV1 partial_root = tree.store(partial);
    // The root tree still lists f.txt, so the name is found and only its object is gone. That is
    // why the result is OBJECT_NOT_FOUND and not ENTRY_NOT_FOUND. The id is taken from the full
    // store, and it fits here because both stores hold the same tree.
    partial.objects.erase(tree.id_of(store, "f.txt"));
    PatchFixture p;
    p.entry(1, "f.txt");
    Patch patch = p.patch();
    std::vector<ObjectIdV1> ids(patch.inputs.size);
    EXPECT_EQ(patch_link_inputs_to_objects(partial, patch, partial_root, {ids.size(), ids.data()}),
              ModelResult::OBJECT_NOT_FOUND);
  }
  {
    SCOPED_TRACE("an entry below an input that never binds to an object");
    PatchFixture p;
    // The entry x waits for a parent object that no pass can supply. The four inputs are NONE,
    // ROOT, the unlinked tree and x, and the binder has to give up after a bounded number of
    // passes.
    p.entry(p.unlinked(PATCH_LINK_TREE), "x");
    LogCapture log;
    EXPECT_EQ(run(p, root), ModelResult::INVALID_DATA);
    EXPECT_TRUE(contains(log.messages(), "could not resolve all patch inputs after 8 iterations (4 inputs total)"));
  }
}

TEST(PatchLinkObjects, InputListsOfLengthZeroAndOne) {
  MemoryModelDelegate store;
  ObjectIdV1 root = patch_link_sample_tree().store(store);
  // A list with only the NONE input has no ROOT to bind and still succeeds, but a list with no
  // inputs is refused as invalid.
  PatchInput none{PatchInput::NONE, {}, 0, nullptr, 0};
  ObjectIdV1 id;
  EXPECT_EQ(patch_link_inputs_to_objects(store, Patch{{1, &none}, {}}, root, {1, &id}), ModelResult::SUCCESS);
  EXPECT_EQ(patch_link_inputs_to_objects(store, Patch{}, root, {}), ModelResult::INVALID_DATA);
}

// --- inodes ---

TEST(PatchLinkInodes, BindsEveryKindOfInputAndAllocatesOnlyOnce) {
  MemoryModelDelegate store;
  InodeFixture drive(store, kPatchLinkDrive, patch_link_sample_tree());

  PatchFixture p;
  int c = p.entry(3, "c.txt", PATCH_LINK_FILE_NODE);
  int b = p.entry(4, "b", PATCH_LINK_TREE);
  int a = p.entry(1, "a", PATCH_LINK_TREE);
  int timed = p.unlinked(PATCH_LINK_FILE_NODE);
  int untimed = p.unlinked(PATCH_LINK_TREE);
  int kept = p.entry(1, "f.txt", PATCH_LINK_FILE_NODE);
  p.inputs[kept].ino = 777;  // an input that carries an ino keeps it
  // Only timed gets an operation with a creation time. untimed has no operation at all, so its new
  // inode must fall back to time 0.
  p.op(a).set_entry("new.txt", 0, timed);
  p.op(timed).set_time(0, 5000).set_blob(BLOB_NONE, fixture_blob("new"));
  Patch patch = p.patch();

  ASSERT_EQ(patch_link_inputs_to_inodes(store, kPatchLinkDrive, &patch), ModelResult::SUCCESS);
  EXPECT_EQ(patch.inputs[0].ino, 0u);
  EXPECT_EQ(patch.inputs[1].ino, drive.ino(""));
  EXPECT_EQ(patch.inputs[a].ino, drive.ino("a"));
  EXPECT_EQ(patch.inputs[b].ino, drive.ino("a/b"));
  EXPECT_EQ(patch.inputs[c].ino, drive.ino("a/b/c.txt"));
  EXPECT_EQ(patch.inputs[kept].ino, 777u);

  struct Expected {
    int ref;
    int64_t time;
  };
  for (Expected e : {Expected{timed, 5000}, Expected{untimed, 0}}) {
    SCOPED_TRACE(e.ref);
    uint64_t ino = patch.inputs[e.ref].ino;
    ASSERT_NE(ino, 0u);
    const INode* inode = store.inode(ino);
    ASSERT_NE(inode, nullptr);
    // A fresh inode starts with no parent, name or base object. The entry "new.txt" in the patch
    // does not attach it, since binding only gives inputs their inos.
    EXPECT_EQ(INode::flags(inode), INode::FLAG_UNLINKED);
    EXPECT_EQ(inode->drive, kPatchLinkDrive);
    EXPECT_EQ(inode->parent_ino, 0u);
    EXPECT_EQ(inode->entry_name.size, 0u);
    EXPECT_EQ(hex(inode->object_base), hex(OBJECT_NONE));
    EXPECT_EQ(inode->time_last_accessed, e.time);
    EXPECT_EQ(inode->time_content_modified, e.time);
    EXPECT_EQ(inode->time_metadata_modified, e.time);
  }
  EXPECT_NE(patch.inputs[timed].ino, patch.inputs[untimed].ino);

  // After the first run the inputs carry inos. A second run must keep them and ask for no new
  // ones, or binding a patch twice would leave extra unlinked inodes behind.
  uint64_t allocations = store.calls[MemoryModelDelegate::NEXT_INO];
  uint64_t timed_ino = patch.inputs[timed].ino;
  ASSERT_EQ(patch_link_inputs_to_inodes(store, kPatchLinkDrive, &patch), ModelResult::SUCCESS);
  EXPECT_EQ(store.calls[MemoryModelDelegate::NEXT_INO], allocations);
  EXPECT_EQ(patch.inputs[timed].ino, timed_ino);
}

TEST(PatchLinkInodes, AnEntryCreatedByTheLocalPatchResolvesToItsInode) {
  MemoryModelDelegate store;
  InodeFixture drive(store, kPatchLinkDrive, patch_link_sample_tree());
  // This inode is in no stored tree. It becomes reachable as a/new.txt only through the drive's
  // local patch below.
  uint64_t created = drive.unlinked_inode();
  PatchFixture local;
  int a = local.entry(1, "a", PATCH_LINK_TREE, drive.ino("a"));
  int fresh = local.unlinked(PATCH_LINK_FILE_NODE);
  // The local patch is given with its inputs already bound to inodes, while the patch under test
  // starts with none and must arrive at the same inode through names.
  local.inputs[1].ino = drive.ino("");
  local.inputs[fresh].ino = created;
  local.op(a).set_entry("new.txt", 0, fresh);
  drive.set_local_patch(local.patch());

  PatchFixture p;
  int x = p.entry(p.entry(1, "a", PATCH_LINK_TREE), "new.txt");
  Patch patch = p.patch();
  ASSERT_EQ(patch_link_inputs_to_inodes(store, kPatchLinkDrive, &patch), ModelResult::SUCCESS);
  EXPECT_EQ(patch.inputs[x].ino, created);
}

// Each row sets up one cause: a store call made to fail, a name that is not there, or a drive
// number the store does not know.
TEST(PatchLinkInodes, Failures) {
  struct Case {
    const char* what;
    MemoryModelDelegate::Slot failing;  // SLOT_COUNT: none
    bool unknown_drive;
    const char* missing_name;  // an ENTRY input with this name below "a", or null
    ModelResult result;
  };
  const Case cases[] = {
      {"next_ino refuses", MemoryModelDelegate::NEXT_INO, false, nullptr, ModelResult::NEXT_INO_FAILED},
      {"put_inode refuses", MemoryModelDelegate::PUT_INODE, false, nullptr, ModelResult::PUT_INODE_FAILED},
      {"an entry that does not exist", MemoryModelDelegate::SLOT_COUNT, false, "zzz", ModelResult::ENTRY_NOT_FOUND},
      // Without a root ino nothing below the root can bind: the binder
      // must stop instead of repeating passes for ever.
      {"a drive without root inode", MemoryModelDelegate::SLOT_COUNT, true, "d.txt", ModelResult::INVALID_DATA},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MemoryModelDelegate store;
    InodeFixture drive(store, kPatchLinkDrive, patch_link_sample_tree());
    if (k.failing != MemoryModelDelegate::SLOT_COUNT) store.fail(k.failing);
    PatchFixture p;
    int a = p.entry(1, "a", PATCH_LINK_TREE);
    // The input is chosen to reach the failing step. An unlinked input needs a new inode, so
    // next_ino and put_inode get called; an entry input is looked up by name.
    if (k.missing_name != nullptr) {
      p.entry(a, k.missing_name);
    } else {
      p.unlinked(PATCH_LINK_FILE_NODE);
    }
    Patch patch = p.patch();
    LogCapture log;
    // The fixture made only kPatchLinkDrive, so the next number is a drive with no inodes.
    EXPECT_EQ(patch_link_inputs_to_inodes(store, k.unknown_drive ? kPatchLinkDrive + 1 : kPatchLinkDrive, &patch), k.result);
    if (k.result == ModelResult::ENTRY_NOT_FOUND) {
      // The parent ino differs from run to run of the fixture setup, so it is read from the drive.
      // The ref is 3 because "a" took 2.
      std::string expected = "derive_entry_ino(parent_ino: " + std::to_string(drive.ino("a")) +
                             ", entry_name: zzz, input ref: 3) -> ENTRY_NOT_FOUND";
      EXPECT_TRUE(contains(log.messages(), expected));
    }
  }
}

// Unlike the object binder, which refuses a list with no inputs, the inode binder treats it as
// nothing to do.
TEST(PatchLinkInodes, EmptyInputListSucceeds) {
  MemoryModelDelegate store;
  Patch patch{};
  EXPECT_EQ(patch_link_inputs_to_inodes(store, kPatchLinkDrive, &patch), ModelResult::SUCCESS);
}

}  // namespace

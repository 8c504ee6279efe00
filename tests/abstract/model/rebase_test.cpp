/*
 * Exercises local_head_reset and local_head_rebase on a store whose kind is the test parameter. A
 * test builds trees and commits, checks one commit out through RebaseDrive, may add a local patch,
 * then runs the operation and compares the drive's head, local patch, inodes and returned view
 * with what it expects. The checkout has to come before paths are looked up or patches added,
 * because it creates the inodes both depend on. Calls that must leave the store alone are judged
 * by write counters taken before and after. The three-way tests end by committing the merged patch
 * and comparing the resulting tree.
 */
#include "abstract/model/rebase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "abstract/model/commit.h"
#include "abstract/model/derive.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_link.h"
#include "abstract/types/inode.h"
#include "abstract/types/patch_packed.h"
#include "support/commit_graph.h"
#include "support/log_capture.h"
#include "support/model_store.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint32_t kRebaseDrive = 3;
// Commit times start 10000000000 below this value and rise by one per commit, so in these tests a
// stamp from the fixed clock cannot equal a commit's time.
constexpr int64_t kRebaseNow = 1750000000000;
constexpr int64_t kRebaseCommitTime = 1740000000000;
constexpr uint8_t REBASE_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t REBASE_FILE = Object::TYPE_FILE_NODE;

// SetUp installs this function in local_head_clock, which lets the tests compare the stamps on
// changed inodes for equality instead of against a range.
int64_t rebase_fixed_clock() { return kRebaseNow; }

// A name with a null data pointer is read from the empty literal instead, so std::string receives
// a real pointer; its size has to be 0 in that case.
std::string rebase_text(ConstArray<char> name) { return std::string(name.data ? name.data : "", name.size); }

// Every call yields the same id, all bytes equal. The commits built by RebaseDrive set no machine
// id, so this one stands only for the machine doing the rebase or the final commit.
Hash machine() {
  Hash hash;
  std::memset(hash.bytes, 'm', sizeof(hash.bytes));
  return hash;
}

// Write slots of the delegate: a refused operation must not touch them.
constexpr int kWriteSlots[] = {MemoryModelDelegate::NEXT_INO,       MemoryModelDelegate::PUT_INODE,
                               MemoryModelDelegate::PUT_OBJECT,     MemoryModelDelegate::PUT_INO_REF,
                               MemoryModelDelegate::PUT_LOCAL_HEAD, MemoryModelDelegate::DEL_INO_REF,
                               MemoryModelDelegate::DEL_OBJECT};

// A drive checked out from a commit, with helpers to build further commits
// (no machine id, so none of them counts as replacing another) and to add
// local changes.
struct RebaseDrive {
  TestModelStore store;
  Allocator a;
  // The commit last checked out. Only checkout sets it, so after a reset or rebase it still holds
  // the old head, and comparing it with store.local_head shows whether the head moved.
  ObjectIdV1 head = OBJECT_NONE;
  // Inode number of the drive's root, read back from the store by checkout; 0 until then, which
  // makes ino return 0 for every path.
  uint64_t root = 0;
  // Goes up by one with each commit, so two commits of the same tree and parent still differ in
  // their creation time.
  int64_t next_time = kRebaseCommitTime;

  explicit RebaseDrive(ModelStoreKind kind) : store(kind) {}

  // Neither id is checked against the store. Tests use that to build commits whose root tree or
  // parent cannot be found; OBJECT_NONE as parent makes a first commit.
  ObjectIdV1 commit_with_root(const ObjectIdV1& root_tree, const ObjectIdV1& parent) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(next_time++);
    builder.set_commit_root(root_tree);
    builder.set_commit_parent(parent);
    return store.store(builder.finish());
  }
  ObjectIdV1 commit(const TreeFixture& tree, const ObjectIdV1& parent) {
    return commit_with_root(tree.store(store), parent);
  }

  // The drive is registered with no head and root 0 before local_head_create fills it in, and only
  // then can the root number be read. A failed ASSERT leaves just this function, not the calling
  // test, so head and root would keep their earlier values.
  void checkout(const ObjectIdV1& commit) {
    store.set_drive(kRebaseDrive, OBJECT_NONE, 0);
    ASSERT_EQ(local_head_create(store, &a, kRebaseDrive, commit, nullptr), ModelResult::SUCCESS);
    head = commit;
    root = store.root_ino(kRebaseDrive);
  }

  // The ino at a slash-separated path, following entries_to_inos; 0 when
  // there is none.
  uint64_t ino(const std::string& path) {
    // For "a/f" the first pass looks up "a" (0 to 1) and moves start to 2, the second looks up "f"
    // (2 to 3) and moves start to 4, past the end. An empty path returns the root. Local patches
    // are not consulted; view_ino does that.
    uint64_t at = root;
    size_t start = 0;
    while (at != 0 && start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const INode* inode = store.inode(at);
      // An inode the store does not have counts like an absent entry: the number becomes 0 and the
      // loop condition ends the walk.
      at = inode ? INode::get_entry(inode, {end - start, path.data() + start}) : 0;
      start = end + 1;
    }
    return at;
  }

  // The fixture describes nodes by parent and name, so its inputs are linked to this drive's
  // inodes before the patch is added. The linking works on the Patch copy held here.
  void add(PatchFixture& p) {
    Patch patch = p.patch();
    ASSERT_EQ(patch_link_inputs_to_inodes(store, kRebaseDrive, &patch), ModelResult::SUCCESS);
    ASSERT_EQ(local_head_add_patch(store, kRebaseDrive, patch), ModelResult::SUCCESS);
  }

  // Returns a copy, so a snapshot taken before an operation can be compared with the state after
  // it. An empty vector means there is no local patch; tests that rely on one being present assert
  // that it is not empty.
  std::vector<uint8_t> local_patch_bytes() {
    const PatchPacked* packed = store.local_patch(kRebaseDrive);
    if (packed == nullptr) return {};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packed);
    return std::vector<uint8_t>(bytes, bytes + PatchPacked::size_of(packed));
  }

  // The counts come in the order of kWriteSlots. Two equal snapshots show that none of those slots
  // was called in between, which is stricter than comparing stored values, since writing the same
  // value again also raises a count.
  std::vector<uint64_t> write_calls() const {
    std::vector<uint64_t> counts;
    for (int slot : kWriteSlots) counts.push_back(store.calls[slot]);
    return counts;
  }
};

// The inode below ino shows exactly the tree below id: same object at every
// node, the same names, parents pointing back; no inode is FLAG_UNLINKED.
void expect_inode_tree(TestModelStore& store, uint64_t ino, const ObjectIdV1& id, const std::string& path) {
  // The traces nest with the recursion, so a failure deep in the tree reports each path from the
  // root down to the failing node.
  SCOPED_TRACE("path '" + path + "'");
  const INode* inode = store.inode(ino);
  ASSERT_NE(inode, nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(inode->object_base, id));
  // Stricter than testing for FLAG_UNLINKED alone: an inode with any flag set fails.
  EXPECT_EQ(INode::flags(inode), 0);
  const Object* object = store.object(id);
  ASSERT_NE(object, nullptr);
  // Only tree nodes have entries to descend into; for anything else the matching object id above
  // is the whole check.
  if (Object::type_of(object) != Object::TYPE_TREE_NODE) return;
  const ObjectTree* tree = static_cast<const ObjectTree*>(object);
  // Equal sizes together with the lookup of each tree entry below rule out a surplus entry on the
  // inode side, which the loop alone would not notice.
  EXPECT_EQ(inode->entries_to_inos.size, tree->entries.size);
  for (uint32_t i = 0; i < tree->entries.size; ++i) {
    const std::string name = rebase_text(tree->entries[i].first.get());
    const ObjectIdV1 child_id = tree->entries[i].second;
    const uint64_t child = INode::get_entry(store.inode(ino), tree->entries[i].first.get());
    ASSERT_NE(child, 0u) << name;
    const INode* child_inode = store.inode(child);
    ASSERT_NE(child_inode, nullptr);
    // The link is checked in both directions: the parent led to this child by name, and the child
    // has to record the same parent and the same name.
    EXPECT_EQ(child_inode->parent_ino, ino) << name;
    EXPECT_EQ(rebase_text(child_inode->entry_name.get()), name);
    expect_inode_tree(store, child, child_id, path.empty() ? name : path + "/" + name);
  }
}

// Inputs 0 and 1 are reserved for "none" and the root, so even a patch that changes nothing has
// two inputs. This is also why loops over a view's inputs start at 1.
bool is_patch_none(const Patch& patch) {
  return patch.inputs.size == 2 && patch.operations.size == 0 &&
         PatchInput::type(patch.inputs[0]) == PatchInput::NONE &&
         PatchInput::type(patch.inputs[1]) == PatchInput::ROOT;
}

// A patch that is obviously not PATCH_NONE, to see outputs overwritten.
Patch garbage_patch() { return Patch{{1, PATCH_NONE_INPUTS}, {}}; }

// The clock is a setting outside the fixture, so TearDown puts the default back; otherwise tests
// that run later in the same process would see the fixed time.
class RebaseTest : public ModelStoreTest {
 protected:
  void SetUp() override { local_head_clock = rebase_fixed_clock; }
  void TearDown() override { local_head_clock = local_head_clock_default; }
};

// The empty directory b is there to receive moved files, and a holds two files so that one can be
// moved or changed independently of the other. The three-way tests add unique ids with add_uuids;
// the others use the tree without them.
TreeFixture start_tree() {
  TreeFixture tree;
  tree.file("a/f").file("a/g").dir("b").file("c").file("e/h");
  return tree;
}

// --- Reset ---

TEST_P(RebaseTest, ResetMovesTheInodesOntoTheTargetTree) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  drive.checkout(drive.commit(tree, OBJECT_NONE));
  // The numbers are noted before the reset, because afterwards the old paths no longer lead to f
  // and c.
  const uint64_t root = drive.root, f = drive.ino("a/f"), g = drive.ino("a/g"), c = drive.ino("c"),
                 h = drive.ino("e/h");
  const INode* h_before = drive.store.inode(h);
  ASSERT_NE(h_before, nullptr);
  // The times are copied out rather than read through h_before later, so the comparison does not
  // depend on what the reset does with the old inode record.
  const int64_t h_times[3] = {h_before->time_last_accessed, h_before->time_content_modified,
                              h_before->time_metadata_modified};

  // Move a/f to b/f, change a/g's content, delete c, create d/new.
  TreeFixture target = tree;
  // Starts from a copy, so tree keeps the old state. One edit of each kind is enough to reach the
  // move, change, delete and create handling in a single reset, while e/h stays as the untouched
  // control.
  target.move("a/f", "b/f").file("a/g", "changed").remove("c").file("d/new");
  const ObjectIdV1 target_commit = drive.commit(target, drive.head);

  Patch view = garbage_patch();
  ASSERT_EQ(local_head_reset(drive.store, &drive.a, kRebaseDrive, target_commit, 0, &view, nullptr),
            ModelResult::SUCCESS);

  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), target_commit));
  EXPECT_EQ(drive.store.local_patch(kRebaseDrive), nullptr);
  EXPECT_EQ(drive.store.root_ino(kRebaseDrive), root);
  // Storing the target tree a second time is expected to give the id it got when the commit was
  // made, so the result serves as the expected root.
  expect_inode_tree(drive.store, root, target.store(drive.store), "");
  // Nodes on both sides keep their numbers.
  EXPECT_EQ(drive.ino("b/f"), f);
  EXPECT_EQ(drive.ino("a/g"), g);
  EXPECT_EQ(drive.ino("e/h"), h);
  EXPECT_NE(drive.ino("d/new"), 0u);
  // The deleted file's inode left the tree.
  const INode* gone = drive.store.inode(c);
  ASSERT_NE(gone, nullptr);
  // Leaving the tree does not erase the inode: it can still be read under its old number, and the
  // flag and the cleared object_base are what tell it apart from a live one.
  EXPECT_EQ(INode::flags(gone), INode::FLAG_UNLINKED);
  EXPECT_TRUE(ObjectIdV1::equal(gone->object_base, OBJECT_NONE));
  // Touched inodes are stamped, untouched ones keep their times.
  EXPECT_EQ(drive.store.inode(f)->time_metadata_modified, kRebaseNow);
  // f was only moved, so its metadata time is the one checked; g kept its place but got new
  // content, so for it the content time counts.
  EXPECT_EQ(drive.store.inode(g)->time_content_modified, kRebaseNow);
  const INode* h_after = drive.store.inode(h);
  EXPECT_EQ(h_after->time_last_accessed, h_times[0]);
  EXPECT_EQ(h_after->time_content_modified, h_times[1]);
  EXPECT_EQ(h_after->time_metadata_modified, h_times[2]);
  // The local-only files of the root survive.
  const INode* root_inode = drive.store.inode(root);
  ASSERT_NE(root_inode, nullptr);
  EXPECT_GE(root_inode->entries_nosync.size, 1u);

  // The view names the changed nodes by their inode numbers.
  EXPECT_TRUE(Patch::is_valid(view));
  EXPECT_GT(view.operations.size, 0u);
  std::vector<uint64_t> view_inos;
  // Input 0 is the "none" slot and has no inode, so the check starts at the root, input 1.
  for (uint64_t i = 1; i < view.inputs.size; ++i) {
    EXPECT_NE(view.inputs[i].ino, 0u) << "input " << i;
    view_inos.push_back(view.inputs[i].ino);
  }
  EXPECT_EQ(view.inputs[1].ino, root);
  // The list includes c, which is gone from the new tree, and d/new, which was not in the old one:
  // the view has to name nodes from both sides of the change.
  for (uint64_t ino : {f, g, c, drive.ino("d/new")}) {
    EXPECT_NE(std::find(view_inos.begin(), view_inos.end(), ino), view_inos.end()) << "ino " << ino;
  }
}

TEST_P(RebaseTest, ResetToTheCurrentHeadKeepsEveryInode) {
  RebaseDrive drive(GetParam());
  drive.checkout(drive.commit(start_tree(), OBJECT_NONE));
  std::vector<std::vector<uint8_t>> before;
  // Walks the numbers upward from the root until the first gap, relying on the checkout having
  // handed them out consecutively. Index i in the snapshot therefore belongs to inode root + i,
  // which the loop at the end uses.
  for (uint64_t ino = drive.root; drive.store.inode(ino) != nullptr; ++ino) {
    const INode* inode = drive.store.inode(ino);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(inode);
    before.emplace_back(bytes, bytes + INode::size_of(inode));
  }
  const uint64_t put_heads = drive.store.calls[MemoryModelDelegate::PUT_LOCAL_HEAD];
  const uint64_t allocated = drive.store.calls[MemoryModelDelegate::NEXT_INO];

  Patch view = garbage_patch();
  ASSERT_EQ(local_head_reset(drive.store, &drive.a, kRebaseDrive, drive.head, 0, &view, nullptr), ModelResult::SUCCESS);

  EXPECT_TRUE(is_patch_none(view));
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), drive.head));
  // Even with an unchanged head the reset writes the head record, exactly once, but it must not
  // allocate inode numbers. The counters are compared as differences because the checkout has
  // already raised them.
  EXPECT_EQ(drive.store.calls[MemoryModelDelegate::PUT_LOCAL_HEAD], put_heads + 1);
  EXPECT_EQ(drive.store.calls[MemoryModelDelegate::NEXT_INO], allocated);
  for (size_t i = 0; i < before.size(); ++i) {
    const INode* inode = drive.store.inode(drive.root + i);
    ASSERT_NE(inode, nullptr);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(inode);
    // Comparing whole records covers the times too, so an inode that was needlessly stamped would
    // fail here.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + INode::size_of(inode)), before[i]) << "ino " << drive.root + i;
  }
}

TEST_P(RebaseTest, ResetRefusesWithoutWriting) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  drive.checkout(drive.commit(tree, OBJECT_NONE));
  TreeFixture target = tree;
  target.file("x");
  const ObjectIdV1 target_commit = drive.commit(target, drive.head);
  // Flipping all bits of the first byte always gives a different id, while the rest still looks
  // like that of a real tree. A commit can name it as its root although nothing is stored under
  // it.
  ObjectIdV1 absent_tree = tree.id_of(drive.store, "a");
  absent_tree.bytes[0] ^= 0xFF;
  const ObjectIdV1 rootless = drive.commit_with_root(absent_tree, drive.head);
  const ObjectIdV1 not_a_commit = tree.id_of(drive.store, "a");

  struct Case {
    const char* what;
    ObjectIdV1 target;
    ModelResult expected;
  } cases[] = {
      {"target not stored", missing_id(), ModelResult::OBJECT_NOT_FOUND},
      {"target not a commit", not_a_commit, ModelResult::INVALID_DATA},
      {"target root not stored", rootless, ModelResult::MISSING_ROOTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken after all fixtures are stored and anew for each case, so only calls made by the reset
    // itself can change the counts.
    const std::vector<uint64_t> writes = drive.write_calls();
    Patch view = garbage_patch();
    ConstArray<ObjectIdV1> missing{};
    EXPECT_EQ(local_head_reset(drive.store, &drive.a, kRebaseDrive, c.target, 0, &view, &missing), c.expected);
    EXPECT_EQ(drive.write_calls(), writes);
    // A refused reset still writes its view output: the garbage has to be replaced by the empty
    // patch, so a caller that reads the view sees no changes.
    EXPECT_TRUE(is_patch_none(view));
    if (c.expected == ModelResult::MISSING_ROOTS) {
      ASSERT_EQ(missing.size, 1u);
      EXPECT_TRUE(ObjectIdV1::equal(missing[0], absent_tree));
    }
  }

  // With a local patch the drive cannot be reset, even to a good target.
  PatchFixture p;
  // The smallest local change, one flag on one file, is enough to block the reset.
  p.op(p.entry(1, "c", REBASE_FILE)).set_executable(false, true);
  drive.add(p);
  const std::vector<uint8_t> local_patch = drive.local_patch_bytes();
  const std::vector<uint64_t> writes = drive.write_calls();
  Patch view = garbage_patch();
  // The target here is a stored commit with a stored root, so the local patch is the only thing
  // left that can cause the refusal.
  EXPECT_EQ(local_head_reset(drive.store, &drive.a, kRebaseDrive, target_commit, 0, &view, nullptr),
            ModelResult::INVALID_DATA);
  EXPECT_EQ(drive.write_calls(), writes);
  EXPECT_TRUE(is_patch_none(view));
  EXPECT_EQ(drive.local_patch_bytes(), local_patch);
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), drive.head));
}

// --- Rebase: the cases that need no merge ---

TEST_P(RebaseTest, EqualHeadsKeepTheLocalPatch) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  const ObjectIdV1 first = drive.commit(tree, OBJECT_NONE);
  // file("z") changes tree in place, and the commit gets a parent. This covers equal heads with
  // history behind them; the next test covers a head without a parent.
  drive.checkout(drive.commit(tree.file("z"), first));
  PatchFixture p;
  p.op(p.entry(1, "c", REBASE_FILE)).set_executable(false, true);
  drive.add(p);
  const std::vector<uint8_t> local_patch = drive.local_patch_bytes();
  ASSERT_FALSE(local_patch.empty());
  const std::vector<uint64_t> writes = drive.write_calls();

  // Installed right before the call, so that only messages from the rebase are collected.
  LogCapture log(spdlog::get("rebase"));
  Patch view = garbage_patch();
  EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), drive.head, &view, nullptr),
            ModelResult::SUCCESS);
  EXPECT_TRUE(is_patch_none(view));
  EXPECT_EQ(drive.write_calls(), writes);
  EXPECT_EQ(drive.local_patch_bytes(), local_patch);
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), drive.head));
  // The message tells which branch ran. A remote head that lies behind also succeeds without
  // writing, so result and counters alone could not tell the two cases apart.
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"Local head and remote head are equal, nothing to rebase"});
}

// A drive's first commit has no parent; a rebase onto it must not go
// looking for one.
TEST_P(RebaseTest, RebaseOntoAFirstCommitSucceeds) {
  RebaseDrive drive(GetParam());
  const ObjectIdV1 first = drive.commit(start_tree(), OBJECT_NONE);
  drive.checkout(first);
  Patch view = garbage_patch();
  EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), first, &view, nullptr),
            ModelResult::SUCCESS);
  EXPECT_TRUE(is_patch_none(view));

  // Second round on the same drive, now with a local patch and no view output: the patch must
  // survive byte for byte and the null output must be accepted.
  PatchFixture p;
  p.op(p.entry(1, "c", REBASE_FILE)).set_executable(false, true);
  drive.add(p);
  const std::vector<uint8_t> local_patch = drive.local_patch_bytes();
  EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), first, nullptr, nullptr),
            ModelResult::SUCCESS);
  EXPECT_EQ(drive.local_patch_bytes(), local_patch);
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), first));
}

TEST_P(RebaseTest, FastForwardWhenBehindWithoutLocalPatch) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  drive.checkout(drive.commit(tree, OBJECT_NONE));
  const uint64_t f = drive.ino("a/f"), g = drive.ino("a/g");
  // Two commits ahead: the fast-forward skips the one in between.
  TreeFixture middle = tree;
  middle.file("m");
  TreeFixture remote = middle;
  // Removing m again matters: it exists only in the commit in between, so expect_inode_tree would
  // report an extra entry if the fast-forward had applied that commit and left the file behind.
  remote.move("a/f", "b/f").remove("a/g").remove("m").file("n");
  const ObjectIdV1 remote_head = drive.commit(remote, drive.commit(middle, drive.head));

  LogCapture log(spdlog::get("rebase"));
  Patch view = garbage_patch();
  ASSERT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), remote_head, &view, nullptr),
            ModelResult::SUCCESS);
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"Local head before remote head, performing fast-forward reset"});
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), remote_head));
  EXPECT_EQ(drive.store.local_patch(kRebaseDrive), nullptr);
  expect_inode_tree(drive.store, drive.root, remote.store(drive.store), "");
  EXPECT_EQ(drive.ino("b/f"), f);
  // a/g is deleted by the remote, so its inode is found by the number noted earlier and not by
  // path.
  EXPECT_EQ(INode::flags(drive.store.inode(g)), INode::FLAG_UNLINKED);
  EXPECT_TRUE(Patch::is_valid(view));
  EXPECT_GT(view.operations.size, 0u);
}

TEST_P(RebaseTest, RemoteHeadBehindChangesNothing) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  const ObjectIdV1 older = drive.commit(tree, OBJECT_NONE);
  // The drive sits on the child and the rebase target is its parent. The local head is thus
  // already ahead, and moving it to older would drop the "newer" file.
  drive.checkout(drive.commit(tree.file("newer"), older));
  const std::vector<uint64_t> writes = drive.write_calls();
  Patch view = garbage_patch();
  EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), older, &view, nullptr),
            ModelResult::SUCCESS);
  EXPECT_TRUE(is_patch_none(view));
  EXPECT_EQ(drive.write_calls(), writes);
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), drive.head));
}

TEST_P(RebaseTest, MissingRootsAreListedAndNothingIsWritten) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  drive.checkout(drive.commit(tree, OBJECT_NONE));
  // Any nonzero seed changes the first byte, and different seeds change it differently. The seeds
  // 1, 2 and 3 therefore give three distinct ids, none equal to the stored one.
  auto absent = [&](uint8_t seed) {
    ObjectIdV1 id = tree.id_of(drive.store, "a");
    id.bytes[0] ^= seed;
    return id;
  };
  const ObjectIdV1 absent_parent_root = absent(1), absent_remote_root = absent(2), absent_middle_root = absent(3);
  const ObjectIdV1 rootless_parent = drive.commit_with_root(absent_parent_root, drive.head);
  // The temporary copy keeps "p" out of tree, which the cases below use again.
  const ObjectIdV1 stored_parent = drive.commit(TreeFixture(tree).file("p"), drive.head);

  struct Case {
    const char* what;
    ObjectIdV1 remote;
    std::vector<ObjectIdV1> expected;
  } cases[] = {
      {"remote root", drive.commit_with_root(absent_remote_root, stored_parent), {absent_remote_root}},
      {"parent root", drive.commit(TreeFixture(tree).file("q"), rootless_parent), {absent_parent_root}},
      {"both, remote first",
       drive.commit_with_root(absent_remote_root, rootless_parent),
       {absent_remote_root, absent_parent_root}},
      // The parent's root is stored but a commit further back is not: only
      // the commits read here are listed.
      {"remote root only, older gap",
       drive.commit_with_root(absent_remote_root,
                              drive.commit(tree, drive.commit_with_root(absent_middle_root, drive.head))),
       {absent_remote_root}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint64_t> writes = drive.write_calls();
    Patch view = garbage_patch();
    ConstArray<ObjectIdV1> missing{};
    EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), c.remote, &view, &missing),
              ModelResult::MISSING_ROOTS);
    EXPECT_EQ(drive.write_calls(), writes);
    // The size is asserted first because the loop indexes missing by the expected count. The order
    // counts as well: the remote head's root comes before its parent's.
    ASSERT_EQ(missing.size, c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_TRUE(ObjectIdV1::equal(missing[i], c.expected[i])) << "entry " << i;
    }
    // Without an output the result is the same.
    EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), c.remote, nullptr, nullptr),
              ModelResult::MISSING_ROOTS);
  }
  // Checked once after all cases, since none of them may have moved the head.
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), drive.head));
}

TEST_P(RebaseTest, RebaseRefusesBadHeads) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  drive.checkout(drive.commit(tree, OBJECT_NONE));
  // A parentless commit that is not an ancestor of the drive's head, so a search through both
  // histories finds no common commit.
  const ObjectIdV1 unrelated = drive.commit(TreeFixture(tree).file("u"), OBJECT_NONE);
  // This commit and its root are both stored; only the parent link leads nowhere, so the error has
  // to come from reading the parent. The next one has a parent that exists but is a tree.
  const ObjectIdV1 with_missing_parent = drive.commit(tree, missing_id());
  const ObjectIdV1 with_tree_parent = drive.commit(tree, tree.id_of(drive.store, "a"));

  struct Case {
    const char* what;
    ObjectIdV1 remote;
    ModelResult expected;
  } cases[] = {
      {"remote not stored", missing_id(), ModelResult::OBJECT_NOT_FOUND},
      {"remote not a commit", tree.id_of(drive.store, "a"), ModelResult::INVALID_DATA},
      {"parent not stored", with_missing_parent, ModelResult::OBJECT_NOT_FOUND},
      {"parent not a commit", with_tree_parent, ModelResult::INVALID_DATA},
      {"unrelated histories", unrelated, ModelResult::INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint64_t> writes = drive.write_calls();
    Patch view = garbage_patch();
    EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), c.remote, &view, nullptr), c.expected);
    EXPECT_EQ(drive.write_calls(), writes);
  }

  // A drive without local head or without root inode.
  drive.store.set_drive(kRebaseDrive, OBJECT_NONE, drive.root);
  EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), drive.head, nullptr, nullptr),
            ModelResult::LOCAL_HEAD_NOT_FOUND);
  // Overwrites the drive once more, this time with a valid head and root 0. Each half of the
  // record is tested alone, and both come after the cases above, which need the intact drive.
  drive.store.set_drive(kRebaseDrive, drive.head, 0);
  EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), drive.head, nullptr, nullptr),
            ModelResult::INVALID_DATA);
}

// --- Rebase: three-way ---

// The ino the user's view shows at a name of the root, through the local
// patch; 0 when there is none.
uint64_t view_ino(RebaseDrive& drive, const char* name) {
  // Unlike drive.ino, this sees files that exist only in the local patch. Any result other than
  // SUCCESS is reported as 0, so callers can test for absence and failure in the same way.
  uint64_t ino = 0;
  if (derive_entry_ino(drive.store, drive.root, str(name), &ino, false) != ModelResult::SUCCESS) return 0;
  return ino;
}

// Commits the drive's local patch and checks that the committed tree, and
// the inodes, are exactly the expected tree.
void expect_view_after_commit(RebaseDrive& drive, const TreeFixture& expected) {
  // Committing uses up the local patch and moves the head, so checks on the uncommitted state must
  // come before this call. Afterwards, tests look for formerly local files with drive.ino.
  ASSERT_NE(drive.store.local_patch(kRebaseDrive), nullptr);
  ASSERT_EQ(local_head_commit(drive.store, kRebaseDrive, {}, machine(), kRebaseNow, 0), ModelResult::SUCCESS);
  const Object* head = drive.store.object(drive.store.local_head(kRebaseDrive));
  ASSERT_NE(head, nullptr);
  const ObjectIdV1 committed_root = static_cast<const ObjectCommit*>(head)->root;
  const ObjectIdV1 expected_root = expected.store(drive.store);
  EXPECT_TRUE(ObjectIdV1::equal(committed_root, expected_root));
  expect_inode_tree(drive.store, drive.root, expected_root, "");
}

// The merge tells nodes apart by their unique ids, as the file system gives
// every node one; each path gets its own seed.
uint8_t seed_of(const std::string& path) {
  // The map lives as long as the process and is shared by all tests, so the number a path gets
  // depends on which test asked first. Expected values must therefore be obtained through seed_of
  // and never written as literals.
  static std::map<std::string, uint8_t> seeds;
  auto found = seeds.find(path);
  if (found != seeds.end()) return found->second;
  // Computed before the insertion, which would raise the size: the first path gets 1, the second
  // 2. A uint8_t keeps 256 paths apart; the 257th would get 1 again.
  const uint8_t seed = uint8_t(seeds.size() + 1);
  seeds[path] = seed;
  return seed;
}

TreeFixture& add_uuids(TreeFixture& tree) {
  for (const std::string& path : tree.paths()) {
    // The root has an empty path and gets no id. Nodes that already carry one are skipped, so
    // calling this again on an edited copy gives ids only to its new nodes and a moved file is not
    // given a second identity.
    if (!path.empty() && tree.node(path).xattrs.count(Object::XATTR_DEV_VEMRAFS_UUID) == 0) {
      tree.uuid(path, seed_of(path));
    }
  }
  return tree;
}

// New content for a file, which keeps its unique id.
void rewrite(TreeFixture& tree, const std::string& path, std::string_view content) {
  // The id is copied out before file() replaces the node and put back afterwards; without it the
  // merge would take the rewritten file for a different node. The file must already have an id,
  // because at() throws otherwise.
  const std::string uuid = tree.node(path).xattrs.at(Object::XATTR_DEV_VEMRAFS_UUID);
  tree.file(path, content).xattr(path, Object::XATTR_DEV_VEMRAFS_UUID, uuid);
}

// The local change of the three-way tests: a new root file "new" and new
// content for a/g.
void local_changes(RebaseDrive& drive) {
  PatchFixture p;
  // The new file begins as an input without a place in the tree. The op on the root then links it
  // as "new"; the 0 there is the "none" input, meaning no such entry existed before.
  int fresh = p.unlinked(REBASE_FILE);
  int g = p.entry(p.entry(1, "a", REBASE_TREE), "g", REBASE_FILE);
  p.op(1).set_entry("new", 0, fresh);
  p.op(fresh)
      .set_time(0, TreeFixture::kDefaultTime)
      .set_xattr(Object::XATTR_DEV_VEMRAFS_UUID, "", fixture_uuid(seed_of("new")))
      .set_blob(BLOB_NONE, fixture_blob("new"));
  // The first blob is the content the patch expects to replace, so the drive must have been
  // checked out with the a/g of start_tree.
  p.op(g).set_blob(fixture_blob("a/g"), fixture_blob("local g"));
  drive.add(p);
}

TEST_P(RebaseTest, BehindWithLocalPatchMergesTheLocalChangesOntoTheRemoteHead) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  // add_uuids edits tree in place, so the remote tree copied from it below shares the ids and the
  // merge can match its nodes.
  drive.checkout(drive.commit(add_uuids(tree), OBJECT_NONE));
  const uint64_t g = drive.ino("a/g"), c = drive.ino("c"), h = drive.ino("e/h");
  local_changes(drive);
  // The file exists only in the local patch, so its number has to come from the view; drive.ino
  // would find nothing.
  const uint64_t created = view_ino(drive, "new");
  ASSERT_NE(created, 0u);

  TreeFixture remote = tree;
  // The remote touches c, e/h and r while the local patch touches a/g and new, so no node is
  // changed on both sides and the merged result is simply the sum of the two.
  rewrite(remote, "c", "remote c");
  remote.remove("e/h").file("r");
  const ObjectIdV1 remote_head = drive.commit(add_uuids(remote), drive.head);

  LogCapture log(spdlog::get("rebase"));
  Patch view = garbage_patch();
  ASSERT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), remote_head, &view, nullptr),
            ModelResult::SUCCESS);
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"Local head before remote head, but has local patch"});
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), remote_head));
  EXPECT_EQ(drive.store.root_ino(kRebaseDrive), drive.root);

  // The inodes follow the remote tree; the local changes stay local.
  EXPECT_EQ(drive.ino("c"), c);
  EXPECT_EQ(drive.ino("a/g"), g);
  EXPECT_EQ(INode::flags(drive.store.inode(h)), INode::FLAG_UNLINKED);
  const uint64_t r = drive.ino("r");
  EXPECT_NE(r, 0u);
  // The locally created file is still at its path, under its number.
  EXPECT_EQ(view_ino(drive, "new"), created);

  // The view takes the user from the old view to the merged one, with the
  // numbers the inodes have now: the remote's new file under its own.
  EXPECT_TRUE(Patch::is_valid(view));
  int r_ref = 0;
  // Looks in the operation on the root, input 1, for the entry "r" being set, and remembers which
  // input stands for the new file. A result of 0 means that it was not found.
  for (const PatchOp& op : view.operations) {
    if (op.input_ref != 1) continue;
    for (const auto& entry : op.entries_to_set) {
      if (rebase_text(entry.first) == "r") r_ref = entry.second.after;
    }
  }
  ASSERT_NE(r_ref, 0);
  EXPECT_EQ(view.inputs[r_ref].ino, r);
  for (uint64_t i = 1; i < view.inputs.size; ++i) EXPECT_NE(view.inputs[i].ino, 0u) << "input " << i;

  // The expected tree is the remote one with both local changes applied, including the unique id
  // of the created file.
  TreeFixture expected = remote;
  rewrite(expected, "a/g", "local g");
  expected.file("new", "new").uuid("new", seed_of("new"));
  expect_view_after_commit(drive, expected);
  EXPECT_EQ(drive.ino("new"), created);
}

TEST_P(RebaseTest, DivergedHeadsMergeOntoTheRemoteHead) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  const ObjectIdV1 base = drive.commit(add_uuids(tree), OBJECT_NONE);
  TreeFixture local = tree;
  local.file("l").file("ld/x");
  rewrite(local, "a/f", "local f");
  // The checked-out head is a sibling of the remote head, both children of base, and there is no
  // local patch. What has to be carried over comes from the local commit alone.
  drive.checkout(drive.commit(add_uuids(local), base));
  TreeFixture remote = tree;
  remote.move("e/h", "b/h").file("r");
  const ObjectIdV1 remote_head = drive.commit(add_uuids(remote), base);
  const uint64_t h = drive.ino("e/h"), l = drive.ino("l"), ld = drive.ino("ld"), x = drive.ino("ld/x");

  ASSERT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), remote_head, nullptr, nullptr),
            ModelResult::SUCCESS);
  // "l" came with the local commit and the remote head lacks it: it returns
  // as a new node of the local patch, under the number the user's view had.
  EXPECT_EQ(view_ino(drive, "l"), l);
  EXPECT_EQ(view_ino(drive, "ld"), ld);
  EXPECT_TRUE(ObjectIdV1::equal(drive.store.local_head(kRebaseDrive), remote_head));
  // The remote moved this file; its inode follows to the new path under the same number.
  EXPECT_EQ(drive.ino("b/h"), h);
  TreeFixture expected = remote;
  // The directory ld arises from adding ld/x but is a node of its own, so it needs its own id for
  // the trees to match.
  expected.file("l").uuid("l", seed_of("l")).file("ld/x").uuid("ld", seed_of("ld")).uuid("ld/x", seed_of("ld/x"));
  rewrite(expected, "a/f", "local f");
  expect_view_after_commit(drive, expected);
  EXPECT_EQ(drive.ino("l"), l);
  EXPECT_EQ(drive.ino("ld"), ld);
  EXPECT_EQ(drive.ino("ld/x"), x);
}

// The base of diverged heads lies further back than the remote head's
// parent; its root must be there before anything is merged.
TEST_P(RebaseTest, DivergedFromABaseWithoutStoredRootListsIt) {
  RebaseDrive drive(GetParam());
  TreeFixture tree = start_tree();
  ObjectIdV1 absent_root = tree.id_of(drive.store, "a");
  absent_root.bytes[0] ^= 0x5A;
  const ObjectIdV1 base = drive.commit_with_root(absent_root, OBJECT_NONE);
  drive.checkout(drive.commit(tree, base));
  // The remote head is two commits past base, and its own root and its parent's are stored. The
  // gap can only be noticed once base has been found as the common ancestor.
  const ObjectIdV1 remote_head = drive.commit(TreeFixture(tree).file("r"), drive.commit(tree.file("m"), base));
  const std::vector<uint64_t> writes = drive.write_calls();
  Patch view = garbage_patch();
  ConstArray<ObjectIdV1> missing{};
  EXPECT_EQ(local_head_rebase(drive.store, &drive.a, kRebaseDrive, machine(), remote_head, &view, &missing),
            ModelResult::MISSING_ROOTS);
  ASSERT_EQ(missing.size, 1u);
  EXPECT_TRUE(ObjectIdV1::equal(missing[0], absent_root));
  EXPECT_EQ(drive.write_calls(), writes);
}

// TEST_P bodies run only through an instantiation; this one supplies the store kinds that GetParam
// hands to RebaseDrive.
INSTANTIATE_MODEL_STORE_SUITE(RebaseTest);

}  // namespace

/*
 * Exercises the steps that keep a conflicting entry as a copy in a stored tree: looking a path up,
 * recording the deletion of a subtree, choosing a free conflict name and recording a copy with a
 * new identity. TreeFixture describes a tree and store() writes it and returns the root id.
 * Deletion and copying do not change the tree themselves but fill a PatchBuilder; finish() turns
 * that into a Patch, and apply_to_tree produces the new root to inspect. Because ids come from
 * content hashes, comparing two root ids compares whole trees.
 */
#include "abstract/model/conflict_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "abstract/model/patch_invert.h"
#include "abstract/types/unique_id.h"
#include "support/merge_support.h"
#include "support/model_store.h"
#include "support/tree_fixture.h"

namespace {

const Path* path_of(Allocator* allocator, const char* text) { return Path::from_c_string(allocator, text, '/'); }

std::string text_of(const Path* path) {
  Allocator allocator;
  // Copies the text into a std::string, since the view may refer to memory of the allocator that
  // ends with this function.
  return std::string(to_string_view(Path::to_string(path, &allocator, '/', NameSafety::UNICODE)));
}

Hash conflict_copy_machine(uint8_t seed) {
  Hash hash{};
  // The bytes count up from the seed: seed 1 gives 1, 2, 3 and so on, seed 2 gives 2, 3, 4. Ids of
  // different seeds therefore differ from the first byte on, which the check of a new id's leading
  // bytes relies on.
  for (uint64_t i = 0; i < Hash::SIZE; ++i) hash.bytes[i] = uint8_t(seed + i);
  return hash;
}

// Wall-clock milliseconds, the unit in which the copy test compares time_created of new folders.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class ConflictCopyTest : public ModelStoreTest {};

TEST_P(ConflictCopyTest, EntryExistsWalksFoldersOnly) {
  TestModelStore store(GetParam());
  TreeFixture tree;
  tree.file("a/x", "x").dir("a/empty");
  ObjectIdV1 root = tree.store(store);
  struct Case {
    const char* path;
    // An absent name is a normal answer, SUCCESS with false, even when the lookup stops early as
    // in "missing/deeper". Going through a file, as in "a/x/through-a-file", is an error instead.
    ModelResult result;
    bool exists;
  } cases[] = {
      {"", ModelResult::SUCCESS, true},
      {"a", ModelResult::SUCCESS, true},
      {"a/x", ModelResult::SUCCESS, true},
      {"a/empty", ModelResult::SUCCESS, true},
      {"a/empty/y", ModelResult::SUCCESS, false},
      {"missing", ModelResult::SUCCESS, false},
      {"missing/deeper", ModelResult::SUCCESS, false},
      {"a/x/through-a-file", ModelResult::INVALID_DATA, false},
  };
  for (const Case& c : cases) {
    Allocator allocator;
    // Starts as the opposite of the expected answer, so a call that never writes the output fails
    // the check, in the error case too.
    bool exists = !c.exists;
    EXPECT_EQ(entry_exists(store, &root, path_of(&allocator, c.path), exists), c.result) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
  }
  Allocator allocator;
  // Starts true, so the final check shows that the output is cleared even when the root object
  // cannot be found.
  bool exists = true;
  ObjectIdV1 absent{};
  // One non-zero byte makes an id that was never stored and is not the zero id either.
  absent.bytes[0] = 0xEE;
  EXPECT_EQ(entry_exists(store, &absent, path_of(&allocator, "a"), exists), ModelResult::OBJECT_NOT_FOUND);
  EXPECT_FALSE(exists);
}

// Deleting a folder records enough to undo its files: the inverse of the
// deletion, applied to the tree without the folder, gives every file back
// whole (bit, time, blob and attributes were recorded as cleared), while
// the folders, which only lose their entries, come back bare.
TEST_P(ConflictCopyTest, RecursiveDeletionRecordsTheWholeSubtree) {
  TestModelStore store(GetParam());
  TreeFixture tree;
  // f1 carries a bit, an attribute and a time besides its blob, so the undo below has each of
  // these to restore.
  tree.file("d/f1", "one").executable("d/f1").xattr("d/f1", "user.tag", "red").time("d/f1", 42);
  tree.file("d/sub/f2", "two").uuid("d/sub/f2", 3).dir("d/sub/empty").uuid("d", 4).file("keep", "k");
  ObjectIdV1 root = tree.store(store);
  ObjectIdV1 commit = store_commit(store, root, OBJECT_NONE);

  Allocator allocator;
  PatchBuilder builder(&allocator);
  const Object* removed = nullptr;
  ASSERT_EQ(recursive_delete_abstract(store, static_cast<const ObjectCommit*>(store.object(commit)),
                                      path_of(&allocator, "d"), builder, removed),
            ModelResult::SUCCESS);
  ASSERT_NE(removed, nullptr);
  // The object handed back is the stored folder as it was before the deletion, recognised by its
  // hash.
  EXPECT_TRUE(ObjectIdV1::equal(ObjectIdV1::from_hash(Object::compute_hash(removed)), tree.id_of(store, "d")));
  Patch patch;
  ASSERT_EQ(builder.finish(&patch), ModelResult::SUCCESS);

  // Files are cleared; folders below only lose their entries.
  for (const PatchOp& op : patch.operations) {
    // An operation does not carry its node's type or name; input_ref is the index of the input
    // that does.
    const PatchInput& input = patch.inputs[op.input_ref];
    if (PatchInput::node_type(input) == Object::TYPE_FILE_NODE) {
      EXPECT_FALSE(op.executable.after);
      EXPECT_EQ(op.time_created.after, 0);
      EXPECT_TRUE(BlobId::equal(*op.blob.after, BLOB_NONE));
      // A removed attribute is recorded as set to an empty value, so its earlier value stays
      // available for the inverse.
      for (const auto& [name, xattr] : op.xattrs_to_set) EXPECT_EQ(xattr.after.size, 0u);
    } else {
      EXPECT_TRUE(op.executable.is_noop() && op.time_created.is_noop() && op.xattrs_to_set.size == 0)
          << to_string_view(input.entry_name);
    }
  }

  TreeFixture without = tree;
  without.remove("d");
  // The deletion patch must give the same root id as a fixture that never held "d", so no leftover
  // of the folder can remain.
  ObjectIdV1 after = apply_to_tree(store, patch, root);
  EXPECT_TRUE(ObjectIdV1::equal(after, without.store(store)));
  TreeFixture undone = tree;
  // What the undo does not bring back: folder times return as 0 and "d" loses its uuid. The file
  // f1 keeps its time of 42, and f2 keeps its uuid.
  undone.time("d", 0).time("d/sub", 0).time("d/sub/empty", 0).remove_xattr("d", Object::XATTR_DEV_VEMRAFS_UUID);
  // The inverse is applied to the tree after the deletion, not to the original root, because it
  // expects the state that the patch left behind.
  EXPECT_TRUE(ObjectIdV1::equal(apply_to_tree(store, patch_invert(&allocator, patch), after), undone.store(store)));
}

TEST_P(ConflictCopyTest, RecursiveDeletionOfAMissingEntry) {
  TestModelStore store(GetParam());
  TreeFixture tree;
  tree.file("d/f", "f");
  ObjectIdV1 commit = store_commit(store, tree.store(store), OBJECT_NONE);
  Allocator allocator;
  PatchBuilder builder(&allocator);
  const Object* removed = nullptr;
  // static_cast does no checking; it holds here because the id came from store_commit.
  const ObjectCommit* record = static_cast<const ObjectCommit*>(store.object(commit));
  EXPECT_EQ(recursive_delete_abstract(store, record, path_of(&allocator, "d/missing"), builder, removed),
            ModelResult::ENTRY_NOT_FOUND);
  // On failure the output stays null, so a caller can tell that nothing was removed.
  EXPECT_EQ(removed, nullptr);
}

// The next value sequence_numbers will hand out. It lives outside the function so that a test can
// set it before a call; each parameterised run has to set it again, as the counter keeps its value
// between runs.
uint32_t next_sequence_number = 0;
uint32_t sequence_numbers() { return next_sequence_number++; }

TEST_P(ConflictCopyTest, ConflictNameFollowsTheWholeNameAndIsAlwaysFree) {
  TestModelStore store(GetParam());
  TreeFixture tree;
  // "docs/x.txt-conflict-7" occupies the name that the fixed sequence below draws first.
  tree.file("docs/x.txt", "x").file("docs/x.txt-conflict-7", "taken").file("top", "t");
  ObjectIdV1 commit = store_commit(store, tree.store(store), OBJECT_NONE);
  Allocator allocator;

  struct Case {
    // A path counts as free when its folder does not exist either, so "nowhere/x.txt" comes back
    // unchanged. For a taken name the suffix goes after the extension.
    const char* path;
    // A regular expression; the path itself when free.
    const char* expected;
  } cases[] = {
      {"docs/free.txt", "docs/free\\.txt"},
      {"nowhere/x.txt", "nowhere/x\\.txt"},
      {"top", "top-conflict-[0-9]+"},
      {"docs/x.txt", "docs/x\\.txt-conflict-[0-9]+"},
  };
  for (const Case& c : cases) {
    const Path* path = path_of(&allocator, c.path);
    const Path* out = nullptr;
    ASSERT_EQ(path_conflict_entry_name(store, &allocator, path, commit, out), ModelResult::SUCCESS) << c.path;
    // regex_match has to cover the whole string, so anything before or after the expected name
    // fails. The dots in the patterns are escaped to match only a dot.
    EXPECT_TRUE(std::regex_match(text_of(out), std::regex(c.expected))) << c.path << " -> " << text_of(out);
  }

  // A drawn name that exists already is drawn again (7 is taken, 8 is not).
  next_sequence_number = 7;
  const Path* out = nullptr;
  ASSERT_EQ(path_conflict_entry_name(store, &allocator, path_of(&allocator, "docs/x.txt"), commit, out,
                                     sequence_numbers),
            ModelResult::SUCCESS);
  EXPECT_EQ(text_of(out), "docs/x.txt-conflict-8");

  ObjectIdV1 missing{};
  missing.bytes[0] = 0xEE;
  EXPECT_EQ(path_conflict_entry_name(store, &allocator, path_of(&allocator, "top"), missing, out),
            ModelResult::OBJECT_NOT_FOUND);
  // The id for "" is the root tree. It is stored, so the lookup succeeds, but it is not a commit,
  // hence INVALID_DATA and not OBJECT_NOT_FOUND.
  EXPECT_EQ(path_conflict_entry_name(store, &allocator, path_of(&allocator, "top"), tree.id_of(store, ""), out),
            ModelResult::INVALID_DATA);
}

// Re-creates object at target in the stored tree and returns the new root.
ObjectIdV1 recreate(TestModelStore& store, const ObjectIdV1& root, const char* target, const Object* object,
                    const Hash& machine_id, Patch* patch_out = nullptr) {
  Allocator allocator;
  PatchBuilder builder(&allocator);
  // The root goes in along with the object because folders missing on the way to the target are
  // created by the same patch.
  EXPECT_EQ(patch_build_creation_from_object(store, &allocator, path_of(&allocator, target), object, builder,
                                             machine_id, root),
            ModelResult::SUCCESS);
  Patch patch;
  EXPECT_EQ(builder.finish(&patch), ModelResult::SUCCESS);
  if (patch_out != nullptr) *patch_out = patch;
  return apply_to_tree(store, patch, root);
}

TEST_P(ConflictCopyTest, CopyKeepsEverythingButTheIdentity) {
  TestModelStore store(GetParam());
  TreeFixture tree;
  tree.file("src/f", "content").uuid("src/f", 1).xattr("src/f", "user.k", "v").executable("src/f").time("src/f", 77);
  tree.dir("a");
  ObjectIdV1 root = tree.store(store);
  const Object* original = store.object(tree.id_of(store, "src/f"));

  // The times around the call bound the creation time of the new folders, which comes from the
  // clock. The copied file keeps its own time of 77.
  int64_t start = now_ms();
  ObjectIdV1 result = recreate(store, root, "a/b/c/copy", original, conflict_copy_machine(1));
  int64_t end = now_ms();
  const Object* copy = object_at(store, result, "a/b/c/copy");
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(Object::type_of(copy), Object::TYPE_FILE_NODE);
  EXPECT_TRUE(BlobId::equal(static_cast<const ObjectFile*>(copy)->blob_id, fixture_blob("content")));
  EXPECT_TRUE(Object::is_executable(copy));
  EXPECT_EQ(copy->time_created, 77);
  EXPECT_EQ(xattr_text(copy, "user.k"), "v");
  std::string uuid = xattr_text(copy, Object::XATTR_DEV_VEMRAFS_UUID);
  EXPECT_EQ(uuid.size(), UniqueId::SIZE);
  // The identity is the one attribute that must not be carried over: two live entries would
  // otherwise share a uuid.
  EXPECT_NE(uuid, fixture_uuid(1));
  // Made from this machine's id: the first bytes name it (the version
  // nibble aside).
  EXPECT_EQ(uuid.substr(0, 6), std::string(reinterpret_cast<const char*>(conflict_copy_machine(1).bytes), 6));
  // The original stays as it was.
  const Object* kept = object_at(store, result, "src/f");
  ASSERT_NE(kept, nullptr);
  // An equal hash shows that content and attributes of the source are untouched, its uuid
  // included.
  EXPECT_TRUE(ObjectIdV1::equal(ObjectIdV1::from_hash(Object::compute_hash(kept)), tree.id_of(store, "src/f")));

  // The missing folders were made executable, created now, each with its
  // own fresh id, chained below the existing "a".
  std::vector<std::string> folder_ids;
  for (const char* folder : {"a/b", "a/b/c"}) {
    const Object* made = object_at(store, result, folder);
    ASSERT_NE(made, nullptr) << folder;
    EXPECT_EQ(Object::type_of(made), Object::TYPE_TREE_NODE);
    EXPECT_TRUE(Object::is_executable(made)) << folder;
    // Inclusive bounds, as the call can finish within the millisecond in which it began.
    EXPECT_GE(made->time_created, start);
    EXPECT_LE(made->time_created, end);
    folder_ids.push_back(xattr_text(made, Object::XATTR_DEV_VEMRAFS_UUID));
    EXPECT_EQ(folder_ids.back().size(), UniqueId::SIZE);
  }
  EXPECT_NE(folder_ids[0], folder_ids[1]);
  // The full listing shows that just the two missing folders and the copy were added, and that the
  // existing "a" was reused.
  EXPECT_EQ(tree_listing(store, result),
            (std::vector<std::string>{"a/", "a/b/", "a/b/c/", "a/b/c/copy", "src/", "src/f"}));

  // A second copy of the same object gets yet another identity.
  ObjectIdV1 again = recreate(store, root, "a/copy", original, conflict_copy_machine(1));
  // Machine and source are the same as before, so the difference must come from another part of
  // the generated id.
  EXPECT_NE(xattr_text(object_at(store, again, "a/copy"), Object::XATTR_DEV_VEMRAFS_UUID), uuid);
}

TEST_P(ConflictCopyTest, FolderCopyLeavesOutOtherMachinesDrafts) {
  TestModelStore store(GetParam());
  const Hash self = conflict_copy_machine(1);
  const Hash other = conflict_copy_machine(2);
  TreeFixture tree;
  // These blob ids are made from a machine id and a number, not from content. The machine part
  // decides whether the file is copied: "mine" matches self and "theirs" does not.
  tree.file("d/mine", BlobId::create(self, 5)).file("d/theirs", BlobId::create(other, 6));
  tree.file("d/sub/done", "done").uuid("d/sub/done", 9).uuid("d", 8).dir("d/sub/empty");
  ObjectIdV1 root = tree.store(store);

  ObjectIdV1 result = recreate(store, root, "copy", store.object(tree.id_of(store, "d")), self);
  // "copy" lacks "theirs", while the source folder still lists it: the draft is skipped, not
  // deleted. The empty folder is copied too.
  EXPECT_EQ(tree_listing(store, result),
            (std::vector<std::string>{"copy/", "copy/mine", "copy/sub/", "copy/sub/done", "copy/sub/empty/", "d/",
                                      "d/mine", "d/sub/", "d/sub/done", "d/sub/empty/", "d/theirs"}));
  // Every copied node has a fresh identity and keeps its blob.
  for (const char* path : {"copy", "copy/mine", "copy/sub", "copy/sub/done", "copy/sub/empty"}) {
    std::string uuid = xattr_text(object_at(store, result, path), Object::XATTR_DEV_VEMRAFS_UUID);
    EXPECT_EQ(uuid.size(), UniqueId::SIZE) << path;
    // Only "d" and "d/sub/done" had a uuid, 8 and 9. The other nodes receive one as well, as the
    // size check shows.
    EXPECT_NE(uuid, fixture_uuid(8));
    EXPECT_NE(uuid, fixture_uuid(9));
  }
  EXPECT_TRUE(BlobId::equal(static_cast<const ObjectFile*>(object_at(store, result, "copy/sub/done"))->blob_id,
                            fixture_blob("done")));
  // The draft of this machine keeps its blob id as it is; only the node around it gets a new
  // identity.
  EXPECT_TRUE(BlobId::equal(static_cast<const ObjectFile*>(object_at(store, result, "copy/mine"))->blob_id,
                            BlobId::create(self, 5)));

  // Another machine's draft alone: only the missing folders are recorded.
  Patch patch;
  // Leaving the file out still counts as success, so a caller cannot conclude from SUCCESS that
  // the target exists: "n/" and "n/m/" appear without "theirs".
  ObjectIdV1 alone = recreate(store, root, "n/m/theirs", store.object(tree.id_of(store, "d/theirs")), self, &patch);
  EXPECT_EQ(tree_listing(store, alone),
            (std::vector<std::string>{"d/", "d/mine", "d/sub/", "d/sub/done", "d/sub/empty/", "d/theirs", "n/",
                                      "n/m/"}));
}

TEST_P(ConflictCopyTest, CopyOfACommitIsInvalid) {
  TestModelStore store(GetParam());
  TreeFixture tree;
  // The parent "a" exists, so the failure below comes from the type of the object and not from the
  // target path.
  tree.dir("a");
  ObjectIdV1 root = tree.store(store);
  ObjectIdV1 commit = store_commit(store, root, OBJECT_NONE);
  Allocator allocator;
  PatchBuilder builder(&allocator);
  EXPECT_EQ(patch_build_creation_from_object(store, &allocator, path_of(&allocator, "a/c"), store.object(commit),
                                             builder, conflict_copy_machine(1), root),
            ModelResult::INVALID_DATA);
}

INSTANTIATE_MODEL_STORE_SUITE(ConflictCopyTest);

}  // namespace

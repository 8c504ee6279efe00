#include "abstract/model/patch_apply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abstract/model/tree_hash_cache.h"
#include "support/log_capture.h"
#include "support/memory_model_delegate.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint8_t PATCH_APPLY_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t PATCH_APPLY_FILE_NODE = Object::TYPE_FILE_NODE;

// Remembers every object id the code under test looks up, and counts what
// it stores.
class Recorder final : public SubModelDelegate {
 public:
  explicit Recorder(IModelDelegate& inner) : SubModelDelegate(inner) {}
  const Object* object(const ObjectIdV1& id) const override {
    reads.insert(id);
    return inner.object(id);
  }
  bool put_object(const ObjectIdV1& id, const Object* object) override {
    ++puts;
    return inner.put_object(id, object);
  }
  bool was_read(const ObjectIdV1& id) const { return reads.count(id) != 0; }

  mutable std::set<ObjectIdV1, ObjectIdV1::Compare> reads;
  uint64_t puts = 0;
};

std::string input_path(const Patch& patch, int ref) {
  std::string path;
  while (PatchInput::type(patch.inputs[ref]) == PatchInput::ENTRY) {
    std::string name(to_string_view(patch.inputs[ref].entry_name));
    path = path.empty() ? name : name + "/" + path;
    ref = patch.inputs[ref].parent_ref;
  }
  return path;
}

// What linking the inputs to the stored tree gives, read from the fixture:
// the root's id, each ENTRY input's id at its path, OBJECT_NONE otherwise.
std::vector<ObjectIdV1> input_ids(const Patch& patch, const TreeFixture& tree, MemoryModelDelegate& store) {
  std::vector<ObjectIdV1> ids(patch.inputs.size, OBJECT_NONE);
  for (uint64_t i = 1; i < patch.inputs.size; ++i) {
    uint8_t type = PatchInput::type(patch.inputs[i]);
    if (type == PatchInput::ROOT) ids[i] = tree.id_of(store, "");
    if (type == PatchInput::ENTRY) ids[i] = tree.id_of(store, input_path(patch, int(i)));
  }
  return ids;
}

struct Applied {
  ModelResult result;
  std::vector<ObjectIdV1> outputs;
  const ObjectIdV1& root() const { return outputs[1]; }
};

// Stores `before`, applies the patch to it through `delegate` (the store
// itself when null).
Applied apply(PatchFixture& fixture, const TreeFixture& before, MemoryModelDelegate& store,
              IModelDelegate* delegate = nullptr, Allocator* allocator = nullptr,
              TreeHashCache* tree_hashes = default_tree_hash_cache()) {
  Patch patch = fixture.patch();
  EXPECT_TRUE(Patch::is_valid(patch));
  before.store(store);
  std::vector<ObjectIdV1> inputs = input_ids(patch, before, store);
  Applied applied{ModelResult::SUCCESS, std::vector<ObjectIdV1>(inputs.size())};
  applied.result = patch_apply(delegate ? *delegate : store, patch, {inputs.size(), inputs.data()},
                               {applied.outputs.size(), applied.outputs.data()}, allocator, tree_hashes);
  return applied;
}

// The expected tree's root id, computed in a store of its own so that the
// store under test is not touched.
ObjectIdV1 expected_root(const TreeFixture& expected) {
  MemoryModelDelegate scratch;
  return expected.store(scratch);
}

TreeFixture sample_tree() {
  TreeFixture tree;
  tree.file("a/b/c/deep.txt", "deep").file("a/b/c/other.txt", "other").file("a/side.txt", "side");
  tree.file("docs/readme.md", "readme").file("docs/notes.md", "notes").dir("empty");
  tree.file("top.bin", "top").xattr("top.bin", "user.tag", "red").uuid("docs", 3);
  return tree;
}

TEST(PatchApply, EmptyPatchKeepsTheRootAndStoresNothing) {
  MemoryModelDelegate store;
  PatchFixture f;
  TreeFixture tree = sample_tree();
  Recorder recorder(store);
  Applied applied = apply(f, tree, store, &recorder);
  ASSERT_EQ(applied.result, ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(applied.root(), tree.id_of(store, "")));
  EXPECT_TRUE(ObjectIdV1::equal(applied.outputs[0], OBJECT_NONE));
  EXPECT_EQ(recorder.puts, 0u);
  EXPECT_TRUE(recorder.reads.empty());
}

// A blob change three levels down: the file and each ancestor are patched
// in place with the new child id; untouched siblings are never read.
TEST(PatchApply, DeepBlobChangeRewritesOnlyTheAncestors) {
  MemoryModelDelegate store;
  TreeFixture tree = sample_tree();
  tree.store(store);
  PatchFixture f;
  int a = f.entry(1, "a", PATCH_APPLY_TREE);
  int b = f.entry(a, "b", PATCH_APPLY_TREE);
  int c = f.entry(b, "c", PATCH_APPLY_TREE);
  int deep = f.entry(c, "deep.txt");
  f.op(deep).set_blob(fixture_blob("deep"), fixture_blob("deep v2"));

  Recorder recorder(store);
  Applied applied = apply(f, tree, store, &recorder);
  ASSERT_EQ(applied.result, ModelResult::SUCCESS);
  // The file, three folders and the root: five new objects, each stored once.
  EXPECT_EQ(recorder.puts, 5u);

  TreeFixture expected = tree;
  expected.file("a/b/c/deep.txt", "deep v2");
  EXPECT_TRUE(ObjectIdV1::equal(applied.root(), expected_root(expected)));
  EXPECT_TRUE(ObjectIdV1::equal(applied.outputs[deep], expected.id_of(store, "a/b/c/deep.txt")));
  EXPECT_TRUE(ObjectIdV1::equal(applied.outputs[a], expected.id_of(store, "a")));
  for (const char* sibling : {"a/b/c/other.txt", "a/side.txt", "docs", "docs/readme.md", "top.bin", "empty"}) {
    EXPECT_FALSE(recorder.was_read(tree.id_of(store, sibling))) << sibling;
  }
  // In place: the new folder has the old one's bytes but for the child id.
  const Object* old_c = store.object(tree.id_of(store, "a/b/c"));
  const Object* new_c = store.object(applied.outputs[c]);
  ASSERT_NE(new_c, nullptr);
  ASSERT_EQ(Object::size_of(old_c), Object::size_of(new_c));
  size_t differing = 0;
  for (uint32_t i = 0; i < Object::size_of(old_c); ++i) {
    differing += reinterpret_cast<const uint8_t*>(old_c)[i] != reinterpret_cast<const uint8_t*>(new_c)[i];
  }
  EXPECT_GT(differing, 0u);
  EXPECT_LE(differing, ObjectIdV1::SIZE);
}

// Renaming inside one folder: the old name is removed and the new one
// created for the same input; the folder is rebuilt and the moved file
// keeps its id.
TEST(PatchApply, RenameInsideOneFolderRebuildsIt) {
  MemoryModelDelegate store;
  TreeFixture tree = sample_tree();
  PatchFixture f;
  int docs = f.entry(1, "docs", PATCH_APPLY_TREE);
  int notes = f.entry(docs, "notes.md");
  f.op(docs).set_entry("notes.md", notes, 0).set_entry("renamed.md", 0, notes);
  Applied applied = apply(f, tree, store);
  ASSERT_EQ(applied.result, ModelResult::SUCCESS);

  TreeFixture expected = tree;
  expected.move("docs/notes.md", "docs/renamed.md");
  EXPECT_TRUE(ObjectIdV1::equal(applied.root(), expected_root(expected)));
  EXPECT_TRUE(ObjectIdV1::equal(applied.outputs[notes], tree.id_of(store, "docs/notes.md")));
  const auto* new_docs = reinterpret_cast<const ObjectTree*>(store.object(applied.outputs[docs]));
  ASSERT_NE(new_docs, nullptr);
  EXPECT_EQ(ObjectTree::get_entry_index(new_docs, str("notes.md")), -1);
  EXPECT_NE(ObjectTree::get_entry_index(new_docs, str("renamed.md")), -1);
}

// Moving a subtree to another folder: both parents are rebuilt, the node is
// reached only through its new parent.
TEST(PatchApply, MoveBetweenFoldersRebuildsBothParents) {
  MemoryModelDelegate store;
  TreeFixture tree = sample_tree();
  PatchFixture f;
  int a = f.entry(1, "a", PATCH_APPLY_TREE);
  int b = f.entry(a, "b", PATCH_APPLY_TREE);
  int docs = f.entry(1, "docs", PATCH_APPLY_TREE);
  f.op(a).set_entry("b", b, 0);
  f.op(docs).set_entry("b-moved", 0, b);
  Applied applied = apply(f, tree, store);
  ASSERT_EQ(applied.result, ModelResult::SUCCESS);

  TreeFixture expected = tree;
  expected.move("a/b", "docs/b-moved");
  EXPECT_TRUE(ObjectIdV1::equal(applied.root(), expected_root(expected)));
  EXPECT_TRUE(ObjectIdV1::equal(applied.outputs[b], tree.id_of(store, "a/b")));
}

// Attribute changes: same length patched in place, other lengths and
// removals rebuilt, and the node's other properties carried over.
TEST(PatchApply, AttributeChangesInPlaceAndRebuilt) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"user.tag", "red", "blu"},    // same length: in place
      {"user.tag", "red", "green"},  // longer: rebuilt
      {"user.tag", "red", ""},       // removed: rebuilt
      {"user.new", "", "value"},     // added: rebuilt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": '" + c.before + "' -> '" + c.after + "'");
    MemoryModelDelegate store;
    TreeFixture tree = sample_tree();
    tree.executable("top.bin").time("top.bin", 77);
    PatchFixture f;
    int top = f.entry(1, "top.bin");
    f.op(top).set_xattr(c.name, c.before, c.after);
    Applied applied = apply(f, tree, store);
    ASSERT_EQ(applied.result, ModelResult::SUCCESS);
    TreeFixture expected = tree;
    if (*c.after) {
      expected.xattr("top.bin", c.name, c.after);
    } else {
      expected.remove_xattr("top.bin", c.name);
    }
    EXPECT_TRUE(ObjectIdV1::equal(applied.root(), expected_root(expected)));
  }
}

// New nodes: a new file without a blob change is the empty blob at time 0,
// not executable; every property the operation sets is taken, and an
// attribute with an empty value is left out.
TEST(PatchApply, NewNodesGetTheDefaults) {
  MemoryModelDelegate store;
  TreeFixture tree = sample_tree();
  PatchFixture f;
  int folder = f.unlinked(PATCH_APPLY_TREE);
  int plain = f.unlinked(PATCH_APPLY_FILE_NODE);
  int tool = f.unlinked(PATCH_APPLY_FILE_NODE);
  f.op(1).set_entry("new", 0, folder);
  f.op(folder).set_entry("plain", 0, plain).set_entry("tool", 0, tool).set_time(0, 42).set_xattr("user.a", "", "1");
  f.op(tool)
      .set_executable(false, true)
      .set_time(0, 55)
      .set_blob(BLOB_NONE, fixture_blob("tool"))
      .set_xattr("user.gone", "", "")
      .set_xattr("user.kept", "", "yes");
  Applied applied = apply(f, tree, store);
  ASSERT_EQ(applied.result, ModelResult::SUCCESS);

  TreeFixture expected = tree;
  expected.dir("new").time("new", 42).xattr("new", "user.a", "1");
  expected.file("new/plain", BLOB_NONE).time("new/plain", 0);
  expected.file("new/tool", fixture_blob("tool"), true).time("new/tool", 55).xattr("new/tool", "user.kept", "yes");
  EXPECT_TRUE(ObjectIdV1::equal(applied.root(), expected_root(expected)));
  const auto* plain_object = reinterpret_cast<const ObjectFile*>(store.object(applied.outputs[plain]));
  ASSERT_NE(plain_object, nullptr);
  EXPECT_TRUE(BlobId::equal(plain_object->blob_id, BLOB_NONE));
  EXPECT_EQ(plain_object->time_created, 0);
  EXPECT_FALSE(Object::is_executable(plain_object));
}

// Several kinds of change at once, compared with the tree built directly.
TEST(PatchApply, MixedChangeMatchesTheIndependentlyBuiltTree) {
  MemoryModelDelegate store;
  TreeFixture tree = sample_tree();
  PatchFixture f;
  int a = f.entry(1, "a", PATCH_APPLY_TREE);
  int docs = f.entry(1, "docs", PATCH_APPLY_TREE);
  int top = f.entry(1, "top.bin");
  int side = f.entry(a, "side.txt");
  int b = f.entry(a, "b", PATCH_APPLY_TREE);
  int readme = f.entry(docs, "readme.md");
  int fresh = f.unlinked(PATCH_APPLY_FILE_NODE);
  int empty = f.entry(1, "empty", PATCH_APPLY_TREE);
  f.op(1).set_entry("a", a, 0).set_entry("archive", 0, a).set_entry("top.bin", top, 0);
  f.op(a).set_entry("side.txt", side, 0).set_time(TreeFixture::kDefaultTime, 5);
  f.op(docs).set_entry("old-readme.md", 0, readme).set_entry("readme.md", readme, fresh);
  f.op(b).set_executable(false, false).set_xattr("user.x", "", "x");
  f.op(readme).set_executable(false, true);
  f.op(fresh).set_blob(BLOB_NONE, fixture_blob("fresh readme"));
  f.op(empty).set_entry("inside", 0, top);
  Applied applied = apply(f, tree, store);
  ASSERT_EQ(applied.result, ModelResult::SUCCESS);

  TreeFixture expected = tree;
  expected.move("a", "archive").remove("archive/side.txt").time("archive", 5);
  expected.xattr("archive/b", "user.x", "x");
  expected.move("docs/readme.md", "docs/old-readme.md").executable("docs/old-readme.md");
  expected.file("docs/readme.md", fixture_blob("fresh readme")).time("docs/readme.md", 0);
  expected.move("top.bin", "empty/inside");
  EXPECT_TRUE(ObjectIdV1::equal(applied.root(), expected_root(expected)));
  // Removed nodes are outside the new tree.
  EXPECT_TRUE(ObjectIdV1::equal(applied.outputs[side], OBJECT_NONE));
}

// Objects already stored, and nodes that end up as they were, are not
// written again.
TEST(PatchApply, ExistingObjectsAreNotStoredAgain) {
  MemoryModelDelegate store;
  TreeFixture tree;
  tree.file("x/f", "one").file("y/f", "two").file("z", "z");
  PatchFixture f;
  int x = f.entry(1, "x", PATCH_APPLY_TREE);
  int xf = f.entry(x, "f");
  int z = f.entry(1, "z");
  f.op(xf).set_blob(fixture_blob("one"), fixture_blob("two"));
  // A stale "before" whose "after" is the current time: same object.
  f.op(z).set_time(5, TreeFixture::kDefaultTime);
  Recorder recorder(store);
  Applied applied = apply(f, tree, store, &recorder);
  ASSERT_EQ(applied.result, ModelResult::SUCCESS);
  TreeFixture expected = tree;
  expected.file("x/f", "two");
  EXPECT_TRUE(ObjectIdV1::equal(applied.root(), expected_root(expected)));
  EXPECT_TRUE(ObjectIdV1::equal(applied.outputs[x], tree.id_of(store, "y")));
  EXPECT_TRUE(ObjectIdV1::equal(applied.outputs[z], tree.id_of(store, "z")));
  // Only the root is new.
  EXPECT_EQ(recorder.puts, 1u);
}

TEST(PatchApply, TwoOperationsOnOneInputStoreNothing) {
  MemoryModelDelegate store;
  TreeFixture tree = sample_tree();
  tree.store(store);
  uint64_t puts_before = store.calls[MemoryModelDelegate::PUT_OBJECT];
  PatchFixture f;
  int top = f.entry(1, "top.bin");
  f.op(1).set_time(TreeFixture::kDefaultTime, 1);
  f.op(top).set_time(TreeFixture::kDefaultTime, 2);
  f.op(top).set_time(TreeFixture::kDefaultTime, 3);
  Patch patch = f.patch();
  std::vector<ObjectIdV1> inputs = input_ids(patch, tree, store);
  std::vector<ObjectIdV1> outputs(inputs.size());
  LogCapture log;
  EXPECT_EQ(patch_apply(store, patch, {inputs.size(), inputs.data()}, {outputs.size(), outputs.data()}, nullptr),
            ModelResult::INVALID_DATA);
  EXPECT_EQ(store.calls[MemoryModelDelegate::PUT_OBJECT], puts_before);
  EXPECT_EQ(log.messages(spdlog::level::critical),
            std::vector<std::string>{"patch_apply() -- input 2 has multiple operations"});
}

// A stale in-place change (the attribute is missing, or its stored value
// has another length than the new one) is refused with the node's path.
TEST(PatchApply, StaleInPlaceAttributeChangeIsRefused) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    const char* message;
  };
  const Case cases[] = {
      {"user.none", "abc", "xyz",
       "patch_apply() -- ref: 2, xattr 'user.none' doesn't exist in obj_before, not allowed for in-place recompute"},
      {"user.tag", "abcd", "wxyz",
       "patch_apply() -- ref: 2, xattr 'user.tag' changed size (3 -> 4), not allowed for in-place recompute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryModelDelegate store;
    TreeFixture tree = sample_tree();
    PatchFixture f;
    int top = f.entry(1, "top.bin");
    f.op(top).set_xattr(c.name, c.before, c.after);
    LogCapture log;
    Applied applied = apply(f, tree, store);
    EXPECT_EQ(applied.result, ModelResult::INVALID_DATA);
    std::vector<std::string> messages = log.messages(spdlog::level::critical);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], c.message);
    EXPECT_EQ(messages[1], "patch_apply() recompute loop failed -- ref: 2/3, result: INVALID_DATA, path: top.bin");
  }
}

TEST(PatchApply, StorageFailuresAreReported) {
  // The old object of a changed node is missing.
  {
    MemoryModelDelegate store;
    TreeFixture tree = sample_tree();
    PatchFixture f;
    int docs = f.entry(1, "docs", PATCH_APPLY_TREE);
    int readme = f.entry(docs, "readme.md");
    f.op(readme).set_time(TreeFixture::kDefaultTime, 9);
    tree.store(store);
    Patch patch = f.patch();
    std::vector<ObjectIdV1> inputs = input_ids(patch, tree, store);
    store.objects.erase(inputs[readme]);
    std::vector<ObjectIdV1> outputs(inputs.size());
    LogCapture log;
    EXPECT_EQ(patch_apply(store, patch, {inputs.size(), inputs.data()}, {outputs.size(), outputs.data()}, nullptr),
              ModelResult::OBJECT_NOT_FOUND);
    std::vector<std::string> messages = log.messages(spdlog::level::critical);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].rfind("patch_apply() OBJECT_NOT_FOUND in recompute_in_place -- ref: 3, path: docs/readme.md",
                                0),
              0u)
        << messages[0];
  }
  // The store refuses the new object.
  {
    MemoryModelDelegate store;
    TreeFixture tree = sample_tree();
    tree.store(store);
    store.fail(MemoryModelDelegate::PUT_OBJECT);
    PatchFixture f;
    int top = f.entry(1, "top.bin");
    f.op(top).set_time(TreeFixture::kDefaultTime, 9);
    Patch patch = f.patch();
    std::vector<ObjectIdV1> inputs = input_ids(patch, tree, store);
    std::vector<ObjectIdV1> outputs(inputs.size());
    LogCapture log;
    EXPECT_EQ(patch_apply(store, patch, {inputs.size(), inputs.data()}, {outputs.size(), outputs.data()}, nullptr),
              ModelResult::PUT_OBJECT_FAILED);
    std::vector<std::string> messages = log.messages(spdlog::level::critical);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("patch_apply() PUT_OBJECT_FAILED -- ref: 2, path: top.bin, obj_id_before: ", 0), 0u)
        << messages[0];
  }
}

// Changes a node cannot hold are refused before anything is built.
TEST(PatchApply, ChangesOfTheWrongNodeTypeAreRefused) {
  MemoryModelDelegate store;
  TreeFixture tree = sample_tree();
  tree.store(store);
  uint64_t puts_before = store.calls[MemoryModelDelegate::PUT_OBJECT];
  {
    PatchFixture f;
    int docs = f.entry(1, "docs", PATCH_APPLY_TREE);
    f.op(1).set_time(TreeFixture::kDefaultTime, 1);
    f.op(docs).set_blob(BLOB_NONE, fixture_blob("x"));
    Patch patch = f.patch();
    std::vector<ObjectIdV1> inputs = input_ids(patch, tree, store);
    std::vector<ObjectIdV1> outputs(inputs.size());
    EXPECT_EQ(patch_apply(store, patch, {inputs.size(), inputs.data()}, {outputs.size(), outputs.data()}, nullptr),
              ModelResult::INVALID_DATA);
  }
  {
    PatchFixture f;
    int top = f.entry(1, "top.bin");
    int fresh = f.unlinked(PATCH_APPLY_FILE_NODE);
    f.op(top).set_entry("child", 0, fresh);
    Patch patch = f.patch();
    std::vector<ObjectIdV1> inputs = input_ids(patch, tree, store);
    std::vector<ObjectIdV1> outputs(inputs.size());
    EXPECT_EQ(patch_apply(store, patch, {inputs.size(), inputs.data()}, {outputs.size(), outputs.data()}, nullptr),
              ModelResult::INVALID_DATA);
  }
  EXPECT_EQ(store.calls[MemoryModelDelegate::PUT_OBJECT], puts_before);
}

// A removal that names another entry than the one removed passes the patch
// rules but would leave one node in two places; it is refused. A change
// from no entry to no entry leaves an existing entry of that name alone.
TEST(PatchApply, MalformedEntryChangesDoNotCorruptTheTree) {
  {
    MemoryModelDelegate store;
    TreeFixture tree = sample_tree();
    PatchFixture f;
    int top = f.entry(1, "top.bin");
    f.op(1).set_entry("empty", top, 0).set_entry("twice", 0, top);
    LogCapture log;
    Applied applied = apply(f, tree, store);
    EXPECT_EQ(applied.result, ModelResult::INVALID_DATA);
  }
  {
    MemoryModelDelegate store;
    TreeFixture tree = sample_tree();
    PatchFixture f;
    int fresh = f.unlinked(PATCH_APPLY_FILE_NODE);
    f.op(1).set_entry("new", 0, fresh).set_entry("top.bin", 0, 0);
    Applied applied = apply(f, tree, store);
    ASSERT_EQ(applied.result, ModelResult::SUCCESS);
    TreeFixture expected = tree;
    expected.file("new", BLOB_NONE).time("new", 0);
    EXPECT_TRUE(ObjectIdV1::equal(applied.root(), expected_root(expected)));
  }
}

// Larger patches spill from the inline scratch to the heap, or use the
// caller's allocator, with the same result; so do patches large enough to
// work in a buffer of their own.
TEST(PatchApply, ResultDoesNotDependOnTheAllocator) {
  for (int files : {200, 900}) {
    TreeFixture tree;
    for (int i = 0; i < files; ++i) tree.file("big/file-" + std::to_string(i), "v1-" + std::to_string(i));
    PatchFixture f;
    int big = f.entry(1, "big", PATCH_APPLY_TREE);
    TreeFixture expected = tree;
    for (int i = 0; i < files; i += 3) {
      std::string name = "file-" + std::to_string(i);
      int file = f.entry(big, name);
      (void)file;
    }
    // Operations must follow input order.
    for (uint64_t ref = 3; ref < f.inputs.size(); ++ref) {
      std::string name(to_string_view(f.inputs[ref].entry_name));
      std::string seed = "v1-" + name.substr(5);
      f.op(int(ref)).set_blob(fixture_blob(seed), fixture_blob(seed + "-v2"));
      expected.file("big/" + name, seed + "-v2");
    }
    ObjectIdV1 want = expected_root(expected);
    {
      MemoryModelDelegate store;
      Applied applied = apply(f, tree, store);
      ASSERT_EQ(applied.result, ModelResult::SUCCESS);
      EXPECT_TRUE(ObjectIdV1::equal(applied.root(), want));
    }
    {
      MemoryModelDelegate store;
      Allocator heap;
      Applied applied = apply(f, tree, store, nullptr, &heap);
      ASSERT_EQ(applied.result, ModelResult::SUCCESS);
      EXPECT_TRUE(ObjectIdV1::equal(applied.root(), want));
    }
    (void)big;
  }
}

// A folder changed by one patch and then by another: the second hashing
// starts from the nodes the first kept. Every kind of entry change (a
// blob below, a removal, a creation, a rename) must give the ids of the
// tree built independently, and so must applying without a cache.
TEST(PatchApply, FolderChangedAgainHashesFromItsKeptNodes) {
  TreeFixture tree;
  for (int i = 0; i < 100; ++i) tree.file("big/file-" + std::to_string(i), "v1-" + std::to_string(i));
  tree.file("big/sub/inner", "inner");
  TreeHashCache cache(1u << 20);

  PatchFixture first;
  int big = first.entry(1, "big", PATCH_APPLY_TREE);
  int changed = first.entry(big, "file-10");
  first.op(changed).set_blob(fixture_blob("v1-10"), fixture_blob("v2-10"));
  TreeFixture middle = tree;
  middle.file("big/file-10", "v2-10");
  MemoryModelDelegate store;
  Applied once = apply(first, tree, store, nullptr, nullptr, &cache);
  ASSERT_EQ(once.result, ModelResult::SUCCESS);
  ASSERT_TRUE(ObjectIdV1::equal(once.root(), expected_root(middle)));

  PatchFixture second;
  big = second.entry(1, "big", PATCH_APPLY_TREE);
  int sub = second.entry(big, "sub", PATCH_APPLY_TREE);
  int inner = second.entry(sub, "inner");
  int gone = second.entry(big, "file-20");
  int moved = second.entry(big, "file-30");
  int fresh = second.unlinked(PATCH_APPLY_FILE_NODE);
  second.op(big)
      .set_entry("file-20", gone, 0)
      .set_entry("file-30", moved, 0)
      .set_entry("new", 0, fresh)
      .set_entry("renamed-30", 0, moved);
  second.op(inner).set_blob(fixture_blob("inner"), fixture_blob("inner v2"));
  second.op(fresh).set_blob(BLOB_NONE, fixture_blob("new"));
  TreeFixture last = middle;
  last.remove("big/file-20").move("big/file-30", "big/renamed-30").file("big/sub/inner", "inner v2");
  last.file("big/new", fixture_blob("new")).time("big/new", 0);
  ObjectIdV1 want = expected_root(last);

  uint64_t hits = cache.hits();
  Applied twice = apply(second, middle, store, nullptr, nullptr, &cache);
  ASSERT_EQ(twice.result, ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(twice.root(), want));
  EXPECT_TRUE(ObjectIdV1::equal(twice.outputs[big], last.id_of(store, "big")));
  // The big folder and the root were hashed from kept nodes.
  EXPECT_GE(cache.hits(), hits + 2);

  MemoryModelDelegate plain_store;
  Applied plain = apply(second, middle, plain_store, nullptr, nullptr, nullptr);
  ASSERT_EQ(plain.result, ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(plain.root(), want));
  (void)sub;
}

// Records every object stored, in order, and can refuse the stores from
// the n-th on.
class StoreLog final : public SubModelDelegate {
 public:
  explicit StoreLog(IModelDelegate& inner, uint64_t refuse_from = UINT64_MAX)
      : SubModelDelegate(inner), refuse_from(refuse_from) {}
  bool put_object(const ObjectIdV1& id, const Object* object) override {
    if (stored.size() >= refuse_from) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(object);
    stored.push_back({id, std::vector<uint8_t>(bytes, bytes + Object::size_of(object))});
    return inner.put_object(id, object);
  }

  struct Stored {
    ObjectIdV1 id;
    std::vector<uint8_t> bytes;
    bool operator==(const Stored& other) const {
      return std::memcmp(id.bytes, other.id.bytes, ObjectIdV1::SIZE) == 0 && bytes == other.bytes;
    }
  };
  std::vector<Stored> stored;
  uint64_t refuse_from;
};

// Six folders of twelve files, the even ones with a sub-folder, changed in
// every way a node can be: blobs below (in place), removals and renames
// (rebuilt), a move between folders, an attribute of the same length, a
// fresh folder whose two files are the same object (stored once), and
// nodes that stay as they were.
struct WideChange {
  TreeFixture tree;
  PatchFixture patch;
  // The input whose old object a test may take away: a file in the middle
  // of the order.
  int middle_file = 0;

  WideChange() {
    constexpr int FOLDERS = 6;
    for (int d = 0; d < FOLDERS; ++d) {
      std::string dir = "d" + std::to_string(d);
      for (int i = 0; i < 12; ++i) tree.file(dir + "/f" + std::to_string(i), dir + "-" + std::to_string(i));
      if (d % 2 == 0) {
        for (int j = 0; j < 3; ++j) tree.file(dir + "/sub/g" + std::to_string(j), dir + "-sub-" + std::to_string(j));
      }
      tree.xattr(dir, "user.tag", "aaaa");
    }
    // Operations go in input order, so they are collected first.
    std::map<int, std::function<void(PatchFixture&)>> ops;
    std::vector<int> folders;
    int moved = 0;
    for (int d = 0; d < FOLDERS; ++d) {
      std::string dir = "d" + std::to_string(d);
      int folder = patch.entry(1, dir, PATCH_APPLY_TREE);
      folders.push_back(folder);
      int changed = patch.entry(folder, "f1");
      int gone = patch.entry(folder, "f2");
      int renamed = patch.entry(folder, "f3");
      patch.entry(folder, "f5");  // mentioned, unchanged
      if (d == 3) middle_file = changed;
      ops[changed] = [dir](PatchFixture& f) {
        f.set_blob(fixture_blob(dir + "-1"), fixture_blob(dir + "-1 v2"));
      };
      if (d == 1) moved = patch.entry(folder, "f4");
      ops[folder] = [=](PatchFixture& f) {
        // An operation lists its entries in name order.
        std::map<std::string, std::pair<int, int>> entries{{"f2", {gone, 0}}, {"f3", {renamed, 0}}, {"r3", {0, renamed}}};
        if (d == 1) entries["f4"] = {moved, 0};
        if (d == 4) entries["from-d1"] = {0, moved};
        for (const auto& [name, refs] : entries) f.set_entry(name, refs.first, refs.second);
        if (d == 5) f.set_xattr("user.tag", "aaaa", "bbbb");
      };
      if (d % 2 == 0) {
        int sub = patch.entry(folder, "sub", PATCH_APPLY_TREE);
        int inner = patch.entry(sub, "g0");
        ops[inner] = [dir](PatchFixture& f) {
          f.set_blob(fixture_blob(dir + "-sub-0"), fixture_blob(dir + "-sub-0 v2"));
        };
      }
    }
    int fresh = patch.unlinked(PATCH_APPLY_TREE);
    int twin_a = patch.unlinked(PATCH_APPLY_FILE_NODE);
    int twin_b = patch.unlinked(PATCH_APPLY_FILE_NODE);
    int single = patch.unlinked(PATCH_APPLY_FILE_NODE);
    ops[1] = [=](PatchFixture& f) { f.set_entry("fresh", 0, fresh); };
    ops[fresh] = [=](PatchFixture& f) {
      f.set_entry("a", 0, twin_a).set_entry("b", 0, twin_b).set_entry("c", 0, single);
    };
    ops[twin_a] = [](PatchFixture& f) { f.set_blob(BLOB_NONE, fixture_blob("twin")); };
    ops[twin_b] = [](PatchFixture& f) { f.set_blob(BLOB_NONE, fixture_blob("twin")); };
    ops[single] = [](PatchFixture& f) { f.set_blob(BLOB_NONE, fixture_blob("single")); };
    for (auto& [ref, fill] : ops) fill(patch.op(ref));
  }
};

struct Outcome {
  ModelResult result;
  std::vector<ObjectIdV1> outputs;
  std::vector<StoreLog::Stored> stored;
  std::vector<std::string> messages;
};

// Applies the wide change to a store of its own. spoil may change the
// store before the patch runs; stores from refuse_from on are refused.
// Critical lines are captured unless capture_log is false (capturing
// changes the process's logger, which calls on other threads may not do).
Outcome apply_wide(WideChange& change, const PatchApplyOptions& options,
                   const std::function<void(MemoryModelDelegate&, const std::vector<ObjectIdV1>&)>& spoil = {},
                   uint64_t refuse_from = UINT64_MAX, bool capture_log = true) {
  MemoryModelDelegate store;
  Patch patch = change.patch.patch();
  EXPECT_TRUE(Patch::is_valid(patch));
  change.tree.store(store);
  std::vector<ObjectIdV1> inputs = input_ids(patch, change.tree, store);
  if (spoil) spoil(store, inputs);
  StoreLog log(store, refuse_from);
  std::optional<LogCapture> capture;
  if (capture_log) capture.emplace();
  Outcome outcome{ModelResult::SUCCESS, std::vector<ObjectIdV1>(inputs.size()), {}, {}};
  outcome.result = patch_apply(log, patch, {inputs.size(), inputs.data()},
                               {outcome.outputs.size(), outcome.outputs.data()}, nullptr, options);
  outcome.stored = log.stored;
  if (capture) outcome.messages = capture->messages(spdlog::level::critical);
  return outcome;
}

void expect_same_outcome(const Outcome& got, const Outcome& want, const std::string& label) {
  EXPECT_EQ(got.result, want.result) << label;
  ASSERT_EQ(got.outputs.size(), want.outputs.size()) << label;
  for (size_t i = 0; i < want.outputs.size(); ++i) {
    EXPECT_EQ(std::memcmp(got.outputs[i].bytes, want.outputs[i].bytes, ObjectIdV1::SIZE), 0) << label << ", ref " << i;
  }
  EXPECT_TRUE(got.stored == want.stored) << label << ": " << got.stored.size() << " objects stored, want "
                                         << want.stored.size();
  EXPECT_EQ(got.messages, want.messages) << label;
}

PatchApplyOptions one_at_a_time(TreeHashCache* cache) {
  PatchApplyOptions options;
  options.tree_hashes = cache;
  options.hash_threads = 1;
  return options;
}

// Ways of splitting the work: threads, nodes a level needs before helpers
// start, nodes per run (one node per run, runs that cut levels apart, one
// run for everything).
struct Split {
  uint32_t threads;
  uint32_t min_parallel_nodes;
  uint32_t run_nodes;
};
constexpr Split SPLITS[] = {{4, 1, 1000}, {4, 1, 7}, {3, 1, 1}, {2, 3, 16}, {4, 1000, 5}};

std::vector<PatchApplyOptions> split_options(TreeHashCache* cache) {
  std::vector<PatchApplyOptions> all;
  for (const Split& split : SPLITS) {
    PatchApplyOptions options;
    options.tree_hashes = cache;
    options.hash_threads = split.threads;
    options.min_parallel_nodes = split.min_parallel_nodes;
    options.run_nodes = split.run_nodes;
    all.push_back(options);
  }
  return all;
}

std::string label_of(const PatchApplyOptions& options) {
  return "threads " + std::to_string(options.hash_threads) + ", min " + std::to_string(options.min_parallel_nodes) +
         ", run " + std::to_string(options.run_nodes) + (options.tree_hashes ? ", cache" : ", no cache");
}

// Hashing a level on several threads gives the ids, the objects and the
// order of storing of one node at a time, with a shared cache and without.
TEST(PatchApplyThreads, StoresWhatOneNodeAtATimeStores) {
  WideChange change;
  TreeHashCache shared(1u << 20);
  for (TreeHashCache* cache : {&shared, static_cast<TreeHashCache*>(nullptr)}) {
    Outcome want = apply_wide(change, one_at_a_time(cache));
    ASSERT_EQ(want.result, ModelResult::SUCCESS);
    // The twin files are one object, stored once.
    ASSERT_GT(want.stored.size(), 20u);
    for (const PatchApplyOptions& options : split_options(cache)) {
      expect_same_outcome(apply_wide(change, options), want, label_of(options));
    }
  }
}

// Failures stop where one node at a time stops: a missing old object in
// the middle of the order, and a store refused part way. What was stored
// before, the ids and the lines logged are the same.
TEST(PatchApplyThreads, FailuresMatchOneNodeAtATime) {
  WideChange change;
  auto drop_middle_file = [&change](MemoryModelDelegate& store, const std::vector<ObjectIdV1>& inputs) {
    store.objects.erase(inputs[change.middle_file]);
  };
  Outcome missing = apply_wide(change, one_at_a_time(nullptr), drop_middle_file);
  ASSERT_EQ(missing.result, ModelResult::OBJECT_NOT_FOUND);
  ASSERT_FALSE(missing.stored.empty());
  Outcome refused = apply_wide(change, one_at_a_time(nullptr), {}, 9);
  ASSERT_EQ(refused.result, ModelResult::PUT_OBJECT_FAILED);
  ASSERT_EQ(refused.stored.size(), 9u);
  for (const PatchApplyOptions& options : split_options(nullptr)) {
    expect_same_outcome(apply_wide(change, options, drop_middle_file), missing, "missing, " + label_of(options));
    expect_same_outcome(apply_wide(change, options, {}, 9), refused, "refused, " + label_of(options));
  }
}

// Calls on several threads at once share the process's hashing helpers;
// each still stores what one node at a time stores.
TEST(PatchApplyThreads, ConcurrentCallsShareTheHelpers) {
  WideChange change;
  TreeHashCache shared(1u << 20);
  Outcome want = apply_wide(change, one_at_a_time(&shared));
  ASSERT_EQ(want.result, ModelResult::SUCCESS);
  PatchApplyOptions options;
  options.tree_hashes = &shared;
  options.hash_threads = 4;
  options.min_parallel_nodes = 1;
  options.run_nodes = 5;
  constexpr int CALLERS = 3;
  std::vector<Outcome> got(CALLERS);
  {
    // Each caller has its own copy of the fixture: its patch is rebuilt
    // from the fixture's arrays.
    std::vector<WideChange> changes(CALLERS);
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS; ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < 5; ++round) got[c] = apply_wide(changes[c], options, {}, UINT64_MAX, false);
      });
    }
    for (std::thread& caller : callers) caller.join();
  }
  for (int c = 0; c < CALLERS; ++c) {
    EXPECT_EQ(got[c].result, want.result);
    EXPECT_TRUE(got[c].stored == want.stored) << "caller " << c;
    ASSERT_EQ(got[c].outputs.size(), want.outputs.size());
    for (size_t i = 0; i < want.outputs.size(); ++i) {
      EXPECT_EQ(std::memcmp(got[c].outputs[i].bytes, want.outputs[i].bytes, ObjectIdV1::SIZE), 0) << "ref " << i;
    }
  }
}

}  // namespace

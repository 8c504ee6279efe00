#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "abstract/model/tree_diff.h"
#include "common/logging.h"
#include "support/log_capture.h"
#include "support/memory_model_delegate.h"
#include "support/tree_fixture.h"

namespace {

// Remembers every object id the diff reads.
class ReadRecorder final : public SubModelDelegate {
 public:
  explicit ReadRecorder(IModelDelegate& inner) : SubModelDelegate(inner) {}
  const Object* object(const ObjectIdV1& id) const override {
    reads.insert(id);
    ++count;
    return inner.object(id);
  }
  mutable std::set<ObjectIdV1, ObjectIdV1::Compare> reads;
  mutable int count = 0;
};

// A diff of two fixture trees with the patch read back by path.
struct Diffed {
  MemoryModelDelegate store;
  Allocator allocator;
  ObjectIdV1 src_root;
  ObjectIdV1 dst_root;
  Patch patch{};
  int result = -1;

  Diffed(const TreeFixture& src, const TreeFixture& dst) {
    src_root = src.store(store);
    dst_root = dst.store(store);
    result = tree_diff(&allocator, store, src_root, dst_root, &patch, nullptr, TreeDiffStyle::QUIET);
  }

  // The input's place: "path" for an ENTRY, "+TYPE" for an UNLINKED input.
  std::string describe(int ref) const {
    const PatchInput& input = patch.inputs[ref];
    switch (PatchInput::type(input)) {
      case PatchInput::ROOT:
        return "/";
      case PatchInput::UNLINKED:
        return PatchInput::node_type(input) == Object::TYPE_TREE_NODE ? "+dir" : "+file";
      case PatchInput::ENTRY: {
        std::string parent = input.parent_ref == 1 ? "" : describe(input.parent_ref) + "/";
        return parent + std::string(to_string_view(input.entry_name));
      }
    }
    return "?";
  }
  const PatchOp* op_of(const std::string& where) const {
    for (const PatchOp& op : patch.operations) {
      if (describe(op.input_ref) == where) return &op;
    }
    return nullptr;
  }
  // The entry sets of an operation as "name:before>after".
  std::vector<std::string> entries_of(const std::string& where) const {
    std::vector<std::string> out;
    const PatchOp* op = op_of(where);
    if (!op) return {"no operation"};
    for (const auto& [name, set] : op->entries_to_set) {
      auto side = [&](int ref) { return ref == 0 ? std::string("0") : describe(ref); };
      out.push_back(std::string(to_string_view(name)) + ":" + side(set.before) + ">" + side(set.after));
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST(TreeDiffPatch, ContentChangeInPlaceIsOneBlobOperation) {
  TreeFixture src = TreeFixture().file("a/f", "1").file("a/g");
  Diffed d(src, TreeFixture(src).file("a/f", "2"));
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.patch.operations.size, 1u);
  const PatchOp& op = d.patch.operations[0];
  EXPECT_EQ(d.describe(op.input_ref), "a/f");
  EXPECT_TRUE(BlobId::equal(*op.blob.before, fixture_blob("1")));
  EXPECT_TRUE(BlobId::equal(*op.blob.after, fixture_blob("2")));
  EXPECT_EQ(op.entries_to_set.size, 0u);
}

TEST(TreeDiffPatch, MovedUnchangedFileHasNoOperationOfItsOwn) {
  TreeFixture src = TreeFixture().file("a/f", "1").file("a/keep").file("b/other");
  Diffed d(src, TreeFixture(src).move("a/f", "b/g"));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.op_of("a/f"), nullptr);
  EXPECT_EQ(d.entries_of("a"), (Strings{"f:a/f>0"}));
  EXPECT_EQ(d.entries_of("b"), (Strings{"g:0>a/f"}));
  EXPECT_EQ(d.patch.operations.size, 2u);
}

TEST(TreeDiffPatch, NewEmptyFolderIsAnUnlinkedInput) {
  TreeFixture src = TreeFixture().file("f");
  Diffed d(src, TreeFixture(src).dir("fresh").time("fresh", 4242));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.entries_of("/"), (Strings{"fresh:0>+dir"}));
  const PatchOp* op = d.op_of("+dir");
  ASSERT_NE(op, nullptr);
  const PatchInput& input = d.patch.inputs[op->input_ref];
  EXPECT_EQ(input.type_byte, PatchInput::UNLINKED | Object::TYPE_TREE_NODE);
  EXPECT_EQ(input.unlinked_object_id, nullptr);
  EXPECT_EQ(input.parent_ref, 0);
  EXPECT_EQ(op->time_created.before, 0);
  EXPECT_EQ(op->time_created.after, 4242);
  EXPECT_EQ(op->entries_to_set.size, 0u);
}

TEST(TreeDiffPatch, DeletedFileGoesToBlobNone) {
  TreeFixture src = TreeFixture().file("a/f", "1").file("a/g", "2").xattr("a/f", "user.k", "v");
  Diffed d(src, TreeFixture(src).remove("a/f"));
  ASSERT_EQ(d.result, 0);
  const PatchOp* op = d.op_of("a/f");
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(BlobId::equal(*op->blob.before, fixture_blob("1")));
  EXPECT_EQ(op->blob.after, &BLOB_NONE);
  EXPECT_EQ(op->time_created.after, 0);
  ASSERT_EQ(op->xattrs_to_set.size, 1u);
  EXPECT_EQ(op->xattrs_to_set[0].second.after.size, 0u);
  EXPECT_EQ(d.entries_of("a"), (Strings{"f:a/f>0"}));
}

TEST(TreeDiffPatch, EntrySetsAreInPlainByteOrder) {
  // Tree order follows name hashes; the patch lists names bytewise.
  TreeFixture src = TreeFixture().file("keep");
  TreeFixture dst(src);
  Strings names = {"b", "a", "ab", "B", "a.txt", "zz", "_"};
  for (const std::string& n : names) dst.file(n, n + "-new");
  Diffed d(src, dst);
  ASSERT_EQ(d.result, 0);
  Strings got = d.entries_of("/");
  Strings expected;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) expected.push_back(n + ":0>+file");
  EXPECT_EQ(got, expected);
}

TEST(TreeDiffDriver, EqualRootsGiveTheEmptyPatchWithoutExpanding) {
  MemoryModelDelegate store;
  ObjectIdV1 root = TreeFixture().file("a/b/c").store(store);
  ReadRecorder recorder(store);
  Allocator allocator;
  Patch patch{};
  LogCapture capture(spdlog::get("model"));
  EXPECT_EQ(tree_diff(&allocator, recorder, root, root, &patch, nullptr, TreeDiffStyle::NORMAL), 0);
  EXPECT_EQ(patch.inputs.size, 2u);
  EXPECT_EQ(patch.operations.size, 0u);
  EXPECT_EQ(recorder.count, 2);  // the two root lookups
  EXPECT_TRUE(capture.messages(spdlog::level::info).empty());
}

TEST(TreeDiffDriver, RootFailuresAreLoggedWithTheirResult) {
  MemoryModelDelegate store;
  Allocator a;
  ObjectIdV1 tree = TreeFixture().file("f").store(store);
  ObjectIdV1 file = TreeFixture().file("f").id_of(store, "f");
  ObjectIdV1 missing = TreeFixture().file("g").id_of(store, "");
  store.objects.erase(missing);
  struct Case {
    ObjectIdV1 src, dst;
    int result;
    std::string log_start;
  } cases[] = {
      {missing, tree, 2, "source or destination root object missing -- src: "},
      {tree, missing, 2, "source or destination root object missing -- src: "},
      {file, tree, 25, "source or destination root is not a tree object -- src_type: 32, dst_type: 16"},
  };
  for (const Case& c : cases) {
    Patch patch{};
    Patch untouched = patch;
    LogCapture capture(spdlog::get("model"));
    EXPECT_EQ(tree_diff(&a, store, c.src, c.dst, &patch, nullptr, TreeDiffStyle::QUIET), c.result);
    Strings lines = capture.messages(spdlog::level::critical);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.log_start, 0), 0u) << lines[0];
    EXPECT_EQ(patch.inputs.data, untouched.inputs.data);
  }
  // Which root is missing is named.
  Patch patch{};
  LogCapture capture(spdlog::get("model"));
  tree_diff(&a, store, tree, missing, &patch, nullptr, TreeDiffStyle::QUIET);
  EXPECT_NE(capture.messages()[0].find("src_null: false, dst_null: true"), std::string::npos);
}

TEST(TreeDiffDriver, MissingEntryObjectNamesTheEntry) {
  TreeFixture src = TreeFixture().file("a/f", "1");
  TreeFixture dst = TreeFixture().file("a/f", "2").file("a/lost", "L");
  MemoryModelDelegate store;
  ObjectIdV1 s = src.store(store), t = dst.store(store);
  ObjectIdV1 lost = dst.id_of(store, "a/lost");
  store.objects.erase(lost);
  Allocator a;
  Patch patch{};
  LogCapture capture(spdlog::get("model"));
  EXPECT_EQ(tree_diff(&a, store, s, t, &patch, nullptr, TreeDiffStyle::QUIET), 2);
  Strings lines = capture.messages(spdlog::level::critical);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find("entry object missing during tree expansion"), std::string::npos);
  EXPECT_NE(lines[0].find("entry: lost"), std::string::npos);
}

TEST(TreeDiffDriver, NormalStyleLogsTwoTimesQuietNone) {
  TreeFixture src = TreeFixture().file("f", "1");
  TreeFixture dst = TreeFixture().file("f", "2");
  for (TreeDiffStyle style : {TreeDiffStyle::NORMAL, TreeDiffStyle::QUIET}) {
    MemoryModelDelegate store;
    ObjectIdV1 s = src.store(store), t = dst.store(store);
    Allocator a;
    Patch patch{};
    LogCapture capture(spdlog::get("model"));
    ASSERT_EQ(tree_diff(&a, store, s, t, &patch, nullptr, style), 0);
    Strings lines = capture.messages(spdlog::level::info);
    if (style == TreeDiffStyle::QUIET) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Expansion in tree diff took: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Total time for tree diff took: ", 0), 0u);
  }
}

TEST(TreeDiffDriver, ADeepChangeExpandsOnlyTheFoldersOnItsPath) {
  TreeFixture src;
  for (const char* top : {"x", "y", "a/side"}) {
    for (int i = 0; i < 5; ++i) src.file(std::string(top) + "/sub/f" + std::to_string(i), top);
  }
  src.file("a/b/c/deep", "1");
  TreeFixture dst = TreeFixture(src).file("a/b/c/deep", "2");
  MemoryModelDelegate store;
  ObjectIdV1 s = src.store(store), t = dst.store(store);
  ReadRecorder recorder(store);
  Allocator a;
  Patch patch{};
  ASSERT_EQ(tree_diff(&a, recorder, s, t, &patch, nullptr, TreeDiffStyle::QUIET), 0);
  // The children of unchanged folders are never read.
  for (const char* unread : {"x/sub", "y/sub", "a/side/sub"}) {
    EXPECT_EQ(recorder.reads.count(src.id_of(store, unread)), 0u) << unread;
  }
  ASSERT_EQ(patch.operations.size, 1u);
}

}  // namespace

#include "abstract/model/tree_merger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "abstract/model/tree_diff.h"
#include "abstract/types/unique_id.h"
#include "support/log_capture.h"
#include "support/memory_model_delegate.h"
#include "support/merge_support.h"
#include "support/model_store.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint32_t DRIVE = 1;

Hash machine() {
  Hash hash{};
  for (uint64_t i = 0; i < Hash::SIZE; ++i) hash.bytes[i] = uint8_t(0x40 + i);
  return hash;
}

const Path* path_of(Allocator* allocator, const char* text) { return Path::from_c_string(allocator, text, '/'); }

std::string text_of(const Path* path) {
  Allocator allocator;
  return std::string(to_string_view(Path::to_string(path, &allocator, '/', NameSafety::UNICODE)));
}

// Every node of the base carries its own "dev.vemrafs.uuid", so that a tree
// diff pairs nodes by identity and never pairs a conflict copy with the
// version it stands beside.
TreeFixture base_tree() {
  TreeFixture t;
  t.file("docs/x.txt", "x").file("docs/y.txt", "y").file("docs/sub/deep", "deep").file("top", "top");
  t.file("b/z", "z").dir("empty");
  uint8_t seed = 1;
  for (const std::string& path : t.paths()) {
    if (!path.empty()) t.uuid(path, seed++);
  }
  return t;
}

// New content for an existing file, keeping its attributes (its identity
// above all: TreeFixture::file replaces the whole node).
TreeFixture& rewrite(TreeFixture& t, const std::string& path, std::string_view content) {
  std::map<std::string, std::string> xattrs = t.node(path).xattrs;
  t.file(path, content);
  for (const auto& [name, value] : xattrs) t.xattr(path, name, value);
  return t;
}

// A left version re-created in the merged tree: the left tree's node at
// `left_path` (with its subtree), found in the merged tree at the one path
// of its folder that matches `merged_name` (a regular expression over the
// last component).
struct Copy {
  std::string left_path;
  std::string merged_name;
};

struct MergeCase {
  const char* name;
  std::function<void(TreeFixture&)> left;
  std::function<void(TreeFixture&)> right;
  // The merged tree, starting from the right tree, without conflict copies.
  std::function<void(TreeFixture&)> merged;
  std::vector<Copy> copies;
  // A warning must name this path ("" for no warning).
  std::string dropped = "";
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string last_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies the left node at from (and its subtree) into expected at to, with
// the identities the merge gave the copies, read from the merged tree.
void add_copy(const TreeFixture& left, const std::string& from, const std::string& to, TreeFixture& expected,
              const IModelDelegate& store, const ObjectIdV1& merged_root) {
  std::set<std::string> old_uuids;
  for (const std::string& path : left.paths()) {
    if (path != from && path.rfind(from + "/", 0) != 0) continue;
    const std::string target = to + path.substr(from.size());
    const TreeFixture::Node& node = left.node(path);
    if (node.type == Object::TYPE_FILE_NODE) {
      expected.file(target, node.blob, node.executable);
    } else {
      expected.dir(target).executable(target, node.executable);
    }
    expected.time(target, node.time_created);
    for (const auto& [name, value] : node.xattrs) expected.xattr(target, name, value);
    const Object* made = object_at(store, merged_root, target);
    ASSERT_NE(made, nullptr) << "no copy at " << target;
    std::string uuid = xattr_text(made, Object::XATTR_DEV_VEMRAFS_UUID);
    ASSERT_EQ(uuid.size(), UniqueId::SIZE) << target;
    auto old = node.xattrs.find(Object::XATTR_DEV_VEMRAFS_UUID);
    if (old != node.xattrs.end()) {
      EXPECT_NE(uuid, old->second) << "the copy at " << target << " kept its identity";
    }
    expected.xattr(target, Object::XATTR_DEV_VEMRAFS_UUID, uuid);
  }
}

class TreeMergerTest : public testing::TestWithParam<std::tuple<ModelStoreKind, MergeCase>> {};

TEST_P(TreeMergerTest, MergesBothSides) {
  const auto& [kind, c] = GetParam();
  TestModelStore store(kind);
  TreeFixture base = base_tree();
  TreeFixture left = base, right = base;
  c.left(left);
  c.right(right);
  TreeFixture expected = right;
  c.merged(expected);

  ObjectIdV1 base_root = base.store(store), left_root = left.store(store), right_root = right.store(store);
  ObjectIdV1 base_commit = store_commit(store, base_root, OBJECT_NONE, 1);
  ObjectIdV1 left_commit = store_commit(store, left_root, base_commit, 2);
  ObjectIdV1 right_commit = store_commit(store, right_root, base_commit, 3);
  store.set_drive(DRIVE, left_commit, 1);

  LogCapture capture(spdlog::get("tree_merger"));
  const uint64_t puts_before = store.calls[TestModelStore::Slot::PUT_OBJECT];
  Allocator allocator;
  Patch left_to_merged, right_to_merged;
  ASSERT_EQ(tree_merger(&allocator, store, DRIVE, machine(), left_commit, right_commit, base_commit,
                        &left_to_merged, &right_to_merged),
            ModelResult::SUCCESS);
  EXPECT_EQ(store.calls[TestModelStore::Slot::PUT_OBJECT], puts_before) << "the merge wrote to the store";
  ASSERT_TRUE(Patch::is_valid(left_to_merged));
  ASSERT_TRUE(Patch::is_valid(right_to_merged));

  ObjectIdV1 merged_from_right = apply_to_tree(store, right_to_merged, right_root);
  ObjectIdV1 merged_from_left = apply_to_tree(store, left_to_merged, left_root);
  EXPECT_TRUE(ObjectIdV1::equal(merged_from_right, merged_from_left))
      << "from the right: " << testing::PrintToString(tree_listing(store, merged_from_right))
      << "\nfrom the left: " << testing::PrintToString(tree_listing(store, merged_from_left));

  for (const Copy& copy : c.copies) {
    std::string folder = parent_of(copy.left_path);
    std::vector<std::string> matches;
    for (const std::string& path : tree_listing(store, merged_from_right)) {
      std::string plain = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
      if (parent_of(plain) == folder && std::regex_match(last_of(plain), std::regex(copy.merged_name))) {
        if (!expected.has(plain)) matches.push_back(plain);
      }
    }
    ASSERT_EQ(matches.size(), 1u) << "copy of " << copy.left_path << ": "
                                  << testing::PrintToString(tree_listing(store, merged_from_right));
    add_copy(left, copy.left_path, matches[0], expected, store, merged_from_right);
  }
  ObjectIdV1 expected_root = expected.store(store);
  EXPECT_TRUE(ObjectIdV1::equal(merged_from_right, expected_root))
      << "got " << testing::PrintToString(tree_listing(store, merged_from_right)) << "\nwant "
      << testing::PrintToString(tree_listing(store, expected_root));

  std::vector<std::string> warnings = capture.messages(spdlog::level::warn);
  if (c.dropped.empty()) {
    EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
  } else {
    ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].rfind(c.dropped + " ", 0), 0u) << warnings[0];
  }
}

const std::string CONFLICT = "-conflict-[0-9]+";

const MergeCase MERGE_CASES[] = {
    {"DisjointChangesMergeCleanly", [](TreeFixture& l) { rewrite(l, "docs/x.txt", "left").file("new-left", "nl"); },
     [](TreeFixture& r) { rewrite(rewrite(r, "docs/y.txt", "right"), "b/z", "right-z").remove("top"); },
     [](TreeFixture& m) { rewrite(m, "docs/x.txt", "left").file("new-left", "nl"); },
     {}},
    {"SameFileChangedOnBothSides", [](TreeFixture& l) { rewrite(l, "docs/x.txt", "left"); },
     [](TreeFixture& r) { rewrite(r, "docs/x.txt", "right"); }, [](TreeFixture&) {},
     {{"docs/x.txt", "x\\.txt" + CONFLICT}}},
    {"BothCreateTheSameName",
     [](TreeFixture& l) { l.file("docs/new.txt", "left").uuid("docs/new.txt", 50); },
     [](TreeFixture& r) { r.file("docs/new.txt", "right").uuid("docs/new.txt", 51); }, [](TreeFixture&) {},
     {{"docs/new.txt", "new\\.txt" + CONFLICT}}},
    {"BothCreateTheSameFolder",
     [](TreeFixture& l) {
       l.file("n/a", "a").file("n/b", "b").uuid("n", 60).uuid("n/a", 61).uuid("n/b", 62);
     },
     [](TreeFixture& r) { r.file("n/c", "c").uuid("n", 70).uuid("n/c", 71); }, [](TreeFixture&) {},
     {{"n", "n" + CONFLICT}}},
    {"LeftDeletesWhatRightChanged", [](TreeFixture& l) { l.remove("docs/x.txt"); },
     [](TreeFixture& r) { rewrite(r, "docs/x.txt", "right"); }, [](TreeFixture&) {},
     {}},
    {"LeftChangesWhatRightDeleted", [](TreeFixture& l) { rewrite(l, "docs/x.txt", "left"); },
     [](TreeFixture& r) { r.remove("docs/x.txt"); }, [](TreeFixture&) {},
     {}, "docs/x.txt"},
    {"LeftChangesInsideAFolderRightDeleted", [](TreeFixture& l) { rewrite(l, "docs/sub/deep", "left"); },
     [](TreeFixture& r) { r.remove("docs"); }, [](TreeFixture&) {},
     {}, "docs/sub/deep"},
    {"RightMovesWhatLeftChanged", [](TreeFixture& l) { rewrite(l, "docs/x.txt", "left"); },
     [](TreeFixture& r) { r.move("docs/x.txt", "b/x.txt"); }, [](TreeFixture&) {},
     {{"docs/x.txt", "x\\.txt"}}},
    {"TimesAloneMakeNoConflict",
     [](TreeFixture& l) { l.xattr("docs/x.txt", Object::XATTR_DEV_VEMRAFS_TIMES, std::string(16, '\x01')); },
     [](TreeFixture& r) { rewrite(r, "docs/x.txt", "right"); }, [](TreeFixture&) {},
     {}},
    {"TimesAloneAreCarriedOver",
     [](TreeFixture& l) { l.xattr("docs/x.txt", Object::XATTR_DEV_VEMRAFS_TIMES, std::string(16, '\x01')); },
     [](TreeFixture& r) { rewrite(r, "docs/y.txt", "right"); },
     [](TreeFixture& m) { m.xattr("docs/x.txt", Object::XATTR_DEV_VEMRAFS_TIMES, std::string(16, '\x01')); },
     {}},
};

INSTANTIATE_TEST_SUITE_P(
    Stores, TreeMergerTest,
    testing::Combine(testing::Values(ModelStoreKind::MEMORY, ModelStoreKind::DATABASE), testing::ValuesIn(MERGE_CASES)),
    [](const testing::TestParamInfo<std::tuple<ModelStoreKind, MergeCase>>& info) {
      return std::string(std::get<1>(info.param).name) + "_" + model_store_kind_name(std::get<0>(info.param));
    });

class TreeMergerFailureTest : public ModelStoreTest {};

// Three commits over base, left and right trees; the drive's local head is
// the left one.
struct Fork {
  ObjectIdV1 base, left, right;
};
Fork store_fork(TestModelStore& store, const TreeFixture& base, const TreeFixture& left, const TreeFixture& right) {
  Fork fork;
  fork.base = store_commit(store, base.store(store), OBJECT_NONE, 1);
  fork.left = store_commit(store, left.store(store), fork.base, 2);
  fork.right = store_commit(store, right.store(store), fork.base, 3);
  store.set_drive(DRIVE, fork.left, 1);
  return fork;
}

TEST_P(TreeMergerFailureTest, MissingOrWrongCommitsAreReported) {
  TestModelStore store(GetParam());
  TreeFixture base = base_tree();
  Fork fork = store_fork(store, base, base, base);
  ObjectIdV1 missing{};
  missing.bytes[0] = 0xEE;
  ObjectIdV1 tree = base.id_of(store, "");
  Allocator allocator;
  Patch l, r;
  EXPECT_EQ(tree_merger(&allocator, store, DRIVE, machine(), fork.left, missing, fork.base, &l, &r),
            ModelResult::OBJECT_NOT_FOUND);
  EXPECT_EQ(tree_merger(&allocator, store, DRIVE, machine(), fork.left, fork.right, tree, &l, &r),
            ModelResult::INVALID_DATA);
}

// A conflict name grown past the longest name fails the merge instead of
// stopping the process.
TEST_P(TreeMergerFailureTest, ConflictNameTooLongFailsTheMerge) {
  TestModelStore store(GetParam());
  const std::string name(250, 'n');
  TreeFixture base = base_tree();
  base.file(name, "b").uuid(name, 90);
  TreeFixture left = base, right = base;
  rewrite(left, name, "left");
  rewrite(right, name, "right");
  Fork fork = store_fork(store, base, left, right);
  Allocator allocator;
  Patch l, r;
  EXPECT_EQ(tree_merger(&allocator, store, DRIVE, machine(), fork.left, fork.right, fork.base, &l, &r),
            ModelResult::NAME_TOO_LONG);
}

TEST_P(TreeMergerFailureTest, DumpTreePrintsEntriesWithShortIds) {
  TestModelStore store(GetParam());
  TreeFixture tree;
  tree.file("d/f", "f").file("g", "g");
  ObjectIdV1 root = tree.store(store);
  Allocator allocator;
  auto short_id = [&](const char* path) {
    return std::string(to_string_view(ObjectIdV1::to_string_short(&allocator, tree.id_of(store, path))));
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(dump_tree(store, root, 1), ModelResult::SUCCESS);
  std::string printed = testing::internal::GetCapturedStdout();
  std::set<std::string> lines;
  for (size_t start = 0, end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(printed.substr(start, end - start));
  }
  EXPECT_EQ(lines, (std::set<std::string>{"  d (" + short_id("d") + ")/", "    f (" + short_id("d/f") + ")",
                                          "  g (" + short_id("g") + ")"}));
  EXPECT_EQ(dump_tree(store, tree.id_of(store, "g"), 0), ModelResult::INVALID_DATA);
}

INSTANTIATE_MODEL_STORE_SUITE(TreeMergerFailureTest);

TEST(TreeMerger, HighestBucketsAreTheTopMostPaths) {
  Allocator allocator;
  DynamicArray<const Path*> paths(&allocator);
  for (const char* text : {"a/b/c", "x", "a/b", "a/b", "x/y", "a/d", "ab", "a/b/c/d"}) {
    paths.push_back(path_of(&allocator, text));
  }
  DynamicArray<const Path*> buckets(&allocator);
  highest_buckets_for_side(paths, buckets);
  std::vector<std::string> texts;
  for (const Path* bucket : buckets) texts.push_back(text_of(bucket));
  EXPECT_EQ(texts, (std::vector<std::string>{"a/b", "x", "a/d", "ab"}));
}

TEST(TreeMerger, PatchEntriesNameChangedNodesByBaseAndSidePath) {
  MemoryModelDelegate store;
  TreeFixture base = base_tree();
  TreeFixture side = base;
  side.move("docs/y.txt", "b/y.txt")
      .remove("top")
      .file("docs/new", "n")
      .file("b/z", "changed")
      .xattr("docs/x.txt", Object::XATTR_DEV_VEMRAFS_TIMES, std::string(16, '\x02'))
      .file("empty/e", "e");
  ObjectIdV1 side_root = side.store(store);
  ObjectIdV1 base_root = base.store(store);
  Allocator allocator;
  Patch patch;
  ASSERT_EQ(tree_diff(&allocator, store, side_root, base_root, &patch, nullptr, TreeDiffStyle::QUIET), 0);
  DynamicArray<PatchEntry> entries(&allocator);
  ASSERT_EQ(compute_patch_entries(&allocator, patch, entries), ModelResult::SUCCESS);
  std::set<std::string> texts;
  for (const PatchEntry& entry : entries) texts.insert(text_of(entry.first) + " -> " + text_of(entry.second));
  // The times change and the folders whose entries changed give nothing.
  EXPECT_EQ(texts, (std::set<std::string>{"docs/y.txt -> b/y.txt", "top -> top", "docs/new -> docs/new",
                                          "b/z -> b/z", "empty/e -> empty/e"}));
}

}  // namespace

/*
 * Checks the three-way merge of directory trees and the helpers around it. Fixed cases edit two
 * copies of one base tree, store all three as commits and run tree_merger, which yields one patch
 * per side. Each patch, applied to its own side, must reach the same root, and that root must
 * equal a tree built by hand. The merge chooses the names and identities of conflict copies, so
 * these are read back from its result before the comparison. A seeded random editor then repeats
 * the merge over many pairs of edits and looks for lost file content.
 */
#include "abstract/model/tree_merger.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <random>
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

Hash tree_merger_machine() {
  Hash hash{};
  for (uint64_t i = 0; i < Hash::SIZE; ++i) hash.bytes[i] = uint8_t(0x40 + i);
  return hash;
}

const Path* tree_merger_path_of(Allocator* allocator, const char* text) { return Path::from_c_string(allocator, text, '/'); }

// The path is rendered into an allocator that ends with this call, so the text must be copied into
// the string before returning; handing out the view would leave it dangling.
std::string tree_merger_text_of(const Path* path) {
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
  // The nine nodes below the root take seeds 1 to 9. The cases use 50 and above for nodes they
  // add, so no new node shares an identity with a base node.
  uint8_t seed = 1;
  for (const std::string& path : t.paths()) {
    if (!path.empty()) t.uuid(path, seed++);
  }
  return t;
}

// New content for an existing file, keeping its attributes (its identity
// above all: TreeFixture::file replaces the whole node).
TreeFixture& tree_merger_rewrite(TreeFixture& t, const std::string& path, std::string_view content) {
  // A copy, not a reference: file() replaces the node in the next step and would take the
  // attributes with it. Only the extended attributes are put back; creation time and executable
  // flag are those of the new node.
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
  // Matched against the whole last component, so a dot in a file name has to be escaped. With
  // CONFLICT appended, the pattern for x.txt accepts x.txt-conflict-7 but not x.txt itself.
  std::string merged_name;
  // Logged at warning level as a conflict, naming the left path.
  bool conflict = true;
};

// left and right each edit their own copy of base_tree(); merged edits a copy of the finished
// right tree, so an empty merged function means that the right side's state stands, apart from the
// listed copies.
struct TreeMergerMergeCase {
  const char* name;
  std::function<void(TreeFixture&)> left;
  std::function<void(TreeFixture&)> right;
  // The merged tree, starting from the right tree, without conflict copies.
  std::function<void(TreeFixture&)> merged;
  // The order counts: the entries marked as conflicts are compared one by one with the logged
  // warnings.
  std::vector<Copy> copies;
};

void PrintTo(const TreeMergerMergeCase& c, std::ostream* os) { *os << c.name; }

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
    // The slash keeps siblings out: with from "n", the nodes n, n/a and n/b pass, but a node "nx"
    // would not.
    if (path != from && path.rfind(from + "/", 0) != 0) continue;
    // For from itself the rest is empty and target equals to; with to "n-conflict-1", the node n/a
    // lands at n-conflict-1/a.
    const std::string target = to + path.substr(from.size());
    // Folders the merge made again for the copy, with the identity and
    // attributes it gave them.
    std::vector<std::string> made_folders;
    // Walks up until it meets a folder that expected already has, or the root. When the right side
    // removed docs and the left changed docs/sub/deep, this collects docs/sub and then docs.
    for (std::string folder = parent_of(target); !folder.empty() && !expected.has(folder); folder = parent_of(folder)) {
      made_folders.push_back(folder);
    }
    for (const std::string& folder : made_folders) {
      const Object* made = object_at(store, merged_root, folder);
      ASSERT_NE(made, nullptr) << "no folder at " << folder;
      expected.dir(folder).executable(folder, Object::is_executable(made)).time(folder, made->time_created);
      for (const Object::XAttr& xattr : made->xattrs) {
        ConstArray<unsigned char> value = xattr.second.get();
        expected.xattr(folder, std::string(to_string_view(xattr.first.get())),
                       std::string(reinterpret_cast<const char*>(value.data), value.size));
      }
    }
    const TreeFixture::Node& node = left.node(path);
    if (node.type == Object::TYPE_FILE_NODE) {
      expected.file(target, node.blob, node.executable);
    } else {
      expected.dir(target).executable(target, node.executable);
    }
    expected.time(target, node.time_created);
    // This brings over the left node's old identity as well, so the new one has to be written
    // after it, at the end of the loop.
    for (const auto& [name, value] : node.xattrs) expected.xattr(target, name, value);
    const Object* made = object_at(store, merged_root, target);
    ASSERT_NE(made, nullptr) << "no copy at " << target;
    std::string uuid = xattr_text(made, Object::XATTR_DEV_VEMRAFS_UUID);
    ASSERT_EQ(uuid.size(), UniqueId::SIZE) << target;
    auto old = node.xattrs.find(Object::XATTR_DEV_VEMRAFS_UUID);
    // The copy can stand in the same tree as the node it was made from. A shared identity would
    // make the two look like one node to a diff that pairs by identity.
    if (old != node.xattrs.end()) {
      EXPECT_NE(uuid, old->second) << "the copy at " << target << " kept its identity";
    }
    expected.xattr(target, Object::XATTR_DEV_VEMRAFS_UUID, uuid);
  }
}

class TreeMergerTest : public testing::TestWithParam<std::tuple<ModelStoreKind, TreeMergerMergeCase>> {};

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
  // The base commit has no parent and is the parent of the other two, which makes it their common
  // ancestor. The drive then points at the left commit, the local side.
  ObjectIdV1 base_commit = store_commit(store, base_root, OBJECT_NONE, 1);
  ObjectIdV1 left_commit = store_commit(store, left_root, base_commit, 2);
  ObjectIdV1 right_commit = store_commit(store, right_root, base_commit, 3);
  store.set_drive(DRIVE, left_commit, 1);

  LogCapture capture(spdlog::get("tree_merger"));
  // Read after the trees and commits are stored, so that the difference is what the merge itself
  // put. apply_to_tree stores objects of its own and therefore comes after the check.
  const uint64_t puts_before = store.calls[TestModelStore::Slot::PUT_OBJECT];
  Allocator allocator;
  Patch left_to_merged, right_to_merged;
  ASSERT_EQ(tree_merger(&allocator, store, DRIVE, tree_merger_machine(), left_commit, right_commit, base_commit,
                        &left_to_merged, &right_to_merged),
            ModelResult::SUCCESS);
  EXPECT_EQ(store.calls[TestModelStore::Slot::PUT_OBJECT], puts_before) << "the merge wrote to the store";
  ASSERT_TRUE(Patch::is_valid(left_to_merged));
  ASSERT_TRUE(Patch::is_valid(right_to_merged));

  // Each patch starts from its own side's root. A root id depends on what lies below it, so equal
  // ids stand for equal trees and both sides end in the same state.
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
        // Paths that expected already holds are the right side's nodes or copies added in an
        // earlier round. What is left must be the one new node.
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
  std::vector<std::string> conflicts;
  for (const Copy& copy : c.copies) {
    if (copy.conflict) conflicts.push_back(copy.left_path);
  }
  // Fatal, because the loop below indexes both lists by the same number. It also catches a warning
  // that the case does not announce.
  ASSERT_EQ(warnings.size(), conflicts.size()) << testing::PrintToString(warnings);
  for (size_t i = 0; i < warnings.size(); ++i) {
    // Only the start is compared, as the name after "kept as" carries a number that the case does
    // not fix.
    EXPECT_EQ(warnings[i].rfind(conflicts[i] + " changed on both sides: local version kept as ", 0), 0u)
        << warnings[i];
  }
}

// Regular expression text, not a literal name. It stands before the table because both are
// initialised at run time, in the order they are written.
const std::string CONFLICT = "-conflict-[0-9]+";

// Each row gives name, left edit, right edit, merged edit and copies. In
// SameFileChangedOnBothSides the right's content stays at docs/x.txt and the left's must turn up
// beside it with a conflict suffix and one warning. RightMovesWhatLeftChanged expects no suffix,
// since the move freed the old place, yet still a warning. LeftDeletesWhatRightChanged lists no
// copy: the changed file simply stays. The names become part of the test names and so must be
// unique.
const TreeMergerMergeCase TREE_MERGER_MERGE_CASES[] = {
    {"DisjointChangesMergeCleanly", [](TreeFixture& l) { tree_merger_rewrite(l, "docs/x.txt", "left").file("new-left", "nl"); },
     [](TreeFixture& r) { tree_merger_rewrite(tree_merger_rewrite(r, "docs/y.txt", "right"), "b/z", "right-z").remove("top"); },
     [](TreeFixture& m) { tree_merger_rewrite(m, "docs/x.txt", "left").file("new-left", "nl"); },
     {}},
    {"SameFileChangedOnBothSides", [](TreeFixture& l) { tree_merger_rewrite(l, "docs/x.txt", "left"); },
     [](TreeFixture& r) { tree_merger_rewrite(r, "docs/x.txt", "right"); }, [](TreeFixture&) {},
     {{"docs/x.txt", "x\\.txt" + CONFLICT}}},
    {"BothCreateTheSameName",
     [](TreeFixture& l) { l.file("docs/new.txt", "left").uuid("docs/new.txt", 50); },
     [](TreeFixture& r) { r.file("docs/new.txt", "right").uuid("docs/new.txt", 51); }, [](TreeFixture&) {},
     {{"docs/new.txt", "new\\.txt" + CONFLICT}}},
    {"BothCreateTheSameFolder",
     [](TreeFixture& l) {
       // The two folders named n have different identities and count as different nodes, so their
       // entries are not mixed: the right's n keeps only c, and the left's comes back whole as a
       // single copy holding a and b, with one warning.
       l.file("n/a", "a").file("n/b", "b").uuid("n", 60).uuid("n/a", 61).uuid("n/b", 62);
     },
     [](TreeFixture& r) { r.file("n/c", "c").uuid("n", 70).uuid("n/c", 71); }, [](TreeFixture&) {},
     {{"n", "n" + CONFLICT}}},
    {"LeftDeletesWhatRightChanged", [](TreeFixture& l) { l.remove("docs/x.txt"); },
     [](TreeFixture& r) { tree_merger_rewrite(r, "docs/x.txt", "right"); }, [](TreeFixture&) {},
     {}},
    // A local change is never lost: deleted remotely, it comes back beside
    // its place, its folders made again.
    {"LeftChangesWhatRightDeleted", [](TreeFixture& l) { tree_merger_rewrite(l, "docs/x.txt", "left"); },
     [](TreeFixture& r) { r.remove("docs/x.txt"); }, [](TreeFixture&) {},
     {{"docs/x.txt", "x\\.txt" + CONFLICT}}},
    {"LeftChangesInsideAFolderRightDeleted", [](TreeFixture& l) { tree_merger_rewrite(l, "docs/sub/deep", "left"); },
     [](TreeFixture& r) { r.remove("docs"); }, [](TreeFixture&) {},
     {{"docs/sub/deep", "deep" + CONFLICT}}},
    // Two different files moved to one new name: each keeps its content.
    {"BothMoveDifferentFilesToOneName", [](TreeFixture& l) { l.move("docs/x.txt", "n.txt"); },
     [](TreeFixture& r) { r.move("docs/y.txt", "n.txt"); },
     [](TreeFixture& m) { m.remove("docs/x.txt"); },
     {{"n.txt", "n\\.txt" + CONFLICT}}},
    // Nodes without an identity: the right's new file must not be taken for
    // the left's new file of the same kind. The left one stays at its place
    // (re-created there, with an identity of its own).
    {"NewFilesWithoutIdentityStaySeparate",
     [](TreeFixture& l) { l.file("docs/left-new", "left content"); },
     [](TreeFixture& r) { r.file("docs/right-new", "right content"); }, [](TreeFixture&) {},
     {{"docs/left-new", "left-new", false}}},
    {"RightMovesWhatLeftChanged", [](TreeFixture& l) { tree_merger_rewrite(l, "docs/x.txt", "left"); },
     [](TreeFixture& r) { r.move("docs/x.txt", "b/x.txt"); }, [](TreeFixture&) {},
     {{"docs/x.txt", "x\\.txt"}}},
    {"TimesAloneMakeNoConflict",
     [](TreeFixture& l) { l.xattr("docs/x.txt", Object::XATTR_DEV_VEMRAFS_TIMES, std::string(16, '\x01')); },
     [](TreeFixture& r) { tree_merger_rewrite(r, "docs/x.txt", "right"); }, [](TreeFixture&) {},
     {}},
    {"TimesAloneAreCarriedOver",
     [](TreeFixture& l) { l.xattr("docs/x.txt", Object::XATTR_DEV_VEMRAFS_TIMES, std::string(16, '\x01')); },
     [](TreeFixture& r) { tree_merger_rewrite(r, "docs/y.txt", "right"); },
     [](TreeFixture& m) { m.xattr("docs/x.txt", Object::XATTR_DEV_VEMRAFS_TIMES, std::string(16, '\x01')); },
     {}},
};

// Combine pairs each store kind with each case, so the twelve rows run as 24 tests.
INSTANTIATE_TEST_SUITE_P(
    Stores, TreeMergerTest,
    testing::Combine(testing::Values(ModelStoreKind::MEMORY, ModelStoreKind::DATABASE), testing::ValuesIn(TREE_MERGER_MERGE_CASES)),
    [](const testing::TestParamInfo<std::tuple<ModelStoreKind, TreeMergerMergeCase>>& info) {
      return std::string(std::get<1>(info.param).name) + "_" + model_store_kind_name(std::get<0>(info.param));
    });

class TreeMergerFailureTest : public ModelStoreTest {};

// Three commits over base, left and right trees; the drive's local head is
// the left one.
struct TreeMergerFork {
  ObjectIdV1 base, left, right;
};
TreeMergerFork store_fork(TestModelStore& store, const TreeFixture& base, const TreeFixture& left, const TreeFixture& right) {
  TreeMergerFork fork;
  fork.base = store_commit(store, base.store(store), OBJECT_NONE, 1);
  fork.left = store_commit(store, left.store(store), fork.base, 2);
  fork.right = store_commit(store, right.store(store), fork.base, 3);
  store.set_drive(DRIVE, fork.left, 1);
  return fork;
}

TEST_P(TreeMergerFailureTest, MissingOrWrongCommitsAreReported) {
  TestModelStore store(GetParam());
  TreeFixture base = base_tree();
  TreeMergerFork fork = store_fork(store, base, base, base);
  ObjectIdV1 missing{};
  missing.bytes[0] = 0xEE;
  // The root tree's id names an object that is stored but is no commit, so the merge must answer
  // INVALID_DATA and not OBJECT_NOT_FOUND.
  ObjectIdV1 tree = base.id_of(store, "");
  Allocator allocator;
  Patch l, r;
  EXPECT_EQ(tree_merger(&allocator, store, DRIVE, tree_merger_machine(), fork.left, missing, fork.base, &l, &r),
            ModelResult::OBJECT_NOT_FOUND);
  EXPECT_EQ(tree_merger(&allocator, store, DRIVE, tree_merger_machine(), fork.left, fork.right, tree, &l, &r),
            ModelResult::INVALID_DATA);
}

// A name near the longest allowed one, changed on both sides, still gets a
// conflict copy: the base of its name gives up whole characters so that the
// conflict name fits. (A merge that failed here would fail again on every
// sync.)
TEST_P(TreeMergerFailureTest, LongNamesGetAShortenedConflictName) {
  TestModelStore store(GetParam());
  // 125 characters of two bytes make 250 bytes. "-conflict-" and a single digit would bring that
  // to 261, above the 255 checked below, so the name cannot be kept whole.
  std::string name;
  while (name.size() < 250) name += "\xC3\xA9";  // two bytes each
  TreeFixture base = base_tree();
  base.file(name, "b").uuid(name, 90);
  TreeFixture left = base, right = base;
  tree_merger_rewrite(left, name, "left");
  tree_merger_rewrite(right, name, "right");
  TreeMergerFork fork = store_fork(store, base, left, right);
  Allocator allocator;
  Patch l, r;
  ASSERT_EQ(tree_merger(&allocator, store, DRIVE, tree_merger_machine(), fork.left, fork.right, fork.base, &l, &r),
            ModelResult::SUCCESS);
  ObjectIdV1 merged = apply_to_tree(store, r, right.id_of(store, ""));
  std::vector<std::string> copies;
  for (const std::string& path : tree_listing(store, merged)) {
    if (path.find("-conflict-") != std::string::npos) copies.push_back(path);
  }
  ASSERT_EQ(copies.size(), 1u) << testing::PrintToString(tree_listing(store, merged));
  const std::string& copy = copies[0];
  EXPECT_LE(copy.size(), 255u);
  std::smatch match;
  // The expression works on bytes, and the group takes both bytes of a character together. A name
  // cut in the middle of one would leave a lone first byte before the suffix and not match.
  ASSERT_TRUE(std::regex_match(copy, match, std::regex("((?:\xC3\xA9)+)-conflict-[0-9]+"))) << copy;
  EXPECT_EQ(name.rfind(match[1].str(), 0), 0u);
  const Object* copied = object_at(store, merged, copy);
  ASSERT_NE(copied, nullptr);
  EXPECT_TRUE(BlobId::equal(static_cast<const ObjectFile*>(copied)->blob_id, fixture_blob("left")));
  EXPECT_TRUE(BlobId::equal(static_cast<const ObjectFile*>(object_at(store, merged, name))->blob_id,
                            fixture_blob("right")));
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
  // Level 1 indents the top entries by two spaces and their children by four.
  EXPECT_EQ(dump_tree(store, root, 1), ModelResult::SUCCESS);
  std::string printed = testing::internal::GetCapturedStdout();
  std::set<std::string> lines;
  // A line counts only when it ends in a newline. Collecting into a set leaves the order of the
  // entries open.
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
  // a/b/c and a/b/c/d fall away under a/b, x/y falls away under x, and the second a/b is a
  // duplicate. ab stays, as it is not below a/b. a/b comes out before x, in the place where a/b/c
  // stood.
  for (const char* text : {"a/b/c", "x", "a/b", "a/b", "x/y", "a/d", "ab", "a/b/c/d"}) {
    paths.push_back(tree_merger_path_of(&allocator, text));
  }
  DynamicArray<const Path*> buckets(&allocator);
  highest_buckets_for_side(paths, buckets);
  std::vector<std::string> texts;
  for (const Path* bucket : buckets) texts.push_back(tree_merger_text_of(bucket));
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
  // The side root goes first and the base second. The patch still leads from base to side, which
  // is why entry.first is the base path.
  ASSERT_EQ(tree_diff(&allocator, store, side_root, base_root, &patch, nullptr, TreeDiffStyle::QUIET), 0);
  DynamicArray<PatchEntry> entries(&allocator);
  ASSERT_EQ(compute_patch_entries(&allocator, patch, entries), ModelResult::SUCCESS);
  std::set<std::string> texts;
  // A node that exists on one side only has a single path, which then stands on both sides of the
  // entry, as in "top -> top" for the removed file.
  for (const PatchEntry& entry : entries) texts.insert(tree_merger_text_of(entry.first) + " -> " + tree_merger_text_of(entry.second));
  // The times change and the folders whose entries changed give nothing.
  EXPECT_EQ(texts, (std::set<std::string>{"docs/y.txt -> b/y.txt", "top -> top", "docs/new -> docs/new",
                                          "b/z -> b/z", "empty/e -> empty/e"}));
}

// ---------------------------------------------------------------------------
// Random concurrent edits: whatever the two sides do, no content a side
// wrote and kept is lost by the merge.

// One side's edits on its copy of the base, and the content it wrote and
// did not delete again: path -> blob.
struct RandomSide {
  TreeFixture tree;
  // Keyed by the file's present path: moves and deletions in edit_once keep it in step with the
  // tree, and a second write replaces the first blob.
  std::map<std::string, BlobId> written;
};

// All draws come from one generator, and the counters run on across base() and edit(), so what a
// run does depends on the seed and on the calls before it. Adding or removing a draw changes the
// runs that follow. The standard leaves the mapping of the distributions to the library, so
// another library may give other edits for the same seed.
class RandomEditor {
 public:
  explicit RandomEditor(uint32_t seed) : random_(seed) {}

  TreeFixture base() {
    TreeFixture t;
    t.dir("a/b").dir("c");
    for (const char* path : {"a/f", "a/b/g", "c/h", "top"}) t.file(path, next_blob());
    for (const std::string& path : t.paths()) {
      if (!path.empty() && chance(2)) t.uuid(path, next_uuid());
    }
    return t;
  }

  void edit(RandomSide& side) {
    const int count = 1 + pick(6);
    for (int i = 0; i < count; ++i) edit_once(side);
  }

 private:
  static constexpr const char* NAMES[] = {"n", "m.txt", "a", "c", "x"};

  bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(random_) == 0; }
  // Gives 0 to n - 1 and needs n to be at least 1, which is why edit_once tests its node lists for
  // emptiness before drawing from them.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  // The counter makes each content unique, so a blob found after the merge points to exactly one
  // write.
  BlobId next_blob() { return fixture_blob("content " + std::to_string(++blobs_)); }
  // Runs from 1 to 250 and then starts at 1 again. One run uses at most 7 for the base and 6 for
  // each side, 19 in all, so no seed repeats within a run.
  uint8_t next_uuid() { return uint8_t(1 + (uuids_++ % 250)); }
  std::string name() { return NAMES[pick(int(std::size(NAMES)))]; }

  // Type 0 selects files and folders alike. The root is left out, so it can be neither moved nor
  // removed.
  std::vector<std::string> nodes(const TreeFixture& t, int type) {
    std::vector<std::string> out;
    for (const std::string& path : t.paths()) {
      if (!path.empty() && (type == 0 || t.node(path).type == type)) out.push_back(path);
    }
    return out;
  }
  std::vector<std::string> folders(const TreeFixture& t) {
    std::vector<std::string> out = nodes(t, Object::TYPE_TREE_NODE);
    out.push_back("");
    return out;
  }
  static std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  static bool inside(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
  }

  void edit_once(RandomSide& side) {
    TreeFixture& t = side.tree;
    std::vector<std::string> files = nodes(t, Object::TYPE_FILE_NODE);
    std::vector<std::string> all = nodes(t, 0);
    // Six equally likely draws: 3 and 4 share one branch, so moves are drawn twice as often as
    // each other edit, and 5 reaches the default.
    switch (pick(6)) {
      case 0: {  // create a file, sometimes with an identity
        std::string path = join(folders(t)[size_t(pick(int(folders(t).size())))], name());
        if (t.has(path)) return;
        BlobId blob = next_blob();
        t.file(path, blob);
        if (chance(2)) t.uuid(path, next_uuid());
        side.written[path] = blob;
        return;
      }
      case 1: {  // write a file
        if (files.empty()) return;
        std::string path = files[size_t(pick(int(files.size())))];
        BlobId blob = next_blob();
        // Copied before file() replaces the node, so that a file with an identity keeps it and the
        // merge sees a changed file, not a new one.
        std::map<std::string, std::string> xattrs = t.node(path).xattrs;
        t.file(path, blob);
        for (const auto& [key, value] : xattrs) t.xattr(path, key, value);
        side.written[path] = blob;
        return;
      }
      case 2: {  // make a folder
        std::string path = join(folders(t)[size_t(pick(int(folders(t).size())))], name());
        if (t.has(path)) return;
        t.dir(path);
        if (chance(2)) t.uuid(path, next_uuid());
        return;
      }
      case 3:    // rename in place
      case 4: {  // move elsewhere
        if (all.empty()) return;
        std::string from = all[size_t(pick(int(all.size())))];
        std::string folder = from.substr(0, from.rfind('/') == std::string::npos ? 0 : from.rfind('/'));
        std::vector<std::string> targets = folders(t);
        // This draw, not the case number, decides between a rename within the folder and a move to
        // a random one.
        if (pick(2) == 0 || targets.empty()) targets = {folder};
        std::string to = join(targets[size_t(pick(int(targets.size())))], name());
        // A folder cannot go below itself, as in moving a to a/n. A taken target also ends the
        // attempt, from itself included.
        if (t.has(to) || inside(to, from)) return;
        t.move(from, to);
        // Recorded files at or below from get their new paths: moving a/b to c/n turns a/b/g into
        // c/n/g. They are gathered aside so that the loop does not insert into the map it walks.
        std::map<std::string, BlobId> moved;
        for (auto it = side.written.begin(); it != side.written.end();) {
          if (inside(it->first, from)) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = side.written.erase(it);
          } else {
            ++it;
          }
        }
        side.written.insert(moved.begin(), moved.end());
        return;
      }
      default: {  // delete a file or a folder with everything in it
        if (all.empty()) return;
        std::string path = all[size_t(pick(int(all.size())))];
        t.remove(path);
        for (auto it = side.written.begin(); it != side.written.end();) {
          it = inside(it->first, path) ? side.written.erase(it) : std::next(it);
        }
        return;
      }
    }
  }

  std::mt19937 random_;
  int blobs_ = 0;
  int uuids_ = 0;
};

// Every file of the tree by blob: the paths where each blob is found.
void files_by_blob(const IModelDelegate& store, const ObjectIdV1& root, const std::string& prefix,
                   std::multimap<std::string, std::string>* out) {
  const Object* object = store.object(root);
  if (object == nullptr || Object::type_of(object) != Object::TYPE_TREE_NODE) return;
  for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries) {
    const std::string path = prefix + std::string(to_string_view(entry.first.get()));
    const Object* child = store.object(entry.second);
    if (child == nullptr) continue;
    if (Object::type_of(child) == Object::TYPE_TREE_NODE) {
      files_by_blob(store, entry.second, path + "/", out);
    } else {
      const BlobId& blob = static_cast<const ObjectFile*>(child)->blob_id;
      // The raw bytes of the blob id serve as the key. A multimap is needed because one blob can
      // stand at several paths.
      out->emplace(std::string(reinterpret_cast<const char*>(&blob), sizeof blob), path);
    }
  }
}

// Removes the suffix from any component: "n-conflict-3/a" becomes "n/a". The group puts back the
// slash that the match consumed.
std::string without_conflict_names(const std::string& path) {
  return std::regex_replace(path, std::regex("-conflict-[0-9]+(/|$)"), "$1");
}

TEST(TreeMergerProperty, ConcurrentEditsLoseNoContent) {
  constexpr int RUNS = 300;
  RandomEditor editor(20261214);
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    MemoryModelDelegate store;
    TreeFixture base = editor.base();
    RandomSide left{base, {}}, right{base, {}};
    editor.edit(left);
    editor.edit(right);

    ObjectIdV1 base_root = base.store(store), left_root = left.tree.store(store),
               right_root = right.tree.store(store);
    ObjectIdV1 base_commit = store_commit(store, base_root, OBJECT_NONE, 1);
    ObjectIdV1 left_commit = store_commit(store, left_root, base_commit, 2);
    ObjectIdV1 right_commit = store_commit(store, right_root, base_commit, 3);
    store.set_drive(DRIVE, left_commit, 1);
    LogCapture quiet(spdlog::get("tree_merger"));
    Allocator allocator;
    Patch left_to_merged, right_to_merged;
    ASSERT_EQ(tree_merger(&allocator, store, DRIVE, tree_merger_machine(), left_commit, right_commit, base_commit,
                          &left_to_merged, &right_to_merged),
              ModelResult::SUCCESS);
    ObjectIdV1 merged = apply_to_tree(store, right_to_merged, right_root);
    ASSERT_TRUE(ObjectIdV1::equal(merged, apply_to_tree(store, left_to_merged, left_root)));

    std::multimap<std::string, std::string> found;
    files_by_blob(store, merged, "", &found);
    auto blob_key = [](const BlobId& blob) { return std::string(reinterpret_cast<const char*>(&blob), sizeof blob); };
    auto listing = [&] { return testing::PrintToString(tree_listing(store, merged)); };
    for (const auto& [path, blob] : left.written) {
      bool kept = false;
      auto range = found.equal_range(blob_key(blob));
      // The left content must be at the path the left side gave it, apart from conflict suffixes,
      // even when the right side moved or removed the file or its folder.
      for (auto it = range.first; it != range.second; ++it) kept = kept || without_conflict_names(it->second) == path;
      EXPECT_TRUE(kept) << "left content of " << path << " lost: " << listing();
    }
    for (const auto& [path, blob] : right.written) {
      // For the right side it is enough that the content exists somewhere; its path is left open.
      EXPECT_TRUE(found.count(blob_key(blob)) != 0) << "right content of " << path << " lost: " << listing();
    }
    if (HasFailure()) return;
  }
}

}  // namespace

#include "abstract/model/commit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "abstract/model/local_head.h"
#include "abstract/model/patch_link.h"
#include "abstract/base/build_info.h"
#include "support/model_store.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint32_t kDrive = 2;
constexpr uint8_t TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t COMMIT_FILE = Object::TYPE_FILE_NODE;
constexpr int64_t kHeadTime = 1800000000000;
constexpr int64_t kMinute = 60000;

std::string text(ConstArray<unsigned char> value) {
  return std::string(reinterpret_cast<const char*>(value.data), value.size);
}

std::string le64(int64_t value) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &value, 8);
  return bytes;
}

Hash machine(char fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof(hash.bytes));
  return hash;
}

// How the head commit is made.
struct HeadSpec {
  int64_t time = kHeadTime;
  std::vector<std::string> authors = {"alice"};
  std::vector<std::pair<std::string, std::string>> xattrs = {{"inc.vemra.machine-id", std::string(32, 'm')}};
};

ObjectIdV1 build_commit(TestModelStore& store, Allocator* a, const ObjectIdV1& root, const ObjectIdV1& parent,
                        const HeadSpec& spec) {
  ObjectBuilder builder(a, Object::TYPE_COMMIT, false);
  builder.set_time_created(spec.time);
  std::vector<ConstArray<char>> authors;
  for (const std::string& author : spec.authors) authors.push_back({author.size(), author.data()});
  builder.set_commit_authors(ConstArray<ConstArray<char>>(authors.size(), authors.data()));
  builder.set_commit_root(root);
  builder.set_commit_parent(parent);
  std::vector<ObjectBuilder::XAttrInput> xattrs;
  for (const auto& [name, value] : spec.xattrs) {
    xattrs.push_back({{name.size(), name.data()},
                      {value.size(), reinterpret_cast<const unsigned char*>(value.data())}});
  }
  builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(xattrs.size(), xattrs.data()));
  return store.store(builder.finish());
}

// A drive checked out at a head commit (whose parent is a commit of an
// empty tree) with changes added to its local patch.
struct Drive {
  TestModelStore store;
  Allocator a;
  TreeFixture tree;
  ObjectIdV1 grandparent, head;
  uint64_t root = 0;

  Drive(ModelStoreKind kind, const TreeFixture& t, const HeadSpec& spec = HeadSpec()) : store(kind), tree(t) {
    HeadSpec first;
    first.time = spec.time - 10 * kMinute;
    grandparent = build_commit(store, &a, TreeFixture().store(store), OBJECT_NONE, first);
    head = build_commit(store, &a, tree.store(store), grandparent, spec);
    store.set_drive(kDrive, OBJECT_NONE, 0);
    EXPECT_EQ(local_head_create(store, nullptr, kDrive, head, nullptr), ModelResult::SUCCESS);
    root = store.root_ino(kDrive);
  }

  uint64_t ino(const char* path) {
    uint64_t at = root;
    std::string rest = path;
    while (at != 0 && !rest.empty()) {
      size_t slash = rest.find('/');
      std::string name = rest.substr(0, slash);
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      at = INode::get_entry(store.inode(at), {name.size(), name.data()});
    }
    return at;
  }

  void add(PatchFixture& p) {
    Patch patch = p.patch();
    ASSERT_EQ(patch_link_inputs_to_inodes(store, kDrive, &patch), ModelResult::SUCCESS);
    ASSERT_EQ(local_head_add_patch(store, kDrive, patch), ModelResult::SUCCESS);
  }

  ModelResult commit(int64_t time, uint8_t options = 0, const std::vector<std::string>& names = {"alice"},
                     char machine_fill = 'm') {
    std::vector<ConstArray<char>> authors;
    for (const std::string& name : names) authors.push_back({name.size(), name.data()});
    return local_head_commit(store, kDrive, {authors.size(), authors.data()}, machine(machine_fill), time, options);
  }

  const ObjectCommit* new_head() {
    const Object* object = store.object(store.local_head(kDrive));
    return object && Object::type_of(object) == Object::TYPE_COMMIT ? static_cast<const ObjectCommit*>(object)
                                                                     : nullptr;
  }
};

std::optional<std::string> xattr(const Object* object, const char* name) {
  const Object::XAttr* found = Object::get_xattr(object, {std::strlen(name), name});
  if (found == nullptr) return std::nullopt;
  return text(found->second.get());
}

// Moves a/f to b/f.
void rename_patch(PatchFixture& p) {
  int ra = p.entry(1, "a", TREE);
  int rb = p.entry(1, "b", TREE);
  int rf = p.entry(ra, "f", COMMIT_FILE);
  p.op(ra).set_entry("f", rf, 0);
  p.op(rb).set_entry("f", 0, rf);
}

class CommitTest : public ModelStoreTest {};

TEST_P(CommitTest, CommitWritesThePatchedTreeAndRebindsInodes) {
  TreeFixture tree;
  tree.file("a/f").file("a/g").dir("b").file("c");
  Drive drive(GetParam(), tree);
  uint64_t root = drive.root, a = drive.ino("a"), b = drive.ino("b"), f = drive.ino("a/f");
  ObjectIdV1 old_a = tree.id_of(drive.store, "a");

  // Move a/f to b/f, then delete a (with a/g in it).
  PatchFixture p;
  int ra = p.entry(1, "a", TREE);
  int rb = p.entry(1, "b", TREE);
  int rf = p.entry(ra, "f", COMMIT_FILE);
  p.op(1).set_entry("a", ra, 0);
  p.op(ra).set_entry("f", rf, 0);
  p.op(rb).set_entry("f", 0, rf);
  drive.add(p);
  // Times as adding the change stamped them; the commit keeps them.
  const INode* a_before = drive.store.inode(a);
  ASSERT_NE(a_before, nullptr);
  const int64_t a_times[3] = {a_before->time_last_accessed, a_before->time_content_modified,
                              a_before->time_metadata_modified};

  ASSERT_EQ(drive.commit(kHeadTime + kMinute), ModelResult::SUCCESS);
  TreeFixture expected = tree;
  expected.move("a/f", "b/f").remove("a");

  EXPECT_EQ(drive.store.local_patch(kDrive), nullptr);
  EXPECT_EQ(drive.store.root_ino(kDrive), root);
  const ObjectCommit* commit = drive.new_head();
  ASSERT_NE(commit, nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(commit->root, expected.store(drive.store)));
  EXPECT_TRUE(ObjectIdV1::equal(commit->parent, drive.head));
  EXPECT_EQ(commit->time_created, kHeadTime + kMinute);
  ASSERT_EQ(commit->authors.size, 1u);
  EXPECT_EQ(std::string(commit->authors[0].get().data, commit->authors[0].size), "alice");
  EXPECT_EQ(xattr(commit, "inc.vemra.machine-id"), std::string(32, 'm'));
  EXPECT_EQ(xattr(commit, "inc.vemra.original-time-created"), std::nullopt);

  // The deleted directory's inode left the tree but kept its local data.
  const INode* gone = drive.store.inode(a);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(INode::flags(gone), INode::FLAG_UNLINKED);
  EXPECT_EQ(gone->parent_ino, 0u);
  EXPECT_EQ(gone->entry_name.size, 0u);
  EXPECT_TRUE(ObjectIdV1::equal(gone->object_base, OBJECT_NONE));
  EXPECT_EQ(gone->entries_to_inos.size, 0u);
  EXPECT_EQ(gone->time_last_accessed, a_times[0]);
  EXPECT_EQ(gone->time_content_modified, a_times[1]);
  EXPECT_EQ(gone->time_metadata_modified, a_times[2]);
  Allocator scratch;
  EXPECT_EQ(drive.store.ino_refs(&scratch, old_a).size, 0u);

  // The moved file and the directories show their new objects and places.
  EXPECT_EQ(drive.ino("a"), 0u);
  EXPECT_EQ(drive.ino("b/f"), f);
  const INode* moved = drive.store.inode(f);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->parent_ino, b);
  EXPECT_TRUE(ObjectIdV1::equal(moved->object_base, expected.id_of(drive.store, "b/f")));
  const INode* b_inode = drive.store.inode(b);
  ASSERT_NE(b_inode, nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(b_inode->object_base, expected.id_of(drive.store, "b")));
  ConstArray<uint64_t> refs = drive.store.ino_refs(&scratch, expected.id_of(drive.store, "b"));
  EXPECT_EQ(std::vector<uint64_t>(refs.data, refs.data + refs.size), std::vector<uint64_t>{b});
  const INode* root_inode = drive.store.inode(root);
  ASSERT_NE(root_inode, nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(root_inode->object_base, commit->root));
}

TEST_P(CommitTest, CommitTimeFollowsTheHead) {
  struct Case {
    int64_t now;
    int64_t expected;
  } cases[] = {
      {kHeadTime - 5 * kMinute, kHeadTime + 1},
      {kHeadTime, kHeadTime + 1},
      {kHeadTime + 1, kHeadTime + 1},
      {kHeadTime + 7, kHeadTime + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    TreeFixture tree;
    tree.file("a/f").dir("b");
    Drive drive(GetParam(), tree);
    PatchFixture p;
    rename_patch(p);
    drive.add(p);
    ASSERT_EQ(drive.commit(c.now), ModelResult::SUCCESS);
    ASSERT_NE(drive.new_head(), nullptr);
    EXPECT_EQ(drive.new_head()->time_created, c.expected);
  }
}

TEST_P(CommitTest, RewriteReplacesTheHeadOnlyWithinItsRules) {
  const BlobId draft = BlobId::create(BlobId::STORAGE_CLASS_DRAFT, 17, Hash{});
  const BlobId uploaded = fixture_blob("uploaded");
  const int64_t series_start = kHeadTime - 3 * kMinute;
  struct Case {
    const char* what;
    HeadSpec head;
    int64_t after;           // the commit's time after the head's
    bool upload;             // draft to uploaded blob, else a rename
    uint8_t options;
    std::vector<std::string> authors;
    std::optional<int64_t> original;  // expected; nullopt: no rewrite
  } cases[] = {
      {"within five minutes", {}, 5 * kMinute, false, COMMIT_ALLOW_REWRITE, {"alice"}, kHeadTime},
      {"not allowed by the caller", {}, 5 * kMinute, false, 0, {"alice"}, std::nullopt},
      {"other authors", {}, 5 * kMinute, false, COMMIT_ALLOW_REWRITE, {"bob"}, std::nullopt},
      {"more authors", {}, 5 * kMinute, false, COMMIT_ALLOW_REWRITE, {"alice", "bob"}, std::nullopt},
      {"head already replaced one",
       {.xattrs = {{"inc.vemra.machine-id", std::string(32, 'm')},
                   {"inc.vemra.original-time-created", le64(series_start)}}},
       5 * kMinute, false, COMMIT_ALLOW_REWRITE, {"alice"}, series_start},
      {"rename after thirty minutes", {}, 30 * kMinute, false, COMMIT_ALLOW_REWRITE, {"alice"}, std::nullopt},
      {"upload after thirty minutes", {}, 30 * kMinute, true, COMMIT_ALLOW_REWRITE, {"alice"}, kHeadTime},
      {"upload after two hours and a minute", {}, 121 * kMinute, true, COMMIT_ALLOW_REWRITE, {"alice"},
       std::nullopt},
      {"series older than two hours",
       {.xattrs = {{"inc.vemra.machine-id", std::string(32, 'm')},
                   {"inc.vemra.original-time-created", le64(kHeadTime - 119 * kMinute)}}},
       2 * kMinute, true, COMMIT_ALLOW_REWRITE, {"alice"}, std::nullopt},
      {"machine id of 31 bytes", {.xattrs = {{"inc.vemra.machine-id", std::string(31, 'm')}}}, kMinute, false,
       COMMIT_ALLOW_REWRITE, {"alice"}, std::nullopt},
      {"other machine", {.xattrs = {{"inc.vemra.machine-id", std::string(32, 'x')}}}, kMinute, false,
       COMMIT_ALLOW_REWRITE, {"alice"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeFixture tree;
    tree.file("a/f", draft).dir("b");
    Drive drive(GetParam(), tree, c.head);
    PatchFixture p;
    if (c.upload) {
      int rf = p.entry(p.entry(1, "a", TREE), "f", COMMIT_FILE);
      p.op(rf).set_blob(draft, uploaded);
    } else {
      rename_patch(p);
    }
    drive.add(p);
    ASSERT_EQ(drive.commit(kHeadTime + c.after, c.options, c.authors), ModelResult::SUCCESS);
    const ObjectCommit* commit = drive.new_head();
    ASSERT_NE(commit, nullptr);
    if (c.original) {
      EXPECT_TRUE(ObjectIdV1::equal(commit->parent, drive.grandparent));
      EXPECT_EQ(xattr(commit, "inc.vemra.original-time-created"), le64(*c.original));
    } else {
      EXPECT_TRUE(ObjectIdV1::equal(commit->parent, drive.head));
      EXPECT_EQ(xattr(commit, "inc.vemra.original-time-created"), std::nullopt);
    }
    EXPECT_EQ(xattr(commit, "inc.vemra.machine-id"), std::string(32, 'm'));
  }
}

INSTANTIATE_MODEL_STORE_SUITE(CommitTest);

// Heads carrying both attribute families: the "dev.vemrafs." ones win when
// they have the right size.
TEST(CanRewrite, PrefersTheDevAttributes) {
  const std::string mine(32, 'm'), other(32, 'o');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> xattrs;
    bool expected;
    int64_t original;
  } cases[] = {
      {"dev machine id matches", {{"dev.vemrafs.machine-id", mine}, {"inc.vemra.machine-id", other}}, true,
       kHeadTime},
      {"dev machine id differs", {{"dev.vemrafs.machine-id", other}, {"inc.vemra.machine-id", mine}}, false, 0},
      {"dev machine id of 31 bytes", {{"dev.vemrafs.machine-id", mine.substr(1)}, {"inc.vemra.machine-id", mine}},
       true, kHeadTime},
      {"dev original time wins",
       {{"dev.vemrafs.machine-id", mine},
        {"dev.vemrafs.original-time-created", le64(kHeadTime - 2)},
        {"inc.vemra.original-time-created", le64(kHeadTime - 1)}},
       true, kHeadTime - 2},
      {"dev original time of 7 bytes",
       {{"dev.vemrafs.machine-id", mine},
        {"dev.vemrafs.original-time-created", le64(kHeadTime - 2).substr(1)},
        {"inc.vemra.original-time-created", le64(kHeadTime - 1)}},
       true, kHeadTime - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestModelStore store;
    Allocator a;
    HeadSpec spec;
    spec.xattrs = c.xattrs;
    ObjectIdV1 id = build_commit(store, &a, OBJECT_NONE, OBJECT_NONE, spec);
    const ObjectCommit* head = static_cast<const ObjectCommit*>(store.object(id));
    ConstArray<char> alice = str("alice");
    PatchFixture p;
    int64_t original = -1;
    EXPECT_EQ(can_rewrite(kHeadTime + kMinute, {1, &alice}, machine('m'), p.patch(), head, &original), c.expected);
    EXPECT_EQ(original, c.expected ? c.original : -1);
  }
}

TEST(BlobRefCounts, CountsOnlyCommittedBlobsThatChange) {
  const BlobId draft = BlobId::create(BlobId::STORAGE_CLASS_DRAFT, 3, Hash{});
  const BlobId x = fixture_blob("x"), y = fixture_blob("y");
  struct Case {
    const char* what;
    BlobId before, after;
    int64_t x_count, y_count;
  } cases[] = {
      {"replaced", x, y, -1, 1},
      {"uploaded", draft, y, 0, 1},
      {"to a draft", x, draft, -1, 0},
      {"removed", x, BLOB_NONE, -1, 0},
      {"created", BLOB_NONE, y, 0, 1},
      {"unchanged", x, x, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryModelDelegate store;
    PatchFixture p;
    p.op(p.entry(1, "f")).set_blob(c.before, c.after);
    ASSERT_EQ(patch_count_blob_refs(store, p.patch()), ModelResult::SUCCESS);
    EXPECT_EQ(store.blob_ref_count(x), c.x_count);
    EXPECT_EQ(store.blob_ref_count(y), c.y_count);
  }

  for (MemoryModelDelegate::Slot slot : {MemoryModelDelegate::DECREMENT_BLOB_REF, MemoryModelDelegate::INCREMENT_BLOB_REF}) {
    MemoryModelDelegate store;
    store.fail(slot);
    PatchFixture p;
    p.op(p.entry(1, "f")).set_blob(x, y);
    testing::internal::CaptureStdout();
    EXPECT_EQ(patch_count_blob_refs(store, p.patch()), ModelResult::PUT_BLOB_FAILED);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(slot == MemoryModelDelegate::DECREMENT_BLOB_REF ? "   !! decrement_blob_ref: "
                                                                        : "   !! increment_blob_ref: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" -- result: failure\n"), std::string::npos) << out;
  }
}

TEST(BlobRefCounts, NothingWithoutTheCountingTarget) {
  // The flag word only gains bits; tests never set this one.
  if (global::get_target_flags() & global::TARGET_FLAG_STANDALONE) GTEST_SKIP() << "counting target set";
  MemoryModelDelegate store;
  PatchFixture p;
  p.op(p.entry(1, "f")).set_blob(fixture_blob("x"), fixture_blob("y"));
  EXPECT_EQ(patch_apply_ref_counts(store, p.patch()), ModelResult::SUCCESS);
  EXPECT_EQ(store.calls[MemoryModelDelegate::INCREMENT_BLOB_REF], 0u);
  EXPECT_EQ(store.calls[MemoryModelDelegate::DECREMENT_BLOB_REF], 0u);
}

}  // namespace

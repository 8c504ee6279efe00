#include "common/db/drive_db_delegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/path.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_state_builder.h"
#include "db_records_fixture.h"
#include "support/drive_checkout.h"
#include "support/model_store.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

using db_test::RecordsDB;
using db_test::test_id;

ConstArray<char> text(const char* s) { return {std::strlen(s), s}; }

std::vector<ObjectIdV1> ids(ConstArray<ObjectIdV1> array) { return {array.begin(), array.end()}; }

bool same_ids(const std::vector<ObjectIdV1>& a, const std::vector<ObjectIdV1>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ObjectIdV1::equal(a[i], b[i])) return false;
  }
  return true;
}

// A packed local patch that changes one file's blob.
struct OnePatch {
  AllocatorFixed<4096> a;
  PatchFixture fixture;
  const PatchPacked* packed;
  OnePatch() {
    int file = fixture.entry(1, "f", Object::TYPE_FILE_NODE, 10);
    fixture.op(file).set_blob(fixture_blob("old"), fixture_blob("new"));
    packed = patch_pack(&a, fixture.patch());
  }
};

// Two packed local patches that change different files.
struct TwoPatches {
  OnePatch first;
  PatchFixture other_fixture;
  AllocatorFixed<4096> a;
  const PatchPacked* second;
  TwoPatches() {
    int file = other_fixture.entry(1, "g", Object::TYPE_FILE_NODE, 11);
    other_fixture.op(file).set_blob(fixture_blob("a"), fixture_blob("b"));
    second = patch_pack(&a, other_fixture.patch());
  }
};

// Whether a stored patch has the expected bytes (both null: the same).
bool same(const PatchPacked* stored, const PatchPacked* expected) {
  if (stored == nullptr || expected == nullptr) return stored == expected;
  return PatchPacked::size_of(stored) == PatchPacked::size_of(expected) &&
         std::memcmp(stored, expected, PatchPacked::size_of(stored)) == 0;
}

// A drive with every field set, for checks that rewrites keep them.
void insert_full_drive(DriveDB::Txn txn, uint32_t drive, const PatchPacked* patch) {
  AllocatorFixed<2048> a;
  DriveStateBuilder builder(&a);
  builder.set_drive_number(drive)
      .set_remote_uri(text("wss://server/d"))
      .set_user(text("bob"))
      .set_local_head(test_id(1))
      .set_remote_head(test_id(2))
      .set_local_patch(patch)
      .set_root_ino(5)
      .set_read_only(true);
  ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
}

TEST(DriveDBDelegate, WritersRefuseAReadOnlyTransaction) {
  RecordsDB db;
  insert_full_drive(db.txn, 1, nullptr);
  AllocatorFixed<4096> a;
  ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
  builder.set_file_blob(fixture_blob("b"));
  const Object* file = builder.finish();
  const ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(file));
  INodeBuilder inode_builder(&a);
  inode_builder.set_inos(3, 1, str("f"));
  const INode* inode = inode_builder.finish();
  db.renew(DriveDB::Txn::READONLY);

  DriveDBDelegate delegate(db.txn);
  uint64_t ino = 0;
  struct Case {
    const char* name;
    bool result;
  } cases[] = {
      {"next_ino", delegate.next_ino(&ino)},
      {"put_inode", delegate.put_inode(inode)},
      {"put_object", delegate.put_object(id, file)},
      {"put_ino_ref", delegate.put_ino_ref(id, 3)},
      {"put_local_head", delegate.put_local_head(1, test_id(9), nullptr, 6)},
      {"increment_blob_ref", delegate.increment_blob_ref(fixture_blob("b"), 1)},
      {"decrement_blob_ref", delegate.decrement_blob_ref(fixture_blob("b"), 1)},
      {"del_object", delegate.del_object(id, file)},
      {"del_ino_ref", delegate.del_ino_ref(id, 3)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.result) << c.name;
  EXPECT_EQ(ino, 0u);
  EXPECT_EQ(delegate.object(id), nullptr);
  EXPECT_EQ(delegate.inode(3), nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(delegate.local_head(1), test_id(1)));
  EXPECT_EQ(db.row_count(db.db.dbi_objects) + db.row_count(db.db.dbi_inodes) + db.row_count(db.db.dbi_inorefs), 0u);
}

TEST(DriveDBDelegate, DriveQuestionsAndHeads) {
  RecordsDB db;
  AllocatorFixed<1024> a;
  auto add = [&](uint32_t drive, const ObjectIdV1& local, const ObjectIdV1& remote) {
    DriveStateBuilder builder(&a);
    builder.set_drive_number(drive).set_local_head(local).set_remote_head(remote).set_root_ino(drive * 10);
    ASSERT_TRUE(DriveDB::insert_drive(db.txn, builder.finish()));
  };
  add(3, test_id(0x30), test_id(0x10));
  add(1, test_id(0x10), OBJECT_NONE);  // same head as drive 3's remote, no remote head
  add(2, test_id(0x20), test_id(0x30));
  DriveDBDelegate delegate(db.txn);

  EXPECT_TRUE(same_ids(ids(delegate.all_heads(&a)), {test_id(0x10), test_id(0x20), test_id(0x30)}));
  ConstArray<uint32_t> drives = delegate.all_drives(&a);
  EXPECT_EQ(std::vector<uint32_t>(drives.begin(), drives.end()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(delegate.root_ino(2), 20u);

  // A drive number without a row.
  EXPECT_TRUE(ObjectIdV1::equal(delegate.local_head(9), OBJECT_NONE));
  EXPECT_EQ(delegate.root_ino(9), 0u);
  EXPECT_EQ(delegate.local_patch(9), nullptr);
  EXPECT_FALSE(delegate.put_local_head(9, test_id(1), nullptr, 1));
}

TEST(DriveDBDelegate, PutLocalHeadRewritesOnlyHeadPatchAndRoot) {
  RecordsDB db;
  OnePatch patch;
  insert_full_drive(db.txn, 4, nullptr);
  DriveDBDelegate delegate(db.txn);

  ASSERT_TRUE(delegate.put_local_head(4, test_id(7), patch.packed, 70));
  const PatchPacked* stored = delegate.local_patch(4);
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(PatchPacked::size_of(stored), PatchPacked::size_of(patch.packed));
  EXPECT_EQ(std::memcmp(stored, patch.packed, PatchPacked::size_of(stored)), 0);

  ASSERT_TRUE(delegate.put_local_head(4, test_id(8), nullptr, 80));
  AllocatorFixed<1024> a;
  const DriveState* state = DriveDB::lookup_drive(db.txn, 4, &a);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->local_patch.is_null());
  EXPECT_TRUE(ObjectIdV1::equal(state->local_head, test_id(8)));
  EXPECT_EQ(state->root_ino, 80u);
  EXPECT_EQ(to_string_view(state->user.get()), "bob");
  EXPECT_EQ(to_string_view(state->remote_uri.get()), "wss://server/d");
  EXPECT_TRUE(ObjectIdV1::equal(state->remote_head, test_id(2)));
  EXPECT_EQ(state->flags, DriveState::FLAG_READ_ONLY);
}

// One operation looks at the local patch many times: a read-write
// transaction copies the drive's record once, and looks again after any
// write of a drive record in the transaction, through this delegate or
// past it (another delegate, a nested transaction, even one that aborts).
TEST(DriveDBDelegate, LocalPatchIsCopiedOnceAndSeesEveryLaterWrite) {
  RecordsDB db;
  TwoPatches patches;
  const PatchPacked* second = patches.second;
  const OnePatch& first = patches.first;
  insert_full_drive(db.txn, 4, first.packed);
  DriveDBDelegate delegate(db.txn);

  const PatchPacked* seen = delegate.local_patch(4);
  ASSERT_TRUE(same(seen, first.packed));
  EXPECT_EQ(delegate.local_patch(4), seen) << "a second look copied the record again";
  // Another drive's look does not stand for this one's.
  EXPECT_EQ(delegate.local_patch(9), nullptr);
  EXPECT_TRUE(same(delegate.local_patch(4), first.packed));

  struct Step {
    const char* what;
    std::function<void()> write;
    const PatchPacked* expected;
  };
  const std::vector<Step> steps = {
      {"through the delegate", [&] { ASSERT_TRUE(delegate.put_local_head(4, test_id(7), second, 70)); }, second},
      {"through another delegate",
       [&] {
         DriveDBDelegate other(db.txn);
         ASSERT_TRUE(other.put_local_head(4, test_id(7), nullptr, 70));
       },
       nullptr},
      {"straight into the table", [&] { insert_full_drive(db.txn, 4, first.packed); }, first.packed},
      {"in a nested transaction",
       [&] {
         DriveDB::Txn child = GenericDB::txn_begin<DriveDB>(db.txn);
         DriveDBDelegate nested(child);
         ASSERT_TRUE(nested.put_local_head(4, test_id(7), second, 70));
         ASSERT_TRUE(DriveDB::txn_commit(&child));
       },
       second},
      {"in a nested transaction that aborts",
       [&] {
         DriveDB::Txn child = GenericDB::txn_begin<DriveDB>(db.txn);
         DriveDBDelegate nested(child);
         ASSERT_TRUE(nested.put_local_head(4, test_id(7), nullptr, 70));
         ASSERT_TRUE(same(nested.local_patch(4), nullptr));
         DriveDB::txn_abort(&child);
       },
       second},
      {"by removing the drive", [&] { ASSERT_TRUE(DriveDB::remove_drive(db.txn, 4)); }, nullptr},
  };
  for (const Step& step : steps) {
    const PatchPacked* before = delegate.local_patch(4);
    step.write();
    EXPECT_TRUE(same(delegate.local_patch(4), step.expected)) << step.what;
    // What was handed out before stays readable.
    if (before != nullptr) EXPECT_TRUE(PatchPacked::size_of(before) > 0) << step.what;
  }
}

// A record large enough for pages of its own, in two versions of one
// size under one key: an object (a long attribute) or an inode (a long
// entry name).
struct LargeRecordKind {
  const char* name;
  std::function<bool(DriveDB::Txn, char version)> store;
  // The record the delegate returns, as its bytes' address and size.
  std::function<std::pair<const void*, size_t>(const DriveDBDelegate&)> look;
  // The same through a plain lookup into allocator.
  std::function<const void*(DriveDB::Txn, Allocator*)> lookup;
};

constexpr size_t LARGE_RECORD_BYTES = 9000;
constexpr uint64_t LARGE_INO = 77;

std::vector<LargeRecordKind> large_record_kinds() {
  static const ObjectIdV1 id = test_id(0x42);
  return {
      {"object",
       [](DriveDB::Txn txn, char version) {
         Allocator a;
         ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
         std::string value(LARGE_RECORD_BYTES, version);
         ObjectBuilder::XAttrInput xattr{text("user.x"),
                                         {value.size(), reinterpret_cast<const unsigned char*>(value.data())}};
         builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(1, &xattr));
         return DriveDB::insert_object(txn, id, builder.finish());
       },
       [](const DriveDBDelegate& delegate) {
         const Object* object = delegate.object(id);
         return std::pair<const void*, size_t>(object, object ? Object::size_of(object) : 0);
       },
       [](DriveDB::Txn txn, Allocator* copies) -> const void* { return DriveDB::lookup_object(txn, id, copies); }},
      {"inode",
       [](DriveDB::Txn txn, char version) {
         Allocator a;
         INodeBuilder builder(&a);
         std::string name(LARGE_RECORD_BYTES, version);
         builder.set_inos(LARGE_INO, 1, {name.size(), name.data()});
         return DriveDB::insert_inode(txn, builder.finish());
       },
       [](const DriveDBDelegate& delegate) {
         const INode* inode = delegate.inode(LARGE_INO);
         return std::pair<const void*, size_t>(inode, inode ? INode::size_of(inode) : 0);
       },
       [](DriveDB::Txn txn, Allocator* copies) -> const void* {
         return DriveDB::lookup_inode(txn, LARGE_INO, copies);
       }},
  };
}

std::vector<uint8_t> bytes_at(std::pair<const void*, size_t> record) {
  const auto* p = static_cast<const uint8_t*>(record.first);
  return {p, p + record.second};
}

// Whether the record's bytes hold the long run of its version's letter.
bool holds_version(const std::vector<uint8_t>& bytes, char version) {
  const std::string run(LARGE_RECORD_BYTES, version);
  return std::search(bytes.begin(), bytes.end(), run.begin(), run.end()) != bytes.end();
}

// Before its first write a read-write transaction reads records in place,
// like a read-only one: its own writes copy the pages they change, so what
// it read stays as read while the next reads see the writes.
TEST(DriveDBDelegate, ReadsBeforeTheFirstWriteAreInPlaceAndStayAsRead) {
  for (const LargeRecordKind& kind : large_record_kinds()) {
    RecordsDB db;
    ASSERT_TRUE(kind.store(db.txn, 'a')) << kind.name;
    db.renew();
    ASSERT_TRUE(DriveDB::txn_unwritten(db.txn));
    DriveDBDelegate delegate(db.txn);
    auto first = kind.look(delegate);
    ASSERT_NE(first.first, nullptr) << kind.name;
    const std::vector<uint8_t> as_read = bytes_at(first);
    AllocatorFixed<64> other;
    EXPECT_EQ(kind.lookup(db.txn, &other), first.first) << kind.name << ": copied, not read in place";

    ASSERT_TRUE(kind.store(db.txn, 'b')) << kind.name;
    EXPECT_FALSE(DriveDB::txn_unwritten(db.txn));
    EXPECT_EQ(bytes_at(first), as_read) << kind.name << ": the write changed what was read before it";
    auto second = kind.look(delegate);
    ASSERT_NE(second.first, nullptr) << kind.name;
    EXPECT_TRUE(holds_version(bytes_at(second), 'b')) << kind.name << ": the read after the write missed it";
  }
}

// Once a transaction has written, a record it reads may lie on a page it
// wrote, which its next writes may overwrite (a rewrite of the same size
// goes into the same pages) or free (a child that rewrites the record
// frees the parent's pages when it commits): what the delegate returned
// must stay whole all the same (under AddressSanitizer a freed page is
// reported).
TEST(DriveDBDelegate, ReadsAfterAWriteOutliveTheWritesThatFollow) {
  for (const LargeRecordKind& kind : large_record_kinds()) {
    RecordsDB db;
    ASSERT_TRUE(kind.store(db.txn, 'a')) << kind.name;
    DriveDBDelegate delegate(db.txn);
    auto overwritten = kind.look(delegate);
    ASSERT_NE(overwritten.first, nullptr) << kind.name;
    const std::vector<uint8_t> as_read_a = bytes_at(overwritten);
    ASSERT_TRUE(kind.store(db.txn, 'b')) << kind.name;
    EXPECT_EQ(bytes_at(overwritten), as_read_a) << kind.name << ": overwritten by a write after the read";

    auto freed = kind.look(delegate);
    ASSERT_NE(freed.first, nullptr) << kind.name;
    const std::vector<uint8_t> as_read_b = bytes_at(freed);
    EXPECT_TRUE(holds_version(as_read_b, 'b')) << kind.name;
    DriveDB::Txn child = DriveDB::txn_begin(&db.db, DriveDB::Txn::READWRITE, db.txn);
    ASSERT_TRUE(kind.store(child, 'c')) << kind.name;
    ASSERT_TRUE(DriveDB::txn_commit(&child));
    EXPECT_EQ(bytes_at(freed), as_read_b) << kind.name << ": freed by a child's write";

    auto now = kind.look(delegate);
    ASSERT_NE(now.first, nullptr) << kind.name;
    EXPECT_TRUE(holds_version(bytes_at(now), 'c')) << kind.name;
  }
}

// Stamping an inode's times changes those two fields and no other byte,
// wherever the record lies: on committed pages (new room, the old value
// copied), on pages this transaction wrote (in place) or a parent wrote (a
// child's copy), in a leaf page (small) or on pages of its own (large). A
// record a reader was handed before stays as read, and the stamp is what
// the commit stores.
TEST(DriveDBDelegate, StampSetsOnlyTheTimesWhereverTheRecordLies) {
  // A large record's stamp is written at once when none may be kept.
  struct NoneKept {
    NoneKept() { DriveDB::deferred_stamp_max_age_ms = 0; }
    ~NoneKept() { DriveDB::deferred_stamp_max_age_ms = DriveDB::DEFERRED_STAMP_MAX_AGE_MS; }
  } none_kept;
  using Stamp = InodeStampDelegate::StampResult;
  constexpr int64_t BEFORE = 1000, TIME = 777777;
  enum class Where { COMMITTED, WRITTEN, PARENT_WROTE };
  struct Case {
    const char* name;
    size_t name_bytes;
    Where where;
    bool metadata, content;
  } cases[] = {
      {"small, committed, both", 8, Where::COMMITTED, true, true},
      {"small, written, metadata", 8, Where::WRITTEN, true, false},
      {"small, parent wrote, content", 8, Where::PARENT_WROTE, false, true},
      {"large, committed, metadata", LARGE_RECORD_BYTES, Where::COMMITTED, true, false},
      {"large, written, both", LARGE_RECORD_BYTES, Where::WRITTEN, true, true},
      {"large, parent wrote, content", LARGE_RECORD_BYTES, Where::PARENT_WROTE, false, true},
  };
  for (const Case& c : cases) {
    RecordsDB db;
    Allocator a;
    INodeBuilder builder(&a);
    builder.set_inos(LARGE_INO, 1, {c.name_bytes, std::string(c.name_bytes, 'n').data()});
    builder.set_timestamps(BEFORE, BEFORE + 1, BEFORE + 2);
    const INode* stored = builder.finish();
    ASSERT_TRUE(DriveDB::insert_inode(db.txn, stored)) << c.name;
    db.renew();
    if (c.where != Where::COMMITTED) ASSERT_TRUE(DriveDB::insert_inode(db.txn, stored)) << c.name;
    DriveDB::Txn txn = db.txn;
    if (c.where == Where::PARENT_WROTE) txn = DriveDB::txn_begin(&db.db, DriveDB::Txn::READWRITE, db.txn);

    DriveDBDelegate delegate(txn);
    const INode* read_before = delegate.inode(LARGE_INO);
    ASSERT_NE(read_before, nullptr) << c.name;
    const std::vector<uint8_t> as_read = bytes_at({read_before, INode::size_of(read_before)});
    std::vector<uint8_t> expected = as_read;
    if (c.metadata) std::memcpy(&expected[offsetof(INode, time_metadata_modified)], &TIME, sizeof(TIME));
    if (c.content) std::memcpy(&expected[offsetof(INode, time_content_modified)], &TIME, sizeof(TIME));

    EXPECT_EQ(delegate.stamp_inode(LARGE_INO, c.metadata, c.content, TIME), Stamp::STAMPED) << c.name;
    EXPECT_EQ(bytes_at({read_before, as_read.size()}), as_read) << c.name << ": changed what a reader held";
    AllocatorFixed<64> copies;
    const INode* after = DriveDB::lookup_inode(txn, LARGE_INO, &copies);
    ASSERT_NE(after, nullptr) << c.name;
    EXPECT_EQ(bytes_at({after, INode::size_of(after)}), expected) << c.name;

    if (c.where == Where::PARENT_WROTE) ASSERT_TRUE(DriveDB::txn_commit(&txn)) << c.name;
    db.renew();
    after = DriveDB::lookup_inode(db.txn, LARGE_INO, &copies);
    ASSERT_NE(after, nullptr) << c.name;
    EXPECT_EQ(bytes_at({after, INode::size_of(after)}), expected) << c.name << ": not what the commit stored";
  }
}

// A missing inode is no write; a read-only transaction refuses the stamp,
// as it refuses put_inode.
TEST(DriveDBDelegate, StampRefusals) {
  RecordsDB db;
  Allocator a;
  INodeBuilder builder(&a);
  builder.set_inos(5, 1, str("f"));
  ASSERT_TRUE(DriveDB::insert_inode(db.txn, builder.finish()));
  db.renew();
  {
    DriveDBDelegate delegate(db.txn);
    EXPECT_EQ(delegate.stamp_inode(6, true, true, 9), InodeStampDelegate::StampResult::NOT_FOUND);
    EXPECT_TRUE(DriveDB::txn_unwritten(db.txn));
  }
  db.renew(DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(db.txn);
  EXPECT_EQ(delegate.stamp_inode(5, true, true, 9), InodeStampDelegate::StampResult::FAILED);
  EXPECT_EQ(delegate.stamp_inode(6, true, true, 9), InodeStampDelegate::StampResult::NOT_FOUND);
  EXPECT_EQ(delegate.inode(5)->time_metadata_modified, 0);
}

// The drive record a delegate writes is shared: another delegate of the
// transaction, and one of a later transaction, read it without a copy of
// their own, each keeping what it was handed while others replace it; a
// transaction that aborts leaves nothing of its record behind.
// ---- Stamps of large folders ----

// Bytes this process has handed to write calls so far (/proc/self/io):
// LMDB writes each commit's pages with them, so the difference over a few
// transactions is what they wrote to the database file.
uint64_t process_write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// A checked-out drive whose folder "big" holds many entries, with the
// model's clock under the test's hand.
class LargeFolderStamps : public ::testing::Test {
 protected:
  static constexpr int ENTRIES = 6000;

  static TreeFixture big_folder() {
    TreeFixture tree;
    for (int i = 0; i < ENTRIES; ++i) tree.file("big/file-" + std::to_string(i));
    return tree;
  }
  void SetUp() override {
    local_head_clock = [] { return clock_ms; };
    DriveDB::deferred_stamp_max_age_ms = 60 * 60 * 1000;
  }
  void TearDown() override {
    local_head_clock = local_head_clock_default;
    DriveDB::deferred_stamp_max_age_ms = DriveDB::DEFERRED_STAMP_MAX_AGE_MS;
  }

  // A new folder big/<name>, in a write transaction of its own, at time.
  void create(const std::string& name, int64_t time) {
    clock_ms = time;
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch;
      std::string path = "big/" + name;
      ASSERT_EQ(file_tree_op_mkdir_recursive(delegate, &allocator, checkout.drive(), Hash{},
                                             Path::from_c_string(&allocator, path.c_str(), '/'), &patch),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  // The folder's modified times {metadata, content}: as readers derive
  // them, and as its stored record holds them.
  std::pair<int64_t, int64_t> derived() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    DeriveAttributes attributes{};
    EXPECT_EQ(derive_attributes(delegate, folder, &attributes, Attr::ALL), ModelResult::SUCCESS);
    DriveDB::txn_abort(&txn);
    return {attributes.time_metadata_modified, attributes.time_content_modified};
  }
  std::pair<int64_t, int64_t> stored() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    Allocator copies;
    const INode* inode = DriveDB::lookup_inode(txn, folder, &copies);
    std::pair<int64_t, int64_t> times{-1, -1};
    if (inode != nullptr) times = {inode->time_metadata_modified, inode->time_content_modified};
    DriveDB::txn_abort(&txn);
    return times;
  }
  uint32_t stored_size() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    Allocator copies;
    const INode* inode = DriveDB::lookup_inode(txn, folder, &copies);
    uint32_t size = inode == nullptr ? 0 : INode::size_of(inode);
    DriveDB::txn_abort(&txn);
    return size;
  }
  bool kept() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    int64_t metadata = 0, content = 0;
    bool found = DriveDB::deferred_stamp(txn, folder, &metadata, &content);
    DriveDB::txn_abort(&txn);
    return found;
  }
  // Writes the kept stamps.
  void write() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::write_deferred_stamps(txn));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  // Later than the times the checkout stamped with the wall clock.
  static inline const int64_t LATER = local_head_clock_default() + 3'600'000;
  static inline int64_t clock_ms = LATER;
  DriveCheckout checkout{3, big_folder()};
  uint64_t folder = checkout.ino("big");
};

// A create rewrote the folder's whole record to stamp its times: at 8,000
// entries about 150 KB written to the database for each new entry.
TEST_F(LargeFolderStamps, CreatesWriteFarLessThanTheFolderRecord) {
  const uint32_t record = stored_size();
  ASSERT_GE(record, 128u * 1024) << "the folder's record is not large enough to show the rewrite";
  constexpr int CREATES = 20;
  create("warm-up", clock_ms + 1);
  const uint64_t before = process_write_bytes();
  for (int i = 0; i < CREATES; ++i) create("new-" + std::to_string(i), clock_ms + 1);
  const uint64_t per_create = (process_write_bytes() - before) / CREATES;
  EXPECT_LT(per_create, record / 4) << "bytes written per create, folder record of " << record << " bytes";
  RecordProperty("bytes_per_create", std::to_string(per_create));
}

// Readers see every stamp at once; the record gets the stamps kept for it
// when they are written out, or once they have been kept long enough.
TEST_F(LargeFolderStamps, KeptTimesShowAtOnceAndReachTheRecord) {
  const std::pair<int64_t, int64_t> at_checkout = stored();
  create("a", LATER + 1);
  EXPECT_EQ(derived(), std::make_pair(int64_t{LATER + 1}, int64_t{LATER + 1}));
  EXPECT_EQ(stored(), at_checkout) << "the stamp rewrote the folder's record";
  create("b", LATER + 2);
  EXPECT_EQ(derived(), std::make_pair(int64_t{LATER + 2}, int64_t{LATER + 2}));

  write();
  EXPECT_EQ(stored(), std::make_pair(int64_t{LATER + 2}, int64_t{LATER + 2}));
  EXPECT_FALSE(kept());

  // Kept for longer than the bound: the next stamp writes them all.
  DriveDB::deferred_stamp_max_age_ms = 0;
  create("d", LATER + 3);
  EXPECT_EQ(stored(), std::make_pair(int64_t{LATER + 3}, int64_t{LATER + 3}));
  EXPECT_FALSE(kept());
}

TEST(DriveDBDelegate, WrittenDriveRecordIsSharedAndHeld) {
  RecordsDB db;
  TwoPatches patches;
  const PatchPacked* second = patches.second;
  const OnePatch& first = patches.first;
  insert_full_drive(db.txn, 4, first.packed);
  db.renew();

  auto writer = std::make_unique<DriveDBDelegate>(db.txn);
  ASSERT_TRUE(writer->put_local_head(4, test_id(7), second, 70));
  DriveDBDelegate reader(db.txn);
  const PatchPacked* seen = reader.local_patch(4);
  ASSERT_TRUE(same(seen, second));
  EXPECT_EQ(seen, writer->local_patch(4)) << "the second delegate copied the record the first wrote";
  writer.reset();
  {
    DriveDBDelegate replacer(db.txn);
    ASSERT_TRUE(replacer.put_local_head(4, test_id(7), first.packed, 70));
  }
  EXPECT_TRUE(same(seen, second)) << "what the reader was handed did not outlive the writer";
  const PatchPacked* replaced = reader.local_patch(4);
  EXPECT_TRUE(same(replaced, first.packed));

  db.renew();
  ASSERT_TRUE(DriveDB::next_ino_reset(db.txn));
  {
    DriveDBDelegate later(db.txn);
    EXPECT_EQ(later.local_patch(4), replaced) << "a later transaction copied the record again";
    ASSERT_TRUE(later.put_local_head(4, test_id(8), second, 80));
  }
  DriveDB::txn_abort(&db.txn);
  db.begin(DriveDB::Txn::READWRITE);
  ASSERT_TRUE(DriveDB::next_ino_reset(db.txn));
  DriveDBDelegate after_abort(db.txn);
  EXPECT_TRUE(same(after_abort.local_patch(4), first.packed)) << "the aborted write lived on";
  EXPECT_TRUE(ObjectIdV1::equal(after_abort.local_head(4), test_id(7)));
}

// The local head keeps the squash it last wrote and squashes the next
// change into it while the stamp says the record is unchanged. A change
// whose transaction was undone, and a record written by another path,
// must not live on in it.
TEST(DriveDBDelegate, KeptSquashForgetsUndoneAndOtherWrites) {
  auto blob = [](uint64_t size) { return BlobId::create(BlobId::STORAGE_CLASS_MAIN, size, HASH_NONE); };
  TreeFixture tree;
  tree.file("a", blob(1)).file("b", blob(2)).file("c", blob(3)).file("d", blob(4));
  DriveCheckout checkout(7, tree);
  checkout.set_blob_locally("a", blob(1), blob(10));
  checkout.set_blob_locally("b", blob(2), blob(20));
  checkout.set_blob_locally("c", blob(3), blob(30));

  // Squashed, then undone.
  {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    DriveDBDelegate delegate(txn);
    Allocator allocator;
    PatchBuilder builder(&allocator);
    builder.set_delegate(delegate);
    int ref = 0;
    builder.add_object(checkout.ino("a"), &ref);
    builder.operation(ref).set_file_blob(blob(10), blob(11));
    Patch patch;
    ASSERT_EQ(builder.finish_and_derive(&patch), ModelResult::SUCCESS);
    ASSERT_EQ(DriveDB::insert_patch(txn, checkout.drive(), patch), ModelResult::SUCCESS);
    DriveDB::txn_abort(&txn);
  }
  checkout.set_blob_locally("b", blob(20), blob(21));
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("a")), blob(10)));
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("b")), blob(21)));
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("c")), blob(30)));

  // The local patch dropped by a writer of its own.
  {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      ASSERT_TRUE(delegate.put_local_head(checkout.drive(), checkout.commit(), nullptr,
                                          delegate.root_ino(checkout.drive())));
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  checkout.set_blob_locally("d", blob(4), blob(40));
  checkout.set_blob_locally("c", blob(3), blob(31));
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("a")), blob(1)));
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("b")), blob(2)));
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("c")), blob(31)));
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("d")), blob(40)));
}

TEST(DriveDBDelegate, NoPatchDelegateHidesOnlyThePatch) {
  RecordsDB db;
  OnePatch patch;
  insert_full_drive(db.txn, 2, patch.packed);
  DriveDBDelegate with_patch(db.txn);
  NoPatchDelegate without(db.txn);
  EXPECT_NE(with_patch.local_patch(2), nullptr);
  EXPECT_EQ(without.local_patch(2), nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(without.local_head(2), test_id(1)));
  EXPECT_EQ(without.root_ino(2), 5u);
}

TEST(DriveDBDelegate, ReferenceListingsInStoredOrder) {
  RecordsDB db;
  DriveDBDelegate delegate(db.txn);
  AllocatorFixed<1024> a;
  const ObjectIdV1 id = test_id(0x42);
  EXPECT_EQ(delegate.object_refs(&a, id).size, 0u);
  EXPECT_EQ(delegate.ino_refs(&a, id).size, 0u);

  for (uint64_t ino : {5ull, 3ull, (1ull << 32) + 3, 5ull}) ASSERT_TRUE(delegate.put_ino_ref(id, ino));
  ConstArray<uint64_t> inos = delegate.ino_refs(&a, id);
  EXPECT_EQ(std::vector<uint64_t>(inos.begin(), inos.end()), (std::vector<uint64_t>{3, 5, (1ull << 32) + 3}));
  EXPECT_TRUE(delegate.del_ino_ref(id, 5));
  EXPECT_TRUE(delegate.del_ino_ref(id, 5));  // absent: still true
  EXPECT_EQ(delegate.ino_refs(&a, id).size, 2u);
}

// Records come back readable at their alignment whatever place LMDB gave
// them, in read-only and read-write transactions alike, and keep their
// contents while the same transaction writes on.
TEST(DriveDBDelegate, RecordsAreAlignedAndStayValid) {
  RecordsDB db;
  AllocatorFixed<65536> a;
  std::vector<ObjectIdV1> ids_written;
  std::vector<std::vector<uint8_t>> records;
  {
    DriveDBDelegate delegate(db.txn);
    for (int i = 0; i < 40; ++i) {
      ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
      builder.set_time_created(i);
      std::string name(static_cast<size_t>(i % 7 + 1), 'n');
      ObjectBuilder::XAttrInput xattr{text("user.x"), {name.size(), reinterpret_cast<const unsigned char*>(name.data())}};
      builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(1, &xattr));
      const Object* object = builder.finish();
      ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
      ASSERT_TRUE(delegate.put_object(id, object));
      ids_written.push_back(id);
      records.emplace_back(reinterpret_cast<const uint8_t*>(object),
                           reinterpret_cast<const uint8_t*>(object) + Object::size_of(object));

      INodeBuilder inode(&a);
      inode.set_inos(100 + i, 1, {name.size(), name.data()});
      ASSERT_TRUE(delegate.put_inode(inode.finish()));
    }
    // Read everything back, then write more and compare again.
    std::vector<const Object*> read;
    for (const ObjectIdV1& id : ids_written) read.push_back(delegate.object(id));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(delegate.put_ino_ref(ids_written[i], 1000 + i));
    for (size_t i = 0; i < read.size(); ++i) {
      ASSERT_NE(read[i], nullptr);
      EXPECT_EQ(std::memcmp(read[i], records[i].data(), records[i].size()), 0) << i;
    }
  }
  db.renew(DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(db.txn);
  for (size_t i = 0; i < ids_written.size(); ++i) {
    const Object* object = delegate.object(ids_written[i]);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % alignof(Object), 0u);
    EXPECT_EQ(std::memcmp(object, records[i].data(), records[i].size()), 0);
    const INode* inode = delegate.inode(100 + i);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(inode) % alignof(INode), 0u);
    EXPECT_EQ(inode->ino, 100 + i);
  }
}

// A delegate's first copies lie inline, later ones on the heap: records
// read before and after the inline room ran out all stay valid.
TEST(DriveDBDelegate, RecordsStayValidBeyondTheInlineCopies) {
  RecordsDB db;
  Allocator a;
  std::vector<ObjectIdV1> ids;
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 400; ++i) {
    ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
    builder.set_time_created(i);
    std::string value(static_cast<size_t>(i % 13 + 1), 'v');
    ObjectBuilder::XAttrInput xattr{text("user.x"), {value.size(), reinterpret_cast<const unsigned char*>(value.data())}};
    builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(1, &xattr));
    const Object* object = builder.finish();
    ids.push_back(ObjectIdV1::from_hash(Object::compute_hash(object)));
    records.emplace_back(reinterpret_cast<const uint8_t*>(object),
                         reinterpret_cast<const uint8_t*>(object) + Object::size_of(object));
    ASSERT_TRUE(DriveDB::insert_object(db.txn, ids.back(), object));
  }
  uint64_t total = 0;
  for (const auto& record : records) total += record.size();
  ASSERT_GT(total, DriveDBDelegate::COPIES_INLINE_BYTES);

  for (DriveDB::Txn::Type type : {DriveDB::Txn::READWRITE, DriveDB::Txn::READONLY}) {
    if (type == DriveDB::Txn::READONLY) db.renew(DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(db.txn);
    std::vector<const Object*> read;
    for (const ObjectIdV1& id : ids) read.push_back(delegate.object(id));
    for (size_t i = 0; i < read.size(); ++i) {
      ASSERT_NE(read[i], nullptr) << i;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(read[i]) % alignof(Object), 0u) << i;
      EXPECT_EQ(std::memcmp(read[i], records[i].data(), records[i].size()), 0) << i;
    }
  }
}

// Sees whether the delegate went to its cursor, so that the reads below
// are known to take that path.
struct CursorWatch : DriveDBDelegate {
  using DriveDBDelegate::DriveDBDelegate;
  bool has_cursor() const { return objects_cursor.cursor != nullptr; }
};

// Object reads in a read-only transaction give what a plain lookup gives,
// in every order callers read: ids ascending (the tree diff's, through the
// cursor, stepping from row to row), sparse with absent ids between stored
// neighbours and repeated ids, descending, shuffled and far apart; every
// record stays whole until the reads are done.
TEST(DriveDBDelegate, ObjectReadsInAnyOrderMatchPlainLookups) {
  RecordsDB db;
  db_test::StoredObjects stored;
  ASSERT_TRUE(stored.add(db.txn, 0, 3000));
  db.renew(DriveDB::Txn::READONLY);

  std::vector<size_t> ascending(stored.ids.size());
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = i;
  std::sort(ascending.begin(), ascending.end(),
            [&](size_t x, size_t y) { return ObjectIdV1::cmp(stored.ids[x], stored.ids[y]) < 0; });
  std::vector<size_t> shuffled = ascending;
  std::minstd_rand random(11);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  std::vector<size_t> descending(ascending.rbegin(), ascending.rend());
  // Every seventh id, each followed by an absent one just above it.
  std::vector<size_t> sparse;
  for (size_t k = 0; k < ascending.size(); k += 7) sparse.push_back(ascending[k]);

  struct Case {
    const char* name;
    const std::vector<size_t>* order;
    bool with_absent;
  } cases[] = {
      {"ascending", &ascending, false},
      {"sparse ascending with absent ids", &sparse, true},
      {"descending", &descending, false},
      {"shuffled", &shuffled, false},
  };
  for (const Case& c : cases) {
    CursorWatch delegate(db.txn);
    std::vector<std::pair<const Object*, size_t>> held;
    for (size_t i : *c.order) {
      const Object* object = delegate.object(stored.ids[i]);
      ASSERT_TRUE(db_test::same_record(object, &stored.records[i])) << c.name << " " << i;
      ASSERT_EQ(reinterpret_cast<uintptr_t>(object) % alignof(Object), 0u) << c.name;
      held.emplace_back(object, i);
      if (c.with_absent) {
        ObjectIdV1 above = stored.ids[i];
        above.bytes[ObjectIdV1::IDENTITY_SIZE - 1] ^= 1;
        EXPECT_EQ(delegate.object(above), nullptr) << c.name;
        // Back to the row before, and the same row again under an id that
        // shares only its identity bytes.
        ObjectIdV1 tail = stored.ids[i];
        tail.bytes[ObjectIdV1::SIZE - 1] ^= 0xff;
        EXPECT_TRUE(db_test::same_record(delegate.object(tail), &stored.records[i])) << c.name;
        EXPECT_TRUE(db_test::same_record(delegate.object(stored.ids[i]), &stored.records[i])) << c.name;
      }
    }
    EXPECT_EQ(delegate.object(test_id(0xff)), nullptr) << c.name;
    for (const auto& [object, i] : held) EXPECT_TRUE(db_test::same_record(object, &stored.records[i])) << c.name;
    if (c.order == &ascending) {
      EXPECT_TRUE(delegate.has_cursor());
    }
  }

  // A path's few reads, far apart, need no cursor.
  CursorWatch few(db.txn);
  for (size_t k : {ascending[0], ascending[ascending.size() / 2], ascending[ascending.size() / 4]}) {
    ASSERT_TRUE(db_test::same_record(few.object(stored.ids[k]), &stored.records[k]));
  }
  EXPECT_FALSE(few.has_cursor());
}

}  // namespace

namespace {

std::vector<std::string> sorted_hex(ConstArray<const ObjectIdV1*> ids) {
  std::vector<std::string> out;
  for (const ObjectIdV1* id : ids) {
    AllocatorFixed<128> a;
    out.emplace_back(to_string_view(ObjectIdV1::to_string(&a, *id)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The in-memory store keeps the same reference rows by its own means: a
// tree stored in both must give the same listings for every node.
TEST(DriveDBDelegate, ReferenceListingsMatchTheMemoryStore) {
  TreeFixture tree;
  tree.file("a/x", "shared")
      .file("a/y", "shared")
      .file("b/z", "other")
      .uuid("b/z", 4)
      .xattr("a/x", Object::XATTR_DEV_VEMRAFS_FINGERPRINT, std::string(40, 'f'))
      .dir("empty")
      .dir("b/empty");
  TestModelStore memory(ModelStoreKind::MEMORY);
  TestModelStore database(ModelStoreKind::DATABASE);
  const ObjectIdV1 root = tree.store(memory);
  ASSERT_TRUE(ObjectIdV1::equal(tree.store(database), root));
  database.renew_transaction();

  AllocatorFixed<8192> a;
  for (const std::string& path : tree.paths()) {
    SCOPED_TRACE(path);
    const ObjectIdV1 id = tree.id_of(memory, path);
    EXPECT_EQ(sorted_hex(database.object_refs(&a, id)), sorted_hex(memory.object_refs(&a, id)));
    const TreeFixture::Node& node = tree.node(path);
    if (node.type == Object::TYPE_FILE_NODE) {
      EXPECT_EQ(sorted_hex(database.blob_refs(&a, node.blob)), sorted_hex(memory.blob_refs(&a, node.blob)));
      EXPECT_FALSE(database.blob_refs(&a, node.blob).size == 0);
    }
    for (const auto& [name, value] : node.xattrs) {
      for (uint8_t attribute : {Object::XATTR_ID_DEV_VEMRAFS_FINGERPRINT, Object::XATTR_ID_DEV_VEMRAFS_UUID}) {
        AttrRef ref = AttrRef::create(attribute, {value.size(), reinterpret_cast<const unsigned char*>(value.data())});
        EXPECT_EQ(sorted_hex(database.attr_refs(&a, ref)), sorted_hex(memory.attr_refs(&a, ref)));
      }
    }
  }
  EXPECT_EQ(database.object_refs(&a, root).size, 0u);
}

}  // namespace

#include "abstract/model/patch_apply.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/tree_diff.h"

namespace {

// patch_apply over the database holds back the reference rows of the nodes
// it rebuilds and writes them at the end: the listings must still be those
// the memory store keeps, for every node of the new tree.
TEST(DriveDBDelegate, PatchApplyLeavesTheReferenceRowsOfTheMemoryStore) {
  TreeFixture before;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 30; ++f) {
      std::string path = "d" + std::to_string(d) + "/sub/f" + std::to_string(f);
      before.file(path, path).uuid(path, uint8_t(d * 30 + f));
    }
  }
  TreeFixture after = before;
  after.file("d0/sub/f1", "new content")
      .move("d1/sub/f2", "d4/sub/moved")
      .remove("d2/sub/f3")
      .file("d3/fresh", "fresh")
      .uuid("d3/fresh", 250)
      .xattr("d5/sub/f4", Object::XATTR_DEV_VEMRAFS_FINGERPRINT, std::string(40, 'p'))
      .dir("d5/empty");

  TestModelStore memory(ModelStoreKind::MEMORY);
  RecordsDB db;
  const ObjectIdV1 old_root = before.store(memory);
  // The new tree is only known to the oracle until patch_apply builds it.
  TestModelStore oracle(ModelStoreKind::MEMORY);
  const ObjectIdV1 new_root = after.store(oracle);
  before.store(oracle);

  Allocator a;
  Allocator scratch;
  Patch patch{};
  ASSERT_EQ(tree_diff(&a, oracle, old_root, new_root, &patch, &scratch, TreeDiffStyle::QUIET), 0);
  std::vector<ObjectIdV1> inputs(patch.inputs.size), outputs(patch.inputs.size);
  ASSERT_EQ(patch_link_inputs_to_objects(memory, patch, old_root, {inputs.size(), inputs.data()}),
            ModelResult::SUCCESS);
  ASSERT_EQ(patch_apply(memory, patch, {inputs.size(), inputs.data()}, {outputs.size(), outputs.data()}, &a),
            ModelResult::SUCCESS);
  ASSERT_TRUE(ObjectIdV1::equal(outputs[1], new_root));
  {
    DriveDBDelegate writer(db.txn);
    ASSERT_TRUE(ObjectIdV1::equal(before.store(writer), old_root));
    ASSERT_EQ(patch_apply(writer, patch, {inputs.size(), inputs.data()}, {outputs.size(), outputs.data()}, &a),
              ModelResult::SUCCESS);
    ASSERT_TRUE(ObjectIdV1::equal(outputs[1], new_root));
  }
  db.renew();
  DriveDBDelegate database(db.txn);

  AllocatorFixed<8192> listing;
  for (const std::string& path : after.paths()) {
    SCOPED_TRACE(path);
    const ObjectIdV1 id = after.id_of(oracle, path);
    EXPECT_EQ(sorted_hex(database.object_refs(&listing, id)), sorted_hex(memory.object_refs(&listing, id)));
    const TreeFixture::Node& node = after.node(path);
    if (node.type == Object::TYPE_FILE_NODE) {
      EXPECT_EQ(sorted_hex(database.blob_refs(&listing, node.blob)), sorted_hex(memory.blob_refs(&listing, node.blob)));
    }
    for (const auto& [name, value] : node.xattrs) {
      for (uint8_t attribute : {Object::XATTR_ID_DEV_VEMRAFS_FINGERPRINT, Object::XATTR_ID_DEV_VEMRAFS_UUID}) {
        AttrRef ref = AttrRef::create(attribute, {value.size(), reinterpret_cast<const unsigned char*>(value.data())});
        EXPECT_EQ(sorted_hex(database.attr_refs(&listing, ref)), sorted_hex(memory.attr_refs(&listing, ref)));
      }
    }
  }
}

// Inside an open put bracket the rows are held back, yet a listing or a
// deletion sees them: the delegate writes them first.
TEST(DriveDBDelegate, HeldBackRowsAreWrittenBeforeTheyAreRead) {
  RecordsDB db;
  TreeFixture tree;
  tree.file("a/x", "content").file("a/y", "other");
  TestModelStore oracle(ModelStoreKind::MEMORY);
  tree.store(oracle);
  const ObjectIdV1 folder = tree.id_of(oracle, "a");
  const ObjectIdV1 file = tree.id_of(oracle, "a/x");
  const BlobId blob = tree.node("a/x").blob;

  DriveDBDelegate delegate(db.txn);
  delegate.begin_put_batch();
  for (const char* path : {"a/x", "a/y", "a"}) {
    const ObjectIdV1 id = tree.id_of(oracle, path);
    ASSERT_TRUE(delegate.put_object(id, oracle.object(id)));
  }
  EXPECT_EQ(db.row_count(db.db.dbi_objrefs), 0u);
  AllocatorFixed<1024> a;
  ConstArray<const ObjectIdV1*> parents = delegate.object_refs(&a, file);
  ASSERT_EQ(parents.size, 1u);
  EXPECT_TRUE(ObjectIdV1::equal(*parents[0], folder));
  EXPECT_EQ(delegate.blob_refs(&a, blob).size, 1u);

  // A deletion after more held-back rows removes them as well.
  const ObjectIdV1 other = tree.id_of(oracle, "a/y");
  ASSERT_TRUE(delegate.put_object(folder, oracle.object(folder)));
  ASSERT_TRUE(delegate.del_object(folder, oracle.object(folder)));
  EXPECT_EQ(delegate.object_refs(&a, other).size, 0u);
  EXPECT_TRUE(delegate.end_put_batch());
  EXPECT_EQ(db.row_count(db.db.dbi_objrefs), 0u);
}

}  // namespace

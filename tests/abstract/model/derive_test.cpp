// The inode view on a fixture drive with a local patch: what each question
// answers when the patch, the inode record and the object disagree.
#include "abstract/model/derive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "abstract/model/folded_names.h"
#include "abstract/utils/case_insensitive.h"
#include "support/case_variant_names.h"
#include "support/cyclic_patches.h"
#include "support/hex.h"
#include "support/inode_fixture.h"
#include "support/memory_model_delegate.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint32_t kDeriveDrive = 3;
constexpr uint8_t DERIVE_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t FILE_NODE = Object::TYPE_FILE_NODE;
// The tests that use this number expect INODE_NOT_FOUND, so it must stay clear of the inode
// numbers the fixtures hand out.
constexpr uint64_t kMissingIno = 99999;

// Copies the characters, so the result stays valid after the allocator or store memory behind the
// view is gone. The helpers that return listings from a local allocator depend on that.
std::string derive_text(ConstArray<char> chars) { return std::string(to_string_view(chars)); }
// Builds the string from pointer and size, not up to a terminator, so zero bytes inside a value
// survive. The broken finder info marker, with its 22 trailing zeros, needs this.
std::string derive_text(ConstArray<unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

// Packs two times as the raw bytes of the struct, content half first, in the byte order of the
// machine running the test. That gives the 16-byte form which the times attribute must have to
// count.
std::string times_value(int64_t content_modified, int64_t metadata_modified) {
  Object::XAttrTimes times{content_modified, metadata_modified};
  return std::string(reinterpret_cast<const char*>(&times), sizeof(times));
}

// A drive whose local patch removes docs/Notes.md, creates docs/new.txt
// and the folder newdir (with a file "child"), moves src/main.c to
// docs/main.c clearing its executable flag, and changes attributes of
// docs/readme.txt.
class DeriveDrive : public ::testing::Test {
 protected:
  // The order matters: the tree is described first, the fixture then turns it into objects and
  // inode records, and the patch comes last because its inputs name inode numbers that exist by
  // then.
  void SetUp() override {
    tree.file("docs/readme.txt")
        .xattr("docs/readme.txt", "user.tag", "red")
        .xattr("docs/readme.txt", "user.gone", "old")
        .xattr("docs/readme.txt", "user.empty", "")
        .xattr("docs/readme.txt", Object::XATTR_DEV_VEMRAFS_FINGERPRINT, "fp")
        .file("docs/Notes.md")
        .file("src/main.c")
        .executable("src/main.c")
        .time("src/main.c", 2000)
        .dir("empty");
    drive = std::make_unique<InodeFixture>(store, kDeriveDrive, tree);
    // These three inodes have a record but no place in the committed tree. The patch below gives
    // each one its parent and name.
    new_file = drive->unlinked_inode();
    new_dir = drive->unlinked_inode();
    new_child = drive->unlinked_inode();

    PatchFixture p;
    // Input 1 is the root of the patch's tree. The calls to entry() below hang each committed node
    // under the input number of its parent, so a parent has to be added before its children.
    p.inputs[1].ino = drive->ino("");
    int docs = p.entry(1, "docs", DERIVE_TREE, drive->ino("docs"));
    int notes = p.entry(docs, "Notes.md", FILE_NODE, drive->ino("docs/Notes.md"));
    int readme = p.entry(docs, "readme.txt", FILE_NODE, drive->ino("docs/readme.txt"));
    int src = p.entry(1, "src", DERIVE_TREE, drive->ino("src"));
    int main_c = p.entry(src, "main.c", FILE_NODE, drive->ino("src/main.c"));
    // Unlinked inputs are nodes without a committed parent. They become reachable through the
    // set_entry calls below, and the inode numbers assigned next tie them to the records made
    // above.
    int file = p.unlinked(FILE_NODE);
    int dir = p.unlinked(DERIVE_TREE);
    int child = p.unlinked(FILE_NODE);
    p.inputs[file].ino = new_file;
    p.inputs[dir].ino = new_dir;
    p.inputs[child].ino = new_child;
    // The arguments of set_entry are the name, the node before and the node after, with 0 for
    // none. So (0, dir) creates an entry and (notes, 0) removes one.
    p.op(1).set_entry("newdir", 0, dir);
    // A move is two changes that share one node: main_c appears here as the node after and in the
    // operation on src as the node before. The file therefore keeps its inode, and
    // ino("src/main.c") still names it under docs/main.c.
    p.op(docs).set_entry("Notes.md", notes, 0).set_entry("main.c", 0, main_c).set_entry("new.txt", 0, file);
    // Attribute changes also go from before to after. An empty value after means removal, so
    // user.gone disappears while user.tag turns from red to blue.
    p.op(readme).set_xattr("user.gone", "old", "").set_xattr("user.tag", "red", "blue");
    p.op(src).set_entry("main.c", main_c, 0);
    // The committed object keeps its executable flag set, so a test that reads false knows the
    // answer came from the patch.
    p.op(main_c).set_executable(true, false);
    // The new file gets its time, blob and attribute from this operation alone, as it has no
    // object to fall back on. The node for "child" is given no operation at all, which is a case
    // of its own in the attribute test.
    p.op(file).set_time(0, 5000).set_blob(BLOB_NONE, fixture_blob("new")).set_xattr("user.new", "", "v");
    p.op(dir).set_entry("child", 0, child);
    drive->set_local_patch(p.patch());
  }

  // Takes a path of the committed tree, not of the patched view: "src/main.c" is right even though
  // the patch moved the file, and "" is the root.
  uint64_t ino(const std::string& path) const { return drive->ino(path); }

  // Members are destroyed in reverse order, so the drive built over this store goes away before
  // the store does. Keep store declared ahead of drive.
  MemoryModelDelegate store;
  TreeFixture tree;
  std::unique_ptr<InodeFixture> drive;
  uint64_t new_file = 0, new_dir = 0, new_child = 0;
};

TEST_F(DeriveDrive, EntryLookupLayersPatchOverNosyncOverCommittedEntries) {
  uint64_t ds_store = drive->nosync_inode();
  uint64_t shadow = drive->nosync_inode();
  // MAIN.C is placed where the patch removes main.c, so a lookup in any letter case has a nosync
  // match it must not reach. The same shadow inode serves two folders, as only the number is
  // compared.
  drive->nosync_entry("docs", ".DS_Store", ds_store).nosync_entry("src", "MAIN.C", shadow);
  drive->nosync_entry("empty", "README.TXT", shadow);
  uint64_t docs = ino("docs");

  struct Case {
    const char* what;
    uint64_t dir;
    std::string name;
    bool case_insensitive;
    ModelResult result;
    // The defaults from here on suit the failing cases, where the loop does not compare these
    // three fields.
    uint64_t child = 0;
    bool nosync = false;
    std::string stored = "";
  };
  const Case cases[] = {
      {"removed by the patch, still in the inode's map", docs, "Notes.md", false, ModelResult::ENTRY_NOT_FOUND},
      {"removed by the patch, any letter case", docs, "notes.MD", true, ModelResult::ENTRY_NOT_FOUND},
      {"created by the patch", docs, "new.txt", false, ModelResult::SUCCESS, new_file, false, "new.txt"},
      {"moved in by the patch", docs, "main.c", false, ModelResult::SUCCESS, ino("src/main.c"), false, "main.c"},
      {"moved away by the patch", ino("src"), "main.c", false, ModelResult::ENTRY_NOT_FOUND},
      {"committed entry", docs, "readme.txt", false, ModelResult::SUCCESS, ino("docs/readme.txt"), false,
       "readme.txt"},
      {"committed entry, other case, exact lookup", docs, "README.txt", false, ModelResult::ENTRY_NOT_FOUND},
      {"committed entry, other case", docs, "README.txt", true, ModelResult::SUCCESS, ino("docs/readme.txt"), false,
       "readme.txt"},
      {"only in entries_nosync", docs, ".DS_Store", false, ModelResult::SUCCESS, ds_store, true, ".DS_Store"},
      // A case-insensitive nosync match wins over an exact committed one.
      {"nosync other case before committed exact", ino("empty"), "readme.txt", true, ModelResult::SUCCESS, shadow,
       true, "README.TXT"},
      // The patch decides before the nosync entry could match.
      {"patch removal before nosync match", ino("src"), "main.c", true, ModelResult::ENTRY_NOT_FOUND},
      {"folder created by the patch, its entry", new_dir, "child", false, ModelResult::SUCCESS, new_child, false,
       "child"},
      {"folder created by the patch, other name", new_dir, "other", false, ModelResult::ENTRY_NOT_FOUND},
      {"file created by the patch", new_file, "x", false, ModelResult::OBJECT_NOT_A_TREE},
      {"committed file", ino("docs/readme.txt"), "x", false, ModelResult::OBJECT_NOT_A_TREE},
      {"missing directory inode", kMissingIno, "x", false, ModelResult::INODE_NOT_FOUND},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The starting values differ from what a failing lookup should leave behind: child must keep
    // 12345, as it is not written on failure, while nosync must change from true to false, as it
    // is reset even then.
    uint64_t child = 12345;
    bool nosync = true;
    ConstArray<char> stored;
    ASSERT_EQ(derive_entry_ino(store, k.dir, str(k.name), &child, k.case_insensitive, &nosync, &stored), k.result);
    if (k.result != ModelResult::SUCCESS) {
      EXPECT_EQ(child, 12345u);
      EXPECT_FALSE(nosync);
      continue;
    }
    EXPECT_EQ(child, k.child);
    EXPECT_EQ(nosync, k.nosync);
    // The name handed back is the spelling the folder stores, not the one asked for: looking up
    // README.txt in any case yields readme.txt.
    EXPECT_EQ(derive_text(stored), k.stored);
  }
}

TEST_F(DeriveDrive, ParentsPathsAndPathLookupFollowThePatch) {
  struct Case {
    const char* what;
    uint64_t ino;
    uint64_t parent;
    std::string name;
    std::string path;  // "!" for INODE_NOT_FOUND
  };
  const Case cases[] = {
      {"unchanged", ino("docs/readme.txt"), ino("docs"), "readme.txt", "docs/readme.txt"},
      {"moved by the patch", ino("src/main.c"), ino("docs"), "main.c", "docs/main.c"},
      {"only unlinked by the patch", ino("docs/Notes.md"), 0, "", "!"},
      {"created by the patch", new_file, ino("docs"), "new.txt", "docs/new.txt"},
      {"inside a folder the patch creates", new_child, new_dir, "child", "newdir/child"},
      {"root", ino(""), 0, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Starts at a value no case expects, so a parent of 0 has to have been written by the call.
    // The root and the file removed by the patch both answer 0 with an empty name; what tells them
    // apart is derive_path, which gives the root an empty path and fails for the removed file.
    uint64_t parent = 777;
    ConstArray<char> name;
    ASSERT_EQ(derive_parent_ino(store, k.ino, &parent, &name), ModelResult::SUCCESS);
    EXPECT_EQ(parent, k.parent);
    EXPECT_EQ(derive_text(name), k.name);

    // The path is built in this allocator and is used below for printing and for the lookup, so
    // the allocator has to live until the end of the pass.
    AllocatorFixed<512> a;
    Path* path = nullptr;
    ModelResult result = derive_path(store, k.ino, &a, &path);
    if (k.path == "!") {
      EXPECT_EQ(result, ModelResult::INODE_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(result, ModelResult::SUCCESS);
    EXPECT_EQ(derive_text(Path::to_string(path, &a, '/', NameSafety::UNICODE)), k.path);
    // Walks the derived path back down from the root, which must end at the inode it came from.
    // For the moved file that means docs/main.c leads to the inode committed as src/main.c, so
    // both directions have to follow the patch.
    uint64_t found = 0;
    ASSERT_EQ(derive_ino(store, ino(""), path, &found, false), ModelResult::SUCCESS);
    EXPECT_EQ(found, k.ino);
  }

  AllocatorFixed<512> a;
  Path* path = nullptr;
  // With a start folder given, the path is relative to it: new_child is newdir/child from the root
  // but just "child" from new_dir. If the walk up does not pass the start folder, as with docs and
  // src, the answer is INODE_NOT_FOUND.
  ASSERT_EQ(derive_path(store, new_child, ino(""), &a, &path), ModelResult::SUCCESS);
  ASSERT_EQ(derive_path(store, new_child, new_dir, &a, &path), ModelResult::SUCCESS);
  EXPECT_EQ(derive_text(Path::to_string(path, &a, '/', NameSafety::UNICODE)), "child");
  EXPECT_EQ(derive_path(store, ino("docs"), ino("src"), &a, &path), ModelResult::INODE_NOT_FOUND);
  EXPECT_EQ(derive_path(store, kMissingIno, &a, &path), ModelResult::INODE_NOT_FOUND);

  // Inode 0 is accepted as an input. Both outputs begin with other values, 5 and "x", to show that
  // the call clears them and does not merely leave them alone.
  uint64_t parent = 5;
  ConstArray<char> name = str("x");
  EXPECT_EQ(derive_parent_ino(store, 0, &parent, &name), ModelResult::SUCCESS);
  EXPECT_EQ(parent, 0u);
  EXPECT_EQ(name.size, 0u);

  uint64_t found = 0;
  // Both parts of the path differ in case, and the second exists in docs through the patch alone.
  // The lookup succeeds only if the flag is applied at each step and to patch entries as well as
  // committed ones.
  Path* mixed = Path::from_c_string(&a, "DOCS/Main.C", '/');
  EXPECT_EQ(derive_ino(store, ino(""), mixed, &found, false), ModelResult::ENTRY_NOT_FOUND);
  ASSERT_EQ(derive_ino(store, ino(""), mixed, &found, true), ModelResult::SUCCESS);
  EXPECT_EQ(found, ino("src/main.c"));
  Path* removed = Path::from_c_string(&a, "docs/Notes.md", '/');
  EXPECT_EQ(derive_ino(store, ino(""), removed, &found, false), ModelResult::ENTRY_NOT_FOUND);
}

TEST_F(DeriveDrive, AttributesTakeEachValueFromTheFirstLayerThatHasIt) {
  DeriveAttributes a{};
  // The patch's operation on this file changes just the executable flag. The time 2000, the blob
  // and the object id must therefore still come from the committed side.
  ASSERT_EQ(derive_attributes(store, ino("src/main.c"), &a, Attr::ALL), ModelResult::SUCCESS);
  EXPECT_EQ(a.type, FILE_NODE);
  EXPECT_FALSE(a.executable);  // cleared by the patch, set in the object
  EXPECT_EQ(a.time_created, 2000);
  EXPECT_EQ(test_hex::encode(a.file_blob_id), test_hex::encode(fixture_blob("src/main.c")));
  EXPECT_EQ(a.drive_number, kDeriveDrive);
  EXPECT_EQ(test_hex::encode(a.object_id), test_hex::encode(tree.id_of(store, "src/main.c")));

  // The struct is reused without being cleared, so the 2000 and the blob of src/main.c would show
  // up here if the call failed to replace them.
  ASSERT_EQ(derive_attributes(store, new_file, &a, Attr::ALL), ModelResult::SUCCESS);
  EXPECT_EQ(a.type, FILE_NODE);
  EXPECT_EQ(a.time_created, 5000);
  EXPECT_FALSE(a.executable);
  EXPECT_EQ(test_hex::encode(a.file_blob_id), test_hex::encode(fixture_blob("new")));

  // A folder the patch creates: tree from its entry changes; no object.
  ASSERT_EQ(derive_attributes(store, new_dir, &a, Attr::ALL), ModelResult::SUCCESS);
  EXPECT_EQ(a.type, DERIVE_TREE);
  // The struct still held 5000 from the new file. Reading 0 shows that the time is written even
  // when no layer has a value for it.
  EXPECT_EQ(a.time_created, 0);
  // A node the patch creates without any operation of its own.
  ASSERT_EQ(derive_attributes(store, new_child, &a, Attr::ALL), ModelResult::SUCCESS);
  // With no operation and no object, the type can come only from the patch's input, which was
  // added as a file node. The blob then falls back to BLOB_NONE.
  EXPECT_EQ(a.type, FILE_NODE);
  EXPECT_EQ(test_hex::encode(a.file_blob_id), test_hex::encode(BLOB_NONE));

  ASSERT_EQ(derive_attributes(store, ino("docs"), &a, Attr::ALL), ModelResult::SUCCESS);
  EXPECT_EQ(a.type, DERIVE_TREE);
  EXPECT_EQ(test_hex::encode(a.file_blob_id), test_hex::encode(BLOB_NONE));

  // This inode has a record but no object. The mask decides whether that matters: the modification
  // time is answered from the record, while the type needs the object and fails with
  // OBJECT_NOT_FOUND.
  uint64_t nosync = drive->nosync_inode();
  ASSERT_EQ(derive_attributes(store, nosync, &a, Attr::TIME_CONTENT_MODIFIED), ModelResult::SUCCESS);
  EXPECT_TRUE(a.nosync);
  EXPECT_EQ(derive_attributes(store, nosync, &a, Attr::TYPE), ModelResult::OBJECT_NOT_FOUND);
  EXPECT_EQ(derive_attributes(store, kMissingIno, &a, Attr::ALL), ModelResult::INODE_NOT_FOUND);
}

TEST_F(DeriveDrive, TimesAttributeOverridesOnlyWithSixteenBytesAndNonZeroHalves) {
  struct Case {
    const char* what;
    std::string value;
    // Limits which attributes are asked for. A half of the times attribute is applied when its own
    // bit is in the mask, so with the value (111, 222) and only content asked, the result is 111
    // and the record's 40.
    uint8_t mask;
    int64_t content;
    int64_t metadata;
  };
  // The record's own times are 30 for content and 40 for metadata, so those numbers in a row mean
  // the attribute was not applied. A zero half counts as not set: (0, 222) gives 30 and 222. A
  // value of 15 or 17 bytes is ignored as a whole, not padded or cut.
  const Case cases[] = {
      {"both halves", times_value(111, 222), Attr::ALL, 111, 222},
      {"zero content half", times_value(0, 222), Attr::ALL, 30, 222},
      {"zero metadata half", times_value(111, 0), Attr::ALL, 111, 40},
      {"only content asked", times_value(111, 222), Attr::TIME_CONTENT_MODIFIED, 111, 40},
      {"only metadata asked", times_value(111, 222), Attr::TIME_METADATA_MODIFIED, 30, 222},
      {"not asked", times_value(111, 222), Attr::TYPE, 30, 40},
      {"15 bytes", times_value(111, 222).substr(0, 15), Attr::ALL, 30, 40},
      {"17 bytes", times_value(111, 222) + "x", Attr::ALL, 30, 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case gets its own store and drive, so the attribute value of one case cannot reach the
    // next. No local patch is set here, which leaves the record and the nosync value as the
    // sources of the times.
    MemoryModelDelegate fresh;
    InodeFixture d(fresh, kDeriveDrive, tree);
    d.times("docs/readme.txt", 20, 30, 40).nosync_xattr("docs/readme.txt", Object::XATTR_DEV_VEMRAFS_TIMES, k.value);
    DeriveAttributes a{};
    ASSERT_EQ(derive_attributes(fresh, d.ino("docs/readme.txt"), &a, k.mask), ModelResult::SUCCESS);
    EXPECT_EQ(a.time_last_accessed, 20);
    EXPECT_EQ(a.time_content_modified, k.content);
    EXPECT_EQ(a.time_metadata_modified, k.metadata);

    // Starts at 7 so that leftovers would be seen. A value of the wrong length still answers
    // SUCCESS, as the attribute exists, but both halves must then read 0.
    Object::XAttrTimes times{7, 7};
    ASSERT_EQ(derive_xattr_times(fresh, d.ino("docs/readme.txt"), &times), ModelResult::SUCCESS);
    // The raw halves, zeros included, and nothing unless 16 bytes.
    Object::XAttrTimes expected{};
    // For any other length the expected halves stay zero. A zero half is passed on as it is here,
    // whereas derive_attributes replaces it with the record's time.
    if (k.value.size() == sizeof(expected)) std::memcpy(&expected, k.value.data(), sizeof(expected));
    EXPECT_EQ(times.content_modified, expected.content_modified);
    EXPECT_EQ(times.metadata_modified, expected.metadata_modified);
  }
  // The folder has no such attribute at all. The result code says so, and the halves are cleared
  // from 7 to 0 anyway.
  Object::XAttrTimes times{7, 7};
  EXPECT_EQ(derive_xattr_times(store, ino("docs"), &times), ModelResult::XATTR_NOT_FOUND);
  EXPECT_EQ(times.content_modified, 0);
  EXPECT_EQ(times.metadata_modified, 0);
}

TEST_F(DeriveDrive, SingleAttributeOrderBrokenFinderInfoNosyncPatchObject) {
  uint64_t readme = ino("docs/readme.txt");
  drive->nosync_xattr("docs/readme.txt", "user.tag", "local")
      .nosync_xattr("docs/readme.txt", "user.blank", "")
      .nosync_xattr("docs/readme.txt", FINDER_INFO_XATTR, "nosync-finder");
  // The size is passed because the marker contains zero bytes, which would end a string built from
  // the pointer alone.
  std::string broken(reinterpret_cast<const char*>(FINDER_INFO_BROKEN), sizeof(FINDER_INFO_BROKEN));
  ASSERT_EQ(broken.size(), 32u);
  // The length 10 is needed: without it the literal would stop at its zero byte after the 8
  // letters. Those 10 bytes and the 22 zeros checked next make up the 32.
  EXPECT_EQ(broken.substr(0, 10), std::string("brokMACS\0\x10", 10));
  EXPECT_EQ(broken.substr(10), std::string(22, '\0'));

  struct Case {
    const char* what;
    uint64_t ino;
    const char* name;
    ModelResult result;
    std::string value = "";
  };
  // An empty value means something different in each layer: in the nosync attributes it is a real,
  // empty value; as the value after a patch change it is a removal; in the object it is answered
  // as not found.
  const Case cases[] = {
      {"nosync before patch", readme, "user.tag", ModelResult::SUCCESS, "local"},
      {"nosync empty value counts", readme, "user.blank", ModelResult::SUCCESS, ""},
      {"patch removal", readme, "user.gone", ModelResult::XATTR_NOT_FOUND},
      {"object", readme, Object::XATTR_DEV_VEMRAFS_FINGERPRINT, ModelResult::SUCCESS, "fp"},
      {"object empty value", readme, "user.empty", ModelResult::XATTR_NOT_FOUND},
      {"absent", readme, "user.none", ModelResult::XATTR_NOT_FOUND},
      {"readable inode's finder info", readme, FINDER_INFO_XATTR, ModelResult::SUCCESS, "nosync-finder"},
      {"set by the patch on a new node", new_file, "user.new", ModelResult::SUCCESS, "v"},
      {"new node without the name", new_file, "user.tag", ModelResult::XATTR_NOT_FOUND},
      {"missing inode", kMissingIno, "user.tag", ModelResult::INODE_NOT_FOUND},
      {"node without object", drive->nosync_inode(), "user.tag", ModelResult::OBJECT_NOT_FOUND},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ConstArray<unsigned char> value;
    ASSERT_EQ(derive_xattr(store, k.ino, str(k.name), &value), k.result);
    if (k.result == ModelResult::SUCCESS) {
      EXPECT_EQ(derive_text(value), k.value);
    }
  }

  // An unreadable inode answers the marker before its nosync value.
  ConstArray<unsigned char> value;
  // Must come after the loop, which expects the nosync finder info of the same inode while it is
  // still readable.
  store.set_readable(readme, false);
  ASSERT_EQ(derive_xattr(store, readme, str(FINDER_INFO_XATTR), &value), ModelResult::SUCCESS);
  EXPECT_EQ(derive_text(value), broken);
}

// The test above hides the patch's value behind a nosync one. This fixture has no nosync value for
// user.tag, so the patch's blue must win over the object's red.
TEST_F(DeriveDrive, PatchChangeBeatsObjectForOneAttribute) {
  ConstArray<unsigned char> value;
  ASSERT_EQ(derive_xattr(store, ino("docs/readme.txt"), str("user.tag"), &value), ModelResult::SUCCESS);
  EXPECT_EQ(derive_text(value), "blue");
}

// Collects the derived list into a sorted map of copied strings, so the comparison does not depend
// on the list's order and the result outlives the local allocator. The map is returned on failure
// too; callers have to look at *result.
std::map<std::string, std::string> list_xattrs(const IModelDelegate& store, uint64_t ino, XAttrsOption option,
                                                ModelResult* result) {
  AllocatorFixed<1024> a;
  DeriveXAttrMap map(&a);
  *result = derive_xattr_list(store, ino, &map, option);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : map) out[derive_text(name)] = derive_text(value);
  return out;
}

TEST_F(DeriveDrive, AttributeListLayersPatchOverNosyncOverBrokenFinderInfoOverObject) {
  uint64_t readme = ino("docs/readme.txt");
  // The list ranks layers differently from the single lookup. There a nosync value comes before
  // the patch; here the patch's removal of user.gone hides the nosync value.
  drive->nosync_xattr("docs/readme.txt", "user.gone", "nosync")  // the patch removes it anyway
      .nosync_xattr("docs/readme.txt", "user.local", "l")
      .nosync_xattr("docs/readme.txt", Object::XATTR_DEV_VEMRAFS_TIMES, times_value(1, 2));
  store.set_readable(readme, false);
  std::string broken(reinterpret_cast<const char*>(FINDER_INFO_BROKEN), sizeof(FINDER_INFO_BROKEN));

  ModelResult result;
  std::map<std::string, std::string> all = list_xattrs(store, readme, XAttrsOption::ALL, &result);
  ASSERT_EQ(result, ModelResult::SUCCESS);
  // The empty user.empty from the object is listed, although asking derive_xattr for it by name
  // answers XATTR_NOT_FOUND.
  EXPECT_EQ(all, (std::map<std::string, std::string>{
                     {FINDER_INFO_XATTR, broken},
                     {Object::XATTR_DEV_VEMRAFS_FINGERPRINT, "fp"},
                     {Object::XATTR_DEV_VEMRAFS_TIMES, times_value(1, 2)},
                     {"user.empty", ""},
                     {"user.local", "l"},
                     {"user.tag", "blue"},
                 }));
  // The USER option drops the two names the file system keeps for itself, the fingerprint and the
  // times. The finder info stays, as do the user names.
  std::map<std::string, std::string> user = list_xattrs(store, readme, XAttrsOption::USER, &result);
  ASSERT_EQ(result, ModelResult::SUCCESS);
  EXPECT_EQ(user, (std::map<std::string, std::string>{
                      {FINDER_INFO_XATTR, broken},
                      {"user.empty", ""},
                      {"user.local", "l"},
                      {"user.tag", "blue"},
                  }));

  // A new node lists only what the patch and its record give it.
  EXPECT_EQ(list_xattrs(store, new_file, XAttrsOption::ALL, &result),
            (std::map<std::string, std::string>{{"user.new", "v"}}));
  EXPECT_EQ(result, ModelResult::SUCCESS);
  list_xattrs(store, kMissingIno, XAttrsOption::ALL, &result);
  EXPECT_EQ(result, ModelResult::INODE_NOT_FOUND);
  list_xattrs(store, drive->nosync_inode(), XAttrsOption::ALL, &result);
  EXPECT_EQ(result, ModelResult::OBJECT_NOT_FOUND);
}

TEST(DeriveXAttrList, APatchChangeOfFinderInfoWinsOverTheBrokenMarker) {
  MemoryModelDelegate store;
  TreeFixture tree;
  tree.file("f");
  InodeFixture drive(store, kDeriveDrive, tree);
  PatchFixture p;
  p.inputs[1].ino = drive.ino("");
  int f = p.entry(1, "f", FILE_NODE, drive.ino("f"));
  // The empty value before means the committed file had no finder info, so the patch adds it.
  p.op(f).set_xattr(FINDER_INFO_XATTR, "", "patched");
  drive.set_local_patch(p.patch());
  // Makes the marker apply to this file. Without it neither lookup would have a conflict between
  // marker and patch to decide.
  store.set_readable(drive.ino("f"), false);

  ModelResult result;
  EXPECT_EQ(list_xattrs(store, drive.ino("f"), XAttrsOption::USER, &result),
            (std::map<std::string, std::string>{{FINDER_INFO_XATTR, "patched"}}));
  // The single lookup answers the marker first.
  ConstArray<unsigned char> value;
  ASSERT_EQ(derive_xattr(store, drive.ino("f"), str(FINDER_INFO_XATTR), &value), ModelResult::SUCCESS);
  // The size is enough to tell the two apart: the marker has 32 bytes, "patched" has 7.
  EXPECT_EQ(value.size, sizeof(FINDER_INFO_BROKEN));
}

}  // namespace

namespace {

// Counts every entry as one byte of the caller's buffer.
class OneBytePerEntry final : public EstimateDirentrySize {
 public:
  uint64_t estimate_direntry_size(ConstArray<char>) override { return 1; }
};
// Entries cost nothing, so even a budget of 1 is never used up and the listing runs to the end of
// the folder.
class FreeEntries final : public EstimateDirentrySize {
 public:
  uint64_t estimate_direntry_size(ConstArray<char>) override { return 0; }
};

struct Listed {
  std::string name;
  uint64_t ino;
  uint64_t offset;
  // Compares name, inode and offset together, so comparing two listings also checks order and
  // resume positions.
  bool operator==(const Listed&) const = default;
};

// Prints the offset in hexadecimal, where the two halves can be read apart: bucket 0x12 with
// position 1 shows as 1200000001. The stream is set back to decimal so that later numbers print as
// usual.
std::ostream& operator<<(std::ostream& out, const Listed& e) {
  return out << "{" << e.name << ", " << e.ino << ", " << std::hex << e.offset << std::dec << "}";
}

std::vector<Listed> list(const IModelDelegate& store, uint64_t dir, uint64_t offset, size_t budget,
                         EstimateDirentrySize* estimator, bool skip_nosync = false,
                         ModelResult* result_out = nullptr) {
  // Holds the names behind the entries and ends with this function, which is why each name is
  // copied into Listed before returning.
  AllocatorFixed<1024> a;
  DeriveEntryList entries;
  ModelResult result = derive_entries(store, dir, offset, budget, &a, estimator, &entries, skip_nosync);
  // A failed call and an empty folder both return an empty vector. Callers that need to tell them
  // apart pass result_out.
  if (result_out != nullptr) *result_out = result;
  std::vector<Listed> out;
  if (result != ModelResult::SUCCESS) return out;
  for (const auto& [key, value] : entries) {
    // EXPECT is used because the ASSERT macros of GoogleTest return without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(key.bucket, ObjectTree::entry_bucket_index(key.name));
    out.push_back({derive_text(key.name), value.ino, value.offset});
  }
  return out;
}

// The expected listing built from names and inos alone: tree-entry order
// (bucket, then bytes) and each entry's position within its bucket.
std::vector<Listed> expected_listing(const std::map<std::string, uint64_t>& entries) {
  std::vector<Listed> out;
  for (const auto& [name, ino] : entries) out.push_back({name, ino, 0});
  auto bucket = [](const Listed& e) { return ObjectTree::entry_bucket_index(str(e.name)); };
  // Bytes decide only within a bucket, so the listing as a whole is not alphabetical.
  std::sort(out.begin(), out.end(), [&](const Listed& x, const Listed& y) {
    return bucket(x) != bucket(y) ? bucket(x) < bucket(y) : x.name < y.name;
  });
  for (size_t i = 0; i < out.size(); ++i) {
    // The low 32 bits of an offset are the position in its bucket, counted on from the previous
    // entry and starting again at 0 in a new bucket. For entries in buckets 7, 7 and 9 the offsets
    // are 7<<32, 7<<32|1 and 9<<32. The test of i keeps the first entry from looking at one before
    // it.
    uint64_t position = (i > 0 && bucket(out[i - 1]) == bucket(out[i])) ? (out[i - 1].offset & 0xFFFFFFFF) + 1 : 0;
    out[i].offset = uint64_t{bucket(out[i])} << 32 | position;
  }
  return out;
}

// Two names in one bucket, so that positions above 0 occur.
std::pair<std::string, std::string> same_bucket_names() {
  // The loop needs no limit: a 16-bit bucket has 65536 values, so at the latest the 65537th name
  // meets a bucket already taken.
  std::map<uint16_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string name = "c" + std::to_string(i);
    uint16_t bucket = ObjectTree::entry_bucket_index(str(name));
    // emplace leaves an existing entry alone, so on a collision the iterator still holds the
    // earlier name, which becomes the first of the pair.
    auto [it, fresh] = seen.emplace(bucket, name);
    if (!fresh) return {it->second, name};
  }
}

// A folder "many" with committed files, two of them in one bucket, a nosync
// entry, a nosync entry shadowing a committed one, and a local patch that
// removes one file and adds another.
class DeriveListing : public ::testing::Test {
 protected:
  void SetUp() override {
    pair = same_bucket_names();
    TreeFixture tree;
    tree.file("many/" + pair.first).file("many/" + pair.second).file("single");
    // Together with the pair this makes 14 committed files. The view then loses f5 and gains added
    // and .DS_Store, while f3 changes its inode but not the count, so the full listing has 15
    // entries.
    for (int i = 0; i < 12; ++i) tree.file("many/f" + std::to_string(i));
    drive = std::make_unique<InodeFixture>(store, kDeriveDrive, tree);
    many = drive->ino("many");
    ds_store = drive->nosync_inode();
    shadow = drive->nosync_inode();
    added = drive->unlinked_inode();
    drive->nosync_entry("many", ".DS_Store", ds_store).nosync_entry("many", "f3", shadow);

    PatchFixture p;
    p.inputs[1].ino = drive->ino("");
    int dir = p.entry(1, "many", DERIVE_TREE, many);
    int f5 = p.entry(dir, "f5", FILE_NODE, drive->ino("many/f5"));
    int fresh = p.unlinked(FILE_NODE);
    p.inputs[fresh].ino = added;
    // Passing the input number of f5 as the node before and 0 as the node after removes it;
    // "added" has no node before and is created.
    p.op(dir).set_entry("added", 0, fresh).set_entry("f5", f5, 0);
    drive->set_local_patch(p.patch());

    for (const std::string& name : {pair.first, pair.second}) committed[name] = drive->ino("many/" + name);
    for (int i = 0; i < 12; ++i) committed["f" + std::to_string(i)] = drive->ino("many/f" + std::to_string(i));
    // Works on a copy, because the tests still need the committed names and inodes for listings
    // without nosync entries and for looking up offsets.
    std::map<std::string, uint64_t> visible = committed;
    visible.erase("f5");
    visible["added"] = added;
    visible[".DS_Store"] = ds_store;
    visible["f3"] = shadow;
    // Positions are counted over the visible names, after the patch and the nosync entries are
    // applied, so all changes to the map have to be made before this.
    full = expected_listing(visible);
  }

  MemoryModelDelegate store;
  std::unique_ptr<InodeFixture> drive;
  std::pair<std::string, std::string> pair;
  uint64_t many = 0, ds_store = 0, shadow = 0, added = 0;
  std::map<std::string, uint64_t> committed;
  std::vector<Listed> full;
};

TEST_F(DeriveListing, FullListingHoldsEveryEntryOnceWithItsOffset) {
  FreeEntries free_entries;
  EXPECT_EQ(list(store, many, 0, 1, &free_entries), full);

  // Without nosync entries .DS_Store drops out and f3 goes back to its committed inode, which
  // leaves 14 entries. The offsets are computed anew for that smaller set.
  std::map<std::string, uint64_t> synced = committed;
  synced.erase("f5");
  synced["added"] = added;
  EXPECT_EQ(list(store, many, 0, 1, &free_entries, true), expected_listing(synced));

  size_t count = 0;
  ASSERT_EQ(derive_num_entries(store, many, &count), ModelResult::SUCCESS);
  EXPECT_EQ(count, full.size());

  // The shared bucket really has two positions.
  auto at = [&](const std::string& name) {
    // Dereferences the result without a check, so it may be asked only for names in the full
    // listing. Both names of the pair are, as neither the patch nor a nosync entry touches them.
    return *std::find_if(full.begin(), full.end(), [&](const Listed& e) { return e.name == name; });
  };
  EXPECT_EQ(at(pair.first).offset >> 32, at(pair.second).offset >> 32);
  // The positions must be 0 and 1, but which name comes first is open: names are ordered by bytes,
  // and "c10" sorts before "c9" although it was generated later.
  EXPECT_EQ((at(pair.first).offset & 0xFFFFFFFF) + (at(pair.second).offset & 0xFFFFFFFF), 1u);
}

TEST_F(DeriveListing, ResumingFromAnEntrysOffsetStartsWithThatEntry) {
  FreeEntries free_entries;
  for (size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE(full[i].name);
    // An offset names the entry itself, not the one after it, so resuming at entry i returns
    // entries i to the end, with the same offsets as in the full listing.
    EXPECT_EQ(list(store, many, full[i].offset, 1, &free_entries),
              std::vector<Listed>(full.begin() + static_cast<long>(i), full.end()));
  }
  // Past the last bucket nothing is left.
  EXPECT_TRUE(list(store, many, uint64_t{0xFFFF} << 32 | 5, 1, &free_entries).empty());
}

TEST_F(DeriveListing, PagingByBudgetMissesAndRepeatsNothing) {
  // A caller that fills a small buffer, then resumes from the last entry it
  // kept and drops that entry. Nosync and patch entries of later buckets
  // must not run ahead of committed entries that were not read yet.
  for (size_t budget : {2, 3, 5}) {
    SCOPED_TRACE(budget);
    // Each entry costs one byte, so the budget counts entries. The budgets start at 2 because a
    // resumed page begins with the entry already held: a page with nothing more than that would
    // end the loop early.
    OneBytePerEntry one_byte;
    std::vector<Listed> collected;
    uint64_t offset = 0;
    // The limit keeps a paging error from looping forever. Each pass that goes on adds at least
    // one entry, so a correct listing of 15 entries ends well below 100 pages.
    for (int page = 0; page < 100; ++page) {
      std::vector<Listed> got = list(store, many, offset, budget, &one_byte);
      // Drops the first entry only if name, inode and offset all equal the last one kept. A first
      // entry that differs stays in and would make the final comparison fail.
      if (!collected.empty() && !got.empty() && got.front() == collected.back()) got.erase(got.begin());
      if (got.empty()) break;
      collected.insert(collected.end(), got.begin(), got.end());
      offset = collected.back().offset;
    }
    EXPECT_EQ(collected, full);
  }
}

TEST_F(DeriveListing, OffsetOfACommittedChild) {
  uint64_t offset = 0;
  auto expected = std::find_if(full.begin(), full.end(), [&](const Listed& e) { return e.name == pair.second; });
  // Finds the offset by the child's inode, not its name. The second name of the pair is used
  // because it shares its bucket, so its position matters as well as its bucket.
  ASSERT_EQ(derive_offset(store, many, committed[pair.second], &offset), ModelResult::SUCCESS);
  EXPECT_EQ(offset, expected->offset);
  // Both entries appear in the full listing, yet neither has an offset here: one comes from the
  // patch and the other from the nosync entries, and this lookup answers for committed children.
  EXPECT_EQ(derive_offset(store, many, added, &offset), ModelResult::ENTRY_NOT_FOUND);
  EXPECT_EQ(derive_offset(store, many, ds_store, &offset), ModelResult::ENTRY_NOT_FOUND);
  EXPECT_EQ(derive_offset(store, kMissingIno, added, &offset), ModelResult::INODE_NOT_FOUND);
}

TEST_F(DeriveListing, FoldersThatCannotBeListed) {
  FreeEntries free_entries;
  uint64_t orphan = drive->unlinked_inode();  // FLAG_UNLINKED but not in the patch
  struct Case {
    const char* what;
    uint64_t dir;
    ModelResult result;
    // What derive_entries writes to standard output before it fails. In these cases a reason is
    // printed for OBJECT_NOT_FOUND and nothing for the other results.
    std::string printed;
  };
  const Case cases[] = {
      {"a file", drive->ino("single"), ModelResult::OBJECT_NOT_A_TREE, ""},
      {"a missing inode", kMissingIno, ModelResult::INODE_NOT_FOUND, ""},
      {"an unlinked inode the patch does not hold", orphan, ModelResult::OBJECT_NOT_FOUND,
       "<object not found> patch input is unlinked\n"},
      {"a node without object", drive->nosync_inode(), ModelResult::OBJECT_NOT_FOUND,
       "<object not found> flag object new\n"},
      {"a patch-created file", added, ModelResult::OBJECT_NOT_A_TREE, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ModelResult result;
    // The capture covers the listing alone. It ends before derive_num_entries runs, so anything
    // that call prints is not compared.
    testing::internal::CaptureStdout();
    list(store, k.dir, 0, 1, &free_entries, false, &result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.printed);
    EXPECT_EQ(result, k.result);
    // Starts at 7 to show that a failing count is set to 0 and not left as it was.
    size_t count = 7;
    EXPECT_EQ(derive_num_entries(store, k.dir, &count), k.result);
    EXPECT_EQ(count, 0u);
  }

  MemoryModelDelegate bare;
  // An empty tree without a local patch. An unlinked inode gives the same result code here as the
  // orphan above, but the printed reason differs because there is no patch to search.
  InodeFixture no_patch(bare, kDeriveDrive, TreeFixture());
  uint64_t lonely = no_patch.unlinked_inode();
  ModelResult result;
  testing::internal::CaptureStdout();
  list(bare, lonely, 0, 1, &free_entries, false, &result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<object not found> no local patch\n");
  EXPECT_EQ(result, ModelResult::OBJECT_NOT_FOUND);
}

TEST_F(DeriveDrive, AFolderCreatedByThePatchListsThePatchsEntries) {
  FreeEntries free_entries;
  std::vector<Listed> got = list(store, new_dir, 0, 1, &free_entries);
  EXPECT_EQ(got, expected_listing({{"child", new_child}}));
}

}  // namespace

namespace {

// Renaming "Foo" to "foo" on a case-insensitive volume leaves the removal
// of "Foo" (sorted first) and the entry "foo" in one operation.
TEST(DeriveEntryIno, ACaseOnlyRenameInThePatchStaysReachableInAnyCase) {
  MemoryModelDelegate store;
  TreeFixture tree;
  tree.file("Foo");
  InodeFixture drive(store, kDeriveDrive, tree);
  PatchFixture p;
  p.inputs[1].ino = drive.ino("");
  int node = p.entry(1, "Foo", FILE_NODE, drive.ino("Foo"));
  // A search in any case that stopped at the first equal name would meet the removal of "Foo" and
  // report the file as missing. It has to go on to "foo", which is why even the query "Foo"
  // succeeds when case is ignored.
  p.op(1).set_entry("Foo", node, 0).set_entry("foo", 0, node);
  drive.set_local_patch(p.patch());

  struct Case {
    const char* name;
    bool case_insensitive;
    ModelResult result;
    const char* stored = "";
  };
  const Case cases[] = {
      {"foo", false, ModelResult::SUCCESS, "foo"}, {"Foo", false, ModelResult::ENTRY_NOT_FOUND},
      {"foo", true, ModelResult::SUCCESS, "foo"},  {"Foo", true, ModelResult::SUCCESS, "foo"},
      {"FOO", true, ModelResult::SUCCESS, "foo"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.case_insensitive ? " (any case)" : ""));
    uint64_t child = 0;
    ConstArray<char> stored;
    // The nosync output is optional, and nullptr leaves it out.
    ASSERT_EQ(derive_entry_ino(store, drive.ino(""), str(k.name), &child, k.case_insensitive, nullptr, &stored),
              k.result);
    if (k.result != ModelResult::SUCCESS) continue;
    // The rename keeps the node, so the inode is still the one the committed path "Foo" leads to.
    EXPECT_EQ(child, drive.ino("Foo"));
    EXPECT_EQ(derive_text(stored), k.stored);
  }
}

// Exact names are searched in the sorted entries: every name of a large
// folder is found, two names that share a bucket included; a name that
// differs in case only is found only when asked for.
TEST(DeriveEntryIno, EveryNameOfALargeFolderIsFound) {
  std::pair<std::string, std::string> pair = same_bucket_names();
  std::vector<std::string> names = {pair.first, pair.second};
  // With the pair this makes a folder of 302 names.
  for (int i = 0; i < 300; ++i) names.push_back("File" + std::to_string(i) + ".txt");
  TreeFixture tree;
  for (const std::string& name : names) tree.file("big/" + name);
  MemoryModelDelegate store;
  InodeFixture drive(store, kDeriveDrive, tree);
  const uint64_t big = drive.ino("big");

  for (const std::string& name : names) {
    uint64_t ino = 0;
    ASSERT_EQ(derive_entry_ino(store, big, str(name), &ino, false), ModelResult::SUCCESS) << name;
    EXPECT_EQ(ino, drive.ino("big/" + name)) << name;
  }
  uint64_t ino = 0;
  // The same name is asked for twice: it must be missed by the exact search and found by the one
  // that ignores case. File7.tx, checked last, is just the beginning of a stored name, and that is
  // not a match.
  EXPECT_EQ(derive_entry_ino(store, big, str("file7.TXT"), &ino, false), ModelResult::ENTRY_NOT_FOUND);
  ASSERT_EQ(derive_entry_ino(store, big, str("file7.TXT"), &ino, true), ModelResult::SUCCESS);
  EXPECT_EQ(ino, drive.ino("big/File7.txt"));
  EXPECT_EQ(derive_entry_ino(store, big, str("File7.tx"), &ino, true), ModelResult::ENTRY_NOT_FOUND);
}

// A case-insensitive lookup in a folder large enough to be searched by
// folded name answers as a walk over its entries in stored order does: the
// exact name first, else the first name that compares equal, else none.
// The names fold, decompose and fail to decode alike in many ways, and the
// folder holds several spellings of many of them.
TEST(DeriveEntryIno, ALargeFolderAnswersAnyCaseAsAWalkDoes) {
  std::vector<std::string> names = case_variant_names(400, 7, false);
  // Sorting puts equal names side by side, which unique needs in order to drop each repeat. A
  // folder cannot hold the same name twice.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // "." cannot be an entry's name.
  names.erase(std::remove(names.begin(), names.end(), std::string(".")), names.end());
  // Ensures that the folder still reaches the size for the search by folded name after the repeats
  // are gone. With fewer entries this test would no longer check that search.
  ASSERT_GE(names.size(), FOLDED_NAMES_MIN_ENTRIES);
  TreeFixture tree;
  for (const std::string& name : names) tree.file("big/" + name);
  MemoryModelDelegate store;
  InodeFixture drive(store, kDeriveDrive, tree);
  const uint64_t big = drive.ino("big");
  const INode* record = store.inode(big);
  ASSERT_NE(record, nullptr);
  std::vector<std::string> stored;
  // The stored order is read from the inode record and not taken from the sorted names, because
  // "first name that compares equal" depends on the order in which the record keeps its entries.
  for (const INode::EntryIno& entry : record->entries_to_inos) stored.push_back(derive_text(entry.first.get()));

  std::vector<std::string> queries = case_variant_names(1500, 8, false);
  // The folder's own names are asked for as well, so the exact match is tried for each stored
  // spelling.
  queries.insert(queries.end(), names.begin(), names.end());
  size_t variants_found = 0;
  for (const std::string& query : queries) {
    // Shown in hexadecimal because some of the names are not valid text.
    SCOPED_TRACE(test_hex::encode(query.data(), query.size()));
    // The exact name is looked for in the whole folder before any other spelling is considered. If
    // "A" and "a" are both stored, in that order, the query "a" must give "a" and not the earlier
    // "A".
    auto walked = std::find(stored.begin(), stored.end(), query);
    if (walked == stored.end()) {
      walked = std::find_if(stored.begin(), stored.end(), [&](const std::string& name) {
        return strcmp_case_insensitive(str(name), str(query)) == 0;
      });
      // Adds 1 when a name was found by ignoring case. The check after the loop needs more than
      // 100 of these, so the test cannot pass on exact matches and misses alone.
      variants_found += walked != stored.end();
    }
    uint64_t ino = 0;
    ConstArray<char> found_name;
    ModelResult result = derive_entry_ino(store, big, str(query), &ino, true, nullptr, &found_name);
    if (walked == stored.end()) {
      EXPECT_EQ(result, ModelResult::ENTRY_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(result, ModelResult::SUCCESS);
    EXPECT_EQ(derive_text(found_name), *walked);
    EXPECT_EQ(ino, drive.ino("big/" + *walked));
  }
  EXPECT_GT(variants_found, 100u);
}

// Names crowded into the lowest and the highest buckets (so that a search
// guided by where a bucket should lie guesses badly) are all found, and
// names of the same buckets that the folder lacks are not.
TEST(DeriveEntryIno, NamesCrowdedIntoFewBucketsAreFound) {
  constexpr uint16_t kCrowd = 64;
  std::vector<std::string> present, absent;
  for (int i = 0; present.size() < 160 || absent.size() < 40; ++i) {
    std::string name = "c" + std::to_string(i);
    uint16_t bucket = ObjectTree::entry_bucket_index(str(name));
    // Keeps names in buckets 0 to 63 and 65471 to 65535, 129 of the 65536. If names spread evenly,
    // about one in 508 passes, so the loop tries many more names than it keeps. Of those kept, the
    // ones with a number divisible by 5 go to the absent list until it holds 40.
    if (bucket >= kCrowd && bucket < 0xffff - kCrowd) continue;
    (i % 5 == 0 && absent.size() < 40 ? absent : present).push_back(name);
  }
  present.push_back("plain.txt");  // one name elsewhere
  TreeFixture tree;
  for (const std::string& name : present) tree.file("crowd/" + name);
  MemoryModelDelegate store;
  InodeFixture drive(store, kDeriveDrive, tree);
  const uint64_t crowd = drive.ino("crowd");

  for (const std::string& name : present) {
    uint64_t ino = 0;
    ASSERT_EQ(derive_entry_ino(store, crowd, str(name), &ino, false), ModelResult::SUCCESS) << name;
    EXPECT_EQ(ino, drive.ino("crowd/" + name)) << name;
  }
  // These names are not in the folder but fall into the same crowded ranges, so the search has to
  // tell them from close neighbours and cannot reject them by bucket range alone.
  for (const std::string& name : absent) {
    uint64_t ino = 0;
    EXPECT_EQ(derive_entry_ino(store, crowd, str(name), &ino, false), ModelResult::ENTRY_NOT_FOUND) << name;
  }
}

// A stored local patch whose moves leave folders in a cycle (a damaged
// record: the validators refuse such patches) makes a path fail, not loop.
TEST(DerivePath, ParentsInACycleFailInsteadOfLooping) {
  // Each case must suit the checks below: its tree needs a node "a", and every path in tree_paths
  // has to lead into the cycle, as a path that still reached the root would not fail.
  for (const PackedPatchCase* c : CYCLIC_PATCHES) {
    SCOPED_TRACE(c->what);
    MemoryModelDelegate store;
    TreeFixture tree;
    for (const std::string& path : c->tree_paths) tree.file(path);
    InodeFixture drive(store, kDeriveDrive, tree);
    // The packed patch contains inode numbers, which are known only once the drive exists. The
    // callback fills them in from the committed paths.
    std::vector<uint8_t> bytes = packed_patch_bytes(*c, [&](const std::string& path) { return drive.ino(path); });
    ASSERT_TRUE(store.put_local_head(kDeriveDrive, store.local_head(kDeriveDrive), reinterpret_cast<PatchPacked*>(bytes.data()),
                                     drive.ino("")));
    for (const std::string& path : c->tree_paths) {
      SCOPED_TRACE(path);
      AllocatorFixed<512> a;
      Path* out = nullptr;
      EXPECT_EQ(derive_path(store, drive.ino(path), &a, &out), ModelResult::INVALID_DATA);
      // Naming the root as the start folder must not change the result: a walk caught in the cycle
      // does not come to the root, so the guard has to end it.
      EXPECT_EQ(derive_path(store, drive.ino("a"), drive.ino(""), &a, &out), ModelResult::INVALID_DATA);
    }
  }
}

// The guard stops every walk that enters a cycle, whatever the lengths of
// the way in and of the cycle, within its bound of steps, and never stops
// a walk up a chain.
TEST(ParentWalkGuard, StopsEveryCycleAndNoChain) {
  // Tries each way in from 0 to 40 steps with each cycle from 1 to 40 inodes. With tail 2 and
  // cycle 3 the walk goes 1, 2, 3, 4, 5 and back to 3; with tail 0 and cycle 1 the inode is its
  // own parent.
  for (uint64_t tail = 0; tail <= 40; ++tail) {
    for (uint64_t cycle = 1; cycle <= 40; ++cycle) {
      // Inodes 1..tail lead into the cycle tail+1 .. tail+cycle.
      auto parent_of = [&](uint64_t ino) { return ino < tail + cycle ? ino + 1 : tail + 1; };
      // The guard is given the inode where the walk starts; after that it is asked about each
      // parent in turn.
      ParentWalkGuard guard(1);
      uint64_t steps = 0;
      // The bound keeps the test itself from running forever. If the guard does not stop the walk,
      // steps ends one above the bound and the check below fails: with tail 2 and cycle 3 the
      // bound is 20 and steps would reach 21.
      for (uint64_t at = 1; steps <= 4 * (tail + cycle); ++steps) {
        at = parent_of(at);
        if (guard.revisited(at)) break;
      }
      EXPECT_LE(steps, 4 * (tail + cycle)) << "tail " << tail << ", cycle " << cycle;
    }
  }
  // A plain chain from 100000 down to 1, with no inode seen twice. One false alarm anywhere in
  // these 99999 steps would turn a deep but valid path into an error.
  ParentWalkGuard guard(100000);
  for (uint64_t at = 99999; at > 0; --at) ASSERT_FALSE(guard.revisited(at)) << at;
}

}  // namespace

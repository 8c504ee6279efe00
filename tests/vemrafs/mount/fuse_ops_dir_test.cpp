// Folders over a checked-out drive: mkdir with its refusals and the
// unsafe-name warning, opendir, and readdir: "." and "..", offsets that
// name entries (a reader that deletes and adds entries between calls
// still meets every original entry once), small buffers, and the SMB
// listing with its derived data. The fake requests run the operations as
// the SMB server would, so every listing here is an SMB listing.

#include "vemrafs/mount/fuse_ops_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "abstract/model/file_tree_ops.h"
#include "common/event_emitter.h"
#include "common/types/unsafe_name_warning_event.h"
#include "support/main_loop_pump.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/mount_ops_fixture.h"

namespace {

// Enough children that a listing read 700 bytes at a time takes more than ten calls.
constexpr int kListed = 300;

std::string numbered(int i) { return "entry-" + std::to_string(i); }

// Pads with zero bytes up to the size, or cuts a longer head down to it.
std::string finder_record(const std::string& head, size_t size) {
  std::string value = head;
  value.resize(size, '\0');
  return value;
}

// Adds three folders to the common tree: "many" for paging, "smb" for derived data and "types" for
// entry types. The user.mark attributes give two files objects of their own, so that removing
// those objects does not touch their siblings.
TreeFixture dir_tree() {
  TreeFixture tree = ops_tree();
  for (int i = 0; i < kListed; ++i) tree.file("many/" + numbered(i), BLOB_NONE);
  // AFP info record: the Finder information is at offset 16.
  std::string afp = finder_record(std::string("AFP\0", 4) + "header-bytes" + "FINDER-INFO-16by", 32);
  // 4 bytes of magic and 12 of header put the Finder information at offset 16, for a record of 32
  // bytes. The magic's length is given because it contains a zero byte.
  tree.file("smb/afp", BLOB_NONE).xattr("smb/afp", FINDER_INFO_XATTR, afp);
  // This value has no AFP magic, so its first 16 bytes are taken as they are and "XYZ" is dropped.
  // The resource fork is 7 bytes long, and the DOS attributes are the little-endian 4-byte form of
  // 0x21.
  tree.file("smb/plain", BLOB_NONE)
      .xattr("smb/plain", FINDER_INFO_XATTR, "0123456789abcdefXYZ")
      .xattr("smb/plain", RESOURCE_FORK_XATTR, "seven b")
      .xattr("smb/plain", SMB_DOS_ATTRIBUTES_XATTR, std::string("\x21\0\0\0", 4));
  // Three bytes, one short of the 4-byte value that counts as DOS attributes.
  tree.file("smb/short-dos", BLOB_NONE).xattr("smb/short-dos", SMB_DOS_ATTRIBUTES_XATTR, "abc");
  tree.file("smb/broken", BLOB_NONE).xattr("smb/broken", "user.mark", "makes it an object of its own");
  tree.file("smb/unreadable", committed_blob(5000, 0x55));
  tree.file("types/link", BLOB_NONE).xattr("types/link", Object::XATTR_DEV_VEMRAFS_SYMLINK, "../dir/file");
  tree.file("types/gone", BLOB_NONE).xattr("types/gone", "user.mark", "an object of its own");
  return tree;
}

class FuseOpsDirTest : public MountOpsTest {
 protected:
  FuseOpsDirTest() : MountOpsTest(dir_tree()) {}

  // Every reply of a listing read with a small buffer, each as the
  // (name, inode, next offset) of its entries.
  using Page = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;
  // Resumes each call at the next offset of the last entry received, as a real reader does, until
  // a page comes back empty. The limit of 1000 calls stops the loop if offsets fail to advance.
  std::vector<Page> paged(uint64_t ino) {
    std::vector<Page> pages;
    uint64_t offset = 0;
    for (int calls = 0; calls < 1000; ++calls) {
      std::vector<FakeDirEntry> listed = entries(ino, 700, offset);
      if (listed.empty()) break;
      Page page;
      for (const FakeDirEntry& entry : listed) page.emplace_back(entry.name, entry.ino, entry.next_offset);
      pages.push_back(page);
      offset = listed.back().next_offset;
    }
    return pages;
  }

  // No file information is passed: the listing is found from the inode alone, without an opendir
  // before it.
  FakeFuseRequest readdir(uint64_t ino, size_t size, uint64_t offset) {
    FakeFuseRequest r = request();
    fuse_op_readdir(r.req(), ino, size, static_cast<off_t>(offset), nullptr);
    EXPECT_EQ(r.answers, 1);
    return r;
  }
  std::vector<FakeDirEntry> entries(uint64_t ino, size_t size, uint64_t offset) {
    FakeFuseRequest r = readdir(ino, size, offset);
    EXPECT_EQ(r.answer, FakeFuseRequest::BUF);
    return fake_dir_entries(r.bytes);
  }
  FakeFuseRequest mkdir(uint64_t parent, const std::string& name, mode_t mode = 0755) {
    FakeFuseRequest r = request();
    fuse_op_mkdir(r.req(), parent, name.c_str(), mode);
    EXPECT_EQ(r.answers, 1) << name;
    return r;
  }
  // Changes the drive's database directly instead of sending a request to the mount, as a change
  // from elsewhere would. The delegate's scope ends before the transaction is committed.
  void unlink(uint64_t parent, const std::string& name) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch{};
      ASSERT_EQ(file_tree_op_unlink(delegate, &allocator, parent, str(name), &patch), ModelResult::SUCCESS) << name;
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  // Deletes the object the inode was derived from, so that its attributes
  // cannot be derived.
  void remove_object_of(uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    AllocatorFixed<1024> copies;
    const INode* inode = DriveDB::lookup_inode(txn, ino, &copies);
    ASSERT_NE(inode, nullptr);
    const Object* object = DriveDB::lookup_object(txn, inode->object_base, &copies);
    ASSERT_NE(object, nullptr);
    // Only the object goes. The inode and the folder's entry stay, so a listing still comes across
    // the child but cannot work out its attributes.
    ASSERT_TRUE(DriveDB::remove_object(txn, inode->object_base, object));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
};

TEST_F(FuseOpsDirTest, AnEmptyFolderListsDotAndDotDot) {
  uint64_t sub = checkout.ino("dir/sub");
  std::vector<FakeDirEntry> listed = entries(sub, 4096, 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, ".");
  EXPECT_EQ(listed[0].ino, sub);
  // An entry's next offset is the one to pass in order to continue after it.
  EXPECT_EQ(listed[0].next_offset, READDIR_OFFSET_DOT);
  EXPECT_EQ(listed[1].name, "..");
  EXPECT_EQ(listed[1].ino, checkout.ino("dir"));
  EXPECT_EQ(listed[1].next_offset, READDIR_OFFSET_DOT_DOT);
  // An empty buffer is how readdir signals the end of a listing.
  EXPECT_TRUE(entries(sub, 4096, READDIR_OFFSET_DOT_DOT).empty());

  // Starting after "." makes ".." the first entry.
  std::vector<FakeDirEntry> root = entries(1, 4096, READDIR_OFFSET_DOT);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root[0].name, "..");
  EXPECT_EQ(root[0].ino, 1u) << "the root is its own parent";
}

TEST_F(FuseOpsDirTest, ABufferTooSmallForTheFirstChildEndsAfterDotDot) {
  uint64_t dir = checkout.ino("dir");
  // Exactly the room "." and ".." take.
  FakeFuseRequest both = readdir(checkout.ino("dir/sub"), 4096, 0);
  // The buffer is exactly used up by the two dot entries, so the first child does not fit. The
  // reply must end there, and the next call must start with that child.
  std::vector<FakeDirEntry> first = entries(dir, both.bytes.size(), 0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].name, "..");
  std::vector<FakeDirEntry> rest = entries(dir, 4096, first[1].next_offset);
  ASSERT_EQ(rest.size(), 2u);
  std::set<std::string> names{rest[0].name, rest[1].name};
  EXPECT_EQ(names, (std::set<std::string>{"file", "sub"}));
  // The offset is computed from the name, not from the position, so it stays valid when other
  // entries come or go.
  for (const FakeDirEntry& entry : rest) EXPECT_EQ(entry.next_offset, readdir_entry_offset(str(entry.name)));
}

TEST_F(FuseOpsDirTest, AReaderThatChangesTheFolderBetweenCallsMeetsEveryOriginalEntryOnce) {
  uint64_t many = checkout.ino("many");
  std::map<std::string, int> seen;
  uint64_t offset = 0;
  int added = 0;
  int calls = 0;
  // Each round deletes the children it has just been given and adds three new ones. With offsets
  // that counted positions, the deletions would shift the rest and originals would be skipped.
  for (;; ++calls) {
    ASSERT_LT(calls, 1000);
    std::vector<FakeDirEntry> page = entries(many, 700, offset);
    if (page.empty()) break;
    for (const FakeDirEntry& entry : page) {
      ++seen[entry.name];
      if (entry.name != "." && entry.name != "..") unlink(many, entry.name);
    }
    offset = page.back().next_offset;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mkdir(many, "added-" + std::to_string(added++)).answer, FakeFuseRequest::ENTRY);
  }
  EXPECT_GT(calls, 10) << "the listing took many calls";
  for (int i = 0; i < kListed; ++i) EXPECT_EQ(seen[numbered(i)], 1) << numbered(i);
  // An added entry may or may not be met, depending on where its offset falls, but one that is met
  // must come up only once.
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}

// Kept listings on (a FUSE mount) for the test's length.
class KeptListings {
 public:
  // Swaps the function that decides whether listings are kept. The destructor puts the former one
  // back, also when an ASSERT leaves the test early.
  KeptListings() : former_(readdir_keeps_listings) { readdir_keeps_listings = [] { return true; }; }
  ~KeptListings() { readdir_keeps_listings = former_; }

 private:
  bool (*former_)();
};

// A kept listing must page exactly as a derived one: the same entries,
// offsets and reply boundaries (entries sharing a hash never split), or a
// reader would skip or repeat entries.
TEST_F(FuseOpsDirTest, AKeptListingPagesAsTheDerivedOne) {
  const uint64_t many = checkout.ino("many");
  // Read before listings are kept, so these pages come straight from the database and serve as the
  // reference.
  const std::vector<Page> derived = paged(many);
  EXPECT_EQ(mount.listings.count(), 0u);
  KeptListings kept;
  const std::vector<Page> served = paged(many);
  EXPECT_EQ(mount.listings.count(), 1u) << "the first page keeps the whole listing";
  EXPECT_GT(served.size(), 10u);
  // Compares page by page, so the reply boundaries have to agree as well as names, inodes and
  // offsets.
  EXPECT_EQ(served, derived);
  std::set<std::string> names;
  for (const Page& page : served) {
    for (const auto& entry : page) names.insert(std::get<0>(entry));
  }
  // The two extra names are "." and "..".
  EXPECT_EQ(names.size(), kListed + 2u);
}

// A commit after a listing was kept (a change here or a remote one) must
// show in the next listing.
TEST_F(FuseOpsDirTest, AKeptListingIsServedUntilTheNextCommit) {
  KeptListings kept;
  const uint64_t dir = checkout.ino("dir");
  auto names = [&] {
    std::set<std::string> listed;
    // Starting after ".." leaves just the children, and the large buffer takes them in one reply.
    for (const FakeDirEntry& entry : entries(dir, 65536, READDIR_OFFSET_DOT_DOT)) listed.insert(entry.name);
    return listed;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"file", "sub"}));
  // The same folder again, with nothing committed in between: the count below stays at one
  // listing.
  EXPECT_EQ(names(), (std::set<std::string>{"file", "sub"}));
  EXPECT_EQ(mount.listings.count(), 1u);
  ASSERT_EQ(mkdir(dir, "made").answer, FakeFuseRequest::ENTRY);
  EXPECT_EQ(names(), (std::set<std::string>{"file", "sub", "made"}));
  // This commit bypasses the mount's operations, unlike the mkdir above, and must outdate the kept
  // listing all the same.
  unlink(dir, "file");
  EXPECT_EQ(names(), (std::set<std::string>{"sub", "made"}));
  // Keeping listings must not hide the refusal of an inode that is not a folder.
  EXPECT_EQ(readdir(checkout.ino("a:b"), 4096, 0).error, ENOTDIR);
}

TEST_F(FuseOpsDirTest, AnSmbListingIsNeverKept) {
  // The fixture's default driver is what this test depends on; under another driver the count
  // below would prove nothing about SMB.
  ASSERT_EQ(MountContext::driver.load(), MountContext::DRIVER_SMB);
  EXPECT_FALSE(entries(checkout.ino("many"), 65536, 0).empty());
  EXPECT_FALSE(entries(checkout.ino("smb"), 65536, 0).empty());
  EXPECT_EQ(mount.listings.count(), 0u);
}

TEST_F(FuseOpsDirTest, AnSmbListingCarriesTheDerivedDataOfEachEntry) {
  uint64_t smb = checkout.ino("smb");
  remove_object_of(checkout.ino("smb/broken"));
  std::map<std::string, FakeDirEntry> by_name;
  std::vector<FakeDirEntry> listed = entries(smb, 65536, READDIR_OFFSET_DOT_DOT);
  for (const FakeDirEntry& entry : listed) by_name[entry.name] = entry;
  // Five files were made in the folder; "broken" lost its object above.
  ASSERT_EQ(by_name.size(), 4u) << "the child whose attributes fail is left out";
  EXPECT_EQ(by_name.count("broken"), 0u);
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].next_offset, readdir_entry_offset(str(listed[i].name)));
    // Offsets rise strictly within a listing. Resuming from an offset relies on this, because what
    // follows is whatever lies beyond it.
    if (i > 0) EXPECT_LT(listed[i - 1].next_offset, listed[i].next_offset);
  }

  auto finder = [&](const std::string& name) {
    // The field is 16 raw bytes that may contain zeros, so the length is given explicitly.
    return std::string(reinterpret_cast<const char*>(by_name[name].finder_info), 16);
  };
  EXPECT_EQ(finder("afp"), "FINDER-INFO-16by");
  EXPECT_EQ(finder("plain"), "0123456789abcdef");
  EXPECT_EQ(finder("short-dos"), std::string(16, '\0'));
  EXPECT_EQ(finder("unreadable"), std::string(reinterpret_cast<const char*>(FINDER_INFO_BROKEN), 16))
      << "a file whose bytes cannot be read now";
  EXPECT_EQ(by_name["plain"].resource_fork_size, 7u);
  EXPECT_EQ(by_name["afp"].resource_fork_size, 0u);
  EXPECT_TRUE(by_name["plain"].dos_attributes_present);
  EXPECT_EQ(by_name["plain"].dos_attributes, 0x21u);
  EXPECT_FALSE(by_name["short-dos"].dos_attributes_present) << "only a 4-byte value counts";
  EXPECT_EQ(by_name["short-dos"].dos_attributes, 0u);
  for (auto& [name, entry] : by_name) {
    EXPECT_TRUE(entry.has_derived) << name;
    EXPECT_TRUE(S_ISREG(entry.mode)) << name;
  }
}

// A FUSE listing carries only each entry's type; find walks by it.
TEST_F(FuseOpsDirTest, AListedEntrysTypeTellsFoldersLinksAndFilesApart) {
  remove_object_of(checkout.ino("types/gone"));
  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
  {
    DriveDBDelegate delegate(txn);
    const std::pair<const char*, mode_t> cases[] = {
        {"dir", S_IFDIR}, {"dir/sub", S_IFDIR}, {"dir/file", S_IFREG}, {"types/link", S_IFLNK}, {"types/gone", 0}};
    // An inode whose object is gone has type 0, the same answer as for an inode that does not
    // exist below, and neither stops the caller.
    for (const auto& [path, type] : cases) EXPECT_EQ(readdir_entry_type(delegate, checkout.ino(path)), type) << path;
    EXPECT_EQ(readdir_entry_type(delegate, 1), static_cast<mode_t>(S_IFDIR)) << "the root";
    EXPECT_EQ(readdir_entry_type(delegate, 987654321), 0u) << "no such inode";
  }
  // Nothing was written, so the transaction is simply dropped, after the delegate using it has
  // gone out of scope.
  DriveDB::txn_abort(&txn);
}

TEST_F(FuseOpsDirTest, OpendirHandsOutTheFoldersInode) {
  FakeFuseRequest r = request();
  struct fuse_file_info fi {};
  fuse_op_opendir(r.req(), checkout.ino("dir"), &fi);
  ASSERT_EQ(r.answer, FakeFuseRequest::OPEN);
  // The handle given to the caller is the inode number itself.
  EXPECT_EQ(r.fh, checkout.ino("dir"));
  for (auto [ino, error] : {std::pair<uint64_t, int>{checkout.ino("dir/file"), ENOTDIR}, {987654321, ENOENT}}) {
    FakeFuseRequest refused = request();
    fuse_op_opendir(refused.req(), ino, &fi);
    EXPECT_EQ(refused.error, error);
  }
  EXPECT_EQ(readdir(checkout.ino("dir/file"), 4096, READDIR_OFFSET_DOT_DOT).error, ENOTDIR);
}

TEST_F(FuseOpsDirTest, MkdirMakesAFolderAndRefusesWhatCannotBe) {
  FakeFuseRequest made = mkdir(1, "A", 0755);
  ASSERT_EQ(made.answer, FakeFuseRequest::ENTRY);
  // The request named parent 1, while the database knows the folder by root_ino. Finding "A" there
  // shows that the operation translated the one into the other.
  uint64_t a = child(mount.root_ino, "A");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(made.entry.ino, a);
  // The requested 0755 is not kept: a folder shows 0777 whatever mode mkdir was given.
  EXPECT_EQ(made.entry.attr.st_mode, S_IFDIR | 0777u);
  EXPECT_EQ(made.entry.entry_timeout, FUSE_ENTRY_TIMEOUT_S);
  EXPECT_EQ(made.entry.attr_timeout, FUSE_ATTR_TIMEOUT_S);
  EXPECT_EQ(mkdir(a, "inner").answer, FakeFuseRequest::ENTRY) << "a new folder takes entries at once";

  // Taken after the successful calls, so the comparison at the end shows that the refused ones,
  // including the failed commit, left the drive as it was.
  std::string record = drive_record();
  // "a" collides with the "A" made above because names are compared without regard to case. The
  // 256-character name is too long. In the escapes 2e is the hexadecimal code of the dot, accepted
  // in either case, and the check has to look at the decoded name.
  struct Case {
    uint64_t parent;
    std::string name;
    int error;
  } cases[] = {
      {1, "a", EEXIST},
      {checkout.ino("dir/file"), "x", ENOTDIR},
      {987654321, "x", ENOENT},
      {1, std::string(256, 'd'), ENAMETOOLONG},
      // Escaped dots decode to "." and "..": no entry may take them.
      {1, "^{2e}", EINVAL},
      {1, "^{2e}^{2e}", EINVAL},
      {1, ".^{2E}", EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(mkdir(c.parent, c.name).error, c.error) << c.name;
  // Makes the commit fail after the folder has been prepared, which the caller sees as EBUSY. The
  // hook is global, so the default goes back right after.
  fuse_op_commit = [](DriveDB::Txn*) { return false; };
  EXPECT_EQ(mkdir(1, "fresh").error, EBUSY);
  fuse_op_commit = fuse_op_commit_default;
  EXPECT_EQ(drive_record(), record);
}

TEST_F(FuseOpsDirTest, ASubDriveRefusesFoldersOutsideItsPaths) {
  // Only "dir" and what lies below it may change now, so the same mkdir is refused in the root and
  // accepted inside "dir".
  restrict_drive_to({"dir"});
  std::string record = drive_record();
  EXPECT_EQ(mkdir(1, "x").error, EACCES);
  EXPECT_EQ(drive_record(), record);
  EXPECT_EQ(mkdir(checkout.ino("dir"), "x").answer, FakeFuseRequest::ENTRY);
}

TEST_F(FuseOpsDirTest, AnUnsafeNameIsWarnedAboutWithTheParentsEscapedPath) {
  // The list is global and may hold warnings from an earlier test.
  g_unsafe_name_warnings.clear();
  int listener = EventEmitter<UNSAFE_NAME_WARNING, UnsafeNameWarningEvent>::add_listener(&record_unsafe_name_warning);
  ASSERT_EQ(mkdir(1, "p:q").answer, FakeFuseRequest::ENTRY);
  uint64_t pq = child(mount.root_ino, "p:q");
  ASSERT_EQ(mkdir(pq, "s*t").answer, FakeFuseRequest::ENTRY);
  // Refused because it differs from "s*t" only in case, yet its warning is still among the three
  // expected below.
  EXPECT_EQ(mkdir(pq, "S*T").error, EEXIST);
  // Warnings arrive through the main loop, so it has to run until they are delivered, and the
  // listener must stay registered until then.
  ASSERT_TRUE(pump_main_loop_until([] { return g_unsafe_name_warnings.size() >= 3; }));
  EventEmitter<UNSAFE_NAME_WARNING, UnsafeNameWarningEvent>::remove_listener(listener);
  // The last field is the parent's path, empty for the root. There the colon of "p:q" is escaped
  // as ^{3a}, its hexadecimal code, while the new folder's own name appears unescaped.
  EXPECT_EQ(g_unsafe_name_warnings, (std::vector<std::string>{"7|mkdir|p:q|", "7|mkdir|s*t|p^{3a}q", "7|mkdir|S*T|p^{3a}q"}))
      << "a refused mkdir has warned all the same";
}

}  // namespace

// Symbolic links over a checked-out drive: the stored form of targets and
// their way back through readlink, how a link shows in attributes, the
// refusals of symlink and readlink, and the announcement of a new link.

#include "vemrafs/mount/fuse_ops_symlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "abstract/model/derive.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "support/main_loop_pump.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/mount_ops_fixture.h"

namespace {

// The listener is a plain function without a context argument, so what it hears is kept at
// namespace scope, where the fixture and the tests can read it. One event may carry several
// inodes; they are appended one by one, and SetUp empties the list so that no test counts the
// announcements of an earlier one.
std::vector<uint64_t> fuse_ops_symlink_announced;
void fuse_ops_symlink_record_inodes_change(const INodesChangeEvent* event) {
  for (uint64_t i = 0; i < event->inodes.size; ++i) fuse_ops_symlink_announced.push_back(event->inode(i));
}

class FuseOpsSymlinkTest : public MountOpsTest {
 protected:
  void SetUp() override {
    MountOpsTest::SetUp();
    fuse_ops_symlink_announced.clear();
    listener = EventEmitter<INODES_CHANGE, INodesChangeEvent>::add_listener(&fuse_ops_symlink_record_inodes_change);
  }
  void TearDown() override {
    // The recorder is taken off again so that it does not stay registered for later tests of the
    // same process, where it would be called once more for each test already run.
    EventEmitter<INODES_CHANGE, INodesChangeEvent>::remove_listener(listener);
    MountOpsTest::TearDown();
  }

  // Runs the operation to its end and hands back what it answered. A FUSE request must be answered
  // exactly once: with no answer the caller would hang, and a second one would go to a finished
  // request. The check also shows that the answer comes before the operation returns, without the
  // main loop.
  FakeFuseRequest symlink(const char* link, fuse_ino_t parent, const char* name) {
    FakeFuseRequest r = request();
    fuse_op_symlink(r.req(), link, parent, name);
    EXPECT_EQ(r.answers, 1) << name;
    return r;
  }
  FakeFuseRequest readlink(fuse_ino_t ino) {
    FakeFuseRequest r = request();
    fuse_op_readlink(r.req(), ino);
    EXPECT_EQ(r.answers, 1);
    return r;
  }
  // The inode of the name in the root as the mount sees it now; 0: none.
  uint64_t in_root(const char* name) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    uint64_t ino = 0;
    // Any result but SUCCESS is turned into 0, so that the answer does not depend on what a failed
    // lookup left in the variable.
    if (derive_entry_ino(delegate, mount.root_ino, str(name), &ino, false) != ModelResult::SUCCESS) ino = 0;
    DriveDB::txn_abort(&txn);
    return ino;
  }
  // The stored target of the link; "<none>" without one.
  std::string stored_target(uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    ConstArray<unsigned char> value;
    std::string result = "<none>";
    if (derive_xattr(delegate, ino, str(Object::XATTR_DEV_VEMRAFS_SYMLINK), &value) == ModelResult::SUCCESS) {
      // The value is copied with its explicit size, since a stored target holds zero bytes:
      // "..\0a\0b" has 6 bytes, and a C string would end after the first 2. The copy is made while
      // the transaction is still open.
      result.assign(reinterpret_cast<const char*>(value.data), value.size);
    }
    DriveDB::txn_abort(&txn);
    return result;
  }

  int listener = 0;
};

TEST_F(FuseOpsSymlinkTest, TargetsAreStoredWithZeroSeparatorsAndReadBackUnchanged) {
  struct Case {
    const char* name;
    const char* link;
    std::string stored;
    const char* read_back;
  };
  // Each '/' is stored as one zero byte, with none merged or dropped: "/usr/bin" begins with a
  // zero byte, "a//b" holds two in a row and "dir/" ends in one. That is what lets readlink give
  // back the same text. The expected strings are built with a length because the literals hold
  // zero bytes.
  const Case cases[] = {
      {"up", "../a/b", std::string("..\0a\0b", 6), "../a/b"},
      {"abs", "/usr/bin", std::string("\0usr\0bin", 8), "/usr/bin"},
      {"double", "a//b", std::string("a\0\0b", 4), "a//b"},
      {"trailing", "dir/", std::string("dir\0", 4), "dir/"},
      {"plain", "x", "x", "x"},
      // The mount's escapes are undone; ':' needs none on the way back.
      {"escaped", "a^{3a}b", "a:b", "a:b"},
  };
  for (const Case& c : cases) {
    FakeFuseRequest made = symlink(c.link, 1, c.name);
    ASSERT_EQ(made.answer, FakeFuseRequest::ENTRY) << c.link;
    uint64_t ino = made.entry.ino;
    // The inode number in the reply must be the one a lookup of the name finds, as the kernel goes
    // on to use it for readlink and getattr.
    EXPECT_EQ(ino, in_root(c.name)) << c.link;
    EXPECT_TRUE(S_ISLNK(made.entry.attr.st_mode)) << c.link;
    // The size is that of the stored form, not of the text passed in: "a^{3a}b" has 7 characters
    // but is stored as "a:b", so the link shows a size of 3.
    EXPECT_EQ(made.entry.attr.st_size, static_cast<off_t>(c.stored.size())) << c.link;
    EXPECT_EQ(made.entry.attr_timeout, FUSE_ATTR_TIMEOUT_S);
    EXPECT_EQ(made.entry.entry_timeout, FUSE_ENTRY_TIMEOUT_S) << c.link;
    EXPECT_EQ(stored_target(ino), c.stored) << c.link;
    // The target lives in the extended attribute alone; a link has no content blob.
    EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), BLOB_NONE));

    FakeFuseRequest read = readlink(ino);
    ASSERT_EQ(read.answer, FakeFuseRequest::READLINK) << c.link;
    EXPECT_EQ(read.link, c.read_back);
  }
  EXPECT_TRUE(mount.open_nodes.empty()) << "no handle is made";
}

TEST_F(FuseOpsSymlinkTest, ANewLinkIsAnnouncedWithItsDirectory) {
  uint64_t dir = checkout.ino("dir");
  FakeFuseRequest made = symlink("file", dir, "link");
  ASSERT_EQ(made.answer, FakeFuseRequest::ENTRY);
  uint64_t link = made.entry.ino;
  // The event arrives through the main loop, so the test has to pump it. The link and its
  // directory are looked for separately, which lets them come in one event or in several, in
  // either order and among other inodes.
  EXPECT_TRUE(pump_main_loop_until([&] {
    return std::find(fuse_ops_symlink_announced.begin(), fuse_ops_symlink_announced.end(), link) != fuse_ops_symlink_announced.end() &&
           std::find(fuse_ops_symlink_announced.begin(), fuse_ops_symlink_announced.end(), dir) != fuse_ops_symlink_announced.end();
  }));
  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(txn);
  ConstArray<unsigned char> uuid;
  EXPECT_EQ(derive_xattr(delegate, link, str(Object::XATTR_DEV_VEMRAFS_UUID), &uuid), ModelResult::SUCCESS);
  EXPECT_EQ(uuid.size, 16u);
  Object::XAttrTimes times{};
  EXPECT_EQ(derive_xattr_times(delegate, link, &times), ModelResult::SUCCESS);
  EXPECT_NE(times.content_modified, 0);
  // A link just made carries one and the same time for its content and its metadata.
  EXPECT_EQ(times.content_modified, times.metadata_modified);
  DriveDB::txn_abort(&txn);
}

TEST_F(FuseOpsSymlinkTest, RefusalsStoreNothing) {
  // 300 bytes is longer than the 255 that statfs reports as the longest name.
  std::string long_name(300, 'n');
  struct Case {
    fuse_ino_t parent;
    const char* name;
    int error;
  };
  uint64_t file = checkout.ino("dir/file");
  // The two EEXIST cases show that a name is compared after its escapes are undone and without
  // regard to letter case. The parents that are refused are a regular file and an inode number
  // that does not exist.
  const Case cases[] = {
      {1, "DIR", EEXIST},        // another letter case
      {1, "a^{3A}B", EEXIST},    // escaped and in another letter case
      {file, "x", ENOTDIR},
      {999999, "x", ENOENT},
      {1, long_name.c_str(), ENAMETOOLONG},
      {1, "^{2e}^{2e}", EINVAL},  // escaped, "..": no entry's name
  };
  for (const Case& c : cases) {
    FakeFuseRequest r = symlink("target", c.parent, c.name);
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // The transaction begins after the last case, so it sees whatever any of the six calls may have
  // committed. A drive without a local patch has had no local change stored.
  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(txn);
  EXPECT_EQ(delegate.local_patch(kOpsDrive), nullptr);
  DriveDB::txn_abort(&txn);
}

TEST_F(FuseOpsSymlinkTest, ReadlinkOfSomethingElseIsRefused) {
  // A file with content, an empty file and the root directory all exist but are not links, so they
  // give EINVAL as in POSIX; only an unknown inode gives ENOENT.
  EXPECT_EQ(readlink(checkout.ino("dir/file")).error, EINVAL);
  EXPECT_EQ(readlink(checkout.ino("empty")).error, EINVAL);
  EXPECT_EQ(readlink(1).error, EINVAL);
  EXPECT_EQ(readlink(999999).error, ENOENT);
}

}  // namespace

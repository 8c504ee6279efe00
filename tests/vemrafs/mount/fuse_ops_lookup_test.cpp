// Lookup, getattr and forget over a checked-out drive: the root as inode
// 1, ".", "..", names in other letter case and with escapes, unreadable
// files, deleted inodes, the watcher's counts, the mount delegate, and the
// records an operation and its reply leave in the mount log.

#include "vemrafs/mount/fuse_ops_lookup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/db/drive_db_delegate.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/inode_watcher.h"
#include "vemrafs/mount/mount_event_record.h"
#include "vemrafs/mount/mount_ops_fixture.h"

namespace {

class FuseOpsLookupTest : public MountOpsTest {
 protected:
  FakeFuseRequest lookup(fuse_ino_t parent, const char* name) {
    FakeFuseRequest r = request();
    fuse_op_lookup(r.req(), parent, name);
    EXPECT_EQ(r.answers, 1) << name;
    return r;
  }
  FakeFuseRequest getattr(fuse_ino_t ino) {
    FakeFuseRequest r = request();
    fuse_op_getattr(r.req(), ino, nullptr);
    return r;
  }
  int32_t watches(uint64_t ino) {
    auto it = mount.watched_inodes.find(ino);
    return it == mount.watched_inodes.end() ? 0 : it->second.watch_count;
  }
};

TEST_F(FuseOpsLookupTest, TheRootIsInodeOneAndADirectory) {
  FakeFuseRequest root = getattr(1);
  ASSERT_EQ(root.answer, FakeFuseRequest::ATTR);
  EXPECT_EQ(root.attr.st_ino, 1u);
  EXPECT_TRUE(S_ISDIR(root.attr.st_mode));
  EXPECT_EQ(root.attr_timeout, FUSE_ATTR_TIMEOUT_S);

  FakeFuseRequest dot = lookup(1, ".");
  ASSERT_EQ(dot.answer, FakeFuseRequest::ENTRY);
  EXPECT_EQ(dot.entry.ino, 1u);
  EXPECT_EQ(dot.entry.attr.st_ino, 1u);

  uint64_t dir = checkout.ino("dir");
  FakeFuseRequest up = lookup(dir, "..");
  ASSERT_EQ(up.answer, FakeFuseRequest::ENTRY);
  EXPECT_EQ(up.entry.ino, 1u);
  FakeFuseRequest here = lookup(dir, ".");
  EXPECT_EQ(here.entry.ino, dir);
  EXPECT_EQ(watches(dir), 1);
  EXPECT_EQ(watches(mount.root_ino), 2) << "\"..\" and \".\" watch the directories they answer";

  EXPECT_EQ(lookup(1, "..").error, ENOENT) << "the root has no parent on the volume";
}

// The kernel keeps a name only when it is the one the mount shows for the
// entry: remote changes invalidate names as shown, so another spelling
// (letter case, an escape of a character the mount shows as it is)
// would stay cached after the entry went.
TEST_F(FuseOpsLookupTest, NamesResolveInOtherLetterCaseAndThroughEscapes) {
  uint64_t dir = checkout.ino("dir");
  struct Case {
    fuse_ino_t parent;
    const char* name;
    uint64_t expected;
    double entry_timeout;
  };
  const double kept = FUSE_ENTRY_TIMEOUT_S;
  for (Case c : {Case{1, "dir", dir, kept}, Case{1, "DIR", dir, 0}, Case{dir, "file", checkout.ino("dir/file"), kept},
                 Case{dir, "File", checkout.ino("dir/file"), 0}, Case{1, "a:b", checkout.ino("a:b"), kept},
                 Case{1, "a^{3a}b", checkout.ino("a:b"), 0}, Case{1, "A^{3A}B", checkout.ino("a:b"), 0}}) {
    FakeFuseRequest r = lookup(c.parent, c.name);
    ASSERT_EQ(r.answer, FakeFuseRequest::ENTRY) << c.name;
    EXPECT_EQ(r.entry.ino, c.expected) << c.name;
    EXPECT_EQ(r.entry.generation, 0u);
    EXPECT_EQ(r.entry.entry_timeout, c.entry_timeout) << c.name;
    EXPECT_EQ(r.entry.attr_timeout, FUSE_ATTR_TIMEOUT_S) << c.name;
  }
  FakeFuseRequest file = lookup(dir, "FILE");
  EXPECT_EQ(file.entry.attr.st_size, 300000);
}

// A draft's size and times move with each write, here or on the machine
// that owns it: the kernel asks for them every time. Other nodes are kept.
TEST_F(FuseOpsLookupTest, AFileWhoseBlobIsADraftHasItsAttributesAskedForEveryTime) {
  const uint64_t file = checkout.ino("dir/file");
  EXPECT_EQ(getattr(file).attr_timeout, FUSE_ATTR_TIMEOUT_S);
  checkout.set_blob_locally("dir/file", committed_blob(kFileSize, 0xF1), BlobId::create(ops_fill(0x22), 3));
  EXPECT_EQ(getattr(file).attr_timeout, 0.0);
  EXPECT_EQ(lookup(checkout.ino("dir"), "file").entry.attr_timeout, 0.0);
  EXPECT_EQ(lookup(checkout.ino("dir"), "file").entry.entry_timeout, FUSE_ENTRY_TIMEOUT_S) << "its name stays";
  EXPECT_EQ(lookup(1, "dir").entry.attr_timeout, FUSE_ATTR_TIMEOUT_S);
  EXPECT_EQ(lookup(1, "empty").entry.attr_timeout, FUSE_ATTR_TIMEOUT_S);
}

// A name that reaches an entry stored in another case is a twin on Linux:
// logged once per name, never for the stored spelling.
TEST_F(FuseOpsLookupTest, ACaseTwinIsLoggedOncePerName) {
  uint64_t dir = checkout.ino("dir");
  LogCapture fuse_log(spdlog::get("fuse"));
  lookup(dir, "file");
  EXPECT_TRUE(fuse_log.messages(spdlog::level::warn).empty());
  lookup(dir, "FiLe");
  lookup(dir, "FiLe");
  EXPECT_EQ(fuse_log.messages(spdlog::level::warn),
            std::vector<std::string>{fmt::format(
                "lookup({}, \"FiLe\"): the name differs in letter case only from the stored \"file\", and opens it",
                dir)});
}

TEST_F(FuseOpsLookupTest, MissingNamesAndDeletedInodesAreENOENT) {
  struct Case {
    fuse_ino_t parent;
    const char* name;
  };
  for (Case c : {Case{1, "nothing"}, Case{checkout.ino("dir/file"), "x"}, Case{999999, "dir"}}) {
    FakeFuseRequest r = lookup(c.parent, c.name);
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR) << c.name;
    EXPECT_EQ(r.error, ENOENT) << c.name;
  }
  EXPECT_TRUE(mount.watched_inodes.empty()) << "failed lookups watch nothing";
  EXPECT_EQ(getattr(999999).error, ENOENT);
}

TEST_F(FuseOpsLookupTest, AFileThatCannotBeReadIsFoundAndWatchedUnreadable) {
  // No drive connection and nothing cached: the blob cannot be read now.
  uint64_t file = checkout.ino("dir/file");
  FakeFuseRequest r = lookup(checkout.ino("dir"), "file");
  ASSERT_EQ(r.answer, FakeFuseRequest::ENTRY);
  EXPECT_FALSE(mount.watched_inodes.at(file).readable);
  uint64_t empty = checkout.ino("empty");
  lookup(1, "empty");
  EXPECT_TRUE(mount.watched_inodes.at(empty).readable) << "a file without content is always readable";
  lookup(1, "dir");
  EXPECT_TRUE(mount.watched_inodes.at(checkout.ino("dir")).readable);

  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
  {
    DriveDBDelegate inner(txn);
    MountDelegate delegate(inner, &mount, file, true);
    EXPECT_TRUE(delegate.inode_is_readable(file)) << "the delegate's own inode answers its flag";
    EXPECT_TRUE(delegate.inode_is_readable(mount.root_ino));
    EXPECT_TRUE(delegate.inode_is_readable(empty));
    EXPECT_FALSE(delegate.inode_is_readable(checkout.ino("a:b"))) << "not watched";
    MountDelegate asking_the_watcher(inner, &mount, 0, false);
    EXPECT_FALSE(asking_the_watcher.inode_is_readable(file));
  }
  DriveDB::txn_abort(&txn);
}

TEST_F(FuseOpsLookupTest, ForgetTakesTheKernelsCountBackWithoutAReply) {
  uint64_t dir = checkout.ino("dir");
  lookup(1, "dir");
  lookup(1, "dir");
  FakeFuseRequest forget = request();
  fuse_op_forget(forget.req(), dir, 1);
  EXPECT_EQ(forget.answer, FakeFuseRequest::NO_REPLY);
  EXPECT_EQ(forget.answers, 1);
  EXPECT_EQ(watches(dir), 1);
  FakeFuseRequest again = request();
  fuse_op_forget(again.req(), dir, 5);
  EXPECT_EQ(watches(dir), 0);
}

TEST_F(FuseOpsLookupTest, OperationsAndRepliesArePairedInTheMountLog) {
  ScratchDirectory log_dir;
  std::string path = log_dir.file("mount.log");
  ASSERT_TRUE(global::mount_event_stream.open(OSPath{path.size(), path.data()}));
  FakeFuseRequest found = lookup(1, "a-name-longer-than-fifteen-bytes");
  FakeFuseRequest attr = getattr(1);
  FakeFuseRequest forget = request();
  fuse_op_forget(forget.req(), 1, 1);
  FakeFuseRequest dot = lookup(1, ".");
  global::mount_event_stream.close();

  std::string bytes = file_contents(path);
  std::vector<MountEventRecord> log(bytes.size() / sizeof(MountEventRecord));
  std::memcpy(static_cast<void*>(log.data()), bytes.data(), log.size() * sizeof(MountEventRecord));

  struct Expected {
    uint8_t type;
    FakeFuseRequest* request;
    uint64_t ino;
    int32_t error;
    const char* name;
  };
  const Expected expected[] = {
      {1, &found, mount.root_ino, 0, "a-name-longer-t"}, {29, &found, 0, ENOENT, ""},
      {2, &attr, mount.root_ino, 0, ""},                 {33, &attr, 0, 0, ""},
      {27, &forget, mount.root_ino, 0, ""},              {29, &forget, 0, 0, ""},
      {31, &dot, 0, 0, ""},  // "." writes no record of its own
  };
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].type, expected[i].type) << i;
    EXPECT_EQ(log[i].request, reinterpret_cast<uint64_t>(expected[i].request->req())) << i;
    EXPECT_EQ(log[i].ino, expected[i].ino) << i;
    EXPECT_EQ(log[i].error, expected[i].error) << i;
    EXPECT_STREQ(log[i].name, expected[i].name) << i;
  }
}

}  // namespace

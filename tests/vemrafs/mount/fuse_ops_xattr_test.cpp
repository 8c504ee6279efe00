// Extended attributes over a checked-out drive: reads with size queries,
// short buffers and positions, listings without the system's own names,
// synchronised and local writes with their limits, positioned writes,
// the create/replace flags, and the broken Finder information of a file
// that cannot be read.

#include "vemrafs/mount/fuse_ops_xattr.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "abstract/model/derive.h"
#include "common/db/drive_db_delegate.h"
#include "support/log_capture.h"
#include "support/inodes_change_recorder.h"
#include "support/main_loop_pump.h"
#include "vemrafs/mount/inode_watcher.h"
#include "vemrafs/mount/mount_ops_fixture.h"

namespace {

// Two attributes on one file: reads find both by name, while listings are expected to show only
// the first.
TreeFixture xattr_tree() {
  return ops_tree().xattr("dir/file", "user.color", "red").xattr("dir/file", "dev.vemrafs.fingerprint", "fp");
}

class FuseOpsXAttrTest : public MountOpsTest {
 protected:
  FuseOpsXAttrTest() : MountOpsTest(xattr_tree()) {}

  void SetUp() override {
    MountOpsTest::SetUp();
    file = checkout.ino("dir/file");
    // As after the kernel's lookups: readable, so no broken Finder
    // information shows.
    inode_watcher_watch(&mount, file, true);
    // The directory is watched because a test lists it. "a:b" is deliberately left unwatched: the
    // broken Finder information test relies on it being unreadable, so watching it here would
    // defeat that test.
    inode_watcher_watch(&mount, checkout.ino("dir"), true);
  }

  // Returns the recorded request rather than a value, so that a caller can tell a size answer
  // (XATTR), bytes (BUF) and an error code apart.
  FakeFuseRequest get(uint64_t ino, const char* name, size_t size, uint32_t position = 0) {
    FakeFuseRequest r = request();
    fuse_op_getxattr(r.req(), ino, name, size, position);
    EXPECT_EQ(r.answers, 1) << name;
    return r;
  }
  // The whole value, or nothing when the read fails.
  std::optional<std::string> value(uint64_t ino, const char* name) {
    // The buffer of 8388608 bytes is twice the largest value these tests store, so a short buffer
    // is never the reason for a missing result. A size of 0 would be taken as a size query and
    // give no bytes.
    FakeFuseRequest r = get(ino, name, 1 << 23);
    // Every failure becomes the same empty result; a test that cares which error came back calls
    // get() instead.
    if (r.answer != FakeFuseRequest::BUF) return std::nullopt;
    return r.bytes;
  }
  FakeFuseRequest list(uint64_t ino, size_t size) {
    FakeFuseRequest r = request();
    fuse_op_listxattr(r.req(), ino, size);
    EXPECT_EQ(r.answers, 1);
    return r;
  }
  // The error of a set (0 = success).
  int set(uint64_t ino, const char* name, const std::string& bytes, int flags = 0, uint32_t position = 0) {
    FakeFuseRequest r = request();
    fuse_op_setxattr(r.req(), ino, name, bytes.data(), bytes.size(), flags, position);
    EXPECT_EQ(r.answers, 1) << name;
    // Success arrives as an error answer too, with code 0, so a zero r.error proves success only
    // together with this check.
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR) << "a set answers with an error code";
    return r.error;
  }
  int remove(uint64_t ino, const char* name) {
    FakeFuseRequest r = request();
    fuse_op_removexattr(r.req(), ino, name);
    EXPECT_EQ(r.answers, 1) << name;
    return r.error;
  }

  // The drive's local patch as bytes; empty when it has none.
  std::string local_patch() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    std::string bytes;
    {
      // The inner scope ends the delegate before the transaction it works on is aborted.
      DriveDBDelegate delegate(txn);
      const PatchPacked* patch = delegate.local_patch(kOpsDrive);
      // The bytes are copied out while the transaction is still open, so the result does not
      // depend on the patch pointer afterwards.
      if (patch != nullptr) bytes.assign(reinterpret_cast<const char*>(patch), PatchPacked::size_of(patch));
    }
    DriveDB::txn_abort(&txn);
    return bytes;
  }
  // The value the inode record keeps for a local attribute.
  std::optional<std::string> stored_locally(uint64_t ino, const std::string& name) {
    // The result is empty both when the inode has no record and when the name is not among its
    // local attributes. A synchronised attribute therefore gives nothing here even though a read
    // finds it.
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    std::optional<std::string> found;
    // Handed to the lookup and kept alive until the function returns, so it outlasts the use of
    // the inode in the loop.
    AllocatorFixed<1024> copies;
    const INode* inode = DriveDB::lookup_inode(txn, ino, &copies);
    if (inode != nullptr) {
      for (const INode::XAttr& x : inode->xattrs_nosync) {
        ConstArray<char> key = x.first.get();
        ConstArray<unsigned char> bytes = x.second.get();
        // Key and value come as pointer and length, so both strings are built with explicit sizes
        // instead of looking for a terminating zero.
        if (std::string(key.data, key.size) == name) {
          found = std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
        }
      }
    }
    DriveDB::txn_abort(&txn);
    return found;
  }

  uint64_t file = 0;
};

TEST_F(FuseOpsXAttrTest, ReadsAnswerSizeQueriesAndRefuseShortBuffers) {
  // Size 0 asks only for the length: "red" answers 3 and carries no bytes.
  FakeFuseRequest query = get(file, "user.color", 0);
  ASSERT_EQ(query.answer, FakeFuseRequest::XATTR);
  EXPECT_EQ(query.size, 3u);
  // An exact fit of 3 must succeed, and a larger buffer still yields three bytes without padding.
  for (size_t size : {3, 4, 4096}) {
    FakeFuseRequest whole = get(file, "user.color", size);
    ASSERT_EQ(whole.answer, FakeFuseRequest::BUF) << size;
    EXPECT_EQ(whole.bytes, "red");
  }
  for (size_t size : {1, 2}) {
    FakeFuseRequest short_buffer = get(file, "user.color", size);
    EXPECT_EQ(short_buffer.error, ERANGE) << "a truncated value must not pass for the whole";
  }
  // Found by name though hidden from listings.
  EXPECT_EQ(value(file, "dev.vemrafs.fingerprint"), "fp");
  // Names arrive escaped as the volume shows them.
  ASSERT_EQ(set(file, "user.a^{3a}b", "colon"), 0);
  // Written with the colon escaped as ^{3a}, read back with a plain colon: both spellings must
  // reach the same attribute.
  EXPECT_EQ(value(file, "user.a:b"), "colon");
}

TEST_F(FuseOpsXAttrTest, AbsentNamesAreENODATAWithoutErrorLines) {
  // Has to exist before the requests below, as it can only report lines logged during its
  // lifetime.
  LogCapture fuse_log(spdlog::get("fuse"));
  for (const char* absent : {"trusted.none", "user.none", "com.apple.quarantine"}) {
    FakeFuseRequest r = get(file, absent, 0);
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR) << absent;
    EXPECT_EQ(r.error, ENODATA) << absent;
    EXPECT_EQ(remove(file, absent), ENODATA) << absent;
  }
  EXPECT_TRUE(fuse_log.messages(spdlog::level::err).empty());
  // From here the inode itself is missing, which must give ENOENT and not the ENODATA of a missing
  // name.
  EXPECT_EQ(get(999999, "user.color", 0).error, ENOENT);
  EXPECT_EQ(list(999999, 0).error, ENOENT);
  EXPECT_EQ(set(999999, "user.k", "v"), ENOENT);
  EXPECT_EQ(remove(999999, "user.k"), ENOENT);
  EXPECT_EQ(set(file, "", "v"), EINVAL);
}

// ACLs and security labels belong to the host: refused as by a file system
// without them, and not listed when a drive already holds such names.
TEST_F(FuseOpsXAttrTest, TheHostsSecurityNamespacesAreNotSupported) {
  // None of these names is on the file, yet the answer is EOPNOTSUPP where "trusted.none" gets
  // ENODATA: the name alone decides.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default", "security.selinux",
                           "security.capability"}) {
    EXPECT_EQ(set(file, name, "acl"), EOPNOTSUPP) << name;
    EXPECT_EQ(get(file, name, 0).error, EOPNOTSUPP) << name;
    EXPECT_EQ(remove(file, name), EOPNOTSUPP) << name;
  }
  EXPECT_TRUE(local_patch().empty()) << "nothing stored";
}

TEST_F(FuseOpsXAttrTest, ListingsLeaveOutTheSystemsNames) {
  ASSERT_EQ(set(file, "user.b", "2"), 0);
  ASSERT_EQ(set(file, "com.apple.quarantine", "q"), 0);
  ASSERT_EQ(set(file, "dev.vemrafs.smb-streams", "s"), 0);
  // A listing is each name followed by a zero byte, here in sorted order: 21 + 7 + 11 = 39 bytes.
  // The zeros are appended as characters because a string literal converted to std::string would
  // stop at the first one.
  const std::string names = std::string("com.apple.quarantine") + '\0' + "user.b" + '\0' + "user.color" + '\0';

  FakeFuseRequest query = list(file, 0);
  ASSERT_EQ(query.answer, FakeFuseRequest::XATTR);
  EXPECT_EQ(query.size, names.size());
  FakeFuseRequest listed = list(file, names.size());
  ASSERT_EQ(listed.answer, FakeFuseRequest::BUF);
  EXPECT_EQ(listed.bytes, names);
  // With 38 bytes the last terminator no longer fits, and the whole listing is refused instead of
  // cut.
  EXPECT_EQ(list(file, names.size() - 1).error, ERANGE);

  FakeFuseRequest none = list(checkout.ino("dir"), 0);
  ASSERT_EQ(none.answer, FakeFuseRequest::XATTR);
  EXPECT_EQ(none.size, 0u);
  // An empty listing with room to spare is an empty buffer, not an error and not a size answer.
  EXPECT_EQ(list(checkout.ino("dir"), 64).answer, FakeFuseRequest::BUF);
}

TEST_F(FuseOpsXAttrTest, AFileThatCannotBeReadShowsBrokenFinderInformation) {
  // Not looked up by the kernel, so not readable.
  uint64_t unseen = checkout.ino("a:b");
  FakeFuseRequest finder = get(unseen, "com.apple.FinderInfo", 32);
  ASSERT_EQ(finder.answer, FakeFuseRequest::BUF);
  ASSERT_EQ(finder.size, 32u);
  EXPECT_EQ(finder.bytes.substr(0, 8), "brokMACS");
  FakeFuseRequest listed = list(unseen, 4096);
  EXPECT_EQ(listed.bytes, std::string("com.apple.FinderInfo") + '\0');
  EXPECT_EQ(get(file, "com.apple.FinderInfo", 32).error, ENODATA) << "a readable file has none";
}

TEST_F(FuseOpsXAttrTest, SynchronisedValuesArePatchesLocalOnesStayInTheInode) {
  // Created before the first write so that no announcement is missed.
  INodesChangeRecorder changes;

  ASSERT_EQ(set(file, "com.apple.quarantine", "q"), 0);
  EXPECT_EQ(local_patch(), "") << "a local value changes no patch";
  EXPECT_EQ(stored_locally(file, "com.apple.quarantine"), "q");
  // Announcements arrive through the main loop, so their absence means something only after it has
  // run for a while.
  pump_main_loop_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(changes.events.empty()) << "and announces nothing";

  ASSERT_EQ(set(file, "user.k", "v"), 0);
  EXPECT_NE(local_patch(), "");
  EXPECT_EQ(stored_locally(file, "user.k"), std::nullopt);
  EXPECT_EQ(value(file, "user.k"), "v");
  ASSERT_TRUE(pump_main_loop_until([&] { return !changes.events.empty(); }));
  // The local write announced nothing, so the first event must belong to "user.k" and name this
  // one inode.
  EXPECT_EQ(changes.events[0], std::vector<uint64_t>{file});

  ASSERT_EQ(remove(file, "user.k"), 0);
  EXPECT_EQ(get(file, "user.k", 0).error, ENODATA);
  ASSERT_EQ(remove(file, "com.apple.quarantine"), 0);
  EXPECT_EQ(stored_locally(file, "com.apple.quarantine"), std::nullopt);
}

TEST_F(FuseOpsXAttrTest, ValuesOverTheModelsLimitsAreE2BIG) {
  struct Case {
    const char* name;
    size_t size;
    int error;
  };
  // The order matters: each limit is first met exactly and then exceeded by one byte, which leaves
  // the accepted value in place for the check after the loop.
  const Case cases[] = {
      {"user.big", 4096, 0},
      {"user.big", 4097, E2BIG},
      {"com.apple.ResourceFork", 4194304, 0},
      {"com.apple.ResourceFork", 4194305, E2BIG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set(file, c.name, std::string(c.size, 'x')), c.error) << c.name << " " << c.size;
  }
  EXPECT_EQ(value(file, "user.big")->size(), 4096u) << "a refused write keeps the former value";
  // The fork already holds 4194304 bytes, so there is no gap; one more byte at its end would make
  // 4194305.
  EXPECT_EQ(set(file, "com.apple.ResourceFork", "x", 0, 4194304), E2BIG) << "a position past the limit";
}

TEST_F(FuseOpsXAttrTest, PositionedWritesAndReadsOfANamedStream) {
  const char* fork = "com.apple.ResourceFork";
  ASSERT_EQ(set(file, fork, "0123456789"), 0);
  // Position 10 is the end of the ten bytes already there, so this appends and gives 15.
  ASSERT_EQ(set(file, fork, "abcde", 0, 10), 0);
  EXPECT_EQ(value(file, fork), "0123456789abcde");

  struct Read {
    uint32_t position;
    size_t size;
    std::string bytes;
  };
  // At position 3 twelve bytes remain and four are returned, so a short buffer is no ERANGE here
  // as it is for "user.color". Position 12 yields the last three; 15, the exact end, and 40,
  // beyond it, give empty buffers.
  for (const Read& r : {Read{3, 4, "3456"}, Read{12, 10, "cde"}, Read{15, 10, ""}, Read{40, 10, ""}}) {
    FakeFuseRequest part = get(file, fork, r.size, r.position);
    ASSERT_EQ(part.answer, FakeFuseRequest::BUF) << r.position;
    EXPECT_EQ(part.bytes, r.bytes) << r.position;
  }

  // A gap before the position reads as zero bytes.
  ASSERT_EQ(set(file, fork, "zz", 0, 18), 0);
  // The value ended at 15 and the write starts at 18: three zeros fill the gap and the length
  // becomes 20.
  EXPECT_EQ(value(file, fork), std::string("0123456789abcde") + std::string(3, '\0') + "zz");
  // What lay beyond the written bytes is dropped.
  ASSERT_EQ(set(file, fork, "AB", 0, 2), 0);
  // The new length is position plus bytes written, 2 + 2 = 4, whatever the former length was.
  EXPECT_EQ(value(file, fork), "01AB");
  // Synchronised values take positions as well.
  ASSERT_EQ(set(file, "user.color", "d", 0, 2), 0);
  EXPECT_EQ(value(file, "user.color"), "red");
  // A position other than 0 needs an existing value; at position 0 the same call would create the
  // attribute.
  EXPECT_EQ(set(file, "user.none", "x", 0, 1), ENODATA) << "nothing to write into";
}

TEST_F(FuseOpsXAttrTest, CreateAndReplaceFlagsAreHonoured) {
  ASSERT_EQ(set(file, "com.apple.quarantine", "q"), 0);
  struct Case {
    const char* name;
    int flags;
    int error;
  };
  // Run in order, since the cases build on each other: the REPLACE of an absent name must fail
  // before the CREATE of that name makes it exist.
  const Case cases[] = {
      {"user.color", XATTR_CREATE, EEXIST},        {"com.apple.quarantine", XATTR_CREATE, EEXIST},
      {"user.new", XATTR_REPLACE, ENODATA},        {"com.apple.macl", XATTR_REPLACE, ENODATA},
      {"user.color", XATTR_REPLACE, 0},            {"com.apple.quarantine", XATTR_REPLACE, 0},
      {"user.new", XATTR_CREATE, 0},               {"com.apple.macl", XATTR_CREATE, 0},
  };
  for (const Case& c : cases) {
    // Empty for an absent name, so the comparison below also proves that a refused REPLACE created
    // nothing.
    std::optional<std::string> before = value(file, c.name);
    EXPECT_EQ(set(file, c.name, "written", c.flags), c.error) << c.name << " " << c.flags;
    EXPECT_EQ(value(file, c.name), c.error == 0 ? std::optional<std::string>("written") : before) << c.name;
  }
}

}  // namespace

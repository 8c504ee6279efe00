// Setattr over a checked-out drive: the executable bit, owner changes,
// emptying a closed file by a patch, the access, modification, creation
// and change times, the refusals (size of a directory, backup time), the
// change time that every metadata bit moves, the inode changes the
// operation announces after its commit, and a file that left the tree
// while open, whose descriptors keep what is set through them.

#include "vemrafs/mount/fuse_ops_setattr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/model/local_head.h"
#include "abstract/types/inode.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/file_io/cache_file_meta.h"
#include "vemrafs/network/read_request.h"
#include "support/main_loop_pump.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/fuse_ops_rename.h"
#include "vemrafs/mount/held_writer.h"
#include "vemrafs/mount/mount_ops_fixture.h"

namespace {

// Milliseconds since the epoch, with a part below one second (123 ms). Replies are compared by
// whole seconds, 1'750'000'000, while stored inode times are compared to the full millisecond
// value.
constexpr int64_t kFuseOpsSetattrNow = 1'750'000'000'123;
int64_t fuse_ops_setattr_fixed_clock() { return kFuseOpsSetattrNow; }

// The inodes of every INODES_CHANGE seen while a test listens.
std::vector<uint64_t> announced;
// Flattens the event's inode list into one vector, since a single event can carry several inodes.
// Tests then search for an inode instead of counting events.
void record_inodes_change(const INodesChangeEvent* event) {
  for (uint64_t i = 0; i < event->inodes.size; ++i) announced.push_back(event->inode(i));
}

struct timespec at_ms(int64_t ms) { return ms_to_timespec(ms); }

// Fixture that adds two things to the shared tree: "tool", which starts out executable so that a
// chmod can take the bit away, and a fingerprint attribute on dir/file, so that the truncation
// test can see it go. Requests pass through set_x or setattr, and the read helpers below then look
// at the stored state in their own read-only transactions.
class FuseOpsSetattrTest : public MountOpsTest {
 protected:
  FuseOpsSetattrTest()
      : MountOpsTest(ops_tree()
                         .file("tool", committed_blob(20, 0x70), true)
                         .xattr("dir/file", Object::XATTR_DEV_VEMRAFS_FINGERPRINT, "fingerprint-bytes")) {}

  // Both clocks are pinned because the tests expect the same fixed now in the inode's times and in
  // the times attribute. The list is emptied before the listener is added, so inodes recorded by
  // an earlier test cannot satisfy announces().
  void SetUp() override {
    MountOpsTest::SetUp();
    file_tree_ops_clock = fuse_ops_setattr_fixed_clock;
    local_head_clock = fuse_ops_setattr_fixed_clock;
    announced.clear();
    listener = EventEmitter<INODES_CHANGE, INodesChangeEvent>::add_listener(&record_inodes_change);
  }
  // Undoes SetUp in reverse. The clocks and the listener are process-wide, so leaving them in
  // place would carry the fixed time and the recorder into later tests.
  void TearDown() override {
    EventEmitter<INODES_CHANGE, INodesChangeEvent>::remove_listener(listener);
    file_tree_ops_clock = file_tree_ops_clock_default;
    local_head_clock = local_head_clock_default;
    MountOpsTest::TearDown();
  }

  // Sends the extended form, whose SETATTR_ bits reach fields that struct stat requests here do
  // not use, such as creation, change and backup time. The null file info means no descriptor
  // comes with the request: the operation has the inode number to go by.
  FakeFuseRequest set_x(uint64_t ino, int32_t to_set, const setattr_x& attr) {
    FakeFuseRequest r = request();
    fuse_op_setattr_x(r.req(), ino, &attr, to_set, nullptr);
    EXPECT_EQ(r.answers, 1);
    return r;
  }
  // Sends the plain form with FUSE_SET_ATTR_ bits. A field of st counts when its bit is in to_set,
  // so tests can leave the others zero or filled with values that must be ignored.
  FakeFuseRequest setattr(uint64_t ino, int to_set, struct stat st) {
    FakeFuseRequest r = request();
    fuse_op_setattr(r.req(), ino, &st, to_set, nullptr);
    EXPECT_EQ(r.answers, 1);
    return r;
  }

  // Reads what the model derives for the inode, not what the reply claimed, so a test can tell a
  // stored change from one that was merely answered. A failed derivation is reported as a test
  // failure, but the function still returns.
  DeriveAttributes attributes(uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    DeriveAttributes out{};
    EXPECT_EQ(derive_attributes(delegate, ino, &out, Attr::ALL), ModelResult::SUCCESS);
    DriveDB::txn_abort(&txn);
    return out;
  }
  // The times attribute; absent when not found.
  bool times_attribute(uint64_t ino, Object::XAttrTimes* times) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    bool found = derive_xattr_times(delegate, ino, times) == ModelResult::SUCCESS;
    DriveDB::txn_abort(&txn);
    return found;
  }
  bool has_xattr(uint64_t ino, const char* name) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    ConstArray<unsigned char> value;
    bool found = derive_xattr(delegate, ino, str(name), &value) == ModelResult::SUCCESS;
    DriveDB::txn_abort(&txn);
    return found;
  }
  // The stored inode's three times: accessed, content, metadata.
  std::vector<int64_t> inode_times(uint64_t ino) {
    // The times are copied into the vector before the transaction ends. An inode without a record
    // gives an empty vector, which fails a comparison with three expected values; callers that
    // index the result need the inode to exist.
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    AllocatorFixed<2048> copies;
    const INode* inode = DriveDB::lookup_inode(txn, ino, &copies);
    std::vector<int64_t> times;
    if (inode != nullptr) times = {inode->time_last_accessed, inode->time_content_modified, inode->time_metadata_modified};
    DriveDB::txn_abort(&txn);
    return times;
  }
  // A drive without a local patch has had no change stored in it, which is how the refusal tests
  // show that a request left nothing behind.
  bool has_local_patch() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    bool found = delegate.local_patch(kOpsDrive) != nullptr;
    DriveDB::txn_abort(&txn);
    return found;
  }
  // Runs the main loop until ino was announced.
  bool announces(uint64_t ino) {
    // Searches everything recorded since the last clear, so a test that changes the same inode
    // twice has to empty the list in between, or the first announcement would answer for the
    // second.
    return pump_main_loop_until([&] { return std::find(announced.begin(), announced.end(), ino) != announced.end(); });
  }

  // The id add_listener returned, kept because TearDown needs it to remove the listener.
  int listener = 0;
};

TEST_F(FuseOpsSetattrTest, OnlyTheOwnerExecuteBitReachesTheDriveAndIsAnnounced) {
  struct Case {
    const char* path;
    mode_t mode;
    mode_t shown;
    bool executable;
  };
  // The owner's execute bit (0100) decides: 0744 has it and shows as 0777, while 0677 has execute
  // for group and others but not for the owner, and shows as 0666. The first two rows share
  // dir/file, so the second also proves that the bit is cleared again; "tool" loses a bit it was
  // committed with.
  for (Case c : {Case{"dir/file", 0744, 0777, true}, Case{"dir/file", 0677, 0666, false},
                 Case{"empty", 0676, 0666, false}, Case{"tool", 0666, 0666, false}}) {
    uint64_t ino = checkout.ino(c.path);
    // dir/file comes up twice in the table, so the announcement of its first chmod must not count
    // for the second.
    announced.clear();
    struct stat st {};
    st.st_mode = S_IFREG | c.mode;
    FakeFuseRequest r = setattr(ino, FUSE_SET_ATTR_MODE, st);
    ASSERT_EQ(r.answer, FakeFuseRequest::ATTR) << c.path << " " << std::oct << c.mode;
    EXPECT_EQ(r.attr.st_mode, S_IFREG | c.shown) << c.path << " " << std::oct << c.mode;
    EXPECT_EQ(r.attr_timeout, FUSE_ATTR_TIMEOUT_S);
    EXPECT_EQ(attributes(ino).executable, c.executable) << c.path;
    EXPECT_EQ(r.attr.st_ctim.tv_sec, kFuseOpsSetattrNow / 1000) << "every mode change moves the change time";
    EXPECT_TRUE(announces(ino)) << c.path << ": a lone chmod must reach the drive connection";
  }
}

TEST_F(FuseOpsSetattrTest, ChownAndGroupExecuteChangeOnlyTheChangeTime) {
  uint64_t ino = checkout.ino("dir/file");
  DeriveAttributes before = attributes(ino);
  struct stat st {};
  st.st_uid = 1234;
  st.st_gid = 4321;
  // 0676 gives execute to the group alone. The owner's digit is 6, so the file stays
  // non-executable and is shown as 0666.
  st.st_mode = S_IFREG | 0676;
  for (int to_set : {FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID, FUSE_SET_ATTR_MODE}) {
    FakeFuseRequest r = setattr(ino, to_set, st);
    ASSERT_EQ(r.answer, FakeFuseRequest::ATTR);
    EXPECT_EQ(r.attr.st_mode, S_IFREG | 0666);
    EXPECT_EQ(r.attr.st_uid, 501u) << "the caller owns every file";
    DeriveAttributes after = attributes(ino);
    EXPECT_FALSE(after.executable);
    // The content time and the blob must equal the values read before the loop after both
    // requests. A change of owner or mode that touched either would make the file look edited.
    EXPECT_EQ(after.time_content_modified, before.time_content_modified);
    EXPECT_EQ(after.time_metadata_modified, kFuseOpsSetattrNow);
    EXPECT_TRUE(BlobId::equal(after.file_blob_id, before.file_blob_id));
  }
}

// fchmod, fchown and futimens on a descriptor whose file was unlinked: as
// on a local file system, fstat on it shows the change, though nothing of
// the file is stored any more.
TEST_F(FuseOpsSetattrTest, AnUnlinkedFilesDescriptorShowsTheModeAndTimesSetThroughIt) {
  const uint64_t dir = checkout.ino("dir");
  const uint64_t ino = checkout.ino("dir/file");
  NodeHandle* handle = nullptr;
  {
    // handle_new takes the held lock as an argument, so the open-nodes mutex has to be locked
    // first. The block releases it before the operations below run.
    OpenNodesLock lock(mount.open_nodes_mutex);
    handle = handle_new(&mount, ino, CacheFileRef(), lock);
  }
  ASSERT_NE(handle, nullptr);
  FakeFuseRequest unlinked = request();
  fuse_op_unlink(unlinked.req(), dir, "file");
  ASSERT_EQ(unlinked.answer, FakeFuseRequest::ERROR);
  ASSERT_EQ(unlinked.error, 0);
  // Taken after the unlink, which itself changes the drive. The comparison at the end therefore
  // covers just the attribute changes made through the open file.
  const std::string record = drive_record();

  struct Case {
    const char* what;
    int32_t to_set;
    uint16_t mode;
    int64_t atime, mtime;             // set, when their bits are
    mode_t shown;                     // fstat's mode after it
    int64_t shown_atime, shown_mtime;
  };
  // The two times lie 7,000 and 9,000 seconds before now, so a swap of access and modification
  // time, or a fall back to the clock, shows up in whole seconds.
  const int64_t old_mtime = kFuseOpsSetattrNow - 7'000'000;
  const int64_t old_atime = kFuseOpsSetattrNow - 9'000'000;
  // The rows build on each other: the 0777 from the first chmod must still show after futimens and
  // fchown, and the times set by futimens must survive fchown and the second chmod. Zero expected
  // times in the first row mean that its times are not checked, as none have been set yet.
  const Case cases[] = {
      {"fchmod +x", SETATTR_MODE, 0755, 0, 0, 0777, 0, 0},
      {"futimens", SETATTR_ATIME | SETATTR_MTIME, 0, old_atime, old_mtime, 0777, old_atime, old_mtime},
      {"fchown", SETATTR_UID | SETATTR_GID, 0, 0, 0, 0777, old_atime, old_mtime},
      {"fchmod -x", SETATTR_MODE, 0644, 0, 0, 0666, old_atime, old_mtime},
      {"touch", SETATTR_ATIME_NOW | SETATTR_MTIME_NOW, 0, 0, 0, 0666, kFuseOpsSetattrNow, kFuseOpsSetattrNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setattr_x attr{};
    attr.mode = c.mode;
    attr.uid = 1234;
    attr.access_time = at_ms(c.atime);
    attr.modification_time = at_ms(c.mtime);
    FakeFuseRequest set = set_x(ino, c.to_set, attr);
    ASSERT_EQ(set.answer, FakeFuseRequest::ATTR);
    FakeFuseRequest shown = request();
    struct fuse_file_info info {};
    // The handle's id makes this an fstat on the descriptor. The file no longer has a name, so
    // this shows what someone who still has it open would see.
    info.fh = handle_get_id(handle);
    fuse_op_getattr(shown.req(), ino, &info);
    ASSERT_EQ(shown.answer, FakeFuseRequest::ATTR);
    // The reply to the change and the later fstat must agree; a value that appeared in the reply
    // alone would not have been kept with the open file.
    for (const struct stat* st : {&set.attr, &shown.attr}) {
      EXPECT_EQ(st->st_mode, S_IFREG | c.shown);
      EXPECT_EQ(st->st_ctim.tv_sec, kFuseOpsSetattrNow / 1000) << "every change moves the change time";
      if (c.shown_mtime != 0) {
        EXPECT_EQ(st->st_atim.tv_sec, c.shown_atime / 1000);
        EXPECT_EQ(st->st_mtim.tv_sec, c.shown_mtime / 1000);
      }
    }
  }
  EXPECT_EQ(drive_record(), record) << "nothing of a file that left the tree is stored";
}

TEST_F(FuseOpsSetattrTest, TruncatingAClosedFileToZeroIsOnePatchAndNoCacheFile) {
  uint64_t ino = checkout.ino("dir/file");
  struct stat st {};
  // The zeroed stat asks for size 0. No old bytes are needed for that, so the test expects the
  // file to point at no blob, with no open node left over and no cache file for the committed
  // blob.
  FakeFuseRequest r = setattr(ino, FUSE_SET_ATTR_SIZE, st);
  ASSERT_EQ(r.answer, FakeFuseRequest::ATTR);
  EXPECT_EQ(r.attr.st_size, 0);
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), BLOB_NONE));
  EXPECT_FALSE(has_xattr(ino, Object::XATTR_DEV_VEMRAFS_FINGERPRINT)) << "an emptied file has no fingerprint";
  EXPECT_TRUE(mount.open_nodes.empty());
  CacheFileRef ref;
  EXPECT_NE(FileIO::open_if_exists(FileIO::NO_LOCK, committed_blob(kFileSize, 0xF1), &ref), FileIOResult::SUCCESS)
      << "no cache file is touched";
  // Reached with a reference only when the expectation above has failed; it is dropped so that the
  // failure does not also leave the cache file referenced.
  if (ref) FileIO::unref(&ref, FileIO::NO_LOCK);
  EXPECT_TRUE(announces(ino));

  FakeFuseRequest again = setattr(checkout.ino("empty"), FUSE_SET_ATTR_SIZE, st);
  EXPECT_EQ(again.answer, FakeFuseRequest::ATTR) << "a file without content stays without";
}

TEST_F(FuseOpsSetattrTest, TouchStoresTheTimesInTheInodeAndTheTimesAttribute) {
  uint64_t ino = checkout.ino("dir/file");
  constexpr int64_t kTouched = 1'700'000'000'000;
  struct stat st {};
  st.st_atim = at_ms(kTouched - 5000);
  st.st_mtim = at_ms(kTouched);
  // The added 999,999 ns stay just under one millisecond. As kTouched is a whole second, the reply
  // must show tv_nsec 0: the rest is cut off, not rounded up to 1,000,000.
  st.st_mtim.tv_nsec += 999'999;  // below a millisecond: dropped
  const uint64_t writes = DriveDB::drive_writes();
  FakeFuseRequest r = setattr(ino, FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME, st);
  ASSERT_EQ(r.answer, FakeFuseRequest::ATTR);
  // Both halves of the times attribute in one change: the local patch,
  // stored whole in the drive record, is written once.
  EXPECT_EQ(DriveDB::drive_writes() - writes, 1u);
  EXPECT_EQ(r.attr.st_atim.tv_sec, (kTouched - 5000) / 1000);
  EXPECT_EQ(r.attr.st_mtim.tv_sec, kTouched / 1000);
  EXPECT_EQ(r.attr.st_mtim.tv_nsec, 0);
  EXPECT_EQ(r.attr.st_ctim.tv_sec, kFuseOpsSetattrNow / 1000);
  EXPECT_EQ(inode_times(ino), (std::vector<int64_t>{kTouched - 5000, kTouched, kFuseOpsSetattrNow}));
  Object::XAttrTimes times{};
  ASSERT_TRUE(times_attribute(ino, &times));
  EXPECT_EQ(times.content_modified, kTouched);
  EXPECT_EQ(times.metadata_modified, kFuseOpsSetattrNow);

  // st still holds the earlier touch's times. Getting the clock's value in both places proves that
  // the NOW bits take the time from the clock and ignore the times passed along.
  FakeFuseRequest now = setattr(ino, FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW, st);
  ASSERT_EQ(now.answer, FakeFuseRequest::ATTR);
  EXPECT_EQ(inode_times(ino), (std::vector<int64_t>{kFuseOpsSetattrNow, kFuseOpsSetattrNow, kFuseOpsSetattrNow}));
}

TEST_F(FuseOpsSetattrTest, ADirectoryKeepsItsTimesInTheInodeOnly) {
  uint64_t dir = checkout.ino("dir");
  constexpr int64_t kTouched = 1'700'000'000'000;
  struct stat st {};
  st.st_mtim = at_ms(kTouched);
  FakeFuseRequest r = setattr(dir, FUSE_SET_ATTR_MTIME, st);
  ASSERT_EQ(r.answer, FakeFuseRequest::ATTR);
  EXPECT_TRUE(S_ISDIR(r.attr.st_mode));
  EXPECT_EQ(r.attr.st_mtim.tv_sec, kTouched / 1000);
  // For a file the same touch also writes the times attribute, as the test above shows; for a
  // directory the inode's own content time is the one place checked to hold it.
  EXPECT_FALSE(has_xattr(dir, Object::XATTR_DEV_VEMRAFS_TIMES));
  EXPECT_EQ(inode_times(dir)[1], kTouched);
}

TEST_F(FuseOpsSetattrTest, RefusedRequestsStoreNothing) {
  uint64_t file = checkout.ino("dir/file");
  std::vector<int64_t> file_times = inode_times(file);
  setattr_x attr{};
  attr.modification_time = at_ms(1'700'000'000'000);
  attr.backup_time = at_ms(1'600'000'000'000);
  // The modification time alone would be accepted. Combined with a backup time the request must
  // fail as a whole, so the inode's times are compared with those read beforehand.
  FakeFuseRequest backup = set_x(file, SETATTR_MTIME | SETATTR_BKUPTIME, attr);
  EXPECT_EQ(backup.error, ENOTSUP);
  EXPECT_EQ(inode_times(file), file_times);
  EXPECT_FALSE(has_local_patch());

  uint64_t dir = checkout.ino("dir");
  setattr_x grow{};
  grow.mode = 0777;
  grow.size = 0;
  // Size 0 is refused for a directory just like a larger one. The mode bit in the same request
  // checks that the refusal comes before anything is stored, not after half of it.
  FakeFuseRequest size = set_x(dir, SETATTR_MODE | SETATTR_SIZE, grow);
  EXPECT_EQ(size.error, EINVAL);
  EXPECT_FALSE(has_local_patch()) << "the executable bit of the same request is not kept";

  EXPECT_EQ(set_x(999999, SETATTR_MODE, attr).error, ENOENT);
}

TEST_F(FuseOpsSetattrTest, CreationTimeIsSynchronisedExceptOnANosyncInode) {
  uint64_t file = checkout.ino("dir/file");
  setattr_x attr{};
  attr.creation_time = at_ms(1'500'000'000'000);
  FakeFuseRequest r = set_x(file, SETATTR_CRTIME, attr);
  ASSERT_EQ(r.answer, FakeFuseRequest::ATTR);
  EXPECT_EQ(attributes(file).time_created, 1'500'000'000'000);
  EXPECT_EQ(attributes(file).time_metadata_modified, kFuseOpsSetattrNow);

  uint64_t nosync = 0;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    // Finds an inode in the drive's root that is marked nosync, which the assertion on
    // before.nosync confirms. Without that check the second half could pass on an ordinary file.
    EXPECT_EQ(derive_entry_ino(delegate, mount.root_ino, str(FSEVENTSD_NAME), &nosync, false), ModelResult::SUCCESS);
    DriveDB::txn_abort(&txn);
  }
  ASSERT_NE(nosync, 0u);
  DeriveAttributes before = attributes(nosync);
  ASSERT_TRUE(before.nosync);
  // The request still succeeds: the creation time is skipped, not refused. The inode's own change
  // time moves all the same, and no times attribute appears.
  FakeFuseRequest skipped = set_x(nosync, SETATTR_CRTIME, attr);
  ASSERT_EQ(skipped.answer, FakeFuseRequest::ATTR);
  EXPECT_EQ(attributes(nosync).time_created, before.time_created);
  EXPECT_EQ(inode_times(nosync)[2], kFuseOpsSetattrNow) << "the change time stays the inode's own";
  EXPECT_FALSE(has_xattr(nosync, Object::XATTR_DEV_VEMRAFS_TIMES));
}

TEST_F(FuseOpsSetattrTest, EveryMetadataBitMovesTheChangeTimeUnlessItIsGiven) {
  uint64_t ino = checkout.ino("empty");
  constexpr int64_t kGiven = 1'600'000'000'000;
  struct Case {
    int32_t bit;
    const char* name;
  };
  // The backup-time bit is left out of the table because a request carrying it is refused with
  // ENOTSUP; it is covered by the mask comparison at the end.
  const Case cases[] = {{SETATTR_MODE, "mode"},       {SETATTR_UID, "uid"},
                        {SETATTR_GID, "gid"},         {SETATTR_SIZE, "size"},
                        {SETATTR_ATIME, "atime"},     {SETATTR_MTIME, "mtime"},
                        {SETATTR_ATIME_NOW, "atime now"}, {SETATTR_MTIME_NOW, "mtime now"},
                        {SETATTR_CRTIME, "crtime"},   {SETATTR_FLAGS, "flags"}};
  int64_t clock = kFuseOpsSetattrNow;
  for (const Case& c : cases) {
    // A new now for each case, so that the change time shows which one set it.
    clock += 1000;
    // The clocks are plain function pointers, so the lambdas cannot capture anything. A static
    // variable is how they reach the time of the current case.
    static int64_t current;
    current = clock;
    file_tree_ops_clock = [] { return current; };
    local_head_clock = [] { return current; };
    setattr_x attr{};
    attr.access_time = at_ms(kGiven);
    attr.modification_time = at_ms(kGiven);
    attr.creation_time = at_ms(kGiven);
    FakeFuseRequest r = set_x(ino, c.bit, attr);
    ASSERT_EQ(r.answer, FakeFuseRequest::ATTR) << c.name;
    EXPECT_EQ(r.attr.st_ctim.tv_sec, clock / 1000) << c.name;
    EXPECT_EQ(attributes(ino).time_metadata_modified, clock) << c.name;

    // An explicit change time wins over the clock. It also leaves 1'600'000'007 seconds behind, so
    // the next case starts from an old value and must visibly move to its own now, for example
    // 1'750'000'002 in the second case.
    attr.change_time = at_ms(kGiven + 7000);
    FakeFuseRequest given = set_x(ino, c.bit | SETATTR_CHGTIME, attr);
    ASSERT_EQ(given.answer, FakeFuseRequest::ATTR) << c.name;
    EXPECT_EQ(given.attr.st_ctim.tv_sec, (kGiven + 7000) / 1000) << c.name;
  }
  // With an empty mask the reply must still show the change time given in the last case, not the
  // clock's.
  FakeFuseRequest none = set_x(ino, 0, setattr_x{});
  ASSERT_EQ(none.answer, FakeFuseRequest::ATTR);
  EXPECT_EQ(none.attr.st_ctim.tv_sec, (kGiven + 7000) / 1000) << "no bit, no change";
  // Compares the whole mask, so a bit added to or dropped from it fails here. SETATTR_CHGTIME is
  // not part of it: that bit supplies the change time instead of causing one.
  EXPECT_EQ(SETATTR_CHANGES_METADATA, SETATTR_MODE | SETATTR_UID | SETATTR_GID | SETATTR_SIZE | SETATTR_ATIME |
                                          SETATTR_MTIME | SETATTR_ATIME_NOW | SETATTR_MTIME_NOW | SETATTR_CRTIME |
                                          SETATTR_BKUPTIME | SETATTR_FLAGS);
}

// What tar does to every file it extracts (a touch to the archived time,
// a chown, a chmod to the mode the file has) stores nothing when it
// changes nothing, and then answers without the database's writer; a
// request that stores something waits for it.
TEST_F(FuseOpsSetattrTest, RequestsThatStoreNothingDoNotWaitForTheWriter) {
  const uint64_t ino = checkout.ino("empty");
  constexpr int64_t kArchived = 1'600'000'000'000;
  static int64_t clock;
  clock = kFuseOpsSetattrNow;
  file_tree_ops_clock = [] { return clock; };
  local_head_clock = [] { return clock; };
  setattr_x same_mode{};
  same_mode.mode = S_IFREG | 0644;
  setattr_x touch{};
  touch.access_time = at_ms(kArchived);
  touch.modification_time = at_ms(kArchived);
  // Brings the inode to the state the requests below repeat: archived access and modification
  // times, and a change time equal to the pinned clock.
  ASSERT_EQ(set_x(ino, SETATTR_ATIME | SETATTR_MTIME, touch).answer, FakeFuseRequest::ATTR);
  ASSERT_EQ(set_x(ino, SETATTR_MODE, same_mode).answer, FakeFuseRequest::ATTR);
  const std::vector<int64_t> stored = inode_times(ino);
  ASSERT_EQ(stored, (std::vector<int64_t>{kArchived, kArchived, kFuseOpsSetattrNow}));
  setattr_x owner{};
  owner.uid = 1234;
  owner.gid = 4321;
  setattr_x given_change{};
  given_change.mode = S_IFREG | 0600;
  // Equal to the change time already stored, and mode 0600 leaves the executable bit off, so this
  // request has nothing to write either.
  given_change.change_time = at_ms(kFuseOpsSetattrNow);

  struct Case {
    const char* what;
    int32_t to_set;
    const setattr_x* attr;
  };
  {
    // Keeps the database's writer occupied for the whole loop. A request that tried to store
    // something would have to wait for it, and returns_while_held would report that.
    HeldWriter writer(global::db);
    for (Case c : {Case{"same-mode chmod within the millisecond", SETATTR_MODE, &same_mode},
                   Case{"chown", SETATTR_UID | SETATTR_GID, &owner},
                   Case{"repeated touch", SETATTR_ATIME | SETATTR_MTIME, &touch},
                   Case{"change time given", SETATTR_MODE | SETATTR_CHGTIME, &given_change},
                   Case{"empty mask", 0, &same_mode}}) {
      FakeFuseRequest r = request();
      EXPECT_TRUE(returns_while_held(writer, [&] { r = set_x(ino, c.to_set, *c.attr); })) << c.what;
      ASSERT_EQ(r.answer, FakeFuseRequest::ATTR) << c.what;
      EXPECT_EQ(r.attr.st_mtim.tv_sec, kArchived / 1000) << c.what;
      EXPECT_EQ(r.attr.st_ctim.tv_sec, kFuseOpsSetattrNow / 1000) << c.what;
      EXPECT_EQ(r.attr.st_mode, S_IFREG | 0666u) << c.what;
    }
  }
  EXPECT_EQ(inode_times(ino), stored);
  EXPECT_FALSE(attributes(ino).executable);

  // A millisecond later the same chmod moves the change time; chmod +x
  // stores the bit.
  clock = kFuseOpsSetattrNow + 1;
  setattr_x executable{};
  executable.mode = S_IFREG | 0755;
  // The first row differs from the stored state by one millisecond of change time. The second
  // comes within that same millisecond and so has to write because of the executable bit alone.
  for (Case c : {Case{"same-mode chmod a millisecond later", SETATTR_MODE, &same_mode},
                 Case{"chmod +x", SETATTR_MODE, &executable}}) {
    HeldWriter writer(global::db);
    FakeFuseRequest r = request();
    EXPECT_TRUE(waits_for_writer(writer, [&] { r = set_x(ino, c.to_set, *c.attr); })) << c.what;
    ASSERT_EQ(r.answer, FakeFuseRequest::ATTR) << c.what;
    // One millisecond does not change the seconds of the reply, so the stored value is checked
    // instead.
    EXPECT_EQ(inode_times(ino)[2], kFuseOpsSetattrNow + 1) << c.what;
  }
  EXPECT_TRUE(attributes(ino).executable);
}

// ---- Growing a file whose last page is not cached ----

// The read requests the operation starts; the test answers them as the
// downloader would.
std::vector<ReadRequest> started;
void record_start(const ReadRequest& request) { started.push_back(request); }

// Stands in for the downloader: the listener collects the read requests that a size change starts,
// and grow() answers them with a chosen status. Without these answers the operation would go on
// waiting for its page.
class FuseOpsSetattrGrowTest : public FuseOpsSetattrTest {
 protected:
  void SetUp() override {
    FuseOpsSetattrTest::SetUp();
    started.clear();
    start_listener = ReadRequestStartEmitter::add_listener(&record_start);
  }
  void TearDown() override {
    ReadRequestStartEmitter::remove_listener(start_listener);
    FuseOpsSetattrTest::TearDown();
  }

  // The byte the committed file holds at offset.
  static uint8_t committed_byte(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + 3); }

  // Stores the old bytes of the range in the committed blob's cache file,
  // as a download does.
  void download(uint64_t begin, uint64_t end) {
    // The range holds the committed pattern by absolute offset, so a page stored in the wrong
    // place is noticed: offset 37 gives 37 * 7 + 3 = 262, which is 6 as a byte. The lock is
    // released before the reference is dropped. An ASSERT failing here leaves this helper, not the
    // test that called it.
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, committed_blob(kFileSize, 0xF1), &ref),
              FileIOResult::SUCCESS);
    std::vector<uint8_t> bytes(end - begin);
    for (uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = committed_byte(begin + i);
    CacheFileLock lock = FileIO::acquire(ref);
    uint8_t state = 0;
    EXPECT_EQ(FileIO::write_page(lock, begin, end, bytes.data(), PAGE_WRITE_FETCHED, &state), FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }

  // Runs a size change on another thread; each read request it starts is
  // answered with status (after the download on SUCCESS).
  FakeFuseRequest grow(uint64_t ino, uint64_t size, RequestStatus status) {
    FakeFuseRequest r = request();
    std::atomic<bool> done{false};
    // The operation blocks until its read is answered, and the answers are given from the main
    // loop that this thread pumps. Calling it directly would leave nobody to answer.
    std::thread worker([&] {
      struct stat st {};
      st.st_size = static_cast<off_t>(size);
      fuse_op_setattr(r.req(), ino, &st, FUSE_SET_ATTR_SIZE, nullptr);
      done = true;
    });
    size_t answered = 0;
    EXPECT_TRUE(pump_main_loop_until([&] {
      while (answered < started.size()) {
        // A copy, because the status is filled in for the answer while the recorded request stays
        // as it was started, for the tests to inspect.
        ReadRequest answer = started[answered++];
        // The bytes have to be in the cache file before the answer goes out, since the waiting
        // operation looks for them as soon as it is told of success.
        if (status == RequestStatus::SUCCESS) download(answer.range_min, answer.range_max);
        answer.status = status;
        ReadRequestChangeEmitter::dispatch_event(answer);
      }
      return done.load();
    }));
    // The worker writes the reply, so it must have ended before r is read or returned.
    worker.join();
    pump_main_loop_for(std::chrono::milliseconds(20));  // the clean-up it posted
    return r;
  }

  int start_listener = 0;
};

TEST_F(FuseOpsSetattrGrowTest, TheMissingLastPageIsFetchedBeforeTheFileGrows) {
  uint64_t ino = checkout.ino("dir/file");
  constexpr uint64_t kGrown = 1'000'000;
  // The committed size rounded down to a page boundary. From there to the old end lies the partly
  // filled page that growing has to complete with zeros, so that is the one range that should be
  // requested.
  const uint64_t last_page = kFileSize - kFileSize % CACHE_PAGE_SIZE;
  FakeFuseRequest r = grow(ino, kGrown, RequestStatus::SUCCESS);
  ASSERT_EQ(r.answer, FakeFuseRequest::ATTR) << "error " << r.error;
  EXPECT_EQ(r.attr.st_size, static_cast<off_t>(kGrown));

  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].requester, Requester::MOUNT);
  EXPECT_EQ(started[0].drive_number, kOpsDrive);
  EXPECT_TRUE(BlobId::equal(started[0].blob_id, committed_blob(kFileSize, 0xF1)));
  EXPECT_EQ(started[0].range_min, last_page);
  EXPECT_EQ(started[0].range_max, kFileSize);

  // The file is now a draft over the committed blob: its old bytes, then zeros.
  BlobId draft = checkout.file_blob(ino);
  ASSERT_TRUE(BlobId::is_draft(draft));
  EXPECT_TRUE(mount.open_nodes.empty()) << "the handle of the size change is closed again";
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, draft, &ref), FileIOResult::SUCCESS);
  CacheFileLock lock = FileIO::acquire(ref);
  EXPECT_EQ(FileIO::get_file_size(lock), kGrown);
  // The comparison starts at the last page because the pages before it were not downloaded:
  // growing does not need them.
  std::vector<uint8_t> bytes(kGrown - last_page);
  uint64_t count = 0;
  ASSERT_EQ(FileIO::read(lock, last_page, kGrown, bytes.data(), &count), FileIOResult::SUCCESS);
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);
  ASSERT_EQ(count, bytes.size());
  for (uint64_t offset = last_page; offset < kGrown; ++offset) {
    uint8_t expected = offset < kFileSize ? committed_byte(offset) : 0;
    ASSERT_EQ(bytes[offset - last_page], expected) << "offset " << offset;
  }
  // The draft's record comes back as 64-bit words, which keeps it aligned for the cast; an empty
  // vector means that there is no record.
  std::vector<uint64_t> record = checkout.draft(draft);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(reinterpret_cast<const BlobDraft*>(record.data())->file_size, kGrown) << "the size is published";
}

TEST_F(FuseOpsSetattrGrowTest, AFailedFetchAnswersEIOAndStoresNothing) {
  uint64_t ino = checkout.ino("dir/file");
  // The failed read must end the request with EIO after a single attempt, leaving neither a patch
  // nor an open node.
  FakeFuseRequest r = grow(ino, 5'000'000, RequestStatus::ERR_HTTP_NOT_FOUND);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_FALSE(has_local_patch());
  EXPECT_TRUE(mount.open_nodes.empty());

  // Growing from a page boundary or shrinking needs no old bytes.
  started.clear();
  // The file still has its committed content after the failure. The error status passed here would
  // be used only if a read were started, and the empty list shows that none was.
  FakeFuseRequest shrink = grow(ino, 1000, RequestStatus::ERR_HTTP_NOT_FOUND);
  EXPECT_EQ(shrink.answer, FakeFuseRequest::ATTR);
  EXPECT_EQ(shrink.attr.st_size, 1000);
  EXPECT_TRUE(started.empty());
}

// An open handle without a cache file (a remote change to a draft, a
// draft without a record at its open) has nothing to check for the last
// page before it becomes writable: the truncation itself finds the page
// missing, and the size change fetches it and starts again instead of
// answering EIO.
TEST_F(FuseOpsSetattrGrowTest, AnOpenHandleWithoutACacheFileFetchesTheLastPageItFindsMissing) {
  uint64_t ino = checkout.ino("dir/file");
  constexpr uint64_t kGrown = 400'000;
  const uint64_t last_page = kFileSize - kFileSize % CACHE_PAGE_SIZE;
  NodeHandle* handle = nullptr;
  {
    OpenNodesLock lock(mount.open_nodes_mutex);
    handle = handle_new(&mount, ino, CacheFileRef(), lock);
  }
  ASSERT_NE(handle, nullptr);
  FakeFuseRequest r = grow(ino, kGrown, RequestStatus::SUCCESS);
  ASSERT_EQ(r.answer, FakeFuseRequest::ATTR) << "error " << r.error;
  EXPECT_EQ(r.attr.st_size, static_cast<off_t>(kGrown));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].range_min, last_page);

  // The handle was created without a cache file, so finding a writable one here shows that the
  // size change attached it to the already open node. The loaded reference belongs to the test,
  // which drops it below.
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  ASSERT_TRUE(ref && FileIO::is_mutable_ref(ref));
  CacheFileLock lock = FileIO::acquire(ref);
  EXPECT_EQ(FileIO::get_file_size(lock), kGrown);
  uint8_t bytes[2] = {};
  uint64_t count = 0;
  // Two bytes across the old end: the last committed one and the first one added by growing.
  // Together they show that the page was fetched first and then extended with zeros.
  EXPECT_EQ(FileIO::read(lock, kFileSize - 1, kFileSize + 1, bytes, &count), FileIOResult::SUCCESS);
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytes[0], committed_byte(kFileSize - 1)) << "the old bytes, not zeros";
  EXPECT_EQ(bytes[1], 0);
}

}  // namespace

// The volume operations: statfs's figures, its cache per local head and
// the clamp of free space at 0; init's capabilities; setvolname's store,
// its refusal on a drive with a base of its own and its sanitised mount
// path.

#include "vemrafs/mount/fuse_ops_volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "abstract/types/drive_state.h"
#include "common/db/drive_state_builder.h"
#include "support/log_capture.h"
#include "support/main_loop_pump.h"
#include "support/recording_mount_driver.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/mount_ops_fixture.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

// A 64-bit constant, so that 10 * 1024 * kGiB, which is 10 TiB, is computed without overflowing an
// int.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Used bytes are rounded up to whole blocks of 262144 bytes: 262144 bytes use one block, 262145
// use two, and a single byte uses one. Blocks and files are both counted down from a fixed total
// in unsigned fields, so a drive above a total must be clamped to 0; a plain subtraction would
// wrap round to a huge free count.
TEST(VolumeStatvfs, EveryStartedBlockIsUsedAndNothingGoesBelowZero) {
  struct Case {
    uint64_t files;
    uint64_t bytes;
    uint64_t free_blocks;
    uint64_t free_files;
  };
  for (Case c : {Case{0, 0, 38146973, 1000000000}, Case{1, 262144, 38146972, 999999999},
                 Case{2, 262145, 38146971, 999999998}, Case{3, 1, 38146972, 999999997},
                 // 38146973 blocks of 256 KiB hold about 9.1 TiB; beyond
                 // that the volume is full, never nearly empty.
                 Case{5, 38146973 * uint64_t{262144}, 0, 999999995}, Case{5, 10 * 1024 * kGiB, 0, 999999995},
                 Case{2000000000, 0, 38146973, 0}}) {
    struct statvfs result = volume_statvfs(c.files, c.bytes, 0x123456);
    EXPECT_EQ(result.f_bfree, c.free_blocks) << c.bytes;
    EXPECT_EQ(result.f_bavail, c.free_blocks) << c.bytes;
    EXPECT_EQ(result.f_ffree, c.free_files) << c.files;
    EXPECT_EQ(result.f_favail, c.free_files) << c.files;
    EXPECT_EQ(result.f_bsize, 262144u);
    EXPECT_EQ(result.f_frsize, 262144u);
    EXPECT_EQ(result.f_blocks, 38146973u);
    EXPECT_EQ(result.f_files, 1000000000u);
    EXPECT_EQ(result.f_fsid, 0x123456u);
    EXPECT_EQ(result.f_namemax, 255u);
  }
}

TEST(FuseOpInit, AddsItsCapabilitiesToTheLibrarysDefaults) {
  // Spliced read replies only where the kernel offers them.
  struct Case {
    unsigned capable;
    unsigned added;
  } cases[] = {
      {0xFFFF, FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_BIG_WRITES | FUSE_CAP_SPLICE_WRITE},
      {0xFFFF & ~unsigned{FUSE_CAP_SPLICE_WRITE}, FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_BIG_WRITES},
  };
  // The want field starts with two flags already set, as the library hands it over, so an init
  // that assigned its flags instead of adding them would fail here. The second case takes only
  // FUSE_CAP_SPLICE_WRITE away from the kernel's offer, and only that flag may be missing from the
  // result.
  for (const Case& c : cases) {
    struct fuse_conn_info conn {};
    conn.capable = c.capable;
    conn.want = FUSE_CAP_ASYNC_READ | FUSE_CAP_SPLICE_READ;
    fuse_op_init(nullptr, &conn);
    EXPECT_EQ(conn.want, FUSE_CAP_ASYNC_READ | FUSE_CAP_SPLICE_READ | c.added) << std::hex << c.capable;
  }
}

class FuseOpsVolumeTest : public MountOpsTest {
 protected:
  FakeFuseRequest statfs(fuse_ino_t ino = 1) {
    FakeFuseRequest r = request();
    fuse_op_statfs(r.req(), ino);
    return r;
  }

  // The drive's stored record with a changed mount name or base.
  void store_drive(const std::string& name, const std::string& base) {
    // Replaces the record as a whole: the old one is read, the name and the base are set, and
    // copy_rest_from supplies the other fields. Reading and inserting happen in one write
    // transaction, so no other writer can change the record between them.
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    const DriveState* old = DriveDB::lookup_drive(txn, kOpsDrive, &allocator);
    ASSERT_NE(old, nullptr);
    DriveStateBuilder builder(&allocator);
    builder.set_mount_name({name.size(), name.data()}).set_mount_path({base.size(), base.data()}).copy_rest_from(old);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  std::string stored_name() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    const DriveState* state = DriveDB::lookup_drive(txn, kOpsDrive, &allocator);
    // A missing drive gives an empty name, and null data is replaced by an empty literal because a
    // std::string must not be built from a null pointer. The characters are copied before the
    // transaction and the allocator go.
    ConstArray<char> name = state ? state->mount_name.get() : ConstArray<char>{};
    std::string result(name.data ? name.data : "", name.size);
    DriveDB::txn_abort(&txn);
    return result;
  }
};

// The blocks are counted from the sum of all bytes, not file by file: 300,010 bytes round up to 2
// blocks, while rounding each file by itself would give 2 + 1 = 3.
TEST_F(FuseOpsVolumeTest, StatfsCountsTheDrivesCommittedBytesInBlocks) {
  FakeFuseRequest r = statfs();
  ASSERT_EQ(r.answer, FakeFuseRequest::STATFS);
  // 300,000 + 10 bytes in two files: two blocks of the total.
  EXPECT_EQ(r.statfs.f_bfree, 38146973u - 2);
  EXPECT_EQ(r.statfs.f_ffree, 1000000000u - 2);
  EXPECT_EQ(r.statfs.f_fsid, 0xABCDEFu);
  EXPECT_EQ(mount.stats_total_bytes, kFileSize + 10);

  FakeFuseRequest inside = statfs(checkout.ino("dir/file"));
  EXPECT_EQ(inside.answer, FakeFuseRequest::STATFS) << "the host asks with any inode of the volume";
  EXPECT_EQ(inside.statfs.f_bfree, r.statfs.f_bfree);
}

TEST_F(FuseOpsVolumeTest, StatfsComputesOncePerLocalHead) {
  statfs();
  ObjectIdV1 head = mount.stats_head;
  // The head must be a real one, or the reset to OBJECT_NONE further down would not count as
  // another head.
  ASSERT_FALSE(ObjectIdV1::equal(head, OBJECT_NONE));

  // A second call at the same head answers from the cache.
  mount.stats_total_bytes = 262144 * uint64_t{10};
  // The planted total of exactly 10 blocks is not the drive's true figure, so seeing it in the
  // answer proves that nothing was computed again.
  EXPECT_EQ(statfs().statfs.f_bfree, 38146973u - 10);

  // Another head: computed again.
  mount.stats_head = OBJECT_NONE;
  // The new computation replaces the planted total, which brings back the true 2 blocks, and it
  // notes the head it was made for.
  EXPECT_EQ(statfs().statfs.f_bfree, 38146973u - 2);
  EXPECT_TRUE(ObjectIdV1::equal(mount.stats_head, head));
}

TEST_F(FuseOpsVolumeTest, StatfsOfAMissingDriveIsENOENT) {
  // The request is bound to a context of its own, whose drive id has no record in the database;
  // the fixture's mount is left out of it.
  MountContext gone(kOpsDrive + 40);
  gone.root_ino = 5;
  FakeFuseRequest r(&gone);
  fuse_op_statfs(r.req(), 1);
  EXPECT_EQ(r.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(r.error, ENOENT);
}

// Renames act on a Mount made through the recording driver, while the inherited helpers read the
// same drive's record from the database. A test can thus compare the stored name with the name and
// path the Mount shows.
class SetVolNameTest : public FuseOpsVolumeTest {
 protected:
  void SetUp() override {
    FuseOpsVolumeTest::SetUp();
    // The driver has to be in place before the mount is made, since the next call mounts through
    // it.
    install_recording_mount_driver();
    mounted = mount_with_recording_driver(kOpsDrive);
    ASSERT_NE(mounted, nullptr);
    mounted->root_ino = mount.root_ino;
    mounted->volume_name = "Drive";
    // A rename keeps the directory part, /srv/volumes, and replaces only the last component.
    mounted->mount_path = "/srv/volumes/Drive";
  }
  void TearDown() override {
    remove_recording_mount_driver();
    FuseOpsVolumeTest::TearDown();
  }

  FakeFuseRequest setvolname(const char* name) {
    FakeFuseRequest r(mounted);
    fuse_op_setvolname(r.req(), name);
    // The Mount takes its new name on the main loop.
    pump_main_loop_for(std::chrono::milliseconds(20));
    return r;
  }

  Mount* mounted = nullptr;
};

TEST_F(SetVolNameTest, StoresTheNameAsGivenButNamesTheMountPointOnlyWithItsSafeForm) {
  FakeFuseRequest renamed = setvolname("Work Files");
  // An answer of kind ERROR with error 0 is success: FUSE acknowledges an operation that returns
  // no data with an error reply of 0.
  EXPECT_EQ(renamed.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(renamed.error, 0);
  EXPECT_EQ(stored_name(), "Work Files");
  EXPECT_EQ(mounted->volume_name, "Work Files");
  EXPECT_EQ(mounted->mount_path, "/srv/volumes/Work Files");

  struct Case {
    const char* name;
    const char* path;
  };
  // Each '/' becomes '_', so the name stays a single path component: "../x" gives ".._x". Dots
  // inside a longer name are harmless and kept, but ".." alone would name the parent directory and
  // becomes "__". The database keeps the name exactly as it was given.
  for (Case c : {Case{"../x", "/srv/volumes/.._x"}, Case{"..", "/srv/volumes/__"}, Case{"a/../../b", "/srv/volumes/a_.._.._b"}}) {
    EXPECT_EQ(setvolname(c.name).error, 0) << c.name;
    EXPECT_EQ(stored_name(), c.name);
    EXPECT_EQ(mounted->mount_path, c.path);
  }

  // An empty name is refused before anything is stored, so the name and the path of the loop's
  // last case are still there.
  EXPECT_EQ(setvolname("").error, EINVAL);
  EXPECT_EQ(stored_name(), "a/../../b");
  EXPECT_EQ(mounted->mount_path, "/srv/volumes/a_.._.._b");
}

TEST_F(SetVolNameTest, ADriveWithItsOwnMountBaseIsNotRenamed) {
  // The name stays as it was and only the base is new, so the refusal can come from nothing but
  // the base.
  store_drive("Drive", "/data/mine");
  LogCapture capture(spdlog::get("fuse"));
  FakeFuseRequest refused = setvolname("Other");
  EXPECT_EQ(refused.error, ENOTSUP);
  EXPECT_EQ(stored_name(), "Drive");
  EXPECT_EQ(mounted->mount_path, "/srv/volumes/Drive");
  // The refusal's error reply may replay the logger's backtrace (depending
  // on the sink levels earlier tests of the process left): only the lines
  // logged outside that replay count.
  std::vector<std::string> logged;
  bool in_backtrace = false;
  for (const std::string& line : capture.messages(spdlog::level::info)) {
    // The start marker sets the flag before the line is considered and the end marker clears it
    // afterwards, so both marker lines are left out along with everything between them.
    if (line.find("Backtrace Start") != std::string::npos) in_backtrace = true;
    if (!in_backtrace) logged.push_back(line);
    if (line.find("Backtrace End") != std::string::npos) in_backtrace = false;
  }
  EXPECT_EQ(logged, std::vector<std::string>{"Rename disallowed on drives with a custom mount path"});
}

TEST_F(SetVolNameTest, AMissingDriveIsRefused) {
  // A drive without a record gives EACCES here, unlike statfs, which answers ENOENT for the same
  // drive id.
  Mount other(kOpsDrive + 40);
  FakeFuseRequest r(&other);
  fuse_op_setvolname(r.req(), "x");
  EXPECT_EQ(r.error, EACCES);
}

}  // namespace

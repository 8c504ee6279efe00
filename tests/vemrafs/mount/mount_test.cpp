// The mount lifecycle on real FUSE mounts: the volume name and path a
// Mount chooses, its file-system id, a FUSE mount that fails, a detach
// asked while mounting, and the mounts manager's teardown of a mount that
// does not detach.

#include "vemrafs/mount/mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "abstract/crypto/murmurhash.h"
#include "abstract/types/machine_id.h"
#include "common/db/db_test_util.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/os/mount_table.h"
#include "support/inode_fixture.h"
#include "support/log_capture.h"
#include "support/main_loop_pump.h"
#include "support/recording_mount_driver.h"
#include "support/require_fuse.h"
#include "support/scratch_directory.h"
#include "support/tree_fixture.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_library.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

using MountStateChange = EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>;

// Checks the parts of mounting that need no session first, then runs real FUSE sessions under a
// scratch base. A test gets a Mount in one of two ways: through MountsManager, which also frees
// it, or straight from fuse_mount_create, after which the test must end and destroy it with
// end_and_destroy. Mounting finishes asynchronously, so tests pump the main loop until the status
// they need is reached. StateChanges records the status events on the way, and LogCapture the
// messages.
Hash machine_of(uint8_t fill) {
  Hash id;
  std::memset(id.bytes, fill, sizeof id.bytes);
  return id;
}

// Bytes outside the allowed set each become "_", so "Tom's Files/2024" gives "Tom's Files_2024".
// Dots are allowed, and only the whole names "." and ".." are special: in "../x" the replaced
// slash already leaves one harmless component, ".._x", and "..." is an ordinary name.
TEST(VolumeName, KeepsLettersDigitsSpaceApostropheDotAndHyphenAndNeverLeavesTheBase) {
  struct Case {
    const char* name;
    const char* volume;
  };
  const Case cases[] = {
      {"Tom's Files/2024", "Tom's Files_2024"},
      {"\xC3\xA9", "__"},  // é: one "_" per byte
      {"a.b-c d", "a.b-c d"},
      {"x:y,z\\w", "x_y_z_w"},
      {"", ""},
      {"../x", ".._x"},
      {"..", "__"},  // would name the base's parent
      {".", "_"},    // would name the base itself
      {"...", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_volume_name(str(c.name)), c.volume);
  }
}

TEST(MountFsid, IsTheMachineAndDriveHashCutTo24Bits) {
  Hash machine = machine_of(0x5A);
  for (uint32_t drive : {1u, 7u, 0x01020304u}) {
    SCOPED_TRACE(drive);
    unsigned char key[36];
    std::memcpy(key, machine.bytes, 32);
    // The drive number is written out byte by byte so that the expected hash does not depend on
    // the host's byte order: 0x01020304 becomes 04 03 02 01 after the 32 bytes of the machine id.
    const unsigned char little_endian[4] = {static_cast<unsigned char>(drive), static_cast<unsigned char>(drive >> 8),
                                            static_cast<unsigned char>(drive >> 16),
                                            static_cast<unsigned char>(drive >> 24)};
    std::memcpy(key + 32, little_endian, 4);
    uint32_t fsid = mount_fsid(machine, drive);
    EXPECT_EQ(fsid, murmurhash(key, sizeof key, 0) & 0xFFFFFF);
    EXPECT_LE(fsid, 0xFFFFFFu);
    EXPECT_EQ(mount_fsid(machine, drive), fsid) << "the same on every run";
  }
  EXPECT_NE(mount_fsid(machine, 1), mount_fsid(machine, 2));
  EXPECT_NE(mount_fsid(machine, 1), mount_fsid(machine_of(0x5B), 1));
}

TEST(MountArguments, MapTheVolumeOptionsToLibfuseOnes) {
  MountContext ctx(1);
  ctx.volume_name = "Tom's Files";
  ctx.mount_path = "/base/Tom's Files";
  // The argument vector has the form of a command line: program name, mount point, then one "-o"
  // for each option. Values are separate elements and never pass through a shell, so the
  // apostrophe and the space stay unescaped.
  std::vector<std::string> expected = {"vemrafs", "/base/Tom's Files", "-o", "fsname=Tom's Files", "-o",
                                       "subtype=vemrafs", "-o", "max_read=131072", "-o", "max_write=131072",
                                       "-o", "big_writes", "-o", "allow_root"};
  EXPECT_EQ(fuse_mount_arguments(ctx), expected);
  ctx.read_only = true;
  expected.insert(expected.end(), {"-o", "ro"});
  EXPECT_EQ(fuse_mount_arguments(ctx), expected);
}

// Every MOUNT_STATE_CHANGE while it lives.
class StateChanges {
 public:
  // The emitter keeps a pointer to this object, so it must stay where it is until the destructor
  // removes the listener. A copy would remove the same listener a second time, hence the deleted
  // copy operations.
  StateChanges() { listener_ = MountStateChange::add_listener<&StateChanges::on_change>(this); }
  ~StateChanges() { MountStateChange::remove_listener(listener_); }
  StateChanges(const StateChanges&) = delete;
  StateChanges& operator=(const StateChanges&) = delete;

  // Statuses of one drive in the order they were emitted; events of other drives are recorded too
  // but left out here.
  std::vector<int> of(uint32_t drive) const {
    std::vector<int> out;
    for (const MountStateChangeEvent& event : events_) {
      if (event.drive_number == drive) out.push_back(event.status);
    }
    return out;
  }

 private:
  void on_change(const MountStateChangeEvent& event) { events_.push_back(event); }
  std::vector<MountStateChangeEvent> events_;
  int listener_ = 0;
};

// A database with two drives (1 and 2) that have a root inode, the FUSE
// library loaded, and a scratch directory as the mount base.
class MountTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns early and leaves ready false. GoogleTest calls TearDown
  // even then, and the flag tells it that there is nothing complete to take down.
  void SetUp() override {
    VEMRAFS_REQUIRE_FUSE();
    ASSERT_EQ(DriveDB::open(db_test::view(temp.path()), db_test::CREATE_FLAGS, &db, db_test::dummy_registry()),
              GenericDB::SUCCESS);
    global::db = &db;
    global::machine_id = machine_of(0x11);
    for (uint32_t drive : {1u, 2u}) add_drive(drive);
    MountContext::driver = MountContext::DRIVER_FUSE;
    ASSERT_TRUE(fuse_library_load());
    base = scratch.file("base");
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ready = true;
  }

  void TearDown() override {
    if (!ready) return;
    // Mounts go first, while the database they read is still open and the test's own driver and
    // deadline still apply. Only then are the defaults restored and the database closed.
    MountsManager::teardown();
    MountsManager::set_driver_factory(nullptr);
    MountsManager::set_teardown_deadline(std::chrono::seconds(MountsManager::TEARDOWN_DEADLINE_SECONDS));
    global::db = nullptr;
    GenericDB::close(&db);
  }

  // Writes the drive record, with its mount flag set, and a small inode tree in one transaction.
  // Without the tree the drive would have no root inode and could not be mounted.
  void add_drive(uint32_t drive) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    Allocator allocator;
    DriveStateBuilder builder(&allocator);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.set_drive_number(drive).set_mounted(true).finish()));
    {
      // The block ends the delegate's use of the transaction before the commit.
      DriveDBDelegate delegate(txn);
      TreeFixture tree;
      tree.dir("folder");
      InodeFixture inodes(delegate, drive, tree);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  std::string path_of(const std::string& name) const { return base + "/" + name; }

  // Mounts the drive through the manager and waits until it is MOUNTED.
  Mount* mount_drive(uint32_t drive, const char* name = "Drive") {
    MountsManager::setup(MountsManager::FUSE);
    EXPECT_TRUE(MountsManager::mount(drive, str(name), str(base)));
    // Also stops when the manager has forgotten the drive, so a mount that fails ends the wait at
    // once instead of running into the timeout. Callers therefore check the returned pointer.
    EXPECT_TRUE(pump_main_loop_until([&] { return !MountsManager::knows_about(drive) || MountsManager::is_mounted(drive); }));
    return MountsManager::find(drive);
  }

  // Detaches the drive's Mount and waits until the manager freed it.
  void unmount_drive(uint32_t drive) {
    MountsManager::unmount(drive);
    EXPECT_TRUE(pump_main_loop_until([&] { return !MountsManager::knows_about(drive); }));
  }

  // Waits for a Mount made outside the manager to end, and frees it.
  void end_and_destroy(Mount* mount) {
    // A detach asked while mounting is only remembered, so the outcome is awaited first. A mount
    // that failed is then already UNMOUNTED and skips the detach; a MOUNTED one must accept it.
    // Destroying comes last, once the status says that the session is over.
    if (mount->status.load() == MountStatus::MOUNTING) {
      ASSERT_TRUE(pump_main_loop_until([&] { return mount->status.load() != MountStatus::MOUNTING; }));
    }
    if (mount->status.load() == MountStatus::MOUNTED) {
      EXPECT_TRUE(fuse_mount_detach(mount, [](bool) {}));
    }
    ASSERT_TRUE(pump_main_loop_until([&] { return mount->status.load() == MountStatus::UNMOUNTED; }));
    fuse_mount_destroy(mount);
  }

  db_test::TempDir temp;
  DriveDB db;
  ScratchDirectory scratch;
  std::string base;
  bool ready = false;
};

TEST_F(MountTest, SecondDriveOfTheSameNameMountsAtNameOne) {
  StateChanges changes;
  Mount* first = mount_drive(1);
  Mount* second = mount_drive(2);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  EXPECT_EQ(first->mount_path, path_of("Drive"));
  EXPECT_EQ(second->mount_path, path_of("Drive 1"));
  EXPECT_EQ(second->volume_name, "Drive 1");
  EXPECT_EQ(first->fsid, mount_fsid(global::machine_id, 1));
  for (Mount* mount : {first, second}) {
    OSMountEntry entry;
    ASSERT_TRUE(os_mount_table_find(mount->mount_path, &entry));
    EXPECT_EQ(entry.fs_type, MOUNT_FS_TYPE);
    // The source column shows the volume name because it is passed to libfuse as fsname.
    EXPECT_EQ(entry.source, mount->volume_name);
  }

  unmount_drive(1);
  unmount_drive(2);
  // A mount that succeeds and is then detached reports these three changes; one whose FUSE mount
  // fails reports the final 4 alone.
  EXPECT_EQ(changes.of(1), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(changes.of(2), (std::vector<int>{2, 3, 4}));
  struct stat info;
  EXPECT_NE(::stat(path_of("Drive").c_str(), &info), 0) << "the mount point made for it is gone";
  EXPECT_NE(::stat(path_of("Drive 1").c_str(), &info), 0);
}

TEST_F(MountTest, UnmountedMountDoesNotHoldItsPath) {
  // A Mount of the manager (a recorded one) that claims base/Drive.
  install_recording_mount_driver();
  Mount* other = mount_with_recording_driver(2);
  ASSERT_NE(other, nullptr);
  other->mount_path = path_of("Drive");
  // The path stays claimed in both rounds and only the status differs. While the other mount is
  // MOUNTED, "Drive" is skipped in favour of "Drive 1"; once it is UNMOUNTED, the same path is
  // free again.
  for (uint8_t status : {MountStatus::MOUNTED, MountStatus::UNMOUNTED}) {
    SCOPED_TRACE(static_cast<int>(status));
    other->status = status;
    Mount* mount = fuse_mount_create(1, str("Drive"), str(base), true);
    ASSERT_NE(mount, nullptr);
    EXPECT_EQ(mount->mount_path, path_of(status == MountStatus::MOUNTED ? "Drive 1" : "Drive"));
    end_and_destroy(mount);
  }
  other->status = MountStatus::MOUNTED;
  remove_recording_mount_driver();
}

TEST_F(MountTest, BusyCandidatesAreSkippedAndSixtyFourOfThemFail) {
  // A directory with something in it, or a file, takes a candidate.
  ASSERT_EQ(::mkdir(path_of("Drive").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path_of("Drive/inside").c_str(), 0755), 0);
  // If open fails it returns -1 and close(-1) fails as well, so this one assertion covers both
  // calls.
  ASSERT_EQ(::close(::open(path_of("Drive 1").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(::mkdir(path_of("Drive 2").c_str(), 0755), 0);  // empty: free
  Mount* mount = fuse_mount_create(1, str("Drive"), str(base), true);
  ASSERT_NE(mount, nullptr);
  EXPECT_EQ(mount->mount_path, path_of("Drive 2"));
  end_and_destroy(mount);
  struct stat info;
  EXPECT_EQ(::stat(path_of("Drive 2").c_str(), &info), 0) << "a directory it did not make stays";

  // The candidates are the bare name and then the numbers from 1 up to MOUNT_PATH_ATTEMPTS - 1.
  // "Drive" and "Drive 1" are taken already, so filling from 2 leaves none free. "Drive 2" still
  // exists from above, which is why the result of the first mkdir is not checked.
  for (int n = 2; n < MOUNT_PATH_ATTEMPTS; ++n) {
    std::string path = path_of("Drive " + std::to_string(n));
    ::mkdir(path.c_str(), 0755);
    ASSERT_EQ(::mkdir((path + "/inside").c_str(), 0755), 0);
  }
  LogCapture log(spdlog::get("fuse"));
  MountFailure failure;
  EXPECT_EQ(fuse_mount_create(1, str("Drive"), str(base), true, &failure), nullptr);
  EXPECT_EQ(log.messages(spdlog::level::critical),
            std::vector<std::string>{"drive mount path couldn't be determined (all names used?)"});
  EXPECT_EQ(failure.reason, "every name for the volume in " + base + " is taken (files or folders with entries)");
}

// A base that cannot hold the volume is named with the reason, so that the
// mount command can say why; nothing is made.
TEST_F(MountTest, ABaseThatCannotHoldTheVolumeSaysWhy) {
  const std::string file = path_of("a file");
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  struct Case {
    std::string base;
    std::string reason;
  };
  const Case cases[] = {
      {path_of("missing"), "the mount base " + path_of("missing") + " does not exist"},
      {path_of("missing/deeper"), "the mount base " + path_of("missing/deeper") + " does not exist"},
      {file, "the mount base " + file + " is not a directory"},
  };
  for (const Case& c : cases) {
    MountFailure failure;
    EXPECT_EQ(fuse_mount_create(1, str("Drive"), str(c.base), true, &failure), nullptr) << c.base;
    EXPECT_EQ(failure.reason, c.reason);
    // The failure names the first candidate path, although no directory was made there.
    EXPECT_EQ(failure.path, c.base + "/Drive");
  }
  struct stat info;
  EXPECT_NE(::stat(path_of("missing").c_str(), &info), 0);
}

TEST_F(MountTest, EmptyBaseMeansTheSettingAndATrailingSlashIsDropped) {
  const std::string setting = scratch.file("default base");
  set_default_mount_base(setting);
  Mount* mount = fuse_mount_create(1, str("Drive"), {}, true);
  // Restored before the first assertion, since a failing one would return and leave the scratch
  // path as the default for later tests.
  set_default_mount_base(DEFAULT_MOUNT_BASE);
  ASSERT_NE(mount, nullptr);
  EXPECT_EQ(mount->mount_path, setting + "/Drive") << "the default base is made when missing";
  end_and_destroy(mount);

  const std::string with_slash = base + "/";
  mount = fuse_mount_create(1, str("Drive"), str(with_slash), true);
  ASSERT_NE(mount, nullptr);
  EXPECT_EQ(mount->mount_path, path_of("Drive"));
  end_and_destroy(mount);
}

TEST_F(MountTest, MissingDriveRootInodeOrNameMakesNoMount) {
  LogCapture log(spdlog::get("fuse"));
  EXPECT_EQ(fuse_mount_create(9, str("Drive"), str(base), true), nullptr);
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  Allocator allocator;
  DriveStateBuilder builder(&allocator);
  // Drive 3 gets a record but no inodes, so it passes the drive lookup that stops drive 9 and
  // fails at the next step, the root inode.
  ASSERT_TRUE(DriveDB::insert_drive(txn, builder.set_drive_number(3).finish()));
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
  EXPECT_EQ(fuse_mount_create(3, str("Drive"), str(base), true), nullptr);
  EXPECT_EQ(log.messages(spdlog::level::critical), (std::vector<std::string>{"no root drive", "no root inode"}));
  EXPECT_EQ(fuse_mount_create(1, {}, str(base), true), nullptr) << "an empty name would mount over the base";
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"drive 1 has no volume name, not mounting it"});
  struct stat info;
  EXPECT_NE(::stat(path_of("Drive").c_str(), &info), 0);
}

// Takes the place of libfuse's fuse_mount, which reports failure by returning null.
struct fuse_chan* refuse_to_mount(const char*, struct fuse_args*) { return nullptr; }

TEST_F(MountTest, FailedFuseMountEndsUnmountedWithoutEverBeingMounted) {
  StateChanges changes;
  MountsManager::setup(MountsManager::FUSE);  // loads the library
  // Swapped only after setup, because loading the library fills in this pointer and would
  // overwrite the replacement.
  auto real_fuse_mount = fuse_mount_func;
  fuse_mount_func = refuse_to_mount;
  LogCapture log(spdlog::get("fuse"));
  // True means only that the mount was begun. The refusal shows up later, when the main loop runs
  // and the manager drops the drive.
  EXPECT_TRUE(MountsManager::mount(1, str("Drive"), str(base)));
  EXPECT_TRUE(pump_main_loop_until([] { return !MountsManager::knows_about(1); }));
  // Put back before the assertions, so that an early return cannot leave later tests with a mount
  // call that always fails.
  fuse_mount_func = real_fuse_mount;
  EXPECT_EQ(changes.of(1), std::vector<int>{4});
  struct stat info;
  EXPECT_NE(::stat(path_of("Drive").c_str(), &info), 0) << "the mount point made for it is gone";
  // Why is in the log and in the drive's status, and the drive keeps its
  // mount flag: nobody unmounted it, and it is tried again.
  std::vector<std::string> errors = log.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // Compares only the beginning of the message; what follows the fixed part is left open.
  EXPECT_EQ(errors[0].rfind("drive 1 could not be mounted at " + path_of("Drive") + ": the FUSE mount failed", 0), 0u)
      << errors[0];
  Allocator allocator;
  // The manager no longer knows the drive here, yet its state is still listed, with MOUNT_FAILED,
  // so that the failure stays visible.
  ConstArray<const MountState*> states = MountsManager::fetch_mount_states(&allocator);
  ASSERT_EQ(states.size, 1u);
  EXPECT_EQ(states[0]->status, MountStatus::MOUNT_FAILED);
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  EXPECT_EQ(DriveDB::lookup_drive(txn, 1, &allocator)->flags & DriveState::FLAG_MOUNT, DriveState::FLAG_MOUNT);
  DriveDB::txn_abort(&txn);
}

TEST_F(MountTest, DetachAskedWhileMountingIsDoneOnceMounted) {
  StateChanges changes;
  MountsManager::setup(MountsManager::FUSE);
  ASSERT_TRUE(MountsManager::mount(1, str("Drive"), str(base)));
  Mount* mount = MountsManager::find(1);
  ASSERT_EQ(mount->status.load(), MountStatus::MOUNTING);
  // The main loop has not run since the mount began, so the status is still MOUNTING. The detach
  // returns false and only sets unmount_requested; the mount then completes and is detached, which
  // is why all three changes are seen below.
  EXPECT_FALSE(fuse_mount_detach(mount, [](bool) {}));
  EXPECT_TRUE(mount->unmount_requested);
  EXPECT_TRUE(pump_main_loop_until([] { return !MountsManager::knows_about(1); }));
  EXPECT_EQ(changes.of(1), (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(path_is_mount_point(path_of("Drive").c_str()));
}

// A FUSE driver whose unmount never detaches anything.
class StuckFuseDriver final : public IMountDriver {
 public:
  const char* name() override { return "stuck"; }
  int start() override { return fuse.start(); }
  void stop() override { fuse.stop(); }
  Mount* mount(uint32_t drive, ConstArray<char> name, ConstArray<char> base, MountFailure* failure) override {
    return fuse.mount(drive, name, base, failure);
  }
  // Ignoring the request keeps the session alive past the deadline. Everything else goes to a real
  // FuseDriver, so there is a real mount for the teardown to end by force.
  void unmount(Mount*) override {}
  void destroy(Mount* mount) override { fuse.destroy(mount); }

 private:
  FuseDriver fuse;
};

TEST_F(MountTest, TeardownUnmountsAMountThatDidNotDetachBeforeGoingOn) {
  // The factory must be in place before mount_drive, whose setup call creates the driver. It
  // ignores the kind it is asked for.
  MountsManager::set_driver_factory([](int) -> std::unique_ptr<IMountDriver> {
    return std::make_unique<StuckFuseDriver>();
  });
  // Short, because the teardown is certain to wait it out with this driver. The fixture's TearDown
  // restores the usual deadline.
  MountsManager::set_teardown_deadline(std::chrono::milliseconds(200));
  // Captured before the mount: a logger's sinks must not change while the
  // mount's threads may log.
  LogCapture log(spdlog::get("fuse"));
  Mount* mount = mount_drive(1);
  ASSERT_NE(mount, nullptr);
  // Copied, because the teardown frees the Mount and the path is needed after it.
  std::string path = mount->mount_path;
  MountsManager::teardown();
  EXPECT_FALSE(MountsManager::knows_about_any());
  EXPECT_FALSE(path_is_mount_point(path.c_str())) << "its session ended before the teardown went on";
  std::vector<std::string> warnings = log.messages(spdlog::level::warn);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "mount of drive 1 did not detach, unmounting " + path + " by force"),
            1);
}

}  // namespace

// The mounts manager over a recording driver: driver choice and start
// states, the mount map and its queries, the MOUNT_STATE_CHANGE listener
// (the drive's mount flag, quit-on-unmount) and teardown, with mounts that
// detach and with one that never does.

#include "vemrafs/mount/mounts_manager.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "support/drive_checkout.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/recording_mount_driver.h"
#include "support/tree_fixture.h"
#include "vemrafs/global.h"

namespace {

using MountStateChange = EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>;

// Announces a status without touching the Mount's own status field. A test that wants the manager
// to see a drive as gone therefore sets the field to UNMOUNTED first and dispatches second.
void status_changes_to(uint32_t drive, uint8_t status) { MountStateChange::dispatch_event({drive, status, {}}); }

class MountsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_recording_mount_driver();
    saved_flags = global::run_flags;
  }
  // The driver, the teardown deadline, the run flags and the stop hook outlive a single test, so
  // each is put back here. An io_context that was stopped returns at once from its run functions
  // until it is restarted; without the restart, the next test to pump the main loop would run no
  // handlers.
  void TearDown() override {
    remove_recording_mount_driver();
    MountsManager::set_teardown_deadline(std::chrono::seconds(MountsManager::TEARDOWN_DEADLINE_SECONDS));
    global::run_flags = saved_flags;
    global::set_stop_hook(nullptr);
    if (context.stopped()) context.restart();
    global::reset_stop();
  }

  // The manager set up with a recording driver whose starts answer results.
  static RecordingMountDriver* set_up(std::deque<int> results = {}) {
    // The results are queued before setup because setup itself makes the first start attempt and
    // uses up the first result. With nothing queued the start succeeds, which the tests that mount
    // right after a plain set_up() rely on.
    queue_start_results(std::move(results));
    MountsManager::setup(MountsManager::FUSE);
    return recording_mount_driver();
  }
  static bool mount(uint32_t drive) { return MountsManager::mount(drive, {5, "Drive"}, {}); }

  global::RunFlags saved_flags = 0;
};

// A second setup with a driver in place is ignored altogether: no new request is recorded, and the
// one start stays the only one. The list of requests is not cleared by teardown, so after the
// second driver it holds both FUSE and SMB.
TEST_F(MountsManagerTest, SetupKeepsTheFirstDriverAndTwoMeansSmb) {
  MountsManager::setup(MountsManager::FUSE);
  IMountDriver* first = MountsManager::current_driver();
  MountsManager::setup(MountsManager::SMB);
  EXPECT_EQ(MountsManager::current_driver(), first);
  EXPECT_EQ(recorded_driver_requests(), std::vector<int>{MountsManager::FUSE});
  EXPECT_EQ(recording_mount_driver()->starts, 1);

  // After a teardown, setup makes a new driver.
  MountsManager::teardown();
  MountsManager::setup(MountsManager::SMB);
  EXPECT_EQ(recorded_driver_requests(), (std::vector<int>{MountsManager::FUSE, MountsManager::SMB}));

  struct Case {
    int requested;
    const char* name;
  };
  // Called directly, the factory returns the platform drivers even while the recording one is
  // installed, as their names show. Just 2 picks SMB; 0, 3 and -1 fall back to the same driver as
  // 1 instead of failing.
  for (Case c : {Case{2, "smb"}, Case{1, "macfuse"}, Case{0, "macfuse"}, Case{3, "macfuse"}, Case{-1, "macfuse"}}) {
    EXPECT_STREQ(make_mount_driver(c.requested)->name(), c.name) << c.requested;
  }
}

TEST_F(MountsManagerTest, StartResultsGiveTheDriverStates) {
  struct Case {
    int result;
    int state;
    bool can_mount;
  };
  const Case cases[] = {
      {IMountDriver::START_OK, MountsManager::DRIVER_STARTED, true},
      {IMountDriver::START_FAILED, MountsManager::DRIVER_FAILED, false},
      {IMountDriver::START_RETRY, MountsManager::DRIVER_NOT_STARTED, true},
      {7, MountsManager::DRIVER_NOT_STARTED, true},  // unknown: unchanged
  };
  // Each round needs its own teardown: setup keeps a driver that is already there, so without it
  // the next result would not be asked for. The log capture comes before set_up because the
  // warning is written during setup, and it is expected for every state other than DRIVER_STARTED.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    LogCapture log(spdlog::get("fuse"));
    set_up({c.result});
    EXPECT_EQ(MountsManager::current_driver_state(), c.state);
    EXPECT_EQ(MountsManager::can_mount(), c.can_mount);
    std::vector<std::string> warned;
    if (c.state != MountsManager::DRIVER_STARTED) warned.push_back("mount driver 'recording' did not start");
    EXPECT_EQ(log.messages(spdlog::level::warn), warned);
    MountsManager::teardown();
  }
  EXPECT_FALSE(MountsManager::can_mount()) << "no driver";
}

TEST_F(MountsManagerTest, AStartToRetryIsRetriedAtTheNextMountAndAFailureNever) {
  // Setup takes the first START_RETRY, so one start is already counted before any mount. The first
  // mount takes the second START_RETRY, making two, and fails without reaching the driver. The
  // second mount takes START_OK, making three, and goes through.
  RecordingMountDriver* driver =
      set_up({IMountDriver::START_RETRY, IMountDriver::START_RETRY, IMountDriver::START_OK});
  EXPECT_FALSE(mount(1));
  EXPECT_EQ(driver->starts, 2);
  EXPECT_TRUE(driver->mounted.empty());
  EXPECT_TRUE(mount(1));
  EXPECT_EQ(driver->starts, 3);
  EXPECT_TRUE(mount(2));
  EXPECT_EQ(driver->starts, 3) << "started once";
  EXPECT_EQ(driver->mounted, (std::vector<uint32_t>{1, 2}));
  MountsManager::teardown();

  driver = set_up({IMountDriver::START_FAILED});
  EXPECT_FALSE(mount(1));
  EXPECT_FALSE(mount(1));
  // START_FAILED is final for this driver: both mounts are refused and the count stays at the one
  // attempt made by setup. Getting another attempt takes a teardown and a new setup.
  EXPECT_EQ(driver->starts, 1);
  EXPECT_TRUE(driver->mounted.empty());
  MountsManager::teardown();

  EXPECT_FALSE(mount(1)) << "no driver";
}

TEST_F(MountsManagerTest, TheMapAnswersTheQueries) {
  RecordingMountDriver* driver = set_up();
  EXPECT_TRUE(mount(3));
  EXPECT_TRUE(mount(1));
  driver->mount_fails = true;
  EXPECT_FALSE(mount(2));
  EXPECT_FALSE(MountsManager::knows_about(2));
  // The recording driver leaves a new Mount as MOUNTED, so the status is turned back by hand. This
  // separates the two queries: knows_about asks whether there is a Mount at all, is_mounted also
  // looks at its status.
  MountsManager::find(3)->status = MountStatus::MOUNTING;

  EXPECT_TRUE(MountsManager::knows_about_any());
  EXPECT_TRUE(MountsManager::knows_about(1));
  EXPECT_TRUE(MountsManager::knows_about(3));
  EXPECT_TRUE(MountsManager::is_mounted(1));
  EXPECT_FALSE(MountsManager::is_mounted(3)) << "still mounting";
  EXPECT_FALSE(MountsManager::is_mounted(2));
  EXPECT_EQ(MountsManager::find(2), nullptr);

  Allocator allocator;
  // Drive 3 was mounted before drive 1, yet the list comes out by ascending drive number. The
  // states below follow the same order with the failure merged in, 1, 2, 3, which is why the
  // failed drive 2 is found at index 1.
  ConstArray<Mount*> all = MountsManager::all(&allocator);
  ASSERT_EQ(all.size, 2u);
  EXPECT_EQ(all[0]->drive_number, 1u);
  EXPECT_EQ(all[1]->drive_number, 3u);
  // The drive whose mount failed is listed too, as MOUNT_FAILED with the
  // path tried.
  ConstArray<const MountState*> states = MountsManager::fetch_mount_states(&allocator);
  ASSERT_EQ(states.size, 3u);
  EXPECT_EQ(states[1]->drive_number, 2u);
  EXPECT_EQ(states[1]->status, MountStatus::MOUNT_FAILED);
  ASSERT_NE(MountsManager::mount_failure(2), nullptr);
  EXPECT_EQ(MountsManager::mount_failure(2)->reason, "the recording driver refuses");
  EXPECT_EQ(to_string_view(states[1]->mount_path.get()), MountsManager::mount_failure(2)->path);

  // Unmount reaches the driver only for a drive with a Mount.
  MountsManager::unmount(2);
  EXPECT_TRUE(driver->unmounted.empty());
  MountsManager::find(3)->status = MountStatus::MOUNTED;
}

TEST_F(MountsManagerTest, NoMountsAllocateNothing) {
  set_up();
  Allocator allocator;
  EXPECT_EQ(MountsManager::all(&allocator).size, 0u);
  EXPECT_EQ(MountsManager::fetch_mount_states(&allocator).size, 0u);
  // Both pointers still null means that the empty lists took neither a block nor a heap allocation
  // from the caller's allocator.
  EXPECT_EQ(allocator.cursor, nullptr);
  EXPECT_EQ(allocator.heap_last, nullptr);
}

TEST_F(MountsManagerTest, OnlyUnmountedOfAKnownDriveRemovesItsMount) {
  RecordingMountDriver* driver = set_up();
  ASSERT_TRUE(mount(1));
  // Three events that must change nothing: UNMOUNTED for a drive without a Mount, then MOUNTED and
  // UNMOUNTING for the drive that has one. The Mount may be destroyed on the final status alone,
  // since it is still in use while the volume detaches.
  status_changes_to(2, MountStatus::UNMOUNTED);
  status_changes_to(1, MountStatus::MOUNTED);
  status_changes_to(1, MountStatus::UNMOUNTING);
  EXPECT_TRUE(MountsManager::knows_about(1));
  EXPECT_TRUE(driver->destroyed.empty());

  MountsManager::find(1)->status = MountStatus::UNMOUNTED;
  status_changes_to(1, MountStatus::UNMOUNTED);
  EXPECT_FALSE(MountsManager::knows_about(1));
  EXPECT_EQ(driver->destroyed, std::vector<uint32_t>{1});
}

// A drive's stored flags.
uint32_t stored_flags(DriveDB* db, uint32_t drive) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  Allocator copies;
  const DriveState* state = DriveDB::lookup_drive(txn, drive, &copies);
  // A missing drive gives all bits set, so that it cannot be mistaken for a stored drive whose
  // flags are 0, a value one of the tests expects. The flags are read out before the transaction
  // ends.
  uint32_t flags = state == nullptr ? 0xFFFFFFFF : state->flags;
  DriveDB::txn_abort(&txn);
  return flags;
}

// Rewrites the drive's record with the two given flags and everything else taken from the old
// record, which is read in the same write transaction. The ASSERT macros return from this helper
// alone: the calling test is marked as failed but goes on.
void store_flags(DriveDB* db, uint32_t drive, bool mounted, bool read_only) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  Allocator allocator;
  const DriveState* old = DriveDB::lookup_drive(txn, drive, &allocator);
  ASSERT_NE(old, nullptr);
  DriveStateBuilder builder(&allocator);
  ASSERT_TRUE(DriveDB::insert_drive(txn, builder.set_mounted(mounted).set_read_only(read_only).copy_rest_from(old).finish()));
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
}

TEST_F(MountsManagerTest, AVolumeGoneWhileRunningClearsOnlyTheMountFlag) {
  DriveCheckout checkout(4, TreeFixture().file("a.txt", "x"));
  // The manager looks drives up through this global, so it is pointed at the checkout's database.
  // The test sets it back to nullptr at its end, because the checkout is a local and its database
  // goes with it.
  global::db = checkout.db();
  store_flags(checkout.db(), 4, true, true);
  RecordingMountDriver* driver = set_up();
  ASSERT_TRUE(mount(4));
  ASSERT_TRUE(mount(5));  // not in the database

  LogCapture log(spdlog::get("fuse"));
  // Unmounting is not finished when the call returns: the Mounts leave the map as the main loop
  // runs its handlers, hence the loop that follows. Drive 4 starts with both flags and must end
  // with FLAG_READ_ONLY alone; drive 5 has no record, which is logged but does not keep its Mount
  // from being destroyed.
  MountsManager::unmount(4);
  MountsManager::unmount(5);
  while (MountsManager::knows_about_any()) io_context_run_one();
  EXPECT_EQ(driver->destroyed, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(stored_flags(checkout.db(), 4), DriveState::FLAG_READ_ONLY);
  EXPECT_EQ(log.messages(spdlog::level::critical),
            std::vector<std::string>{"Drive 5 not found in DB when cleaning up mount"});
  global::db = nullptr;
}

// A volume that never came up (the FUSE mount refused, say) was not
// unmounted: the drive keeps its mount flag, quit-on-unmount does not stop
// the daemon, and the status shows the failure until the next mount.
TEST_F(MountsManagerTest, AMountThatNeverStartedKeepsTheFlagAndShowsAsFailed) {
  DriveCheckout checkout(4, TreeFixture().file("a.txt", "x"));
  global::db = checkout.db();
  store_flags(checkout.db(), 4, true, false);
  global::run_flags |= global::RUN_FLAG_QUIT_ON_UNMOUNT;
  set_up();
  ASSERT_TRUE(mount(4));
  Mount* failing = MountsManager::find(4);
  failing->mount_path = "/mnt/vemrafs/Drive";
  // A start_failure on a Mount that reports UNMOUNTED marks a volume that did not come up. The
  // same event without it counts as a real unmount, which clears the drive's flag and can stop the
  // daemon. Path and reason are filled in before the event because the Mount leaves the map while
  // it is handled, and both must survive in the failure record.
  failing->start_failure = "the FUSE mount failed";
  failing->status = MountStatus::UNMOUNTED;
  status_changes_to(4, MountStatus::UNMOUNTED);

  EXPECT_FALSE(MountsManager::knows_about(4)) << "a later reconciliation mounts it again";
  // The two queries differ here: knows_about looks for a Mount, and there is none any more, while
  // knows_about_any also counts the recorded failure.
  EXPECT_TRUE(MountsManager::knows_about_any());
  EXPECT_EQ(stored_flags(checkout.db(), 4), DriveState::FLAG_MOUNT);
  EXPECT_FALSE(global::is_stopping());
  Allocator allocator;
  ConstArray<const MountState*> states = MountsManager::fetch_mount_states(&allocator);
  ASSERT_EQ(states.size, 1u);
  EXPECT_EQ(states[0]->status, MountStatus::MOUNT_FAILED);
  EXPECT_EQ(states[0]->drive_number, 4u);
  EXPECT_EQ(to_string_view(states[0]->mount_path.get()), "/mnt/vemrafs/Drive");
  ASSERT_NE(MountsManager::mount_failure(4), nullptr);
  EXPECT_EQ(MountsManager::mount_failure(4)->reason, "the FUSE mount failed");

  ASSERT_TRUE(mount(4));
  // Still one state, not two: the new Mount takes the place of the recorded failure for the same
  // drive.
  states = MountsManager::fetch_mount_states(&allocator);
  ASSERT_EQ(states.size, 1u);
  EXPECT_NE(states[0]->status, MountStatus::MOUNT_FAILED);
  global::db = nullptr;
}

TEST_F(MountsManagerTest, QuitOnUnmountStopsOnceAndStoppingKeepsTheMountFlag) {
  DriveCheckout checkout(4, TreeFixture().file("a.txt", "x"));
  checkout.add_drive(5, TreeFixture().file("b.txt", "y"));
  global::db = checkout.db();
  store_flags(checkout.db(), 4, true, false);
  store_flags(checkout.db(), 5, true, false);
  // Static so that the hook, a lambda without captures, can reach it. It is zeroed by hand because
  // a static keeps its value when the test is repeated in one process.
  static int hook_runs;
  hook_runs = 0;
  global::set_stop_hook([] { ++hook_runs; });
  global::run_flags |= global::RUN_FLAG_QUIT_ON_UNMOUNT;
  set_up();
  // Drives 4 and 6 are unmounted before the stop and drive 5 after it, so that the two outcomes
  // for the mount flag can be compared. Drive 6 has no record in the database, and its unmount
  // serves as the second request to stop.
  for (uint32_t drive : {4u, 5u, 6u}) ASSERT_TRUE(mount(drive));

  // The first unmount asks the daemon to stop; a second one before the
  // stop handler ran asks nothing more.
  for (uint32_t drive : {4u, 6u}) {
    MountsManager::find(drive)->status = MountStatus::UNMOUNTED;
    status_changes_to(drive, MountStatus::UNMOUNTED);
  }
  EXPECT_EQ(stored_flags(checkout.db(), 4), 0u);
  io_context_run();  // returns once the stop handler stopped the loop
  EXPECT_TRUE(global::is_stopping());
  EXPECT_EQ(hook_runs, 1);

  // While stopping, an unmount leaves the flag set: the drive is mounted
  // again at the next start.
  context.restart();
  MountsManager::find(5)->status = MountStatus::UNMOUNTED;
  status_changes_to(5, MountStatus::UNMOUNTED);
  EXPECT_FALSE(MountsManager::knows_about_any());
  // Drains whatever the last unmount may have posted, so that a second run of the stop handler
  // would show up in hook_runs.
  while (io_context_poll_one() != 0) {
  }
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(stored_flags(checkout.db(), 5), DriveState::FLAG_MOUNT);
  global::db = nullptr;
}

TEST_F(MountsManagerTest, TeardownWaitsForTheMountsAndStopsTheDriverOffTheMainLoop) {
  RecordingMountDriver* driver = set_up();
  ASSERT_TRUE(mount(1));
  ASSERT_TRUE(mount(2));
  Mount* unmounted_already = MountsManager::find(2);
  unmounted_already->status = MountStatus::UNMOUNTED;  // its change not yet handled

  // stop waits for a handler it posts to the main loop.
  std::thread::id main_thread = std::this_thread::get_id();
  std::thread::id stopped_on;
  std::vector<uint32_t> unmounted;
  std::atomic<bool> posted_ran{false};
  // Runs inside the driver's stop and blocks until the main loop has run the posted handler. If
  // teardown called stop on the main thread, or did not keep the loop running meanwhile, this
  // would wait forever. The list of unmounts is copied here, which also shows that they were
  // requested before the stop.
  driver->on_stop = [&] {
    stopped_on = std::this_thread::get_id();
    unmounted = driver->unmounted;
    io_context_post([&] { posted_ran = true; });
    while (!posted_ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Posted, not dispatched, so drive 2 is still in the map when teardown begins. Teardown has to
  // run the main loop itself for this event to arrive and the map to empty.
  io_context_post([] { status_changes_to(2, MountStatus::UNMOUNTED); });
  LogCapture log(spdlog::get("fuse"));
  MountsManager::teardown();

  EXPECT_EQ(unmounted, std::vector<uint32_t>{1}) << "only the Mount not yet UNMOUNTED";
  EXPECT_NE(stopped_on, main_thread);
  EXPECT_TRUE(posted_ran);
  EXPECT_FALSE(MountsManager::knows_about_any());
  EXPECT_EQ(MountsManager::current_driver(), nullptr);
  EXPECT_EQ(MountsManager::current_driver_state(), MountsManager::DRIVER_NOT_STARTED);
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());

  // A driver that never started is not stopped.
  bool stopped = false;
  set_up({IMountDriver::START_FAILED})->on_stop = [&] { stopped = true; };
  MountsManager::teardown();
  EXPECT_FALSE(stopped);
}

TEST_F(MountsManagerTest, TeardownAbandonsAStuckMountAtTheDeadline) {
  MountsManager::set_teardown_deadline(std::chrono::milliseconds(200));
  RecordingMountDriver* driver = set_up();
  ASSERT_TRUE(mount(1));
  Mount* stuck = MountsManager::find(1);
  // Set once the mount is up, so it affects the detaching alone: drive 1 stays in the map and
  // teardown can end its wait just by reaching the deadline.
  driver->stuck = true;
  int stops = 0;
  driver->on_stop = [&] { ++stops; };

  // A timer ticking on the main loop all along.
  int ticks = 0;
  asio::steady_timer timer(context);
  // The timer re-arms itself from its own handler, and a std::function gives the lambda a name it
  // can call. At 10 ms a tick, the 200 ms wait has room for about 20 ticks; asking for more than 2
  // leaves slack on a busy machine.
  std::function<void()> arm = [&] {
    timer.expires_after(std::chrono::milliseconds(10));
    timer.async_wait([&](const std::error_code& error) {
      if (error) return;
      ++ticks;
      arm();
    });
  };
  arm();
  LogCapture log(spdlog::get("fuse"));
  auto started = std::chrono::steady_clock::now();
  MountsManager::teardown();
  auto waited = std::chrono::steady_clock::now() - started;
  // Cancelling completes the pending wait with an error, which makes the handler return without
  // re-arming. The poll gives it its turn now, while the locals it captured by reference still
  // exist.
  timer.cancel();
  io_context_poll_one();

  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_GT(ticks, 2) << "the main loop kept running handlers";
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(MountsManager::knows_about_any());
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"1 mount(s) did not detach within 0.2s, stopping the driver anyway"});
  // Abandoned, not destroyed: the test frees it.
  stuck->status = MountStatus::UNMOUNTED;
  fuse_mount_destroy(stuck);
}

// Reads each regular file under both trees and searches its text. A match is reported without
// ending the test, so one run lists all the places, and without the environment variable the test
// is skipped, not failed.
TEST(MountsManagerSources, NoStandInOfTheManagerIsLeft) {
  const char* root = std::getenv("VEMRAFS_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "VEMRAFS_SOURCE_DIR is not set";
  // Spelled in two pieces so that this file does not name them.
  const std::string needles[] = {std::string("global::") + "mounts_manager", std::string("FakeMounts") + "Manager"};
  for (const char* top : {"src", "tests"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / top)) {
      if (!entry.is_regular_file()) continue;
      std::string text = file_contents(entry.path());
      for (const std::string& needle : needles) {
        EXPECT_EQ(text.find(needle), std::string::npos) << entry.path() << " names " << needle;
      }
    }
  }
}

}  // namespace

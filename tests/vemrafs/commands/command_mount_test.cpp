// mount and unmount: the stored request without a daemon, and in a daemon
// (the mounts manager with a recording driver, the reconciliation listening
// to CONFIG_CHANGE) the answer from the command's own drive's mount state,
// the time-out, and a caller that leaves.

#include "vemrafs/commands/command_mount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "support/main_loop_pump.h"
#include "support/recording_mount_driver.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/drive/drive_connections.h"
#include "vemrafs/ipc/ipc_server.h"
#include "vemrafs/mount/mount.h"

namespace {

const std::string kStoredMount =
    "No instance of VemraFS is running.\n\nRequested drive to mount has been stored in the VemraFS configuration "
    "and will take effect when it starts.\n\n";
const std::string kStoredUnmount =
    "No instance of VemraFS is running.\n\nRequested unmount has been stored in the VemraFS configuration and "
    "will take effect when it starts.\n\n";

struct StoredDrive {
  bool found = false;
  bool flagged = false;
  std::string name;
  std::string path;
};

class MountCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    OSPath path{scratch_.path().size(), scratch_.path().data()};
    ASSERT_EQ(DriveDB::open(path, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_), GenericDB::SUCCESS);
    saved_db_ = global::db;
    global::db = &db_;
  }
  void TearDown() override {
    global::db = saved_db_;
    GenericDB::close(&db_);
  }

  // A drive that has a root (the reconciliation mounts it) unless root_ino
  // is 0.
  void add_drive(uint32_t number, uint64_t root_ino, bool flagged = false) {
    Allocator allocator;
    DriveStateBuilder builder(&allocator);
    builder.set_drive_number(number).set_root_ino(root_ino).set_mounted(flagged).set_mount_name(str("old"));
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  StoredDrive stored(uint32_t number) {
    StoredDrive out;
    Allocator allocator;
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
    if (const DriveState* drive = DriveDB::lookup_drive(txn, number, &allocator)) {
      out = {true, (drive->flags & DriveState::FLAG_MOUNT) != 0, std::string(to_string_view(drive->mount_name.get())),
             std::string(to_string_view(drive->mount_path.get()))};
    }
    DriveDB::txn_abort(&txn);
    return out;
  }

  ScratchDirectory scratch_;
  DriveDB db_;
  DriveDB* saved_db_ = nullptr;
};

TEST_F(MountCommandTest, WithoutDaemonTheRequestIsStored) {
  add_drive(3, 0);
  CommandRunner runner(&db_);
  struct Step {
    std::vector<std::string> line;
    int exit_code;
    std::string output;
    StoredDrive after;
  };
  const Step steps[] = {
      {{"mount", "3", "work", "/m"}, 0, kStoredMount, {true, true, "work", "/m"}},
      // Without a path the stored one goes.
      {{"mount", "3", "work"}, 0, kStoredMount, {true, true, "work", ""}},
      {{"mount", "3", "home", "/data/volumes"}, 0, kStoredMount, {true, true, "home", "/data/volumes"}},
      // Name and path stay for the next mount.
      {{"unmount", "3"}, 0, kStoredUnmount, {true, false, "home", "/data/volumes"}},
      {{"unmount", "3"}, 0, "Drive already unmounted\n\n", {true, false, "home", "/data/volumes"}},
      {{"mount", "9", "work"}, 1, "Drive doesn't exist\n\n", {}},
      {{"unmount", "9"}, 1, "Drive doesn't exist\n\n", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line[0] + " " + step.line[1]);
    CommandRun run = runner.run(step.line);
    EXPECT_EQ(run.exit_code, step.exit_code);
    EXPECT_EQ(run.output, step.output);
    StoredDrive after = stored(static_cast<uint32_t>(std::stoul(step.line[1])));
    EXPECT_EQ(after.found, step.after.found);
    EXPECT_EQ(after.flagged, step.after.flagged);
    EXPECT_EQ(after.name, step.after.name);
    EXPECT_EQ(after.path, step.after.path);
  }
}

// A daemon's pieces that mount and unmount need: the mounts manager with a
// recording driver that announces its mounts' states, and the
// reconciliation run on CONFIG_CHANGE (offline: no drive connections).
class MountCommandInDaemonTest : public MountCommandTest {
 protected:
  static constexpr int32_t kConnection = 5;

  void SetUp() override {
    MountCommandTest::SetUp();
    install_recording_mount_driver();
    MountsManager::setup(MountsManager::FUSE);
    recording_mount_driver()->announce = true;
    global::run_flags = global::RUN_FLAG_OFFLINE;
    ASSERT_TRUE(global::start_drive_connections());
    CommandMount::wait_limit_ms = 300;
  }
  void TearDown() override {
    CommandMount::wait_limit_ms = CommandMount::WAIT_LIMIT_MS_DEFAULT;
    EXPECT_TRUE(global::stop_drive_connections());
    remove_recording_mount_driver();
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    MountCommandTest::TearDown();
  }

  // One call as the IPC server makes it; its answer arrives later.
  struct Call : ICommandCallback {
    std::vector<std::string> words;
    Allocator allocator;
    int answers = 0;
    CommandResult result;
    std::string text;
    int answer_order = 0;
    void operator()(bool aborted, const CommandResult& answer) override {
      EXPECT_FALSE(aborted);
      result = answer;
      text = std::string(to_string_view(answer.message));
      answer_order = ++*answered_so_far;
      ++answers;
    }
    int* answered_so_far = nullptr;
  };

  Call& start(std::vector<std::string> words, int32_t connection = kConnection) {
    Call& call = calls_.emplace_back();
    call.words = std::move(words);
    call.answered_so_far = &answered_;
    PreparedCommand prepared;
    std::string error;
    EXPECT_TRUE(prepare_words(&call.allocator, call.words, {{}, connection, IPC_RULES}, &prepared, &error)) << error;
    if (prepared.command) run_prepared(prepared, global::db, &call);
    return call;
  }
  Call& run(std::vector<std::string> words) {
    Call& call = start(std::move(words));
    EXPECT_TRUE(pump_main_loop_until([&] { return call.answers != 0; }));
    return call;
  }

  std::deque<Call> calls_;
  int answered_ = 0;
};

TEST_F(MountCommandInDaemonTest, AnswersOnceTheDrivesMountHasChanged) {
  add_drive(3, 1);
  struct Step {
    std::vector<std::string> line;
    int code;
    std::string text;
    bool mounted_after;
  };
  const Step steps[] = {
      {{"mount", "3", "work"}, 0, "Drive successfully mounted at /work", true},
      // Nothing is written: the name stays "work".
      {{"mount", "3", "other"}, 0, "Drive already mounted at /work", true},
      {{"unmount", "3"}, 0, "Drive successfully unmounted", false},
      {{"unmount", "3"}, 0, "Drive already unmounted", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line[0] + " " + step.line.back());
    Call& call = run(step.line);
    EXPECT_EQ(call.result.code, step.code);
    EXPECT_EQ(call.text, step.text);
    EXPECT_EQ(MountsManager::is_mounted(3), step.mounted_after);
    EXPECT_EQ(stored(3).name, "work");
  }
  for (const Call& call : calls_) EXPECT_EQ(call.answers, 1);
}

// With several mounts in flight each command hears only its own drive:
// drive 5 mounts, drive 6's volume fails, and drive 4, which has no root
// yet, is never mounted and times out although the others changed first.
TEST_F(MountCommandInDaemonTest, MountsInFlightAreAnsweredByTheirOwnDrive) {
  add_drive(4, 0);
  add_drive(5, 1);
  add_drive(6, 1);
  recording_mount_driver()->announced_status[6] = MountStatus::UNMOUNTED;
  Call& rootless = start({"mount", "4", "a"});
  Call& mounting = start({"mount", "5", "b"});
  Call& failing = start({"mount", "6", "c"});
  ASSERT_TRUE(pump_main_loop_until([&] { return answered_ == 3; }));
  EXPECT_EQ(mounting.text, "Drive successfully mounted at /b");
  EXPECT_EQ(failing.result.code, 1);
  EXPECT_EQ(failing.text, "Failed to mount drive at /c: the volume refused to come up");
  EXPECT_EQ(rootless.result.code, 1);
  EXPECT_EQ(rootless.text, "Timed out waiting for the drive to mount");
  EXPECT_EQ(rootless.answer_order, 3);
  // Nothing answers twice, later changes included.
  EXPECT_EQ(run({"unmount", "5"}).text, "Drive successfully unmounted");
  pump_main_loop_for(std::chrono::milliseconds(400));
  for (const Call& call : calls_) EXPECT_EQ(call.answers, 1);
}

TEST_F(MountCommandInDaemonTest, UnmountOfADriveThatNeverMountedAnswersAtOnce) {
  add_drive(4, 0, /*flagged=*/true);
  Call& call = start({"unmount", "4"});
  EXPECT_EQ(call.answers, 1) << "answered before the main loop ran";
  EXPECT_EQ(call.text, "Drive successfully unmounted");
  EXPECT_FALSE(stored(4).flagged);
}

// A mount that cannot start answers at once with where and why, not after
// the wait; the drive stays flagged and its failure shows in the status
// until the next mount, which tries again.
TEST_F(MountCommandInDaemonTest, AFailedMountAnswersAtOnceWithItsReason) {
  add_drive(3, 1);
  recording_mount_driver()->mount_fails = true;
  recording_mount_driver()->mount_failure = "the mount base /no/such/base does not exist";
  const auto started = std::chrono::steady_clock::now();
  Call& call = run({"mount", "3", "work", "/no/such/base"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(CommandMount::wait_limit_ms))
      << "answered by the failure, not by the time-out";
  EXPECT_EQ(call.result.code, 1);
  EXPECT_EQ(call.text, "Failed to mount drive at /no/such/base/work: the mount base /no/such/base does not exist");
  EXPECT_TRUE(stored(3).flagged);
  const MountFailure* failure = MountsManager::mount_failure(3);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->path, "/no/such/base/work");

  Allocator allocator;
  ConstArray<const MountState*> states = MountsManager::fetch_mount_states(&allocator);
  ASSERT_EQ(states.size, 1u);
  EXPECT_EQ(states[0]->status, MountStatus::MOUNT_FAILED);
  EXPECT_EQ(to_string_view(states[0]->mount_path.get()), "/no/such/base/work");

  recording_mount_driver()->mount_fails = false;
  EXPECT_EQ(run({"mount", "3", "work", "/base"}).text, "Drive successfully mounted at /base/work");
  EXPECT_EQ(MountsManager::mount_failure(3), nullptr);
}

// A caller that gives up (Ctrl-C) gets the drive's settings back as they
// were, and a late change of the drive answers nobody.
TEST_F(MountCommandInDaemonTest, WaitEndsWhenTheCallerLeaves) {
  add_drive(4, 0);
  Call& call = start({"mount", "4", "a", "/elsewhere"});
  EXPECT_TRUE(stored(4).flagged);
  IPCHostEvent other{kConnection + 1, str("someone else")};
  EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>::dispatch_event(other);
  IPCHostEvent left{kConnection, str("dev.vemrafs.VemraFS-CLI")};
  EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>::dispatch_event(left);
  // Past the wait limit, and a change of the drive: nobody is answered.
  pump_main_loop_for(std::chrono::milliseconds(500));
  EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>::dispatch_event({4, MountStatus::MOUNTED, {}});
  EXPECT_EQ(call.answers, 0);
  StoredDrive after = stored(4);
  EXPECT_FALSE(after.flagged);
  EXPECT_EQ(after.name, "old");
  EXPECT_EQ(after.path, "");
}

TEST_F(MountCommandInDaemonTest, NoMountDriverIsReportedAfterStoring) {
  // A driver that fails to start for good.
  remove_recording_mount_driver();
  install_recording_mount_driver();
  queue_start_results({IMountDriver::START_FAILED});
  MountsManager::setup(MountsManager::FUSE);
  add_drive(3, 1);
  Call& call = run({"mount", "3", "work"});
  EXPECT_EQ(call.result.code, 1);
  EXPECT_EQ(call.text, "Can't mount: MacFuse not configured/installed/found");
  EXPECT_TRUE(stored(3).flagged) << "the request is stored for a later start";
}

}  // namespace

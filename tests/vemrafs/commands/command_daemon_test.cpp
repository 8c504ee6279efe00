// The small daemon commands and the mount commands: what their prepare
// refuses and where each runs, the daemon commands run as a remote call in
// this process (no daemon around them), and where inspect looks for the
// inspector. Their runs against a real daemon are in
// tests/e2e/daemon_commands_test.sh.

#include "vemrafs/commands/command_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "abstract/types/drive_state.h"
#include "common/event_emitter_inodes_change.h"
#include "common/profiler.h"
#include "support/drive_checkout.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/transfers/drafts_without_upload.h"
#include "vemrafs/transfers/inode_changes.h"
#include "vemrafs/transfers/transfer_rebuild.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace {

// Initialised from top to bottom within this file, so the two ids below can be built from it.
const std::string kHash(64, 'a');
const std::string kCommittedId = "main-0-" + kHash;
// A draft id names the machine that made it, as 64 hex digits, and then a 14-digit counter. This
// one belongs to machine aa...aa, which the peer_chunk_request tests rely on.
const std::string kDraftId = "draft-" + kHash + "-00000000000001";

TEST(CommandDaemonTest, PrepareRefusesWrongArgumentsAndSaysWhereEachRuns) {
  struct Case {
    std::vector<std::string> line;
    std::string error;               // empty: accepted
    ICommand::PrepareResult bits;    // when accepted
  };
  // Nothing here is executed, so drive 3 or "/some/db" need not exist. A drive number of 0 or "x"
  // is answered like a missing one, and subcommands are case-sensitive ("Start" is refused). For
  // peer_chunk_request, a well-formed id of a committed blob gets its own message, while an id
  // that cannot be parsed gets the same one as a missing argument. mount and unmount ask for a
  // write transaction but not for the daemon instance.
  const Case cases[] = {
      {{"stop"}, "", ICommand::NEEDS_INSTANCE},
      {{"status"}, "", ICommand::NEEDS_INSTANCE | ICommand::NEEDS_READ_TXN},
      {{"status", "now"}, "Unused argument: 'now'", 0},
      {{"sync", "7"}, "", ICommand::NEEDS_INSTANCE},
      {{"sync"}, "Requires argument <drive number>", 0},
      {{"sync", "0"}, "Requires argument <drive number>", 0},
      {{"sync", "x"}, "Requires argument <drive number>", 0},
      {{"profile", "start"}, "", ICommand::NEEDS_INSTANCE},
      {{"profile", "stop"}, "", ICommand::NEEDS_INSTANCE},
      {{"profile"}, "Usage: profile <start, stop>", 0},
      {{"profile", "Start"}, "Usage: profile <start, stop>", 0},
      {{"peer_chunk_request", kDraftId, "1"}, "", ICommand::NEEDS_INSTANCE},
      {{"peer_chunk_request", kCommittedId, "1"}, "Blob must be a draft blob", 0},
      {{"peer_chunk_request", kDraftId}, "Requires arguments <blob_id> <chunk_idx>", 0},
      {{"peer_chunk_request", "draft-nonsense", "1"}, "Requires arguments <blob_id> <chunk_idx>", 0},
      {{"inspect"}, "", 0},
      {{"inspect", "-d", "/some/db"}, "", 0},
      {{"mount", "3", "work"}, "", ICommand::NEEDS_WRITE_TXN},
      {{"mount", "3", "work", "/m"}, "", ICommand::NEEDS_WRITE_TXN},
      {{"mount", "3"}, "Required arguments: <drive number> <mount name>", 0},
      {{"mount", "0", "work"}, "Required arguments: <drive number> <mount name>", 0},
      {{"mount", "3", "work", "rel"}, "Invalid mount path: must be an absolute path starting with '/'.", 0},
      {{"unmount", "3"}, "", ICommand::NEEDS_WRITE_TXN},
      {{"unmount"}, "Required arguments: <drive number>", 0},
      {{"unmount", "3", "work"}, "Unused argument: 'work'", 0},
  };
  for (const Case& c : cases) {
    // Adds the first two words, such as "sync 0", to failure messages, since the checks below sit
    // on the same lines for every case.
    SCOPED_TRACE(c.line[0] + (c.line.size() > 1 ? " " + c.line[1] : ""));
    Allocator allocator;
    // Declared after the allocator it is prepared with, so it is destroyed first.
    PreparedCommand prepared;
    std::string error;
    bool ok = prepare_words(&allocator, c.line, {{}, -1, COMMAND_LINE_RULES}, &prepared, &error);
    // An empty error marks a line that must be accepted. Only then are the bits compared, so the 0
    // in the refused rows is never looked at.
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(prepared.result, c.bits);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
    }
  }
}

// The daemon commands run as remote calls would, in this process with no
// daemon services around them.
class DaemonCommandsTest : public testing::Test {
 protected:
  // Opens the database directly with the create flag and without running init, so it starts with
  // no drives and no machine id. The first peer_chunk_request below depends on that missing id.
  void SetUp() override {
    OSPath path{scratch_.path().size(), scratch_.path().data()};
    ASSERT_EQ(DriveDB::open(path, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_), GenericDB::SUCCESS);
  }
  void TearDown() override { GenericDB::close(&db_); }

  // Commits in a transaction of its own, so the id is visible to the transaction of the next
  // command.
  void store_machine_id(const Hash& id) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_machine_id(txn, id));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  // Passed as the connection id so that the commands run as remote calls. No client is attached to
  // it.
  static constexpr int32_t kConnection = 4;
  ScratchDirectory scratch_;
  DriveDB db_;
};

TEST_F(DaemonCommandsTest, StatusSyncAndPeerChunkRequestAnswer) {
  CommandRunner runner(&db_);
  CommandRun status = runner.run({"status"}, kConnection);
  EXPECT_EQ(status.exit_code, 0);
  // The command runs inside the test process, so the pid it reports is that of the test itself.
  EXPECT_EQ(status.output, "PID: " + std::to_string(getpid()) + "\n\n") << "a database without drives";

  CommandRun sync = runner.run({"sync", "7"}, kConnection);
  EXPECT_EQ(sync.exit_code, 1);
  EXPECT_EQ(sync.output, "No drive connection running matching drive number\n\n");

  // The three requests have to stay in this order. The first needs a database without a machine
  // id, and the other two need the one stored below; an id stored earlier would hide the "Failed
  // to get machine ID" answer.
  CommandRun no_id = runner.run({"peer_chunk_request", kDraftId, "1"}, kConnection);
  EXPECT_EQ(no_id.exit_code, 1);
  EXPECT_EQ(no_id.output, "Failed to get machine ID\n\n");

  // Another machine's draft that no drive holds.
  Hash ours;
  // Each byte 0xbb is written as "bb", so this is the machine whose drafts are named with 64 times
  // 'b'. The draft kDraftId, with its 'a' digits, therefore counts as foreign, while own below
  // counts as local.
  std::memset(ours.bytes, 0xbb, sizeof ours.bytes);
  store_machine_id(ours);
  CommandRun other = runner.run({"peer_chunk_request", kDraftId, "1"}, kConnection);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.output, "Can't find drive connection for blob\n\n");

  // This machine's own draft is queued for upload here.
  std::string own = "draft-" + std::string(64, 'b') + "-00000000000002";
  // A local draft needs no drive connection for this: the request is only noted, and the command
  // succeeds with no output.
  CommandRun queued = runner.run({"peer_chunk_request", own, "3"}, kConnection);
  EXPECT_EQ(queued.exit_code, 0);
  EXPECT_EQ(queued.output, "");
  BlobId own_id;
  ASSERT_TRUE(BlobId::from_string(&own_id, str(own)));
  EXPECT_TRUE(TransfersManager::is_peer_requested(own_id, 3));
  // The request is kept per chunk: asking for chunk 3 must not mark chunk 1 of the same blob.
  EXPECT_FALSE(TransfersManager::is_peer_requested(own_id, 1));
}

TEST_F(DaemonCommandsTest, ProfileSwitchesRecording) {
  CommandRunner runner(&db_);
  CommandRun started = runner.run({"profile", "start"}, kConnection);
  EXPECT_EQ(started.output, "Profiler started\n\n");
  EXPECT_TRUE(Profiler::get().active);
  CommandRun stopped = runner.run({"profile", "stop"}, kConnection);
  EXPECT_EQ(stopped.output, "Profiler stopped\n\n");
  EXPECT_FALSE(Profiler::get().active);
  // A second start after a stop starts a fresh run.
  EXPECT_EQ(runner.run({"profile", "start"}, kConnection).exit_code, 0);
  EXPECT_TRUE(Profiler::get().active);
  // The profiler is shared by the whole process and was just started again, so it is shut down
  // here to keep it from recording the tests that follow.
  Profiler::deinit();
}

// `status` of a drive whose pushed tree shows a draft of this machine that
// nothing uploads: the draft's record is missing, so the inode-change run
// gives it no transfer.
class StatusOfDraftsWithoutUploadTest : public testing::Test {
 protected:
  // A fixed id, so that the drafts built by own() belong to the same machine that SetUp() declares
  // as this one.
  static Hash machine() {
    Hash id;
    std::memset(id.bytes, 0x11, sizeof id.bytes);
    return id;
  }
  static BlobId own(uint64_t counter) { return BlobId::create(machine(), counter); }

  void SetUp() override {
    // inode_changed() hands over nothing but an inode number, so the database, the machine id and
    // the transfers are supplied through these globals.
    global::db = checkout_.db();
    global::machine_id = machine();
    global::transfers.clear();
    // Without this the drive would have commits the server lacks, and status could not say "all
    // changes uploaded" at the start of the test.
    mark_pushed();
  }
  void TearDown() override {
    global::transfers.clear();
    // The list of drafts without upload outlives the fixture, as the global transfers do. Entries
    // left behind would show up in the status of the next test.
    forget_drafts_without_upload();
    global::db = nullptr;
  }

  // The server has the local head.
  void mark_pushed() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    const DriveState* record = DriveDB::lookup_drive(txn, checkout_.drive(), &allocator);
    ASSERT_NE(record, nullptr);
    DriveStateBuilder builder(&allocator);
    // Sets the remote head to the local one and takes the other fields from the stored record, so
    // the drive looks fully pushed.
    builder.set_remote_head(record->local_head);
    builder.copy_rest_from(record);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  void inode_changed(const std::string& path) {
    unsigned long long ino = checkout_.ino(path);
    // An inode number of 0 means that the path is not in the checkout, and an event for it would
    // test nothing.
    ASSERT_NE(ino, 0u);
    Allocator allocator;
    on_inodes_did_change(EventEmitterINodesChange<INODES_CHANGE>::build_event(&allocator, {1, &ino}));
    // Called directly after the event is delivered, so the outcome is in place when this helper
    // returns and the test need not wait.
    handle_changed_inodes();
  }
  std::string status() {
    CommandRunner runner(checkout_.db());
    CommandRun run = runner.run({"status"}, 4);
    EXPECT_EQ(run.exit_code, 0);
    return run.output;
  }

  // docs/lost.bin refers to a draft of this machine whose record is not stored, while
  // docs/kept.txt is a plain file that must not be counted.
  DriveCheckout checkout_{1, TreeFixture().file("docs/lost.bin", own(1)).file("docs/kept.txt", "text")};
};

TEST_F(StatusOfDraftsWithoutUploadTest, CountedUntilTheDraftGetsItsTransfer) {
  // The missing upload is not discovered by status itself. Until an inode change has been handled
  // for the file, the drive still reports everything as uploaded.
  EXPECT_NE(status().find("  all changes uploaded\n"), std::string::npos) << "pushed, nothing waits";

  inode_changed("docs/lost.bin");
  // Confirms the premise of the test: handling the change made no transfer for the draft, so the
  // file can only be reported as not uploading.
  ASSERT_EQ(global::transfers.count(own(1)), 0u);
  std::string text = status();
  EXPECT_NE(text.find("  commits not on the server: no\n  still to upload: 0 file(s), 0 bytes\n"
                      "  not uploading: 1 file(s) a commit names have no upload (first: docs/lost.bin)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("all changes uploaded"), std::string::npos) << text;

  // Its transfer, once made (as a change of its cache file would), uploads it.
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_flags(BlobDraft::FLAG_LOCAL);
  // Once the transfer exists, the same file moves from the "not uploading" line to the "still to
  // upload" count, where it appears as 1 file with 0 bytes.
  add_local_transfer(own(1), 1, Path::from_c_string(&allocator, "docs/lost.bin", '/'), builder.finish());
  text = status();
  EXPECT_EQ(text.find("not uploading"), std::string::npos) << text;
  EXPECT_NE(text.find("  still to upload: 1 file(s), 0 bytes\n"), std::string::npos) << text;
}

TEST_F(StatusOfDraftsWithoutUploadTest, ADraftOfNoKnownDriveIsShownByItsIdUnderEveryDrive) {
  // A second drive is needed to see that a draft with an unknown drive is listed under both drives
  // and not just under the first.
  checkout_.add_drive(2, TreeFixture().file("other.txt", "text"));
  // As the start-up rebuild notes a draft whose file's inode record is
  // unreadable: neither its drive nor its path is known.
  note_draft_without_upload(own(1), DRIVE_NOT_KNOWN, "");
  Allocator allocator;
  // The note has an empty path, so the line falls back to the draft's id. The expected text is
  // built with the same conversion, and the next check makes sure that this is not the
  // "draft-local" form.
  const std::string line = "  not uploading: 1 file(s) a commit names have no upload (first: " +
                           std::string(to_string_view(BlobId::to_string(&allocator, own(1)))) + ")\n";
  EXPECT_EQ(line.find("draft-local"), std::string::npos) << "the id in the form any machine reads";
  std::string text = status();
  const size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  // Searches again from one character past the first hit, so this succeeds only if the line occurs
  // a second time.
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << "drive 2 too: " << text;
  EXPECT_EQ(text.find("all changes uploaded"), std::string::npos) << text;
}

// A checkout in the scratch directory: program is where the program would
// sit, and the inspector's build output can be laid out below it.
class InspectorLocationTest : public testing::Test {
 protected:
  std::string checkout() const { return scratch_.file("checkout"); }
  std::string out() const { return checkout() + "/examples/inspector/out"; }
  // The executable sits inside an app bundle below the build directory. Tests vary only the name
  // of that directory.
  std::string bundle_executable(const std::string& build) const {
    return out() + "/" + build + "/VemraFS Inspector.app/Contents/MacOS/VemraFS Inspector";
  }
  void make_executable(const std::string& path) {
    // An ofstream does not create directories, so the parents have to be there before the file can
    // be written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
  }
  InspectorLocation locate(const std::string& program, std::string* found = nullptr) {
    Allocator allocator;
    OSPath executable;
    InspectorLocation location = locate_inspector(&allocator, OSPath(str(program)), &executable);
    // Copied into a std::string because the allocator behind the path is destroyed when this
    // function returns.
    if (found) *found = std::string(to_string_view(ConstArray<char>(executable)));
    return location;
  }

  ScratchDirectory scratch_;
};

// One drive's lines of `status`: "all changes uploaded" only when nothing
// waits to be committed, pushed or uploaded.
TEST(DriveUploadStatusTest, AllChangesUploadedOnlyWhenNothingWaits) {
  // The baseline with nothing waiting, and the only state here that earns the "all changes
  // uploaded" line. The later statuses are copies of it with single fields changed.
  DriveUploadStatus clean;
  clean.drive_number = 1;
  clean.connected = true;
  clean.connection_status = DriveConnectionState::IDLE;
  const std::string counts = "  local changes not committed: no\n  commits not on the server: no\n";
  EXPECT_EQ(drive_upload_status_text(clean),
            "drive 1: online\n" + counts + "  still to upload: 0 file(s), 0 bytes\n  all changes uploaded\n");

  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(DriveUploadStatus*);
    const char* expected_line;
  };
  const Case cases[] = {
      {"dirty patch", [](DriveUploadStatus* s) { s->local_patch_dirty = true; }, "  local changes not committed: yes\n"},
      {"unpushed", [](DriveUploadStatus* s) { s->commits_not_pushed = true; }, "  commits not on the server: yes\n"},
      {"a file left", [](DriveUploadStatus* s) { s->files_to_upload = 1; }, "  still to upload: 1 file(s), 0 bytes\n"},
      {"bytes left", [](DriveUploadStatus* s) { s->bytes_to_upload = 52428800; },
       "  still to upload: 0 file(s), 52428800 bytes\n"},
      // Every byte sent, the server not done: the files still wait, and the
      // line says why no bytes are left.
      {"being finished", [](DriveUploadStatus* s) { s->files_to_upload = 4; s->files_being_finished = 4; },
       "  still to upload: 4 file(s), 0 bytes (4 sent, the server is finishing them)\n"},
      {"a failed sync", [](DriveUploadStatus* s) { s->disk_sync_failure = "12:00:01 (database: I/O error)"; },
       "  disk sync failed at 12:00:01 (database: I/O error): changes since then may not be on the disk\n"},
      // Nothing is left to send, yet the server will never have these.
      {"drafts without upload",
       [](DriveUploadStatus* s) {
         s->files_not_uploading = 2;
         s->first_not_uploading = "docs/a.bin";
       },
       "  still to upload: 0 file(s), 0 bytes\n"
       "  not uploading: 2 file(s) a commit names have no upload (first: docs/a.bin)\n"},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps the changes from adding up, so each one has to suppress the
    // "all changes uploaded" line by itself.
    DriveUploadStatus status = clean;
    c.change(&status);
    std::string text = drive_upload_status_text(status);
    EXPECT_NE(text.find(c.expected_line), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("all changes uploaded"), std::string::npos) << c.what;
  }

  DriveUploadStatus offline = clean;
  // The text is checked only up to "20", the start of the year, so the result depends neither on
  // the time zone nor on the rest of the format. connected stays true in this copy, so an offline
  // time takes precedence over "online".
  offline.offline_since_ms = 1'700'000'000'000;
  offline.cache_disk_full = true;
  std::string text = drive_upload_status_text(offline);
  EXPECT_TRUE(text.starts_with("drive 1: offline since 20")) << text;
  EXPECT_NE(text.find("\n  cache disk full\n"), std::string::npos) << text;
  DriveUploadStatus unconnected = clean;
  // Only connected changes here; the IDLE state left over from the baseline must not make the
  // drive look online.
  unconnected.connected = false;
  EXPECT_TRUE(drive_upload_status_text(unconnected).starts_with("drive 1: not connected\n"));

  // A drive whose volume did not come up says where and why.
  DriveUploadStatus unmountable = clean;
  unmountable.mount_failed_path = "/no/such/base/work";
  unmountable.mount_failure = "the mount base /no/such/base does not exist";
  EXPECT_NE(drive_upload_status_text(unmountable)
                .find("\n  MOUNT_FAILED at /no/such/base/work: the mount base /no/such/base does not exist\n"),
            std::string::npos);
}

TEST_F(InspectorLocationTest, CheckoutAboveTheProgramAndItsBuildAreFound) {
  // The program file is never created, and the /a/b/c directories of the last call do not exist
  // either. The search goes by the path it is given and looks for the checkout in the directories
  // above.
  const std::string program = checkout() + "/build/src/vemrafs";
  std::filesystem::create_directories(checkout() + "/build/src");
  // No ".git" directory anywhere above (a ".git" file does not count).
  std::ofstream(checkout() + "/.git") << "gitdir: elsewhere\n";
  EXPECT_EQ(locate(program), INSPECTOR_NO_CHECKOUT);

  // The file has to go first, since a directory of the same name cannot be created beside it. From
  // here on each step adds one more piece to the same tree, so the expected result moves from no
  // checkout to not built to found, and the order matters.
  std::filesystem::remove(checkout() + "/.git");
  std::filesystem::create_directories(checkout() + "/.git");
  EXPECT_EQ(locate(program), INSPECTOR_NO_CHECKOUT) << "a checkout without the inspector's sources";
  std::filesystem::create_directories(checkout() + "/examples/inspector");
  EXPECT_EQ(locate(program), INSPECTOR_NOT_BUILT);
  // A directory in the output folder is not enough to count as a build, so the answer stays the
  // same as with no output at all.
  std::filesystem::create_directories(out() + "/something else");
  EXPECT_EQ(locate(program), INSPECTOR_NOT_BUILT);
  std::filesystem::create_directories(out() + "/VemraFS Inspector-linux-x64");
  EXPECT_EQ(locate(program), INSPECTOR_NOT_BUILT) << "a build directory without the executable";

  make_executable(bundle_executable("VemraFS Inspector-linux-x64"));
  std::string found;
  EXPECT_EQ(locate(program, &found), INSPECTOR_FOUND);
  EXPECT_EQ(found, bundle_executable("VemraFS Inspector-linux-x64"));
  // A program deeper in the checkout finds the same one.
  EXPECT_EQ(locate(checkout() + "/a/b/c/vemrafs", &found), INSPECTOR_FOUND);
}

}  // namespace

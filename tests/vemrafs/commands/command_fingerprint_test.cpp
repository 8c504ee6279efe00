// fingerprint over a real drive database: check's counts per drive, and
// compute's worker over real cache files with a scripted downloader that
// records the read requests and never answers them.
#include "vemrafs/commands/command_fingerprint.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "abstract/model/derive.h"
#include "abstract/types/blob_fingerprint.h"
#include "abstract/types/object.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/file_io/file_io.h"
#include "support/draft_cache_file.h"
#include "support/fingerprint_of.h"
#include "support/drive_checkout.h"
#include "support/log_capture.h"
#include "support/main_loop_pump.h"
#include "support/scratch_directory.h"
#include "support/stream_capture.h"
#include "common/io_context.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/global.h"

namespace {

constexpr uint32_t CHECKED_DRIVE = 3;
constexpr uint32_t OTHER_DRIVE = 5;
// Stored with root inode 0. The expected output of check has no section for drive 9, and compute
// still ends with code 0 while the record is there.
constexpr uint32_t NO_ROOT_DRIVE = 9;
// Any connection id but -1 runs as a call the daemon received.
constexpr int32_t FINGERPRINT_CALL = 7;
const char* const FINGERPRINT = Object::XATTR_DEV_VEMRAFS_FINGERPRINT;

// Sets each byte of the hash to the seed, so ids made from different seeds differ in every byte.
Hash machine(uint8_t seed) {
  Hash hash{};
  std::memset(&hash, seed, sizeof hash);
  return hash;
}
// SetUp installs this id as global::machine_id. Drafts created under it count as local to the
// test, while compute skips one created under OTHER_MACHINE as a remote draft.
const Hash THIS_MACHINE = machine(0x31);
const Hash OTHER_MACHINE = machine(0x52);

// The downloader as compute sees it: records each request, answers none.
class SilentDownloader final : public ReadRequestSink {
 public:
  // Takes no lock, hence the atomic counter. It starts at 500 and is raised before it is returned,
  // so the first request gets id 501.
  uint32_t next_request_id() override { return ++next_id_; }
  // Keeps the request and returns without giving the reader anything, so a read that misses the
  // cache ends by running out of time or by a stop.
  void start_request(const ReadRequest& request) override {
    std::lock_guard<std::mutex> guard(mutex_);
    started_.push_back(request);
  }
  void withdraw_request(uint32_t id) override {
    std::lock_guard<std::mutex> guard(mutex_);
    withdrawn_.push_back(id);
  }
  // Hands out a copy made under the lock, so a test may look through it, or poll from another
  // thread as the stop test does, while requests are still being recorded.
  std::vector<ReadRequest> started() {
    std::lock_guard<std::mutex> guard(mutex_);
    return started_;
  }
  std::vector<uint32_t> withdrawn() {
    std::lock_guard<std::mutex> guard(mutex_);
    return withdrawn_;
  }

 private:
  std::atomic<uint32_t> next_id_{500};
  std::mutex mutex_;
  std::vector<ReadRequest> started_;
  std::vector<uint32_t> withdrawn_;
};

const std::string SMALL = "small file bytes";
// 307,277 bytes, which is 75 pages of 4 KiB and 77 bytes more, so the last page is a partial one.
const std::string LARGE(300 * 1024 + 77, 'L');  // windows rather than every page

class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_machine_ = global::machine_id;
    // The same id goes to the global and to FileIO::init below. Drafts are created under it too,
    // so the three have to agree for a draft to be taken as local.
    global::machine_id = THIS_MACHINE;
    OSPath root{storage_.path().size(), storage_.path().c_str()};
    ASSERT_TRUE(FileIO::init(root, root, THIS_MACHINE));
    CommandFingerprint::read_requests = &downloader_;
    // The downloader answers nothing, so a missed read uses up its whole limit. 200 ms in slices
    // of 20 ms keeps that short, where the values put back in TearDown would hold a test for a
    // minute.
    CommandFingerprint::read_wait_limit_ms = 200;
    CommandFingerprint::read_wait_slice_ms = 20;
  }
  void TearDown() override {
    // These are statics that outlive the fixture. The pointer leads to downloader_, a member of
    // this test, and has to be cleared before that member is destroyed.
    CommandFingerprint::read_requests = nullptr;
    CommandFingerprint::read_wait_limit_ms = 60000;
    CommandFingerprint::read_wait_slice_ms = 500;
    // A hook may hold references to a test's local variables, so it must not stay set for the next
    // test.
    CommandFingerprint::walk_done_hook = nullptr;
    FileIO::shutdown();
    global::machine_id = saved_machine_;
  }

  // A local draft of this machine whose cache file holds the bytes.
  BlobId local_draft(uint64_t counter, const std::string& bytes) {
    // Machine id and counter together name the draft. Within a test each draft needs its own
    // counter, since a repeated one would give the same id and write to the same cache file.
    const BlobId id = BlobId::create(THIS_MACHINE, counter);
    write_draft_cache_file(id, bytes);
    return id;
  }

  // Adds a drive record with no local head and root inode 0, so there is no tree to walk. The
  // commit comes before a command runs, which lets the command's own transaction see the record.
  void add_drive_without_root(DriveCheckout& checkout) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    DriveStateBuilder state(&allocator);
    state.set_drive_number(NO_ROOT_DRIVE).set_local_head(OBJECT_NONE).set_root_ino(0);
    EXPECT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
  }

  // Deletes the row from the inode table with LMDB itself and changes nothing else, so the tree
  // still leads to a file whose record is gone. The key is the raw bytes of the inode number. As
  // mdb_del is called directly here, the write is noted by hand first.
  void remove_inode_record(DriveCheckout& checkout, uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    MDB_val key{sizeof ino, &ino};
    DriveDB::note_write();
    EXPECT_EQ(mdb_del(txn.txn, checkout.db()->dbi_inodes, &key, nullptr), 0);
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
  }

  // The attribute as the drive shows it now; "<none>" when absent.
  std::string stored_fingerprint(DriveCheckout& checkout, uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    std::string text = "<none>";
    {
      // The delegate works on txn, so its scope ends before the abort below. The value is a
      // pointer and a size, and its bytes are copied into text while the transaction is still
      // open.
      DriveDBDelegate delegate(txn);
      ConstArray<unsigned char> value;
      if (derive_xattr(delegate, ino, str(FINGERPRINT), &value) == ModelResult::SUCCESS) {
        text.assign(reinterpret_cast<const char*>(value.data), value.size);
      }
    }
    DriveDB::txn_abort(&txn);
    return text;
  }

  // Runs compute as the daemon does and pumps the main loop until it
  // answers.
  CommandResult compute(DriveCheckout& checkout, std::string* printed) {
    // Lends its allocator to the prepared command. The command itself goes through prepare_words
    // and run_prepared, because the caller's connection id has to be FINGERPRINT_CALL.
    CommandRunner runner(checkout.db());
    std::vector<std::string> words = {"fingerprint", "compute"};
    // Declared outside the capture's scope, since the answer arrives later through the main loop
    // and is read after the capture has closed.
    CaptureCallback completion;
    {
      StreamCapture capture(stdout);
      PreparedCommand prepared;
      std::string error;
      CommandCaller caller{{}, FINGERPRINT_CALL, IPC_RULES};
      EXPECT_TRUE(prepare_words(runner.allocator(), words, caller, &prepared, &error)) << error;
      // Compute asks for the instance as well as a read transaction, where check asks for the read
      // transaction alone.
      EXPECT_EQ(prepared.result, ICommand::NEEDS_INSTANCE | ICommand::NEEDS_READ_TXN);
      run_prepared(prepared, checkout.db(), &completion);
      // Waits for the first answer, so a command that never answers fails here. The count is
      // compared with 1 further down, which also catches a second answer given by then.
      EXPECT_TRUE(pump_main_loop_until([&] { return completion.calls > 0; }));
      *printed = capture.text();
    }
    EXPECT_EQ(completion.calls, 1);
    // The message is a pointer and a size, and the runner with its allocator is gone once this
    // returns. Tests therefore read the text from result_text_ and use just the code of the
    // returned result.
    result_text_ = std::string(to_string_view(completion.result.message));
    return completion.result;
  }

  struct CaptureCallback : ICommandCallback {
    int calls = 0;
    CommandResult result;
    void operator()(bool, const CommandResult& in) override {
      ++calls;
      result = in;
    }
  };

  SilentDownloader downloader_;
  std::string result_text_;

 private:
  ScratchDirectory storage_;
  Hash saved_machine_{};
};

TEST_F(FingerprintTest, ASubCommandIsRequired) {
  DriveCheckout checkout(CHECKED_DRIVE, TreeFixture().file("a"));
  CommandRunner runner(checkout.db());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fingerprint"}, std::vector<std::string>{"fingerprint", "x"}}) {
    // The missing word and the unknown "x" are both refused during preparation with the same text,
    // so neither gets as far as running.
    CommandRun run = runner.run(args);
    EXPECT_FALSE(run.prepared);
    EXPECT_EQ(run.error, "Requires sub-command 'check' or 'compute'");
  }
}

// An attribute that does not parse counts as missing: on drive 3 with.txt makes 1 with,
// docs/none.txt and docs/invalid.txt make 2 without, and the directory "empty" adds nothing. Drive
// 5 has 1 and 0, so the closing sum is 2 + 0 = 2.
TEST_F(FingerprintTest, CheckCountsEachDriveAndNamesTheMissing) {
  TreeFixture tree;
  tree.file("with.txt", "with")
      .xattr("with.txt", FINGERPRINT, fingerprint_of("with"))
      .file("docs/none.txt", "none")
      .file("docs/invalid.txt", "invalid")
      .xattr("docs/invalid.txt", FINGERPRINT, "\x01\x30short")  // its size byte points past the value
      .dir("empty");
  DriveCheckout checkout(CHECKED_DRIVE, tree);
  checkout.add_drive(OTHER_DRIVE, TreeFixture().file("x").xattr("x", FINGERPRINT, fingerprint_of("x")));
  add_drive_without_root(checkout);
  CommandRunner runner(checkout.db());

  PrintedCommandRun run = run_capturing_stdout(runner, {"fingerprint", "check"});
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.bits, ICommand::NEEDS_READ_TXN);
  EXPECT_EQ(run.exit_code, 0);
  // With files missing, the report and its hint go to stdout and the message stays empty. When
  // nothing is missing, the closing sentence comes in the message instead, as the next test shows.
  EXPECT_EQ(run.result.message.size, 0u);
  EXPECT_EQ(run.printed,
            "Drive 3:\n"
            "    Files with fingerprints:        1\n"
            "    Files without fingerprints:     2\n"
            "\n"
            "Drive 5:\n"
            "    Files with fingerprints:        1\n"
            "    Files without fingerprints:     0\n"
            "\n"
            "2 files don't have fingerprints.\nRun 'vemrafs fingerprint compute' to fill them in.\n\n");
}

TEST_F(FingerprintTest, CheckWithEveryFingerprintPresent) {
  DriveCheckout checkout(CHECKED_DRIVE, TreeFixture().file("a", "a").xattr("a", FINGERPRINT, fingerprint_of("a")));
  CommandRunner runner(checkout.db());
  PrintedCommandRun run = run_capturing_stdout(runner, {"fingerprint", "check"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(std::string(to_string_view(run.result.message)), "All files have fingerprints.");
}

TEST_F(FingerprintTest, AWalkThatFailsIsReportedNotTakenForSuccess) {
  TreeFixture tree;
  tree.file("a", "a").xattr("a", FINGERPRINT, fingerprint_of("a")).file("docs/lost", "lost");
  DriveCheckout checkout(CHECKED_DRIVE, tree);
  // The one other file already has a valid fingerprint, so without the failed walk check would
  // have nothing to complain of.
  remove_inode_record(checkout, checkout.ino("docs/lost"));
  CommandRunner runner(checkout.db());

  PrintedCommandRun check = run_capturing_stdout(runner, {"fingerprint", "check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(std::string(to_string_view(check.result.message)), "Failed to walk drive 3");

  std::string printed;
  CommandResult result = compute(checkout, &printed);
  EXPECT_EQ(result.code, 1);
  // The totals are still given, with the drive's name after them. They are zero because "a" needs
  // no work and docs/lost fails the walk rather than a read.
  EXPECT_EQ(result_text_, "Files skipped: 0\nFiles failed: 0\nFiles updated: 0\nWalk stopped early on drive 3");
}

// Six files cover the outcomes: small.txt, docs/large.bin and invalid.txt are updated (3),
// remote.txt is skipped (1), server.txt fails (1), and done.txt is in no total because its
// fingerprint is valid.
TEST_F(FingerprintTest, ComputeStoresWhatItCouldReadAndCountsTheRest) {
  const BlobId small = local_draft(1, SMALL);
  const BlobId large = local_draft(2, LARGE);
  const BlobId remote = BlobId::create(OTHER_MACHINE, 3);
  const BlobId not_cached = fixture_blob("only on the server");
  TreeFixture tree;
  tree.file("small.txt", small)
      .file("docs/large.bin", large)
      .file("invalid.txt", BlobId::create(THIS_MACHINE, 4))
      .xattr("invalid.txt", FINGERPRINT, "garbage")
      .file("remote.txt", remote)
      .file("server.txt", not_cached)
      .file("done.txt", "done")
      .xattr("done.txt", FINGERPRINT, fingerprint_of("done"));
  DriveCheckout checkout(CHECKED_DRIVE, tree);
  add_drive_without_root(checkout);
  // Writes the cache file for the id that invalid.txt already carries, as both are made from
  // THIS_MACHINE and counter 4. It has to exist before compute runs, or that read would miss.
  local_draft(4, "recomputed");
  LogCapture log(spdlog::get("fingerprint"));

  std::string printed;
  CommandResult result = compute(checkout, &printed);
  // A file that could not be read shows in the totals but does not make the command fail, unlike a
  // walk that stops early.
  EXPECT_EQ(result.code, 0) << result_text_;
  EXPECT_EQ(result_text_, "Files skipped: 1\nFiles failed: 1\nFiles updated: 3\n");

  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("small.txt")), fingerprint_of(SMALL));
  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("docs/large.bin")), fingerprint_of(LARGE));
  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("invalid.txt")), fingerprint_of("recomputed"))
      << "an invalid attribute is replaced";
  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("remote.txt")), "<none>");
  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("server.txt")), "<none>");
  EXPECT_NE(printed.find("remote.txt -> remote draft (skipping)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("server.txt -> read failed (error)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("docs/large.bin -> bfp-v1-"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("done.txt"), std::string::npos) << "a valid fingerprint is passed over";

  // The one request: the server file's range, raised after the miss, and
  // withdrawn once the wait gave up.
  std::vector<ReadRequest> started = downloader_.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(started[0].requester), CommandFingerprint::FINGERPRINT_REQUESTER);
  EXPECT_EQ(started[0].priority, 1);
  EXPECT_EQ(started[0].drive_number, CHECKED_DRIVE);
  EXPECT_TRUE(BlobId::equal(started[0].blob_id, not_cached));
  EXPECT_EQ(started[0].time_created, 0);
  EXPECT_EQ(downloader_.withdrawn(), std::vector<uint32_t>{started[0].id});
  const std::vector<std::string> infos = log.messages(spdlog::level::info);
  // Built from the recorded request's own range, so the test ties the log line to the request
  // without fixing which window is read first.
  const std::string miss = "[fingerprint compute] cache miss on [" + std::to_string(started[0].range_min) + "-" +
                           std::to_string(started[0].range_max) + "]";
  EXPECT_NE(std::find(infos.begin(), infos.end(), miss), infos.end());

  // A second run finds nothing left but the two it cannot do.
  std::string again;
  compute(checkout, &again);
  EXPECT_EQ(result_text_, "Files skipped: 1\nFiles failed: 1\nFiles updated: 0\n");
}

TEST_F(FingerprintTest, AFileChangedBeforeTheWriteIsSkippedAndTheOtherDriveIsWritten) {
  const BlobId first = local_draft(1, "first");
  const BlobId second = local_draft(2, "second");
  DriveCheckout checkout(CHECKED_DRIVE, TreeFixture().file("a.txt", first));
  checkout.add_drive(OTHER_DRIVE, TreeFixture().file("b.txt", second));
  // Its bytes are in the cache as well, so the missing fingerprint on a.txt below cannot be put
  // down to an unreadable file.
  const BlobId changed = local_draft(3, "changed");
  // Swaps the blob of a.txt once the walk is done. A fingerprint of "first" would then describe
  // content the file no longer has, so a.txt counts as skipped and keeps no attribute, while b.txt
  // on drive 5 is still written.
  CommandFingerprint::walk_done_hook = [&] { checkout.set_blob_locally("a.txt", first, changed); };

  std::string printed;
  CommandResult result = compute(checkout, &printed);
  EXPECT_EQ(result.code, 0) << result_text_;
  EXPECT_EQ(result_text_, "Files skipped: 1\nFiles failed: 0\nFiles updated: 1\n");
  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("a.txt")), "<none>");
  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("b.txt", OTHER_DRIVE)), fingerprint_of("second"));
}

TEST_F(FingerprintTest, ReadOnlyDrivesAreLeftOutOfCheckAndCompute) {
  const BlobId writable = local_draft(1, "writable");
  const BlobId checked_out = local_draft(2, "checked out");
  DriveCheckout checkout(CHECKED_DRIVE, TreeFixture().file("a.txt", writable));
  checkout.add_drive(OTHER_DRIVE, TreeFixture().file("b.txt", checked_out));
  {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    const DriveState* record = DriveDB::lookup_drive(txn, OTHER_DRIVE, &allocator);
    ASSERT_NE(record, nullptr);
    DriveStateBuilder builder(&allocator);
    // The flag is set before the rest is copied from the stored record, so the record put back
    // differs in read_only and the drive keeps its tree.
    builder.set_read_only(true).copy_rest_from(record);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  CommandRunner runner(checkout.db());

  PrintedCommandRun check = run_capturing_stdout(runner, {"fingerprint", "check"});
  EXPECT_EQ(check.exit_code, 0);
  // Drive 5 gets no section, and b.txt is left out of the sum: 1 file, not 2.
  EXPECT_EQ(check.printed,
            "Drive 3:\n"
            "    Files with fingerprints:        0\n"
            "    Files without fingerprints:     1\n"
            "\n"
            "1 files don't have fingerprints.\nRun 'vemrafs fingerprint compute' to fill them in.\n\n");

  std::string printed;
  CommandResult result = compute(checkout, &printed);
  EXPECT_EQ(result.code, 0) << result_text_;
  // A file on a read-only drive is not even counted as skipped, so the totals speak of a.txt
  // alone.
  EXPECT_EQ(result_text_, "Files skipped: 0\nFiles failed: 0\nFiles updated: 1\n");
  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("a.txt")), fingerprint_of("writable"));
  EXPECT_EQ(stored_fingerprint(checkout, checkout.ino("b.txt", OTHER_DRIVE)), "<none>");
  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
  Allocator allocator;
  const DriveState* record = DriveDB::lookup_drive(txn, OTHER_DRIVE, &allocator);
  // EXPECT rather than ASSERT, since a failed ASSERT would return before the abort and leave the
  // read transaction open.
  EXPECT_TRUE(record != nullptr && record->local_patch.get() == nullptr) << "the checkout carries no local patch";
  DriveDB::txn_abort(&txn);

  PrintedCommandRun after = run_capturing_stdout(runner, {"fingerprint", "check"});
  EXPECT_EQ(std::string(to_string_view(after.result.message)), "All files have fingerprints.");
}

TEST_F(FingerprintTest, AStoppingWorkerEndsItsWaitAtOnce) {
  // With the whole minute to wait, only the stop can end the read.
  CommandFingerprint::read_wait_limit_ms = 60000;
  // Neither file has a fingerprint. Had the walk gone on after the stop, z.txt would have been
  // counted too, so the total of one file below shows that it ended at server.txt.
  DriveCheckout checkout(CHECKED_DRIVE, TreeFixture().file("server.txt", fixture_blob("server")).file("z.txt", "z"));
  std::atomic<bool> stopped{false};
  // Waits until the request is recorded, so that the stop meets a worker already in its read. The
  // stop is posted, not called here, and runs when compute below pumps the main loop.
  std::thread stopper([&] {
    while (downloader_.started().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The daemon's teardown runs on the main loop.
    io_context_post([&] {
      CommandFingerprint::stop_running_workers();
      stopped = true;
    });
  });
  std::string printed;
  CommandResult result = compute(checkout, &printed);
  // The thread uses downloader_ and stopped by reference, so it has to end before they go away.
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(result.code, 1);
  // The interrupted read counts as failed and the walk as stopped early, which is what turns the
  // code into 1.
  EXPECT_EQ(result_text_, "Files skipped: 0\nFiles failed: 1\nFiles updated: 0\nWalk stopped early on drive 3");
}

}  // namespace

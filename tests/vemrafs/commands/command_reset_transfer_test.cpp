// reset-transfer over a real drive database and real cache files: the
// refusals of the command line, the checks that leave everything as it
// was, and the three modes of the new draft record.
#include "vemrafs/commands/command_reset_transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "abstract/model/derive.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/machine_id.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "support/draft_cache_file.h"
#include "support/drive_checkout.h"
#include "support/hash_pause.h"
#include "support/log_capture.h"
#include "support/main_loop_pump.h"
#include "support/md5_of.h"
#include "support/scratch_directory.h"
#include "support/stream_capture.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/hasher_thread.h"

namespace {

// Two drives, because one command may name drafts of both: the mode test resets files on drives 3
// and 5 together and expects a separate patch for each.
constexpr uint32_t DRIVE = 3;
constexpr uint32_t OTHER_DRIVE = 5;
constexpr int32_t DAEMON_CALL = 7;  // any connection id: a call the daemon received

// Fills every byte of the hash with the seed, so different seeds give different machine ids: 0x21
// and 0x42 below differ in each byte.
Hash machine(uint8_t seed) {
  Hash hash{};
  std::memset(&hash, seed, sizeof hash);
  return hash;
}

// SetUp makes this the process's own machine id, so drafts made with it count as local, while
// those of OTHER_MACHINE are refused as not local.
const Hash THIS_MACHINE = machine(0x21);
const Hash OTHER_MACHINE = machine(0x42);

// The owner is part of the id, not just the counter: DRAFT_A and DRAFT_REMOTE share counter 0xa1
// and are still different blobs.
BlobId draft(const Hash& owner, uint64_t counter) { return BlobId::create(owner, counter); }

// The id's full text, the form the command line takes. It is copied into a std::string before the
// local allocator goes away, so the result may outlive it.
std::string text_of(const BlobId& id) {
  Allocator allocator;
  return std::string(to_string_view(BlobId::to_string(&allocator, id)));
}

// The id's form in messages. The tests expect the plain form in "invalid" refusals and the local
// one, which starts with "draft-local-" for a draft of this machine, in "error" answers and in the
// line printed per blob.
std::string short_of(const BlobId& id, bool local = false) {
  Allocator allocator;
  return std::string(to_string_view(BlobId::to_string_short(&allocator, id, local)));
}

// Counts matches that do not overlap, since the search resumes behind each one: "aa" occurs once
// in "aaa". The part must not be empty, or the search would never move on.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Each draft stands for one case of the checks: A, B and C can be reset, SHARED is shown by two
// files, UNUSED by none, and REMOTE belongs to another machine.
const BlobId DRAFT_A = draft(THIS_MACHINE, 0xa1);
const BlobId DRAFT_B = draft(THIS_MACHINE, 0xb2);
const BlobId DRAFT_C = draft(THIS_MACHINE, 0xc3);  // on the other drive
const BlobId DRAFT_SHARED = draft(THIS_MACHINE, 0x5a);
const BlobId DRAFT_UNUSED = draft(THIS_MACHINE, 0x77);
const BlobId DRAFT_REMOTE = draft(OTHER_MACHINE, 0xa1);

// DRAFT_UNUSED is left out on purpose, so that it has no file, and DRAFT_SHARED appears twice, so
// that it has two. DRAFT_C is on the other drive, which SetUp adds.
TreeFixture main_tree() {
  TreeFixture tree;
  tree.file("a.txt", DRAFT_A)
      .file("docs/b.txt", DRAFT_B)
      .file("link1", DRAFT_SHARED)
      .file("link2", DRAFT_SHARED)
      .file("remote.txt", DRAFT_REMOTE)
      .file("committed.txt", "committed");
  return tree;
}

// Gives each test a fresh database, cache directory and hasher thread. The machine id, FileIO and
// the hasher are state of the whole process, so SetUp and TearDown must stay a matching pair.
class ResetTransferTest : public ::testing::Test {
 protected:
  // The order matters: the machine id and FileIO must be in place before cache files are written,
  // and the files before the hasher thread starts. Only A, B and C get a cache file; the other
  // drafts are meant to be refused by checks that come before one is opened.
  void SetUp() override {
    saved_machine_ = global::machine_id;
    global::machine_id = THIS_MACHINE;
    checkout_.add_drive(OTHER_DRIVE, TreeFixture().file("c.bin", DRAFT_C));
    OSPath root{storage_.path().size(), storage_.path().c_str()};
    // FileIO gets the same scratch directory for both of its paths, so files_below(storage_path())
    // counts whatever cache files a command leaves there.
    ASSERT_TRUE(FileIO::init(root, root, THIS_MACHINE));
    put_cache_file(DRAFT_A, "contents of a");
    // 49157 bytes, five more than three times 16384, so the content does not end on a multiple of
    // 16384. It still fits in one chunk.
    put_cache_file(DRAFT_B, std::string(3 * 16384 + 5, 'b'));
    put_cache_file(DRAFT_C, "c");
    // The rehash runs there, as in the daemon.
    HasherThread::start_thread();
  }
  void TearDown() override {
    // Undoes SetUp backwards. The hasher reads cache files, so it stops before FileIO shuts down,
    // and the saved machine id goes back for later tests in the same process.
    HasherThread::stop_thread();
    FileIO::shutdown();
    global::machine_id = saved_machine_;
  }

  // The draft's cache file with the bytes, and its record: local, frozen,
  // chunk 0 hashed and uploaded.
  void put_cache_file(const BlobId& id, const std::string& bytes) {
    write_draft_cache_file(id, bytes);
    Allocator allocator;
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_flags(BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
    builder.set_file_size(bytes.size());
    // The chunk id is deliberately not the MD5 of the bytes. That is how the mode test tells a
    // kept id (0x3c in every byte) from one hashed anew.
    Hash16 chunk{};
    std::memset(&chunk, 0x3c, sizeof chunk);
    // The last argument marks the chunk as uploaded, so a test can see whether a reset keeps or
    // drops that mark.
    builder.set_chunk(0, chunk, true);
    checkout_.put_draft(id, builder.finish());
    // Keyed by the id's text, because the mode test looks the size up again from the old id.
    sizes_[text_of(id)] = bytes.size();
  }

  // Reads the file back through FileIO rather than from the directory, so a draft that relies on a
  // parent shows its full content. Failures come back as marker text, which then appears in the
  // failed comparison instead of ending the test here.
  std::string contents(const BlobId& id) {
    CacheFileRef ref;
    if (FileIO::open_if_exists(FileIO::NO_LOCK, id, &ref) != FileIOResult::SUCCESS) return "<no cache file>";
    CacheFileLock lock = FileIO::acquire(ref);
    const uint64_t size = FileIO::get_file_size(lock);
    std::string bytes(size, '\0');
    uint64_t count = 0;
    FileIOResult read = FileIO::read(lock, 0, size, reinterpret_cast<uint8_t*>(bytes.data()), &count);
    // The lock is given back before the reference it was taken from.
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    // Cut to the bytes really read, so a short read shows up as a shorter text and not as trailing
    // zeros.
    return read == FileIOResult::SUCCESS ? bytes.substr(0, count) : "<read failed>";
  }

  // Runs the command as a call received by the daemon and waits for its answer, with standard
  // output captured in the result's printed text.
  PrintedCommandRun reset(std::vector<std::string> args) {
    args.insert(args.begin(), "reset-transfer");
    return run_capturing_stdout(runner_, args, DAEMON_CALL);
  }

  // Lets the tests reach the directory's path, as storage_ itself is private and each test is a
  // derived class.
  std::string storage_path() const { return storage_.path(); }

  // Must stay above runner_, whose initializer takes the database from it; members are initialized
  // in the order they are declared.
  DriveCheckout checkout_{DRIVE, main_tree()};
  CommandRunner runner_{checkout_.db()};
  std::map<std::string, uint64_t> sizes_;

 private:
  ScratchDirectory storage_;
  Hash saved_machine_{};
};

// These are refused while the command is prepared, so nothing runs. A committed blob is refused
// wherever it stands in the list, and with two mode options the first is taken and the second
// reported as unused.
TEST_F(ResetTransferTest, CommandLinesThatAreRefused) {
  const std::string usage = CommandResetTransfer::USAGE;
  const BlobId committed = fixture_blob("committed");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, usage},
      {{"--keep-chunk-hashes"}, usage},
      {{text_of(committed)}, "blob:" + short_of(committed) + " invalid -- must be a draft blob\n\n" + usage},
      {{text_of(DRAFT_A), text_of(committed)},
       "blob:" + short_of(committed) + " invalid -- must be a draft blob\n\n" + usage},
      {{text_of(DRAFT_A), "--keep-chunk-hashes", "--keep-chunk-states"}, "Unused option: '--keep-chunk-states'"},
  };
  for (const Case& c : cases) {
    PrintedCommandRun run = reset(c.args);
    EXPECT_FALSE(run.prepared) << c.error;
    EXPECT_EQ(run.error, c.error);
  }
  EXPECT_EQ(short_of(committed).rfind("main-", 0), 0u) << "the committed id reads as a main blob";
}

TEST_F(ResetTransferTest, AnArgumentThatIsNoBlobIdEndsTheListAndWhatFollowsIsRefused) {
  PrintedCommandRun run = reset({text_of(DRAFT_A), "not-a-blob", text_of(DRAFT_B)});
  EXPECT_FALSE(run.prepared);
  // The valid id behind the bad word must be named in the error. Dropping it silently would reset
  // DRAFT_A alone while the caller believes both were done.
  EXPECT_NE(run.error.find(text_of(DRAFT_B)), std::string::npos) << run.error;
  EXPECT_TRUE(BlobId::equal(checkout_.file_blob(checkout_.ino("a.txt")), DRAFT_A)) << "nothing ran";
}

TEST_F(ResetTransferTest, InvalidDraftsChangeNothing) {
  struct Case {
    BlobId id;
    std::string tail;
  } cases[] = {
      {DRAFT_REMOTE, " invalid -- must be a local draft blob"},
      {DRAFT_UNUSED, " invalid -- doesn't exist in tree (no ino refs)"},
      {DRAFT_SHARED, " invalid -- exist multiple times in tree (multiple ino refs)"},
  };
  for (const Case& c : cases) {
    // A valid draft first: the failure of the second must undo its reset.
    PrintedCommandRun run = reset({text_of(DRAFT_A), text_of(c.id)});
    // The ids are well formed drafts, so preparation accepts them. Owner and file references are
    // checked only by the run, which answers with exit code 1.
    ASSERT_TRUE(run.prepared) << run.error;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(std::string(to_string_view(run.result.message)), "blob:" + short_of(c.id) + c.tail);
    EXPECT_TRUE(BlobId::equal(checkout_.file_blob(checkout_.ino("a.txt")), DRAFT_A));
    EXPECT_TRUE(BlobId::equal(checkout_.file_blob(checkout_.ino("link1")), DRAFT_SHARED));
    EXPECT_TRUE(BlobId::equal(checkout_.file_blob(checkout_.ino("link2")), DRAFT_SHARED));
  }
  EXPECT_EQ(short_of(DRAFT_REMOTE).find("local"), std::string::npos) << "invalid input shows the plain form";
}

TEST_F(ResetTransferTest, AMissingCacheFileIsAnErrorInTheLocalForm) {
  const BlobId no_file = draft(THIS_MACHINE, 0xe0);
  // Shown by exactly one file and owned by this machine, the draft passes the checks on owner and
  // references and fails only when its cache file is opened, as none was made for it.
  checkout_.set_blob_locally("committed.txt", fixture_blob("committed"), no_file);
  PrintedCommandRun run = reset({text_of(DRAFT_A), text_of(no_file)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(std::string(to_string_view(run.result.message)),
            "blob:" + short_of(no_file, true) + " error -- failed to open cache file");
  EXPECT_EQ(short_of(no_file, true).rfind("draft-local-", 0), 0u);
  EXPECT_TRUE(BlobId::equal(checkout_.file_blob(checkout_.ino("a.txt")), DRAFT_A)) << "the transaction was aborted";
}

TEST_F(ResetTransferTest, ABlobNamedTwiceIsResetOnce) {
  // Counts the draft records in the whole database, not just the drafts that files show, so a
  // record left over from a second reset of the same blob would be noticed.
  auto drafts = [&] {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    size_t count = 0;
    DriveDB::BlobIterator blobs = DriveDB::iterate_blobs(txn, &allocator);
    while (blobs.next() == DriveDB::BlobIterator::POSITIONED) count += blobs.is_draft() ? 1 : 0;
    DriveDB::txn_abort(&txn);
    return count;
  };
  const size_t before = drafts();
  PrintedCommandRun run = reset({text_of(DRAFT_A), text_of(DRAFT_B), text_of(DRAFT_A)});
  ASSERT_EQ(run.exit_code, 0) << to_string_view(run.result.message);
  EXPECT_EQ(count_of(run.printed, "blob:" + short_of(DRAFT_A, true) + " file size: "), 1u) << run.printed;
  // Three arguments name two blobs, and the old records stay, so the count grows by two. Handling
  // DRAFT_A twice would make it three.
  EXPECT_EQ(drafts(), before + 2) << "one new draft per blob, none left without a file";
  const BlobId moved = checkout_.file_blob(checkout_.ino("a.txt"));
  EXPECT_FALSE(BlobId::equal(moved, DRAFT_A));
  EXPECT_FALSE(checkout_.draft(moved).empty());
  EXPECT_EQ(contents(moved), "contents of a");
}

// An imported file's draft reads its outside file. A rehash makes the new
// draft read that file as it is now, stamped anew, so that a change of it
// after the reset is still told (FileIO::check_outside_file), as it would
// not be through a draft over the old one.
TEST_F(ResetTransferTest, ARehashOfAnImportedFilesDraftReadsItsOutsideFileAnew) {
  ScratchDirectory scratch;
  const std::string outside = scratch.file("outside.bin");
  auto write_outside = [&](const std::string& bytes) {
    std::ofstream(outside, std::ios::binary | std::ios::trunc) << bytes;
  };
  write_outside("imported bytes");
  FileIOLock lock = FileIO::acquire();
  // The ordinary cache file from SetUp has to go first, so that the external one can be created
  // under the same id. Unlinking needs the FileIO lock, which is released again before the calls
  // that pass NO_LOCK.
  ASSERT_TRUE(FileIO::try_unlink(lock, DRAFT_A));
  FileIO::release(&lock);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::create_external(FileIO::NO_LOCK, DRAFT_A, OSPath(outside.size(), outside.c_str()), &ref),
            FileIOResult::SUCCESS);
  FileIO::unref(&ref, FileIO::NO_LOCK);

  PrintedCommandRun run = reset({text_of(DRAFT_A)});
  ASSERT_EQ(run.exit_code, 0) << to_string_view(run.result.message);
  const BlobId moved = checkout_.file_blob(checkout_.ino("a.txt"));
  ASSERT_FALSE(BlobId::equal(moved, DRAFT_A));
  EXPECT_EQ(contents(moved), "imported bytes");
  EXPECT_EQ(FileIO::check_outside_file(moved), FileIO::OutsideChange::NONE);
  // Grows the file from 14 to 22 bytes. The change is told by its size, so the test does not
  // depend on how fine the file system's timestamps are.
  write_outside("imported bytes, longer");
  EXPECT_EQ(FileIO::check_outside_file(moved), FileIO::OutsideChange::RESIZED);
}

// The daemon's standard output is a file or a pipe, fully buffered: each
// blob's line must be out when the command answers, not when the buffer
// happens to fill.
TEST_F(ResetTransferTest, EachBlobsLineIsWrittenOutBeforeTheAnswer) {
  struct Answer : ICommandCallback {
    StreamCapture* capture = nullptr;
    std::string reached;
    int calls = 0;
    void operator()(bool, const CommandResult&) override {
      ++calls;
      // Taken inside the callback, at the moment of the answer. Looking only after the run would
      // not tell a line written out in time from one flushed later.
      reached = capture->reached();
    }
  };
  Answer answer;
  std::vector<std::string> words = {"reset-transfer", text_of(DRAFT_A)};
  PreparedCommand prepared;
  std::string error;
  ASSERT_TRUE(prepare_words(runner_.allocator(), words, {{}, DAEMON_CALL, IPC_RULES}, &prepared, &error)) << error;
  {
    StreamCapture capture(stdout);
    // Must be set before the command starts, since the callback uses the pointer without checking
    // it.
    answer.capture = &capture;
    run_prepared(prepared, checkout_.db(), &answer);
    // The rehash finishes on another thread and its answer arrives through the main loop, so the
    // loop has to be pumped here or the callback would never run.
    ASSERT_TRUE(pump_main_loop_until([&] { return answer.calls != 0; }));
  }
  ASSERT_EQ(answer.calls, 1);
  EXPECT_NE(answer.reached.find("blob:" + short_of(DRAFT_A, true) + " file size: "), std::string::npos)
      << answer.reached;
}

// Re-hashing needs every byte: a draft over a committed blob the cache
// holds only in part cannot be hashed by the command, so its new draft
// stays unfrozen for the transfer engine to fetch, hash and freeze; a
// whole file of two chunks is frozen with both ids.
TEST_F(ResetTransferTest, ReHashingFreezesOnlyADraftWhoseEveryByteIsCached) {
  // One full chunk and a short second one of 40000 bytes, so both a chunk of full length and a
  // last partial chunk are hashed.
  const uint64_t two_chunks = BlobDraft::CHUNK_SIZE + 40000;
  Hash content{};
  std::memset(&content, 0x6d, sizeof content);
  const BlobId committed = BlobId::create(0, two_chunks, content);
  FileIOLock global = FileIO::acquire();
  ASSERT_TRUE(FileIO::try_unlink(global, DRAFT_B));
  ASSERT_TRUE(FileIO::try_unlink(global, DRAFT_C));
  FileIO::release(&global);
  CacheFileRef parent;
  // The committed parent is created without writing any bytes to it, so the 16384 written to the
  // draft below are the only ones of two_chunks that are cached.
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, committed, &parent), FileIOResult::SUCCESS);
  CacheFileRef partial;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, DRAFT_B, committed, parent, two_chunks, &partial),
            FileIOResult::SUCCESS);
  CacheFileLock lock = FileIO::acquire(partial);
  const std::string head(16384, 'h');
  ASSERT_EQ(FileIO::write(lock, 0, head.size(), reinterpret_cast<const uint8_t*>(head.data())),
            FileIOResult::SUCCESS);
  FileIO::release(&lock);
  FileIO::unref(&partial, FileIO::NO_LOCK);
  FileIO::unref(&parent, FileIO::NO_LOCK);
  std::string whole(two_chunks, 'w');
  // A different byte right at the start of chunk 1. Without it, a chunk boundary shifted by one
  // byte would leave chunk 0 all 'w' and its id unchanged.
  whole[BlobDraft::CHUNK_SIZE] = 'x';
  write_draft_cache_file(DRAFT_C, whole);

  PrintedCommandRun run = reset({text_of(DRAFT_B), text_of(DRAFT_C)});
  ASSERT_EQ(run.exit_code, 0) << to_string_view(run.result.message);

  // The record comes back as 64-bit words, which keeps it aligned for the cast below. The pointer
  // is good only as long as this vector lives.
  std::vector<uint64_t> partial_words = checkout_.draft(checkout_.file_blob(checkout_.ino("docs/b.txt")));
  ASSERT_FALSE(partial_words.empty());
  const auto* unfrozen = reinterpret_cast<const BlobDraft*>(partial_words.data());
  EXPECT_EQ(BlobDraft::flags_of(unfrozen), BlobDraft::FLAG_LOCAL);
  // The old record from SetUp still says 49157 bytes, so this shows that the new size comes from
  // the cache file and not from that record.
  EXPECT_EQ(unfrozen->file_size, two_chunks);
  // The old record's id for chunk 0 must not be carried over either: without a new hash the chunk
  // has none.
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(unfrozen, 0), CHUNK_NONE));

  std::vector<uint64_t> whole_words = checkout_.draft(checkout_.file_blob(checkout_.ino("c.bin", OTHER_DRIVE)));
  ASSERT_FALSE(whole_words.empty());
  const auto* frozen = reinterpret_cast<const BlobDraft*>(whole_words.data());
  EXPECT_EQ(BlobDraft::flags_of(frozen), BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  ASSERT_EQ(BlobDraft::num_chunks(frozen), 2u);
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(frozen, 0), md5_of(whole.substr(0, BlobDraft::CHUNK_SIZE))));
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(frozen, 1), md5_of(whole.substr(BlobDraft::CHUNK_SIZE))));
}

// Every file below the directory, recursively.
size_t files_below(const std::string& dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) count += entry.is_regular_file();
  return count;
}

// The rehash runs on the hasher thread with no transaction open: while it
// is held halfway, the main loop serves and another writer commits. What
// moved meanwhile is checked in the short last step: a file that no
// longer shows its old draft, or an old draft written to, fails the
// command, which deletes the cache files it made.
TEST_F(ResetTransferTest, ARehashHoldsNoTransactionAndChecksWhatMovedMeanwhile) {
  // An id without a cache file or record. It only gives docs/b.txt something else to show while
  // DRAFT_B is being hashed.
  const BlobId elsewhere = draft(THIS_MACHINE, 0xe1);
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::string refusal;  // empty: reset
  } cases[] = {
      {"nothing", [] {}, ""},
      {"file moved", [&] { checkout_.set_blob_locally("docs/b.txt", DRAFT_B, elsewhere); },
       "blob:" + short_of(DRAFT_B) + " invalid -- doesn't exist in tree (no ino refs)"},
      {"old draft written",
       [&] {
         CacheFileRef ref;
         ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, DRAFT_B, &ref), FileIOResult::SUCCESS);
         ASSERT_TRUE(FileIO::try_reacquire_mutable(&ref));
         CacheFileLock lock = FileIO::acquire(ref);
         // Replaces one byte in place, so the file keeps its size and a check of the length alone
         // would miss the change. The byte stays written, which is harmless as this is the last
         // case.
         EXPECT_EQ(FileIO::write(lock, 0, 1, reinterpret_cast<const uint8_t*>("X")), FileIOResult::SUCCESS);
         FileIO::release(&lock);
         FileIO::unref(&ref, FileIO::NO_LOCK);
       },
       "blob:" + short_of(DRAFT_B, true) + " error -- cache file changed while it was hashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted anew for each case, because the successful first one leaves a new cache file behind.
    const size_t files_before = files_below(storage_path());
    // Set up before the command starts, so the hasher cannot get past the pause point before the
    // test waits for it.
    HashPause pause(0);
    PendingAnswer answer;
    {
      StreamCapture quiet(stdout);
      start_words(runner_.allocator(), {"reset-transfer", text_of(DRAFT_B)}, DAEMON_CALL, checkout_.db(), &answer);
    }
    EXPECT_EQ(answer.calls, 0) << "answered before the draft was hashed";
    ASSERT_TRUE(pause.wait_until_paused());
    // Would block or fail if the command still held its own write transaction during the rehash.
    DriveDB::Txn writer = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READWRITE);
    ASSERT_TRUE(writer) << "another writer waits for the rehash";
    EXPECT_TRUE(DriveDB::set_machine_id(writer, THIS_MACHINE));
    EXPECT_TRUE(DriveDB::txn_commit(&writer));
    // Runs between the command's first checks and its last step: the hasher is known to be paused
    // and is released only afterwards, so the change always falls inside that gap.
    c.meanwhile();
    pause.release();
    ASSERT_TRUE(pump_main_loop_until([&] { return answer.calls != 0; }));
    // A successful reset answers with no message, so the same comparison serves the case without a
    // refusal.
    EXPECT_EQ(std::string(to_string_view(answer.result.message)), c.refusal);
    const BlobId shown = checkout_.file_blob(checkout_.ino("docs/b.txt"));
    if (!c.refusal.empty()) {
      EXPECT_EQ(files_below(storage_path()), files_before) << "the new cache file is left";
    } else {
      ASSERT_FALSE(BlobId::equal(shown, DRAFT_B));
      std::vector<uint64_t> words_of = checkout_.draft(shown);
      ASSERT_FALSE(words_of.empty());
      const auto* record = reinterpret_cast<const BlobDraft*>(words_of.data());
      EXPECT_EQ(BlobDraft::flags_of(record), BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
      EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(record, 0), md5_of(contents(DRAFT_B))));
    }
    // The next case starts again from the old draft.
    if (!BlobId::equal(shown, DRAFT_B)) checkout_.set_blob_locally("docs/b.txt", shown, DRAFT_B);
  }
}

// Runs the fixture once per mode; the parameter is the option word to add to the command line, if
// there is one.
class ResetTransferModeTest : public ResetTransferTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ResetTransferModeTest, MovesTheFilesToNewDraftsWithOnePatchPerDrive) {
  const std::string mode = GetParam();
  const std::vector<BlobId> olds = {DRAFT_A, DRAFT_B, DRAFT_C};
  std::vector<std::string> args;
  for (const BlobId& old : olds) args.push_back(text_of(old));
  if (!mode.empty()) args.push_back(mode);
  // Starts before the command, because the patch dumps are looked for in the log as well as in the
  // printed output; the two are joined below.
  LogCapture log;
  PrintedCommandRun run = reset(args);
  ASSERT_TRUE(run.prepared) << run.error;
  ASSERT_EQ(run.exit_code, 0) << to_string_view(run.result.message);
  EXPECT_EQ(run.result.message.size, 0u);

  std::string dumps = run.printed;
  for (const std::string& line : log.messages()) dumps += line;
  EXPECT_EQ(count_of(dumps, "BEGIN RESET TRANSFER PATCH"), 2u) << "one patch per drive";
  const size_t first_end = dumps.find("END RESET TRANSFER PATCH");
  // Up to the first END there is only drive 3's patch, with one "property" each for a.txt and
  // docs/b.txt. The one for c.bin belongs to the second patch.
  EXPECT_EQ(count_of(dumps.substr(0, first_end), "property"), 2u) << "drive 3's patch changes two files";

  // In the same order as olds, so that the loop below pairs each old draft with its successor by
  // index.
  const std::vector<BlobId> news = {checkout_.file_blob(checkout_.ino("a.txt")),
                                    checkout_.file_blob(checkout_.ino("docs/b.txt")),
                                    checkout_.file_blob(checkout_.ino("c.bin", OTHER_DRIVE))};
  for (size_t i = 0; i < olds.size(); ++i) {
    const BlobId& old_id = olds[i];
    const BlobId& new_id = news[i];
    ASSERT_TRUE(BlobId::is_draft(new_id));
    EXPECT_TRUE(MachineId::equal(new_id.hash, THIS_MACHINE));
    EXPECT_FALSE(BlobId::equal(new_id, old_id));
    const uint64_t size = sizes_[text_of(old_id)];
    EXPECT_NE(run.printed.find("blob:" + short_of(old_id, true) + " file size: "), std::string::npos);
    EXPECT_EQ(contents(new_id), contents(old_id)) << "the new cache file reads through its parent";
    // Also catches two missing files, which would compare equal above by their marker text: "<no
    // cache file>" has 15 characters, while the sizes here are 13, 49157 and 1.
    EXPECT_EQ(contents(new_id).size(), size);

    std::vector<uint64_t> old_words = checkout_.draft(old_id);
    std::vector<uint64_t> new_words = checkout_.draft(new_id);
    ASSERT_FALSE(new_words.empty());
    const auto* old_record = reinterpret_cast<const BlobDraft*>(old_words.data());
    const auto* new_record = reinterpret_cast<const BlobDraft*>(new_words.data());
    EXPECT_EQ(new_record->file_size, size);
    if (mode.empty()) {
      // Frozen only with its chunk id: a server takes none for a frozen
      // draft. The old record's id (0x3c bytes) is not the content's.
      EXPECT_EQ(BlobDraft::flags_of(new_record), BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
      EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(new_record, 0), md5_of(contents(old_id)))) << "hashed again";
      EXPECT_FALSE(BlobDraft::is_chunk_uploaded(new_record, 0));
    } else if (mode == "--keep-chunk-hashes") {
      // The old id is copied without looking at the content, which is why 0x3c bytes are expected
      // here although they are not its MD5.
      EXPECT_EQ(BlobDraft::flags_of(new_record), BlobDraft::flags_of(old_record));
      EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(new_record, 0), BlobDraft::get_chunk_id(old_record, 0)));
      // Confirms that the mark was set in the old record; otherwise finding it clear in the new
      // one would prove nothing.
      EXPECT_TRUE(BlobDraft::is_chunk_uploaded(old_record, 0));
      EXPECT_FALSE(BlobDraft::is_chunk_uploaded(new_record, 0)) << "every chunk is uploaded again";
    } else {
      // Checked first, since the comparison below reads that many bytes from both records. Equal
      // bytes mean that the uploaded mark is kept too.
      ASSERT_EQ(BlobDraft::size_of(new_record), BlobDraft::size_of(old_record));
      EXPECT_EQ(std::memcmp(new_record, old_record, BlobDraft::size_of(old_record)), 0);
    }
  }
}

// Each mode runs as its own test with a fresh fixture, so the files start again from the old
// drafts.
INSTANTIATE_TEST_SUITE_P(Modes, ResetTransferModeTest,
                         ::testing::Values("", "--keep-chunk-hashes", "--keep-chunk-states"));

}  // namespace

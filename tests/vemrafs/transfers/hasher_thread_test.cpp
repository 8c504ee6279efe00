// The hasher thread over real cache files: chunk ranges checked against
// md5sum, and the blocking read of missing bytes through a scripted
// downloader (requests recorded, answers given by the test).
#include "vemrafs/transfers/hasher_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "abstract/types/machine_id.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"
#include "transfers_fixture.h"

namespace {

using transfers_test::machine;
using transfers_test::MiB;
using transfers_test::pump_until;

constexpr uint32_t kHasherThreadDrive = 3;

OSPath hasher_thread_os_path(const std::string& text) { return OSPath(text.size(), text.c_str()); }

// The downloader as the hasher sees it: records every request; the test
// answers through HasherThread::on_read_request_change. A request may be
// held inside start_request until the test lets it go.
class ScriptedReads final : public HasherReadRequests {
 public:
  struct Started {
    uint32_t id;
    uint32_t drive_number;
    BlobId blob_id;
    uint64_t range_min, range_max;
    int64_t time_created, deadline;
  };

  uint32_t next_request_id() override { return next_id_++; }
  void start_request(const ReadRequest& request) override {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_EQ(request.requester, Requester::HASHER);
    EXPECT_EQ(request.priority, HasherThread::HASHER_READ_PRIORITY);
    started_.push_back({request.id, request.drive_number, request.blob_id, request.range_min, request.range_max,
                        request.time_created, request.deadline});
    released_.wait(lock, [this] { return !hold; });
  }
  void withdraw_request(uint32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    withdrawn_.push_back(id);
  }
  int add_change_listener() override { return ++listening; }
  void remove_change_listener(int) override { --listening; }

  std::vector<Started> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::vector<uint32_t> withdrawn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return withdrawn_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold = false;
    released_.notify_all();
  }

  bool hold = false;  // set before the job starts
  int listening = 0;

 private:
  std::atomic<uint32_t> next_id_{100};
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Started> started_;
  std::vector<uint32_t> withdrawn_;
};

// What the last callback reported.
struct Outcome {
  std::atomic<bool> done{false};
  HasherThread::Result result = HasherThread::HASHED;
  int chunk_index = -1;
  Hash16 md5{};
  std::thread::id thread;
  const BlobFingerprint* fingerprint = nullptr;
};
Outcome outcome;

void on_chunk(HasherThread::Result result, CacheFileRef cf_ref, int chunk_index, const Hash16& md5) {
  outcome.result = result;
  outcome.chunk_index = chunk_index;
  outcome.md5 = md5;
  outcome.thread = std::this_thread::get_id();
  FileIO::unref(&cf_ref, FileIO::NO_LOCK);
  outcome.done = true;
}

std::string hex(const Hash16& hash) {
  AllocatorFixed<64> allocator;
  return std::string(to_string_view(Hash16::to_string(&allocator, hash)));
}

// md5sum of the bytes, run as its own program.
std::string md5sum_of(const ScratchDirectory& scratch, const std::vector<uint8_t>& bytes) {
  const std::string path = scratch.file("slice.bin");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  FILE* pipe = popen(("md5sum " + path).c_str(), "r");
  char line[128] = {};
  if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) return "";
  pclose(pipe);
  return std::string(line, 32);
}

class HasherThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global::machine_id = machine(0x11);
    ASSERT_TRUE(FileIO::init(hasher_thread_os_path(scratch.path()), hasher_thread_os_path(scratch.path()), global::machine_id));
    HasherThread::set_read_requests(&reads);
    HasherThread::read_wait_limit_ms = 60000;
    HasherThread::read_wait_slice_ms = 500;
    outcome.done = false;
    HasherThread::start_thread();
  }
  void TearDown() override {
    reads.release();
    HasherThread::stop_thread();
    pump_until([] { return false; }, std::chrono::milliseconds(20));  // completions left behind
    HasherThread::set_read_requests(nullptr);
    HasherThread::read_wait_limit_ms = 60000;
    HasherThread::read_wait_slice_ms = 500;
    FileIO::shutdown();
  }

  // A draft of this machine holding `size` bytes of random content (kept
  // in content), written through the store. A non-empty parent makes its
  // pages show through where the draft holds none.
  CacheFileRef write_draft(uint64_t counter, uint64_t size, bool write_content = true) {
    CacheFileRef ref;
    EXPECT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create(global::machine_id, counter), BLOB_NONE,
                                     CacheFileRef{}, size, &ref),
              FileIOResult::SUCCESS);
    if (write_content) write_bytes(ref, 0, size);
    return ref;
  }
  void write_bytes(CacheFileRef& ref, uint64_t min, uint64_t max) {
    content.resize(std::max<uint64_t>(content.size(), max));
    std::mt19937_64 random(min + 1);
    for (uint64_t i = min; i < max; i++) content[i] = static_cast<uint8_t>(random());
    CacheFileLock lock = FileIO::acquire(ref);
    EXPECT_EQ(FileIO::write(lock, min, max, content.data() + min), FileIOResult::SUCCESS);
    FileIO::release(&lock);
  }
  static CacheFileRef plain_ref(const CacheFileRef& ref) { return FileIO::create_ref(ref, false); }
  static void give_back(CacheFileRef& ref) { FileIO::unref(&ref, FileIO::NO_LOCK); }

  bool wait_done() { return pump_until([] { return outcome.done.load(); }); }
  bool wait_started(size_t count) {
    return pump_until([&] { return reads.started().size() >= count; });
  }

  ScratchDirectory scratch;
  ScriptedReads reads;
  std::vector<uint8_t> content;
};

TEST_F(HasherThreadTest, ChunkTwoOfTwentyMebibytesIsTheMd5OfItsSlice) {
  CacheFileRef file = write_draft(1, 20 * MiB);
  ASSERT_TRUE(HasherThread::is_waiting_for_work());
  HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, 2, &on_chunk);
  EXPECT_FALSE(HasherThread::is_waiting_for_work());
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(outcome.result, HasherThread::HASHED);
  EXPECT_EQ(outcome.chunk_index, 2);
  EXPECT_EQ(outcome.thread, std::this_thread::get_id()) << "the callback runs on the main loop";
  const std::vector<uint8_t> slice(content.begin() + 16 * MiB, content.begin() + 20 * MiB);
  EXPECT_EQ(hex(outcome.md5), md5sum_of(scratch, slice));
  EXPECT_TRUE(HasherThread::is_waiting_for_work());
  EXPECT_TRUE(reads.started().empty());
  give_back(file);
}

// A stop can begin between handing a job over and the thread picking it
// up: the job then runs while stopping and must end as aborted (or be
// dropped), never take the thread down.
TEST_F(HasherThreadTest, StopRacingAJobJustHandedOverAbortsIt) {
  CacheFileRef file = write_draft(9, 1 * MiB);
  for (int round = 0; round < 200; round++) {
    outcome.done = false;
    HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, 0, &on_chunk);
    HasherThread::stop_thread();
    pump_until([] { return outcome.done.load(); }, std::chrono::milliseconds(round % 20 == 0 ? 20 : 1));
    if (outcome.done) {
      ASSERT_TRUE(outcome.result == HasherThread::HASHED || outcome.result == HasherThread::ABORTED) << round;
    }
    ASSERT_EQ(HasherThread::status(), HasherThread::STOPPED);
    HasherThread::start_thread();
  }
  give_back(file);
}

TEST_F(HasherThreadTest, ChunksAtOrBeyondTheEndChangedWithoutHashing) {
  struct Case {
    uint64_t size;
    int chunk;
  };
  // Chunk 3 of 20 MiB lies beyond the end; chunk 2 of exactly 16 MiB is an
  // empty range at the end.
  for (const Case& c : {Case{20 * MiB, 3}, Case{16 * MiB, 2}}) {
    SCOPED_TRACE(c.chunk);
    CacheFileRef file = write_draft(c.size / MiB, c.size, false);
    outcome.done = false;
    HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, c.chunk, &on_chunk);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(outcome.result, HasherThread::CHUNK_CHANGED);
    EXPECT_EQ(hex(outcome.md5), hex(CHUNK_NONE));
    give_back(file);
  }
  EXPECT_TRUE(reads.started().empty());
}

// An imported file's draft reads its outside file: once that file changed
// since the import, its bytes are no longer the draft's and no hash of
// them is given.
TEST_F(HasherThreadTest, ExternalDraftWhoseOutsideFileChangedIsNotHashed) {
  const std::string outside = scratch.file("outside.bin");
  std::vector<uint8_t> bytes(1 * MiB + 7);
  std::mt19937_64 random(5);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  auto write_outside = [&] {
    std::ofstream(outside, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write_outside();
  CacheFileRef file;
  ASSERT_EQ(FileIO::create_external(FileIO::NO_LOCK, BlobId::create(global::machine_id, 30),
                                    hasher_thread_os_path(outside), &file),
            FileIOResult::SUCCESS);
  HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, 0, &on_chunk);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(outcome.result, HasherThread::HASHED);
  EXPECT_EQ(hex(outcome.md5), md5sum_of(scratch, bytes));

  // The same size, other bytes, a later modification time.
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(byte ^ 0x5a);
  write_outside();
  std::filesystem::last_write_time(outside, std::filesystem::last_write_time(outside) + std::chrono::seconds(3));
  outcome.done = false;
  HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, 0, &on_chunk);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(outcome.result, HasherThread::OUTSIDE_CHANGED);
  EXPECT_EQ(hex(outcome.md5), hex(CHUNK_NONE));
  EXPECT_TRUE(reads.started().empty());
  give_back(file);
}

TEST_F(HasherThreadTest, OwnDraftLackingBytesFailsWithoutARequest) {
  LogCapture capture(create_logger("hasher_thread"));
  CacheFileRef file = write_draft(7, 1 * MiB, false);  // pages never written
  HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, 0, &on_chunk);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(outcome.result, HasherThread::READ_FAILED);
  EXPECT_TRUE(reads.started().empty());
  bool logged = false;
  for (const std::string& line : capture.messages(spdlog::level::err)) {
    logged |= line.find("sources from un-uploaded local draft blob:draft-local-") != std::string::npos &&
              line.find(", unrecoverable") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  give_back(file);
}

// A draft of this machine over a committed parent whose pages are absent:
// its bytes must be fetched, so the hasher asks the downloader.
class HasherMissTest : public HasherThreadTest {
 protected:
  void SetUp() override {
    HasherThreadTest::SetUp();
    const BlobId parent_id = BlobId::create(0, 1 * MiB, machine(0x5A));
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, parent_id, &parent), FileIOResult::SUCCESS);
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft, parent_id, parent, 1 * MiB, &file),
              FileIOResult::SUCCESS);
  }
  void TearDown() override {
    give_back(file);
    give_back(parent);
    HasherThreadTest::TearDown();
  }
  // Starts hashing chunk 0 and waits for its request.
  ScriptedReads::Started start_and_wait_for_request() {
    HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, 0, &on_chunk);
    EXPECT_TRUE(wait_started(1));
    std::vector<ScriptedReads::Started> started = reads.started();
    return started.empty() ? ScriptedReads::Started{} : started[0];
  }

  const BlobId draft = BlobId::create(machine(0x11), 42);
  CacheFileRef parent;
  CacheFileRef file;
};

TEST_F(HasherMissTest, MissIssuesOneRequestAndItsSuccessWakesTheJobWithinASlice) {
  HasherThread::read_wait_slice_ms = 30000;  // only the answer can end the wait early
  ScriptedReads::Started request = start_and_wait_for_request();
  EXPECT_EQ(HasherThread::HASHER_REQUESTER, 2);
  EXPECT_EQ(HasherThread::HASHER_READ_PRIORITY, 1);
  EXPECT_EQ(request.drive_number, kHasherThreadDrive);
  EXPECT_TRUE(BlobId::equal(request.blob_id, draft));
  EXPECT_EQ(request.range_min, 0u);
  EXPECT_EQ(request.range_max, HasherThread::PIECE_SIZE);
  EXPECT_EQ(request.deadline - request.time_created, 60000);

  // The downloader fetched the bytes (here: written straight into the
  // draft) and says so. Progress reports do not wake the job.
  write_bytes(file, 0, 1 * MiB);
  HasherThread::on_read_request_change(HasherThread::HASHER_REQUESTER, request.id, 2);  // QUEUED
  HasherThread::on_read_request_change(HasherThread::HASHER_REQUESTER, request.id, 3);  // ACTIVE
  const auto answered = std::chrono::steady_clock::now();
  HasherThread::on_read_request_change(HasherThread::HASHER_REQUESTER, request.id, 4);  // SUCCESS
  ASSERT_TRUE(wait_done());
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(20));
  EXPECT_EQ(outcome.result, HasherThread::HASHED);
  const std::vector<uint8_t> whole(content.begin(), content.begin() + 1 * MiB);
  EXPECT_EQ(hex(outcome.md5), md5sum_of(scratch, whole));
  EXPECT_EQ(reads.started().size(), 1u) << "the rest of the chunk was present by then";
  EXPECT_TRUE(reads.withdrawn().empty()) << "an answered request ends on its own";
}

TEST_F(HasherMissTest, ErrorStatusFailsTheRead) {
  ScriptedReads::Started request = start_and_wait_for_request();
  // Another requester's change with the same id leaves the hand-over alone.
  HasherThread::on_read_request_change(0, request.id, 8);
  HasherThread::on_read_request_change(3, request.id, 4);
  EXPECT_FALSE(pump_until([] { return outcome.done.load(); }, std::chrono::milliseconds(100)));
  HasherThread::on_read_request_change(HasherThread::HASHER_REQUESTER, request.id, 8);  // ERR_HTTP_NETWORK_FAILED
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(outcome.result, HasherThread::READ_FAILED);
}

TEST_F(HasherMissTest, NoAnswerInTimeFailsAndALateAnswerIsUnknown) {
  LogCapture capture(create_logger("hasher_thread"));
  HasherThread::read_wait_limit_ms = 300;
  HasherThread::read_wait_slice_ms = 50;
  ScriptedReads::Started request = start_and_wait_for_request();
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(outcome.result, HasherThread::READ_FAILED);
  EXPECT_EQ(request.deadline - request.time_created, 300);
  const std::vector<std::string> warnings = capture.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "hasher: async read timed out after 300ms, treating as read failure");
  // Nobody waits for the request any more: it leaves the downloader.
  EXPECT_EQ(reads.withdrawn(), std::vector<uint32_t>{request.id});

  HasherThread::on_read_request_change(HasherThread::HASHER_REQUESTER, request.id, 4);
  EXPECT_EQ(capture.messages(spdlog::level::warn).back(),
            "received read request change for unknown request id " + std::to_string(request.id));
}

TEST_F(HasherMissTest, StoppingAnswersNewJobsAtOnceAndAbortsTheWaitingOne) {
  reads.hold = true;  // the job stays inside its request until released
  HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, 0, &on_chunk);
  ASSERT_TRUE(wait_started(1));

  std::thread stopper([] { HasherThread::stop_thread(); });
  ASSERT_TRUE(pump_until([] { return HasherThread::status() == HasherThread::STOPPING; }));
  outcome.done = false;
  HasherThread::compute_chunk_hash(plain_ref(file), kHasherThreadDrive, 5, &on_chunk);
  ASSERT_TRUE(outcome.done) << "answered on the caller's thread, at once";
  EXPECT_EQ(outcome.result, HasherThread::ABORTED);
  EXPECT_EQ(outcome.chunk_index, 5);

  outcome.done = false;
  reads.release();
  stopper.join();
  EXPECT_EQ(HasherThread::status(), HasherThread::STOPPED);
  EXPECT_EQ(reads.listening, 0) << "the change listener is removed";
  ASSERT_TRUE(wait_done()) << "the aborted job still gives its reference back";
  EXPECT_EQ(outcome.result, HasherThread::ABORTED);
  EXPECT_EQ(HasherThread::status(), HasherThread::STOPPED) << "a late completion does not revive the thread";
}

}  // namespace

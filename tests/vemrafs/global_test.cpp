// The daemon's globals over a real drive database and cache store: which
// blobs are readable, which drive holds a blob and which connection serves
// it, the memory of unreadable blobs on an injected clock, and the stop of
// the main loop. Drive connections are real connection objects that never
// connect: the test gives them the status, remote URI and peers that a
// connection to a drive server would have.
#include "vemrafs/global.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "abstract/model/patch_builder.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "common/io_context.h"
#include "common/os/machine.h"
#include "abstract/base/build_info.h"
#include "support/drive_checkout.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"
#include "vemrafs/drive/drive_connection_impl.h"

namespace {

using Status = DriveConnection::Status;

constexpr uint32_t kDrive = 5;
constexpr char kRemoteUri[] = "wss://drives.test/d/5";
// Start of the injected clock in milliseconds; the tests state their times as offsets from it.
constexpr int64_t kStart = 1700000000000;

// Fills the whole hash with one byte, so different fills stand for different machines, or for
// different contents when committed() uses it.
Hash machine(uint8_t fill) {
  Hash id;
  std::memset(id.bytes, fill, sizeof id.bytes);
  return id;
}

// The size is part of the id, and cache_pages reads it back from there. Blobs of equal size differ
// only by fill.
BlobId committed(uint64_t size, uint8_t fill) {
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, size, machine(fill));
}

// The clock of the unreadable-blob memory.
std::atomic<int64_t> now_ms{kStart};
// A plain function, so that it can be assigned to global::unreadable_blobs_clock; the value behind
// it is atomic because the thread test reads and advances it from eight threads.
int64_t test_clock() { return now_ms.load(); }

// Three whole pages and a partial fourth.
constexpr uint64_t kBlobSize = 3 * CACHE_PAGE_SIZE + 100;
const BlobId kCachedBlob = committed(kBlobSize, 0xC1);
const BlobId kSharedBlob = committed(10, 0x5B);

TreeFixture drive_tree() { return TreeFixture().file("cached.bin", kCachedBlob).file("shared.txt", kSharedBlob); }

// Points the globals at a scratch database, cache and clock for one test. Connections a test puts
// into global::drive_connections belong to the fixture, which destroys them in TearDown.
class GlobalTest : public ::testing::Test {
 protected:
  GlobalTest() : checkout(kDrive, drive_tree(), kRemoteUri) {}

  void SetUp() override {
    global::db = checkout.db();
    global::machine_id = machine(0x11);
    global::unreadable_blobs_clock = test_clock;
    now_ms = kStart;
    {
      // The clock has just gone back to kStart, so stamps left by an earlier test could lie in the
      // future and keep their blobs unreadable. The map is guarded by this mutex.
      std::lock_guard<std::mutex> lock(global::unreadable_blobs_mutex);
      global::unreadable_blobs.clear();
    }
    std::string meta = cache.file("meta"), data = cache.file("data");
    std::filesystem::create_directories(meta);
    std::filesystem::create_directories(data);
    ASSERT_TRUE(FileIO::init(OSPath{meta.size(), meta.data()}, OSPath{data.size(), data.data()}, machine(0x11)));
  }

  void TearDown() override {
    for (auto& [number, connection] : global::drive_connections) {
      // The status was only written by hand, so it goes back to INITIAL before destroy sees a
      // connection that in fact was not made.
      DriveConnectionImpl::from(connection)->status = Status::INITIAL;
      DriveConnection::destroy(connection);
    }
    // The map still holds the pointers just destroyed; clearing it keeps the next test from
    // finding them.
    global::drive_connections.clear();
    FileIO::shutdown();
    global::unreadable_blobs_clock = global::unreadable_blobs_clock_default;
    // The database belongs to checkout, which is destroyed after TearDown, so the global pointer
    // must not outlive it.
    global::db = nullptr;
  }

  // A connection of the drive as if it had connected to remote_uri and
  // reached status.
  DriveConnection* connection_of(uint32_t drive, Status status, const std::string& remote_uri = kRemoteUri) {
    DriveConnection* connection = DriveConnection::init(drive);
    DriveConnectionImpl::from(connection)->status = status;
    DriveConnectionImpl::from(connection)->remote_uri = remote_uri;
    // Hands the connection to the map, from which TearDown destroys it. A second call for the same
    // drive would overwrite the earlier pointer without destroying it, so tests call this once per
    // drive and change the status in place.
    global::drive_connections[drive] = connection;
    return connection;
  }

  // Opens a new transaction for each question, so drafts and drives that the test wrote just
  // before are seen. Nothing is written, so an abort is enough to end it.
  bool readable(uint32_t drive, const BlobId& blob) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    bool result = global::blob_is_readable(txn, drive, blob);
    DriveDB::txn_abort(&txn);
    return result;
  }

  // Returns 0 when no drive holds the blob.
  uint32_t drive_for(const BlobId& blob) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    uint32_t drive = global::get_drive_number_for_blob(txn, blob);
    DriveDB::txn_abort(&txn);
    return drive;
  }

  DriveConnection* connection_for_remote_uri(uint32_t drive) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DriveConnection* connection = global::get_drive_connection_for_remote_uri(txn, drive);
    DriveDB::txn_abort(&txn);
    return connection;
  }

  // Writes the listed pages of the committed blob into its cache file, as
  // bytes fetched from the network.
  void cache_pages(const BlobId& blob, const std::vector<uint64_t>& pages) {
    CacheFileRef ref;
    // On failure ASSERT leaves only this helper, not the calling test. An existing cache file is
    // opened again, so pages can be added over several calls.
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
    CacheFileLock lock = FileIO::acquire(ref);
    uint64_t size = BlobId::get_file_size(blob);
    std::vector<uint8_t> bytes(CACHE_PAGE_SIZE, 0x7E);
    for (uint64_t page : pages) {
      // The last page ends at the file size, not at the page border: for kBlobSize, page 3 covers
      // 100 bytes from 3 * CACHE_PAGE_SIZE.
      uint64_t end = std::min(size, (page + 1) * CACHE_PAGE_SIZE);
      uint8_t state = 0;
      EXPECT_EQ(FileIO::write_page(lock, page * CACHE_PAGE_SIZE, end, bytes.data(), PAGE_WRITE_FETCHED, &state),
                FileIOResult::SUCCESS);
    }
    // The lock is given back first, because unref is told that the caller holds none.
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }

  // Stores a draft record of 100 bytes with the given flags; 0 leaves the flags unset, which makes
  // an open draft. A finished draft also names the committed blob it became, of the same size.
  void put_draft(const BlobId& id, uint8_t flags) {
    Allocator allocator;
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_file_size(100);
    if (flags) builder.set_flags(flags);
    if (flags & BlobDraft::FLAG_FINISHED) builder.set_finished_blob_id(committed(100, 0xF1));
    checkout.put_draft(id, builder.finish());
  }

  // Both members outlive TearDown, so FileIO::shutdown runs while the cache directory still
  // exists.
  ScratchDirectory cache;
  DriveCheckout checkout;
};

// ---- Readability -------------------------------------------------------------

TEST_F(GlobalTest, EmptyBlobIsAlwaysReadable) {
  // A recorded failure must not make the empty blob unreadable.
  global::unreadable_blob_record(BLOB_NONE);
  EXPECT_TRUE(readable(kDrive, BLOB_NONE));
  EXPECT_TRUE(readable(99, BLOB_NONE)) << "even for a drive that does not exist";
}

TEST_F(GlobalTest, RecordedBlobIsUnreadableForThirtySeconds) {
  // Online, so the blob is readable with no byte cached, and a later false can only come from the
  // record.
  connection_of(kDrive, Status::IDLE);
  const BlobId blob = committed(5000, 0x42);
  ASSERT_TRUE(readable(kDrive, blob));

  global::unreadable_blob_record(blob);
  now_ms = kStart + global::UNREADABLE_BLOB_MEMORY_MS - 1;
  EXPECT_FALSE(readable(kDrive, blob)) << "online, but recorded 29,999 ms ago";
  EXPECT_TRUE(global::unreadable_blob_recent(blob));

  // At exactly 30,000 ms the record no longer counts: the window includes its start but not its
  // end.
  now_ms = kStart + global::UNREADABLE_BLOB_MEMORY_MS;
  EXPECT_TRUE(readable(kDrive, blob));
  // Checked before the next call to unreadable_blob_recent, so it was the readable call above that
  // dropped the entry.
  EXPECT_EQ(global::unreadable_blobs.count(blob), 0u) << "the old entry is dropped";
  EXPECT_FALSE(global::unreadable_blob_recent(blob));

  // A new failure starts the thirty seconds again.
  global::unreadable_blob_record(blob);
  // The second record was made at kStart + 30,000, so at kStart + 59,999 it is 29,999 ms old and
  // still counts.
  now_ms = kStart + 2 * global::UNREADABLE_BLOB_MEMORY_MS - 1;
  EXPECT_TRUE(global::unreadable_blob_recent(blob));
  global::unreadable_blob_record(blob);
  // Now 30,010 ms after the second record but only 11 ms after the third. The blob still counts as
  // recent only because the third record replaced the stamp.
  now_ms = kStart + 2 * global::UNREADABLE_BLOB_MEMORY_MS + 10;
  EXPECT_TRUE(global::unreadable_blob_recent(blob)) << "the stamp was replaced";
  // The whole id is the key: a blob of the same size with another hash is unaffected.
  EXPECT_FALSE(global::unreadable_blob_recent(committed(5000, 0x43)));
}

TEST_F(GlobalTest, CommittedBlobOfAnOfflineDriveNeedsEveryByteCached) {
  EXPECT_FALSE(readable(kDrive, kCachedBlob)) << "no cache file";
  // No connection is registered yet, so only the cache can make the blob readable. The gap lies in
  // the middle, so having the last page is not enough.
  cache_pages(kCachedBlob, {0, 1, 3});
  EXPECT_FALSE(readable(kDrive, kCachedBlob)) << "page 2 is missing";
  cache_pages(kCachedBlob, {2});
  EXPECT_TRUE(readable(kDrive, kCachedBlob));

  // Without any byte cached: readable exactly when the connection is online.
  const BlobId uncached = committed(kBlobSize, 0xC2);
  struct Case {
    Status status;
    bool readable;
  };
  // A connection lost for a moment still counts as online, while one that is still in its
  // handshake does not.
  const Case cases[] = {
      {Status::INITIAL, false},      {Status::PENDING_AUTH, false}, {Status::CONNECTING, false},
      {Status::HANDSHAKE, false},    {Status::ERROR_NETWORK, false}, {Status::IDLE, true},
      {Status::PULLING, true},       {Status::PUSHING, true},       {Status::CONNECTION_TEMP_LOST, true},
  };
  DriveConnection* connection = connection_of(kDrive, Status::INITIAL);
  for (const Case& c : cases) {
    DriveConnectionImpl::from(connection)->status = c.status;
    EXPECT_EQ(readable(kDrive, uncached), c.readable) << DriveConnection::status_name(c.status);
    // A fully cached blob stays readable whatever the connection's status.
    EXPECT_TRUE(readable(kDrive, kCachedBlob)) << DriveConnection::status_name(c.status);
  }
}

TEST_F(GlobalTest, DraftReadabilityByFlagsConnectionAndPeer) {
  const Hash peer = machine(0x77);
  struct Case {
    const char* name;
    uint8_t flags;
    Status status;
    bool peer_connected;
    bool readable;
  };
  // A local draft needs no connection. The others must be frozen, the drive online and the draft's
  // own machine among the connected peers; with one of these missing, as in "peer away" where the
  // status is IDLE but the set is empty, the draft is unreadable.
  const Case cases[] = {
      {"local, offline", BlobDraft::FLAG_LOCAL, Status::INITIAL, false, true},
      {"local and frozen, offline", BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN, Status::INITIAL, false, true},
      {"frozen, online, peer connected", BlobDraft::FLAG_FROZEN, Status::IDLE, true, true},
      {"frozen, online, peer away", BlobDraft::FLAG_FROZEN, Status::IDLE, false, false},
      {"frozen, offline, peer known", BlobDraft::FLAG_FROZEN, Status::ERROR_NETWORK, true, false},
      {"finished, online, peer connected", BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED, Status::PULLING, true,
       true},
      {"open, online, peer connected", 0, Status::IDLE, true, false},
  };
  DriveConnection* connection = connection_of(kDrive, Status::INITIAL);
  uint64_t counter = 1;
  for (const Case& c : cases) {
    // A new counter for each case gives a new id, so no case meets the record of an earlier one.
    const BlobId draft = BlobId::create(peer, counter++);
    put_draft(draft, c.flags);
    DriveConnectionImpl::from(connection)->status = c.status;
    // The cases share one connection, so the peer of the previous case must go first.
    DriveConnectionImpl::from(connection)->peers.clear();
    if (c.peer_connected) DriveConnectionImpl::from(connection)->peers.insert(peer);
    EXPECT_EQ(readable(kDrive, draft), c.readable) << c.name;
  }

  // Another machine than the draft's being connected does not help.
  const BlobId draft = BlobId::create(peer, counter++);
  put_draft(draft, BlobDraft::FLAG_FROZEN);
  DriveConnectionImpl::from(connection)->status = Status::IDLE;
  // The draft's id names machine 0x77; only 0x78 is connected now.
  DriveConnectionImpl::from(connection)->peers = {machine(0x78)};
  EXPECT_FALSE(readable(kDrive, draft));

  // A draft id without a record, whatever the connection knows.
  DriveConnectionImpl::from(connection)->peers = {peer};
  // The records above use the counters 1 to 8, so 999 has none. The right peer and an online drive
  // do not make up for that.
  EXPECT_FALSE(readable(kDrive, BlobId::create(peer, 999)));
}

TEST_F(GlobalTest, ConnectionOfAnotherDriveWithTheSameRemoteServesTheBlob) {
  // Drive 6 gets the remote URI of drive 5 but no connection of its own.
  checkout.add_drive(6, TreeFixture().file("x.txt"), kRemoteUri);
  connection_of(kDrive, Status::IDLE);
  const BlobId uncached = committed(kBlobSize, 0xC3);
  EXPECT_TRUE(readable(6, uncached)) << "drive 5's connection talks to drive 6's remote";
}

// ---- Connections for drives and blobs ------------------------------------

TEST_F(GlobalTest, ConnectionForRemoteUri) {
  checkout.add_drive(6, TreeFixture().file("x.txt"), kRemoteUri);
  checkout.add_drive(7, TreeFixture().file("y.txt"), "wss://drives.test/d/7");
  checkout.add_drive(8, TreeFixture().file("z.txt"));
  // Drive 3 is not in the database: a connection under the drive's own number is found without a
  // drive record.
  DriveConnection* other = connection_of(3, Status::IDLE, "wss://drives.test/d/3");
  DriveConnection* five = connection_of(kDrive, Status::IDLE);

  EXPECT_EQ(connection_for_remote_uri(kDrive), five);
  EXPECT_EQ(connection_for_remote_uri(6), five) << "the same remote URI";
  EXPECT_EQ(connection_for_remote_uri(3), other) << "its own connection";
  EXPECT_EQ(connection_for_remote_uri(7), nullptr) << "no connection talks to its remote";
  EXPECT_EQ(connection_for_remote_uri(8), nullptr) << "an empty remote URI";
  EXPECT_EQ(connection_for_remote_uri(99), nullptr) << "an unknown drive";

  // With a connection of its own, drive 6 is served by it.
  DriveConnection* six = connection_of(6, Status::CONNECTING);
  // Its own connection wins although it is still connecting and drive 5's, to the same remote, is
  // idle.
  EXPECT_EQ(connection_for_remote_uri(6), six);
  EXPECT_EQ(global::get_drive_connection_for_drive(6), six);
  // This lookup goes by drive number alone and does not compare remote URIs.
  EXPECT_EQ(global::get_drive_connection_for_drive(7), nullptr);
}

TEST_F(GlobalTest, DriveForBlobPrefersADriveWithAConnection) {
  // The shared blob is now in the trees of drives 5 and 7, the cached blob only in that of drive
  // 5.
  checkout.add_drive(7, TreeFixture().file("copy.txt", kSharedBlob), "wss://drives.test/d/7");
  EXPECT_EQ(drive_for(kSharedBlob), kDrive) << "no connections: the first drive";
  EXPECT_EQ(drive_for(kCachedBlob), kDrive);

  // INITIAL is enough here: the preference asks whether a connection exists, not whether it is
  // online.
  DriveConnection* seven = connection_of(7, Status::INITIAL, "wss://drives.test/d/7");
  EXPECT_EQ(drive_for(kSharedBlob), 7u) << "the drive with a connection first";
  EXPECT_EQ(drive_for(kCachedBlob), kDrive) << "then every drive";

  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
  EXPECT_EQ(global::get_drive_connection_for_blob(txn, kSharedBlob), seven);
  EXPECT_EQ(global::get_drive_connection_for_blob(txn, kCachedBlob), nullptr) << "drive 5 has no connection";
  EXPECT_EQ(global::get_drive_connection_for_blob(txn, committed(3, 0xAA)), nullptr) << "no drive";
  DriveDB::txn_abort(&txn);
}

TEST_F(GlobalTest, DriveForBlobFindsLocalPatchesAndNothingElse) {
  checkout.add_drive(7, TreeFixture().file("y.txt", "y"), "wss://drives.test/d/7");
  const BlobId written = committed(77, 0x3C);
  // In no tree and no patch yet, so the answer is 0.
  EXPECT_EQ(drive_for(written), 0u);

  // Replaces y.txt in drive 7 by a local patch only. The committed tree keeps the old blob, so
  // both ids lead to drive 7.
  checkout.set_blob_locally("y.txt", fixture_blob("y"), written, 7);
  EXPECT_EQ(drive_for(written), 7u) << "only drive 7's local patch sets it";
  EXPECT_EQ(drive_for(fixture_blob("y")), 7u) << "still in the committed tree";
}

TEST_F(GlobalTest, DriveForBlobIsZeroWhenTheDrivesCannotBeRead) {
  // A copy of the database whose drives table handle was never opened.
  // The copy shares the environment and is never closed.
  DriveDB broken = *checkout.db();
  broken.dbi_drives = 200;
  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
  // The lookup reaches its table handles through txn.db, so the open transaction now meets the bad
  // handle and the read fails.
  txn.db = &broken;
  LogCapture capture;
  EXPECT_EQ(global::get_drive_number_for_blob(txn, kSharedBlob), 0u);
  EXPECT_EQ(capture.messages(spdlog::level::critical),
            (std::vector<std::string>{"DriveDB::lookup_all_drives() failed"}));
  // The real database goes back in before the abort, so the transaction ends on the object it
  // began with.
  txn.db = checkout.db();
  DriveDB::txn_abort(&txn);
}

// ---- Concurrency ---------------------------------------------------------------

// Eight threads record and ask at once, each about blobs of its own and
// about blobs every thread shares, while the clock moves.
TEST(UnreadableBlobsThreads, RecordAndAskFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  global::unreadable_blobs_clock = test_clock;
  now_ms = kStart;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        // The fills 1 to 8 differ from 0xEE, so a thread's own blobs cannot coincide with the
        // shared ones, which take 16 sizes.
        const BlobId own = committed(static_cast<uint64_t>(round), static_cast<uint8_t>(t + 1));
        const BlobId shared = committed(static_cast<uint64_t>(round % 16), 0xEE);
        global::unreadable_blob_record(own);
        global::unreadable_blob_record(shared);
        // Only this thread writes own, and the clock never moves 30 s.
        if (!global::unreadable_blob_recent(own)) wrong++;
        global::unreadable_blob_recent(shared);
        // One millisecond per round adds up to 8 * 2000 = 16,000 ms, below the 30,000 at which an
        // entry expires, so no entry is dropped and the final count is exact.
        now_ms++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  {
    std::lock_guard<std::mutex> lock(global::unreadable_blobs_mutex);
    // 16,000 own blobs and 16 shared ones make 16,016. The count relies on the map being empty at
    // the start.
    EXPECT_EQ(global::unreadable_blobs.size(), static_cast<size_t>(kThreads * kRounds + 16));
    global::unreadable_blobs.clear();
  }
  global::unreadable_blobs_clock = global::unreadable_blobs_clock_default;
}

// ---- Stopping ------------------------------------------------------------------

int hook_runs = 0;
void count_hook_run() { hook_runs++; }

// Four stop requests, two from outside the loop and two from a handler inside it, must lead to a
// single run of the hook.
TEST(GlobalStop, StopRunsTheHookOnceAndStopsTheLoop) {
  hook_runs = 0;
  global::set_stop_hook(count_hook_run);
  global::stop();
  EXPECT_FALSE(global::is_stopping()) << "stop only posts";
  io_context_post([] {
    global::stop();
    global::stop();
  });
  global::stop();
  io_context_run();  // returns only once the loop is stopped
  EXPECT_TRUE(global::is_stopping());
  EXPECT_EQ(hook_runs, 1);

  // Later requests change nothing.
  context.restart();
  global::stop();
  // Runs handlers until none is ready, so the late request has been dealt with before the checks.
  while (io_context_poll_one() != 0) {
  }
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(global::is_stopping());

  // The hook and the stopping flag are global and would otherwise carry over into the next test.
  global::set_stop_hook(nullptr);
  global::reset_stop();
  EXPECT_FALSE(global::is_stopping());
}

TEST(GlobalStop, WithoutAHookTheLoopStillStops) {
  global::set_stop_hook(nullptr);
  io_context_post([] { global::stop(); });
  io_context_run();
  EXPECT_TRUE(global::is_stopping());
  context.restart();
  // Together with the restart above, this leaves the shared loop usable for later tests.
  global::reset_stop();
}

// ---- Initial values ------------------------------------------------------------

TEST(GlobalInitialValues, SetWhenTheProgramStarts) {
  EXPECT_EQ(global::RUN_FLAGS_DEFAULT, 0x0C);
  EXPECT_EQ(sizeof(global::RunFlags), 1u);
  EXPECT_EQ(global::user_agent, std::string(to_string_view(global::get_user_agent())));
  Allocator allocator;
  EXPECT_EQ(global::machine_description, std::string(to_string_view(get_machine_name(&allocator))));
  // The lower bound is ten years of 365 days, 315,360,000,000 ms, before kStart; LL keeps the
  // product from overflowing a 32-bit int.
  EXPECT_GT(global::time_started, kStart - 1000LL * 86400 * 365 * 10);
  // The default clock, read now, is the upper bound, so both values must use the same unit and
  // epoch.
  EXPECT_LE(global::time_started, global::unreadable_blobs_clock_default());
  EXPECT_FALSE(global::mount_event_stream.is_open());
  EXPECT_EQ(global::mount_event_stream.descriptor(), -1);
}

}  // namespace

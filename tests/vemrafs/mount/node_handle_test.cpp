// Open-file handles: pool ids, their refusal when stale or foreign, the
// generation's wrap, a handle kept alive by an operation's reference, the
// close family with shared opens and read-ahead cancels, the size of an
// open file, and the read statistics' windows on an injected clock.

#include "vemrafs/mount/node_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/event_emitter.h"
#include "support/log_capture.h"
#include "support/main_loop_pump.h"
#include "vemrafs/mount/mount_ops_fixture.h"
#include "vemrafs/network/read_request.h"

namespace {

constexpr uint64_t kTagMask = 0xFFFFFFFF00000000;

// An id packs three fields: the pool's tag in the upper 32 bits, the generation in bits 24 to 31
// and the slot in the lower 24. A low word of 0x05000003, for example, is generation 5 of slot 3.
uint32_t generation_of(uint64_t id) { return static_cast<uint32_t>((id >> 24) & 0xFF); }
uint32_t slot_of(uint64_t id) { return static_cast<uint32_t>(id & 0xFFFFFF); }

class NodeHandleTest : public MountOpsTest {
 protected:
  // Takes the open-nodes lock itself, so a test must call it before holding that lock. The new
  // handle is entered in mount.open_nodes under its inode.
  NodeHandle* open(uint64_t ino, CacheFileRef ref = {}) {
    OpenNodesLock lock(mount.open_nodes_mutex);
    return handle_new(&mount, ino, std::move(ref), lock);
  }
  // The address handed on is that of the parameter, so the caller's own pointer keeps its value.
  // It must not be followed after the close that drops the last reference.
  bool close(NodeHandle* handle) {
    OpenNodesLock lock(mount.open_nodes_mutex);
    return handle_close(&mount, DriveDB::Txn{}, &handle, lock, HANDLE_FLUSH_STAMP_MTIME);
  }
};

TEST_F(NodeHandleTest, IdsCarryTheNodeTagAndResolveWhileTheHandleLives) {
  NodeHandle* handle = handle_alloc(1);
  ASSERT_NE(handle, nullptr);
  uint64_t id = handle_get_id(handle);
  EXPECT_EQ(id & kTagMask, uint64_t{0x4E4F4445} << 32);
  EXPECT_NE(generation_of(id), 0u);

  NodeHandle* fetched = handle_fetch_and_ref(id);
  EXPECT_EQ(fetched, handle);
  // A new handle starts with one reference, owned by whoever allocated it, and each fetch by id
  // adds one. Unref also clears the pointer it is given, so a released reference cannot be used by
  // mistake.
  EXPECT_EQ(handle_get_ref_count(handle), 2);
  handle_unref(&fetched);
  EXPECT_EQ(fetched, nullptr);
  EXPECT_EQ(handle_get_ref_count(handle), 1);
  handle_unref(&handle);
  EXPECT_EQ(handle_fetch_and_ref(id), nullptr) << "the id of a freed handle is stale";
}

TEST_F(NodeHandleTest, ForeignZeroGenerationAndStaleIdsAreRefused) {
  NodeHandle* handle = handle_alloc(1);
  uint64_t id = handle_get_id(handle);
  struct Case {
    const char* what;
    uint64_t id;
  };
  // Each case changes one part of a valid id. The wrong generation is computed as g % 255 + 1, so
  // 5 becomes 6 and 255 becomes 1: it stays within 1 to 255 and differs from the real one. The
  // last case names the highest slot the 24 bits can hold.
  for (Case c : {Case{"no handle", 0}, Case{"another pool's tag", (uint64_t{0x5354524D} << 32) | (id & 0xFFFFFFFF)},
                 Case{"generation 0", id & ~uint64_t{0xFF000000}},
                 Case{"another generation", (id & ~uint64_t{0xFF000000}) | (uint64_t{generation_of(id) % 255 + 1} << 24)},
                 Case{"a slot never made", (id & kTagMask) | (uint64_t{1} << 24) | 0xFFFFFF}}) {
    EXPECT_EQ(handle_fetch_and_ref(c.id), nullptr) << c.what;
  }
  EXPECT_EQ(handle_get_ref_count(handle), 1) << "refused ids take no reference";
  handle_unref(&handle);
}

TEST_F(NodeHandleTest, ASlotsGenerationWrapsFrom255ToOne) {
  // Freed slots are reused oldest first: cycle until one slot has been
  // handed out 256 times and follow its generations.
  NodeHandle* first = handle_alloc(1);
  uint64_t first_id = handle_get_id(first);
  handle_unref(&first);
  std::vector<uint32_t> generations{generation_of(first_id)};
  // 257 recorded generations make 256 steps, more than the 255 values in use, so the wrap is
  // crossed wherever the slot began. The bound lets up to 64 free slots take turns: 256 further
  // uses of one slot then need 256 * 64 allocations. It also ends the loop if the slot does not
  // come round.
  for (int i = 0; i < 256 * 64 && generations.size() < 257; ++i) {
    NodeHandle* handle = handle_alloc(1);
    uint64_t id = handle_get_id(handle);
    if (slot_of(id) == slot_of(first_id)) generations.push_back(generation_of(id));
    handle_unref(&handle);
  }
  ASSERT_EQ(generations.size(), 257u);
  for (size_t i = 1; i < generations.size(); ++i) {
    // The step after 255 goes to 1 because an id with generation 0 is refused.
    uint32_t expected = generations[i - 1] == 255 ? 1 : generations[i - 1] + 1;
    ASSERT_EQ(generations[i], expected) << "after " << generations[i - 1];
  }
}

TEST_F(NodeHandleTest, AnOperationsReferenceKeepsAClosedHandleAliveUntilItEnds) {
  NodeHandle* handle = open(42);
  ASSERT_NE(handle, nullptr);
  uint64_t id = handle_get_id(handle);
  NodeHandle* operation = handle_fetch_and_ref(id);

  // The close takes the handle out of open_nodes and drops the reference held there. The
  // operation's reference keeps the slot occupied, so the id goes stale with the last unref, not
  // with the close.
  EXPECT_TRUE(close(handle));
  EXPECT_TRUE(mount.open_nodes.empty());
  NodeHandle* late = handle_fetch_and_ref(id);
  EXPECT_EQ(late, operation) << "the id still resolves while the operation runs";
  handle_unref(&late);

  handle_unref(&operation);
  EXPECT_EQ(handle_fetch_and_ref(id), nullptr);
}

TEST_F(NodeHandleTest, SharedOpensCloseOnceTheLastOneGoes) {
  NodeHandle* handle = open(42);
  ++handle->open_count;  // a second open of the same inode
  EXPECT_TRUE(close(handle));
  ASSERT_EQ(mount.open_nodes.count(42), 1u) << "the first close leaves the handle open";
  EXPECT_EQ(mount.open_nodes.at(42)->open_count, 1);
  EXPECT_TRUE(close(mount.open_nodes.at(42)));
  EXPECT_TRUE(mount.open_nodes.empty());
}

TEST_F(NodeHandleTest, CloseAndCommitRunsInItsOwnTransaction) {
  NodeHandle* handle = open(42);
  uint64_t id = handle_get_id(handle);
  // Called without a lock or a transaction, unlike handle_close. The caller's pointer is cleared
  // by the call.
  EXPECT_TRUE(handle_close_and_commit(&mount, &handle, HANDLE_FLUSH_KEEP_MTIME));
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(mount.open_nodes.empty());
  EXPECT_EQ(handle_fetch_and_ref(id), nullptr);
}

std::vector<uint64_t> cancelled;
void on_cancel(const uint64_t& ino) { cancelled.push_back(ino); }

TEST_F(NodeHandleTest, ReadAheadIsCancelledOncePerHandleThatStartedIt) {
  int listener = ReadAheadCancelEmitter::add_listener(on_cancel);
  cancelled.clear();

  open(1001)->read_ahead_started = true;
  open(1002);
  open(1003)->read_ahead_started = true;
  NodeHandle* quiet = open(1004);
  NodeHandle* reading = open(1005);
  reading->read_ahead_started = true;

  EXPECT_TRUE(close(quiet));
  // Handles 1001, 1002 and 1003 are left to handle_close_all. Of the five, 1002 and 1004 started
  // no read-ahead and must not show up among the cancels.
  EXPECT_TRUE(close(reading));
  {
    OpenNodesLock lock(mount.open_nodes_mutex);
    handle_close_all(&mount, lock);
  }
  EXPECT_TRUE(mount.open_nodes.empty());
  ASSERT_TRUE(pump_main_loop_until([] { return cancelled.size() >= 3; }));
  // The cancels are delivered through the main loop, after the closes have returned. Pumping a
  // little longer once three have arrived gives a surplus one the chance to show. Inode 1005 comes
  // first because it was closed on its own before the rest.
  pump_main_loop_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cancelled, (std::vector<uint64_t>{1005, 1001, 1003}));
  ReadAheadCancelEmitter::remove_listener(listener);
}

TEST_F(NodeHandleTest, OpenSizeIsTheCacheFilesSizeOnlyForItsOwnBlob) {
  const BlobId blob = committed_blob(12345, 0x42);
  // A marker value: the refused lookups must leave the caller's size alone, which is checked
  // before the one that succeeds overwrites it with 12345.
  uint64_t size = 99;
  {
    OpenNodesLock lock(mount.open_nodes_mutex);
    EXPECT_FALSE(get_size_in_open_handle(&mount, 42, blob, &size)) << "no handle";
  }
  open(42);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
  open(43, std::move(ref));

  OpenNodesLock lock(mount.open_nodes_mutex);
  // A handle without a cache file knows no size: the caller asks the
  // database rather than taking 0.
  EXPECT_FALSE(get_size_in_open_handle(&mount, 42, blob, &size)) << "a handle without a cache file";
  EXPECT_FALSE(get_size_in_open_handle(&mount, 43, committed_blob(777, 0x43), &size)) << "another blob";
  EXPECT_EQ(size, 99u);
  EXPECT_TRUE(get_size_in_open_handle(&mount, 43, blob, &size));
  EXPECT_EQ(size, 12345u);
}

TEST_F(NodeHandleTest, OriginKeepsTheFirstNameAndTheLatestParent) {
  uint64_t file = checkout.ino("dir/file");
  NodeHandle* handle = open(file);
  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
  handle_record_origin(txn, handle);
  EXPECT_EQ(handle->origin_parent_ino, checkout.ino("dir"));
  EXPECT_STREQ(handle->original_name, "file");
  // Both fields are overwritten with values the database does not hold, so the second call shows
  // which of them it writes: the name survives, while the parent goes from 5 back to the inode of
  // dir.
  std::strcpy(handle->original_name, "kept");
  handle->origin_parent_ino = 5;
  handle_record_origin(txn, handle);
  EXPECT_STREQ(handle->original_name, "kept");
  EXPECT_EQ(handle->origin_parent_ino, checkout.ino("dir"));
  DriveDB::txn_abort(&txn);
}

// ---- Read statistics ----

std::atomic<int64_t> now_ns{0};
// Stands in for the real clock, so that a window ages only when a test advances now_ns. The value
// is atomic because several threads read it in the last test.
int64_t test_clock() { return now_ns.load(); }

class ReadStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    read_stats_clock = test_clock;
    // The statistics are shared by the whole process, so they are reset before each test and again
    // after it, when the default clock is back.
    read_stats_reset_for_tests();
    now_ns = 1'000'000'000;
  }
  void TearDown() override {
    read_stats_clock = read_stats_clock_default;
    read_stats_reset_for_tests();
  }
  LogCapture capture{spdlog::get("readstats")};
};

TEST_F(ReadStatsTest, OneLinePerTenSecondWindow) {
  read_stats_record(true, 100);  // opens the window
  now_ns += 4'000'000'000;
  read_stats_record(false, 50);
  now_ns += 5'999'999'999;
  read_stats_record(true, 200);
  EXPECT_TRUE(capture.messages().empty()) << "the window is not 10 s old yet";

  // The records so far came at 0, 4 and 9.999999999 s; this nanosecond makes the window exactly 10
  // s old. The record that triggers the report is counted in it: hits of 100, 200 and 0 bytes
  // against one miss of 50 give 3 of 4, or 75.0%.
  now_ns += 1;
  read_stats_record(true, 0);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"read stats: hits=3 misses=1 hit_rate=75.0% hit_bytes=300 "
                                                          "miss_bytes=50 window_s=10"}));

  // The next window starts at that report with fresh counters.
  now_ns += 3'000'000'000;
  read_stats_record(false, 7);
  // The window is now 3 + 12 = 15 s old. A report is written when a record arrives, not when the
  // 10 s run out, and window_s gives the real age. The late miss is included: 7 + 8 = 15 bytes.
  now_ns += 12'000'000'000;
  read_stats_record(false, 8);
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[1], "read stats: hits=0 misses=2 hit_rate=0.0% hit_bytes=0 miss_bytes=15 window_s=15");
}

TEST_F(ReadStatsTest, ExactlyOneThreadReportsAWindow) {
  read_stats_record(true, 1);
  now_ns += READ_STATS_WINDOW_NS;
  std::vector<std::thread> threads;
  // Four threads race to report the same expired window. The clock stands still meanwhile, so the
  // window opened by the winner has age 0 and none of the 4000 records can produce a second line.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) read_stats_record(i % 2 == 0, 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(capture.messages().size(), 1u);
}

}  // namespace

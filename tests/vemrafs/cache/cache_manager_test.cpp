// The cache manager over real cache directories and the cache state's
// drive database: rescan, peek, inode and transfer changes, the timers'
// arming rules, the size queries and the wiring to the main loop.
#include "vemrafs/cache/cache_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "abstract/types/path.h"
#include "cache_manager_fixture.h"

namespace cache_test {
namespace {

TEST_F(CacheManagerTest, InitArmsTheTimersAndDestroyStopsEverything) {
  init();
  ASSERT_EQ(timers.timers.size(), 7u);
  const CacheManager::TimerFlags& flags = CacheManager::timer_flags();
  EXPECT_TRUE(flags.rescan_timer_active);
  EXPECT_TRUE(flags.peek_timer_active);
  EXPECT_TRUE(flags.pin_check_timer_active);
  EXPECT_TRUE(flags.transfers_change_timer_active);  // the start-up's own transfer change
  EXPECT_TRUE(flags.clean_timer_active);
  EXPECT_FALSE(flags.ino_change_timer_active);
  EXPECT_EQ(timer(RESCAN).last_delay_ms, CacheManager::RESCAN_PERIOD_MS);
  EXPECT_EQ(timer(PEEK).last_delay_ms, CacheManager::PEEK_PERIOD_MS);
  // The pin reload after the first check asks for the next one at once.
  EXPECT_EQ(timer(PIN_CHECK).last_delay_ms, CacheManager::PIN_CHECK_IMMEDIATE_MS);
  EXPECT_EQ(timer(TRANSFERS_CHANGE_TIMER).last_delay_ms, CacheManager::TRANSFERS_CHANGE_DELAY_MS);
  EXPECT_EQ(timer(CLEAN).last_delay_ms, CacheManager::FIRST_CLEAN_DELAY_MS);
  EXPECT_EQ(CacheManager::time_next_clean, fixture_now + CacheManager::FIRST_CLEAN_DELAY_MS);

  // The periodic ticks re-arm themselves.
  timer(RESCAN).fire();
  timer(PEEK).fire();
  timer(PIN_CHECK).fire();
  EXPECT_TRUE(timer(RESCAN).pending && timer(PEEK).pending && timer(PIN_CHECK).pending);
  EXPECT_EQ(timer(RESCAN).starts, 2);

  // An immediate pin check replaces the pending period.
  CacheManager::pin_check_timer_set_immediate();
  EXPECT_EQ(timer(PIN_CHECK).last_delay_ms, CacheManager::PIN_CHECK_IMMEDIATE_MS);
  timer(PIN_CHECK).fire();
  EXPECT_EQ(timer(PIN_CHECK).last_delay_ms, CacheManager::PIN_CHECK_PERIOD_MS);

  CacheManager::destroy();
  EXPECT_FALSE(CacheManager::running());
  EXPECT_FALSE(flags.rescan_timer_active || flags.peek_timer_active || flags.pin_check_timer_active ||
               flags.transfers_change_timer_active || flags.clean_timer_active || flags.ino_change_timer_active);
  // The listeners are gone: events arm nothing and queue nothing.
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  dispatch_inodes_change({scene.ino("docs")});
  EXPECT_FALSE(flags.transfers_change_timer_active || flags.ino_change_timer_active);
  EXPECT_TRUE(CacheManager::changed_inos_queue.empty());
}

// The end-to-end tests' hook: set in the environment, init takes the
// rescan period and the first clean's delay from it; the other delays stay.
TEST_F(CacheManagerTest, TestHookShortensTheRescanAndTheFirstClean) {
  ASSERT_EQ(setenv(CacheManager::TEST_DELAYS_VARIABLE, "rescan=700,first-clean=3000", 1), 0);
  init();
  unsetenv(CacheManager::TEST_DELAYS_VARIABLE);
  EXPECT_EQ(timer(RESCAN).last_delay_ms, 700);
  EXPECT_EQ(timer(CLEAN).last_delay_ms, 3000);
  EXPECT_EQ(CacheManager::time_next_clean, fixture_now + 3000);
  EXPECT_EQ(timer(PEEK).last_delay_ms, CacheManager::PEEK_PERIOD_MS);
  // The rescan keeps its short period.
  timer(RESCAN).fire();
  EXPECT_EQ(timer(RESCAN).last_delay_ms, 700);
}

TEST_F(CacheManagerTest, TestHookThatDoesNotReadChangesNothing) {
  ASSERT_EQ(setenv(CacheManager::TEST_DELAYS_VARIABLE, "rescan=0", 1), 0);
  init();
  unsetenv(CacheManager::TEST_DELAYS_VARIABLE);
  EXPECT_EQ(timer(RESCAN).last_delay_ms, CacheManager::RESCAN_PERIOD_MS);
  EXPECT_EQ(timer(CLEAN).last_delay_ms, CacheManager::FIRST_CLEAN_DELAY_MS);
}

TEST(CacheManagerTestDelays, ReadsOnlyRescanAndFirstCleanAboveZero) {
  struct Case {
    const char* text;
    bool ok;
    int64_t rescan_ms;
    int64_t first_clean_ms;
  };
  const int64_t R = CacheManager::RESCAN_PERIOD_MS, C = CacheManager::FIRST_CLEAN_DELAY_MS;
  const Case cases[] = {
      {"rescan=1000,first-clean=5000", true, 1000, 5000},
      {"first-clean=2500", true, R, 2500},
      {"rescan=1", true, 1, C},
      {"", false, R, C},
      {"rescan", false, R, C},
      {"rescan=", false, R, C},
      {"rescan=0", false, R, C},
      {"rescan=-5", false, R, C},
      {"rescan=10x", false, R, C},
      {"rescan=1000,", false, R, C},
      {"rescan=1000,peek=5", false, R, C},
      {"first_clean=5000", false, R, C},
      {"rescan=99999999999999999999", false, R, C},
  };
  for (const Case& c : cases) {
    CacheManager::Delays delays;
    std::string error;
    EXPECT_EQ(CacheManager::parse_test_delays(c.text, &delays, &error), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(delays.rescan_ms, c.rescan_ms) << '"' << c.text << '"';
    EXPECT_EQ(delays.first_clean_ms, c.first_clean_ms) << '"' << c.text << '"';
    EXPECT_EQ(delays.peek_ms, CacheManager::PEEK_PERIOD_MS) << '"' << c.text << '"';
    EXPECT_EQ(error.empty(), c.ok) << '"' << c.text << '"' << ": " << error;
  }
}

// Found at init, lost when its files go behind the manager's back, found
// again when they come back; another machine's draft never.
TEST_F(CacheManagerTest, RescanReportsLostAndFoundFiles) {
  make_complete_cache_file(scene.report);
  make_complete_cache_file(scene.cat);
  make_own_draft(scene.own_draft, scene.cat);
  // Another machine's draft in the inbound directory.
  {
    std::string meta = meta_path(scene.other_draft);
    std::string parent = meta.substr(0, meta.rfind('/'));
    std::filesystem::create_directories(parent);
    write_file_text(meta, read_file_text(meta_path(scene.report)));
    write_file_text(data_path(scene.other_draft), "dog");
  }
  init();
  const uint64_t report = scene.ino("docs/deep/er/report");
  ASSERT_NE(scene.file(scene.report), nullptr);
  EXPECT_TRUE(scene.file(scene.report)->found);
  EXPECT_EQ(scene.ino_refs(scene.report), Inos{report});
  ASSERT_NE(scene.file(scene.own_draft), nullptr);
  EXPECT_TRUE(scene.file(scene.own_draft)->found);
  EXPECT_EQ(scene.state.own_drafts.count(scene.own_draft), 1u);
  // The other machine's draft is referenced by photos/dog, but never found.
  const CacheFileInfo* other = scene.file(scene.other_draft);
  EXPECT_TRUE(other == nullptr || !other->found);

  const std::string meta = read_file_text(meta_path(scene.report));
  const std::string data = read_file_text(data_path(scene.report));
  std::remove(meta_path(scene.report).c_str());
  std::remove(data_path(scene.report).c_str());
  timer(RESCAN).fire();
  // Lost, and with nothing else keeping it, swept from the state.
  EXPECT_EQ(scene.file(scene.report), nullptr);
  EXPECT_EQ(scene.node(report), nullptr);

  write_file_text(meta_path(scene.report), meta);
  write_file_text(data_path(scene.report), data);
  timer(RESCAN).fire();
  ASSERT_NE(scene.file(scene.report), nullptr);
  EXPECT_TRUE(scene.file(scene.report)->found);
  EXPECT_EQ(scene.ino_refs(scene.report), Inos{report});
  other = scene.file(scene.other_draft);
  EXPECT_TRUE(other == nullptr || !other->found);

  // Nothing changed since: no transaction, no batch.
  const CacheManager::Counters before = CacheManager::counters();
  timer(RESCAN).fire();
  EXPECT_EQ(CacheManager::counters().transactions, before.transactions);
  EXPECT_EQ(CacheManager::counters().batches, before.batches);
}

// One tick handles every ino that arrived before it, in arrival order,
// and brings held inodes up to date with the database.
TEST_F(CacheManagerTest, InodeChangesAreCoalescedAndApplied) {
  make_complete_cache_file(scene.shared);
  make_complete_cache_file(scene.report);
  init();
  const uint64_t root = scene.root(), docs = scene.ino("docs"), readme = scene.ino("docs/readme"),
                 notes = scene.ino("docs/notes"), report = scene.ino("docs/deep/er/report"),
                 other = scene.ino("other", CacheScene::DRIVE_2);
  ASSERT_NE(scene.node(readme), nullptr);
  ASSERT_NE(scene.node(notes), nullptr);

  // Unchanged, unknown and not below a pin, or the root: nothing at all.
  const int pin_check_starts = timer(PIN_CHECK).starts;
  const uint64_t batches = CacheManager::counters().batches;
  dispatch_inodes_change({root, readme, other});
  timer(INO_CHANGE).fire();
  EXPECT_EQ(timer(PIN_CHECK).starts, pin_check_starts);
  EXPECT_NE(scene.node(root), nullptr);
  EXPECT_EQ(scene.node(other), nullptr);
  EXPECT_EQ(CacheManager::counters().ino_change_ticks, 1u);

  // The state believes readme has another name; notes leaves its tree;
  // report gets another blob in the local patch.
  scene.batch([&](Update& update, const BlobRelations&) {
    update.inode_renamed(readme, docs, {3, "old"});
    update.done(Update::Cleanup::NO);
  });
  scene.unlink_keeping_reference_rows(notes);
  scene.set_blobs_in_local_patch({{report, scene.report, scene.shared}});

  // Two events, the second 100 ms later (before the tick): one wait.
  dispatch_inodes_change({report, notes});
  dispatch_inodes_change({readme, report});
  EXPECT_EQ(timer(INO_CHANGE).starts, 2);
  EXPECT_EQ(timer(INO_CHANGE).last_delay_ms, CacheManager::INO_CHANGE_DELAY_MS);
  EXPECT_EQ(queued_inos(), (Inos{report, notes, readme, report}));
  timer(INO_CHANGE).fire();
  EXPECT_EQ(CacheManager::counters().ino_change_ticks, 2u);
  EXPECT_TRUE(CacheManager::changed_inos_queue.empty());
  EXPECT_GT(CacheManager::counters().batches, batches);

  EXPECT_EQ(scene.node(notes), nullptr);
  EXPECT_EQ(scene.name(readme), "readme");
  ASSERT_NE(scene.node(report), nullptr);
  EXPECT_TRUE(BlobId::equal(scene.node(report)->blob_id, scene.shared));
  // A change arms the pin check at once.
  EXPECT_EQ(timer(PIN_CHECK).starts, pin_check_starts + 1);
  EXPECT_EQ(timer(PIN_CHECK).last_delay_ms, CacheManager::PIN_CHECK_IMMEDIATE_MS);
}

// A new inode below a pinned directory enters pinned at the next tick.
TEST_F(CacheManagerTest, NewInodeBelowAPinEntersPinned) {
  init();
  const uint64_t photos = scene.ino("photos"), cat = scene.ino("photos/cat");
  scene.pin({photos});
  // Drop cat as if it had just appeared in the tree.
  scene.batch([&](Update& update, const BlobRelations&) {
    update.inode_unlinked(cat);
    update.done(Update::Cleanup::NO);
  });
  ASSERT_EQ(scene.node(cat), nullptr);

  const int pin_check_starts = timer(PIN_CHECK).starts;
  dispatch_inodes_change({cat});
  timer(INO_CHANGE).fire();
  ASSERT_NE(scene.node(cat), nullptr);
  EXPECT_EQ(scene.node(cat)->pin_state, PinState::INHERITED);
  EXPECT_EQ(timer(PIN_CHECK).starts, pin_check_starts + 1);
}

// The transfer of an upload whose one chunk is done, as the transfer
// engine stores it.
void store_uploaded_transfer(const BlobId& draft, uint64_t size) {
  Allocator allocator;
  std::vector<ChunkState> chunks{ChunkState::UPLOAD_DONE};
  global::transfers.store(BlobTransferState::build(&allocator, draft, 1, BlobTransferState::NOT_OPEN, true,
                                                          false, {chunks.size(), chunks.data()}, {1, "x"}, nullptr,
                                                          size));
}

// Every origin arms the 50 ms timer, once per burst; the tick gives this
// machine's drafts their transfer state.
TEST_F(CacheManagerTest, TransferChangesReachOwnDrafts) {
  make_complete_cache_file(scene.cat);
  make_own_draft(scene.own_draft, scene.cat);
  init();
  ASSERT_NE(scene.file(scene.own_draft), nullptr);
  EXPECT_EQ(timer(TRANSFERS_CHANGE_TIMER).starts, 1);  // origin 0 at start-up

  const uint64_t size = BlobId::get_file_size(scene.cat);
  store_uploaded_transfer(scene.own_draft, size);
  for (uint8_t origin : {Origin::DRIVE_CONNECTION, Origin::TRANSFERS_MANAGER, uint8_t{0}}) {
    EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{origin});
  }
  EXPECT_EQ(timer(TRANSFERS_CHANGE_TIMER).starts, 1);
  timer(TRANSFERS_CHANGE_TIMER).fire();
  EXPECT_TRUE(scene.file(scene.own_draft)->in_transfers);
  EXPECT_EQ(scene.file(scene.own_draft)->bytes_uploaded, size);
  EXPECT_EQ(scene.node(scene.ino("photos/cat"))->stats.transfer_file_count, 1);

  global::transfers.erase(scene.own_draft);
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  EXPECT_EQ(timer(TRANSFERS_CHANGE_TIMER).starts, 2);
  timer(TRANSFERS_CHANGE_TIMER).fire();
  EXPECT_FALSE(scene.file(scene.own_draft)->in_transfers);
}

// A draft whose upload started before a rescan found its cache file is
// counted as uploading from that rescan on, with no further transfer change.
TEST_F(CacheManagerTest, DraftFoundWhileUploadingTakesItsTransfer) {
  make_complete_cache_file(scene.cat);
  init();
  EXPECT_EQ(scene.state.own_drafts.count(scene.own_draft), 0u);

  const uint64_t size = BlobId::get_file_size(scene.cat);
  store_uploaded_transfer(scene.own_draft, size);
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  timer(TRANSFERS_CHANGE_TIMER).fire();

  make_own_draft(scene.own_draft, scene.cat);
  const int transfer_ticks = timer(TRANSFERS_CHANGE_TIMER).starts;
  timer(RESCAN).fire();
  EXPECT_EQ(timer(TRANSFERS_CHANGE_TIMER).starts, transfer_ticks);
  ASSERT_NE(scene.file(scene.own_draft), nullptr);
  EXPECT_TRUE(scene.file(scene.own_draft)->in_transfers);
  EXPECT_EQ(scene.file(scene.own_draft)->bytes_uploaded, size);
  EXPECT_EQ(scene.node(scene.ino("photos/cat"))->stats.transfer_file_count, 1);

  // The upload ends: the next transfer change clears it as before.
  global::transfers.erase(scene.own_draft);
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  timer(TRANSFERS_CHANGE_TIMER).fire();
  EXPECT_FALSE(scene.file(scene.own_draft)->in_transfers);
  EXPECT_EQ(scene.node(scene.ino("photos/cat"))->stats.transfer_file_count, 0);
}

// A draft written and uploading before any rescan found its cache file
// shows as uploading at the transfer change, not at the next rescan (an
// upload shorter than the rescan's period never showed).
TEST_F(CacheManagerTest, DraftUploadingBeforeARescanShowsAtTheTransferChange) {
  make_complete_cache_file(scene.cat);
  init();
  make_own_draft(scene.own_draft, scene.cat);
  ASSERT_EQ(scene.file(scene.own_draft), nullptr) << "no rescan since";

  store_uploaded_transfer(scene.own_draft, BlobId::get_file_size(scene.cat));
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  timer(TRANSFERS_CHANGE_TIMER).fire();
  ASSERT_NE(scene.file(scene.own_draft), nullptr);
  EXPECT_TRUE(scene.file(scene.own_draft)->in_transfers);
  EXPECT_EQ(scene.node(scene.ino("photos/cat"))->stats.transfer_file_count, 1);
  EXPECT_EQ(scene.node(scene.root())->stats.transfer_file_count, 1);

  global::transfers.erase(scene.own_draft);
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  timer(TRANSFERS_CHANGE_TIMER).fire();
  EXPECT_EQ(scene.node(scene.ino("photos/cat"))->stats.transfer_file_count, 0);
}

// The tick looks only at the own drafts whose transfer may have changed:
// those the transfer set noted (stored, erased, a chunk uploaded in place)
// and those found since the last tick. After every tick each own draft's
// entry says what a look at every one of them would say.
TEST_F(CacheManagerTest, TransferChangesLookOnlyAtTheDraftsTheyConcern) {
  constexpr int kDrafts = 8;
  std::vector<BlobId> drafts;
  make_complete_cache_file(scene.cat);
  for (int i = 0; i < kDrafts; i++) {
    drafts.push_back(BlobId::create(machine(0x11), 100 + i));
    make_own_draft(drafts.back(), scene.cat);
  }
  init();
  const uint64_t size = BlobId::get_file_size(scene.cat);
  auto put = [&](const BlobId& draft, ChunkState chunk) {
    Allocator allocator;
    std::vector<ChunkState> chunks{chunk};
    global::transfers.store(BlobTransferState::build(&allocator, draft, 1, BlobTransferState::NOT_OPEN, true, false,
                                                     {chunks.size(), chunks.data()}, {1, "x"}, nullptr, size));
  };
  // Announces a change, runs the tick and compares every own draft with
  // the set; returns how many drafts the tick looked at.
  auto tick = [&](const std::string& step) -> uint64_t {
    const uint64_t before = CacheManager::counters().own_drafts_looked_at;
    EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
    timer(TRANSFERS_CHANGE_TIMER).fire();
    for (const BlobId& draft : scene.state.own_drafts) {
      const BlobTransferState* transfer = global::transfers.get(draft);
      const CacheFileInfo* file = scene.file(draft);
      EXPECT_NE(file, nullptr) << step;
      if (file == nullptr) continue;
      EXPECT_EQ(file->in_transfers != 0, transfer != nullptr) << step;
      EXPECT_EQ(file->bytes_uploaded, transfer != nullptr ? transfer_bytes_uploaded(transfer) : 0) << step;
    }
    return CacheManager::counters().own_drafts_looked_at - before;
  };

  ASSERT_EQ(scene.state.own_drafts.size(), size_t{kDrafts});
  EXPECT_EQ(tick("the first"), uint64_t{kDrafts}) << "a new state: every own draft";
  EXPECT_EQ(tick("nothing changed"), 0u);
  for (int i : {1, 4, 6}) put(drafts[i], ChunkState::READY_TO_HASH);
  EXPECT_EQ(tick("three transfers stored"), 3u);

  // The pipeline's way of recording an uploaded chunk: in place, noted.
  BlobTransferState* uploading = global::transfers.get(drafts[4]);
  uploading->chunk_states[0] = ChunkState::UPLOAD_DONE;
  global::transfers.note_chunk_uploaded(drafts[4]);
  EXPECT_EQ(tick("a chunk uploaded"), 1u);
  EXPECT_EQ(scene.file(drafts[4])->bytes_uploaded, size);

  global::transfers.erase(drafts[1]);
  put(drafts[6], ChunkState::UPLOAD_DONE);
  EXPECT_EQ(tick("one erased, one stored again"), 2u);

  // A draft found on disk after its transfer was stored: looked at once.
  const BlobId late = BlobId::create(machine(0x11), 200);
  put(late, ChunkState::UPLOAD_DONE);
  EXPECT_EQ(tick("a transfer without a cache file"), 0u);
  make_own_draft(late, scene.cat);
  timer(RESCAN).fire();
  EXPECT_EQ(tick("found by the rescan"), 1u);
  EXPECT_TRUE(scene.file(late)->in_transfers);

  global::transfers.clear();
  EXPECT_EQ(tick("the set cleared"), uint64_t{kDrafts} + 1) << "every own draft again";
}

// Open files are peeked from their mapping at every tick, closed ones from
// disk at most every 30 s; an unreadable header warns once per 30 s.
TEST_F(CacheManagerTest, PeekReadsOpenFilesEveryTickAndClosedOnesEvery30s) {
  make_complete_cache_file(scene.shared);
  make_complete_cache_file(scene.report);
  // A committed blob whose meta file is not a meta file.
  const BlobId broken = fixture_blob("broken");
  make_complete_cache_file(broken);
  write_file_text(meta_path(broken), "not a header");

  init();
  EXPECT_EQ(CacheManager::counters().peek_failure_warnings, 1u);
  EXPECT_EQ(scene.file(scene.shared)->peeked_at, START_MS);
  EXPECT_EQ(scene.file(scene.shared)->size, BlobId::get_file_size(scene.shared));
  EXPECT_EQ(scene.file(scene.shared)->bytes_on_disk_estimate, BlobId::get_file_size(scene.shared));

  CacheFileRef open;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, scene.report, &open), FileIOResult::SUCCESS);
  for (int64_t later : {5000, 10000, 15000, 20000, 25000}) {
    fixture_now = START_MS + later;
    timer(PEEK).fire();
    EXPECT_EQ(scene.file(scene.report)->peeked_at, fixture_now);
    EXPECT_EQ(scene.file(scene.report)->peeked_actual_at, fixture_now);
    EXPECT_EQ(scene.file(scene.shared)->peeked_at, START_MS);
    EXPECT_EQ(CacheManager::counters().peek_failure_warnings, 1u);
  }
  fixture_now = START_MS + 30000;
  testing::internal::CaptureStdout();
  timer(PEEK).fire();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "warning: failed to peek\n");
  EXPECT_EQ(scene.file(scene.shared)->peeked_at, fixture_now);
  EXPECT_EQ(CacheManager::counters().peek_failure_warnings, 2u);
  FileIO::unref(&open, FileIO::NO_LOCK);
}

// The size the clean weighs counts a cache file once, however many files
// and drives show it (three here show "shared"), and leaves out pinned
// files; the bytes on disk count every cache file.
TEST_F(CacheManagerTest, CacheSizeCountsEachCacheFileOnce) {
  EXPECT_EQ(CacheManager::get_cache_size(), 0u);
  make_complete_cache_file(scene.shared);
  make_complete_cache_file(scene.report);
  init();
  uint64_t shared_bytes = 0, report_bytes = 0;
  ASSERT_TRUE(FileIO::bytes_on_disk(scene.shared, &shared_bytes));
  ASSERT_TRUE(FileIO::bytes_on_disk(scene.report, &report_bytes));
  ASSERT_GT(shared_bytes, 0u);
  EXPECT_EQ(CacheManager::get_cache_size(), shared_bytes + report_bytes);
  EXPECT_EQ(CacheManager::get_cache_bytes_on_disk(), shared_bytes + report_bytes);

  // A pinned file stops counting; one that an unpinned file shows too
  // does not.
  scene.pin({scene.ino("docs/deep/er/report"), scene.ino("docs/readme")});
  EXPECT_EQ(CacheManager::get_cache_size(), shared_bytes);
  EXPECT_EQ(CacheManager::get_cache_bytes_on_disk(), shared_bytes + report_bytes);
}

// How much of a file or a folder's files is on disk, in percent of their
// sizes.
TEST_F(CacheManagerTest, CachedPercentageOfFilesAndFolders) {
  make_complete_cache_file(scene.shared);
  make_complete_cache_file(scene.report);
  init();
  const double shared = static_cast<double>(BlobId::get_file_size(scene.shared));
  const double other = static_cast<double>(BlobId::get_file_size(scene.other));
  struct Case {
    uint32_t drive;
    const char* path;
    double percent;
  };
  const Case cases[] = {
      {1, "/docs/readme", 100},
      {1, "docs", 100},  // three files, two blobs, all on disk
      {2, "/", 100 * shared / (shared + other)},
      {2, "/other", 0},
      {2, "/MUSIC", 100},  // names as the volume takes them
      {1, "/empty", 100},  // nothing to fetch
      {1, "/photos/blank", 100},
      {1, "/no/such/path", -1},
      {9, "/", -1},  // no such drive
  };
  for (const Case& c : cases) {
    Allocator allocator;
    const Path* path = Path::from_c_string(&allocator, c.path, '/');
    EXPECT_DOUBLE_EQ(CacheManager::get_cached_percentage(c.drive, path), c.percent) << c.drive << ":" << c.path;
  }
}

// A closed cache file reports its header through CACHE_FILE_CLOSE.
TEST_F(CacheManagerTest, CacheFileCloseRecordsTheHeader) {
  make_complete_cache_file(scene.report);
  init();
  fixture_now = START_MS + 1000;
  CacheFileCloseEvent event{};
  event.blob_id = scene.report;
  event.size = 100000;
  event.present_pages = 2;
  event.last_access = 1500;
  event.parent_blob_id = BLOB_NONE;
  EventEmitter<CACHE_FILE_CLOSE, CacheFileCloseEvent>::dispatch_event(event);
  const CacheFileInfo* info = scene.file(scene.report);
  EXPECT_EQ(info->size, 100000u);
  EXPECT_EQ(info->bytes_on_disk_estimate, 2 * CacheManager::PAGE_SIZE);
  EXPECT_EQ(info->last_access, 1500);
  EXPECT_EQ(info->peeked_at, START_MS + 1000);
}

// Many files found by one rescan, and many inos in one ino-change tick,
// are handled a slice at a time under read views of their own, and every
// one of them is: whether the folder that left its tree comes last in the
// queue or first (the later slice changes nothing).
TEST_F(CacheManagerTest, ManyFilesAndInosAreHandledInSlices) {
  constexpr int FILES = 300;  // per folder: each queue spans two slices
  const std::vector<std::string> folders{"a", "b"};
  TreeFixture bulk;
  std::map<std::string, std::vector<BlobId>> blobs;
  for (const std::string& folder : folders) {
    for (int i = 0; i < FILES; i++) {
      const std::string path = folder + "/f" + std::to_string(i);
      blobs[folder].push_back(fixture_blob("bulk " + path));
      bulk.file(path, blobs[folder].back());
    }
  }
  constexpr uint32_t DRIVE_3 = 3;
  scene.add_drive(DRIVE_3, bulk);
  init();
  for (const auto& [folder, list] : blobs) {
    for (const BlobId& blob : list) make_complete_cache_file(blob);
  }

  uint64_t transactions = CacheManager::counters().transactions;
  timer(RESCAN).fire();
  EXPECT_GE(CacheManager::counters().transactions - transactions, 3u);
  std::map<std::string, std::vector<unsigned long long>> files;
  for (const std::string& folder : folders) {
    for (int i = 0; i < FILES; i++) {
      const uint64_t ino = scene.ino(folder + "/f" + std::to_string(i), DRIVE_3);
      files[folder].push_back(ino);
      const BlobId& blob = blobs[folder][i];
      ASSERT_TRUE(scene.file(blob) && scene.file(blob)->found) << folder << i;
      ASSERT_EQ(scene.ino_refs(blob), Inos{ino}) << folder << i;
    }
  }

  for (const std::string& folder : folders) {
    const bool folder_first = folder == "b";
    SCOPED_TRACE(folder_first ? "folder first" : "folder last");
    const uint64_t folder_ino = scene.ino(folder, DRIVE_3);
    ASSERT_NE(scene.node(folder_ino), nullptr);
    scene.unlink_keeping_reference_rows(folder_ino);
    std::vector<unsigned long long> queued = files[folder];
    queued.insert(folder_first ? queued.begin() : queued.end(), folder_ino);
    dispatch_inodes_change(queued);
    transactions = CacheManager::counters().transactions;
    timer(INO_CHANGE).fire();
    EXPECT_GE(CacheManager::counters().transactions - transactions, 2u);
    EXPECT_TRUE(CacheManager::changed_inos_queue.empty());
    EXPECT_EQ(scene.node(folder_ino), nullptr);
    for (unsigned long long ino : files[folder]) ASSERT_EQ(scene.node(ino), nullptr) << ino;
    // Still in a committed tree: listed, then kept.
    EXPECT_TRUE(CacheManager::unlinked_blobs.empty());
    for (const BlobId& blob : blobs[folder]) ASSERT_TRUE(scene.file(blob) && scene.file(blob)->found);
  }
  // Nothing held below it any more: the sweep after the last slice took
  // the drive's root too, though that slice itself changed nothing.
  EXPECT_EQ(scene.node(scene.root(DRIVE_3)), nullptr);
}

// The manager on the main loop's own timers, with short delays.
TEST_F(CacheManagerTest, RunsOnTheMainLoop) {
  make_complete_cache_file(scene.shared);
  make_complete_cache_file(scene.report);
  CacheManager::delays.rescan_ms = 20;
  CacheManager::delays.peek_ms = 20;
  CacheManager::delays.ino_change_ms = 20;
  CacheManager::init();
  ASSERT_TRUE(scene.file(scene.report)->found);
  std::remove(meta_path(scene.report).c_str());
  std::remove(data_path(scene.report).c_str());
  EXPECT_TRUE(pump_main_loop_until([&] { return scene.file(scene.report) == nullptr; }));

  const uint64_t notes = scene.ino("docs/notes");
  scene.unlink_keeping_reference_rows(notes);
  unsigned long long changed[] = {notes};
  EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async({1, changed});
  EXPECT_TRUE(pump_main_loop_until([&] { return scene.node(notes) == nullptr; }));
  CacheManager::destroy();
  // Nothing runs any more.
  pump_main_loop_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace cache_test

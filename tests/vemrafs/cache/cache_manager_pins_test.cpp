// Pins and pin checks over the cache state's drive database and real
// cache files: the reload of the pins table, the reads each check starts,
// their results, cool-down, aborts and the deletion of unpinned files.
// The drives' connections and the downloader are replaced through
// PinChecks::hooks; pin reads are caught from READ_REQUEST_START.
#include "vemrafs/cache/cache_manager_pins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cache_files_fixture.h"
#include "cache_state_fixture.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "support/log_capture.h"
#include "support/main_loop_pump.h"
#include "support/scratch_directory.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/commands/command_pin.h"
#include "vemrafs/global.h"

namespace cache_test {
namespace {

// Pins or unpins the inode as the pin command does.
bool pin(DriveDB* db, uint64_t ino, bool pinned) {
  Allocator allocator;
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  const ConstArray<uint64_t> inos{1, &ino};
  CommandResult result = pinned ? CommandPin::add(&allocator, txn, inos) : CommandPin::remove(&allocator, txn, inos);
  EXPECT_EQ(result.code, 0) << to_string_view(result.message);
  return result.code == 0;
}

constexpr uint32_t WIDE_DRIVE = 3;   // 200 files at the root, and one without a blob
constexpr uint32_t SMALL_DRIVE = 5;  // loose/data, loose/none (no blob)
constexpr uint32_t FETCH_DRIVE = 6;  // d/{fetched, reading, moving, also/kept}
constexpr int WIDE_FILES = 200;

std::string wide_name(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "f%03d", i);
  return name;
}

void drain_main_loop() {
  while (io_context_poll_one() != 0) {
  }
}

class PinChecksTest : public ::testing::Test {
 protected:
  static constexpr int64_t START_MS = 1000000;
  // Long enough that no timer fires while a test pumps the loop briefly.
  static constexpr int64_t NEVER_MS = 3600000;

  void SetUp() override {
    drain_main_loop();
    TreeFixture wide;
    for (int i = 0; i < WIDE_FILES; ++i) wide.file(wide_name(i));
    wide.file("none", BLOB_NONE);
    scene.add_drive(WIDE_DRIVE, wide);
    TreeFixture small;
    small.file("loose/data").file("loose/none", BLOB_NONE);
    scene.add_drive(SMALL_DRIVE, small);
    TreeFixture fetch;
    fetch.file("d/fetched").file("d/reading").file("d/moving").file("d/also/kept");
    scene.add_drive(FETCH_DRIVE, fetch);

    ASSERT_TRUE(FileIO::init(os_path(dir_.path()), os_path(dir_.path()), scene.own_machine));
    saved_db_ = global::db;
    global::db = scene.db();
    saved_state_ = CacheManager::state;
    CacheManager::state = &scene.state;
    saved_delays_ = CacheManager::delays;
    CacheManager::delays.rescan_ms = NEVER_MS;
    CacheManager::delays.peek_ms = NEVER_MS;
    CacheManager::delays.pin_check_ms = NEVER_MS;
    CacheManager::delays.pin_check_immediate_ms = NEVER_MS;
    fixture_now = START_MS;

    online = {CacheScene::DRIVE_1, CacheScene::DRIVE_2, WIDE_DRIVE, SMALL_DRIVE, FETCH_DRIVE};
    online_questions = 0;
    aborted.clear();
    hardware_threads = 4;
    PinChecks::hooks.drive_is_online = [](uint32_t drive) {
      ++online_questions;
      return online.count(drive) != 0;
    };
    PinChecks::hooks.abort_read = [](int id) { aborted.push_back(id); };
    PinChecks::hooks.hardware_threads = [] { return hardware_threads; };
    started_listener_ = ReadRequestStartEmitter::add_listener(&record_start);
    started_.clear();
  }

  void TearDown() override {
    CacheManager::destroy();
    drain_main_loop();
    ReadRequestStartEmitter::remove_listener(started_listener_);
    PinChecks::hooks = PinChecks::DEFAULT_HOOKS;
    CacheManager::active_read_requests.clear();
    CacheManager::cool_down_set.clear();
    CacheManager::state = saved_state_;
    CacheManager::delays = saved_delays_;
    global::db = saved_db_;
    global::transfers.clear();
    FileIO::shutdown();
  }

  static OSPath os_path(const std::string& path) { return OSPath(path.size(), path.c_str()); }
  static void record_start(const ReadRequest& request) { started_.push_back(request); }

  // The pin reads dispatched since the last call (they reach the main
  // loop's queue from the walk's threads).
  std::vector<ReadRequest> started() {
    drain_main_loop();
    std::vector<ReadRequest> out;
    out.swap(started_);
    return out;
  }
  static std::set<std::string> blob_texts(const std::vector<ReadRequest>& requests) {
    std::set<std::string> out;
    for (const ReadRequest& request : requests) out.insert(CacheScene::text(request.blob_id));
    return out;
  }

  void pin_path(const std::string& path, uint32_t drive = CacheScene::DRIVE_1, bool pinned = true) {
    uint64_t ino = path.empty() ? scene.root(drive) : scene.ino(path, drive);
    ASSERT_TRUE(pin(scene.db(), ino, pinned)) << path;
  }

  // The final answer to a pin read, as the downloader gives it.
  static void answer(ReadRequest request, RequestStatus status) {
    request.status = status;
    ReadRequestChangeEmitter::dispatch_event(request);
  }

  static bool on_disk(const BlobId& blob) { return std::filesystem::exists(cache_data_path(blob)); }

  CacheScene scene;
  ScratchDirectory dir_;

  static inline std::set<uint32_t> online;
  static inline int online_questions = 0;
  static inline std::vector<int> aborted;
  static inline uint32_t hardware_threads = 4;

 private:
  static inline std::vector<ReadRequest> started_;
  int started_listener_ = 0;
  DriveDB* saved_db_ = nullptr;
  CacheState* saved_state_ = nullptr;
  CacheManager::Delays saved_delays_;
};

TEST_F(PinChecksTest, WalkerThreadsFollowTheHardware) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {{1, 2}, {4, 2}, {5, 2}, {6, 3}, {8, 4},
                                                             {12, 6}, {15, 7}, {16, 8}, {64, 8}};
  for (auto [hardware, threads] : cases) EXPECT_EQ(PinChecks::walker_threads(hardware), threads) << hardware;
}

// Only pinned files that are incomplete, have a committed blob and are not
// being read yet start a read: one per blob, filled in as a pin read.
TEST_F(PinChecksTest, CheckReadsOnlyIncompleteCommittedPinnedFiles) {
  make_cache_file(scene.report);                      // complete
  make_own_draft_file(scene.own_draft, scene.cat);    // photos/cat's own draft
  CacheManager::init();
  pin_path("docs");    // readme and notes share "shared"; report complete
  pin_path("photos");  // cat and dog are drafts; blank has 0 bytes
  pin_path("loose", SMALL_DRIVE);
  EXPECT_TRUE(started().empty());  // pins arm a check, they do not run one

  CacheManager::pin_check();
  std::vector<ReadRequest> reads = started();
  EXPECT_EQ(blob_texts(reads),
            (std::set<std::string>{CacheScene::text(scene.shared), CacheScene::text(fixture_blob("loose/data"))}));
  for (const ReadRequest& read : reads) {
    EXPECT_NE(read.id, 0u);
    EXPECT_EQ(read.status, RequestStatus::INITIAL);
    EXPECT_EQ(read.requester, Requester::PINNING);
    EXPECT_EQ(read.priority, 2);
    EXPECT_EQ(read.range_min, 0u);
    EXPECT_EQ(read.range_max, BlobId::get_file_size(read.blob_id));
    EXPECT_EQ(read.time_created, START_MS);
    EXPECT_EQ(read.drive_number, BlobId::equal(read.blob_id, scene.shared) ? CacheScene::DRIVE_1 : SMALL_DRIVE);
    EXPECT_EQ(CacheManager::active_read_requests.at(read.blob_id), static_cast<int32_t>(read.id));
    EXPECT_TRUE(CacheManager::has_active_read(read.blob_id));
  }
  EXPECT_FALSE(CacheManager::has_active_read(scene.report));

  // Outstanding reads are not asked for again.
  CacheManager::pin_check();
  EXPECT_TRUE(started().empty());
}

// 200 pinned files at a drive's root are spread over 8 walker threads:
// about 25 reads a check; none while 100 reads and cooling blobs wait.
TEST_F(PinChecksTest, ChecksStartAboutTwentyFiveReadsAndNoneAtTheLimit) {
  hardware_threads = 16;
  online = {WIDE_DRIVE};
  CacheManager::init();
  pin_path("", WIDE_DRIVE);

  CacheManager::pin_check();
  std::vector<ReadRequest> first = started();
  EXPECT_GE(first.size(), PinChecks::READS_PER_CHECK);
  EXPECT_LE(first.size(), PinChecks::READS_PER_CHECK + 7);
  EXPECT_EQ(blob_texts(first).size(), first.size());

  // Ten end (their bytes never came, so they are due again): the next
  // check starts another batch, never a second read of an outstanding blob.
  std::set<std::string> outstanding = blob_texts(first);
  for (size_t i = 0; i < 10; ++i) {
    answer(first[i], RequestStatus::SUCCESS);
    outstanding.erase(CacheScene::text(first[i].blob_id));
  }
  CacheManager::pin_check();
  std::vector<ReadRequest> second = started();
  EXPECT_GE(second.size(), PinChecks::READS_PER_CHECK);
  EXPECT_LE(second.size(), PinChecks::READS_PER_CHECK + 7);
  for (const std::string& blob : blob_texts(second)) EXPECT_EQ(outstanding.count(blob), 0u) << blob;

  // Fill up to exactly the limit with cooling blobs: no walk at all.
  uint64_t fake = 0;
  while (PinChecks::outstanding() < PinChecks::OUTSTANDING_LIMIT) {
    CacheManager::cool_down_set[fixture_blob("cooling" + std::to_string(fake++))] = START_MS + 60000;
  }
  online_questions = 0;
  CacheManager::pin_check();
  EXPECT_EQ(online_questions, 0);
  EXPECT_TRUE(started().empty());

  // One below: a walk starts, and stops once the limit is reached again.
  CacheManager::cool_down_set.erase(CacheManager::cool_down_set.begin());
  CacheManager::pin_check();
  std::vector<ReadRequest> third = started();
  EXPECT_GE(third.size(), 1u);
  EXPECT_LE(third.size(), 8u);
}

// A read that fails rests its blob 10 s; the first check after that asks
// again. A success frees the blob at once.
TEST_F(PinChecksTest, FailedReadCoolsDownTenSeconds) {
  CacheManager::init();
  pin_path("loose", SMALL_DRIVE);
  CacheManager::pin_check();
  std::vector<ReadRequest> reads = started();
  ASSERT_EQ(reads.size(), 1u);
  const BlobId blob = reads[0].blob_id;

  // Answers of other requesters, and live statuses, change nothing.
  ReadRequest mount = reads[0];
  mount.requester = Requester::MOUNT;
  answer(mount, RequestStatus::ERR_HTTP_NOT_FOUND);
  answer(reads[0], RequestStatus::ACTIVE);
  EXPECT_TRUE(CacheManager::has_active_read(blob));
  EXPECT_TRUE(CacheManager::cool_down_set.empty());

  answer(reads[0], RequestStatus::ERR_HTTP_NOT_FOUND);
  EXPECT_FALSE(CacheManager::has_active_read(blob));
  ASSERT_EQ(CacheManager::cool_down_set.count(blob), 1u);
  EXPECT_EQ(CacheManager::cool_down_set.at(blob), START_MS + PinChecks::COOL_DOWN_MS);

  for (int64_t later : {int64_t{5000}, PinChecks::COOL_DOWN_MS}) {
    fixture_now = START_MS + later;
    CacheManager::pin_check();
    EXPECT_TRUE(started().empty()) << later;
  }
  fixture_now = START_MS + PinChecks::COOL_DOWN_MS + 1;
  CacheManager::pin_check();
  EXPECT_TRUE(CacheManager::cool_down_set.empty());
  reads = started();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(BlobId::equal(reads[0].blob_id, blob));

  answer(reads[0], RequestStatus::SUCCESS);
  EXPECT_TRUE(CacheManager::active_read_requests.empty());
  EXPECT_TRUE(CacheManager::cool_down_set.empty());
}

// Unpinning a directory whose files are being fetched deletes the fetched
// cache files at once, except a file being read, one in transfers, a
// draft and one still pinned through another pin; the next check aborts
// the reads of files no longer pinned.
TEST_F(PinChecksTest, UnpinningDeletesFetchedFilesAndAbortsReads) {
  const BlobId fetched = fixture_blob("d/fetched"), reading = fixture_blob("d/reading"),
               moving = fixture_blob("d/moving"), kept = fixture_blob("d/also/kept");
  make_cache_file(fetched);
  make_cache_file(moving);
  make_cache_file(kept);
  make_own_draft_file(scene.own_draft, scene.cat);
  Allocator allocator;
  std::vector<ChunkState> chunks{ChunkState::UPLOAD_DONE};
  global::transfers.store(BlobTransferState::build(&allocator, moving, FETCH_DRIVE, BlobTransferState::NOT_OPEN,
                                                           true, false, {chunks.size(), chunks.data()}, {1, "x"},
                                                           nullptr, BlobId::get_file_size(moving)));
  CacheManager::init();
  pin_path("d", FETCH_DRIVE);
  pin_path("d/also", FETCH_DRIVE);
  pin_path("photos");
  CacheManager::pin_check();
  std::vector<ReadRequest> reads = started();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(BlobId::equal(reads[0].blob_id, reading));
  // Its bytes are in, its final answer not yet.
  make_cache_file(reading);
  CacheManager::rescan_timer_tick();
  ASSERT_TRUE(scene.file(reading)->found);

  pin_path("d", FETCH_DRIVE, false);
  pin_path("photos", CacheScene::DRIVE_1, false);
  EXPECT_FALSE(on_disk(fetched));
  const CacheFileInfo* gone = scene.file(fetched);
  EXPECT_TRUE(gone == nullptr || !gone->found);
  for (const BlobId& blob : {reading, moving, kept, scene.own_draft}) {
    EXPECT_TRUE(on_disk(blob)) << CacheScene::text(blob);
    ASSERT_NE(scene.file(blob), nullptr);
    EXPECT_TRUE(scene.file(blob)->found);
  }
  EXPECT_EQ(scene.node(scene.ino("d/also/kept", FETCH_DRIVE))->pin_state, PinState::INHERITED);
  EXPECT_TRUE(CacheState::is_pinned(CacheManager::state, kept));
  EXPECT_TRUE(CacheState::is_in_transfers(CacheManager::state, moving));
  EXPECT_TRUE(aborted.empty());  // the reload itself aborts nothing

  CacheManager::pin_check();
  EXPECT_EQ(aborted, std::vector<int>{static_cast<int>(reads[0].id)});
  EXPECT_TRUE(CacheManager::active_read_requests.empty());
  EXPECT_TRUE(started().empty());
  // An abort has no answer; a late one for the blob changes nothing.
  answer(reads[0], RequestStatus::ERR_HTTP_ABORTED);
  EXPECT_TRUE(on_disk(reading));

  // Unpinning the inner pin as well releases the rest.
  pin_path("d/also", FETCH_DRIVE, false);
  EXPECT_FALSE(on_disk(kept));
}

// A pin change that changes nothing still runs a check right after.
TEST_F(PinChecksTest, PinsChangeWithoutChangeStillChecksAtOnce) {
  make_cache_file(scene.shared);  // holds drive 1's root, so checks ask for it
  CacheManager::delays.pin_check_immediate_ms = CacheManager::PIN_CHECK_IMMEDIATE_MS;
  CacheManager::init();
  // The check that the start-up's reload asks for comes first.
  pump_main_loop_for(std::chrono::milliseconds(50));
  ASSERT_GE(online_questions, 2);
  const int questions = online_questions;
  EventEmitterBase::get(PINS_CHANGE)->dispatch_event({});
  EXPECT_TRUE(pump_main_loop_until([&] { return online_questions > questions; }));
}

// With every drive offline nothing starts; outstanding reads still end,
// failed ones cool down, and both maps empty.
TEST_F(PinChecksTest, OfflineDrivesStartNothingAndOutstandingReadsDrain) {
  CacheManager::init();
  pin_path("docs");
  pin_path("loose", SMALL_DRIVE);
  CacheManager::pin_check();
  std::vector<ReadRequest> reads = started();
  ASSERT_EQ(reads.size(), 3u);  // shared, report, loose/data

  online.clear();
  CacheManager::pin_check();
  EXPECT_TRUE(started().empty());
  answer(reads[0], RequestStatus::SUCCESS);
  for (size_t i = 1; i < reads.size(); ++i) answer(reads[i], RequestStatus::ERR_DRIVE_CONN_OFFLINE);
  EXPECT_TRUE(CacheManager::active_read_requests.empty());
  EXPECT_EQ(CacheManager::cool_down_set.size(), reads.size() - 1);
  CacheManager::pin_check();
  EXPECT_TRUE(started().empty());

  fixture_now = START_MS + PinChecks::COOL_DOWN_MS + 1;
  CacheManager::pin_check();
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(CacheManager::active_read_requests.empty());
  EXPECT_TRUE(CacheManager::cool_down_set.empty());
}

// A pins table that cannot be read to its end keeps the state's pins and
// their files, and the check still comes.
TEST_F(PinChecksTest, UnreadablePinsTableKeepsEveryPin) {
  struct Case {
    DriveDB::PinsRead (*read_pins)(DriveDB::Txn, DynamicArray<uint64_t>*);
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](DriveDB::Txn, DynamicArray<uint64_t>*) { return DriveDB::PinsRead::NO_CURSOR; },
       "failed to open pins iterator"},
      {[](DriveDB::Txn txn, DynamicArray<uint64_t>* out) {
         DriveDB::get_all_pins(txn, out);
         return DriveDB::PinsRead::FAILED_PART_WAY;
       },
       "failed to read the pins table to its end; the pins stay as they were"},
  };
  make_cache_file(scene.shared);
  make_cache_file(scene.report);
  CacheManager::init();
  pin_path("docs");
  pin_path("docs/deep");
  const std::vector<uint64_t> pins = {scene.ino("docs"), scene.ino("docs/deep")};
  ASSERT_EQ(std::vector<uint64_t>(scene.state.pins.begin(), scene.state.pins.end()), pins);

  // The table loses docs/deep: a full read would release it.
  for (const Case& c : cases) {
    LogCapture log(CacheManager::logger);
    PinChecks::hooks.read_pins = c.read_pins;
    pin_path("docs/deep", CacheScene::DRIVE_1, false);
    EXPECT_EQ(std::vector<uint64_t>(scene.state.pins.begin(), scene.state.pins.end()), pins);
    EXPECT_EQ(scene.node(scene.ino("docs/deep/er/report"))->pin_state, PinState::INHERITED);
    EXPECT_TRUE(on_disk(scene.shared) && on_disk(scene.report));
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.message});
    EXPECT_TRUE(CacheManager::timer_flags().pin_check_timer_active);
    pin_path("docs/deep");
  }

  // Readable again: the table decides.
  PinChecks::hooks.read_pins = PinChecks::DEFAULT_HOOKS.read_pins;
  pin_path("docs", CacheScene::DRIVE_1, false);
  EXPECT_EQ(std::vector<uint64_t>(scene.state.pins.begin(), scene.state.pins.end()),
            std::vector<uint64_t>{scene.ino("docs/deep")});
  EXPECT_FALSE(on_disk(scene.shared));
  EXPECT_TRUE(on_disk(scene.report));
}

}  // namespace
}  // namespace cache_test

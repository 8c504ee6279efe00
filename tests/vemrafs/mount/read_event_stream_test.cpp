// The read event stream over a real file in a scratch directory: the file's
// validation and recreation, slot assignment shared by the mounts, the
// tracks and prefetch batches seen through the READ_REQUEST_START events
// they dispatch, the first-read seeding, and the downloader's marking.
#include "vemrafs/mount/read_event_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/http2/http_config.h"
#include "common/io_context.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"
#include "vemrafs/mount/mount.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t kReadEventStreamMiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * kReadEventStreamMiB;
// The tests count in pages of 16 KiB: 1 MiB is 64 of them, 4 MiB is 256, and the trigger distance
// of 8 MiB that SetUp sets is 512.
constexpr uint64_t kPage = ReadEventStream::PAGE_SIZE;
constexpr int64_t kAssignedAt = 1'700'000'000'000;

// Clock and listener are handed over as plain functions, so the time they give and the requests
// they record live in globals, which SetUp resets for each test.
int64_t g_now = kAssignedAt;
int64_t read_event_stream_test_clock() { return g_now; }

std::vector<ReadRequest> g_started;
void read_event_stream_record_start(const ReadRequest& request) { g_started.push_back(request); }

OSPath os_path(const std::string& text) { return OSPath(text.size(), text.c_str()); }

// tag goes into the first byte of the hash, so two blobs of one size can differ: tag 2 is used
// where a blob must not match the slot's.
BlobId blob_of_size(uint64_t size, uint8_t tag = 1) {
  Hash hash{};
  hash.bytes[0] = tag;
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, size, hash);
}

uint32_t state_of(const ReadEventStream::Event& event) {
  return (event.info & ReadEventStream::STATE_MASK) >> ReadEventStream::STATE_SHIFT;
}
uint32_t track_of(const ReadEventStream::Event& event) {
  return (event.info & ReadEventStream::TRACK_MASK) >> ReadEventStream::TRACK_SHIFT;
}

// min is included and max is not: neighbouring requests of a batch share a bound. The defaulted
// comparison lets whole vectors be compared in order.
struct Range {
  uint64_t min, max;
  bool operator==(const Range&) const = default;
};

std::vector<Range> ranges_of(const std::vector<ReadRequest>& requests) {
  std::vector<Range> ranges;
  for (const ReadRequest& request : requests) ranges.push_back({request.range_min, request.range_max});
  return ranges;
}

class ReadEventStreamTest : public ::testing::Test {
 protected:
  // Puts in the test's clock, listener and prefetch settings and saves the settings it overwrites.
  // With 8 parallel prefetches, a full batch of a track is eight requests.
  void SetUp() override {
    file = scratch.file(READ_EVENT_STREAM_FILE_NAME);
    g_now = kAssignedAt;
    read_event_stream_set_clock(&read_event_stream_test_clock);
    g_started.clear();
    listener = ReadRequestStartEmitter::add_listener(&read_event_stream_record_start);
    saved_distance = g_http_config.prefetch_trigger_distance_bytes;
    saved_parallel = g_http_config.parallel_prefetches;
    g_http_config.prefetch_trigger_distance_bytes = 8 * kReadEventStreamMiB;
    g_http_config.parallel_prefetches = 8;
  }
  // The mounts go first. Start events still queued are then run while the listener is in place, so
  // none is left for the next test, and after that the listener is removed and the settings are
  // put back.
  void TearDown() override {
    read_event_streams_destroy(&mount);
    read_event_streams_destroy(&other_mount);
    drain();
    ReadRequestStartEmitter::remove_listener(listener);
    read_event_stream_set_clock(nullptr);
    g_http_config.prefetch_trigger_distance_bytes = saved_distance;
    g_http_config.parallel_prefetches = saved_parallel;
  }

  void init(MountContext* which) { read_event_streams_init(which, os_path(file)); }
  // The mount's file mapped and a slot for handle 9 of inode 33 over blob.
  ReadEventStream* open_stream(const BlobId& blob) {
    init(&mount);
    return read_event_stream_assign(&mount, 9, 33, blob);
  }

  // The requests dispatched since the last call, in dispatch order.
  static std::vector<ReadRequest> drain() {
    // Polls until nothing is ready, since a handler that runs may queue another. The swap then
    // leaves the record empty for the next call.
    while (io_context_poll_one() > 0) {
    }
    std::vector<ReadRequest> started;
    started.swap(g_started);
    return started;
  }

  // Reports one read of page t at a time, for every page of [first, last).
  void read_pages(ReadEventStream* stream, uint64_t file_size, uint64_t first, uint64_t last,
                  ReadEventStream::EventState state = ReadEventStream::MISS) {
    // One report per page, made with the slot's own handle id and blob, because a report whose
    // handle or blob differs from the slot's records nothing. On a fresh slot read from page 0,
    // event n is therefore the read of page n.
    for (uint64_t t = first; t < last; ++t) {
      read_event_stream_report(&mount, stream, stream->handle_id, stream->blob_id, file_size, t * kPage,
                               (t + 1) * kPage, state);
    }
  }

  // Writes a file of size bytes whose slot `slot` holds `value` at `offset`.
  void write_file(uint64_t size, uint32_t slot, size_t offset, uint32_t value) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // One byte written at the last position gives the file its size, and the gap before it reads
    // as zeros, so value is the single word that is not 0.
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put('\0');
    // The file is an array of slots with nothing before the first, so slot 4 begins at four times
    // the size of a slot.
    out.seekp(static_cast<std::streamoff>(slot * sizeof(ReadEventStream) + offset));
    out.write(reinterpret_cast<const char*>(&value), sizeof(value));
  }
  uint32_t read_file_word(uint32_t slot, size_t offset) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(slot * sizeof(ReadEventStream) + offset));
    uint32_t value = 0;
    in.read(reinterpret_cast<char*>(&value), sizeof(value));
    return value;
  }
  static uint64_t file_size_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<uint64_t>(in.tellg());
  }

  ScratchDirectory scratch;
  std::string file;
  MountContext mount{1};
  MountContext other_mount{2};
  int listener = 0;
  int64_t saved_distance = 0;
  int32_t saved_parallel = 0;
};

// -- The file ----------------------------------------------------------------

TEST_F(ReadEventStreamTest, MissingFileIsCreatedAtItsFixedSize) {
  LogCapture log;
  init(&mount);
  EXPECT_TRUE(mount.read_events_mapped);
  EXPECT_EQ(file_size_of(file), 67248128u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "read_event_stream.bin: creating new file (size: 67248128 bytes)",
                                "read_event_stream.bin: successfully created and initialized"}));
}

// Damage in the first five slots, or a wrong size, gets the file recreated
// (the damaged word reads 0 afterwards); damage further on is not looked at
// and stays.
TEST_F(ReadEventStreamTest, DamagedFileIsRecreatedOnlyForTheCheckedSlots) {
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t slot;
    size_t offset;
    uint32_t value;
    const char* warning;  // null: the file passes
  };
  // The bounds are met from both sides: 81501 events fail and 81500 pass, and position 9 fails in
  // slot 0 but passes in slot 5, the first slot past the checked ones. The row with the wrong size
  // plants a plausible drive number, 7, so that its return to 0 shows the old content was dropped.
  const Case cases[] = {
      {"history position 9 in slot 0", READ_EVENT_STREAM_FILE_SIZE, 0,
       offsetof(ReadEventStream, recent_page_history_pos), 9,
       "read_event_stream.bin: stream[0].recent_page_history_pos (9) is out of valid range [0, 8)"},
      {"events in slot 4", READ_EVENT_STREAM_FILE_SIZE, 4, offsetof(ReadEventStream, num_events_real), 81501,
       "read_event_stream.bin: stream[4].num_events_real (81501) is out of valid range"},
      {"total in slot 2", READ_EVENT_STREAM_FILE_SIZE, 2, offsetof(ReadEventStream, num_events_total), 90000,
       "read_event_stream.bin: stream[2].num_events_total (90000) is out of valid range"},
      {"wrong size", READ_EVENT_STREAM_FILE_SIZE - 8, 0, offsetof(ReadEventStream, drive_number), 7,
       "read_event_stream.bin: size mismatch (expected: 67248128, actual: 67248120)"},
      {"history position 9 in slot 5", READ_EVENT_STREAM_FILE_SIZE, 5,
       offsetof(ReadEventStream, recent_page_history_pos), 9, nullptr},
      {"the largest plausible counter in slot 0", READ_EVENT_STREAM_FILE_SIZE, 0,
       offsetof(ReadEventStream, num_events_real), 81500, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.size, c.slot, c.offset, c.value);
    LogCapture log;
    init(&mount);
    ASSERT_TRUE(mount.read_events_mapped);
    // The mapping is given up before the file is read back, so the checks below look at the file
    // as the next mount would find it.
    read_event_streams_destroy(&mount);
    EXPECT_EQ(file_size_of(file), READ_EVENT_STREAM_FILE_SIZE);
    std::vector<std::string> warnings = log.messages(spdlog::level::warn);
    if (c.warning) {
      EXPECT_EQ(warnings, (std::vector<std::string>{
                              c.warning, "read_event_stream.bin: validation failed, closing and recreating"}));
      EXPECT_EQ(read_file_word(c.slot, c.offset), 0u);
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{});
      EXPECT_EQ(log.messages(spdlog::level::info),
                std::vector<std::string>{
                    "read_event_stream.bin: validation passed (size: 67248128, alignment: 8 bytes)"});
      EXPECT_EQ(read_file_word(c.slot, c.offset), c.value);
    }
  }
}

// Without a file the mount works on: one warning at init, and every handle
// goes without a slot, silently.
TEST_F(ReadEventStreamTest, FileThatCannotBeMadeLeavesTheMountWithoutSlots) {
  file = scratch.file("missing-directory/" + std::string(READ_EVENT_STREAM_FILE_NAME));
  LogCapture log;
  init(&mount);
  EXPECT_FALSE(mount.read_events_mapped);
  EXPECT_EQ(log.messages(spdlog::level::warn).size(), 1u);
  log.clear();
  EXPECT_EQ(read_event_stream_assign(&mount, 11, 5, blob_of_size(kReadEventStreamMiB)), nullptr);
  EXPECT_EQ(read_event_stream_assign(&mount, 12, 6, blob_of_size(kReadEventStreamMiB)), nullptr);
  EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{});
  EXPECT_TRUE(mount.read_events.empty());
}

TEST_F(ReadEventStreamTest, FileLiesBesideTheDatabaseDirectory) {
  struct Case {
    const char* data_path;
    const char* lock_path;
    const char* expected;
  };
  // The first and third rows are databases kept as data.mdb and lock.mdb in a directory of their
  // own, and the stream file goes one level above that directory. The second is a database in a
  // single file with its lock beside it, and the stream file goes next to it. A relative directory
  // with no parent in its path gives "./".
  const Case cases[] = {
      {"/home/u/.vemrafs/db/data.mdb", "/home/u/.vemrafs/db/lock.mdb", "/home/u/.vemrafs/read_event_stream.bin"},
      {"/srv/drive.mdb", "/srv/drive.mdb-lock", "/srv/read_event_stream.bin"},
      {"db/data.mdb", "db/lock.mdb", "./read_event_stream.bin"},
  };
  for (const Case& c : cases) {
    GenericDB db;
    db.data_path = OSPath(std::strlen(c.data_path), c.data_path);
    db.lock_path = OSPath(std::strlen(c.lock_path), c.lock_path);
    Allocator allocator;
    OSPath path = read_event_stream_file_path(&allocator, db);
    EXPECT_EQ(std::string(path.data, path.size), c.expected);
  }
}

// -- Slots -------------------------------------------------------------------

TEST_F(ReadEventStreamTest, AssignedSlotIsListedAndInitialised) {
  init(&mount);
  BlobId blob = blob_of_size(5 * kReadEventStreamMiB);
  // The id uses the upper 32 bits too, so one cut to 32 bits on its way into the slot or the
  // mount's list would be noticed.
  ReadEventStream* stream = read_event_stream_assign(&mount, 0x4E4F444501000007, 42, blob);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->drive_number, 1u);
  EXPECT_EQ(stream->ino, 42u);
  EXPECT_EQ(stream->handle_id, 0x4E4F444501000007u);
  EXPECT_TRUE(BlobId::equal(stream->blob_id, blob));
  EXPECT_EQ(stream->time_begin, kAssignedAt);
  // 0 is a valid event index, so -1 marks a track without events and an unmatched entry that is
  // free.
  for (int k = 1; k < ReadEventStream::NUM_TRACKS; ++k) EXPECT_EQ(stream->track_last_event[k], -1);
  for (int32_t entry : stream->unmatched_events) EXPECT_EQ(entry, -1);
  ASSERT_EQ(mount.read_events.size(), 1u);
  const ReadEventStreamInfo& info = mount.read_events[0];
  EXPECT_EQ(info.slot, 0);
  EXPECT_EQ(info.handle_id, 0x4E4F444501000007u);
  EXPECT_EQ(info.ino, 42u);
  EXPECT_EQ(info.active, 1);
}

// Slots are filled from the first upwards here, so handle n holds slot n - 1. That is why
// releasing handle 300 frees slot 299, and with the other 1023 taken, the next handle must get it.
TEST_F(ReadEventStreamTest, SlotsRunOutAtTheTotalAndAClosedHandleFreesOne) {
  init(&mount);
  std::set<const ReadEventStream*> streams;
  for (uint64_t handle = 1; handle <= READ_EVENT_STREAM_SLOTS; ++handle) {
    streams.insert(read_event_stream_assign(&mount, handle, 100 + handle, blob_of_size(kReadEventStreamMiB)));
  }
  EXPECT_EQ(streams.size(), READ_EVENT_STREAM_SLOTS);
  EXPECT_EQ(streams.count(nullptr), 0u);

  LogCapture log;
  EXPECT_EQ(read_event_stream_assign(&mount, 2000, 7, blob_of_size(kReadEventStreamMiB)), nullptr);
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"read_event_stream_create: all 1024 stream slots are occupied, skipping"});

  read_event_stream_release(&mount, 300);
  EXPECT_EQ(mount.read_events.size(), READ_EVENT_STREAM_SLOTS - 1);
  ReadEventStream* reused = read_event_stream_assign(&mount, 2001, 7, blob_of_size(kReadEventStreamMiB));
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(mount.read_events.back().slot, 299);
  EXPECT_EQ(reused->handle_id, 2001u);
}

// The mounts draw from one list: the second mount gets what the first
// leaves, and no slot twice.
TEST_F(ReadEventStreamTest, TwoMountsNeverShareASlot) {
  init(&mount);
  init(&other_mount);
  for (uint64_t handle = 1; handle <= 1000; ++handle) {
    ASSERT_NE(read_event_stream_assign(&mount, handle, handle, blob_of_size(kReadEventStreamMiB)), nullptr);
  }
  for (uint64_t handle = 1; handle <= 24; ++handle) {
    ASSERT_NE(read_event_stream_assign(&other_mount, handle, handle, blob_of_size(kReadEventStreamMiB)), nullptr);
  }
  EXPECT_EQ(read_event_stream_assign(&other_mount, 25, 25, blob_of_size(kReadEventStreamMiB)), nullptr);
  std::set<int32_t> slots;
  for (const ReadEventStreamInfo& info : mount.read_events) slots.insert(info.slot);
  for (const ReadEventStreamInfo& info : other_mount.read_events) slots.insert(info.slot);
  EXPECT_EQ(slots.size(), READ_EVENT_STREAM_SLOTS);

  // A destroyed mount gives its slots back to the others.
  read_event_streams_destroy(&mount);
  EXPECT_NE(read_event_stream_assign(&other_mount, 25, 25, blob_of_size(kReadEventStreamMiB)), nullptr);
}

// -- Reporting ---------------------------------------------------------------

TEST_F(ReadEventStreamTest, FirstReadOfASmallFileRequestsItWhole) {
  BlobId blob = blob_of_size(100 * kReadEventStreamMiB);
  ReadEventStream* stream = open_stream(blob);
  ASSERT_NE(stream, nullptr);
  read_pages(stream, 100 * kReadEventStreamMiB, 0, 1);

  std::vector<ReadRequest> started = drain();
  ASSERT_EQ(started.size(), 13u);
  for (size_t k = 0; k < started.size(); ++k) {
    const ReadRequest& request = started[k];
    EXPECT_EQ(request.range_min, k * 8 * kReadEventStreamMiB);
    EXPECT_EQ(request.range_max, k < 12 ? (k + 1) * 8 * kReadEventStreamMiB : 100 * kReadEventStreamMiB);
    EXPECT_EQ(request.priority, 3);
    EXPECT_EQ(request.requester, Requester::PREFETCHER);
    EXPECT_EQ(request.status, RequestStatus::INITIAL);
    EXPECT_EQ(request.drive_number, 1u);
    EXPECT_TRUE(BlobId::equal(request.blob_id, blob));
    EXPECT_EQ(request.read_event_stream, read_event_stream_ref(stream));
    EXPECT_EQ(request.time_created, kAssignedAt);
    EXPECT_EQ(request.deadline, 0);
    EXPECT_NE(request.id, 0u);
  }
  for (int k = 1; k < ReadEventStream::NUM_TRACKS; ++k) EXPECT_EQ(stream->track_last_event[k], -1);
  EXPECT_EQ(stream->num_events_real, 1u);
}

// A large file read from its start: seeds at head, middle and end, a track
// opened by the second page, and batches that grow with their number.
TEST_F(ReadEventStreamTest, SequentialReadOpensATrackAndPrefetchesInGrowingBatches) {
  ReadEventStream* stream = open_stream(blob_of_size(GiB));
  ASSERT_NE(stream, nullptr);

  read_pages(stream, GiB, 0, 1);
  // On a large file the first read asks for three ranges: the first MiB, one MiB from the middle
  // at 512 MiB, and the last 16 KiB page.
  EXPECT_EQ(ranges_of(drain()),
            (std::vector<Range>{{0, kReadEventStreamMiB}, {512 * kReadEventStreamMiB, 513 * kReadEventStreamMiB}, {GiB - 16 * KiB, GiB}}));

  read_pages(stream, GiB, 1, 2);
  EXPECT_TRUE(drain().empty());
  // The second page pairs with the first: events 0 and 1 become track 1, and of the two the first
  // alone carries the opener bit. No request goes out yet, the first trigger being page 256, at 4
  // MiB.
  EXPECT_EQ(stream->track_last_event[1], 1);
  EXPECT_EQ(stream->track_first_event[1], 0);
  EXPECT_EQ(stream->track_first_page[1], 0);
  EXPECT_EQ(stream->track_trigger_page[1], 256);
  EXPECT_EQ(track_of(stream->events[0]), 1u);
  EXPECT_NE(stream->events[0].info & ReadEventStream::OPENER_BIT, 0u);
  EXPECT_EQ(track_of(stream->events[1]), 1u);
  EXPECT_EQ(stream->events[1].info & ReadEventStream::OPENER_BIT, 0u);

  read_pages(stream, GiB, 2, 256);
  EXPECT_TRUE(drain().empty());

  read_pages(stream, GiB, 256, 257);
  std::vector<ReadRequest> first_batch = drain();
  ASSERT_EQ(first_batch.size(), 8u);
  // Eight requests of 1.5 MiB cover 4 to 16 MiB. The next trigger, page 512 at 8 MiB, lies one
  // trigger distance of 8 MiB before that end.
  for (size_t i = 0; i < first_batch.size(); ++i) {
    EXPECT_EQ(first_batch[i].range_min, 4 * kReadEventStreamMiB + i * 1536 * KiB);
    EXPECT_EQ(first_batch[i].range_max, 4 * kReadEventStreamMiB + (i + 1) * 1536 * KiB);
    EXPECT_EQ(first_batch[i].priority, 2);
  }
  EXPECT_EQ(stream->track_trigger_page[1], 512);
  EXPECT_EQ(stream->track_trigger_count[1], 1);
  // The read was reported as MISS; the event that set off the batch is stored as TRIGGER instead.
  EXPECT_EQ(state_of(stream->events[256]), ReadEventStream::TRIGGER);
  EXPECT_EQ(state_of(stream->events[255]), ReadEventStream::MISS);

  // Batches two and three (multiplier 1), then the fourth (multiplier 2).
  read_pages(stream, GiB, 257, 2048);
  // Two batches of eight, which take the track from 16 to 40 MiB. Trigger page 2048 is at 32 MiB,
  // again 8 MiB before the end.
  EXPECT_EQ(ranges_of(drain()).size(), 16u);
  EXPECT_EQ(stream->track_trigger_page[1], 2048);
  read_pages(stream, GiB, 2048, 2049);
  std::vector<ReadRequest> fourth_batch = drain();
  ASSERT_EQ(fourth_batch.size(), 8u);
  // Three batches went before, and the step function gives 2 for a count of 3, so each request is
  // 3 MiB and eight of them reach from 40 to 64 MiB.
  EXPECT_EQ(fourth_batch.front().range_min, 40 * kReadEventStreamMiB);
  EXPECT_EQ(fourth_batch.back().range_max, 64 * kReadEventStreamMiB);
  EXPECT_EQ(fourth_batch[0].range_max - fourth_batch[0].range_min,
            2 * (first_batch[0].range_max - first_batch[0].range_min));
}

TEST_F(ReadEventStreamTest, TrackPrefetchedToTheEndStopsAtTheFileSize) {
  uint64_t size = 300 * kReadEventStreamMiB;  // above the small-file threshold: seeds only at the edges
  ReadEventStream* stream = open_stream(blob_of_size(size));
  ASSERT_NE(stream, nullptr);
  uint64_t pages = size / kPage;
  read_pages(stream, size, 0, pages);
  uint64_t prefetched_to = 0;
  for (const ReadRequest& request : drain()) {
    EXPECT_LE(request.range_max, size);
    // Priority 2 picks out the track's batches. The seeds of the first read are passed over, since
    // one of them touches the end of the file at once and would hide a track that stopped early.
    if (request.priority == 2) prefetched_to = std::max(prefetched_to, request.range_max);
  }
  EXPECT_EQ(prefetched_to, size);
  // Reading on at the end asks for nothing more.
  read_pages(stream, size, pages - 2, pages);
  EXPECT_TRUE(drain().empty());
}

// Reads farther apart than the trigger distance never pair up: no track,
// no batch, and the unmatched entries are replaced oldest first.
TEST_F(ReadEventStreamTest, DistantReadsNeverPrefetchAndReplaceTheOldestUnmatchedEvent) {
  ReadEventStream* stream = open_stream(blob_of_size(GiB));
  ASSERT_NE(stream, nullptr);
  constexpr uint64_t kGap = 513;  // pages; the distance is 512
  // Each read lies 513 pages after the one before, one page too far to pair, and 34 of them
  // overrun the unmatched table by two.
  for (uint64_t i = 0; i < 34; ++i) read_pages(stream, GiB, i * kGap, i * kGap + 1);
  EXPECT_EQ(drain().size(), 3u);  // the seeds of the first read only
  for (int k = 1; k < ReadEventStream::NUM_TRACKS; ++k) EXPECT_EQ(stream->track_last_event[k], -1);
  // Events 0 to 31 filled the table; 32 and 33 took the places of 0 and 1, the oldest.
  EXPECT_EQ(stream->unmatched_events[0], 32);
  EXPECT_EQ(stream->unmatched_events[1], 33);
  for (int i = 2; i < ReadEventStream::NUM_UNMATCHED_EVENTS; ++i) EXPECT_EQ(stream->unmatched_events[i], i);

  // Within the distance of the latest read, a track opens from it.
  read_pages(stream, GiB, 33 * kGap + 512, 33 * kGap + 513);
  EXPECT_EQ(stream->track_first_page[1], static_cast<int32_t>(33 * kGap));
  EXPECT_EQ(stream->unmatched_events[1], -1);
}

TEST_F(ReadEventStreamTest, EventTimesCountFromTheAssignmentAndNeverGoBack) {
  ReadEventStream* stream = open_stream(blob_of_size(GiB));
  ASSERT_NE(stream, nullptr);
  g_now = kAssignedAt + 1234;
  read_pages(stream, GiB, 0, 1);
  g_now = kAssignedAt - 60'000;  // the clock was set back
  read_pages(stream, GiB, 1, 2);
  g_now = kAssignedAt + (int64_t{1} << 24) + 5;  // beyond the 24 bits
  read_pages(stream, GiB, 2, 3);
  // The deltas are 1234 as it is, 0 for a time before the assignment, and 5 for 2^24 + 5, of which
  // the 24-bit field keeps the remainder.
  EXPECT_EQ(stream->events[0].info & ReadEventStream::TIME_DELTA_MASK, 1234u);
  EXPECT_EQ(stream->events[1].info & ReadEventStream::TIME_DELTA_MASK, 0u);
  EXPECT_EQ(stream->events[2].info & ReadEventStream::TIME_DELTA_MASK, 5u);
  EXPECT_EQ(stream->recent_page_history[2], 2);
  EXPECT_EQ(stream->recent_page_history_pos, 3u);
}

// -- Marking -----------------------------------------------------------------

TEST_F(ReadEventStreamTest, MarkingChangesOnlyTheOldestEventOfEachPage) {
  BlobId blob = blob_of_size(GiB);
  ReadEventStream* stream = open_stream(blob);
  ASSERT_NE(stream, nullptr);
  // Pages 0 to 3 are read twice, giving events 0 to 3 and then 4 to 7 for the same pages, so a
  // mark has two candidates per page.
  read_pages(stream, GiB, 0, 4);
  read_pages(stream, GiB, 0, 4);
  ReadEventStreamRef ref = read_event_stream_ref(stream);

  // Same size and another tag: a reference to the slot is not enough, the blob must match as well.
  EXPECT_FALSE(read_event_stream_update(ref, blob_of_size(GiB, 2), 0, 4 * kPage, ReadEventStream::HIT));
  for (int j = 0; j < 8; ++j) EXPECT_EQ(state_of(stream->events[j]), ReadEventStream::MISS) << j;

  // A range that ends inside page 3 still counts the page.
  EXPECT_TRUE(read_event_stream_update(ref, blob, 0, 3 * kPage + 1, ReadEventStream::HIT));
  for (int j = 0; j < 4; ++j) EXPECT_EQ(state_of(stream->events[j]), ReadEventStream::HIT) << j;
  for (int j = 4; j < 8; ++j) EXPECT_EQ(state_of(stream->events[j]), ReadEventStream::MISS) << j;
  // The track bits stay as they were.
  EXPECT_EQ(track_of(stream->events[1]), 1u);
}

TEST_F(ReadEventStreamTest, StaleReferenceIsIgnored) {
  init(&mount);
  BlobId blob = blob_of_size(GiB);
  ReadEventStream* stream = read_event_stream_assign(&mount, 1, 33, blob);
  ASSERT_NE(stream, nullptr);
  read_pages(stream, GiB, 0, 1);
  ReadEventStreamRef old_ref = read_event_stream_ref(stream);
  ASSERT_NE(old_ref, 0u);

  read_event_stream_release(&mount, 1);
  EXPECT_EQ(read_event_stream_ref(stream), 0u);
  EXPECT_FALSE(read_event_stream_update(old_ref, blob, 0, kPage, ReadEventStream::HIT));

  // The same slot given to the next handle of the same blob: the old
  // reference still names nothing.
  ReadEventStream* again = nullptr;
  // Handles are taken and kept until the first slot comes round again, since which free slot is
  // handed out next is not assumed here. A null would mean the slots ran out and ends the test.
  for (uint64_t handle = 2; again != stream; ++handle) {
    again = read_event_stream_assign(&mount, handle, 33, blob);
    ASSERT_NE(again, nullptr);
  }
  read_pages(again, GiB, 0, 1);
  // Slot, inode and blob are the same as before, so the reference must tell the two assignments
  // apart by something more than those.
  EXPECT_FALSE(read_event_stream_update(old_ref, blob, 0, kPage, ReadEventStream::HIT));
  EXPECT_EQ(state_of(again->events[0]), ReadEventStream::MISS);
  EXPECT_TRUE(read_event_stream_update(read_event_stream_ref(again), blob, 0, kPage, ReadEventStream::HIT));
  EXPECT_EQ(state_of(again->events[0]), ReadEventStream::HIT);

  EXPECT_FALSE(read_event_stream_update(0, blob, 0, kPage, ReadEventStream::HIT));
  EXPECT_FALSE(read_event_stream_update(old_ref + 5000, blob, 0, kPage, ReadEventStream::HIT));
}

// A read loads its handle's slot, and the handle's close may free the slot
// before the read reports; the next open of the same file may take it. The
// late report belongs to no slot: it records nothing and asks for nothing,
// in the freed slot or in the new handle's.
TEST_F(ReadEventStreamTest, AReportForAHandleThatLostItsSlotRecordsNothing) {
  init(&mount);
  BlobId blob = blob_of_size(GiB);
  ReadEventStream* stream = read_event_stream_assign(&mount, 1, 33, blob);
  ASSERT_NE(stream, nullptr);
  read_event_stream_release(&mount, 1);
  // The pointer still names mapped memory after the release, so the report can be made; it is
  // turned down because handle 1 no longer holds the slot.
  read_event_stream_report(&mount, stream, 1, blob, GiB, 0, kPage, ReadEventStream::MISS);
  EXPECT_EQ(stream->num_events_real, 0u) << "freed";

  ReadEventStream* again = nullptr;
  uint64_t taker = 2;
  for (;; ++taker) {
    again = read_event_stream_assign(&mount, taker, 33, blob);
    ASSERT_NE(again, nullptr);
    if (again == stream) break;
  }
  drain();
  // Inode and blob match the new handle's, so the handle id alone tells this late report apart.
  read_event_stream_report(&mount, stream, 1, blob, GiB, 0, 4 * kPage, ReadEventStream::MISS);
  EXPECT_EQ(again->num_events_real, 0u) << "taken by another handle";
  EXPECT_TRUE(drain().empty());

  // The slot's own handle, of another blob than the slot's: nothing either.
  read_event_stream_report(&mount, again, taker, blob_of_size(GiB, 2), GiB, 0, kPage, ReadEventStream::MISS);
  EXPECT_EQ(again->num_events_real, 0u) << "another blob";
  // Handle and blob both match now. This is the control for the refusals above: the slot does take
  // reports.
  read_event_stream_report(&mount, again, taker, blob, GiB, 0, kPage, ReadEventStream::MISS);
  EXPECT_EQ(again->num_events_real, 1u);
  EXPECT_FALSE(drain().empty()) << "the first read seeds";
}

// Reads on worker threads while the main loop marks, and other handles
// come and go on a second mount: every slot keeps its own events.
TEST_F(ReadEventStreamTest, ThreadsReportMarkAndAssignTogether) {
  init(&mount);
  init(&other_mount);
  constexpr uint64_t kPages = 3000;
  BlobId blob = blob_of_size(GiB);
  ReadEventStream* streams[2] = {read_event_stream_assign(&mount, 1, 10, blob),
                                 read_event_stream_assign(&mount, 2, 11, blob)};
  ASSERT_NE(streams[0], nullptr);
  ASSERT_NE(streams[1], nullptr);
  ReadEventStreamRef refs[2] = {read_event_stream_ref(streams[0]), read_event_stream_ref(streams[1])};
  std::vector<std::thread> readers;
  // Each worker reports to its own slot, though both slots are of one blob.
  for (ReadEventStream* stream : streams) {
    readers.emplace_back([this, stream] { read_pages(stream, GiB, 0, kPages); });
  }
  for (uint64_t round = 0; round < 200; ++round) {
    // The result is not looked at, since whether pages 0 to 63 have been reported by now depends
    // on the threads.
    read_event_stream_update(refs[round % 2], blob, 0, 64 * kPage, ReadEventStream::HIT);
    EXPECT_NE(read_event_stream_assign(&other_mount, 100 + round, 5, blob), nullptr);
    read_event_stream_release(&other_mount, 100 + round);
    drain();
  }
  // The streams' plain fields are read only after both workers have ended.
  for (std::thread& reader : readers) reader.join();
  for (ReadEventStream* stream : streams) {
    // Each page counts once, and the track's last page is 2999: reads without a gap stay on one
    // track however the marks fall between them.
    EXPECT_EQ(stream->num_events_real, kPages);
    EXPECT_EQ(stream->track_last_page[1], static_cast<int32_t>(kPages - 1));
  }
}

// Each step is tested at its first and last count: 0 to 2 give 1, 3 to 7 give 2, and so on up to
// 192, from where the result stays at 8. The request size of a track's batches grows by this
// factor.
TEST(TriggerCountStepFunctionTest, StepsAtTheBounds) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 1},  {2, 1},  {3, 2},   {7, 2},   {8, 3},   {11, 3},
                                               {12, 4}, {23, 4}, {24, 5},  {47, 5},  {48, 6},  {95, 6},
                                               {96, 7}, {191, 7}, {192, 8}, {100000, 8}};
  for (auto [count, step] : cases) EXPECT_EQ(trigger_count_step_function(count), step) << count;
}

}  // namespace

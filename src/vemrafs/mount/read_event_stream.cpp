#include "vemrafs/mount/read_event_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "common/os/file.h"
#include "common/os/memory_mapping.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/network/downloader.h"

namespace {

using EventState = ReadEventStream::EventState;

constexpr uint64_t kSlotSize = sizeof(ReadEventStream);
constexpr uint64_t kMappingAlignment = 8;

// Process-wide: the mapping, the users of it and the free list. Every
// field, and every slot's contents, under g_read_event_stream_mutex.
struct SharedFile {
  OSMemoryMapping mapping;
  int mounts_mapped = 0;
  bool slot_in_use[READ_EVENT_STREAM_SLOTS] = {};
  // Bumped at every assignment (never 0), so that references to an earlier
  // assignment stop resolving.
  uint32_t generation[READ_EVENT_STREAM_SLOTS] = {};
  uint32_t next_slot = 0;
};

std::mutex g_read_event_stream_mutex;
SharedFile g_file;

int64_t system_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ReadEventStreamClock g_clock = &system_clock_ms;

uint32_t slot_count() { return g_file.mapping.data ? static_cast<uint32_t>(g_file.mapping.size / kSlotSize) : 0; }

ReadEventStream* slot_at(uint32_t index) {
  return reinterpret_cast<ReadEventStream*>(g_file.mapping.data + index * kSlotSize);
}

// The slot's index, or -1 for a pointer outside the mapping.
int64_t index_of(const ReadEventStream* stream) {
  auto* bytes = reinterpret_cast<const uint8_t*>(stream);
  if (g_file.mapping.data == nullptr || bytes < g_file.mapping.data) return -1;
  uint64_t offset = static_cast<uint64_t>(bytes - g_file.mapping.data);
  if (offset % kSlotSize != 0 || offset / kSlotSize >= slot_count()) return -1;
  return static_cast<int64_t>(offset / kSlotSize);
}

// -- Opening the file ---------------------------------------------------------

// The first failed check of an opened file, logged; true when it passes.
bool validate(const OSMemoryMapping& mapping) {
  if (mapping.data == nullptr || mapping.size == 0) {
    spdlog::warn("read_event_stream.bin: memory mapping is null or empty");
    return false;
  }
  if (mapping.size != READ_EVENT_STREAM_FILE_SIZE) {
    spdlog::warn("read_event_stream.bin: size mismatch (expected: {}, actual: {})", READ_EVENT_STREAM_FILE_SIZE,
                 mapping.size);
    return false;
  }
  auto address = reinterpret_cast<uintptr_t>(mapping.data);
  if (address % kMappingAlignment != 0) {
    spdlog::warn("read_event_stream.bin: misaligned memory mapping (address: 0x{:x}, required alignment: {})",
                 address, kMappingAlignment);
    return false;
  }
  for (int i = 0; i < READ_EVENT_STREAM_CHECKED_SLOTS; ++i) {
    const auto* stream = reinterpret_cast<const ReadEventStream*>(mapping.data + i * kSlotSize);
    if (stream->num_events_real > READ_EVENT_STREAM_MAX_EVENTS) {
      spdlog::warn("read_event_stream.bin: stream[{}].num_events_real ({}) is out of valid range", i,
                   stream->num_events_real);
      return false;
    }
    if (stream->num_events_total > READ_EVENT_STREAM_MAX_EVENTS) {
      spdlog::warn("read_event_stream.bin: stream[{}].num_events_total ({}) is out of valid range", i,
                   stream->num_events_total);
      return false;
    }
    if (stream->recent_page_history_pos >= ReadEventStream::PATTERN_HISTORY_SIZE) {
      spdlog::warn("read_event_stream.bin: stream[{}].recent_page_history_pos ({}) is out of valid range [0, {})",
                   i, stream->recent_page_history_pos, ReadEventStream::PATTERN_HISTORY_SIZE);
      return false;
    }
  }
  spdlog::info("read_event_stream.bin: validation passed (size: {}, alignment: {} bytes)", mapping.size,
               kMappingAlignment);
  return true;
}

// A new file, all zero (the file system gives a new file's bytes as zero,
// so nothing is written). False with the mapping closed when it cannot be
// made.
bool create_file(OSPath path) {
  spdlog::info("read_event_stream.bin: creating new file (size: {} bytes)", READ_EVENT_STREAM_FILE_SIZE);
  if (!OSMemoryMapping::create(&g_file.mapping, path, READ_EVENT_STREAM_FILE_SIZE)) return false;
  spdlog::info("read_event_stream.bin: successfully created and initialized");
  return true;
}

// Maps the file at path: the existing one when it passes validation, else
// a new one. False when nothing could be mapped.
bool map_file(OSPath path) {
  if (OSFile::file_exists(path)) {
    if (!OSMemoryMapping::open(&g_file.mapping, path)) {
      spdlog::warn("read_event_stream.bin: failed to open existing file, will recreate");
      OSMemoryMapping::close(&g_file.mapping);
    } else if (validate(g_file.mapping)) {
      return true;
    } else {
      spdlog::warn("read_event_stream.bin: validation failed, closing and recreating");
      OSMemoryMapping::close(&g_file.mapping);
    }
    // Creation never replaces a file, so the old one goes first.
    if (!OSFile::unlink(path)) spdlog::error("read_event_stream.bin: failed to delete corrupted file");
  }
  return create_file(path);
}

// -- Slots ----------------------------------------------------------------------

ReadEventStreamRef make_ref(uint32_t index, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | (index + 1);
}

void init_slot(ReadEventStream* stream, uint32_t drive_number, uint64_t ino, uint64_t handle_id,
               const BlobId& blob_id) {
  stream->drive_number = drive_number;
  stream->ino = ino;
  stream->handle_id = handle_id;
  stream->blob_id = blob_id;
  stream->time_begin = g_clock();
  stream->num_events_real = 0;
  stream->num_events_total = 0;
  for (int k = 1; k < ReadEventStream::NUM_TRACKS; ++k) {
    stream->track_first_page[k] = -1;
    stream->track_first_event[k] = -1;
    stream->track_last_page[k] = -1;
    stream->track_last_event[k] = -1;
    stream->track_trigger_page[k] = 0;
    stream->track_trigger_count[k] = 0;
    stream->track_prefetched_page[k] = 0;
  }
  std::fill(std::begin(stream->unmatched_events), std::end(stream->unmatched_events), -1);
  std::fill(std::begin(stream->recent_page_history), std::end(stream->recent_page_history), 0);
  stream->recent_page_history_pos = 0;
}

// Frees the slot of one read_events entry. REQUIRES: the process-wide mutex.
void free_slot(const ReadEventStreamInfo& info) {
  if (info.slot >= 0 && static_cast<uint32_t>(info.slot) < READ_EVENT_STREAM_SLOTS) {
    g_file.slot_in_use[info.slot] = false;
  }
}

// -- Reporting ------------------------------------------------------------------

ReadEventStream::Event& event_at(ReadEventStream* stream, uint32_t index) {
  return stream->events[index % ReadEventStream::NUM_EVENTS];
}

// The first event index that still counts as recent.
uint32_t first_recent_event(const ReadEventStream* stream) {
  uint32_t total = stream->num_events_total;
  return total > ReadEventStream::RECENT_EVENTS ? total - ReadEventStream::RECENT_EVENTS : 0;
}

bool is_recent(const ReadEventStream* stream, int32_t index) {
  return index >= 0 && static_cast<uint32_t>(index) >= first_recent_event(stream) &&
         static_cast<uint32_t>(index) < stream->num_events_real;
}

uint32_t with_state(uint32_t info, EventState state) {
  return (info & ~ReadEventStream::STATE_MASK) | (static_cast<uint32_t>(state) << ReadEventStream::STATE_SHIFT);
}

// What the reads of one call share: the time, the trigger distance and the
// reference the requests carry.
struct ReportContext {
  ReadEventStream* stream;
  ReadEventStreamRef ref;
  int64_t now;
  uint64_t file_size;
  int64_t distance;  // trigger distance in pages
};

void request_range(const ReportContext& context, uint64_t begin, uint64_t end, Priority priority) {
  ReadRequest request{};
  request.id = Downloader::get_next_read_request_id();
  request.status = RequestStatus::INITIAL;
  request.requester = Requester::PREFETCHER;
  request.priority = priority;
  request.drive_number = context.stream->drive_number;
  request.read_event_stream = context.ref;
  request.blob_id = context.stream->blob_id;
  request.range_min = begin;
  request.range_max = end;
  request.time_created = context.now;
  ReadRequestStartEmitter::dispatch_event_async(request);
}

// [begin, stop) in at most parallel_prefetches equal pieces.
void request_in_pieces(const ReportContext& context, uint64_t begin, uint64_t stop, Priority priority) {
  int64_t pieces = g_http_config.parallel_prefetches;
  if (pieces <= 0) return;
  uint64_t width = (stop - begin + static_cast<uint64_t>(pieces) - 1) / static_cast<uint64_t>(pieces);
  for (int64_t i = 0; i < pieces && begin + static_cast<uint64_t>(i) * width < stop; ++i) {
    uint64_t piece_begin = begin + static_cast<uint64_t>(i) * width;
    request_range(context, piece_begin, std::min(piece_begin + width, stop), priority);
  }
}

// The prefetch chunk: bandwidth times round trip of the best host, on page
// boundaries within [min_chunk_size, max_chunk_size]; min_chunk_size
// without an estimate.
int64_t prefetch_chunk_size() {
  int64_t minimum = g_http_config.min_chunk_size;
  double bandwidth = 0;
  double rtt = 0;
  Stats::get_best_estimate(&bandwidth, &rtt);
  if (!(bandwidth > 0 && rtt > 0)) return minimum;
  double product = bandwidth * rtt;
  int64_t maximum = g_http_config.max_chunk_size;
  if (product >= static_cast<double>(maximum)) return std::max(maximum, minimum);
  auto chunk = static_cast<int64_t>(product) & ~static_cast<int64_t>(ReadEventStream::PAGE_SIZE - 1);
  return std::clamp(chunk, minimum, std::max(maximum, minimum));
}

// The next batch of track k, whose reader reached its trigger page.
void issue_prefetch_batch(const ReportContext& context, int k) {
  ReadEventStream* stream = context.stream;
  int64_t chunk = prefetch_chunk_size();
  int32_t step = trigger_count_step_function(stream->track_trigger_count[k]);
  uint64_t begin = static_cast<uint64_t>(static_cast<int64_t>(stream->track_prefetched_page[k]) + 1)
                   << ReadEventStream::PAGE_SHIFT;
  uint64_t span = static_cast<uint64_t>(chunk) * static_cast<uint64_t>(step) * 3 / 2;
  uint64_t stop = std::min(begin + span, context.file_size);
  // Prefetched to the end of the file: the trigger stays where it is.
  if (stop <= begin) return;
  request_in_pieces(context, begin, stop, 2);
  int64_t half_distance = context.distance / 2;
  stream->track_trigger_page[k] =
      static_cast<int32_t>(static_cast<int64_t>(stream->track_prefetched_page[k]) + 1 + half_distance);
  stream->track_prefetched_page[k] = static_cast<int32_t>((stop - 1) >> ReadEventStream::PAGE_SHIFT);
  stream->track_trigger_count[k] += 1;
}

// The first read of a slot: a small file whole, a large one at its head,
// middle and end.
void seed(const ReportContext& context) {
  uint64_t length = context.file_size;
  if (length == 0) return;
  int64_t threshold = g_http_config.small_file_threshold;
  if (static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX)) < threshold) {
    int64_t bulk = g_http_config.small_file_bulk_chunk;
    if (bulk <= 0) return;
    for (uint64_t begin = 0; begin < length; begin += static_cast<uint64_t>(bulk)) {
      request_range(context, begin, std::min(begin + static_cast<uint64_t>(bulk), length), 3);
    }
    return;
  }
  uint64_t edge = static_cast<uint64_t>(std::max<int64_t>(g_http_config.seed_chunk, 0));
  uint64_t tail = length > ReadEventStream::PAGE_SIZE ? length - ReadEventStream::PAGE_SIZE : 0;
  for (uint64_t begin : {uint64_t{0}, length / 2, tail}) {
    uint64_t end = std::min(begin + edge, length);
    if (end > begin) request_range(context, begin, end, 3);
  }
}

// The track page t continues: the matching track with the latest event
// (ties: the lower number), or 0. *reuse is the least recently used track
// (unused ones first, ties: the lower number).
int match_track(const ReadEventStream* stream, int64_t t, int64_t distance, int* reuse) {
  int match = 0;
  *reuse = 1;
  for (int k = 1; k < ReadEventStream::NUM_TRACKS; ++k) {
    int32_t last_event = stream->track_last_event[k];
    if (last_event < stream->track_last_event[*reuse]) *reuse = k;
    if (last_event < 0) continue;
    if (stream->track_first_page[k] <= t && t <= static_cast<int64_t>(stream->track_last_page[k]) + distance) {
      if (match == 0 || last_event > stream->track_last_event[match]) match = k;
    }
  }
  return match;
}

// No track continues page t: a recent unmatched event up to distance pages
// before it opens track `reuse`, which is returned; else the event about to
// be recorded takes the oldest unmatched entry and 0 is returned.
int pair_with_unmatched(ReadEventStream* stream, int64_t t, int64_t distance, int reuse) {
  int evict = 0;
  for (int i = 0; i < ReadEventStream::NUM_UNMATCHED_EVENTS; ++i) {
    int32_t index = stream->unmatched_events[i];
    if (index < stream->unmatched_events[evict]) evict = i;
    if (!is_recent(stream, index)) continue;
    ReadEventStream::Event& event = event_at(stream, static_cast<uint32_t>(index));
    int64_t page = event.page;
    if (page > t || t > page + distance) continue;
    event.info = (event.info & ~ReadEventStream::TRACK_MASK) |
                 (static_cast<uint32_t>(reuse) << ReadEventStream::TRACK_SHIFT) | ReadEventStream::OPENER_BIT;
    int64_t half_distance = distance / 2;
    stream->track_first_event[reuse] = index;
    stream->track_last_event[reuse] = index;
    stream->track_first_page[reuse] = static_cast<int32_t>(page);
    stream->track_last_page[reuse] = static_cast<int32_t>(page);
    stream->track_trigger_count[reuse] = 0;
    stream->track_trigger_page[reuse] = static_cast<int32_t>(page + half_distance);
    stream->track_prefetched_page[reuse] = static_cast<int32_t>(page + half_distance - 1);
    stream->unmatched_events[i] = -1;
    return reuse;
  }
  stream->unmatched_events[evict] = static_cast<int32_t>(stream->num_events_real);
  return 0;
}

void report_page(const ReportContext& context, int64_t t, EventState state) {
  ReadEventStream* stream = context.stream;
  int reuse = 1;
  int track = match_track(stream, t, context.distance, &reuse);
  if (track == 0) track = pair_with_unmatched(stream, t, context.distance, reuse);

  uint32_t index = stream->num_events_real;
  bool triggered = track != 0 && t >= stream->track_trigger_page[track];
  // A clock set back since the assignment records a delta of 0.
  int64_t delta = std::max<int64_t>(context.now - stream->time_begin, 0);
  ReadEventStream::Event& event = event_at(stream, index);
  event.page = static_cast<uint32_t>(t);
  event.info = (static_cast<uint32_t>(delta) & ReadEventStream::TIME_DELTA_MASK) |
               (static_cast<uint32_t>(track) << ReadEventStream::TRACK_SHIFT);
  event.info = with_state(event.info, triggered ? ReadEventStream::TRIGGER : state);

  if (track != 0) {
    stream->track_last_event[track] = static_cast<int32_t>(index);
    stream->track_last_page[track] = std::max(stream->track_last_page[track], static_cast<int32_t>(t));
    if (triggered) issue_prefetch_batch(context, track);
  }
  if (stream->num_events_real == 0 && stream->num_events_total == 0) seed(context);

  stream->num_events_real += 1;
  stream->num_events_total += 1;
  stream->recent_page_history[stream->recent_page_history_pos % ReadEventStream::PATTERN_HISTORY_SIZE] =
      static_cast<int32_t>(t);
  stream->recent_page_history_pos = (stream->recent_page_history_pos + 1) % ReadEventStream::PATTERN_HISTORY_SIZE;
}

// Pages [first, last) touched by the byte range [start, end).
void page_range(uint64_t start, uint64_t end, int64_t* first, int64_t* last) {
  *first = static_cast<int64_t>(start >> ReadEventStream::PAGE_SHIFT);
  *last = static_cast<int64_t>((end + ReadEventStream::PAGE_SIZE - 1) >> ReadEventStream::PAGE_SHIFT);
}

void mark_pages(ReadEventStream* stream, uint64_t start, uint64_t end, EventState state) {
  int64_t first = 0;
  int64_t last = 0;
  page_range(start, end, &first, &last);
  // The downloader marks every prefetched range, hundreds of pages against
  // thousands of recent events, while reads wait on the same mutex: so one
  // pass over the events collects those inside the range, and a sort by
  // page (ties by age) finds the oldest event of each page.
  static std::vector<std::pair<uint32_t, uint32_t>> in_range;  // (page, event index); under the mutex
  in_range.clear();
  uint32_t count = stream->num_events_real;
  for (uint32_t j = first_recent_event(stream); j < count; ++j) {
    int64_t page = event_at(stream, j).page;
    if (page >= first && page < last) in_range.emplace_back(static_cast<uint32_t>(page), j);
  }
  std::sort(in_range.begin(), in_range.end());
  for (size_t i = 0; i < in_range.size(); ++i) {
    if (i > 0 && in_range[i].first == in_range[i - 1].first) continue;
    ReadEventStream::Event& event = event_at(stream, in_range[i].second);
    event.info = with_state(event.info, state);
  }
}

}  // namespace

// -- Public ---------------------------------------------------------------------

OSPath read_event_stream_file_path(Allocator* allocator, const GenericDB& db) {
  OSPath data_path = db.data_path;
  // The single-file form names its lock file "<path>-lock", the directory
  // form puts "data.mdb" and "lock.mdb" into the database's directory.
  bool single_file = db.lock_path.size > data_path.size &&
                     std::memcmp(db.lock_path.data, data_path.data, data_path.size) == 0;
  OSPath database = single_file ? data_path : OSPath::parent(data_path);
  OSPath directory = OSPath::parent(database);
  if (directory.empty()) directory = OSPath::is_absolute(database) ? OSPath(1, "/") : OSPath(1, ".");
  return OSPath::join(allocator, {directory, ConstArray<char>(std::strlen(READ_EVENT_STREAM_FILE_NAME),
                                                               READ_EVENT_STREAM_FILE_NAME)});
}

void read_event_streams_init(MountContext* mount) {
  VEMRAFS_ASSERT(global::db != nullptr);
  Allocator allocator;
  read_event_streams_init(mount, read_event_stream_file_path(&allocator, *global::db));
}

void read_event_streams_init(MountContext* mount, OSPath file_path) {
  std::lock_guard<std::mutex> mount_lock(mount->read_events_mutex);
  if (mount->read_events_mapped) return;
  std::lock_guard<std::mutex> lock(g_read_event_stream_mutex);
  if (g_file.mounts_mapped == 0) {
    if (!map_file(file_path)) {
      spdlog::warn("read_event_stream.bin: cannot create or map '{}'; reads of this mount are not recorded",
                   std::string_view(file_path.data, file_path.size));
      return;
    }
    std::fill(std::begin(g_file.slot_in_use), std::end(g_file.slot_in_use), false);
    g_file.next_slot = 0;
  }
  ++g_file.mounts_mapped;
  mount->read_events_mapped = true;
}

void read_event_streams_destroy(MountContext* mount) {
  std::lock_guard<std::mutex> mount_lock(mount->read_events_mutex);
  if (!mount->read_events_mapped) return;
  std::lock_guard<std::mutex> lock(g_read_event_stream_mutex);
  for (const ReadEventStreamInfo& info : mount->read_events) free_slot(info);
  mount->read_events.clear();
  mount->read_events_mapped = false;
  if (--g_file.mounts_mapped == 0) OSMemoryMapping::close(&g_file.mapping);
}

ReadEventStream* read_event_stream_assign(MountContext* mount, uint64_t handle_id, uint64_t ino,
                                          const BlobId& blob_id) {
  std::lock_guard<std::mutex> mount_lock(mount->read_events_mutex);
  // Without the file the mount records nothing; its init has warned.
  if (!mount->read_events_mapped) return nullptr;
  ReadEventStream* stream = nullptr;
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(g_read_event_stream_mutex);
    count = slot_count();
    uint32_t index = g_file.next_slot % std::max<uint32_t>(count, 1);
    for (uint32_t tried = 0; tried < count; ++tried, index = (index + 1) % count) {
      if (g_file.slot_in_use[index]) continue;
      g_file.slot_in_use[index] = true;
      if (++g_file.generation[index] == 0) g_file.generation[index] = 1;
      g_file.next_slot = (index + 1) % count;
      stream = slot_at(index);
      init_slot(stream, mount->drive_number, ino, handle_id, blob_id);
      mount->read_events.push_back({static_cast<int32_t>(index), {}, handle_id, ino, 1, {}});
      break;
    }
  }
  if (stream == nullptr) spdlog::warn("read_event_stream_create: all {} stream slots are occupied, skipping", count);
  return stream;
}

void read_event_stream_create(MountContext* mount, NodeHandle* handle) {
  BlobId blob_id;
  {
    // The blob is read under the handle's mutex before the process-wide
    // one is taken (lock order).
    std::lock_guard<std::mutex> lock(handle->mutex);
    VEMRAFS_ASSERT_MSG(static_cast<bool>(handle->cache_file), "handle->cache_file");
    blob_id = FileIO::get_blob_id(handle->cache_file);
  }
  handle->read_event_stream = read_event_stream_assign(mount, handle_get_id(handle), handle->ino, blob_id);
}

void read_event_stream_close(MountContext* mount, NodeHandle* handle) {
  // Cleared first: a read on another thread then stops reporting to it.
  if (handle->read_event_stream.exchange(nullptr) == nullptr) return;
  read_event_stream_release(mount, handle_get_id(handle));
}

void read_event_stream_release(MountContext* mount, uint64_t handle_id) {
  std::lock_guard<std::mutex> mount_lock(mount->read_events_mutex);
  auto& entries = mount->read_events;
  auto found = std::find_if(entries.begin(), entries.end(),
                            [handle_id](const ReadEventStreamInfo& info) { return info.handle_id == handle_id; });
  if (found == entries.end()) return;
  {
    std::lock_guard<std::mutex> lock(g_read_event_stream_mutex);
    free_slot(*found);
  }
  entries.erase(found);
}

void read_event_stream_report(MountContext*, ReadEventStream* stream, uint64_t handle_id, const BlobId& blob_id,
                              uint64_t file_size, uint64_t start, uint64_t end, ReadEventStream::EventState state) {
  VEMRAFS_ASSERT(stream != nullptr);
  std::lock_guard<std::mutex> lock(g_read_event_stream_mutex);
  int64_t index = index_of(stream);
  if (index < 0 || !g_file.slot_in_use[index] || stream->handle_id != handle_id ||
      !BlobId::equal(stream->blob_id, blob_id)) {
    return;
  }
  ReportContext context{stream, make_ref(static_cast<uint32_t>(index), g_file.generation[index]), g_clock(),
                        file_size, 0};
  int64_t first = 0;
  int64_t last = 0;
  page_range(start, end, &first, &last);
  for (int64_t t = first; t < last; ++t) {
    // The distance is read per page, so a changed setting acts at once.
    context.distance = g_http_config.prefetch_trigger_distance_bytes >> ReadEventStream::PAGE_SHIFT;
    report_page(context, t, state);
  }
}

bool read_event_stream_update(ReadEventStreamRef ref, const BlobId& blob_id, uint64_t start, uint64_t end,
                              ReadEventStream::EventState state) {
  if (ref == 0) return false;
  uint64_t slot_number = ref & 0xFFFFFFFF;
  auto generation = static_cast<uint32_t>(ref >> 32);
  std::lock_guard<std::mutex> lock(g_read_event_stream_mutex);
  if (slot_number == 0 || slot_number > slot_count()) return false;
  auto index = static_cast<uint32_t>(slot_number - 1);
  if (!g_file.slot_in_use[index] || g_file.generation[index] != generation) return false;
  ReadEventStream* stream = slot_at(index);
  if (!BlobId::equal(stream->blob_id, blob_id)) return false;
  mark_pages(stream, start, end, state);
  return true;
}

ReadEventStreamRef read_event_stream_ref(const ReadEventStream* stream) {
  if (stream == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_read_event_stream_mutex);
  int64_t index = index_of(stream);
  if (index < 0 || !g_file.slot_in_use[index]) return 0;
  return make_ref(static_cast<uint32_t>(index), g_file.generation[index]);
}

int32_t trigger_count_step_function(int32_t count) {
  static constexpr int32_t kBounds[] = {3, 8, 12, 24, 48, 96, 192};
  int32_t step = 1;
  for (int32_t bound : kBounds) {
    if (count < bound) return step;
    ++step;
  }
  return step;
}

void read_event_stream_set_clock(ReadEventStreamClock clock) {
  std::lock_guard<std::mutex> lock(g_read_event_stream_mutex);
  g_clock = clock ? clock : &system_clock_ms;
}

// The read event stream: how the open files of the mounts are read, kept in
// the memory-mapped file "read_event_stream.bin" beside the database
// directory, and the sequential prefetcher that works from it.
//
// The file holds READ_EVENT_STREAM_SLOTS fixed slots (ReadEventStream) and
// nothing else. Every open-file handle that reads a cache file gets one
// slot. Each read adds one event per 16 KiB page to the slot's ring of
// events; the same slot is the prefetcher's state: it finds up to seven
// sequential streams inside the file (tracks) and, when a track reaches its
// trigger page, asks the downloader for the bytes ahead of the reader with
// READ_REQUEST_START (requester PREFETCHER), in batches that grow with the
// number already issued. A slot's first read also seeds the cache: a small
// file whole, a large one at its head, middle and end. The downloader marks
// the pages it finds present, so a slot tells later which reads the cache
// served.
//
// All mounts of the process share one mapping of the file and one list of
// free slots, so two mounts never write the same slot. The first mount
// validates the file (or recreates it); the last one unmaps it. When the
// file cannot be created or mapped, the mounts work on and nothing is
// recorded or prefetched.
//
// Read requests carry a ReadEventStreamRef: the slot's index and the
// generation of its assignment. A reference to a slot that was freed or
// given to another handle since resolves to nothing.
//
// Thread safety: reporting runs on FUSE worker (or SMB connection) threads,
// marking on the main loop, assignment on the opening thread, mapping and
// unmapping on the main loop. The process-wide mutex guards every slot's
// contents, the free list and the mapping; assignment and release take the
// mount's read_events_mutex first. Lock order: a mount's read_events_mutex,
// then (briefly) a handle's mutex, then the process-wide mutex. Prefetch
// requests are dispatched asynchronously, so a read never waits for the
// downloader while it holds the mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_id.h"
#include "common/db/generic_db.h"
#include "common/os/path.h"
#include "common/types/mount_state.h"
#include "vemrafs/network/read_request.h"

struct MountContext;
struct NodeHandle;

inline constexpr const char* READ_EVENT_STREAM_FILE_NAME = "read_event_stream.bin";

// One slot of the file. Little-endian; track arrays have 8 entries of
// which entry 0 is never used (tracks are numbered 1 to 7).
struct ReadEventStream {
  // What happened to a page (two bits of an event).
  enum EventState : uint8_t {
    MISS = 0,     // the read had to wait for a download
    TRIGGER = 1,  // the page reached its track's trigger page
    HIT = 2,      // the bytes were present in the cache
  };

  static constexpr int NUM_TRACKS = 8;
  static constexpr int NUM_UNMATCHED_EVENTS = 32;
  static constexpr int PATTERN_HISTORY_SIZE = 8;
  // Entries of the event ring.
  static constexpr uint32_t NUM_EVENTS = 8150;
  // How many of the latest events count as recent; only those are looked
  // at, so an event is never read after the ring has overwritten it.
  static constexpr uint32_t RECENT_EVENTS = 6112;
  static constexpr int PAGE_SHIFT = 14;
  static constexpr uint64_t PAGE_SIZE = uint64_t{1} << PAGE_SHIFT;

  // Bits of Event::info.
  static constexpr uint32_t TIME_DELTA_MASK = 0xFFFFFF;  // ms since time_begin, truncated
  static constexpr int TRACK_SHIFT = 24;                 // 4 bits; 0 = no track
  static constexpr uint32_t TRACK_MASK = 0xFu << TRACK_SHIFT;
  static constexpr uint32_t OPENER_BIT = 1u << 28;  // the event opened its track
  static constexpr int STATE_SHIFT = 29;            // 2 bits, EventState
  static constexpr uint32_t STATE_MASK = 3u << STATE_SHIFT;

  struct Event {
    uint32_t page;  // byte offset >> PAGE_SHIFT
    uint32_t info;
  };

  uint32_t drive_number;
  uint8_t unused_4[4];
  uint64_t ino;
  uint64_t handle_id;  // pool id of the open-file handle
  BlobId blob_id;      // of the handle's cache file when the slot was assigned
  int64_t time_begin;  // wall-clock ms of the assignment
  // Page events recorded; the next goes to ring position
  // num_events_real % NUM_EVENTS. num_events_total is kept equal and bounds
  // the window of recent events.
  uint32_t num_events_real;
  uint32_t num_events_total;
  int32_t track_first_page[NUM_TRACKS];
  int32_t track_first_event[NUM_TRACKS];
  int32_t track_last_page[NUM_TRACKS];      // highest page read in the track
  int32_t track_trigger_page[NUM_TRACKS];   // where the next batch is issued
  int32_t track_trigger_count[NUM_TRACKS];  // batches issued
  int32_t track_last_event[NUM_TRACKS];     // -1: the track is unused
  int32_t track_prefetched_page[NUM_TRACKS];
  int32_t unmatched_events[NUM_UNMATCHED_EVENTS];  // recent events of no track; -1: empty
  int32_t recent_page_history[PATTERN_HISTORY_SIZE];
  uint32_t recent_page_history_pos;
  Event events[NUM_EVENTS];
  uint8_t unused_65668[4];
};
static_assert(sizeof(ReadEventStream) == 65672);
static_assert(offsetof(ReadEventStream, blob_id) == 24);
static_assert(offsetof(ReadEventStream, num_events_real) == 72);
static_assert(offsetof(ReadEventStream, track_first_page) == 80);
static_assert(offsetof(ReadEventStream, track_last_event) == 240);
static_assert(offsetof(ReadEventStream, unmatched_events) == 304);
static_assert(offsetof(ReadEventStream, recent_page_history) == 432);
static_assert(offsetof(ReadEventStream, recent_page_history_pos) == 464);
static_assert(offsetof(ReadEventStream, events) == 468);

inline constexpr uint32_t READ_EVENT_STREAM_SLOTS = 1024;
inline constexpr uint64_t READ_EVENT_STREAM_FILE_SIZE = uint64_t{READ_EVENT_STREAM_SLOTS} * sizeof(ReadEventStream);
static_assert(READ_EVENT_STREAM_FILE_SIZE == 67248128);

// The validation of an existing file looks at the counters of the first
// few slots only, and holds counters above this bound for damage.
inline constexpr int READ_EVENT_STREAM_CHECKED_SLOTS = 5;
inline constexpr uint32_t READ_EVENT_STREAM_MAX_EVENTS = 10 * ReadEventStream::NUM_EVENTS;

// One assigned slot as the mount lists it (MountContext::read_events);
// the mount status record copies the entries unchanged.
using ReadEventStreamInfo = MountStateReadStream;

// The file's place: the directory that holds the database's directory (for
// a single-file database, the directory that holds the file). A new
// terminated path in allocator.
OSPath read_event_stream_file_path(Allocator* allocator, const GenericDB& db);

// Called once when the mount is created: maps the file beside global::db,
// or at file_path. The first mount of the process opens and validates an
// existing file, recreating it when it is damaged, or creates it; later
// mounts share that mapping. When the file cannot be created or mapped,
// one warning is logged and the mount records nothing.
void read_event_streams_init(MountContext* mount);
void read_event_streams_init(MountContext* mount, OSPath file_path);
// Called when the mount is destroyed: frees the slots the mount still
// holds and gives up its use of the mapping (the last mount unmaps it).
void read_event_streams_destroy(MountContext* mount);

// Called by the FUSE open for a new handle that holds a cache file: assigns
// a slot for it (read_event_stream_assign with the handle's id, inode and
// the blob of its cache file) and sets handle->read_event_stream, which
// stays null when no slot is free or the mount has no file.
void read_event_stream_create(MountContext* mount, NodeHandle* handle);
// Called when a handle is released or becomes writable: frees its slot and
// clears handle->read_event_stream; nothing when it has none.
void read_event_stream_close(MountContext* mount, NodeHandle* handle);

// Assigns a free slot to the open-file handle handle_id of inode ino,
// whose cache file holds blob_id, lists it in the mount's read_events and
// initialises it. Null when the mount has no file, or when every slot is
// in use (then with the warning "read_event_stream_create: all {} stream
// slots are occupied, skipping").
ReadEventStream* read_event_stream_assign(MountContext* mount, uint64_t handle_id, uint64_t ino,
                                          const BlobId& blob_id);
// Frees the slot of handle_id; nothing when the handle has none. The slot's
// bytes stay in the file until it is assigned again.
void read_event_stream_release(MountContext* mount, uint64_t handle_id);

// Records a read of [start, end) of blob_id, a file of file_size bytes,
// by the handle handle_id, one event per page, in slot stream, and issues
// the prefetch and seed requests the read calls for. state is HIT for a
// read served from the cache (also one at or beyond the end of the file)
// and MISS for a cache miss, reported before the miss is requested. The
// mount is not used. Nothing when the slot is no longer assigned to the
// handle or records another blob: the handle's close may have freed it on
// another thread since the caller loaded the pointer, and another handle
// taken it. REQUIRES: stream non-null.
void read_event_stream_report(MountContext* mount, ReadEventStream* stream, uint64_t handle_id,
                              const BlobId& blob_id, uint64_t file_size, uint64_t start, uint64_t end,
                              ReadEventStream::EventState state);

// The downloader's marking: for each page of [start, end) the oldest recent
// event of that page gets state (HIT when a read request found its range
// already present). Nothing, and false, when ref names no slot, a freed or
// reassigned one, or one that records another blob than blob_id.
bool read_event_stream_update(ReadEventStreamRef ref, const BlobId& blob_id, uint64_t start, uint64_t end,
                              ReadEventStream::EventState state);

// The reference that read requests caused by the slot's reads carry; 0 for
// null or a slot that is not assigned.
ReadEventStreamRef read_event_stream_ref(const ReadEventStream* stream);

// How many chunks a track's next prefetch batch spans (times one and a
// half) after count batches: 1 below 3, 2 below 8, 3 below 12, 4 below 24,
// 5 below 48, 6 below 96, 7 below 192, else 8.
int32_t trigger_count_step_function(int32_t count);

// Wall-clock milliseconds for the event times; tests set a fixed clock.
// Null restores the system clock.
using ReadEventStreamClock = int64_t (*)();
void read_event_stream_set_clock(ReadEventStreamClock clock);

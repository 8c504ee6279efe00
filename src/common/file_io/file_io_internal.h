// The store's internals: the open cache file and the process-wide state,
// shared by the store's own sources and its tests. Nothing outside
// src/common/file_io includes this header.
//
// Invariants:
// - `open_cache_files` maps each BlobId to at most one live CacheFile. An
//   open that meets a closing file (ref_count already 0) makes a new one and
//   replaces the closing entry; the closer erases the entry only when it
//   still names itself. So two CacheFiles over the same files never both
//   serve references.
// - A CacheFile is destroyed only by the last unref, under the global lock.
// - `meta.data` is null exactly when the file lives only in memory.
//
// Thread safety: `state()` fields other than the atomics are guarded by
// `file_io_mutex`; CacheFile fields by their own `mutex` (see file_io.h for
// the lock order).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/bit_field.h"
#include "abstract/types/blob_id.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_runtime.h"
#include "common/os/file.h"
#include "common/os/memory_mapping.h"

struct FileIOThrottle;

struct CacheFile {
  std::mutex mutex;
  std::atomic<int32_t> ref_count{1};
  std::atomic<int32_t> mutable_ref_count{0};
  BlobId blob_id{};
  CacheFileRef parent;
  OSFile data_file;
  OSMemoryMapping meta_mapping;
  std::atomic<bool> dirty{false};
  // Per 8 MiB chunk, ms of the last local write.
  std::vector<int64_t> chunk_last_write_times;
  // When the write watch last looked at this file, ms; 0 = never.
  int64_t last_event_time = 0;
  // The chunk bits of the last change event the write watch raised.
  std::vector<uint8_t> last_chunk_states;
  // A memory-only file's original name, NUL-terminated: its meta header
  // gets it when the file is created on disk.
  char pending_original_filename[sizeof(CacheFileMeta::original_filename)] = {};

  CacheFile() = default;
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  CacheFileMeta* meta() const { return reinterpret_cast<CacheFileMeta*>(meta_mapping.data); }
  bool has_meta() const { return meta_mapping.data != nullptr; }
};

// A rename of a finished draft waiting for files to close.
struct DeferredRenameTask {
  BlobId draft_blob_id;
  BlobId finished_blob_id;
  std::vector<BlobId> children;
};

namespace FileIOInternal {

struct State {
  Allocator roots_allocator;
  OSPath meta_root_dir;
  OSPath data_root_dir;
  Hash machine_id{};
  std::mutex file_io_mutex;
  Allocator open_files_allocator;
  DynamicArrayMap<BlobId, CacheFile*, BlobId::Compare> open_cache_files{&open_files_allocator};
  std::vector<DeferredRenameTask> deferred_rename_tasks;
  // Closed drafts whose files FileIO::sync_for_rename flushed: their
  // rename needs no flush of its own.
  std::vector<BlobId> synced_for_rename;
  // Closed files whose data and meta files were handed to the deferred
  // syncs with nothing written since: the round that syncs them (see
  // DeferredFsync::synced). Under its own mutex: a close records it
  // without the global lock.
  std::mutex close_syncs_mutex;
  std::map<BlobId, uint64_t, BlobId::Compare> close_sync_rounds;
  // Files kept open after their last writer left (FileIO::keep_after_last_writer),
  // oldest first, with the limits; under kept_mutex, which is taken alone.
  struct KeptFile {
    CacheFileRef ref;
    int64_t kept_at_ms = 0;
  };
  std::mutex kept_mutex;
  std::vector<KeptFile> kept_files;
  size_t kept_files_max = 0;
  int64_t kept_file_max_ms = 0;
  std::atomic<bool> write_watch_timer_active{false};
  FileIORuntime* runtime = nullptr;
};

State& state();
inline FileIORuntime* runtime() { return state().runtime; }

// The tag the store passes to its own locked operations.
inline constexpr FileIOLocked_t LOCKED{};

// A chunk counts as recently written while now < its last write + this.
constexpr int64_t WRITE_RECENT_MS = 1000;

// At most this many close-time sync records are kept (State::close_sync_rounds).
constexpr size_t CLOSE_SYNC_RECORDS_MAX = 16384;

// The write throttle's start and stop (init and shutdown of the store).
void init_write_throttle();
void shutdown_write_throttle();
// The store's one throttle.
FileIOThrottle* write_throttle();
// The budget timer's handler: measures and re-arms itself.
void throttle_budget_timer_tick(bool cancelled);
// The budget timer's first expiry after init.
constexpr int64_t FIRST_BUDGET_CHECK_MS = 1000;
// Longest wait of a page write for a throttle unit; tests may shorten it.
constexpr int64_t WRITE_THROTTLE_WAIT_MS = 15000;
// How long a write waits when the whole free space of the cache disk, as
// last measured, is less than it needs: only long enough for a measurement
// after a clean or a delete to find room, so that the writer soon learns
// that the disk is full.
constexpr int64_t WRITE_NO_ROOM_WAIT_MS = 2000;
extern int64_t write_throttle_wait_ms;

// The write watch: its delay after a write (also the least time between two
// change events of one file) and its retry delay for a busy file.
constexpr int64_t WRITE_WATCH_DELAY_MS = 100;
constexpr int64_t WRITE_WATCH_RETRY_MS = 10;

// A write or truncate as four consecutive regions of [range_min, range_max):
// old head, zeros, new bytes, old tail; any may be empty.
struct WriteCovering {
  uint64_t range_min;
  uint64_t zeros_min;
  uint64_t new_min;
  uint64_t new_max;
  uint64_t range_max;

  bool has_old_head() const { return range_min < zeros_min; }
  bool has_old_tail() const { return new_max < range_max; }
  bool has_old() const { return has_old_head() || has_old_tail(); }
  bool has_zeroes() const { return zeros_min < new_min; }
  bool has_new() const { return new_min < new_max; }
  // The span of old bytes (both regions and what lies between them).
  uint64_t range_min_old() const { return has_old_head() ? range_min : new_max; }
  uint64_t range_max_old() const { return has_old_tail() ? range_max : zeros_min; }
};

enum CoverType : int32_t { MIXED_COVER = 0, OLD_COVER = 1, NEW_COVER = 2, ZERO_COVER = 3 };

// The covering clamped to page i.
WriteCovering make_page_covering(const WriteCovering& covering, uint64_t page);
CoverType get_cover_type(const WriteCovering& page_covering);
// The body of write and truncate. REQUIRES: the lock of a mutable ref.
FileIOResult apply_covering(CacheFileLock& lock, const WriteCovering& covering, const uint8_t* data,
                            DynamicArray<MissingRange>* missing,
                            FileIO::ThrottleWait wait = FileIO::ThrottleWait::WAIT);
// True when old bytes of the first or last page are absent in the chain.
bool covering_is_async(CacheFileLock& lock, const WriteCovering& covering, DynamicArray<MissingRange>* missing);
// Stamps the chunks of [offset_min, offset_max) and arms the write watch.
void update_chunk_last_write_times(CacheFile* cache_file, uint64_t offset_min, uint64_t offset_max);
// Arms the write watch unless it is armed already; any thread.
void write_watch_timer_set(int64_t delay_ms);
// The write watch's handler, on the main loop.
void on_write_watch_timer(bool cancelled);

// Missing ranges of a file whose lock the caller holds.
void identify_missing_ranges(DynamicArray<MissingRange>* out, CacheFile* cache_file, uint64_t offset_min,
                             uint64_t offset_max);
bool read_is_async(CacheFile* cache_file, uint64_t offset_min, uint64_t offset_max);

// Runs at most one deferred rename that waited for closed_blob_id to close.
// REQUIRES: the global lock held.
void run_one_deferred_rename(const BlobId& closed_blob_id);

// Called, when set, whenever a cache file's mutex is locked (locked true) or
// unlocked by the read path's parent walk and by acquire/release: lets tests
// check the lock order. Null in production.
using LockObserver = void (*)(const BlobId& blob_id, bool locked);
extern LockObserver lock_observer;
void lock_file(CacheFile* file);
void unlock_file(CacheFile* file);

// Keeps a mapped meta file at the length size needs; see cache_file_meta.h.
// REQUIRES: the file has a mapped meta file (assertion "cache_file->meta").
bool resize_meta_file(CacheFile* cache_file, uint64_t old_size, uint64_t new_size);

// Hands the file's data and meta descriptors to the next database sync
// (DeferredFsync) and clears `dirty`. False, with nothing changed, when the
// daemon does not defer syncs or the set is full: the caller syncs itself.
// REQUIRES: the file has its meta file.
bool defer_cache_file_sync(CacheFile* cache_file);

// The close-time sync record of a file (see State::close_sync_rounds):
// forget_close_sync drops it (the file is dirty again, renamed or gone);
// close_sync_done tells whether the deferred syncs have brought the file to
// the disk as fully as the flush before a rename would (plain fsyncs only
// count where they reach the device), and with forget drops the record.
void forget_close_sync(const BlobId& blob_id);
bool close_sync_done(const BlobId& blob_id, bool forget);

// Makes the files of a memory-only committed file. SUCCESS at once for a
// file that has them. REQUIRES: the file's lock held.
FileIOResult create_on_demand(CacheFile* cache_file);

// The chunk bits of chunk_last_write_times that are recent at now, as a
// BitField in the allocator.
BitField* compute_chunk_states(const CacheFile* cache_file, Allocator* allocator, int64_t now);

// Page states of any file (used by the missing-range walk too).
void get_page_states(const CacheFile* cache_file, uint64_t first_page, uint64_t count, uint8_t* out);

// Reads within one page of this file alone; see FileIO::read_page_direct.
FileIOResult read_page_direct(CacheFile* cache_file, uint64_t offset_min, uint64_t offset_max, uint8_t* out,
                              uint8_t* out_state);

// Opens a closed file, flushes it fully to the device and closes it.
void sync_closed_file(OSPath path);

// The rename itself; see FileIO::rename_cache_file.
void rename_cache_file_inner(const FileIOLocked_t& locked, const BlobId& draft_blob_id,
                             const BlobId& finished_blob_id, ConstArray<BlobId> children);

// Logs a blob id's short text first in a line.
struct ShortId {
  AllocatorFixed<128> allocator;
  ConstArray<char> text;
  explicit ShortId(const BlobId& id, bool local = false) : text(BlobId::to_string_short(&allocator, id, local)) {}
  std::string_view view() const { return {text.data, text.size}; }
};

}  // namespace FileIOInternal

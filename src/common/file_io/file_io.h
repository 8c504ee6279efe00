// FileIO: the local store of blob contents (the cache files).
//
// Every blob with cached contents has a data file and a memory-mapped meta
// file (cache_file_meta.h) under two roots: committed blobs in
// "cache/<2 hex>/<62 hex>[-<class>]", this machine's drafts in
// "outbound/<14 hex counter>", other machines' drafts in
// "inbound/<64 hex machine id>-<14 hex counter>", each with ".meta" under the
// meta root and ".data" under the data root. A draft's meta file may name a
// parent blob whose pages show through where the draft holds none.
//
// The store owns every open file (`CacheFile`). Callers hold one through a
// counted `CacheFileRef` taken from an open or create operation and give it
// back with `unref`; the last reference flushes and closes the file and
// raises CACHE_FILE_CLOSE. A mutable reference may write; when the last one
// goes the store raises CACHE_FILE_CHANGE for the chunks written in the last
// second.
//
// Locks and their order:
//   1. the global lock (`FileIO::acquire()` gives a `FileIOLock` token)
//      guards the set of open files: every open, create, rename, unlink and
//      the closing steps of the last unref;
//   2. each file's lock (`FileIO::acquire(CacheFileRef&)` gives a
//      `CacheFileLock`) guards its header, page states and data. Reads and
//      writes take a held CacheFileLock.
// The global lock comes before a file's lock; within a parent chain a
// child's lock comes before its parents', which are released in reverse.
// Operations come in pairs: one taking `FileIOLocked_t` (the caller holds
// the global lock) and one taking `FileIONoLock_t` (`FileIO::NO_LOCK`; the
// operation takes it itself).
//
// Reference counts are atomics changed without either lock. A reference, a
// CacheFileLock or an owning FileIOLock destroyed without being given back
// is a programming error (assertion).
//
// Thread safety: all static operations may be called from any thread under
// the rules above; `init`, `set_runtime` and `shutdown` belong to the main
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include <spdlog/spdlog.h>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io_runtime.h"
#include "common/os/path.h"

enum class FileIOResult : int32_t {
  SUCCESS = 0,
  BLOB_NOT_FOUND_ERROR = 1,
  CACHE_FILE_ALREADY_EXISTS_ERROR = 2,
  CACHE_FILE_NOT_OPEN_ERROR = 3,
  CACHE_FILE_CREATE_ERROR = 4,
  CACHE_FILE_OPEN_ERROR = 5,
  CACHE_FILE_NOT_FOUND_ERROR = 6,
  CACHE_FILE_TRUNCATE_ERROR = 7,
  CACHE_FILE_READ_ERROR = 8,
  CACHE_FILE_WRITE_ERROR = 9,
  CACHE_FILE_THROTTLE_TIMEOUT = 10,
  CACHE_MISS = 11,
  READ_OUT_OF_BOUNDS_ERROR = 12,
  WRITE_INVALID_ERROR = 13,
  ASYNC_FAILED = 14,
  ASYNC_ABORTED = 15,
};

// The result's name; "UNKNOWN" for any other value.
const char* file_io_result_to_string(FileIOResult result);

// Tag: the caller holds the global lock.
struct FileIOLocked_t {};
// Tag: nobody holds the global lock; the operation takes it itself.
struct FileIONoLock_t {};

// The token of the global lock (see the table in the header comment).
struct FileIOLock {
  bool locked = false;     // the global lock is held by this thread
  bool owns_lock = false;  // this token must release it

  FileIOLock() = default;
  FileIOLock(const FileIOLocked_t&) : locked(true) {}  // NOLINT: implicit on purpose
  FileIOLock(const FileIONoLock_t&) {}                 // NOLINT
  FileIOLock(FileIOLock&& other) noexcept : locked(other.locked), owns_lock(other.owns_lock) {
    other.locked = other.owns_lock = false;
  }
  FileIOLock& operator=(FileIOLock&&) = delete;
  FileIOLock(const FileIOLock&) = delete;
  ~FileIOLock() { VEMRAFS_ASSERT_MSG(!this->owns_lock, "!this->owns_lock"); }

  // REQUIRES: locked (assertion "lock").
  operator FileIOLocked_t() const {  // NOLINT
    VEMRAFS_ASSERT_MSG(locked, "lock");
    return {};
  }
};

struct CacheFile;
struct OSFile;

// A counted reference to an open cache file; movable, not copyable (a move
// assignment swaps the two references). Must be given back with
// FileIO::unref before it is destroyed.
struct CacheFileRef {
  CacheFile* cache_file = nullptr;
  bool is_mutable_ref = false;

  CacheFileRef() = default;
  CacheFileRef(CacheFile* file, bool is_mutable) : cache_file(file), is_mutable_ref(is_mutable) {}
  CacheFileRef(CacheFileRef&& other) noexcept : cache_file(other.cache_file), is_mutable_ref(other.is_mutable_ref) {
    other.cache_file = nullptr;
    other.is_mutable_ref = false;
  }
  CacheFileRef& operator=(CacheFileRef&& other) noexcept {
    std::swap(cache_file, other.cache_file);
    std::swap(is_mutable_ref, other.is_mutable_ref);
    return *this;
  }
  CacheFileRef(const CacheFileRef&) = delete;
  CacheFileRef& operator=(const CacheFileRef&) = delete;
  ~CacheFileRef() { VEMRAFS_ASSERT_MSG(this->cache_file == nullptr, "this->cache_file == nullptr"); }

  explicit operator bool() const { return cache_file != nullptr; }
};

// A held per-file lock. Must be given back with FileIO::release.
struct CacheFileLock {
  CacheFile* cache_file = nullptr;
  bool is_mutable_ref = false;

  CacheFileLock() = default;
  CacheFileLock(CacheFileLock&& other) noexcept : cache_file(other.cache_file), is_mutable_ref(other.is_mutable_ref) {
    other.cache_file = nullptr;
    other.is_mutable_ref = false;
  }
  CacheFileLock& operator=(CacheFileLock&&) = delete;
  CacheFileLock(const CacheFileLock&) = delete;
  ~CacheFileLock() { VEMRAFS_ASSERT_MSG(this->cache_file == nullptr, "this->cache_file == nullptr"); }
};

// What opening a draft whose files are gone asks of the drive database:
// whether it knows the draft, and its file size. The database's read
// transaction implements it.
class FileIODraftLookup {
 public:
  virtual ~FileIODraftLookup() = default;
  // True and the draft's file size when the database holds the draft.
  virtual bool lookup_draft_file_size(const BlobId& draft_blob_id, uint64_t* file_size) const = 0;
};

// A byte range of a blob that the cache cannot supply.
struct MissingRange {
  BlobId blob_id;
  uint64_t offset_min;
  uint64_t offset_max;
};

// How a page write moves the page's state.
enum CacheFilePageWriteOperation : int32_t {
  PAGE_WRITE_ABSENT = 0,
  PAGE_WRITE_ZEROS = 1,
  PAGE_WRITE_FETCHED = 2,  // bytes received from the network
  PAGE_WRITE_LOCAL = 3,    // bytes written on this machine
};

enum OpenFlag : int32_t {
  // The open file, else the files on disk, else new files (drafts) or a
  // memory-only file (committed blobs).
  OPEN_OR_CREATE = 0,
  // Only a file open in memory.
  OPEN_IF_ALREADY_OPEN = 1,
  // Only a file that is open or has files on disk.
  OPEN_IF_EXISTS = 2,
};

class FileIO {
 public:
  static constexpr FileIONoLock_t NO_LOCK{};

  enum FlushLevel : int32_t { FLUSH_FSYNC = 0, FLUSH_FULL = 1 };

  // The "file_io" logger.
  static std::shared_ptr<spdlog::logger> logger;

  static const char* result_to_string(FileIOResult result) { return file_io_result_to_string(result); }

  // --- Lifecycle -----------------------------------------------------------

  // Sets the roots and the machine id, starts the write throttle and creates
  // "cache", "inbound" and "outbound" under both roots when missing. False
  // when a directory could not be created (the roots stay set).
  // REQUIRES: no file open.
  static bool init(OSPath meta_root, OSPath data_root, const Hash& machine_id);
  // Stops the write throttle: waiting page writes give up at once.
  static void shutdown();
  // Replaces the clocks, timers and event bus the store uses (null restores
  // the default). REQUIRES: no file open, no timer armed.
  static void set_runtime(FileIORuntime* runtime);

  // --- Names ---------------------------------------------------------------

  // root joined with the blob's relative name, no extension.
  // REQUIRES: root set (assertion).
  static OSPath get_filename(Allocator* allocator, const BlobId& blob_id, OSPath root);
  // The ".meta" name under the meta root. REQUIRES: init has run.
  static OSPath get_meta_filename(Allocator* allocator, const BlobId& blob_id);
  // The ".data" name under the data root. REQUIRES: init has run.
  static OSPath get_data_filename(Allocator* allocator, const BlobId& blob_id);

  // --- Locks and references -----------------------------------------------

  static FileIOLock acquire();
  // Unlocks an owning token; an empty token is left alone.
  // REQUIRES: not a token made from FileIOLocked_t (assertion "!lock->locked").
  static void release(FileIOLock* lock);
  // REQUIRES: ref not empty (assertion "ref").
  static CacheFileLock acquire(CacheFileRef& ref);
  static void release(CacheFileLock* lock);

  // A further reference to the same file. A mutable one only through a
  // mutable ref; when the file has no writer left it becomes read-only.
  static CacheFileRef create_ref(const CacheFileRef& ref, bool is_mutable_ref);
  static CacheFileRef create_ref(CacheFile* file, bool is_mutable_ref);
  // Gives the reference back and empties it; true when it was the file's
  // last reference and the file was closed. The token says whether the
  // caller holds the global lock. An empty reference gives false.
  static bool unref(CacheFileRef* ref, const FileIOLock& lock);
  static bool is_mutable_ref(const CacheFileRef& ref) { return ref.is_mutable_ref; }
  // A file whose last writer leaves is kept open for the reader that comes
  // next (the uploader), up to max_files files for at most max_age_ms each:
  // that reader takes it with take_kept instead of opening and mapping it
  // again, and the writer's close does not unmap it. The file is flushed
  // (or handed to the deferred syncs) when kept, as its close would have.
  // max_files 0 turns this off (the default) and gives back every kept file.
  static void keep_after_last_writer(size_t max_files, int64_t max_age_ms);
  // Moves the kept reference of blob_id into *out (empty before); false
  // when none is kept. Gives back the files kept too long.
  static bool take_kept(const BlobId& blob_id, CacheFileRef* out);
  // Gives back the files kept too long.
  static void release_expired_kept();
  // REQUIRES: ref not empty.
  static const BlobId& get_blob_id(const CacheFileRef& ref);
  // How many mutable references (writers) the file has now.
  // REQUIRES: ref not empty.
  static int32_t mutable_ref_count(const CacheFileRef& ref);

  // Deletes the data file, then the meta file, of a blob that is not open.
  // True when both are gone; missing files count as deleted.
  static bool try_unlink(const FileIOLocked_t& locked, const BlobId& blob_id);

  // --- Opening and creating -------------------------------------------------
  // On entry *out must be empty; on SUCCESS it holds a new reference.

  // txn is used only for a draft whose files are missing (its file size).
  static FileIOResult open_or_create(const FileIOLocked_t& locked, const FileIODraftLookup* txn,
                                     const BlobId& blob_id, CacheFileRef* out);
  static FileIOResult open_or_create(const FileIONoLock_t&, const FileIODraftLookup* txn, const BlobId& blob_id,
                                     CacheFileRef* out);
  static FileIOResult open_if_exists(const FileIOLocked_t& locked, const BlobId& blob_id, CacheFileRef* out);
  static FileIOResult open_if_exists(const FileIONoLock_t&, const BlobId& blob_id, CacheFileRef* out);
  static FileIOResult open_if_already_open(const FileIOLocked_t& locked, const BlobId& blob_id, CacheFileRef* out);
  static FileIOResult open_if_already_open(const FileIONoLock_t&, const BlobId& blob_id, CacheFileRef* out);

  // Makes the files of a new draft of this machine over an optional parent
  // (an open reference, or empty with parent_blob_id BLOB_NONE) and gives a
  // mutable reference. The caller keeps its parent reference.
  static FileIOResult create_mutable(const FileIOLocked_t& locked, const BlobId& blob_id,
                                     const BlobId& parent_blob_id, const CacheFileRef& parent, uint64_t size,
                                     CacheFileRef* out);
  static FileIOResult create_mutable(const FileIONoLock_t&, const BlobId& blob_id, const BlobId& parent_blob_id,
                                     const CacheFileRef& parent, uint64_t size, CacheFileRef* out);
  // A read-only cache file whose data is the outside file at path (read,
  // never written). Paths longer than CACHE_EXTERNAL_PATH_MAX bytes are
  // refused with CACHE_FILE_CREATE_ERROR.
  static FileIOResult create_external(const FileIOLocked_t& locked, const BlobId& blob_id, OSPath path,
                                      CacheFileRef* out);
  static FileIOResult create_external(const FileIONoLock_t&, const BlobId& blob_id, OSPath path, CacheFileRef* out);
  // How the outside file of a blob's external cache file differs from the
  // stamp create_external took of it (cache_file_meta.h), in this order:
  // another file at the path (REPLACED), another size (RESIZED), another
  // modification time (MODIFIED). NONE for a blob whose cache file is not
  // external, and when the meta file or the outside file cannot be looked
  // at (their reads fail then). For a file made before stamps were kept
  // only a size other than the header's is seen. Read from the meta file
  // on disk, so that it also answers for a file whose size no longer lets
  // it open: an external file's path and stamp never change once made.
  enum class OutsideChange : uint8_t { NONE = 0, REPLACED = 1, RESIZED = 2, MODIFIED = 3 };
  // Whether the open file reads an outside file (from its mapping, without
  // its lock; false for a memory-only file). REQUIRES: ref not empty.
  static bool is_external(const CacheFileRef& ref);
  static OutsideChange check_outside_file(const BlobId& blob_id);
  // The outside path of a blob's external cache file, terminated, in the
  // allocator; empty when its meta file cannot be read or is not external.
  static OSPath get_external_path(Allocator* allocator, const BlobId& blob_id);
  // Makes a read-only reference the file's only writer when it has none.
  // REQUIRES: the caller does not hold the file's lock.
  static bool try_reacquire_mutable(CacheFileRef* ref);

  // --- Reading and page metadata (the lock's file) ------------------------

  // Bytes [offset_min, offset_max) into out, the end clamped to the size;
  // *out_count is set on SUCCESS. CACHE_MISS when a page is absent in the
  // file and all its parents (earlier pages are already in out).
  static FileIOResult read(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, uint8_t* out,
                           uint64_t* out_count);
  // Whether the lock's own data file holds every byte of [offset_min,
  // offset_max) at those offsets: every page it touches present in this
  // file (not zeros, not through a parent) and the range within the size.
  // True: *out_file is the data file (the caller neither closes it nor uses
  // it once the lock is released) and the pages' access times are touched
  // as a read touches them. False for an empty range and for a file whose
  // files are not made yet; nothing is changed then. The caller may pass
  // the bytes on straight from the file (a splice to the kernel) while it
  // holds the lock, which keeps out every write, truncation and clearing of
  // the file's pages.
  static bool data_file_range(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, OSFile* out_file);
  // A range within one page, through the parent chain.
  static FileIOResult read_page(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, uint8_t* out);
  // A range within one page of this file alone, and the page's state.
  static FileIOResult read_page_direct(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, uint8_t* out,
                                       uint8_t* out_state);
  // The header's size, or the BlobId's size for a memory-only file.
  static uint64_t get_file_size(const CacheFileLock& lock);
  // States of pages first_page.. (0 beyond the last page or for a
  // memory-only file). External files report every page present.
  static void get_page_states(const CacheFileLock& lock, uint64_t first_page, uint64_t count, uint8_t* out);
  // The access time of each page's group (0 beyond the last page, for a
  // memory-only file and for an external file).
  static void get_page_last_access_times(const CacheFileLock& lock, uint64_t first_page, uint64_t count,
                                         int64_t* out);
  static int64_t get_last_access(CacheFileLock& lock);
  // Header fields of a blob's meta file on disk; false (nothing written)
  // when it cannot be read or is not a meta file. Null outputs are skipped;
  // original_filename needs 256 bytes.
  static bool peek_meta_data(const BlobId& blob_id, uint64_t* size, uint64_t* write_count, uint64_t* present_pages,
                             int64_t* last_access, BlobId* parent, bool* is_external, char* original_filename);
  // The same from an open file's mapping, without its lock; a memory-only
  // file gives its blob's size and the name kept for it. Always true.
  static bool peek_meta_data(const CacheFileRef& ref, uint64_t* size, uint64_t* write_count,
                             uint64_t* present_pages, int64_t* last_access, BlobId* parent, bool* is_external,
                             char* original_filename);
  // Bytes the data file occupies on disk.
  static bool bytes_on_disk(const BlobId& blob_id, uint64_t* out);
  static bool bytes_on_disk(const CacheFileRef& ref, uint64_t* out);
  // Marks every page the range touches absent.
  static FileIOResult clear_pages(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max);
  // Marks absent every data page of the groups that have an access time.
  static FileIOResult cleanup_pages(CacheFileLock& lock);
  // Flushes the data file at the level, then the meta mapping, and so the
  // parents whose pages the file shows through that were written since
  // their last sync or hand-over to the deferred syncs (what was handed
  // over reaches the disk with the next database sync). On failure the file
  // stays dirty so that the close flushes it again.
  static bool sync_metadata(const CacheFileLock& lock, FlushLevel level);
  // Hands the data and meta files, and those of the written parents, to
  // the next database sync (DeferredFsync) when the daemon defers syncs,
  // else flushes them with a plain fsync: records committed after this
  // call never reach the disk before the bytes they name. False only when
  // a sync failed.
  static bool sync_before_records(const CacheFileLock& lock);
  // Stores at most 255 bytes of the name in the meta header; a memory-only
  // file keeps it for the header it gets when its first bytes arrive.
  static void set_original_filename(const CacheFileLock& lock, const char* name);
  // Free bytes of the file system holding the data root.
  static bool get_available_disk_space(uint64_t* out);

  // --- Writing (the lock's file; REQUIRES: a lock from a mutable ref) -----
  // Each returns SUCCESS, CACHE_MISS (nothing written; *missing, when given,
  // received the old bytes to fetch first) or an error, after which the
  // size and the file lengths are as before the call (pages written before
  // the failure keep their new bytes).

  // Whether a page write that finds no throttle unit at hand waits for one
  // (up to 15 s, with the file's lock held) or gives up at once with
  // CACHE_FILE_THROTTLE_TIMEOUT. A writer that holds what others wait for
  // (the database's one write transaction) must not wait; its giving up
  // says nothing about the disk, so cache_disk_full stays as it was.
  enum class ThrottleWait : uint8_t { WAIT, NO_WAIT };

  // Writes [offset_min, offset_max) from data, growing the file when the
  // range ends beyond it (a gap reads as zeros).
  static FileIOResult write(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, const uint8_t* data,
                            DynamicArray<MissingRange>* missing = nullptr, ThrottleWait wait = ThrottleWait::WAIT);
  // Gives the file a new size; pages wholly beyond it become absent.
  static FileIOResult truncate(CacheFileLock& lock, uint64_t new_size, DynamicArray<MissingRange>* missing = nullptr);
  // Writes one page (a full page below the end, or exactly the last partial
  // page) and moves its state by op; costs one throttle unit, waiting up to
  // 15 s for it with the file's lock held (none with NO_WAIT). *new_state
  // gets the new state.
  static FileIOResult write_page(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, const uint8_t* data,
                                 CacheFilePageWriteOperation op, uint8_t* new_state,
                                 ThrottleWait wait = ThrottleWait::WAIT);
  static uint8_t compute_next_page_state(uint8_t state, CacheFilePageWriteOperation op);
  // Writes the pages of [offset_min, offset_max) with one data-file write,
  // as write_page would one by one: every page whole, except that the last
  // may be exactly the file's partial last page (ending at or beyond the
  // file's size); else WRITE_INVALID_ERROR with nothing written. Costs one
  // throttle unit per page, waiting for them all before writing. On
  // failure no page state has changed. REQUIRES: offset_min on a page
  // boundary (assertion).
  static FileIOResult write_pages(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, const uint8_t* data,
                                  CacheFilePageWriteOperation op);

  // --- Missing ranges --------------------------------------------------------

  // Appends the ranges of [offset_min, offset_max) that no file of the
  // chain holds, each naming the chain's root blob, starting on a page and
  // (for a draft root) never crossing an 8 MiB chunk. REQUIRES: the lock of
  // ref's file held; offset_max within the file's last page (assertion).
  static void identify_missing_ranges(DynamicArray<MissingRange>* out, const CacheFileRef& ref,
                                      const CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max);
  // Whether identify_missing_ranges would find any.
  static bool read_is_async(const CacheFileRef& ref, const CacheFileLock& lock, uint64_t offset_min,
                            uint64_t offset_max);

  // --- Finished drafts -----------------------------------------------------

  // Moves a finished draft's files under the committed blob's name, now
  // when neither blob is open, else when the last of them closes. children
  // are the drafts whose meta files name the draft as parent; they are
  // pointed at the committed blob. The committed file keeps only the
  // draft's own pages (its parent link is cleared). An external draft's
  // outside file is copied into the cache, never pointed at. finished =
  // BLOB_NONE deletes the draft's files. Failures are logged, not returned.
  // REQUIRES: draft_blob_id a draft, finished_blob_id committed.
  static void rename_cache_file(const FileIOLocked_t& locked, const BlobId& draft_blob_id,
                                const BlobId& finished_blob_id, ConstArray<BlobId> children);
  static void rename_cache_file(const FileIONoLock_t&, const BlobId& draft_blob_id, const BlobId& finished_blob_id,
                                ConstArray<BlobId> children);
  // Flushes a closed finished draft's files to disk ahead of its
  // rename_cache_file, without the global lock during the syncs, so that
  // the rename itself holds the lock only for the moves. Nothing for an
  // open or external draft (the rename flushes or copies as usual).
  static void sync_for_rename(const FileIONoLock_t&, const BlobId& draft_blob_id);

  // Converts every meta file of the older layout under directory (used as
  // both roots, replacing what init set) to the current one; prints on
  // standard output and stops at the first failure (false).
  static bool migrate_meta_files(OSPath directory, const Hash& machine_id);

  // --- Write throttle budget ---------------------------------------------------

  // Measures the free space of the data root and sets the throttle's budget
  // from it; the free bytes, or 0 when they cannot be queried (the budget
  // then stays).
  static uint64_t update_write_throttle_budget();
  // Units for free_bytes: one per 16 KiB, unlimited from 32 TiB on.
  static int32_t compute_unit_budget(uint64_t free_bytes);
  // When to measure again: every 1 s when space is short, up to 60 s.
  static int64_t compute_budget_check_period_ms(uint64_t free_bytes);
  // Whether the last cache write that needed room failed for lack of disk
  // space (no room before its wait ran out, or the disk refused it); the
  // next write that finds its room clears it. Any thread.
  static bool cache_disk_full();
};

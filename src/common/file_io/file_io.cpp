// The store's state, names, locks, references and the closing of files.
#include "common/file_io/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "abstract/utils/hex.h"
#include "common/file_io/cache_file_events.h"
#include "common/file_io/file_io_internal.h"
#include "common/logging.h"
#include "common/os/deferred_fsync.h"

using enum FileIOResult;

std::shared_ptr<spdlog::logger> FileIO::logger = create_logger("file_io");

namespace FileIOInternal {

// Built on first use, so other static initialisers may call it. The tables in it have separate
// mutexes: file_io_mutex for open_cache_files, close_syncs_mutex for close_sync_rounds, kept_mutex
// for kept_files. unref may take kept_mutex while its caller holds file_io_mutex, so never take
// them the other way round.
State& state() {
  static State instance;
  return instance;
}

LockObserver lock_observer = nullptr;

// The observer runs with the mutex held, here and in unlock_file, so its calls for one file come
// in the order the lock changed hands.
void lock_file(CacheFile* file) {
  file->mutex.lock();
  if (lock_observer) lock_observer(file->blob_id, true);
}

void unlock_file(CacheFile* file) {
  if (lock_observer) lock_observer(file->blob_id, false);
  file->mutex.unlock();
}

// The sizes are those of the blob, not of the meta file. A change that leaves the computed meta
// length the same does not touch the mapping.
bool resize_meta_file(CacheFile* cache_file, uint64_t old_size, uint64_t new_size) {
  VEMRAFS_ASSERT_MSG(cache_file->has_meta(), "cache_file->meta");
  uint64_t new_length = compute_meta_file_size(new_size);
  if (compute_meta_file_size(old_size) == new_length) return true;
  return OSMemoryMapping::truncate(&cache_file->meta_mapping, new_length);
}

// False means the data file was not handed over and the caller has to sync by itself; the file is
// then marked dirty again if it had been cleared.
bool defer_cache_file_sync(CacheFile* cache_file) {
  VEMRAFS_ASSERT_MSG(cache_file->has_meta(), "cache_file->meta");
  if (!DeferredFsync::enabled()) return false;
  // An older record speaks for older bytes; left in place, it would vouch for the new ones if the
  // hand-over below fails.
  forget_close_sync(cache_file->blob_id);
  // Cleared first, as sync_metadata does: a change made meanwhile stays
  // marked for the next close.
  cache_file->dirty.store(false);
  uint64_t data_round = 0;
  if (!DeferredFsync::defer(cache_file->data_file.fd, &data_round)) {
    cache_file->dirty.store(true);
    return false;
  }
  // A meta file synced here at once needs no round of its own.
  uint64_t meta_round = 0;
  // The direct sync runs only when the deferral is refused.
  if (!DeferredFsync::defer(cache_file->meta_mapping.fd.fd, &meta_round) &&
      !OSMemoryMapping::sync(&cache_file->meta_mapping)) {
    cache_file->dirty.store(true);
    return true;
  }
  std::lock_guard<std::mutex> guard(state().close_syncs_mutex);
  auto& rounds = state().close_sync_rounds;
  // A bound for files that are neither renamed nor deleted: forgetting a
  // record only costs the flush before a rename.
  if (rounds.size() >= CLOSE_SYNC_RECORDS_MAX) rounds.clear();
  // The record may count as done only when both files are down, so the later round is kept: data
  // in round 7 and meta in round 8 give 8, while a meta file synced at once leaves its round at 0
  // and gives 7.
  rounds[cache_file->blob_id] = std::max(data_round, meta_round);
  return true;
}

void forget_close_sync(const BlobId& blob_id) {
  std::lock_guard<std::mutex> guard(state().close_syncs_mutex);
  state().close_sync_rounds.erase(blob_id);
}

// False also covers "no record", so the caller has to flush in that case. With forget the record
// goes whatever the answer is. The round is copied out so that DeferredFsync is asked without the
// mutex.
bool close_sync_done(const BlobId& blob_id, bool forget) {
  uint64_t round = 0;
  {
    std::lock_guard<std::mutex> guard(state().close_syncs_mutex);
    auto it = state().close_sync_rounds.find(blob_id);
    if (it == state().close_sync_rounds.end()) return false;
    round = it->second;
    if (forget) state().close_sync_rounds.erase(it);
  }
  return OSFile::fsync_reaches_device() && DeferredFsync::synced(round);
}

// Sets the bit of each chunk whose last write is less than WRITE_RECENT_MS before now; a write
// exactly that old no longer counts. Chunks without a recorded time stay clear. The result lives
// in the caller's allocator.
BitField* compute_chunk_states(const CacheFile* cache_file, Allocator* allocator, int64_t now) {
  uint64_t size = cache_file->has_meta() ? cache_file->meta()->size : 0;
  auto count = static_cast<uint32_t>(cache_chunk_count(size));
  auto* bits = static_cast<BitField*>(allocator->alloc(BitField::size_for(count)));
  bits->clear(count);
  const std::vector<int64_t>& times = cache_file->chunk_last_write_times;
  for (uint64_t i = 0; i < times.size(); i++) {
    if (now < times[i] + WRITE_RECENT_MS) (*bits)[i] = true;
  }
  return bits;
}

}  // namespace FileIOInternal

using FileIOInternal::ShortId;
using FileIOInternal::state;

// The switch has no default, which lets the compiler warn when a new enumerator lacks its case.
const char* file_io_result_to_string(FileIOResult result) {
  switch (result) {
    case SUCCESS: return "SUCCESS";
    case BLOB_NOT_FOUND_ERROR: return "BLOB_NOT_FOUND_ERROR";
    case CACHE_FILE_ALREADY_EXISTS_ERROR: return "CACHE_FILE_ALREADY_EXISTS_ERROR";
    case CACHE_FILE_NOT_OPEN_ERROR: return "CACHE_FILE_NOT_OPEN_ERROR";
    case CACHE_FILE_CREATE_ERROR: return "CACHE_FILE_CREATE_ERROR";
    case CACHE_FILE_OPEN_ERROR: return "CACHE_FILE_OPEN_ERROR";
    case CACHE_FILE_NOT_FOUND_ERROR: return "CACHE_FILE_NOT_FOUND_ERROR";
    case CACHE_FILE_TRUNCATE_ERROR: return "CACHE_FILE_TRUNCATE_ERROR";
    case CACHE_FILE_READ_ERROR: return "CACHE_FILE_READ_ERROR";
    case CACHE_FILE_WRITE_ERROR: return "CACHE_FILE_WRITE_ERROR";
    case CACHE_FILE_THROTTLE_TIMEOUT: return "CACHE_FILE_THROTTLE_TIMEOUT";
    case CACHE_MISS: return "CACHE_MISS";
    case READ_OUT_OF_BOUNDS_ERROR: return "READ_OUT_OF_BOUNDS_ERROR";
    case WRITE_INVALID_ERROR: return "WRITE_INVALID_ERROR";
    case ASYNC_FAILED: return "ASYNC_FAILED";
    case ASYNC_ABORTED: return "ASYNC_ABORTED";
  }
  return "UNKNOWN";
}

// --- Lifecycle -------------------------------------------------------------

namespace {

// These must match the prefixes get_filename writes. The two-digit directories below "cache" are
// not made here.
constexpr const char* CACHE_DIRECTORY_NAMES[] = {"cache", "inbound", "outbound"};

// Directories already there are left as they are, so running it again on an existing store is
// harmless. It stops at the first failure and leaves what it has made.
bool make_store_directories(OSPath root) {
  for (const char* name : CACHE_DIRECTORY_NAMES) {
    AllocatorFixed<1024> scratch;
    OSPath path = OSPath::join(&scratch, {root, str(name)});
    if (OSFile::dir_exists(path)) continue;
    if (!OSFile::create_directory(path)) return false;
    FileIO::logger->info("created new {} directory at: {}", name, std::string_view(path.data, path.size));
  }
  return true;
}

}  // namespace

void FileIO::set_runtime(FileIORuntime* runtime) {
  state().runtime = runtime ? runtime : file_io_default_runtime();
}

bool FileIO::init(OSPath meta_root, OSPath data_root, const Hash& machine_id) {
  FileIOInternal::State& s = state();
  // A runtime chosen earlier through set_runtime is kept.
  if (!s.runtime) s.runtime = file_io_default_runtime();
  s.meta_root_dir = OSPath::from_string(&s.roots_allocator, meta_root);
  s.data_root_dir = OSPath::from_string(&s.roots_allocator, data_root);
  s.machine_id = machine_id;
  // A fresh write watch: its timer is not armed.
  s.write_watch_timer_active.store(false);
  FileIOInternal::init_write_throttle();
  // When the meta root fails, the data root's directories are not attempted.
  return make_store_directories(s.meta_root_dir) && make_store_directories(s.data_root_dir);
}

void FileIO::shutdown() { FileIOInternal::shutdown_write_throttle(); }

// --- Names -------------------------------------------------------------------

OSPath FileIO::get_filename(Allocator* allocator, const BlobId& blob_id, OSPath root) {
  VEMRAFS_ASSERT_MSG(root.data != nullptr, "root_dir.string.data != nullptr");
  // "inbound/" + 64 + "-" + 14, or "cache/ab/" + 62 + "-fe": under 96 bytes.
  char name[96];
  // Two digits for each hash byte, and one place for the terminator set below.
  char hash_hex[65];
  hex_encode(hash_hex, blob_id.hash.bytes, Hash::SIZE);
  hash_hex[64] = 0;
  if (BlobId::is_draft(blob_id)) {
    auto counter = static_cast<unsigned long long>(BlobId::get_draft_blob_id(blob_id));
    // A draft's hash field holds the id of the machine that made it, so comparing it with ours
    // tells outbound from inbound.
    if (Hash::equal(blob_id.hash, state().machine_id)) {
      // The counter is padded to 14 digits: 0x2a gives "outbound/0000000000002a".
      std::snprintf(name, sizeof(name), "outbound/%014llx", counter);
    } else {
      std::snprintf(name, sizeof(name), "inbound/%s-%014llx", hash_hex, counter);
    }
  } else {
    uint8_t storage_class = BlobId::get_storage_class(blob_id);
    if (storage_class == 0) {
      // The first two digits become a directory and are left out of the file name: a hash starting
      // "abcd" goes to "cache/ab/cd...". Class 0 has no suffix, while class 254 appends "-fe" in
      // the branch below.
      std::snprintf(name, sizeof(name), "cache/%.2s/%s", hash_hex, hash_hex + 2);
    } else {
      std::snprintf(name, sizeof(name), "cache/%.2s/%s-%02x", hash_hex, hash_hex + 2, storage_class);
    }
  }
  return OSPath::join(allocator, {root, str(name)});
}

OSPath FileIO::get_meta_filename(Allocator* allocator, const BlobId& blob_id) {
  OSPath root = state().meta_root_dir;
  VEMRAFS_ASSERT_MSG(root.data != nullptr, "FileIOInternal::meta_root_dir.string.data != nullptr");
  AllocatorFixed<512> scratch;
  // The name without extension lives in scratch and ends with this call; the result is placed in
  // the caller's allocator.
  return OSPath::with_extension(allocator, get_filename(&scratch, blob_id, root), str("meta"));
}

OSPath FileIO::get_data_filename(Allocator* allocator, const BlobId& blob_id) {
  OSPath root = state().data_root_dir;
  VEMRAFS_ASSERT_MSG(root.data != nullptr, "FileIOInternal::data_root_dir.string.data != nullptr");
  AllocatorFixed<512> scratch;
  return OSPath::with_extension(allocator, get_filename(&scratch, blob_id, root), str("data"));
}

// --- Locks and references ------------------------------------------------------

FileIOLock FileIO::acquire() {
  state().file_io_mutex.lock();
  FileIOLock lock;
  lock.locked = true;
  lock.owns_lock = true;
  // If this return moves rather than elides, the move constructor empties the local token, so its
  // destructor's assertion holds.
  return lock;
}

void FileIO::release(FileIOLock* lock) {
  if (lock->owns_lock) {
    state().file_io_mutex.unlock();
    lock->owns_lock = false;
    lock->locked = false;
    return;
  }
  VEMRAFS_ASSERT_MSG(!lock->locked, "!lock->locked");
}

// The lock does not raise ref_count, so ref has to stay held until the lock is released. The lock
// carries over whether the reference may write.
CacheFileLock FileIO::acquire(CacheFileRef& ref) {
  VEMRAFS_ASSERT_MSG(ref.cache_file != nullptr, "ref");
  FileIOInternal::lock_file(ref.cache_file);
  CacheFileLock lock;
  lock.cache_file = ref.cache_file;
  lock.is_mutable_ref = ref.is_mutable_ref;
  return lock;
}

// The token is emptied before the mutex is let go; an empty token is accepted and does nothing.
void FileIO::release(CacheFileLock* lock) {
  CacheFile* file = lock->cache_file;
  lock->cache_file = nullptr;
  lock->is_mutable_ref = false;
  if (file) FileIOInternal::unlock_file(file);
}

CacheFileRef FileIO::create_ref(const CacheFileRef& ref, bool is_mutable_ref) {
  VEMRAFS_ASSERT_MSG(!is_mutable_ref || ref.is_mutable_ref, "!is_mutable_ref || ref.is_mutable_ref");
  return create_ref(ref.cache_file, is_mutable_ref);
}

// REQUIRES: something already keeps the file alive, since ref_count is raised without a lock. This
// overload does not check that the caller may write; the one above does.
CacheFileRef FileIO::create_ref(CacheFile* file, bool is_mutable_ref) {
  file->ref_count.fetch_add(1);
  bool raised = false;
  if (is_mutable_ref) {
    int32_t count = file->mutable_ref_count.load();
    // A writer count of 0 is never raised here, because the last writer's event has then been set
    // off. A failed exchange reloads count, so zero is tested again each time: 2 becomes 3, but if
    // the writers leave meanwhile the loop ends and the reference is read-only.
    while (count != 0) {
      if (file->mutable_ref_count.compare_exchange_weak(count, count + 1)) {
        raised = true;
        break;
      }
    }
    if (!raised) logger->debug("MUTABLE REF COUNT IS ZERO - THIS WILL NOT BE A MUTABLE REF");
  }
  return {file, raised};
}

const BlobId& FileIO::get_blob_id(const CacheFileRef& ref) {
  VEMRAFS_ASSERT_MSG(ref.cache_file != nullptr, "cache_file != nullptr");
  return ref.cache_file->blob_id;
}

int32_t FileIO::mutable_ref_count(const CacheFileRef& ref) {
  VEMRAFS_ASSERT_MSG(ref.cache_file != nullptr, "cache_file != nullptr");
  return ref.cache_file->mutable_ref_count.load();
}

namespace {

// Writes whatever the file has not flushed; a failed data flush keeps it
// dirty and the close goes on.
void flush_cache_file_for_close(CacheFile* file) {
  // A memory-only file has nothing on disk to flush, and a clean one needs no second sync.
  if (!file->has_meta() || !file->dirty.load()) return;
  FileIOInternal::forget_close_sync(file->blob_id);
  if (FileIOInternal::defer_cache_file_sync(file)) return;
  if (!OSFile::fsync(file->data_file, OSFile::NORMAL)) {
    ShortId id(file->blob_id);
    FileIO::logger->error("data flush failed at close for blob:{}: {}", id.view(), std::strerror(errno));
    return;
  }
  // Meta comes after data, so this sync is not reached when the bytes its page states describe
  // failed to flush. The file counts as clean only once both succeeded.
  if (OSMemoryMapping::sync(&file->meta_mapping)) file->dirty.store(false);
}

void dispatch_last_writer_event(CacheFile* file) {
  ShortId id(file->blob_id);
  FileIO::logger->debug("Dispatching async event for cache file {} mutable_ref_count reached zero", id.view());
  AllocatorFixed<2048> scratch;
  int64_t now = FileIOInternal::runtime()->now_ms();
  // A memory-only file has no header, so the size comes from its blob id.
  uint64_t size = file->has_meta() ? file->meta()->size : BlobId::get_file_size(file->blob_id);
  BitField* bits = FileIOInternal::compute_chunk_states(file, &scratch, now);
  CacheFileChangeEvent* event = CacheFileChangeEvent::build(&scratch, file->blob_id, size, 0, bits);
  FileIOInternal::runtime()->dispatch_event_async(
      CACHE_FILE_CHANGE, {CacheFileChangeEvent::size_of(event), reinterpret_cast<const uint8_t*>(event)});
}

// REQUIRES: has_meta. The fields are read from the mapping, so this has to run before the mapping
// is closed.
void dispatch_close_event(CacheFile* file) {
  const CacheFileMeta* meta = file->meta();
  CacheFileCloseEvent event{};
  event.blob_id = file->blob_id;
  event.size = meta->size;
  event.present_pages = meta->present_pages;
  event.last_access = meta->last_access;
  event.parent_blob_id = meta->parent_blob_id;
  FileIOInternal::runtime()->dispatch_event_async(CACHE_FILE_CLOSE,
                                                  {sizeof(event), reinterpret_cast<const uint8_t*>(&event)});
}

// The closing steps of a file whose count reached 0; returns its parent
// when this close dropped the parent's last reference too.
CacheFile* close_file(CacheFile* file, const FileIOLock& lock) {
  // The parent link is emptied by hand because a CacheFileRef must be empty when destroyed, which
  // happens in the delete below. The count it stood for is given back at the end.
  CacheFile* parent = file->parent.cache_file;
  file->parent.cache_file = nullptr;
  file->parent.is_mutable_ref = false;

  // Done before the global lock is taken here, so that a slow sync does not block other opens. A
  // parent reached through the loop in unref gets its flush only here.
  flush_cache_file_for_close(file);
  FileIOInternal::State& s = state();
  if (!lock.locked) s.file_io_mutex.lock();

  // An open may have replaced this closing file with a new one; that entry
  // stays.
  auto* entry = s.open_cache_files.find(file->blob_id);
  if (entry != s.open_cache_files.end() && entry->second == file) s.open_cache_files.remove(file->blob_id);

  if (file->has_meta()) {
    dispatch_close_event(file);
    OSMemoryMapping::close(&file->meta_mapping);
  }
  OSFile::close(&file->data_file);
  // Runs after the file has left the open set and its handles are closed, still under the global
  // lock, so that no open can slip in between. It needs blob_id, hence before the delete.
  FileIOInternal::run_one_deferred_rename(file->blob_id);
  delete file;

  if (!lock.locked) s.file_io_mutex.unlock();

  // fetch_sub returns the old count, so 1 means this was the last reference. The parent is handed
  // back instead of closed here, which keeps a long chain from recursing.
  if (parent && parent->ref_count.fetch_sub(1) == 1) return parent;
  return nullptr;
}

}  // namespace

namespace {

using KeptFile = FileIOInternal::State::KeptFile;

// Moves the kept files older than the limit (all of them with everything)
// into *out. REQUIRES: kept_mutex held.
void take_expired_kept(bool everything, std::vector<KeptFile>* out) {
  auto& kept = state().kept_files;
  const int64_t now = FileIOInternal::runtime()->now_ms();
  size_t expired = 0;
  // Entries are appended as they are kept, so the oldest come first and the scan stops at the
  // first fresh one. With a limit of 1000 ms, a file kept at 5000 stays at 5999 and goes at 6000;
  // a clock that reads earlier than 5000 also expires it.
  while (expired < kept.size() &&
         (everything || now < kept[expired].kept_at_ms || now - kept[expired].kept_at_ms >= state().kept_file_max_ms)) {
    expired++;
  }
  for (size_t i = 0; i < expired; i++) out->push_back(std::move(kept[i]));
  // The references moved out above are empty. Move assignment swaps, so as erase shifts the rest
  // down the empty ones drift to the tail and pass the destructor's assertion.
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(expired));
}

// Call it without kept_mutex held: unref may close files, which syncs and takes the global lock,
// while keep_for_next_reader can take kept_mutex under that lock. The opposite order could
// deadlock.
void give_back(std::vector<KeptFile>* files, const FileIOLock& lock) {
  for (KeptFile& file : *files) FileIO::unref(&file.ref, lock);
  files->clear();
}

// The last writer of file is leaving: keeps one more reference to it for
// the next reader (see FileIO::keep_after_last_writer), the oldest kept one
// making room. lock is the caller's token, for the closes this may cause.
void keep_for_next_reader(CacheFile* file, const FileIOLock& lock) {
  if (!file->has_meta()) return;
  std::vector<KeptFile> released;
  {
    std::lock_guard<std::mutex> guard(state().kept_mutex);
    auto& kept = state().kept_files;
    if (state().kept_files_max == 0) return;
    for (const KeptFile& entry : kept) {
      // One kept reference per file is enough.
      if (entry.ref.cache_file == file) return;
    }
    take_expired_kept(false, &released);
    // Expired files have gone first, so a fresh one is pushed out only when the list is still
    // full: with a limit of 2 and A, B kept, adding C releases A.
    if (kept.size() >= state().kept_files_max) {
      released.push_back(std::move(kept.front()));
      kept.erase(kept.begin());
    }
    // The reference is read-only, so giving it back later does not count as a last writer leaving
    // and raises no second change event.
    kept.push_back({FileIO::create_ref(file, false), FileIOInternal::runtime()->now_ms()});
  }
  {
    // As a file opened afresh: the change its writes made was announced by
    // the last writer's event, and the write watch, which looks at every
    // open file, must not announce it again (a second event would drop
    // the hashes taken meanwhile and have the chunks hashed again). Unless
    // a new writer came meanwhile: its writes must be announced.
    std::lock_guard<std::mutex> guard(file->mutex);
    if (file->mutable_ref_count.load() == 0) {
      file->chunk_last_write_times.clear();
      file->last_event_time = 0;
      file->last_chunk_states.clear();
    }
  }
  // What the writer's close would have flushed reaches the disk as early.
  flush_cache_file_for_close(file);
  give_back(&released, lock);
}

}  // namespace

// The new limits are set under kept_mutex and the files are given back after it is released. The
// caller must not hold the global lock, as closing takes it.
void FileIO::keep_after_last_writer(size_t max_files, int64_t max_age_ms) {
  std::vector<KeptFile> released;
  {
    std::lock_guard<std::mutex> guard(state().kept_mutex);
    state().kept_files_max = max_files;
    state().kept_file_max_ms = max_age_ms;
    if (max_files == 0) take_expired_kept(true, &released);
  }
  give_back(&released, FileIO::NO_LOCK);
}

bool FileIO::take_kept(const BlobId& blob_id, CacheFileRef* out) {
  VEMRAFS_ASSERT_MSG(!*out, "!*out");
  std::vector<KeptFile> released;
  {
    std::lock_guard<std::mutex> guard(state().kept_mutex);
    auto& kept = state().kept_files;
    // The match is sought before expired files are taken out, so a file past its age is still
    // handed over if its reader comes now.
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const KeptFile& entry) { return BlobId::equal(entry.ref.cache_file->blob_id, blob_id); });
    if (it != kept.end()) {
      *out = std::move(it->ref);
      // The assignment above swapped the empty *out into the entry, so it can be destroyed here.
      kept.erase(it);
    }
    take_expired_kept(false, &released);
  }
  give_back(&released, FileIO::NO_LOCK);
  return static_cast<bool>(*out);
}

// Expiry has no timer of its own here: without this call, files past their age wait for the next
// keep or take.
void FileIO::release_expired_kept() {
  std::vector<KeptFile> released;
  {
    std::lock_guard<std::mutex> guard(state().kept_mutex);
    take_expired_kept(false, &released);
  }
  give_back(&released, FileIO::NO_LOCK);
}

// Empties the reference first, so that it may be destroyed whichever way this returns. A leaving
// last writer is announced and the file may be kept; then the count drops, and at 0 the file
// closes.
bool FileIO::unref(CacheFileRef* ref, const FileIOLock& lock) {
  CacheFile* file = ref->cache_file;
  bool was_mutable = ref->is_mutable_ref;
  ref->cache_file = nullptr;
  ref->is_mutable_ref = false;
  if (!file) return false;

  if (was_mutable) {
    int32_t remaining = file->mutable_ref_count.fetch_sub(1) - 1;
    VEMRAFS_ASSERT_MSG(remaining >= 0, "mutable_ref_count >= 0");
    if (remaining == 0) {
      // The event comes first: it is built from chunk_last_write_times, which keep_for_next_reader
      // clears. Both run while this reference still holds the file open.
      dispatch_last_writer_event(file);
      keep_for_next_reader(file, lock);
    }
  }
  // Only a head start, made while this reference still counts: the number may change right after
  // the load, and close_file flushes whatever is still dirty.
  if (file->ref_count.load() == 1) flush_cache_file_for_close(file);
  // The old count is returned, so 2 or more means others remain. A sole writer whose file was just
  // kept went from 1 to 2, so it returns false here and the file stays open.
  if (file->ref_count.fetch_sub(1) >= 2) return false;

  // Each closed file may release its parent's last reference, so a chain of drafts closes from
  // child to root.
  for (CacheFile* next = file; next;) next = close_file(next, lock);
  return true;
}

bool FileIO::try_unlink(const FileIOLocked_t&, const BlobId& blob_id) {
  // An open file is refused, including one that is open only because it is kept for a next reader.
  if (state().open_cache_files.has(blob_id)) return false;
  // A later file under the same name must not inherit the claim that its bytes have reached the
  // disk.
  FileIOInternal::forget_close_sync(blob_id);
  AllocatorFixed<1024> scratch;
  OSPath data = get_data_filename(&scratch, blob_id);
  // A failed unlink counts only if the file is still there, so a missing file passes. If the data
  // file cannot be removed, the meta file is left in place too.
  if (!OSFile::unlink(data) && OSFile::file_exists(data)) {
    logger->warn("failed to unlink data file {}", std::string_view(data.data, data.size));
    return false;
  }
  OSPath meta = get_meta_filename(&scratch, blob_id);
  if (!OSFile::unlink(meta) && OSFile::file_exists(meta)) {
    logger->warn("failed to unlink meta file {}", std::string_view(meta.data, meta.size));
    return false;
  }
  return true;
}

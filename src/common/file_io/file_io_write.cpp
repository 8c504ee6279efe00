// Writing cache files: write coverings, page writes and the write watch.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/file_io/cache_file_events.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_internal.h"
#include "common/file_io/file_io_remote.h"
#include "common/file_io/file_io_throttle.h"
#include "abstract/base/defer.h"
#include "common/os/writeback_starter.h"

using enum FileIOResult;
using FileIOInternal::ShortId;
using FileIOInternal::state;
using FileIOInternal::WriteCovering;

namespace FileIOInternal {

int64_t write_throttle_wait_ms = WRITE_THROTTLE_WAIT_MS;

WriteCovering make_page_covering(const WriteCovering& c, uint64_t page) {
  uint64_t start = page * CACHE_PAGE_SIZE;
  uint64_t end = std::max(start, std::min(start + CACHE_PAGE_SIZE, c.range_max));
  auto clamp = [&](uint64_t x) { return std::clamp(x, start, end); };
  return {clamp(c.range_min), clamp(c.zeros_min), clamp(c.new_min), clamp(c.new_max), clamp(c.range_max)};
}

CoverType get_cover_type(const WriteCovering& pc) {
  bool old = pc.has_old(), zeros = pc.has_zeroes(), fresh = pc.has_new();
  if (old && !zeros && !fresh) return OLD_COVER;
  if (!old && !zeros && fresh) return NEW_COVER;
  if (!old && zeros && !fresh) return ZERO_COVER;
  return MIXED_COVER;
}

}  // namespace FileIOInternal

namespace {

int64_t write_clock_ms() { return FileIOInternal::runtime()->now_ms(); }

void set_page_state(CacheFileMeta* meta, uint64_t page, uint8_t new_state) {
  uint8_t* page_state = meta->lookup_page_state(page);
  if (*page_state < PAGE_STATE_PRESENT && new_state >= PAGE_STATE_PRESENT) meta->present_pages++;
  if (*page_state >= PAGE_STATE_PRESENT && new_state < PAGE_STATE_PRESENT) meta->present_pages--;
  *page_state = new_state;
}

// States of the pages [first, end) saved before they are cleared, so that
// a failed operation can put them back.
struct SavedStates {
  uint64_t first = 0;
  std::vector<uint8_t> states;
};

// Marks absent every page that lies wholly at or beyond new_size, up to the
// old size, keeping present_pages right. Without this a shrink would leave
// states (and their count) behind for pages that no longer exist, and a
// later grow would show them as present over bytes that are gone.
void clear_pages_beyond(CacheFileMeta* meta, uint64_t new_size, uint64_t old_size, SavedStates* saved) {
  uint64_t first = cache_page_count(new_size);
  uint64_t end = cache_page_count(old_size);
  if (saved) {
    saved->first = first;
    saved->states.clear();
  }
  for (uint64_t page = first; page < end; page++) {
    if (saved) saved->states.push_back(*meta->lookup_page_state(page));
    set_page_state(meta, page, PAGE_STATE_ABSENT);
  }
}

void restore_pages(CacheFileMeta* meta, const SavedStates& saved) {
  for (uint64_t i = 0; i < saved.states.size(); i++) set_page_state(meta, saved.first + i, saved.states[i]);
}

}  // namespace

uint8_t FileIO::compute_next_page_state(uint8_t state, CacheFilePageWriteOperation op) {
  switch (op) {
    case PAGE_WRITE_ABSENT: return PAGE_STATE_ABSENT;
    case PAGE_WRITE_ZEROS: return PAGE_STATE_ZEROS;
    case PAGE_WRITE_FETCHED: return PAGE_STATE_PRESENT;
    case PAGE_WRITE_LOCAL: {
      auto next = static_cast<uint8_t>(state + 1);
      return next >= 3 ? next : uint8_t{PAGE_STATE_PRESENT};
    }
  }
  VEMRAFS_ASSERT_MSG(false, "0");
  return 0;
}

namespace {

// FileIO::cache_disk_full.
std::atomic<bool> cache_disk_full_seen{false};

}  // namespace

bool FileIO::cache_disk_full() { return cache_disk_full_seen.load(std::memory_order_relaxed); }

namespace {

// Writes [offset_min, offset_max), the whole pages from offset_min on, with
// one data-file write and moves each page's state by op. The caller has
// checked the shape of the range. *last_state gets the new state of the
// last page.
FileIOResult write_page_run(CacheFile* file, uint64_t offset_min, uint64_t offset_max, const uint8_t* data,
                            CacheFilePageWriteOperation op, uint8_t* last_state, FileIO::ThrottleWait wait) {
  CacheFileMeta* meta = file->meta();
  uint64_t size = offset_max - offset_min;
  uint64_t first_page = offset_min / CACHE_PAGE_SIZE;
  uint64_t end_page = cache_page_count(offset_max);
  auto page_count = static_cast<int32_t>(end_page - first_page);
  uint64_t old_size = meta->size;
  uint64_t new_size = std::max(old_size, offset_max);
  if (!FileIOInternal::resize_meta_file(file, old_size, new_size)) return CACHE_FILE_WRITE_ERROR;

  // One unit per page, as if the pages were written one by one.
  FileIOThrottle* throttle = FileIOInternal::write_throttle();
  FileIOThrottle::Consumer consumer;
  const bool at_hand = FileIOThrottle::consume_units(throttle, &consumer, page_count);
  if (!at_hand && wait == FileIO::ThrottleWait::NO_WAIT) {
    FileIO::logger->debug("write throttle: no unit at hand, a write that may not wait gives up");
    FileIOInternal::resize_meta_file(file, new_size, old_size);
    return CACHE_FILE_THROTTLE_TIMEOUT;
  }
  if (!at_hand) {
    FileIO::logger->warn("write throttle: budget exhausted (budget={} units), waiting for disk space...",
                         FileIOThrottle::get_unit_budget(throttle));
    int32_t budget = FileIOThrottle::get_unit_budget(throttle);
    int64_t wait_ms = budget < page_count
                          ? std::min(FileIOInternal::write_throttle_wait_ms, FileIOInternal::WRITE_NO_ROOM_WAIT_MS)
                          : FileIOInternal::write_throttle_wait_ms;
    if (!FileIOThrottle::wait(throttle, &consumer, wait_ms)) {
      FileIO::logger->error("write throttle: timed out waiting for disk space");
      cache_disk_full_seen.store(true, std::memory_order_relaxed);
      // The meta file goes back to the length the unchanged size needs, or
      // the next open would take the file for corrupt.
      FileIOInternal::resize_meta_file(file, new_size, old_size);
      return CACHE_FILE_THROTTLE_TIMEOUT;
    }
    FileIO::logger->info("write throttle: resumed after wait");
    bool ok = FileIOThrottle::consume_units(throttle, &consumer, page_count);
    VEMRAFS_ASSERT_MSG(ok, "ok");
  }

  meta = file->meta();
  int64_t written = OSFile::write(file->data_file, offset_min, offset_max, data);
  if (written != static_cast<int64_t>(size)) {
    int error = errno;
    if (error == ENOSPC) cache_disk_full_seen.store(true, std::memory_order_relaxed);
    FileIO::logger->error("cache file write error: fd={}, expected={} bytes, wrote={}, errno={} ({})",
                          file->data_file.fd, size, written, error, std::strerror(error));
    // A short write may have lengthened the data file; it must keep the
    // header's size or the next open rejects the file.
    uint64_t length = 0;
    if (OSFile::size_of(file->data_file, &length) && length > old_size) OSFile::truncate(file->data_file, old_size);
    if (new_size != old_size) FileIOInternal::resize_meta_file(file, new_size, old_size);
    return CACHE_FILE_WRITE_ERROR;
  }
  cache_disk_full_seen.store(false, std::memory_order_relaxed);

  int64_t now = op != PAGE_WRITE_FETCHED ? write_clock_ms() : 0;
  for (uint64_t page = first_page; page < end_page; page++) {
    uint8_t next = FileIO::compute_next_page_state(*meta->lookup_page_state(page), op);
    set_page_state(meta, page, next);
    *last_state = next;
    if (op != PAGE_WRITE_FETCHED) *meta->lookup_last_accessed_time(page) = now;
  }
  if (op != PAGE_WRITE_FETCHED) meta->last_access = now;
  meta->write_count += static_cast<uint64_t>(page_count);
  file->dirty.store(true);
  meta->size = new_size;
  return SUCCESS;
}

// Page writes go to the cache file's own data file, created on first use;
// a file that only points at an external path is never written this way.
FileIOResult prepare_page_write(CacheFile* file) {
  FileIOResult result = FileIOInternal::create_on_demand(file);
  if (result != SUCCESS) return result;
  VEMRAFS_ASSERT_MSG(!file->meta()->is_external(), "cache_file->meta->external_path.size == 0");
  return SUCCESS;
}

}  // namespace

FileIOResult FileIO::write_page(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, const uint8_t* data,
                                CacheFilePageWriteOperation op, uint8_t* new_state, ThrottleWait wait) {
  CacheFile* file = lock.cache_file;
  FileIOResult result = prepare_page_write(file);
  if (result != SUCCESS) return result;
  CacheFileMeta* meta = file->meta();
  if (offset_min >= offset_max) return SUCCESS;
  uint64_t size = offset_max - offset_min;
  VEMRAFS_ASSERT_MSG(offset_min % CACHE_PAGE_SIZE == 0 && size <= CACHE_PAGE_SIZE,
                     "page_off == 0 && size <= CACHE_PAGE_SIZE");
  uint64_t page = offset_min / CACHE_PAGE_SIZE;
  uint64_t new_size = std::max(meta->size, offset_max);
  bool valid = (size == CACHE_PAGE_SIZE && page < new_size / CACHE_PAGE_SIZE) ||
               (page == new_size / CACHE_PAGE_SIZE && size == new_size % CACHE_PAGE_SIZE);
  if (!valid) return WRITE_INVALID_ERROR;
  return write_page_run(file, offset_min, offset_max, data, op, new_state, wait);
}

FileIOResult FileIO::write_pages(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, const uint8_t* data,
                                 CacheFilePageWriteOperation op) {
  CacheFile* file = lock.cache_file;
  FileIOResult result = prepare_page_write(file);
  if (result != SUCCESS) return result;
  CacheFileMeta* meta = file->meta();
  if (offset_min >= offset_max) return SUCCESS;
  VEMRAFS_ASSERT_MSG(offset_min % CACHE_PAGE_SIZE == 0, "page_off == 0");
  // Every page but the last is whole; the last is whole too, or exactly the
  // partial last page of the file as it will be.
  bool valid = offset_max % CACHE_PAGE_SIZE == 0 || offset_max >= meta->size;
  if (!valid) return WRITE_INVALID_ERROR;
  uint8_t last_state = 0;
  return write_page_run(file, offset_min, offset_max, data, op, &last_state, ThrottleWait::WAIT);
}

namespace {

// The last file of the parent chain: the blob that bytes no file of the
// chain holds are fetched from. A draft in between (one frozen for upload
// under a newer draft) exists only here and cannot be downloaded.
const CacheFile* chain_root(const CacheFile* file) {
  while (file->parent.cache_file) file = file->parent.cache_file;
  return file;
}

}  // namespace

bool FileIOInternal::covering_is_async(CacheFileLock& lock, const WriteCovering& c,
                                       DynamicArray<MissingRange>* missing) {
  uint64_t first = c.zeros_min / CACHE_PAGE_SIZE;
  uint64_t count = cache_page_count(c.new_max);
  if (first >= count) return false;
  CacheFile* file = lock.cache_file;
  bool is_async = false;
  // Only the first and the last page can hold old bytes next to new ones.
  uint64_t pages[2] = {first, count - 1};
  int page_count = first == count - 1 ? 1 : 2;
  for (int i = 0; i < page_count; i++) {
    WriteCovering pc = make_page_covering(c, pages[i]);
    if (get_cover_type(pc) != MIXED_COVER || !pc.has_old()) continue;
    if (!read_is_async(file, pc.range_min_old(), pc.range_max_old())) continue;
    is_async = true;
    if (missing) missing->push_back({chain_root(file)->blob_id, pc.range_min_old(), pc.range_max_old()});
  }
  return is_async;
}

void FileIOInternal::write_watch_timer_set(int64_t delay_ms) {
  bool expected = false;
  if (!state().write_watch_timer_active.compare_exchange_strong(expected, true)) return;
  runtime()->set_timer(FileIORuntime::WRITE_WATCH_TIMER, delay_ms, on_write_watch_timer);
}

void FileIOInternal::update_chunk_last_write_times(CacheFile* file, uint64_t offset_min, uint64_t offset_max) {
  uint64_t file_size = file->meta()->size;
  file->chunk_last_write_times.resize(cache_chunk_count(file_size), 0);
  VEMRAFS_ASSERT_MSG(offset_min <= offset_max, "offset_min <= offset_max");
  VEMRAFS_ASSERT_MSG(offset_max <= file_size, "offset_max <= file_size");
  int64_t now = write_clock_ms();
  for (uint64_t chunk = offset_min / CACHE_CHUNK_SIZE; chunk < cache_chunk_count(offset_max); chunk++) {
    file->chunk_last_write_times[chunk] = now;
  }
  write_watch_timer_set(WRITE_WATCH_DELAY_MS);
}

FileIOResult FileIOInternal::apply_covering(CacheFileLock& lock, const WriteCovering& c, const uint8_t* data,
                                            DynamicArray<MissingRange>* missing, FileIO::ThrottleWait wait) {
  VEMRAFS_ASSERT_MSG(lock.is_mutable_ref, "cf_lock.is_mutable_ref");
  CacheFile* file = lock.cache_file;
  FileIOResult result = create_on_demand(file);
  if (result != SUCCESS) return result;
  uint64_t old_size = file->meta()->size;
  uint64_t new_size = c.range_max;

  SavedStates saved;
  if (new_size != old_size) {
    if (new_size < old_size) clear_pages_beyond(file->meta(), new_size, old_size, &saved);
    if (!resize_meta_file(file, old_size, new_size)) {
      FileIO::logger->error("FileIO::write() err: failed to resize meta file. Reason: {}", std::strerror(errno));
      if (file->has_meta()) restore_pages(file->meta(), saved);
      return CACHE_FILE_TRUNCATE_ERROR;
    }
    file->meta()->size = new_size;
  }

  DEFER {
    if (result == SUCCESS) {
      update_chunk_last_write_times(file, c.zeros_min, c.new_max);
      return;
    }
    if (new_size == old_size) return;
    // Pages written past the old end go with the bytes they described.
    if (new_size > old_size) clear_pages_beyond(file->meta(), old_size, new_size, nullptr);
    if (!resize_meta_file(file, new_size, old_size)) {
      FileIO::logger->error("FileIO::write() err: failed to resize meta file back to old. Reason: {}",
                            std::strerror(errno));
    }
    if (!file->has_meta()) return;
    file->meta()->size = old_size;
    restore_pages(file->meta(), saved);
    // A write that failed part way may have lengthened the data file; the
    // next open checks its length against the size, and a draft that fails
    // that check is refused with the user's unsynced data in it.
    uint64_t length = 0;
    if (OSFile::size_of(file->data_file, &length) && length != old_size) {
      OSFile::truncate(file->data_file, old_size);
    }
  };

  if (covering_is_async(lock, c, missing)) {
    result = CACHE_MISS;
    return result;
  }

  uint64_t end = old_size;
  uint64_t end_page = cache_page_count(c.new_max);
  for (uint64_t page = c.zeros_min / CACHE_PAGE_SIZE; page < end_page; page++) {
    WriteCovering pc = make_page_covering(c, page);
    uint8_t new_state = 0;
    switch (get_cover_type(pc)) {
      case OLD_COVER:
        break;
      case NEW_COVER:
        result = FileIO::write_page(lock, pc.new_min, pc.new_max, data + (pc.new_min - c.new_min),
                                    PAGE_WRITE_LOCAL, &new_state, wait);
        if (result != SUCCESS) return result;
        end = std::max(end, pc.new_max);
        break;
      case ZERO_COVER: {
        CacheFileMeta* meta = file->meta();
        set_page_state(meta, page, PAGE_STATE_ZEROS);
        int64_t now = write_clock_ms();
        *meta->lookup_last_accessed_time(page) = now;
        meta->last_access = now;
        break;
      }
      case MIXED_COVER: {
        uint8_t buffer[CACHE_PAGE_SIZE];
        uint64_t base = pc.range_min;
        if (pc.has_old()) {
          result = FileIO::read_page(lock, pc.range_min_old(), pc.range_max_old(),
                                     buffer + (pc.range_min_old() - base));
          if (result != SUCCESS) return result;
        }
        if (pc.has_zeroes()) std::memset(buffer + (pc.zeros_min - base), 0, pc.new_min - pc.zeros_min);
        if (pc.has_new()) {
          std::memcpy(buffer + (pc.new_min - base), data + (pc.new_min - c.new_min), pc.new_max - pc.new_min);
        }
        result = FileIO::write_page(lock, pc.range_min, pc.range_max, buffer, PAGE_WRITE_LOCAL, &new_state, wait);
        if (result != SUCCESS) return result;
        end = std::max(end, pc.range_max);
        break;
      }
    }
  }
  if (end != new_size) {
    if (!OSFile::truncate(file->data_file, new_size)) {
      result = CACHE_FILE_TRUNCATE_ERROR;
      return result;
    }
    file->dirty.store(true);
  }
  result = SUCCESS;
  return result;
}

namespace {

// A write that ends a chunk (its last byte written, as a sequential writer
// does when it moves on) has the chunk's pages sent to the disk from now on
// rather than all at once by the sync before the records that name them
// (writeback_starter.h). A write within a chunk asks for nothing.
void start_writeback_of_finished_chunks(const CacheFile* file, uint64_t offset_min, uint64_t offset_max) {
  if (!file->data_file) return;
  for (uint64_t end = (offset_min / CACHE_CHUNK_SIZE + 1) * CACHE_CHUNK_SIZE; end <= offset_max;
       end += CACHE_CHUNK_SIZE) {
    WritebackStarter::request(file->data_file.fd, end - CACHE_CHUNK_SIZE, CACHE_CHUNK_SIZE);
  }
}

}  // namespace

FileIOResult FileIO::write(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, const uint8_t* data,
                           DynamicArray<MissingRange>* missing, ThrottleWait wait) {
  uint64_t size = get_file_size(lock);
  WriteCovering c{0, std::min(size, offset_min), offset_min, offset_max, std::max(size, offset_max)};
  FileIOResult result = FileIOInternal::apply_covering(lock, c, data, missing, wait);
  if (result == SUCCESS) start_writeback_of_finished_chunks(lock.cache_file, offset_min, offset_max);
  return result;
}

FileIOResult FileIO::truncate(CacheFileLock& lock, uint64_t new_size, DynamicArray<MissingRange>* missing) {
  uint64_t size = get_file_size(lock);
  WriteCovering c{0, std::min(size, new_size), new_size, new_size, new_size};
  return FileIOInternal::apply_covering(lock, c, nullptr, missing);
}

FileIOResult FileIORemote::follow_size(CacheFileLock& lock, uint64_t new_size) {
  CacheFile* file = lock.cache_file;
  if (!file->has_meta()) return SUCCESS;
  if (file->meta()->is_external()) return WRITE_INVALID_ERROR;
  uint64_t old_size = file->meta()->size;
  if (new_size == old_size) return SUCCESS;
  bool grows = new_size > old_size;
  if (grows && !FileIOInternal::resize_meta_file(file, old_size, new_size)) {
    FileIO::logger->error("failed to resize meta file to follow a remote size: {}", std::strerror(errno));
    return CACHE_FILE_TRUNCATE_ERROR;
  }
  // A growth gives the old last page bytes this machine has never seen.
  uint64_t changed_from = grows ? old_size / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE : new_size;
  SavedStates saved;
  clear_pages_beyond(file->meta(), changed_from, std::max(old_size, new_size), &saved);
  // The saved states lie within the larger of the two meta lengths.
  auto undo = [&] {
    if (!grows) FileIOInternal::resize_meta_file(file, new_size, old_size);
    if (!file->has_meta()) return;
    restore_pages(file->meta(), saved);
    if (grows) FileIOInternal::resize_meta_file(file, new_size, old_size);
  };
  if (!grows && !FileIOInternal::resize_meta_file(file, old_size, new_size)) {
    FileIO::logger->error("failed to resize meta file to follow a remote size: {}", std::strerror(errno));
    if (file->has_meta()) restore_pages(file->meta(), saved);
    return CACHE_FILE_TRUNCATE_ERROR;
  }
  if (!OSFile::truncate(file->data_file, new_size)) {
    FileIO::logger->error("failed to resize data file to follow a remote size: {}", std::strerror(errno));
    undo();
    return CACHE_FILE_TRUNCATE_ERROR;
  }
  file->meta()->size = new_size;
  file->dirty.store(true);
  return SUCCESS;
}

// --- The write watch -------------------------------------------------------------

void FileIOInternal::on_write_watch_timer(bool cancelled) {
  if (cancelled) return;
  bool expected = true;
  if (!state().write_watch_timer_active.compare_exchange_strong(expected, false)) return;
  int64_t now = write_clock_ms();
  int64_t next = 0;
  auto later = [&](int64_t when) { next = next == 0 ? when : std::min(next, when); };
  std::vector<std::vector<uint8_t>> events;
  std::vector<BlobId> event_blobs;

  FileIOLock global = FileIO::acquire();
  for (auto& entry : state().open_cache_files) {
    CacheFile* file = entry.second;
    if (!file->mutex.try_lock()) {
      later(now + WRITE_WATCH_RETRY_MS);
      continue;
    }
    DEFER { file->mutex.unlock(); };
    if (file->last_event_time == 0 && file->chunk_last_write_times.empty()) continue;
    if (now < file->last_event_time + WRITE_WATCH_DELAY_MS) {
      later(file->last_event_time + WRITE_WATCH_DELAY_MS);
      continue;
    }
    file->last_event_time = now;
    AllocatorFixed<2048> scratch;
    BitField* bits = compute_chunk_states(file, &scratch, now);
    const auto* bytes = reinterpret_cast<const uint8_t*>(bits);
    uint64_t bits_size = BitField::size_of(bits);
    if (file->last_chunk_states.size() == bits_size &&
        std::memcmp(file->last_chunk_states.data(), bytes, bits_size) == 0) {
      continue;
    }
    file->last_chunk_states.assign(bytes, bytes + bits_size);
    uint64_t size = file->has_meta() ? file->meta()->size : 0;
    CacheFileChangeEvent* event =
        CacheFileChangeEvent::build(&scratch, file->blob_id, size, file->mutable_ref_count.load(), bits);
    auto* event_bytes = reinterpret_cast<const uint8_t*>(event);
    events.emplace_back(event_bytes, event_bytes + CacheFileChangeEvent::size_of(event));
    event_blobs.push_back(file->blob_id);
  }
  FileIO::release(&global);

  if (next != 0) write_watch_timer_set(next - now);
  for (size_t i = 0; i < events.size(); i++) {
    AllocatorFixed<256> scratch;
    ConstArray<char> text = BlobId::to_string(&scratch, event_blobs[i], true);
    FileIO::logger->debug("Dispatching cache file change event for blob {}", std::string_view(text.data, text.size));
    runtime()->dispatch_event(CACHE_FILE_CHANGE, {events[i].size(), events[i].data()});
  }
}

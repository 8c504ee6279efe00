// Reading pages through parent chains, page metadata and the page
// operations that write no data.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "abstract/base/dynamic_array.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_internal.h"

using enum FileIOResult;
using FileIOInternal::ShortId;
using FileIOInternal::state;

namespace {

// Bytes of one page group of data, for the clean-up's hole punching.
constexpr uint64_t GROUP_DATA_SIZE = CACHE_PAGE_SIZE * CACHE_PAGES_PER_GROUP;

int64_t now_ms() { return FileIOInternal::runtime()->now_ms(); }

}  // namespace

// Looks at this one file and never at its parents. The caller learns through out_state whether out
// was filled: for an empty page the result is SUCCESS too, but out is left untouched, so read_page
// has to test the state before it uses the bytes.
FileIOResult FileIOInternal::read_page_direct(CacheFile* file, uint64_t offset_min, uint64_t offset_max,
                                              uint8_t* out, uint8_t* out_state) {
  FileIOResult result = create_on_demand(file);
  if (result != SUCCESS) return result;
  // An empty range is answered before the size check, so it succeeds even when offset_min lies
  // past the end. Reporting zeros makes read_page stop here instead of climbing to a parent.
  if (offset_min >= offset_max) {
    *out_state = PAGE_STATE_ZEROS;
    return SUCCESS;
  }
  uint64_t page_off = offset_min % CACHE_PAGE_SIZE;
  uint64_t size = offset_max - offset_min;
  // Only one page state is looked up below, so the range must not cross a page boundary. With P as
  // the page size, 15 bytes from P - 10 give page_off + size = P + 5 and trip the assertion.
  VEMRAFS_ASSERT_MSG(page_off + size <= CACHE_PAGE_SIZE, "(page_off + size) <= CACHE_PAGE_SIZE");
  CacheFileMeta* meta = file->meta();
  // The bound is the size of the file at hand, not of the file the caller locked, so on
  // read_page's way up each parent is held to its own size.
  if (offset_max > meta->size) return READ_OUT_OF_BOUNDS_ERROR;

  int64_t now = now_ms();
  uint8_t page_state;
  // Must be decided before any lookup, because an external file has neither page states nor page
  // access times in its meta file.
  if (meta->is_external()) {
    page_state = PAGE_STATE_PRESENT;
  } else {
    uint64_t page = offset_min / CACHE_PAGE_SIZE;
    page_state = *meta->lookup_page_state(page);
    *meta->lookup_last_accessed_time(page) = now;
  }
  // Stamped before the state is judged, so a read that finds the page empty here still counts as a
  // use of this file, and the parent that finally serves it is stamped as well.
  meta->last_access = now;
  *out_state = page_state;
  if (CacheFileMeta::page_is_empty(page_state)) return SUCCESS;

  int64_t got = OSFile::read(file->data_file, offset_min, offset_max, out);
  // A short read is a failure just like a negative result, since the caller would otherwise take
  // the unfilled rest of out for file content.
  if (got != static_cast<int64_t>(size)) {
    // Copied at once, because the logging below may itself change errno.
    int error = errno;
    FileIO::logger->error("cache file read error: fd={}, offset={}, expected={} bytes, got={}, errno={} ({})",
                          file->data_file.fd, offset_min, size, got, error, std::strerror(error));
    return CACHE_FILE_READ_ERROR;
  }
  return SUCCESS;
}

FileIOResult FileIO::read_page_direct(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, uint8_t* out,
                                      uint8_t* out_state) {
  return FileIOInternal::read_page_direct(lock.cache_file, offset_min, offset_max, out, out_state);
}

// Serves a range inside one page from the nearest file in the parent chain that knows its content.
// The walk ends in one of four ways: an error, a present page, a page of zeros, or a file without
// a parent, which gives CACHE_MISS and means the bytes must come from elsewhere.
FileIOResult FileIO::read_page(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, uint8_t* out) {
  VEMRAFS_ASSERT_MSG(offset_min <= offset_max, "offset_min <= offset_max");
  FileIOResult result = FileIOInternal::create_on_demand(lock.cache_file);
  if (result != SUCCESS) return result;

  // Parents locked on the way up, child first; released in reverse.
  DynamicArrayFixed<CacheFile*, 16> locked_parents;
  CacheFile* current = lock.cache_file;
  for (;;) {
    uint8_t page_state = 0;
    result = FileIOInternal::read_page_direct(current, offset_min, offset_max, out, &page_state);
    if (result != SUCCESS) break;
    // A present page has already been copied to out by read_page_direct. The two tests together
    // leave only states for which this file has no answer, and those go on to the parent.
    if (page_state >= PAGE_STATE_PRESENT) break;
    if (page_state == PAGE_STATE_ZEROS) {
      // read_page_direct reads nothing for a page of zeros, so out still holds whatever the caller
      // had in it.
      std::memset(out, 0, offset_max - offset_min);
      break;
    }
    CacheFile* parent = current->parent.cache_file;
    if (!parent) {
      result = CACHE_MISS;
      break;
    }
    // The parent is locked before its state and its own parent link are read, while the locks
    // below it stay held. If a file, its parent and its grandparent are visited, the list holds
    // parent then grandparent, and the grandparent is unlocked first. The caller's own file is not
    // in the list and stays locked.
    FileIOInternal::lock_file(parent);
    locked_parents.push_back(parent);
    current = parent;
  }
  while (!locked_parents.empty()) FileIOInternal::unlock_file(*locked_parents.pop_back());
  return result;
}

// Cuts the range at page boundaries because read_page takes one page at a time. With page size P,
// a read from P - 100 to 2P + 50 becomes pieces of 100, P and 50 bytes, placed at out + 0, out +
// 100 and out + P + 100, and out_count is P + 150.
FileIOResult FileIO::read(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, uint8_t* out,
                          uint64_t* out_count) {
  FileIOResult result = FileIOInternal::create_on_demand(lock.cache_file);
  if (result != SUCCESS) return result;
  offset_max = std::min(offset_max, lock.cache_file->meta()->size);
  // Reading at or past the end is no error: it gives SUCCESS with a count of 0. A range that only
  // runs over the end is shortened, so callers must use out_count and not the length they asked
  // for.
  if (offset_min >= offset_max) {
    *out_count = 0;
    return SUCCESS;
  }
  uint64_t first_page = offset_min / CACHE_PAGE_SIZE;
  uint64_t end_page = cache_page_count(offset_max);
  for (uint64_t page = first_page; page < end_page; page++) {
    uint64_t start = std::max(page * CACHE_PAGE_SIZE, offset_min);
    uint64_t end = std::min((page + 1) * CACHE_PAGE_SIZE, offset_max);
    result = read_page(lock, start, end, out + (start - offset_min));
    // Pages before the failing one are already in out, but out_count is not written, so it has no
    // meaning unless the result is SUCCESS.
    if (result != SUCCESS) return result;
  }
  *out_count = offset_max - offset_min;
  return SUCCESS;
}

// Lends out the cache file's own data file handle for a direct read, without opening a new one. It
// succeeds only when this file itself holds the whole range: parents are not consulted, and a file
// that exists only in memory is not created.
bool FileIO::data_file_range(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max, OSFile* out_file) {
  CacheFile* file = lock.cache_file;
  if (!file->has_meta() || offset_min >= offset_max) return false;
  CacheFileMeta* meta = file->meta();
  // Unlike read, this does not shorten the range; one byte past the end refuses it all.
  if (offset_max > meta->size) return false;
  int64_t now = now_ms();
  if (!meta->is_external()) {
    uint64_t first_page = offset_min / CACHE_PAGE_SIZE;
    uint64_t end_page = cache_page_count(offset_max);
    // All pages are checked before any is stamped, so a refusal leaves every access time as it
    // was.
    for (uint64_t page = first_page; page < end_page; page++) {
      if (CacheFileMeta::page_is_empty(*meta->lookup_page_state(page))) return false;
    }
    for (uint64_t page = first_page; page < end_page; page++) *meta->lookup_last_accessed_time(page) = now;
  }
  meta->last_access = now;
  *out_file = file->data_file;
  return true;
}

uint64_t FileIO::get_file_size(const CacheFileLock& lock) {
  const CacheFile* file = lock.cache_file;
  // Before the meta file exists, the size encoded in the blob id is the only one known.
  return file->has_meta() ? file->meta()->size : BlobId::get_file_size(file->blob_id);
}

// Writes one byte per page and always fills all of out. Pages past the end, and every page of a
// file without meta, stay 0. For a file of 5 pages, first_page 3 and count 4, out[0] and out[1]
// get the states of pages 3 and 4, and out[2] and out[3] stay 0.
void FileIOInternal::get_page_states(const CacheFile* file, uint64_t first_page, uint64_t count, uint8_t* out) {
  std::memset(out, 0, count);
  if (!file->has_meta()) return;
  const CacheFileMeta* meta = file->meta();
  uint64_t pages = cache_page_count(meta->size);
  for (uint64_t i = 0; i < count && first_page + i < pages; i++) {
    // An external file keeps no states: all of it reads from the outside
    // file, and its 16 KiB meta file has no room for the states of a large
    // file.
    out[i] = meta->is_external() ? uint8_t{PAGE_STATE_PRESENT} : meta->lookup_page_state(first_page + i);
  }
}

void FileIO::get_page_states(const CacheFileLock& lock, uint64_t first_page, uint64_t count, uint8_t* out) {
  FileIOInternal::get_page_states(lock.cache_file, first_page, count, out);
}

void FileIO::get_page_last_access_times(const CacheFileLock& lock, uint64_t first_page, uint64_t count,
                                        int64_t* out) {
  std::fill(out, out + count, 0);
  const CacheFile* file = lock.cache_file;
  // An external file has no times per page, so its pages all report 0 even after reads;
  // get_last_access still gives the time for the file as a whole.
  if (!file->has_meta() || file->meta()->is_external()) return;
  const CacheFileMeta* meta = file->meta();
  uint64_t pages = cache_page_count(meta->size);
  for (uint64_t i = 0; i < count && first_page + i < pages; i++) {
    out[i] = meta->lookup_last_accessed_time(first_page + i);
  }
}

int64_t FileIO::get_last_access(CacheFileLock& lock) {
  const CacheFile* file = lock.cache_file;
  return file->has_meta() ? file->meta()->last_access : 0;
}

namespace {

// Each output may be null when the caller does not want it.
void fill_peek_outputs(const CacheFileMeta* meta, uint64_t* size, uint64_t* write_count, uint64_t* present_pages,
                       int64_t* last_access, BlobId* parent, bool* is_external, char* original_filename) {
  if (size) *size = meta->size;
  if (write_count) *write_count = meta->write_count;
  if (present_pages) *present_pages = meta->present_pages;
  if (last_access) *last_access = meta->last_access;
  if (parent) *parent = meta->parent_blob_id;
  if (is_external) *is_external = meta->is_external();
  if (original_filename) {
    // The caller's buffer must hold 256 bytes. The last one is set separately, so the result is
    // terminated even when the stored name fills its field.
    std::memcpy(original_filename, meta->original_filename, 255);
    original_filename[255] = 0;
  }
}

}  // namespace

// Reads only the header from the meta file on disk, so the blob need not be open and no CacheFile
// is made. On false none of the outputs has been written.
bool FileIO::peek_meta_data(const BlobId& blob_id, uint64_t* size, uint64_t* write_count, uint64_t* present_pages,
                            int64_t* last_access, BlobId* parent, bool* is_external, char* original_filename) {
  AllocatorFixed<1024> scratch;
  OSFile file;
  if (!OSFile::open(&file, get_meta_filename(&scratch, blob_id), OSFile::READ)) return false;
  CacheFileMeta header;
  int64_t got = OSFile::read(file, 0, sizeof(header), &header);
  OSFile::close(&file);
  // The length is tested first, since a file shorter than the header would leave part of it
  // unfilled and the signature test would look at those bytes.
  if (got != static_cast<int64_t>(sizeof(header)) || !CacheFileMeta::has_signature(&header)) return false;
  fill_peek_outputs(&header, size, write_count, present_pages, last_access, parent, is_external, original_filename);
  return true;
}

bool FileIO::peek_meta_data(const CacheFileRef& ref, uint64_t* size, uint64_t* write_count, uint64_t* present_pages,
                            int64_t* last_access, BlobId* parent, bool* is_external, char* original_filename) {
  VEMRAFS_ASSERT_MSG(ref.cache_file != nullptr, "cache_file != nullptr");
  const CacheFile* file = ref.cache_file;
  if (file->has_meta()) {
    fill_peek_outputs(file->meta(), size, write_count, present_pages, last_access, parent, is_external,
                      original_filename);
    return true;
  }
  // The file exists only in memory so far, so the answer describes an empty cache entry: the size
  // from the blob id, zero counts and the name still waiting to be stored. This overload therefore
  // never returns false.
  if (size) *size = BlobId::get_file_size(file->blob_id);
  if (write_count) *write_count = 0;
  if (present_pages) *present_pages = 0;
  if (last_access) *last_access = 0;
  if (parent) *parent = BLOB_NONE;
  if (is_external) *is_external = false;
  if (original_filename) std::memcpy(original_filename, file->pending_original_filename, 256);
  return true;
}

// Counts the data file alone, not the meta file, and returns false when the data file cannot be
// opened.
bool FileIO::bytes_on_disk(const BlobId& blob_id, uint64_t* out) {
  AllocatorFixed<1024> scratch;
  OSFile file;
  if (!OSFile::open(&file, get_data_filename(&scratch, blob_id), OSFile::READ)) return false;
  bool ok = OSFile::size_on_disk(file, out);
  OSFile::close(&file);
  return ok;
}

bool FileIO::bytes_on_disk(const CacheFileRef& ref, uint64_t* out) {
  VEMRAFS_ASSERT_MSG(ref.cache_file != nullptr, "cache_file != nullptr");
  const CacheFile* file = ref.cache_file;
  if (!file->has_meta()) {
    *out = 0;
    return true;
  }
  return OSFile::size_on_disk(file->data_file, out);
}

// States are kept per page, so every page the range touches becomes absent as a whole. With page
// size P, clearing from P / 2 to P + 1 marks pages 0 and 1 absent, while the data file is touched
// only between the two offsets.
FileIOResult FileIO::clear_pages(CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max) {
  CacheFile* file = lock.cache_file;
  FileIOResult result = FileIOInternal::create_on_demand(file);
  if (result != SUCCESS) return result;
  CacheFileMeta* meta = file->meta();
  // The data of an external file is the user's own file, which must not have holes made in it.
  if (meta->is_external()) return CACHE_FILE_WRITE_ERROR;
  uint64_t end_page = std::min(cache_page_count(meta->size), cache_page_count(offset_max));
  for (uint64_t page = offset_min / CACHE_PAGE_SIZE; page < end_page; page++) {
    uint8_t* page_state = meta->lookup_page_state(page);
    // present_pages counts exactly the pages in a present state, so pages of zeros or pages
    // already absent must not lower it; clearing the same range twice changes the count once.
    if (*page_state >= PAGE_STATE_PRESENT) meta->present_pages--;
    *page_state = PAGE_STATE_ABSENT;
  }
  // The data file must stay exactly `size` long (an open checks it), so it
  // is extended no further than the size.
  uint64_t fill_end = std::min(offset_max, meta->size);
  if (fill_end > offset_min && OSFile::fallocate(file->data_file, offset_min, fill_end) < 0) {
    int error = errno;
    logger->error("fallocate failed: errno={} ({})", error, std::strerror(error));
    return CACHE_FILE_WRITE_ERROR;
  }
  return SUCCESS;
}

namespace {

// Collects runs of adjacent page groups whose pages were cleared, so that
// the data file is touched once per run.
struct GroupCleanupHelper {
  CacheFile* file;
  // The pending run is the half-open range from first_group to end_group; equal values mean that
  // there is none.
  int32_t first_group = -1;
  int32_t end_group = -1;
  int32_t pages_cleared = 0;

  // Groups must come in ascending order. For groups 3, 4 and 7, the first two grow one run from 3
  // up to 5, and 7 does not join it, so that run is written out by finish and a new one starts at
  // 7.
  FileIOResult add(int32_t group, int32_t cleared) {
    if (first_group < end_group && group == end_group) {
      end_group = group + 1;
      pages_cleared += cleared;
      return SUCCESS;
    }
    FileIOResult result = finish();
    if (result != SUCCESS) return result;
    first_group = group;
    end_group = group + 1;
    pages_cleared = cleared;
    return SUCCESS;
  }

  // Handles the pending run and empties it, so calling it with nothing pending does no harm. It
  // must also be called after the last add, or the final run would keep its disk space and its
  // share of present_pages.
  FileIOResult finish() {
    if (first_group >= end_group) return SUCCESS;
    CacheFileMeta* meta = file->meta();
    uint64_t start = static_cast<uint64_t>(first_group) * GROUP_DATA_SIZE;
    // The last group is usually only partly used. Ending at the file size keeps the data file from
    // growing past the length an open expects.
    uint64_t end = std::min(meta->size, static_cast<uint64_t>(end_group) * GROUP_DATA_SIZE);
    if (end > start && OSFile::fallocate(file->data_file, start, end) < 0) {
      int error = errno;
      FileIO::logger->error("fallocate failed: errno={} ({})", error, std::strerror(error));
      return CACHE_FILE_WRITE_ERROR;
    }
    meta->present_pages -= static_cast<uint32_t>(pages_cleared);
    first_group = end_group = -1;
    pages_cleared = 0;
    return SUCCESS;
  }
};

}  // namespace

FileIOResult FileIO::cleanup_pages(CacheFileLock& lock) {
  CacheFile* file = lock.cache_file;
  FileIOResult result = FileIOInternal::create_on_demand(file);
  if (result != SUCCESS) return result;
  CacheFileMeta* meta = file->meta();
  if (meta->is_external()) return SUCCESS;
  GroupCleanupHelper helper{file};
  uint64_t pages = cache_page_count(meta->size);
  // Rounded up, so a single page beyond a full group still counts as a group of its own.
  uint64_t groups = (pages + CACHE_PAGES_PER_GROUP - 1) / CACHE_PAGES_PER_GROUP;
  CacheFilePageGroup* page_groups = meta->page_groups();
  for (uint64_t g = 0; g < groups; g++) {
    // Groups without a positive access time are passed over and keep their pages.
    if (page_groups[g].last_access <= 0) continue;
    int32_t cleared = 0;
    for (uint8_t& page_state : page_groups[g].states) {
      // Pages in other states keep them although the data range of the whole group is given up.
      // That loses nothing, since read_page takes no bytes from the data file for a page that is
      // not present.
      if (page_state >= PAGE_STATE_PRESENT) {
        page_state = PAGE_STATE_ABSENT;
        cleared++;
      }
    }
    if (cleared == 0) continue;
    result = helper.add(static_cast<int32_t>(g), cleared);
    if (result != SUCCESS) return result;
  }
  return helper.finish();
}

namespace {

// Flushes one file's data file at the level, then its meta mapping; false
// (logged) when either failed, and the file stays dirty for its close.
bool sync_one_file(CacheFile* file, FileIO::FlushLevel level) {
  ShortId id(file->blob_id);
  // Data goes before meta, so that this flush does not put page states on the disk ahead of the
  // bytes they vouch for. When the data fails, the meta is not flushed and the dirty mark is not
  // touched.
  if (!OSFile::fsync(file->data_file, level == FileIO::FLUSH_FULL ? OSFile::FULL : OSFile::NORMAL)) {
    FileIO::logger->error("data flush failed for blob:{}: {}", id.view(), std::strerror(errno));
    return false;
  }
  // Cleared before the flush so that a change made meanwhile stays marked;
  // set again when the flush fails so that the close tries once more.
  file->dirty.store(false);
  if (!OSMemoryMapping::sync(&file->meta_mapping)) {
    file->dirty.store(true);
    FileIO::logger->error("meta flush failed for blob:{}: {}", id.view(), std::strerror(errno));
    return false;
  }
  return true;
}

// Runs sync on the parents a read of file falls through to (pages the file
// does not hold are read from them), nearest first, each that has its files
// and was written since its last sync or hand-over; one that was not is on
// the disk already, or waits for the deferred syncs of the next database
// sync, as the file's own bytes do. The parents are locked child first, as
// the read path locks them. False when a sync failed.
template <typename Sync>
bool sync_written_parents(CacheFile* file, Sync sync) {
  DynamicArrayFixed<CacheFile*, 16> locked_parents;
  bool ok = true;
  for (CacheFile* parent = file->parent.cache_file; parent != nullptr; parent = parent->parent.cache_file) {
    FileIOInternal::lock_file(parent);
    locked_parents.push_back(parent);
    // A failure is remembered but does not end the walk, so the parents further up still get their
    // sync. A parent that needs none is still locked and passed, because one above it may need it.
    if (parent->has_meta() && parent->dirty.load() && !sync(parent)) ok = false;
  }
  while (!locked_parents.empty()) FileIOInternal::unlock_file(*locked_parents.pop_back());
  return ok;
}

// The file is flushed here and now only when the hand-over to the deferred syncs is refused.
bool sync_or_defer(CacheFile* file) {
  return FileIOInternal::defer_cache_file_sync(file) || sync_one_file(file, FileIO::FLUSH_FSYNC);
}

}  // namespace

bool FileIO::sync_before_records(const CacheFileLock& lock) {
  CacheFile* file = lock.cache_file;
  if (!file->has_meta()) return true;
  // Kept in a variable and tested last below, so that a failure of the file itself does not
  // short-circuit the sync of its parents.
  const bool own = sync_or_defer(file);
  return sync_written_parents(file, sync_or_defer) && own;
}

bool FileIO::sync_metadata(const CacheFileLock& lock, FlushLevel level) {
  CacheFile* file = lock.cache_file;
  if (!file->has_meta()) return true;
  // The locked file is flushed whether or not it is marked dirty, while its parents are flushed
  // only when they are. Here a failure of the file itself ends the call before any parent is
  // tried.
  if (!sync_one_file(file, level)) return false;
  return sync_written_parents(file, [level](CacheFile* parent) { return sync_one_file(parent, level); });
}

void FileIO::set_original_filename(const CacheFileLock& lock, const char* name) {
  CacheFile* file = lock.cache_file;
  // A null name leaves the stored one as it is; an empty name clears it.
  if (!name) return;
  // A memory-only file keeps the name until its first bytes create it.
  char* field = file->has_meta() ? file->meta()->original_filename : file->pending_original_filename;
  // The whole field is cleared, so a shorter name leaves no tail of the longer one before it. A
  // name of 300 bytes is cut to its first 255.
  std::memset(field, 0, sizeof(CacheFileMeta::original_filename));
  std::strncpy(field, name, 255);
  field[255] = 0;
}

bool FileIO::get_available_disk_space(uint64_t* out) {
  return OSFile::available_disk_space(state().data_root_dir, out);
}

namespace {

// The header and the outside stamp of an external meta file on disk.
struct ExternalMetaStart {
  // Filled by a single read from offset 0, so the order of the two members has to match the meta
  // file, with the stamp directly behind the header.
  CacheFileMeta header;
  OutsideFileStamp stamp;
};

bool read_external_meta(const BlobId& blob_id, ExternalMetaStart* out) {
  AllocatorFixed<1024> scratch;
  OSFile file;
  if (!OSFile::open(&file, FileIO::get_meta_filename(&scratch, blob_id), OSFile::READ)) return false;
  int64_t got = OSFile::read(file, 0, sizeof(*out), out);
  OSFile::close(&file);
  // The path's offset and length are checked here because the callers go straight on to
  // get_external_path, which must not be led outside the header by a damaged file.
  return got == static_cast<int64_t>(sizeof(*out)) && CacheFileMeta::has_signature(&out->header) &&
         out->header.is_external() && out->header.external_path.data.offset == 4 &&
         out->header.external_path.size <= CACHE_EXTERNAL_PATH_MAX;
}

}  // namespace

bool FileIO::is_external(const CacheFileRef& ref) {
  VEMRAFS_ASSERT_MSG(ref.cache_file != nullptr, "cache_file != nullptr");
  return ref.cache_file->has_meta() && ref.cache_file->meta()->is_external();
}

OSPath FileIO::get_external_path(Allocator* allocator, const BlobId& blob_id) {
  ExternalMetaStart meta;
  // An empty path is the answer for a blob that has no meta file or is not external.
  if (!read_external_meta(blob_id, &meta)) return {};
  return OSPath::from_string(allocator, meta.header.get_external_path());
}

// Compares the outside file as it is now with what the meta file recorded. A missing outside file,
// or a blob that is not external, gives NONE, so NONE does not prove that the file is still there.
FileIO::OutsideChange FileIO::check_outside_file(const BlobId& blob_id) {
  ExternalMetaStart meta;
  if (!read_external_meta(blob_id, &meta)) return OutsideChange::NONE;
  AllocatorFixed<1024> scratch;
  OSFile::Attr now{};
  if (!OSFile::stat(OSPath::from_string(&scratch, meta.header.get_external_path()), &now)) return OutsideChange::NONE;
  const uint64_t size = static_cast<uint64_t>(now.size);
  // Without a recorded stamp the size in the header is all there is to compare, so a change that
  // keeps the length goes unnoticed.
  if (meta.stamp.recorded == 0) return size == meta.header.size ? OutsideChange::NONE : OutsideChange::RESIZED;
  // The first difference found is the one reported. Another inode gives REPLACED whatever the
  // size; the same inode growing from 100 to 120 bytes gives RESIZED although its time changed
  // too; MODIFIED is left for a new time at the same size.
  if (now.inode != meta.stamp.inode) return OutsideChange::REPLACED;
  if (size != meta.stamp.size) return OutsideChange::RESIZED;
  if (now.time_modified != meta.stamp.time_modified) return OutsideChange::MODIFIED;
  return OutsideChange::NONE;
}

// Which byte ranges of a blob no file of its parent chain holds.
#include <algorithm>

#include "abstract/base/dynamic_array.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_internal.h"
#include "abstract/base/defer.h"

namespace {

// A half-open range of page indexes.
struct MissingRangeFast {
  uint64_t page_min;
  uint64_t page_max;
};

constexpr uint64_t PAGES_PER_CHUNK = CACHE_CHUNK_SIZE / CACHE_PAGE_SIZE;

// Pages must arrive in ascending order, since just the last range can grow. Pages 3, 4 and 7 give
// {3, 5} and {7, 8}.
void add_missing_page(DynamicArray<MissingRangeFast>* ranges, uint64_t page) {
  if (!ranges->empty() && ranges->back().page_max == page) {
    ranges->back().page_max = page + 1;
  } else {
    ranges->push_back({page, page + 1});
  }
}

// A file without meta is known by its blob id alone, which then has to supply the size.
uint64_t file_size(const CacheFile* file) {
  return file->has_meta() ? file->meta()->size : BlobId::get_file_size(file->blob_id);
}

// Whether one file of a chain holds the page. A page beyond the file's own
// last page is absent in it: a draft may be longer than the blob it was
// made from, and that blob's meta file has no states for such pages.
bool file_has_page(const CacheFile* file, uint64_t page) {
  if (!file->has_meta()) return false;
  const CacheFileMeta* meta = file->meta();
  // The meta file of an external file has a fixed size and describes no pages, so this test must
  // come before the page state lookup.
  if (meta->is_external()) return true;
  if (page >= cache_page_count(meta->size)) return false;
  return meta->lookup_page_state(page) != PAGE_STATE_ABSENT;
}

// Cuts ranges at 8 MiB chunk boundaries (a draft's unit of upload).
void split_ranges_by_chunks(DynamicArray<MissingRangeFast>* ranges, Allocator* allocator) {
  DynamicArray<MissingRangeFast> split(allocator);
  for (const MissingRangeFast& range : *ranges) {
    for (uint64_t start = range.page_min; start < range.page_max;) {
      // The first chunk boundary after start. With C pages per chunk, {C - 2, 2C + 1} is cut into
      // {C - 2, C}, {C, 2C} and {2C, 2C + 1}.
      uint64_t chunk_end = (start / PAGES_PER_CHUNK + 1) * PAGES_PER_CHUNK;
      uint64_t end = std::min(chunk_end, range.page_max);
      split.push_back({start, end});
      start = end;
    }
  }
  ranges->clear();
  ranges->append(split);
}

}  // namespace

// Appends to out what has to be fetched for the given bytes. The caller holds the lock of file
// itself; the parents are locked here, as their page states are read too. The offsets must lie
// within the file.
void FileIOInternal::identify_missing_ranges(DynamicArray<MissingRange>* out, CacheFile* file, uint64_t offset_min,
                                             uint64_t offset_max) {
  DynamicArrayFixed<CacheFile*, 16> chain;
  chain.push_back(file);
  // Locks are taken from child to root. Code that locks several files of a chain has to keep this
  // direction, or two threads could deadlock.
  for (CacheFile* parent = file->parent.cache_file; parent; parent = parent->parent.cache_file) {
    lock_file(parent);
    chain.push_back(parent);
  }
  // Runs on the early returns too. It stops before index 0, whose lock belongs to the caller.
  DEFER {
    for (uint64_t i = chain.size; i > 1; i--) unlock_file(chain[i - 1]);
  };

  // Rounds down, so a reported range may begin before offset_min, at the start of its page.
  uint64_t page_min = offset_min / CACHE_PAGE_SIZE;
  uint64_t page_max = cache_page_count(offset_max);
  uint64_t num_pages = cache_page_count(file_size(file));
  VEMRAFS_ASSERT_MSG(page_min <= page_max, "page_idx_min <= page_idx_max");
  VEMRAFS_ASSERT_MSG(page_max <= num_pages, "page_idx_max <= num_pages");
  if (page_min == page_max) return;

  AllocatorFixed<8192> scratch;
  DynamicArray<MissingRangeFast> ranges(&scratch);
  if (chain.size == 1) {
    // Nothing of this blob is on disk, so the whole request is missing as one range and no page
    // needs a look.
    if (!file->has_meta()) {
      VEMRAFS_ASSERT_MSG(BlobId::is_committed(file->blob_id), "BlobId::is_committed(cache_file->blob_id)");
      ranges.push_back({page_min, page_max});
    } else if (!file->meta()->is_external()) {
      const CacheFileMeta* meta = file->meta();
      for (uint64_t page = page_min; page < page_max; page++) {
        if (meta->lookup_page_state(page) == PAGE_STATE_ABSENT) add_missing_page(&ranges, page);
      }
    }
  } else {
    // Parents are linked from the id in a meta header, so a file with a parent must have one.
    VEMRAFS_ASSERT_MSG(file->has_meta(), "cache_files[0]->meta");
    for (uint64_t page = page_min; page < page_max; page++) {
      // One holder anywhere in the chain is enough, whether the draft itself or a blob it was made
      // from.
      bool held = std::any_of(chain.begin(), chain.end(), [&](const CacheFile* f) { return file_has_page(f, page); });
      if (!held) add_missing_page(&ranges, page);
    }
  }
  if (ranges.empty()) return;

  // Missing ranges are charged to the root, the last blob of the chain, even when the request was
  // for a draft far above it.
  const CacheFile* root = chain.back();
  if (BlobId::is_draft(root->blob_id)) split_ranges_by_chunks(&ranges, &scratch);
  out->reserve(out->size + ranges.size);
  for (const MissingRangeFast& range : ranges) {
    // The end is clipped to the request: with page size P and offset_max P + 10, a missing page 1
    // ends at P + 10, not at 2P.
    out->push_back({root->blob_id, range.page_min * CACHE_PAGE_SIZE,
                    std::min(offset_max, range.page_max * CACHE_PAGE_SIZE)});
  }
}

// True when at least one page of the request must be fetched first. It has the same lock and
// offset rules as identify_missing_ranges().
bool FileIOInternal::read_is_async(CacheFile* file, uint64_t offset_min, uint64_t offset_max) {
  AllocatorFixed<4 * sizeof(MissingRange) + 64> scratch;
  DynamicArray<MissingRange> ranges(&scratch);
  identify_missing_ranges(&ranges, file, offset_min, offset_max);
  return !ranges.empty();
}

// The lock must belong to the file that ref names, because the page states are read under it.
void FileIO::identify_missing_ranges(DynamicArray<MissingRange>* out, const CacheFileRef& ref,
                                     const CacheFileLock& lock, uint64_t offset_min, uint64_t offset_max) {
  VEMRAFS_ASSERT_MSG(ref.cache_file == lock.cache_file, "ref.cache_file == lock.cache_file");
  FileIOInternal::identify_missing_ranges(out, lock.cache_file, offset_min, offset_max);
}

bool FileIO::read_is_async(const CacheFileRef& ref, const CacheFileLock& lock, uint64_t offset_min,
                           uint64_t offset_max) {
  VEMRAFS_ASSERT_MSG(ref.cache_file == lock.cache_file, "ref.cache_file == lock.cache_file");
  return FileIOInternal::read_is_async(lock.cache_file, offset_min, offset_max);
}

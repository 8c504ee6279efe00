/*
 * Sizes meta files from blob sizes and bounds the stored page count by file length.
 */
#include "common/file_io/cache_file_meta.h"

uint64_t compute_meta_file_size(uint64_t size) {
  uint64_t pages = cache_page_count(size);
  uint64_t capacity = CACHE_META_MIN_PAGE_CAPACITY;
  while (capacity < pages) capacity <<= 1;
  // 100 MiB is 6400 pages, so capacity 8192 and 17408 bytes, rounded up to 32768.
  uint64_t length = CACHE_META_HEADER_SIZE + capacity * sizeof(CacheFilePageGroup) / CACHE_PAGES_PER_GROUP;
  return (length + CACHE_META_LENGTH_GRANULE - 1) / CACHE_META_LENGTH_GRANULE * CACHE_META_LENGTH_GRANULE;
}

bool meta_present_pages_fit(const CacheFileMeta* meta, uint64_t length) {
  // Keeps the unsigned subtraction below from wrapping.
  if (length < CACHE_META_HEADER_SIZE) return false;
  const uint64_t described = (length - CACHE_META_HEADER_SIZE) / sizeof(CacheFilePageGroup) * CACHE_PAGES_PER_GROUP;
  return meta->present_pages <= described;
}

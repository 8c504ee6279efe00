// CacheFileMeta: the layout of a cache file's meta file, and the page rules
// every part of the store shares.
//
// A blob's contents live in a data file (byte x of the blob at byte x of the
// file) and a meta file: a 1024-byte header, then one 16-byte group per 8
// pages of 16 KiB holding the pages' state bytes and one access time for the
// group. All integers are little-endian; the host is too, so the structs
// below are read and written in place through the file's shared mapping.
//
// Page states: 0 absent (look in the parent file), 1 zeros, 2 present,
// 3..255 present and rewritten locally that many times over. A page counts
// in `present_pages` when its state is 2 or more.
//
// Meta length: 1024 + 2 bytes per page of capacity, where the capacity is
// the smallest power of two >= max(pages, 256), rounded up to 16 KiB. It
// depends on `size` alone, so an open check can tell a damaged file. An
// external file (data read from an outside file) keeps no page states and
// always has a 16 KiB meta file.
//
// Thread safety: plain layout; the owner of the mapping serialises writers
// (an open cache file's lock, see file_io.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "abstract/base/array.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/rel_pointer.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "meta files are read in place as little-endian");

constexpr uint64_t CACHE_PAGE_SIZE = 16384;
constexpr uint64_t CACHE_PAGES_PER_GROUP = 8;
constexpr uint64_t CACHE_META_HEADER_SIZE = 1024;
// The smallest meta file describes this many pages.
constexpr uint64_t CACHE_META_MIN_PAGE_CAPACITY = 256;
// Every meta file length is a multiple of this.
constexpr uint64_t CACHE_META_LENGTH_GRANULE = 16384;
// The meta length of an external cache file, whatever its size.
constexpr uint64_t CACHE_EXTERNAL_META_SIZE = 16384;
// Room for an external path between its offset field and the page groups.
constexpr uint64_t CACHE_EXTERNAL_PATH_MAX = 680;
// Chunk size of drafts: the unit of change events and last-write stamps.
constexpr uint64_t CACHE_CHUNK_SIZE = 8388608;

enum CachePageState : uint8_t {
  PAGE_STATE_ABSENT = 0,
  PAGE_STATE_ZEROS = 1,
  PAGE_STATE_PRESENT = 2,
};

struct CacheFilePageGroup {
  uint8_t states[CACHE_PAGES_PER_GROUP];
  int64_t last_access;  // ms since the epoch; 0 = never
};
static_assert(sizeof(CacheFilePageGroup) == 16);

// What an external file's meta records of its outside file when the cache
// file was made, so that a later change of the outside file can be told:
// kept at byte 1024, in the page-group area that external files do not
// use. Meta files made before it was kept hold zeros there (recorded 0):
// only the header's size is known of their outside file then.
struct OutsideFileStamp {
  uint32_t recorded;  // 1 when the fields below were taken, 0 unknown
  uint32_t reserved;
  uint64_t size;
  int64_t time_modified;  // ms since the epoch
  uint64_t inode;
};
static_assert(sizeof(OutsideFileStamp) == 32);

struct CacheFileMeta {
  static constexpr uint8_t SIGNATURE[16] = {'V', 'E', 'M', 'R', 'A', 'F', 'S', '!', 0, 0, 0, 0, 0, 0, 0, 0};

  uint8_t signature[16];
  uint64_t size;
  uint32_t write_count;
  uint32_t present_pages;
  int64_t last_access;
  BlobId parent_blob_id;
  char original_filename[256];
  RelArray<char> external_path;
  char external_path_bytes[CACHE_EXTERNAL_PATH_MAX];

  // All 16 bytes of the signature, read from the start of a meta file.
  static bool has_signature(const void* bytes) { return std::memcmp(bytes, SIGNATURE, sizeof(SIGNATURE)) == 0; }

  bool is_external() const { return external_path.size != 0; }
  // The outside file's path (not terminated). REQUIRES: is_external().
  ConstArray<char> get_external_path() const { return external_path.get(); }
  // REQUIRES: is_external() and a mapping of CACHE_EXTERNAL_META_SIZE.
  OutsideFileStamp* outside_stamp() {
    return reinterpret_cast<OutsideFileStamp*>(reinterpret_cast<uint8_t*>(this) + CACHE_META_HEADER_SIZE);
  }
  const OutsideFileStamp* outside_stamp() const {
    return reinterpret_cast<const OutsideFileStamp*>(reinterpret_cast<const uint8_t*>(this) +
                                                     CACHE_META_HEADER_SIZE);
  }

  CacheFilePageGroup* page_groups() {
    return reinterpret_cast<CacheFilePageGroup*>(reinterpret_cast<uint8_t*>(this) + CACHE_META_HEADER_SIZE);
  }
  const CacheFilePageGroup* page_groups() const {
    return reinterpret_cast<const CacheFilePageGroup*>(reinterpret_cast<const uint8_t*>(this) +
                                                       CACHE_META_HEADER_SIZE);
  }
  // REQUIRES: the mapping covers the page (page < capacity of the length).
  uint8_t* lookup_page_state(uint64_t page) {
    return &page_groups()[page / CACHE_PAGES_PER_GROUP].states[page % CACHE_PAGES_PER_GROUP];
  }
  uint8_t lookup_page_state(uint64_t page) const {
    return page_groups()[page / CACHE_PAGES_PER_GROUP].states[page % CACHE_PAGES_PER_GROUP];
  }
  int64_t* lookup_last_accessed_time(uint64_t page) { return &page_groups()[page / CACHE_PAGES_PER_GROUP].last_access; }
  int64_t lookup_last_accessed_time(uint64_t page) const {
    return page_groups()[page / CACHE_PAGES_PER_GROUP].last_access;
  }

  // Absent or zeros: the data file holds nothing that counts.
  static bool page_is_empty(uint8_t state) { return state < PAGE_STATE_PRESENT; }
};
static_assert(sizeof(CacheFileMeta) == CACHE_META_HEADER_SIZE);
static_assert(offsetof(CacheFileMeta, size) == 16);
static_assert(offsetof(CacheFileMeta, last_access) == 32);
static_assert(offsetof(CacheFileMeta, parent_blob_id) == 40);
static_assert(offsetof(CacheFileMeta, original_filename) == 80);
static_assert(offsetof(CacheFileMeta, external_path) == 336);
static_assert(offsetof(CacheFileMeta, external_path_bytes) == 344);

// ceil(size / 16384).
constexpr uint64_t cache_page_count(uint64_t size) { return (size + CACHE_PAGE_SIZE - 1) / CACHE_PAGE_SIZE; }
// ceil(size / 8 MiB).
constexpr uint64_t cache_chunk_count(uint64_t size) { return (size + CACHE_CHUNK_SIZE - 1) / CACHE_CHUNK_SIZE; }

// The meta file length for a blob of `size` bytes (rule above).
uint64_t compute_meta_file_size(uint64_t size);

// Whether `present_pages` is no more than the pages a meta file of
// `length` bytes describes. It may exceed the blob's own pages: earlier
// versions left the states of pages cut off by a shrink (and their share
// of the count) in place, and a later grow marks them zeros without
// lowering the count. Every state byte value has a meaning, so the states
// themselves cannot be told wrong. Says nothing about an external file.
bool meta_present_pages_fit(const CacheFileMeta* meta, uint64_t length);

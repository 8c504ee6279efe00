// Cache files on disk for the cache manager's tests: a committed blob's
// file with every byte present, an empty one, and this machine's draft
// over a committed parent, plus the paths of a blob's two files.
//
// Thread safety: one test thread; FileIO initialised.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_io/file_io.h"

namespace cache_test {

// A committed blob's cache file; with every byte present unless empty.
inline void make_cache_file(const BlobId& blob, bool complete = true) {
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
  const uint64_t size = BlobId::get_file_size(blob);
  if (complete && size != 0) {
    std::vector<uint8_t> bytes(size, 'x');
    CacheFileLock lock = FileIO::acquire(ref);
    uint8_t state = 0;
    EXPECT_EQ(FileIO::write_page(lock, 0, size, bytes.data(), PAGE_WRITE_FETCHED, &state), FileIOResult::SUCCESS);
    FileIO::release(&lock);
  }
  FileIO::unref(&ref, FileIO::NO_LOCK);
}

// This machine's draft over a committed parent, as a write leaves it.
inline void make_own_draft_file(const BlobId& draft, const BlobId& parent) {
  CacheFileRef parent_ref;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, parent, &parent_ref), FileIOResult::SUCCESS);
  CacheFileRef ref;
  EXPECT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft, parent, parent_ref, BlobId::get_file_size(parent), &ref),
            FileIOResult::SUCCESS);
  FileIO::unref(&ref, FileIO::NO_LOCK);
  FileIO::unref(&parent_ref, FileIO::NO_LOCK);
}

inline std::string cache_meta_path(const BlobId& blob) {
  Allocator allocator;
  OSPath path = FileIO::get_meta_filename(&allocator, blob);
  return std::string(path.data, path.size);
}

inline std::string cache_data_path(const BlobId& blob) {
  Allocator allocator;
  OSPath path = FileIO::get_data_filename(&allocator, blob);
  return std::string(path.data, path.size);
}

}  // namespace cache_test

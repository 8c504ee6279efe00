// A cache file for a draft of this machine holding given bytes, made as a
// write through a mount would leave it, for tests that read drafts
// through the cache. REQUIRES: the cache file storage is started
// (FileIO::init) with the draft's machine id.
//
// Thread safety: the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "abstract/types/blob_id.h"
#include "common/file_io/file_io.h"

inline void write_draft_cache_file(const BlobId& draft, const std::string& bytes) {
  CacheFileRef ref;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft, BLOB_NONE, CacheFileRef{}, 0, &ref),
            FileIOResult::SUCCESS);
  CacheFileLock lock = FileIO::acquire(ref);
  EXPECT_EQ(FileIO::write(lock, 0, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())),
            FileIOResult::SUCCESS);
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);
}

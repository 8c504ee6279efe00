// BlobFingerprint: a cheap, stable summary of a file's content, computed
// without reading the whole file: the file size and an MD5 over a handful
// of 16 KiB windows. It recognises the same content again (a file copied
// or moved outside the drive) before any full hash is known, and is stored
// as the value of the object attribute "dev.vemrafs.fingerprint".
//
// Record (little-endian; the first 8 bytes read as one u64 word w):
//   0  u8    version (w & 0xFF): 1 for compute_v1
//   1  u8    record size (w >> 8 & 0xFF): 8 + digest length (24 for v1)
//   2  u48   file size (w >> 16)
//   8        digest (v1: the 16-byte MD5)
// Attribute values sit at any alignment, so the record is bytes only.
//
// Text form: "bfp-v<version>-<file size>-<digest in lowercase hex>".
//
// Thread safety: pure functions over the caller's allocator and reader; the
// reader decides on which thread reads happen.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"

struct BlobFingerprint {
  static constexpr uint8_t VERSION_1 = 1;
  static constexpr uint64_t HEADER_SIZE = 8;
  static constexpr uint64_t MAX_DIGEST_SIZE = 255 - HEADER_SIZE;
  static constexpr uint64_t PAGE_SIZE = 16384;
  // Files up to this size are hashed whole, page by page.
  static constexpr uint64_t WHOLE_FILE_LIMIT = 131072;
  // Longest text from_string accepts.
  static constexpr uint64_t MAX_TEXT_SIZE = 1024;

  uint8_t header[HEADER_SIZE];

  // Reads the file being fingerprinted.
  class ReadDelegate {
   public:
    virtual ~ReadDelegate() = default;
    // Fills buffer with the bytes [start, end) (at most PAGE_SIZE at a
    // time); true only when exactly end - start bytes were read.
    virtual bool read(uint64_t start, uint64_t end, uint8_t* buffer) = 0;
  };

  static uint8_t version(const BlobFingerprint* record) { return record->header[0]; }
  static uint8_t size_of(const BlobFingerprint* record) { return record->header[1]; }
  static uint64_t file_size(const BlobFingerprint* record);
  // The digest bytes. REQUIRES: the record passed is_valid.
  static ConstArray<unsigned char> digest(const BlobFingerprint* record);

  // A record of 8 + digest.size bytes in the allocator.
  // REQUIRES: digest.size <= MAX_DIGEST_SIZE (assertion).
  static BlobFingerprint* create(Allocator* allocator, uint8_t version, uint64_t file_size,
                                 ConstArray<unsigned char> digest);

  // The version-1 fingerprint of a file of the given size: MD5 over the
  // size (u64 little-endian), then every page of a file of at most
  // WHOLE_FILE_LIMIT bytes, or six windows of a larger one (the first two
  // pages, the pages on both sides of the middle page boundary, the last
  // two pages). Null when a read fails.
  static BlobFingerprint* compute_v1(Allocator* allocator, uint64_t file_size, ReadDelegate& reader);

  // "bfp-v%d-%lld-" then 2 * (size - 8) lowercase hex digits, zero
  // terminated, in the allocator. REQUIRES: the record passed is_valid.
  static ConstArray<char> to_string(Allocator* allocator, const BlobFingerprint* record);

  // The record of a text, or null when it is not 1 to 1024 characters of
  // the form above with a version of 0 to 255, a non-negative size and an
  // even number of at most 494 hex digits. The record may already be in the
  // allocator when null is returned.
  // REQUIRES: a zero byte follows the text (assertion "*string.end() == '\0'").
  static BlobFingerprint* from_string(Allocator* allocator, ConstArray<char> text);

  // The record's 8-byte header lies in the buffer, its size byte is at least
  // 8 and the record ends inside the buffer. The version is not checked.
  static bool is_valid(const BlobFingerprint* record, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BlobFingerprint) == 8);

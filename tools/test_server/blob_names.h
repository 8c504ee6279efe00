// The names under which the test server addresses stored content: blob ids
// in their text form and chunk names "<length>-<md5>".
//
// Parsing yields the canonical text (lower-case hex, plain decimal), which
// is also the file name; anything that is not a well-formed name is
// refused, so a name from a URL can never reach outside the store.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"

namespace test_server {

// Chunks are at most this long: the client cuts blobs into 8 MiB chunks.
constexpr int64_t kMaxChunkBytes = 8 * 1024 * 1024;

struct BlobName {
  BlobId id;
  std::string text;   // canonical blob id text
  int64_t size = -1;  // content size for main and unhashed ids; -1 for drafts
  bool is_main = false;
};

struct ChunkName {
  std::string text;  // "<length>-<md5 hex>"
  int64_t length = 0;
  Hash16 md5;
  std::string md5_hex;  // 32 lower-case hex digits
};

// A blob id text ("main-<size>-<hash>", "unhashed-<size>-<hash>",
// "draft-<machine id>-<counter>"; see BlobId). False when it does not parse.
bool parse_blob_name(std::string_view text, BlobName* out);
// "<length>-<md5>" with 1 <= length <= kMaxChunkBytes. False otherwise.
bool parse_chunk_name(std::string_view text, ChunkName* out);

}  // namespace test_server

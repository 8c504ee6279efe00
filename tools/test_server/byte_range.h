// The Range header of a download, resolved against the size of the file.
//
// Only single byte ranges are served ("bytes=a-b", "bytes=a-", "bytes=-n"):
// the client never asks for more. A header that is absent, malformed or
// names several ranges is ignored and the whole file is sent, as HTTP
// allows. A range that starts at or after the end of the file cannot be
// satisfied (416).
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <string>

namespace test_server {

struct ByteRange {
  enum Kind { WHOLE, PARTIAL, UNSATISFIABLE };
  Kind kind = WHOLE;
  uint64_t first = 0;  // first byte, for PARTIAL
  uint64_t last = 0;   // last byte, inclusive, for PARTIAL
};

// header may be null (no Range header).
ByteRange resolve_byte_range(const std::string* header, uint64_t size);

}  // namespace test_server

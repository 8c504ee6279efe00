// Apple's "AAPL" create context: the macOS SMB client sends its server
// query on a CREATE to learn what Mac-specific features the server offers
// (per-entry attributes in directory listings, volume properties, the
// server's model name). This is the codec of that query and of the
// server's reply; CREATE decides when to answer and remembers on the
// connection that the extension was negotiated.
//
// Thread safety: pure functions; a reply lives in the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// The only AAPL command served: the server query.
inline constexpr uint32_t AAPL_SERVER_QUERY = 1;
// Bits of the request and reply bitmaps.
inline constexpr uint64_t AAPL_REQ_SERVER_CAPS = 0x1;
inline constexpr uint64_t AAPL_REQ_VOLUME_CAPS = 0x2;
inline constexpr uint64_t AAPL_REQ_MODEL_INFO = 0x4;
// Server capability bits.
inline constexpr uint64_t AAPL_SERVER_CAP_READ_DIR_ATTR = 0x1;
inline constexpr uint64_t AAPL_SERVER_CAP_UNIX_BASED = 0x4;
// The query's length: command, reserved, request bitmap, client
// capabilities.
inline constexpr uint64_t AAPL_SERVER_QUERY_SIZE = 24;

// What the client asked.
struct AaplServerQuery {
  uint64_t request_bitmap = 0;       // AAPL_REQ_* bits
  uint64_t client_capabilities = 0;  // kept by CREATE; the reply ignores it
};

// What the server offers.
struct AaplServerResponse {
  uint64_t server_capabilities = 0;
  uint64_t volume_capabilities = 0;
  ConstArray<char> model;  // UTF-8
};

// Reads the client's context data. False for fewer than 24 bytes (a query
// without its client capabilities is ignored) or a command other than the
// server query.
bool aapl_parse_server_query(const uint8_t* data, uint64_t length, AaplServerQuery* out);

// The reply context data, allocated in the allocator: command 1, reserved
// 0, the reply bitmap, then the server capabilities (when asked with 0x1),
// the volume capabilities (0x2) and, when 0x4 is asked and the model is
// not empty, a pad, the model's byte length and the model in UTF-16LE.
// Request bits above 0x4 are dropped from the reply bitmap.
ConstArray<uint8_t> aapl_build_server_response(Allocator* allocator, const AaplServerQuery& query,
                                               const AaplServerResponse& response);

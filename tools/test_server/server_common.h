// What the test server's sources share: their logger and the lower-casing
// of protocol tokens (header names, values compared without case).
//
// Thread safety: the logger may be used from any thread; to_lower is pure.
#pragma once

#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "common/logging.h"

namespace test_server {

inline const std::shared_ptr<spdlog::logger> logger = create_logger("test_server");

// The text with ASCII letters in lower case; other bytes as they are.
inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace test_server

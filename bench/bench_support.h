// Small helpers shared by the benchmark programs.
//
// Thread safety: the returned objects are made once, on first use.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// One scratch directory for the whole run, under $TMPDIR or /tmp, left in
// place for inspection.
inline const std::string& bench_scratch_directory() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vemrafs-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) abort();
    return std::string(buffer.data());
  }();
  return path;
}

// size bytes of a fixed non-repeating-per-page pattern.
inline std::vector<uint8_t> bench_pattern_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

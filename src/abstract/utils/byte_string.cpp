/*
 * Formats a byte count by scaling it down by 1024 until it fits a unit, with TiB taking whatever
 * is left.
 */
#include "abstract/utils/byte_string.h"

#include <cstdio>

namespace {
constexpr size_t TEXT_SIZE = 64;
constexpr uint64_t UNIT = 1024;
constexpr double UNIT_STEP = 1.0 / 1024.0;  // 2^-10, exact
}  // namespace

const char* byte_string(Allocator* allocator, uint64_t bytes) {
  char* text = static_cast<char*>(allocator->alloc(TEXT_SIZE));
  if (bytes < UNIT) {
    std::snprintf(text, TEXT_SIZE, "%d bytes", static_cast<int>(bytes));
    return text;
  }
  static const char* const UNITS[] = {"kiB", "MiB", "GiB"};
  // 1536 becomes 1.5 and prints as "1.50 kiB".
  double value = static_cast<double>(bytes) * UNIT_STEP;
  for (const char* unit : UNITS) {
    if (value < 1024.0) {
      std::snprintf(text, TEXT_SIZE, "%0.2f %s", value, unit);
      return text;
    }
    // Scaling by a power of two adds no rounding error of its own.
    value *= UNIT_STEP;
  }
  std::snprintf(text, TEXT_SIZE, "%0.2f TiB", value);
  return text;
}

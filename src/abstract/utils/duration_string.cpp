/*
 * Splits a duration into hours, minutes and seconds and prints them either all padded or with the
 * empty fields left out.
 */
#include "abstract/utils/duration_string.h"

#include <cstdio>

namespace {
// The longest text fits: a sign, 13 digits of hours, "h", "00m00s" and the terminator take 22
// bytes.
constexpr size_t DURATION_TEXT_SIZE = 32;
constexpr uint64_t MS_PER_SECOND = 1000;
constexpr uint64_t MS_PER_MINUTE = 60 * MS_PER_SECOND;
constexpr uint64_t MS_PER_HOUR = 60 * MS_PER_MINUTE;
}  // namespace

const char* duration_string(Allocator* allocator, int64_t ms, bool padded) {
  char* text = static_cast<char*>(allocator->alloc(DURATION_TEXT_SIZE));
  // The magnitude in unsigned arithmetic: -INT64_MIN does not fit an int64.
  uint64_t magnitude = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  long long hours = static_cast<long long>(magnitude / MS_PER_HOUR);
  if (ms < 0) hours = -hours;
  int minutes = static_cast<int>(magnitude / MS_PER_MINUTE % 60);
  int seconds = static_cast<int>(magnitude / MS_PER_SECOND % 60);

  if (padded) {
    std::snprintf(text, DURATION_TEXT_SIZE, "%02lldh%02dm%02ds", hours, minutes, seconds);
    return text;
  }
  int used = 0;
  auto append = [&](const char* format, long long value) {
    // used tracks the end of the text, so each field overwrites the terminator of the one before.
    used += std::snprintf(text + used, DURATION_TEXT_SIZE - used, format, value);
  };
  text[0] = 0;
  if (hours != 0) append("%lldh", hours);
  bool wrote_minutes = false;
  // Zero minutes are still written between hours and seconds: 3,605,000 ms gives "1h00m05s", while
  // 3,600,000 ms gives "1h".
  if (hours != 0 && (minutes != 0 || seconds != 0)) {
    append("%02lldm", minutes);
    wrote_minutes = true;
  } else if (hours == 0 && minutes != 0) {
    append("%lldm", minutes);
    wrote_minutes = true;
  }
  if (seconds != 0) append(wrote_minutes ? "%02llds" : "%llds", seconds);
  return text;
}

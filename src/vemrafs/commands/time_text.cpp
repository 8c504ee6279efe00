/*
 * Turns epoch milliseconds into local time text through the C library, dropping the fraction of a
 * second: 1999 ms prints as second 1.
 */
#include "vemrafs/commands/time_text.h"

#include <ctime>

std::string local_time_text(int64_t ms) { return local_time_text(ms, "%Y-%m-%d %H:%M:%S"); }

std::string local_time_text(int64_t ms, const char* format) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return "?";
  char text[32];
  if (std::strftime(text, sizeof(text), format, &parts) == 0) return "";
  return text;
}

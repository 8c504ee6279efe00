/*
 * Both directions share one epoch: conversions to FILETIME are summed in 128 bits and clamped,
 * while the way back divides first and subtracts the epoch last, so its intermediate values fit in
 * 64 bits.
 */
#include "vemrafs/mount/smb/proto/fscc_time.h"

namespace {

// Keeps a count computed in 128 bits within 1..INT64_MAX, with 0 for
// everything not positive: no input can wrap into a plausible time.
uint64_t clamp_nt_time(__int128 units) {
  if (units <= 0) return 0;
  if (units > INT64_MAX) return INT64_MAX;
  return static_cast<uint64_t>(units);
}

}  // namespace

uint64_t unix_to_nt_time(int64_t seconds, int64_t nanoseconds) {
  __int128 units = static_cast<__int128>(seconds) * NT_TIME_UNITS_PER_SECOND + nanoseconds / 100 +
                   static_cast<__int128>(NT_TIME_UNIX_EPOCH);
  return clamp_nt_time(units);
}

uint64_t unix_millis_to_nt_time(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t remainder = milliseconds % 1000;
  // Division truncates toward zero, so -1 ms first splits into 0 s and -1 ms; this turns it into
  // -1 s and 999 ms.
  if (remainder < 0) {
    remainder += 1000;
    seconds -= 1;
  }
  __int128 units = static_cast<__int128>(seconds) * NT_TIME_UNITS_PER_SECOND + remainder * 10000 +
                   static_cast<__int128>(NT_TIME_UNIX_EPOCH);
  return clamp_nt_time(units);
}

int64_t nt_time_to_unix_millis(uint64_t nt_time) {
  if (nt_time == 0) return 0;
  uint64_t seconds = nt_time / NT_TIME_UNITS_PER_SECOND;
  uint64_t rest_ms = (nt_time % NT_TIME_UNITS_PER_SECOND) / 10000;
  // The constant is NT_TIME_UNIX_EPOCH / 10,000, the epoch in milliseconds.
  return static_cast<int64_t>(seconds * 1000 + rest_ms) - 11644473600000ll;
}

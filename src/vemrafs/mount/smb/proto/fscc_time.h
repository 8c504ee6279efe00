// Conversions between the Unix times of the file system and the FILETIME of
// the SMB wire: 100-nanosecond units since 1601-01-01 UTC, as an unsigned
// 64-bit count. The file-system adapter converts what it reports, and the
// set-info handlers convert back what clients ask for.
//
// Times before 1601 have no FILETIME and become 0, which SMB reads as "no
// time". Inputs so large that the count would not fit in 63 bits give the
// largest such count instead of wrapping.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

// FILETIME units between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t NT_TIME_UNIX_EPOCH = 116444736000000000ull;
inline constexpr int64_t NT_TIME_UNITS_PER_SECOND = 10000000;

// seconds × 10,000,000 + nanoseconds / 100 (rounded toward zero) + the
// epoch; 0 when that is not positive.
uint64_t unix_to_nt_time(int64_t seconds, int64_t nanoseconds);

// The milliseconds split into whole seconds rounded down and a remainder of
// 0..999; 0 when the result is not positive. -1 gives the epoch - 10,000.
uint64_t unix_millis_to_nt_time(int64_t milliseconds);

// Milliseconds since the Unix epoch, negative before it; 0 gives 0 (the
// wire's "no time"), sub-millisecond units are dropped.
int64_t nt_time_to_unix_millis(uint64_t nt_time);

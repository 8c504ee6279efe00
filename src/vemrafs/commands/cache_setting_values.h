// The values that "cache set" accepts for the numeric cache settings, read
// strictly: the whole word must be the value, and a value the cache
// manager cannot work with (an interval that would make it clean without
// pause, a ratio that keeps nothing or more than everything, a size of
// nothing) is refused rather than stored.
//
//   clean-interval  milliseconds, or a number with the unit ms, s, m or h;
//                   at least CLEAN_INTERVAL_MIN_MS
//   clear-ratio     a decimal fraction in (0, 1]
//   max-size        MiB, or a number with the unit K, M, G or T (binary
//                   multiples; "B", "iB" may follow: 25G, 25GB, 25GiB);
//                   a part of a MiB counts as a whole one; at least 1 MiB;
//                   a number without a unit at most MAX_SIZE_BARE_MIB_LIMIT
//                   (a larger one was most likely meant as bytes)
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "abstract/base/array.h"

inline constexpr int64_t CLEAN_INTERVAL_MIN_MS = 1000;
// The largest max-size taken without a unit: 1 TiB in MiB.
inline constexpr uint64_t MAX_SIZE_BARE_MIB_LIMIT = uint64_t{1} << 20;

// Each parser stores the value in *out and returns true; on a refusal it
// returns false with the reason in *error.
bool parse_clean_interval_ms(ConstArray<char> text, int64_t* out, std::string* error);
bool parse_clear_ratio(ConstArray<char> text, double* out, std::string* error);
bool parse_max_size_mib(ConstArray<char> text, uint64_t* out, std::string* error);

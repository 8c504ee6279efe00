// Byte counts as short size texts for listings and log lines: "1023 bytes",
// "1.50 kiB", "5.00 GiB", up to "16777216.00 TiB".
//
// Thread safety: none. The text lives in one static buffer that every call
// rewrites; callers log or copy it before the next call.
#pragma once

#include <cstdint>

// Below 1024: "%d bytes"; otherwise the largest of kiB, MiB, GiB and TiB
// whose value is below 1024 (TiB however large), with two decimals. The
// unit is chosen before rounding, so 1,048,575 gives "1024.00 kiB".
const char* byte_string(uint64_t bytes);

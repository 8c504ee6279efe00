// Byte counts as short size texts for listings and log lines: "1023 bytes",
// "1.50 kiB", "5.00 GiB", up to "16777216.00 TiB".
//
// Thread safety: reentrant; each text is written into the caller's
// allocator, so one line or table may hold several.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"

// Below 1024: "%d bytes"; otherwise the largest of kiB, MiB, GiB and TiB
// whose value is below 1024 (TiB however large), with two decimals. The
// unit is chosen before rounding, so 1,048,575 gives "1024.00 kiB".
// The text is zero-terminated in the allocator.
const char* byte_string(Allocator* allocator, uint64_t bytes);

// Durations in milliseconds as short texts for listings: "5m", "1h00m05s",
// "45s", or with every field padded "01h00m05s".
//
// Thread safety: reentrant; each text is written into the caller's
// allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"

// Hours h = |ms| / 3,600,000 carrying the sign of ms, then the minutes and
// seconds of |ms| (0 to 59); milliseconds are dropped.
//   padded:   "%02dh%02dm%02ds".
//   unpadded: "%dh" when h != 0; then the minutes, "%02dm" after hours
//             when minutes or seconds follow, "%dm" without hours when
//             m != 0; then "%02ds" after minutes, "%ds" otherwise, when
//             s != 0. So 0 gives the empty text.
// The text is zero-terminated in the allocator.
const char* duration_string(Allocator* allocator, int64_t ms, bool padded);

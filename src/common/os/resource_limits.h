// The process's limit of open files, which bounds how many transfers the
// daemon may run at once (each holds sockets and cache files).
//
// Thread safety: reentrant; the limit itself is process-wide.
#pragma once

#include <cstdint>

// What the system reports.
struct OpenFileLimit {
  bool known = false;     // the limits could be read
  bool finite = false;    // the soft limit is not "unlimited"
  uint64_t soft = 0;      // valid when known and finite
  uint64_t hard = 0;      // valid when known; UINT64_MAX for "unlimited"
};

OpenFileLimit get_open_file_limit();

// Raises the soft limit to target when it is lower (never above the hard
// limit: the caller passes at most the hard limit). True when nothing had
// to change or the change took; false with the system's errno in *error.
bool raise_open_file_limit(uint64_t target, int* error);

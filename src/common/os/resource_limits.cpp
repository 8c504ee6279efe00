/*
 * Reads and raises the soft limit of open files through getrlimit and setrlimit, mapping
 * "unlimited" to UINT64_MAX when reporting.
 */
#include "common/os/resource_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

OpenFileLimit get_open_file_limit() {
  OpenFileLimit limit;
  rlimit current;
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) return limit;
  limit.known = true;
  limit.finite = current.rlim_cur != RLIM_INFINITY;
  limit.soft = limit.finite ? static_cast<uint64_t>(current.rlim_cur) : UINT64_MAX;
  limit.hard = current.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(current.rlim_max);
  return limit;
}

bool raise_open_file_limit(uint64_t target, int* error) {
  rlimit current;
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    *error = errno;
    return false;
  }
  // The limit is never lowered: with a soft limit of 8192, a target of 4096 changes nothing.
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur >= target) return true;
  if (current.rlim_cur == RLIM_INFINITY) return true;
  current.rlim_cur = static_cast<rlim_t>(target);
  // setrlimit sets both limits, so the hard one goes back as it was read.
  if (setrlimit(RLIMIT_NOFILE, &current) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

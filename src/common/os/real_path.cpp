/*
 * Resolves a path with realpath, then moves the result from the C heap into the caller's
 * allocator.
 */
#include "common/os/real_path.h"

#include <stdlib.h>

OSPath get_real_path(Allocator* allocator, OSPath path) {
  char* resolved = realpath(OSPath::to_c_string(allocator, path), nullptr);
  if (resolved == nullptr) return {};
  OSPath result = OSPath::from_c_string(allocator, resolved);
  free(resolved);
  return result;
}

// OSXattr: reads the extended attributes of a path on the local disk, for
// commands that copy a directory tree into a drive, and writes one (the
// mounts mark the mount-point folders they make).
//
// Only the attributes a mounted volume shows are read: on Linux the "user."
// names, whose prefix is kept (the mount stores them under the same names).
// "security.", "system." and "trusted." names describe this machine's
// access rules and stay behind. The path itself is read: a symbolic link's
// own attributes, never its target's.
//
// Failures return false or -1 and leave the reason in errno, as OSFile does.
//
// Thread safety: no state of its own; any thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "common/os/path.h"

struct OSXattr {
  // The largest value the system keeps for one attribute.
  static constexpr uint64_t MAX_VALUE_SIZE = 65536;

  // The names of the path's attributes that a volume shows, each a
  // terminated copy in the allocator, in the order the system lists them.
  static bool list_names(Allocator* allocator, OSPath path, ConstArray<ConstArray<char>>* names);
  // The size of the named attribute's value; -1 on failure.
  // REQUIRES: name is terminated.
  static int64_t value_size(Allocator* scratch, OSPath path, ConstArray<char> name);
  // Reads the value into buffer (at most size bytes); the length read, or
  // -1 on failure (ERANGE when the value has grown beyond size).
  // REQUIRES: name is terminated.
  static int64_t read_value(Allocator* scratch, OSPath path, ConstArray<char> name, void* buffer, uint64_t size);
  // Sets the named attribute of the path itself to the size bytes of
  // value; false on failure (a file system without such attributes gives
  // ENOTSUP).
  // REQUIRES: name is terminated.
  static bool write_value(Allocator* scratch, OSPath path, ConstArray<char> name, const void* value, uint64_t size);
};

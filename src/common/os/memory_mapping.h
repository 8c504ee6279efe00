// OSMemoryMapping: a whole file mapped shared and read-write, so that cache
// metadata, the scan file and the mount event stream are read and written as
// memory. Stores reach the file through the page cache; `sync` forces them
// to disk. The mapping grows and shrinks together with the file.
//
// A closed mapping is {fd -1, size 0, data null}; `create` and `open`
// require a closed one. `truncate` and `resize` may move the mapping, so
// callers reload `data` afterwards and keep no pointers into the old range.
// After a failed `truncate` or `resize` nothing is mapped and the caller
// closes the mapping.
//
// Failures return false, leave errno as the failing call set it and log one
// critical line on the default logger with the system's error text.
//
// Thread safety: none of its own. The owner serialises calls; stores through
// `data` by several threads follow the owner's rules.
#pragma once

#include <cstdint>

#include "common/os/file.h"
#include "common/os/path.h"

struct OSMemoryMapping {
  OSFile fd;
  uint64_t size = 0;
  uint8_t* data = nullptr;

  // Creates a NEW file of size bytes (never replacing one) and maps it. A
  // file made here is removed again when a later step fails.
  // REQUIRES: mapping closed.
  static bool create(OSMemoryMapping* mapping, OSPath path, uint64_t size);
  // Opens an existing file read-write and maps all of it.
  // REQUIRES: mapping closed.
  static bool open(OSMemoryMapping* mapping, OSPath path);
  // Unmaps and closes; a closed mapping is left alone.
  static void close(OSMemoryMapping* mapping);
  // Sets the file's length and maps the new length; new bytes read as zero.
  // The current size returns true at once.
  static bool truncate(OSMemoryMapping* mapping, uint64_t new_size);
  // Lengthens the file to new_size and maps the new length. Unlike
  // `truncate`, a failure (the file cannot grow, no address space) leaves
  // the file's length and the old mapping as they were, so the caller can
  // go on with what it has. new_size equal to the current size returns true
  // at once.
  // REQUIRES: mapping open, new_size >= size.
  static bool grow(OSMemoryMapping* mapping, uint64_t new_size);
  // Maps a different length of the file without changing the file, for a
  // file that someone else has grown or shrunk.
  static bool resize(OSMemoryMapping* mapping, uint64_t new_size);
  // Writes the mapped range to disk and waits for it.
  // REQUIRES: mapping open.
  static bool sync(OSMemoryMapping* mapping);
};

// UnsafeNameWarningEvent: the payload of event 23, raised when a mounted
// drive is given a name that could not be used unchanged on every platform
// (a directory, file, link or rename target). Queued by the event bus,
// which copies it by its first word (the total size); IPC clients that
// asked for event 23 receive it.
//
// Layout (32-byte fixed part, little-endian):
//   0   u32             record size: 32 + the three text lengths
//   4   u32             drive number
//   8   RelArray<char>  op: the operation ("mkdir", "create", "symlink",
//                       "rename")
//   16  RelArray<char>  basename: the entry name as stored
//   24  RelArray<char>  parent_path: the parent's path from the drive's
//                       root, every component escaped for all platforms
//   32  the texts back to back, without terminators or padding; an empty
//       text has offset 0
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct UnsafeNameWarningEvent {
  static constexpr size_t OP = 0;
  static constexpr size_t BASENAME = 1;
  static constexpr size_t PARENT_PATH = 2;

  uint32_t record_size;
  uint32_t drive_number;
  RelArray<char> texts[3];  // OP, BASENAME, PARENT_PATH

  static uint32_t size_of(const UnsafeNameWarningEvent* event) { return event->record_size; }

  // The record built in allocator. REQUIRES: allocator non-null.
  static const UnsafeNameWarningEvent* build(Allocator* allocator, uint32_t drive_number, ConstArray<char> op,
                                             ConstArray<char> basename, ConstArray<char> parent_path);

  // The fixed part, the declared size and the three texts lie in the
  // buffer.
  static bool is_valid(const UnsafeNameWarningEvent* event, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(UnsafeNameWarningEvent) == 32);

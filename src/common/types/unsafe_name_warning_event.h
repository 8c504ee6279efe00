// UnsafeNameWarningEvent: the payload of the event raised when a file name
// cannot be represented safely on the mounted volume. Queued by the event
// bus, which copies it by its first word (the total size).
//
// Only the parts a reader must bound are laid out here; the mount
// subsystem owns the remaining fields and the builder.
//
// Layout (32-byte fixed part, little-endian):
//   0   u32             record size
//   8   RelArray<char>  first text
//   16  RelArray<char>  second text
//   24  RelArray<char>  third text
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct UnsafeNameWarningEvent {
  uint32_t record_size;
  uint8_t reserved_4[4];
  RelArray<char> texts[3];

  static uint32_t size_of(const UnsafeNameWarningEvent* event) { return event->record_size; }

  // The fixed part, the declared size and the three texts lie in the
  // buffer.
  static bool is_valid(const UnsafeNameWarningEvent* event, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(UnsafeNameWarningEvent) == 32);

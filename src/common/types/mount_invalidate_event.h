// MountInvalidateEvent: the payload of the event that asks a mount to drop
// what the kernel caches for an entry. Sent by the file-system code and
// queued by the event bus, which copies it by its first word (the total
// size).
//
// Only the parts a reader must bound are laid out here; the mount
// subsystem owns the remaining fields and the builder.
//
// Layout (56-byte fixed part, little-endian):
//   0   u32             record size
//   32  RelArray<char>  name bytes
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct MountInvalidateEvent {
  uint32_t record_size;
  uint8_t reserved_4[28];
  RelArray<char> name;
  uint8_t reserved_40[16];

  static uint32_t size_of(const MountInvalidateEvent* event) { return event->record_size; }

  // The fixed part, the declared size and the name lie in the buffer.
  static bool is_valid(const MountInvalidateEvent* event, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MountInvalidateEvent) == 56);

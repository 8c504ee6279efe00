/*
 * Packs a cache invalidation notice into one allocation and checks the bounds of received ones.
 * The name bytes directly follow the fixed part, so the leading size covers the whole event.
 */
#include "common/types/mount_invalidate_event.h"

#include <cstring>

#include "common/types/status_record.h"

const MountInvalidateEvent* MountInvalidateEvent::build(Allocator* allocator, uint32_t kind, uint32_t drive_number,
                                                        uint64_t ino, uint64_t child, ConstArray<char> name,
                                                        int64_t offset, int64_t length) {
  const size_t size = sizeof(MountInvalidateEvent) + name.size;
  auto* bytes = static_cast<unsigned char*>(allocator->alloc(size));
  // Clearing the fixed part zeroes reserved_12 and leaves an absent name as {0, 0}.
  std::memset(bytes, 0, sizeof(MountInvalidateEvent));
  auto* event = reinterpret_cast<MountInvalidateEvent*>(bytes);
  event->record_size = static_cast<uint32_t>(size);
  event->kind = kind;
  event->drive_number = drive_number;
  event->ino = ino;
  event->child = child;
  event->offset = offset;
  event->length = length;
  if (name.size != 0) {
    std::memcpy(bytes + sizeof(MountInvalidateEvent), name.data, name.size);
    // The stored offset counts from its own field at byte 36, so a name at byte 56 gives 20.
    event->name.set(ConstArray<char>{name.size, reinterpret_cast<const char*>(bytes + sizeof(MountInvalidateEvent))});
  }
  return event;
}

bool MountInvalidateEvent::is_valid(const MountInvalidateEvent* event, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, event) && status_record::check_array(buffer, event->name);
}

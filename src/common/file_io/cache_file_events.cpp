/*
 * Builds, measures and checks the variable-size cache file change record. build writes the
 * optional bit field straight after the fixed part, size_of adds its length again, and is_valid
 * accepts only that placement.
 */
#include "common/file_io/cache_file_events.h"

#include <cstddef>
#include <cstring>

uint64_t CacheFileChangeEvent::size_of(const CacheFileChangeEvent* event) {
  const BitField* bits = event->chunk_states.get();
  return sizeof(CacheFileChangeEvent) + (bits ? BitField::size_of(bits) : 0);
}

CacheFileChangeEvent* CacheFileChangeEvent::build(Allocator* allocator, const BlobId& blob_id, uint64_t size,
                                                  int32_t mutable_ref_count, const BitField* chunk_bits) {
  uint64_t bits_size = chunk_bits ? BitField::size_of(chunk_bits) : 0;
  // Zeroed memory leaves chunk_states at 0, the mark for no bit field, when chunk_bits is null.
  auto* event = static_cast<CacheFileChangeEvent*>(allocator->alloc_zeroed(sizeof(CacheFileChangeEvent) + bits_size));
  event->blob_id = blob_id;
  event->size = size;
  event->mutable_ref_count = mutable_ref_count;
  if (chunk_bits) {
    auto* target = reinterpret_cast<uint8_t*>(event) + sizeof(CacheFileChangeEvent);
    std::memcpy(target, chunk_bits, bits_size);
    event->chunk_states.set(reinterpret_cast<BitField*>(target));
  }
  return event;
}

bool CacheFileChangeEvent::is_valid(const void* bytes, uint64_t length) {
  if (length < sizeof(CacheFileChangeEvent)) return false;
  const auto* event = static_cast<const CacheFileChangeEvent*>(bytes);
  int32_t offset = event->chunk_states.offset;
  if (offset == 0) return true;
  // The field sits at 52 and the bits at 56, so the only non-zero offset accepted is 4.
  constexpr int32_t BITS_OFFSET = static_cast<int32_t>(sizeof(CacheFileChangeEvent) - offsetof(CacheFileChangeEvent, chunk_states));
  // The count must fit, at least 60 bytes in all, before it is read below.
  if (offset != BITS_OFFSET || length < sizeof(CacheFileChangeEvent) + sizeof(uint32_t)) return false;
  uint32_t count;
  std::memcpy(&count, static_cast<const uint8_t*>(bytes) + sizeof(CacheFileChangeEvent), sizeof(count));
  return length >= sizeof(CacheFileChangeEvent) + BitField::size_for(count);
}

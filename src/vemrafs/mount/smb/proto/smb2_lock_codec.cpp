/*
 * Turns the body of a LOCK request into an array of ranges held in the caller's allocator, filling
 * the output only once the last check has passed.
 */
#include "vemrafs/mount/smb/proto/smb2_lock_codec.h"

#include "abstract/base/dynamic_array.h"

bool smb2_decode_lock(Allocator* allocator, const Smb2PacketView& request, Smb2LockRequest* out) {
  Smb2Reader reader = request.body_reader();
  uint16_t structure_size = reader.u16();
  uint16_t count = reader.u16();
  reader.u32();  // LockSequenceNumber and LockSequenceIndex: replays are not recognised
  uint64_t persistent = reader.u64();
  uint64_t volatile_id = reader.u64();
  if (!reader.ok() || structure_size != SMB2_LOCK_REQUEST_STRUCTURE_SIZE) return false;
  // The count has 16 bits, so the product cannot wrap in 64. A count of 3 needs 72 bytes left, and
  // a shorter message is refused before an element is stored.
  if (reader.remaining() < uint64_t{count} * SMB2_LOCK_ELEMENT_SIZE) return false;

  DynamicArray<Smb2LockElement> elements(allocator);
  for (uint16_t i = 0; i < count; ++i) {
    Smb2LockElement element;
    element.offset = reader.u64();
    element.length = reader.u64();
    element.flags = reader.u32();
    reader.u32();  // Reserved
    elements.push_back(element);
  }
  if (!reader.ok()) return false;

  out->file_id_persistent = persistent;
  out->file_id_volatile = volatile_id;
  out->count = count;
  out->elements = {elements.size, elements.data};
  return true;
}

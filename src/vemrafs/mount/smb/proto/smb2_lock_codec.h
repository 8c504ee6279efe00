// The wire side of the SMB2 LOCK command: decoding a request into its lock
// elements. What the elements mean is the lock table's business
// (server/smb_lock_table.h).
//
// Thread safety: pure functions; the allocator and view belong to the
// calling thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

// Flags of one lock element.
inline constexpr uint32_t SMB2_LOCKFLAG_SHARED_LOCK = 0x01;
inline constexpr uint32_t SMB2_LOCKFLAG_EXCLUSIVE_LOCK = 0x02;
inline constexpr uint32_t SMB2_LOCKFLAG_UNLOCK = 0x04;
inline constexpr uint32_t SMB2_LOCKFLAG_FAIL_IMMEDIATELY = 0x10;

// The request's fixed part before the elements, its StructureSize, and the
// size of one element on the wire.
inline constexpr uint64_t SMB2_LOCK_REQUEST_FIXED_SIZE = 24;
inline constexpr uint16_t SMB2_LOCK_REQUEST_STRUCTURE_SIZE = 48;
inline constexpr uint64_t SMB2_LOCK_ELEMENT_SIZE = 24;

// One range to lock or unlock (the Reserved word is not kept).
struct Smb2LockElement {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t flags = 0;
};

struct Smb2LockRequest {
  uint64_t file_id_persistent = 0;
  uint64_t file_id_volatile = 0;
  uint16_t count = 0;  // LockCount as sent
  // In request order, in the caller's allocator.
  ConstArray<Smb2LockElement> elements;
};

// Decodes a LOCK request body. False when the body is shorter than its
// fixed part, its StructureSize is not 48, or the message does not hold
// LockCount elements. The lock sequence word is read and not used: lock
// requests are never treated as replays.
bool smb2_decode_lock(Allocator* allocator, const Smb2PacketView& request, Smb2LockRequest* out);

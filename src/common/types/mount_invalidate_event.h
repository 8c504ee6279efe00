// MountInvalidateEvent: the payload of MOUNT_INVALIDATE (event 22), which
// asks the Mount of one drive to make the kernel (or an SMB client) drop
// what it caches of a directory entry or an inode. The mount code queues
// it with the event bus, which copies it by its first word (the total
// size); each Mount turns the events of its own drive into FUSE
// notifications on the main loop. IPC clients that asked for event 22
// receive the same bytes.
//
// Layout (56-byte fixed part, little-endian):
//   0   u32             record size: 56 + the name's length
//   4   u32             kind (MOUNT_INVALIDATE_INVAL_ENTRY, _DELETE,
//                       _INVAL_INODE)
//   8   u32             drive number of the mount it is meant for
//   12  u32             0
//   16  u64             ino: the directory (INVAL_ENTRY, DELETE) or the
//                       inode (INVAL_INODE)
//   24  u64             child: the removed child (DELETE); else 0
//   32  RelArray<char>  name: the entry name as stored (INVAL_ENTRY,
//                       DELETE), not NUL-terminated; count 0 and offset 0
//                       when none, else offset 20 (the name at byte 56)
//   40  i64             offset (INVAL_INODE): the first byte to drop; -1
//                       drops the attributes only; 0 with length 0 drops
//                       the attributes and all data
//   48  i64             length (INVAL_INODE): bytes to drop; 0 = to the end
//   56  the name's bytes
//
// Thread safety: a received record is immutable; validators only read.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

// The kinds of notice.
inline constexpr uint32_t MOUNT_INVALIDATE_INVAL_ENTRY = 0;
inline constexpr uint32_t MOUNT_INVALIDATE_DELETE = 1;
inline constexpr uint32_t MOUNT_INVALIDATE_INVAL_INODE = 2;

struct MountInvalidateEvent {
  uint32_t record_size;
  uint32_t kind;
  uint32_t drive_number;
  uint32_t reserved_12;
  uint64_t ino;
  uint64_t child;
  RelArray<char> name;
  int64_t offset;
  int64_t length;

  static uint32_t size_of(const MountInvalidateEvent* event) { return event->record_size; }

  // A record of any kind, built in allocator; name may be empty.
  // REQUIRES: allocator non-null.
  static const MountInvalidateEvent* build(Allocator* allocator, uint32_t kind, uint32_t drive_number, uint64_t ino,
                                           uint64_t child, ConstArray<char> name, int64_t offset, int64_t length);
  // The three kinds with only the fields they use.
  static const MountInvalidateEvent* build_inval_entry(Allocator* allocator, uint32_t drive_number, uint64_t dir_ino,
                                                       ConstArray<char> name) {
    return build(allocator, MOUNT_INVALIDATE_INVAL_ENTRY, drive_number, dir_ino, 0, name, 0, 0);
  }
  static const MountInvalidateEvent* build_delete(Allocator* allocator, uint32_t drive_number, uint64_t dir_ino,
                                                  uint64_t child, ConstArray<char> name) {
    return build(allocator, MOUNT_INVALIDATE_DELETE, drive_number, dir_ino, child, name, 0, 0);
  }
  static const MountInvalidateEvent* build_inval_inode(Allocator* allocator, uint32_t drive_number, uint64_t ino,
                                                       int64_t offset, int64_t length) {
    return build(allocator, MOUNT_INVALIDATE_INVAL_INODE, drive_number, ino, 0, {}, offset, length);
  }

  // The fixed part, the declared size and the name lie in the buffer.
  static bool is_valid(const MountInvalidateEvent* event, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MountInvalidateEvent) == 56);

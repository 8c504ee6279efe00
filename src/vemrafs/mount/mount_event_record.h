// The mount log's record: one 96-byte MountEventRecord per file-system
// operation and per reply, appended to global::mount_event_stream when the
// daemon was started with a mount log file. The type byte takes the
// numbers and names of common/types/mount_event.h; the request field pairs
// an operation with its reply.
//
// Layout (little-endian, unused bytes zero):
//   0   u8      type
//   4   u32     drive number
//   8   i32     errno of a reply record (0 = success)
//   16  u64     time, steady clock, nanoseconds
//   24  u64     request (the FUSE request's handle value)
//   32  u64     inode (the parent directory for name operations)
//   40  u64     second inode (new parent of a rename)
//   48  u64     size or length
//   56  i64     file offset
//   64  char16  name: the first 15 bytes, zero-terminated
//   80  char16  second name (new name of a rename), likewise
//
// Thread safety: plain values; mount_event_write may be called from any
// thread (the stream orders the records).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/types/mount_event.h"

struct MountEventRecord {
  static constexpr size_t NAME_SIZE = 16;

  // The record types the file-system operations write.
  static constexpr uint8_t LOOKUP = 1;
  static constexpr uint8_t GETATTR = 2;
  static constexpr uint8_t READ = 8;
  // Writes and the ends of opens.
  static constexpr uint8_t WRITE = 9;
  static constexpr uint8_t FLUSH = 10;
  static constexpr uint8_t RELEASE = 11;
  static constexpr uint8_t FSYNC = 13;
  static constexpr uint8_t STATFS = 18;
  // Open, create and directories.
  static constexpr uint8_t MKDIR = 4;
  static constexpr uint8_t OPEN = 7;
  static constexpr uint8_t OPENDIR = 14;
  static constexpr uint8_t READDIR = 15;
  static constexpr uint8_t RELEASEDIR = 16;
  static constexpr uint8_t FSYNCDIR = 17;
  static constexpr uint8_t CREATE = 23;
  static constexpr uint8_t SETVOLNAME = 26;
  static constexpr uint8_t FORGET = 27;
  static constexpr uint8_t REPLY = 29;
  static constexpr uint8_t REPLY_ENTRY = 31;
  static constexpr uint8_t REPLY_CREATE = 32;
  static constexpr uint8_t REPLY_ATTR = 33;
  static constexpr uint8_t REPLY_OPEN = 34;
  static constexpr uint8_t REPLY_WRITE = 35;
  static constexpr uint8_t REPLY_BUF = 36;
  static constexpr uint8_t REPLY_STATFS = 38;
  static constexpr uint8_t REPLY_XATTR = 39;
  // Written by reply_readlink; it has no name of its own.
  static constexpr uint8_t REPLY_READLINK = 40;

  uint8_t type;
  uint8_t zero0[3];
  uint32_t drive_number;
  int32_t error;
  uint32_t zero1;
  uint64_t time;
  uint64_t request;
  uint64_t ino;
  uint64_t ino2;
  uint64_t size;
  int64_t offset;
  char name[NAME_SIZE];
  char name2[NAME_SIZE];

  // Whether the type is one of a reply (29 and up).
  static bool is_reply(uint8_t type) { return type >= MountEvent::TYPE_FIRST_REPLY; }
};
static_assert(sizeof(MountEventRecord) == 96);
static_assert(offsetof(MountEventRecord, time) == 16 && offsetof(MountEventRecord, name) == 64 &&
              offsetof(MountEventRecord, name2) == 80);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is written in host byte order");

// The fields of one record beyond its type, drive, time and request.
struct MountEventFields {
  uint64_t ino = 0;
  uint64_t ino2 = 0;
  uint64_t size = 0;
  int64_t offset = 0;
  int32_t error = 0;
  const char* name = nullptr;   // cut at 15 bytes
  const char* name2 = nullptr;  // likewise
};

// Fills a record: type, drive, the steady clock now, request, fields.
MountEventRecord mount_event_make(uint8_t type, uint32_t drive_number, uint64_t request,
                                  const MountEventFields& fields);
// Appends the record to global::mount_event_stream; nothing when no mount
// log is open.
void mount_event_write(uint8_t type, uint32_t drive_number, uint64_t request, const MountEventFields& fields = {});

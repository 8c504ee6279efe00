// DriveStateBuilder: the one writer of DriveState records. Every change of a
// drive's stored state builds a complete new record: the caller sets the
// fields it changes, lets the builder copy every other field from the
// drive's current record, finishes it, and stores the result with
// DriveDB::insert_drive in the same read-write transaction.
//
// Byte order of a finished record: the 136-byte fixed part; the data of the
// setters in the order they were called; the data copied by copy_rest_from;
// the attribute array; the attribute values by ascending id. Texts follow
// without padding, the local patch starts at a multiple of 8 from the start
// of the record, the attribute array and each value at a multiple of 4.
//
// Thread safety: a builder is used by one thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/drive_state.h"

struct PatchPacked;

class DriveStateBuilder {
 public:
  // Bits of set_fields, one per setter.
  static constexpr uint16_t FIELD_DRIVE_NUMBER = 0x001;
  static constexpr uint16_t FIELD_REMOTE_URI = 0x002;
  static constexpr uint16_t FIELD_USER = 0x004;
  static constexpr uint16_t FIELD_LOCAL_HEAD = 0x008;
  static constexpr uint16_t FIELD_REMOTE_HEAD = 0x010;
  static constexpr uint16_t FIELD_LOCAL_PATCH = 0x020;
  static constexpr uint16_t FIELD_ROOT_INO = 0x040;
  static constexpr uint16_t FIELD_MOUNT_NAME = 0x080;
  static constexpr uint16_t FIELD_MOUNTED = 0x100;
  static constexpr uint16_t FIELD_MOUNT_PATH = 0x200;
  static constexpr uint16_t FIELD_READ_ONLY = 0x400;

  // Alignments of the appended parts.
  static constexpr uint64_t TEXT_ALIGNMENT = 1;
  static constexpr uint64_t PATCH_ALIGNMENT = 8;
  static constexpr uint64_t ATTRIBUTE_ALIGNMENT = 4;

  struct AttributeIdCompare {
    bool operator()(uint16_t a, uint16_t b) const { return a < b; }
  };
  static constexpr uint64_t INLINE_ATTRIBUTES = 16;

  // A zeroed 136-byte record of version 3 in allocator, which owns it from
  // now on and must outlive every use of it.
  explicit DriveStateBuilder(Allocator* allocator);
  // Releases the attribute map's heap blocks, not the record.
  ~DriveStateBuilder() = default;
  DriveStateBuilder(const DriveStateBuilder&) = delete;
  DriveStateBuilder& operator=(const DriveStateBuilder&) = delete;

  // Each setter at most once per builder, in any order.
  DriveStateBuilder& set_drive_number(uint32_t drive);
  DriveStateBuilder& set_remote_uri(ConstArray<char> uri);
  DriveStateBuilder& set_user(ConstArray<char> user);
  DriveStateBuilder& set_local_head(const ObjectIdV1& head);
  DriveStateBuilder& set_remote_head(const ObjectIdV1& head);
  // A copy of the whole record; null or a record of length 0 means none.
  DriveStateBuilder& set_local_patch(const PatchPacked* patch);
  DriveStateBuilder& set_root_ino(uint64_t ino);
  DriveStateBuilder& set_mount_name(ConstArray<char> name);
  DriveStateBuilder& set_mounted(bool mounted);
  DriveStateBuilder& set_mount_path(ConstArray<char> path);
  DriveStateBuilder& set_read_only(bool read_only);

  // Enters or replaces the attribute. An empty value removes it (and keeps
  // copy_rest_from from bringing the old value back). The bytes are read
  // only by finish, so they must stay readable until then.
  DriveStateBuilder& set_attribute(uint16_t id, ConstArray<unsigned char> value);

  // Copies every field not set yet from old, then merges old's attributes
  // under those not entered yet.
  // REQUIRES: old is a valid record, readable until finish returns.
  DriveStateBuilder& copy_rest_from(const DriveState* old);

  // Appends the attributes and returns the record (in the allocator). The
  // result is not validated.
  DriveState* finish();

 private:
  // Appends n bytes at alignment and returns their offset from the start
  // of the record; nothing and 0 for n = 0.
  uint64_t append(const void* bytes, uint64_t n, uint64_t alignment);
  // Appends the text and points the field (named by its offset in the fixed
  // part) at it.
  void append_text(uint64_t field_offset, ConstArray<char> text);
  void append_patch(const PatchPacked* patch);
  uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(state); }

  Allocator* allocator;
  DynamicArrayMapFixed<uint16_t, ConstArray<unsigned char>, AttributeIdCompare, INLINE_ATTRIBUTES> attribute_map;
  DriveState* state;
  uint16_t set_fields = 0;
};

// DriveState: the stored description of one configured drive, the value of
// the drive database's drive table: its number, where it lives on the
// server, whose it is, the local and remote head commits, the packed local
// patch not yet committed, the root inode, whether and where it is
// mounted, and a small keyed attribute list. The database builds it.
//
// Layout (fixed part 136 bytes, little-endian):
//   0   u32  format version, 3
//   4   u32  record size
//   8   u32  flags: FLAG_MOUNT (configured to be mounted), FLAG_READ_ONLY
//   12  u32  drive_number
//   16  RelArray<char>          remote_uri
//   24  RelArray<char>          user
//   32  ObjectIdV1              local_head
//   64  ObjectIdV1              remote_head
//   96  RelPointer<PatchPacked> local_patch (at alignment 8), 0 when none
//   100 4 zero bytes
//   104 u64                     root_ino
//   112 RelArray<char>          mount_name
//   120 RelArray<char>          mount_path (empty: the default place)
//   128 RelArray<Attribute>     attributes, ascending by key
//
// Thread safety: a record is immutable once built; readers need no lock.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/object_id.h"
#include "abstract/types/rel_pointer.h"

struct PatchPacked;
struct SubdriveSpec;

struct DriveState {
  static constexpr uint32_t VERSION = 3;
  static constexpr uint32_t FIXED_SIZE = 136;
  static constexpr uint32_t FLAG_MOUNT = 0x1;
  static constexpr uint32_t FLAG_READ_ONLY = 0x2;
  // Attribute keys.
  static constexpr uint16_t ATTRIBUTE_SUBDRIVE_SPEC = 1;

  // 12 bytes: u16 key, 2 zero bytes, the value.
  struct Attribute {
    uint16_t key;
    uint16_t reserved;
    RelArray<unsigned char> value;
  };

  uint32_t version;
  uint32_t record_size;
  uint32_t flags;
  uint32_t drive_number;
  RelArray<char> remote_uri;
  RelArray<char> user;
  ObjectIdV1 local_head;
  ObjectIdV1 remote_head;
  RelPointer<PatchPacked> local_patch;
  uint32_t reserved;
  uint64_t root_ino;
  RelArray<char> mount_name;
  RelArray<char> mount_path;
  RelArray<Attribute> attributes;

  static uint32_t size_of(const DriveState* state) { return state->record_size; }
  static void set_size_of(DriveState* state, uint32_t size) { state->record_size = size; }
  // Writes version 3 and the size.
  static void set_header(DriveState* state, uint32_t size) {
    state->version = VERSION;
    state->record_size = size;
  }

  // The value bytes of key, or an empty view when the key is absent.
  // Binary search: REQUIRES attributes ascending by key.
  static ConstArray<unsigned char> get_attribute(const DriveState* state, uint16_t key);
  // The value of key read as a record of type T, or null when the value is
  // absent or not a sound T. Only the types specialised below exist.
  template <typename T>
  static const T* get_attribute(const DriveState* state, uint16_t key);

  // The fixed part and the declared size lie in the buffer, and so does
  // remote_uri. Nothing else is checked: the record comes from this
  // machine's own database.
  static bool is_valid(const DriveState* state, ConstArray<unsigned char> buffer);
};
// The value as a sub-drive path set: longer than 11 bytes, valid over its
// own bytes and aligned for reading in place (the database's records
// always are); else null. Defined beside SubdriveSpec, in the model
// library.
template <>
const SubdriveSpec* DriveState::get_attribute<SubdriveSpec>(const DriveState* state, uint16_t key);

static_assert(sizeof(DriveState::Attribute) == 12);
static_assert(sizeof(DriveState) == DriveState::FIXED_SIZE);

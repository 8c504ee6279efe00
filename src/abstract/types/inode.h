// INode: the machine's own, mutable view of one file-system node of a
// mounted drive. It binds a stable inode number to a place in the tree
// (parent ino and entry name), to the object it was last derived from, to
// local times and to the inos of its children by name. INodes are stored
// under their ino and rebuilt, never edited in place.
//
// Fixed part (120 bytes, little-endian):
//   0   u32  header: bits 0-3 version (1), bits 4-7 flags, bits 8-31 size
//   4   u32  reserved, 0
//   8   u64  ino
//   16  u64  parent_ino (0 without a parent)
//   24  RelArray<char> entry_name
//   32  u32  drive number
//   36  ObjectIdV1 object_base (OBJECT_NONE when none)
//   68  4 bytes padding, 0
//   72  i64  time_last_accessed
//   80  i64  time_content_modified
//   88  i64  time_metadata_modified
//   96  RelArray<{RelArray<char> name, RelArray<u8> value}> xattrs_nosync
//   104 RelArray<{RelArray<char> name, u64 ino}> entries_nosync
//   112 RelArray<{RelArray<char> name, u64 ino}> entries_to_inos
// The {name, ino} elements are ascending by (bucket, name, ino) with the
// bucket and name order of object records; xattrs_nosync ascending by name.
//
// Read a record only after INode::is_valid passed over its buffer.
//
// Thread safety: a built record is immutable; a builder belongs to one
// thread.
#pragma once

#include <cstdint>

#include "abstract/types/object.h"
#include "abstract/types/packed_u64.h"

struct INode {
  static constexpr uint32_t FIXED_SIZE = 120;
  // The inode stands for no object of the head tree: a node that only the
  // local patch creates, or one that has left the tree.
  static constexpr uint8_t FLAG_UNLINKED = 0x10;
  // A local-only node that is never synchronised.
  static constexpr uint8_t FLAG_NOSYNC = 0x20;

  using XAttr = Object::XAttr;
  using EntryIno = Pair<RelArray<char>, PackedU64>;

  uint32_t header;
  uint32_t reserved;
  uint64_t ino;
  uint64_t parent_ino;
  RelArray<char> entry_name;
  uint32_t drive;
  ObjectIdV1 object_base;
  uint32_t padding;
  int64_t time_last_accessed;
  int64_t time_content_modified;
  int64_t time_metadata_modified;
  RelArray<XAttr> xattrs_nosync;
  RelArray<EntryIno> entries_nosync;
  RelArray<EntryIno> entries_to_inos;

  static uint32_t size_of(const INode* inode);
  static void set_size_of(INode* inode, uint32_t size);
  // The flag bits (header bits 4-7).
  static uint8_t flags(const INode* inode) { return static_cast<uint8_t>(inode->header & 0xF0); }
  static bool is_nosync(const INode* inode) { return (flags(inode) & FLAG_NOSYNC) != 0; }
  // Version 1, flags, size.
  static void set_header(INode* inode, uint8_t flags, uint32_t size);

  // The child's ino from entries_to_inos, or 0 when the name is absent.
  static uint64_t get_entry(const INode* inode, ConstArray<char> name);

  // The fixed part, the declared size, entry_name, the entries_to_inos
  // table and each of its names lie inside buffer. Nothing else is checked.
  static bool is_valid(const INode* inode, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(INode) == 120);

// Builds one inode record in the allocator. As with ObjectBuilder, the
// first part that would take the record past its 24-bit size word refuses
// the build: later setters do nothing and finish() gives null.
class INodeBuilder {
 public:
  using XAttrInput = Pair<ConstArray<char>, ConstArray<unsigned char>>;
  using EntryInoInput = Pair<ConstArray<char>, unsigned long long>;

  // A zeroed 120-byte record: version 1, flags 0, size 120.
  explicit INodeBuilder(Allocator* allocator);

  // Replaces the flag bits; the size stays.
  void set_flags(unsigned char flags);
  void set_drive_number(unsigned int drive);
  // Writes ino and parent ino and appends the name (alignment 4).
  void set_inos(unsigned long long ino, unsigned long long parent_ino, ConstArray<char> entry_name);
  void set_object_base(const ObjectIdV1& object_base);
  void set_timestamps(long long last_accessed, long long content_modified, long long metadata_modified);

  // Sorts the pairs in place by name, then appends them.
  void set_xattrs_nosync(Array<XAttrInput> xattrs);
  // Copies another record's attributes in their order.
  // REQUIRES: the field is still empty (assertion).
  void set_xattrs_nosync(ConstArray<INode::XAttr> xattrs);
  // Sort the pairs in place by (bucket, name, ino), then append them.
  void set_entries_nosync(Array<EntryInoInput> entries);
  void set_entries_to_inos(Array<EntryInoInput> entries);
  // Copy another record's entries in their order.
  // REQUIRES: the field is still empty (assertion).
  void set_entries_nosync(ConstArray<INode::EntryIno> entries);
  void set_entries_to_inos(ConstArray<INode::EntryIno> entries);

  // The record, owned by the builder's allocator; null when it was
  // refused for its size.
  INode* finish() { return refused ? nullptr : inode; }

  struct EntryToInoCompare {
    bool operator()(const EntryInoInput& a, const EntryInoInput& b) const;
  };

  Allocator* allocator;
  INode* inode;
  // A part did not fit; inode is incomplete.
  bool refused = false;
};

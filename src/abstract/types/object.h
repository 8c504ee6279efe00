// Object: one immutable node of a drive's content history: a directory
// (tree node), a file (file node) or a commit. Objects are stored under
// their id, exchanged with the drive server and the desktop addon, and
// referenced by other objects by id.
//
// The id is Object::compute_hash of the object's content (not its bytes):
// the layout of the record, its reserved word, the version nibble and a
// commit's authors do not change it.
//
// Fixed part of every object (24 bytes, little-endian):
//   0   u32   header: bits 0-3 version (1), bits 4-6 type (0x10 tree,
//             0x20 file, 0x30 commit), bit 7 executable, bits 8-31 size
//   4   u32   reserved, 0
//   8   i64   time_created
//   16  RelArray<{RelArray<char> name, RelArray<u8> value}>  xattrs
// Tree (32 bytes): 24 RelArray<{RelArray<char> name, ObjectIdV1 id}> entries.
// File (64 bytes): 24 BlobId blob_id.
// Commit (104 bytes): 24 RelArray<RelArray<char>> authors, 32 ObjectIdV1
//   root, 64 ObjectIdV1 parent, 96 RelArray<{RelPointer<Path> before,
//   RelPointer<Path> after}> rename_hints.
//
// Order rules (the validator enforces them, lookups rely on them): xattrs
// strictly ascending by name; tree entries strictly ascending by (bucket,
// name), bucket = MurmurHash3(name, seed 0) >> 16; names in name order
// (name_order.h).
//
// Read a record only after Object::is_valid passed over its buffer.
//
// Thread safety: a built record is immutable; a builder belongs to one
// thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/types/blob_id.h"
#include "abstract/types/object_id.h"
#include "abstract/types/path.h"
#include "abstract/types/rel_pointer.h"

// Objects are chained inside messages at multiples of 4 bytes, so the
// records must be readable at 4-byte alignment: cap the 8-byte fields' alignment
// at 4. The layout is unchanged (every field already sits at a multiple of its size).
#pragma pack(push, 4)
struct Object {
  static constexpr uint8_t TYPE_TREE_NODE = 0x10;
  static constexpr uint8_t TYPE_FILE_NODE = 0x20;
  static constexpr uint8_t TYPE_COMMIT = 0x30;
  static constexpr uint8_t TYPE_MASK = 0x70;
  static constexpr uint8_t FLAG_EXECUTABLE = 0x80;
  static constexpr uint32_t FIXED_SIZE = 24;

  static constexpr const char* XATTR_DEV_VEMRAFS_FINGERPRINT = "dev.vemrafs.fingerprint";
  static constexpr const char* XATTR_DEV_VEMRAFS_UUID = "dev.vemrafs.uuid";
  static constexpr const char* XATTR_DEV_VEMRAFS_MACHINE_ID = "dev.vemrafs.machine-id";
  static constexpr const char* XATTR_DEV_VEMRAFS_ORIGINAL_TIME_CREATED = "dev.vemrafs.original-time-created";
  static constexpr const char* XATTR_DEV_VEMRAFS_IMPORTED_FROM = "dev.vemrafs.imported-from";
  static constexpr const char* XATTR_DEV_VEMRAFS_SYMLINK = "dev.vemrafs.symlink";
  static constexpr const char* XATTR_DEV_VEMRAFS_TIMES = "dev.vemrafs.times";
  static constexpr const char* XATTR_INC_VEMRA_MACHINE_ID = "inc.vemra.machine-id";
  static constexpr const char* XATTR_INC_VEMRA_ORIGINAL_TIME_CREATED = "inc.vemra.original-time-created";

  // Attribute ids of the attribute-reference keys (AttrRef).
  static constexpr uint8_t XATTR_ID_DEV_VEMRAFS_FINGERPRINT = 1;
  static constexpr uint8_t XATTR_ID_DEV_VEMRAFS_UUID = 2;

  // The value of XATTR_DEV_VEMRAFS_TIMES; both 0 means no times recorded.
  struct XAttrTimes {
    int64_t content_modified;
    int64_t metadata_modified;
  };
  static_assert(sizeof(XAttrTimes) == 16);

  using XAttr = Pair<RelArray<char>, RelArray<unsigned char>>;

  uint32_t header;
  uint32_t reserved;
  int64_t time_created;
  RelArray<XAttr> xattrs;

  static uint32_t size_of(const Object* object);
  static void set_size_of(Object* object, uint32_t size);
  static uint8_t version(const Object* object);
  // One of the three type values.
  static uint8_t type_of(const Object* object) { return static_cast<uint8_t>(object->header & TYPE_MASK); }
  // Bits 4-7: the type and the executable bit.
  static uint8_t type_and_flags_of(const Object* object) { return static_cast<uint8_t>(object->header & 0xF0); }
  static bool is_executable(const Object* object) { return (object->header & FLAG_EXECUTABLE) != 0; }
  // Version 1, type | flags in bits 4-7, size.
  static void set_header(Object* object, uint8_t type, uint8_t flags, uint32_t size);

  // The attribute with that name, or null.
  static const XAttr* get_xattr(const Object* object, ConstArray<char> name);
  // Copies the attribute's value into *out when it exists and holds exactly
  // sizeof(T) bytes (a 32-byte Hash, an 8-byte time); else false and *out
  // is unchanged.
  template <typename T>
  static bool get_xattr(const Object* object, ConstArray<char> name, T* out) {
    const XAttr* xattr = get_xattr(object, name);
    if (xattr == nullptr || xattr->second.size != sizeof(T)) return false;
    std::memcpy(static_cast<void*>(out), xattr->second.get().data, sizeof(T));
    return true;
  }

  // The object id (see the file comment).
  static Hash compute_hash(const Object* object);

  // True when the record lies in buffer and keeps every order rule. The
  // first violated rule that has a message is logged at critical level.
  // Ids inside the record are not checked.
  static bool is_valid(const Object* object, ConstArray<unsigned char> buffer);

  struct XAttrCompare {
    bool operator()(const XAttr& a, const XAttr& b) const;
  };
};
static_assert(sizeof(Object) == 24);

struct ObjectTree : Object {
  static constexpr uint32_t FIXED_SIZE = 32;
  // Entries in one bucket share the top 16 bits of their name's hash.
  static constexpr uint32_t BUCKET_COUNT = 65536;

  using Entry = Pair<RelArray<char>, ObjectIdV1>;

  RelArray<Entry> entries;

  static uint16_t entry_bucket_index(ConstArray<char> name);
  static uint16_t entry_bucket_index(const RelArray<char>& name) { return entry_bucket_index(name.get()); }
  static uint16_t entry_bucket_index(const Entry& entry) { return entry_bucket_index(entry.first.get()); }

  // The index of the entry with that name, or -1.
  static int get_entry_index(const ObjectTree* tree, ConstArray<char> name);
  // The entry's id inside the record, or OBJECT_NONE.
  static const ObjectIdV1& get_entry(const ObjectTree* tree, ConstArray<char> name);

  // The entries hash of a tree (a binary hash tree over the 65,536
  // buckets); a tree with no entries gives the hash of an all-empty tree.
  static Hash compute_entries_hash(const ObjectTree* tree);

  struct EntryCompare {
    bool operator()(const Entry& a, const Entry& b) const;
  };
};
static_assert(sizeof(ObjectTree) == 32);

struct ObjectFile : Object {
  static constexpr uint32_t FIXED_SIZE = 64;
  BlobId blob_id;

  // The blob id of a file record, copied out. Records sit at multiples of 4
  // in stored buffers and maps, while a BlobId wants 8, so the id is never
  // read in place.
  static constexpr uint32_t BLOB_ID_OFFSET = 24;
  static BlobId blob_of(const Object* file) {
    BlobId id;
    std::memcpy(&id, reinterpret_cast<const char*>(file) + BLOB_ID_OFFSET, sizeof(id));
    return id;
  }
};
static_assert(sizeof(ObjectFile) == 64);

struct ObjectCommit : Object {
  static constexpr uint32_t FIXED_SIZE = 104;
  using RenameHint = Pair<RelPointer<Path>, RelPointer<Path>>;

  RelArray<RelArray<char>> authors;
  ObjectIdV1 root;
  ObjectIdV1 parent;
  RelArray<RenameHint> rename_hints;
};
static_assert(sizeof(ObjectCommit) == 104);
#pragma pack(pop)
static_assert(alignof(Object) == 4);

// The object as a commit, or null when it is missing or of another type.
inline const ObjectCommit* as_commit(const Object* object) {
  if (object == nullptr || Object::type_of(object) != Object::TYPE_COMMIT) return nullptr;
  return static_cast<const ObjectCommit*>(object);
}

// The 34-byte key of the database's attribute-reference table: attribute
// id, length, 32 data bytes. Values of at most 32 bytes are kept as they
// are (length = size, rest zero); longer ones as their MD5 followed by 16
// zero bytes, with length 33.
struct AttrRef {
  static constexpr uint8_t MAX_INLINE_SIZE = 32;
  static constexpr uint8_t DIGEST_LENGTH = 33;

  uint8_t id;
  uint8_t length;
  uint8_t data[MAX_INLINE_SIZE];

  static AttrRef create(unsigned char attribute_id, ConstArray<unsigned char> value);
  static bool is_equal(const AttrRef& ref, unsigned char attribute_id, ConstArray<unsigned char> value);
  static bool is_equal(const AttrRef& a, const AttrRef& b);
  static uint8_t attribute_id(const AttrRef& ref) { return ref.id; }
};
static_assert(sizeof(AttrRef) == 34);

// Builds one object in the allocator. Each setter is called at most once;
// setters for another type than the builder's are assertions.
//
// A record never outgrows its 24-bit size word: the first part that would
// take it past record_header::MAX_SIZE refuses the build, every later
// setter does nothing and finish() gives null. A folder with too many or
// too long names is therefore refused whole, never stored with parts
// missing.
class ObjectBuilder {
 public:
  using XAttrInput = Pair<ConstArray<char>, ConstArray<unsigned char>>;
  using EntryInput = Pair<ConstArray<char>, ObjectIdV1>;

  // A zeroed fixed part of the type's size with its header.
  // REQUIRES: type is one of the three type values (assertion).
  ObjectBuilder(Allocator* allocator, unsigned char type, bool executable);

  void set_time_created(long long time);
  // Sorts the pairs in place by name, then appends them.
  void set_xattrs(Array<XAttrInput> xattrs);
  // Copies another record's attributes in their order.
  void set_xattrs(ConstArray<Object::XAttr> xattrs);
  // REQUIRES: a file node.
  void set_file_blob(const BlobId& blob_id);
  // Sorts the pairs in place by (bucket, name), then appends them.
  // REQUIRES: a tree node.
  void set_directory_entries(Array<EntryInput> entries);
  // Copies another tree's entries in their order. REQUIRES: a tree node.
  void set_directory_entries(ConstArray<ObjectTree::Entry> entries);
  // Appends the names in the given order. REQUIRES: a commit.
  void set_commit_authors(ConstArray<ConstArray<char>> authors);
  void set_commit_authors(ConstArray<RelArray<char>> authors);
  // REQUIRES: a commit.
  void set_commit_root(const ObjectIdV1& root);
  void set_commit_parent(const ObjectIdV1& parent);

  // The record, owned by the builder's allocator; null when it was
  // refused for its size.
  Object* finish() { return refused ? nullptr : object; }

  struct XAttrCompare {
    bool operator()(const XAttrInput& a, const XAttrInput& b) const;
  };
  struct EntryCompare {
    bool operator()(const EntryInput& a, const EntryInput& b) const;
  };

  Allocator* allocator;
  Object* object;
  // A part did not fit; object is incomplete.
  bool refused = false;
};

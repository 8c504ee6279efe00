// The inode view: what an inode of a mounted drive looks like right now.
//
// Every question is answered by layering the drive's packed local patch
// over the inode record over the committed object the inode was derived
// from: a child by name, the parent and name of a node, its path, its
// attributes, its extended attributes and its directory listing with
// resumable offsets. The layering order differs per question and is stated
// on each function.
//
// The functions only read through the delegate. Returned names and values
// point into records the delegate returned (valid as long as those are) or
// into the allocator the caller passed. Out-parameters are written only on
// SUCCESS unless a function says otherwise.
//
// Directory offsets: bits 32-47 hold the bucket index of the entry's name
// (ObjectTree::entry_bucket_index), bits 0-31 its position among the
// entries of that bucket in key order, 0-based. Resuming a listing from an
// entry's offset returns that entry first.
//
// Thread safety: runs on the caller's thread inside the delegate's
// transaction; the constants are read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/estimate_direntry_size.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/path.h"

// What derive_attributes computes; fields in their record order.
struct DeriveAttributes {
  uint32_t drive_number;
  ObjectIdV1 object_id;  // the inode's object base
  uint8_t type;          // Object::TYPE_TREE_NODE or Object::TYPE_FILE_NODE
  bool executable;
  bool nosync;  // INode::is_nosync: the node stays out of sync
  int64_t time_last_accessed;
  int64_t time_created;
  int64_t time_metadata_modified;
  int64_t time_content_modified;
  BlobId file_blob_id;  // BLOB_NONE unless a file with a blob
};

// The bits of the derive_attributes mask: which attributes must be taken
// from the local patch and the object. The two modification times come
// from the inode record and the times attribute only.
namespace Attr {
constexpr uint8_t TYPE = 1;  // type and file blob id
constexpr uint8_t EXECUTABLE = 2;
constexpr uint8_t TIME_CREATED = 4;
constexpr uint8_t TIME_METADATA_MODIFIED = 8;
constexpr uint8_t TIME_CONTENT_MODIFIED = 16;
constexpr uint8_t ALL = 31;
}  // namespace Attr

enum class XAttrsOption : uint8_t {
  USER = 0,  // leaves out every name beginning with XATTR_INTERNAL_PREFIX
  ALL = 1,
};

// Names with this prefix are the system's own and hidden from USER lists.
inline constexpr const char* XATTR_INTERNAL_PREFIX = "dev.vemrafs.";

// The Finder information attribute and the value reported for an inode
// whose content cannot be read now: "brokMACS", 0x00, 0x10, 22 zero bytes.
inline constexpr const char* FINDER_INFO_XATTR = "com.apple.FinderInfo";
inline constexpr unsigned char FINDER_INFO_BROKEN[32] = {'b', 'r', 'o', 'k', 'M', 'A', 'C', 'S', 0x00, 0x10};

// One element of a directory listing.
struct DeriveEntry {
  struct Key {
    uint16_t bucket;  // ObjectTree::entry_bucket_index(name)
    ConstArray<char> name;
  };
  struct Value {
    uint64_t ino;
    uint64_t offset;  // resumes the listing at this entry
  };
  // Bucket, then name order (name_order.h): the order of tree entries.
  struct KeyCompare {
    bool operator()(const Key& a, const Key& b) const;
  };
};

using DeriveXAttrMap = DynamicArrayMap<ConstArray<char>, ConstArray<unsigned char>, StringCompare>;
using DeriveEntryList = Array<Pair<DeriveEntry::Key, DeriveEntry::Value>>;

// The directory offset of an entry: bucket << 32 | position.
inline uint64_t derive_offset_make(uint16_t bucket, uint32_t position) {
  return uint64_t{bucket} << 32 | position;
}

// The child of directory dir_ino under name. Order: the local patch's entry
// changes of the directory (the first matching change decides, except that
// a case-insensitive lookup prefers a change that leaves an entry over a
// removal; a removal is ENTRY_NOT_FOUND; a directory the patch creates has
// no other entries,
// a file there gives OBJECT_NOT_A_TREE), then entries_nosync (sets
// *nosync), then entries_to_inos; in each map an exact match comes before
// a case-insensitive one. The directory's object must exist and be a tree
// once the patch has not decided. *nosync, when given, is cleared first;
// *stored_name, when given, receives the name as stored.
// Results: INODE_NOT_FOUND, OBJECT_NOT_FOUND, OBJECT_NOT_A_TREE,
// ENTRY_NOT_FOUND.
ModelResult derive_entry_ino(const IModelDelegate& delegate, uint64_t dir_ino, ConstArray<char> name,
                             uint64_t* ino_out, bool case_insensitive, bool* nosync = nullptr,
                             ConstArray<char>* stored_name = nullptr);

// Parent ino and entry name of an inode: the record's, unless the local
// patch moved the node (the new place) or only unlinked it (parent 0, empty
// name). Ino 0 gives parent 0 and an empty name. INODE_NOT_FOUND when the
// inode is missing.
ModelResult derive_parent_ino(const IModelDelegate& delegate, uint64_t ino, uint64_t* parent_out,
                              ConstArray<char>* name_out);

// Notices that a walk up the parents of derive_parent_ino has come back to
// an inode it passed: parents that form a cycle (a damaged record or local
// patch) would otherwise keep the walk going forever. It remembers one
// inode at a time, moved up after windows of 1, 2, 4, 8... steps (Brent's
// method), so a walk that reaches a cycle of length c after n steps stops
// within about 2n + 3c steps, and a walk without a cycle is never stopped.
class ParentWalkGuard {
 public:
  explicit ParentWalkGuard(uint64_t start_ino) : remembered_(start_ino) {}

  // Call with each inode the walk steps to; true when it was passed before.
  bool revisited(uint64_t ino) {
    if (ino == remembered_) return true;
    if (++steps_ == window_) {
      remembered_ = ino;
      steps_ = 0;
      window_ *= 2;
    }
    return false;
  }

 private:
  uint64_t remembered_;
  uint64_t steps_ = 0;
  uint64_t window_ = 1;
};

// The path from ancestor_ino down to ino, built in the allocator; empty
// when ino is the ancestor. INODE_NOT_FOUND when a step up fails or ends at
// parent 0 before the ancestor; INVALID_DATA when the parents form a cycle
// that does not pass the ancestor.
ModelResult derive_path(const IModelDelegate& delegate, uint64_t ino, uint64_t ancestor_ino, Allocator* allocator,
                        Path** path_out);
// The same from the root inode of the inode's drive.
ModelResult derive_path(const IModelDelegate& delegate, uint64_t ino, Allocator* allocator, Path** path_out);

// The inode at path below start_ino, one derive_entry_ino per component;
// the first failure is returned. The empty path gives start_ino.
ModelResult derive_ino(const IModelDelegate& delegate, uint64_t start_ino, const Path* path, uint64_t* ino_out,
                       bool case_insensitive);

// Attributes of an inode. For each bit of mask among TYPE, EXECUTABLE and
// TIME_CREATED: the first operation of the local patch on the node that
// sets it, else (a node the patch creates) tree/file from the input,
// creation time 0, not executable, else the object. The modification
// times come from the record, replaced by non-zero halves of a 16-byte
// "dev.vemrafs.times" attribute when their bit is in the mask.
// Results: INODE_NOT_FOUND, OBJECT_NOT_FOUND (the object was needed and is
// missing or neither tree nor file).
ModelResult derive_attributes(const IModelDelegate& delegate, uint64_t ino, DeriveAttributes* out, uint8_t mask);

// The two times of "dev.vemrafs.times"; both zero unless the attribute is
// found with exactly 16 bytes. Returns derive_xattr's result; *times is
// zeroed first in every case.
ModelResult derive_xattr_times(const IModelDelegate& delegate, uint64_t ino, Object::XAttrTimes* times);

// Every extended attribute of an inode, set into *map (not cleared first).
// Precedence: local patch over nosync attributes over the broken Finder
// information over the object. With USER, names beginning with
// XATTR_INTERNAL_PREFIX are skipped at every layer.
// Results: INODE_NOT_FOUND, OBJECT_NOT_FOUND.
ModelResult derive_xattr_list(const IModelDelegate& delegate, uint64_t ino, DeriveXAttrMap* map, XAttrsOption option);

// One extended attribute (name compared exactly). Order: the broken Finder
// information of an unreadable inode, then nosync attributes (an empty
// value counts), then the local patch (a removal is XATTR_NOT_FOUND), then
// the object (an empty value is XATTR_NOT_FOUND).
// Results: INODE_NOT_FOUND, OBJECT_NOT_FOUND, XATTR_NOT_FOUND.
ModelResult derive_xattr(const IModelDelegate& delegate, uint64_t ino, ConstArray<char> name,
                         ConstArray<unsigned char>* value_out);

// The directory offset of child_ino among the committed entries
// (entries_to_inos) of dir_ino. Results: INODE_NOT_FOUND, ENTRY_NOT_FOUND.
ModelResult derive_offset(const IModelDelegate& delegate, uint64_t dir_ino, uint64_t child_ino, uint64_t* offset_out);

// The number of entries of a directory: the full listing with nosync
// entries. Writes 0 on failure and returns the failure.
ModelResult derive_num_entries(const IModelDelegate& delegate, uint64_t dir_ino, size_t* count_out);

// The entries of directory dir_ino from offset on, in KeyCompare order,
// each with its own offset. Nosync entries shadow committed ones of the
// same name, the local patch's entry changes apply on top. Committed and
// nosync entries are read until the sum of the estimator's sizes reaches
// budget (the entry that reaches it is still listed); the listing then
// ends at the last entry read, so that resuming after it misses nothing.
// The map and the listing live in the allocator.
// Results: INODE_NOT_FOUND, OBJECT_NOT_FOUND, OBJECT_NOT_A_TREE.
ModelResult derive_entries(const IModelDelegate& delegate, uint64_t dir_ino, uint64_t offset, size_t budget,
                           Allocator* allocator, EstimateDirentrySize* estimator, DeriveEntryList* entries_out,
                           bool skip_nosync);

// Whether directory dir_ino can still be stored once its pending changes
// and one more are committed: the change adds an entry named added and,
// when removed is not empty, takes away the entry named removed. Both of
// the folder's records count, its tree object and its inode, neither of
// which may outgrow its 24-bit size word. Reckoned from the sizes of the
// records and of the local patch's changes to the folder, without
// building anything; where a change's effect is not known (an attribute
// that may replace another) it is counted as growth, so a folder that
// passes always fits.
// Results: SUCCESS, TOO_LARGE, INODE_NOT_FOUND, OBJECT_NOT_FOUND.
ModelResult derive_entry_fits(const IModelDelegate& delegate, uint64_t dir_ino, ConstArray<char> added,
                              ConstArray<char> removed = {});

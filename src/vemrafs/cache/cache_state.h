// CacheState: the daemon's in-memory picture of the cache, laid over the
// drives' inode trees. It holds the inodes that matter to the cache
// (pinned inodes, inodes whose contents are cached or in transfer, and all
// their ancestors up to the drive's root), the cache files found on disk or
// referenced by those inodes, the links between the two, the pin state of
// every inode it holds and twelve statistics per inode, summed by
// directories over their subtrees.
//
// The state is never stored: the cache manager builds it from the cache
// directories, the database and the transfer set, and changes it only
// through CacheStateUpdate batches (cache_state_update.h).
//
// Consistency (checked by assert_state_is_valid below): an
// inode's parent is held and lists it among its children; an inode's blob
// has a cache file whose ino_refs list it; children are held and name
// their parent; a cache file's parent is held and lists it among its
// children; every ino of ino_refs is held and shows the blob; every root
// of roots is held. An inode is held only together with all its ancestors.
//
// Thread safety: main event loop only, without locks. The workers of a
// parallel tree walk read it while the main loop waits for them, so no
// batch is open then.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "abstract/base/allocator.h"
#include "abstract/base/box.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/object.h"
#include "abstract/types/rel_pointer.h"

// Orders inode numbers ascending (unsigned).
struct InoCompare {
  bool operator()(uint64_t a, uint64_t b) const { return a < b; }
};

enum class PinState : uint8_t {
  NOT_PINNED = 0,
  PINNED = 1,     // the inode is pinned explicitly
  INHERITED = 2,  // a pinned ancestor pins it
};

// The twelve statistics of an inode, in the order of CacheINodeInfo's
// counters. A file's describe that file; a directory's are the sums over
// its children.
struct INodeStats {
  static constexpr int COUNT = 12;
  int64_t pinned_file_count;
  int64_t pinned_file_size;
  int64_t pinned_bytes_on_disk;
  int64_t cached_file_count;
  int64_t cached_file_size;
  int64_t cached_bytes_on_disk;
  int64_t cached_bytes_allocated;
  int64_t external_file_count;
  int64_t external_file_size;
  int64_t transfer_file_count;
  int64_t transfer_file_size;
  int64_t transfer_bytes_uploaded;
};
static_assert(sizeof(INodeStats) == INodeStats::COUNT * sizeof(int64_t));

// One inode of the state: a self-contained record (fixed part, then the
// name bytes and the child inos appended behind it), so that it can be
// copied in one piece. Build and rebuild records with INodeInfoBuilder.
//
// Layout (little-endian; references count from their own offset field):
//   0    u32                 size of the whole record
//   4    u8                  mark (used only inside the sweep; 0 otherwise)
//   5    u8                  type: Object::TYPE_TREE_NODE or TYPE_FILE_NODE
//   8    RelArray<char>      name in the parent directory
//   16   u64                 parent_ino, 0 for a drive's root
//   24   u32                 drive
//   28   RelArray<u64>       children held by the state, ascending, unique
//   40   BlobId              blob_id, BLOB_NONE for none
//   80   u8                  pin_state (PinState)
//   88   INodeStats          stats
// The name is appended at 4-byte alignment, the children at 8-byte
// alignment so that they are read as aligned u64 words; padding is zero.
struct INodeInfo {
  static constexpr uint32_t FIXED_SIZE = 184;

  uint32_t size;
  uint8_t mark;
  uint8_t type;
  uint8_t reserved_6[2];
  RelArray<char> name;
  uint64_t parent_ino;
  uint32_t drive;
  RelArray<uint64_t> children;
  BlobId blob_id;
  PinState pin_state;
  uint8_t reserved_81[7];
  INodeStats stats;

  static uint32_t size_of(const INodeInfo* info) { return info->size; }
  static void set_size_of(INodeInfo* info, uint32_t size) { info->size = size; }

  bool is_dir() const { return type == Object::TYPE_TREE_NODE; }
  // True when the children hold ino (binary search).
  static bool has_child(const INodeInfo* info, uint64_t ino);
};
static_assert(sizeof(INodeInfo) == INodeInfo::FIXED_SIZE);

// Builds INodeInfo records in an allocator. Set the scalar fields through
// info(), the name and the children, then finish once.
class INodeInfoBuilder {
 public:
  // A zero-filled fixed part with blob_id BLOB_NONE, no name, no children.
  explicit INodeInfoBuilder(Allocator* allocator);
  // Every field of from (fixed fields, statistics, pin state, name and
  // children) copied; mark is cleared.
  INodeInfoBuilder(Allocator* allocator, const INodeInfo* from);
  INodeInfoBuilder(const INodeInfoBuilder&) = delete;
  INodeInfoBuilder& operator=(const INodeInfoBuilder&) = delete;

  // The fixed part being built; its name and children are set by finish.
  INodeInfo* info() { return info_; }
  // The bytes are copied at finish and must live until then.
  void set_name(ConstArray<char> name) { name_ = name; }
  DynamicArraySet<uint64_t, InoCompare>& children() { return children_; }

  // Appends the name and the children and returns the record, valid as
  // long as the allocator's block.
  INodeInfo* finish();

 private:
  Allocator* allocator_;
  INodeInfo* info_;
  ConstArray<char> name_;
  DynamicArraySet<uint64_t, InoCompare> children_;
};

// One cache file of the state, owned by CacheState::cache_files. The sets
// keep their first elements inline and must not be moved, hence the
// object stays where it was made.
struct CacheFileInfo {
  static constexpr uint64_t INLINE_INO_REFS = 16;
  static constexpr uint64_t INLINE_CHILDREN = 8;

  uint8_t mark = 0;          // used only inside the sweep
  uint8_t found = 0;         // the cache file exists in the cache directories
  uint8_t external = 0;      // its data is an outside file
  uint8_t in_transfers = 0;  // the blob had a transfer at the last transfer_change
  BlobId parent = BLOB_NONE;  // a draft's committed blob, else BLOB_NONE
  // The inodes of the state whose blob_id is this blob.
  DynamicArraySetFixed<uint64_t, InoCompare, INLINE_INO_REFS> ino_refs;
  // The cache files whose parent is this blob.
  DynamicArraySetFixed<BlobId, BlobId::Compare, INLINE_CHILDREN> children;
  int64_t peeked_at = 0;         // ms since the epoch: meta header last read
  int64_t peeked_actual_at = 0;  // allocated size last read
  int64_t last_access = 0;       // as stored in the meta header
  int64_t found_at = 0;          // first found on disk; 0 until then
  uint64_t size = 0;
  uint64_t bytes_on_disk_estimate = 0;  // present pages x 16 KiB, at most size; 0 when external
  uint64_t bytes_allocated = 0;
  uint64_t bytes_uploaded = 0;  // bytes of the chunks in UPLOAD_DONE

  CacheFileInfo() = default;
  CacheFileInfo(const CacheFileInfo&) = delete;
  CacheFileInfo& operator=(const CacheFileInfo&) = delete;
};

struct CacheState {
  using INodeMap = std::map<uint64_t, Box<INodeInfo>, InoCompare>;
  using CacheFileMap = std::map<BlobId, std::unique_ptr<CacheFileInfo>, BlobId::Compare>;

  CacheState() = default;
  CacheState(const CacheState&) = delete;
  CacheState& operator=(const CacheState&) = delete;

  // Every inode the state holds.
  INodeMap inodes;
  // Every cache file found on disk or referenced by an inode of the state,
  // and the committed parents of known drafts.
  CacheFileMap cache_files;
  // The root inode of each drive whose root is in inodes, by drive number.
  std::map<uint32_t, uint64_t> roots;
  // This machine's drafts that entered cache_files when found on disk.
  std::set<BlobId, BlobId::Compare> own_drafts;
  // The own drafts whose transfer the next transfers-change tick looks at
  // beside those the transfer set noted: each entry of own_drafts made
  // since the last tick (its cache file entry starts outside the
  // transfers). all_own_drafts_due: every one (a state nobody looked at).
  std::set<BlobId, BlobId::Compare> own_drafts_due;
  bool all_own_drafts_due = true;
  // The explicitly pinned inodes, kept equal to the database's pins by the
  // cache manager. An unlinked inode stays until its pin is removed.
  Allocator pins_allocator;
  DynamicArraySet<uint64_t, InoCompare> pins{&pins_allocator};
  // Cache files whose meta header named a parent that would close a cycle
  // (itself or one of its drafts); the parent was ignored and logged once.
  std::set<BlobId, BlobId::Compare> refused_parents;

  // The questions eviction asks about a cache file; each holds for a
  // committed blob when it holds for one of its drafts (children). The
  // walk visits each entry once, whatever the links say.
  // Pinned: an inode using it is pinned. False without an entry.
  static bool is_pinned(const CacheState* cache_state, const BlobId& blob);
  // In transfers: global::transfers has it (read there, not from the
  // in_transfers flags), even without an entry.
  static bool is_in_transfers(const CacheState* cache_state, const BlobId& blob);
  // Referenced: an inode of the state uses it. False without an entry.
  static bool is_referenced(const CacheState* cache_state, const BlobId& blob);

  // Prints a table of every inode to standard output: ino, pin ("**"
  // explicit, "*" inherited), path from the root, cached bytes and, for
  // inodes with pinned files, the pinned size and how much of it is on
  // disk. A debugging aid. REQUIRES: a consistent state.
  static void dump_state(const CacheState* cache_state);
};

// Checks the consistency rules above in order: each inode (ascending) for
// its parent link, blob link and children, each cache file (BlobId order)
// for its parent link, inode users and children, then every root. Reports
// the first violation by printing "assert_state_is_valid(N)" on standard
// output (rule 9 logs on the "cache_state" logger at error level instead)
// and returns false. Never stops the process.
bool assert_state_is_valid(const CacheState* cache_state);

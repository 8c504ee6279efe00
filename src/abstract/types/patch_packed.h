// PatchPacked: a Patch packed into one relocatable record for the database
// (a drive's local patch), the wire and the addon.
//
// Layout (little-endian; offsets from the start of each part):
//   PatchPacked (20):     0 u32 bits 0-30 size, bit 31 set for another
//                           format that this system does not read
//                         4 RelArray<PatchPackedInput> inputs
//                         12 RelArray<PatchPackedOp> operations
//   PatchPackedInput (24): 0 u8 type byte, 1 three zero bytes,
//                         4 ENTRY: RelArray<char> name; UNLINKED:
//                           RelPointer<ObjectIdV1> (0 without an id) and 4
//                           zero bytes; otherwise 0
//                         12 i32 parent_ref (ENTRY; else 0), 16 u64 ino
//   PatchPackedOp (48):   0 u8 flags (FLAG_*), 1 three zero bytes,
//                         4 i32 input_ref, 8 i64 time before, 16 i64 time
//                         after, 24 RelArray<SetXAttr>, 32 RelArray<SetEntry>,
//                         40 RelPointer<BlobId> blob before, 44 blob after
//   SetXAttr (24): name, value before, value after (RelArrays; an empty
//                  value has offset 0)
//   SetEntry (16): RelArray<char> name, i32 before, i32 after
// Packing the same patch always gives the same bytes: every append follows
// from the content.
//
// Read a record only after PatchPacked::is_valid passed over its buffer.
//
// Thread safety: a built record is immutable.
#pragma once

#include <cstdint>
#include <vector>

#include "abstract/types/packed_u64.h"
#include "abstract/types/patch.h"
#include "abstract/types/rel_pointer.h"

struct PatchPackedInput {
  uint8_t type_byte;
  uint8_t zero[3];
  union {
    RelArray<char> entry_name;
    RelPointer<ObjectIdV1> unlinked_object_id;
  };
  int32_t parent_ref;
  PackedU64 ino;
};
static_assert(sizeof(PatchPackedInput) == 24);

struct PatchPackedOp {
  static constexpr uint8_t FLAG_TIME = 1;
  static constexpr uint8_t FLAG_XATTRS = 2;
  static constexpr uint8_t FLAG_ENTRIES = 4;
  static constexpr uint8_t FLAG_BLOB = 8;
  static constexpr uint8_t FLAG_EXECUTABLE_SET = 16;
  static constexpr uint8_t FLAG_EXECUTABLE_CLEARED = 32;

  struct SetXAttr {
    RelArray<char> name;
    RelArray<unsigned char> before;
    RelArray<unsigned char> after;
    bool is_removal() const { return after.data.offset == 0; }
  };
  static_assert(sizeof(SetXAttr) == 24);

  struct SetEntry {
    RelArray<char> name;
    int32_t before;
    int32_t after;
    bool is_removal() const { return after == 0; }
  };
  static_assert(sizeof(SetEntry) == 16);

  struct SetBlob {
    RelPointer<BlobId> before;
    RelPointer<BlobId> after;
    // BLOB_NONE for a null pointer.
    const BlobId& read_before() const { return before.is_null() ? BLOB_NONE : *before.get(); }
    const BlobId& read_after() const { return after.is_null() ? BLOB_NONE : *after.get(); }
  };

  uint8_t flags;
  uint8_t zero[3];
  int32_t input_ref;
  int64_t time_before;
  int64_t time_after;
  RelArray<SetXAttr> xattrs;
  RelArray<SetEntry> entries;
  SetBlob blob;
};
static_assert(sizeof(PatchPackedOp) == 48);

struct PatchPacked {
  static constexpr uint32_t FIXED_SIZE = 20;
  static constexpr uint32_t OTHER_FORMAT_BIT = 0x80000000u;

  uint32_t size_and_format;
  RelArray<PatchPackedInput> inputs;
  RelArray<PatchPackedOp> operations;

  static uint32_t size_of(const PatchPacked* patch) { return patch->size_and_format & ~OTHER_FORMAT_BIT; }
  // Keeps bit 31.
  static void set_size_of(PatchPacked* patch, uint32_t size) {
    patch->size_and_format = (patch->size_and_format & OTHER_FORMAT_BIT) | (size & ~OTHER_FORMAT_BIT);
  }
  static void set_header(PatchPacked* patch, uint32_t size, bool is_v1) {
    patch->size_and_format = (size & ~OTHER_FORMAT_BIT) | (is_v1 ? 0 : OTHER_FORMAT_BIT);
  }
  static bool is_v1(const PatchPacked* patch) { return (patch->size_and_format & OTHER_FORMAT_BIT) == 0; }

  // The index of the first input with that ino, or 0.
  static int ino_to_input_ref(const PatchPacked* patch, unsigned long long ino);

  // Bounds, counts, types and the flag conditions; no logging. Also
  // rejects a cycle of ENTRY parents. Operation order, name order and the
  // input counters are not checked.
  static bool is_valid(const PatchPacked* patch, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(PatchPacked) == 20);

// REQUIRES: Patch::is_valid(patch) (assertion). The record lies in the
// allocator.
PatchPacked* patch_pack(Allocator* allocator, const Patch& patch);
// patch_pack for a patch not known to be valid: false (logged by
// Patch::is_valid when it refuses it; *out untouched) when either
// validator refuses it.
bool patch_pack_if_valid(Allocator* allocator, const Patch& patch, PatchPacked** out);
// patch_pack for a patch whose maker has shown it valid by checking what
// it changed (the local head's kept squash), into block (room bytes, at
// least patch_packed_size_bound(patch), kept by the maker so that the walk
// over the whole patch is spared too): the two whole checks, which cost
// the size of the patch each, run only in builds without NDEBUG (the ones
// the tests run in). Never for a patch from outside.
PatchPacked* patch_pack_shown_valid(uint8_t* block, uint64_t room, const Patch& patch);

// How a patch came from an earlier state of it: the earlier inputs first,
// unchanged but for the ino of those in ino_changed, then new ones; the
// earlier operations all kept, unchanged but for those on the inputs in
// changed_ops (ascending), among new ones; the entries of a changed
// operation changed only by the insertions listed in inserted_entries
// (input, name; ascending by input), or else rebuilt.
struct PatchPackedEdit {
  std::vector<int32_t> ino_changed;
  std::vector<int32_t> changed_ops;
  std::vector<Pair<int32_t, ConstArray<char>>> inserted_entries;
};
// patch_pack_shown_valid's record of patch, built from earlier, the record
// of the earlier state edit leads from: the unchanged parts (the earlier
// inputs' table and names, each unchanged operation's attributes, entries
// and blobs, the earlier entries of an operation that gained some) are
// copied in runs with their references moved, only what changed is packed
// afresh. A local patch of many changes takes about one copy of the record
// per change this way, not the packing of every name. Without NDEBUG the
// bytes are checked against the packer's.
PatchPacked* patch_repack_shown_valid(uint8_t* block, uint64_t room, const PatchPacked* earlier, const Patch& patch,
                                      const PatchPackedEdit& edit);
// The room packing the patch may take at most: a sum over its inputs,
// operations, names and values plus a few constants.
uint64_t patch_packed_size_bound(const Patch& patch);
// A patch whose names, values and ids point into the record, which must
// outlive it. REQUIRES: PatchPacked::is_valid.
Patch patch_unpack(Allocator* allocator, const PatchPacked* packed);

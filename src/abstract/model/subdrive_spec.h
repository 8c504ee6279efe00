// SubdriveSpec: the set of paths a sub-drive shows of its master drive. A
// drive token may carry it in its "paths" claim; the drive connection keeps
// a copy, the file-system operations and the sync decide with it which
// changes are allowed and what part of a patch may be sent, and the splice
// functions cut the sub-drive's tree out of the master tree and put it back.
// A null SubdriveSpec pointer means no restriction: the whole drive.
//
// Layout (little-endian, relative offsets):
//   0   u32                   size of the record in bytes
//   4   RelArray<Entry>       entries in ascending path order (Path::cmp);
//                             the table follows at offset 12 (offset 4), or
//                             count 0 and offset 0 when there are none
//   12  Entry[count]          8 bytes each:
//         0  u8               flags (FLAG_SUBTREE; no other bit defined)
//         1  3 bytes          zero
//         4  RelPointer<Path> the entry's path
//   then one Path record per entry, in entry order, each at a multiple of 4
//   bytes from the record start (zero padding before it).
//
// A record made by build has no two equal paths and no path below another
// entry's path; the root path, when present, is the only entry.
//
// Read a record only after SubdriveSpec::is_valid passed over its buffer.
//
// Thread safety: a built record is immutable.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/types/jwt.h"
#include "abstract/types/path.h"
#include "abstract/types/rel_pointer.h"

struct SubdriveSpec {
  static constexpr uint32_t FIXED_SIZE = 12;
  // The entry admits the whole subtree below its path.
  static constexpr uint8_t FLAG_SUBTREE = 0x02;

  struct Entry {
    uint8_t flags;
    uint8_t zero[3];
    RelPointer<Path> path;
  };

  uint32_t size;
  RelArray<Entry> entries;

  static uint32_t size_of(const SubdriveSpec* spec) { return spec->size; }
  static void set_size_of(SubdriveSpec* spec, uint32_t size) { spec->size = size; }

  // True when the record and everything it points to lies inside buffer
  // (bounds of the whole buffer, not of the record's size). The flags are
  // not examined.
  static bool is_valid(const SubdriveSpec* spec, ConstArray<unsigned char> buffer);

  // A record of the given paths, each entry with flags, in the allocator.
  // The paths are sorted (the caller's array is left as it is); duplicates
  // and paths below another given path are dropped. An empty list gives a
  // record without entries, which admits nothing. Never null.
  static SubdriveSpec* build(Allocator* allocator, ConstArray<const Path*> paths, unsigned char flags);

  // Reads the token's "paths" claim: a JSON array of "/"-separated path
  // strings. *out becomes null (the whole drive) when the claim is absent or
  // one of its strings names the root ("" or "/"), else a record built with
  // FLAG_SUBTREE in the allocator. False, leaving *out unchanged, when the
  // claim is not JSON, not an array, or holds an element that is not a
  // string.
  static bool read_from_jwt(Allocator* allocator, const JWT* jwt, SubdriveSpec** out);
};
static_assert(sizeof(SubdriveSpec) == 12);
static_assert(sizeof(SubdriveSpec::Entry) == 8);

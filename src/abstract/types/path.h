// Path: a sequence of raw entry names (one per directory level, outermost
// first, no separators inside) stored as one relocatable record. Paths sit
// inside other records (commit rename hints, sub-drive path sets) and
// in sorted sets of the model.
//
// Layout (little-endian):
//   0  u32                        record size in bytes (the whole word)
//   4  RelArray<RelArray<char>>   components, 8-byte elements
// PathBuilder::finish lays out the 12-byte fixed part, the element table
// directly at offset 12 (offset field 4) when there is a component, then
// the name bytes in order without gaps or terminators. Paths are compared
// and hashed byte for byte, so every path must be built that way. The empty
// path is {12, 0, 0}.
//
// Thread safety: a built path is immutable; a builder belongs to one thread.
#pragma once

#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/rel_pointer.h"
#include "abstract/utils/name_safety.h"

struct Path {
  static constexpr uint32_t FIXED_SIZE = 12;

  uint32_t record_size;
  RelArray<RelArray<char>> components;

  static uint32_t size_of(const Path* path) { return path->record_size; }
  static void set_size_of(Path* path, uint32_t size) { path->record_size = size; }

  // The fixed part, the declared size, the element table and every name lie
  // inside buffer. Names are not inspected (any bytes, possibly empty).
  static bool is_valid(const Path* path, ConstArray<unsigned char> buffer);

  // The same pointer, or the same size and bytes.
  static bool equal(const Path* a, const Path* b);
  // Component by component in name order (name_order.h); when one path is
  // a prefix of the other, the shorter sorts first, so a path sorts
  // directly before its descendants.
  static int cmp(const Path* a, const Path* b);
  struct Compare {
    bool operator()(const Path* a, const Path* b) const { return cmp(a, b) < 0; }
  };
  // True when ancestor has fewer components than path and each equals the
  // path's component at the same index. A path is not its own descendant.
  static bool is_descendant(const Path* path, const Path* ancestor);

  // The components in their safe form for the given safety, joined with
  // the separator, no leading or trailing separator; zero-terminated in the
  // allocator. The empty path gives the empty text.
  static ConstArray<char> to_string(const Path* path, Allocator* allocator, char separator, NameSafety safety);
  // Splits text at every separator, drops empty pieces (leading, trailing,
  // doubled separators), decodes each piece's escapes and builds the path
  // in the allocator.
  static Path* from_c_string(Allocator* allocator, const char* text, char separator);
};
static_assert(sizeof(Path) == 12);

// Collects names and lays out a Path. The named bytes are not copied until
// finish and must stay alive until then.
class PathBuilder {
 public:
  explicit PathBuilder(Allocator* allocator) : allocator_(allocator), names_(allocator) {}

  void append(ConstArray<char> name) { names_.push_back(name); }
  // Every component of path, in order.
  void append(const Path* path);
  // Drops the last name; nothing when there is none.
  void pop_last() {
    if (!names_.empty()) names_.pop_back();
  }
  // For callers that collect names from a leaf upwards.
  void reverse() { names_.reverse(); }

  // A new record in the builder's allocator (see the layout above).
  Path* finish();

 private:
  Allocator* allocator_;
  DynamicArray<ConstArray<char>> names_;
};

/*
 * Checks, compares, prints and builds path records. Building runs through PathBuilder, which
 * gathers views of the name bytes and copies them only in finish; from_c_string feeds it one
 * decoded piece at a time. Because finish places its parts in a fixed order, equal can compare
 * whole records as raw bytes, while cmp and is_descendant walk the components.
 */
#include "abstract/types/path.h"

#include <cstring>

#include "abstract/types/name_order.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_validator.h"

namespace {
constexpr uint64_t PATH_TABLE_ALIGNMENT = 4;
constexpr uint64_t PATH_NAME_ALIGNMENT = 1;
}  // namespace

bool Path::is_valid(const Path* path, ConstArray<unsigned char> buffer) {
  // The order matters: size_of and components are read from the fixed part, and the loop reads the
  // table's elements, so each is bounded before it is used.
  if (!check_bounds_fixed_aligned(buffer, path)) return false;
  if (!check_bounds_dynamic(buffer, path)) return false;
  if (!check_bounds_array_aligned(buffer, path->components)) return false;
  for (const RelArray<char>& name : path->components) {
    if (!check_bounds_array(buffer, name)) return false;
  }
  return true;
}

bool Path::equal(const Path* a, const Path* b) {
  if (a == b) return true;
  return size_of(a) == size_of(b) && std::memcmp(a, b, size_of(a)) == 0;
}

int Path::cmp(const Path* a, const Path* b) {
  uint32_t count_a = a->components.size;
  uint32_t count_b = b->components.size;
  uint32_t common = count_a < count_b ? count_a : count_b;
  for (uint32_t i = 0; i < common; ++i) {
    int result = name_cmp(a->components[i].get(), b->components[i].get());
    if (result != 0) return result;
  }
  return static_cast<int>(count_a) - static_cast<int>(count_b);
}

bool Path::is_descendant(const Path* path, const Path* ancestor) {
  // Also keeps every index below within path. An empty ancestor matches any path with at least one
  // component.
  if (ancestor->components.size >= path->components.size) return false;
  for (uint32_t i = 0; i < ancestor->components.size; ++i) {
    if (!(ancestor->components[i].get() == path->components[i].get())) return false;
  }
  return true;
}

ConstArray<char> Path::to_string(const Path* path, Allocator* allocator, char separator, NameSafety safety) {
  DynamicArray<char> text(allocator);
  for (uint32_t i = 0; i < path->components.size; ++i) {
    if (i > 0) text.push_back(separator);
    text.append(name_unsafe_to_safe(allocator, path->components[i].get(), safety));
  }
  // The terminator is stored but left out of the returned size.
  text.push_back(0);
  return {text.size - 1, text.data};
}

Path* Path::from_c_string(Allocator* allocator, const char* text, char separator) {
  PathBuilder builder(allocator);
  const char* piece = text;
  for (const char* cursor = text;; ++cursor) {
    if (*cursor != separator && *cursor != 0) continue;
    // With '/' as separator, "a//b" reaches the second slash with cursor equal to piece and adds
    // nothing; the terminating zero closes the last piece before the loop ends.
    if (cursor > piece) builder.append(name_safe_to_unsafe(allocator, {uint64_t(cursor - piece), piece}));
    if (*cursor == 0) break;
    piece = cursor + 1;
  }
  return builder.finish();
}

void PathBuilder::append(const Path* path) {
  for (const RelArray<char>& name : path->components) names_.push_back(name.get());
}

Path* PathBuilder::finish() {
  auto* path = static_cast<Path*>(allocator_->alloc(Path::FIXED_SIZE));
  std::memset(path, 0, Path::FIXED_SIZE);
  // alloc_array_into appends at the size stored here, so it must be set first.
  path->record_size = Path::FIXED_SIZE;
  if (names_.empty()) return path;

  alloc_array_into<RelArray<char>>(allocator_, &path, names_.size, PATH_TABLE_ALIGNMENT);
  // The table sits right after the fixed part; offsets are taken after each
  // append because the record may move.
  auto table_of = [](Path* p) { return reinterpret_cast<RelArray<char>*>(reinterpret_cast<uint8_t*>(p) + Path::FIXED_SIZE); };
  path->components.set(ConstArray<RelArray<char>>(names_.size, table_of(path)));
  for (uint64_t i = 0; i < names_.size; ++i) {
    // For "a" and "bc" the table fills bytes 12 to 27, the names land at 28 and 29, and the record
    // ends at 31 bytes.
    Array<char> bytes = copy_array_into(allocator_, &path, names_[i], PATH_NAME_ALIGNMENT);
    table_of(path)[i].set(bytes);
  }
  return path;
}

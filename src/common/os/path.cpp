/*
 * Builds and takes apart '/'-separated paths purely as bytes, and asks the system for the working
 * directory, the executable and the home directory. Operations that make a new path allocate from
 * the caller's allocator and end the bytes with a 0, while the splitting ones return views into
 * their argument without allocating. Failure to obtain a path from the system is reported as the
 * null path.
 */
#include "common/os/path.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "abstract/base/assert.h"
#include "common/os/executable_path.h"

namespace {

constexpr size_t kCwdBufferSize = 1024;
// Extensions are short; with_extension stages the extension in this much
// stack space before its one allocation in the caller's allocator.
constexpr size_t kExtensionScratchSize = 32;

// One allocation of size + 1 bytes: the bytes, then the terminator.
OSPath make_terminated(Allocator* allocator, const char* bytes, uint64_t size) {
  ConstArray<char> copy = allocator->copy_string({size, bytes});
  return {copy.size, copy.data};
}

// Bytes that never occur in an extension: whitespace, the separator and
// punctuation that shells and URLs give meaning to. Meeting one while looking
// for the '.' means the name has no extension.
bool is_extension_stop(unsigned char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '!':
    case '#': case '$': case '%': case '&':
    case '(': case ')': case '*': case ',': case '/':
    case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '`':
    case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// Index of the last '/', or -1.
int64_t last_separator(OSPath path) {
  // i is one past the index examined, so the unsigned counter can stop at 0 without wrapping, also
  // for an empty path.
  for (uint64_t i = path.size; i > 0; --i) {
    if (path.data[i - 1] == '/') return static_cast<int64_t>(i - 1);
  }
  return -1;
}

OSPath join_parts(Allocator* allocator, const ConstArray<char>* parts, uint64_t count) {
  uint64_t length = 0, non_empty = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (parts[i].size == 0) continue;
    length += parts[i].size;
    ++non_empty;
  }
  // One separator fewer than there are non-empty parts: "a", "" and "b" give 2 + 1 = 3 bytes,
  // "a/b". The check keeps the subtraction from wrapping when every part is empty.
  if (non_empty > 0) length += non_empty - 1;
  auto* out = static_cast<char*>(allocator->alloc(length + 1));
  uint64_t cursor = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (parts[i].size == 0) continue;
    // A cursor above 0 means a part has already been written, so skipped empty parts never cause a
    // leading or doubled separator. This must match the length computed above, which sized the
    // buffer.
    if (cursor > 0) out[cursor++] = '/';
    std::memcpy(out + cursor, parts[i].data, parts[i].size);
    cursor += parts[i].size;
  }
  out[cursor] = 0;
  return {length, out};
}

}  // namespace

OSPath OSPath::from_string(Allocator* allocator, ConstArray<char> text) {
  return make_terminated(allocator, text.data, text.size);
}

OSPath OSPath::from_c_string(Allocator* allocator, const char* text) {
  return make_terminated(allocator, text, std::strlen(text));
}

ConstArray<char> OSPath::to_string(Allocator*, OSPath path) { return {path.size, path.data}; }

const char* OSPath::to_c_string(Allocator* allocator, OSPath path) {
  // The copy is needed because a view from `parent` or `basename` need not have a 0 byte after its
  // last byte.
  return make_terminated(allocator, path.data, path.size).data;
}

OSPath OSPath::parent(OSPath path) {
  int64_t k = last_separator(path);
  // The data pointer is kept even when the size is 0, so an empty parent of a real path is empty()
  // but not is_null().
  return {k > 0 ? static_cast<uint64_t>(k) : 0, path.data};
}

OSPath OSPath::basename(OSPath path) {
  int64_t k = last_separator(path);
  if (k <= 0) return path;
  // For "a/bc", k is 1 and the size is 4 - 1 - 1 = 2, the view "bc".
  return {path.size - static_cast<uint64_t>(k) - 1, path.data + k + 1};
}

OSPath OSPath::extension_of(OSPath path) {
  // Besides having no room for an extension, an empty path would make size - 1 below wrap around.
  if (path.size < 2) return {};
  // The scan runs from the end, so the last '.' decides: "a.tar.gz" gives ".gz". Index 0 is left
  // out, so ".profile" has no extension.
  for (uint64_t i = path.size - 1; i >= 1; --i) {
    auto c = static_cast<unsigned char>(path.data[i]);
    if (c == '.') {
      if (i == path.size - 1) return {};
      return {path.size - i, path.data + i};
    }
    if (is_extension_stop(c)) return {};
  }
  return {};
}

OSPath OSPath::join(Allocator* allocator, std::initializer_list<ConstArray<char>> parts) {
  return join_parts(allocator, parts.begin(), parts.size());
}

OSPath OSPath::join(Allocator* allocator, ConstArray<ConstArray<char>> parts) {
  // The null path is returned before anything is allocated. The initializer-list form has no such
  // check and gives a terminated empty path for an empty list.
  if (parts.size == 0) return {};
  return join_parts(allocator, parts.data, parts.size);
}

OSPath OSPath::with_extension(Allocator* allocator, OSPath path, ConstArray<char> extension) {
  AllocatorFixed<kExtensionScratchSize> scratch;
  ConstArray<char> staged = scratch.copy_string(extension);
  // The 1 is for the '.'; the terminator is added only in the allocation. "a" with "txt" has
  // length 5 and takes 6 bytes.
  uint64_t length = path.size + 1 + staged.size;
  auto* out = static_cast<char*>(allocator->alloc(length + 1));
  if (path.size) std::memcpy(out, path.data, path.size);
  out[path.size] = '.';
  if (staged.size) std::memcpy(out + path.size + 1, staged.data, staged.size);
  out[length] = 0;
  return {length, out};
}

OSPath OSPath::get_cwd(Allocator* allocator) {
  char buffer[kCwdBufferSize];
  // getcwd fails when the path and its terminator do not fit the buffer, so a longer working
  // directory also gives the null path.
  if (!getcwd(buffer, sizeof buffer)) return {};
  return from_c_string(allocator, buffer);
}

OSPath OSPath::get_executable_path(Allocator* allocator) {
  // The first call, without a buffer, only measures the path; the second fills a buffer of that
  // size. The library writes no terminator, hence the final terminated copy.
  int size = wai_getExecutablePath(nullptr, 0, nullptr);
  if (size < 0) return {};
  auto* buffer = static_cast<char*>(allocator->alloc(static_cast<uint64_t>(size) + 1));
  int size2 = wai_getExecutablePath(buffer, size, nullptr);
  VEMRAFS_ASSERT_MSG(size == size2, "size == size2");
  return make_terminated(allocator, buffer, static_cast<uint64_t>(size));
}

OSPath OSPath::get_home_path(Allocator* allocator) {
  const char* home = getenv("HOME");
  if (!home) return {};
  return from_c_string(allocator, home);
}

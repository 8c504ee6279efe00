/*
 * Wraps the link-level xattr calls, which act on a symbolic link itself. Listing asks for the
 * size, reads the names into a buffer and keeps the shown ones; the value functions make one
 * system call each.
 */
#include "common/os/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "abstract/base/dynamic_array.h"

namespace {

constexpr std::string_view kShownNamespace = "user.";
// Attempts at listing names while another process keeps adding some.
constexpr int kListAttempts = 4;

bool is_shown(std::string_view name) { return name.substr(0, kShownNamespace.size()) == kShownNamespace; }

}  // namespace

bool OSXattr::list_names(Allocator* allocator, OSPath path, ConstArray<ConstArray<char>>* names) {
  const char* terminated = OSPath::to_c_string(allocator, path);
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    ssize_t size = llistxattr(terminated, nullptr, 0);
    if (size < 0) return false;
    if (size == 0) {
      *names = {};
      return true;
    }
    // The names returned point into this buffer, so they last only as long as the allocator's
    // memory.
    auto* buffer = static_cast<char*>(allocator->alloc(static_cast<uint64_t>(size)));
    ssize_t listed = llistxattr(terminated, buffer, static_cast<size_t>(size));
    if (listed < 0 && errno == ERANGE) continue;  // names were added meanwhile
    if (listed < 0) return false;

    DynamicArray<ConstArray<char>> shown(allocator);
    // The list is names back to back, each ending in a zero byte: "user.a" has length 6, so the
    // next name starts at 7.
    for (ssize_t at = 0; at < listed;) {
      const size_t length = std::strlen(buffer + at);
      if (is_shown({buffer + at, length})) shown.push_back({length, buffer + at});
      at += static_cast<ssize_t>(length) + 1;
    }
    *names = shown.get();
    return true;
  }
  // Every attempt found the list grown past its buffer.
  errno = ERANGE;
  return false;
}

int64_t OSXattr::value_size(Allocator* scratch, OSPath path, ConstArray<char> name) {
  // With size 0 the call only reports the value's length.
  return lgetxattr(OSPath::to_c_string(scratch, path), name.data, nullptr, 0);
}

int64_t OSXattr::read_value(Allocator* scratch, OSPath path, ConstArray<char> name, void* buffer, uint64_t size) {
  return lgetxattr(OSPath::to_c_string(scratch, path), name.data, buffer, size);
}

bool OSXattr::write_value(Allocator* scratch, OSPath path, ConstArray<char> name, const void* value, uint64_t size) {
  // Flags 0 creates the attribute or replaces its present value.
  return lsetxattr(OSPath::to_c_string(scratch, path), name.data, value, size, 0) == 0;
}

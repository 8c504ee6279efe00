// OSPath: the one path type of the operating-system layer.
//
// A path is a plain view over '/'-separated bytes (UTF-8 in practice, never
// checked). It owns nothing; every operation that makes a new path takes its
// bytes from the caller's Allocator, which must outlive the result. New paths
// are terminated: a 0 byte follows the last byte, so they can be handed to
// the system as they are. `parent` and `basename` return views into their
// argument and carry no terminator of their own.
//
// There is no normalisation: repeated and trailing separators, "." and ".."
// stay as written. Only `get_cwd`, `get_executable_path` and `get_home_path`
// ask the system anything.
//
// Thread safety: plain values and pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

struct OSPath {
  uint64_t size = 0;
  const char* data = nullptr;

  constexpr OSPath() = default;
  constexpr OSPath(uint64_t size_in, const char* data_in) : size(size_in), data(data_in) {}
  explicit OSPath(ConstArray<char> text) : size(text.size), data(text.data) {}

  operator ConstArray<char>() const { return {size, data}; }
  bool empty() const { return size == 0; }
  // True for the result of an operation that produced no path.
  bool is_null() const { return size == 0 && data == nullptr; }

  // A new terminated path holding the same bytes.
  static OSPath from_string(Allocator* allocator, ConstArray<char> text);
  static OSPath from_c_string(Allocator* allocator, const char* text);
  // The same bytes without copying; the allocator is not used.
  static ConstArray<char> to_string(Allocator* allocator, OSPath path);
  // A new zero-terminated copy.
  static const char* to_c_string(Allocator* allocator, OSPath path);

  // The bytes before the last '/'; empty when there is none or when the only
  // one is the first byte ("/abc" has the empty parent).
  static OSPath parent(OSPath path);
  // The bytes after the last '/', or the whole path when the last '/' is the
  // first byte or there is none ("/abc" gives "/abc", "a/b/" gives "").
  static OSPath basename(OSPath path);
  // The extension with its leading '.', or the null path. A '.' at index 0
  // never starts one, a '.' at the end gives none, and a stop byte (space,
  // '/', '#' and other punctuation that does not occur in extensions) met
  // before the '.' means there is none.
  static OSPath extension_of(OSPath path);

  // The non-empty parts with one '/' between consecutive ones; separators
  // inside the parts are copied as they are. The array form gives the null
  // path for an empty array; parts that are all empty give the empty path.
  static OSPath join(Allocator* allocator, std::initializer_list<ConstArray<char>> parts);
  static OSPath join(Allocator* allocator, ConstArray<ConstArray<char>> parts);
  // path + "." + extension; an existing extension stays.
  static OSPath with_extension(Allocator* allocator, OSPath path, ConstArray<char> extension);

  static bool is_absolute(OSPath path) { return path.size > 0 && path.data[0] == '/'; }

  // The working directory; the null path when the system cannot give it.
  static OSPath get_cwd(Allocator* allocator);
  // The resolved path of the running executable; the null path when it
  // cannot be resolved.
  static OSPath get_executable_path(Allocator* allocator);
  // The value of HOME; the null path when it is not set.
  static OSPath get_home_path(Allocator* allocator);
};

// Safe and unsafe forms of file names. The stored tree keeps every name as
// its author wrote it (the unsafe form). Where a name leaves the model for a
// platform (a directory listing on the mount, a printed path) every
// character that the platform cannot hold becomes an escape "^{" + lowercase
// hex bytes + "}"; where a name comes from the platform (lookup, create,
// rename, symlink targets, extended attribute names, command-line paths)
// the escapes are decoded again, so unsafe -> safe -> unsafe gives the name
// back.
//
// A conversion that changes nothing returns the caller's own array (same
// data pointer), so callers can tell an unchanged name by identity.
//
// Thread safety: pure functions over the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

enum class NameSafety : uint8_t {
  // Escape only what is not allowed UTF-8 (control bytes, malformed
  // sequences, code points outside the allowed ranges) and "^{".
  UNICODE = 0,
  // Also '/', ".", "..".
  MACOS = 1,
  // Also the characters Windows forbids (" * / : < > ? \ |) and its
  // reserved device names.
  WINDOWS = 2,
  // The same as WINDOWS, whose rules include those of MACOS.
  ALL = 3,
};

// Reads one code point at the start of bytes. Sets *length to the bytes it
// takes (0 for empty input, 1 for anything not allowed) and *code_point to
// its value. Returns true when it is allowed in a name: a printable ASCII
// character, or a well-formed 2- to 4-byte sequence (overlong forms
// included) whose value is no surrogate, at most U+E007F and outside
// U+30000..U+DFFFF. Control bytes, DEL and malformed sequences are not
// allowed; the bytes after a rejected lead byte are examined one by one.
bool read_utf8_codepoint(ConstArray<char> bytes, int* code_point, int* length);

// As read_utf8_codepoint, then true only when the code point is also safe
// for the target: '^' is unsafe when '{' follows it; MACOS forbids '/',
// WINDOWS and ALL the characters Windows forbids.
bool read_utf8_codepoint_and_check_safety(ConstArray<char> bytes, int* code_point, int* length,
                                          NameSafety safety);

// The safe form of name for the target. A newly built result lies in the
// allocator and is zero-terminated. Never fails.
ConstArray<char> name_unsafe_to_safe(Allocator* allocator, ConstArray<char> name, NameSafety safety);

// Decodes every well-formed escape ("^{" + an even number of hex digits +
// "}"); other text, malformed escapes included, is copied unchanged. A new
// array (in the allocator, not zero-terminated) only when at least one
// escape was decoded. Never fails.
ConstArray<char> name_safe_to_unsafe(Allocator* allocator, ConstArray<char> name);

// True when name_unsafe_to_safe with WINDOWS would change the name: a name
// that some platform cannot show as it is.
bool name_has_cross_platform_unsafe_chars(ConstArray<char> name);

// Symbolic links as SMB clients see them: NTFS symbolic-link reparse points.
// This is the codec of the symbolic-link reparse data buffer in both
// directions, used by the get and set reparse-point IOCTLs, and the writer
// of the symbolic-link error data that CREATE answers when a client opens a
// link without asking for the reparse point itself.
//
// Link targets are POSIX paths with '/' separators in the drive and travel
// with backslashes, as UTF-16LE without the private-use name mapping. A
// target that begins with '/' is absolute (Flags 0), every other one is
// relative (Flags 1). The same text serves as substitute and print name.
//
// Reparse data buffer written (L = byte length of the UTF-16LE target):
//   0 ReparseTag 0xA000000C   4 ReparseDataLength 12 + 2L   6 Reserved 0
//   8 SubstituteNameOffset 0  10 SubstituteNameLength L
//  12 PrintNameOffset L       14 PrintNameLength L          16 Flags
//  20 substitute name (L bytes), then the print name (L bytes)
// The error data has SymLinkLength (24 + 2L) and the tag "SYML" in front, and
// UnparsedPathLength after ReparseDataLength: 28 + 2L bytes in all.
//
// Thread safety: pure functions; results live in the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

class Allocator;
struct Smb2Writer;

inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr uint32_t SYMLINK_FLAG_RELATIVE = 0x00000001;
inline constexpr uint32_t SYMLINK_ERROR_TAG = 0x4C4D5953;  // "SYML"

inline constexpr uint32_t REPARSE_SYMLINK_HEADER_SIZE = 20;
inline constexpr uint32_t SYMLINK_ERROR_HEADER_SIZE = 28;
// The longest UTF-16LE target whose lengths fit the 16-bit fields
// (ReparseDataLength = 12 + 2L).
inline constexpr uint32_t REPARSE_SYMLINK_MAX_NAME_BYTES = 32760;

// The reparse data buffer of a link to `target` (UTF-8), 20 + 2L bytes; an
// empty view when the target is too long to describe.
ConstArray<uint8_t> reparse_build_symlink(Allocator* allocator, ConstArray<char> target);

// Appends SubstituteNameOffset 0, SubstituteNameLength L, PrintNameOffset L
// and PrintNameLength L for a name of L bytes that is sent twice; the caller
// appends the name bytes. REQUIRES: L <= REPARSE_SYMLINK_MAX_NAME_BYTES.
void write_name_block(Smb2Writer* writer, ConstArray<uint8_t> name);

// Reads the target (UTF-8, backslashes turned into '/') of a symbolic-link
// reparse data buffer. Fails on a buffer under 20 bytes, another reparse
// tag, a ReparseDataLength beyond the buffer, or a substitute name that is
// empty or does not lie wholly in the bytes after the 20-byte header. Flags
// and the print name are not used.
bool reparse_parse_symlink(Allocator* allocator, const uint8_t* data, uint64_t length, ConstArray<char>* target);

// Appends the symbolic-link error data for `target` with the given
// UnparsedPathLength (stored in 16 bits). Returns false, writing nothing,
// when the target is too long to describe.
bool reparse_write_symlink_error(Smb2Writer* writer, ConstArray<char> target, uint32_t unparsed_path_length);

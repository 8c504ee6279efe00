// Names on the wire: conversion between the UTF-8 names the drive keeps and
// the UTF-16LE names SMB2 clients send, and the 8.3 short name of a name.
//
// Characters that are legal in drive names but forbidden in SMB names travel
// as private-use code points, as does a trailing space or period of a name
// component:
//
//   '"' U+F020   '*' U+F021   ':' U+F022   '<' U+F023   '>' U+F024
//   '?' U+F025   '\' U+F026   '|' U+F027
//   ' ' U+F028 and '.' U+F029, only as the last character of a component
//   (never in the components "." and "..").
//
// In a path the backslash is the separator and is not mapped. Decoding with
// the mapping turns all ten code points back wherever they stand.
//
// Which callers map: names in directory entries, name information, change
// notifications, the volume label and the file-system name are encoded with
// the mapping; share paths and search patterns are decoded with it. Short
// names, stream names, link targets, the AAPL model string and the login
// names travel without it.
//
// Content never makes these functions fail: an invalid UTF-8 sequence or an
// unpaired surrogate becomes U+FFFD.
//
// Thread safety: pure functions; results live in the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// The code point that stands for an invalid sequence.
constexpr uint32_t SMB_REPLACEMENT_CHARACTER = 0xFFFD;

// The private-use code point for a character of the table above, or 0 when
// the character is not mapped. Space and period are mapped only when
// last_of_component is true; the caller decides that "." and ".." are not.
uint32_t smb_sfm_encode(uint32_t code_point, bool last_of_component);

// The name with every U+F020..U+F029 replaced by its ASCII character,
// zero-terminated (the terminator is not counted). Invalid UTF-8 in the
// name becomes U+FFFD. An empty name gives an empty view.
ConstArray<char> smb_sfm_decode_name(Allocator* allocator, ConstArray<char> name);

// Decodes the code point at *position and advances *position past it. A
// valid sequence of two to four bytes that is overlong, a surrogate or
// beyond U+10FFFF gives U+FFFD and is consumed whole; anything else that is
// not UTF-8 (a stray continuation byte, a lead byte cut short, an invalid
// lead byte) gives U+FFFD and consumes one byte.
// REQUIRES: *position < text.size.
uint32_t next_utf8(ConstArray<char> text, uint64_t* position);

// UTF-16LE bytes of one name. With map, the private-use mapping applies with
// the whole text as one component.
ConstArray<uint8_t> smb_utf8_to_utf16le(Allocator* allocator, ConstArray<char> text, bool map);

// UTF-16LE bytes of a backslash-separated path, mapped component by
// component; the separators stay backslashes.
ConstArray<uint8_t> smb_utf8_path_to_utf16le(Allocator* allocator, ConstArray<char> path);

// The common body of the two above: path selects whether a backslash
// separates components (and stays) or is a character of the name.
// Empty text gives an empty view.
ConstArray<uint8_t> encode_utf16le(Allocator* allocator, ConstArray<char> text, bool map, bool path);

// Zero-terminated UTF-8 (the terminator is not counted) of UTF-16LE bytes.
// An odd last byte is ignored; fewer than two bytes give an empty string.
// With map, U+F020..U+F029 become their ASCII characters.
ConstArray<char> smb_utf16le_to_utf8(Allocator* allocator, ConstArray<uint8_t> utf16, bool map);

// Whether the name already is a valid 8.3 short name: "." or "..", or 1 to
// 12 bytes of printable ASCII outside '"' '*' '/' ':' '<' '>' '?' '\' '|',
// with at most one period, a base of 1 to 8 bytes and, after a period, an
// extension of 1 to 3 bytes. Lower-case letters are accepted.
bool smb_is_8_3(ConstArray<char> name);

// The short name of a name: the name itself (the same view) when it passes
// smb_is_8_3; otherwise eight characters made of its first character and a
// base-36 hash of its base, plus the upper-cased extension when the name
// has a usable one. An empty name gives an empty view.
ConstArray<char> smb_mangle_8_3(Allocator* allocator, ConstArray<char> name);

// Hexadecimal text of identifier bytes, shared by the text forms of Hash,
// Hash16, ObjectIdV1/V2, UniqueId and BlobId.
//
// Output digits are lower case; input accepts both cases.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/allocator.h"

namespace id_text {

// Writes 2n lowercase digits at out, high nibble first; no terminator.
void hex_write(char* out, const uint8_t* bytes, size_t n);

// Decodes text.size / 2 bytes into out. False when the length is odd or a
// character is not a hex digit; out may then be partly written.
bool hex_read(uint8_t* out, ConstArray<char> text);

// 2n digits in the allocator, followed by a zero byte the count excludes.
ConstArray<char> hex_string(Allocator* allocator, const uint8_t* bytes, size_t n);

}  // namespace id_text

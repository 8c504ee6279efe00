// Hexadecimal text of byte strings: the text form of every identifier and
// the digits inside the escapes of safe names.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

// Writes 2n lowercase hex digits of the n bytes, high nibble first; no
// terminator. Writes nothing for n <= 0.
void hex_encode(char* out, const uint8_t* bytes, int n);

// Decodes n bytes from the first 2n characters of text, accepting 0-9, a-f
// and A-F. Returns false at the first other character; the bytes before it
// are already written. True for n <= 0.
bool hex_decode(uint8_t* out, const char* text, int n);

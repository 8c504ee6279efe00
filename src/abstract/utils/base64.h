// base64url (RFC 4648, URL-safe alphabet) over plain buffers, for the parts
// of JSON web tokens and other text-safe byte strings.
//
// The encoder always pads with '='; callers that need unpadded text cut the
// trailing '=' characters. The decoder reads the leading run of alphabet
// characters and stops at the first other byte ('=', '+', '/', white space,
// the terminator), so padded and unpadded text decode alike.
//
// Thread safety: pure functions.
#pragma once

// The output size of Base64encode for n input bytes, terminator included.
int Base64encode_len(int n);

// Writes the base64url text of the n bytes at data into encoded, followed by
// a zero byte. Returns the number of characters, terminator not counted.
// REQUIRES: encoded holds Base64encode_len(n) bytes; n >= 0.
int Base64encode(char* encoded, const void* data, int n);

// Room for decoding the zero-terminated text: the bytes and a zero byte.
int Base64decode_len(const char* encoded);

// Decodes the leading alphabet characters of the zero-terminated text into
// decoded and writes a zero byte after them. Returns the number of bytes.
// A final group of 2 or 3 characters gives 1 or 2 bytes; a single leftover
// character gives nothing.
// REQUIRES: decoded holds Base64decode_len(encoded) bytes.
int Base64decode(void* decoded, const char* encoded);

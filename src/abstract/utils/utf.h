// Conversions between UTF-8 and UTF-32 code point arrays, used where text
// must be examined character by character (mailbox addresses).
//
// The decoder is lenient in the way the rest of the system expects: it
// rejects only what cannot be split into sequences (stray continuation
// bytes, lead bytes 0xF8-0xFF, missing continuation bytes), and accepts
// overlong forms, surrogates and values up to 0x1FFFFF as they decode.
//
// Thread safety: pure functions over the caller's allocator.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// Decodes UTF-8 into code points placed in the allocator. Returns false on a
// sequence that cannot be decoded; out is then left unchanged and nothing
// stays allocated.
bool convert_utf8_to_utf32(Allocator* allocator, ConstArray<char> utf8, ConstArray<int>* out);

// Encodes code points as UTF-8 (RFC 3629 lengths; surrogates are encoded like
// other three-byte values) into the allocator, followed by a zero byte that
// out->size does not count. Returns false when a value lies outside
// 0..0x10FFFF; out is then left unchanged and nothing is allocated.
bool convert_utf32_to_utf8(Allocator* allocator, ConstArray<int> utf32, ConstArray<char>* out);

// The length of the longest prefix of text that is at most max_bytes long
// and does not end inside a UTF-8 sequence: the cut falls before a lead
// byte, never inside a character. Continuation bytes without a lead byte
// are not UTF-8 and are cut where the limit falls.
uint64_t utf8_prefix_length(ConstArray<char> text, uint64_t max_bytes);

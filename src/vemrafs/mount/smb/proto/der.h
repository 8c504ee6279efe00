// The small subset of DER that the login tokens need: definite lengths,
// one tag byte per element, and a cursor that walks the elements of one
// buffer without trusting any length it reads.
//
// Lengths are the short form (below 128) or the long form with one or two
// length bytes; the tokens exchanged at login never need more. Anything
// else a peer sends (the indefinite form 0x80, three or more length bytes,
// a length reaching past the buffer) makes the reader fail.
//
// Thread safety: free functions over the caller's buffers and allocator; a
// DerReader is used by one thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"

// Appends a DER definite length: one byte below 128, 0x81 and one byte up
// to 255, 0x82 and two bytes (high first) above.
// REQUIRES: length <= 0xFFFF (assertion).
void der_put_len(DynamicArray<uint8_t>* out, uint64_t length);

// A new buffer in the allocator holding the tag byte, the length of the
// content and a copy of the content (none when content is null or length 0).
ConstArray<uint8_t> der_tlv(Allocator* allocator, uint8_t tag, const uint8_t* content, uint64_t length);

// A cursor over the elements of one DER buffer. Once a read fails, every
// further read fails too.
struct DerReader {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t position = 0;  // bytes consumed
  bool failed = false;

  // Reads the element at the cursor into tag, content and length (content
  // points into the buffer) and moves past it. At the end of the data
  // returns false without failing. Fails, and returns false, when a single
  // byte remains, when the length uses a form other than short or one or
  // two length bytes, or when the length bytes or the content run past the
  // end. The outputs are untouched when it returns false.
  bool next(uint8_t* tag, const uint8_t** content, uint64_t* length);
};

/*
 * Splits the params text in one left-to-right pass: the scan finds where each word ends, and
 * unescape then copies that stretch with its escapes resolved.
 */
#include "vemrafs/ipc/xpc/xpc_rpc_params.h"

#include <cstring>

#include "abstract/base/dynamic_array.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The word [begin, end) with each backslash escape replaced by the
// character it escapes, NUL-terminated in the allocator.
ConstArray<char> unescape(Allocator* allocator, const char* begin, const char* end) {
  // Escapes only shorten a word, so the raw length plus one for the NUL suffices: the four
  // characters a\"b need three and the NUL.
  char* out = static_cast<char*>(allocator->alloc(static_cast<uint64_t>(end - begin) + 1));
  uint64_t size = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p == '\\' && p + 1 < end) ++p;
    out[size++] = *p;
  }
  out[size] = 0;
  return {size, out};
}

}  // namespace

ConstArray<ConstArray<char>> split_rpc_params(Allocator* allocator, ConstArray<char> method,
                                              ConstArray<uint8_t> params) {
  DynamicArray<ConstArray<char>> words(allocator);
  words.push_back(allocator->copy_string(method));

  const char* text = reinterpret_cast<const char*>(params.data);
  // Empty params may carry a null pointer, which memchr must not get even with length 0.
  const void* nul = params.size ? std::memchr(text, 0, params.size) : nullptr;
  const char* end = nul ? static_cast<const char*>(nul) : text + params.size;

  const char* p = text;
  while (p < end) {
    if (is_blank(*p)) {
      ++p;
      continue;
    }
    if (*p == '"') {
      const char* begin = ++p;
      while (p < end && *p != '"') p += (*p == '\\' && p + 1 < end) ? 2 : 1;
      // The two-character step needs p + 1 < end, so p never passes end.
      const char* word_end = p;
      if (p < end) ++p;  // the closing quote
      if (word_end > begin) words.push_back(unescape(allocator, begin, word_end));
      continue;
    }
    const char* begin = p;
    while (p < end && !is_blank(*p)) ++p;
    words.push_back(unescape(allocator, begin, p));
  }
  return words;
}

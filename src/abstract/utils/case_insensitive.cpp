#include "abstract/utils/case_insensitive.h"

#include <cstring>

#include "abstract/utils/unicode_normalize.h"

namespace {

int compare_bytes(ConstArray<char> a, ConstArray<char> b) {
  uint64_t common = a.size < b.size ? a.size : b.size;
  int result = common ? std::memcmp(a.data, b.data, common) : 0;
  if (result != 0) return result;
  if (a.size == b.size) return 0;
  return a.size < b.size ? -1 : 1;
}

// Whether every byte is plain ASCII (not zero): such a text is its own
// decomposition, each byte a starter that nothing around it reorders,
// folded only from A-Z.
bool plain_ascii(ConstArray<char> text) {
  for (uint64_t i = 0; i < text.size; ++i) {
    if (text.data[i] <= 0) return false;
  }
  return true;
}
int fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The walk over normalised code points, for two plain ASCII texts: their
// folded bytes, the shorter text ending in code 0. A lookup compares the
// name sought with every name of a folder, and nearly all names are ASCII.
// Texts with any other byte take the walk whole, even where they differ
// before it: a malformed byte further on makes the walk compare bytes.
int compare_plain_ascii(ConstArray<char> a, ConstArray<char> b) {
  const uint64_t common = a.size < b.size ? a.size : b.size;
  for (uint64_t i = 0; i < common; ++i) {
    const int code_a = fold_ascii(a.data[i]);
    const int code_b = fold_ascii(b.data[i]);
    if (code_a != code_b) return code_a - code_b;
  }
  if (a.size == b.size) return 0;
  return a.size > b.size ? fold_ascii(a.data[common]) : -fold_ascii(b.data[common]);
}

// Hashing one code point (or byte) at a time: FNV-1a over 32-bit values,
// mixed at the end so that the low bits spread too.
constexpr uint64_t HASH_START = 0xcbf29ce484222325ull;
constexpr uint64_t HASH_PRIME = 0x100000001b3ull;
// Where the bytes of a malformed text start from: its hash must not be
// that of a valid text whose code points happen to be those bytes.
constexpr uint64_t HASH_START_BYTES = 0x84222325cbf29ce4ull;
uint64_t hash_step(uint64_t hash, uint32_t value) { return (hash ^ value) * HASH_PRIME; }
uint64_t hash_finish(uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  return hash ^ (hash >> 33);
}

}  // namespace

bool equal_case_insensitive(ConstArray<char> a, ConstArray<char> b) {
  const uint64_t common = a.size < b.size ? a.size : b.size;
  for (uint64_t i = 0; i < common; ++i) {
    const char byte_a = a.data[i], byte_b = b.data[i];
    if (byte_a <= 0 || byte_b <= 0) return strcmp_case_insensitive(a, b) == 0;
    if (fold_ascii(byte_a) != fold_ascii(byte_b)) return false;
  }
  // Equal so far: a longer text of plain ASCII is another name, one with
  // any other byte further on may still fold to the shorter.
  const ConstArray<char> longer = a.size > b.size ? a : b;
  for (uint64_t i = common; i < longer.size; ++i) {
    if (longer.data[i] <= 0) return strcmp_case_insensitive(a, b) == 0;
  }
  return a.size == b.size;
}

uint64_t hash_case_insensitive(ConstArray<char> text) {
  uint64_t hash = HASH_START;
  if (plain_ascii(text)) {
    for (uint64_t i = 0; i < text.size; ++i) hash = hash_step(hash, static_cast<uint32_t>(fold_ascii(text.data[i])));
    return hash_finish(hash);
  }
  unicursor cursor;
  init_unicursor(&cursor, text.data, text.data + text.size);
  for (int code; (code = normalize_next(&cursor, true)) != 0;) {
    if (code < 0) {
      hash = HASH_START_BYTES;
      for (uint64_t i = 0; i < text.size; ++i) hash = hash_step(hash, static_cast<unsigned char>(text.data[i]));
      return hash_finish(hash);
    }
    hash = hash_step(hash, static_cast<uint32_t>(code));
  }
  return hash_finish(hash);
}

int strcmp_case_insensitive(ConstArray<char> a, ConstArray<char> b) {
  if (plain_ascii(a) && plain_ascii(b)) return compare_plain_ascii(a, b);
  unicursor cursor_a;
  unicursor cursor_b;
  init_unicursor(&cursor_a, a.data, a.data + a.size);
  init_unicursor(&cursor_b, b.data, b.data + b.size);
  for (;;) {
    int code_a = normalize_next(&cursor_a, true);
    int code_b = normalize_next(&cursor_b, true);
    if (code_a < 0 || code_b < 0) return compare_bytes(a, b);
    if (code_a != code_b) return code_a - code_b;
    if (code_a == 0) return 0;
  }
}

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

// A plain ASCII byte (not zero) stands for itself, folded to lower case,
// whatever follows it (marks after it form a run of their own).
bool plain_ascii(char c) { return c > 0; }
int fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The comparison decided on the texts' plain ASCII bytes alone, as the
// walk over normalised code points decides it, into *result; false when
// it needs that walk (a byte beyond ASCII, or a zero byte, in reach). A
// lookup compares the name sought with every name of a folder: nearly all
// are ASCII and differ early.
bool compare_ascii(ConstArray<char> a, ConstArray<char> b, int* result) {
  const uint64_t common = a.size < b.size ? a.size : b.size;
  for (uint64_t i = 0; i < common; ++i) {
    if (!plain_ascii(a.data[i]) || !plain_ascii(b.data[i])) return false;
    const int code_a = fold_ascii(a.data[i]);
    const int code_b = fold_ascii(b.data[i]);
    if (code_a != code_b) {
      *result = code_a - code_b;
      return true;
    }
  }
  if (a.size == b.size) {
    *result = 0;
    return true;
  }
  // The shorter text ends (code 0) where the longer one goes on.
  const char next = a.size > b.size ? a.data[common] : b.data[common];
  if (!plain_ascii(next)) return false;
  *result = a.size > b.size ? fold_ascii(next) : -fold_ascii(next);
  return true;
}

}  // namespace

int strcmp_case_insensitive(ConstArray<char> a, ConstArray<char> b) {
  int result = 0;
  if (compare_ascii(a, b, &result)) return result;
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

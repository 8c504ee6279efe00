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

}  // namespace

int strcmp_case_insensitive(ConstArray<char> a, ConstArray<char> b) {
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

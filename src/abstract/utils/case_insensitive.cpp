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
  // While both texts are ASCII each byte is one code point, a starter that
  // nothing before or after it changes, folded only from A-Z: the codes are
  // compared here without the normaliser (a name lookup compares a name
  // with every entry of a folder). The first byte that is not ASCII in
  // either text hands the whole comparison to the normaliser.
  for (uint64_t i = 0;; ++i) {
    const bool end_a = i >= a.size;
    const bool end_b = i >= b.size;
    const auto byte_a = end_a ? 0u : static_cast<unsigned char>(a.data[i]);
    const auto byte_b = end_b ? 0u : static_cast<unsigned char>(b.data[i]);
    if (byte_a >= 0x80 || byte_b >= 0x80) break;
    if ((!end_a && byte_a == 0) || (!end_b && byte_b == 0)) return compare_bytes(a, b);
    const int code_a = byte_a >= 'A' && byte_a <= 'Z' ? int(byte_a - 'A' + 'a') : int(byte_a);
    const int code_b = byte_b >= 'A' && byte_b <= 'Z' ? int(byte_b - 'A' + 'a') : int(byte_b);
    if (code_a != code_b) return code_a - code_b;
    if (code_a == 0) return 0;
  }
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

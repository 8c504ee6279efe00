// The order of entry and attribute names in records: bytes compared as
// unsigned over the shorter length; when one name is a prefix of the
// other, the shorter sorts first.
//
// Thread safety: pure functions.
#pragma once

#include <cstring>

#include "abstract/base/array.h"

// < 0, 0 or > 0 as a sorts before, equal to or after b.
inline int name_cmp(ConstArray<char> a, ConstArray<char> b) {
  uint64_t common = a.size < b.size ? a.size : b.size;
  int result = common ? std::memcmp(a.data, b.data, common) : 0;
  if (result != 0) return result;
  if (a.size == b.size) return 0;
  return a.size < b.size ? -1 : 1;
}

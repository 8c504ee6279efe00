// Case-insensitive comparison of UTF-8 texts under canonical decomposition:
// "Straße" equals "STRASSE", and "e" followed by U+0301 equals "é". Used for
// header names, case-insensitive name lookups and reserved device names.
//
// Thread safety: pure function.
#pragma once

#include "abstract/base/array.h"

// Compares the normalised, case-folded code points of a and b. Returns
// negative, 0 or positive (the difference of the first differing code
// points). When either text holds malformed UTF-8 or a zero byte, compares
// the raw bytes instead: memcmp over the common length, then the shorter
// text first.
int strcmp_case_insensitive(ConstArray<char> a, ConstArray<char> b);

// strcmp_case_insensitive(a, b) == 0, in one pass over the plain ASCII
// bytes the texts begin with: two such bytes that fold apart decide it
// there (every code point before them is the same single byte on both
// sides, and decomposition never moves or changes an ASCII letter), so a
// walk comparing a name with every name of a folder reads a byte or two
// of most names. Texts with another byte before their first difference
// take strcmp_case_insensitive.
bool equal_case_insensitive(ConstArray<char> a, ConstArray<char> b);

// A hash of what strcmp_case_insensitive compares: texts it calls equal
// hash alike, so a set of names can be searched by hash, each hit then
// confirmed with strcmp_case_insensitive. A text holding malformed UTF-8 or
// a zero byte, which compares by its bytes, hashes its bytes.
uint64_t hash_case_insensitive(ConstArray<char> text);

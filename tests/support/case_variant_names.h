// Random names built from pieces that fold, decompose or fail to decode
// alike, so that many names of a set equal others case-insensitively while
// differing in their bytes: letters in either case, sharp s and "SS", é
// precomposed and decomposed, the Kelvin sign and "k", marks in either
// order, a Hangul syllable and its jamo, and malformed UTF-8.
#pragma once

#include <random>
#include <string>
#include <vector>

// with_zero: pieces holding a zero byte too (a name no folder can hold).
inline std::vector<std::string> case_variant_names(size_t count, uint32_t seed, bool with_zero) {
  static const char* const pieces[] = {
      "a", "A", "b", "B", "k", "K", "\xE2\x84\xAA",  // Kelvin sign
      "ss", "SS", "S", "\xC3\x9F",                    // sharp s
      "\xE1\xBA\x9E",                                 // capital sharp s
      "\xC3\xA9", "e\xCC\x81", "\xC3\x89", "E\xCC\x81", "e",
      "q\xCC\xA3\xCC\x87", "q\xCC\x87\xCC\xA3",       // marks in either order
      "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB",  // Hangul syllable, its jamo
      "\xCC\x81",                                     // a mark alone
      "\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80",     // stray, cut, overlong, surrogate
      ".", "-1", "_",
  };
  constexpr size_t plain_count = sizeof(pieces) / sizeof(pieces[0]);
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> length(1, 4);
  std::uniform_int_distribution<size_t> piece(0, plain_count - (with_zero ? 0 : 1));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    std::string name;
    for (size_t n = length(random); n > 0; --n) {
      size_t k = piece(random);
      name += k == plain_count ? std::string(1, '\0') : std::string(pieces[k]);
    }
    names.push_back(name);
  }
  return names;
}

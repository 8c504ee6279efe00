// Content hashes: Hash (32 bytes, a SHA-256 digest) and Hash16 (16 bytes, an
// MD5 digest: chunk ids and fingerprint digests), with HASH_NONE, the
// all-zero Hash that stands for "no hash".
//
// Plain values, copied by value; they own no memory. Text forms are written
// into the caller's allocator, lower-case hex followed by a zero byte the
// returned count excludes.
//
// Thread safety: pure values and functions.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/allocator.h"

struct Hash {
  static constexpr uint64_t SIZE = 32;
  uint8_t bytes[SIZE];

  static int cmp(const Hash& a, const Hash& b) { return std::memcmp(a.bytes, b.bytes, SIZE); }
  static bool equal(const Hash& a, const Hash& b) { return cmp(a, b) == 0; }
  struct Compare {
    bool operator()(const Hash& a, const Hash& b) const { return cmp(a, b) < 0; }
  };

  // 64 hex digits.
  static ConstArray<char> to_string(Allocator* allocator, const Hash& hash);
  // 16 hex digits: the first 8 bytes.
  static ConstArray<char> to_string_short(Allocator* allocator, const Hash& hash);
  // True for exactly 64 hex digits (either case); else false, and out may be
  // partly written.
  static bool from_string(Hash* out, ConstArray<char> text);
};
static_assert(sizeof(Hash) == 32);

inline constexpr Hash HASH_NONE{};

struct Hash16 {
  static constexpr uint64_t SIZE = 16;
  uint8_t bytes[SIZE];

  static int cmp(const Hash16& a, const Hash16& b) { return std::memcmp(a.bytes, b.bytes, SIZE); }
  static bool equal(const Hash16& a, const Hash16& b) { return cmp(a, b) == 0; }

  // 32 hex digits.
  static ConstArray<char> to_string(Allocator* allocator, const Hash16& hash);
  // True for exactly 32 hex digits; else false (out may be partly written).
  static bool from_string(Hash16* out, ConstArray<char> text);
};
static_assert(sizeof(Hash16) == 16);

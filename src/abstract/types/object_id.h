// Object ids. ObjectIdV1 is the 32-byte SHA-256 that Object::compute_hash
// gives for an object's content; its identity lies in its first 20 bytes
// only: equality, order and hashing never look at bytes 20..31.
// ObjectIdV2 is those 20 bytes on their own. OBJECT_NONE (all zero) stands
// for "no object".
//
// Plain values copied by value; text forms go into the caller's allocator.
//
// Thread safety: pure values and functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "abstract/types/hash.h"

struct ObjectIdV2 {
  static constexpr uint64_t SIZE = 20;
  uint8_t bytes[SIZE];

  static int cmp(const ObjectIdV2& a, const ObjectIdV2& b) { return std::memcmp(a.bytes, b.bytes, SIZE); }
  static bool equal(const ObjectIdV2& a, const ObjectIdV2& b) { return cmp(a, b) == 0; }
  struct Compare {
    bool operator()(const ObjectIdV2& a, const ObjectIdV2& b) const { return cmp(a, b) < 0; }
  };

  // 40 hex digits.
  static ConstArray<char> to_string(Allocator* allocator, const ObjectIdV2& id);
  // The first 16 of those digits.
  static ConstArray<char> to_string_short(Allocator* allocator, const ObjectIdV2& id);
  // True for exactly 40 hex digits; else false (out may be partly written).
  static bool from_string(ObjectIdV2* out, ConstArray<char> text);
};
static_assert(sizeof(ObjectIdV2) == 20);

struct ObjectIdV1 {
  static constexpr uint64_t SIZE = 32;
  // The bytes that make an id's identity.
  static constexpr uint64_t IDENTITY_SIZE = ObjectIdV2::SIZE;
  uint8_t bytes[SIZE];

  static int cmp(const ObjectIdV1& a, const ObjectIdV1& b) {
    return std::memcmp(a.bytes, b.bytes, IDENTITY_SIZE);
  }
  static bool equal(const ObjectIdV1& a, const ObjectIdV1& b) { return cmp(a, b) == 0; }
  struct Compare {
    bool operator()(const ObjectIdV1& a, const ObjectIdV1& b) const { return cmp(a, b) < 0; }
  };
  // Hash and equality functors for hash maps: the first 8 bytes as a u64
  // (they are already uniformly distributed) and equality on 20 bytes.
  struct HashCmp {
    size_t operator()(const ObjectIdV1& id) const {
      uint64_t word;
      std::memcpy(&word, id.bytes, sizeof(word));
      return static_cast<size_t>(word);
    }
  };
  struct Equal {
    bool operator()(const ObjectIdV1& a, const ObjectIdV1& b) const { return equal(a, b); }
  };

  static ObjectIdV1 from_hash(const Hash& hash) {
    ObjectIdV1 id;
    std::memcpy(id.bytes, hash.bytes, SIZE);
    return id;
  }
  // The first 20 bytes as an ObjectIdV2.
  static ObjectIdV2 to_v2(const ObjectIdV1& id) {
    ObjectIdV2 v2;
    std::memcpy(v2.bytes, id.bytes, ObjectIdV2::SIZE);
    return v2;
  }

  // 64 hex digits of all 32 bytes.
  static ConstArray<char> to_string(Allocator* allocator, const ObjectIdV1& id);
  // 16 hex digits: the first 8 bytes.
  static ConstArray<char> to_string_short(Allocator* allocator, const ObjectIdV1& id);
  // True for exactly 64 hex digits; else false (out may be partly written).
  static bool from_string(ObjectIdV1* out, ConstArray<char> text);
};
static_assert(sizeof(ObjectIdV1) == 32);

inline constexpr ObjectIdV1 OBJECT_NONE{};

// The overload set used where either id version may appear.
namespace ObjectId {
inline bool equal(const ObjectIdV1& a, const ObjectIdV1& b) { return ObjectIdV1::equal(a, b); }
inline bool equal(const ObjectIdV2& a, const ObjectIdV2& b) { return ObjectIdV2::equal(a, b); }
}  // namespace ObjectId

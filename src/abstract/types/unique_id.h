// UniqueId: a 16-byte identifier, either random (version 4) or made from a
// machine id and random bytes (version 8), so that the first bytes of a
// version-8 id name the machine that made it. Ids made from short ASCII
// names print as those names.
//
// Layouts (bytes as stored):
//   v4: 16 random bytes; byte 6 = (b6 & 0x0F) | 0x40; byte 8 = (b8 & 0x3F) | 0x80.
//   v8: bytes 0..7 from the hash, byte 6 = (b6 & 0x0F) | 0x80; bytes 8..15
//       random, byte 8 = (b8 & 0x3F) | 0x80.
//
// Thread safety: pure values; creation may run on any thread.
#pragma once

#include <cstdint>

#include "abstract/types/hash.h"

struct UniqueId {
  static constexpr uint64_t SIZE = 16;
  uint8_t bytes[SIZE];

  static UniqueId create_random_v4();
  // Callers pass the local machine id (global::machine_id).
  static UniqueId create_random_v8(const Hash& hash);

  // The 16 bytes themselves when all are printable (33..126); the first n
  // bytes when 4 <= n < 16 leading bytes are printable and the rest are
  // zero; else the 36-character 8-4-4-4-12 lower-case hex form.
  static ConstArray<char> to_string(Allocator* allocator, const UniqueId& id);
  // A text of at most 15 bytes becomes those bytes followed by zeros (true);
  // a 36-character text must hold exactly 32 hex digits once every '-' is
  // dropped. Any other length fails. out may be partly written on failure.
  static bool from_string(UniqueId* out, ConstArray<char> text);
};
static_assert(sizeof(UniqueId) == 16);

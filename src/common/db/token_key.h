// TokenKey: the key of the "tokens" table, made from a token's type and URI
// texts, so that two tokens of the same type and URI share one row.
//
// Layout (16 bytes, then the texts without terminators or padding):
//   0  RelArray<char> type   (offset 12 when not empty, else 0)
//   8  RelArray<char> uri    (offset from its own field, 0 when empty)
//  16  type bytes, then URI bytes
// The key's length is 16 + both lengths; nothing else is stored.
//
// Thread safety: a built key is an immutable value.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/types/rel_pointer.h"

struct TokenKey {
  static constexpr uint64_t HEADER_SIZE = 16;

  RelArray<char> type;
  RelArray<char> uri;

  // A new key in the allocator.
  static TokenKey* build(Allocator* allocator, ConstArray<char> type, ConstArray<char> uri);
  // 16 + the lengths of both texts.
  static uint64_t size_of(const TokenKey* key) { return HEADER_SIZE + key->type.size + key->uri.size; }
};
static_assert(sizeof(TokenKey) == TokenKey::HEADER_SIZE);

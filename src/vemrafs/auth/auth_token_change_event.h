// AuthTokenChangeEvent: the payload of AUTH_TOKEN_CHANGE (event 12), with
// which authentication tells the drive connections how a drive-token
// request ended.
//
// Layout (little-endian, relative offsets):
//   0  u32  result (AuthResult)
//   4  i32  offset from this field to the record: 4, so it starts at 8
//   8  ...  on SUCCESS a complete plain Token record; otherwise a TokenKey
//           of type "drive" and the request's URI
// The dispatched length is 8 plus the record's length.
//
// Thread safety: built records are immutable; dispatched on the main loop.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/types/token.h"
#include "common/db/token_key.h"
#include "vemrafs/auth/auth_result.h"

struct AuthTokenChangeEvent {
  static constexpr uint32_t HEADER_SIZE = 8;
  static constexpr int32_t RECORD_OFFSET = 4;

  uint32_t result;
  int32_t record_offset;

  const unsigned char* record() const {
    return reinterpret_cast<const unsigned char*>(&record_offset) + record_offset;
  }
  // REQUIRES: result is SUCCESS.
  const Token* token() const { return reinterpret_cast<const Token*>(record()); }
  // REQUIRES: result is not SUCCESS.
  const TokenKey* key() const { return reinterpret_cast<const TokenKey*>(record()); }

  static uint64_t size_of(const AuthTokenChangeEvent* event);

  // The success form with a copy of token. REQUIRES: token is plain.
  static AuthTokenChangeEvent* build_success(Allocator* allocator, const Token* token);
  // The error form. REQUIRES: result is not SUCCESS (assertion).
  static AuthTokenChangeEvent* build_error(Allocator* allocator, AuthResult result, ConstArray<char> type,
                                           ConstArray<char> uri);
  // The header, the offset and the appended record lie inside buffer.
  static bool is_valid(const AuthTokenChangeEvent* event, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(AuthTokenChangeEvent) == AuthTokenChangeEvent::HEADER_SIZE);

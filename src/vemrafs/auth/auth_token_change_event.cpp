/*
 * Builds, measures and checks the payload that reports the end of a token request. The result
 * field decides how the bytes after the header are read: SUCCESS means a Token, anything else a
 * TokenKey. The builders, size_of and is_valid must all agree on that choice.
 */
#include "vemrafs/auth/auth_token_change_event.h"

#include <cstring>

#include "abstract/base/assert.h"

// Trusts result to pick the record type, so bytes from elsewhere need is_valid first. A 100-byte
// record gives 8 + 100 = 108.
uint64_t AuthTokenChangeEvent::size_of(const AuthTokenChangeEvent* event) {
  if (static_cast<AuthResult>(event->result) == AuthResult::SUCCESS) {
    return HEADER_SIZE + Token::size_of(event->token());
  }
  return HEADER_SIZE + TokenKey::size_of(event->key());
}

AuthTokenChangeEvent* AuthTokenChangeEvent::build_success(Allocator* allocator, const Token* token) {
  VEMRAFS_ASSERT_MSG(token != nullptr && !Token::is_encrypted(token), "token != nullptr && !Token::is_encrypted(token)");
  uint32_t size = Token::size_of(token);
  auto* event = static_cast<AuthTokenChangeEvent*>(allocator->alloc(HEADER_SIZE + size));
  event->result = static_cast<uint32_t>(AuthResult::SUCCESS);
  // The offset counts from this field at byte 4, so 4 + 4 lands on byte 8, where the copy below
  // puts the record.
  event->record_offset = RECORD_OFFSET;
  std::memcpy(reinterpret_cast<unsigned char*>(event) + HEADER_SIZE, token, size);
  return event;
}

AuthTokenChangeEvent* AuthTokenChangeEvent::build_error(Allocator* allocator, AuthResult result,
                                                        ConstArray<char> type, ConstArray<char> uri) {
  VEMRAFS_ASSERT_MSG(result != AuthResult::SUCCESS, "result != AuthResult::SUCCESS");
  AllocatorFixed<512> scratch;
  const TokenKey* key = TokenKey::build(&scratch, type, uri);
  uint64_t size = TokenKey::size_of(key);
  auto* event = static_cast<AuthTokenChangeEvent*>(allocator->alloc(HEADER_SIZE + size));
  event->result = static_cast<uint32_t>(result);
  event->record_offset = RECORD_OFFSET;
  // The key's offsets are relative, so its bytes can move as they are.
  std::memcpy(reinterpret_cast<unsigned char*>(event) + HEADER_SIZE, key, size);
  return event;
}

// The size test comes first because reading record_offset needs the full header. Likewise the
// fixed part of either record must fit before its fields are read.
bool AuthTokenChangeEvent::is_valid(const AuthTokenChangeEvent* event, ConstArray<unsigned char> buffer) {
  if (buffer.size < HEADER_SIZE || event->record_offset != RECORD_OFFSET) return false;
  uint64_t rest = buffer.size - HEADER_SIZE;
  ConstArray<unsigned char> record{rest, buffer.data + HEADER_SIZE};
  if (static_cast<AuthResult>(event->result) == AuthResult::SUCCESS) {
    return rest >= Token::FIXED_SIZE && Token::is_valid(event->token(), record) &&
           !Token::is_encrypted(event->token());
  }
  if (rest < TokenKey::HEADER_SIZE) return false;
  const TokenKey* key = event->key();
  // Compares the length with the bytes left after begin, so no sum can overflow. In a 40-byte
  // record a text at byte 30 may have 10 bytes but not 11.
  auto inside = [&record](ConstArray<char> text) {
    if (text.size == 0) return true;
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data);
    return begin >= record.data && begin <= record.data + record.size &&
           text.size <= static_cast<uint64_t>(record.data + record.size - begin);
  };
  return TokenKey::size_of(key) <= rest && inside(key->type.get()) && inside(key->uri.get());
}

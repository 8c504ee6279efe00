// Token: a credential the daemon keeps for a remote endpoint (a drive's
// access token, the user's access or refresh token), as a self-contained
// little-endian record. The database stores tokens encrypted with the
// machine key; copies kept in memory carry the plain value.
//
// Layout:
//   0   u32            header: bits 0-3 version (1), bit 4 encrypted,
//                      bits 8-31 record size; low byte 0x01 plain, 0x11
//                      encrypted
//   4   u32            zero
//   8   i64            time_issued, ms since the Unix epoch
//   16  i64            time_expiry, ms since the Unix epoch; 0 = never
//   24  RelArray<char> type
//   32  RelArray<char> uri (the remote URI the token is for)
//   40  8 bytes        value: a RelArray<char> with the text for a plain
//                      token; for an encrypted one a RelPointer<Secret> at
//                      40 to a Secret record inside this one, and zero at 44
// Texts are not zero-terminated. Variable parts follow the fixed part in the
// order they were set, without padding, so an embedded Secret may sit at
// any byte offset; readers copy it out before looking inside.
//
// Every reader tests Token::is_encrypted before it reads the value field.
//
// Thread safety: built records are immutable; a builder belongs to one
// thread. TokenOnHeap is owned by one holder.
#pragma once

#include <cstdint>
#include <string>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/hash.h"
#include "abstract/types/rel_pointer.h"
#include "abstract/types/secret.h"

namespace Auth {
// The type of the per-drive access tokens.
inline constexpr char DRIVE_TOKEN_TYPE[] = "drive";
}  // namespace Auth

struct Token {
  static constexpr uint32_t FIXED_SIZE = 48;
  static constexpr uint32_t VERSION = 1;
  static constexpr uint32_t ENCRYPTED_FLAG = 0x10;
  static constexpr int SIZE_SHIFT = 8;

  struct EncryptedValue {
    RelPointer<Secret> secret;
    uint32_t zero;
  };
  union Value {
    RelArray<char> plain;
    EncryptedValue encrypted;
  };

  uint32_t header;
  uint32_t reserved;
  int64_t time_issued;
  int64_t time_expiry;
  RelArray<char> type;
  RelArray<char> uri;
  Value value;

  static uint32_t size_of(const Token* token) { return token->header >> SIZE_SHIFT; }
  static void set_size_of(Token* token, uint32_t size) {
    token->header = (token->header & 0xFF) | size << SIZE_SHIFT;
  }
  static bool is_encrypted(const Token* token) { return (token->header & ENCRYPTED_FLAG) != 0; }
  static void set_header(Token* token, bool encrypted, uint32_t size) {
    token->header = size << SIZE_SHIFT | (encrypted ? ENCRYPTED_FLAG : 0) | VERSION;
  }

  // The fixed part and the declared size lie inside buffer, the version is
  // 1, and type, uri and the value (the text, or the whole Secret record for
  // an encrypted token) lie inside the record.
  static bool is_valid(const Token* token, ConstArray<unsigned char> buffer);

  // A plain token's value text (pointing into the record), or an encrypted
  // token's value decrypted with key into the allocator. False without a
  // key for an encrypted token, and for a wrong key or a damaged secret.
  // REQUIRES: is_valid passed for the record.
  static bool get_value(const Token* token, Allocator* allocator, ConstArray<char>* out, const Hash* key);
};
static_assert(sizeof(Token) == Token::FIXED_SIZE);

// Builds a Token in the allocator; each setter appends its bytes at the
// record's end (the record may move, so take it from finish).
class TokenBuilder {
 public:
  // A zero-filled 48-byte plain record.
  explicit TokenBuilder(Allocator* allocator);

  void set_time_issued(int64_t milliseconds) { token_->time_issued = milliseconds; }
  void set_time_expiry(int64_t milliseconds) { token_->time_expiry = milliseconds; }
  // An empty text appends nothing and leaves {0, 0}.
  void set_type(ConstArray<char> text);
  void set_uri(ConstArray<char> text);
  void set_value_plain(ConstArray<char> text);
  // Encrypts the text under key (PKCS#7 padded) and appends the Secret
  // record; marks the token encrypted.
  void set_value_encrypted(const Hash& key, ConstArray<char> text);

  Token* finish() { return token_; }

 private:
  void append_text(RelArray<char> Token::*field, ConstArray<char> text);

  Allocator* allocator_;
  Token* token_;
};

// A token that owns its memory: the access token given on the command line.
// The times come from the value when it is a JWT ("iat" and "exp" in ms),
// else they are 0.
struct TokenOnHeap {
  // allocator is scratch for decoding the value; nothing stays in it.
  TokenOnHeap(Allocator* allocator, ConstArray<char> uri, ConstArray<char> value, const std::string& type);

  // A plain Token record of this token in the allocator: the 48-byte fixed
  // part (header kind byte 1, the two times), then the type at offset 48,
  // the uri right behind it and the value last; an empty text stays {0, 0}.
  // With include_value false the value is left empty: answers that leave
  // the daemon (the commands' binary results) carry no secret.
  Token* to_stack_token(Allocator* allocator, bool include_value = true) const;

  int64_t time_issued = 0;
  int64_t time_expiry = 0;
  std::string type;
  std::string uri;
  std::string value;
};

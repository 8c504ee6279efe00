/*
 * Validates, reads and builds Token records whose variable parts are found through relative
 * offsets. Bytes from outside go through is_valid first, and get_value relies on that having
 * passed. Both reach an embedded Secret through copy_secret, since it may sit at an unaligned
 * offset. TokenBuilder grows one record setter by setter, and TokenOnHeap uses it to turn its own
 * strings into a plain record.
 */
#include "abstract/types/token.h"

#include <cstring>

#include "abstract/types/jwt.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_validator.h"

namespace {

// Texts and the embedded Secret are appended at the exact end.
constexpr uint64_t PACKED = 1;

// The embedded Secret copied to aligned memory in the allocator, or null
// when its fixed part or declared size does not lie inside the token.
// REQUIRES: the token's declared size was bounded.
const Secret* copy_secret(const Token* token, Allocator* allocator) {
  const Secret* secret = token->value.encrypted.secret.get();
  auto* record = reinterpret_cast<const unsigned char*>(token);
  ConstArray<unsigned char> inside{Token::size_of(token), record};
  // The fixed part is checked first because the Secret's own size is read from inside it; the
  // second check then covers the whole declared size.
  if (!secret || !check_bounds_range(inside, secret, Secret::FIXED_SIZE)) return nullptr;
  // Copied bytewise, as a direct load of a uint32_t from an odd address would be misaligned.
  uint32_t secret_header;
  std::memcpy(&secret_header, secret, sizeof(secret_header));
  // The size sits above the low byte: a header of 0x9001 gives 0x90, or 144 bytes.
  uint32_t secret_size = secret_header >> Token::SIZE_SHIFT;
  if (!check_bounds_range(inside, secret, secret_size)) return nullptr;
  auto* copy = static_cast<Secret*>(allocator->alloc(secret_size));
  std::memcpy(static_cast<void*>(copy), secret, secret_size);
  if (!Secret::is_valid(copy, {secret_size, reinterpret_cast<const unsigned char*>(copy)})) return nullptr;
  return copy;
}

}  // namespace

bool Token::is_valid(const Token* token, ConstArray<unsigned char> buffer) {
  if (!check_bounds_fixed(buffer, token)) return false;
  // With bits 5 to 7 refused, the low byte can only be 0x01 or 0x11.
  if ((token->header & 0x0F) != VERSION || (token->header & 0xE0) != 0) return false;
  if (size_of(token) < FIXED_SIZE || !check_bounds_dynamic(buffer, token)) return false;
  // From here on the limit is the record, not the buffer, so a text that reaches into bytes behind
  // the record is refused even when the buffer goes on.
  ConstArray<unsigned char> record{size_of(token), reinterpret_cast<const unsigned char*>(token)};
  if (!check_bounds_array(record, token->type) || !check_bounds_array(record, token->uri)) return false;
  if (!is_encrypted(token)) return check_bounds_array(record, token->value.plain);
  // The copy serves this check only; get_value makes its own.
  AllocatorFixed<256> scratch;
  return token->value.encrypted.zero == 0 && copy_secret(token, &scratch) != nullptr;
}

bool Token::get_value(const Token* token, Allocator* allocator, ConstArray<char>* out, const Hash* key) {
  if (!is_encrypted(token)) {
    *out = token->value.plain.get();
    // The text points into the record, so the record must outlive it; allocator and key are not
    // used on this path.
    return true;
  }
  if (!key) return false;
  // Scratch holds just the still encrypted copy. The decrypted text goes to the caller's allocator
  // and so outlives this call.
  AllocatorFixed<256> scratch;
  const Secret* secret = copy_secret(token, &scratch);
  if (!secret) return false;
  return Secret::symmetric_decrypt(secret, allocator, *key, out);
}

TokenBuilder::TokenBuilder(Allocator* allocator) : allocator_(allocator) {
  // Zeroed memory makes every field that is never set read as 0 or as an empty text.
  token_ = static_cast<Token*>(allocator->alloc_zeroed(Token::FIXED_SIZE));
  Token::set_header(token_, false, Token::FIXED_SIZE);
}

// Takes a member pointer rather than the field's address: appending may move the record, so the
// field is looked up through token_ only afterwards.
void TokenBuilder::append_text(RelArray<char> Token::*field, ConstArray<char> text) {
  Array<char> bytes = copy_array_into(allocator_, &token_, text, PACKED);
  (token_->*field).set(bytes);
}

void TokenBuilder::set_type(ConstArray<char> text) { append_text(&Token::type, text); }
void TokenBuilder::set_uri(ConstArray<char> text) { append_text(&Token::uri, text); }

void TokenBuilder::set_value_plain(ConstArray<char> text) {
  Array<char> bytes = copy_array_into(allocator_, &token_, text, PACKED);
  token_->value.plain.set(bytes);
}

void TokenBuilder::set_value_encrypted(const Hash& key, ConstArray<char> text) {
  AllocatorFixed<512> scratch;
  const Secret* secret = Secret::symmetric_encrypt(&scratch, key, text);
  // The append comes before the field writes below, which must land in the record at its new
  // place.
  void* copy = copy_into(allocator_, &token_, secret, Secret::size_of(secret), PACKED);
  // Or-ing in the flag keeps the version and size bits already in the header.
  token_->header |= Token::ENCRYPTED_FLAG;
  // The offset is taken between the field and the copy, both inside the moved record.
  token_->value.encrypted.secret.offset =
      RelPointer<Secret>::to_offset(&token_->value.encrypted.secret, copy);
  token_->value.encrypted.zero = 0;
}

TokenOnHeap::TokenOnHeap(Allocator* allocator, ConstArray<char> uri_in, ConstArray<char> value_in,
                         const std::string& type_in)
    : type(type_in), uri(to_string_view(uri_in)), value(to_string_view(value_in)) {
  AllocatorScope scope(allocator);
  JWT jwt;
  // If the value does not decode as a JWT, both times keep their initial 0.
  if (JWT::decode(allocator, value_in, &jwt)) {
    time_issued = jwt.payload.iat;
    time_expiry = jwt.payload.exp;
  }
}

Token* TokenOnHeap::to_stack_token(Allocator* allocator, bool include_value) const {
  TokenBuilder builder(allocator);
  builder.set_time_issued(time_issued);
  builder.set_time_expiry(time_expiry);
  // The order of the setters fixes the layout: with type "drive" the uri starts at offset 53.
  builder.set_type({type.size(), type.data()});
  builder.set_uri({uri.size(), uri.data()});
  if (include_value) builder.set_value_plain({value.size(), value.data()});
  return builder.finish();
}

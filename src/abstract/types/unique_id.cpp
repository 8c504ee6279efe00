/*
 * Makes 16-byte ids and turns them into text and back. Both create functions fill the bytes first
 * and then stamp version and variant bits over them, so the stamping must come last. from_string
 * chooses its form by length alone: up to 15 bytes are taken as they are, 36 characters are read
 * as hex.
 */
#include "abstract/types/unique_id.h"

#include <cstring>

#include "abstract/types/id_text.h"
#include "common/os/os_random.h"

namespace {

constexpr uint64_t CANONICAL_TEXT_SIZE = 36;
constexpr uint64_t CANONICAL_DIGITS = 32;
// The shortest leading printable run that prints as a name.
constexpr uint64_t MIN_NAME_SIZE = 4;
constexpr uint64_t MAX_SHORT_PARSE_SIZE = 15;

constexpr int VERSION_BYTE = 6;
constexpr int VARIANT_BYTE = 8;

// The top two bits become 10: 0xFF turns into 0xBF, 0x00 into 0x80.
void set_variant(UniqueId* id) { id->bytes[VARIANT_BYTE] = (id->bytes[VARIANT_BYTE] & 0x3F) | 0x80; }

bool is_printable(uint8_t byte) { return byte >= 33 && byte <= 126; }

}  // namespace

UniqueId UniqueId::create_random_v4() {
  UniqueId id;
  random_bytes(id.bytes, SIZE);
  id.bytes[VERSION_BYTE] = (id.bytes[VERSION_BYTE] & 0x0F) | 0x40;
  set_variant(&id);
  return id;
}

UniqueId UniqueId::create_random_v8(const Hash& hash) {
  UniqueId id;
  std::memcpy(id.bytes, hash.bytes, 8);
  id.bytes[VERSION_BYTE] = (id.bytes[VERSION_BYTE] & 0x0F) | 0x80;
  random_bytes(id.bytes + 8, 8);
  set_variant(&id);
  return id;
}

ConstArray<char> UniqueId::to_string(Allocator* allocator, const UniqueId& id) {
  uint64_t n = 0;
  while (n < SIZE && is_printable(id.bytes[n])) ++n;
  bool rest_zero = true;
  // "abcd" and twelve zeros print as "abcd"; one nonzero byte among the twelve forces the hex
  // form.
  for (uint64_t i = n; i < SIZE; ++i) rest_zero = rest_zero && id.bytes[i] == 0;
  if (n == SIZE || (n >= MIN_NAME_SIZE && rest_zero)) {
    return allocator->copy_string({n, reinterpret_cast<const char*>(id.bytes)});
  }

  // The extra byte is for the terminator, which the returned size leaves out.
  auto* text = static_cast<char*>(allocator->alloc(CANONICAL_TEXT_SIZE + 1));
  char* out = text;
  // Byte groups 0-3, 4-5, 6-7, 8-9, 10-15.
  static constexpr int GROUP_ENDS[] = {4, 6, 8, 10, 16};
  int begin = 0;
  for (int end : GROUP_ENDS) {
    if (begin > 0) *out++ = '-';
    id_text::hex_write(out, id.bytes + begin, end - begin);
    out += 2 * (end - begin);
    begin = end;
  }
  *out = 0;
  return {CANONICAL_TEXT_SIZE, text};
}

bool UniqueId::from_string(UniqueId* out, ConstArray<char> text) {
  if (text.size <= MAX_SHORT_PARSE_SIZE) {
    std::memset(out->bytes, 0, SIZE);
    if (text.size) std::memcpy(out->bytes, text.data, text.size);
    return true;
  }
  if (text.size != CANONICAL_TEXT_SIZE) return false;
  char digits[CANONICAL_TEXT_SIZE];
  uint64_t count = 0;
  for (char c : text) {
    // At most 36 characters are stored, so digits cannot overflow even without a dash. Where the
    // dashes stand is not checked.
    if (c != '-') digits[count++] = c;
  }
  if (count != CANONICAL_DIGITS) return false;
  return id_text::hex_read(out->bytes, {count, digits});
}

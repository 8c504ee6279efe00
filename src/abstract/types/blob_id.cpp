/*
 * Makes random draft ids and converts ids between their binary form and text. Both printing
 * functions go through format_id and differ only in how many hash bytes they show. from_string
 * splits the text at its dashes into exactly three parts and lets the first decide how the others
 * are read: number then hash for a committed blob, machine then counter for a draft. Numbers go
 * through scan_number, which works on a length because a part has no terminator of its own.
 */
#include "abstract/types/blob_id.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "abstract/types/id_text.h"
#include "common/os/os_random.h"

namespace {

constexpr uint64_t SHORT_HASH_BYTES = 8;
// The low 8 bits of the id's word hold the storage class, which leaves 56 for the counter.
constexpr uint64_t COUNTER_MASK = (uint64_t{1} << 56) - 1;
// Long enough for the longest prefix: "unhashed-" and a 20-digit size and
// a dash, or "draft-local-" and 14 counter digits.
constexpr size_t MAX_PREFIX_TEXT = 48;

ConstArray<char> format_id(Allocator* allocator, const BlobId& id, bool local, uint64_t hash_bytes) {
  char prefix[MAX_PREFIX_TEXT];
  // At most 2^56 - 1 after the shift, so the signed value is never negative.
  const long long value = static_cast<long long>(id.word >> BlobId::VALUE_SHIFT);
  const uint8_t storage_class = BlobId::get_storage_class(id);
  int prefix_size;
  bool counter_suffix = false;
  switch (storage_class) {
    case BlobId::STORAGE_CLASS_MAIN:
      prefix_size = std::snprintf(prefix, sizeof(prefix), "main-%lld-", value);
      break;
    case BlobId::STORAGE_CLASS_UNHASHED:
      prefix_size = std::snprintf(prefix, sizeof(prefix), "unhashed-%lld-", value);
      break;
    case BlobId::STORAGE_CLASS_DRAFT:
      if (local) {
        // This form shows no hash, so it returns before the hex is assembled and hash_bytes has no
        // effect: always 12 + 14 = 26 characters.
        prefix_size = std::snprintf(prefix, sizeof(prefix), "draft-local-%014llx", value);
        return allocator->copy_string({static_cast<uint64_t>(prefix_size), prefix});
      }
      prefix_size = std::snprintf(prefix, sizeof(prefix), "draft-");
      counter_suffix = true;
      break;
    default:
      prefix_size = std::snprintf(prefix, sizeof(prefix), "%02x-%lld-", storage_class, value);
      break;
  }
  char suffix[MAX_PREFIX_TEXT];
  int suffix_size = counter_suffix ? std::snprintf(suffix, sizeof(suffix), "-%014llx", value) : 0;

  // A main id of size 5 takes 7 + 64 = 71 characters, or 7 + 16 = 23 in the short form.
  uint64_t size = prefix_size + 2 * hash_bytes + suffix_size;
  auto* text = static_cast<char*>(allocator->alloc(size + 1));
  std::memcpy(text, prefix, prefix_size);
  id_text::hex_write(text + prefix_size, id.hash.bytes, hash_bytes);
  std::memcpy(text + prefix_size + 2 * hash_bytes, suffix, suffix_size);
  text[size] = 0;
  return {size, text};
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  // In base 10 an 'a' has the value 10, which is not below the base and so ends the number.
  return value < base ? value : -1;
}

// The number at the start of text as formatted input reads it ("%lld" for
// base 10, "%llx" for base 16): leading white space, an optional sign, for
// base 16 an optional "0x", then digits up to the first non-digit; the rest
// is ignored. Values out of range saturate. False when no digit is read.
bool scan_number(ConstArray<char> text, int base, uint64_t* out) {
  uint64_t i = 0;
  while (i < text.size && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The "0x" is skipped only when a hex digit follows; "0xg" reads as 0 and stops at the x.
  if (base == 16 && i + 2 < text.size && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      digit_value(text[i + 2], 16) >= 0) {
    i += 2;
  }
  const uint64_t limit = base == 10 ? (negative ? uint64_t{1} << 63 : uint64_t{LLONG_MAX}) : UINT64_MAX;
  uint64_t value = 0;
  bool any_digit = false;
  bool saturated = false;
  for (; i < text.size; ++i) {
    int digit = digit_value(text[i], base);
    if (digit < 0) break;
    any_digit = true;
    // Dividing the limit avoids overflowing value. In base 10 with limit 9223372036854775807 and
    // value 922337203685477580, a digit 7 still fits, while an 8 saturates. From then on value no
    // longer matters, since the limit replaces it after the loop.
    if (value > (limit - digit) / base) {
      saturated = true;
    } else {
      value = value * base + digit;
    }
  }
  if (!any_digit) return false;
  if (saturated) value = limit;
  *out = negative ? ~value + 1 : value;
  return true;
}

constexpr uint64_t MAX_PARTS = 3;

}  // namespace

BlobId BlobId::create_random(const Hash& machine_id) {
  return create(machine_id, create_random_uint64() & COUNTER_MASK);
}

ConstArray<char> BlobId::to_string(Allocator* allocator, const BlobId& id, bool local) {
  return format_id(allocator, id, local, Hash::SIZE);
}

ConstArray<char> BlobId::to_string_short(Allocator* allocator, const BlobId& id, bool local) {
  return format_id(allocator, id, local, SHORT_HASH_BYTES);
}

bool BlobId::from_string(BlobId* out, ConstArray<char> text, const Hash& local_machine_id) {
  if (text.size == 0) return false;
  ConstArray<char> parts[MAX_PARTS];
  uint64_t part_count = 0;
  uint64_t begin = 0;
  // Running one step past the last character lets the end of the text close the final part.
  for (uint64_t i = 0; i <= text.size; ++i) {
    if (i < text.size && text[i] != '-') continue;
    // Every '-' splits, so a minus sign cannot reach scan_number: "main--5-" and a hash makes four
    // parts and is refused here.
    if (part_count == MAX_PARTS) return false;
    parts[part_count++] = {i - begin, text.data + begin};
    begin = i + 1;
  }
  if (part_count != MAX_PARTS) return false;

  const ConstArray<char> kind = parts[0];
  if (kind == str("main") || kind == str("unhashed")) {
    uint64_t size;
    if (!scan_number(parts[1], 10, &size)) return false;
    Hash hash;
    if (!Hash::from_string(&hash, parts[2])) return false;
    *out = create(kind == str("main") ? STORAGE_CLASS_MAIN : STORAGE_CLASS_UNHASHED, size, hash);
    return true;
  }
  if (kind == str("draft")) {
    Hash machine_id;
    if (parts[1] == str("local")) {
      if (Hash::equal(local_machine_id, HASH_NONE)) return false;
      machine_id = local_machine_id;
    } else if (!Hash::from_string(&machine_id, parts[1])) {
      return false;
    }
    uint64_t counter;
    // Up to 64 bits are read, but create's shift keeps the low 56, the 14 digits that format_id
    // prints.
    if (!scan_number(parts[2], 16, &counter)) return false;
    *out = create(machine_id, counter);
    return true;
  }
  return false;
}

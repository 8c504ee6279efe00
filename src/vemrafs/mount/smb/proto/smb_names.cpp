/*
 * Converts names between UTF-8 and UTF-16LE and derives 8.3 short names. Input in UTF-8 goes
 * through next_utf8, which advances on bad bytes too, so the loops built on it end. smb_sfm_encode
 * and sfm_decode are the two directions of one ten-character mapping and must change together. The
 * converters allocate once, either an exact size found by a first pass or an upper bound, and
 * assert the remaining room before each character they write.
 */
#include "vemrafs/mount/smb/proto/smb_names.h"

#include <cstring>

namespace {

// The ASCII characters of U+F020..U+F029, in code point order.
constexpr char SFM_ASCII[10] = {'"', '*', ':', '<', '>', '?', '\\', '|', ' ', '.'};
constexpr uint32_t SFM_FIRST = 0xF020;
constexpr uint32_t SFM_LAST = 0xF029;

constexpr char BASE36_DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Continuation bytes have the form 10xxxxxx; 0xA9 & 0xC0 is 0x80, so 0xA9 is one.
bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

uint32_t sfm_decode(uint32_t code_point) {
  if (code_point >= SFM_FIRST && code_point <= SFM_LAST) {
    // The code point's distance from SFM_FIRST is the table index: U+F022 gives index 2, the
    // colon.
    return static_cast<uint8_t>(SFM_ASCII[code_point - SFM_FIRST]);
  }
  return code_point;
}

// Must use the same limits as put_utf8, because callers assert the room with this length before
// put_utf8 writes.
uint64_t utf8_length(uint32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// Writes code_point as UTF-8 at out; returns the number of bytes written.
uint64_t put_utf8(uint32_t code_point, char* out) {
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  if (code_point < 0x80) {
    bytes[0] = static_cast<uint8_t>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    // U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    bytes[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<uint8_t>(0xF0 | (code_point >> 18));
  bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
  bytes[2] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
  bytes[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
  return 4;
}

// Stores the low byte first and moves written on by two. The unit must fit 16 bits, so the caller
// splits larger code points into surrogates.
void put_unit(uint8_t* out, uint64_t* written, uint32_t unit) {
  out[(*written)++] = static_cast<uint8_t>(unit & 0xFF);
  out[(*written)++] = static_cast<uint8_t>(unit >> 8);
}

// True when the component text[start, end) is "." or "..": such a
// component keeps its periods unmapped.
bool is_dot_component(ConstArray<char> text, uint64_t start, uint64_t end) {
  uint64_t length = end - start;
  if (length != 1 && length != 2) return false;
  for (uint64_t i = start; i < end; ++i) {
    if (text[i] != '.') return false;
  }
  return true;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_short_extension_char(char c) {
  return is_ascii_alnum(c) || c == '$' || c == '-' || c == '_' || c == '~';
}

bool is_forbidden_short_name_byte(char c) {
  auto byte = static_cast<uint8_t>(c);
  if (byte <= 0x20 || byte >= 0x80) return true;
  return std::strchr("\"*/:<>?\\|", c) != nullptr;
}

}  // namespace

// Each value is SFM_FIRST plus the character's index in SFM_ASCII. If the two disagree, a name no
// longer survives the way out and back.
uint32_t smb_sfm_encode(uint32_t code_point, bool last_of_component) {
  switch (code_point) {
    case '"': return 0xF020;
    case '*': return 0xF021;
    case ':': return 0xF022;
    case '<': return 0xF023;
    case '>': return 0xF024;
    case '?': return 0xF025;
    case '\\': return 0xF026;
    case '|': return 0xF027;
    case ' ': return last_of_component ? 0xF028 : 0;
    case '.': return last_of_component ? 0xF029 : 0;
    default: return 0;
  }
}

uint32_t next_utf8(ConstArray<char> text, uint64_t* position) {
  VEMRAFS_ASSERT(*position < text.size);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data);
  uint64_t at = *position;
  uint64_t left = text.size - at;
  uint8_t lead = bytes[at];
  if (lead < 0x80) {
    *position = at + 1;
    return lead;
  }
  // The length test stands before the reads of the following bytes, so a sequence cut off by the
  // end of the text is not read past it.
  if (lead >= 0xC0 && lead <= 0xDF && left >= 2 && is_continuation(bytes[at + 1])) {
    uint32_t value = (uint32_t{lead & 0x1Fu} << 6) | (bytes[at + 1] & 0x3Fu);
    *position = at + 2;
    // Catches overlong forms: 0xC0 0x80 decodes to 0, which fits one byte, and becomes U+FFFD.
    return value < 0x80 ? SMB_REPLACEMENT_CHARACTER : value;
  }
  if (lead >= 0xE0 && lead <= 0xEF && left >= 3 && is_continuation(bytes[at + 1]) &&
      is_continuation(bytes[at + 2])) {
    uint32_t value = (uint32_t{lead & 0x0Fu} << 12) | (uint32_t{bytes[at + 1] & 0x3Fu} << 6) |
                     (bytes[at + 2] & 0x3Fu);
    *position = at + 3;
    // 0xED 0xA0 0x80 decodes to 0xD800, a surrogate, and is replaced as a whole.
    if (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF)) return SMB_REPLACEMENT_CHARACTER;
    return value;
  }
  if (lead >= 0xF0 && lead <= 0xF7 && left >= 4 && is_continuation(bytes[at + 1]) &&
      is_continuation(bytes[at + 2]) && is_continuation(bytes[at + 3])) {
    uint32_t value = (uint32_t{lead & 0x07u} << 18) | (uint32_t{bytes[at + 1] & 0x3Fu} << 12) |
                     (uint32_t{bytes[at + 2] & 0x3Fu} << 6) | (bytes[at + 3] & 0x3Fu);
    *position = at + 4;
    // 0xF4 0x90 0x80 0x80 decodes to 0x110000, just beyond the last code point.
    if (value < 0x10000 || value > 0x10FFFF) return SMB_REPLACEMENT_CHARACTER;
    return value;
  }
  *position = at + 1;
  // Only the lead byte is consumed, so decoding resumes at the next one. In 0xE2 0x82 'A' both
  // broken bytes give U+FFFD and the 'A' survives.
  return SMB_REPLACEMENT_CHARACTER;
}

ConstArray<uint8_t> encode_utf16le(Allocator* allocator, ConstArray<char> text, bool map, bool path) {
  VEMRAFS_ASSERT(allocator != nullptr);
  uint64_t size = 0;
  // The first pass only measures, at 4 bytes for a surrogate pair and 2 otherwise. It must decode
  // exactly as the second pass does.
  for (uint64_t position = 0; position < text.size;) {
    size += next_utf8(text, &position) > 0xFFFF ? 4 : 2;
  }
  if (size == 0) return {};

  auto* out = static_cast<uint8_t*>(allocator->alloc(size));
  uint64_t written = 0;
  uint64_t component_start = 0;
  for (uint64_t position = 0; position < text.size;) {
    uint32_t code_point = next_utf8(text, &position);
    if (map) {
      if (path && code_point == '\\') {
        // The separator stays a backslash and starts the next component.
        component_start = position;
      } else {
        // position is already past the current character, so it shows what comes next. In "a. "
        // only the space counts as last, and the period before it stays.
        bool last = position == text.size || (path && text[position] == '\\');
        // Tested at the last character, when the component is complete up to position. Outside
        // path mode component_start stays 0, so the whole text is compared.
        if (last && is_dot_component(text, component_start, position)) last = false;
        uint32_t mapped = smb_sfm_encode(code_point, last);
        if (mapped != 0) code_point = mapped;
      }
    }
    // Mapped characters replace one ASCII character by one unit, so the
    // size computed above still holds.
    VEMRAFS_ASSERT(written + (code_point > 0xFFFF ? 4 : 2) <= size);
    if (code_point > 0xFFFF) {
      // U+1F600 gives offset 0xF600, whose upper ten bits 0x3D make 0xD83D and lower ten bits
      // 0x200 make 0xDE00.
      uint32_t offset = code_point - 0x10000;
      put_unit(out, &written, 0xD800 + (offset >> 10));
      put_unit(out, &written, 0xDC00 + (offset & 0x3FF));
    } else {
      put_unit(out, &written, code_point);
    }
  }
  VEMRAFS_ASSERT(written == size);
  return {size, out};
}

ConstArray<uint8_t> smb_utf8_to_utf16le(Allocator* allocator, ConstArray<char> text, bool map) {
  return encode_utf16le(allocator, text, map, false);
}

ConstArray<uint8_t> smb_utf8_path_to_utf16le(Allocator* allocator, ConstArray<char> path) {
  return encode_utf16le(allocator, path, true, true);
}

ConstArray<char> smb_utf16le_to_utf8(Allocator* allocator, ConstArray<uint8_t> utf16, bool map) {
  VEMRAFS_ASSERT(allocator != nullptr);
  uint64_t units = utf16.size / 2;  // an odd last byte is ignored
  // Each unit becomes at most three bytes; a surrogate pair (two units)
  // becomes four.
  uint64_t capacity = units * 3 + 1;
  auto* out = static_cast<char*>(allocator->alloc(capacity));
  uint64_t written = 0;
  auto unit_at = [&](uint64_t index) -> uint32_t {
    return uint32_t{utf16[index * 2]} | (uint32_t{utf16[index * 2 + 1]} << 8);
  };
  for (uint64_t index = 0; index < units;) {
    uint32_t unit = unit_at(index++);
    uint32_t code_point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // At the end of the input 0 stands in for the missing unit; it is no low surrogate, so the
      // high one is treated as unpaired.
      uint32_t low = index < units ? unit_at(index) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++index;
      } else {
        // The unit after an unpaired high surrogate is decoded on its own.
        code_point = SMB_REPLACEMENT_CHARACTER;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code_point = SMB_REPLACEMENT_CHARACTER;
    }
    if (map) code_point = sfm_decode(code_point);
    // The strict comparison keeps one byte free for the terminator.
    VEMRAFS_ASSERT(written + utf8_length(code_point) < capacity);
    written += put_utf8(code_point, out + written);
  }
  VEMRAFS_ASSERT(written < capacity);
  // Input without a whole unit also arrives here, with capacity 1, and yields an allocated,
  // terminated empty string rather than a null view.
  out[written] = '\0';
  return {written, out};
}

ConstArray<char> smb_sfm_decode_name(Allocator* allocator, ConstArray<char> name) {
  VEMRAFS_ASSERT(allocator != nullptr);
  if (name.size == 0) return {};
  // An invalid byte (one byte) becomes U+FFFD (three bytes): three times the
  // input is always enough.
  uint64_t capacity = name.size * 3 + 1;
  auto* out = static_cast<char*>(allocator->alloc(capacity));
  uint64_t written = 0;
  for (uint64_t position = 0; position < name.size;) {
    // Mapping back turns a three-byte code point into one byte, so it cannot outgrow the capacity.
    uint32_t code_point = sfm_decode(next_utf8(name, &position));
    VEMRAFS_ASSERT(written + utf8_length(code_point) < capacity);
    written += put_utf8(code_point, out + written);
  }
  VEMRAFS_ASSERT(written < capacity);
  out[written] = '\0';
  return {written, out};
}

bool smb_is_8_3(ConstArray<char> name) {
  if (name == str(".") || name == str("..")) return true;
  if (name.size < 1 || name.size > 12) return false;
  // name.size means no period was found, which also makes period the base length in both cases.
  // "README.TXT" has period 6 and an extension of 10 - 6 - 1 = 3.
  uint64_t period = name.size;  // position of the one period, if any
  for (uint64_t i = 0; i < name.size; ++i) {
    char c = name[i];
    if (is_forbidden_short_name_byte(c)) return false;
    if (c == '.') {
      if (period != name.size) return false;
      period = i;
    }
  }
  uint64_t base_length = period;
  if (base_length < 1 || base_length > 8) return false;
  if (period != name.size) {
    uint64_t extension_length = name.size - period - 1;
    if (extension_length < 1 || extension_length > 3) return false;
  }
  return true;
}

ConstArray<char> smb_mangle_8_3(Allocator* allocator, ConstArray<char> name) {
  VEMRAFS_ASSERT(allocator != nullptr);
  if (name.size == 0) return {};
  // Nothing is copied here: the result shares the caller's bytes, keeps their case and gets no
  // terminator of its own.
  if (smb_is_8_3(name)) return name;

  // The extension: the text after the last period when it is short and made
  // of characters a short name may carry.
  ConstArray<char> base = name;
  ConstArray<char> extension;
  // Only the last period is examined, since the loop breaks after it. "archive.tar.gz" splits into
  // "archive.tar" and "gz"; the four letters of "html" are too long, so such a name is hashed
  // whole.
  for (uint64_t i = name.size; i-- > 0;) {
    if (name[i] != '.') continue;
    ConstArray<char> tail = name.slice(i + 1);
    bool usable = tail.size >= 1 && tail.size <= 3;
    for (char c : tail) usable = usable && is_short_extension_char(c);
    if (usable) {
      extension = tail;
      base = name.slice(0, i);
    }
    break;
  }

  // FNV-style hash, multiplying before the xor and wrapping at 32 bits. Letters are upper-cased
  // first, so bases differing only in ASCII case get the same hash. Changing any step changes the
  // short names produced for existing files.
  uint32_t hash = 0xA6B93095u;
  for (char c : base) {
    hash *= 16777619u;
    hash ^= static_cast<uint8_t>(ascii_upper(c));
  }
  // Keeps the value below 2^31 = 2147483648, which is less than 36^6 = 2176782336, so six digits
  // suffice.
  hash &= 0x7FFFFFFFu;

  uint64_t length = 8 + (extension.size ? 1 + extension.size : 0);
  auto* out = static_cast<char*>(allocator->alloc(length + 1));
  // base is a prefix of name, so name[0] is its first character. It is empty for a name such as
  // ".gz", which therefore starts with an underscore, as does one with a non-ASCII first byte.
  out[0] = (base.size > 0 && is_ascii_alnum(name[0])) ? ascii_upper(name[0]) : '_';
  // Digits 5 down to 1 of the hash, then '~', then digit 0: six base-36
  // digits hold every 31-bit value.
  uint32_t divisor = 36u * 36u * 36u * 36u * 36u;
  for (int i = 1; i <= 5; ++i) {
    // The divisor falls from 36^5 to 36. A hash of 37 gives 00001 here and 1 after the tilde.
    out[i] = BASE36_DIGITS[(hash / divisor) % 36];
    divisor /= 36;
  }
  out[6] = '~';
  out[7] = BASE36_DIGITS[hash % 36];
  if (extension.size) {
    out[8] = '.';
    for (uint64_t i = 0; i < extension.size; ++i) out[9 + i] = ascii_upper(extension[i]);
  }
  out[length] = '\0';
  return {length, out};
}

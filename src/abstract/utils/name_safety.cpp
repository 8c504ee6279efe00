/*
 * Escapes the parts of a file name that a target cannot hold, and decodes such escapes again. A
 * reader takes one code point, or one rejected byte, from the front of the text, and a second
 * check adds the target's own rules. The escaping walks the name twice with that check, first to
 * count and then to write; both passes must judge each position alike, or the text would not fit
 * the block sized by the first. Names that need no change are returned without allocating.
 */
#include "abstract/utils/name_safety.h"

#include <cstring>

#include "abstract/utils/case_insensitive.h"
#include "abstract/utils/hex.h"

namespace {

constexpr uint8_t FIRST_PRINTABLE = 32;
constexpr uint8_t DEL = 127;
// Above these, and inside the unassigned planes 3 to 13, code points are
// not allowed in names: file systems and fonts disagree about them.
constexpr int MAX_NAME_CODE_POINT = 0xE007F;
constexpr int UNASSIGNED_PLANES_FIRST = 0x30000;
constexpr int UNASSIGNED_PLANES_LAST = 0xDFFFF;
constexpr int NAME_SURROGATE_FIRST = 0xD800;
constexpr int NAME_SURROGATE_LAST = 0xDFFF;

constexpr char WINDOWS_FORBIDDEN[] = "\"*/:<>?\\|";

// An escape adds "^{" and "}" to two hex digits per byte.
constexpr uint64_t ESCAPE_OVERHEAD = 3;

bool is_name_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Gives 0 for a byte that cannot lead a sequence: a continuation byte or 0xF8 and above. 0xC0 and
// 0xC1 are let through, which is why overlong forms are read.
int lead_length(uint8_t lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;
}

// Indexed by sequence length: the payload bits of the lead byte.
const uint8_t NAME_LEAD_MASKS[5] = {0, 0, 0x1F, 0x0F, 0x07};

bool code_point_allowed(int c) {
  if (c >= NAME_SURROGATE_FIRST && c <= NAME_SURROGATE_LAST) return false;
  if (c > MAX_NAME_CODE_POINT) return false;
  return c < UNASSIGNED_PLANES_FIRST || c > UNASSIGNED_PLANES_LAST;
}

// The caller provides 3 + 2 * bytes.size bytes; a newline becomes the five characters "^{0a}".
char* write_escape(char* out, ConstArray<char> bytes) {
  *out++ = '^';
  *out++ = '{';
  hex_encode(out, reinterpret_cast<const uint8_t*>(bytes.data), static_cast<int>(bytes.size));
  out += 2 * bytes.size;
  *out++ = '}';
  return out;
}

// One escape of all the bytes, then the kept tail, zero-terminated.
ConstArray<char> escape_prefix(Allocator* allocator, ConstArray<char> name, uint64_t escaped) {
  // For "COM1" with three bytes escaped this is 3 + 6 + 1 = 10, the length of "^{434f4d}1".
  uint64_t size = ESCAPE_OVERHEAD + 2 * escaped + (name.size - escaped);
  auto* text = static_cast<char*>(allocator->alloc(size + 1));
  char* out = write_escape(text, name.slice(0, escaped));
  std::memcpy(out, name.data + escaped, name.size - escaped);
  text[size] = 0;
  return {size, text};
}

bool equals_ignoring_case(ConstArray<char> a, const char* b) { return strcmp_case_insensitive(a, str(b)) == 0; }

bool is_reserved_device_name(ConstArray<char> name) {
  return equals_ignoring_case(name, "CON") || equals_ignoring_case(name, "PRN") ||
         equals_ignoring_case(name, "AUX") || equals_ignoring_case(name, "NUL");
}

// "COM0".."COM9" and "LPT0".."LPT9" in any letter case.
bool is_reserved_numbered_device_name(ConstArray<char> name) {
  // Reads the fourth byte without a size check, so the name must have at least four; the caller
  // passes only names of exactly four.
  if (name[3] < '0' || name[3] > '9') return false;
  ConstArray<char> stem = name.slice(0, 3);
  return equals_ignoring_case(stem, "COM") || equals_ignoring_case(stem, "LPT");
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool read_utf8_codepoint(ConstArray<char> bytes, int* code_point, int* length) {
  if (bytes.empty()) {
    *length = 0;
    return false;
  }
  // Length 1 and the raw byte are set before any check, so a rejection leaves them in place and
  // the caller can step on by one byte. Unsigned bytes keep values above 127 from turning
  // negative.
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data);
  *length = 1;
  *code_point = in[0];
  if (in[0] < FIRST_PRINTABLE || in[0] == DEL) return false;
  if (in[0] < DEL) return true;
  int sequence = lead_length(in[0]);
  // Tested before the continuation bytes are read, so a sequence cut off by the end of the name is
  // not read past it.
  if (sequence == 0 || static_cast<uint64_t>(sequence) > bytes.size) return false;
  int value = in[0] & NAME_LEAD_MASKS[sequence];
  for (int i = 1; i < sequence; ++i) {
    if (!is_name_continuation(in[i])) return false;
    // The bytes C3 A9 give 3, then 3 << 6 | 0x29 = 0xE9.
    value = value << 6 | (in[i] & 0x3F);
  }
  if (!code_point_allowed(value)) return false;
  *code_point = value;
  *length = sequence;
  return true;
}

bool read_utf8_codepoint_and_check_safety(ConstArray<char> bytes, int* code_point, int* length,
                                          NameSafety safety) {
  if (!read_utf8_codepoint(bytes, code_point, length)) return false;
  int c = *code_point;
  // Only "^{" could be read back as the start of an escape.
  if (c == '^') return !(bytes.size > 1 && bytes[1] == '{');
  // The rules apply to the decoded value, so the overlong form C0 AF of '/' is treated like '/'
  // itself.
  switch (safety) {
    case NameSafety::UNICODE:
      return true;
    case NameSafety::MACOS:
      return c != '/';
    case NameSafety::WINDOWS:
    case NameSafety::ALL:
      // strchr converts its argument to char, so without the first test U+012F would be cut to
      // 0x2F and taken for '/'.
      return c >= 0x80 || std::strchr(WINDOWS_FORBIDDEN, c) == nullptr;
  }
  return true;
}

ConstArray<char> name_unsafe_to_safe(Allocator* allocator, ConstArray<char> name, NameSafety safety) {
  // Merged here so that the tests below need to ask only for WINDOWS.
  if (safety == NameSafety::ALL) safety = NameSafety::WINDOWS;
  if (safety != NameSafety::UNICODE) {
    if (name == str(".")) return allocator->copy_string(str("^{2e}"));
    if (name == str("..")) return allocator->copy_string(str("^{2e2e}"));
  }
  if (safety == NameSafety::WINDOWS) {
    if (name.size == 3 && is_reserved_device_name(name)) return escape_prefix(allocator, name, 3);
    // Escaping the three letters is enough to break the device name; the digit stays readable.
    if (name.size == 4 && is_reserved_numbered_device_name(name)) return escape_prefix(allocator, name, 3);
  }
  if (name.empty()) return name;

  // First pass: the counts choose between the name itself, one escape of everything and one escape
  // per unsafe run, and give the exact size for the last.
  uint64_t safe_bytes = 0;
  uint64_t unsafe_bytes = 0;
  uint64_t unsafe_runs = 0;
  bool in_unsafe_run = false;
  for (uint64_t position = 0; position < name.size;) {
    int code_point;
    int length;
    // The length is at least 1 for the non-empty rest, so the loop moves on even over rejected
    // bytes.
    bool safe = read_utf8_codepoint_and_check_safety(name.slice(position), &code_point, &length, safety);
    (safe ? safe_bytes : unsafe_bytes) += length;
    if (!safe && !in_unsafe_run) ++unsafe_runs;
    in_unsafe_run = !safe;
    position += length;
  }
  if (unsafe_bytes == 0) return name;
  // "a" and two newlines, 1 safe byte against 2, becomes "^{610a0a}". With one newline the counts
  // are equal and the runs are kept apart: "a^{0a}".
  if (unsafe_bytes > safe_bytes) return escape_prefix(allocator, name, name.size);

  // "a", newline, "b" takes 2 + 2 * 1 + 3 * 1 = 7 bytes: "a^{0a}b".
  uint64_t size = safe_bytes + 2 * unsafe_bytes + ESCAPE_OVERHEAD * unsafe_runs;
  auto* text = static_cast<char*>(allocator->alloc(size + 1));
  char* out = text;
  uint64_t run_start = 0;
  // Starts as an empty safe run; when the first character is unsafe, writing that run copies zero
  // bytes.
  bool run_safe = true;
  // The extra step at position == name.size writes the last run.
  for (uint64_t position = 0; position <= name.size;) {
    bool safe = run_safe;
    int length = 0;
    if (position < name.size) {
      int code_point;
      safe = read_utf8_codepoint_and_check_safety(name.slice(position), &code_point, &length, safety);
    }
    if (position == name.size || safe != run_safe) {
      ConstArray<char> run = name.slice(run_start, position - run_start);
      if (run_safe) {
        std::memcpy(out, run.data, run.size);
        out += run.size;
      } else {
        out = write_escape(out, run);
      }
      run_start = position;
      run_safe = safe;
      if (position == name.size) break;
    }
    position += length;
  }
  *out = 0;
  return {size, text};
}

ConstArray<char> name_safe_to_unsafe(Allocator* allocator, ConstArray<char> name) {
  char* text = nullptr;
  uint64_t size = 0;
  uint64_t copied_until = 0;
  uint64_t position = 0;
  while (position + 1 < name.size) {
    if (name[position] != '^' || name[position + 1] != '{') {
      ++position;
      continue;
    }
    uint64_t digits_end = position + 2;
    while (digits_end < name.size && is_hex_digit(name[digits_end])) ++digits_end;
    uint64_t digit_count = digits_end - position - 2;
    if (digits_end >= name.size || name[digits_end] != '}' || digit_count % 2 != 0) {
      // Moves by one character only, so an escape that begins inside a malformed one is still
      // found: "^{^{41}" gives "^{A".
      ++position;
      continue;
    }
    // Decoding only shortens the text, so the name's size bounds the result.
    if (!text) text = static_cast<char*>(allocator->alloc(name.size));
    std::memcpy(text + size, name.data + copied_until, position - copied_until);
    size += position - copied_until;
    // The result needs no check: the digits were tested above and their number is even.
    hex_decode(reinterpret_cast<uint8_t*>(text + size), name.data + position + 2, static_cast<int>(digit_count / 2));
    size += digit_count / 2;
    // Scanning resumes behind the escape, so decoded bytes are not decoded a second time:
    // "^{5e}{41}" gives "^{41}".
    position = digits_end + 1;
    copied_until = position;
  }
  if (!text) return name;
  std::memcpy(text + size, name.data + copied_until, name.size - copied_until);
  size += name.size - copied_until;
  return {size, text};
}

bool name_has_cross_platform_unsafe_chars(ConstArray<char> name) {
  AllocatorFixed<512> scratch;
  ConstArray<char> safe = name_unsafe_to_safe(&scratch, name, NameSafety::WINDOWS);
  return safe.data != name.data;
}

/*
 * Turns the text of a Range header into first and last positions that fit the file. The text is
 * taken apart step by step, and the first part that cannot be read returns the default, the whole
 * file.
 */
#include "byte_range.h"

#include <charconv>
#include <string_view>

namespace test_server {
namespace {

// Reads an unsigned decimal number that fills text; false otherwise.
bool read_number(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  // from_chars stops at the first character that is no digit, so the end pointer must be compared
  // too: "12x" is refused. A number beyond 64 bits gives an error code.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

ByteRange resolve_byte_range(const std::string* header, uint64_t size) {
  ByteRange whole;
  if (header == nullptr) return whole;
  std::string_view text(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (text.substr(0, kUnit.size()) != kUnit) return whole;
  text.remove_prefix(kUnit.size());
  if (text.find(',') != std::string_view::npos) return whole;
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first_text = text.substr(0, dash);
  std::string_view last_text = text.substr(dash + 1);

  ByteRange range;
  range.kind = ByteRange::PARTIAL;
  if (first_text.empty()) {
    // Suffix form: the last n bytes.
    uint64_t n = 0;
    if (!read_number(last_text, &n)) return whole;
    if (n == 0 || size == 0) return {ByteRange::UNSATISFIABLE, 0, 0};
    // With size 1000, "bytes=-200" gives 800 to 999 and "bytes=-5000" gives 0 to 999.
    range.first = n >= size ? 0 : size - n;
    range.last = size - 1;
    return range;
  }
  if (!read_number(first_text, &range.first)) return whole;
  if (last_text.empty()) {
    // For an empty file size - 1 would wrap around; the test below then answers UNSATISFIABLE.
    range.last = size == 0 ? 0 : size - 1;
  } else {
    if (!read_number(last_text, &range.last)) return whole;
    if (range.last < range.first) return whole;
    if (size > 0 && range.last >= size) range.last = size - 1;
  }
  if (range.first >= size) return {ByteRange::UNSATISFIABLE, 0, 0};
  return range;
}

}  // namespace test_server

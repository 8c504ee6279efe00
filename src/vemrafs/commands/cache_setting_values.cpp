/*
 * Turns the words given for the numeric cache settings into checked numbers. The two parsers with
 * units share one path: the leading digits are split off, the whole remainder is looked up in a
 * unit table, and the product is tested for overflow before it is computed. The ratio goes through
 * strtod instead. A parser writes its result only after the last check, so a refusal leaves *out
 * untouched and fills *error with the quoted input.
 */
#include "vemrafs/commands/cache_setting_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

constexpr uint64_t SETTING_MIB = uint64_t{1} << 20;

// One row of a unit table. An empty name matches a bare number, and factor must not be 0 because
// the parsers divide by it.
struct SettingUnit {
  const char* name;
  uint64_t factor;
};

// The decimal digits at the front of text and the rest of it. False when
// there are none or the number does not fit 64 bits.
bool split_setting_number(std::string_view text, uint64_t* number, std::string_view* rest) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
    // Tested before the multiplication, which would wrap silently. 18446744073709551615 still
    // passes, while a final 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return false;
  *number = value;
  *rest = text.substr(digits);
  return true;
}

bool unit_names_equal(std::string_view a, std::string_view b) {
  // Equal length is required, so "m" cannot match "ms" and trailing characters such as "5s " are
  // refused.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The factor of the unit named exactly (ignoring case) by one of units.
bool find_setting_unit(std::string_view name, const SettingUnit* units, size_t count, uint64_t* factor) {
  for (size_t i = 0; i < count; ++i) {
    if (unit_names_equal(name, units[i].name)) {
      *factor = units[i].factor;
      return true;
    }
  }
  return false;
}

std::string quoted_setting(ConstArray<char> text) { return "'" + std::string(text.data, text.size) + "'"; }

// bytes in the largest binary unit that keeps a whole number of at least
// one: "20 TiB", "1536 MiB".
std::string binary_size_text(uint64_t bytes) {
  static const char* const NAMES[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t index = 0;
  // Divides only while nothing is lost: 1536 MiB stops there because 1536 is not a multiple of
  // 1024. Zero stays "0 bytes".
  while (index + 1 < std::size(NAMES) && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++index;
  }
  return std::to_string(bytes) + " " + NAMES[index];
}

}  // namespace

bool parse_clean_interval_ms(ConstArray<char> text, int64_t* out, std::string* error) {
  static const SettingUnit UNITS[] = {{"", 1}, {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  uint64_t number = 0;
  std::string_view unit;
  uint64_t factor = 0;
  if (!split_setting_number({text.data, text.size}, &number, &unit) || !find_setting_unit(unit, UNITS, std::size(UNITS), &factor)) {
    *error = "Invalid clean interval " + quoted_setting(text) + ": expected milliseconds or a number with ms, s, m or h";
    return false;
  }
  // Dividing the limit keeps number * factor within int64_t, so the cast below cannot turn
  // negative. In hours the largest number accepted is 2562047788015.
  if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / factor) {
    *error = "Invalid clean interval " + quoted_setting(text) + ": too long";
    return false;
  }
  int64_t ms = static_cast<int64_t>(number * factor);
  if (ms < CLEAN_INTERVAL_MIN_MS) {
    *error = "Invalid clean interval " + quoted_setting(text) + ": must be at least 1s";
    return false;
  }
  *out = ms;
  return true;
}

bool parse_clear_ratio(ConstArray<char> text, double* out, std::string* error) {
  std::string copy(text.data, text.size);
  char* end = nullptr;
  // strtod reports a range error through errno but does not clear it on success, so an old value
  // would refuse a good ratio.
  errno = 0;
  // strtod would skip leading white space, so that is caught first. For such text, and for empty
  // text, end stays null, which the next test checks before reading *end.
  double ratio = copy.empty() || std::isspace(static_cast<unsigned char>(copy[0])) ? NAN : std::strtod(copy.c_str(), &end);
  // A leftover character refuses "0.9x"; isfinite refuses "inf" and "nan", which strtod accepts.
  if (end == nullptr || *end != 0 || errno != 0 || !std::isfinite(ratio)) {
    *error = "Invalid clear ratio " + quoted_setting(text) + ": expected a number such as 0.9";
    return false;
  }
  if (!(ratio > 0 && ratio <= 1)) {
    *error = "Invalid clear ratio " + quoted_setting(text) + ": must be above 0 and at most 1";
    return false;
  }
  *out = ratio;
  return true;
}

bool parse_max_size_mib(ConstArray<char> text, uint64_t* out, std::string* error) {
  static const SettingUnit UNITS[] = {
      {"", SETTING_MIB},
      {"K", uint64_t{1} << 10}, {"KB", uint64_t{1} << 10}, {"KiB", uint64_t{1} << 10},
      {"M", SETTING_MIB},               {"MB", SETTING_MIB},               {"MiB", SETTING_MIB},
      {"G", uint64_t{1} << 30}, {"GB", uint64_t{1} << 30}, {"GiB", uint64_t{1} << 30},
      {"T", uint64_t{1} << 40}, {"TB", uint64_t{1} << 40}, {"TiB", uint64_t{1} << 40},
  };
  uint64_t number = 0;
  std::string_view unit;
  uint64_t factor = 0;
  if (!split_setting_number({text.data, text.size}, &number, &unit) || !find_setting_unit(unit, UNITS, std::size(UNITS), &factor)) {
    *error = "Invalid max size " + quoted_setting(text) + ": expected MiB or a number with K, M, G or T";
    return false;
  }
  if (number > std::numeric_limits<uint64_t>::max() / factor) {
    *error = "Invalid max size " + quoted_setting(text) + ": too large";
    return false;
  }
  // Cannot wrap after the check above. The rounding further down adds one to the quotient, not to
  // bytes, so it cannot overflow either: 1025K gives 1 and a remainder, stored as 2.
  uint64_t bytes = number * factor;
  if (bytes == 0) {
    *error = "Invalid max size " + quoted_setting(text) + ": must be above 0";
    return false;
  }
  // A bare number is MiB; one this large was most likely meant as bytes.
  if (unit.empty() && number > MAX_SIZE_BARE_MIB_LIMIT) {
    *error = "Invalid max size " + quoted_setting(text) + ": a number without a unit is MiB, and " +
             std::to_string(number) + " MiB is " + binary_size_text(bytes) +
             "; give the unit to mean that (" + std::to_string(number) + "M), or a size such as 20G";
    return false;
  }
  *out = bytes / SETTING_MIB + (bytes % SETTING_MIB != 0 ? 1 : 0);
  return true;
}

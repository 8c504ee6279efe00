// Text from outside (a peer's names and messages, a server's answers) as it
// may appear in a log line. Such bytes are never logged raw: a newline in a
// name would let a peer write lines of its own into the log, and control
// bytes could drive the terminal that shows it.
//
// The user's own file names and paths are logged through private_text: the
// log on this machine shows them, the records shipped to the log service
// (common/logging.h, shipped_text) do not.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "abstract/base/array.h"

// Bytes of outside text logged at most; the rest is counted, not shown.
constexpr uint64_t LOG_TEXT_MAX_BYTES = 256;

// The text's safe form (name_safety.h, NameSafety::UNICODE): control bytes,
// DEL and malformed UTF-8 become "^{hex}" escapes, everything else stays.
// Longer text is cut to its first LOG_TEXT_MAX_BYTES bytes and followed by
// "... (N bytes)".
std::string text_for_log(ConstArray<char> text);
inline std::string text_for_log(std::string_view text) { return text_for_log(str(text)); }

// Private text in a formatted line is framed by these two bytes (control
// characters no file name of a drive holds). The program's loggers take the
// frames out before any sink sees the line.
inline constexpr char PRIVATE_TEXT_BEGIN = '\x0e';
inline constexpr char PRIVATE_TEXT_END = '\x0f';
// What a shipped record shows instead of private text.
inline constexpr std::string_view PRIVATE_TEXT_PLACEHOLDER = "<private>";

// A name or path that stays on this machine:
//   logger->info("{} opened", private_text(name));
// The text must outlive the log call (a temporary of the call's expression
// does).
struct PrivateText {
  std::string_view text;
};
inline PrivateText private_text(std::string_view text) { return PrivateText{text}; }

// Formats the text between the frames; frame bytes inside it are dropped,
// so that it cannot end its frame early.
template <>
struct fmt::formatter<PrivateText> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const PrivateText& value, FormatContext& context) const {
    auto out = context.out();
    *out++ = PRIVATE_TEXT_BEGIN;
    for (char c : value.text) {
      if (c != PRIVATE_TEXT_BEGIN && c != PRIVATE_TEXT_END) *out++ = c;
    }
    *out++ = PRIVATE_TEXT_END;
    return out;
  }
};

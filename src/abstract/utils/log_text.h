// Text from outside (a peer's names and messages, a server's answers) as it
// may appear in a log line. Such bytes are never logged raw: a newline in a
// name would let a peer write lines of its own into the log, and control
// bytes could drive the terminal that shows it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "abstract/base/array.h"

// Bytes of outside text logged at most; the rest is counted, not shown.
constexpr uint64_t LOG_TEXT_MAX_BYTES = 256;

// The text's safe form (name_safety.h, NameSafety::UNICODE): control bytes,
// DEL and malformed UTF-8 become "^{hex}" escapes, everything else stays.
// Longer text is cut to its first LOG_TEXT_MAX_BYTES bytes and followed by
// "... (N bytes)".
std::string text_for_log(ConstArray<char> text);
inline std::string text_for_log(std::string_view text) { return text_for_log(str(text)); }

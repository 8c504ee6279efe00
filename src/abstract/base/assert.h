// The assertion macro of the whole program and the hook it ends in.
//
// Assertions guard programming errors (an index beyond a count, a null
// record, an offset overflow), never input that a user or a peer can send.
// They stay enabled in every build type.
//
// Thread safety: any thread may fail an assertion; the hook records the
// failure for the crash report and ends the process.
#pragma once

extern "C" {
// Records the failure as the crash report's assertion information, prints
// "Assertion failed: (expr), function f, file x, line n." to standard error
// ("?" for a missing text) and aborts. Never returns.
[[noreturn]] void __assert_rtn(const char* function, const char* file, int line, const char* expression);
}

#define VEMRAFS_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : __assert_rtn(__func__, __FILE__, __LINE__, #expr))

// An assertion whose printed expression is a chosen message, for the places
// where the message says more than the expression would.
#define VEMRAFS_ASSERT_MSG(expr, message) \
  ((expr) ? static_cast<void>(0) : __assert_rtn(__func__, __FILE__, __LINE__, message))

namespace vemrafs {

// What the last failed assertion said, kept for the crash report.
struct AssertionInfo {
  const char* function;
  const char* file;
  int line;
  const char* expression;
};

// The recorded assertion, or null when none has failed. The crash reporter
// reads it after the abort signal arrives.
const AssertionInfo* last_assertion();

}  // namespace vemrafs

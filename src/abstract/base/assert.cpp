#include "abstract/base/assert.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace vemrafs {

thread_local std::string last_assert_info;
thread_local bool has_assert_info = false;

namespace {

// The message printed when no other definition of the hook takes over.
constexpr size_t kFallbackMessageSize = 256;

using AssertHook = void (*)(const char* function, const char* file, int line, const char* expression);

// The next definition of __assert_rtn after ours in the search order (a
// platform C library that has one), looked up on the first failure.
AssertHook orig = nullptr;

const char* or_unknown(const char* text) { return text ? text : "unknown"; }
const char* or_question_mark(const char* text) { return text ? text : "?"; }

// Prints the message with one write, so that it is not interleaved with
// other output and needs no stdio lock of a thread that may be gone.
void print_fallback_message(const char* function, const char* file, int line, const char* expression) {
  char message[kFallbackMessageSize];
  int length = std::snprintf(message, sizeof(message), "Assertion failed: (%s), function %s, file %s, line %d.\n",
                             or_question_mark(expression), or_question_mark(function),
                             or_question_mark(file), line);
  if (length <= 0) return;
  // A longer message was cut to the buffer; write only what it holds.
  size_t count = std::min(static_cast<size_t>(length), sizeof(message) - 1);
  ssize_t ignored = ::write(STDERR_FILENO, message, count);
  (void)ignored;
}

}  // namespace

void set_assert_info_internal(const char* expression, const char* file, int line, const char* function) {
  last_assert_info = fmt::format("Assertion failed: ({}), function {}, file {}, line {}.", or_unknown(expression),
                                 or_unknown(function), or_unknown(file), line);
  has_assert_info = true;
  spdlog::warn("{}", last_assert_info);
}

}  // namespace vemrafs

extern "C" [[noreturn]] void __assert_rtn(const char* function, const char* file, int line,
                                          const char* expression) {
  vemrafs::set_assert_info_internal(expression, file, line, function);

  if (!vemrafs::orig) {
    vemrafs::orig = reinterpret_cast<vemrafs::AssertHook>(dlsym(RTLD_NEXT, "__assert_rtn"));
  }
  if (vemrafs::orig) {
    vemrafs::orig(function, file, line, expression);
  } else {
    vemrafs::print_fallback_message(function, file, line, expression);
  }
  std::abort();
}

// The C library's entry for a failed assert() (expression, file, line,
// function), defined here so that C code linked into the program reports
// its assertions through the same hook. The C library's header already
// declares it as not returning (clang refuses a second, standard form).
extern "C" void __assert_fail(const char* expression, const char* file, unsigned int line,
                              const char* function) noexcept {
  __assert_rtn(function, file, static_cast<int>(line), expression);
}

// The assertion macro of the whole program and the hook it ends in.
//
// Assertions guard programming errors (an index beyond a count, a null
// record, an offset overflow), never input that a user or a peer can send.
// They stay enabled in every build type.
//
// The hook is part of the core library, so it is active in every program
// that links it, whether or not the fatal-signal handler is installed
// (common/net_monitoring/fatal_signal_handler.h). It records the failure in
// a slot of the failing thread, logs it, and aborts; the abort's SIGABRT
// then reaches the fatal-signal handler on that same thread, which names the
// assertion in its log and crash report. The C library's own assertion entry
// is routed here too, so a C assert() in linked code is reported the same
// way.
//
// Thread safety: any thread may fail an assertion; each thread has its own
// slot.
#pragma once

#include <string>

extern "C" {
// Records the failure (set_assert_info_internal), hands over to the next
// definition of this function in the search order when one exists, else
// prints "Assertion failed: (expr), function f, file x, line n." to
// standard error ("?" for a missing text); then aborts. Never returns.
[[noreturn]] void __assert_rtn(const char* function, const char* file, int line, const char* expression);
}

#define VEMRAFS_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : __assert_rtn(__func__, __FILE__, __LINE__, #expr))

// An assertion whose printed expression is a chosen message, for the places
// where the message says more than the expression would.
#define VEMRAFS_ASSERT_MSG(expr, message) \
  ((expr) ? static_cast<void>(0) : __assert_rtn(__func__, __FILE__, __LINE__, message))

namespace vemrafs {

// The text of the last failed assertion on this thread, empty at thread
// start; a later failure on the same thread replaces it.
extern thread_local std::string last_assert_info;
// True once an assertion has been recorded on this thread.
extern thread_local bool has_assert_info;

// Records a failed assertion on this thread: last_assert_info becomes
// "Assertion failed: (expression), function f, file x, line n." ("unknown"
// for a null text), has_assert_info is set, and the text is logged at
// warning level on the default logger.
void set_assert_info_internal(const char* expression, const char* file, int line, const char* function);

}  // namespace vemrafs

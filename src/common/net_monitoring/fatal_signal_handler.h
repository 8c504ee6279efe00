// The daemon's fatal-signal handler. When the process dies of a fatal
// signal (a fault, an abort after a failed assertion, an illegal
// instruction...), the handler logs the signal, where it happened, a
// diagnosis, the failed assertion of the thread when there is one and the
// call stack; flushes every logger; sends a crash report (crash_report.h);
// and then lets the process end by the same signal with its default
// action, so that the exit status still names that signal. SIGPIPE is
// ignored instead: writes to a closed socket fail with an error.
//
// The handler is not async-signal-safe (it formats, logs, allocates and
// makes an HTTP request), so a crash inside a lock it needs could hang it.
// A deadline bounds that: once it expires the process ends by the original
// signal whatever the handler is doing.
//
// The daemon calls install once at start-up (after periodic log flushing
// is set up, before log shipping starts) and uninstall once at shutdown
// (after log shipping has stopped). Programs that install it link with their
// symbols exported (vemrafs_export_symbols in cmake/vemrafs_library.cmake),
// so that the stack names their own functions.
//
// Thread safety: install and uninstall run on the main thread; the
// alternate signal stack belongs to the thread that called install. A fatal
// signal is handled on the thread that received it; exactly one thread per
// installation produces the report (handling_crash).
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>

// The size of the alternate signal stack, on which a crash of the
// installing thread is handled (a stack overflow leaves no room on the
// thread's own stack).
constexpr size_t FATAL_SIGNAL_ALTSTACK_SIZE = 65536;
// How long the handling of a crash may take before the process is ended by
// the signal anyway.
constexpr std::chrono::seconds CRASH_HANDLING_DEADLINE{10};

class FatalSignalHandler {
 public:
  static void install();
  static void uninstall();
};

class FatalSignalHandlerImpl {
 public:
  // False after install; the first fatal signal sets it, so every later
  // one (on any thread) finds it set and is not reported.
  static std::atomic<bool> handling_crash;
  // True while the alternate stack of install_altstack is in place.
  static bool altstack_installed;
  // The alternate stack that was in force before install_altstack.
  static stack_t altstack_old;
  // The deadline armed when a crash is handled; tests shorten it (whole
  // seconds, at least one).
  static std::chrono::seconds crash_deadline;

  static void install_platform_handlers();
  static void install_altstack();
  static void install_signal(int signal);
  static void uninstall_platform_handlers();
  static void uninstall_altstack();

  // "SIGSEGV" and the like for the handled signals and SIGPIPE; "SIGNAL"
  // for any other number.
  static const char* sig_name(int signal);
  // The handler of every fatal signal; info and context may be null.
  static void signal_handler(int signal, siginfo_t* info, void* context);
  // The address of the instruction that raised the signal, from the
  // machine state saved in the context; null for a null context.
  static void* extract_fault_ip(void* context);
  // Logs the calling thread's last failed assertion, when it has one.
  static void log_assert_if_any();
};

// What the signal and its code say about the crash ("abort", "NULL pointer
// dereference", "SEGV_MAPERR at 0x10", ...); empty without info and for
// signals that say nothing more.
std::string diagnose_crash(int signal, const siginfo_t* info);

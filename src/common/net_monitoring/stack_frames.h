// The call stack of a crash: the frames of the calling thread captured and
// named (image, symbol, demangled and simplified names), which of them
// belong to the crash machinery, which one faulted, and their local log.
//
// The fatal-signal handler (fatal_signal_handler.h) captures the frames of
// the crashing thread and logs them; the crash report (crash_report.h)
// analyses the same frames.
//
// Names come from the dynamic symbol table: a program that wants its own
// frames named links with its symbols exported (vemrafs_export_symbols in
// cmake/vemrafs_library.cmake); functions of internal linkage stay unnamed.
//
// Thread safety: every function works on the calling thread's data only;
// g_last_fault_ip is set by the thread that handles a crash before it
// collects its frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One captured stack frame.
struct FrameInfo {
  std::string symbol;       // simplified function name (simplify_symbol); empty without a symbol
  std::string symbol_full;  // demangled name, or the raw name when it does not demangle
  std::string module;       // path of the image that holds the address; empty when unknown
  std::string file;         // source file: never filled
  uint32_t line = 0;        // source line: never filled
  uintptr_t address = 0;    // return address, or the faulting instruction's address
  uintptr_t module_base = 0;  // load address of the image; 0 when unknown
  uint32_t offset = 0;        // address minus the symbol's start, 32 bits; 0 when the start is unknown
  bool is_internal = false;   // crash machinery or the platform's signal and thread plumbing
  bool is_crash = false;      // the frame at which the crash happened
};

// At most this many frames are captured.
constexpr int MAX_STACK_FRAMES = 128;
// At most this many frames are written to the local log.
constexpr size_t MAX_LOGGED_FRAMES = 50;

// The address of the instruction that raised the fatal signal being
// handled; 0 when unknown.
extern std::atomic<uintptr_t> g_last_fault_ip;

// The frames of the calling thread, innermost first (at most
// MAX_STACK_FRAMES), described by describe_stack_frames with
// g_last_fault_ip as the fault address.
std::vector<FrameInfo> collect_stack_frames();

// One frame per address, in order, each named through the dynamic linker.
// Frames at fault_ip are marked as the crash frame; when none is at it, the
// first frame that is not internal is. A fault_ip of 0 marks no frame.
std::vector<FrameInfo> describe_stack_frames(const void* const* addresses, size_t count, uintptr_t fault_ip);

// True when the undemangled name belongs to the crash machinery or to the
// platform's signal and thread plumbing; false for null.
bool is_internal_frame(const char* raw_name);

// The bare function name of a demangled name: no parameter list, no
// template arguments, no enclosing scopes, no surrounding blanks.
// "ns::Cache<int, ns::Pair<a, b> >::get(int) const" becomes "get".
std::string simplify_symbol(const std::string& name);

// The demangled form of raw_name kept in result and returned, or raw_name
// itself when it does not demangle; null for null.
const char* demangle_or_original(const char* raw_name, std::string& result);

// Writes the frames to the default logger at warning level, from the first
// frame that is not internal, at most MAX_LOGGED_FRAMES of them, then a line
// that counts those not shown.
void log_frames_local(const std::vector<FrameInfo>& frames);

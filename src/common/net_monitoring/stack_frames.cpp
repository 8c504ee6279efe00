/*
 * Turns raw code addresses into described frames and logs them. Each address is looked up with
 * dladdr, its name demangled and shortened, and frames of the crash machinery are flagged
 * internal. Two passes over the whole list follow: one flags what lies above the capture function,
 * the next picks the crash frame and relies on those flags. Logging starts at the first frame that
 * is not internal.
 */
#include "common/net_monitoring/stack_frames.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <spdlog/spdlog.h>

#include "common/os/signal_context.h"

// Address of the faulting instruction; 0 means none is known, and then no frame is marked as the
// crash.
std::atomic<uintptr_t> g_last_fault_ip{0};

namespace {

// Substrings of the undemangled names of the crash machinery and of the
// platform's signal delivery and thread start. __restore_rt is the C
// library's return path from a signal handler on this host.
constexpr const char* kInternalNames[] = {
    "FatalSignalHandlerImpl", "_sigtramp",      "pthread_kill",         "abort",       "send_crash_to_axiom",
    "signal_handler",         "collect_stack_frames", "start_thread", SIGNAL_RETURN_TRAMPOLINE_NAME,
};

void* as_pointer(uintptr_t address) { return reinterpret_cast<void*>(address); }

FrameInfo describe_frame(uintptr_t address) {
  FrameInfo frame;
  frame.address = address;
  Dl_info info;
  // dladdr returns 0 when no loaded object contains the address; the frame then carries the
  // address alone.
  if (dladdr(as_pointer(address), &info) == 0) return frame;
  if (info.dli_fname) frame.module = info.dli_fname;
  frame.module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const char* raw_name = info.dli_sname;
  // The module was found but no symbol. Naming the trampoline lets is_internal_frame recognise it
  // below, and taking the address itself as the symbol's start makes the offset 0.
  if (!raw_name && is_signal_return_trampoline(address)) {
    raw_name = SIGNAL_RETURN_TRAMPOLINE_NAME;
    info.dli_saddr = as_pointer(address);
  }
  if (!raw_name) return frame;
  std::string demangled;
  // The returned pointer may point into demangled, so that string must live until the name is
  // copied.
  frame.symbol_full = demangle_or_original(raw_name, demangled);
  frame.symbol = simplify_symbol(frame.symbol_full);
  if (info.dli_saddr) frame.offset = static_cast<uint32_t>(address - reinterpret_cast<uintptr_t>(info.dli_saddr));
  // Tested on the raw name, because kInternalNames holds undemangled names; a mangled name still
  // contains the plain identifier, as in _Z20collect_stack_framesv.
  frame.is_internal = is_internal_frame(raw_name);
  return frame;
}

// A sanitizer's interceptor of backtrace puts an unnamed frame of its own
// above the capture: whatever lies above collect_stack_frames belongs to
// the capture.
void mark_capture_frames(std::vector<FrameInfo>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].symbol != "collect_stack_frames") continue;
    for (size_t j = 0; j < i; ++j) frames[j].is_internal = true;
    return;
  }
}

void mark_crash_frame(std::vector<FrameInfo>& frames, uintptr_t fault_ip) {
  if (fault_ip == 0) return;
  bool marked = false;
  for (FrameInfo& frame : frames) {
    if (frame.address == fault_ip) frame.is_crash = marked = true;
  }
  if (marked) return;
  // No captured address equals the fault address, so the first frame outside the crash machinery
  // stands in for it.
  for (FrameInfo& frame : frames) {
    if (!frame.is_internal) {
      frame.is_crash = true;
      return;
    }
  }
}

// Removes the first "<" with everything up to its matching ">"; when the
// name ends before the match, everything from the "<" on.
void remove_first_template_arguments(std::string& name, size_t open) {
  // Depth pairs nested brackets: in "a<b<c>>::d" it goes 1, 2, 1, 0, and erasing six characters
  // from index 1 leaves "a::d".
  int depth = 0;
  for (size_t i = open; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>' && --depth == 0) {
      name.erase(open, i - open + 1);
      return;
    }
  }
  name.erase(open);
}

// The cast is needed because std::isspace is undefined for negative char values other than EOF.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where the local log starts: the first frame of the program proper.
size_t first_frame_to_show(const std::vector<FrameInfo>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].is_internal) return i;
  }
  // Every frame is internal: settle for an entry point or assertion frame, else show the list from
  // its start.
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string& name = frames[i].symbol_full;
    if (name.find("main") != std::string::npos || name.find("__assert_rtn") != std::string::npos) return i;
  }
  return 0;
}

void log_frame(spdlog::logger* logger, size_t index, const FrameInfo& frame) {
  std::string_view module = frame.module.empty() ? std::string_view("?") : std::string_view(frame.module);
  std::string_view name = frame.symbol_full.empty() ? frame.symbol : frame.symbol_full;
  void* address = as_pointer(frame.address);
  if (frame.is_crash && !name.empty()) {
    logger->warn("=> #{}: {}: {}+0x{:x} [0x{:p}] <CRASH>", index, module, name, frame.offset, address);
  } else if (frame.is_crash) {
    logger->warn("=> #{}: {}: [0x{:p}] <CRASH>", index, module, address);
  } else if (!name.empty()) {
    logger->warn("  #{}: {}: {}+0x{:x} [0x{:p}]", index, module, name, frame.offset, address);
  } else {
    logger->warn("  #{}: {}: [0x{:p}]", index, module, address);
  }
}

}  // namespace

std::vector<FrameInfo> collect_stack_frames() {
  void* addresses[MAX_STACK_FRAMES];
  int count = backtrace(addresses, MAX_STACK_FRAMES);
  uintptr_t fault_ip = g_last_fault_ip.load();
  return describe_stack_frames(addresses, count > 0 ? static_cast<size_t>(count) : 0, fault_ip);
}

std::vector<FrameInfo> describe_stack_frames(const void* const* addresses, size_t count, uintptr_t fault_ip) {
  std::vector<FrameInfo> frames;
  frames.reserve(count);
  for (size_t i = 0; i < count; ++i) frames.push_back(describe_frame(reinterpret_cast<uintptr_t>(addresses[i])));
  // Must precede mark_crash_frame, whose fallback skips internal frames and could otherwise pick
  // one of the capture's own.
  mark_capture_frames(frames);
  mark_crash_frame(frames, fault_ip);
  return frames;
}

bool is_internal_frame(const char* raw_name) {
  if (!raw_name) return false;
  for (const char* internal : kInternalNames) {
    if (std::strstr(raw_name, internal)) return true;
  }
  return false;
}

// Parameters go first, then template arguments, then the scope, since arguments may themselves
// contain "::". "void ns::Box<a::B>::run(int)" becomes "void ns::Box<a::B>::run", then "void
// ns::Box::run", then "run".
std::string simplify_symbol(const std::string& name) {
  std::string simple = name.substr(0, name.find('('));
  for (size_t open = simple.find('<'); open != std::string::npos; open = simple.find('<')) {
    remove_first_template_arguments(simple, open);
  }
  size_t scope = simple.rfind("::");
  if (scope != std::string::npos) simple.erase(0, scope + 2);
  while (!simple.empty() && is_blank(simple.back())) simple.pop_back();
  size_t start = 0;
  while (start < simple.size() && is_blank(simple[start])) ++start;
  return simple.substr(start);
}

// Returns either raw_name or a pointer into result, so the caller must keep both alive and
// unchanged while using it. Plain C names do not demangle and come back as they are.
const char* demangle_or_original(const char* raw_name, std::string& result) {
  if (!raw_name) return nullptr;
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw_name, nullptr, nullptr, &status);
  if (status != 0 || !demangled) {
    std::free(demangled);
    return raw_name;
  }
  result = demangled;
  // __cxa_demangle allocates its output with malloc when given no buffer, so it is released here
  // after the copy.
  std::free(demangled);
  return result.c_str();
}

void log_frames_local(const std::vector<FrameInfo>& frames) {
  spdlog::logger* logger = spdlog::default_logger_raw();
  size_t first = first_frame_to_show(frames);
  logger->warn("Captured {} stack frames (showing from frame {}):", frames.size(), first);
  size_t shown = 0;
  for (size_t i = first; i < frames.size() && shown < MAX_LOGGED_FRAMES; ++i, ++shown) log_frame(logger, i, frames[i]);
  // Cannot wrap below zero: first is a valid index, or 0 for an empty list, and the loop stops at
  // the end of the list.
  size_t remaining = frames.size() - first - shown;
  if (remaining > 0) logger->warn("  ... {} more frames", remaining);
}

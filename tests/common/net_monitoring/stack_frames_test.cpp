/*
 * Checks how captured return addresses become readable stack frames and log lines. Small name
 * helpers shorten, demangle and classify symbols; describe_stack_frames is then run on real
 * addresses to see names, modules and the crash mark. The log tests skip that step and feed
 * hand-made FrameInfo values to log_frames_local, so the expected text does not depend on where
 * the program was loaded.
 */
#include "common/net_monitoring/stack_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net_monitoring/fatal_signal_handler.h"
#include "support/log_capture.h"

namespace {

TEST(StackFrames, SimplifySymbolKeepsTheBareFunctionName) {
  // Parameters, qualifiers, template arguments and scopes all have to go. In the first case the
  // nested "ns::Pair<a, b>" holds its own "::" and ">", so brackets must be matched by depth
  // before "get" is left.
  const std::pair<const char*, const char*> cases[] = {
      {"ns::Cache<int, ns::Pair<a, b> >::get(int) const", "get"},
      {"run(int, char**)", "run"},
      {"a::b::handle", "handle"},
      {"std::vector<int, std::allocator<int> >::push_back", "push_back"},
      {"broken<int::name", "broken"},  // no matching ">": cut from the "<"
      {"  spaced  ", "spaced"},
      {"main", "main"},
      {"", ""},
  };
  for (const auto& [name, simple] : cases) EXPECT_EQ(simplify_symbol(name), simple) << name;
}

TEST(StackFrames, InternalFramesByRawName) {
  // Matching works on mangled names. Some samples stop in the middle of their parameter types, so
  // a match cannot depend on the complete symbol. simplify_symbol is a helper that the program may
  // call itself, so it does not count as internal.
  const std::pair<const char*, bool> cases[] = {
      {"_ZN22FatalSignalHandlerImpl14signal_handlerEiP9siginfo_tPv", true},
      {"__restore_rt", true},
      {"_sigtramp", true},
      {"pthread_kill", true},
      {"abort", true},
      {"_Z24send_crash_to_axiom_syncRKNSt7__cxx11", true},
      {"_Z20collect_stack_framesv", true},
      {"start_thread", true},
      {"main", false},
      {"_Z15simplify_symbolRKNSt7__cxx11", false},
      {nullptr, false},
  };
  for (const auto& [name, internal] : cases) EXPECT_EQ(is_internal_frame(name), internal) << (name ? name : "null");
}

TEST(StackFrames, DemangleOrOriginal) {
  std::string result;
  EXPECT_STREQ(demangle_or_original("_ZN2ns3getEv", result), "ns::get()");
  const char* plain = "main";
  // This compares pointers, not text: a name that cannot be demangled comes back as the caller's
  // own pointer, and a null name stays null.
  EXPECT_EQ(demangle_or_original(plain, result), plain);
  EXPECT_EQ(demangle_or_original(nullptr, result), nullptr);
}

const void* address_of(void (*function)(int, siginfo_t*, void*)) { return reinterpret_cast<const void*>(function); }

TEST(StackFrames, FramesAreNamedAndTheCrashFrameMarked) {
  // One frame of the crash machinery, one of the program, one unresolvable.
  const void* internal = address_of(&FatalSignalHandlerImpl::signal_handler);
  const void* program = reinterpret_cast<const void*>(&is_internal_frame);
  // An address this low belongs to no loaded module, so the frame keeps its place in the result
  // but has an empty module, an empty symbol and base 0.
  const void* unknown = reinterpret_cast<const void*>(0x10);
  const void* addresses[] = {internal, program, unknown};

  std::vector<FrameInfo> frames = describe_stack_frames(addresses, 3, 0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].is_internal);
  EXPECT_EQ(frames[0].symbol, "signal_handler");
  EXPECT_EQ(frames[0].symbol_full, "FatalSignalHandlerImpl::signal_handler(int, siginfo_t*, void*)");
  EXPECT_FALSE(frames[1].is_internal);
  EXPECT_EQ(frames[1].symbol, "is_internal_frame");
  // The address is the function's own start, so its distance from the symbol is 0; a real return
  // address would lie further in.
  EXPECT_EQ(frames[1].offset, 0u);
  EXPECT_FALSE(frames[1].module.empty());
  EXPECT_NE(frames[1].module_base, 0u);
  EXPECT_TRUE(frames[2].module.empty());
  EXPECT_TRUE(frames[2].symbol.empty());
  EXPECT_EQ(frames[2].module_base, 0u);
  for (const FrameInfo& frame : frames) EXPECT_FALSE(frame.is_crash);  // no fault address

  auto crash_marks = [](const std::vector<FrameInfo>& marked) {
    std::vector<bool> marks;
    for (const FrameInfo& frame : marked) marks.push_back(frame.is_crash);
    return marks;
  };
  // The fault address equals the third entry, so that frame is marked although it has no name and
  // a program frame comes before it.
  EXPECT_EQ(crash_marks(describe_stack_frames(addresses, 3, reinterpret_cast<uintptr_t>(unknown))),
            (std::vector<bool>{false, false, true}));
  // A fault address outside the stack marks the first frame of the program.
  EXPECT_EQ(crash_marks(describe_stack_frames(addresses, 3, 0x20)), (std::vector<bool>{false, true, false}));
}

// Symbol, module, address and offset are fixed, so an expected log line differs between named
// frames just in its index, name and crash mark.
FrameInfo named_frame(const std::string& name, bool internal = false) {
  FrameInfo frame;
  frame.symbol = name;
  frame.symbol_full = name;
  frame.module = "/bin/prog";
  frame.address = 0x1000;
  frame.offset = 0x10;
  frame.is_internal = internal;
  return frame;
}

TEST(StackFrames, LocalLogStartsAtTheProgramAndCountsWhatItLeavesOut) {
  std::vector<FrameInfo> frames(128, named_frame("work"));
  frames[0].is_crash = true;
  LogCapture capture;
  log_frames_local(frames);
  std::vector<std::string> lines = capture.messages(spdlog::level::warn);
  // 52 lines are one heading, 50 frames (#0 to #49) and one closing line for the remaining 128 -
  // 50 = 78.
  ASSERT_EQ(lines.size(), 52u);
  EXPECT_EQ(lines[0], "Captured 128 stack frames (showing from frame 0):");
  EXPECT_EQ(lines[1], "=> #0: /bin/prog: work+0x10 [0x0x1000] <CRASH>");
  EXPECT_EQ(lines[2], "  #1: /bin/prog: work+0x10 [0x0x1000]");
  EXPECT_EQ(lines[50], "  #49: /bin/prog: work+0x10 [0x0x1000]");
  EXPECT_EQ(lines[51], "  ... 78 more frames");
}

TEST(StackFrames, LocalLogOfUnnamedAndInternalFrames) {
  struct Case {
    const char* name;
    std::vector<FrameInfo> frames;
    std::vector<std::string> lines;
  };
  FrameInfo unnamed;
  unnamed.address = 0x2000;
  FrameInfo unnamed_crash = unnamed;
  unnamed_crash.is_crash = true;
  // The listing starts at the first frame that is not internal. If there is none it starts at
  // "main", here index 2, and without a "main" at frame 0, so that a stack is not logged as empty.
  std::vector<Case> cases = {
      {"empty", {}, {"Captured 0 stack frames (showing from frame 0):"}},
      {"unnamed",
       {named_frame("pthread_kill", true), unnamed_crash, unnamed},
       {"Captured 3 stack frames (showing from frame 1):", "=> #1: ?: [0x0x2000] <CRASH>", "  #2: ?: [0x0x2000]"}},
      {"all internal, main found",
       {named_frame("a", true), named_frame("b", true), named_frame("main", true)},
       {"Captured 3 stack frames (showing from frame 2):", "  #2: /bin/prog: main+0x10 [0x0x1000]"}},
      {"all internal, no main",
       {named_frame("a", true), named_frame("b", true)},
       {"Captured 2 stack frames (showing from frame 0):", "  #0: /bin/prog: a+0x10 [0x0x1000]",
        "  #1: /bin/prog: b+0x10 [0x0x1000]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    LogCapture capture;
    log_frames_local(c.frames);
    EXPECT_EQ(capture.messages(spdlog::level::warn), c.lines);
  }
}

}  // namespace

/*
 * Exercises the crash handler from two sides. Tests that end in a real signal run their code in a
 * child process through run_in_child, then read the child's termination signal, its log and its
 * two output streams, so the test process itself survives. Tests that need no crash run in place:
 * they install and uninstall the handler under a fixture that saves the signal set-up, or call the
 * naming and diagnosis functions with made-up values. The functions that crash are kept out of
 * line and by name, because the expected stack lines contain those names.
 */
#include "common/net_monitoring/fatal_signal_handler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "abstract/base/assert.h"
#include "common/net_monitoring/axiom_config.h"
#include "common/net_monitoring/crash_child.h"
#include "support/log_capture.h"

// The functions that crash live outside an anonymous namespace: exported,
// they are named in the crash stack.
namespace crash_test {

// Volatile makes the compiler load the pointer at run time. Were the null visible to it, it could
// treat the read as undefined and drop or replace it, and no SIGSEGV would come.
int* volatile null_pointer = nullptr;

// Staying out of line gives the function a stack frame of its own, which the tests look for by
// name. The undefined-behaviour check is off so that the null read reaches the hardware and is not
// reported earlier. The volatile read cannot be dropped even though callers ignore the result.
__attribute__((noinline, no_sanitize_undefined)) int read_through(int* pointer) {
  return *static_cast<volatile int*>(pointer);
}

// The parameter name and the function name are part of the expected text: a failure is logged as
// "(x > 0), function check_positive", so renaming either breaks kAssertionCases.
__attribute__((noinline)) void check_positive(int x) { VEMRAFS_ASSERT(x > 0); }

// Each level adds one frame, and the innermost one crashes: a depth of 200 leaves 201 frames of
// this function below read_through, more than the 128 frames the report captures.
__attribute__((noinline)) int nest_then_crash(int depth) {
  if (depth == 0) return read_through(null_pointer);
  int result = nest_then_crash(depth - 1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return result + 1;
}

}  // namespace crash_test

// A C assert, compiled in whatever the build type.
#undef NDEBUG
#include <cassert>

namespace crash_test {
// Including <cassert> again redefines assert by the state of NDEBUG at that point, so the #undef
// has to stand directly before it. Release builds would otherwise compile the check away and the
// child would not abort.
__attribute__((noinline)) void c_check_positive(int value) { assert(value > 0); }
}  // namespace crash_test

namespace {

using crash_test::ChildOutcome;
using crash_test::run_in_child;

// A miss returns lines.size(), which callers test with a less-than check. Passing that value back
// as the start skips the loop and gives lines.size() again, so a chain of searches carries its
// first miss through to the end.
size_t index_of(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

// The first stack line after the "Captured" header.
std::string first_stack_line(const ChildOutcome& child) {
  std::vector<std::string> lines = child.log_lines();
  size_t header = index_of(lines, "stack frames (showing from frame");
  // If the header is missing, header equals lines.size(), the bound check fails and the result is
  // empty; the same happens when the header is the last line.
  return header + 1 < lines.size() ? lines[header + 1] : "";
}

TEST(FatalSignalHandlerCrash, NullDereferenceIsDiagnosedAndEndsBySigsegv) {
  ChildOutcome child = run_in_child([] {
    FatalSignalHandler::install();
    crash_test::read_through(crash_test::null_pointer);
  });
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.term_signal, SIGSEGV);
  std::vector<std::string> lines = child.log_lines();
  EXPECT_LT(index_of(lines, "[error] === FATAL SIGNAL 11 (SIGSEGV) ==="), lines.size()) << child.log;
  EXPECT_EQ(child.log_count("[warning] Crash IP: 0x0x"), 1u) << child.log;
  EXPECT_EQ(child.log_count("in crash_test::read_through(int*)+0x"), 1u) << child.log;
  // Code 1 is SEGV_MAPERR, an address with no mapping; together with the fault address 0 it leads
  // to the NULL pointer diagnosis checked next.
  EXPECT_EQ(child.log_count("[warning] si_code=1, fault_addr=0x0"), 1u) << child.log;
  EXPECT_EQ(child.log_count("[warning] Diagnosis: NULL pointer dereference"), 1u) << child.log;
  std::string first = first_stack_line(child);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the arrow has to mark the first frame shown, not a later one.
  EXPECT_EQ(first.rfind("[warning] => #", 0), 0u) << child.log;
  EXPECT_NE(first.find("crash_test::read_through(int*)+0x"), std::string::npos) << child.log;
  EXPECT_NE(first.find("<CRASH>"), std::string::npos) << child.log;
  // Without AXIOM_ENVIRONMENT the report is skipped with its one line.
  EXPECT_EQ(child.out, "No env, skipping crash report\n");
}

TEST(FatalSignalHandlerCrash, UnmappedAddressIsDiagnosedWithItsAddress) {
  ChildOutcome child = run_in_child([] {
    FatalSignalHandler::install();
    // Mapping a page and unmapping it at once yields a non-null address that no longer has a
    // mapping, so the report must give the address and not the NULL diagnosis.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(page, 4096);
    // The address is known only inside the child, so it travels to the test through standard
    // error. The whole of child.err is later used as the address, hence no newline and no other
    // output here.
    std::fprintf(stderr, "%p", page);
    std::fflush(stderr);
    crash_test::read_through(static_cast<int*>(page));
  });
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.term_signal, SIGSEGV);
  EXPECT_EQ(child.log_count("[warning] Diagnosis: SEGV_MAPERR at " + child.err), 1u) << child.log;
}

// One way for an assertion to fail. The log and standard error have separate expected texts
// because they differ when the expression is null.
struct AssertionCase {
  const char* name;
  // A plain function pointer, so the table's lambdas cannot capture anything.
  void (*fail)();
  const char* logged;   // the recorded assertion text
  const char* printed;  // what goes to standard error
};

// The first two texts stop before the path, which depends on the build. The macro reports the bare
// function name, the C assert the whole signature. The last case calls __assert_rtn directly with
// a null expression, which is logged as "(unknown)" but printed as "(?)".
const AssertionCase kAssertionCases[] = {
    {"macro", [] { crash_test::check_positive(0); }, "Assertion failed: (x > 0), function check_positive, file ",
     "Assertion failed: (x > 0), function check_positive, file "},
    {"c_assert", [] { crash_test::c_check_positive(0); },
     "Assertion failed: (value > 0), function void crash_test::c_check_positive(int), file ",
     "Assertion failed: (value > 0), function void crash_test::c_check_positive(int), file "},
    {"null_expression", [] { __assert_rtn("f", "src/a", 12, nullptr); },
     "Assertion failed: (unknown), function f, file src/a, line 12.",
     "Assertion failed: (?), function f, file src/a, line 12.\n"},
};

TEST(FatalSignalHandlerCrash, FailedAssertionIsLoggedBeforeAndInsideTheReport) {
  for (const AssertionCase& c : kAssertionCases) {
    SCOPED_TRACE(c.name);
    ChildOutcome child = run_in_child([&c] {
      FatalSignalHandler::install();
      c.fail();
    });
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.term_signal, SIGABRT);
    std::vector<std::string> lines = child.log_lines();
    // Each search starts at the line the one before it found, so the order is tested too:
    // assertion text, signal header, diagnosis, assertion text again. A miss at any step ends up
    // in the last index, so one check covers all four.
    size_t recorded = index_of(lines, std::string("[warning] ") + c.logged);
    size_t fatal = index_of(lines, "[error] === FATAL SIGNAL 6 (SIGABRT) ===", recorded);
    size_t diagnosis = index_of(lines, "[warning] Diagnosis: abort", fatal);
    size_t again = index_of(lines, std::string("[warning] ") + c.logged, diagnosis);
    EXPECT_LT(again, lines.size()) << child.log;
    // Position 0 means that standard error begins with the assertion text, with nothing printed
    // ahead of it.
    EXPECT_EQ(child.err.find(c.printed), 0u) << child.err;
  }
}

TEST(FatalSignalHandlerCrash, DeepStackIsCapturedAndShownInPart) {
  ChildOutcome child = run_in_child([] {
    FatalSignalHandler::install();
    crash_test::nest_then_crash(200);
  });
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.term_signal, SIGSEGV);
  std::vector<std::string> lines = child.log_lines();
  size_t header = index_of(lines, "[warning] Captured 128 stack frames (showing from frame ");
  ASSERT_LT(header, lines.size()) << child.log;
  // The header ends with the number of the first frame shown, taken from behind the last space.
  // stoul stops at the first character that is not a digit.
  size_t first = std::stoul(lines[header].substr(lines[header].rfind(' ') + 1));
  // Guards the indexing below: fifty frame lines and the line counting the rest must all exist.
  ASSERT_LT(header + 51, lines.size()) << child.log;
  for (size_t i = header + 1; i <= header + 50; ++i) {
    // Frames keep their capture numbers. If the header says 5, the fifty lines run from "#5:" to
    // "#54:", and the closing line has to report 128 - 5 - 50 = 73 more frames.
    EXPECT_NE(lines[i].find("#" + std::to_string(first + i - header - 1) + ":"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[header + 51], "[warning]   ... " + std::to_string(128 - first - 50) + " more frames");
  EXPECT_NE(lines[header + 1].find("read_through"), std::string::npos) << child.log;
  EXPECT_NE(lines[header + 2].find("nest_then_crash"), std::string::npos) << child.log;
}

// Points the report at the capture server with test credentials.
void use_capture_server(const crash_test::CaptureServer& server) {
  set_axiom_deployment_for_testing({server.endpoint(), "test-dev-token", "test-production-token"});
}

TEST(FatalSignalHandlerCrash, SecondSignalOnAnotherThreadIsNotReportedAndTheFirstEndsTheProcess) {
  // The slow answer keeps the first report running while the second thread faults.
  crash_test::CaptureServer server(200, 1000);
  ASSERT_TRUE(server.start());
  ChildOutcome child = run_in_child(
      [&server] {
        use_capture_server(server);
        FatalSignalHandler::install();
        // Waits until the first crash is being handled, so that the SIGSEGV is surely the second
        // signal. The thread is never joined, since the failed assertion below ends the process.
        std::thread second([] {
          while (!FatalSignalHandlerImpl::handling_crash.load()) std::this_thread::yield();
          // A direct write leaves nothing in a stdio buffer that would be lost when the process
          // dies. The note later proves that the second thread did get as far as its fault;
          // without it the test could pass with no second signal.
          const char note[] = "second thread faults\n";
          ssize_t ignored = write(STDERR_FILENO, note, sizeof(note) - 1);
          (void)ignored;
          crash_test::read_through(crash_test::null_pointer);
        });
        crash_test::check_positive(0);
      },
      {{"AXIOM_ENVIRONMENT", "dev"}});
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.term_signal, SIGABRT);
  EXPECT_NE(child.err.find("second thread faults"), std::string::npos) << child.err;
  EXPECT_EQ(child.log_count("=== FATAL SIGNAL"), 1u) << child.log;
  EXPECT_EQ(child.log_count("[error] === FATAL SIGNAL 6 (SIGABRT) ==="), 1u) << child.log;
  // The first report went out; its last line, logged after the flush, may
  // not reach a buffered log before the process ends.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FatalSignalHandlerCrash, ReportThatNeverEndsIsCutByTheDeadline) {
  crash_test::CaptureServer server(0);  // never answers
  ASSERT_TRUE(server.start());
  ChildOutcome child = run_in_child(
      [&server] {
        use_capture_server(server);
        // Shortened before install, so that the test takes about a second. The process must still
        // end by the original SIGSEGV, and the server must have received the request that hangs.
        FatalSignalHandlerImpl::crash_deadline = std::chrono::seconds(1);
        FatalSignalHandler::install();
        crash_test::read_through(crash_test::null_pointer);
      },
      {{"AXIOM_ENVIRONMENT", "dev"}});
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.term_signal, SIGSEGV);
  EXPECT_EQ(server.requests().size(), 1u);
  // Ended inside the request: neither outcome of the transfer was logged.
  EXPECT_EQ(child.log_count("Crash report sent"), 0u) << child.log;
  EXPECT_EQ(child.log_count("Failed to send crash report"), 0u) << child.log;
}

// Keeps the test process's own signal set-up (the sanitizers' handlers
// among it) across a test that installs and removes the handler.
class FatalSignalHandlerInstall : public ::testing::Test {
 protected:
  // All the signals that install touches. SIGPIPE is among them although it is ignored and not
  // handled, so it needs saving and restoring as well.
  static constexpr int kSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGPIPE, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};

  void SetUp() override {
    // A null new action only reads the current one. saved_ runs parallel to kSignals, so both
    // loops must use the same index.
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
    sigaltstack(nullptr, &saved_stack_);
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    // An alternate stack is put back only if there was one before the test; a disabled one needs
    // nothing, as uninstall leaves the stack disabled.
    if (!(saved_stack_.ss_flags & SS_DISABLE)) sigaltstack(&saved_stack_, nullptr);
  }

  static struct sigaction action_of(int signal) {
    struct sigaction action;
    sigaction(signal, nullptr, &action);
    return action;
  }

  struct sigaction saved_[std::size(kSignals)];
  stack_t saved_stack_;
};

TEST_F(FatalSignalHandlerInstall, InstallsHandlersAndStackThenRestoresDefaults) {
  LogCapture capture;
  // The second round shows that uninstall leaves a state from which install works again, the
  // alternate stack included.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FatalSignalHandler::install();
    EXPECT_FALSE(FatalSignalHandlerImpl::handling_crash.load());
    for (int signal : kSignals) {
      struct sigaction action = action_of(signal);
      if (signal == SIGPIPE) {
        EXPECT_EQ(action.sa_handler, SIG_IGN);
        continue;
      }
      EXPECT_EQ(action.sa_sigaction, &FatalSignalHandlerImpl::signal_handler) << signal;
      // SA_ONSTACK lets the handler run when the thread's own stack is used up, and SA_RESETHAND
      // restores the default action on entry, so a further signal of that kind ends the process.
      // The comparison is masked so that other flag bits do not matter.
      int flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_RESTART;
      EXPECT_EQ(action.sa_flags & flags, flags) << signal;
    }
    stack_t stack;
    sigaltstack(nullptr, &stack);
    EXPECT_TRUE(FatalSignalHandlerImpl::altstack_installed);
    EXPECT_EQ(stack.ss_size, FATAL_SIGNAL_ALTSTACK_SIZE);
    EXPECT_FALSE(stack.ss_flags & SS_DISABLE);

    FatalSignalHandler::uninstall();
    // Uninstall sets the defaults, not the handlers found at install time, which is why the
    // fixture has to save them.
    for (int signal : kSignals) EXPECT_EQ(action_of(signal).sa_handler, SIG_DFL) << signal;
    sigaltstack(nullptr, &stack);
    EXPECT_TRUE(stack.ss_flags & SS_DISABLE);
    EXPECT_FALSE(FatalSignalHandlerImpl::altstack_installed);
  }
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Installing FatalSignalHandler (Unix)", "Uninstalling FatalSignalHandler",
                                      "Installing FatalSignalHandler (Unix)", "Uninstalling FatalSignalHandler"}));
}

TEST(FatalSignalHandlerNames, HostSignalsByName) {
  const std::pair<int, const char*> cases[] = {
      {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},
      {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGUSR1, "SIGNAL"},  {SIGTERM, "SIGNAL"}, {0, "SIGNAL"},
  };
  for (const auto& [signal, name] : cases) EXPECT_STREQ(FatalSignalHandlerImpl::sig_name(signal), name) << signal;
}

// The code picks the text within a signal, and codes without a text of their own fall back to a
// general one, such as FPE_FLTINV to "arithmetic exception". For SEGV_MAPERR the address decides
// as well: 0 is a NULL dereference, 0x10 is reported with its address.
TEST(FatalSignalHandlerNames, DiagnosisBySignalAndCode) {
  struct Case {
    int signal;
    int code;
    uintptr_t address;
    const char* diagnosis;
  };
  const Case cases[] = {
      {SIGILL, ILL_ILLOPC, 0x10, "illegal instruction"},
      {SIGABRT, SI_TKILL, 0, "abort"},
      {SIGFPE, FPE_INTDIV, 0x10, "integer divide by zero"},
      {SIGFPE, FPE_INTOVF, 0x10, "integer overflow"},
      {SIGFPE, FPE_FLTDIV, 0x10, "floating-point divide by zero"},
      {SIGFPE, FPE_FLTINV, 0x10, "arithmetic exception"},
      {SIGBUS, BUS_ADRALN, 0x10, "bus error: invalid address alignment"},
      {SIGBUS, BUS_ADRERR, 0x10, "bus error: non-existent physical address"},
      {SIGBUS, BUS_OBJERR, 0x10, "bus error"},
      {SIGSEGV, SEGV_MAPERR, 0, "NULL pointer dereference"},
      {SIGSEGV, SEGV_MAPERR, 0x10, "SEGV_MAPERR at 0x10"},
      {SIGSEGV, SEGV_ACCERR, 0x20, "SEGV_ACCERR at 0x20"},
      {SIGSEGV, SEGV_BNDERR, 0x30, "segfault at 0x30"},
      {SIGTRAP, TRAP_BRKPT, 0x10, ""},
  };
  for (const Case& c : cases) {
    siginfo_t info = {};
    info.si_signo = c.signal;
    info.si_code = c.code;
    info.si_addr = reinterpret_cast<void*>(c.address);
    EXPECT_EQ(diagnose_crash(c.signal, &info), c.diagnosis) << c.signal << " " << c.code;
  }
  // Without signal information or a context the helpers return an empty result and do not read
  // through the null pointer.
  EXPECT_EQ(diagnose_crash(SIGSEGV, nullptr), "");
  EXPECT_EQ(FatalSignalHandlerImpl::extract_fault_ip(nullptr), nullptr);
}

}  // namespace

#include "common/net_monitoring/fatal_signal_handler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/defer.h"
#include "common/net_monitoring/crash_report.h"
#include "common/net_monitoring/stack_frames.h"
#include "common/os/signal_context.h"

std::atomic<bool> FatalSignalHandlerImpl::handling_crash{false};
bool FatalSignalHandlerImpl::altstack_installed = false;
stack_t FatalSignalHandlerImpl::altstack_old{};
std::chrono::seconds FatalSignalHandlerImpl::crash_deadline = CRASH_HANDLING_DEADLINE;

namespace {

// The handled signals, installed in two groups with SIGPIPE's ignore
// between them, and every signal whose default uninstall restores.
constexpr int kFirstHandledSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kLaterHandledSignals[] = {SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};
constexpr int kRestoredSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGPIPE, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};

// The signal being reported and the thread reporting it, for the deadline
// and for a second fatal signal while the report runs.
std::atomic<int> crash_signal{0};
std::atomic<pthread_t> crash_thread{};

void set_disposition(int signal, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Ends the process by the signal: its default action, unblocked on this
// thread (its handler may be running here, which blocks it), raised.
// Async-signal-safe.
[[noreturn]] void end_process_by(int signal) {
  set_disposition(signal, SIG_DFL, 0);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal);
  // Not reached: the default action of every handled signal ends the process.
  _exit(128 + signal);
}

void on_deadline_expired(int) { end_process_by(crash_signal.load()); }

// The handler logs, flushes and makes an HTTP request: any of them can
// block for good (a lock held by the interrupted code, a silent network).
void arm_crash_deadline() {
  set_disposition(SIGALRM, on_deadline_expired, SA_ONSTACK);
  alarm(static_cast<unsigned>(FatalSignalHandlerImpl::crash_deadline.count()));
}

// A fatal signal while another is being reported. On the reporting thread
// the report itself failed: end the process by the first signal now. On
// another thread, wait: the reporting thread's re-raise (or its deadline)
// ends the process by the first signal.
void wait_for_first_crash() {
  if (pthread_equal(crash_thread.load(), pthread_self())) end_process_by(crash_signal.load());
  for (;;) pause();
}

void log_crash_ip(spdlog::logger* logger, void* ip) {
  Dl_info info;
  if (dladdr(ip, &info) == 0 || !info.dli_sname) {
    logger->warn("Crash IP: 0x{:p} (no symbol)", ip);
    return;
  }
  std::string demangled;
  const char* name = demangle_or_original(info.dli_sname, demangled);
  uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
  uintptr_t offset = start ? reinterpret_cast<uintptr_t>(ip) - start : 0;
  logger->warn("Crash IP: 0x{:p} in {}+0x{:x} ({})", ip, name ? name : "?", offset,
               info.dli_fname ? info.dli_fname : "?");
}

// The details text of the report; logs the signal code line when info is there.
std::string crash_details(spdlog::logger* logger, const siginfo_t* info, void* ip) {
  auto ip_value = reinterpret_cast<uintptr_t>(ip);
  if (!info) {
    return ip ? fmt::format("No signal info available, IP: 0x{:x}", ip_value) : "No signal info available";
  }
  logger->warn("si_code={}, fault_addr={:p}", info->si_code, info->si_addr);
  if (!ip) return fmt::format("Signal code: {}, Fault address: {:p}", info->si_code, info->si_addr);
  return fmt::format("Signal code: {}, Fault address: {:p}, IP: 0x{:x}", info->si_code, info->si_addr, ip_value);
}

void flush_all_loggers() {
  spdlog::default_logger_raw()->flush();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

}  // namespace

void FatalSignalHandler::install() { FatalSignalHandlerImpl::install_platform_handlers(); }

void FatalSignalHandler::uninstall() { FatalSignalHandlerImpl::uninstall_platform_handlers(); }

void FatalSignalHandlerImpl::install_platform_handlers() {
  handling_crash = false;
  spdlog::info("Installing FatalSignalHandler (Unix)");
  // The first backtrace loads the unwinder library; do that now rather
  // than inside the handler.
  void* warm_up[1];
  backtrace(warm_up, 1);
  install_altstack();
  for (int signal : kFirstHandledSignals) install_signal(signal);
  set_disposition(SIGPIPE, SIG_IGN, 0);
  for (int signal : kLaterHandledSignals) install_signal(signal);
}

void FatalSignalHandlerImpl::install_altstack() {
  if (altstack_installed) return;
  void* memory = mmap(nullptr, FATAL_SIGNAL_ALTSTACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    spdlog::warn("sigaltstack: mmap failed");
    return;
  }
  stack_t altstack = {};
  altstack.ss_sp = memory;
  altstack.ss_size = FATAL_SIGNAL_ALTSTACK_SIZE;
  altstack.ss_flags = 0;
  if (sigaltstack(&altstack, &altstack_old) != 0) {
    spdlog::warn("sigaltstack failed");
    return;
  }
  altstack_installed = true;
}

void FatalSignalHandlerImpl::install_signal(int signal) {
  struct sigaction action = {};
  action.sa_sigaction = signal_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void FatalSignalHandlerImpl::uninstall_platform_handlers() {
  spdlog::info("Uninstalling FatalSignalHandler");
  for (int signal : kRestoredSignals) set_disposition(signal, SIG_DFL, 0);
  uninstall_altstack();
}

void FatalSignalHandlerImpl::uninstall_altstack() {
  if (!altstack_installed) return;
  // The mapping stays: a handler may still be running on it.
  stack_t disable = {};
  disable.ss_flags = SS_DISABLE;
  sigaltstack(&disable, nullptr);
  altstack_installed = false;
}

const char* FatalSignalHandlerImpl::sig_name(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGSYS: return "SIGSYS";
    case SIGPIPE: return "SIGPIPE";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    default: return "SIGNAL";
  }
}

void FatalSignalHandlerImpl::signal_handler(int signal, siginfo_t* info, void* context) {
  set_disposition(signal, SIG_DFL, 0);
  // Whatever happens below, the handler ends by raising the signal again;
  // with the default action now in place it ends the process.
  DEFER { raise(signal); };
  if (handling_crash.exchange(true)) {
    wait_for_first_crash();
    return;
  }
  crash_thread.store(pthread_self());
  crash_signal.store(signal);
  arm_crash_deadline();

  // The report runs here rather than in a helper: every frame above the
  // captured stack must be named as crash machinery, and a helper of
  // internal linkage would have no name.
  spdlog::logger* logger = spdlog::default_logger_raw();
  void* ip = extract_fault_ip(context);
  if (ip) g_last_fault_ip.store(reinterpret_cast<uintptr_t>(ip));
  const char* name = sig_name(signal);
  logger->error("=== FATAL SIGNAL {} ({}) ===", signal, name);
  if (ip) log_crash_ip(logger, ip);
  std::string diagnosis = diagnose_crash(signal, info);
  std::string details = crash_details(logger, info, ip);
  if (!diagnosis.empty()) {
    logger->warn("Diagnosis: {}", diagnosis);
    details += ", " + diagnosis;
  }
  log_assert_if_any();
  std::vector<FrameInfo> frames = collect_stack_frames();
  log_frames_local(frames);
  flush_all_loggers();
  send_crash_to_axiom_sync(name, details, &frames);
}

void* FatalSignalHandlerImpl::extract_fault_ip(void* context) {
  return reinterpret_cast<void*>(signal_context_instruction_address(context));
}

void FatalSignalHandlerImpl::log_assert_if_any() {
  if (vemrafs::has_assert_info && !vemrafs::last_assert_info.empty()) spdlog::warn("{}", vemrafs::last_assert_info);
}

std::string diagnose_crash(int signal, const siginfo_t* info) {
  if (!info) return "";
  switch (signal) {
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "abort";
    case SIGFPE:
      if (info->si_code == FPE_INTDIV) return "integer divide by zero";
      if (info->si_code == FPE_INTOVF) return "integer overflow";
      if (info->si_code == FPE_FLTDIV) return "floating-point divide by zero";
      return "arithmetic exception";
    case SIGBUS:
      if (info->si_code == BUS_ADRALN) return "bus error: invalid address alignment";
      if (info->si_code == BUS_ADRERR) return "bus error: non-existent physical address";
      return "bus error";
    case SIGSEGV:
      if (!info->si_addr) return "NULL pointer dereference";
      if (info->si_code == SEGV_MAPERR) return fmt::format("SEGV_MAPERR at {:p}", info->si_addr);
      if (info->si_code == SEGV_ACCERR) return fmt::format("SEGV_ACCERR at {:p}", info->si_addr);
      return fmt::format("segfault at {:p}", info->si_addr);
    default: return "";
  }
}

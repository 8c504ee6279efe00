// Threads that take no signal but a fault's. The daemon's stop signals are
// the main loop's; one that landed on a worker thread would interrupt the
// system call that thread is in (a FUSE reply, a kernel notification).
// A fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) stays
// unblocked, so that the crash handler reports it.
//
//   FaultSignalsOnly mask;                  // blocks on this thread
//   std::thread worker(serve);              // inherits the blocked mask
//                                           // the former mask is back here
//
// Thread safety: changes only the calling thread's mask; use it on one
// thread, in one scope.
#pragma once

#include <signal.h>

class FaultSignalsOnly {
 public:
  // Blocks every signal but the faults' on the calling thread.
  FaultSignalsOnly();
  // Restores the calling thread's former mask.
  ~FaultSignalsOnly();
  FaultSignalsOnly(const FaultSignalsOnly&) = delete;
  FaultSignalsOnly& operator=(const FaultSignalsOnly&) = delete;

 private:
  sigset_t previous_;
};

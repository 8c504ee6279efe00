/*
 * SIG_BLOCK adds to the signals this thread already blocks, and the destructor puts the saved mask
 * back whole.
 */
#include "common/os/fault_signals_only.h"

#include <pthread.h>

FaultSignalsOnly::FaultSignalsOnly() {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

FaultSignalsOnly::~FaultSignalsOnly() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

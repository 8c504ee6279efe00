// FileIORuntime: the seam between the cache store and the process around it.
//
// The store needs four things from outside: the wall clock (page access
// times, chunk stamps), a monotonic clock (time-outs and the write
// throttle), two one-shot timers on the main event loop (the write watch
// and the throttle's budget timer) and the event bus for CACHE_FILE_CHANGE
// and CACHE_FILE_CLOSE. They go through this interface so that tests can
// run the store on a manual clock and collect its events, and so that the
// store does not depend on how the main loop and the event bus are built.
//
// The default runtime reads the system clocks, runs the timers on the main
// event loop (`context`) and dispatches through the process's event bus;
// FileIO::set_runtime installs another one.
//
// Thread safety: every method may be called from any thread. Timer handlers
// run on the thread that drives the timers (the main loop), never under the
// store's locks.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "common/event_emitter.h"  // the event ids

class FileIORuntime {
 public:
  enum Timer : int { WRITE_WATCH_TIMER = 0, THROTTLE_BUDGET_TIMER = 1 };
  // Called once per armed timer: cancelled is true when the wait was
  // cancelled instead of expiring.
  using TimerHandler = void (*)(bool cancelled);

  virtual ~FileIORuntime() = default;

  // Milliseconds since the Unix epoch.
  virtual int64_t now_ms() = 0;
  // Milliseconds of a clock that never steps back.
  virtual int64_t steady_ms() = 0;
  // Arms the timer to run handler after delay_ms; arming an armed timer
  // replaces its expiry (the old wait is cancelled).
  virtual void set_timer(Timer timer, int64_t delay_ms, TimerHandler handler) = 0;
  // Copies the payload and delivers it later on the main loop, in order.
  // event_id is CACHE_FILE_CHANGE or CACHE_FILE_CLOSE (event_emitter.h).
  virtual void dispatch_event_async(uint8_t event_id, ConstArray<uint8_t> payload) = 0;
  // Delivers the payload to the listeners now, on the calling thread
  // (the main loop). event_id is CACHE_FILE_CHANGE.
  virtual void dispatch_event(uint8_t event_id, ConstArray<uint8_t> payload) = 0;
};

// The process-wide default (system clocks; see above).
FileIORuntime* file_io_default_runtime();

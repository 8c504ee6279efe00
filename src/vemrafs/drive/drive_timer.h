// One-shot timers of the drive connections, behind an interface so that
// tests can run a connection on a clock they move by hand.
//
// A DriveTimer runs its handler on the main loop once the delay has passed.
// Unlike a bare asio timer, a cancelled or replaced wait never runs its
// handler, not even when its expiry was already queued, and destroying the
// timer drops its pending wait: the owner's state is never touched by a
// stale wait.
//
// Thread safety: main event loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class DriveTimer {
 public:
  virtual ~DriveTimer() = default;
  // Starts a wait of delay_ms (a pending wait is dropped first); handler
  // runs on the main loop when it expires.
  virtual void start(int64_t delay_ms, std::function<void()> handler) = 0;
  // Drops the pending wait, if any.
  virtual void cancel() = 0;
};

class DriveTimerFactory {
 public:
  virtual std::unique_ptr<DriveTimer> create_timer() = 0;

 protected:
  ~DriveTimerFactory() = default;
};

// Timers on the main loop's steady clock.
DriveTimerFactory* main_loop_timer_factory();

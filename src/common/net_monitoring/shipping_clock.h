// The time source of log shipping: the steady clock it spaces its sends and
// backs off by, and the timed wait of its sender thread. The program uses
// steady_shipping_clock(); tests pass a clock they step by hand, so that the
// one-second spacing and the backoff are seen without waiting for them.
//
// Thread safety: implementations are called from the sender thread and from
// the threads that log, at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class ShippingClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ShippingClock() = default;

  // The current time.
  virtual TimePoint now() const = 0;

  // Waits on cv (lock held on entry and on return) until it is notified or
  // deadline is reached on this clock. May return early: callers check
  // their condition and the time again.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;
};

// The process's steady clock.
ShippingClock& steady_shipping_clock();

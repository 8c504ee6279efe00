// A shipping clock that stands still until the test moves it, so that the
// sender's one-second spacing and the backoff are seen without waiting.
//
// The sender waits on it in short real slices and looks at the time after
// each; await_sender_waiting tells the test when the sender has dealt with
// everything due at the current time and is waiting again.
//
// Thread safety: any thread; the sender waits while the test advances.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/net_monitoring/shipping_clock.h"

class ManualClock final : public ShippingClock {
 public:
  // How long a wait on this clock lasts in real time before the sender
  // looks at the time again.
  static constexpr std::chrono::milliseconds WAIT_SLICE{1};
  // A sender that does not come back to wait by then is stuck.
  // Generous: a sender building batches of tens of MiB under a sanitizer on
  // a loaded machine can take long; one that comes back sooner ends the wait.
  static constexpr std::chrono::seconds AWAIT_LIMIT{120};

  // Starts at the real steady time, so that states made on the real clock
  // (the process's backoff) are not in its future.
  ManualClock() : now_(std::chrono::steady_clock::now()) {}

  TimePoint now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Time moved past the deadline since the caller looked: not a wait.
      if (now_ >= deadline) return;
      ++waits_begun_;
      deadline_ = deadline;
    }
    cv.wait_for(lock, WAIT_SLICE);
  }

  void advance(std::chrono::nanoseconds step) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += step;
  }

  // Blocks until a thread begins a wait on this clock after this call, for
  // a deadline still ahead: the sender then has seen everything the test
  // did before, sent what was due, and is waiting. Returns that wait's
  // deadline; false after AWAIT_LIMIT of real time.
  bool await_sender_waiting(TimePoint* deadline = nullptr) {
    int64_t seen = waits_begun();
    auto limit = std::chrono::steady_clock::now() + AWAIT_LIMIT;
    while (std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waits_begun_ > seen) {
          if (deadline) *deadline = deadline_;
          return true;
        }
      }
      std::this_thread::sleep_for(WAIT_SLICE);
    }
    return false;
  }

 private:
  int64_t waits_begun() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_begun_;
  }

  mutable std::mutex mutex_;  // guards the members below
  TimePoint now_;
  int64_t waits_begun_ = 0;
  TimePoint deadline_;
};

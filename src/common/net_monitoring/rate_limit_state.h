// The backoff of log shipping: after each failed send to the log service
// no send is attempted for 1, 2, 4, 8, 16, 32 and then 60 seconds; a
// successful send resets the count.
//
// Thread safety: all fields are atomics; the sender thread and, after it
// has ended, the final flush use the state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/net_monitoring/shipping_clock.h"

// The longest wait after a failure.
inline constexpr std::chrono::seconds MAX_BACKOFF_DELAY{60};
// From this many consecutive failures on, the wait no longer doubles
// before the cap: 2^6 s = 64 s, cut to MAX_BACKOFF_DELAY.
inline constexpr int MAX_BACKOFF_DOUBLINGS = 6;

struct RateLimitState {
  // Times on clock, in nanoseconds since its epoch, both initially now.
  explicit RateLimitState(const ShippingClock& clock = steady_shipping_clock());

  RateLimitState(const RateLimitState&) = delete;
  RateLimitState& operator=(const RateLimitState&) = delete;

  // True when now is at or after next_allowed.
  bool should_send() const;
  // The count goes back to 0; last_success becomes now.
  void record_success();
  // Counts one more failure and closes sending for get_backoff_delay().
  void record_failure();
  // 0 without failures; otherwise 2^min(n - 1, 6) seconds, at most 60.
  std::chrono::nanoseconds get_backoff_delay() const;

  std::atomic<int> consecutive_failures{0};  // failed sends since the last success
  std::atomic<int64_t> last_success;         // time of the last successful send
  std::atomic<int64_t> next_allowed;         // no send is attempted before this time

 private:
  int64_t now_ns() const;

  const ShippingClock& clock_;
};

// The process's backoff state, used by send_batch unless told otherwise.
extern RateLimitState rate_limit_state;

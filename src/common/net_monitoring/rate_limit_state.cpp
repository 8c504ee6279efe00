/*
 * Timestamps are plain nanosecond counts read from the injected clock, so the send gate is one
 * atomic comparison.
 */
#include "common/net_monitoring/rate_limit_state.h"

#include <algorithm>

RateLimitState rate_limit_state;

RateLimitState::RateLimitState(const ShippingClock& clock) : clock_(clock) {
  int64_t now = now_ns();
  last_success = now;
  next_allowed = now;
}

int64_t RateLimitState::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
}

bool RateLimitState::should_send() const { return now_ns() >= next_allowed.load(); }

void RateLimitState::record_success() {
  consecutive_failures = 0;
  last_success = now_ns();
}

void RateLimitState::record_failure() {
  ++consecutive_failures;
  // The count is raised first, so the first failure already closes sending for 2^0 = 1 s.
  next_allowed = now_ns() + get_backoff_delay().count();
}

std::chrono::nanoseconds RateLimitState::get_backoff_delay() const {
  int failures = consecutive_failures.load();
  if (failures == 0) return std::chrono::nanoseconds(0);
  // Capping the exponent before the shift keeps a long run of failures from shifting past the
  // width of int64_t.
  std::chrono::seconds delay(int64_t{1} << std::min(failures - 1, MAX_BACKOFF_DOUBLINGS));
  return std::min<std::chrono::nanoseconds>(delay, MAX_BACKOFF_DELAY);
}

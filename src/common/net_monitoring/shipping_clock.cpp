/*
 * Implements the shipping clock on std::chrono::steady_clock, which changes of the system time do
 * not move.
 */
#include "common/net_monitoring/shipping_clock.h"

namespace {

class SteadyShippingClock final : public ShippingClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

ShippingClock& steady_shipping_clock() {
  // Built on the first call, so rate_limit_state can use it during static initialization.
  static SteadyShippingClock clock;
  return clock;
}

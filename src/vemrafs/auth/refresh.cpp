#include "vemrafs/auth/auth_internal.h"

namespace Auth {

int64_t backoff_delay_ms(int attempts) {
  int exponent = attempts < BACKOFF_MAX_EXPONENT ? attempts : BACKOFF_MAX_EXPONENT;
  int64_t delay = (int64_t{1} << exponent) * BACKOFF_BASE_MS;
  return delay < BACKOFF_MAX_MS ? delay : BACKOFF_MAX_MS;
}

void reset_state() {}

}  // namespace Auth

/*
 * Bounds a wait for socket input with poll, against a deadline fixed at entry so that
 * interruptions by signals do not lengthen it.
 */
#include "socket_wait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace test_server {

bool wait_readable(asio::ip::tcp::socket& socket, int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (true) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Once the time is used up, poll still looks once without blocking, so data already there
      // counts as readable.
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd entry{};
    entry.fd = socket.native_handle();
    entry.events = POLLIN;
    int ready = ::poll(&entry, 1, wait_ms);
    if (ready > 0) return true;
    // An error of poll itself is left to the read that follows to report.
    if (ready < 0 && errno != EINTR) return true;
    if (ready == 0 && wait_ms >= 0) return false;
  }
}

}  // namespace test_server

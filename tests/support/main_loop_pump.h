// Running the main event loop from a test until something has happened,
// or for a while to show that nothing more happens.
//
// Thread safety: the test thread, which runs the main loop.
#pragma once

#include <chrono>
#include <thread>

#include "common/io_context.h"

// Long enough for a loaded machine; a passing test never waits this long.
inline constexpr std::chrono::seconds kMainLoopWaitLimit{30};

// Runs the main loop until done() holds; false after kMainLoopWaitLimit.
template <typename Predicate>
bool pump_main_loop_until(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + kMainLoopWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the main loop for the duration.
inline void pump_main_loop_for(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

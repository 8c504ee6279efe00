// Waiting for a forked child with a deadline: a test whose child deadlocks
// or hangs fails instead of hanging with it.
//
// Thread safety: call from the thread that forked the child.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// Waits for the child to end. True when it ended by itself, with its wait
// status in *status; false when it was still running once patience had
// passed: it is killed (SIGKILL) and reaped then.
inline bool wait_for_child(pid_t child, std::chrono::steady_clock::duration patience, int* status) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (waitpid(child, status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(child, SIGKILL);
      waitpid(child, status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

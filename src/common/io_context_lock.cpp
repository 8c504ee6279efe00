/*
 * Two flags under one mutex pass control between the threads: acquire claims available and posts
 * park, park sets parked and blocks, release clears parked, and park gives available back last.
 */
#include "common/io_context_lock.h"

#include "common/io_context.h"

IOContextLock::~IOContextLock() {
  std::unique_lock<std::mutex> lock(mutex);
  condition.wait(lock, [this] { return available; });
}

void IOContextLock::acquire() {
  std::unique_lock<std::mutex> lock(mutex);
  condition.wait(lock, [this] { return available; });
  // Claimed before posting, so a competing acquire waits even while park is still queued.
  available = false;
  io_context_post([this] { park(); });
  condition.wait(lock, [this] { return parked; });
}

void IOContextLock::release() {
  std::lock_guard<std::mutex> lock(mutex);
  parked = false;
  condition.notify_all();
}

void IOContextLock::park() {
  std::unique_lock<std::mutex> lock(mutex);
  parked = true;
  condition.notify_all();
  condition.wait(lock, [this] { return !parked; });
  available = true;
  condition.notify_all();
}

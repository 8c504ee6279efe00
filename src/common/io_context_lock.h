// Parks the main event loop so that another thread can work on loop-owned
// state directly.
//
// acquire posts a parking handler to the main loop and returns once the loop
// thread sits blocked inside it; from then until release the caller may
// read and change loop-owned state and dispatch events synchronously as if
// it were the loop thread. Parkings of one lock are strictly one after
// another: a second acquire waits until the previous parking has fully
// ended, including the loop thread leaving the handler. Different locks park
// the same loop independently.
//
// Thread safety: acquire and release are called on threads other than the
// loop thread (on the loop thread acquire would wait forever). While parked
// the caller must not wait for anything that needs the loop to run.
#pragma once

#include <condition_variable>
#include <mutex>

class IOContextLock {
 public:
  IOContextLock() = default;
  // Waits until no parking is in progress.
  ~IOContextLock();
  IOContextLock(const IOContextLock&) = delete;
  IOContextLock& operator=(const IOContextLock&) = delete;

  // REQUIRES: not on the loop thread. Returns once the loop is parked.
  void acquire();
  // REQUIRES: this thread's acquire returned. Lets the loop continue.
  void release();

 private:
  void park();  // the handler, on the loop thread

  bool parked = false;    // the loop thread sits in park()
  bool available = true;  // no parking in progress
  std::mutex mutex;
  std::condition_variable condition;
};

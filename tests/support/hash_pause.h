// Holds the hash of a frozen draft (HasherThread::hash_frozen_draft) before
// one of its chunks until the test lets it go on, so that a test can show
// what the daemon does while a big file is hashed: the main loop serves and
// the database takes other writers. Installed for the object's life.
//
// Where the hash runs on the test's own thread (a command that hashes on
// the main loop) the pause gives up after kHashPauseLimit, so that such a
// test fails instead of hanging.
//
// Thread safety: the hook runs on the hashing thread; the other members on
// the test's thread. The object must outlive the hashes it pauses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "vemrafs/transfers/hasher_thread.h"

inline constexpr std::chrono::seconds kHashPauseLimit{10};

class HashPause {
 public:
  // Pauses before chunk `chunk` of each draft hashed; first runs on the
  // hashing thread at the pause, before it waits (a test changes the
  // outside file there).
  explicit HashPause(uint64_t chunk, std::function<void()> first = {}) : first_(std::move(first)) {
    HasherThread::frozen_draft_chunk_hook = [this, chunk](const BlobId&, uint64_t index) {
      if (index != chunk) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (!paused_ && first_) first_();
      paused_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kHashPauseLimit, [this] { return released_; });
    };
  }
  ~HashPause() {
    release();
    HasherThread::frozen_draft_chunk_hook = nullptr;
  }
  HashPause(const HashPause&) = delete;
  HashPause& operator=(const HashPause&) = delete;

  // Waits until a hash reached the pause; false after kHashPauseLimit.
  bool wait_until_paused() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHashPauseLimit, [this] { return paused_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::function<void()> first_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool released_ = false;
};

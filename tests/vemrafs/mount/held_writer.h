// The database's write transaction held on a thread of its own, as a long
// commit of the main loop holds it, so that a test can tell the requests
// that wait for the writer from those that answer without it.
//
//   HeldWriter writer(global::db);
//   EXPECT_TRUE(returns_while_held(writer, [&] { r = op_flush(fh, ino); }));
//   EXPECT_TRUE(waits_for_writer(writer, [&] { r = op_flush(fh, ino); }));
//
// Thread safety: the test thread; the operations run on threads of their
// own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/db/drive_db.h"

// How long an operation that must not wait may take on a loaded machine,
// and how long a test looks at one that must wait before it lets go.
inline constexpr std::chrono::seconds kHeldWriterAnswerBound{60};
inline constexpr std::chrono::milliseconds kHeldWriterLook{300};

class HeldWriter {
 public:
  // Returns once the transaction is held.
  explicit HeldWriter(DriveDB* db) {
    thread_ = std::thread([this, db] {
      DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      lock.unlock();
      DriveDB::txn_abort(&txn);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~HeldWriter() { release(); }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;

  // Aborts the transaction; nothing when released already.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Runs op on a thread of its own; true when it returned while the writer
// was held. When it does not return within the bound the writer is let go
// so that op can finish, and the result is false.
template <typename Op>
bool returns_while_held(HeldWriter& writer, Op op) {
  std::future<void> done = std::async(std::launch::async, op);
  if (done.wait_for(kHeldWriterAnswerBound) == std::future_status::ready) {
    done.get();
    return true;
  }
  writer.release();
  done.get();
  return false;
}

// Runs op on a thread of its own; true when it had not returned after a
// look while the writer was held. The writer is let go and op finishes
// before this returns.
template <typename Op>
bool waits_for_writer(HeldWriter& writer, Op op) {
  std::future<void> done = std::async(std::launch::async, op);
  const bool waited = done.wait_for(kHeldWriterLook) == std::future_status::timeout;
  writer.release();
  done.get();
  return waited;
}

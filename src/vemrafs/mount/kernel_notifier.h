// The kernel notifier of a mount: delivers the notices that make the kernel
// (or the SMB server, through the call shim) drop what it caches of the
// mount's inodes and names, on threads of its own, never on the main loop.
//
// Why: a notice may wait in the kernel for as long as a request that holds
// what it drops stays unanswered. Dropping an inode's pages waits for every
// page locked for a read in flight; a deletion waits for the folder's lock,
// held by a create or rename in that folder. Such a request may itself wait
// for the main loop (a read parked until its download arrives is answered
// there): delivered on the main loop, the notice would wait for ever and
// the whole mount with it.
//
// Order and merging: notices are kept in order per key, an inode (its page
// and attribute drops) or a folder and a name (entry drops and deletions).
// A new notice merges into the last one of its key that has not started:
// an inode's drops into one that covers both, an entry notice equal to it
// into it. Notices of different keys have no order between them.
//
// Threads: each key is delivered by one thread at a time. A thread that
// takes a key while other keys wait makes sure another thread is there to
// take them, waking an idle one or starting one (at most max_threads), so
// that a delivery blocked behind a slow read delays only its own key's
// notices, the way the session loop hands its receiving on before it
// processes a request. A thread that finds nothing to do waits when no
// other does, and ends otherwise; none is started before the first notice.
//
// End: close() refuses new notices and drops those not started; join()
// then waits for the deliveries under way. The owner answers what such a
// delivery may wait for first (the mount fails its parked requests
// between the two), and joins before the channel the deliveries use goes.
//
// Thread safety: every member may be called from any thread but the
// notifier's own (join and wait_until_delivered from one of them would
// wait for themselves). The deliver function runs on the notifier's
// threads with no lock of the notifier held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "common/types/mount_invalidate_event.h"

// One notice as the kernel takes it: the inode numbers are the kernel's
// (the drive's root is 1) and the name is spelt as the kernel shows it.
struct KernelNotice {
  // MOUNT_INVALIDATE_INVAL_INODE, _INVAL_ENTRY or _DELETE.
  uint32_t kind = MOUNT_INVALIDATE_INVAL_INODE;
  // INVAL_INODE: the inode; INVAL_ENTRY and DELETE: the folder.
  uint64_t ino = 0;
  // DELETE: the inode the name led to.
  uint64_t child = 0;
  // INVAL_INODE: the first byte to drop, -1 for the attributes only (0
  // with length 0: the attributes and every page).
  int64_t offset = 0;
  // INVAL_INODE: the bytes to drop, 0 to the end.
  int64_t length = 0;
  // INVAL_ENTRY and DELETE: the entry's name.
  std::string name;

  bool operator==(const KernelNotice&) const = default;
};

// Threads one notifier runs at most: as many keys can be blocked at once
// before the others wait for one of them.
inline constexpr size_t KERNEL_NOTIFIER_MAX_THREADS = 8;

class KernelNotifier {
 public:
  using Deliver = std::function<void(const KernelNotice& notice)>;

  // REQUIRES: deliver callable; max_threads >= 1.
  explicit KernelNotifier(Deliver deliver, size_t max_threads = KERNEL_NOTIFIER_MAX_THREADS);
  // Closes and joins.
  ~KernelNotifier();
  KernelNotifier(const KernelNotifier&) = delete;
  KernelNotifier& operator=(const KernelNotifier&) = delete;

  // Queues notice behind the earlier ones of its key (or merges it, see
  // above) and returns; nothing once closed.
  void post(KernelNotice notice);
  // From now on post drops its notice; the notices that have not started
  // are dropped. Deliveries under way go on. May be called again.
  void close();
  // Waits until every delivery under way has returned and every thread
  // has ended. REQUIRES: close() was called.
  void join();
  // Waits until every notice posted so far was delivered (or dropped by
  // close). Tests read what the deliveries did after it.
  void wait_until_delivered();
  // The threads running now (tests).
  size_t threads();

 private:
  // An inode's drops (entry false, name empty) or the notices of one
  // name in a folder.
  struct Key {
    bool entry;
    uint64_t ino;
    std::string name;
    bool operator<(const Key& other) const {
      return std::tie(entry, ino, name) < std::tie(other.entry, other.ino, other.name);
    }
  };
  struct KeyQueue {
    std::deque<KernelNotice> waiting;
    // A thread delivers the key's notice taken from the front.
    bool delivering = false;
  };
  using Queues = std::map<Key, KeyQueue>;
  struct Worker {
    std::thread thread;
    // Its thread has left serve and only needs joining.
    bool finished = false;
  };

  static Key key_of(const KernelNotice& notice);
  // Merges next into last when one notice can stand for both (in place);
  // false when they stay two.
  static bool merge(KernelNotice* last, const KernelNotice& next);

  // Makes sure a thread will take the ready keys: wakes an idle thread,
  // else starts one while fewer than max_threads_ run. REQUIRES: mutex_.
  void offer_work();
  // REQUIRES: mutex_.
  void start_worker();
  void serve(Worker* self);

  const Deliver deliver_;
  const size_t max_threads_;
  std::mutex mutex_;
  // Signalled when a key becomes ready or the notifier closes.
  std::condition_variable work_;
  // Signalled when a thread ends or the last queued notice is done.
  std::condition_variable settled_;
  Queues queues_;
  // The keys that have notices waiting and no delivery under way, in the
  // order they became so.
  std::deque<Queues::iterator> ready_;
  std::list<Worker> workers_;
  size_t running_ = 0;
  size_t idle_ = 0;
  bool closed_ = false;
};

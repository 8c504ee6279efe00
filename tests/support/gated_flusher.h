// The daemon's database flusher for tests, whose database syncs wait at a
// gate the test opens: what the daemon's flusher would bring to the disk,
// the real environment's newest commit (global::db), reaches it only then.
// Optionally with the cache files' deferred syncs wired as the daemon wires
// them (before and after each database sync).
//
// Thread safety: the gate may be opened from any thread; the flusher's
// syncs run on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/db/db_flusher.h"
#include "common/os/deferred_fsync.h"
#include "vemrafs/global.h"

struct GatedSync {
  std::atomic<int> started{0};
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;

  static uint64_t last(void*) {
    DbFlusher::Store real = DbFlusher::lmdb_store(global::db->env);
    return real.last_committed(real.context);
  }
  static int sync(void* context) {
    auto* self = static_cast<GatedSync*>(context);
    ++self->started;
    std::unique_lock<std::mutex> lock(self->mutex);
    self->opened.wait(lock, [&] { return self->open; });
    return 0;
  }
  void open_gate() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    opened.notify_all();
  }
};

// A database flusher whose syncs wait at the gate, active for the test's
// scope and syncing only when asked. However the test ends, no flusher is
// left active and the gate is open for the flusher's last sync.
struct GatedFlusher {
  GatedSync gate;
  DbFlusher flusher;

  explicit GatedFlusher(DbFlusher::Options options = hourly())
      : flusher({GatedSync::last, GatedSync::sync, &gate}, options) {
    flusher.start();
    DbFlusher::set_active(&flusher);
  }
  ~GatedFlusher() {
    DbFlusher::set_active(nullptr);
    gate.open_gate();
  }

  static DbFlusher::Options hourly() {
    DbFlusher::Options options;
    options.period_ms = 3600 * 1000;  // only what the test asks for makes it sync
    return options;
  }
  // hourly, with the cache files' deferred syncs around each database sync
  // as the daemon has them.
  static DbFlusher::Options hourly_with_deferred_fsyncs() {
    DbFlusher::Options options = hourly();
    options.before_sync = DeferredFsync::sync_all_before_records;
    options.after_sync = DeferredFsync::records_synced;
    options.has_deferred = [] { return DeferredFsync::pending() != 0; };
    return options;
  }
};

// DbFlusher: the daemon's database sync. The daemon's environment commits
// with MDB_NOSYNC: a commit reaches the kernel (so a kill -9 or a crash of
// the daemon loses nothing committed) but not the disk. The flusher's
// thread brings it to the disk: once a period when something was committed
// since its last sync, and at once when somebody waits for it (an fsync
// through the mount, an upload or a push whose records must be on disk
// first). Before each database sync it syncs the cache files whose fsync was
// deferred (DeferredFsync), so that no record on disk names bytes that are
// not.
//
// After a power loss at most the last period of commits may be missing.
// Every commit writes its meta page, which the kernel may bring to the
// disk before the pages it names, so the daemon's flusher keeps restore
// points (restore_point.h): each sync pins the newest committed state,
// brings it to the disk and records it beside the data file, and the next
// open after a power loss goes back to it.
//
// Transactions are named by LMDB's transaction ids: `last_committed` is the
// newest committed one, `synced` the newest that a completed sync covers.
// Every commit up to `synced` is on disk.
//
// A failed sync (the database's or a deferred cache file's) is never
// forgotten: the kernel reports a writeback error once and may drop the
// pages, so a later sync that succeeds proves nothing about them, and every
// commit after the failure may name them. From the first failure on,
// `synced` stays where it was, every flush answers false (the mount's fsync
// fails), the failure is logged at error level and `failure` describes it
// for `status`, for the rest of the flusher's life.
//
// The command line and the Node module never start one: their commits sync
// themselves, and with no flusher running `records_on_disk` is always true.
//
// Thread safety: every method may be called from any thread. The callbacks
// of flush_async run on the flusher's thread (or, when the records are on
// disk already or the stop's last sync was made, on the caller's) and must
// not block: callers post onto their own loop.
#pragma once

#include <lmdb.h>

#include "common/db/restore_point.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DbFlusher {
 public:
  // How often the thread syncs while something changed.
  static constexpr int64_t SYNC_PERIOD_MS = 1000;

  // What the flusher reads and syncs; the default is the LMDB environment.
  // Tests put a failing or counting sync in its place.
  struct Store {
    // The newest committed transaction id.
    uint64_t (*last_committed)(void* context);
    // Forces what was committed to the disk: 0 or an errno value.
    int (*sync)(void* context);
    void* context;
  };

  struct Options {
    int64_t period_ms = SYNC_PERIOD_MS;
    // Before each database sync: the deferred cache-file syncs. A false
    // result fails the sync. state_pinned: the sync covers only the state
    // its restore point pinned before this call.
    bool (*before_sync)(bool state_pinned) = nullptr;
    // Whether something waits for before_sync (a sync is due then even
    // with no new commit).
    bool (*has_deferred)() = nullptr;
    // The daemon's restore points (restore_point.h), or null: each sync
    // covers the state pinned before it and records it after it.
    RestorePoint::Keeper* restore_points = nullptr;
    // After each database sync, whatever its result.
    void (*after_sync)() = nullptr;
    // With restore points: a sync at once when the commits since the last
    // record freed this much, and new writers held back from the limit
    // (restore_point.h). Tests lower them.
    uint64_t early_sync_freed_bytes = RestorePoint::EARLY_SYNC_FREED_BYTES;
    uint64_t freed_limit_bytes = RestorePoint::FREED_LIMIT_BYTES;
  };

  using Done = std::function<void(bool on_disk)>;

  // The store of an open LMDB environment.
  static Store lmdb_store(MDB_env* env);

  DbFlusher(Store store, Options options);
  ~DbFlusher();
  DbFlusher(const DbFlusher&) = delete;
  DbFlusher& operator=(const DbFlusher&) = delete;

  // Starts the thread. Call once.
  void start();
  // Syncs what is left (answering every waiter with the result) and joins
  // the thread. Nothing waits on it afterwards: flush answers at once.
  void stop();

  uint64_t last_committed() const;
  uint64_t synced() const;

  // The first failed sync: when (milliseconds since the epoch) and what
  // failed ("database: <error>", "cache file: <error>").
  struct Failure {
    int64_t time_ms = 0;
    std::string text;
  };
  // False while no sync has failed.
  bool failure(Failure* out) const;

  // Asks the thread for a sync now rather than at the end of the period,
  // without waiting for it.
  void sync_soon();

  // One periodic step, as the thread makes it: a sync when something was
  // committed since the last one. True when it synced and succeeded or had
  // nothing to do.
  bool sync_if_changed();

  // Waits until a sync that began after this call completed: every commit
  // made before the call is on disk then. False when that sync failed.
  // REQUIRES: the calling thread holds no read-write transaction (with
  // restore points the sync takes LMDB's writer lock for a moment);
  // asserted.
  bool flush();

  // The same without waiting: done(true) once a sync covers `txn_id` (at
  // once, on the caller's thread, when one does already), done(false) when
  // the next sync fails or the stop's last sync did not cover it. Never
  // syncs on the caller's thread, which may hold a read-write transaction.
  void flush_async(uint64_t txn_id, Done done);

  // ---- The daemon's flusher ----------------------------------------------------

  // The running daemon's flusher, or null (the command line, the module,
  // most tests). Set and cleared by the daemon's start-up and teardown.
  static void set_active(DbFlusher* flusher);
  static DbFlusher* active();

  // Whether every commit up to txn_id is on disk: always with no flusher.
  static bool records_on_disk(uint64_t txn_id);
  // flush() of the active flusher; true with none.
  static bool flush_active();

  // Called after each commit: with restore points, a file that grew by
  // RestorePoint::EARLY_SYNC_GROWTH_BYTES since the last one, or commits
  // that freed early_sync_freed_bytes, ask for a sync now, so that the
  // pages a pinned state keeps from reuse stay few.
  static void note_commit();

  // Called before a top-level write transaction begins: while the commits
  // since the last restore point freed freed_limit_bytes or more, waits
  // until a sync that began after this call has recorded a newer one (or
  // failed, or the flusher stops). So a burst of commits faster than the
  // disk waits for it instead of filling the file with pages LMDB may not
  // reuse yet. Returns at once without an active flusher.
  // REQUIRES: the calling thread holds no read-write transaction.
  static void wait_for_room();

  // How many writers wait_for_room holds now.
  uint64_t writers_held() const;

  // For a loop that asks on each of its passes whether the records of
  // txn_id are on disk (true, as records_on_disk). When they are not and
  // *awaited is 0, asks the active flusher for a sync of everything
  // committed so far and keeps its transaction id in *awaited; while
  // *awaited is set, asks for nothing more. So a pass over many records
  // committed one after another asks for one sync, not one per record
  // (each answer typically runs a pass of its own). `done` is flush_async's
  // and must clear *awaited on the caller's loop.
  // REQUIRES: *awaited is only read and written on the caller's loop.
  static bool records_on_disk_or_ask(uint64_t txn_id, uint64_t* awaited, Done done);

 private:
  struct Waiter {
    uint64_t after_attempt;  // answered by the first attempt numbered above
    uint64_t txn_id;         // what must be on disk
    Done done;
  };

  void run();
  void hold_writer_while_over_limit();
  // One sync of everything committed so far; the lock is held on entry and
  // on return, and dropped around the sync itself.
  bool sync_locked(std::unique_lock<std::mutex>* lock);
  // After the stop's last sync: answers every waiter left with what is on
  // disk; later ones are answered at once. Lock held on entry and return.
  void answer_after_last_sync(std::unique_lock<std::mutex>* lock);
  // Answers, off the lock, every waiter that came before `attempt` with
  // what is on disk. Lock held on entry and return.
  void answer_waiters(std::unique_lock<std::mutex>* lock, uint64_t attempt);

  Store store_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  uint64_t synced_ = 0;
  uint64_t attempts_started_ = 0;
  uint64_t attempts_finished_ = 0;
  uint64_t last_failed_attempt_ = 0;
  bool failed_ = false;
  Failure failure_;
  bool stopping_ = false;
  bool soon_ = false;
  bool stopped_ = false;
  bool last_sync_made_ = false;
  bool syncing_ = false;
  uint64_t writers_held_ = 0;
  std::vector<Waiter> waiters_;
  std::thread thread_;
};

#include "common/db/db_flusher.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <utility>

#include "abstract/base/assert.h"
#include "common/db/generic_db.h"
#include "common/os/sync_failures.h"

namespace {

std::atomic<DbFlusher*> active_flusher{nullptr};

uint64_t lmdb_last_committed(void* context) {
  MDB_envinfo info{};
  if (mdb_env_info(static_cast<MDB_env*>(context), &info) != 0) return 0;
  return info.me_last_txnid;
}

int lmdb_sync(void* context) { return mdb_env_sync(static_cast<MDB_env*>(context), 1); }

}  // namespace

DbFlusher::Store DbFlusher::lmdb_store(MDB_env* env) { return {lmdb_last_committed, lmdb_sync, env}; }

DbFlusher::DbFlusher(Store store, Options options) : store_(store), options_(options) {}

DbFlusher::~DbFlusher() { stop(); }

void DbFlusher::start() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { run(); });
}

void DbFlusher::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waiters_.empty() || synced_ < store_.last_committed(store_.context)) sync_locked(&lock);
    answer_after_last_sync(&lock);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  stopped_ = true;
}

uint64_t DbFlusher::last_committed() const { return store_.last_committed(store_.context); }

uint64_t DbFlusher::synced() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return synced_;
}

bool DbFlusher::failure(Failure* out) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (failed_) *out = failure_;
  return failed_;
}

void DbFlusher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto period = std::chrono::milliseconds(options_.period_ms);
  auto next_periodic = std::chrono::steady_clock::now() + period;
  while (!stopping_) {
    wake_.wait_until(lock, next_periodic, [this] { return stopping_ || soon_ || !waiters_.empty(); });
    if (stopping_) break;
    const bool periodic = soon_ || std::chrono::steady_clock::now() >= next_periodic;
    soon_ = false;
    if (periodic) next_periodic = std::chrono::steady_clock::now() + period;
    const bool changed = synced_ < store_.last_committed(store_.context) ||
                         (options_.has_deferred != nullptr && options_.has_deferred());
    if (!waiters_.empty() || (periodic && changed)) sync_locked(&lock);
  }
  // What the daemon committed last reaches the disk before it closes the
  // environment (whose close does not sync it).
  sync_locked(&lock);
  answer_after_last_sync(&lock);
}

void DbFlusher::answer_after_last_sync(std::unique_lock<std::mutex>* lock) {
  last_sync_made_ = true;
  answer_waiters(lock, UINT64_MAX);
}

void DbFlusher::answer_waiters(std::unique_lock<std::mutex>* lock, uint64_t attempt) {
  std::vector<Waiter> answered;
  std::vector<Waiter> waiting;
  for (Waiter& waiter : waiters_) {
    (waiter.after_attempt < attempt ? answered : waiting).push_back(std::move(waiter));
  }
  waiters_.swap(waiting);
  const uint64_t on_disk = synced_;
  lock->unlock();
  for (Waiter& waiter : answered) waiter.done(on_disk >= waiter.txn_id);
  lock->lock();
  answered_.notify_all();
}

void DbFlusher::sync_soon() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    soon_ = true;
  }
  wake_.notify_all();
}

bool DbFlusher::sync_if_changed() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool changed = synced_ < store_.last_committed(store_.context) ||
                       (options_.has_deferred != nullptr && options_.has_deferred());
  if (!changed && waiters_.empty()) return true;
  return sync_locked(&lock);
}

bool DbFlusher::sync_locked(std::unique_lock<std::mutex>* lock) {
  // One sync at a time: the attempt numbers and `synced_` only move forward.
  answered_.wait(*lock, [this] { return !syncing_; });
  syncing_ = true;
  const uint64_t attempt = ++attempts_started_;
  const bool failed_before = failed_;
  lock->unlock();

  // Read before the sync: every commit up to here is covered by it. With
  // restore points, the state pinned now is what the sync covers; it is
  // pinned before the cache files are synced, so that every record in it
  // names bytes that this sync brings to the disk. After a failure the
  // last good restore point stays.
  uint64_t target = store_.last_committed(store_.context);
  RestorePoint::Keeper* keeper = failed_before ? nullptr : options_.restore_points;
  bool pinned = false;
  const bool keeping = keeper != nullptr && keeper->active();
  if (keeping) {
    const uint64_t pinned_txn = keeper->pin();
    pinned = pinned_txn != 0;
    if (pinned) target = pinned_txn;
  }
  std::string failed;
  if (options_.before_sync != nullptr && !options_.before_sync(pinned)) {
    failed = SyncFailures::last_failure();
    if (failed.empty()) failed = "cache file: sync failed";
  }
  const int rc = store_.sync(store_.context);
  if (rc != 0) {
    spdlog::error("database sync failed: {}", std::strerror(rc));
    if (failed.empty()) failed = std::string("database: ") + std::strerror(rc);
  }
  if (options_.after_sync != nullptr) options_.after_sync();

  if (failed.empty() && pinned && !keeper->record()) failed = "restore point: could not be written";

  lock->lock();
  if (!failed.empty() && !failed_) {
    failed_ = true;
    failure_.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    failure_.text = failed;
    spdlog::error("disk sync failed ({}): from now on no commit counts as on the disk, every fsync fails and "
                  "nothing waiting for its records is uploaded until the daemon restarts",
                  failed);
  }
  // A state that could not be pinned is not covered: after a power loss
  // the database would open at the restore point before it.
  const bool ok = !failed_ && (pinned || !keeping);
  if (ok && target > synced_) synced_ = target;
  attempts_finished_ = attempt;
  syncing_ = false;
  answer_waiters(lock, attempt);
  return ok;
}

bool DbFlusher::flush() {
  VEMRAFS_ASSERT_MSG(!GenericDB::thread_holds_writer(),
                     "DbFlusher::flush() called by a thread that holds a read-write transaction");
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = store_.last_committed(store_.context);
  // A stopping flusher's thread may have made its last sync already.
  if (stopping_) return sync_locked(&lock) && synced_ >= target;
  // The waiter's flags live on this stack frame; it is answered (off the
  // lock) before the wait below ends.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::atomic<bool>>(false);
  waiters_.push_back({attempts_started_, target, [finished, result](bool on_disk) {
                        result->store(on_disk);
                        finished->store(true);
                      }});
  wake_.notify_all();
  answered_.wait(lock, [&] { return finished->load(); });
  return result->load();
}

void DbFlusher::flush_async(uint64_t txn_id, Done done) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Never syncs on the caller's thread: the caller may hold the writer (a
  // loop in its write transaction), which the pin of a sync takes. While
  // stopping, the stop's last sync answers.
  if (synced_ < txn_id && !last_sync_made_) {
    waiters_.push_back({attempts_started_, txn_id, std::move(done)});
    wake_.notify_all();
    return;
  }
  const bool on_disk = synced_ >= txn_id;
  lock.unlock();
  done(on_disk);
}

void DbFlusher::set_active(DbFlusher* flusher) { active_flusher.store(flusher); }

DbFlusher* DbFlusher::active() { return active_flusher.load(); }

bool DbFlusher::records_on_disk_or_ask(uint64_t txn_id, uint64_t* awaited, Done done) {
  if (records_on_disk(txn_id)) return true;
  if (*awaited != 0) return false;
  DbFlusher* flusher = active_flusher.load();
  if (flusher == nullptr) return true;
  *awaited = std::max(txn_id, flusher->last_committed());
  flusher->flush_async(*awaited, std::move(done));
  return false;
}

bool DbFlusher::records_on_disk(uint64_t txn_id) {
  DbFlusher* flusher = active_flusher.load();
  return flusher == nullptr || flusher->synced() >= txn_id;
}

void DbFlusher::note_commit() {
  DbFlusher* flusher = active_flusher.load();
  if (flusher == nullptr || flusher->options_.restore_points == nullptr) return;
  RestorePoint::Keeper* keeper = flusher->options_.restore_points;
  if (keeper->growth_since_record() >= RestorePoint::EARLY_SYNC_GROWTH_BYTES ||
      keeper->freed_since_record() >= flusher->options_.early_sync_freed_bytes) {
    flusher->sync_soon();
  }
}

void DbFlusher::wait_for_room() {
  DbFlusher* flusher = active_flusher.load();
  if (flusher != nullptr && flusher->options_.restore_points != nullptr) flusher->hold_writer_while_over_limit();
}

void DbFlusher::hold_writer_while_over_limit() {
  RestorePoint::Keeper* keeper = options_.restore_points;
  if (!keeper->active() || keeper->freed_since_record() < options_.freed_limit_bytes) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // A sync that began after this point pins a state at least as new as
  // every commit made so far; once it is done the writer goes on, whatever
  // it recorded, so that a restore point that cannot be made holds no
  // writer for ever.
  const uint64_t started_before = attempts_started_;
  bool held = false;
  while (thread_.joinable() && !stopping_ && !failed_ && attempts_finished_ <= started_before &&
         keeper->active() && keeper->freed_since_record() >= options_.freed_limit_bytes) {
    if (!held) writers_held_++;
    held = true;
    soon_ = true;
    wake_.notify_all();
    answered_.wait(lock);
  }
  if (held) writers_held_--;
}

uint64_t DbFlusher::writers_held() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writers_held_;
}

bool DbFlusher::flush_active() {
  DbFlusher* flusher = active_flusher.load();
  return flusher == nullptr || flusher->flush();
}

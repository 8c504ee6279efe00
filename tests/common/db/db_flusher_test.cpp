// The daemon's database sync: a real LMDB environment opened with
// MDB_NOSYNC for what reaches the disk, and a store whose sync the test
// holds, fails or counts for the order of syncs and waiters.
#include "common/db/db_flusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"

namespace {

using namespace std::chrono_literals;

// Every wait for something that must happen is bounded this generously,
// so that a loaded machine never fails a test that is right.
constexpr auto PATIENCE = 30s;

template <typename Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A store the test drives: commits are a counter, and each sync waits at
// a gate the test opens, then answers `result`.
struct HeldStore {
  std::atomic<uint64_t> committed{0};
  std::atomic<int> syncs_started{0};
  std::atomic<int> syncs_done{0};
  std::atomic<int> result{0};
  std::mutex mutex;
  std::condition_variable changed;
  int gates_open = 0;  // syncs allowed to finish
  bool held = true;

  static uint64_t last(void* context) { return static_cast<HeldStore*>(context)->committed.load(); }
  static int sync(void* context) {
    auto* store = static_cast<HeldStore*>(context);
    const int number = ++store->syncs_started;
    std::unique_lock<std::mutex> lock(store->mutex);
    store->changed.wait(lock, [&] { return !store->held || store->gates_open >= number; });
    ++store->syncs_done;
    return store->result.load();
  }
  DbFlusher::Store as_store() { return {last, sync, this}; }
  void open_gate() {
    std::lock_guard<std::mutex> guard(mutex);
    ++gates_open;
    changed.notify_all();
  }
  void release_all() {
    std::lock_guard<std::mutex> guard(mutex);
    held = false;
    changed.notify_all();
  }
};

// Lets every sync through when a test ends, however it ends, before the
// flusher's own last sync (declare it after the flusher).
struct ReleaseAtEnd {
  HeldStore& store;
  ~ReleaseAtEnd() { store.release_all(); }
};

DbFlusher::Options long_period() {
  DbFlusher::Options options;
  options.period_ms = 3600 * 1000;  // only waiters make the thread sync
  return options;
}

// An LMDB environment in a scratch folder, committing without syncs, with
// a store that counts the syncs it passes on.
class LmdbEnvironment {
 public:
  LmdbEnvironment() {
    EXPECT_EQ(mdb_env_create(&env_), 0);
    EXPECT_EQ(mdb_env_set_mapsize(env_, 1 << 24), 0);
    EXPECT_EQ(mdb_env_open(env_, dir_.path().c_str(), MDB_NOSYNC | MDB_NOTLS, 0600), 0);
  }
  ~LmdbEnvironment() { mdb_env_close(env_); }

  void put(const std::string& key, const std::string& value) {
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  uint64_t last_committed() {
    MDB_envinfo info{};
    mdb_env_info(env_, &info);
    return info.me_last_txnid;
  }
  DbFlusher::Store counting_store() { return {last, sync, this}; }
  int syncs() const { return syncs_.load(); }

 private:
  static uint64_t last(void* context) { return static_cast<LmdbEnvironment*>(context)->last_committed(); }
  static int sync(void* context) {
    auto* self = static_cast<LmdbEnvironment*>(context);
    ++self->syncs_;
    DbFlusher::Store real = DbFlusher::lmdb_store(self->env_);
    return real.sync(real.context);
  }

  db_test::TempDir dir_;
  MDB_env* env_ = nullptr;
  std::atomic<int> syncs_{0};
};

// The periodic step syncs exactly when something was committed since the
// last sync, and a sync covers every commit made before it.
TEST(DbFlusherTest, ThePeriodicStepSyncsOnlyWhatChanged) {
  LmdbEnvironment lmdb;
  DbFlusher flusher(lmdb.counting_store(), long_period());
  EXPECT_TRUE(flusher.sync_if_changed());
  EXPECT_EQ(lmdb.syncs(), 0) << "nothing was committed";

  lmdb.put("a", "1");
  lmdb.put("b", "2");
  EXPECT_LT(flusher.synced(), lmdb.last_committed());
  EXPECT_TRUE(flusher.sync_if_changed());
  EXPECT_EQ(lmdb.syncs(), 1);
  EXPECT_EQ(flusher.synced(), lmdb.last_committed());

  EXPECT_TRUE(flusher.sync_if_changed());
  EXPECT_EQ(lmdb.syncs(), 1) << "no commit since the last sync";
}

// Started, the thread brings a commit to the disk within a period or so
// without anyone asking, and stopping syncs what is left.
TEST(DbFlusherTest, TheThreadSyncsACommitAndStopSyncsTheRest) {
  LmdbEnvironment lmdb;
  DbFlusher::Options options;
  options.period_ms = 10;
  DbFlusher flusher(lmdb.counting_store(), options);
  flusher.start();
  lmdb.put("a", "1");
  const uint64_t first = lmdb.last_committed();
  ASSERT_TRUE(eventually([&] { return flusher.synced() >= first; }))
      << "synced " << flusher.synced() << " of " << first;
  lmdb.put("b", "2");
  flusher.stop();
  EXPECT_EQ(flusher.synced(), lmdb.last_committed());
  EXPECT_TRUE(flusher.flush()) << "a stopped flusher syncs in place";
}

// sync_soon makes the thread sync a change at once, not a period later.
TEST(DbFlusherTest, SyncSoonDoesNotWaitForThePeriod) {
  LmdbEnvironment lmdb;
  DbFlusher flusher(lmdb.counting_store(), long_period());
  flusher.start();
  lmdb.put("a", "1");
  flusher.sync_soon();
  const uint64_t committed = lmdb.last_committed();
  ASSERT_TRUE(eventually([&] { return flusher.synced() >= committed; }))
      << "synced " << flusher.synced() << " of " << committed;
  EXPECT_EQ(lmdb.syncs(), 1);
}

// flush() answers only from a sync that began after the call: a sync
// already under way when it was called may have missed its commit.
TEST(DbFlusherTest, FlushWaitsForASyncThatBeganAfterIt) {
  HeldStore store;
  DbFlusher flusher(store.as_store(), long_period());
  ReleaseAtEnd release{store};
  flusher.start();

  store.committed = 1;
  std::thread early([&] { flusher.sync_if_changed(); });
  ASSERT_TRUE(eventually([&] { return store.syncs_started.load() == 1; }));

  store.committed = 2;  // made after the first sync read what to cover
  std::atomic<bool> returned{false};
  std::atomic<bool> result{false};
  std::thread waiter([&] {
    result = flusher.flush();
    returned = true;
  });
  store.open_gate();  // the first sync ends
  early.join();
  EXPECT_EQ(flusher.synced(), 1u);
  ASSERT_TRUE(eventually([&] { return store.syncs_started.load() == 2; })) << "the waiter asked for a sync";
  EXPECT_FALSE(returned.load()) << "answered by a sync that began before the call";

  store.open_gate();
  waiter.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(flusher.synced(), 2u);
  store.release_all();
}

// A failed sync (the database's or a deferred file's) answers every waiter
// false and covers nothing. The kernel may have dropped the pages it could
// not write, so no later sync that succeeds covers what was committed: the
// failure stays, for `status` to show, and the thread still syncs.
TEST(DbFlusherTest, AFailedSyncIsNeverForgotten) {
  static std::atomic<bool> deferred_ok{true};
  struct Case {
    const char* name;
    int sync_result;
    bool deferred_result;
    const char* failure_text;
  };
  for (const Case& c : {Case{"database sync fails", EIO, true, "database: "},
                        Case{"deferred file sync fails", 0, false, "cache file: "}}) {
    SCOPED_TRACE(c.name);
    HeldStore store;
    store.release_all();
    DbFlusher::Options options = long_period();
    options.before_sync = [](bool) { return deferred_ok.load(); };
    DbFlusher flusher(store.as_store(), options);
    flusher.start();
    store.committed = 5;
    EXPECT_TRUE(flusher.flush());
    DbFlusher::Failure failure;
    EXPECT_FALSE(flusher.failure(&failure));

    store.committed = 7;
    store.result = c.sync_result;
    deferred_ok = c.deferred_result;
    EXPECT_FALSE(flusher.flush());
    std::atomic<int> async_answer{-1};
    flusher.flush_async(7, [&](bool on_disk) { async_answer = on_disk ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return async_answer.load() != -1; }));
    EXPECT_EQ(async_answer.load(), 0);
    EXPECT_EQ(flusher.synced(), 5u);
    ASSERT_TRUE(flusher.failure(&failure));
    EXPECT_TRUE(failure.text.starts_with(c.failure_text)) << failure.text;
    EXPECT_GT(failure.time_ms, 0);

    store.result = 0;
    deferred_ok = true;
    store.committed = 9;
    const int syncs_before = store.syncs_done.load();
    EXPECT_FALSE(flusher.flush()) << "a later good sync vouches for the failed one";
    EXPECT_FALSE(flusher.sync_if_changed());
    EXPECT_EQ(flusher.synced(), 5u);
    EXPECT_GT(store.syncs_done.load(), syncs_before) << "the thread goes on syncing";
    flusher.stop();
    EXPECT_FALSE(flusher.flush());
  }
}

// flush_async answers at once on the caller's thread when a sync covers the
// transaction already, else from the flusher's thread after one; with no
// active flusher (the command line) every record counts as on disk.
TEST(DbFlusherTest, FlushAsyncAnswersFromTheSyncThatCoversIt) {
  EXPECT_EQ(DbFlusher::active(), nullptr);
  EXPECT_TRUE(DbFlusher::records_on_disk(~uint64_t{0}));
  EXPECT_TRUE(DbFlusher::flush_active());

  HeldStore store;
  DbFlusher flusher(store.as_store(), long_period());
  ReleaseAtEnd release{store};
  flusher.start();
  DbFlusher::set_active(&flusher);
  store.committed = 3;
  EXPECT_FALSE(DbFlusher::records_on_disk(3));

  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> answered{false};
  std::atomic<bool> on_callers_thread{true};
  flusher.flush_async(3, [&](bool on_disk) {
    on_callers_thread = std::this_thread::get_id() == caller;
    answered = on_disk;
  });
  ASSERT_TRUE(eventually([&] { return store.syncs_started.load() == 1; }));
  EXPECT_FALSE(answered.load()) << "answered before the sync ended";
  store.open_gate();
  ASSERT_TRUE(eventually([&] { return answered.load(); }));
  EXPECT_FALSE(on_callers_thread.load());
  EXPECT_TRUE(DbFlusher::records_on_disk(3));

  bool at_once = false;
  flusher.flush_async(2, [&](bool on_disk) { at_once = on_disk; });
  EXPECT_TRUE(at_once) << "covered already: answered in the call";
  DbFlusher::set_active(nullptr);
  store.release_all();
}

// A loop that asks on every pass for records committed one after another
// (an upload pass over many chunks, a push per commit) must ask for one
// sync at a time, covering all it committed, not one waiter per record:
// each answer runs a pass of its own on the caller's loop.
TEST(DbFlusherTest, AskingOnEveryPassQueuesOneSyncAtATime) {
  HeldStore store;
  DbFlusher flusher(store.as_store(), long_period());
  ReleaseAtEnd release{store};
  flusher.start();

  uint64_t awaited = 0;
  std::atomic<int> answers{0};
  auto ask = [&](uint64_t txn_id) {
    return DbFlusher::records_on_disk_or_ask(txn_id, &awaited, [&](bool on_disk) {
      EXPECT_TRUE(on_disk);
      ++answers;
    });
  };
  EXPECT_TRUE(ask(7)) << "no flusher runs: everything counts as on disk";
  EXPECT_EQ(awaited, 0u);

  DbFlusher::set_active(&flusher);
  store.committed = 100;
  for (int pass = 0; pass < 3; ++pass) {
    for (uint64_t txn_id = 1; txn_id <= 100; ++txn_id) EXPECT_FALSE(ask(txn_id)) << txn_id;
  }
  EXPECT_EQ(awaited, 100u) << "the request covers everything committed when it was made";
  ASSERT_TRUE(eventually([&] { return store.syncs_started.load() == 1; }));
  store.committed = 150;
  EXPECT_FALSE(ask(150)) << "committed after the request: waits for the next one";
  store.open_gate();
  ASSERT_TRUE(eventually([&] { return answers.load() == 1; }));
  EXPECT_EQ(store.syncs_started.load(), 1);

  // The answer clears the mark (on the caller's loop); the next pass finds
  // the first hundred on disk and asks once for the rest.
  awaited = 0;
  EXPECT_TRUE(ask(100));
  EXPECT_FALSE(ask(150));
  EXPECT_FALSE(ask(150));
  store.open_gate();
  ASSERT_TRUE(eventually([&] { return answers.load() == 2; }));
  EXPECT_TRUE(DbFlusher::records_on_disk(150));
  EXPECT_EQ(store.syncs_started.load(), 2);
  DbFlusher::set_active(nullptr);
  store.release_all();
}

}  // namespace

// The periodic cleanup and the compacting cleanup copy over a drive
// database of VEMRAFS_BENCH_DB_OBJECTS objects (default 1,000,000).
//
// The database holds one drive whose history is a chain of commits; each
// commit has a root tree of its own with FILES_PER_COMMIT new files. Every
// SIBLING_EVERY-th commit also has an old sibling commit (with a tree and
// files of its own) that nothing builds on: the cleanup deletes those, the
// copy leaves them out. The cleanup runs in a transaction that is aborted
// afterwards, so every iteration sees the same database; each copy writes a
// new file that is removed outside the timing. Beside the copy, LMDB's own
// compacting copy of the same database (every page, no filtering) is timed
// as the same-run baseline. The full size needs about 1.5 GB in TMPDIR.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "abstract/base/allocator.h"
#include "abstract/crypto/sha256.h"
#include "abstract/types/object.h"
#include "bench_support.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_cleanup.h"
#include "common/db/drive_db_cleanup_copy.h"
#include "common/db/drive_state_builder.h"

namespace {

constexpr uint64_t DEFAULT_OBJECT_COUNT = 1'000'000;
constexpr const char* OBJECT_COUNT_VARIABLE = "VEMRAFS_BENCH_DB_OBJECTS";
constexpr int FILES_PER_COMMIT = 8;
constexpr int SIBLING_EVERY = 10;
// Commit, root tree and files.
constexpr uint64_t OBJECTS_PER_COMMIT = 2 + FILES_PER_COMMIT;
// Everything is far older than the cleanup's ten minutes and the copy's
// seven days.
constexpr int64_t HISTORY_START_MS = 1'600'000'000'000;
// Objects inserted per write transaction while the database is built.
constexpr uint64_t COMMITS_PER_BUILD_TXN = 5000;

uint64_t object_count() {
  const char* text = getenv(OBJECT_COUNT_VARIABLE);
  if (text && *text) return std::strtoull(text, nullptr, 10);
  return DEFAULT_OBJECT_COUNT;
}

BlobId blob_of(uint64_t n) {
  SHA256 sha;
  SHA256::init(&sha);
  SHA256::update(&sha, &n, sizeof n);
  Hash hash;
  SHA256::finalize(&sha, &hash);
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, 1000 + n % 4096, hash);
}

ObjectIdV1 store(DriveDB::Txn txn, const Object* object) {
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
  if (!DriveDB::insert_object(txn, id, object)) abort();
  return id;
}

// A root tree of new files and a commit on parent; the commit's id.
ObjectIdV1 add_commit(DriveDB::Txn txn, const ObjectIdV1& parent, int64_t time, uint64_t* next_file) {
  Allocator a;
  ObjectBuilder::EntryInput entries[FILES_PER_COMMIT];
  char names[FILES_PER_COMMIT][24];
  for (int i = 0; i < FILES_PER_COMMIT; ++i) {
    ObjectBuilder file(&a, Object::TYPE_FILE_NODE, false);
    file.set_time_created(time);
    file.set_file_blob(blob_of((*next_file)++));
    int length = std::snprintf(names[i], sizeof names[i], "file-%d", i);
    entries[i] = {{static_cast<uint64_t>(length), names[i]}, store(txn, file.finish())};
  }
  ObjectBuilder tree(&a, Object::TYPE_TREE_NODE, false);
  tree.set_time_created(time);
  tree.set_directory_entries(Array<ObjectBuilder::EntryInput>(FILES_PER_COMMIT, entries));
  ObjectIdV1 root = store(txn, tree.finish());
  ObjectBuilder commit(&a, Object::TYPE_COMMIT, false);
  commit.set_time_created(time);
  commit.set_commit_root(root);
  commit.set_commit_parent(parent);
  return store(txn, commit.finish());
}

struct BenchDatabase {
  DriveDB db{};
  uint64_t objects = 0;
  uint64_t siblings = 0;

  BenchDatabase() {
    const std::string path = bench_scratch_directory() + "/source";
    if (DriveDB::open({path.size(), path.c_str()}, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db) !=
        GenericDB::SUCCESS) {
      abort();
    }
    const uint64_t wanted = object_count();
    uint64_t next_file = 0;
    ObjectIdV1 head = OBJECT_NONE;
    int64_t time = HISTORY_START_MS;
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    for (uint64_t commit = 0; objects < wanted; ++commit) {
      if (commit % SIBLING_EVERY == SIBLING_EVERY - 1 && !ObjectIdV1::equal(head, OBJECT_NONE)) {
        add_commit(txn, head, time++, &next_file);  // left behind: the head moves on without it
        objects += OBJECTS_PER_COMMIT;
        siblings += 1;
      }
      head = add_commit(txn, head, time++, &next_file);
      objects += OBJECTS_PER_COMMIT;
      if (commit % COMMITS_PER_BUILD_TXN == COMMITS_PER_BUILD_TXN - 1) {
        if (!DriveDB::txn_commit(&txn)) abort();
        txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
      }
    }
    Allocator a;
    DriveStateBuilder drive(&a);
    drive.set_drive_number(1).set_remote_uri(str("wss://bench/drive")).set_local_head(head).set_remote_head(head);
    if (!DriveDB::insert_drive(txn, drive.finish()) || !DriveDB::txn_commit(&txn)) abort();
  }
};

BenchDatabase& bench_database() {
  static BenchDatabase database;
  return database;
}

void BM_Cleanup(benchmark::State& state) {
  BenchDatabase& database = bench_database();
  DeleteStats stats;
  for (auto _ : state) {
    DriveDB::Txn txn = DriveDB::txn_begin(&database.db, DriveDB::Txn::READWRITE);
    if (!drive_db_cleanup(txn, CLEANUP_ALL, &stats)) state.SkipWithError("cleanup failed");
    state.PauseTiming();
    DriveDB::txn_abort(&txn);
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(database.objects);
  state.counters["deleted"] = static_cast<double>(stats.objects);
}

void BM_CleanupCopy(benchmark::State& state) {
  BenchDatabase& database = bench_database();
  const std::string destination = bench_scratch_directory() + "/copy.mdb";
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    DriveDB::Txn txn = DriveDB::txn_begin(&database.db, DriveDB::Txn::READONLY);
    if (!drive_db_cleanup_copy(txn, {destination.size(), destination.c_str()}, &cancel, 0)) {
      state.SkipWithError("copy failed");
    }
    state.PauseTiming();
    DriveDB::txn_abort(&txn);
    std::remove(destination.c_str());
    std::remove((destination + "-lock").c_str());
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(database.objects);
  state.counters["dropped"] = static_cast<double>(database.siblings * OBJECTS_PER_COMMIT);
}

// Baseline: LMDB's compacting copy of the whole environment.
void BM_LmdbCompactCopy(benchmark::State& state) {
  BenchDatabase& database = bench_database();
  const std::string destination = bench_scratch_directory() + "/snapshot.mdb";
  for (auto _ : state) {
    if (!GenericDB::create_snapshot(&database.db, {destination.size(), destination.c_str()})) {
      state.SkipWithError("snapshot failed");
    }
    state.PauseTiming();
    std::remove(destination.c_str());
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(database.objects);
}

BENCHMARK(BM_Cleanup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CleanupCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LmdbCompactCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

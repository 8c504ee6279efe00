// Applying a patch that changes the blobs of 1,000 files spread over a
// 100,000-file tree (10 folders of 100 folders of 100 files), with objects
// held in memory. Every touched file and each of its ancestors is
// recomputed in place; the 99,000 other files are never read. Each
// iteration starts from the same stored tree: the objects it writes are
// dropped between iterations (outside the timing).
//
// The synthetic drive (synthetic_drive.h): the patch tree_diff computes
// between its two versions, applied over objects in memory and over the
// drive database in a read-write transaction that is aborted after each
// iteration (outside the timing). The new root must be the second
// version's.
//
// Folders are hashed through the process's tree hash cache, which holds
// the first version's folders as committing that version would have left
// them (warmed outside the timing): each rebuilt folder is hashed along its
// changed buckets' paths. The Cold variants pass no cache and hash every
// rebuilt folder whole, as before the cache. The cache's memory is printed
// as counters and on the sizes line.
//
// Each level's nodes are hashed on patch_apply's default number of threads
// (the hash_threads counter); the OneThread variants hash every node on
// the calling thread, for comparison and for instruction counts.
//
// The floor cases write what the database case writes, captured once from
// one application, with bare LMDB calls into the same database state: the
// reference rows alone (sorted, one cursor per table), the objects and
// those rows, and the rows as the delegate's batch writes them (ordering
// included). Nothing the database case does can cost less than the second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/assert.h"
#include "abstract/crypto/sha256.h"
#include "abstract/model/objects_only_delegate.h"
#include "abstract/model/patch_apply.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/tree_hash_cache.h"
#include "abstract/model/tree_diff.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/reference_row_batch.h"
#include "support/patch_fixtures.h"
#include "bench_support.h"
#include "synthetic_drive.h"

namespace {

constexpr int TOP_FOLDERS = 10;
constexpr int SUB_FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;
// One changed file in every folder of the second level: 1,000 files.
constexpr int CHANGED_FILE_INDEX = 42;

BlobId blob_of(const std::string& seed) {
  SHA256 sha;
  SHA256::init(&sha);
  SHA256::update(&sha, seed.data(), seed.size());
  Hash hash;
  SHA256::finalize(&sha, &hash);
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, seed.size(), hash);
}

// Objects only: the stored tree, and what the current iteration wrote.
using BenchDelegate = synthetic_drive::MemoryObjects;

struct Scenario {
  BenchDelegate delegate;
  std::vector<std::string> names;  // kept alive for the entry views
  PatchFixture patch;
  std::vector<ObjectIdV1> input_objects;
};

std::string file_name(int i) { return "file-" + std::to_string(i) + ".dat"; }
std::string folder_name(int i) { return "folder-" + std::to_string(i); }

ObjectIdV1 store_tree(BenchDelegate& delegate, const std::vector<std::string>& names,
                      const std::vector<ObjectIdV1>& ids) {
  Allocator allocator;
  ObjectBuilder builder(&allocator, Object::TYPE_TREE_NODE, false);
  std::vector<ObjectBuilder::EntryInput> entries;
  for (size_t i = 0; i < names.size(); ++i) entries.push_back({str(names[i]), ids[i]});
  builder.set_directory_entries({entries.size(), entries.data()});
  return delegate.store(builder.finish());
}

// Builds the tree and the patch, with the object each input names before
// the patch.
Scenario* make_scenario() {
  auto* s = new Scenario;
  Scenario& scenario = *s;
  scenario.input_objects = {OBJECT_NONE, OBJECT_NONE};
  std::vector<std::string> top_names;
  std::vector<ObjectIdV1> top_ids;
  for (int t = 0; t < TOP_FOLDERS; ++t) {
    int top_ref = scenario.patch.entry(1, folder_name(t), Object::TYPE_TREE_NODE);
    scenario.input_objects.push_back(OBJECT_NONE);
    std::vector<std::string> sub_names;
    std::vector<ObjectIdV1> sub_ids;
    for (int f = 0; f < SUB_FOLDERS; ++f) {
      int sub_ref = scenario.patch.entry(top_ref, folder_name(f), Object::TYPE_TREE_NODE);
      scenario.input_objects.push_back(OBJECT_NONE);
      std::vector<std::string> file_names;
      std::vector<ObjectIdV1> file_ids;
      for (int i = 0; i < FILES_PER_FOLDER; ++i) {
        std::string seed = std::to_string(t) + "/" + std::to_string(f) + "/" + std::to_string(i);
        Allocator allocator;
        ObjectBuilder builder(&allocator, Object::TYPE_FILE_NODE, false);
        builder.set_file_blob(blob_of(seed));
        file_names.push_back(file_name(i));
        file_ids.push_back(scenario.delegate.store(builder.finish()));
        if (i == CHANGED_FILE_INDEX) {
          int file_ref = scenario.patch.entry(sub_ref, file_name(i));
          scenario.input_objects.push_back(file_ids.back());
          scenario.patch.op(file_ref).set_blob(blob_of(seed), blob_of(seed + " changed"));
        }
      }
      sub_names.push_back(folder_name(f));
      sub_ids.push_back(store_tree(scenario.delegate, file_names, file_ids));
      scenario.input_objects[sub_ref] = sub_ids.back();
    }
    top_names.push_back(folder_name(t));
    top_ids.push_back(store_tree(scenario.delegate, sub_names, sub_ids));
    scenario.input_objects[top_ref] = top_ids.back();
  }
  scenario.input_objects[1] = store_tree(scenario.delegate, top_names, top_ids);
  return s;
}

void BM_PatchApply1000FilesOf100000(benchmark::State& state) {
  static Scenario* scenario = make_scenario();
  Patch patch = scenario->patch.patch();
  VEMRAFS_ASSERT(Patch::is_valid(patch));
  std::vector<ObjectIdV1> outputs(scenario->input_objects.size());
  Allocator allocator;
  for (auto _ : state) {
    ModelResult result = patch_apply(scenario->delegate, patch,
                                     {scenario->input_objects.size(), scenario->input_objects.data()},
                                     {outputs.size(), outputs.data()}, &allocator);
    VEMRAFS_ASSERT(result == ModelResult::SUCCESS);
    state.PauseTiming();
    scenario->delegate.written.clear();
    state.ResumeTiming();
  }
  state.counters["files_changed"] = TOP_FOLDERS * SUB_FOLDERS;
  state.counters["objects_written"] = TOP_FOLDERS * SUB_FOLDERS * 2 + TOP_FOLDERS + 1;
}
BENCHMARK(BM_PatchApply1000FilesOf100000)->Unit(benchmark::kMillisecond);

// The synthetic drive's diff and the objects its inputs name in the first
// version.
struct SyntheticPatch {
  Allocator allocator;
  Patch patch{};
  std::vector<ObjectIdV1> input_objects;

  SyntheticPatch() {
    synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
    Allocator scratch;
    int result = tree_diff(&allocator, drive.memory, drive.base_objects.root, drive.changed_objects.root, &patch,
                           &scratch, TreeDiffStyle::QUIET);
    VEMRAFS_ASSERT(result == 0);
    input_objects.resize(patch.inputs.size);
    ModelResult linked = patch_link_inputs_to_objects(drive.memory, patch, drive.base_objects.root,
                                                      {input_objects.size(), input_objects.data()});
    VEMRAFS_ASSERT(linked == ModelResult::SUCCESS);
  }

  static SyntheticPatch& get() {
    static SyntheticPatch* p = new SyntheticPatch();
    return *p;
  }
};

// Hashes the first version's folders into the process's cache once, as
// the commit that stored that version would have.
void warm_tree_hash_cache() {
  static const bool warmed = [] {
    for (const std::vector<uint8_t>& record : synthetic_drive::Drive::get().base_objects.records) {
      const auto* object = reinterpret_cast<const Object*>(record.data());
      if (Object::type_of(object) != Object::TYPE_TREE_NODE) continue;
      default_tree_hash_cache()->tree_id(static_cast<const ObjectTree*>(object), OBJECT_NONE, {});
    }
    return true;
  }();
  (void)warmed;
}

void cache_counters(benchmark::State& state, TreeHashCache* cache) {
  if (cache == nullptr) return;
  state.counters["cache_MiB"] = double(cache->memory_bytes()) / double(1 << 20);
  state.counters["cache_folders"] = double(cache->folder_count());
}

// The options of a run: the cache, and the default threads or one.
PatchApplyOptions apply_options(TreeHashCache* cache, bool one_thread) {
  PatchApplyOptions options;
  options.tree_hashes = cache;
  options.hash_threads = one_thread ? 1 : patch_apply_default_hash_threads();
  return options;
}

void apply_synthetic(benchmark::State& state, IModelDelegate& delegate, Allocator* allocator,
                     std::vector<ObjectIdV1>& outputs, const PatchApplyOptions& options) {
  SyntheticPatch& p = SyntheticPatch::get();
  ModelResult result = patch_apply(delegate, p.patch, {p.input_objects.size(), p.input_objects.data()},
                                   {outputs.size(), outputs.data()}, allocator, options);
  if (result != ModelResult::SUCCESS) state.SkipWithError("patch_apply failed");
  if (!ObjectIdV1::equal(outputs[1], synthetic_drive::Drive::get().changed_objects.root)) {
    state.SkipWithError("patch_apply built another root");
  }
}

void apply_synthetic_memory(benchmark::State& state, TreeHashCache* cache, bool one_thread = false) {
  PatchApplyOptions options = apply_options(cache, one_thread);
  synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
  SyntheticPatch& p = SyntheticPatch::get();
  if (cache != nullptr) warm_tree_hash_cache();
  // Start from the first version alone: the second one's objects would make
  // every store a no-op.
  synthetic_drive::MemoryObjects memory;
  synthetic_drive::store_objects(memory, drive.base_objects);
  memory.keep_written();
  std::vector<ObjectIdV1> outputs(p.input_objects.size());
  Allocator allocator;
  for (auto _ : state) {
    apply_synthetic(state, memory, &allocator, outputs, options);
    state.PauseTiming();
    memory.written.clear();
    state.ResumeTiming();
  }
  state.counters["patch_ops"] = double(p.patch.operations.size);
  state.counters["hash_threads"] = double(options.hash_threads);
  cache_counters(state, cache);
}

void BM_PatchApplySyntheticDriveMemory(benchmark::State& state) {
  apply_synthetic_memory(state, default_tree_hash_cache());
}
BENCHMARK(BM_PatchApplySyntheticDriveMemory)->Unit(benchmark::kMillisecond);

void BM_PatchApplySyntheticDriveMemoryOneThread(benchmark::State& state) {
  apply_synthetic_memory(state, default_tree_hash_cache(), true);
}
BENCHMARK(BM_PatchApplySyntheticDriveMemoryOneThread)->Unit(benchmark::kMillisecond);

void BM_PatchApplySyntheticDriveMemoryCold(benchmark::State& state) { apply_synthetic_memory(state, nullptr); }
BENCHMARK(BM_PatchApplySyntheticDriveMemoryCold)->Unit(benchmark::kMillisecond);

// The database the database cases apply to: the first version alone.
DriveDB* first_version_database() {
  static DriveDB* db = [] {
    DriveDB* created = synthetic_drive::open_bench_database("patch-apply");
    DriveDB::Txn txn = DriveDB::txn_begin(created, DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      synthetic_drive::store_objects(delegate, synthetic_drive::Drive::get().base_objects);
    }
    VEMRAFS_ASSERT(DriveDB::txn_commit(&txn));
    return created;
  }();
  return db;
}

void apply_synthetic_database(benchmark::State& state, TreeHashCache* cache, bool one_thread = false) {
  PatchApplyOptions options = apply_options(cache, one_thread);
  SyntheticPatch& p = SyntheticPatch::get();
  if (cache != nullptr) warm_tree_hash_cache();
  // A database with the first version alone, for the same reason.
  DriveDB* db = first_version_database();
  std::vector<ObjectIdV1> outputs(p.input_objects.size());
  Allocator allocator;
  for (auto _ : state) {
    state.PauseTiming();
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
    std::optional<DriveDBDelegate> delegate;
    delegate.emplace(txn);
    state.ResumeTiming();
    apply_synthetic(state, *delegate, &allocator, outputs, options);
    state.PauseTiming();
    delegate.reset();
    DriveDB::txn_abort(&txn);
    state.ResumeTiming();
  }
  state.counters["patch_ops"] = double(p.patch.operations.size);
  state.counters["hash_threads"] = double(options.hash_threads);
  cache_counters(state, cache);
}

void BM_PatchApplySyntheticDriveDatabase(benchmark::State& state) {
  apply_synthetic_database(state, default_tree_hash_cache());
}
BENCHMARK(BM_PatchApplySyntheticDriveDatabase)->Unit(benchmark::kMillisecond);

void BM_PatchApplySyntheticDriveDatabaseOneThread(benchmark::State& state) {
  apply_synthetic_database(state, default_tree_hash_cache(), true);
}
BENCHMARK(BM_PatchApplySyntheticDriveDatabaseOneThread)->Unit(benchmark::kMillisecond);

void BM_PatchApplySyntheticDriveDatabaseCold(benchmark::State& state) { apply_synthetic_database(state, nullptr); }
BENCHMARK(BM_PatchApplySyntheticDriveDatabaseCold)->Unit(benchmark::kMillisecond);

// What applying the synthetic patch over the database stores, captured
// once: the objects in the order patch_apply stores them, and the
// reference rows they imply, in the order insert_reference_rows writes
// them (table by table, by key, then by value).
struct StoredByApply {
  std::vector<ObjectIdV1> ids;
  std::vector<std::vector<uint8_t>> records;
  ReferenceRowBatch unsorted_rows;
  std::vector<ReferenceRowBatch::Row> sorted_rows;

  static StoredByApply& get(DriveDB* db) {
    static StoredByApply* stored = [db] {
      auto* s = new StoredByApply;
      s->capture(db);
      return s;
    }();
    return *stored;
  }

 private:
  // A delegate that notes every object it is asked to store.
  class Recording final : public DriveDBDelegate {
   public:
    Recording(DriveDB::Txn txn, StoredByApply* into) : DriveDBDelegate(txn), into(into) {}
    bool put_object(const ObjectIdV1& id, const Object* object) override {
      into->ids.push_back(id);
      auto bytes = reinterpret_cast<const uint8_t*>(object);
      into->records.emplace_back(bytes, bytes + Object::size_of(object));
      return DriveDBDelegate::put_object(id, object);
    }
    StoredByApply* into;
  };

  void capture(DriveDB* db) {
    SyntheticPatch& p = SyntheticPatch::get();
    std::vector<ObjectIdV1> outputs(p.input_objects.size());
    Allocator allocator;
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
    {
      Recording recording(txn, this);
      PatchApplyOptions options;
      options.hash_threads = 1;
      ModelResult result = patch_apply(recording, p.patch, {p.input_objects.size(), p.input_objects.data()},
                                       {outputs.size(), outputs.data()}, &allocator, options);
      VEMRAFS_ASSERT(result == ModelResult::SUCCESS);
      VEMRAFS_ASSERT(ObjectIdV1::equal(outputs[1], synthetic_drive::Drive::get().changed_objects.root));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      VEMRAFS_ASSERT(insert_object_deferring_rows(txn, ids[i], reinterpret_cast<const Object*>(records[i].data()),
                                                  &unsorted_rows));
    }
    DriveDB::txn_abort(&txn);
    using Row = ReferenceRowBatch::Row;
    sorted_rows = unsorted_rows.rows;
    std::sort(sorted_rows.begin(), sorted_rows.end(), [](const Row& a, const Row& b) {
      if (a.table != b.table) return a.table < b.table;
      int keys = std::memcmp(a.key, b.key, ReferenceRowBatch::MAX_KEY_SIZE);
      if (keys != 0) return keys < 0;
      return std::memcmp(&a.value, &b.value, sizeof(ObjectIdV1)) < 0;
    });
  }
};

// Writes the rows through one cursor per table, as insert_reference_rows
// does once it has sorted them.
void put_sorted_rows(DriveDB::Txn txn, const std::vector<ReferenceRowBatch::Row>& rows) {
  const MDB_dbi tables[] = {txn.db->dbi_objrefs, txn.db->dbi_blobrefs, txn.db->dbi_attrrefs};
  MDB_cursor* cursors[3] = {};
  for (int t = 0; t < 3; ++t) VEMRAFS_ASSERT(mdb_cursor_open(txn.txn, tables[t], &cursors[t]) == 0);
  DriveDB::note_write();
  for (const ReferenceRowBatch::Row& row : rows) {
    MDB_val key{row.key_size, const_cast<uint8_t*>(row.key)};
    MDB_val value{sizeof(ObjectIdV1), const_cast<ObjectIdV1*>(&row.value)};
    int rc = mdb_cursor_put(cursors[row.table], &key, &value, MDB_NODUPDATA);
    VEMRAFS_ASSERT(rc == 0 || rc == MDB_KEYEXIST);
  }
  for (MDB_cursor* cursor : cursors) mdb_cursor_close(cursor);
}

enum class FloorPart { ROWS, OBJECTS_AND_ROWS, ROWS_THROUGH_BATCH };

// The floor under the database case as the tables store it: what applying
// the patch writes, with bare LMDB calls into the same database state and
// nothing else (no object read, no build, no hash).
void write_floor(benchmark::State& state, FloorPart part) {
  DriveDB* db = first_version_database();
  const StoredByApply& stored = StoredByApply::get(db);
  for (auto _ : state) {
    state.PauseTiming();
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
    ReferenceRowBatch batch;
    if (part == FloorPart::ROWS_THROUGH_BATCH) batch.rows = stored.unsorted_rows.rows;
    state.ResumeTiming();
    if (part == FloorPart::OBJECTS_AND_ROWS) {
      DriveDB::note_write();
      for (size_t i = 0; i < stored.ids.size(); ++i) {
        MDB_val key{sizeof(ObjectIdV1), const_cast<ObjectIdV1*>(&stored.ids[i])};
        MDB_val value{stored.records[i].size(), const_cast<uint8_t*>(stored.records[i].data())};
        VEMRAFS_ASSERT(mdb_put(txn.txn, txn.db->dbi_objects, &key, &value, 0) == 0);
      }
    }
    if (part == FloorPart::ROWS_THROUGH_BATCH) {
      VEMRAFS_ASSERT(insert_reference_rows(txn, &batch));
    } else {
      put_sorted_rows(txn, stored.sorted_rows);
    }
    state.PauseTiming();
    DriveDB::txn_abort(&txn);
    state.ResumeTiming();
  }
  state.counters["objects"] = double(stored.ids.size());
  state.counters["rows"] = double(stored.sorted_rows.size());
}

// The reference rows alone: the floor of the part that is not in the
// memory case.
void BM_PatchApplyDatabaseRowsFloor(benchmark::State& state) { write_floor(state, FloorPart::ROWS); }
BENCHMARK(BM_PatchApplyDatabaseRowsFloor)->Unit(benchmark::kMillisecond);

// Every row the database case writes: the objects, then the reference rows.
void BM_PatchApplyDatabaseWritesFloor(benchmark::State& state) { write_floor(state, FloorPart::OBJECTS_AND_ROWS); }
BENCHMARK(BM_PatchApplyDatabaseWritesFloor)->Unit(benchmark::kMillisecond);

// The reference rows as the delegate writes them: sorted by
// insert_reference_rows, then written.
void BM_PatchApplyDatabaseRowsThroughBatch(benchmark::State& state) {
  write_floor(state, FloorPart::ROWS_THROUGH_BATCH);
}
BENCHMARK(BM_PatchApplyDatabaseRowsThroughBatch)->Unit(benchmark::kMillisecond);

// The floor under applying the patch: the object id of every folder it
// rebuilds (every folder of the second version) must be computed, and a
// folder's id hashes its entries over a tree of 65,536 buckets.
void BM_HashRebuiltFolders(benchmark::State& state) {
  const synthetic_drive::Objects& objects = synthetic_drive::Drive::get().changed_objects;
  std::vector<const Object*> folders;
  for (const std::vector<uint8_t>& record : objects.records) {
    const auto* object = reinterpret_cast<const Object*>(record.data());
    if (Object::type_of(object) == Object::TYPE_TREE_NODE) folders.push_back(object);
  }
  for (auto _ : state) {
    for (const Object* folder : folders) benchmark::DoNotOptimize(Object::compute_hash(folder));
  }
  state.counters["folders"] = double(folders.size());
}
BENCHMARK(BM_HashRebuiltFolders)->Unit(benchmark::kMillisecond);

constexpr double APPLY_LIMIT_SECONDS = 0.020;
// Over the database the reference rows of every stored object are written too.
constexpr double APPLY_DATABASE_LIMIT_SECONDS = 0.040;

VEMRAFS_BENCH_SIZE("generated tree", [] {
  return std::to_string(TOP_FOLDERS) + " x " + std::to_string(SUB_FOLDERS) + " folders x " +
         std::to_string(FILES_PER_FOLDER) + " files, " + std::to_string(TOP_FOLDERS * SUB_FOLDERS) + " changed";
});
VEMRAFS_BENCH_SIZE("tree hash cache", [] {
  TreeHashCache* cache = default_tree_hash_cache();
  return std::to_string(cache->folder_count()) + " folders in " + bench_format_bytes(cache->memory_bytes()) +
         " (bound " + bench_format_bytes(cache->capacity_bytes()) + ")";
});
VEMRAFS_BENCH_TARGET({.label = "patch_apply of the diff, database (baseline: writing its objects and rows alone)",
                      .candidate = "BM_PatchApplySyntheticDriveDatabase",
                      .baseline = "BM_PatchApplyDatabaseWritesFloor",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = APPLY_DATABASE_LIMIT_SECONDS});
VEMRAFS_BENCH_TARGET({.label = "patch_apply of the diff, memory (baseline: hashing the rebuilt folders)",
                      .candidate = "BM_PatchApplySyntheticDriveMemory",
                      .baseline = "BM_HashRebuiltFolders",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = APPLY_LIMIT_SECONDS});

}  // namespace

VEMRAFS_BENCH_MAIN()

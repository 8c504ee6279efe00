// The drive database under the content model, on the synthetic drive
// (synthetic_drive.h) checked out as drive 1 with its inode tree:
//   - path lookups: derive_ino of depth-3 paths, spread over the drive, in
//     one read-only transaction on one thread;
//   - DriveDB::insert_object with its reference rows: every object of the
//     first version in one read-write transaction of a fresh database;
//   - local_head_add_patch of a one-file content change.
// The insert benchmark commits into a fresh database per iteration; the
// patch benchmark aborts its transaction after each iteration (outside the
// timing), so every iteration starts from the same database.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_link.h"
#include "common/db/drive_state_builder.h"
#include "support/patch_fixtures.h"
#include "bench_support.h"
#include "synthetic_drive.h"

namespace {

constexpr uint32_t DRIVE = 1;
// Distinct paths the lookup benchmark cycles through.
constexpr int LOOKUP_PATHS = 4096;

ObjectIdV1 store_commit(IModelDelegate& delegate, const ObjectIdV1& root) {
  Allocator a;
  ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
  builder.set_time_created(synthetic_drive::TIME_BASE);
  builder.set_commit_root(root);
  builder.set_commit_parent(OBJECT_NONE);
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(builder.finish()));
  VEMRAFS_ASSERT(delegate.put_object(id, builder.finish()));
  return id;
}

// The first version stored and checked out as DRIVE.
struct CheckedOutDrive {
  DriveDB* db = nullptr;
  uint64_t root_ino = 0;

  CheckedOutDrive() {
    synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
    db = synthetic_drive::open_bench_database("checked-out");
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      synthetic_drive::store_objects(delegate, drive.base_objects);
      ObjectIdV1 commit = store_commit(delegate, drive.base_objects.root);
      AllocatorFixed<1024> a;
      DriveStateBuilder state(&a);
      state.set_drive_number(DRIVE).set_local_head(OBJECT_NONE).set_remote_head(commit);
      VEMRAFS_ASSERT(DriveDB::insert_drive(txn, state.finish()));
      Allocator allocator;
      VEMRAFS_ASSERT(local_head_create(delegate, &allocator, DRIVE, commit, nullptr) == ModelResult::SUCCESS);
      root_ino = delegate.root_ino(DRIVE);
    }
    VEMRAFS_ASSERT(DriveDB::txn_commit(&txn));
  }

  static CheckedOutDrive& get() {
    static CheckedOutDrive* drive = new CheckedOutDrive();
    return *drive;
  }
};

void BM_DeriveInoDepth3(benchmark::State& state) {
  CheckedOutDrive& drive = CheckedOutDrive::get();
  const synthetic_drive::Version& version = synthetic_drive::Drive::get().base;
  Allocator paths_allocator;
  std::vector<const Path*> paths;
  for (int k = 0; k < LOOKUP_PATHS; ++k) {
    int f = (k * 7919) % synthetic_drive::FOLDERS;
    const synthetic_drive::FileNode& file = version.folders[f][(k * 31) % synthetic_drive::FILES_PER_FOLDER];
    std::string top = synthetic_drive::top_folder_name(f / synthetic_drive::SUB_FOLDERS);
    std::string sub = synthetic_drive::sub_folder_name(f % synthetic_drive::SUB_FOLDERS);
    PathBuilder builder(&paths_allocator);
    builder.append(paths_allocator.copy_string(str(top)));
    builder.append(paths_allocator.copy_string(str(sub)));
    builder.append(paths_allocator.copy_string(str(file.name)));
    paths.push_back(builder.finish());
  }
  DriveDB::Txn txn = DriveDB::txn_begin(drive.db, DriveDB::Txn::READONLY);
  size_t k = 0;
  for (auto _ : state) {
    // One delegate per lookup, as a file-system request makes one.
    DriveDBDelegate delegate(txn);
    uint64_t ino = 0;
    ModelResult result = derive_ino(delegate, drive.root_ino, paths[k], &ino, false);
    if (result != ModelResult::SUCCESS) state.SkipWithError("derive_ino failed");
    benchmark::DoNotOptimize(ino);
    k = (k + 1) % paths.size();
  }
  DriveDB::txn_abort(&txn);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DeriveInoDepth3);

// The floor under a depth-3 lookup: the inode and the object of each of the
// three folders on the way, read through the delegate.
void BM_RecordReadsDepth3(benchmark::State& state) {
  CheckedOutDrive& drive = CheckedOutDrive::get();
  std::vector<uint64_t> inos;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(drive.db, DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    for (int k = 0; k < LOOKUP_PATHS; ++k) {
      int f = (k * 7919) % synthetic_drive::FOLDERS;
      uint64_t top = 0, sub = 0;
      derive_entry_ino(delegate, drive.root_ino, str(synthetic_drive::top_folder_name(f / synthetic_drive::SUB_FOLDERS)),
                       &top, false);
      derive_entry_ino(delegate, top, str(synthetic_drive::sub_folder_name(f % synthetic_drive::SUB_FOLDERS)), &sub,
                       false);
      inos.insert(inos.end(), {drive.root_ino, top, sub});
    }
    DriveDB::txn_abort(&txn);
  }
  DriveDB::Txn txn = DriveDB::txn_begin(drive.db, DriveDB::Txn::READONLY);
  size_t k = 0;
  for (auto _ : state) {
    DriveDBDelegate delegate(txn);
    for (int step = 0; step < 3; ++step) {
      const INode* inode = delegate.inode(inos[k + step]);
      if (inode == nullptr) state.SkipWithError("inode missing");
      benchmark::DoNotOptimize(delegate.object(inode->object_base));
    }
    k = (k + 3) % inos.size();
  }
  DriveDB::txn_abort(&txn);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RecordReadsDepth3);

// Every iteration stores the first version in a database of its own, made
// and removed outside the timing, and the timing ends once the transaction
// is committed: an aborted transaction would leave out the commit's page
// writes, and a database warmed by earlier iterations would hand back
// pages those freed.
void BM_InsertObjectWithReferences(benchmark::State& state) {
  const synthetic_drive::Objects& objects = synthetic_drive::Drive::get().base_objects;
  int databases = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = "insert-object-" + std::to_string(databases++);
    DriveDB* db = synthetic_drive::open_bench_database(name);
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
    state.ResumeTiming();
    bool stored = true;
    for (size_t i = 0; i < objects.ids.size() && stored; ++i) {
      stored = DriveDB::insert_object(txn, objects.ids[i], reinterpret_cast<const Object*>(objects.records[i].data()));
    }
    if (!stored) {
      DriveDB::txn_abort(&txn);
      state.SkipWithError("insert_object failed");
    } else if (!DriveDB::txn_commit(&txn)) {
      state.SkipWithError("the commit failed");
    }
    state.PauseTiming();
    synthetic_drive::close_bench_database(db, name);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * objects.ids.size()));
  state.counters["objects_per_commit"] = double(objects.ids.size());
}
// A handful of samples, each on a fresh database: one iteration stores
// about 100,000 objects.
BENCHMARK(BM_InsertObjectWithReferences)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LocalHeadAddPatchOneFile(benchmark::State& state) {
  CheckedOutDrive& drive = CheckedOutDrive::get();
  const synthetic_drive::Version& version = synthetic_drive::Drive::get().base;
  constexpr int FOLDER = 342;
  constexpr int FILE = 57;
  const synthetic_drive::FileNode& file = version.folders[FOLDER][FILE];
  PatchFixture fixture;
  int top = fixture.entry(1, synthetic_drive::top_folder_name(FOLDER / synthetic_drive::SUB_FOLDERS),
                          Object::TYPE_TREE_NODE);
  int sub = fixture.entry(top, synthetic_drive::sub_folder_name(FOLDER % synthetic_drive::SUB_FOLDERS),
                          Object::TYPE_TREE_NODE);
  int changed = fixture.entry(sub, file.name);
  fixture.op(changed).set_blob(synthetic_drive::blob_of(file.content_seed),
                               synthetic_drive::blob_of(file.content_seed + 1));
  Patch patch = fixture.patch();
  {
    // The inputs' inodes all exist: linking reads only.
    DriveDB::Txn txn = DriveDB::txn_begin(drive.db, DriveDB::Txn::READWRITE);
    DriveDBDelegate delegate(txn);
    VEMRAFS_ASSERT(patch_link_inputs_to_inodes(delegate, DRIVE, &patch) == ModelResult::SUCCESS);
    DriveDB::txn_abort(&txn);
  }
  for (auto _ : state) {
    state.PauseTiming();
    DriveDB::Txn txn = DriveDB::txn_begin(drive.db, DriveDB::Txn::READWRITE);
    std::optional<DriveDBDelegate> delegate;
    delegate.emplace(txn);
    state.ResumeTiming();
    if (local_head_add_patch(*delegate, DRIVE, patch) != ModelResult::SUCCESS) {
      state.SkipWithError("local_head_add_patch failed");
    }
    state.PauseTiming();
    delegate.reset();
    DriveDB::txn_abort(&txn);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LocalHeadAddPatchOneFile)->Unit(benchmark::kMicrosecond);

}  // namespace

constexpr double LOOKUPS_PER_SECOND = 200000;
constexpr double OBJECTS_PER_SECOND = 100000;
constexpr double ADD_PATCH_LIMIT_SECONDS = 0.001;

VEMRAFS_BENCH_SIZE("lookup paths", [] { return std::to_string(LOOKUP_PATHS); });
VEMRAFS_BENCH_SIZE("objects per committed insert", [] {
  return std::to_string(synthetic_drive::FILES + synthetic_drive::FOLDERS + synthetic_drive::TOP_FOLDERS + 1);
});
VEMRAFS_BENCH_TARGET({.label = "derive_ino, depth-3 paths per second (baseline: the records it reads)",
                      .candidate = "BM_DeriveInoDepth3",
                      .baseline = "BM_RecordReadsDepth3",
                      .figure = BenchFigure::ITEMS_PER_SECOND,
                      .limit = LOOKUPS_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "insert_object + reference rows, committed, objects/s",
                      .candidate = "BM_InsertObjectWithReferences",
                      .figure = BenchFigure::ITEMS_PER_SECOND,
                      .limit = OBJECTS_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "local_head_add_patch, one-file change",
                      .candidate = "BM_LocalHeadAddPatchOneFile",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = ADD_PATCH_LIMIT_SECONDS});

VEMRAFS_BENCH_MAIN()

// Diff of two 100,000-file trees that differ in 1% of their files: content
// changes, renames in place and moves to another folder. Reports the time
// per diff and the peak of the process's resident memory.
//
// The synthetic drive (synthetic_drive.h) is diffed over the drive
// database, inside one read-only transaction whose map has been read once
// already, and over objects in memory (the drive's hash map, and the same
// objects in one arena behind an id table). All diff with the memory a
// long-lived caller keeps (reserved once, reset after each diff) and report
// the extra memory of the first diff and the page faults of the last.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "abstract/model/objects_only_delegate.h"
#include "abstract/model/tree_diff.h"
#include "abstract/types/object.h"
#include "bench_support.h"
#include "synthetic_drive.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kFilesPerFolder = 100;
constexpr int kChangeEvery = 100;  // 1% of the files

// A minimal in-memory object store: the diff only reads objects.
class BenchStore final : public ObjectsOnlyDelegate {
 public:
  ObjectIdV1 put(const Object* object) {
    ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(object);
    objects_.try_emplace(id, bytes, bytes + Object::size_of(object));
    return id;
  }
  const Object* object(const ObjectIdV1& id) const override {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : reinterpret_cast<const Object*>(it->second.data());
  }

 private:
  std::map<ObjectIdV1, std::vector<uint8_t>, ObjectIdV1::Compare> objects_;
};

// The synthetic drive's objects as an in-memory object store would keep
// them: the bytes of all of them in one arena, found through one
// open-addressing table of ids (linear probing from the id's leading bytes,
// which are uniform). The drive's own store (synthetic_drive.h) is a
// standard hash map with a heap block per object; the memory case is timed
// over both.
class ArenaStore final : public ObjectsOnlyDelegate {
 public:
  explicit ArenaStore(const synthetic_drive::ObjectMap& objects) {
    uint64_t words = 0;
    for (const auto& entry : objects) words += (entry.second.size() + 7) / 8;
    arena_.resize(words);
    uint64_t slot_count = 16;
    while (slot_count < 2 * objects.size()) slot_count *= 2;
    slots_.assign(slot_count, Slot{});
    shift_ = 64 - std::countr_zero(slot_count);
    uint64_t word = 0;
    for (const auto& [id, bytes] : objects) {
      std::memcpy(&arena_[word], bytes.data(), bytes.size());
      uint64_t i = home_of(id);
      while (slots_[i].object != nullptr) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = {id, reinterpret_cast<const Object*>(&arena_[word])};
      word += (bytes.size() + 7) / 8;
    }
  }
  const Object* object(const ObjectIdV1& id) const override {
    for (uint64_t i = home_of(id);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.object == nullptr || ObjectIdV1::equal(slot.id, id)) return slot.object;
    }
  }

 private:
  struct Slot {
    ObjectIdV1 id;
    const Object* object = nullptr;
  };
  uint64_t home_of(const ObjectIdV1& id) const {
    uint64_t lead;
    std::memcpy(&lead, id.bytes, sizeof(lead));
    return (lead * 0x9E3779B97F4A7C15ull) >> shift_;
  }

  std::vector<uint64_t> arena_;
  std::vector<Slot> slots_;
  int shift_ = 64;
};

BlobId blob_for(int seed) {
  BlobId blob = BLOB_NONE;
  std::memcpy(reinterpret_cast<uint8_t*>(&blob) + sizeof(BlobId) - sizeof(seed), &seed, sizeof(seed));
  return blob;
}

// folder name -> (file name -> content seed)
using Layout = std::map<std::string, std::map<std::string, int>>;

ObjectIdV1 store_layout(BenchStore& store, const Layout& layout) {
  std::vector<std::pair<std::string, ObjectIdV1>> folders;
  for (const auto& [folder, files] : layout) {
    std::vector<ObjectBuilder::EntryInput> entries;
    for (const auto& [name, seed] : files) {
      AllocatorFixed<256> a;
      ObjectBuilder file(&a, Object::TYPE_FILE_NODE, false);
      file.set_time_created(1000 + seed);
      file.set_file_blob(blob_for(seed));
      entries.push_back({{name.size(), name.data()}, store.put(file.finish())});
    }
    Allocator a;
    ObjectBuilder tree(&a, Object::TYPE_TREE_NODE, false);
    tree.set_directory_entries(Array<ObjectBuilder::EntryInput>(entries.size(), entries.data()));
    folders.emplace_back(folder, store.put(tree.finish()));
  }
  std::vector<ObjectBuilder::EntryInput> entries;
  for (const auto& [name, id] : folders) entries.push_back({{name.size(), name.data()}, id});
  Allocator a;
  ObjectBuilder root(&a, Object::TYPE_TREE_NODE, false);
  root.set_directory_entries(Array<ObjectBuilder::EntryInput>(entries.size(), entries.data()));
  return store.put(root.finish());
}

struct Trees {
  BenchStore store;
  ObjectIdV1 src;
  ObjectIdV1 dst;
  Trees() {
    Layout a;
    for (int i = 0; i < kFiles; ++i) a["dir" + std::to_string(i / kFilesPerFolder)]["file" + std::to_string(i)] = i;
    Layout b = a;
    for (int i = 0; i < kFiles; i += kChangeEvery) {
      std::string folder = "dir" + std::to_string(i / kFilesPerFolder);
      std::string name = "file" + std::to_string(i);
      int seed = b[folder][name];
      switch ((i / kChangeEvery) % 3) {
        case 0:  // new content
          b[folder][name] = kFiles + i;
          break;
        case 1:  // renamed in place
          b[folder].erase(name);
          b[folder]["renamed" + std::to_string(i)] = seed;
          break;
        case 2:  // moved to the next folder
          b[folder].erase(name);
          b["dir" + std::to_string((i / kFilesPerFolder + 1) % (kFiles / kFilesPerFolder))][name] = seed;
          break;
      }
    }
    src = store_layout(store, a);
    dst = store_layout(store, b);
  }
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_TreeDiff100kFiles1Percent(benchmark::State& state) {
  static Trees* trees = new Trees();  // built once, kept for the run
  long rss_before = peak_rss_kib();
  uint64_t operations = 0;
  for (auto _ : state) {
    Allocator patch_allocator;
    Allocator scratch;
    Patch patch{};
    int result = tree_diff(&patch_allocator, trees->store, trees->src, trees->dst, &patch, &scratch,
                           TreeDiffStyle::QUIET);
    if (result != 0) state.SkipWithError("tree_diff failed");
    operations = patch.operations.size;
    benchmark::DoNotOptimize(patch);
  }
  state.counters["patch_ops"] = double(operations);
  state.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024.0;
  state.counters["peak_rss_growth_MiB"] = double(peak_rss_kib() - rss_before) / 1024.0;
}
BENCHMARK(BM_TreeDiff100kFiles1Percent)->Unit(benchmark::kMillisecond);

// The memory a long-lived caller keeps for its diffs: the diff's scratch
// (DiffScratch) and an address range for the patches, reserved once and
// emptied after each diff, so that their pages stay mapped and a diff
// neither asks the heap nor takes page faults once warm.
struct DiffMemory {
  static constexpr uint64_t PATCH_RESERVATION = uint64_t{1} << 30;
  DiffScratch scratch;
  VirtualAllocator patch;
  DiffMemory() {
    if (!VirtualAllocator::init(&patch, PATCH_RESERVATION)) std::abort();
  }
  ~DiffMemory() { VirtualAllocator::destroy(&patch); }
  DiffMemory(const DiffMemory&) = delete;
  DiffMemory& operator=(const DiffMemory&) = delete;
  // Bytes the ranges hold mapped.
  uint64_t committed() const { return scratch.mapped() + uint64_t(patch.buffer_end - patch.buffer_begin); }
};

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What one diff cost beyond its time.
struct DiffCost {
  uint64_t operations = 0;
  uint64_t extra_memory = 0;  // heap growth plus the mapped pages of the allocators
  long page_faults = 0;
};

// One diff of the synthetic drive's two roots with the caller's memory;
// fails the benchmark on an error. The patch range is reset afterwards, the
// scratch when the next diff starts.
void diff_synthetic(benchmark::State& state, const IModelDelegate& delegate, DiffMemory& memory, DiffCost* cost) {
  const synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
  long faults_before = minor_faults();
  Patch patch{};
  int result = tree_diff(&memory.patch, delegate, drive.base_objects.root, drive.changed_objects.root, &patch,
                         memory.scratch, TreeDiffStyle::QUIET);
  if (result != 0) state.SkipWithError("tree_diff failed");
  cost->page_faults = minor_faults() - faults_before;
  cost->operations = patch.operations.size;
  benchmark::DoNotOptimize(patch);
  memory.patch.reset();
}

// The first diff on fresh memory, outside the timed loop: it measures the
// extra memory a diff needs (the heap it holds on return, since allocators
// keep every block until reset, plus what the ranges had to map) and warms
// the memory for the timed diffs.
DiffCost first_diff(benchmark::State& state, const IModelDelegate& delegate, DiffMemory& memory) {
  uint64_t heap_before = synthetic_drive::heap_in_use();
  uint64_t mapped_before = memory.committed();
  DiffCost cost;
  const synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
  Patch patch{};
  int result = tree_diff(&memory.patch, delegate, drive.base_objects.root, drive.changed_objects.root, &patch,
                         memory.scratch, TreeDiffStyle::QUIET);
  if (result != 0) state.SkipWithError("tree_diff failed");
  uint64_t heap_after = synthetic_drive::heap_in_use();
  cost.extra_memory = (heap_after > heap_before ? heap_after - heap_before : 0) + memory.committed() - mapped_before;
  memory.patch.reset();
  return cost;
}

void report_diff(benchmark::State& state, const DiffCost& first, const DiffCost& last) {
  state.counters["patch_ops"] = double(last.operations);
  state.counters["extra_memory_MiB"] = double(first.extra_memory) / (1024.0 * 1024.0);
  state.counters["page_faults"] = double(last.page_faults);
}

void BM_TreeDiffSyntheticDriveDatabase(benchmark::State& state) {
  synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
  DriveDB::Txn txn = DriveDB::txn_begin(drive.db, DriveDB::Txn::READONLY);
  DiffMemory memory;
  DiffCost first, last;
  {
    DriveDBDelegate warm(txn);
    first = first_diff(state, warm, memory);  // also reads the map once
  }
  for (auto _ : state) {
    DriveDBDelegate delegate(txn);
    diff_synthetic(state, delegate, memory, &last);
  }
  DriveDB::txn_abort(&txn);
  report_diff(state, first, last);
}
BENCHMARK(BM_TreeDiffSyntheticDriveDatabase)->Unit(benchmark::kMillisecond);

void BM_TreeDiffSyntheticDriveMemory(benchmark::State& state) {
  synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
  DiffMemory memory;
  DiffCost first = first_diff(state, drive.memory, memory), last;
  for (auto _ : state) diff_synthetic(state, drive.memory, memory, &last);
  report_diff(state, first, last);
}
BENCHMARK(BM_TreeDiffSyntheticDriveMemory)->Unit(benchmark::kMillisecond);

void BM_TreeDiffSyntheticDriveArena(benchmark::State& state) {
  static const ArenaStore* store = new ArenaStore(synthetic_drive::Drive::get().memory.stored);
  DiffMemory memory;
  DiffCost first = first_diff(state, *store, memory), last;
  for (auto _ : state) diff_synthetic(state, *store, memory, &last);
  report_diff(state, first, last);
}
BENCHMARK(BM_TreeDiffSyntheticDriveArena)->Unit(benchmark::kMillisecond);

// The floor under any diff of the two versions: every sub-folder differs,
// so every object of both trees is read once.
void read_all_objects(benchmark::State& state, const IModelDelegate& delegate) {
  const synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
  for (const synthetic_drive::Objects* objects : {&drive.base_objects, &drive.changed_objects}) {
    for (const ObjectIdV1& id : objects->ids) {
      const Object* object = delegate.object(id);
      if (object == nullptr) state.SkipWithError("object missing");
      benchmark::DoNotOptimize(object);
    }
  }
}

void BM_ReadBothVersionsDatabase(benchmark::State& state) {
  synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
  DriveDB::Txn txn = DriveDB::txn_begin(drive.db, DriveDB::Txn::READONLY);
  for (auto _ : state) {
    DriveDBDelegate delegate(txn);
    read_all_objects(state, delegate);
  }
  DriveDB::txn_abort(&txn);
}
BENCHMARK(BM_ReadBothVersionsDatabase)->Unit(benchmark::kMillisecond);

void BM_ReadBothVersionsMemory(benchmark::State& state) {
  synthetic_drive::Drive& drive = synthetic_drive::Drive::get();
  for (auto _ : state) read_all_objects(state, drive.memory);
}
BENCHMARK(BM_ReadBothVersionsMemory)->Unit(benchmark::kMillisecond);

void BM_ReadBothVersionsArena(benchmark::State& state) {
  static const ArenaStore* store = new ArenaStore(synthetic_drive::Drive::get().memory.stored);
  for (auto _ : state) read_all_objects(state, *store);
}
BENCHMARK(BM_ReadBothVersionsArena)->Unit(benchmark::kMillisecond);

constexpr double DIFF_MEMORY_LIMIT_SECONDS = 0.040;
// Over the database the diff also pays for its object reads.
constexpr double DIFF_DATABASE_LIMIT_SECONDS = 0.060;
constexpr double DIFF_MEMORY_LIMIT_MIB = 64;

VEMRAFS_BENCH_SIZE("generated trees", [] {
  return std::to_string(kFiles) + " files, " + std::to_string(kFilesPerFolder) + " per folder, 1 in " +
         std::to_string(kChangeEvery) + " changed";
});
VEMRAFS_BENCH_TARGET({.label = "tree_diff, 100,000 files, database (baseline: reading every object)",
                      .candidate = "BM_TreeDiffSyntheticDriveDatabase",
                      .baseline = "BM_ReadBothVersionsDatabase",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = DIFF_DATABASE_LIMIT_SECONDS});
VEMRAFS_BENCH_TARGET({.label = "tree_diff, 100,000 files, memory (baseline: reading every object)",
                      .candidate = "BM_TreeDiffSyntheticDriveMemory",
                      .baseline = "BM_ReadBothVersionsMemory",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = DIFF_MEMORY_LIMIT_SECONDS});
VEMRAFS_BENCH_TARGET({.label = "tree_diff, 100,000 files, memory, arena store (baseline: reading every object)",
                      .candidate = "BM_TreeDiffSyntheticDriveArena",
                      .baseline = "BM_ReadBothVersionsArena",
                      .figure = BenchFigure::REAL_TIME,
                      .limit = DIFF_MEMORY_LIMIT_SECONDS});
VEMRAFS_BENCH_TARGET({.label = "tree_diff, 100,000 files, extra memory (MiB)",
                      .candidate = "BM_TreeDiffSyntheticDriveDatabase",
                      .figure = BenchFigure::COUNTER,
                      .counter = "extra_memory_MiB",
                      .better = BenchBetter::LOWER,
                      .limit = DIFF_MEMORY_LIMIT_MIB});
VEMRAFS_BENCH_TARGET({.label = "tree_diff, 100,000 files, page faults per diff (database)",
                      .candidate = "BM_TreeDiffSyntheticDriveDatabase",
                      .figure = BenchFigure::COUNTER,
                      .counter = "page_faults",
                      .better = BenchBetter::LOWER});
VEMRAFS_BENCH_TARGET({.label = "tree_diff, 100,000 files, page faults per diff (memory)",
                      .candidate = "BM_TreeDiffSyntheticDriveMemory",
                      .figure = BenchFigure::COUNTER,
                      .counter = "page_faults",
                      .better = BenchBetter::LOWER});

}  // namespace

VEMRAFS_BENCH_MAIN()

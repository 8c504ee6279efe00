// Merging one change into a drive's local patch, as every create, write and
// rename through the mount does (local_head_add_patch without the database):
// the stored local patch holds N pending creates in one folder; one more
// create is squashed into it: the stored record unpacked and both patches
// merged (BM_SquashCreateIntoLocalPatch), then the result packed again for
// storing (BM_PackSquashedLocalPatch, apart, so that the merge's own growth
// shows). The cost should grow with N no faster than the record's size does.
// The kept squash of the local head takes such a create without the merge
// and builds the record from the last one (BM_StoreCreateRepacked).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/model/local_patch_squash.h"
#include "abstract/model/patch_merger.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/patch_packed.h"
#include "support/patch_fixtures.h"
#include "bench_support.h"

namespace {

constexpr uint64_t ROOT_INO = 1;
constexpr int64_t TIME = 1700000000000;

BlobId small_blob(uint64_t size) { return BlobId::create(BlobId::STORAGE_CLASS_MAIN, size, HASH_NONE); }

std::string file_name(int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "file-%07d", i);
  return name;
}

// One create of a 4-byte file in the root, the way the mount records it.
void add_create(PatchFixture* f, const std::string& name, uint64_t ino) {
  int n = f->unlinked();
  f->inputs[n].ino = ino;
  f->op(1).set_entry(name, 0, n);
  f->op(n).set_time(0, TIME).set_blob(BLOB_NONE, small_blob(4));
}

// The stored local patch: `pending` creates in the root, packed.
const PatchPacked* local_patch_of(Allocator* allocator, int pending) {
  PatchFixture f;
  f.inputs[1].ino = ROOT_INO;
  std::vector<int> created;
  for (int i = 0; i < pending; ++i) {
    int n = f.unlinked();
    f.inputs[n].ino = ROOT_INO + 1 + static_cast<uint64_t>(i);
    created.push_back(n);
  }
  f.op(1);
  for (int i = 0; i < pending; ++i) f.set_entry(file_name(i), 0, created[static_cast<size_t>(i)]);
  for (int n : created) f.op(n).set_time(0, TIME).set_blob(BLOB_NONE, small_blob(4));
  return patch_pack(allocator, f.patch());
}

void BM_SquashCreateIntoLocalPatch(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  Allocator held;
  const PatchPacked* stored = local_patch_of(&held, pending);
  PatchFixture change;
  change.inputs[1].ino = ROOT_INO;
  add_create(&change, file_name(pending), ROOT_INO + 1 + static_cast<uint64_t>(pending));
  const Patch patch = change.patch();
  for (auto _ : state) {
    Allocator scratch;
    Patch existing = patch_unpack(&scratch, stored);
    PatchMerger merger(&scratch);
    merger.add_patch(existing, MERGE_LEFT).add_patch(patch, MERGE_LEFT);
    Patch merged{};
    if (merger.finish(&merged) != ModelResult::SUCCESS || merged.operations.size != uint64_t(pending) + 2) {
      state.SkipWithError("the squash failed");
      break;
    }
    benchmark::DoNotOptimize(merged.operations.data);
  }
  state.counters["record_bytes"] = static_cast<double>(PatchPacked::size_of(stored));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SquashCreateIntoLocalPatch)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

// Packs the record of `pending` creates, unpacked, with pack.
template <typename Pack>
void pack_local_patch(benchmark::State& state, Pack pack) {
  const int pending = static_cast<int>(state.range(0));
  Allocator held;
  const Patch patch = patch_unpack(&held, local_patch_of(&held, pending));
  for (auto _ : state) {
    Allocator scratch;
    benchmark::DoNotOptimize(pack(&scratch, patch));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_PackSquashedLocalPatch(benchmark::State& state) { pack_local_patch(state, patch_pack); }
BENCHMARK(BM_PackSquashedLocalPatch)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

// The same record packed as the kept squash of the local head packs it
// whole: without the two whole checks, which the squash does on what each
// change adds instead (the bound, which the squash keeps, is walked here).
void BM_PackShownValidLocalPatch(benchmark::State& state) {
  pack_local_patch(state, [](Allocator* allocator, const Patch& patch) {
    const uint64_t bound = patch_packed_size_bound(patch);
    return patch_pack_shown_valid(static_cast<uint8_t*>(allocator->alloc(bound)), bound, patch);
  });
}
BENCHMARK(BM_PackShownValidLocalPatch)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

// What the local head does per create with `pending` creates stored: the
// kept squash takes one more and gives the record to store, built from the
// one before (repack) or, for comparison, packed whole. The squash grows by
// one create per iteration; the figure is per create. The copy row is the
// floor: one copy of a record of that size.
void store_creates(benchmark::State& state, bool whole) {
  const int pending = static_cast<int>(state.range(0));
  Allocator held;
  LocalPatchSquash kept;
  if (!kept.assign(patch_unpack(&held, local_patch_of(&held, pending)))) {
    state.SkipWithError("the squash refused the stored patch");
    return;
  }
  kept.pack();
  std::vector<uint64_t> block;
  int next = pending;
  uint64_t size = 0;
  for (auto _ : state) {
    PatchFixture change;
    change.inputs[1].ino = ROOT_INO;
    add_create(&change, file_name(next), ROOT_INO + 1 + static_cast<uint64_t>(next));
    ++next;
    if (!kept.add(change.patch())) {
      state.SkipWithError("the squash refused a create");
      break;
    }
    const PatchPacked* packed = nullptr;
    if (whole) {
      block.resize(kept.packed_size_bound() / 8 + 1);
      packed = patch_pack_shown_valid(reinterpret_cast<uint8_t*>(block.data()), block.size() * 8, kept.patch());
    } else {
      packed = kept.pack();
    }
    size = PatchPacked::size_of(packed);
    kept.tighten_bound(size);
    benchmark::DoNotOptimize(packed);
  }
  state.counters["record_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_StoreCreateRepacked(benchmark::State& state) { store_creates(state, false); }
BENCHMARK(BM_StoreCreateRepacked)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
void BM_StoreCreatePackedWhole(benchmark::State& state) { store_creates(state, true); }
BENCHMARK(BM_StoreCreatePackedWhole)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CopyLocalPatchRecord(benchmark::State& state) {
  Allocator held;
  const PatchPacked* stored = local_patch_of(&held, static_cast<int>(state.range(0)));
  std::vector<uint8_t> copy(PatchPacked::size_of(stored));
  for (auto _ : state) {
    std::memcpy(copy.data(), stored, copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.counters["record_bytes"] = static_cast<double>(copy.size());
}
BENCHMARK(BM_CopyLocalPatchRecord)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// Thirty times the pending creates may cost at most three times thirty
// times as much: linear growth with room for the machine's noise. CPU
// time: the merge runs on one thread, and a loaded machine stretches the
// wall time of both sizes unevenly.
constexpr double LINEAR_GROWTH_RATIO = 1.0 / 90;

VEMRAFS_BENCH_SIZE("pending creates", [] { return std::string("1,000 / 10,000 / 30,000"); });
VEMRAFS_BENCH_TARGET({.label = "squash of one create (no pack), 30,000 against 1,000 pending creates",
                      .candidate = "BM_SquashCreateIntoLocalPatch/30000",
                      .baseline = "BM_SquashCreateIntoLocalPatch/1000",
                      .figure = BenchFigure::CPU_TIME,
                      .min_ratio = LINEAR_GROWTH_RATIO});

VEMRAFS_BENCH_TARGET({.label = "packing the squashed patch, 30,000 against 1,000 pending creates",
                      .candidate = "BM_PackSquashedLocalPatch/30000",
                      .baseline = "BM_PackSquashedLocalPatch/1000",
                      .figure = BenchFigure::CPU_TIME,
                      .min_ratio = LINEAR_GROWTH_RATIO});

VEMRAFS_BENCH_MAIN()

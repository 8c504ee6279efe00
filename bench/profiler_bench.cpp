// Cost of one profiling scope (ProfileScope made and destroyed):
//   - on a thread the profiler never registered: one thread-local load and
//     one test per call, next to an empty loop as the floor;
//   - on a registered, recording thread: two clock reads and two appends to
//     the thread's own event buffer, with collections (untimed) every
//     COLLECT_EVERY scopes so both buffers stay small and warm;
//   - on a registered thread with recording switched off.
#include <benchmark/benchmark.h>

#include "common/profiler.h"

namespace {

constexpr int64_t COLLECT_EVERY = 4096;

void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
}
BENCHMARK(BM_EmptyLoop);

void BM_ScopeUnprofiledThread(benchmark::State& state) {
  for (auto _ : state) {
    ProfileScope scope("Bench::unprofiled");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScopeUnprofiledThread);

void BM_ScopeProfiledThread(benchmark::State& state) {
  Profiler::init();
  profiler_thread_begin("bench");
  int frame = 1;
  int64_t since_collect = 0;
  for (auto _ : state) {
    {
      ProfileScope scope("Bench::profiled");
      benchmark::ClobberMemory();
    }
    if (++since_collect == COLLECT_EVERY) {
      state.PauseTiming();
      Profiler::collect_timelines(frame++);
      since_collect = 0;
      state.ResumeTiming();
    }
  }
  profiler_thread_end();
  Profiler::deinit();
}
BENCHMARK(BM_ScopeProfiledThread);

void BM_ScopeRegisteredButSwitchedOff(benchmark::State& state) {
  Profiler::init();
  profiler_thread_begin("bench");
  Profiler::set_active(false);
  for (auto _ : state) {
    ProfileScope scope("Bench::switched_off");
    benchmark::ClobberMemory();
  }
  profiler_thread_end();
  Profiler::set_active(true);
  Profiler::deinit();
}
BENCHMARK(BM_ScopeRegisteredButSwitchedOff);

}  // namespace

// The in-process profiler: what the recording calls of profiler_hooks.h do
// on a registered thread, and the collection of what they recorded into
// per-thread timelines of scopes.
//
// A profiling run (init .. deinit) lets threads register
// (profiler_thread_begin). A registered, active thread appends begin, end
// and marker events to one of two event buffers of its own and counts the
// heap blocks of the arena allocators per open scope. A collector (the
// diagnostics output every few seconds, or the profile command) drains all
// threads under one mutex by flipping each thread to its other buffer, then
// pairs begins with ends into Scope records. Scopes still open at a
// collection are output with the collection time as their end and carried
// to the next one; asynchronous scopes (bit 63 of id or value) may begin and
// end on different threads and in different collections.
//
// All storage comes from reservations of address space that are committed
// in 64 KiB steps as they fill (VirtualAllocator), so recording neither
// locks nor reaches the system allocator after warm-up.
//
// Thread safety: each thread writes only its own ThreadState; two atomic
// operations on its flags bracket every append so that a drain never reads
// the buffer being written. Registration, set_active, init, deinit,
// draining and collection hold `mutex`. Scope names must be static strings:
// they are never copied while recording.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/base/xar.h"

// Monotonic clock in nanoseconds.
int64_t profiler_timestamp();
// Ticks per second of profiler_timestamp: 1,000,000,000.
uint64_t profiler_estimate_tsc_frequency();
inline bool profiler_id_is_async(uint64_t id_or_value) { return (id_or_value >> 63) != 0; }

// Registers the calling thread once for the current profiling run (later
// calls return the same state) and returns the address of
// Profiler::thread_state. When no run exists the thread stays unregistered
// (the pointer stays null) and may try again later.
Profiler::ThreadState** profiler_thread_begin(const char* name);
// Unregisters the calling thread, if registered.
void profiler_thread_end();

namespace Profiler {

constexpr uint64_t ASYNC_BIT = uint64_t{1} << 63;

// Reservation sizes: address space, committed only as used.
constexpr uint64_t THREAD_POOL_RESERVATION = uint64_t{256} << 20;
constexpr uint64_t SHARED_RESERVATION = uint64_t{4} << 30;
constexpr uint64_t THREAD_BUFFER_RESERVATION = uint64_t{1} << 30;
constexpr uint64_t THREAD_DEPTH_RESERVATION = uint64_t{32} << 20;

// One recorded event in a thread's buffer. An empty name marks an end.
struct ThreadEvent {
  const char* name;
  int64_t time;
  uint64_t id;
  uint64_t value;  // bit 63: asynchronous
  const void* data;
  uint64_t data_size;
  uint64_t alloc_count, free_count, alloc_bytes, free_bytes;  // ends only
};
static_assert(sizeof(ThreadEvent) == 80);

// A drained event, waiting for collection.
struct Event {
  ConstArray<char> name;
  int64_t time;
  uint64_t id;
  uint64_t value;
  int32_t thread;  // the recording thread's number
  int32_t frame;   // the frame given to the drain
  const void* data;
  uint64_t data_size;
  uint64_t alloc_count, free_count, alloc_bytes, free_bytes;
  uint32_t slot;  // the recording thread's pool slot: timelines group by it
};

// The end of an asynchronous scope whose begin has not been seen yet.
struct AsyncEndInfo {
  int64_t time;
  int32_t frame;
  uint64_t alloc_count, free_count, alloc_bytes, free_bytes;
};
static_assert(sizeof(AsyncEndInfo) == 48);

// One scope as handed to the profiler output.
struct Scope {
  ConstArray<char> name;
  uint64_t id;
  uint64_t value;
  int64_t start;
  int64_t end;
  int64_t duration;   // end - start
  int64_t self_time;  // duration minus the durations of direct children
  double duration_s;
  double self_s;
  int32_t start_frame;
  int32_t end_frame;
  uint32_t children;  // direct children closed
  int32_t depth;      // nesting level at begin; 0 for asynchronous scopes
  uint8_t open;       // 1 while not ended
  uint8_t marker;     // 1 for an instant marker
  const void* data;   // the payload given at begin
  uint64_t data_size;
  uint64_t alloc_count, free_count, alloc_bytes, free_bytes;
};
static_assert(sizeof(Scope) == 152);

// The scopes of one thread (or of "Async") for one collection.
struct Timeline {
  ConstArray<char> name;
  ConstArray<Scope> scopes;
  uint64_t first_start;  // all bits set when there are no scopes
  int64_t last_end;      // 0 when there are no scopes
  uint64_t alloc_count, free_count, alloc_bytes, free_bytes;  // outside scopes
};
static_assert(sizeof(Timeline) == 80);

// Per registered thread. Everything but `active`, the totals and the
// buffer selected for draining is touched only by the owning thread.
struct ThreadState {
  ConstArray<char> name;  // first: its 8 bytes hold the free-list link while released
  int32_t thread_number;
  uint32_t slot;
  std::atomic<uint8_t> active;
  uint64_t next_id;
  // Bit 0: the buffer the thread writes. Bit 1: set while it writes.
  std::atomic<uint8_t> flags;
  DynamicArray<ThreadEvent> buffers[2];
  VirtualAllocator buffer_arrays[2];
  VirtualAllocator buffer_payloads[2];
  VirtualAllocator depth_allocator;  // the per-depth arrays
  int32_t depth;                     // open non-asynchronous scopes
  // Indexed by depth - 1: counted inside each open scope.
  DynamicArray<long long> depth_alloc_count, depth_free_count, depth_alloc_bytes, depth_free_bytes;
  // Counted while no scope was open, since the last collection. Read and
  // reset by the collector; torn values are acceptable statistics.
  std::atomic<uint64_t> alloc_count, free_count, alloc_bytes, free_bytes;
  // Scopes still open at the last collection; touched under the mutex only.
  Allocator carried_allocator;
  DynamicArray<Scope> carried;
  bool registered;  // between init_thread and deinit_thread
};

// The process-wide profiler (Profiler::get). Fields other than the threads'
// own recording are guarded by `mutex`.
struct Instance {
  bool active = false;       // recording on
  bool initialized = false;  // a profiling run exists: threads may register
  XarFreelist<ThreadState, 4> threads;
  DynamicArray<Event> events;  // drained since the last collection
  std::mutex mutex;
  std::atomic<int32_t> thread_count{0};
  uint64_t tsc_frequency = 0;
  int64_t wall_offset = 0;  // wall clock (ms precision) minus monotonic, ns
  int64_t last_collect_time = 0;
  VirtualAllocator thread_pool_allocator;
  VirtualAllocator events_allocator;
  VirtualAllocator results_allocator;          // reset when a collection starts
  VirtualAllocator drained_payload_allocator;  // reset when a collection ends
  VirtualAllocator carried_payload_allocator;  // reset during each collection
  VirtualAllocator async_payload_allocator;
  std::unordered_map<uint64_t, AsyncEndInfo> async_ends;  // ends seen before their begin
  std::unordered_map<uint64_t, Scope> async_open;         // begun, not yet ended
  int registered_threads = 0;
};

// The singleton, made on first use.
Instance& get();

// Starts a profiling run. REQUIRES: recording is not active.
void init();
// Ends the run; nothing when recording is switched off. Threads still
// registered stop recording; their states live on until they unregister.
void deinit();
// Switches recording on or off for the run and every registered thread.
void set_active(bool on);

// Drains every active thread into the collected events.
void flush_threads(int frame);
// Turns everything recorded since the last collection into timelines: one
// per thread slot, then "Async". A scope is in range when its start or end
// frame lies in [first, last] (-1 meaning frame). With skip_empty, slots
// without in-range scopes or allocations, and an empty "Async", are left
// out. The result lives until the next collection.
ConstArray<Timeline> collect_timelines(int frame, int first = -1, int last = -1, bool skip_empty = true);

// Registration of the calling thread; null when no run is initialised.
ThreadState* init_thread(const char* name);
// Drains and unregisters a thread state and puts its slot up for reuse.
void deinit_thread(ThreadState* state);

}  // namespace Profiler

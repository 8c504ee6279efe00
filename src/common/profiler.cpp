/*
 * Records nested scopes, markers and heap traffic per thread and turns them into timelines. A
 * recording thread appends to one of its two buffers without taking the mutex; a drain, which
 * holds the mutex, flips the thread to the other buffer and moves the events into one shared list,
 * stamped with a frame. collect_timelines replays that list into scopes, with one working state
 * per pool slot and one for asynchronous scopes, and carries what is still open into the next
 * collection. A thread can register only after init, and collected results last until the next
 * collection or deinit.
 */
#include "common/profiler.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

int64_t profiler_timestamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Timestamps are nanoseconds, so the tick rate is fixed at one billion per second: 1500000 ticks
// divided by it give 0.0015 s. A change of clock in profiler_timestamp has to change this value
// too.
uint64_t profiler_estimate_tsc_frequency() { return 1000000000; }

namespace Profiler {
namespace {

constexpr uint8_t FLAG_BUFFER = 1;   // the buffer the owner writes
constexpr uint8_t FLAG_WRITING = 2;  // the owner is appending

// Marks the owner as writing and returns the buffer it must write. Pairs
// with the drain's flip: the drain never flips while the bit is set.
int begin_write(ThreadState* state) {
  uint8_t flags = state->flags.load(std::memory_order_relaxed);
  // Acquire pairs with the release half of the drain's flip, so the owner sees the new buffer as
  // the earlier drain left it, emptied. A failed exchange reloads flags, so a flip that comes in
  // between is picked up and the buffer returned is the current one.
  while (!state->flags.compare_exchange_weak(flags, flags | FLAG_WRITING, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
  }
  return flags & FLAG_BUFFER;
}

void end_write(ThreadState* state) {
  // Release publishes the appended event: a drain that sees the bit cleared also sees the whole
  // event and the new buffer size.
  state->flags.fetch_and(static_cast<uint8_t>(~FLAG_WRITING), std::memory_order_release);
}

// Owner-only counters read by the collector: plain loads and stores, so
// the fast path has no locked instruction.
void add_relaxed(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Event kinds are not stored but derived: id 0 with a name starting in two underscores is a
// marker, any other event with a name is a begin, and an empty name is an end. A scope therefore
// needs a non-empty name, or its begin would be read as an end.
bool is_marker(const Event& event) {
  return event.id == 0 && event.name.size >= 2 && event.name.data[0] == '_' && event.name.data[1] == '_';
}

// Releases a reservation if it was made.
void destroy_if_reserved(VirtualAllocator* allocator) {
  // A null buffer_begin stands for no reservation, which lets callers pass allocators that were
  // never set up or were already released.
  if (allocator->buffer_begin) {
    VirtualAllocator::destroy(allocator);
  } else {
    allocator->reset();
  }
}

// An empty pool over the (re)reserved pool allocator.
void reset_thread_pool(Instance& profiler) {
  profiler.threads.xar.allocator = &profiler.thread_pool_allocator;
  // The chunk pointers led into the former reservation, so they must be dropped together with the
  // count and the free list before the pool hands out a slot again.
  for (auto& chunk : profiler.threads.xar.chunks) chunk = nullptr;
  profiler.threads.xar.count = 0;
  profiler.threads.free_head = nullptr;
}

// Iterates the registered thread states. Caller holds the mutex.
template <typename F>
void for_each_registered(Instance& profiler, F&& f) {
  // Released slots stay below count until the pool is reset, so the registered flag has to be
  // tested for each one.
  for (uint64_t i = 0; i < profiler.threads.xar.count; ++i) {
    ThreadState& state = profiler.threads[i];
    if (state.registered) f(state);
  }
}

// Returns null for an empty payload and also when the allocation fails. The drain and the
// recording path turn a null result into size 0, so that an event without bytes does not announce
// any.
const void* copy_payload(Allocator* allocator, const void* data, uint64_t size) {
  if (!data || size == 0) return nullptr;
  void* copy = allocator->alloc(size);
  if (copy) std::memcpy(copy, data, size);
  return copy;
}

void set_seconds(Scope* scope, uint64_t tsc_frequency) {
  if (tsc_frequency == 0) return;
  scope->duration_s = static_cast<double>(scope->duration) / static_cast<double>(tsc_frequency);
  scope->self_s = static_cast<double>(scope->self_time) / static_cast<double>(tsc_frequency);
}

// Flips the thread to its other buffer and moves the drained one into the
// collected events. Caller holds the mutex.
void flush_thread(Instance& profiler, ThreadState* state, int frame) {
  uint8_t flags = state->flags.load(std::memory_order_acquire);
  for (;;) {
    if (flags & FLAG_WRITING) {  // an append is short and never blocks
      flags = state->flags.load(std::memory_order_acquire);
      continue;
    }
    // The exchange succeeds only if flags still has the value just tested, so the owner cannot
    // have started an append in between. With flags 0 this drains buffer 0 and sends the owner to
    // buffer 1.
    if (state->flags.compare_exchange_weak(flags, flags ^ FLAG_BUFFER, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      break;
    }
  }
  // flags still holds the value from before the flip, so its buffer bit names the buffer the owner
  // has just left. The owner returns to it only after another flip, which needs the mutex held
  // here; until then the drain has it to itself.
  int drained = flags & FLAG_BUFFER;
  DynamicArray<ThreadEvent>& buffer = state->buffers[drained];
  profiler.events.reserve(profiler.events.size + buffer.size);
  for (const ThreadEvent& event : buffer) {
    const void* data = copy_payload(&profiler.drained_payload_allocator, event.data, event.data_size);
    // The name is kept as a pointer, not copied, so the string given to a recording call must
    // outlive the results made from it. The frame is the one passed to the drain, not the one in
    // which the event was recorded: an event from frame 5 that is drained with frame 6 counts as
    // frame 6.
    profiler.events.push_back(Event{{std::strlen(event.name), event.name},
                                    event.time,
                                    event.id,
                                    event.value,
                                    state->thread_number,
                                    frame,
                                    data,
                                    data ? event.data_size : 0,
                                    event.alloc_count,
                                    event.free_count,
                                    event.alloc_bytes,
                                    event.free_bytes,
                                    state->slot});
  }
  buffer.clear();
  // The events were given their own payload copies in the loop above, so the thread's payload
  // memory can be reused from here on.
  state->buffer_payloads[drained].reset();
}

void release_thread_storage(ThreadState* state) {
  for (int i = 0; i < 2; ++i) {
    destroy_if_reserved(&state->buffer_arrays[i]);
    destroy_if_reserved(&state->buffer_payloads[i]);
    state->buffers[i].reset();
  }
  destroy_if_reserved(&state->depth_allocator);
  state->depth_alloc_count.reset();
  state->depth_free_count.reset();
  state->depth_alloc_bytes.reset();
  state->depth_free_bytes.reset();
  state->carried.reset();
  state->carried_allocator.reset();
}

}  // namespace

Instance& get() {
  static Instance instance;
  return instance;
}

void init() {
  Instance& profiler = get();
  std::lock_guard<std::mutex> lock(profiler.mutex);
  VEMRAFS_ASSERT_MSG(!profiler.active, "this->active == false");
  profiler.active = true;
  profiler.initialized = true;
  // Threads of an earlier run that never unregistered still live in the
  // pool; it is reserved again only once it was released.
  if (!profiler.thread_pool_allocator.buffer_begin) {
    VirtualAllocator::init(&profiler.thread_pool_allocator, THREAD_POOL_RESERVATION);
    reset_thread_pool(profiler);
  }
  // These allocators are shared by all threads and used under the mutex. Each has its own
  // lifetime: results go at the next collection, drained payloads once the events are replayed,
  // carried payloads when they are taken over, and asynchronous payloads at deinit.
  VirtualAllocator* shared[] = {&profiler.events_allocator, &profiler.results_allocator,
                                &profiler.drained_payload_allocator, &profiler.carried_payload_allocator,
                                &profiler.async_payload_allocator};
  for (VirtualAllocator* allocator : shared) {
    if (!allocator->buffer_begin) VirtualAllocator::init(allocator, SHARED_RESERVATION);
  }
  profiler.events = DynamicArray<Event>(&profiler.events_allocator);
  profiler.thread_count = 0;
  profiler.tsc_frequency = profiler_estimate_tsc_frequency();
  int64_t wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Adding this offset to a profiler timestamp gives nanoseconds since the Unix epoch, to the
  // precision of the millisecond clock. A wall time of 1000 ms read at timestamp 400 gives
  // 999999600, and adding 400 returns the 1000 ms.
  profiler.wall_offset = wall_ms * 1000000 - profiler_timestamp();
  profiler.last_collect_time = 0;
}

void deinit() {
  Instance& profiler = get();
  std::lock_guard<std::mutex> lock(profiler.mutex);
  if (!profiler.active) return;
  profiler.active = false;
  profiler.initialized = false;
  // A thread still registered keeps its state (its thread-local pointer
  // still leads there) but records nothing more; its scopes carried so far
  // point into storage released below.
  for_each_registered(profiler, [](ThreadState& state) {
    state.active.store(0, std::memory_order_relaxed);
    state.carried.clear();
  });
  profiler.events.reset();
  destroy_if_reserved(&profiler.events_allocator);
  destroy_if_reserved(&profiler.results_allocator);
  destroy_if_reserved(&profiler.drained_payload_allocator);
  destroy_if_reserved(&profiler.carried_payload_allocator);
  destroy_if_reserved(&profiler.async_payload_allocator);
  // Thread states live in the pool, so it must outlast every registered thread. When some remain,
  // the last deinit_thread releases it.
  if (profiler.registered_threads == 0) {
    destroy_if_reserved(&profiler.thread_pool_allocator);
    reset_thread_pool(profiler);
  }
  profiler.async_ends.clear();
  profiler.async_open.clear();
}

void set_active(bool on) {
  Instance& profiler = get();
  std::lock_guard<std::mutex> lock(profiler.mutex);
  // init_thread copies this value, so threads that register later start in the same mode as those
  // switched below.
  profiler.active = on;
  // Released slots are left alone: their storage is gone.
  for_each_registered(profiler, [on](ThreadState& state) { state.active.store(on, std::memory_order_relaxed); });
}

ThreadState* init_thread(const char* name) {
  Instance& profiler = get();
  std::lock_guard<std::mutex> lock(profiler.mutex);
  if (!profiler.initialized) return nullptr;
  auto [state, index] = profiler.threads.alloc_with_index();
  // A slot may have served an earlier thread, so the state is constructed afresh before any field
  // is set.
  new (state) ThreadState{};
  state->name = str(name);
  // The number grows with each registration and belongs to one thread within a run, while the slot
  // is an index that is given out again after a release. Collection groups events by slot.
  state->thread_number = profiler.thread_count.fetch_add(1);
  state->slot = static_cast<uint32_t>(index);
  state->active.store(profiler.active, std::memory_order_relaxed);
  // Id 0 is taken: markers carry it, and record_begin returns it when nothing was recorded.
  state->next_id = 1;
  for (int i = 0; i < 2; ++i) {
    VirtualAllocator::init(&state->buffer_arrays[i], THREAD_BUFFER_RESERVATION);
    VirtualAllocator::init(&state->buffer_payloads[i], THREAD_BUFFER_RESERVATION);
    state->buffers[i] = DynamicArray<ThreadEvent>(&state->buffer_arrays[i]);
  }
  VirtualAllocator::init(&state->depth_allocator, THREAD_DEPTH_RESERVATION);
  state->depth_alloc_count = DynamicArray<long long>(&state->depth_allocator);
  state->depth_free_count = DynamicArray<long long>(&state->depth_allocator);
  state->depth_alloc_bytes = DynamicArray<long long>(&state->depth_allocator);
  state->depth_free_bytes = DynamicArray<long long>(&state->depth_allocator);
  state->carried = DynamicArray<Scope>(&state->carried_allocator);
  state->registered = true;
  ++profiler.registered_threads;
  return state;
}

void deinit_thread(ThreadState* state) {
  Instance& profiler = get();
  std::lock_guard<std::mutex> lock(profiler.mutex);
  if (!state->registered) return;
  // Must come before the storage is released, since the drain reads the buffers. It does not
  // depend on the active flag, so events recorded before the thread was switched off are kept as
  // well.
  if (profiler.initialized) flush_thread(profiler, state, -1);
  state->active.store(0, std::memory_order_relaxed);
  release_thread_storage(state);
  state->registered = false;
  --profiler.registered_threads;
  profiler.threads.release(state->slot);
  // After deinit the pool is kept only for threads still registered, and this was the last of
  // them. The state lies in that pool, so it must not be touched past this point.
  if (!profiler.initialized && profiler.registered_threads == 0) {
    destroy_if_reserved(&profiler.thread_pool_allocator);
    reset_thread_pool(profiler);
  }
}

// Moves pending events into the shared list without building timelines. Calling it at the end of
// each frame gives the events their own frame number, which the range of a later collection
// selects by; otherwise they would all get the frame of that collection.
void flush_threads(int frame) {
  Instance& profiler = get();
  std::lock_guard<std::mutex> lock(profiler.mutex);
  if (!profiler.initialized) return;
  for_each_registered(profiler, [&](ThreadState& state) {
    if (state.active.load(std::memory_order_relaxed)) flush_thread(profiler, &state, frame);
  });
}

namespace {

// Working state of one timeline during a collection.
struct CollectState {
  ConstArray<char> name;
  std::vector<Scope> scopes;
  // Indices rather than pointers, because scopes moves its elements when it grows.
  std::vector<std::pair<uint64_t, uint64_t>> stack;  // open scopes: index, id
  std::map<uint64_t, uint64_t> carried_ids;          // id -> index, scopes carried in
};

struct FrameRange {
  int first, last;
  bool contains(int frame) const { return frame >= first && frame <= last; }
  // One end inside the range is enough: for frames 5 to 6, a scope that starts in frame 3 and ends
  // in frame 5 is included.
  bool contains(const Scope& scope) const { return contains(scope.start_frame) || contains(scope.end_frame); }
};

ConstArray<char> partial_name(Allocator* allocator, ConstArray<char> name) {
  static constexpr char kSuffix[] = "[partial]";
  // sizeof counts the terminating zero, which the size leaves out: a name of 4 characters gives
  // size 13 in a block of 14 bytes. The second memcpy brings the zero along.
  uint64_t size = name.size + sizeof(kSuffix) - 1;
  auto* text = static_cast<char*>(allocator->alloc(size + 1));
  std::memcpy(text, name.data, name.size);
  std::memcpy(text + name.size, kSuffix, sizeof(kSuffix));
  return {size, text};
}

// Ends an asynchronous scope and outputs it to "Async" when in range; a
// scope that began before the previous collection is output twice: clipped
// to this interval as "[partial]", then whole.
void close_async_scope(Instance& profiler, Scope scope, int64_t end, int end_frame, const uint64_t counters[4],
                       FrameRange range, CollectState* async_state) {
  scope.end = end;
  // Asynchronous scopes are not nested, so no child time is ever taken off and self time equals
  // duration.
  scope.duration = scope.self_time = end - scope.start;
  scope.end_frame = end_frame;
  scope.open = 0;
  scope.alloc_count = counters[0];
  scope.free_count = counters[1];
  scope.alloc_bytes = counters[2];
  scope.free_bytes = counters[3];
  set_seconds(&scope, profiler.tsc_frequency);
  if (!range.contains(scope)) return;
  scope.data = copy_payload(&profiler.results_allocator, scope.data, scope.data_size);
  // With the previous collection at 1000, a scope from 700 to 1300 yields a partial one from 1000
  // to 1300 lasting 300 and the whole one lasting 600. A last_collect_time of 0 means that there
  // was no earlier collection to clip to.
  if (profiler.last_collect_time != 0 && scope.start < profiler.last_collect_time) {
    Scope partial = scope;
    partial.start = profiler.last_collect_time;
    partial.duration = partial.self_time = end - partial.start;
    partial.name = partial_name(&profiler.results_allocator, scope.name);
    set_seconds(&partial, profiler.tsc_frequency);
    async_state->scopes.push_back(partial);
  }
  async_state->scopes.push_back(scope);
}

void apply_event(Instance& profiler, const Event& event, FrameRange range, CollectState* target,
                 CollectState* async_state) {
  bool async = profiler_id_is_async(event.value);
  // Tested before the begin case because a marker has a name as well. A marker takes the current
  // depth but is not pushed, so no end is expected for it.
  if (is_marker(event)) {
    Scope scope{};
    scope.name = event.name;
    scope.value = event.value;
    scope.start = scope.end = event.time;
    scope.depth = async ? 0 : static_cast<int32_t>(target->stack.size());
    scope.start_frame = scope.end_frame = event.frame;
    scope.marker = 1;
    target->scopes.push_back(scope);
    return;
  }
  if (event.name.size != 0) {  // a begin
    Scope scope{};
    scope.name = event.name;
    scope.id = event.id;
    scope.value = event.value;
    scope.start = event.time;
    scope.depth = async ? 0 : static_cast<int32_t>(target->stack.size());
    scope.start_frame = event.frame;
    scope.open = 1;
    // An asynchronous scope may stay open over several collections, while the results allocator is
    // reset at the start of each; its payload therefore goes to storage that is kept until deinit.
    Allocator* payloads = async ? &profiler.async_payload_allocator : &profiler.results_allocator;
    scope.data = copy_payload(payloads, event.data, event.data_size);
    scope.data_size = scope.data ? event.data_size : 0;
    if (async) {
      auto end = profiler.async_ends.find(event.id);
      // Threads are drained one after another, so the list is not in time order across them. An
      // end recorded on another thread can be replayed before its begin; it then waits in
      // async_ends until the begin turns up here.
      if (end == profiler.async_ends.end()) {
        profiler.async_open[event.id] = scope;
        return;
      }
      const AsyncEndInfo& info = end->second;
      const uint64_t counters[4] = {info.alloc_count, info.free_count, info.alloc_bytes, info.free_bytes};
      close_async_scope(profiler, scope, info.time, info.frame, counters, range, async_state);
      // Erased only after the close, because info refers into this entry.
      profiler.async_ends.erase(end);
      return;
    }
    // The index is taken before the push, so it is the position the scope is about to get.
    target->stack.push_back({target->scopes.size(), event.id});
    target->scopes.push_back(scope);
    return;
  }
  // An end.
  const uint64_t counters[4] = {event.alloc_count, event.free_count, event.alloc_bytes, event.free_bytes};
  if (async) {
    auto open = profiler.async_open.find(event.id);
    if (open == profiler.async_open.end()) {
      profiler.async_ends[event.id] = {event.time, event.frame, counters[0], counters[1], counters[2], counters[3]};
      return;
    }
    close_async_scope(profiler, open->second, event.time, event.frame, counters, range, async_state);
    profiler.async_open.erase(open);
    return;
  }
  uint64_t index;
  // Scopes on a thread nest, so an end belongs to the innermost open one. If the ids differ, the
  // scope may have begun before the previous collection, and it is looked up among those carried
  // in.
  if (!target->stack.empty() && target->stack.back().second == event.id) {
    index = target->stack.back().first;
    target->stack.pop_back();
  } else {
    auto carried = target->carried_ids.find(event.id);
    if (carried == target->carried_ids.end()) return;  // matches nothing
    index = carried->second;
    target->carried_ids.erase(carried);
  }
  Scope& scope = target->scopes[index];
  scope.end = event.time;
  scope.duration = scope.end - scope.start;
  // Added rather than assigned, because ended children have already taken their durations off. A
  // parent from 0 to 100 with a child from 20 to 50 stands at -30 when the child ends and at 70
  // after its own end.
  scope.self_time += scope.duration;
  scope.end_frame = event.frame;
  scope.open = 0;
  scope.alloc_count = counters[0];
  scope.free_count = counters[1];
  scope.alloc_bytes = counters[2];
  scope.free_bytes = counters[3];
  set_seconds(&scope, profiler.tsc_frequency);
  if (!target->stack.empty()) {
    Scope& parent = target->scopes[target->stack.back().first];
    parent.self_time -= scope.duration;
    parent.children += 1;
  }
}

// Carries the scopes still open into the thread's next collection and
// outputs them ending now.
void close_open_scopes(Instance& profiler, CollectState* state, ThreadState* thread, int64_t now, int frame) {
  // The payload is copied again because the scope's present one lies in the results allocator,
  // which the next collection resets before it reads the carried scopes.
  auto carry = [&](const Scope& scope) {
    if (!thread) return;  // the thread has unregistered: nothing to carry into
    Scope copy = scope;
    copy.data = copy_payload(&profiler.carried_payload_allocator, scope.data, scope.data_size);
    thread->carried.push_back(copy);
  };
  auto end_now = [&](Scope& scope) {
    scope.end = now;
    scope.duration = now - scope.start;
    scope.self_time += scope.duration;
    scope.end_frame = frame;
    set_seconds(&scope, profiler.tsc_frequency);
  };
  // Carrying comes before ending: the carried copy must keep the self time gathered so far,
  // without the duration up to now, since the real end adds the full duration later.
  for (auto [index, id] : state->stack) carry(state->scopes[index]);
  for (auto [id, index] : state->carried_ids) carry(state->scopes[index]);
  for (auto [index, id] : state->stack) end_now(state->scopes[index]);
  for (auto [id, index] : state->carried_ids) end_now(state->scopes[index]);
  // Each open scope is the parent of the next one on the stack, and its child has no end event to
  // take the time off. Three nested scopes lasting 100, 60 and 10, without other children, end up
  // with self times of 40, 50 and 10.
  for (size_t k = state->stack.size(); k >= 2; --k) {
    Scope& below = state->scopes[state->stack[k - 2].first];
    below.self_time -= state->scopes[state->stack[k - 1].first].duration;
    below.children += 1;
    set_seconds(&below, profiler.tsc_frequency);
  }
}

}  // namespace

ConstArray<Timeline> collect_timelines(int frame, int first, int last, bool skip_empty) {
  // Declared before the lock, so it is destroyed after the mutex has been released.
  ProfileScope profile_scope("Profiler::collect_timelines");
  Instance& profiler = get();
  // -1 stands for the current frame on either side: with frame 7, first 5 and last -1 the range is
  // 5 to 7.
  FrameRange range{first == -1 ? frame : first, last == -1 ? frame : last};
  std::lock_guard<std::mutex> lock(profiler.mutex);
  if (!profiler.initialized) return {};
  // The timelines returned by the previous collection live in this allocator, so they become
  // invalid here.
  profiler.results_allocator.reset();
  for_each_registered(profiler, [&](ThreadState& state) {
    if (state.active.load(std::memory_order_relaxed)) flush_thread(profiler, &state, frame);
  });
  // Read after the drain, so that no drained event is later than now and the scopes ended at now
  // get no negative duration.
  int64_t now = profiler_timestamp();

  // One working state per pool slot, then "Async".
  uint64_t slot_count = profiler.threads.xar.count;
  // Sized once and never grown, so the async_state pointer taken below stays valid. The slot count
  // cannot change meanwhile, since registering needs the mutex held here.
  std::vector<CollectState> states(slot_count + 1);
  for (uint64_t i = 0; i < slot_count; ++i) {
    ThreadState& thread = profiler.threads[i];
    if (!thread.registered) continue;
    if (thread.active.load(std::memory_order_relaxed)) states[i].name = thread.name;
    for (const Scope& carried : thread.carried) {
      Scope scope = carried;
      scope.data = copy_payload(&profiler.results_allocator, carried.data, carried.data_size);
      // An end event replayed below finds the scope through this map, as its begin belongs to an
      // earlier collection and is not in the list.
      states[i].carried_ids[scope.id] = states[i].scopes.size();
      states[i].scopes.push_back(scope);
    }
    thread.carried.clear();
  }
  // Must stand between the two uses: the loop above has copied the old payloads into the results,
  // and close_open_scopes writes the new ones here.
  profiler.carried_payload_allocator.reset();
  CollectState* async_state = &states[slot_count];
  async_state->name = str("Async");

  for (const Event& event : profiler.events) {
    if (event.slot >= slot_count) continue;
    apply_event(profiler, event, range, &states[event.slot], async_state);
  }

  for (uint64_t i = 0; i < slot_count; ++i) {
    ThreadState& thread = profiler.threads[i];
    close_open_scopes(profiler, &states[i], thread.registered ? &thread : nullptr, now, frame);
  }
  for (auto& [id, open] : profiler.async_open) {
    if (!range.contains(open.start_frame) && !range.contains(frame)) continue;
    // Only a copy is ended. The entry stays in async_open with its true start, so that its real
    // end can still output the whole scope.
    Scope copy = open;
    if (profiler.last_collect_time != 0 && copy.start < profiler.last_collect_time) {
      copy.start = profiler.last_collect_time;
    }
    copy.end = now;
    copy.end_frame = frame;
    copy.open = 0;
    copy.name = partial_name(&profiler.results_allocator, open.name);
    copy.duration = copy.self_time = copy.end - copy.start;
    set_seconds(&copy, profiler.tsc_frequency);
    copy.data = copy_payload(&profiler.results_allocator, open.data, open.data_size);
    async_state->scopes.push_back(copy);
  }

  // Output.
  DynamicArray<Timeline> timelines(&profiler.results_allocator);
  for (uint64_t i = 0; i <= slot_count; ++i) {
    CollectState& state = states[i];
    bool is_async = i == slot_count;
    ThreadState* thread = !is_async && profiler.threads[i].registered ? &profiler.threads[i] : nullptr;
    uint64_t in_range = 0;
    // Counted first so that the array is allocated at its exact size; the copying loop below must
    // apply the same test, or it would write past the end.
    for (const Scope& scope : state.scopes) in_range += range.contains(scope);
    uint64_t totals[4] = {};
    if (thread) {
      totals[0] = thread->alloc_count.load(std::memory_order_relaxed);
      totals[1] = thread->free_count.load(std::memory_order_relaxed);
      totals[2] = thread->alloc_bytes.load(std::memory_order_relaxed);
      totals[3] = thread->free_bytes.load(std::memory_order_relaxed);
    }
    if (skip_empty && in_range == 0 && totals[0] == 0 && totals[1] == 0) continue;
    Array<Scope> scopes = profiler.results_allocator.alloc_array<Scope>(in_range);
    // first_start begins at the largest value and last_end at 0, so the first scope copied
    // replaces them. A timeline without scopes keeps both.
    Timeline timeline{state.name, {}, ~uint64_t{0}, 0, totals[0], totals[1], totals[2], totals[3]};
    uint64_t n = 0;
    for (const Scope& scope : state.scopes) {
      if (!range.contains(scope)) continue;
      scopes[n++] = scope;
      if (static_cast<uint64_t>(scope.start) < timeline.first_start) timeline.first_start = scope.start;
      if (scope.end > timeline.last_end) timeline.last_end = scope.end;
    }
    timeline.scopes = scopes;
    timelines.push_back(timeline);
    if (thread) {
      thread->alloc_count.store(0, std::memory_order_relaxed);
      thread->free_count.store(0, std::memory_order_relaxed);
      thread->alloc_bytes.store(0, std::memory_order_relaxed);
      thread->free_bytes.store(0, std::memory_order_relaxed);
    }
  }

  // The replay has copied every payload it needs into the results or asynchronous storage, so the
  // drained ones and the events pointing at them can go together.
  profiler.drained_payload_allocator.reset();
  profiler.events.clear();
  // Set last, because the clipping above needs the time of the previous collection.
  profiler.last_collect_time = now;
  return timelines.get();
}

// The recording paths behind profiler_hooks.h, reached only on a thread
// whose state is set.

uint64_t record_begin(ThreadState* state, const char* name, uint64_t value, bool async, const void* payload,
                      uint64_t payload_size) {
  // Returns 0 while recording is off, which is not the id of any scope.
  if (!state->active.load(std::memory_order_relaxed)) return 0;
  int64_t time = profiler_timestamp();
  int buffer = begin_write(state);
  uint64_t id = state->next_id++;
  if (!async) {
    // Grown before depth moves, so that a heap block taken while growing
    // is counted at a valid index.
    uint64_t depth = static_cast<uint64_t>(state->depth) + 1;
    DynamicArray<long long>* arrays[] = {&state->depth_alloc_count, &state->depth_free_count,
                                         &state->depth_alloc_bytes, &state->depth_free_bytes};
    // Sets the counters of the new depth to zero, since an earlier scope at the same depth may
    // have left its own there. The first scope raises depth from 0 to 1 and uses index 0.
    // Asynchronous scopes skip this, as they do not take part in nesting.
    for (DynamicArray<long long>* array : arrays) {
      if (array->size < depth) array->resize(depth);
      (*array)[depth - 1] = 0;
    }
    state->depth = static_cast<int32_t>(depth);
  }
  // The payload goes to the storage paired with the chosen buffer, so both are drained and emptied
  // together.
  const void* data = copy_payload(&state->buffer_payloads[buffer], payload, payload_size);
  state->buffers[buffer].push_back(ThreadEvent{name, time, id, async ? value | ASYNC_BIT : value, data,
                                               data ? payload_size : 0, 0, 0, 0, 0});
  end_write(state);
  return id;
}

void record_end(ThreadState* state, uint64_t id, uint64_t value, bool async) {
  if (!state->active.load(std::memory_order_relaxed)) return;
  int64_t time = profiler_timestamp();
  int buffer = begin_write(state);
  uint64_t counters[4] = {};
  if (!async && state->depth >= 1) {
    // Depth drops first, so the index is that of the ending scope: a depth of 1 becomes 0 and
    // reads element 0. The counters are not added to the parent, so each scope reports only what
    // was allocated and freed directly in it.
    uint64_t index = static_cast<uint64_t>(--state->depth);
    counters[0] = state->depth_alloc_count[index];
    counters[1] = state->depth_free_count[index];
    counters[2] = state->depth_alloc_bytes[index];
    counters[3] = state->depth_free_bytes[index];
  }
  // The empty name is what marks the event as an end.
  state->buffers[buffer].push_back(ThreadEvent{"", time, id, async ? value | ASYNC_BIT : value, nullptr, 0,
                                               counters[0], counters[1], counters[2], counters[3]});
  end_write(state);
}

void record_marker(ThreadState* state, const char* name, uint64_t value, bool async) {
  if (!state->active.load(std::memory_order_relaxed)) return;
  int64_t time = profiler_timestamp();
  int buffer = begin_write(state);
  state->buffers[buffer].push_back(
      ThreadEvent{name, time, 0, async ? value | ASYNC_BIT : value, nullptr, 0, 0, 0, 0, 0});
  end_write(state);
}

// Charges the block to the innermost open scope, or to the thread's totals when none is open. It
// only touches counters and must not append an event: it can run while record_begin is growing an
// array, and a nested begin_write and end_write would clear the writing bit too early.
void record_alloc(ThreadState* state, int64_t bytes) {
  if (!state->active.load(std::memory_order_relaxed)) return;
  if (state->depth >= 1) {
    uint64_t index = static_cast<uint64_t>(state->depth - 1);
    state->depth_alloc_count[index] += 1;
    state->depth_alloc_bytes[index] += bytes;
  } else {
    add_relaxed(state->alloc_count, 1);
    add_relaxed(state->alloc_bytes, static_cast<uint64_t>(bytes));
  }
}

void record_free(ThreadState* state, int64_t bytes) {
  if (!state->active.load(std::memory_order_relaxed)) return;
  // A free counts where it happens, not where the block was allocated, so a scope can show more
  // frees than allocations.
  if (state->depth >= 1) {
    uint64_t index = static_cast<uint64_t>(state->depth - 1);
    state->depth_free_count[index] += 1;
    state->depth_free_bytes[index] += bytes;
  } else {
    add_relaxed(state->free_count, 1);
    add_relaxed(state->free_bytes, static_cast<uint64_t>(bytes));
  }
}

}  // namespace Profiler

Profiler::ThreadState** profiler_thread_begin(const char* name) {
  // init_thread returns null while the profiler is not initialized, so the pointer stays null and
  // a later call tries again.
  if (!Profiler::thread_state) Profiler::thread_state = Profiler::init_thread(name);
  return &Profiler::thread_state;
}

void profiler_thread_end() {
  Profiler::ThreadState* state = Profiler::thread_state;
  if (!state) return;
  // Cleared first: nothing this thread does while unregistering records.
  Profiler::thread_state = nullptr;
  Profiler::deinit_thread(state);
}

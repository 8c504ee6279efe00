// Recording calls through which every subsystem feeds the profiler: scopes
// around a piece of work, instant markers, and the heap-block accounting of
// the arena allocators.
//
// On a thread the profiler has not registered each call costs one load of a
// thread-local pointer and one test. Thread safety: every call touches only
// the calling thread's state; no locks or atomics on any path.
#pragma once

#include <cstdint>

namespace Profiler {
struct ThreadState;
// The calling thread's profiler state; null until the profiler registers the
// thread.
extern thread_local ThreadState* thread_state;

// The registered paths, reached only when thread_state is set. The profiler
// core implements them.
uint64_t record_begin(ThreadState* state, const char* name, uint64_t value, bool async,
                      const void* payload, uint64_t payload_size);
void record_end(ThreadState* state, uint64_t id, uint64_t value, bool async);
void record_marker(ThreadState* state, const char* name, uint64_t value, bool async);
void record_alloc(ThreadState* state, int64_t bytes);
void record_free(ThreadState* state, int64_t bytes);
}  // namespace Profiler

// Opens a scope named by a static string; returns its id, 0 when the thread
// does not record.
inline uint64_t profiler_begin(const char* name, uint64_t value = 0, bool async = false,
                               const void* payload = nullptr, uint64_t payload_size = 0) {
  Profiler::ThreadState* state = Profiler::thread_state;
  if (!state) return 0;
  return Profiler::record_begin(state, name, value, async, payload, payload_size);
}

inline void profiler_end(uint64_t id, uint64_t value = 0, bool async = false) {
  Profiler::ThreadState* state = Profiler::thread_state;
  if (!state) return;
  Profiler::record_end(state, id, value, async);
}

// name begins with "__".
inline void profiler_marker(const char* name, uint64_t value = 0, bool async = false) {
  Profiler::ThreadState* state = Profiler::thread_state;
  if (!state) return;
  Profiler::record_marker(state, name, value, async);
}

inline void profiler_alloc(int64_t bytes) {
  Profiler::ThreadState* state = Profiler::thread_state;
  if (!state) return;
  Profiler::record_alloc(state, bytes);
}

inline void profiler_free(int64_t bytes) {
  Profiler::ThreadState* state = Profiler::thread_state;
  if (!state) return;
  Profiler::record_free(state, bytes);
}

// Measures the enclosing block. Names are "Class::function" static strings.
struct ProfileScope {
  uint64_t id;
  uint64_t value;
  bool async;

  explicit ProfileScope(const char* name, uint64_t value_in = 0, bool async_in = false)
      : id(profiler_begin(name, value_in, async_in)), value(value_in), async(async_in) {}
  ~ProfileScope() {
    if (id != 0) profiler_end(id, value, async);
  }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;
};

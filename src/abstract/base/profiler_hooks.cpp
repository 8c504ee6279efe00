#include "abstract/base/profiler_hooks.h"

namespace Profiler {
thread_local ThreadState* thread_state = nullptr;
}  // namespace Profiler

// Until the profiler core registers threads no state exists, so these are
// never reached; the core provides the recording paths.
namespace Profiler {
uint64_t record_begin(ThreadState*, const char*, uint64_t, bool, const void*, uint64_t) { return 0; }
void record_end(ThreadState*, uint64_t, uint64_t, bool) {}
void record_marker(ThreadState*, const char*, uint64_t, bool) {}
void record_alloc(ThreadState*, int64_t) {}
void record_free(ThreadState*, int64_t) {}
}  // namespace Profiler

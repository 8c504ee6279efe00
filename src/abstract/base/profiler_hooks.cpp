#include "abstract/base/profiler_hooks.h"

// The recording paths (record_begin and the others) are implemented by the
// profiler core, common/profiler.cpp.
namespace Profiler {
thread_local ThreadState* thread_state = nullptr;
}  // namespace Profiler

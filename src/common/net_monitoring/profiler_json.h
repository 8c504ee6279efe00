// The trace-event file "profiler.json" in the profiler's root directory: the
// frames of the detailed profiler output in the trace-event JSON object
// form ({"displayTimeUnit":"ms","traceEvents":[...]}), which trace viewers
// load whole.
//
// Frame 1 starts the file afresh; every later frame appends its events
// inside the same array by writing over the closing "]}". An append first
// writes the events, then the closing "]}"; when either write fails, the
// file is cut back to where it ended before and closed again, so after every
// frame, successful or not, the file is one complete JSON document. Times
// are microseconds since the earliest scope of frame 1.
//
// Thread safety: runs on the profiler thread only (its statics need no
// lock); the write seam is set by tests before the output starts.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "common/os/file.h"
#include "common/profiler.h"

inline constexpr char PROFILER_JSON_FILE_NAME[] = "profiler.json";

// Writes the frame's events into "profiler.json" under profiler_root_dir();
// failures are logged as warnings on the default logger and lose the
// frame's events. A frame numbered 1 or less starts the file anew.
void profiler_write_json(int frame, ConstArray<Profiler::Timeline> timelines);

// The positioned write the writer uses (OSFile::write by default); tests
// put in one that fails. Null restores the default.
using ProfilerJsonWrite = int64_t (*)(OSFile file, uint64_t start, uint64_t end, const void* bytes);
void profiler_json_set_write_for_testing(ProfilerJsonWrite write);

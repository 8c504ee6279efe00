// The profiler's periodic output while the daemon runs with its profile
// flag: a thread "profiler" with an event loop of its own wakes every
// PROFILER_TICK_PERIOD, collects the frame that has passed from the
// profiler core and
//   - summary-only: prints one summary table (calls, inclusive, exclusive,
//     average and largest time per scope name and thread);
//   - otherwise: prints the detailed tables (every scope of every thread,
//     nested by depth, with allocation columns where there are any), writes
//     the frame into "profiler.json" (profiler_json.h) and, when a token was
//     given, exports it as OTLP traces (otlp_export.h).
// The tables also go to "profiler.log" in the root directory, appended
// across runs. Frames are numbered from 1, counting only ticks that find
// the core recording.
//
// Start-up order in the daemon: profiler_start first, then
// profiler_init_otlp once the environment is read; profiler_stop is the
// last step of teardown.
//
// Thread safety: profiler_start, profiler_stop and profiler_init_otlp run
// on one controlling thread (the daemon's main thread). The tick runs on
// the "profiler" thread only. otlp_config is guarded by a mutex, so a tick
// reads either the old or the new settings, never a mix.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/error_code.hpp>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "common/os/path.h"
#include "common/profiler.h"

// Time between two frames (plus the time a tick takes).
inline constexpr std::chrono::milliseconds PROFILER_TICK_PERIOD{5000};
// Scratch memory of the trace export, reserved at start.
inline constexpr uint64_t PROFILER_TEMP_ALLOCATOR_SIZE = 0x1000000;
inline constexpr char PROFILER_LOG_FILE_NAME[] = "profiler.log";

// The trace-export settings.
struct OtlpConfig {
  char token[128] = "";                 // bearer token; empty: no export
  char dataset[64] = "vemrafs-traces";  // sent in the dataset header
  char endpoint[128] = "";              // base URL; "/v1/traces" is appended
  bool enabled = false;                 // token is non-empty
};

// Sets the trace-export settings; any argument may be null. A null token
// turns the export off; a null or empty dataset or endpoint keeps the
// previous value. Texts are cut to the fields' sizes.
void profiler_init_otlp(const char* token, const char* dataset, const char* endpoint);
// A copy of the settings in force. The initial endpoint is the log
// service's base URL (axiom_config.h).
OtlpConfig otlp_config();

// Starts the core (Profiler::init) and the periodic output under root_dir,
// which is created (one level) when missing. The characters of root_dir
// must stay alive until profiler_stop. Nothing when already started; when
// the directory cannot be created, logs "failed to create profiler root
// directory", stops the core again and starts nothing. Tests shorten period.
void profiler_start(OSPath root_dir, bool summary_only, std::chrono::milliseconds period = PROFILER_TICK_PERIOD);
// Stops the output (waiting for a tick in progress, export included),
// closes "profiler.log" and ends the core's run. Nothing when not started.
void profiler_stop();

// The root directory given to the running output; empty when stopped.
OSPath profiler_root_dir();
// Scratch memory of the trace export; valid while started.
Allocator* profiler_temp_allocator();
// The number of the last frame; 0 at start.
int profiler_frame_number();

// The steps of the output, exposed for tests.

// The timer's handler: one tick's work (profiler_tick_frame) and the next
// wait. A set error (cancelled wait) or a stopped output ends the ticks.
void profiler_timer_tick(const asio::error_code& error);
// One tick's work on the calling thread, without re-arming: nothing while
// the core is not recording; otherwise numbers the frame, collects it and
// writes it. REQUIRES: started.
void profiler_tick_frame();
// The summary table of the frame, to standard output and "profiler.log".
void profiler_write_summary(int frame, ConstArray<char> time_text, double elapsed_s,
                            ConstArray<Profiler::Timeline> timelines);
// The detailed tables of the frame, to the "profiler" logger, standard
// output and "profiler.log".
void profiler_write_details(int frame, ConstArray<char> time_text, ConstArray<Profiler::Timeline> timelines);
// Local time of a Unix time in milliseconds as "%Y-%m-%d %H:%M:%S", a
// terminated copy in the allocator.
ConstArray<char> timestamp_to_string(Allocator* allocator, int64_t unix_ms);

// The crash report: one JSON event sent, synchronously and from inside the
// fatal-signal handler, to the log-ingestion service before the process
// dies. It names the signal, the diagnosis, the last failed assertion of
// the crashing thread, the analysed call stack, the build and the session.
//
// Nothing is sent unless AXIOM_ENVIRONMENT names a known environment and
// the build carries the service's settings (axiom_config.h).
//
// Thread safety: runs on the crashing thread, at most once per process;
// reads Monitoring's ids without a lock (monitoring.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net_monitoring/stack_frames.h"

// Only this many frames go into the report's stack trace.
constexpr size_t MAX_ANALYZED_FRAMES = 40;
// The stack summary names at most this many functions.
constexpr size_t MAX_SUMMARY_NAMES = 8;
// The whole transfer of the report, connection included, ends after this.
constexpr std::chrono::milliseconds CRASH_REPORT_TIMEOUT{3000};

// What the report says about the crashing thread's stack.
struct StackAnalysis {
  std::string crash_function;  // name of the crash frame among the first 40; empty when none or unnamed
  std::string crash_module;    // image path of the crash frame
  std::string crash_ip;        // its address as "0x" and lower-case hexadecimal
  nlohmann::json stack_trace = nlohmann::json::array();  // one object per analysed frame
  std::string stack_trace_summary;  // the first distinct function names, joined by " -> "
};

// Analyses the first MAX_ANALYZED_FRAMES frames: the crash frame, one
// object per frame, and the summary of up to MAX_SUMMARY_NAMES names of
// frames that are not internal (a name equal to the one before it counts
// once). When that summary is empty it is the first name of any frame.
StackAnalysis analyze_stack(const std::vector<FrameInfo>& frames);

// Milliseconds since the Unix epoch, by the system clock.
int64_t unix_time_ms();
// The build's user agent.
std::string get_version_string();
// The platform the report names: "linux".
std::string get_os_name();

// Builds and sends the crash event (crash type, details, the frames given
// or, when frames is null, those of the calling thread). Returns once the
// report was sent, failed, or was skipped: with AXIOM_ENVIRONMENT unset it
// writes "No env, skipping crash report" and a newline to standard output;
// with an unknown environment or no usable settings it does nothing. Any
// answer of the service counts as sent; nothing is retried.
void send_crash_to_axiom_sync(const std::string& crash_type, const std::string& crash_details,
                              const std::vector<FrameInfo>* frames);

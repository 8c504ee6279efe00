// The OTLP trace export of the profiler output: each frame becomes one
// OTLP/HTTP request whose protobuf body is an ExportTraceServiceRequest with
// one trace per frame and one span per closed scope, nested under the span
// of the scope that encloses it on the same thread.
//
// Span ids are 1, 2, 3, ... in writing order within a request; the trace id
// is derived from the run's session id (the log-shipping session id hashed,
// or the time and process id of the first export) and the frame number, so
// every frame of a run has its own. The request is posted synchronously to
// otlp_config().endpoint + "/v1/traces" with the bearer token and the
// dataset header; a failure is logged once and the frame is lost.
//
// Thread safety: runs on the profiler thread only, one request at a time.
// Reads Monitoring's ids without a lock (set before the first tick).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <protozero/pbf_writer.hpp>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "common/profiler.h"

// Time-outs of one export request: the whole transfer and the connection.
inline constexpr std::chrono::seconds OTLP_TRANSFER_TIMEOUT{30};
inline constexpr std::chrono::seconds OTLP_CONNECT_TIMEOUT{10};

// The request body for one frame. The scratch allocator holds the depth
// stacks during the call and is returned to its state at the end. The
// offset turns profiler times into nanoseconds since the Unix epoch.
std::string build_otlp_protobuf(Allocator* scratch, int frame, ConstArray<Profiler::Timeline> timelines,
                                long long clock_offset_ns);

// Posts the body to the configured endpoint. True when the service answered
// 2xx or the export is disabled; false (logged on "profiler") otherwise.
bool send_otlp_traces_protobuf(const char* data, uint64_t size);

// Parts of the encoding.
void encode_otlp_span(protozero::pbf_writer& scope_spans, const Profiler::Scope& scope, const uint8_t trace_id[16],
                      uint64_t span_number, uint64_t parent_number, int timeline_index, ConstArray<char> thread_name,
                      long long clock_offset_ns);
void add_string_attribute(protozero::pbf_writer& writer, uint32_t field, ConstArray<char> key, const char* value,
                          uint64_t length);
void add_int_attribute(protozero::pbf_writer& writer, uint32_t field, ConstArray<char> key, int64_t value);
void add_double_attribute(protozero::pbf_writer& writer, uint32_t field, ConstArray<char> key, double value);
void add_bool_attribute(protozero::pbf_writer& writer, uint32_t field, ConstArray<char> key, bool value);
// The value as 8 bytes, most significant first.
void uint64_to_span_id(uint64_t value, uint8_t out[8]);

// The run's id behind the trace ids, computed at the first use.
uint64_t otlp_session_id();
// Tests only: the next use computes the session id again.
void otlp_reset_session_id_for_testing();
// The 16-byte trace id of a frame of the session.
void otlp_trace_id(uint64_t session_id, int frame, uint8_t out[16]);

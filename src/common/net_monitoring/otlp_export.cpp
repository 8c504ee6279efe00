/*
 * Encodes one frame of profiler timelines as an OTLP protobuf body and posts such a body with
 * curl. build_otlp_protobuf walks the timelines, numbers the closed scopes, finds each one's
 * parent with a depth stack and hands it to encode_otlp_span, which uses the typed attribute
 * helpers. The nested protozero writers fix their length prefixes when they are destroyed, so the
 * blocks and the order of declarations are part of the encoding. The cached session_id is shared
 * by the frames and feeds their trace ids.
 */
#include "common/net_monitoring/otlp_export.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

#include "abstract/base/defer.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/crypto/murmurhash.h"
#include "common/logging.h"
#include "common/net_monitoring/crash_report.h"
#include "common/net_monitoring/monitoring.h"
#include "common/net_monitoring/profiler_output.h"
#include "common/net_monitoring/profiler_user_data.h"

namespace {

using Profiler::Scope;
using Profiler::Timeline;

std::shared_ptr<spdlog::logger> logger = create_logger("profiler");

// Field numbers of the OTLP trace messages.
namespace field {
// The prefix names the message that owns the number, so equal values in different groups do not
// clash. The numbers are the wire format: a receiver finds a field by its number, not by its name.
constexpr uint32_t REQUEST_RESOURCE_SPANS = 1;
constexpr uint32_t RESOURCE_SPANS_RESOURCE = 1;
constexpr uint32_t RESOURCE_SPANS_SCOPE_SPANS = 2;
constexpr uint32_t RESOURCE_ATTRIBUTES = 1;
constexpr uint32_t SCOPE_SPANS_SCOPE = 1;
constexpr uint32_t SCOPE_SPANS_SPANS = 2;
constexpr uint32_t SCOPE_NAME = 1;
constexpr uint32_t SCOPE_VERSION = 2;
constexpr uint32_t SPAN_TRACE_ID = 1;
constexpr uint32_t SPAN_SPAN_ID = 2;
constexpr uint32_t SPAN_PARENT_SPAN_ID = 4;
constexpr uint32_t SPAN_NAME = 5;
constexpr uint32_t SPAN_KIND = 6;
constexpr uint32_t SPAN_START_TIME = 7;
constexpr uint32_t SPAN_END_TIME = 8;
constexpr uint32_t SPAN_ATTRIBUTES = 9;
constexpr uint32_t SPAN_STATUS = 15;
constexpr uint32_t STATUS_CODE = 3;
constexpr uint32_t KEY_VALUE_KEY = 1;
constexpr uint32_t KEY_VALUE_VALUE = 2;
constexpr uint32_t ANY_STRING = 1;
constexpr uint32_t ANY_BOOL = 2;
constexpr uint32_t ANY_INT = 3;
constexpr uint32_t ANY_DOUBLE = 4;
}  // namespace field

constexpr int32_t SPAN_KIND_INTERNAL = 1;
constexpr int32_t STATUS_CODE_OK = 1;
// First guess of the body size, to save regrowth: 10 scopes reserve 300 * 10 + 1024 = 4024 bytes.
// A larger body still grows the string.
constexpr uint64_t RESERVE_PER_SCOPE = 300;
constexpr uint64_t RESERVE_BASE = 1024;
// These sizes include the terminating zero and have to hold the fixed text around the configured
// value as well; snprintf cuts what does not fit.
constexpr size_t URL_SIZE = 256;
constexpr size_t AUTHORIZATION_SIZE = 256;
constexpr size_t DATASET_HEADER_SIZE = 128;

// 0 means not computed yet.
uint64_t session_id = 0;

// Widens a 32-bit hash to 64 bits: the first hash seeds the second and they become the low and the
// high half, so h1 = 1 and h2 = 2 give 0x0000000200000001. Without a log-shipping id, the process
// id is mixed into the upper half of the time, so that processes starting in the same millisecond
// differ.
uint64_t compute_session_id() {
  const std::string& id = Monitoring::app_session_id;
  if (!id.empty()) {
    uint32_t h1 = murmurhash(id.data(), static_cast<uint32_t>(id.size()), 0);
    uint32_t h2 = murmurhash(id.data(), static_cast<uint32_t>(id.size()), h1);
    return uint64_t{h1} | uint64_t{h2} << 32;
  }
  return static_cast<uint64_t>(unix_time_ms()) ^ static_cast<uint64_t>(getpid()) << 32;
}

// The bytes are laid out low byte first by hand, so the result does not depend on the byte order
// of the machine. The value is also its own seed.
uint32_t hash_u32(uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)};
  return murmurhash(bytes, sizeof(bytes), value);
}

// The shift runs 24, 16, 8, 0: 0x01020304 is stored as 01 02 03 04.
void put_u32_big_endian(uint32_t value, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Writes half of a key-value message; the caller must add the value to the same writer.
void add_key(protozero::pbf_writer& key_value, ConstArray<char> key) {
  key_value.add_string(field::KEY_VALUE_KEY, key.data, key.size);
}

// The key up to its first zero byte.
ConstArray<char> key_before_zero(ConstArray<char> key) {
  // The size test keeps memchr away from the pointer of an empty key. A key of 5 bytes "abc\0\0"
  // comes back with size 3, still pointing into the same memory.
  const void* zero = key.size ? std::memchr(key.data, 0, key.size) : nullptr;
  if (!zero) return key;
  return {static_cast<uint64_t>(static_cast<const char*>(zero) - key.data), key.data};
}

// User data comes in two forms. A block that passes check_signature gives one attribute per entry;
// any other block goes out whole as the single attribute "profiler.user_data", with its size taken
// from the scope and not from a terminator.
void add_user_data_attributes(protozero::pbf_writer& span, const Scope& scope) {
  if (!scope.data || scope.data_size == 0) return;
  if (auto record = ProfilerUserData::check_signature(scope.data, scope.data_size)) {
    for (uint32_t i = 0; i < record->entry_count; ++i) {
      ProfilerUserData::Entry entry = record->entry(i);
      add_string_attribute(span, field::SPAN_ATTRIBUTES, key_before_zero(entry.key), entry.value.data,
                           entry.value.size);
    }
    return;
  }
  add_string_attribute(span, field::SPAN_ATTRIBUTES, str("profiler.user_data"), static_cast<const char*>(scope.data),
                       scope.data_size);
}

// Write callback of curl, which may deliver one answer in several pieces, hence the append. It
// must return the number of bytes it was given; any other number makes curl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

// The first call fixes the value, so a change of Monitoring::app_session_id after it no longer
// reaches the trace ids.
uint64_t otlp_session_id() {
  if (session_id == 0) session_id = compute_session_id();
  return session_id;
}

void otlp_reset_session_id_for_testing() { session_id = 0; }

// The frame number seeds the hash of the session bytes, and each further word is the hash of the
// one before it. There is no random part: the same session and frame give the same id again.
void otlp_trace_id(uint64_t session, int frame, uint8_t out[16]) {
  uint8_t session_bytes[8];
  for (int i = 0; i < 8; ++i) session_bytes[i] = static_cast<uint8_t>(session >> (8 * i));
  uint32_t a = murmurhash(session_bytes, sizeof(session_bytes), static_cast<uint32_t>(frame));
  uint32_t b = hash_u32(a);
  uint32_t c = hash_u32(b);
  uint32_t d = hash_u32(c);
  put_u32_big_endian(a, out);
  put_u32_big_endian(b, out + 4);
  put_u32_big_endian(c, out + 8);
  put_u32_big_endian(d, out + 12);
}

// 258 becomes six zero bytes followed by 01 02. The value 0 would give eight zero bytes, which
// OTLP does not accept as a span id.
void uint64_to_span_id(uint64_t value, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// The pattern shared by the typed helpers: the key is written before the value message opens,
// because a parent writer must not be used while a nested one is open. At the end, any is
// destroyed before key_value, which closes the lengths from the inside out.
void add_string_attribute(protozero::pbf_writer& writer, uint32_t field, ConstArray<char> key, const char* value,
                          uint64_t length) {
  protozero::pbf_writer key_value(writer, field);
  add_key(key_value, key);
  protozero::pbf_writer any(key_value, field::KEY_VALUE_VALUE);
  any.add_string(field::ANY_STRING, value, length);
}

// The number is a varint: small values take one byte, negative ones ten.
void add_int_attribute(protozero::pbf_writer& writer, uint32_t field, ConstArray<char> key, int64_t value) {
  protozero::pbf_writer key_value(writer, field);
  add_key(key_value, key);
  protozero::pbf_writer any(key_value, field::KEY_VALUE_VALUE);
  any.add_int64(field::ANY_INT, value);
}

void add_double_attribute(protozero::pbf_writer& writer, uint32_t field, ConstArray<char> key, double value) {
  protozero::pbf_writer key_value(writer, field);
  add_key(key_value, key);
  protozero::pbf_writer any(key_value, field::KEY_VALUE_VALUE);
  any.add_double(field::ANY_DOUBLE, value);
}

// A false is written out as well, so the value message still carries its type.
void add_bool_attribute(protozero::pbf_writer& writer, uint32_t field, ConstArray<char> key, bool value) {
  protozero::pbf_writer key_value(writer, field);
  add_key(key_value, key);
  protozero::pbf_writer any(key_value, field::KEY_VALUE_VALUE);
  any.add_bool(field::ANY_BOOL, value);
}

// Appends one complete span to scope_spans, which must have no other nested writer open. The id
// buffer serves twice, since add_bytes copies it into the output at once.
void encode_otlp_span(protozero::pbf_writer& scope_spans, const Scope& scope, const uint8_t trace_id[16],
                      uint64_t span_number, uint64_t parent_number, int timeline_index, ConstArray<char> thread_name,
                      long long clock_offset_ns) {
  protozero::pbf_writer span(scope_spans, field::SCOPE_SPANS_SPANS);
  uint8_t id[8];
  span.add_bytes(field::SPAN_TRACE_ID, reinterpret_cast<const char*>(trace_id), 16);
  uint64_to_span_id(span_number, id);
  span.add_bytes(field::SPAN_SPAN_ID, reinterpret_cast<const char*>(id), sizeof(id));
  // Parent 0 stands for a root span, which OTLP expresses by leaving the field out.
  if (parent_number != 0) {
    uint64_to_span_id(parent_number, id);
    span.add_bytes(field::SPAN_PARENT_SPAN_ID, reinterpret_cast<const char*>(id), sizeof(id));
  }
  span.add_string(field::SPAN_NAME, scope.name.data, scope.name.size);
  span.add_enum(field::SPAN_KIND, SPAN_KIND_INTERNAL);
  // This moves the origin and converts no unit: a start of 5000 with an offset of 1000000 is sent
  // as 1005000.
  span.add_fixed64(field::SPAN_START_TIME, static_cast<uint64_t>(scope.start + clock_offset_ns));
  span.add_fixed64(field::SPAN_END_TIME, static_cast<uint64_t>(scope.end + clock_offset_ns));

  constexpr uint32_t A = field::SPAN_ATTRIBUTES;
  add_string_attribute(span, A, str("thread.name"), thread_name.data, thread_name.size);
  add_int_attribute(span, A, str("thread.id"), timeline_index);
  add_int_attribute(span, A, str("profiler.scope_depth"), scope.depth);
  add_double_attribute(span, A, str("profiler.duration_ms"), scope.duration_s * 1000);
  add_double_attribute(span, A, str("profiler.exclusive_ms"), scope.self_s * 1000);
  // The counters are compared as signed numbers: one that wrapped below zero, such as 2^64 - 1,
  // reads as -1 and is left out. The byte count goes out with its count or not at all.
  if (static_cast<int64_t>(scope.alloc_count) > 0) {
    add_int_attribute(span, A, str("memory.alloc_count"), static_cast<int64_t>(scope.alloc_count));
    add_int_attribute(span, A, str("memory.alloc_bytes"), static_cast<int64_t>(scope.alloc_bytes));
  }
  if (static_cast<int64_t>(scope.free_count) > 0) {
    add_int_attribute(span, A, str("memory.free_count"), static_cast<int64_t>(scope.free_count));
    add_int_attribute(span, A, str("memory.free_bytes"), static_cast<int64_t>(scope.free_bytes));
  }
  if (scope.value != 0) {
    add_int_attribute(span, A, str("profiler.async_id"), static_cast<int64_t>(scope.value & ~Profiler::ASYNC_BIT));
  }
  add_user_data_attributes(span, scope);
  if (scope.marker) add_bool_attribute(span, A, str("profiler.is_marker"), true);

  // Opened last, because span cannot take fields while status is open; status is destroyed first
  // and closes inside span.
  protozero::pbf_writer status(span, field::SPAN_STATUS);
  status.add_enum(field::STATUS_CODE, STATUS_CODE_OK);
}

std::string build_otlp_protobuf(Allocator* scratch, int frame, ConstArray<Timeline> timelines,
                                long long clock_offset_ns) {
  AllocatorScope restore(scratch);  // the depth stacks end with the call
  uint8_t trace_id[16];
  otlp_trace_id(otlp_session_id(), frame, trace_id);

  uint64_t scope_count = 0;
  for (const Timeline& timeline : timelines) scope_count += timeline.scopes.size;
  std::string out;
  out.reserve(RESERVE_PER_SCOPE * scope_count + RESERVE_BASE);
  {
    // The block around the writers ends before out is returned, as their destructors still patch
    // lengths into the string.
    protozero::pbf_writer request(out);
    protozero::pbf_writer resource_spans(request, field::REQUEST_RESOURCE_SPANS);
    {
      // This writer needs a block of its own: it has to be closed before scope_spans opens on the
      // same parent.
      protozero::pbf_writer resource(resource_spans, field::RESOURCE_SPANS_RESOURCE);
      constexpr uint32_t A = field::RESOURCE_ATTRIBUTES;
      std::string version = get_version_string();
      add_string_attribute(resource, A, str("service.name"), "vemrafs", 7);
      add_string_attribute(resource, A, str("service.version"), version.data(), version.size());
      const std::string& user_id = Monitoring::user_id;
      const std::string& app_session_id = Monitoring::app_session_id;
      // The ids are empty when log shipping has not started; the attribute is then left out
      // instead of being sent empty.
      if (!user_id.empty()) add_string_attribute(resource, A, str("user.id"), user_id.data(), user_id.size());
      if (!app_session_id.empty()) {
        add_string_attribute(resource, A, str("session.id"), app_session_id.data(), app_session_id.size());
      }
    }
    protozero::pbf_writer scope_spans(resource_spans, field::RESOURCE_SPANS_SCOPE_SPANS);
    {
      protozero::pbf_writer scope(scope_spans, field::SCOPE_SPANS_SCOPE);
      scope.add_string(field::SCOPE_NAME, "vemrafs.profiler");
      scope.add_string(field::SCOPE_VERSION, "1.0.0");
    }
    // Runs on across the timelines, so that span ids stay unique within the trace, and starts at 1
    // because 0 means no parent.
    uint64_t next_span = 1;
    for (uint64_t j = 0; j < timelines.size; ++j) {
      const Timeline& timeline = timelines[j];
      if (timeline.scopes.empty()) continue;
      // The span numbers of the scopes enclosing the current depth.
      DynamicArray<uint64_t> stack(scratch);
      for (const Scope& scope : timeline.scopes) {
        // An open scope has no end time to send; it takes no number either.
        if (scope.open) continue;
        uint64_t number = next_span++;
        uint64_t depth = scope.depth > 0 ? static_cast<uint64_t>(scope.depth) : 0;
        // Relies on scopes being listed with the enclosing one before those inside it. Closed
        // scopes of depth 0, 1, 1 get the numbers 1, 2, 3: the second finds [1] and has parent 1;
        // the third cuts [1, 2] back to [1] and has parent 1 too.
        if (stack.size > depth) stack.resize(depth);
        uint64_t parent = stack.size > 0 ? stack[stack.size - 1] : 0;
        stack.push_back(number);
        encode_otlp_span(scope_spans, scope, trace_id, number, parent, static_cast<int>(j), timeline.name,
                         clock_offset_ns);
      }
    }
  }
  return out;
}

bool send_otlp_traces_protobuf(const char* data, uint64_t size) {
  ProfileScope profile_scope("send_otlp_traces_protobuf");
  // A private copy, so the strings below stay unchanged during the request even if the settings
  // are replaced meanwhile.
  OtlpConfig config = otlp_config();
  if (!config.enabled) return true;

  // One trailing '/' of the endpoint goes: "x/" and "x" give one URL.
  size_t endpoint_size = std::strlen(config.endpoint);
  if (endpoint_size > 0 && config.endpoint[endpoint_size - 1] == '/') --endpoint_size;
  char url[URL_SIZE];
  std::snprintf(url, sizeof(url), "%.*s/v1/traces", static_cast<int>(endpoint_size), config.endpoint);
  char authorization[AUTHORIZATION_SIZE];
  std::snprintf(authorization, sizeof(authorization), "Authorization: Bearer %s", config.token);
  char dataset[DATASET_HEADER_SIZE];
  std::snprintf(dataset, sizeof(dataset), "X-Axiom-Dataset: %s", config.dataset);

  CURL* curl = curl_easy_init();
  if (!curl) {
    logger->warn("[otlp] curl_easy_init failed");
    return false;
  }
  DEFER { curl_easy_cleanup(curl); };
  // curl copies the strings into the list, but the handle keeps a pointer to the list itself,
  // which must therefore live until the transfer is over.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  headers = curl_slist_append(headers, authorization);
  headers = curl_slist_append(headers, dataset);
  DEFER { curl_slist_free_all(headers); };

  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy the body: data has to stay valid until curl_easy_perform returns. The size
  // is given explicitly because protobuf contains zero bytes, at which curl would otherwise end
  // the text.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The option takes a long in milliseconds: 30 seconds become 30000.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(OTLP_TRANSFER_TIMEOUT.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(OTLP_CONNECT_TIMEOUT.count() * 1000));
  // The profiler thread must not have the library arm signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode result = curl_easy_perform(curl);
  // Stays 0 when the transfer itself failed, so the warning then shows http=0.
  long status = 0;
  if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error is still CURLE_OK for curl, hence the test of both: 204 counts as sent, 404 does
  // not.
  if (result == CURLE_OK && status >= 200 && status <= 299) {
    logger->trace("[otlp/pb] sent {}KB protobuf payload", size / 1024);
    return true;
  }
  logger->warn("[otlp/pb] failed to send traces: curl={} ({}) http={} body={}", static_cast<int>(result),
               curl_easy_strerror(result), status, body.empty() ? "(empty)" : body);
  return false;
}

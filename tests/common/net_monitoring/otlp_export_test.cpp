/*
 * Checks the export of profiler frames as OTLP traces, from the encoded bytes to the HTTP request.
 * Hand-made frames go through build_otlp_protobuf and are decoded again by a small reader in this
 * test, so that spans, parents, ids and attributes can be compared as plain values. Further tests
 * send payloads to a capture server to check path, headers and failure logging, and the last one
 * runs the live profiler end to end. The fixture restores the run's identity and switches the
 * export off after each test, since both are process-wide.
 */
#include "common/net_monitoring/otlp_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <protozero/pbf_reader.hpp>

#include "common/net_monitoring/crash_child.h"
#include "common/net_monitoring/crash_report.h"
#include "common/net_monitoring/monitoring.h"
#include "common/net_monitoring/profiler_frames.h"
#include "common/net_monitoring/profiler_output.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"

namespace {

using profiler_test::closed;
using profiler_test::Frame;

// What the tests read back of the request, decoded with protozero's reader
// by the OTLP field numbers.
using AttributeValue = std::variant<std::string, bool, int64_t, double>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

// A span as plain values. Fields absent from the message keep their defaults, so a test can tell a
// missing parent from a present one.
struct DecodedSpan {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;  // empty: none
  std::string name;
  int32_t kind = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  Attributes attributes;
  // Starts at -1 because 0 is a valid status code; a span without a status therefore fails the
  // check for 1.
  int32_t status_code = -1;

  // Returns the first entry with that key, or null when there is none, which tests use to show
  // that an attribute was left out. The pointer is valid only while the span and its attribute
  // list stay unchanged.
  const AttributeValue* attribute(const std::string& key) const {
    for (const auto& [name, value] : attributes) {
      if (name == key) return &value;
    }
    return nullptr;
  }
};

// The two counters record how often the wrapper messages occur, so a test can require that all
// spans share one resource and one scope.
struct DecodedRequest {
  int resource_spans = 0;
  int scope_spans = 0;
  Attributes resource;
  std::string scope_name;
  std::string scope_version;
  std::vector<DecodedSpan> spans;
};

// The reader is a light cursor over bytes it does not own, so passing it by value is cheap, but
// the request body must outlive it. The strings read from it are copies.
std::pair<std::string, AttributeValue> decode_key_value(protozero::pbf_reader key_value) {
  std::pair<std::string, AttributeValue> result;
  while (key_value.next()) {
    if (key_value.tag() == 1) {
      result.first = key_value.get_string();
    } else if (key_value.tag() == 2) {
      protozero::pbf_reader any = key_value.get_message();
      while (any.next()) {
        // The field number inside the value message tells its type, and the variant keeps that
        // type. An int64 3 and a double 3.0 therefore compare as different.
        switch (any.tag()) {
          case 1: result.second = any.get_string(); break;
          case 2: result.second = any.get_bool(); break;
          case 3: result.second = any.get_int64(); break;
          case 4: result.second = any.get_double(); break;
          default: any.skip();
        }
      }
    } else {
      // Each field must be either read or skipped before next() is called again, or the cursor
      // would not move on to the following field.
      key_value.skip();
    }
  }
  return result;
}

DecodedSpan decode_span(protozero::pbf_reader span) {
  DecodedSpan decoded;
  while (span.next()) {
    switch (span.tag()) {
      case 1: decoded.trace_id = span.get_bytes(); break;
      case 2: decoded.span_id = span.get_bytes(); break;
      case 4: decoded.parent_span_id = span.get_bytes(); break;
      case 5: decoded.name = span.get_string(); break;
      case 6: decoded.kind = span.get_enum(); break;
      case 7: decoded.start = span.get_fixed64(); break;
      case 8: decoded.end = span.get_fixed64(); break;
      case 9: decoded.attributes.push_back(decode_key_value(span.get_message())); break;
      // The status is a message of its own, with the code in field 3.
      case 15: {
        protozero::pbf_reader status = span.get_message();
        while (status.next()) {
          if (status.tag() == 3) {
            decoded.status_code = status.get_enum();
          } else {
            status.skip();
          }
        }
        break;
      }
      // An unknown field fails the test here, unlike in the other decoders, so that a new span
      // field cannot go out without a check being added. It is still skipped so that decoding can
      // continue.
      default: ADD_FAILURE() << "unexpected span field " << span.tag(); span.skip();
    }
  }
  return decoded;
}

DecodedRequest decode(const std::string& body) {
  DecodedRequest request;
  protozero::pbf_reader message(body);
  // With a tag given, next passes over all other fields by itself, so no skip is needed in this
  // loop.
  while (message.next(1)) {
    ++request.resource_spans;
    protozero::pbf_reader resource_spans = message.get_message();
    while (resource_spans.next()) {
      if (resource_spans.tag() == 1) {
        protozero::pbf_reader resource = resource_spans.get_message();
        while (resource.next(1)) request.resource.push_back(decode_key_value(resource.get_message()));
      } else if (resource_spans.tag() == 2) {
        ++request.scope_spans;
        protozero::pbf_reader scope_spans = resource_spans.get_message();
        while (scope_spans.next()) {
          if (scope_spans.tag() == 1) {
            protozero::pbf_reader scope = scope_spans.get_message();
            while (scope.next()) {
              if (scope.tag() == 1) {
                request.scope_name = scope.get_string();
              } else if (scope.tag() == 2) {
                request.scope_version = scope.get_string();
              } else {
                scope.skip();
              }
            }
          } else if (scope_spans.tag() == 2) {
            request.spans.push_back(decode_span(scope_spans.get_message()));
          } else {
            scope_spans.skip();
          }
        }
      } else {
        resource_spans.skip();
      }
    }
  }
  return request;
}

// Builds the eight bytes expected for a span number, highest byte first: for 1 the shifts run from
// 56 down to 0 and leave seven zero bytes followed by 0x01.
std::string span_id(uint64_t number) {
  std::string id(8, '\0');
  for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(number >> (56 - 8 * i));
  return id;
}

// Keeps the run's identity and the export settings as the test found them.
class OtlpExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : crash_test::CLEARED_VARIABLES) unsetenv(name);
    saved_session_ = Monitoring::app_session_id;
    saved_user_ = Monitoring::user_id;
    // The id derived for a run is kept after its first use, so it is dropped here; otherwise a
    // test would inherit the one from the test before.
    otlp_reset_session_id_for_testing();
    ASSERT_TRUE(VirtualAllocator::init(&scratch_, PROFILER_TEMP_ALLOCATOR_SIZE));
  }
  void TearDown() override {
    VirtualAllocator::destroy(&scratch_);
    // The identity is restored before the reset, so that the next derived id comes from the
    // restored values and not from those of the test.
    Monitoring::app_session_id = saved_session_;
    Monitoring::user_id = saved_user_;
    otlp_reset_session_id_for_testing();
    profiler_init_otlp(nullptr, nullptr, nullptr);
  }

  // Encodes the frame and decodes it at once. The offset is added to each scope's times.
  DecodedRequest build(int frame, Frame& scopes, long long offset = 0) {
    return decode(build_otlp_protobuf(&scratch_, frame, scopes.timelines(), offset));
  }

  VirtualAllocator scratch_;
  std::string saved_session_;
  std::string saved_user_;
};

TEST_F(OtlpExportTest, SpansNestUnderTheirEnclosingScopeOnTheSameThread) {
  Monitoring::app_session_id = "0123abcd-0000-4000-8000-000000000001";
  Monitoring::user_id = "user-7";
  // The explicit length of 7 keeps the zero byte and the "x" behind it in the key; without it the
  // string would end at "drive" and the cut would not be tested.
  static const std::string kRecord = profiler_test::user_data({{std::string("drive\0x", 7), "d1"}, {"path", "/p"}});
  Frame frame;
  auto& main = frame.thread("main").scopes;
  // On this thread "a" encloses "b" and "c", "c" encloses "d", and "e" begins after "a" has ended.
  // The recorded depths, not a search by time, are given to match that nesting.
  main.push_back(closed("a", 1000, 9000, 0));
  main.push_back(closed("b", 2000, 3000, 1));
  main.push_back(profiler_test::open("open", 3500, 9999, 1));  // no span, stack unchanged
  main.push_back(closed("c", 4000, 8000, 1));
  main.back().alloc_count = 3;
  main.back().alloc_bytes = 96;
  main.push_back(closed("d", 5000, 6000, 2));
  main.back().free_count = 1;
  main.back().free_bytes = 16;
  main.push_back(closed("e", 9500, 9800, 0));
  profiler_test::attach(&main.back(), kRecord);
  frame.thread("idle");  // no scopes, no spans
  auto& other = frame.thread("other").scopes;
  other.push_back(profiler_test::marker("__tick", 7000, 1));  // a depth without enclosing span
  // With the value at 0 the marker carries no asynchronous id, so the attribute must be missing;
  // the scope on the "Async" thread sets the bit and must yield 7.
  other.back().value = 0;
  auto& async = frame.thread("Async").scopes;
  async.push_back(closed("presign", 1500, 2500, 0));
  async.back().value = Profiler::ASYNC_BIT | 7;
  // Bytes that do not form a user data record, so they have to come out whole in a single
  // "profiler.user_data" attribute.
  static const std::string kPlain = "ten bytes!";
  profiler_test::attach(&async.back(), kPlain);

  DecodedRequest request = build(4, frame, 1000000);
  EXPECT_EQ(request.resource_spans, 1);
  EXPECT_EQ(request.scope_spans, 1);
  EXPECT_EQ(request.resource, (Attributes{{"service.name", std::string("vemrafs")},
                                          {"service.version", get_version_string()},
                                          {"user.id", std::string("user-7")},
                                          {"session.id", Monitoring::app_session_id}}));
  EXPECT_EQ(request.scope_name, "vemrafs.profiler");
  EXPECT_EQ(request.scope_version, "1.0.0");

  // Parents are given as span numbers, which count from 1 in output order over all threads. "c" is
  // the third span, so "d" has parent 3. The open scope takes no number, but the idle thread does
  // keep its index, which makes "other" thread 2 and "Async" thread 3.
  struct Expected {
    const char* name;
    uint64_t parent;  // 0: none
    int64_t thread_id;
    int64_t depth;
  };
  const Expected expected[] = {{"a", 0, 0, 0}, {"b", 1, 0, 1}, {"c", 1, 0, 1},      {"d", 3, 0, 2},
                               {"e", 0, 0, 0}, {"__tick", 0, 2, 1}, {"presign", 0, 3, 0}};
  // Asserted before the loop, because the loop indexes expected by the position of the span.
  ASSERT_EQ(request.spans.size(), std::size(expected));
  for (size_t i = 0; i < request.spans.size(); ++i) {
    const DecodedSpan& span = request.spans[i];
    SCOPED_TRACE(span.name);
    EXPECT_EQ(span.name, expected[i].name);
    EXPECT_EQ(span.span_id, span_id(i + 1));
    EXPECT_EQ(span.parent_span_id, expected[i].parent ? span_id(expected[i].parent) : "");
    EXPECT_EQ(span.trace_id, request.spans[0].trace_id);
    // In OTLP kind 1 is an internal span, and status code 1 means OK.
    EXPECT_EQ(span.kind, 1);
    EXPECT_EQ(span.status_code, 1);
    EXPECT_EQ(*span.attribute("thread.id"), AttributeValue(expected[i].thread_id));
    EXPECT_EQ(*span.attribute("profiler.scope_depth"), AttributeValue(expected[i].depth));
  }
  const DecodedSpan& a = request.spans[0];
  // The offset moves both ends: 1000 + 1000000 = 1001000 and 9000 + 1000000 = 1009000.
  EXPECT_EQ(a.start, 1001000u);
  EXPECT_EQ(a.end, 1009000u);
  EXPECT_EQ(a.trace_id.size(), 16u);
  // The whole list is compared, so order counts, and a scope without allocations must have no
  // memory attributes. The durations are written as the calculation, 8000 ns being 0.008 ms,
  // because doubles are compared exactly here.
  EXPECT_EQ(a.attributes, (Attributes{{"thread.name", std::string("main")},
                                      {"thread.id", int64_t{0}},
                                      {"profiler.scope_depth", int64_t{0}},
                                      {"profiler.duration_ms", 8000 / 1e9 * 1000},
                                      {"profiler.exclusive_ms", 8000 / 1e9 * 1000}}));
  EXPECT_EQ(*request.spans[2].attribute("memory.alloc_count"), AttributeValue(int64_t{3}));
  EXPECT_EQ(*request.spans[2].attribute("memory.alloc_bytes"), AttributeValue(int64_t{96}));
  // "c" allocates but frees nothing, and a count of zero is left out and not sent as 0.
  EXPECT_EQ(request.spans[2].attribute("memory.free_count"), nullptr);
  EXPECT_EQ(*request.spans[3].attribute("memory.free_bytes"), AttributeValue(int64_t{16}));
  // A record's entries become attributes, keys cut at a zero byte.
  EXPECT_EQ(*request.spans[4].attribute("drive"), AttributeValue(std::string("d1")));
  EXPECT_EQ(*request.spans[4].attribute("path"), AttributeValue(std::string("/p")));
  // A marker is a span of no length.
  const DecodedSpan& tick = request.spans[5];
  EXPECT_EQ(tick.start, tick.end);
  EXPECT_EQ(*tick.attribute("profiler.is_marker"), AttributeValue(true));
  EXPECT_EQ(tick.attribute("profiler.async_id"), nullptr);
  EXPECT_EQ(*tick.attribute("thread.name"), AttributeValue(std::string("other")));
  const DecodedSpan& presign = request.spans[6];
  EXPECT_EQ(*presign.attribute("profiler.async_id"), AttributeValue(int64_t{7}));
  EXPECT_EQ(*presign.attribute("profiler.user_data"), AttributeValue(std::string("ten bytes!")));
  EXPECT_EQ(presign.attribute("profiler.is_marker"), nullptr);
}

TEST_F(OtlpExportTest, EveryFrameIsATraceOfItsOwn) {
  Frame frame;
  frame.thread("main").scopes.push_back(closed("a", 1000, 2000, 0));
  frame.thread("main2").scopes.push_back(closed("b", 1000, 2000, 0));

  // Without a session id from log shipping the run's id comes from the
  // time and the process id of the first export.
  Monitoring::app_session_id.clear();
  int64_t before = unix_time_ms();
  DecodedRequest first = build(1, frame);
  DecodedRequest second = build(2, frame);
  int64_t after = unix_time_ms();
  // The shift binds tighter than the exclusive or, so the process id is moved to the upper half
  // and then cancelled out of the id. What is left is the time in milliseconds, which must lie
  // between the two readings around the first export.
  uint64_t time_part = otlp_session_id() ^ static_cast<uint64_t>(getpid()) << 32;
  EXPECT_GE(time_part, static_cast<uint64_t>(before));
  EXPECT_LE(time_part, static_cast<uint64_t>(after));
  ASSERT_EQ(first.spans.size(), 2u);
  ASSERT_EQ(second.spans.size(), 2u);
  EXPECT_NE(first.spans[0].trace_id, second.spans[0].trace_id);
  // Threads of one frame share its trace, while span numbers start again at 1 in each frame; only
  // the trace id keeps the spans of two frames apart.
  EXPECT_EQ(first.spans[1].trace_id, first.spans[0].trace_id);
  EXPECT_EQ(second.spans[0].span_id, span_id(1));
  EXPECT_EQ(second.spans[1].span_id, span_id(2));
  for (const auto& [key, value] : first.resource) EXPECT_NE(key, "session.id");

  // With the session id the ids follow from it alone: the same for the same
  // run and frame, different for another run.
  Monitoring::app_session_id = "11111111-2222-4333-8444-555555555555";
  // Needed for the new session id to take effect, since the id from the first export is still
  // held.
  otlp_reset_session_id_for_testing();
  std::string with_session = build(1, frame).spans[0].trace_id;
  otlp_reset_session_id_for_testing();
  // Derived anew after a reset and still equal, so no clock reading or random value goes into it.
  EXPECT_EQ(build(1, frame).spans[0].trace_id, with_session);
  EXPECT_NE(build(2, frame).spans[0].trace_id, with_session);
  Monitoring::app_session_id = "11111111-2222-4333-8444-555555555556";
  otlp_reset_session_id_for_testing();
  EXPECT_NE(build(1, frame).spans[0].trace_id, with_session);
}

TEST_F(OtlpExportTest, PostsToTracesPathOfTheEndpoint) {
  struct Case {
    const char* suffix;
    const char* target;
  };
  // One trailing slash of the endpoint is dropped before the path is added, and no more than one:
  // "//" still leaves a slash in front of "/v1/traces".
  const Case cases[] = {{"", "/v1/traces"}, {"/", "/v1/traces"}, {"//", "//v1/traces"}};
  crash_test::CaptureServer server(204);
  ASSERT_TRUE(server.start());
  // The payload contains a zero byte, so its length is given; a body cut at that byte would fail
  // the comparison.
  const std::string payload("\x0a\x00\x01\x02", 4);
  for (const Case& c : cases) {
    profiler_init_otlp("secret-token", "traces-ds", (server.endpoint() + c.suffix).c_str());
    EXPECT_TRUE(send_otlp_traces_protobuf(payload.data(), payload.size())) << c.suffix;
  }
  std::vector<crash_test::CaptureServer::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, cases[i].target);
    EXPECT_EQ(request.body, payload);
    ASSERT_NE(request.header("content-type"), nullptr);
    EXPECT_EQ(*request.header("content-type"), "application/x-protobuf");
    ASSERT_NE(request.header("authorization"), nullptr);
    EXPECT_EQ(*request.header("authorization"), "Bearer secret-token");
    ASSERT_NE(request.header("x-axiom-dataset"), nullptr);
    EXPECT_EQ(*request.header("x-axiom-dataset"), "traces-ds");
  }
}

TEST_F(OtlpExportTest, FailuresAreLoggedWithTheServiceAnswer) {
  struct Case {
    int status;
    const char* body;
    const char* logged;
  };
  // An answer outside the success range is a failure even though the transfer itself worked, hence
  // curl=0 beside the HTTP status. An empty body is written as "(empty)" so that the line does not
  // just break off.
  const Case cases[] = {
      {401, "invalid token", "[otlp/pb] failed to send traces: curl=0 (No error) http=401 body=invalid token"},
      {500, "", "[otlp/pb] failed to send traces: curl=0 (No error) http=500 body=(empty)"},
  };
  for (const Case& c : cases) {
    crash_test::CaptureServer server;
    server.set_reply(c.status, c.body);
    ASSERT_TRUE(server.start());
    profiler_init_otlp("token", nullptr, server.endpoint().c_str());
    // Created anew for each case, so the single expected warning can only come from this send.
    LogCapture log(spdlog::get("profiler"));
    EXPECT_FALSE(send_otlp_traces_protobuf("x", 1));
    EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{c.logged});
  }

  // Nobody listening: the transfer fails and is logged; nothing is retried.
  int port;
  {
    // Started only to obtain a port; at the end of the block the server is gone, and a connection
    // to that port is refused.
    crash_test::CaptureServer gone;
    ASSERT_TRUE(gone.start());
    port = std::stoi(gone.endpoint().substr(gone.endpoint().rfind(':') + 1));
  }
  profiler_init_otlp("token", nullptr, ("http://127.0.0.1:" + std::to_string(port)).c_str());
  LogCapture log(spdlog::get("profiler"));
  EXPECT_FALSE(send_otlp_traces_protobuf("x", 1));
  std::vector<std::string> warnings = log.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // Code 7 is curl's "could not connect". Only the start of the line is compared, because the
  // error text in the brackets differs between curl versions.
  EXPECT_EQ(warnings[0].rfind("[otlp/pb] failed to send traces: curl=7 (", 0), 0u) << warnings[0];

  // Disabled: nothing to send counts as success.
  profiler_init_otlp(nullptr, nullptr, nullptr);
  EXPECT_TRUE(send_otlp_traces_protobuf("x", 1));
}

TEST_F(OtlpExportTest, EachDetailedFrameIsPostedAsItsOwnTrace) {
  crash_test::CaptureServer server(200);
  ASSERT_TRUE(server.start());
  ScratchDirectory root;
  profiler_start(OSPath(str(root.path())), false, std::chrono::hours(1));
  profiler_init_otlp("token", "traces", server.endpoint().c_str());
  ASSERT_NE(*profiler_thread_begin("main"), nullptr);
  // Standard output is captured over both ticks so that what the profiler prints does not mix with
  // the test's own output.
  testing::internal::CaptureStdout();
  { ProfileScope scope("first"); }
  // The braces above close the scope before the tick ends the frame; a scope still open would give
  // no span.
  profiler_tick_frame();
  { ProfileScope scope("second"); }
  profiler_tick_frame();
  testing::internal::GetCapturedStdout();
  profiler_thread_end();
  // The profiler is stopped before the requests are read, so that both frames have been dealt with
  // by then.
  profiler_stop();

  std::vector<crash_test::CaptureServer::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  DecodedRequest first = decode(requests[0].body);
  DecodedRequest second = decode(requests[1].body);
  ASSERT_FALSE(first.spans.empty());
  ASSERT_FALSE(second.spans.empty());
  EXPECT_EQ(first.spans[0].name, "first");
  EXPECT_EQ(first.spans[0].span_id, span_id(1));
  EXPECT_EQ(second.spans[0].span_id, span_id(1));
  EXPECT_NE(first.spans[0].trace_id, second.spans[0].trace_id);
  // Span times are Unix-epoch nanoseconds.
  uint64_t now_ns = static_cast<uint64_t>(unix_time_ms()) * 1000000;
  // The subtraction is unsigned: a start later than now would wrap to a huge number and fail too,
  // so this bounds the time on both sides to the last minute.
  EXPECT_LT(now_ns - first.spans[0].start, uint64_t{60} * 1000000000);
}

}  // namespace

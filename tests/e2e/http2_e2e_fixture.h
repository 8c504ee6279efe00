// Shared fixture of the HTTP client's end-to-end tests: the client and
// the loopback test server run in this process; requests are queued, the
// main loop is run until their callback came, and their outcome is read.
//
// Thread safety: the test thread owns everything here; completion
// callbacks run on it through the main loop.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http2/http2.h"
#include "common/http2/http2_internal.h"
#include "common/io_context.h"
#include "e2e/test_server_harness.h"
#include "support/scratch_directory.h"
#include "test_server.h"

namespace http2_e2e {


inline constexpr auto CALLBACK_DEADLINE = std::chrono::seconds(30);
inline const char* const CONFIG = R"({"users": [{"user": "alice@example.com", "access_token": "access-alice",
                                            "drives": ["team/drive"]}]})";
// A loopback port nothing listens on: connections are refused at once.
inline constexpr const char* REFUSED_URL = "http://127.0.0.1:9/nothing";

struct Completion {
  int calls = 0;
  Http2Request::State state = Http2Request::QUEUED;
};

inline void on_complete(ThreadSafeEntityId, Http2Request::State state, void* user_data) {
  auto* completion = static_cast<Completion*>(user_data);
  ++completion->calls;
  completion->state = state;
}

// Runs the main loop until the completion has been called or the deadline.
inline bool wait_for(const Completion& completion) {
  auto deadline = std::chrono::steady_clock::now() + CALLBACK_DEADLINE;
  while (completion.calls == 0 && std::chrono::steady_clock::now() < deadline) {
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return completion.calls > 0;
}

struct Outcome {
  Http2Request::State state = Http2Request::QUEUED;
  int http_status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t redirects = 0;
  uint32_t retry_count = 0;
  uint64_t backoff_ms = 0;
  bool sent_authorization = false;

  std::string header(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return h.second;
    }
    return {};
  }
};

class Http2E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Http2::init()); }
  static void TearDownTestSuite() { Http2::destroy(); }

  void SetUp() override {
    std::string root = scratch.file("root");
    ::mkdir(root.c_str(), 0755);
    test_server_e2e::write_file(root + "/config.json", CONFIG);
    test_server::TestServerOptions options;
    options.root = root;
    server = std::make_unique<test_server::TestServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    token = "Bearer " + server->issue_drive_token("alice@example.com", "team/drive", nullptr);
  }
  void TearDown() override { server->stop(); }

  // Queues params, waits for the callback and reads the outcome; the
  // queue reference is given back.
  Outcome run(Http2RequestParams* params) {
    Completion completion;
    params->callback = on_complete;
    params->user_data = &completion;
    ThreadSafeEntityId id = Http2::queue(params);
    EXPECT_TRUE(id);
    EXPECT_TRUE(wait_for(completion));
    EXPECT_EQ(completion.calls, 1);
    return read_outcome(id, completion.state);
  }

  static Outcome read_outcome(ThreadSafeEntityId id, Http2Request::State state) {
    Outcome outcome;
    outcome.state = state;
    auto* request = static_cast<Http2RequestImpl*>(Http2::fetch_and_ref(id));
    if (!request) return outcome;
    outcome.http_status = request->http_status;
    outcome.body.assign(request->response_body.data ? request->response_body.data : "", request->response_body.size);
    for (const HttpHeader& h : request->response_headers) {
      outcome.headers.emplace_back(std::string(h.first.data, h.first.size), std::string(h.second.data, h.second.size));
    }
    outcome.redirects = request->redirects.size;
    outcome.retry_count = request->retry_count;
    outcome.backoff_ms = request->backoff_ms;
    outcome.sent_authorization = find_header(request->params->headers, str("Authorization")).size != 0;
    Http2::unref(id);
    Http2::unref(id);  // the queue reference
    return outcome;
  }

  // Stores content as a blob of team/drive through the control endpoint.
  std::string seed_blob(const std::string& content) {
    std::string id = test_server_e2e::main_blob_id(content);
    std::string url = server->origin() + "/_control/blob/team/drive/" + id;
    AllocatorFixed<1024> arena;
    Http2RequestBuilder builder(&arena);
    builder.params->method = Http2Request::PUT;
    builder.params->url = {url.size(), url.data()};
    builder.params->send_data = {content.size(), content.data()};
    Outcome outcome = run(builder.params);
    EXPECT_EQ(outcome.http_status, 201) << outcome.body;
    return server->origin() + "/team/drive/blob/" + id + ".data";
  }

  void add_fault(const std::string& json) {
    test_server::FaultRule rule;
    std::string error;
    ASSERT_TRUE(test_server::parse_fault_rule(nlohmann::json::parse(json), &rule, &error)) << error;
    server->faults().add(rule);
  }

  static std::string content_of(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) >> 7);
    return content;
  }

  ScratchDirectory scratch;
  std::unique_ptr<test_server::TestServer> server;
  std::string token;
  AllocatorFixed<4096> arena;
};

inline Http2RequestBuilder get(Allocator* arena, const std::string& url, const std::string& authorization) {
  Http2RequestBuilder builder(arena);
  builder.params->url = arena->copy_string({url.size(), url.data()});
  if (!authorization.empty()) builder.set_header("Authorization", arena->copy_string({authorization.size(), authorization.data()}));
  return builder;
}

}  // namespace http2_e2e

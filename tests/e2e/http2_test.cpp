// The HTTP client against the loopback test server, run in this process:
// ranges, retries and their backoffs, status and length checks, redirect
// limits, aborts, the request chunk pool and the signed URL cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/http2/http2.h"
#include "common/http2/http2_internal.h"
#include "common/io_context.h"
#include "e2e/test_server_harness.h"
#include "support/scratch_directory.h"
#include "test_server.h"

namespace {

constexpr auto CALLBACK_DEADLINE = std::chrono::seconds(30);
const char* const CONFIG = R"({"users": [{"user": "alice@example.com", "access_token": "access-alice",
                                            "drives": ["team/drive"]}]})";
// A loopback port nothing listens on: connections are refused at once.
constexpr const char* REFUSED_URL = "http://127.0.0.1:9/nothing";

struct Completion {
  int calls = 0;
  Http2Request::State state = Http2Request::QUEUED;
};

void on_complete(ThreadSafeEntityId, Http2Request::State state, void* user_data) {
  auto* completion = static_cast<Completion*>(user_data);
  ++completion->calls;
  completion->state = state;
}

// Runs the main loop until the completion has been called or the deadline.
bool wait_for(const Completion& completion) {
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

Http2RequestBuilder get(Allocator* arena, const std::string& url, const std::string& authorization) {
  Http2RequestBuilder builder(arena);
  builder.params->url = arena->copy_string({url.size(), url.data()});
  if (!authorization.empty()) builder.set_header("Authorization", arena->copy_string({authorization.size(), authorization.data()}));
  return builder;
}

TEST_F(Http2E2E, RangedGetAsksForTheLastByteInclusiveAndFollowsTheSignedRedirect) {
  std::string content = content_of(3 << 20);
  std::string url = seed_blob(content);

  Http2RequestBuilder ranged = get(&arena, url, token);
  ranged.set_range(0, 1048576);
  Outcome outcome = run(ranged.params);
  EXPECT_EQ(outcome.state, Http2Request::DONE);
  EXPECT_EQ(outcome.http_status, 206);
  EXPECT_EQ(outcome.header("content-range"), "bytes 0-1048575/" + std::to_string(content.size()));
  EXPECT_EQ(outcome.body, content.substr(0, 1048576));
  EXPECT_EQ(outcome.redirects, 1u);

  Outcome whole = run(get(&arena, url, token).params);  // range_min -1: no range sent
  EXPECT_EQ(whole.http_status, 200);
  EXPECT_EQ(whole.body.size(), content.size());
}

TEST_F(Http2E2E, RefusedConnectionIsRetriedWithGrowingJitteredBackoffs) {
  Http2RequestBuilder builder = get(&arena, REFUSED_URL, "");
  builder.params->max_retries = 3;
  builder.params->retry_base_ms = 50;
  builder.params->retry_max_ms = 3000;
  Outcome outcome = run(builder.params);
  EXPECT_EQ(outcome.state, Http2Request::ERR_TRANSPORT);
  EXPECT_EQ(outcome.retry_count, 3u);
  // 50 jittered, then doubled from the jittered value twice, each jittered:
  // the third lies in [0.8^3, 1.2^3) * 200.
  EXPECT_GE(outcome.backoff_ms, 102u);
  EXPECT_LT(outcome.backoff_ms, 346u);
  EXPECT_EQ(outcome.http_status, -1);
}

TEST_F(Http2E2E, OnlyOverloadStatusesAreRetriedFromTheOverloadBase) {
  std::string url = seed_blob(content_of(1000));
  struct Case {
    int status;
    bool require_2xx;
    Http2Request::State state;
    int final_status;
    uint32_t retries;
  } cases[] = {
      {429, false, Http2Request::DONE, 200, 1},
      {502, true, Http2Request::DONE, 200, 1},
      {503, false, Http2Request::DONE, 503, 0},
      {503, true, Http2Request::ERR_STATUS, 503, 0},
      {404, false, Http2Request::DONE, 404, 0},
  };
  for (const Case& c : cases) {
    add_fault(R"({"route": "blob", "action": "status", "status": )" + std::to_string(c.status) + "}");
    Http2RequestBuilder builder = get(&arena, url, token);
    builder.params->max_retries = 3;
    builder.params->retry_base_ms = 5000;  // would show if the ordinary pair were used
    builder.params->overload_base_ms = 100;
    builder.params->overload_max_ms = 1000;
    builder.params->require_2xx = c.require_2xx;
    Outcome outcome = run(builder.params);
    EXPECT_EQ(outcome.state, c.state) << c.status;
    EXPECT_EQ(outcome.http_status, c.final_status) << c.status;
    EXPECT_EQ(outcome.retry_count, c.retries) << c.status;
    if (c.retries) {
      EXPECT_GE(outcome.backoff_ms, 80u);
      EXPECT_LT(outcome.backoff_ms, 120u);
    }
  }
}

TEST_F(Http2E2E, LengthAndRedirectLimitsEndTheRequestBeforeAnyBody) {
  std::string content = content_of(5000);
  std::string url = seed_blob(content);

  add_fault(R"({"route": "storage_get", "action": "wrong_length", "length_delta": -10})");
  Http2RequestBuilder checked = get(&arena, url, token);
  checked.params->expected_length = static_cast<int64_t>(content.size());
  Outcome mismatch = run(checked.params);
  EXPECT_EQ(mismatch.state, Http2Request::ERR_LENGTH_MISMATCH);
  EXPECT_EQ(mismatch.body.size(), 0u);

  Http2RequestBuilder exact = get(&arena, url, token);
  exact.params->expected_length = static_cast<int64_t>(content.size());
  Outcome exact_outcome = run(exact.params);
  EXPECT_EQ(exact_outcome.state, Http2Request::DONE);  // the redirect's own length does not count

  Http2RequestBuilder no_redirects = get(&arena, url, token);
  no_redirects.params->max_redirects = 0;
  Outcome limited = run(no_redirects.params);
  EXPECT_EQ(limited.state, Http2Request::ERR_TOO_MANY_REDIRECTS);
  EXPECT_EQ(limited.redirects, 1u);

  // A status outside the accepted ones ends it; a followed redirect is not
  // held against the list.
  static const int only_206[] = {206};
  Http2RequestBuilder picky = get(&arena, url, token);
  picky.params->accepted_statuses = {1, only_206};
  Outcome refused = run(picky.params);
  EXPECT_EQ(refused.state, Http2Request::ERR_STATUS);
  EXPECT_EQ(refused.http_status, 200);
  EXPECT_EQ(refused.redirects, 1u);
}

TEST_F(Http2E2E, AbortDuringRetryWaitEndsOnceWithAborted) {
  Completion completion;
  Http2RequestBuilder builder = get(&arena, REFUSED_URL, "");
  builder.params->max_retries = 3;
  builder.params->retry_base_ms = 3000;
  builder.params->callback = on_complete;
  builder.params->user_data = &completion;
  ThreadSafeEntityId id = Http2::queue(builder.params);
  ASSERT_TRUE(id);
  // The refused first try fails within milliseconds; the retry wait that
  // follows lasts at least 2,400 ms (3,000 ms with jitter down to 0.8), so a
  // second leaves room on both sides on a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Http2::abort(id);
  ASSERT_TRUE(wait_for(completion));
  EXPECT_EQ(completion.state, Http2Request::ABORTED);
  // Neither the cancelled timer nor a second abort finishes it again.
  Http2::abort(id);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(completion.calls, 1);
  Outcome outcome = read_outcome(id, completion.state);
  EXPECT_EQ(outcome.retry_count, 1u);

  // A request aborted right after it is queued gets one aborted callback.
  // The HTTP thread may already have made its first try by then, so at most
  // that one failed try is counted.
  Completion early;
  builder.params->user_data = &early;
  ThreadSafeEntityId queued = Http2::queue(builder.params);
  Http2::abort(queued);
  ASSERT_TRUE(wait_for(early));
  EXPECT_EQ(early.state, Http2Request::ABORTED);
  EXPECT_EQ(early.calls, 1);
  EXPECT_LE(read_outcome(queued, early.state).retry_count, 1u);
}

TEST_F(Http2E2E, The4097thLiveRequestFailsUntilOneIsReleased) {
  Http2RequestBuilder builder = get(&arena, REFUSED_URL, "");
  std::vector<ThreadSafeEntityId> ids;
  for (uint64_t i = 0; i < Http2::MAX_CHUNKS; ++i) {
    ids.push_back(Http2::queue(builder.params));
    ASSERT_TRUE(ids.back()) << i;
  }
  uint64_t refused_before = Http2::get_chunk_pool_exhausted_count();
  EXPECT_FALSE(Http2::queue(builder.params));
  EXPECT_EQ(Http2::get_chunk_pool_exhausted_count(), refused_before + 1);
  Http2::unref(ids.back());
  ids.back() = Http2::queue(builder.params);
  EXPECT_TRUE(ids.back());
  for (ThreadSafeEntityId id : ids) Http2::unref(id);
}

TEST_F(Http2E2E, SignedUrlIsReusedWithoutAuthorizationAndA401FallsBackOnce) {
  std::string url = seed_blob(content_of(70000));
  auto cached_get = [&] {
    Http2RequestBuilder builder = get(&arena, url, token);
    builder.params->use_signed_url_cache = true;
    return run(builder.params);
  };
  Outcome first = cached_get();
  EXPECT_EQ(first.state, Http2Request::DONE);
  EXPECT_EQ(first.redirects, 1u);

  Outcome second = cached_get();
  EXPECT_EQ(second.http_status, 200);
  EXPECT_EQ(second.redirects, 0u);  // straight to the storage URL
  EXPECT_FALSE(second.sent_authorization);
  EXPECT_EQ(second.body.size(), 70000u);

  // Another credential does not match: the request keeps its header and
  // goes to the drive server.
  Http2RequestBuilder other = get(&arena, url, token + "x");
  other.params->use_signed_url_cache = true;
  Outcome unmatched = run(other.params);
  EXPECT_TRUE(unmatched.sent_authorization);
  EXPECT_EQ(unmatched.http_status, 401);

  add_fault(R"({"route": "storage_get", "action": "status", "status": 401})");
  Outcome fallback = cached_get();
  EXPECT_EQ(fallback.state, Http2Request::DONE);
  EXPECT_EQ(fallback.http_status, 200);
  EXPECT_EQ(fallback.redirects, 1u);  // restarted on its own URL, redirected afresh
  EXPECT_TRUE(fallback.sent_authorization);
  EXPECT_EQ(fallback.retry_count, 0u);
}

}  // namespace

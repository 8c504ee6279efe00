// The HTTP client against the loopback test server, run in this process:
// ranges, retries and their backoffs, status and length checks, redirect
// limits, aborts, the request chunk pool and the signed URL cache.
#include "e2e/http2_e2e_fixture.h"

namespace {

using namespace http2_e2e;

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

TEST_F(Http2E2E, AtMostFiveRedirectsAreFollowedWhateverTheParamsAllow) {
  auto hops = [&](int count) { return server->origin() + "/_hop/" + std::to_string(count) + "?to=/_control/faults"; };
  for (int32_t max_redirects : {-1, 10}) {
    SCOPED_TRACE(max_redirects);
    Http2RequestBuilder five = get(&arena, hops(5), "");
    five.params->max_redirects = max_redirects;
    Outcome followed = run(five.params);
    EXPECT_EQ(followed.state, Http2Request::DONE);
    EXPECT_EQ(followed.http_status, 200);
    EXPECT_EQ(followed.redirects, 5u);

    Http2RequestBuilder six = get(&arena, hops(6), "");
    six.params->max_redirects = max_redirects;
    Outcome refused = run(six.params);
    EXPECT_EQ(refused.state, Http2Request::ERR_TOO_MANY_REDIRECTS);
    EXPECT_EQ(refused.redirects, 6u);
  }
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

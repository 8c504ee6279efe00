/*
 * Checks a cache that keeps a signed URL for a limited time under the pair of request URL and
 * Authorization value. Its functions take no cache object and share one set of entries, so the
 * fixture clears them after each test. The current time is passed in as a number, which lets the
 * tests step across an expiry without sleeping.
 */
#include "common/http2/signed_url_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t T0 = 1700000000000;

std::string lookup(const char* url, const char* authorization, int64_t now_ms) {
  // The arena ends with this call, so the result is copied into a std::string first. A miss comes
  // back as an empty string.
  AllocatorFixed<256> arena;
  ConstArray<char> found = signed_url_cache_lookup(str(url), str(authorization), &arena, now_ms);
  if (found.size) {
    // The text must be followed by a zero byte that size does not count, so that it can also be
    // used as a C string.
    EXPECT_EQ(found.data[found.size], 0);
  }
  return std::string(found.data ? found.data : "", found.size);
}

class SignedUrlCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { signed_url_cache_clear(); }
};

TEST_F(SignedUrlCacheTest, MatchesOnlyTheSameUrlAndAuthorizationWhileFresh) {
  signed_url_cache_insert(str("http://h/blob/a.data"), str("Bearer t1"), str("http://s/a?sig=1"), T0);
  struct Case {
    const char* url;
    const char* authorization;
    int64_t now;
    const char* expected;
  } cases[] = {
      {"http://h/blob/a.data", "Bearer t1", T0 + 1000, "http://s/a?sig=1"},
      {"http://h/blob/a.data", "Bearer t2", T0, ""},   // other credentials
      {"http://h/blob/a.data", "", T0, ""},            // no credentials
      {"http://h/blob/A.data", "Bearer t1", T0, ""},   // no normalisation
      {"http://h/blob/a.data", "Bearer t1", T0 + SIGNED_URL_CACHE_TTL_MS, "http://s/a?sig=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.url, c.authorization, c.now), c.expected) << c.url << c.authorization;
  EXPECT_EQ(signed_url_cache_size(), 1u);
}

TEST_F(SignedUrlCacheTest, ExpiredEntryIsNeverUsedAndIsDroppedByLookupOrSweep) {
  signed_url_cache_insert(str("u1"), str(""), str("s1"), T0);
  signed_url_cache_insert(str("u2"), str(""), str("s2"), T0 + 10);
  signed_url_cache_insert(str("u3"), str(""), str("s3"), T0 + 100000);
  // Past the first two expiries, before the sweep: the lookup removes
  // what it meets, swapping the last entry in and looking at it too.
  EXPECT_EQ(lookup("u2", "", T0 + SIGNED_URL_CACHE_TTL_MS + 11), "");
  // At this time u1 is 11 ms and u2 1 ms past its expiry, so one lookup for u2 drops both and
  // leaves u3.
  EXPECT_EQ(signed_url_cache_size(), 1u);
  EXPECT_EQ(lookup("u3", "", T0 + SIGNED_URL_CACHE_TTL_MS + 11), "s3");

  signed_url_cache_sweep(T0 + 100000 + SIGNED_URL_CACHE_TTL_MS);
  EXPECT_EQ(signed_url_cache_size(), 1u);  // expiring exactly now is not below now
  signed_url_cache_sweep(T0 + 100001 + SIGNED_URL_CACHE_TTL_MS);
  EXPECT_EQ(signed_url_cache_size(), 0u);
}

TEST_F(SignedUrlCacheTest, InsertRefreshesAnExistingKeyAndRemoveDropsIt) {
  signed_url_cache_insert(str("u"), str("a"), str("old"), T0);
  signed_url_cache_insert(str("u"), str("a"), str("new"), T0 + 200000);
  EXPECT_EQ(signed_url_cache_size(), 1u);
  // One millisecond after the first insert would have expired, so only the renewed time keeps the
  // entry alive.
  EXPECT_EQ(lookup("u", "a", T0 + SIGNED_URL_CACHE_TTL_MS + 1), "new");  // the refresh restarted the clock
  signed_url_cache_insert(str("u"), str("b"), str("other"), T0);
  // Both parts of the key must match: the entry for the same URL under "b" stays.
  signed_url_cache_remove(str("u"), str("a"));
  EXPECT_EQ(lookup("u", "a", T0), "");
  EXPECT_EQ(lookup("u", "b", T0), "other");
}

}  // namespace

/*
 * Checks that parse_remote_uri cuts an http or https address into host, origin and path, and that
 * write_remote_uri joins an origin with a path again. The host keeps its port, the origin is the
 * scheme plus that host, and the path takes the rest. Parsing reports bad input through its return
 * value, so the tests assert success before they read the fields.
 */
#include "abstract/utils/remote_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty slice may carry a null pointer, so a literal stands in for it.
std::string remote_uri_text(ConstArray<char> value) { return std::string(value.data ? value.data : "", value.size); }

TEST(RemoteUriTest, SplitsSchemeHostAndPath) {
  // A missing path becomes "/", while query and fragment stay part of the path. An empty host is
  // accepted.
  const struct {
    const char* input;
    bool https;
    const char* host;
    const char* origin;
    const char* path;
  } cases[] = {
      {"https://drive.example.com:8443", true, "drive.example.com:8443", "https://drive.example.com:8443", "/"},
      {"http://127.0.0.1:9000/api/v1", false, "127.0.0.1:9000", "http://127.0.0.1:9000", "/api/v1"},
      {"https://h/", true, "h", "https://h", "/"},
      {"http://h/a?q=1#f", false, "h", "http://h", "/a?q=1#f"},
      {"http://", false, "", "http://", "/"},
      {"https://", true, "", "https://", "/"},
      {"http:///x", false, "", "http://", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    RemoteUri uri;
    ASSERT_TRUE(parse_remote_uri(str(c.input), &uri));
    EXPECT_EQ(uri.https, c.https);
    EXPECT_EQ(remote_uri_text(uri.host), c.host);
    EXPECT_EQ(remote_uri_text(uri.origin), c.origin);
    EXPECT_EQ(remote_uri_text(uri.path), c.path);
  }
}

TEST(RemoteUriTest, AcceptsOnlyLowerCaseHttpAndHttps) {
  for (const char* input : {"HTTPS://h/", "Http://h", "ftp://h/", "ws://h/x", "wss://h", "http:/", "https:/",
                            "https:", "h/x", "", " http://h"}) {
    SCOPED_TRACE(input);
    RemoteUri uri;
    EXPECT_FALSE(parse_remote_uri(str(input), &uri));
  }
}

TEST(RemoteUriTest, WriteJoinsOriginAndPath) {
  AllocatorFixed<64> allocator;
  RemoteUri uri;
  ASSERT_TRUE(parse_remote_uri(str("https://h:1/a/b"), &uri));
  // The parsed path "/a/b" plays no part here: only the origin is reused, followed by the new
  // path.
  ConstArray<char> written = write_remote_uri(&allocator, uri.origin, str("/c"));
  EXPECT_EQ(remote_uri_text(written), "https://h:1/c");
  EXPECT_EQ(written.data[written.size], 0);
}

}  // namespace

// Which redirect targets the HTTP client follows.
#include <gtest/gtest.h>

#include "common/http2/http2_internal.h"

namespace {

// Each row pairs the URL being left with the Location value received there. A Location without a
// scheme takes over the scheme of the first URL, which is why //storage.example.net/x passes when
// coming from https and fails when coming from http.
TEST(Http2Redirects, OnlyHttpsOrLoopbackHttpTargetsAreFollowed) {
  struct Case {
    const char* from;
    const char* location;
    bool allowed;
  } cases[] = {
      {"https://drive.example.com/blob/1", "https://storage.example.net/x?sig=1", true},
      {"https://drive.example.com/blob/1", "/other/path", true},
      {"https://drive.example.com/blob/1", "//storage.example.net/x", true},  // keeps https
      {"https://drive.example.com/blob/1", "http://storage.example.net/x", false},
      {"http://127.0.0.1:8080/blob/1", "/_hop/2?to=/blob/1", true},
      {"http://127.0.0.1:8080/blob/1", "http://127.0.0.5:9000/x", true},
      {"http://127.0.0.1:8080/blob/1", "http://localhost/x", true},
      {"http://127.0.0.1:8080/blob/1", "http://LOCALHOST/x", true},
      {"http://127.0.0.1:8080/blob/1", "http://[::1]:9000/x", true},
      {"http://127.0.0.1:8080/blob/1", "//storage.example.net/x", false},  // keeps http, leaves the machine
      {"http://127.0.0.1:8080/blob/1", "http://128.0.0.1/x", false},
      {"http://127.0.0.1:8080/blob/1", "http://127.0.0.1.example.com/x", false},
      {"http://127.0.0.1:8080/blob/1", "http://localhost.example.com/x", false},
      {"https://drive.example.com/blob/1", "ftp://storage.example.net/x", false},
      {"https://drive.example.com/blob/1", "file:///etc/passwd", false},
      {"https://drive.example.com/blob/1", "gopher://storage.example.net/x", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the streamed pair is needed to tell which
    // rows failed.
    EXPECT_EQ(http2_internal::redirect_target_allowed(str(c.from), str(c.location)), c.allowed)
        << c.from << " -> " << c.location;
  }
}

}  // namespace

/*
 * Feeds parse_http_head request heads that differ in their Content-Length lines and checks which
 * are accepted and what length results.
 */
#include "http_server.h"

#include <gtest/gtest.h>

namespace test_server {
namespace {

TEST(ParseHttpHead, ContentLengthMustBeOneNumber) {
  struct Case {
    const char* headers;
    bool valid;
    int64_t length;
  };
  // No header at all counts as length 0. The last value has twenty digits, more than int64_t can
  // hold, and must be refused instead of wrapping.
  const Case cases[] = {
      {"", true, 0},
      {"Content-Length: 5\r\n", true, 5},
      {"Content-Length: 5\r\ncontent-length: 5\r\n", true, 5},  // a repeat of the same length
      {"Content-Length: 5\r\nContent-Length: 6\r\n", false, 0},
      {"Content-Length: 0\r\nX: y\r\nContent-Length: 100\r\n", false, 0},
      {"Content-Length: -1\r\n", false, 0},
      {"Content-Length: 5x\r\n", false, 0},
      {"Content-Length: 99999999999999999999\r\n", false, 0},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    std::string head = std::string("PUT /x HTTP/1.1\r\nHost: h\r\n") + c.headers;
    EXPECT_EQ(parse_http_head(head, &request), c.valid) << c.headers;
    if (c.valid) {
      EXPECT_EQ(request.content_length, c.length) << c.headers;
    }
  }
}

}  // namespace
}  // namespace test_server

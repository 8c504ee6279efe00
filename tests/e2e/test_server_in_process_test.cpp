// The test server run inside the test process, with a clock the test moves:
// how client tests embed it, and how tokens and signed URLs age.

#include <atomic>

#include "e2e/test_server_harness.h"
#include "test_server.h"

namespace test_server_e2e {
namespace {

constexpr int64_t kStartMs = 1700000000000;

TEST(InProcessTestServer, TokensAndSignedUrlsExpireOnTheServersClock) {
  ScratchDirectory scratch;
  write_file(scratch.file("config.json"), R"({"token_ttl_s": 60, "signed_url_ttl_s": 30})");
  auto now = std::make_shared<std::atomic<int64_t>>(kStartMs);
  test_server::TestServerOptions options;
  options.root = scratch.file("root");
  options.config_path = scratch.file("config.json");
  options.now_ms = [now] { return now->load(); };
  test_server::TestServer server(options);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  ASSERT_NE(server.port(), 0);

  const std::string content = "aging content";
  test_server::BlobName blob;
  ASSERT_TRUE(test_server::parse_blob_name(main_blob_id(content), &blob));
  size_t offset = 0;
  ASSERT_EQ(server.store().put_blob("d", blob,
                                    [&](char* out, size_t n) -> int64_t {
                                      size_t take = std::min(n, content.size() - offset);
                                      std::memcpy(out, content.data() + offset, take);
                                      offset += take;
                                      return static_cast<int64_t>(take);
                                    }),
            test_server::PutResult::OK);

  const std::string bearer = "Authorization: Bearer " + server.issue_drive_token("a@example.com", "d", nullptr);
  const std::string blob_url = server.origin() + "/d/blob/" + blob.text + ".data";
  CurlResult redirect = run_curl(scratch.path(), {"-H", bearer, blob_url});
  ASSERT_EQ(redirect.http_code, 302);
  const std::string location = redirect.header("Location");
  EXPECT_NE(location.find("expires=" + std::to_string(kStartMs + 30000)), std::string::npos) << location;

  // The signed URL holds up to its expiry and not a millisecond beyond.
  *now = kStartMs + 30000;
  EXPECT_EQ(run_curl(scratch.path(), {location}).body, content);
  *now = kStartMs + 30001;
  CurlResult expired = run_curl(scratch.path(), {location});
  EXPECT_EQ(expired.http_code, 401);
  EXPECT_EQ(expired.json()["error"], "RequestExpired");

  // The drive token still works until its own expiry, 60 s after issue.
  EXPECT_EQ(run_curl(scratch.path(), {"-L", "-H", bearer, blob_url}).body, content);
  *now = kStartMs + 60000;
  CurlResult refused = run_curl(scratch.path(), {"-H", bearer, blob_url});
  EXPECT_EQ(refused.http_code, 401);
  EXPECT_EQ(refused.json()["message"], "the drive token has expired");

  server.stop();
  EXPECT_NE(run_curl(scratch.path(), {blob_url}).exit_code, 0) << "a stopped server accepts nothing";
}

}  // namespace
}  // namespace test_server_e2e

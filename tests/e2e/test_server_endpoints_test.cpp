// The test server's endpoints over HTTP, driven by the curl program.

#include <chrono>
#include <random>

#include "e2e/test_server_harness.h"

namespace test_server_e2e {
namespace {

// Truncates to whole seconds, the unit of the iat and exp claims, so readings taken before and
// after a request can bracket a token's iat without a tolerance.
int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The standard fixes the output of std::mt19937 for a given seed, so equal arguments give equal
// bytes in every run and a failure can be reproduced. Each byte is the low 8 bits of one 32-bit
// draw.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

using EndpointsE2E = TestServerE2E;

TEST_F(EndpointsE2E, AuthOptionsOfferBothSchemesWithThisOrigin) {
  start_server();
  CurlResult r = curl({url("/auth-options")});
  ASSERT_EQ(r.http_code, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // JSON arrays compare element by element, so the order of the schemes counts as well as their
  // fields: basic first, then vemra-auth with the origin of the server just started.
  nlohmann::json expected = nlohmann::json::array(
      {{{"scheme", "basic"}}, {{"scheme", "vemra-auth"}, {"origin", server.origin()}}});
  EXPECT_EQ(r.json(), expected);
}

// Walks the statuses of the basic scheme: 403 when the user may not have the drive or is not
// known, 401 when the password that bob needs is missing or wrong. Alice is admitted with no
// password at all, but not to team/other. Only the 200 cases go on to have their token decoded.
TEST_F(EndpointsE2E, BasicSchemeIssuesDriveTokensToConfiguredUsers) {
  start_server();
  struct Case {
    const char* what;
    std::string user, drive, credentials;
    nlohmann::json paths;  // null: none sent
    int status;
  };
  const Case cases[] = {
      {"alice on her drive", "alice@example.com", "team/drive", "", nullptr, 200},
      {"alice elsewhere", "alice@example.com", "team/other", "", nullptr, 403},
      {"unknown user", "carol@example.com", "team/drive", "", nullptr, 403},
      {"bob without password", "bob@example.com", "any/drive", "", nullptr, 401},
      {"bob with a wrong one", "bob@example.com", "any/drive", "bob@example.com:nope", nullptr, 401},
      {"bob with paths", "bob@example.com", "any/drive", "bob@example.com:secret-bob", {"x/y", "z"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json body = {{"drive_uri", url("/" + c.drive)}, {"user", c.user}};
    // The key is left out altogether for a null, because a request without paths is the case
    // meant, not one with "paths": null.
    if (!c.paths.is_null()) body["paths"] = c.paths;
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "-d", body.dump()};
    // With -u curl adds a Basic Authorization header. Empty credentials add no header, which is
    // what sets "bob without password" apart from "bob with a wrong one".
    if (!c.credentials.empty()) args.insert(args.end(), {"-u", c.credentials});
    args.push_back(url("/auth-basic"));
    // Must be read before curl runs: it is the lower bound for iat, and a second reading after the
    // answer is the upper one.
    int64_t before = now_s();
    CurlResult r = curl(args);
    ASSERT_EQ(r.http_code, c.status) << r.body;
    if (c.status != 200) continue;
    nlohmann::json answer = r.json();
    EXPECT_EQ(answer["user"], c.user);
    nlohmann::json claims = jwt_claims(answer["token"].get<std::string>());
    EXPECT_EQ(claims["user"], c.user);
    EXPECT_EQ(claims["sub"], c.user);
    EXPECT_EQ(claims["drive"], c.drive);
    EXPECT_GE(claims["iat"].get<int64_t>(), before);
    EXPECT_LE(claims["iat"].get<int64_t>(), now_s());
    // The lifetime is checked as a difference of two claims, so it is exactly one hour however
    // long the request took.
    EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
    // Sub-drive paths travel as the JSON text of the array: the client reads
    // claims as strings.
    if (c.paths.is_null()) {
      EXPECT_FALSE(claims.contains("paths"));
    } else {
      // Compares text with text. For the paths x/y and z the claim has to be the string
      // ["x/y","z"], without spaces, since dump() with no arguments writes none.
      EXPECT_EQ(claims["paths"], c.paths.dump());
    }
  }

  // In turn: no JSON at all, no fields, a drive URI that is not http, and paths that are a string
  // instead of an array. The last one names a known user and still expects 400, not 403, so the
  // shape of the request is judged before the user's right to the drive.
  for (const char* body : {"not json", "{}", R"({"drive_uri": "ftp://x/d", "user": "a@b.c"})",
                           R"({"drive_uri": "http://x/d", "user": "alice@example.com", "paths": "x"})"}) {
    EXPECT_EQ(curl({"-X", "POST", "-d", body, url("/auth-basic")}).http_code, 400) << body;
  }
}

// The openness covers the basic scheme alone. There any user gets a token for any drive, while the
// access token exchange still answers 403, here to a made-up token.
TEST_F(EndpointsE2E, OpenServerAdmitsAnyUserButNoAccessToken) {
  start_server("");
  std::string token = basic_token("anyone@example.com", "some/drive");
  EXPECT_EQ(jwt_claims(token)["drive"], "some/drive");
  CurlResult r = curl({"-H", "Authorization: whatever", url("/workspaces/drives/some/drive/vemra-fs-token")});
  EXPECT_EQ(r.http_code, 403);
}

// The access token travels bare in the Authorization header, without "Bearer", and the answer's
// body is the drive token itself, not JSON as with /auth-basic. A missing token gives 403 here,
// the same as an unknown one. The drive deep/team/drive shows that a drive name may span several
// path segments before /vemra-fs-token.
TEST_F(EndpointsE2E, VemraAuthTradesAnAccessTokenForADriveToken) {
  start_server();
  struct Case {
    const char* what;
    std::string authorization, drive;
    int status;
    std::string user;
    nlohmann::json paths;
  };
  const Case cases[] = {
      {"alice on her drive", "access-alice", "team/drive", 200, "alice@example.com", nullptr},
      {"alice elsewhere", "access-alice", "team/other", 403, "", nullptr},
      {"bob gets his paths", "access-bob", "deep/team/drive", 200, "bob@example.com", {"shared/sub"}},
      {"unknown token", "access-mallory", "team/drive", 403, "", nullptr},
      {"no token", "", "team/drive", 403, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    if (!c.authorization.empty()) args = {"-H", "Authorization: " + c.authorization};
    args.push_back(url("/workspaces/drives/" + c.drive + "/vemra-fs-token"));
    CurlResult r = curl(args);
    ASSERT_EQ(r.http_code, c.status) << r.body;
    // Refused cases leave user empty and paths null; those fields are never read, as there is no
    // token to decode.
    if (c.status != 200) continue;
    nlohmann::json claims = jwt_claims(r.body);
    EXPECT_EQ(claims["user"], c.user);
    EXPECT_EQ(claims["drive"], c.drive);
    EXPECT_GT(claims["exp"].get<int64_t>(), claims["iat"].get<int64_t>());
    if (c.paths.is_null()) {
      EXPECT_FALSE(claims.contains("paths"));
    } else {
      EXPECT_EQ(claims["paths"], c.paths.dump());
    }
  }
}

TEST_F(EndpointsE2E, ChunksUploadThroughPresignedUrlsAndDownloadByRange) {
  start_server();
  std::string token = basic_token("alice@example.com", "team/drive");
  // A full 8 MiB chunk: curl asks for "100 Continue" and both directions stream.
  const std::string content = random_bytes(8 * 1024 * 1024, 7);
  std::string name = upload_chunk(token, "team/drive", content);
  const std::string chunk_url = url("/team/drive/chunk/" + name + ".data");
  const std::string bearer = "Authorization: Bearer " + token;

  // The chunk address only redirects. With -L curl follows it, and num_redirects must be 1: one
  // hop from the drive route to the place that serves the bytes.
  CurlResult whole = curl({"-L", "-H", bearer, chunk_url}, "%{num_redirects}");
  ASSERT_EQ(whole.http_code, 200);
  EXPECT_EQ(whole.info, "1");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(whole.body == content) << "the downloaded chunk differs";

  struct Case {
    const char* range;
    int status;
    size_t first, length;
    const char* content_range;
  };
  const Case cases[] = {
      {"0-0", 206, 0, 1, "bytes 0-0/8388608"},                          // first byte
      {"8388607-", 206, 8388607, 1, "bytes 8388607-8388607/8388608"},   // last byte
      {"-1", 206, 8388607, 1, "bytes 8388607-8388607/8388608"},
      {"100-1099", 206, 100, 1000, "bytes 100-1099/8388608"},
      {"8388600-9000000", 206, 8388600, 8, "bytes 8388600-8388607/8388608"},
      {"8388608-", 416, 0, 0, "bytes */8388608"},  // past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    CurlResult r = curl({"-L", "-H", bearer, "-r", c.range, chunk_url});
    ASSERT_EQ(r.http_code, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    if (c.status == 206) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
      EXPECT_TRUE(r.body == content.substr(c.first, c.length));
    }
  }
}

TEST_F(EndpointsE2E, UploadsAreCheckedBeforeTheyAreStored) {
  start_server();
  std::string token = basic_token("alice@example.com", "team/drive");
  const std::string bearer = "Authorization: Bearer " + token;
  const std::string content = "hello, world";
  // A chunk's name is its length in bytes, a dash and the MD5 of its content in hex; "hello,
  // world" has 12 bytes. This lets the server check an upload against the name alone.
  const std::string name = "12-" + md5_hex(content);
  const std::string chunk_url = url("/team/drive/chunk/" + name + ".data");

  // The POST carries no content. It asks for a signed upload address and for the headers that must
  // be sent along with it.
  CurlResult presign = curl({"-X", "POST", "-H", bearer, chunk_url});
  ASSERT_EQ(presign.http_code, 200);
  nlohmann::json answer = presign.json();
  EXPECT_EQ(answer["headers"], (nlohmann::json{{"Content-Type", "application/octet-stream"}}));
  const std::string put_url = answer["url"].get<std::string>();
  const std::string content_type = "Content-Type: application/octet-stream";

  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> extra;
    std::string target;
    int status;
    const char* error;
  };
  std::string other_name_url = put_url;
  // The swapped-in name is the true one for "hello, earth", also 12 bytes. Body and name therefore
  // agree in that case, and only the signature, made for the first name, can cause the refusal.
  other_name_url.replace(other_name_url.find(name), name.size(), "12-" + md5_hex("hello, earth"));
  // Each case breaks one thing. Same length with other content fails the digest, 5 bytes instead
  // of 12 fail the length, and leaving out Content-Type fails the signature, which shows that the
  // signature covers that header.
  const Case refused[] = {
      {"other content of the same length", "hello, earth", {"-H", content_type}, put_url, 400, "BadDigest"},
      {"shorter content", "hello", {"-H", content_type}, put_url, 400, "IncompleteBody"},
      {"presigned header left out", content, {}, put_url, 403, "SignatureDoesNotMatch"},
      {"another chunk's address", "hello, earth", {"-H", content_type}, other_name_url, 403,
       "SignatureDoesNotMatch"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    write_file(scratch.file("body.bin"), c.body);
    std::vector<std::string> args = {"-T", scratch.file("body.bin")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(c.target);
    CurlResult r = curl(args);
    EXPECT_EQ(r.http_code, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // Has to come before the valid upload below, which stores a chunk under this very name.
  EXPECT_EQ(curl({"-H", bearer, chunk_url}).http_code, 404) << "nothing refused was stored";

  EXPECT_EQ(curl({"-X", "POST", chunk_url}).http_code, 401) << "presign needs the drive token";
  EXPECT_EQ(curl({"-X", "POST", "-H", bearer, url("/team/drive/chunk/12-nothex.data")}).http_code, 400);

  write_file(scratch.file("body.bin"), content);
  // The same signed address that was refused with bad bodies above still works, so a failed
  // attempt does not use it up.
  EXPECT_EQ(curl({"-T", scratch.file("body.bin"), "-H", content_type, put_url}).http_code, 200);
  CurlResult back = curl({"-L", "-H", bearer, chunk_url});
  EXPECT_EQ(back.http_code, 200);
  EXPECT_EQ(back.body, content);
}

TEST_F(EndpointsE2E, BlobDownloadsNeedTheDrivesToken) {
  start_server("");  // open server: anybody gets tokens for any drive
  const std::string content = "blob content\n";
  const std::string id = seed_blob("team/drive", content);
  const std::string token = basic_token("alice@example.com", "team/drive");
  const std::string elsewhere = basic_token("alice@example.com", "team/other");
  std::string forged = token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';

  // A blob whose content does not hash to its id is refused.
  write_file(scratch.file("wrong.bin"), "blob kontent\n");
  // The wrong body is 13 bytes long like the real one, so only its hash can give it away. The real
  // blob is already stored under this id, and the download at the end of the test shows that the
  // refused upload did not replace it.
  EXPECT_EQ(curl({"-T", scratch.file("wrong.bin"), url("/_control/blob/team/drive/" + id)}).http_code, 400);

  const std::string blob_url = url("/team/drive/blob/" + id + ".data");
  struct Case {
    const char* what;
    std::string authorization;
    std::string target;
    int status;
  };
  // A missing or unverifiable token gives 401, a genuine token for another drive 403. The 404 and
  // 400 cases carry a valid token, so that they reach the lookup and the check of the id.
  const Case cases[] = {
      {"no token", "", blob_url, 401},
      {"forged token", "Bearer " + forged, blob_url, 401},
      {"token of another drive", "Bearer " + elsewhere, blob_url, 403},
      {"unknown blob", "Bearer " + token, url("/team/drive/blob/" + main_blob_id("other") + ".data"), 404},
      {"not a blob id", "Bearer " + token, url("/team/drive/blob/main-x.data"), 400},
      {"the blob", "Bearer " + token, blob_url, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    if (!c.authorization.empty()) args = {"-H", "Authorization: " + c.authorization};
    args.push_back(c.target);
    // Without -L, so that the redirect itself is seen. Only the part of Location up to "expires="
    // is compared, as what follows differs from one signing to the next.
    CurlResult r = curl(args);
    EXPECT_EQ(r.http_code, c.status) << r.body;
    if (c.status == 302) {
      std::string prefix = url("/storage/team/drive/blob/" + id + ".data?expires=");
      EXPECT_EQ(r.header("Location").substr(0, prefix.size()), prefix);
    }
  }
  CurlResult followed = curl({"-L", "-H", "Authorization: Bearer " + token, blob_url});
  EXPECT_EQ(followed.http_code, 200);
  EXPECT_EQ(followed.body, content);
}

TEST_F(EndpointsE2E, SignedUrlsRefuseTamperingAndExpire) {
  start_server();
  const std::string id = seed_blob("team/drive", "signed content");
  const std::string bearer = "Authorization: Bearer " + basic_token("alice@example.com", "team/drive");
  const std::string blob_url = url("/team/drive/blob/" + id + ".data");
  const std::string location = curl({"-H", bearer, blob_url}).header("Location");
  ASSERT_FALSE(location.empty());
  // Fetched without an Authorization header: the signature in the address is all the permission
  // the storage route asks for.
  EXPECT_EQ(curl({location}).body, "signed content");

  std::string bad_sig = location;
  // Picks a digit that differs from the present one, so the signature is sure to change.
  bad_sig.back() = bad_sig.back() == '0' ? '1' : '0';
  std::string moved_expiry = location;
  // 8 is the length of "expires=", so the index points at the first digit of the expiry. That
  // digit becomes 9, or 8 if it was 9 already: a leading 1 turns into 9, which moves the expiry
  // later. The refusal must then come from the signature and not from the time.
  size_t expires_at = moved_expiry.find("expires=") + 8;
  moved_expiry[expires_at] = moved_expiry[expires_at] == '9' ? '8' : '9';
  std::string other_object = location;
  other_object.replace(other_object.find("/blob/"), 6, "/chunk/");
  // The fourth variant cuts the address off at "&sig=", so an absent signature must be refused
  // just like a wrong one.
  for (const auto& tampered : {bad_sig, moved_expiry, other_object, location.substr(0, location.find("&sig="))}) {
    CurlResult r = curl({tampered});
    EXPECT_EQ(r.http_code, 403) << tampered;
    EXPECT_EQ(r.json()["error"], "SignatureDoesNotMatch");
  }
  EXPECT_EQ(curl({"-X", "PUT", "-d", "x", location}).http_code, 403) << "a download URL does not upload";

  // The fault makes the blob route hand out an address that has already expired. Its signature is
  // still valid, hence 401 RequestExpired instead of the 403 for tampering.
  add_faults({{"route", "blob"}, {"action", "expire_signature"}});
  std::string expired = curl({"-H", bearer, blob_url}).header("Location");
  CurlResult r = curl({expired});
  EXPECT_EQ(r.http_code, 401);
  EXPECT_EQ(r.json()["error"], "RequestExpired");
  EXPECT_EQ(curl({location}).http_code, 200) << "earlier URLs keep their own expiry";
}

// The token, the blob id and the chunk name all date from before the restart, while the addresses
// are built anew after it. The downloads succeed only if the stored content is still there and the
// server still accepts a token it issued in its earlier run.
TEST_F(EndpointsE2E, RestartKeepsBlobsChunksAndTokens) {
  start_server();
  const std::string token = basic_token("alice@example.com", "team/drive");
  const std::string id = seed_blob("team/drive", "kept across restarts");
  const std::string chunk = upload_chunk(token, "team/drive", "chunk kept too");
  restart_server();
  const std::string bearer = "Authorization: Bearer " + token;
  EXPECT_EQ(curl({"-L", "-H", bearer, url("/team/drive/blob/" + id + ".data")}).body, "kept across restarts");
  EXPECT_EQ(curl({"-L", "-H", bearer, url("/team/drive/chunk/" + chunk + ".data")}).body, "chunk kept too");
}

}  // namespace
}  // namespace test_server_e2e

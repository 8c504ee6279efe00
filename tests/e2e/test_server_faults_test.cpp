// The test server's fault switches, seen from a client (the curl program).

#include <cstdlib>

#include "e2e/test_server_harness.h"

namespace test_server_e2e {
namespace {

// curl's exit codes for the failures the switches provoke.
constexpr int kCurlPartialFile = 18;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlEmptyReply = 52;

using FaultsE2E = TestServerE2E;

TEST_F(FaultsE2E, StatusFaultsAnswerTheirCodeForTheirCount) {
  start_server();
  // These rules set no count and cover a single request, so the closing 200 shows the route is
  // free again before the next round adds its rule.
  for (int status : {429, 502, 503, 404}) {
    add_faults({{"route", "auth_options"}, {"status", status}, {"body", "busy"}});
    CurlResult faulted = curl({url("/auth-options")});
    EXPECT_EQ(faulted.http_code, status);
    EXPECT_EQ(faulted.body, "busy");
    EXPECT_EQ(curl({url("/auth-options")}).http_code, 200) << "one hit only";
  }
  add_faults({{"route", "auth_options"}, {"status", 503}, {"count", 2}});
  EXPECT_EQ(curl({url("/auth-options")}).http_code, 503);
  EXPECT_EQ(curl({url("/auth-options")}).http_code, 503);
  EXPECT_EQ(curl({url("/auth-options")}).http_code, 200);
}

TEST_F(FaultsE2E, RulesTargetRoutesAndPathsAndCanBeListedAndCleared) {
  start_server("");
  const std::string token = basic_token("a@example.com", "d");
  // Ids are derived from the content, so two different texts give two ids in the same drive, and
  // only path_contains can tell their requests apart.
  const std::string hit = seed_blob("d", "first blob");
  const std::string missed = seed_blob("d", "second blob");
  const std::string bearer = "Authorization: Bearer " + token;
  // The extra brace level makes this a JSON array holding one rule, where the other calls send a
  // bare object; add_faults expects a 200 for either form.
  add_faults({{{"route", "blob"}, {"path_contains", hit}, {"status", 404}, {"count", -1}}});

  EXPECT_EQ(curl({"-H", bearer, url("/d/blob/" + hit + ".data")}).http_code, 404);
  EXPECT_EQ(curl({"-H", bearer, url("/d/blob/" + hit + ".data")}).http_code, 404) << "count -1 never runs out";
  // Without -L curl reports the redirect itself, so 302 is the normal answer for a stored blob.
  EXPECT_EQ(curl({"-H", bearer, url("/d/blob/" + missed + ".data")}).http_code, 302);
  EXPECT_EQ(curl({url("/auth-options")}).http_code, 200);

  CurlResult listed = curl({url("/_control/faults")});
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(listed.json()[0]["path_contains"], hit);
  EXPECT_EQ(curl({"-X", "DELETE", url("/_control/faults")}).http_code, 200);
  // The blob answers 302 again once the rule is deleted, so the 404s came from the rule and the
  // stored blob was untouched.
  EXPECT_EQ(curl({"-H", bearer, url("/d/blob/" + hit + ".data")}).http_code, 302);

  // A batch with one bad rule adds nothing.
  CurlResult refused = curl({"-X", "POST", "-d", R"([{"status": 503}, {"action": "explode"}])",
                             url("/_control/faults")});
  EXPECT_EQ(refused.http_code, 400);
  // The list was emptied by the DELETE above, so a size of 0 shows that the first rule was not
  // kept when the second was refused.
  EXPECT_EQ(curl({url("/_control/faults")}).json().size(), 0u);
}

TEST_F(FaultsE2E, DelaysAndStallsHoldTheAnswer) {
  start_server("");
  add_faults({{"route", "auth_options"}, {"action", "delay"}, {"delay_ms", 300}});
  CurlResult delayed = curl({url("/auth-options")}, "%{time_starttransfer}");
  EXPECT_EQ(delayed.http_code, 200);
  // time_starttransfer is in seconds up to the first byte, so 300 ms must show as at least 0.3.
  // There is no upper bound, as a busy machine may add to it.
  EXPECT_GE(std::atof(delayed.info.c_str()), 0.3);

  // A download that stops after 1000 bytes: the client's own time limit ends it.
  const std::string content(5000, 'x');
  const std::string id = seed_blob("d", content);
  const std::string bearer = "Authorization: Bearer " + basic_token("a@example.com", "d");
  add_faults({{"route", "storage_get"}, {"action", "stall"}, {"after_bytes", 1000}});
  // The rule sits on the storage request, which curl reaches only by following the blob's redirect
  // with -L. This --max-time comes after the 20 seconds set by run_curl, and curl uses the last
  // one given.
  CurlResult stalled = curl({"-L", "-H", bearer, "--max-time", "1", url("/d/blob/" + id + ".data")});
  EXPECT_EQ(stalled.exit_code, kCurlTimedOut);
  EXPECT_EQ(stalled.body.size(), 1000u);

  // A short stall ends, and the rest of the body follows.
  add_faults({{"route", "storage_get"}, {"action", "stall"}, {"after_bytes", 10}, {"delay_ms", 200}});
  CurlResult resumed = curl({"-L", "-H", bearer, url("/d/blob/" + id + ".data")});
  EXPECT_EQ(resumed.exit_code, 0);
  EXPECT_EQ(resumed.body, content);
}

TEST_F(FaultsE2E, LengthAndConnectionFaultsBreakTheBody) {
  start_server("");
  // Taken before any fault is added, as the reference for the shortened and cut bodies below.
  const std::string normal = curl({url("/auth-options")}).body;

  // A Content-Length five bytes above the real body leaves curl waiting for bytes that never come,
  // which it reports as a partial file when the connection ends.
  add_faults({{"route", "auth_options"}, {"action", "wrong_length"}, {"length_delta", 5}});
  EXPECT_EQ(curl({url("/auth-options")}).exit_code, kCurlPartialFile) << "announced more than sent";

  add_faults({{"route", "auth_options"}, {"action", "wrong_length"}, {"length_delta", -5}});
  CurlResult shorter = curl({url("/auth-options")});
  EXPECT_EQ(shorter.exit_code, 0);
  EXPECT_EQ(shorter.body, normal.substr(0, normal.size() - 5)) << "announced and sent fewer";

  // With no after_bytes the connection closes before any part of a response; curl then prints
  // status 000, which run_curl turns into 0.
  add_faults({{"route", "auth_options"}, {"action", "drop"}});
  CurlResult dropped = curl({url("/auth-options")});
  EXPECT_EQ(dropped.exit_code, kCurlEmptyReply);
  EXPECT_EQ(dropped.http_code, 0);

  // after_bytes counts body bytes and not the head: curl gets a complete head, then exactly the
  // first 10 bytes of the body.
  add_faults({{"route", "auth_options"}, {"action", "drop"}, {"after_bytes", 10}});
  CurlResult cut = curl({url("/auth-options")});
  EXPECT_EQ(cut.exit_code, kCurlPartialFile);
  EXPECT_EQ(cut.body, normal.substr(0, 10));

  EXPECT_EQ(curl({url("/auth-options")}).body, normal) << "the next request is served normally";
}

TEST_F(FaultsE2E, ProtocolFaultsReachTheClientAsWritten) {
  start_server("");
  add_faults({{"route", "auth_options"}, {"action", "bad_status_line"}, {"status_line", "HTTP/1.1 abc"}});
  CurlResult bad = curl({url("/auth-options")});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_EQ(bad.http_code, 0);

  add_faults({{"route", "auth_options"}, {"action", "continue"}});
  CurlResult interim = curl({url("/auth-options")});
  EXPECT_EQ(interim.exit_code, 0);
  EXPECT_EQ(interim.http_code, 200);
  // curl's -D file keeps the heads in order of arrival, so the interim one must start at offset 0,
  // while http_code holds the final status.
  EXPECT_EQ(interim.headers.find("HTTP/1.1 100 Continue"), 0u) << interim.headers;
}

TEST_F(FaultsE2E, RedirectChainsEndAtTheRequestedResource) {
  start_server("");
  add_faults({{"route", "auth_options"}, {"action", "redirect_chain"}, {"hops", 3}});
  CurlResult plain = curl({"-L", url("/auth-options")}, "%{num_redirects}");
  EXPECT_EQ(plain.http_code, 200);
  EXPECT_EQ(plain.info, "3");
  EXPECT_TRUE(plain.json().is_array());

  // Through a blob download: three hops, then the redirect to storage.
  const std::string id = seed_blob("d", "at the end of the chain");
  const std::string bearer = "Authorization: Bearer " + basic_token("a@example.com", "d");
  add_faults({{"route", "blob"}, {"action", "redirect_chain"}, {"hops", 3}, {"status", 307}});
  CurlResult blob = curl({"-L", "-H", bearer, url("/d/blob/" + id + ".data")}, "%{num_redirects}");
  EXPECT_EQ(blob.http_code, 200);
  // Three hops from the rule plus the blob's own redirect to storage make 4.
  EXPECT_EQ(blob.info, "4");
  EXPECT_EQ(blob.body, "at the end of the chain");
  // Offset 0 is the head of the first hop, which shows that the rule's status replaced the usual
  // redirect code.
  EXPECT_EQ(blob.headers.find("HTTP/1.1 307"), 0u);
}

TEST_F(FaultsE2E, CommandLineFaultsApplyFromTheStart) {
  start_server("", {"--fault", R"({"route": "auth_options", "status": 502})"});
  // Startup is detected from the log and not by a request, so the rule's single hit is still
  // unused here.
  EXPECT_EQ(curl({url("/auth-options")}).http_code, 502);
  EXPECT_EQ(curl({url("/auth-options")}).http_code, 200);

  TestServerProcess refused;
  std::string error;
  // The fixture's server is still running, so this one needs its own log file; port 0 keeps the
  // two from colliding. The refusal is seen as an early exit, and the message comes from the
  // captured standard error.
  EXPECT_FALSE(refused.start(root(), {"--fault", R"({"action": "explode"})"}, scratch.file("refused.log"), &error));
  EXPECT_NE(error.find("unknown action"), std::string::npos) << error;
}

}  // namespace
}  // namespace test_server_e2e

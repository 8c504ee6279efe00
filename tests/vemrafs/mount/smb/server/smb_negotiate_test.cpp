// NEGOTIATE through SmbConnection::handle_frame: the dialect a client's
// offer gets, the refusals that close the connection with nothing sent,
// and the fields of the answer.

#include "vemrafs/mount/smb/server/smb_negotiate.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/server/smb_login_frames.h"
#include "vemrafs/mount/smb/server/smb_server.h"

namespace {

// The SPNEGO hint as encoded by `openssl asn1parse -genconf`.
const std::string SMB_NEGOTIATE_NEG_TOKEN_INIT2 =
    "604806062b0601050502a03e303ca00e300c060a2b06010401823702020aa32a3028a0261b246e6f745f646566696e"
    "65645f696e5f5246433431373840706c656173655f69676e6f7265";

// The highest offered dialect that does not exceed the configured maximum wins, whatever the order
// of the offer: with a maximum of 0x0302, an offer of 0x0311 and 0x0300 gives 0x0300. Unknown
// values are passed over rather than refused. Each case gets a new harness, so no earlier
// negotiation can affect it.
TEST(SmbNegotiateTest, AnswersTheBestDialectUpToTheMaximum) {
  struct Case {
    const char* what;
    std::vector<uint16_t> offer;
    uint16_t max_dialect;
    uint16_t want_dialect;
    // In SMB2, 0x1 is DFS and 0x4 is large MTU, so 5 means both; dialect 2.0.2 is expected to get
    // DFS alone.
    uint32_t want_capabilities;
  };
  const std::vector<uint16_t> all = {0x0202, 0x0210, 0x0300, 0x0302};
  const Case cases[] = {
      {"all four, default maximum", all, 0x0300, 0x0300, 5},
      {"all four, maximum 3.0.2", all, 0x0302, 0x0302, 5},
      {"all four in reverse order", {0x0302, 0x0300, 0x0210, 0x0202}, 0x0300, 0x0300, 5},
      {"3.1.1 beside 3.0", {0x0311, 0x0300}, 0x0302, 0x0300, 5},
      {"2.1 and 2.0.2", {0x0202, 0x0210}, 0x0300, 0x0210, 5},
      {"2.0.2 alone: DFS only", {0x0202}, 0x0300, 0x0202, 1},
      {"maximum 2.1 caps an offer of 3.0", {0x0300, 0x0210}, 0x0210, 0x0210, 5},
      {"an unknown dialect among known ones", {0x0222, 0x0210}, 0x0300, 0x0210, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginHarness h;
    h.conn->config.max_dialect = c.max_dialect;
    TestResponse r = h.negotiate(c.offer);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The checks below read fixed offsets, so a short body has to stop the test here.
    ASSERT_GE(r.body.size(), 64u);
    EXPECT_EQ(test_get(r.body, 4, 2), c.want_dialect);
    EXPECT_EQ(test_get(r.body, 24, 4), c.want_capabilities);
    // The connection has to remember what it told the client, not just send it.
    EXPECT_EQ(h.conn->dialect, c.want_dialect);
    EXPECT_EQ(h.conn->capabilities, c.want_capabilities);
    EXPECT_EQ(h.conn->state, SMB_CONN_NEGOTIATED);
  }
}

TEST(SmbNegotiateTest, RefusalsCloseTheConnectionWithNothingSent) {
  struct Case {
    const char* what;
    std::vector<uint16_t> offer;
    uint16_t security_mode;
    // Lines have the harness's form of label, command and value in decimal: 785 is 0x0311, 770 is
    // 0x0302 and 768 is 0x0300, the maximum in force. Refused dialects are listed in the order of
    // the offer. The signing cases expect no dialect line, although 0x0300 would have been
    // acceptable.
    std::vector<std::string> want_traces;
  };
  const Case cases[] = {
      {"3.1.1 only", {0x0311}, 1, {"client dialect 0 785", "no acceptable dialect 0 768"}},
      {"3.0.2 above the default maximum", {0x0302, 0x0311}, 1,
       {"client dialect 0 770", "client dialect 0 785", "no acceptable dialect 0 768"}},
      {"signing enabled and required", {0x0202, 0x0300}, 3, {"client requires signing 0 3"}},
      {"signing required alone", {0x0300}, 2, {"client requires signing 0 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginHarness h;
    // Sent through exchange because the harness's negotiate expects an answer and an open
    // connection, and a refusal gives neither.
    TestRequest request;
    request.command = SMB2_NEGOTIATE;
    request.body = negotiate_body(c.offer, c.security_mode);
    std::vector<TestResponse> responses;
    EXPECT_FALSE(h.exchange(request, &responses));
    EXPECT_TRUE(h.raw.empty());
    EXPECT_EQ(h.conn->state, SMB_CONN_CLOSING);
    std::vector<std::string> traces;
    for (const std::string& t : h.traces) {
      // Keeps only the lines that explain the refusal; those starting with "reply" are left out of
      // the comparison.
      if (t.rfind("reply", 0) != 0) traces.push_back(t);
    }
    EXPECT_EQ(traces, c.want_traces);

    // Nothing more is read from it.
    request.body = negotiate_body({0x0300});
    // This offer would be accepted on a new connection, so the refusal comes from the closing
    // state alone.
    EXPECT_FALSE(h.exchange(request, &responses));
    EXPECT_TRUE(h.raw.empty());
  }
}

TEST(SmbNegotiateTest, TheAnswerCarriesTheFixedSizesAFreshGuidAndTheSpnegoHint) {
  LoginHarness h;
  // The queue hands out the low byte first, so the two draws yield the bytes 08 to 0F and then 00
  // to 07. This works only if the GUID is the first thing the connection draws.
  h.queue_random(0x0F0E0D0C0B0A0908, 8);
  h.queue_random(0x0706050403020100, 8);
  TestResponse r = h.negotiate({0x0202, 0x0210, 0x0300});
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  const std::vector<uint8_t>& b = r.body;
  // 64 fixed bytes and the 74-byte hint. The buffer offset of 128 checked below counts from the
  // start of the message: the 64-byte header plus these 64 fixed bytes.
  ASSERT_EQ(b.size(), 64u + 74u);
  EXPECT_EQ(test_get(b, 0, 2), 65u);      // StructureSize
  EXPECT_EQ(test_get(b, 2, 2), 1u);       // SecurityMode: signing enabled, not required
  EXPECT_EQ(test_get(b, 6, 2), 0u);       // NegotiateContextCount
  EXPECT_EQ(test_get(b, 8, 8), 0x0F0E0D0C0B0A0908u);  // ServerGuid
  EXPECT_EQ(test_get(b, 16, 8), 0x0706050403020100u);
  EXPECT_EQ(test_get(b, 28, 4), 8388608u);  // MaxTransactSize
  EXPECT_EQ(test_get(b, 32, 4), 8388608u);  // MaxReadSize
  EXPECT_EQ(test_get(b, 36, 4), 8388608u);  // MaxWriteSize
  EXPECT_EQ(test_get(b, 40, 8), LoginHarness::CLOCK);  // SystemTime
  EXPECT_EQ(test_get(b, 48, 8), 0u);                    // ServerStartTime
  EXPECT_EQ(test_get(b, 56, 2), 128u);                  // SecurityBufferOffset
  EXPECT_EQ(test_get(b, 58, 2), 74u);                   // SecurityBufferLength
  EXPECT_EQ(test_get(b, 60, 4), 0u);                    // NegotiateContextOffset
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 64, b.end()), login_hex(SMB_NEGOTIATE_NEG_TOKEN_INIT2));
  EXPECT_EQ(r.session_id, 0u);
  EXPECT_EQ(r.tree_id, 0u);

  // Each NEGOTIATE draws its own GUID.
  h.queue_random(0xAAAAAAAAAAAAAAAA, 8);
  h.queue_random(0xBBBBBBBBBBBBBBBB, 8);
  TestResponse again = h.negotiate({0x0300});
  EXPECT_EQ(test_get(again.body, 8, 8), 0xAAAAAAAAAAAAAAAAu);
  EXPECT_EQ(test_get(again.body, 16, 8), 0xBBBBBBBBBBBBBBBBu);
  // The stored GUID must be the latest one in wire order: its first byte comes from the first draw
  // and its last from the second.
  EXPECT_EQ(h.conn->server_guid[0], 0xAA);
  EXPECT_EQ(h.conn->server_guid[15], 0xBB);
}

TEST(SmbNegotiateTest, TheClientGuidReachesTheRouter) {
  // Two connections of one client (the same ClientGuid): the router names
  // the older one as the client's first connection.
  LoginHarness first;
  LoginHarness second;
  SmbAsyncRouter router;
  // Both connections must share one router in place of their harness's own, or neither could be
  // found from the other.
  first.conn->router = &router;
  second.conn->router = &router;
  first.conn->conn_id = 3;
  second.conn->conn_id = 9;
  router.add(3, [](const uint8_t*, uint64_t) { return true; });
  router.add(9, [](const uint8_t*, uint64_t) { return true; });
  // Until a ClientGuid is known, a connection counts as its own first. The harness then sends the
  // same fixed GUID for both, which links 9 to the older 3.
  EXPECT_EQ(router.first_client_connection(9), 9u);
  first.negotiate();
  second.negotiate();
  EXPECT_EQ(router.first_client_connection(9), 3u);
}

// Unlike a refused offer, a body that cannot be parsed gets an error response and leaves the state
// as it was, so the same connection can still negotiate properly afterwards.
TEST(SmbNegotiateTest, AMalformedNegotiateIsAnsweredAndLeavesTheConnectionOpen) {
  LoginHarness h;
  TestRequest request;
  request.command = SMB2_NEGOTIATE;
  request.body = negotiate_body({0x0300});
  // The body shrinks from 38 to 37 bytes while it still announces one dialect of two bytes.
  request.body.pop_back();  // the dialect no longer fits
  TestResponse r = h.answer(request);
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.body, TEST_ERROR_BODY);
  EXPECT_EQ(h.conn->state, SMB_CONN_NEW);
  EXPECT_EQ(h.negotiate().status, STATUS_SUCCESS);
}

TEST(SmbNegotiateServerTest, RefusedClientsAreDisconnectedAndOthersStillServed) {
  MemorySmbVfs vfs;
  SmbServer server;
  server.shares.add({5, "drive"}, &vfs);
  ASSERT_TRUE(server.start(0));
  std::thread serving([&] { server.serve(); });

  TestRequest signing;
  signing.command = SMB2_NEGOTIATE;
  signing.body = negotiate_body({0x0202, 0x0210, 0x0300}, 3);
  TestRequest newest_only = signing;
  // The new body also returns to the default security mode, so this request is refused for its
  // dialect and not for signing.
  newest_only.body = negotiate_body({0x0311});
  // An SMB1 NEGOTIATE as an old client sends it first.
  std::vector<uint8_t> smb1(72, 0);
  // SMB1 messages start with 0xFF and "SMB", where SMB2 has 0xFE; 0x72 is the SMB1 negotiate
  // command. The remaining bytes stay zero.
  smb1[0] = 0xFF;
  smb1[1] = 'S';
  smb1[2] = 'M';
  smb1[3] = 'B';
  smb1[4] = 0x72;

  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  };
  const Case cases[] = {
      {"signing required", test_message(signing)},
      {"3.1.1 only", test_message(newest_only)},
      {"SMB1", smb1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackClient refused(server.port);
    EXPECT_TRUE(refused.send_bytes(c.frame));
    // Passes only when the stream ends without another frame, so an error response before the
    // disconnect would fail it as well.
    EXPECT_TRUE(refused.closed_by_server());

    LoopbackClient served(server.port);
    // The share was added as "drive", so this also relies on share names matching regardless of
    // case. The refused client's socket is still open on this side while the new one logs in.
    EXPECT_NE(served.log_in_and_connect("\\\\localhost\\DRIVE"), 0u);
  }
  // The stop has to come first: serve() runs until then, and the join would otherwise wait for
  // ever.
  server.stop();
  serving.join();
}

}  // namespace

// The connection's own services to handlers: io contexts with fresh async
// ids and the credits last granted, the response header rules applied to a
// writer, and the default clock.

#include "vemrafs/mount/smb/server/smb_connection.h"

#include <gtest/gtest.h>

#include <ctime>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

namespace {

// A grant of 40 credits is made first, and both io contexts built afterwards from the same packet
// have to report it. The rest of a context comes from the packet (message id, command, charge) or
// from the connection (its id and session).
TEST(SmbConnectionTest, IoContextsTakeFreshAsyncIdsAndTheLastGrant) {
  SmbConnection conn;
  conn.conn_id = 17;
  conn.session_id = 0x55;
  TestRequest read;
  read.command = 8;
  read.message_id = 300;
  read.credit_charge = 4;
  read.credit_request = 40;
  std::vector<uint8_t> bytes = test_message(read);
  Smb2PacketView view(bytes.data(), bytes.size());

  EXPECT_EQ(conn.grant_credits(view), 40);
  SmbIoContext first = conn.make_io_context(view);
  EXPECT_EQ(first.conn, 17u);
  EXPECT_EQ(first.message_id, 300u);
  EXPECT_EQ(first.session_id, 0x55u);
  EXPECT_EQ(first.async_id, 1u);
  EXPECT_EQ(first.credits, 40);
  EXPECT_EQ(first.command, 8);
  EXPECT_EQ(first.credit_charge, 4);
  EXPECT_EQ(conn.last_async_id, 1u);

  // The packet is the same as before, yet it takes a new id: ids count contexts, not messages.
  // next_async_id stays one ahead of last_async_id, so it is 3 once 1 and 2 are taken.
  SmbIoContext second = conn.make_io_context(view);
  EXPECT_EQ(second.async_id, 2u);
  EXPECT_EQ(conn.last_async_id, 2u);
  EXPECT_EQ(conn.next_async_id, 3u);
}

TEST(SmbConnectionTest, CancelIsNeverChargedNorGranted) {
  SmbConnection conn;
  TestRequest cancel;
  cancel.command = 12;
  cancel.credit_charge = 5;
  cancel.credit_request = 50;
  std::vector<uint8_t> bytes = test_message(cancel);
  // The request charges 5 and asks for 50, figures that would show in the balance if this command
  // were counted like the read above.
  EXPECT_EQ(conn.grant_credits(Smb2PacketView(bytes.data(), bytes.size())), 0);
  EXPECT_EQ(conn.credit_balance, 1u);
  EXPECT_EQ(conn.last_grant, 1);
  EXPECT_EQ(conn.credits_granted + conn.credits_consumed, 0u);
}

TEST(SmbConnectionTest, ResponseHeadersCarryTheGrantAndTheConnectionsSession) {
  SmbConnection conn;
  conn.last_grant = 33;
  // The connection's session (0x99), the pending one (0x77) and the request's own (0x1) all
  // differ, so the id in the response tells which source was used. The request's 0x1 is never
  // expected back.
  conn.session_id = 0x99;
  conn.pending_session_id = 0x77;
  conn.last_tree_id = 0x1234;
  struct Case {
    const char* what;
    uint16_t command;
    uint32_t flags;
    uint32_t status;
    uint64_t want_session;
    uint32_t want_tree;
  };
  // The pending session appears only while a set-up asks for another leg, and last_tree_id only
  // when a tree connect succeeded. The other rows keep the request's tree id, 5.
  const Case cases[] = {
      {"a read", 8, 0, STATUS_SUCCESS, 0x99, 5},
      {"a session set-up asking for another leg", 1, 0, STATUS_MORE_PROCESSING_REQUIRED, 0x77, 5},
      {"a session set-up that failed", 1, 0, STATUS_ACCESS_DENIED, 0x99, 5},
      {"a tree connect", 3, 0, STATUS_SUCCESS, 0x99, 0x1234},
      {"a refused tree connect", 3, 0, STATUS_BAD_NETWORK_NAME, 0x99, 5},
      {"a related read", 8, 0x4, STATUS_SUCCESS, 0x99, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRequest request;
    request.command = c.command;
    request.flags = c.flags;
    request.message_id = 8;
    request.session_id = 0x1;
    request.tree_id = 5;
    request.credit_charge = 2;
    std::vector<uint8_t> bytes = test_message(request);
    AllocatorFixed<256> arena;
    Smb2Writer writer(&arena);
    // Only room is made here, the 64 bytes of one SMB2 header; encode_response_header fills in the
    // fields afterwards.
    SmbConnection::begin_message(&writer);
    ASSERT_EQ(writer.size, 64u);
    conn.encode_response_header(&writer, Smb2PacketView(bytes.data(), bytes.size()), c.status);
    std::vector<TestResponse> responses = test_split(std::vector<uint8_t>(writer.begin(), writer.end()));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, c.status);
    EXPECT_EQ(responses[0].credits, 33);
    EXPECT_EQ(responses[0].credit_charge, 2);
    EXPECT_EQ(responses[0].message_id, 8u);
    EXPECT_EQ(responses[0].session_id, c.want_session);
    EXPECT_EQ(responses[0].tree_id, c.want_tree);
    // This holds for the related read too, whose request carries flag 0x4.
    EXPECT_EQ(responses[0].flags, 0x1u) << "server to client, never related";
  }
}

TEST(SmbConnectionTest, TheDefaultClockIsAFiletimeInWholeSeconds) {
  // 1970-01-01 is 11644473600 seconds after 1601-01-01.
  auto before = static_cast<uint64_t>(std::time(nullptr));
  // Reading the clock between two calls of time() gives exact bounds, so the test needs no
  // tolerance however slowly it runs.
  uint64_t filetime = default_now_filetime();
  auto after = static_cast<uint64_t>(std::time(nullptr));
  // A FILETIME counts steps of 100 nanoseconds, 10000000 to the second, so a remainder of 0 means
  // whole seconds.
  EXPECT_EQ(filetime % 10000000, 0u);
  uint64_t unix_seconds = filetime / 10000000 - 11644473600;
  EXPECT_GE(unix_seconds, before);
  EXPECT_LE(unix_seconds, after);
}

}  // namespace

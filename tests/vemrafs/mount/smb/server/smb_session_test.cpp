// The two-leg guest login through SmbConnection::handle_frame, the
// refusals of SESSION_SETUP, and the session clean-up that a replacing
// login and LOGOFF run over the opens of an in-memory file system.

#include "vemrafs/mount/smb/server/smb_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_close.h"
#include "vemrafs/mount/smb/server/smb_login_frames.h"
#include "vemrafs/mount/smb/server/smb_server.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"

namespace {

// The start of the accept-incomplete answer: NegTokenResp of 0x61 bytes,
// negState 1, the NTLMSSP mechanism, then the responseToken.
const std::string ACCEPT_INCOMPLETE_HEAD = "a161305fa0030a0101a10c060a2b06010401823702020aa24a0448";
// The second leg's token must equal these bytes from end to end, so an added field in the answer
// fails the test. The accept-incomplete head above is compared as a prefix instead, because a
// CHALLENGE follows it.
const std::string ACCEPT_COMPLETED = "a1073005a0030a0100";

// Cuts the security buffer out of a SESSION_SETUP answer. The offset at body byte 4 counts from
// the start of the SMB2 header, while r.body starts after that 64-byte header: offset 72 with
// length 99 gives body bytes 8 to 106.
std::vector<uint8_t> security_blob(const TestResponse& r) {
  uint64_t offset = test_get(r.body, 4, 2);
  uint64_t length = test_get(r.body, 6, 2);
  // The test against 64 comes first because the subtraction is unsigned and would wrap for a
  // smaller offset. A range outside the body yields an empty vector, which then fails the caller's
  // comparison instead of reading past the end.
  if (offset < 64 || offset - 64 + length > r.body.size()) return {};
  return {r.body.begin() + static_cast<long>(offset - 64), r.body.begin() + static_cast<long>(offset - 64 + length)};
}

// Each pair of credentials gets a fresh connection and runs both legs. The checks between the legs
// matter as much as the final ones: the first leg may offer an id, but the connection must not
// have a session yet.
TEST(SmbSessionTest, TwoLegsMakeAGuestSessionWhateverTheUserAndPassword) {
  struct Case {
    const char* user;
    const char* password;
  };
  const Case cases[] = {{"guest", ""}, {"alice", "correct horse"}, {"", ""}, {"Administrator", "wrong"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    LoginHarness h;
    h.negotiate();
    // The queue order has to match the order in which the server draws: the challenge first, then
    // the session id. The two values differ so that a swap would show in the checks below.
    h.queue_random(0x1122334455667788, 8);  // the server challenge
    h.queue_random(0x0000BEEF0000CAFE, 8);  // the offered session id
    TestResponse first = h.first_leg();
    EXPECT_EQ(first.status, STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(first.session_id, 0x0000BEEF0000CAFEu);
    EXPECT_EQ(test_get(first.body, 0, 2), 9u);  // StructureSize
    EXPECT_EQ(test_get(first.body, 2, 2), 0u);  // SessionFlags
    // The SecurityBufferOffset is the 64-byte header plus the 8 fixed bytes of the answer's body.
    EXPECT_EQ(test_get(first.body, 4, 2), 72u);
    std::vector<uint8_t> blob = security_blob(first);
    ASSERT_EQ(blob.size(), 99u);
    // The 99 bytes of the blob are this 27-byte head and a 72-byte CHALLENGE, which is why the
    // message starts at offset 27 below.
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 27), login_hex(ACCEPT_INCOMPLETE_HEAD));
    // The CHALLENGE inside: the drawn challenge and, in the target
    // information, the connection's clock.
    const uint64_t challenge = 27;
    EXPECT_EQ(test_get(blob, challenge + 8, 4), 2u);  // MessageType
    EXPECT_EQ(test_get(blob, challenge + 24, 8), 0x1122334455667788u);
    // AvId and AvLen are two 16-bit little-endian fields read here as one 32-bit value, so id 7
    // with length 8 appears as 0x00080007.
    EXPECT_EQ(test_get(blob, challenge + 56, 4), 0x00080007u);  // MsvAvTimestamp, 8 bytes
    EXPECT_EQ(test_get(blob, challenge + 60, 8), LoginHarness::CLOCK);
    EXPECT_EQ(h.conn->state, SMB_CONN_AUTHENTICATING);
    // The offered id is pending until the second leg succeeds. Only then does it move to
    // session_id and pending_session_id return to 0.
    EXPECT_EQ(h.conn->session_id, 0u);

    TestResponse second = h.second_leg(first.session_id, c.user, c.password);
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(second.session_id, 0x0000BEEF0000CAFEu);
    EXPECT_EQ(test_get(second.body, 2, 2), 0x0001u);  // IS_GUEST
    EXPECT_EQ(security_blob(second), login_hex(ACCEPT_COMPLETED));
    EXPECT_EQ(h.conn->state, SMB_CONN_AUTHENTICATED);
    EXPECT_EQ(h.conn->session_id, 0x0000BEEF0000CAFEu);
    EXPECT_EQ(h.conn->pending_session_id, 0u);
    // The name from the AUTHENTICATE is kept on the connection even though the session is a guest
    // one, and an empty name stays empty.
    EXPECT_EQ(to_std_string(h.conn->ntlm_user), c.user);

    // The session works: an ECHO on it is answered.
    TestRequest echo;
    echo.session_id = second.session_id;
    EXPECT_EQ(h.answer(echo).status, STATUS_SUCCESS);
  }
}

// Each case prepares a connection, notes its state, sends one bad SESSION_SETUP and then compares
// state, live id and pending id with what they were. The expected status also tells a wrong
// session id apart from a bad token.
TEST(SmbSessionTest, RefusedLegsChangeNothing) {
  std::vector<uint8_t> raw_negotiate = login_hex(LOGIN_CLIENT_NEGOTIATE);
  std::vector<uint8_t> auth = login_authenticate("bob", "pw");
  std::vector<uint8_t> auth_user_past_end = auth;
  // The AUTHENTICATE starts 8 bytes into the second leg's token; point its
  // user name one byte past the end of the message.
  const uint64_t message_start = 8;
  const uint64_t message_length = auth.size() - message_start;
  // The field at 36 holds the user name's length and maximum length, 2 bytes each, then its 4-byte
  // offset. "bob" takes 6 bytes in UTF-16, so an offset of length - 5 makes the name end at length
  // + 1.
  test_put(&auth_user_past_end, message_start + 36 + 4, message_length - 5, 4);
  struct Case {
    const char* what;
    bool negotiated;
    bool logged_in;
    int session;  // 0: none, 1: the pending id, 2: the live session, 3: another
    std::vector<uint8_t> token;
    bool structure_size_ok;
    uint32_t want;
  };
  const Case cases[] = {
      {"before NEGOTIATE", false, false, 0, login_first_leg_token(), true, STATUS_INVALID_PARAMETER_MIX},
      {"the live session again", true, true, 2, auth, true, STATUS_INVALID_PARAMETER_MIX},
      {"a session never offered", true, false, 3, auth, true, STATUS_USER_SESSION_DELETED},
      {"a raw NTLMSSP NEGOTIATE without SPNEGO", true, false, 0, raw_negotiate, true, STATUS_INVALID_PARAMETER},
      {"an AUTHENTICATE as first leg", true, false, 0, auth, true, STATUS_INVALID_PARAMETER},
      {"a NEGOTIATE as second leg", true, false, 1, login_first_leg_token(), true, STATUS_INVALID_PARAMETER},
      {"a user name past the message", true, false, 1, auth_user_past_end, true, STATUS_INVALID_PARAMETER},
      {"an empty security buffer", true, false, 0, {}, true, STATUS_INVALID_PARAMETER},
      {"StructureSize 24", true, false, 0, login_first_leg_token(), false, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginHarness h;
    uint64_t live = 0;
    if (c.logged_in) live = h.log_in();
    // A login has already moved the connection past SMB_CONN_NEW, so NEGOTIATE is sent just for
    // the cases that have not logged in.
    if (c.negotiated && h.conn->state == SMB_CONN_NEW) h.negotiate();
    uint64_t pending = 0;
    if (c.session == 1) pending = h.first_leg().session_id;
    // Taken after the preparation, so for a case with a pending first leg the state to be
    // preserved is the one that leg left behind.
    uint32_t state = h.conn->state;

    TestRequest request;
    request.command = SMB2_SESSION_SETUP;
    request.session_id = c.session == 1 ? pending : c.session == 2 ? live : c.session == 3 ? 0x5151 : 0;
    request.body = session_setup_body(c.token);
    // StructureSize is little-endian and its low byte comes first, so changing one byte turns the
    // required 25 into 24.
    if (!c.structure_size_ok) request.body[0] = 24;
    TestResponse r = h.answer(request);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.body, TEST_ERROR_BODY);
    EXPECT_EQ(h.conn->state, state);
    EXPECT_EQ(h.conn->session_id, live);
    // Holds for refused second legs too: the bad token does not use up the pending id.
    EXPECT_EQ(h.conn->pending_session_id, pending);
  }
}

// Feeds chosen random values to the id draw to reach its two special cases: a drawn 0, and a drawn
// id that the live session already has.
TEST(SmbSessionTest, TheOfferedIdIsNeverZeroNorTheLiveSession) {
  LoginHarness h;
  h.negotiate();
  h.queue_random(0, 8);  // challenge
  h.queue_random(0, 8);  // session id 0 becomes 1
  uint64_t first = h.first_leg().session_id;
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(h.second_leg(first).status, STATUS_SUCCESS);

  h.queue_random(0, 8);
  // The first login left session 1 live, so a drawn 1 is stepped to 2.
  h.queue_random(1, 8);  // the live session: the next id is taken
  TestResponse again = h.first_leg();
  EXPECT_EQ(again.session_id, 2u);
  EXPECT_EQ(h.conn->state, SMB_CONN_AUTHENTICATED);  // the live session stays usable meanwhile
  EXPECT_EQ(h.second_leg(2).status, STATUS_SUCCESS);
  EXPECT_EQ(h.conn->session_id, 2u);
}

// A connection on an in-memory share, with opens put in place as CREATE
// would record them.
struct OpensWorld {
  OpensWorld() {
    h.conn->shares = &shares;
    shares.add({5, "drive"}, &vfs);
    for (int i = 0; i < 4; ++i) nodes.push_back(vfs.add_file(MemorySmbVfs::ROOT, "f" + std::to_string(i), "x"));
  }

  // Places an open straight into the connection's table, with a real handle from the file system
  // so that vfs.open_handles() shows whether clean-up closed it. The function returns void because
  // ASSERT_EQ needs that; a failed assertion leaves this helper before the record is stored.
  void open(uint64_t file_id, uint64_t session, uint32_t tree, uint64_t node) {
    SmbOpenFile record;
    record.file_id = file_id;
    record.session_id = session;
    record.tree_id = tree;
    record.vfs = &vfs;
    record.node = node;
    ASSERT_EQ(vfs.open(node, false, false, &record.handle), SMB_VFS_OK);
    record.has_handle = true;
    h.conn->opens[file_id] = std::move(record);
  }

  // The tests compare this result with ordered lists, so it depends on the order in which the
  // opens table iterates.
  std::vector<uint64_t> open_ids() const {
    std::vector<uint64_t> ids;
    for (const auto& entry : h.conn->opens) ids.push_back(entry.first);
    return ids;
  }

  // The declaration order matters: members are destroyed in reverse, so the harness and its
  // connection go before the share table and the file system that they point to.
  MemorySmbVfs vfs;
  SmbShareTable shares;
  LoginHarness h;
  std::vector<uint64_t> nodes;
};

class SmbSessionOpensTest : public ::testing::Test, public OpensWorld {};

// Logs in twice on one connection, gives opens to both sessions, and then logs in a third time
// with a varying PreviousSessionId. Opens close only when that id names the session that is live
// at that moment.
TEST(SmbSessionOpens, ALoginNamingTheLiveSessionAsPreviousClosesItsOpens) {
  struct Case {
    const char* what;
    int previous;  // 0: PreviousSessionId 0, 1: the live session, 2: the older session, 3: an unknown id
    std::vector<uint64_t> want_left;
  };
  const Case cases[] = {
      {"PreviousSessionId 0 leaves them", 0, {1, 2, 3}},
      {"the live session's opens close", 1, {3}},
      {"only the live session is closed", 2, {1, 2, 3}},
      {"an unknown id closes nothing", 3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpensWorld w;
    uint64_t older = w.h.log_in();
    // The second login replaces the first without naming it as previous, so opens recorded under
    // the older id can remain on the connection.
    uint64_t live = w.h.log_in();
    ASSERT_NE(older, live);
    w.open(1, live, 10, w.nodes[0]);
    w.open(2, live, 11, w.nodes[1]);
    w.open(3, older, 10, w.nodes[2]);
    ASSERT_EQ(w.vfs.open_handles(), 3u);

    uint64_t previous = c.previous == 1 ? live : c.previous == 2 ? older : c.previous == 3 ? 0x7777 : 0;
    TestResponse first = w.h.first_leg(previous);
    EXPECT_EQ(w.open_ids(), (std::vector<uint64_t>{1, 2, 3}));  // nothing closes before the login completes
    EXPECT_EQ(w.h.second_leg(first.session_id).status, STATUS_SUCCESS);
    EXPECT_EQ(w.h.conn->session_id, first.session_id);
    // The id given in the first leg is held until the second leg succeeds and is then cleared, so
    // it cannot act on a later login.
    EXPECT_EQ(w.h.conn->previous_session_id, 0u);
    EXPECT_EQ(w.open_ids(), c.want_left);
    EXPECT_EQ(w.vfs.open_handles(), c.want_left.size());
  }
}

TEST_F(SmbSessionOpensTest, LogoffClosesTheSessionsOpensAndEndsTheSession) {
  uint64_t session = h.log_in();
  open(1, session, 10, nodes[0]);
  open(2, session, 11, nodes[1]);
  open(3, session + 1, 10, nodes[2]);  // left by a login that replaced its session

  TestRequest logoff;
  logoff.command = SMB2_LOGOFF;
  logoff.session_id = session;
  TestResponse r = h.answer(logoff);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.session_id, 0u);
  EXPECT_EQ(open_ids(), (std::vector<uint64_t>{3}));
  EXPECT_EQ(vfs.open_handles(), 1u);
  // The connection falls back to the negotiated state and not to SMB_CONN_NEW, so the login at the
  // end needs no new NEGOTIATE.
  EXPECT_EQ(h.conn->state, SMB_CONN_NEGOTIATED);

  // The ended session is refused; a new login works on the same connection.
  TestRequest echo;
  echo.session_id = session;
  EXPECT_EQ(h.answer(echo).status, STATUS_USER_SESSION_DELETED);
  EXPECT_NE(h.log_in(), 0u);
}

TEST_F(SmbSessionOpensTest, ClosingASessionReleasesItsLocksAndEndsItsWatchesToo) {
  // Static so that the lambdas below can reach it without a capture. It outlives one run of the
  // test, hence the clear.
  static std::vector<std::string> steps;
  steps.clear();
  SmbCommandTable table = smb_default_command_table();
  table.close_opens = [](SmbConnection* conn, ConstArray<uint64_t> ids) {
    std::string line = "close_opens";
    for (uint64_t id : ids) line += " " + std::to_string(id);
    steps.push_back(line);
    // The replacement still does the real closing after recording the call; otherwise the opens
    // and handles checked below would remain.
    smb_close_collected_opens(conn, ids);
  };
  table.release_session_locks = [](SmbConnection*, uint64_t session) {
    steps.push_back("release_session_locks " + std::to_string(session));
  };
  table.end_notifies_for_session = [](SmbConnection*, uint64_t session) {
    steps.push_back("end_notifies_for_session " + std::to_string(session));
  };
  h.conn->commands = &table;
  h.negotiate();
  h.queue_random(0, 8);
  // The first queued value is the challenge and this one the session id, which fixes the session
  // at 40 for the expected step texts.
  h.queue_random(40, 8);
  uint64_t session = h.log_in();
  ASSERT_EQ(session, 40u);
  open(4, session, 10, nodes[0]);
  open(9, session, 12, nodes[1]);
  open(5, 41, 12, nodes[2]);

  smb_close_session(h.conn.get(), session);
  // One call takes both ids of the session, and locks and watches follow after the opens have been
  // closed. Open 5 belongs to session 41 and must not be in the list.
  EXPECT_EQ(steps, (std::vector<std::string>{"close_opens 4 9", "release_session_locks 40",
                                             "end_notifies_for_session 40"}));
  EXPECT_EQ(open_ids(), (std::vector<uint64_t>{5}));

  steps.clear();
  // This route ignores the session an open belongs to, and the recorded steps show that it goes
  // through close_opens alone.
  smb_close_all_opens(h.conn.get());
  EXPECT_EQ(steps, (std::vector<std::string>{"close_opens 5"}));
  EXPECT_TRUE(h.conn->opens.empty());
  EXPECT_EQ(vfs.open_handles(), 0u);
}

// A stand-in for CREATE: opens the root of the request's tree and records
// the open as the create handler does.
uint32_t open_root(SmbConnection* conn, const Smb2PacketView&, Smb2Writer* out) {
  SmbOpenFile record;
  // The table size plus one gives ids 1 and 2 for the two requests below. That is unique as long
  // as no open is closed between them.
  record.file_id = conn->opens.size() + 1;
  record.session_id = conn->session_id;
  record.tree_id = conn->tree_id;
  record.vfs = conn->vfs;
  record.node = conn->vfs->root();
  if (conn->vfs->open(record.node, false, true, &record.handle) != SMB_VFS_OK) return STATUS_ACCESS_DENIED;
  record.has_handle = true;
  uint64_t file_id = record.file_id;
  conn->opens[file_id] = std::move(record);
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

// Runs a real server on a loopback port with just the CREATE handler replaced. The client leaves
// without CLOSE or LOGOFF, so the handles can reach zero only through the connection's own end.
TEST(SmbSessionServerTest, TheEndOfAConnectionClosesEveryOpenItHeld) {
  MemorySmbVfs vfs;
  SmbCommandTable table = smb_default_command_table();
  table.handlers[SMB2_CREATE] = open_root;
  SmbServer server;
  server.commands = &table;
  server.shares.add({5, "drive"}, &vfs);
  // Port 0 lets the system choose a free port, which the client then reads from server.port.
  ASSERT_TRUE(server.start(0));
  std::thread serving([&] { server.serve(); });
  {
    LoopbackClient client(server.port);
    uint32_t tree = client.log_in_and_connect("\\\\127.0.0.1\\drive");
    ASSERT_NE(tree, 0u);
    TestRequest create;
    create.command = SMB2_CREATE;
    create.session_id = client.session_id;
    create.tree_id = tree;
    for (int i = 0; i < 2; ++i) {
      std::vector<TestResponse> r = client.call(create);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].status, STATUS_SUCCESS);
    }
    EXPECT_EQ(vfs.open_handles(), 2u);
  }  // the client hangs up with both opens held
  server.stop();
  // The join comes before the final count, so the serving thread has finished by the time the
  // handles are checked.
  serving.join();
  EXPECT_EQ(vfs.open_handles(), 0u);
}

}  // namespace

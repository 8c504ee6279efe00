// The change-notify table on its own: what a watch buffers between
// requests and when it gives up detail, how tree watches name changes
// below them, the limits, the clean-up answers, cancellation, and that an
// answer never leaves before its request's interim response.
#include "vemrafs/mount/smb/server/smb_notify_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

// Stand-ins for two shares: the table compares file systems by identity.
SmbVfs* const SHARE = reinterpret_cast<SmbVfs*>(0x1000);
SmbVfs* const OTHER_SHARE = reinterpret_cast<SmbVfs*>(0x2000);

constexpr uint64_t SMB_NOTIFY_TABLE_CONN = 9;
constexpr uint64_t ROOT = 1;
constexpr uint64_t DIR = 2;  // "dir"
constexpr uint64_t SUB = 3;  // "dir\sub"
// Name changes only: a report that carries just the size bit shares nothing with this filter.
constexpr uint32_t NAMES = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr uint32_t SMB_NOTIFY_TABLE_BUFFER = 4096;

// The length leaves out the terminating zero, so the empty string gives an empty path.
ConstArray<char> smb_notify_table_text(const char* s) { return {std::char_traits<char>::length(s), s}; }

// One decoded FILE_NOTIFY_INFORMATION entry, the name as ASCII.
struct Record {
  uint32_t action;
  std::string name;
  bool operator==(const Record& other) const { return action == other.action && name == other.name; }
};

// Little-endian: the bytes 0A 01 00 00 give 10 + 256 = 266. The top byte is widened to unsigned
// before the shift, because a promoted int would be shifted into its sign bit. Nothing checks the
// range, so the caller must know that four bytes follow at.
uint32_t smb_notify_table_u32(const std::vector<uint8_t>& bytes, uint64_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (uint32_t{bytes[at + 3]} << 24);
}

// Decoded by hand from the wire layout, so that an encoder fault shows.
std::vector<Record> records_of(const std::vector<uint8_t>& chain) {
  std::vector<Record> records;
  uint64_t at = 0;
  // An entry starts with 12 fixed bytes: the offset to the next entry, the action and the name
  // length in bytes. With fewer bytes left, reading the three numbers would run past the end.
  while (at + 12 <= chain.size()) {
    uint32_t next = smb_notify_table_u32(chain, at);
    Record record{smb_notify_table_u32(chain, at + 4), {}};
    uint32_t length = smb_notify_table_u32(chain, at + 8);
    // Names are sent in two-byte units and only the low byte is kept, which is enough for ASCII.
    // The name "first" has length 10, so i takes 0, 2, 4, 6 and 8. The second condition stops at
    // the end of the chain if the length claims more than is there.
    for (uint32_t i = 0; i + 1 < length && at + 12 + i < chain.size(); i += 2) {
      record.name.push_back(static_cast<char>(chain[at + 12 + i]));
    }
    records.push_back(record);
    // The offset counts from the start of this entry, and zero marks the last one. Without the
    // break, at would stay where it is and the loop would not end.
    if (next == 0) break;
    at += next;
  }
  return records;
}

// The async id is kept 1000 away from the message id, so that a cancel by one cannot match the
// other by chance: message 10 has async id 1010.
SmbIoContext smb_notify_table_context(uint64_t message_id, uint64_t conn = SMB_NOTIFY_TABLE_CONN) {
  SmbIoContext ctx;
  ctx.conn = conn;
  ctx.message_id = message_id;
  ctx.async_id = message_id + 1000;
  ctx.command = 15;
  return ctx;
}

// Tree 5 and session 77 are the defaults; the clean-up cases pass other values to show which
// watches a release leaves alone.
SmbNotifyOwner smb_notify_table_owner(uint64_t file_id, uint32_t tree = 5, uint64_t session = 77, uint64_t conn = SMB_NOTIFY_TABLE_CONN) {
  return SmbNotifyOwner{conn, file_id, tree, session};
}

// A chain lists the directories above a directory from the root down and leaves out the directory
// itself. DIR has one ancestor, and SUB has ROOT and then DIR. A tree watch on any of these nodes
// is above the change.
const uint64_t ROOT_CHAIN[] = {ROOT};
const uint64_t DIR_CHAIN[] = {ROOT, DIR};

SmbNotifyChangeDir in_dir() { return SmbNotifyChangeDir{SHARE, DIR, {1, ROOT_CHAIN}, smb_notify_table_text("dir")}; }
SmbNotifyChangeDir in_sub() { return SmbNotifyChangeDir{SHARE, SUB, {2, DIR_CHAIN}, smb_notify_table_text("dir\\sub")}; }

// A table with helpers that park a request and let its interim out, as the
// handler does.
struct NotifyTableTest : ::testing::Test {
  SmbNotifyTable table;
  std::vector<SmbNotifyDelivery> delivered;

  // Returns the status of the watch call and sends no interim, so a request that parks here is
  // still held back from answering. Tests that need this state call it directly; the others go
  // through park. An immediate answer lands in out, or is dropped when out is null.
  uint32_t ask(uint64_t file_id, uint64_t node, uint64_t message_id, bool tree = false, const char* path = "dir",
               uint32_t length = SMB_NOTIFY_TABLE_BUFFER, uint32_t filter = NAMES, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> ignored;
    return table.watch(SmbNotifyFile{SHARE, node}, smb_notify_table_owner(file_id), filter, tree, smb_notify_table_text(path), length,
                       smb_notify_table_context(message_id), out != nullptr ? out : &ignored);
  }
  // Parks a request and sends its interim; the request must park.
  void park(uint64_t file_id, uint64_t node, uint64_t message_id, bool tree = false, const char* path = "dir",
            uint32_t length = SMB_NOTIFY_TABLE_BUFFER) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test would run
    // on and fail again further down.
    ASSERT_EQ(ask(file_id, node, message_id, tree, path, length), STATUS_PENDING);
    // From here on the request can be answered at once. Without this step a later change would be
    // held, and delivered would stay empty.
    table.interim_sent(SMB_NOTIFY_TABLE_CONN, message_id, &delivered);
  }
  // The action varies, but the filter bit is that of a file name change, so watches that filter on
  // NAMES see each of these reports.
  void add(const SmbNotifyChangeDir& dir, const char* name, uint32_t action = FILE_ACTION_ADDED) {
    table.changed(dir, action, smb_notify_table_text(name), FILE_NOTIFY_CHANGE_FILE_NAME, &delivered);
  }
};

// The first request creates the watch, and the watch stays after that request is answered. This is
// what allows changes to be collected while no request is waiting, for the next one to pick up.
TEST_F(NotifyTableTest, ChangesBetweenRequestsAreAnsweredByTheNextInOrderAndBufferZeroAsksForARescan) {
  park(1, DIR, 10);
  // A request is waiting and its interim is out, so the change goes straight into delivered and is
  // not buffered.
  add(in_dir(), "first");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].status, STATUS_SUCCESS);
  EXPECT_EQ(records_of(delivered[0].data), (std::vector<Record>{{FILE_ACTION_ADDED, "first"}}));

  // Nothing waits now: the watch buffers.
  add(in_dir(), "a");
  add(in_dir(), "b", FILE_ACTION_REMOVED);
  std::vector<uint8_t> out;
  EXPECT_EQ(ask(1, DIR, 11, false, "dir", SMB_NOTIFY_TABLE_BUFFER, NAMES, &out), STATUS_SUCCESS);
  EXPECT_EQ(records_of(out), (std::vector<Record>{{FILE_ACTION_ADDED, "a"}, {FILE_ACTION_REMOVED, "b"}}));

  add(in_dir(), "c");
  // A buffer of zero bytes cannot hold the record of "c", so the client is told to list the
  // directory again. The record is given up, not kept for a later request with more room.
  EXPECT_EQ(ask(1, DIR, 12, false, "dir", 0, NAMES, &out), STATUS_NOTIFY_ENUM_DIR);
  EXPECT_TRUE(out.empty());
  // The buffer was emptied by that answer: the next request waits.
  EXPECT_EQ(ask(1, DIR, 13), STATUS_PENDING);
}

// Buffering needs a watch with no parked request. The first park and change set up just that: the
// watch exists and its only request has been used up.
TEST_F(NotifyTableTest, MoreThanAThousandBufferedChangesAreReportedAsLostOnceThenBufferingStartsAfresh) {
  park(1, DIR, 10);
  add(in_dir(), "first");
  delivered.clear();
  // One more than the thousand that fit. A record here has 12 fixed bytes and a two-byte name, so
  // all of them would take far less than the 0x800000 bytes asked for below: the count causes the
  // loss, not the size.
  for (int i = 0; i < 1001; ++i) add(in_dir(), "f");
  std::vector<uint8_t> out;
  EXPECT_EQ(ask(1, DIR, 11, false, "dir", 0x800000, NAMES, &out), STATUS_NOTIFY_ENUM_DIR);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ask(1, DIR, 12), STATUS_PENDING);

  // Exactly a thousand fit; a chain too long for the buffer is lost too.
  ASSERT_TRUE(table.abandon(SMB_NOTIFY_TABLE_CONN, 12));
  // Request 12 was abandoned, but its watch remains, so these changes are buffered and not
  // delivered.
  for (int i = 0; i < 1000; ++i) add(in_dir(), "f");
  EXPECT_EQ(ask(1, DIR, 13, false, "dir", 0x800000, NAMES, &out), STATUS_SUCCESS);
  EXPECT_EQ(records_of(out).size(), 1000u);
  add(in_dir(), "a-name-longer-than-the-buffer");
  // After the 12 fixed bytes a 16-byte buffer has room for two characters, while this name has 29
  // and needs 58 bytes. The record is not cut short; the whole chain is given up, and the next
  // request waits again.
  EXPECT_EQ(ask(1, DIR, 14, false, "dir", 16, NAMES, &out), STATUS_NOTIFY_ENUM_DIR);
  EXPECT_EQ(ask(1, DIR, 15), STATUS_PENDING);
}

// Four handles watch three directories, and one change in SUB must reach the three tree watches,
// each with a name relative to its own directory. The plain watch on DIR stays silent, because the
// change is not directly in DIR.
TEST_F(NotifyTableTest, ATreeWatchNamesChangesBelowItAPlainWatchOfTheSameDirectorySeesNone) {
  park(1, DIR, 10, false);
  park(2, DIR, 20, true, "dir");
  park(3, ROOT, 30, true, "");
  park(4, SUB, 40, true, "dir/./sub/");  // spelled differently: still the same directory
  add(in_sub(), "name");
  // The watch's path is taken off the front of the changed directory's path. Without "dir", the
  // path dir\sub leaves sub, giving sub\name; the root's empty path takes nothing off, giving
  // dir\sub\name. The fourth watch is on the changed directory's own node, so its name needs no
  // prefix, however its path was spelled.
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].ctx.message_id, 20u);
  EXPECT_EQ(records_of(delivered[0].data), (std::vector<Record>{{FILE_ACTION_ADDED, "sub\\name"}}));
  EXPECT_EQ(delivered[1].ctx.message_id, 30u);
  EXPECT_EQ(records_of(delivered[1].data), (std::vector<Record>{{FILE_ACTION_ADDED, "dir\\sub\\name"}}));
  EXPECT_EQ(delivered[2].ctx.message_id, 40u);
  EXPECT_EQ(records_of(delivered[2].data), (std::vector<Record>{{FILE_ACTION_ADDED, "name"}}));
  // Watches are counted here, not requests: all three tree requests have been answered, yet their
  // watches remain.
  EXPECT_EQ(table.tree_watches_for(SMB_NOTIFY_TABLE_CONN), 3u);

  // A change whose directory is not below the tree watch's path cannot be
  // named: that watch is told to read again.
  delivered.clear();
  // The chain in the next report still names DIR, so the watch matches by node. Its path "dir" is
  // not the start of elsewhere\sub, so no relative name can be formed.
  park(2, DIR, 21, true, "dir");
  table.changed(SmbNotifyChangeDir{SHARE, SUB, {2, DIR_CHAIN}, smb_notify_table_text("elsewhere\\sub")}, FILE_ACTION_ADDED,
                smb_notify_table_text("x"), FILE_NOTIFY_CHANGE_FILE_NAME, &delivered);
  // Files 3 and 4 have tree watches too, but no request waiting, so nothing can be delivered for
  // them here.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].ctx.message_id, 21u);
  EXPECT_EQ(delivered[0].status, STATUS_NOTIFY_ENUM_DIR);

  // Other shares and filters without a common bit see nothing.
  delivered.clear();
  // Node, ancestors and path are those of the watched directory; only the file system pointer
  // differs. Message 10 is still parked on DIR and would be answered if the table compared node
  // numbers alone.
  table.changed(SmbNotifyChangeDir{OTHER_SHARE, DIR, {1, ROOT_CHAIN}, smb_notify_table_text("dir")}, FILE_ACTION_ADDED, smb_notify_table_text("x"),
                FILE_NOTIFY_CHANGE_FILE_NAME, &delivered);
  table.changed(in_dir(), FILE_ACTION_MODIFIED, smb_notify_table_text("x"), FILE_NOTIFY_CHANGE_SIZE, &delivered);
  EXPECT_TRUE(delivered.empty());
}

// One parked request takes both records. Sent separately, the old name would use up the request
// and the new name would wait for the next one, leaving the client with half a rename.
TEST_F(NotifyTableTest, ARenameIsOldNameThenNewNameInOneAnswer) {
  park(1, DIR, 10);
  table.renamed(in_dir(), smb_notify_table_text("old"), smb_notify_table_text("new"), FILE_NOTIFY_CHANGE_FILE_NAME, &delivered);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(records_of(delivered[0].data),
            (std::vector<Record>{{FILE_ACTION_RENAMED_OLD_NAME, "old"}, {FILE_ACTION_RENAMED_NEW_NAME, "new"}}));
}

// Each row ends watches in a different way and counts both the answers and the watches that stay.
// File 1 has two parked requests on one watch, so ending it gives two answers but removes a single
// watch.
TEST_F(NotifyTableTest, EndingWatchesAnswersEveryParkedRequestWithItsCleanUpStatus) {
  struct Case {
    const char* what;
    void (*end)(SmbNotifyTable*, std::vector<SmbNotifyDelivery>*);
    uint32_t status;
    uint64_t watches_left;  // of the three below: file 1 (tree 5, session 77), file 2 (tree 6, session 78), file 3
  };
  const Case cases[] = {
      {"close", [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) { t->release_open(SMB_NOTIFY_TABLE_CONN, 1, d); },
       STATUS_NOTIFY_CLEANUP, 2},
      {"tree", [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) { t->release_tree(SMB_NOTIFY_TABLE_CONN, 5, d); },
       STATUS_NOTIFY_CLEANUP, 2},
      {"session", [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) { t->release_session(SMB_NOTIFY_TABLE_CONN, 77, d); },
       STATUS_NOTIFY_CLEANUP, 2},
      {"connection", [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) { t->remove_connection(SMB_NOTIFY_TABLE_CONN, d); },
       STATUS_NOTIFY_CLEANUP, 1},
      {"directory deleted",
       [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) { t->deleted(SmbNotifyFile{SHARE, DIR}, d); },
       STATUS_DELETE_PENDING, 2},
  };
  for (const Case& c : cases) {
    // These hide the fixture's members of the same names, so that every row starts with an empty
    // table.
    SmbNotifyTable table;
    std::vector<SmbNotifyDelivery> delivered;
    std::vector<uint8_t> out;
    ASSERT_EQ(table.watch({SHARE, DIR}, smb_notify_table_owner(1), NAMES, false, smb_notify_table_text("dir"), SMB_NOTIFY_TABLE_BUFFER, smb_notify_table_context(10), &out),
              STATUS_PENDING);
    // A second request on the same handle joins the watch that is already there: both requests
    // park, and the watch count does not grow.
    ASSERT_EQ(table.watch({SHARE, DIR}, smb_notify_table_owner(1), NAMES, false, smb_notify_table_text("dir"), SMB_NOTIFY_TABLE_BUFFER, smb_notify_table_context(11), &out),
              STATUS_PENDING);
    ASSERT_EQ(table.watch({SHARE, SUB}, smb_notify_table_owner(2, 6, 78), NAMES, false, smb_notify_table_text("dir\\sub"), SMB_NOTIFY_TABLE_BUFFER, smb_notify_table_context(12), &out),
              STATUS_PENDING);
    // File 3 has the same tree and session numbers as file 2 but belongs to another connection. It
    // must outlive the end of the first connection, which is why that row leaves one watch.
    ASSERT_EQ(table.watch({SHARE, SUB}, smb_notify_table_owner(3, 6, 78, SMB_NOTIFY_TABLE_CONN + 1), NAMES, false, smb_notify_table_text("dir\\sub"), SMB_NOTIFY_TABLE_BUFFER,
                          smb_notify_table_context(13, SMB_NOTIFY_TABLE_CONN + 1), &out),
              STATUS_PENDING);
    // The interim responses must be out before the watches end, or the answers would be held and
    // delivered would still be empty at the count below.
    for (uint64_t mid = 10; mid <= 12; ++mid) table.interim_sent(SMB_NOTIFY_TABLE_CONN, mid, &delivered);
    table.interim_sent(SMB_NOTIFY_TABLE_CONN + 1, 13, &delivered);
    c.end(&table, &delivered);
    // Ending the connection answers messages 10, 11 and 12. Each other row answers only file 1's
    // messages 10 and 11.
    ASSERT_EQ(delivered.size(), c.watches_left == 1 ? 3u : 2u) << c.what;
    for (const SmbNotifyDelivery& d : delivered) {
      EXPECT_EQ(d.status, c.status) << c.what;
      EXPECT_TRUE(d.data.empty()) << c.what;
    }
    EXPECT_EQ(table.watch_count(), c.watches_left) << c.what;
  }
}

TEST_F(NotifyTableTest, TheTwoHundredFiftySeventhParkedRequestOnAHandleIsRefused) {
  // No interim is sent here, so requests count toward the limit from the moment they park.
  for (uint64_t mid = 1; mid <= SMB_NOTIFY_MAX_PARKED; ++mid) ASSERT_EQ(ask(1, DIR, mid), STATUS_PENDING);
  EXPECT_EQ(ask(1, DIR, 999), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ask(2, DIR, 1000), STATUS_PENDING);  // another handle has its own limit
}

// The plain watches on SUB only fill the limit. The two later watches are on DIR, so the change
// there tells them apart without waking the first 512.
TEST_F(NotifyTableTest, BeyondFiveHundredTwelveWatchesANewPlainWatchNeverCompletesATreeWatchDoes) {
  for (uint64_t file = 1; file <= SMB_NOTIFY_MAX_LIVE_WATCHES; ++file) park(file, SUB, file, false, "dir\\sub");
  // This request parks like any other, but its watch is not live: it takes no part in change
  // reports, so the request can only end by cancellation or clean-up.
  park(1000, DIR, 1000, false);
  park(1001, DIR, 1001, true);
  add(in_dir(), "x");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].ctx.message_id, 1001u);
  // The tree watch is live although the limit was already reached; the plain watch before it was
  // not counted.
  EXPECT_EQ(table.live_count(), SMB_NOTIFY_MAX_LIVE_WATCHES + 1);

  // Cancellation and clean-up still answer the watch that is not live.
  delivered.clear();
  // Neither watch on DIR answers: the plain one is not live, and the tree one has no request left
  // after the change above.
  table.resync(in_dir(), &delivered);
  EXPECT_TRUE(delivered.empty());
  // Message 1000 is still waiting on this handle and 1002 joins it. The cancel takes only 1002,
  // which leaves 1000 for the release of the open, so the two statuses come in that order.
  park(1000, DIR, 1002, false);
  EXPECT_TRUE(table.cancel(SMB_NOTIFY_TABLE_CONN, 1002, 0, &delivered));
  table.release_open(SMB_NOTIFY_TABLE_CONN, 1000, &delivered);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].status, STATUS_CANCELLED);
  EXPECT_EQ(delivered[1].status, STATUS_NOTIFY_CLEANUP);
}

// The client learns the async id from the interim response, so an answer sent earlier would refer
// to a request it does not yet know as pending.
TEST_F(NotifyTableTest, AnAnswerReadyBeforeTheInterimWaitsForIt) {
  struct Case {
    const char* what;
    void (*event)(SmbNotifyTable*, std::vector<SmbNotifyDelivery>*);
    uint32_t status;
  };
  const Case cases[] = {
      {"change",
       [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) {
         t->changed(in_dir(), FILE_ACTION_ADDED, smb_notify_table_text("x"), FILE_NOTIFY_CHANGE_FILE_NAME, d);
       },
       STATUS_SUCCESS},
      {"cancel", [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) { t->cancel(SMB_NOTIFY_TABLE_CONN, 10, 0, d); },
       STATUS_CANCELLED},
      {"close", [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) { t->release_open(SMB_NOTIFY_TABLE_CONN, 1, d); },
       STATUS_NOTIFY_CLEANUP},
      {"delete", [](SmbNotifyTable* t, std::vector<SmbNotifyDelivery>* d) { t->deleted({SHARE, DIR}, d); },
       STATUS_DELETE_PENDING},
  };
  for (const Case& c : cases) {
    SmbNotifyTable table;
    std::vector<SmbNotifyDelivery> delivered;
    std::vector<uint8_t> out;
    ASSERT_EQ(table.watch({SHARE, DIR}, smb_notify_table_owner(1), NAMES, false, smb_notify_table_text("dir"), SMB_NOTIFY_TABLE_BUFFER, smb_notify_table_context(10), &out),
              STATUS_PENDING);
    // The request is already decided here, but its answer stays inside the table, and delivered
    // shows nothing.
    c.event(&table, &delivered);
    EXPECT_TRUE(delivered.empty()) << c.what;
    // Sending the interim lets out the held answer with the status chosen by the event. In the
    // close row this works even though the handle has been released by then.
    table.interim_sent(SMB_NOTIFY_TABLE_CONN, 10, &delivered);
    ASSERT_EQ(delivered.size(), 1u) << c.what;
    EXPECT_EQ(delivered[0].status, c.status) << c.what;
    EXPECT_EQ(table.parked_count(), 0u) << c.what;
  }
}

TEST_F(NotifyTableTest, CancelMatchesByAsyncIdOrMessageIdAndMessageIdZeroMeansTheNewestRequest) {
  park(1, DIR, 10);
  park(2, SUB, 11, false, "dir\\sub");
  EXPECT_FALSE(table.cancel(SMB_NOTIFY_TABLE_CONN + 1, 10, 0, &delivered));  // another connection's
  // Message id 999 belongs to no request, so the match can only come from the async id.
  EXPECT_TRUE(table.cancel(SMB_NOTIFY_TABLE_CONN, 999, 1010, &delivered));   // async id 1010 is message 10's
  EXPECT_TRUE(table.cancel(SMB_NOTIFY_TABLE_CONN, 0, 0, &delivered));        // the newest: message 11
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].ctx.message_id, 10u);
  EXPECT_EQ(delivered[1].ctx.message_id, 11u);
  EXPECT_EQ(delivered[1].status, STATUS_CANCELLED);
  // Both requests are gone, so even the newest-request form finds nothing and says so.
  EXPECT_FALSE(table.cancel(SMB_NOTIFY_TABLE_CONN, 0, 0, &delivered));

  // A request abandoned before its interim leaves without any answer.
  ASSERT_EQ(ask(1, DIR, 12), STATUS_PENDING);
  EXPECT_TRUE(table.abandon(SMB_NOTIFY_TABLE_CONN, 12));
  // With no request parked, this change goes to the watch's buffer, and the count stays at the two
  // cancelled requests.
  add(in_dir(), "x");
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(NotifyTableTest, ARemoteChangeOrResyncMakesTheWatchAndTheTreeWatchesAboveItReadAgain) {
  park(1, DIR, 10);
  park(2, ROOT, 20, true, "");
  park(3, ROOT, 30, false, "");
  // The report gives neither ancestors nor a path, so it cannot show which tree watches lie above
  // DIR. The one on ROOT is told to read again all the same, while the plain watch on ROOT is left
  // waiting.
  table.resync(SmbNotifyChangeDir{SHARE, DIR, {}, {}}, &delivered);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].ctx.message_id, 10u);
  EXPECT_EQ(delivered[1].ctx.message_id, 20u);
  for (const SmbNotifyDelivery& d : delivered) EXPECT_EQ(d.status, STATUS_NOTIFY_ENUM_DIR);
  // With no request waiting, the next one is answered at once.
  table.resync(SmbNotifyChangeDir{SHARE, DIR, {}, {}}, &delivered);
  EXPECT_EQ(ask(1, DIR, 11), STATUS_NOTIFY_ENUM_DIR);
}

// Reports from several threads while the watching connection keeps asking
// and cancelling: every parked request is answered exactly once, by
// whichever thread completes it (run under the thread sanitizer).
TEST(NotifyTableThreadsTest, ReportsFromOtherThreadsMeetRequestsAndCancelsWhole) {
  // A parked request can end in three ways here: a reporter completes it after the interim, a
  // reporter completes it before and interim_sent hands the answer over, or the cancel ends it.
  // The counter adds up all three.
  SmbNotifyTable table;
  constexpr int REPORTERS = 3;
  constexpr int CHANGES = 300;
  std::atomic<uint64_t> answers{0};
  std::vector<std::thread> reporters;
  for (int t = 0; t < REPORTERS; ++t) {
    reporters.emplace_back([&table, &answers] {
      for (int i = 0; i < CHANGES; ++i) {
        std::vector<SmbNotifyDelivery> delivered;
        table.changed(in_dir(), FILE_ACTION_ADDED, smb_notify_table_text("x"), FILE_NOTIFY_CHANGE_FILE_NAME, &delivered);
        // The reporters make 3 * 300 = 900 changes in all, below the thousand that a watch
        // buffers, and the requests offer plenty of room. So no report can end in a request to
        // read again.
        for (const SmbNotifyDelivery& d : delivered) EXPECT_EQ(d.status, STATUS_SUCCESS);
        answers += delivered.size();
      }
    });
  }
  uint64_t parked = 0;
  std::vector<uint8_t> out;
  for (uint64_t mid = 1; mid <= 200; ++mid) {
    std::vector<SmbNotifyDelivery> delivered;
    uint32_t status = table.watch({SHARE, DIR}, smb_notify_table_owner(1), NAMES, false, smb_notify_table_text("dir"), 0x800000, smb_notify_table_context(mid), &out);
    // Changes buffered since the last request answer this one at once. It never parked, so it is
    // left out of both counts.
    if (status != STATUS_PENDING) continue;
    ++parked;
    // The order matters: the interim first releases an answer that a reporter may already have
    // prepared, and the cancel then ends the request if it is still waiting. After both calls,
    // message mid is no longer parked.
    table.interim_sent(SMB_NOTIFY_TABLE_CONN, mid, &delivered);
    table.cancel(SMB_NOTIFY_TABLE_CONN, mid, 0, &delivered);
    answers += delivered.size();
  }
  // A reporter may have taken an answer but not yet added it to the counter, so the totals can be
  // compared only after all of them are done.
  for (std::thread& reporter : reporters) reporter.join();
  // A lost answer would make the sum too small and a doubled one too large.
  EXPECT_EQ(answers.load(), parked);
  EXPECT_EQ(table.parked_count(), 0u);
}

}  // namespace

// CHANGE_NOTIFY driven through whole request frames on two connections
// over the in-memory file system: the request's refusals, a parked request
// whose interim goes out first and whose answer names what another client
// created, CANCEL, the clean-up answer of a close, the answers of a deleted
// directory, a request that cannot wait inside a chain, and a remote
// change. Requests are laid out byte by byte here, not through the server's
// own codec.
#include "vemrafs/mount/smb/server/smb_change_notify.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_notify_table.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

namespace {

using namespace smb_file_frames;
using Bytes = std::vector<uint8_t>;

// Connection ids of their own: the open and notify tables are process-wide.
constexpr uint64_t CONN_A = 0x112A;
constexpr uint64_t CONN_B = 0x112B;
constexpr uint32_t READ_ATTRIBUTES_ONLY = 0x80;
constexpr uint32_t ALL_NAMES = 0x3;

Bytes notify_body(uint64_t file_id, uint32_t length = 4096, uint16_t flags = 0, uint32_t filter = ALL_NAMES) {
  Bytes body;
  test_append(&body, 32, 2);
  test_append(&body, flags, 2);
  test_append(&body, length, 4);
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  test_append(&body, filter, 4);
  test_append(&body, 0, 4);
  return body;
}

// The names of a FILE_NOTIFY_INFORMATION chain, as ASCII.
std::vector<std::string> names_of(const Bytes& chain) {
  std::vector<std::string> names;
  uint64_t at = 0;
  while (at + 12 <= chain.size()) {
    uint64_t next = test_get(chain, at, 4);
    uint64_t length = test_get(chain, at + 8, 4);
    std::string name;
    for (uint64_t i = 0; i + 1 < length; i += 2) name.push_back(static_cast<char>(chain[at + 12 + i]));
    names.push_back(name);
    if (next == 0) break;
    at += next;
  }
  return names;
}

// The data of a buffer response body.
Bytes data_of(const TestResponse& r) {
  if (r.body.size() < 8) return {};
  uint64_t offset = test_get(r.body, 2, 2);
  uint64_t length = test_get(r.body, 4, 4);
  if (length == 0 || offset < 64 || offset - 64 + length > r.body.size()) return {};
  return Bytes(r.body.begin() + static_cast<long>(offset - 64), r.body.begin() + static_cast<long>(offset - 64 + length));
}

struct ChangeNotifyTest : ::testing::Test {
  MemorySmbVfs vfs;
  SmbAsyncRouter router;
  FileClient a{&vfs, CONN_A};
  FileClient b{&vfs, CONN_B};
  std::mutex mutex;
  std::vector<TestResponse> sent_to_a;  // frames the router sent to A

  void SetUp() override {
    vfs.add_directory(MemorySmbVfs::ROOT, "d");
    vfs.add_file(MemorySmbVfs::ROOT, "f");
    a.conn.router = &router;
    b.conn.router = &router;
    router.add(CONN_A, [this](const uint8_t* bytes, uint64_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const TestResponse& r : test_split(Bytes(bytes, bytes + length))) sent_to_a.push_back(r);
      return true;
    });
  }
  void TearDown() override {
    a.conn.commands->end_notifies(&a.conn);
    router.remove(CONN_A);
  }

  uint64_t open_dir(FileClient* client, const char* name = "d", uint32_t access = READ_DATA) {
    return client->open(name, OPEN, access, DIRECTORY_FILE);
  }
  // One CHANGE_NOTIFY; the synchronous answers of its frame.
  std::vector<TestResponse> notify(uint64_t file_id, uint32_t length = 4096) {
    return a.send({a.request(SMB2_CHANGE_NOTIFY, notify_body(file_id, length))});
  }
};

TEST_F(ChangeNotifyTest, RefusesWhatCannotBeWatched) {
  const uint64_t dir = open_dir(&a);
  const uint64_t file = a.open("f", OPEN, READ_DATA);
  const uint64_t stat_only = open_dir(&a, "d", READ_ATTRIBUTES_ONLY);
  Bytes short_body = notify_body(dir);
  short_body.resize(24);
  struct Case {
    const char* what;
    Bytes body;
    uint32_t status;
  };
  const Case cases[] = {
      {"a file", notify_body(file), STATUS_INVALID_PARAMETER},
      {"no right to list", notify_body(stat_only), STATUS_ACCESS_DENIED},
      {"buffer above 8 MiB", notify_body(dir, 0x800001), STATUS_INVALID_PARAMETER},
      {"unknown handle", notify_body(999), STATUS_FILE_CLOSED},
      {"chain's handle outside a chain", notify_body(ALL_ONES), STATUS_NOT_SUPPORTED},
      {"short body", short_body, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    std::vector<TestResponse> answers = a.send({a.request(SMB2_CHANGE_NOTIFY, c.body)});
    ASSERT_EQ(answers.size(), 1u) << c.what;
    EXPECT_EQ(answers[0].status, c.status) << c.what;
  }
  EXPECT_EQ(SmbNotifyTable::instance().parked_count(), 0u);
}

TEST_F(ChangeNotifyTest, AParkedRequestGetsItsInterimFirstThenTheNameAnotherClientCreated) {
  const uint64_t dir = open_dir(&a);
  EXPECT_TRUE(notify(dir).empty());  // nothing in the frame's own answer
  ASSERT_EQ(sent_to_a.size(), 1u);
  EXPECT_EQ(sent_to_a[0].status, STATUS_PENDING);
  EXPECT_NE(sent_to_a[0].flags & SMB2_FLAGS_ASYNC_COMMAND, 0u);
  const uint64_t async_id = sent_to_a[0].async_id;

  ASSERT_NE(b.open("d\\new", CREATE, READ_DATA | WRITE_DATA), 0u);
  ASSERT_EQ(sent_to_a.size(), 2u);
  EXPECT_EQ(sent_to_a[1].status, STATUS_SUCCESS);
  EXPECT_EQ(sent_to_a[1].command, SMB2_CHANGE_NOTIFY);
  EXPECT_EQ(sent_to_a[1].async_id, async_id);
  EXPECT_EQ(names_of(data_of(sent_to_a[1])), (std::vector<std::string>{"new"}));

  // Between requests the watch buffers: the next request is answered in
  // its own frame.
  ASSERT_NE(b.open("d\\sub", CREATE, READ_DATA, DIRECTORY_FILE), 0u);
  std::vector<TestResponse> answers = notify(dir);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, STATUS_SUCCESS);
  EXPECT_EQ(names_of(data_of(answers[0])), (std::vector<std::string>{"sub"}));
}

TEST_F(ChangeNotifyTest, CancelAnswersCancelledAndCloseAnswersCleanUp) {
  const uint64_t dir = open_dir(&a);
  notify(dir);
  const uint64_t cancelled_mid = a.next_message - 1;
  TestRequest cancel = a.request(SMB2_CANCEL, {4, 0, 0, 0});
  cancel.message_id = cancelled_mid;
  EXPECT_TRUE(a.send({cancel}).empty());
  ASSERT_EQ(sent_to_a.size(), 2u);
  EXPECT_EQ(sent_to_a[1].status, STATUS_CANCELLED);
  EXPECT_EQ(sent_to_a[1].message_id, cancelled_mid);

  notify(dir);
  EXPECT_EQ(a.close(dir).status, STATUS_SUCCESS);
  ASSERT_EQ(sent_to_a.size(), 4u);
  EXPECT_EQ(sent_to_a[3].status, STATUS_NOTIFY_CLEANUP);
  EXPECT_EQ(SmbNotifyTable::instance().parked_count(), 0u);
}

TEST_F(ChangeNotifyTest, DeletingTheWatchedDirectoryAnswersDeletePending) {
  const uint64_t dir = open_dir(&a);
  notify(dir);
  const uint64_t doomed = b.open("d", OPEN, READ_DATA | DELETE, DIRECTORY_FILE | DELETE_ON_CLOSE);
  ASSERT_NE(doomed, 0u);
  b.close(doomed);
  ASSERT_EQ(sent_to_a.size(), 2u);
  EXPECT_EQ(sent_to_a[1].status, STATUS_DELETE_PENDING);
}

// The delete may overtake a request sent before it on another connection:
// a watch made on a directory already marked for deletion is answered as
// the ones the delete ended, and so is every later request on the handle.
TEST_F(ChangeNotifyTest, ARequestAfterTheDirectoryWasMarkedDeletedIsAnsweredDeletePending) {
  const uint64_t dir = open_dir(&a);
  const uint64_t doomed = b.open("d", OPEN, READ_DATA | DELETE, DIRECTORY_FILE | DELETE_ON_CLOSE);
  ASSERT_NE(doomed, 0u);
  b.close(doomed);  // a's handle keeps the directory until it closes

  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    sent_to_a.clear();
    EXPECT_TRUE(notify(dir).empty());
    ASSERT_EQ(sent_to_a.size(), 2u);
    EXPECT_EQ(sent_to_a[0].status, STATUS_PENDING);
    EXPECT_EQ(sent_to_a[1].status, STATUS_DELETE_PENDING);
    EXPECT_EQ(sent_to_a[1].async_id, sent_to_a[0].async_id);
  }
  EXPECT_EQ(SmbNotifyTable::instance().parked_count(), 0u);
  EXPECT_EQ(SmbNotifyTable::instance().watch_count(), 0u);
}

TEST_F(ChangeNotifyTest, ARequestFollowedByOthersInItsChainCannotWait) {
  const uint64_t dir = open_dir(&a);
  std::vector<TestResponse> answers =
      a.send({a.request(SMB2_CHANGE_NOTIFY, notify_body(dir)), a.request(SMB2_ECHO, {4, 0, 0, 0})});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, STATUS_INTERNAL_ERROR);
  EXPECT_EQ(answers[1].status, STATUS_SUCCESS);
  EXPECT_TRUE(sent_to_a.empty());
  EXPECT_EQ(SmbNotifyTable::instance().parked_count(), 0u);
}

TEST_F(ChangeNotifyTest, ARemoteChangeAsksTheWatcherToReadTheDirectoryAgain) {
  // Remote changes arrive from the file-system layer and are delivered
  // through the process-wide router.
  SmbAsyncRouter& global = SmbAsyncRouter::instance();
  std::vector<TestResponse> remote;
  global.add(CONN_A, [&remote](const uint8_t* bytes, uint64_t length) {
    for (const TestResponse& r : test_split(Bytes(bytes, bytes + length))) remote.push_back(r);
    return true;
  });
  const uint64_t dir = open_dir(&a);
  notify(dir);
  smb_notify_remote_change(&vfs, a.conn.opens.at(dir).node);
  global.remove(CONN_A);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].status, STATUS_NOTIFY_ENUM_DIR);
  EXPECT_TRUE(data_of(remote[0]).empty());
}

}  // namespace

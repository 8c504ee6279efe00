// How opens end: CLOSE through whole frames, delete on close across opens
// and connections, the release of what an open holds, and the clean-ups
// that close many opens at once.
#include "vemrafs/mount/smb/server/smb_close.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"
#include "vemrafs/mount/smb/server/smb_streams.h"

namespace {

using namespace smb_file_frames;

// The CLOSE request flag that asks for the file's attributes. The answer repeats it at offset 2
// when it carries them, which the test of post-query attributes checks.
constexpr uint16_t POSTQUERY_ATTRIB = 1;

// One connection with id 1 over its own in-memory file system. The file system is declared before
// the client because the client holds its address, so it is built first and destroyed last.
class CloseTest : public ::testing::Test {
 protected:
  MemorySmbVfs vfs;
  FileClient client{&vfs, 1};
  std::vector<std::string> traces;

  void SetUp() override {
    // Keeps each trace as "label command value" text, so a test can compare the whole list at
    // once. The "reply" and "create" traces are dropped because ordinary requests would fill the
    // list with them.
    client.conn.on_trace = [this](ConstArray<char> label, uint16_t command, uint64_t value, const SmbTraceDetail&) {
      std::string text = to_std_string(label);
      if (text == "reply" || text == "create") return;
      traces.push_back(text + " " + std::to_string(command) + " " + std::to_string(value));
    };
  }
};

TEST_F(CloseTest, TheAllOnesFileIdClosesTheChainsOpenOnlyAfterARelatedCreate) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  // First in its frame there is no chain to take an open from.
  TestRequest lone = client.request(SMB2_CLOSE, close_body(ALL_ONES, ALL_ONES));
  // Placed after the CLOSE, so its open cannot be the one that CLOSE ends. It stays open for the
  // rest of the test, which is why the later counts are 1 and not 0.
  TestRequest opened = client.request(SMB2_CREATE, create_body("f", OPEN, READ_DATA));
  std::vector<TestResponse> answers = client.send({lone, opened});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, STATUS_FILE_CLOSED);
  EXPECT_EQ(answers[1].status, STATUS_SUCCESS);
  EXPECT_EQ(client.conn.opens.size(), 1u);

  TestRequest create = client.request(SMB2_CREATE, create_body("f", OPEN, READ_DATA));
  TestRequest close = client.request(SMB2_CLOSE, close_body(ALL_ONES, ALL_ONES));
  // The related flag is what lets the all-ones id stand for the open made by the CREATE before it
  // in the frame. The lone CLOSE above was sent without it.
  close.flags = SMB2_FLAGS_RELATED_OPERATIONS;
  answers = client.send({create, close});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].status, STATUS_SUCCESS);
  // In a CREATE answer the 16-byte file id starts at 64 (8 bytes of header fields, 32 of times, 16
  // of sizes, 8 of attributes and padding). Its second half, at 72, is the key into the
  // connection's opens.
  uint64_t made = test_get(answers[0].body, 72, 8);
  EXPECT_EQ(client.conn.opens.count(made), 0u);
  EXPECT_EQ(client.conn.opens.size(), 1u);  // the first open stays
  EXPECT_EQ(vfs.open_handles(), 1u);
}

TEST_F(CloseTest, PostQueryAttributesGiveDirectoriesNoSizesAndFilesTheirAllocationUnrounded) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "12345");
  vfs.add_directory(MemorySmbVfs::ROOT, "dir");
  uint64_t file = client.open("f", OPEN, READ_DATA);
  uint64_t dir = client.open("dir", OPEN, READ_DATA, DIRECTORY_FILE);
  ASSERT_NE(file, 0u);
  ASSERT_NE(dir, 0u);

  TestResponse closed = client.close(file, POSTQUERY_ATTRIB);
  ASSERT_EQ(closed.status, STATUS_SUCCESS);
  // The fixed layout of a CLOSE answer: flags at 2, four times from 8 to 39, allocation size at
  // 40, file size at 48 and attributes at 56, so 56 + 4 = 60 bytes.
  ASSERT_EQ(closed.body.size(), 60u);
  EXPECT_EQ(test_get(closed.body, 2, 2), POSTQUERY_ATTRIB);
  EXPECT_EQ(test_get(closed.body, 40, 8), 0u);  // the file system's 0, not rounded up to 8
  EXPECT_EQ(test_get(closed.body, 48, 8), 5u);
  EXPECT_EQ(test_get(closed.body, 24, 8), MemorySmbVfs::DEFAULT_TIME);

  closed = client.close(dir, POSTQUERY_ATTRIB);
  ASSERT_EQ(closed.status, STATUS_SUCCESS);
  EXPECT_EQ(test_get(closed.body, 40, 8), 0u);
  EXPECT_EQ(test_get(closed.body, 48, 8), 0u);
  // Bit 0x10 is the directory attribute. It is masked out of the field so that other attribute
  // bits do not matter.
  EXPECT_EQ(test_get(closed.body, 56, 4) & 0x10, 0x10u);
  EXPECT_EQ(test_get(closed.body, 8, 8), MemorySmbVfs::DEFAULT_TIME);

  // A message too short for a CLOSE body.
  EXPECT_EQ(client.send({client.request(SMB2_CLOSE, {24, 0, 0, 0, 0, 0, 0, 0})})[0].status,
            STATUS_INVALID_PARAMETER);
}

TEST_F(CloseTest, DeleteOnCloseRemovesTheFileWhenItsLastOpenCloses) {
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  FileClient other(&vfs, 2);
  uint64_t reader = other.open("f", OPEN, READ_DATA);
  uint64_t deleter = client.open("f", OPEN, DELETE, DELETE_ON_CLOSE);
  ASSERT_NE(reader, 0u);
  ASSERT_NE(deleter, 0u);
  // Read after both opens and before either close, so any growth seen at the end comes from the
  // closes.
  uint64_t epoch = smb_namespace_epoch();

  EXPECT_EQ(client.close(deleter).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("f"), f);  // still open elsewhere
  // The first close only marks the link as deleted in the process-wide table. The name stays until
  // the last open ends, even though that open belongs to another connection and did not ask for
  // deletion.
  EXPECT_TRUE(SmbOpenTable::instance().link_deleted(&vfs, f));
  // Nobody may open a name that is about to go.
  EXPECT_EQ(client.open("f", OPEN, READ_ATTRIBUTES), 0u);

  EXPECT_EQ(other.close(reader).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("f"), 0u);
  EXPECT_EQ(vfs.calls(SmbVfsOp::REMOVE), 1u);
  // The mark must go with the removal, since the table outlives both connections and would
  // otherwise still refuse opens of this node.
  EXPECT_FALSE(SmbOpenTable::instance().link_deleted(&vfs, f));
  // The removal was reported as a change of names.
  EXPECT_GT(smb_namespace_epoch(), epoch);
  // A failed delete on close leaves a trace, so an empty list shows that the removal went through.
  EXPECT_TRUE(traces.empty());
}

TEST_F(CloseTest, DeleteOnCloseRemovesAnEmptyDirectoryButNeverTheShareRoot) {
  vfs.add_directory(MemorySmbVfs::ROOT, "dir");
  uint64_t dir = client.open("dir", OPEN, DELETE, DIRECTORY_FILE | DELETE_ON_CLOSE);
  ASSERT_NE(dir, 0u);
  EXPECT_EQ(client.close(dir).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("dir"), 0u);

  // The root cannot be opened for deletion; a delete asked for another way
  // still leaves it.
  uint64_t root = client.open("", OPEN, DELETE);
  ASSERT_NE(root, 0u);
  // Sets the mark straight in the table, past the check CREATE makes, so that only the close
  // itself stands between the root and its removal.
  SmbOpenTable::instance().set_link_deleted(&vfs, MemorySmbVfs::ROOT, true, nullptr);
  EXPECT_EQ(client.close(root).status, STATUS_SUCCESS);
  // The one call is the removal of "dir" above; the root added none.
  EXPECT_EQ(vfs.calls(SmbVfsOp::REMOVE), 1u);
}

TEST_F(CloseTest, AFileRenamedAwaySurvivesAndAFailedRemovalIsReportedButTheCloseSucceeds) {
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "a", "data");
  uint64_t deleter = client.open("a", OPEN, DELETE, DELETE_ON_CLOSE);
  ASSERT_NE(deleter, 0u);
  // The rename goes straight to the file system, so the open still carries the name "a". At close
  // that name leads nowhere and nothing is removed.
  ASSERT_EQ(vfs.rename(MemorySmbVfs::ROOT, str("a"), MemorySmbVfs::ROOT, str("b")), SMB_VFS_OK);
  EXPECT_EQ(client.close(deleter).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("b"), f);
  EXPECT_EQ(vfs.calls(SmbVfsOp::REMOVE), 0u);

  // Another file under the old name is not the one that was to go.
  uint64_t again = client.open("b", OPEN, DELETE, DELETE_ON_CLOSE);
  ASSERT_NE(again, 0u);
  uint64_t impostor = vfs.add_file(MemorySmbVfs::ROOT, "a", "other");
  // After the two renames "b" names the impostor and "c" the file the open holds. Removing by name
  // alone would delete the wrong file, so the close has to compare the node as well.
  ASSERT_EQ(vfs.rename(MemorySmbVfs::ROOT, str("b"), MemorySmbVfs::ROOT, str("c")), SMB_VFS_OK);
  ASSERT_EQ(vfs.rename(MemorySmbVfs::ROOT, str("a"), MemorySmbVfs::ROOT, str("b")), SMB_VFS_OK);
  EXPECT_EQ(client.close(again).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("b"), impostor);
  EXPECT_EQ(vfs.node_at("c"), f);

  uint64_t failing = client.open("c", OPEN, DELETE, DELETE_ON_CLOSE);
  ASSERT_NE(failing, 0u);
  // Here name and node still match, so the close does reach the removal, and the file system
  // refuses it.
  vfs.fail(SmbVfsOp::REMOVE, SMB_VFS_ACCESS_DENIED);
  EXPECT_EQ(client.close(failing).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("c"), f);
  EXPECT_TRUE(client.conn.opens.empty());

  const std::string failed = "delete on close failed " + std::to_string(SMB2_CLOSE) + " ";
  // One trace per close, in order: the name was missing, the name led to another node, the removal
  // was denied. The first two give the same status because in both the file is no longer under its
  // name.
  EXPECT_EQ(traces, (std::vector<std::string>{failed + std::to_string(STATUS_OBJECT_NAME_NOT_FOUND),
                                              failed + std::to_string(STATUS_OBJECT_NAME_NOT_FOUND),
                                              failed + std::to_string(STATUS_ACCESS_DENIED)}));
}

// An open of the named stream "s" of the file, entered as CREATE would.
uint64_t add_stream_open(FileClient* client, uint64_t node, const std::string& name, bool delete_on_close,
                         const std::string& stream = "user.s") {
  // Fills the open by hand instead of sending a CREATE, so the caller picks the stream's attribute
  // name and the delete flag directly.
  SmbConnection& conn = client->conn;
  SmbOpenFile open;
  open.node = node;
  open.tree_id = TREE;
  open.parent = MemorySmbVfs::ROOT;
  open.name = name;
  open.path = name;
  open.stream = stream;
  open.access = DELETE | READ_DATA;
  // Sharing everything lets two opens of the same stream stand side by side although both ask for
  // delete access.
  open.share = SHARE_ALL;
  open.delete_on_close = delete_on_close;
  open.vfs = conn.vfs;
  uint64_t file_id = conn.next_file_id++;
  // Registration works on the local open and has to come before the move into the connection's
  // map, which leaves the local one emptied.
  EXPECT_EQ(smb_register_open(&conn, &open, file_id), SmbOpenCheck::REGISTERED);
  open.file_id = file_id;
  conn.opens[file_id] = std::move(open);
  return file_id;
}

// A release that fails has not recorded what the open wrote: the CLOSE
// says so instead of succeeding, and the open ends all the same.
TEST_F(CloseTest, AFailedReleaseFailsTheCloseAndStillEndsTheOpen) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  uint64_t written = client.open("f", OPEN, WRITE_DATA);
  ASSERT_NE(written, 0u);
  vfs.fail(SmbVfsOp::RELEASE, SMB_VFS_IO_ERROR);
  // The client sees the file system's error translated to a wire status, unlike a failed delete on
  // close, which is only traced.
  EXPECT_EQ(client.close(written).status, smb_status_from_vfs(SMB_VFS_IO_ERROR));
  EXPECT_TRUE(client.conn.opens.empty());
  // A second CLOSE with the same id finds no open, so the client cannot retry the failed release.
  EXPECT_EQ(client.close(written).status, STATUS_FILE_CLOSED);

  uint64_t again = client.open("f", OPEN, WRITE_DATA);
  ASSERT_NE(again, 0u);
  // The injected failure applied to one release; a fresh open of the same file closes normally.
  EXPECT_EQ(client.close(again).status, STATUS_SUCCESS);
}

TEST_F(CloseTest, DeleteOnCloseOfAStreamRemovesOnlyThatStreamAtItsLastOpen) {
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  ASSERT_EQ(vfs.setxattr(f, str("user.s"), {3, reinterpret_cast<const uint8_t*>("abc")}), SMB_VFS_OK);
  ASSERT_EQ(vfs.setxattr(f, str("user.t"), {1, reinterpret_cast<const uint8_t*>("x")}), SMB_VFS_OK);
  // Two opens of the same stream: the one that asks for deletion closes first, so the stream has
  // to outlast it until the keeper closes.
  uint64_t keeper = add_stream_open(&client, f, "f", false);
  uint64_t deleter = add_stream_open(&client, f, "f", true);

  EXPECT_EQ(client.close(deleter).status, STATUS_SUCCESS);
  std::string value;
  EXPECT_TRUE(vfs.xattr(f, "user.s", &value));
  EXPECT_EQ(client.close(keeper).status, STATUS_SUCCESS);
  EXPECT_FALSE(vfs.xattr(f, "user.s", &value));
  EXPECT_TRUE(vfs.xattr(f, "user.t", &value));
  EXPECT_EQ(vfs.content(vfs.node_at("f")), "data");
  // Deleting a stream removes its attribute and must not go through the file system's remove call,
  // which would take the whole file.
  EXPECT_EQ(vfs.calls(SmbVfsOp::REMOVE), 0u);

  // An empty stream has no attribute, only its record, which goes too.
  ASSERT_EQ(zero_stream_mark(&vfs, f, str("user.e")), SMB_VFS_OK);
  EXPECT_EQ(client.close(add_stream_open(&client, f, "f", true, "user.e")).status, STATUS_SUCCESS);
  EXPECT_TRUE(zero_streams_read(&vfs, f).empty());
  EXPECT_TRUE(vfs.xattr(f, "user.t", &value));
}

TEST_F(CloseTest, ClosingReleasesTheOpensOplockAndLease) {
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  uint64_t id = client.open("f", OPEN, READ_DATA);
  ASSERT_NE(id, 0u);
  SmbLeaseTable& leases = SmbLeaseTable::instance();
  SmbLeaseStream stream{f, {}};
  ASSERT_EQ(leases.oplock_grant(client.conn.conn_id, id, stream, 0x09, SmbLeaseGrantFacts{}), 0x09);
  // The grant was made directly in the lease table, so the open has to be given the same level by
  // hand for the two to agree.
  client.conn.opens.at(id).oplock_level = 0x09;
  SmbOplockHolder holder;
  // Checked before the close as well, so that the failed lookup afterwards proves a release and
  // not a grant that was never there.
  ASSERT_TRUE(leases.find_oplock(client.conn.conn_id, id, &holder));

  EXPECT_EQ(client.close(id).status, STATUS_SUCCESS);
  EXPECT_FALSE(leases.find_oplock(client.conn.conn_id, id, &holder));
}

TEST_F(CloseTest, CollectedOpensCloseWithTheirOwnTreesFileSystemOrWithoutOne) {
  MemorySmbVfs gone;
  SmbShareTable shares;
  shares.add(str("served"), &vfs);
  client.conn.shares = &shares;
  // This entry stays after the share is removed below, so the clean-up cannot rely on the tree's
  // pointer alone; it also has to find the file system still among the served shares.
  client.conn.tree_vfs[OTHER_TREE] = &gone;
  vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  uint64_t gone_file = gone.add_file(MemorySmbVfs::ROOT, "g", "data");
  uint64_t served = client.open("f", OPEN, WRITE_DATA);
  ASSERT_NE(served, 0u);

  // An open made while the other share was still served, set to be
  // deleted on close.
  shares.add(str("gone"), &gone);
  client.conn.vfs = &gone;
  uint64_t orphan = client.open("g", OPEN, DELETE, DELETE_ON_CLOSE, OTHER_TREE);
  ASSERT_NE(orphan, 0u);
  shares.remove(str("gone"));
  // With no current file system on the connection, each open has to be closed through that of its
  // own tree.
  client.conn.vfs = nullptr;

  // The id 99 belongs to neither open; the clean-up has to pass over it.
  std::vector<uint64_t> ids = {served, orphan, 99};
  smb_close_collected_opens(&client.conn, {ids.size(), ids.data()});
  EXPECT_TRUE(client.conn.opens.empty());
  EXPECT_EQ(client.conn.vfs, nullptr);  // restored
  // The served file was released although the connection's own pointer was null.
  EXPECT_EQ(vfs.open_handles(), 0u);
  // Without its file system the orphan ended without a call to it.
  EXPECT_EQ(gone.calls(SmbVfsOp::RELEASE), 0u);
  EXPECT_EQ(gone.calls(SmbVfsOp::REMOVE), 0u);
  EXPECT_EQ(gone.node_at("g"), gone_file);
  // The orphan's delete mark is dropped although nothing was removed, so no entry remains under
  // the address of a file system that is going away.
  EXPECT_FALSE(SmbOpenTable::instance().link_deleted(&gone, gone_file));
  // Asked on behalf of an empty owner, a true answer means that no open of the node is left in the
  // table.
  EXPECT_TRUE(SmbOpenTable::instance().is_last_open(SmbOpenKey{&gone, gone_file, {}}, SmbOpenOwner{}));
}

}  // namespace

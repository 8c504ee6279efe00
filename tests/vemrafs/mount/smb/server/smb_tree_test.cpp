// TREE_CONNECT through SmbConnection::handle_frame: shares found by the
// last component of the path, refusals, tree ids, and the clean-up of a
// tree's opens on TREE_DISCONNECT.

#include "vemrafs/mount/smb/server/smb_tree.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/os/os_random.h"
#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_login_frames.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"

namespace {

class SmbTreeTest : public ::testing::Test {
 protected:
  SmbTreeTest() {
    shares.add({5, "drive"}, &drive);
    shares.add({6, "photos"}, &photos);
    h.conn->shares = &shares;
  }

  MemorySmbVfs drive;
  MemorySmbVfs photos;
  SmbShareTable shares;
  LoginHarness h;
};

TEST_F(SmbTreeTest, AShareIsFoundByTheLastComponentIgnoringCase) {
  struct Case {
    const char* path;
    SmbVfs* want;  // null: refused
    const char* asked;
  };
  const Case cases[] = {
      {"\\\\anyhost\\DRIVE", &drive, ""},
      {"\\\\127.0.0.1\\drive", &drive, ""},
      {"\\\\h\\Photos", &photos, ""},
      {"drive", &drive, ""},
      {"\\\\h\\IPC$", nullptr, "IPC$"},
      {"\\\\h\\nosuch", nullptr, "nosuch"},
      {"\\\\drive\\", nullptr, ""},
      {"", nullptr, ""},
      {"\\\\h\\drive2", nullptr, "drive2"},
  };
  h.log_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    h.traces.clear();
    uint64_t trees = h.conn->trees.size();
    TestResponse r = h.tree_connect(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(r.status, STATUS_BAD_NETWORK_NAME);
      EXPECT_EQ(r.body, TEST_ERROR_BODY);
      EXPECT_EQ(r.tree_id, 0u);
      EXPECT_EQ(h.conn->trees.size(), trees);
      ASSERT_FALSE(h.traces.empty());
      EXPECT_EQ(h.traces[0], "tree connect refused, asked for " + std::string(c.asked) + " 3 3221225676");
      continue;
    }
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.body.size(), 16u);
    EXPECT_EQ(test_get(r.body, 0, 2), 16u);          // StructureSize
    EXPECT_EQ(r.body[2], 0x01);                       // ShareType disk
    EXPECT_EQ(r.body[3], 0x00);                       // Reserved
    EXPECT_EQ(test_get(r.body, 4, 4), 0u);            // ShareFlags
    EXPECT_EQ(test_get(r.body, 8, 4), 0u);            // Capabilities
    EXPECT_EQ(test_get(r.body, 12, 4), 0x001F01FFu);  // MaximalAccess
    EXPECT_NE(r.tree_id, 0u);
    EXPECT_EQ(r.session_id, h.conn->session_id);
    EXPECT_EQ(h.conn->last_tree_id, r.tree_id);
    EXPECT_EQ(h.conn->tree_vfs[r.tree_id], c.want);
    EXPECT_EQ(h.conn->trees.count(r.tree_id), 1u);
    EXPECT_EQ(h.conn->live_vfs_for_tree(r.tree_id), c.want);
  }
}

TEST_F(SmbTreeTest, WithoutAShareTableOnlyTheServerNameIsServed) {
  h.conn->shares = nullptr;
  h.conn->vfs = &photos;
  h.log_in();
  TestResponse served = h.tree_connect("\\\\h\\VemraFS");
  EXPECT_EQ(served.status, STATUS_SUCCESS);
  EXPECT_EQ(h.conn->tree_vfs[served.tree_id], &photos);
  EXPECT_EQ(h.tree_connect("\\\\h\\drive").status, STATUS_BAD_NETWORK_NAME);
}

TEST_F(SmbTreeTest, ATreeConnectNeedsTheSession) {
  h.negotiate();
  // The dispatcher refuses it before the handler for want of a session...
  TestResponse r = h.tree_connect("\\\\h\\drive");
  EXPECT_EQ(r.status, STATUS_USER_SESSION_DELETED);
  // ...and the handler itself refuses it too.
  std::vector<uint8_t> frame = test_message([] {
    TestRequest request;
    request.command = SMB2_TREE_CONNECT;
    request.body = tree_connect_body("\\\\h\\drive");
    return request;
  }());
  Smb2Writer writer(&h.conn->frame_arena);
  SmbConnection::begin_message(&writer);
  EXPECT_EQ(smb_on_tree_connect(h.conn.get(), Smb2PacketView(frame.data(), frame.size()), &writer),
            STATUS_USER_SESSION_DELETED);
  EXPECT_TRUE(h.conn->trees.empty());
}

TEST_F(SmbTreeTest, MalformedTreeConnectsAreRefused) {
  h.log_in();
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  std::vector<uint8_t> good = tree_connect_body("\\\\h\\drive");
  std::vector<uint8_t> short_body(good.begin(), good.begin() + 7);
  std::vector<uint8_t> wrong_size = good;
  wrong_size[0] = 8;
  std::vector<uint8_t> offset_in_header = good;
  offset_in_header[4] = 60;
  std::vector<uint8_t> past_end = good;
  past_end[6] += 2;
  const Case cases[] = {
      {"7 bytes", short_body},
      {"StructureSize 8", wrong_size},
      {"path inside the header", offset_in_header},
      {"path past the end", past_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRequest request;
    request.command = SMB2_TREE_CONNECT;
    request.session_id = h.conn->session_id;
    request.body = c.body;
    EXPECT_EQ(h.answer(request).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(h.conn->trees.empty());
  }
}

TEST_F(SmbTreeTest, AThousandTreeConnectsGetAThousandDistinctNonZeroIds) {
  h.conn->random_bytes = [](void* out, size_t n) { ::random_bytes(out, n); };
  h.log_in();
  std::set<uint32_t> ids;
  for (int i = 0; i < 1000; ++i) {
    TestResponse r = h.tree_connect("\\\\h\\drive");
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_NE(r.tree_id, 0u);
    ids.insert(r.tree_id);
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(h.conn->trees, ids);
}

TEST_F(SmbTreeTest, DrawnIdsSkipZeroAndIdsInUse) {
  h.log_in();
  struct Step {
    uint32_t drawn;
    uint32_t want;
  };
  const Step steps[] = {
      {0, 1},                    // zero is never an id
      {1, 2},                    // taken: the next one
      {0, 3},                    // zero, then past 1 and 2
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0xFFFFFFFF, 4},           // wraps past zero and the ids in use
      {0xFFFFFFFE, 0xFFFFFFFE},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.drawn);
    h.queue_random(s.drawn, 4);
    EXPECT_EQ(h.tree_connect("\\\\h\\drive").tree_id, s.want);
  }
}

TEST_F(SmbTreeTest, TreeDisconnectClosesOnlyThatTreesOpens) {
  uint64_t session = h.log_in();
  h.queue_random(0x30, 4);
  uint32_t low = h.tree_connect("\\\\h\\drive").tree_id;
  h.queue_random(0x90, 4);
  uint32_t high = h.tree_connect("\\\\h\\photos").tree_id;
  h.queue_random(0x60, 4);
  uint32_t middle = h.tree_connect("\\\\h\\drive").tree_id;
  ASSERT_EQ(h.conn->last_tree_id, middle);

  uint64_t a = drive.add_file(MemorySmbVfs::ROOT, "a", "1");
  uint64_t b = photos.add_file(MemorySmbVfs::ROOT, "b", "2");
  auto open = [&](uint64_t file_id, uint32_t tree, MemorySmbVfs* vfs, uint64_t node) {
    SmbOpenFile record;
    record.file_id = file_id;
    record.session_id = session;
    record.tree_id = tree;
    record.vfs = vfs;
    record.node = node;
    ASSERT_EQ(vfs->open(node, false, false, &record.handle), SMB_VFS_OK);
    record.has_handle = true;
    h.conn->opens[file_id] = std::move(record);
  };
  open(1, middle, &drive, a);
  open(2, high, &photos, b);
  open(3, middle, &drive, a);
  open(4, low, &drive, a);

  TestRequest disconnect;
  disconnect.command = SMB2_TREE_DISCONNECT;
  disconnect.session_id = session;
  disconnect.tree_id = middle;
  EXPECT_EQ(h.answer(disconnect).status, STATUS_SUCCESS);
  EXPECT_EQ(h.conn->opens.size(), 2u);
  EXPECT_EQ(h.conn->opens.count(2), 1u);
  EXPECT_EQ(h.conn->opens.count(4), 1u);
  EXPECT_EQ(drive.open_handles(), 1u);
  EXPECT_EQ(photos.open_handles(), 1u);
  // The smallest remaining tree becomes the last one.
  EXPECT_EQ(h.conn->last_tree_id, low);
  EXPECT_EQ(h.conn->trees, (std::set<uint32_t>{low, high}));

  // The disconnected tree is gone for later requests.
  EXPECT_EQ(h.answer(disconnect).status, STATUS_NETWORK_NAME_DELETED);
}

}  // namespace

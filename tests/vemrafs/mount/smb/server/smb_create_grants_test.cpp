// What CREATE answers to its create contexts and which oplock it grants,
// driven through whole request frames on connections over the in-memory
// file system.
#include "vemrafs/mount/smb/server/smb_create_grants.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_cached_open_frames.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_streams.h"

namespace {

using namespace smb_cached_open_frames;

// Connection ids of this file, apart from other tests' in the process-wide
// router.
constexpr uint64_t SMB_CREATE_GRANTS_CONN_A = 0x1080'0101;
// It has to differ from the first id, because the lease table looks an oplock up by connection id
// and file id together.
constexpr uint64_t SMB_CREATE_GRANTS_CONN_B = 0x1080'0102;

std::vector<uint8_t> bytes_of(std::initializer_list<uint8_t> list) { return std::vector<uint8_t>(list); }

std::vector<uint8_t> le(uint64_t value, int n) {
  std::vector<uint8_t> out;
  test_append(&out, value, n);
  return out;
}

// Lays out a 24-byte query: the command, four zero bytes, the bitmap and the client's
// capabilities. The command is a parameter so that a test can also send one that gets no answer,
// such as 2.
std::vector<uint8_t> aapl_query(uint64_t bitmap, uint64_t client_caps, uint32_t command = 1) {
  std::vector<uint8_t> data;
  test_append(&data, command, 4);
  test_append(&data, 0, 4);
  test_append(&data, bitmap, 8);
  test_append(&data, client_caps, 8);
  return data;
}

// Order and duplicates are kept, so one comparison checks which contexts were answered, how often
// and in what order.
std::vector<std::string> names_of(const std::vector<Context>& contexts) {
  std::vector<std::string> names;
  for (const Context& context : contexts) names.push_back(context.name);
  return names;
}

// The lease table is one for the whole process and is therefore emptied on both sides of each
// test. Both clients work on the same file system, so an open made through one counts for the
// other.
class CreateGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override { SmbLeaseTable::instance().clear(); }
  // The clients go first, so that their remaining opens are dropped while the file system still
  // exists; clearing the table afterwards removes whatever they left in it.
  void TearDown() override {
    a.reset();
    b.reset();
    SmbLeaseTable::instance().clear();
  }

  // Declared before the clients, which hold its address: members are destroyed in reverse order,
  // so it outlives them.
  MemorySmbVfs vfs;
  std::unique_ptr<CachingClient> a = std::make_unique<CachingClient>(&vfs, SMB_CREATE_GRANTS_CONN_A);
  std::unique_ptr<CachingClient> b = std::make_unique<CachingClient>(&vfs, SMB_CREATE_GRANTS_CONN_B);
};

TEST_F(CreateGrantsTest, EachKnownContextIsAnsweredOnceForEveryRequestInRequestOrder) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  Create c{"f"};
  // Five contexts go in and three answers come out. MxAc is asked twice and answered twice, while
  // the unknown Xyzw and the durable handle request DH2Q are passed over without failing the
  // create.
  c.contexts = {{"MxAc", {}}, {"QFid", {}}, {"Xyzw", {1, 2, 3}}, {"MxAc", {}}, {"DH2Q", std::vector<uint8_t>(32, 0)}};
  Created created = a->create(c);
  ASSERT_EQ(created.status, STATUS_SUCCESS);
  std::vector<Context> answers = created.contexts();
  ASSERT_EQ(names_of(answers), (std::vector<std::string>{"MxAc", "QFid", "MxAc"}));
  // Four bytes of status, 0 for success, then the access mask 0x001F01FF with its lowest byte
  // first.
  std::vector<uint8_t> all_access = bytes_of({0, 0, 0, 0, 0xFF, 0x01, 0x1F, 0x00});
  EXPECT_EQ(answers[0].data, all_access);
  EXPECT_EQ(answers[2].data, all_access);
  // The answer to QFid is 32 bytes long: the node number in the first eight, zeros in the other
  // 24.
  std::vector<uint8_t> on_disk_id = le(node, 8);
  on_disk_id.resize(32, 0);
  EXPECT_EQ(answers[1].data, on_disk_id);
}

TEST_F(CreateGrantsTest, MaximalAccessFollowsTheReadOnlyAttributeNotTheAccessGranted) {
  uint64_t read_only = vfs.add_file(MemorySmbVfs::ROOT, "ro", "abc");
  uint64_t read_only_dir = vfs.add_directory(MemorySmbVfs::ROOT, "rodir");
  vfs.add_file(MemorySmbVfs::ROOT, "rw", "abc");
  ASSERT_EQ(dos_attr_write(&vfs, read_only, SMB_FILE_ATTRIBUTE_READONLY), SMB_VFS_OK);
  // 0x10 is the directory attribute. Read-only on a directory must not narrow its maximal access,
  // which the "rodir" row checks.
  ASSERT_EQ(dos_attr_write(&vfs, read_only_dir, SMB_FILE_ATTRIBUTE_READONLY | 0x10), SMB_VFS_OK);
  struct Case {
    const char* name;
    uint32_t access;
    uint32_t options;
    uint32_t maximal;
  };
  // "ro" is opened once for reading and writing and once for attributes only, and reports the same
  // mask both times. "rw" reports full access although only attributes were asked for.
  const Case cases[] = {
      {"ro", READ_DATA | WRITE_DATA, 0, SMB_MAXIMAL_ACCESS_READ_ONLY},
      {"ro", READ_ATTRIBUTES, 0, SMB_MAXIMAL_ACCESS_READ_ONLY},
      {"rw", READ_ATTRIBUTES, 0, SMB_MAXIMAL_ACCESS_ALL},
      {"rodir", READ_DATA, DIRECTORY_FILE, SMB_MAXIMAL_ACCESS_ALL},
      {"", READ_DATA, 0, SMB_MAXIMAL_ACCESS_ALL},  // the share root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Create create{c.name, OPEN, c.access};
    create.options = c.options;
    create.contexts = {{"MxAc", {}}};
    Created created = a->create(create);
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    ASSERT_EQ(created.contexts().size(), 1u);
    // The mask stands behind the four-byte status, hence offset 4.
    EXPECT_EQ(test_get(created.contexts()[0].data, 4, 4), c.maximal);
  }
}

TEST_F(CreateGrantsTest, AaplQueryIsAnsweredAndRemembered) {
  vfs.add_file(MemorySmbVfs::ROOT, "f");
  std::vector<uint8_t> short_query = aapl_query(7, 0x3);
  // Cutting the query to 16 of its 24 bytes removes the client capabilities. Neither this one nor
  // the query with command 2 is answered, but the create still succeeds and the connection is not
  // marked as negotiated.
  short_query.resize(16);
  Create refused{"f"};
  refused.contexts = {{"AAPL", short_query}, {"AAPL", aapl_query(7, 0x3, 2)}};
  Created ignored = a->create(refused);
  ASSERT_EQ(ignored.status, STATUS_SUCCESS);
  EXPECT_TRUE(ignored.contexts().empty());
  EXPECT_FALSE(a->conn.aapl_negotiated);

  Create c{"f"};
  c.contexts = {{"AAPL", aapl_query(7, 0x3)}};
  Created created = a->create(c);
  ASSERT_EQ(created.status, STATUS_SUCCESS);
  std::vector<Context> answers = created.contexts();
  ASSERT_EQ(answers.size(), 1u);
  const std::vector<uint8_t>& reply = answers[0].data;
  // 40 bytes of fixed fields and a string of 14 bytes, whose length is announced at offset 36.
  ASSERT_EQ(reply.size(), 54u);
  EXPECT_EQ(test_get(reply, 0, 4), 1u);   // server query
  EXPECT_EQ(test_get(reply, 8, 8), 7u);   // reply bitmap
  EXPECT_EQ(test_get(reply, 16, 8), 5u);  // server capabilities
  EXPECT_EQ(test_get(reply, 24, 8), 0u);  // volume capabilities
  EXPECT_EQ(test_get(reply, 36, 4), 14u);
  EXPECT_TRUE(a->conn.aapl_negotiated);
  EXPECT_EQ(a->conn.aapl_client_caps, 0x3u);
}

TEST_F(CreateGrantsTest, LeasesAreGrantedOnlyWhereLeasingWasNegotiated) {
  vfs.add_file(MemorySmbVfs::ROOT, "f");
  vfs.add_directory(MemorySmbVfs::ROOT, "d");
  struct Case {
    const char* what;
    const char* name;
    uint32_t options;
    uint32_t capabilities;
    uint32_t asked;
    bool answered;
    uint32_t state;  // as answered
  };
  // The lease bits are read 1, handle 2 and write 4. Asking for 0x6 leaves read out, so the
  // context is answered with nothing granted; 0x7 on a directory loses write and becomes 0x3.
  // Plain leasing does not cover directories, which need their own capability.
  const Case cases[] = {
      {"no leasing negotiated", "f", 0, 0, 0x7, false, 0},
      {"directory without directory leasing", "d", DIRECTORY_FILE, SMB2_GLOBAL_CAP_LEASING, 0x3, false, 0},
      {"file with leasing", "f", 0, SMB2_GLOBAL_CAP_LEASING, 0x7, true, 0x7},
      {"file without read asked", "f", 0, SMB2_GLOBAL_CAP_LEASING, 0x6, true, 0},
      {"directory masked to read and handle", "d", DIRECTORY_FILE, SMB2_GLOBAL_CAP_DIRECTORY_LEASING, 0x7, true,
       0x3},
  };
  uint8_t key = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmbLeaseTable::instance().clear();
    // Set directly on the connection in place of a negotiation, so one client can serve every row.
    a->conn.capabilities = c.capabilities;
    Create create{c.name, OPEN, READ_DATA, SHARE_ALL, LEVEL_LEASE, c.options};
    // The key is raised before use, so the rows run from 0x41 upwards and an answer carrying an
    // earlier row's key would be noticed.
    create.contexts = {{"RqLs", lease_request(++key, c.asked)}};
    Created created = a->create(create);
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    // Closed before the checks because the loop moves on early for rows without an answer, and an
    // open left behind would still be there when a later row opens the same file.
    EXPECT_EQ(a->close_file(created.file_id()), STATUS_SUCCESS);
    std::vector<Context> answers = created.contexts();
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
    EXPECT_EQ(created.oplock(), c.answered ? LEVEL_LEASE : LEVEL_NONE);
    if (!c.answered) continue;
    EXPECT_EQ(answers[0].name, "RqLs");
    EXPECT_EQ(std::vector<uint8_t>(answers[0].data.begin(), answers[0].data.begin() + 16),
              std::vector<uint8_t>(16, key));
    // The state follows the 16 bytes of the key.
    EXPECT_EQ(test_get(answers[0].data, 16, 4), c.state);
  }
}

TEST_F(CreateGrantsTest, ALeaseKeyHeldOnOneFileIsRefusedOnAnother) {
  vfs.add_file(MemorySmbVfs::ROOT, "f");
  vfs.add_file(MemorySmbVfs::ROOT, "g");
  a->conn.capabilities = SMB2_GLOBAL_CAP_LEASING;
  Create first{"f", OPEN, READ_DATA, SHARE_ALL, LEVEL_LEASE};
  first.contexts = {{"RqLs", lease_request(0x51, 0x1)}};
  ASSERT_EQ(a->create(first).status, STATUS_SUCCESS);
  // Copying the whole request leaves the file name as the only difference; the lease key 0x51
  // stays the same.
  Create second = first;
  second.name = "g";
  EXPECT_EQ(a->create(second).status, STATUS_INVALID_PARAMETER);
  // The same key on the same file is the same lease.
  EXPECT_EQ(a->create(first).status, STATUS_SUCCESS);
}

TEST_F(CreateGrantsTest, OplocksAreGrantedOnFilesOnlyAndEndWithTheOpen) {
  vfs.add_file(MemorySmbVfs::ROOT, "f");
  vfs.add_directory(MemorySmbVfs::ROOT, "d");
  struct Case {
    const char* name;
    uint32_t options;
    uint8_t asked;
    uint8_t granted;
  };
  // Asking for LEVEL_LEASE without a lease context, or for 0x05, which is no oplock level, is not
  // an error: the file opens with no oplock. The directory gets none for either level tried.
  const Case cases[] = {
      {"f", 0, LEVEL_BATCH, LEVEL_BATCH},    {"f", 0, LEVEL_EXCLUSIVE, LEVEL_EXCLUSIVE},
      {"f", 0, LEVEL_II, LEVEL_II},          {"f", 0, LEVEL_NONE, LEVEL_NONE},
      {"f", 0, LEVEL_LEASE, LEVEL_NONE},     {"f", 0, 0x05, LEVEL_NONE},
      {"d", DIRECTORY_FILE, LEVEL_BATCH, 0}, {"d", DIRECTORY_FILE, LEVEL_II, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " asked " << int{c.asked});
    Created created = a->create(Create{c.name, OPEN, READ_DATA, SHARE_ALL, c.asked, c.options});
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    EXPECT_EQ(created.oplock(), c.granted);
    SmbOplockHolder holder;
    // The table has to agree with the answer sent: it knows a holder exactly when a level other
    // than none was granted.
    EXPECT_EQ(SmbLeaseTable::instance().find_oplock(SMB_CREATE_GRANTS_CONN_A, created.file_id(), &holder), c.granted != 0);
    EXPECT_EQ(a->close_file(created.file_id()), STATUS_SUCCESS);
    EXPECT_EQ(SmbLeaseTable::instance().oplock_count(), 0u);
  }
}

TEST_F(CreateGrantsTest, AnotherOpenOfTheFileLimitsTheOplockToLevelTwo) {
  vfs.add_file(MemorySmbVfs::ROOT, "f");
  // This open stays in place while the other connection asks for a batch oplock. That is enough to
  // reduce the grant to level II, even though both opens only read.
  Created plain = a->create(Create{"f", OPEN, READ_DATA});
  ASSERT_EQ(plain.status, STATUS_SUCCESS);
  Created second = b->create(Create{"f", OPEN, READ_DATA, SHARE_ALL, LEVEL_BATCH});
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  EXPECT_EQ(second.oplock(), LEVEL_II);
}

}  // namespace

// SET_INFO driven through whole request frames on connections over the
// in-memory file system: times and DOS attributes with the write-time
// freeze and thaw seen at close, renames (refusals, collisions, barriers
// behind other clients' opens, a replacing rename that fails), named
// stream renames and sizes, delete dispositions, and the classes that are
// refused. Requests are laid out byte by byte here, not through the
// server's own codec.
#include "vemrafs/mount/smb/server/smb_set_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/directory_smb_vfs.h"
#include "support/memory_smb_vfs.h"
#include "support/scratch_directory.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/server/smb_parked_request.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_test_connection.h"
#include "vemrafs/mount/smb/server/smb_write_time.h"
#include "vemrafs/mount/smb/smb_path.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both clients use the same session and tree numbers; what tells them apart in process-wide tables
// is the connection id.
constexpr uint64_t SMB_SET_INFO_SESSION = 0x5511;
constexpr uint32_t SMB_SET_INFO_TREE = 3;
// Connection ids of their own, so that the process-wide router and lease
// table entries of these tests meet no other test's.
constexpr uint64_t SMB_SET_INFO_CONN_A = 0x110A;
constexpr uint64_t SMB_SET_INFO_CONN_B = 0x110B;

// CreateDisposition values of the CREATE request: OPEN fails for a missing name, CREATE fails for
// an existing one.
constexpr uint32_t OPEN = 1;
constexpr uint32_t CREATE = 2;
constexpr uint32_t DIRECTORY_FILE = 0x1;
constexpr uint32_t SYNCHRONOUS_NONALERT = 0x20;
// Access mask bits asked for at CREATE. The tests ask for as few as possible, because SET_INFO is
// judged by what the open was granted.
constexpr uint32_t SMB_SET_INFO_READ_DATA = 0x1;
constexpr uint32_t SMB_SET_INFO_WRITE_DATA = 0x2;
constexpr uint32_t WRITE_EA = 0x10;
constexpr uint32_t READ_ATTRIBUTES = 0x80;
constexpr uint32_t DELETE = 0x10000;
constexpr uint32_t WRITE_DAC = 0x40000;
constexpr uint32_t WRITE_OWNER = 0x80000;
constexpr uint32_t SHARE_ALL = 0x7;

constexpr uint32_t HIDDEN = 0x2;
constexpr uint32_t DIRECTORY = 0x10;
constexpr uint32_t TEMPORARY = 0x100;

// The InfoType byte of SET_INFO. The class numbers after it, from BASIC to END_OF_FILE, have their
// meaning under INFO_FILE.
constexpr uint8_t INFO_FILE = 1;
constexpr uint8_t INFO_FILESYSTEM = 2;
constexpr uint8_t INFO_SECURITY = 3;
constexpr uint8_t INFO_QUOTA = 4;
constexpr uint8_t BASIC = 4;
constexpr uint8_t RENAME = 10;
constexpr uint8_t LINK = 11;
constexpr uint8_t DISPOSITION = 13;
constexpr uint8_t POSITION = 14;
constexpr uint8_t FULL_EA = 15;
constexpr uint8_t MODE = 16;
constexpr uint8_t ALLOCATION = 19;
constexpr uint8_t END_OF_FILE = 20;

constexpr uint64_t T0 = MemorySmbVfs::DEFAULT_TIME;
// Times count 100-nanosecond units, so T1 and T2 lie one and two seconds after the time that new
// files start with.
constexpr uint64_t T1 = T0 + 10'000'000;
constexpr uint64_t T2 = T0 + 20'000'000;
// As signed 64-bit values these are -1 and -2, the two LastWriteTime values that steer automatic
// updates and are not times themselves.
constexpr uint64_t FREEZE = 0xFFFFFFFFFFFFFFFFULL;
constexpr uint64_t THAW = 0xFFFFFFFFFFFFFFFEULL;

using smb_file_frames::set_info_body;

// Lays out FileBasicInformation: four 8-byte times, 4 bytes of attributes and 4 reserved bytes, 40
// in all. Zero in a field means leave it unchanged.
Bytes basic(uint64_t creation, uint64_t access, uint64_t write, uint64_t change, uint32_t attributes) {
  Bytes b;
  test_append(&b, creation, 8);
  test_append(&b, access, 8);
  test_append(&b, write, 8);
  test_append(&b, change, 8);
  test_append(&b, attributes, 4);
  test_append(&b, 0, 4);
  return b;
}

// Lays out the rename request: a 20-byte fixed part with the name length at byte 16, then the
// name. The length counts UTF-16 bytes and not characters, so "sub\c" gives 10.
Bytes rename_to(const std::string& name, bool replace) {
  Bytes encoded = test_utf16(name);
  Bytes b;
  test_append(&b, replace ? 1 : 0, 1);
  test_append(&b, 0, 7);
  test_append(&b, 0, 8);  // RootDirectory
  test_append(&b, encoded.size(), 4);
  b.insert(b.end(), encoded.begin(), encoded.end());
  return b;
}

Bytes u64_buffer(uint64_t value) {
  Bytes b;
  test_append(&b, value, 8);
  return b;
}

Bytes u32_buffer(uint32_t value) {
  Bytes b;
  test_append(&b, value, 4);
  return b;
}

// The in-memory file system, recording what setattr was asked and, when
// told, finding names without regard to letter case as a Mac or Windows
// volume does.
class TestVfs : public MemorySmbVfs {
 public:
  bool fold_case = false;
  // Every setattr request in order, noted before it is passed on, so a test can check the mask and
  // values the server chose and not just their effect.
  std::vector<SmbSetAttrs> setattrs;

  SmbVfsStatus setattr(uint64_t node, const SmbSetAttrs& attrs) override {
    setattrs.push_back(attrs);
    return MemorySmbVfs::setattr(node, attrs);
  }
  // With fold_case set, lists the parent and looks up the first entry whose letters match, under
  // its stored spelling: a request for "A" finds "a". Without a match the name goes to the plain
  // lookup as given.
  SmbVfsStatus lookup(uint64_t parent, ConstArray<char> name, uint64_t* node, FsccFileInfo* info) override {
    if (fold_case) {
      std::vector<SmbDirEntry> entries;
      MemorySmbVfs::list(parent, &entries);
      auto same_letters = [](char x, char y) {
        // The cast is needed because tolower is undefined for negative values, which a char from a
        // UTF-8 name can have.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
      };
      for (const SmbDirEntry& entry : entries) {
        // The sizes are compared first because this form of std::equal reads as many characters
        // from the entry as the name has.
        if (entry.name.size() == name.size && std::equal(name.begin(), name.end(), entry.name.begin(), same_letters)) {
          return MemorySmbVfs::lookup(parent, str(entry.name), node, info);
        }
      }
    }
    return MemorySmbVfs::lookup(parent, name, node, info);
  }
};

// A connection with a session and one tree, and the frames the router
// sent it later.
struct SmbSetInfoClient {
  SmbConnection conn;
  uint64_t next_message = 1;
  // Frames that arrive outside an exchange: late answers to parked requests and oplock breaks.
  // Direct answers are returned by send() and do not appear here.
  std::vector<Bytes> sent;

  SmbSetInfoClient(SmbVfs* vfs, uint64_t conn_id) {
    test_log_in(&conn, conn_id, SMB_SET_INFO_SESSION, {SMB_SET_INFO_TREE}, vfs);
  }

  // Runs one request through the connection as a whole frame and returns the answers made on the
  // spot. The list is empty when the request was parked.
  std::vector<TestResponse> send(uint16_t command, Bytes body) {
    TestRequest r = test_request(&next_message, SMB_SET_INFO_SESSION, SMB_SET_INFO_TREE, command, std::move(body));
    return test_exchange(&conn, {r});
  }

  // The file id of a new open, or 0 (the status in *status).
  uint64_t open(const std::string& name, uint32_t access, uint32_t options = 0, uint32_t disposition = OPEN,
                uint32_t* status = nullptr) {
    std::vector<TestResponse> r = send(SMB2_CREATE, smb_file_frames::create_body(name, disposition, access, options));
    if (status != nullptr) *status = r.empty() ? 0 : r[0].status;
    if (r.empty() || r[0].status != STATUS_SUCCESS) return 0;
    // The FileId starts at byte 64 of the CREATE answer. Its first 8 bytes are enough here, since
    // they are the key in conn.opens.
    return test_get(r[0].body, 64, 8);
  }

  // The status of the answer; STATUS_PENDING when nothing was answered.
  uint32_t set_info(uint64_t id, uint8_t info_class, const Bytes& buffer, uint8_t type = INFO_FILE,
                    uint32_t additional = 0) {
    std::vector<TestResponse> r = send(SMB2_SET_INFO, set_info_body(type, info_class, id, buffer, additional));
    if (r.empty()) return STATUS_PENDING;
    // A successful SET_INFO answer has nothing but its 2-byte StructureSize. A mismatch is noted
    // without stopping, so the caller still gets the status.
    if (r[0].status == STATUS_SUCCESS) EXPECT_EQ(r[0].body, (Bytes{2, 0}));
    return r[0].status;
  }

  uint32_t close(uint64_t id) { return send(SMB2_CLOSE, smb_file_frames::close_body(id))[0].status; }

  // Gives the server's own record of an open. The at() call throws for an id that is not open, so
  // a closed id does not create an empty record.
  SmbOpenFile& opened(uint64_t id) { return conn.opens.at(id); }
};

// Two clients on one file system. Client a sends the requests under test and has its refusals and
// traces collected; client b mostly holds opens that stand in a's way. Late answers go through the
// fixture's router, while oplock breaks to b need the process-wide one.
class SetInfoTest : public ::testing::Test {
 protected:
  TestVfs vfs;
  SmbAsyncRouter router;
  std::unique_ptr<SmbSetInfoClient> a = std::make_unique<SmbSetInfoClient>(&vfs, SMB_SET_INFO_CONN_A);
  std::unique_ptr<SmbSetInfoClient> b = std::make_unique<SmbSetInfoClient>(&vfs, SMB_SET_INFO_CONN_B);
  std::vector<std::string> refusals;
  std::vector<std::string> traces;

  void SetUp() override {
    // The lease table is shared by the whole process, so entries from earlier tests are dropped
    // before the clients do anything.
    SmbLeaseTable::instance().clear();
    for (SmbSetInfoClient* client : {a.get(), b.get()}) {
      client->conn.router = &router;
      router.add(client->conn.conn_id, [client](const uint8_t* bytes, uint64_t length) {
        client->sent.emplace_back(bytes, bytes + length);
        return true;
      });
    }
    // Breaks travel through the process-wide router.
    SmbAsyncRouter::instance().add(SMB_SET_INFO_CONN_B, [this](const uint8_t* bytes, uint64_t length) {
      b->sent.emplace_back(bytes, bytes + length);
      return true;
    });
    // Flattens a report into "why node N holder M", so that one string comparison checks the
    // reason, the file concerned and what stood in the way.
    a->conn.on_refusal = [this](const SmbRefusalReport& report) {
      refusals.push_back(to_std_string(report.why) + " node " + std::to_string(report.node) + " holder " +
                         std::to_string(report.holder));
    };
    a->conn.on_trace = [this](ConstArray<char> label, uint16_t, uint64_t, const SmbTraceDetail&) {
      traces.push_back(to_std_string(label));
    };
  }

  void TearDown() override {
    // Opens leave the process-wide open table with their connections.
    a.reset();
    b.reset();
    // The registered callback holds a pointer to this fixture and must not stay in a router that
    // outlives it.
    SmbAsyncRouter::instance().remove(SMB_SET_INFO_CONN_B);
    SmbLeaseTable::instance().clear();
  }

  // Looks through all traces since the test began. The list is not cleared between requests, so a
  // label proves something only the first time it is expected.
  bool traced(const std::string& label) const {
    return std::find(traces.begin(), traces.end(), label) != traces.end();
  }

  std::string stream(uint64_t node, const std::string& name) {
    std::string value;
    return vfs.xattr(node, name, &value) ? value : "<none>";
  }
};

TEST_F(SetInfoTest, TimesAndAttributesReachTheFileSystem) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  uint64_t id = a->open("f", READ_ATTRIBUTES);
  ASSERT_NE(id, 0u);
  vfs.set_time(T2);

  // Only given times are set; -1 and -2 are no times.
  ASSERT_EQ(a->set_info(id, BASIC, basic(T1, FREEZE, THAW, 0, 0)), STATUS_SUCCESS);
  ASSERT_EQ(vfs.setattrs.size(), 1u);
  // Of the three times given, just the creation time reaches the mask, since -1 and -2 leave the
  // access and write times unset.
  EXPECT_EQ(vfs.setattrs[0].valid, SMB_SETATTR_CREATION_TIME);
  EXPECT_EQ(vfs.setattrs[0].creation_time, T1);

  // Nothing at all still goes to the file system, with an empty mask.
  ASSERT_EQ(a->set_info(id, BASIC, basic(0, 0, 0, 0, 0)), STATUS_SUCCESS);
  EXPECT_EQ(vfs.setattrs.back().valid, 0u);

  // HIDDEN alone is stored and leaves the change time where it was.
  FsccFileInfo before;
  // The clock already stands at T2, so a change time stamped by the attribute change would differ
  // from the value noted here.
  vfs.getattr(node, &before);
  ASSERT_EQ(a->set_info(id, BASIC, basic(0, 0, 0, 0, HIDDEN)), STATUS_SUCCESS);
  EXPECT_EQ(vfs.setattrs.back().valid, SMB_SETATTR_ATTRIBUTES | SMB_SETATTR_CHANGE_TIME);
  // The server sends the old change time along with the attributes, which keeps it where it was.
  EXPECT_EQ(vfs.setattrs.back().change_time, before.change_time);
  // The attributes are stored as 4 little-endian bytes. The explicit length 4 is needed because
  // the value contains zero bytes.
  EXPECT_EQ(stream(node, "dev.vemrafs.smb-dosattr"), std::string("\x02\0\0\0", 4));

  // A 36-byte buffer (no Reserved word) is enough; 35 bytes are not.
  Bytes short_buffer = basic(0, T1, 0, 0, 0);
  // Four 8-byte times and the 4-byte attributes make 36, so this cut removes exactly the reserved
  // word. One byte less cuts into the attributes.
  short_buffer.resize(36);
  EXPECT_EQ(a->set_info(id, BASIC, short_buffer), STATUS_SUCCESS);
  EXPECT_EQ(vfs.setattrs.back().last_access_time, T1);
  short_buffer.resize(35);
  EXPECT_EQ(a->set_info(id, BASIC, short_buffer), STATUS_INFO_LENGTH_MISMATCH);
}

TEST_F(SetInfoTest, AttributesThatContradictTheKindOfTheFileAreRefused) {
  vfs.add_file(MemorySmbVfs::ROOT, "f");
  vfs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t file = a->open("f", READ_ATTRIBUTES);
  uint64_t dir = a->open("d", READ_ATTRIBUTES, DIRECTORY_FILE);
  EXPECT_EQ(a->set_info(file, BASIC, basic(0, 0, 0, 0, DIRECTORY)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(a->set_info(dir, BASIC, basic(0, 0, 0, 0, TEMPORARY)), STATUS_INVALID_PARAMETER);
  // Both refusals come before the file system is asked for anything.
  EXPECT_TRUE(vfs.setattrs.empty());
  EXPECT_EQ(a->set_info(file, BASIC, basic(0, 0, 0, 0, TEMPORARY)), STATUS_SUCCESS);
  // 0x12 is accepted for a directory, and the stored value checked below is 0x02.
  EXPECT_EQ(a->set_info(dir, BASIC, basic(0, 0, 0, 0, DIRECTORY | HIDDEN)), STATUS_SUCCESS);
  // The directory bit is never stored.
  EXPECT_EQ(stream(vfs.node_at("d"), "dev.vemrafs.smb-dosattr"), std::string("\x02\0\0\0", 4));
}

// Each case writes one byte at T2 into a file last written at T0 and varies the LastWriteTime
// requests before and after the write. A published write shows as a FLUSH_METADATA call before the
// close; the final time shows whether the freeze held.
TEST_F(SetInfoTest, AFrozenWriteTimeSurvivesTheCloseAndAThawPublishesAtOnce) {
  struct Case {
    const char* what;
    std::vector<uint64_t> before_write;  // LastWriteTime values set before the write
    std::vector<uint64_t> after_write;   // and after it
    // Counted before the close, so this tells an early publication from the work the close does
    // itself. Thawing after the write gives 1, and setting no time gives 0 although both end at
    // T2.
    uint64_t flushes_before_close;
    uint64_t time_after_close;
  };
  const Case cases[] = {
      {"no time set: the close stamps the write", {}, {}, 0, T2},
      {"frozen before the write", {FREEZE}, {}, 0, T0},
      {"frozen after the write: published first, then frozen", {}, {FREEZE}, 1, T0},
      {"frozen, then thawed after the write", {FREEZE}, {THAW}, 1, T2},
      {"a given time stays", {T1}, {}, 0, T1},
      {"zero changes nothing but publishes the write", {}, {0}, 1, T2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file system for each case starts the call counter at zero and the file's time at T0.
    TestVfs fs;
    SmbSetInfoClient client(&fs, SMB_SET_INFO_CONN_A);
    uint64_t node = fs.add_file(MemorySmbVfs::ROOT, "f", "abc");
    uint64_t id = client.open("f", SMB_SET_INFO_READ_DATA | SMB_SET_INFO_WRITE_DATA);
    ASSERT_NE(id, 0u);
    // Moved after the open and before the write, so T0 and T2 tell a kept write time from a
    // stamped one.
    fs.set_time(T2);
    for (uint64_t time : c.before_write) ASSERT_EQ(client.set_info(id, BASIC, basic(0, 0, time, 0, 0)), STATUS_SUCCESS);
    // A WRITE through the open, as the write handler makes it.
    SmbOpenFile& open = client.opened(id);
    uint64_t count = 0;
    ASSERT_EQ(fs.write(open.handle, 3, reinterpret_cast<const uint8_t*>("d"), 1, &count, SmbIoContext{}), SMB_VFS_OK);
    // The byte was written past the server's write handler, so the pending write-time update has
    // to be armed by hand. Without it the close would have no write to stamp.
    smb_write_time_arm(&client.conn, &open);
    for (uint64_t time : c.after_write) ASSERT_EQ(client.set_info(id, BASIC, basic(0, 0, time, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(fs.calls(SmbVfsOp::FLUSH_METADATA), c.flushes_before_close);
    ASSERT_EQ(client.close(id), STATUS_SUCCESS);
    FsccFileInfo info;
    fs.getattr(node, &info);
    EXPECT_EQ(info.last_write_time, c.time_after_close);
    // A frozen time must not cost the data, so the content is checked in each case.
    EXPECT_EQ(fs.content(node), "abcd");
  }
}

// The right to rename comes from the access of the open and not from the file: read and write
// access together are not enough.
TEST_F(SetInfoTest, ARenameNeedsDeleteAccessAndIsReportedWhenRefused) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "a", "x");
  uint64_t id = a->open("a", SMB_SET_INFO_READ_DATA | SMB_SET_INFO_WRITE_DATA);
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("b", false)), STATUS_ACCESS_DENIED);
  // The holder is 0 because no other open is in the way; the missing access alone is the reason.
  EXPECT_EQ(refusals, (std::vector<std::string>{"rename without DELETE access node " + std::to_string(node) +
                                                " holder 0"}));
  EXPECT_TRUE(traced("setinfo rename without DELETE"));
  EXPECT_EQ(vfs.node_at("a"), node);
  // The refusal is the server's own and the request never reaches the file system's rename.
  EXPECT_EQ(vfs.calls(SmbVfsOp::RENAME), 0u);
}

// Renames twice through one open. The second rename works only if the first one updated the open's
// record, and it moves the file to another directory, so the parent and ancestors have to change
// as well.
TEST_F(SetInfoTest, ARenameMovesTheNameAndTheOpenFollowsIt) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "a", "x");
  uint64_t sub = vfs.add_directory(MemorySmbVfs::ROOT, "sub");
  uint64_t id = a->open("a", DELETE);
  ASSERT_EQ(a->set_info(id, RENAME, rename_to("b", false)), STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("b"), node);
  EXPECT_EQ(vfs.node_at("a"), 0u);
  ASSERT_EQ(a->set_info(id, RENAME, rename_to("sub\\c", false)), STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("sub/c"), node);
  const SmbOpenFile& open = a->opened(id);
  EXPECT_EQ(open.parent, sub);
  EXPECT_EQ(open.name, "c");
  EXPECT_EQ(open.path, "sub\\c");
  // The ancestors run from the root down to the new parent and leave out the file itself.
  EXPECT_EQ(open.ancestors, (std::vector<uint64_t>{MemorySmbVfs::ROOT, sub}));
  EXPECT_EQ(vfs.content(node), "x");
}

// All cases use one open of "a", which is possible because no refusal changes the name. The order
// matters near the end, where an open of the root begins to block everything.
TEST_F(SetInfoTest, RenameRefusalsLeaveTheNamesAsTheyWere) {
  vfs.add_file(MemorySmbVfs::ROOT, "a", "a-bytes");
  vfs.add_file(MemorySmbVfs::ROOT, "taken", "taken-bytes");
  vfs.add_file(MemorySmbVfs::ROOT, "plain", "");
  vfs.add_directory(MemorySmbVfs::ROOT, "sub");
  uint64_t id = a->open("a", DELETE);
  Bytes overlong = rename_to("b", false);
  // Byte 16 is the low byte of the name length. "b" takes 2 bytes, so a stated 4 reaches past the
  // end of the buffer.
  overlong[16] = 4;  // a name of 4 bytes in a 2-byte buffer
  struct Case {
    const char* what;
    uint64_t id;
    Bytes buffer;
    uint32_t status;
  };
  const Case cases[] = {
      {"an existing name without replace", id, rename_to("taken", false), STATUS_OBJECT_NAME_COLLISION},
      {"a missing directory on the way", id, rename_to("missing\\b", false), STATUS_OBJECT_PATH_NOT_FOUND},
      {"a file on the way", id, rename_to("plain\\b", false), STATUS_NOT_A_DIRECTORY},
      {"a stream name for a file", id, rename_to(":s", false), STATUS_NOT_SUPPORTED},
      {"a buffer without its name length", id, Bytes(19, 0), STATUS_INFO_LENGTH_MISMATCH},
      {"a name longer than the buffer", id, overlong, STATUS_INFO_LENGTH_MISMATCH},
  };
  // In the table, 19 zero bytes are one short of the fixed part, while the overlong case has the
  // whole fixed part and fails on the name.
  for (const Case& c : cases) EXPECT_EQ(a->set_info(c.id, RENAME, c.buffer), c.status) << c.what;
  // An open of the share root with DELETE would itself stand in the way
  // of every rename in the root, so it comes last.
  uint64_t root = a->open("", DELETE);
  EXPECT_EQ(a->set_info(root, RENAME, rename_to("r", false)), STATUS_ACCESS_DENIED);
  // The target directory here is the root, which is now open with DELETE, so the refusal comes
  // from the destination side.
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("b", false)), STATUS_SHARING_VIOLATION);
  EXPECT_TRUE(traced("rename into open dst dir"));
  // Nobody has "sub" open, but the file still has to leave the root. This reaches the check on the
  // source's parent, which has a different trace label and a refusal report.
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("sub\\b", false)), STATUS_SHARING_VIOLATION);
  EXPECT_TRUE(traced("rename share conflict"));
  EXPECT_EQ(refusals.back(), "rename conflicts with an open on the parent node " + std::to_string(vfs.node_at("a")) +
                                 " holder " + std::to_string(MemorySmbVfs::ROOT));
  EXPECT_EQ(vfs.calls(SmbVfsOp::RENAME), 0u);
  EXPECT_EQ(vfs.content(vfs.node_at("a")), "a-bytes");
  EXPECT_EQ(vfs.content(vfs.node_at("taken")), "taken-bytes");
}

// A lookup that ignores case finds a node for the new name, and the result depends on which one:
// the file being renamed is allowed, another file is a collision.
TEST_F(SetInfoTest, AChangeOfLetterCaseIsNoCollision) {
  vfs.fold_case = true;
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "a", "x");
  vfs.add_file(MemorySmbVfs::ROOT, "other", "y");
  uint64_t id = a->open("a", DELETE);
  // The new name finds the file itself.
  ASSERT_EQ(a->set_info(id, RENAME, rename_to("A", false)), STATUS_SUCCESS);
  // Folding is off for the two spelling checks and on again for the last request, where "OTHER"
  // must find "other".
  vfs.fold_case = false;
  EXPECT_EQ(vfs.node_at("A"), node);
  EXPECT_EQ(vfs.node_at("a"), 0u);
  vfs.fold_case = true;
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("OTHER", false)), STATUS_OBJECT_NAME_COLLISION);
}

// A replacing rename must reach the file system as one RENAME. Removing the target first would
// lose it when the rename then fails.
TEST_F(SetInfoTest, AReplacingRenameThatFailsKeepsBothFiles) {
  uint64_t source = vfs.add_file(MemorySmbVfs::ROOT, "a", "source bytes");
  uint64_t target = vfs.add_file(MemorySmbVfs::ROOT, "b", "target bytes");
  uint64_t id = a->open("a", DELETE);
  // The planned failure is used up by one RENAME, since the same request succeeds further down
  // with nothing reset.
  vfs.fail(SmbVfsOp::RENAME, SMB_VFS_IO_ERROR);
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("b", true)), smb_status_from_vfs(SMB_VFS_IO_ERROR));
  EXPECT_EQ(vfs.node_at("a"), source);
  EXPECT_EQ(vfs.node_at("b"), target);
  EXPECT_EQ(vfs.content(source), "source bytes");
  EXPECT_EQ(vfs.content(target), "target bytes");
  // The unchanged target alone would not show an attempted removal; the call count does.
  EXPECT_EQ(vfs.calls(SmbVfsOp::REMOVE), 0u);

  // Once the file system lets it, the same request replaces the target.
  ASSERT_EQ(a->set_info(id, RENAME, rename_to("b", true)), STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("b"), source);
  EXPECT_EQ(vfs.node_at("a"), 0u);
  EXPECT_EQ(vfs.content(source), "source bytes");
}

// The same on a real directory, whose rename replaces in one step.
TEST(SetInfoDirectoryTest, AReplacingRenameOnARealDirectoryReplacesOrLeavesBothFiles) {
  ScratchDirectory scratch;
  // The temporary stream is destroyed at the end of the statement, which closes the file, so its
  // bytes are written before the server looks at it.
  auto write = [&](const std::string& name, const std::string& bytes) { std::ofstream(scratch.file(name)) << bytes; };
  auto read = [&](const std::string& name) {
    std::stringstream bytes;
    bytes << std::ifstream(scratch.file(name)).rdbuf();
    return bytes.str();
  };
  write("a", "source");
  write("b", "target");
  write("c", "other");
  // The directory has something in it, so the last checks can show that its content survived the
  // refused rename as well.
  ASSERT_EQ(::mkdir(scratch.file("full").c_str(), 0755), 0);
  write("full/inside", "kept");
  std::string error;
  std::unique_ptr<DirectorySmbVfs> vfs = DirectorySmbVfs::open_root(scratch.path(), "share", &error);
  ASSERT_NE(vfs, nullptr) << error;
  // Declared after the file system and therefore destroyed before it, since its connection holds a
  // plain pointer to it.
  SmbSetInfoClient client(vfs.get(), SMB_SET_INFO_CONN_A);

  uint64_t a = client.open("a", DELETE);
  ASSERT_EQ(client.set_info(a, RENAME, rename_to("b", true)), STATUS_SUCCESS);
  EXPECT_EQ(read("b"), "source");
  struct stat st {};
  EXPECT_NE(::stat(scratch.file("a").c_str(), &st), 0);

  // The file system refuses to put a file in a directory's place: both
  // stay as they were.
  uint64_t c = client.open("c", DELETE);
  // Just a failure is required, because the exact status follows from the error that the host's
  // rename reports.
  EXPECT_NE(client.set_info(c, RENAME, rename_to("full", true)), STATUS_SUCCESS);
  EXPECT_EQ(read("c"), "other");
  EXPECT_EQ(read("full/inside"), "kept");
}

// Plays one rename against the same open twice, first without an oplock and then with one. Only a
// holder that can be asked to let go is worth waiting for; otherwise the answer is an immediate
// refusal.
TEST_F(SetInfoTest, ARenameOntoAnOpenTargetWaitsForABatchHolderAndIsRefusedWithoutOne) {
  vfs.add_file(MemorySmbVfs::ROOT, "a", "new");
  uint64_t target = vfs.add_file(MemorySmbVfs::ROOT, "b", "old");
  uint64_t id = a->open("a", DELETE);
  uint64_t held = b->open("b", SMB_SET_INFO_READ_DATA);
  ASSERT_NE(held, 0u);

  // Without a handle to give up, the holder's open stands in the way.
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("b", true)), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(traced("rename onto open target"));
  EXPECT_EQ(vfs.node_at("b"), target);

  // With a BATCH oplock the holder is asked to let go and the rename waits.
  SmbLeaseGrantFacts facts;
  // The grant goes straight into the lease table, as the open above asked for no oplock. Level 9
  // is BATCH, and the returned 9 confirms it was granted in full.
  ASSERT_EQ(SmbLeaseTable::instance().oplock_grant(SMB_SET_INFO_CONN_B, held, SmbLeaseStream{target, ""}, 9, facts), 9);
  // The open's own record has to agree with the lease table, which a grant through CREATE would
  // otherwise have seen to.
  b->opened(held).oplock_level = 9;
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("b", true)), STATUS_PENDING);
  EXPECT_TRUE(a->sent.empty());  // a parked SET_INFO gets no interim answer
  // The break reaches b through the process-wide router registered in SetUp, not through an answer
  // to one of b's requests.
  ASSERT_EQ(b->sent.size(), 1u);
  EXPECT_EQ(test_split(b->sent[0])[0].command, SMB2_OPLOCK_BREAK);
  EXPECT_EQ(vfs.node_at("b"), target);

  // The holder closes; the parked request runs again and completes.
  ASSERT_EQ(b->close(held), STATUS_SUCCESS);
  // The test runs the retry itself. The request is judged again from the start and now finds no
  // open on the target.
  smb_retry_parked(&a->conn);
  ASSERT_EQ(a->sent.size(), 1u);
  TestResponse answer = test_split(a->sent[0])[0];
  EXPECT_EQ(answer.command, SMB2_SET_INFO);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  // The answer comes long after its request frame was handled, so it carries the async flag and
  // arrives through the router.
  EXPECT_NE(answer.flags & SMB2_FLAGS_ASYNC_COMMAND, 0u);
  EXPECT_EQ(vfs.content(vfs.node_at("b")), "new");
  EXPECT_EQ(vfs.node_at("a"), 0u);
}

// An open anywhere below a directory blocks renaming it. The holder has a plain open without a
// handle lease, so there is nothing to break or wait for.
TEST_F(SetInfoTest, ADirectoryWithAnOpenFileBelowIsNotRenamed) {
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t inner = vfs.add_file(dir, "f", "x");
  uint64_t id = a->open("d", DELETE, DIRECTORY_FILE);
  uint64_t held = b->open("d\\f", SMB_SET_INFO_READ_DATA);
  ASSERT_NE(held, 0u);
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("e", false)), STATUS_ACCESS_DENIED);
  // The report names the directory as the node and the open file inside it as the holder, which is
  // how a user would find what blocks the rename.
  EXPECT_EQ(refusals, (std::vector<std::string>{"holder has no handle lease to break node " + std::to_string(dir) +
                                                " holder " + std::to_string(inner)}));
  EXPECT_EQ(vfs.node_at("d"), dir);
  ASSERT_EQ(b->close(held), STATUS_SUCCESS);
  // The same request on the same open succeeds once the inner file is closed, so the refusal left
  // nothing behind.
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("e", false)), STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("e/f"), inner);
}

// Streams are stored as extended attributes, so a rename here moves a value from one attribute
// name to another and leaves the file's main data alone.
TEST_F(SetInfoTest, NamedStreamsAreRenamedWithTheirData) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "base");
  ASSERT_EQ(smb_stream_put(&vfs, node, str("a"), {4, reinterpret_cast<const uint8_t*>("data")}), SMB_VFS_OK);
  ASSERT_EQ(smb_stream_put(&vfs, node, str("full"), {1, reinterpret_cast<const uint8_t*>("z")}), SMB_VFS_OK);
  uint64_t id = a->open("f:a", DELETE);
  ASSERT_NE(id, 0u);

  // An empty stream name with type $DATA is the file's main data, which a named stream may not
  // replace.
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("::$DATA", true)), STATUS_NOT_SUPPORTED);
  // With replace set, a target stream that holds data is still refused. Just an empty one can be
  // replaced, as shown further down; without replace the answer is a collision.
  EXPECT_EQ(a->set_info(id, RENAME, rename_to(":full:$DATA", true)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(a->set_info(id, RENAME, rename_to(":full", false)), STATUS_OBJECT_NAME_COLLISION);
  // A new name without a leading colon would turn the stream into a file of its own.
  EXPECT_EQ(a->set_info(id, RENAME, rename_to("g", false)), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(stream(node, "a"), "data");

  ASSERT_EQ(a->set_info(id, RENAME, rename_to(":b:$DATA", false)), STATUS_SUCCESS);
  EXPECT_EQ(stream(node, "a"), "<none>");
  EXPECT_EQ(stream(node, "b"), "data");
  // The ":$DATA" type suffix is not part of the stored name.
  EXPECT_EQ(a->opened(id).stream, "b");
  EXPECT_EQ(vfs.content(node), "base");

  // An empty stream of the new name is replaced; the moved stream takes
  // the listed one's place.
  uint64_t empty = a->open("f:e", DELETE, 0, CREATE);
  ASSERT_NE(empty, 0u);
  // The empty stream outlives its close because its name is kept in a list on the file, so the
  // next rename still collides with it.
  ASSERT_EQ(a->close(empty), STATUS_SUCCESS);
  EXPECT_EQ(a->set_info(id, RENAME, rename_to(":e", false)), STATUS_OBJECT_NAME_COLLISION);
  // Not while another client has it open.
  uint64_t other = b->open("f:e", SMB_SET_INFO_READ_DATA);
  ASSERT_NE(other, 0u);
  EXPECT_EQ(a->set_info(id, RENAME, rename_to(":e", true)), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(stream(node, "b"), "data");
  ASSERT_EQ(b->close(other), STATUS_SUCCESS);
  ASSERT_EQ(a->set_info(id, RENAME, rename_to(":e", true)), STATUS_SUCCESS);
  EXPECT_EQ(stream(node, "e"), "data");
  EXPECT_EQ(stream(node, "b"), "<none>");
  // The list holds names of streams without data. "e" now has data in an attribute of its own, so
  // its entry goes, and with it the whole list.
  EXPECT_EQ(stream(node, "dev.vemrafs.smb-streams"), "<none>");
}

// Follows the end-of-file and allocation classes on a file and then on a stream. Files change
// through the file system's size; streams are rewritten as attribute values.
TEST_F(SetInfoTest, SizesOfFilesAndStreams) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "0123456789");
  vfs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t file = a->open("f", SMB_SET_INFO_READ_DATA | SMB_SET_INFO_WRITE_DATA);
  uint64_t reader = a->open("f", SMB_SET_INFO_READ_DATA);
  uint64_t dir = a->open("d", SMB_SET_INFO_READ_DATA, DIRECTORY_FILE);

  EXPECT_EQ(a->set_info(dir, END_OF_FILE, u64_buffer(1)), STATUS_FILE_IS_A_DIRECTORY);
  // The file is open for writing through another id, but the check looks at the open that was
  // named in the request.
  EXPECT_EQ(a->set_info(reader, END_OF_FILE, u64_buffer(1)), STATUS_ACCESS_DENIED);
  EXPECT_EQ(a->set_info(file, END_OF_FILE, Bytes(7, 0)), STATUS_INFO_LENGTH_MISMATCH);

  // An allocation above the end only raises what is reported.
  ASSERT_EQ(a->set_info(file, ALLOCATION, u64_buffer(1 << 20)), STATUS_SUCCESS);
  // 1 MiB is above the 10 bytes of content, so the value is kept on the open as a floor and no
  // setattr is made.
  EXPECT_EQ(a->opened(file).allocation_floor, 1u << 20);
  EXPECT_EQ(vfs.content(node), "0123456789");
  EXPECT_TRUE(vfs.setattrs.empty());
  // Below it, the file is cut.
  ASSERT_EQ(a->set_info(file, ALLOCATION, u64_buffer(4)), STATUS_SUCCESS);
  EXPECT_EQ(vfs.content(node), "0123");
  // Cutting the file to 4 bytes also drops the earlier floor; otherwise the old 1 MiB would still
  // be reported.
  EXPECT_EQ(a->opened(file).allocation_floor, 0u);
  ASSERT_EQ(a->set_info(file, END_OF_FILE, u64_buffer(6)), STATUS_SUCCESS);
  // Growing from 4 to 6 bytes fills with zeros, and the explicit length keeps them in the
  // comparison.
  EXPECT_EQ(vfs.content(node), std::string("0123\0\0", 6));
  EXPECT_EQ(a->opened(file).info.end_of_file, 6u);

  // Streams live in extended attributes and stay small.
  uint64_t s = a->open("f:s", SMB_SET_INFO_READ_DATA | SMB_SET_INFO_WRITE_DATA, 0, CREATE);
  ASSERT_NE(s, 0u);
  // 5 MiB is more than a stream may hold, and the refusal comes as a full disk, not as a bad
  // parameter.
  EXPECT_EQ(a->set_info(s, END_OF_FILE, u64_buffer(5 << 20)), STATUS_DISK_FULL);
  ASSERT_EQ(a->set_info(s, END_OF_FILE, u64_buffer(3)), STATUS_SUCCESS);
  EXPECT_EQ(stream(node, "s"), std::string(3, '\0'));
  EXPECT_EQ(stream(node, "dev.vemrafs.smb-streams"), "<none>");
  EXPECT_EQ(a->opened(s).info.end_of_file, 3u);
  ASSERT_EQ(a->set_info(s, END_OF_FILE, u64_buffer(0)), STATUS_SUCCESS);
  EXPECT_EQ(stream(node, "s"), "<none>");
  // Cut to zero, the stream loses its attribute, and its name moves to the list of empty streams,
  // each entry ended by a zero byte. Here that makes 2 bytes.
  EXPECT_EQ(stream(node, "dev.vemrafs.smb-streams"), std::string("s\0", 2));
}

// A disposition marks a file for removal and the last close carries it out. The test covers what
// may not be marked, taking the mark back, and a mark that waits for another open.
TEST_F(SetInfoTest, DeleteDispositions) {
  uint64_t full = vfs.add_directory(MemorySmbVfs::ROOT, "full");
  vfs.add_file(full, "inside");
  vfs.add_directory(MemorySmbVfs::ROOT, "empty");
  uint64_t file = vfs.add_file(MemorySmbVfs::ROOT, "f", "x");
  uint64_t full_id = a->open("full", DELETE, DIRECTORY_FILE);
  uint64_t empty_id = a->open("empty", DELETE, DIRECTORY_FILE);
  uint64_t root_id = a->open("", DELETE, DIRECTORY_FILE);
  uint64_t reader = a->open("f", SMB_SET_INFO_READ_DATA);
  uint64_t deleter = a->open("f", DELETE);

  // An occupied directory is refused when the mark is set, so the client learns of it now and not
  // at the close.
  EXPECT_EQ(a->set_info(full_id, DISPOSITION, Bytes{1}), STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(a->set_info(root_id, DISPOSITION, Bytes{1}), STATUS_ACCESS_DENIED);
  EXPECT_EQ(a->set_info(reader, DISPOSITION, Bytes{1}), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(traced("setinfo disposition without DELETE"));
  EXPECT_EQ(a->set_info(deleter, DISPOSITION, Bytes{}), STATUS_INFO_LENGTH_MISMATCH);
  // Clearing keeps a file that was set to go.
  ASSERT_EQ(a->set_info(deleter, DISPOSITION, Bytes{1}), STATUS_SUCCESS);
  // The mark is kept in the process-wide open table under file system and node, not on the open
  // that set it, so other opens of the file are affected too.
  EXPECT_TRUE(SmbOpenTable::instance().link_deleted(&vfs, file));
  ASSERT_EQ(a->set_info(deleter, DISPOSITION, Bytes{0}), STATUS_SUCCESS);
  EXPECT_FALSE(SmbOpenTable::instance().link_deleted(&vfs, file));

  // Set, the name goes when the last open closes.
  ASSERT_EQ(a->set_info(empty_id, DISPOSITION, Bytes{0xFF}), STATUS_SUCCESS);
  ASSERT_EQ(a->set_info(deleter, DISPOSITION, Bytes{1}), STATUS_SUCCESS);
  // The open that set the mark is gone, but the reader still holds the file, so the name stays
  // until that one closes too.
  ASSERT_EQ(a->close(deleter), STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("f"), file);
  ASSERT_EQ(a->close(reader), STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("f"), 0u);
  ASSERT_EQ(a->close(empty_id), STATUS_SUCCESS);
  EXPECT_EQ(vfs.node_at("empty"), 0u);
  EXPECT_EQ(vfs.node_at("full"), full);
}

TEST_F(SetInfoTest, PositionModeAndTheRefusedClasses) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "x");
  uint64_t plain = a->open("f", SMB_SET_INFO_READ_DATA);
  uint64_t sync = a->open("f", SMB_SET_INFO_READ_DATA, SYNCHRONOUS_NONALERT);
  uint64_t ea_writer = a->open("f", WRITE_EA);
  uint64_t owner = a->open("f", WRITE_OWNER | WRITE_DAC);

  ASSERT_EQ(a->set_info(plain, POSITION, u64_buffer(0x1234567)), STATUS_SUCCESS);
  // The position is just remembered on the open.
  EXPECT_EQ(a->opened(plain).position, 0x1234567u);

  // The cases run in order on shared opens, so an accepted mode is the starting point for the next
  // case with the same id.
  struct Case {
    const char* what;
    uint64_t id;
    uint8_t type;
    uint8_t info_class;
    Bytes buffer;
    // AdditionalInformation of the request, used by the security cases to say which part of the
    // descriptor is set: 0x1 the owner, 0x4 the DACL, 0x8 the SACL.
    uint32_t additional;
    uint32_t status;
  };
  // A DACL that parses: revision 2, size 8, no entries.
  Bytes descriptor = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 2, 0, 8, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"write-through and sequential", plain, INFO_FILE, MODE, u32_buffer(0x06), 0, STATUS_SUCCESS},
      {"an unknown mode bit", plain, INFO_FILE, MODE, u32_buffer(0x08), 0, STATUS_INVALID_PARAMETER},
      {"both synchronous bits", sync, INFO_FILE, MODE, u32_buffer(0x30), 0, STATUS_INVALID_PARAMETER},
      {"synchronous I/O added", plain, INFO_FILE, MODE, u32_buffer(0x20), 0, STATUS_INVALID_PARAMETER},
      {"synchronous I/O removed", sync, INFO_FILE, MODE, u32_buffer(0), 0, STATUS_INVALID_PARAMETER},
      {"alert instead of non-alert", sync, INFO_FILE, MODE, u32_buffer(0x10), 0, STATUS_SUCCESS},
      {"a mode too short", plain, INFO_FILE, MODE, Bytes(3, 0), 0, STATUS_INFO_LENGTH_MISMATCH},
      {"EAs with FILE_WRITE_EA", ea_writer, INFO_FILE, FULL_EA, Bytes(8, 0), 0, STATUS_EAS_NOT_SUPPORTED},
      {"EAs without it", plain, INFO_FILE, FULL_EA, Bytes(8, 0), 0, STATUS_ACCESS_DENIED},
      {"a hard link", plain, INFO_FILE, LINK, rename_to("g", false), 0, STATUS_NOT_SUPPORTED},
      {"an unknown file class", plain, INFO_FILE, 99, Bytes(8, 0), 0, STATUS_NOT_SUPPORTED},
      {"file-system information", plain, INFO_FILESYSTEM, 2, Bytes(8, 0), 0, STATUS_NOT_SUPPORTED},
      {"quota information", plain, INFO_QUOTA, 0, Bytes(8, 0), 0, STATUS_NOT_SUPPORTED},
      {"a closed file id", 999, INFO_FILE, POSITION, u64_buffer(1), 0, STATUS_FILE_CLOSED},
      {"the owner with WRITE_OWNER", owner, INFO_SECURITY, 0, descriptor, 0x1, STATUS_SUCCESS},
      {"the owner without it", plain, INFO_SECURITY, 0, descriptor, 0x1, STATUS_ACCESS_DENIED},
      {"a SACL without ACCESS_SYSTEM_SECURITY", owner, INFO_SECURITY, 0, descriptor, 0x8, STATUS_ACCESS_DENIED},
      {"a well-formed DACL", owner, INFO_SECURITY, 0, descriptor, 0x4, STATUS_NOT_SUPPORTED},
      {"a malformed DACL", owner, INFO_SECURITY, 0, Bytes(10, 0), 0x4, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a->set_info(c.id, c.info_class, c.buffer, c.type, c.additional), c.status) << c.what;
  }
  // The accepted 0x06 survives the refused modes that followed it, and the synchronous open went
  // from 0x20 to the accepted 0x10.
  EXPECT_EQ(a->opened(plain).mode, 0x06u);
  EXPECT_EQ(a->opened(sync).mode, 0x10u);
  // Covers the accepted cases as well: position and mode stay on the open, and setting the owner
  // reports success without a setattr.
  EXPECT_EQ(vfs.calls(SmbVfsOp::SETATTR), 0u);
}

}  // namespace

// CREATE and the minimal CLOSE, driven through whole request frames on
// connections over the in-memory file system (and once over a real
// directory). Requests and answers are laid out byte by byte here, not
// through the server's own codec.
#include "vemrafs/mount/smb/server/smb_create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/directory_smb_vfs.h"
#include "support/memory_smb_vfs.h"
#include "support/scratch_directory.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"

namespace {

using namespace smb_file_frames;

// Dispositions and options only these tests use.
constexpr uint32_t SUPERSEDE = 0;
constexpr uint32_t OVERWRITE = 4;
constexpr uint32_t NON_DIRECTORY_FILE = 0x40;
// Sent by a client that does not understand extended attributes; a create that sets it and still
// brings attributes is refused.
constexpr uint32_t NO_EA_KNOWLEDGE = 0x200;
// Opens a link as itself instead of stopping at it, but only where the link is the last part of
// the name.
constexpr uint32_t OPEN_REPARSE_POINT = 0x200000;

// The fifth argument here is the options. Create's own constructor takes the oplock level in that
// place, which is fixed to LEVEL_NONE, so the two argument lists must not be mixed up.
Create make(std::string name, uint32_t disposition = OPEN, uint32_t access = READ_DATA, uint32_t share = SHARE_ALL,
            uint32_t options = 0, uint32_t impersonation = 2, std::vector<Context> contexts = {}) {
  Create c(std::move(name), disposition, access, share, LEVEL_NONE, options);
  c.impersonation = impersonation;
  c.contexts = std::move(contexts);
  return c;
}

// One FILE_FULL_EA_INFORMATION entry.
std::vector<uint8_t> ea_list(const std::string& name, const std::string& value) {
  // The head is eight bytes: the offset of the next entry (0, as there is only one), the flags,
  // one byte for the length of the name and two for that of the value.
  std::vector<uint8_t> bytes;
  test_append(&bytes, 0, 4);
  test_append(&bytes, 0, 1);
  test_append(&bytes, name.size(), 1);
  test_append(&bytes, value.size(), 2);
  bytes.insert(bytes.end(), name.begin(), name.end());
  // The closing zero of the name is written but not counted in the name's length.
  // ea_list("user.k", "v") therefore makes 8 + 6 + 1 + 1 = 16 bytes.
  bytes.push_back(0);
  bytes.insert(bytes.end(), value.begin(), value.end());
  return bytes;
}

using Client = FileClient;

// Most tests work through one client, connection 1, on a fresh in-memory file system. Tests that
// need a rival or a file system with a behaviour of its own build further clients beside it.
class CreateTest : public ::testing::Test {
 protected:
  // Declared before the client, which holds its address, and so destroyed after it.
  MemorySmbVfs vfs;
  std::unique_ptr<Client> client = std::make_unique<Client>(&vfs, 1);
  std::vector<std::string> refusals;

  void SetUp() override {
    // Reason and name are joined into one string, so a single comparison checks what was reported,
    // for which name and in what order.
    client->conn.on_refusal = [this](const SmbRefusalReport& report) {
      refusals.push_back(to_std_string(report.why) + " | " + to_std_string(report.name));
    };
  }

  Created create(const Create& args) { return client->create(args); }
};

TEST_F(CreateTest, TheDispositionDecidesBetweenOpeningCreatingAndOverwriting) {
  struct Case {
    uint32_t disposition;
    bool present;
    uint32_t status;
    uint32_t action;
    const char* content_after;  // null: no file afterwards
  };
  // Each disposition meets the file once present and once missing. The actions are 1 for opened, 2
  // for created and 3 for overwritten; 6 is one past the last disposition and is refused either
  // way, leaving the file as it was.
  const Case cases[] = {
      {SUPERSEDE, true, STATUS_SUCCESS, 3, ""},  // overwritten, not "superseded"
      {SUPERSEDE, false, STATUS_SUCCESS, 2, ""},
      {OPEN, true, STATUS_SUCCESS, 1, "abc"},
      {OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, "abc"},
      {CREATE, false, STATUS_SUCCESS, 2, ""},
      {OPEN_IF, true, STATUS_SUCCESS, 1, "abc"},
      {OPEN_IF, false, STATUS_SUCCESS, 2, ""},
      {OVERWRITE, true, STATUS_SUCCESS, 3, ""},
      {OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {OVERWRITE_IF, true, STATUS_SUCCESS, 3, ""},
      {OVERWRITE_IF, false, STATUS_SUCCESS, 2, ""},
      {6, true, STATUS_INVALID_PARAMETER, 0, "abc"},
      {6, false, STATUS_INVALID_PARAMETER, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.present ? " present" : " missing"));
    // Every row gets its own file system and client, since a file created by one row would decide
    // the outcome of the next.
    MemorySmbVfs fs;
    Client one(&fs, 1);
    if (c.present) fs.add_file(MemorySmbVfs::ROOT, "f", "abc");
    Created answer = one.create(make("f", c.disposition, READ_DATA));
    ASSERT_EQ(answer.status, c.status);
    uint64_t node = fs.node_at("f");
    if (c.content_after == nullptr) {
      // node_at answers 0 for a name that does not exist.
      EXPECT_EQ(node, 0u);
    } else {
      ASSERT_NE(node, 0u);
      EXPECT_EQ(fs.content(node), c.content_after);
    }
    if (c.status != STATUS_SUCCESS) {
      EXPECT_TRUE(one.conn.opens.empty());
      continue;
    }
    // These fields are read only after the refused rows have been skipped, because an error answer
    // has a body of its own with a different layout.
    EXPECT_EQ(answer.action(), c.action);
    // 3 where "abc" was opened, 0 where the file is new or was overwritten: the size reported is
    // the one after the create took effect.
    EXPECT_EQ(answer.end_of_file(), std::string(c.content_after).size());
    EXPECT_EQ(answer.attributes(), 0x20u);
  }
}

TEST_F(CreateTest, NamesAndOptionsThatCannotBeServedAreRefusedWithNothingCreated) {
  vfs.add_directory(MemorySmbVfs::ROOT, "a");
  vfs.add_directory(MemorySmbVfs::ROOT, "dir");
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  struct Case {
    const char* what;
    Create args;
    uint32_t status;
  };
  // Below a missing directory the status depends on the disposition: OPEN is told that the name is
  // missing, CREATE that the path is. Most other rows use a disposition that could create, so a
  // name wrongly let through would show up in the call count after the loop.
  const Case cases[] = {
      {"open below a missing directory", make("a\\missing\\f", OPEN), STATUS_OBJECT_NAME_NOT_FOUND},
      {"create below a missing directory", make("a\\missing\\f", CREATE), STATUS_OBJECT_PATH_NOT_FOUND},
      {"an empty stream name", make("f:", OPEN_IF), STATUS_OBJECT_NAME_INVALID},
      {"a wildcard", make("a*b", OPEN_IF), STATUS_OBJECT_NAME_INVALID},
      {"a wildcard in a directory", make("a?\\f", OPEN_IF), STATUS_OBJECT_NAME_INVALID},
      {"a directory's unnamed data stream", make("dir::$DATA", OPEN), STATUS_FILE_IS_A_DIRECTORY},
      {"a stream asked for as a directory", make("f:s", OPEN_IF, READ_DATA, SHARE_ALL, DIRECTORY_FILE),
       STATUS_NOT_A_DIRECTORY},
      {"a file asked for as a directory", make("f", OPEN, READ_DATA, SHARE_ALL, DIRECTORY_FILE),
       STATUS_NOT_A_DIRECTORY},
      {"a directory asked for as a file", make("dir", OPEN, READ_DATA, SHARE_ALL, NON_DIRECTORY_FILE),
       STATUS_FILE_IS_A_DIRECTORY},
      {"a directory overwritten", make("dir", OVERWRITE_IF), STATUS_FILE_IS_A_DIRECTORY},
      {"both directory options", make("new", OPEN_IF, READ_DATA, SHARE_ALL, DIRECTORY_FILE | NON_DIRECTORY_FILE),
       STATUS_INVALID_PARAMETER_MIX},
      {"delete on close without delete access", make("new", OPEN_IF, READ_DATA, SHARE_ALL, DELETE_ON_CLOSE),
       STATUS_INVALID_PARAMETER},
      {"delete on close of the share root", make("", OPEN, DELETE, SHARE_ALL, DELETE_ON_CLOSE), STATUS_ACCESS_DENIED},
      {"a leading separator", make("\\new", OPEN_IF), STATUS_INVALID_PARAMETER},
      {"two separators in a row", make("a\\\\new", OPEN_IF), STATUS_INVALID_PARAMETER},
      {"impersonation above delegate", make("new", OPEN_IF, READ_DATA, SHARE_ALL, 0, 4),
       STATUS_BAD_IMPERSONATION_LEVEL},
      // "..", also where it would stay inside the share, and "." and ".."
      // spelled with the private-use dot U+F029, as a file, a directory on
      // the way or a stream.
      {"a parent above the root", make("..\\..\\x", OPEN_IF), STATUS_OBJECT_PATH_SYNTAX_BAD},
      {"private-use dot dot", make("\xEF\x80\xA9\xEF\x80\xA9", OPEN_IF), STATUS_OBJECT_NAME_INVALID},
      {"private-use dot dot made a directory", make("a\\\xEF\x80\xA9\xEF\x80\xA9", CREATE, READ_DATA, SHARE_ALL,
                                                    DIRECTORY_FILE),
       STATUS_OBJECT_NAME_INVALID},
      {"private-use dot", make("a\\.\xEF\x80\xA9\\f", OPEN_IF), STATUS_OBJECT_NAME_INVALID},
      {"private-use dot as a directory on the way", make("\xEF\x80\xA9\\a\\f", OPEN_IF),
       STATUS_OBJECT_NAME_INVALID},
      {"a private-use dot dot stream", make("f:\xEF\x80\xA9\xEF\x80\xA9", OPEN_IF), STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.args).status, c.status) << c.what;
  }
  // Calls are counted, not only results: each refusal has to come before the file system is asked
  // to create anything. All rows share one file system, so this covers the whole table.
  EXPECT_EQ(vfs.calls(SmbVfsOp::CREATE), 0u);
  EXPECT_EQ(vfs.open_handles(), 0u);
  EXPECT_TRUE(client->conn.opens.empty());
  EXPECT_EQ(vfs.content(vfs.node_at("f")), "abc");
  // The two name refusals are reported with the whole name.
  EXPECT_EQ(refusals, (std::vector<std::string>{"create: stream name malformed | f:", "create: wildcard in name | a*b",
                                                "create: wildcard in name | a?\\f",
                                                "create: parent component | ..\\..\\x",
                                                "create: reserved stream name | f:\xEF\x80\xA9\xEF\x80\xA9"}));
}

TEST_F(CreateTest, AConnectionAtItsOpenQuotaIsRefusedAndAnotherIsServed) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  // Fills the connection up to its quota with empty records instead of real opens. Their ids start
  // at 1000001, well away from the small ones the connection gives out itself.
  for (uint64_t id = 1; id <= SMB_MAX_OPENS_PER_CONN; ++id) client->conn.opens[1'000'000 + id] = SmbOpenFile{};
  EXPECT_EQ(create(make("f", OPEN)).status, STATUS_INSUFFICIENT_RESOURCES);
  // The quota counts the records held now, not the creates made so far, so emptying the map is
  // enough to be served again.
  client->conn.opens.clear();
  EXPECT_EQ(create(make("f", OPEN)).status, STATUS_SUCCESS);
}

TEST_F(CreateTest, RefusalsAreReportedAtMostTenASecondAndTheRestCounted) {
  uint64_t now_ms = 5000;
  // Time stands still unless the test moves it, so all 25 creates fall into the same second on any
  // machine.
  client->conn.clock_ms = [&now_ms] { return now_ms; };
  std::vector<uint64_t> suppressed;
  // Replaces the fixture's callback, since only the number of reports held back matters here.
  client->conn.on_refusal = [&](const SmbRefusalReport& report) { suppressed.push_back(report.suppressed); };
  for (int i = 0; i < 25; ++i) EXPECT_EQ(create(make("a*b", OPEN_IF)).status, STATUS_OBJECT_NAME_INVALID);
  // Each report within the limit says that nothing was held back before it. The later creates are
  // refused with the same status, but without a report.
  EXPECT_EQ(suppressed, std::vector<uint64_t>(SMB_REFUSALS_PER_SECOND, 0));
  now_ms += 1000;
  EXPECT_EQ(create(make("a*b", OPEN_IF)).status, STATUS_OBJECT_NAME_INVALID);
  ASSERT_EQ(suppressed.size(), SMB_REFUSALS_PER_SECOND + 1);
  // The first report of the next second brings the count of those held back: with the limit at
  // ten, 25 - 10 = 15.
  EXPECT_EQ(suppressed.back(), 25 - SMB_REFUSALS_PER_SECOND);
}

// A file system on which another client creates the name between the
// lookup and the create, as many times as asked.
class RacingVfs : public MemorySmbVfs {
 public:
  // How many creates are still to be lost. Each lost one takes one off, and at 0 the call goes
  // through to MemorySmbVfs.
  int races = 1;
  // Six bytes, so an end of file of 6 tells the other client's file from an empty one made by the
  // create under test.
  std::string content = "theirs";

  SmbVfsStatus create(uint64_t parent, ConstArray<char> name, bool directory, uint64_t* node,
                      FsccFileInfo* info) override {
    if (races > 0) {
      --races;
      // The rival's file is in place before "exists" is returned, so a second lookup finds it. The
      // node and info outputs stay untouched.
      add_file(parent, std::string(name.data, name.size), content);
      return SMB_VFS_EXISTS;
    }
    return MemorySmbVfs::create(parent, name, directory, node, info);
  }
};

TEST_F(CreateTest, ALostCreationRaceIsDecidedAgainOnce) {
  {
    RacingVfs fs;
    Client one(&fs, 1);
    // The lookup finds nothing, the create is told "exists", and the second decision finds the
    // file. For OPEN_IF that means opening it, so the answer has to say opened and not created.
    Created answer = one.create(make("f", OPEN_IF));
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.action(), 1u);  // opened the other client's file
    EXPECT_EQ(answer.end_of_file(), 6u);
  }
  {
    RacingVfs fs;
    Client one(&fs, 1);
    // The same race with a disposition that insists on a new file: decided again, the name is
    // present and the create collides.
    EXPECT_EQ(one.create(make("f", CREATE)).status, STATUS_OBJECT_NAME_COLLISION);
  }
  {
    // A file system that keeps answering "exists" for a name it never
    // finds: the create gives up after its second try.
    MemorySmbVfs fs;
    Client one(&fs, 1);
    // The last argument says how many calls are to fail. Without it a single call fails, as other
    // tests here rely on.
    fs.fail(SmbVfsOp::CREATE, SMB_VFS_EXISTS, UINT32_MAX);
    EXPECT_EQ(one.create(make("f", OPEN_IF)).status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(fs.calls(SmbVfsOp::CREATE), 2u);
  }
}

TEST_F(CreateTest, PreviousVersionsAndExtendedAttributesInContexts) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  std::vector<uint8_t> eas = ea_list("user.k", "v");
  std::vector<uint8_t> bad_eas = eas;
  bad_eas.resize(bad_eas.size() - 1);  // the value runs past the end
  struct Case {
    const char* what;
    Create args;
    uint32_t status;
  };
  // Extended attributes are refused where they would have to be stored, on a new or an overwritten
  // file, and ignored when an existing file is merely opened. The list is checked even then, so
  // the malformed one fails on a plain open. A timewarp context asks for a previous version, and
  // none is found even though the file exists.
  const Case cases[] = {
      {"a previous version of a file that exists",
       make("f", OPEN, READ_DATA, SHARE_ALL, 0, 2, {{"TWrp", {1, 2, 3, 4, 5, 6, 7, 8}}}), STATUS_OBJECT_NAME_NOT_FOUND},
      {"attributes for a new file", make("new", OPEN_IF, READ_DATA, SHARE_ALL, 0, 2, {{"ExtA", eas}}),
       STATUS_EAS_NOT_SUPPORTED},
      {"attributes for an overwrite", make("f", OVERWRITE_IF, READ_DATA, SHARE_ALL, 0, 2, {{"ExtA", eas}}),
       STATUS_EAS_NOT_SUPPORTED},
      {"attributes from a client that knows none",
       make("f", OPEN, READ_DATA, SHARE_ALL, NO_EA_KNOWLEDGE, 2, {{"ExtA", eas}}), STATUS_ACCESS_DENIED},
      {"a malformed attribute list", make("f", OPEN, READ_DATA, SHARE_ALL, 0, 2, {{"ExtA", bad_eas}}),
       STATUS_INVALID_PARAMETER},
      {"a five-letter name is not the timewarp context", make("f", OPEN, READ_DATA, SHARE_ALL, 0, 2, {{"TWrpX", {}}}),
       STATUS_SUCCESS},
      {"attributes on a plain open are ignored", make("f", OPEN_IF, READ_DATA, SHARE_ALL, 0, 2, {{"ExtA", eas}}),
       STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.args).status, c.status) << c.what;
  }
  // The refusals must come before any change: "new" was not created, "f" was not emptied by the
  // refused overwrite, and the attribute sent was not stored.
  EXPECT_EQ(vfs.node_at("new"), 0u);
  EXPECT_EQ(vfs.content(vfs.node_at("f")), "abc");
  std::string stored;
  EXPECT_FALSE(vfs.xattr(vfs.node_at("f"), "user.k", &stored));
}

TEST_F(CreateTest, AStreamOfAMissingFileCreatesTheFileOnlyWhenTheStreamCouldBeCreated) {
  // None of the three can create a stream: OPEN and OVERWRITE need it to exist, and 6 is no
  // disposition. Making the base file first would leave an empty file behind after a failed
  // create.
  for (uint32_t disposition : {OPEN, OVERWRITE, 6u}) {
    SCOPED_TRACE(disposition);
    uint32_t status = create(make("missing:s", disposition)).status;
    EXPECT_EQ(status, disposition == 6 ? STATUS_INVALID_PARAMETER : STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(vfs.node_at("missing"), 0u);
  }
  EXPECT_EQ(create(make("a\\missing:s", CREATE)).status, STATUS_OBJECT_PATH_NOT_FOUND);
  // Covers all four creates above, including the one below the missing directory.
  EXPECT_EQ(vfs.calls(SmbVfsOp::CREATE), 0u);
  // A disposition that can create the stream makes the base file first.
  create(make("missing:s", OPEN_IF));
  // Only the base file is checked here, not the outcome for the stream.
  EXPECT_NE(vfs.node_at("missing"), 0u);
}

TEST_F(CreateTest, TheOpenRecordsWhereItIsAndWhatItMayDo) {
  uint64_t a = vfs.add_directory(MemorySmbVfs::ROOT, "a");
  uint64_t b = vfs.add_directory(a, "b");
  uint64_t f = vfs.add_file(b, "f", "12345");
  // These two options are kept in the open's mode. DELETE_ON_CLOSE is sent along with them below
  // and must end up in its own field instead, leaving mode at 0x6.
  constexpr uint32_t WRITE_THROUGH_AND_SEQUENTIAL = 0x2 | 0x4;
  // The name mixes both separators on purpose: each one divides the path, while the recorded path
  // keeps the spelling that was sent.
  Created answer =
      create(make("a/b\\f", OPEN, READ_DATA | DELETE, SHARE_READ, WRITE_THROUGH_AND_SEQUENTIAL | DELETE_ON_CLOSE));
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  // The first open on a connection takes id 1, which is also the key in the map of opens.
  ASSERT_EQ(client->conn.opens.count(1), 1u);
  const SmbOpenFile& open = client->conn.opens.at(1);
  EXPECT_EQ(open.node, f);
  EXPECT_EQ(open.tree_id, TREE);
  EXPECT_EQ(open.session_id, SESSION);
  EXPECT_EQ(open.parent, b);
  EXPECT_EQ(open.name, "f");
  EXPECT_EQ(open.path, "a/b\\f");
  // The chain runs from the share root down to the parent, with both ends included and the file
  // itself left out.
  EXPECT_EQ(open.ancestors, (std::vector<uint64_t>{MemorySmbVfs::ROOT, a, b}));
  EXPECT_EQ(open.access, READ_DATA | DELETE);
  EXPECT_EQ(open.share, SHARE_READ);
  EXPECT_EQ(open.mode, WRITE_THROUGH_AND_SEQUENTIAL);
  EXPECT_TRUE(open.delete_on_close);
  EXPECT_FALSE(open.is_dir);
  EXPECT_FALSE(open.writable);
  EXPECT_TRUE(open.has_handle);
  EXPECT_TRUE(open.registered);
  EXPECT_EQ(open.key.node, f);
  // The file system is part of the key, so equal node numbers on two file systems are not taken
  // for the same file.
  EXPECT_EQ(open.key.vfs, &vfs);
  EXPECT_EQ(open.owner.conn_id, 1u);
  EXPECT_EQ(open.owner.file_id, 1u);
  EXPECT_EQ(vfs.open_handles(), 1u);

  // Which creates open for writing.
  struct Case {
    const char* what;
    uint32_t access;
    uint32_t disposition;
    bool writable;
  };
  // Rights that include writing count as much as asking for it outright: generic write, generic
  // all and maximum allowed. An overwrite opens for writing whatever access was asked for, because
  // it has to empty the file.
  const Case cases[] = {
      {"write data", WRITE_DATA, OPEN, true},
      {"generic write", 0x40000000, OPEN, true},
      {"maximum allowed", 0x02000000, OPEN, true},
      {"generic all", 0x10000000, OPEN, true},
      {"an overwrite that asked only for attributes", READ_ATTRIBUTES, OVERWRITE, true},
      {"generic read", 0x80000000, OPEN, false},
  };
  for (const Case& c : cases) {
    vfs.add_file(MemorySmbVfs::ROOT, "w", "x");
    Created w = create(make("w", c.disposition, c.access));
    ASSERT_EQ(w.status, STATUS_SUCCESS) << c.what;
    EXPECT_EQ(client->conn.opens.at(w.volatile_id()).writable, c.writable) << c.what;
  }
}

TEST_F(CreateTest, DirectoriesOpenWithoutHandleOrSizesAndAllocationSizesRaiseTheReport) {
  vfs.add_directory(MemorySmbVfs::ROOT, "dir");
  // The empty name stands for the share root.
  Created root = create(make("", OPEN));
  ASSERT_EQ(root.status, STATUS_SUCCESS);
  Created dir = create(make("dir", OPEN, READ_DATA, SHARE_ALL, DIRECTORY_FILE));
  ASSERT_EQ(dir.status, STATUS_SUCCESS);
  Created made = create(make("made", CREATE, READ_DATA, SHARE_ALL, DIRECTORY_FILE));
  ASSERT_EQ(made.status, STATUS_SUCCESS);
  // The root, a directory that existed and one just made have to answer alike.
  for (const Created& answer : {root, dir, made}) {
    // 88 bytes are the fixed part alone. Offsets 80 and 84 hold the offset and the length of the
    // create contexts, both 0 here.
    EXPECT_EQ(answer.body.size(), 88u);
    EXPECT_EQ(answer.allocation(), 0u);
    EXPECT_EQ(answer.end_of_file(), 0u);
    EXPECT_EQ(answer.attributes() & 0x10, 0x10u);
    EXPECT_EQ(test_get(answer.body, 80, 4), 0u);  // no create contexts
    EXPECT_EQ(test_get(answer.body, 84, 4), 0u);
    EXPECT_FALSE(client->conn.opens.at(answer.volatile_id()).has_handle);
  }
  EXPECT_NE(vfs.node_at("made"), 0u);
  // The root has no directory above it within the share, so it is recorded as its own parent.
  EXPECT_EQ(client->conn.opens.at(root.volatile_id()).parent, MemorySmbVfs::ROOT);
  EXPECT_EQ(client->conn.opens.at(root.volatile_id()).name, "");
  // Three directories are open at this point, and none of them holds a handle in the file system.
  EXPECT_EQ(vfs.open_handles(), 0u);

  vfs.add_file(MemorySmbVfs::ROOT, "f", std::string(100, 'x'));
  std::vector<uint8_t> eight_k;
  test_append(&eight_k, 8192, 8);
  std::vector<uint8_t> one_k;
  test_append(&one_k, 1024, 8);
  // Two sizes are sent for a file of 100 bytes. Only the allocation reported follows the context;
  // the end of file stays 100.
  Created larger = create(make("f", OPEN, READ_DATA, SHARE_ALL, 0, 2, {{"AlSi", one_k}, {"AlSi", eight_k}}));
  ASSERT_EQ(larger.status, STATUS_SUCCESS);
  EXPECT_EQ(larger.allocation(), 8192u);  // the last one wins
  EXPECT_EQ(larger.end_of_file(), 100u);
  // Seven bytes are one short of the eight an allocation size takes, so the context has no effect
  // and 0 is reported.
  Created short_context = create(make("f", OPEN, READ_DATA, SHARE_ALL, 0, 2, {{"AlSi", {1, 2, 3, 4, 5, 6, 7}}}));
  EXPECT_EQ(short_context.allocation(), 0u);
}

TEST_F(CreateTest, FileIdsGrowPerConnectionAndAreNeverReused) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  Created first = create(make("f", OPEN));
  Created second = create(make("f", OPEN));
  EXPECT_EQ(first.persistent(), 1u);
  EXPECT_EQ(first.volatile_id(), 1u);
  EXPECT_EQ(second.persistent(), 2u);
  EXPECT_EQ(second.volatile_id(), 2u);
  // Closing the first open makes id 1 free, which a later create must not take up again.
  EXPECT_EQ(client->close(1).status, STATUS_SUCCESS);
  // A failed create takes no id.
  EXPECT_EQ(create(make("missing", OPEN)).status, STATUS_OBJECT_NAME_NOT_FOUND);
  // Here the name is found and only opening the handle fails, a later point than in the create
  // above. No id may be used up in either case.
  vfs.fail(SmbVfsOp::OPEN, SMB_VFS_ACCESS_DENIED);
  EXPECT_EQ(create(make("f", OPEN)).status, STATUS_ACCESS_DENIED);
  // 3 follows 2: neither the closed open nor the two failed creates moved the count.
  EXPECT_EQ(create(make("f", OPEN)).volatile_id(), 3u);

  // Another connection counts on its own.
  Client other(&vfs, 2);
  EXPECT_EQ(other.create(make("f", OPEN)).volatile_id(), 1u);
}

TEST_F(CreateTest, AnOpenIsFoundOnlyByItsOwnIdOnItsOwnTree) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  ASSERT_EQ(create(make("f", OPEN)).volatile_id(), 1u);
  // The id is right but the tree is not. The answer is the same as for an id that does not exist.
  EXPECT_EQ(client->close(1, 0, OTHER_TREE).status, STATUS_FILE_CLOSED);
  // The two halves of the file id disagree, and matching one of them is not enough.
  EXPECT_EQ(client->send({client->request(SMB2_CLOSE, close_body(2, 1))})[0].status, STATUS_FILE_CLOSED);
  // Outside a related compound the all-ones id is an ordinary id that no open has.
  EXPECT_EQ(client->send({client->request(SMB2_CLOSE, close_body(~0ULL, ~0ULL))})[0].status, STATUS_FILE_CLOSED);
  EXPECT_EQ(client->close(2).status, STATUS_FILE_CLOSED);
  // That this succeeds also shows that none of the four refused closes before it dropped the open.
  EXPECT_EQ(client->close(1).status, STATUS_SUCCESS);
  EXPECT_EQ(client->close(1).status, STATUS_FILE_CLOSED);
  EXPECT_EQ(vfs.open_handles(), 0u);
}

TEST_F(CreateTest, TheAllOnesFileIdNamesTheChainsOpenOnlyInARelatedCompound) {
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  TestRequest open = client->request(SMB2_CREATE, create_body(make("f", OPEN)));
  // The last argument asks for the file's facts in the answer, from which the size is read below.
  TestRequest close = client->request(SMB2_CLOSE, close_body(~0ULL, ~0ULL, 1));
  // The flag ties the close to the create before it in the same message; without it the all-ones
  // id has no open to stand for.
  close.flags = SMB2_FLAGS_RELATED_OPERATIONS;
  std::vector<TestResponse> answers = client->send({open, close});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, STATUS_SUCCESS);
  EXPECT_EQ(answers[1].status, STATUS_SUCCESS);
  EXPECT_EQ(test_get(answers[1].body, 48, 8), 3u);  // EndofFile after the close
  EXPECT_TRUE(client->conn.opens.empty());
  EXPECT_EQ(vfs.open_handles(), 0u);

  // The same pair unrelated: the close names nothing.
  open = client->request(SMB2_CREATE, create_body(make("f", OPEN)));
  close = client->request(SMB2_CLOSE, close_body(~0ULL, ~0ULL));
  answers = client->send({open, close});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, STATUS_SUCCESS);
  EXPECT_EQ(answers[1].status, STATUS_FILE_CLOSED);
  // This is the open from the second pair, which its close could not reach. The one from the first
  // pair is gone.
  EXPECT_EQ(client->conn.opens.size(), 1u);
}

TEST_F(CreateTest, ShareModesHoldAcrossConnections) {
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  Client other(&vfs, 2);
  // This open reads and lets others do nothing but read; the rows below are measured against it.
  ASSERT_EQ(create(make("f", OPEN, READ_DATA, SHARE_READ)).status, STATUS_SUCCESS);

  struct Case {
    const char* what;
    Create args;
    uint32_t status;
  };
  // The check works in both directions: the newcomer's access must be shared by the first open,
  // and the newcomer must itself share the reading already going on. A reader sharing nothing
  // fails on the second count. Looking at attributes conflicts with nothing, even without sharing,
  // but an overwrite counts as writing although it asked only for attributes.
  const Case cases[] = {
      {"a writer", make("f", OPEN, WRITE_DATA, SHARE_ALL), STATUS_SHARING_VIOLATION},
      {"a reader that does not share reading", make("f", OPEN, READ_DATA, 0), STATUS_SHARING_VIOLATION},
      {"an overwrite asking only for attributes", make("f", OVERWRITE, READ_ATTRIBUTES, SHARE_ALL),
       STATUS_SHARING_VIOLATION},
      {"a deleter", make("f", OPEN, DELETE, SHARE_ALL), STATUS_SHARING_VIOLATION},
      {"a reader that shares reading", make("f", OPEN, READ_DATA, SHARE_READ), STATUS_SUCCESS},
      {"a look at attributes", make("f", OPEN, READ_ATTRIBUTES, 0), STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(other.create(c.args).status, c.status) << c.what;
  }
  // The refused overwrite must not have emptied the file: sharing is checked before the content is
  // touched.
  EXPECT_EQ(vfs.content(f), "data");
  // Same connection, same rules.
  EXPECT_EQ(create(make("f", OPEN, WRITE_DATA, SHARE_ALL)).status, STATUS_SHARING_VIOLATION);

  // Once the first open is gone, the other connection's readers remain.
  EXPECT_EQ(client->close(1).status, STATUS_SUCCESS);
  // The two opens that succeeded in the loop are still held by this connection. Its own reader,
  // which shares only reading, now stands in the way.
  EXPECT_EQ(other.create(make("f", OPEN, WRITE_DATA, SHARE_ALL)).status, STATUS_SHARING_VIOLATION);
  // Dropping the records also ends their registrations, so the exclusive overwrite that follows
  // finds the file free.
  other.conn.opens.clear();
  EXPECT_EQ(other.create(make("f", OVERWRITE, WRITE_DATA, 0)).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.content(f), "");
}

TEST_F(CreateTest, AFileWhoseNameIsToBeDeletedCannotBeOpened) {
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  ASSERT_EQ(create(make("f", OPEN, DELETE, SHARE_ALL)).status, STATUS_SUCCESS);
  // The mark is set in the shared open table and the file stays in the file system, so the refusal
  // below comes from the table alone. It lasts while an open of the file is registered.
  SmbOpenTable::instance().set_link_deleted(&vfs, f, true, nullptr);
  Client other(&vfs, 2);
  // Attribute access conflicts with no share mode, so only the pending deletion can be what
  // refuses this create.
  EXPECT_EQ(other.create(make("f", OPEN_IF, READ_ATTRIBUTES)).status, STATUS_DELETE_PENDING);
  // The mark goes with the last open, and the name can be opened again.
  client->conn.opens.clear();
  EXPECT_EQ(other.create(make("f", OPEN_IF, READ_ATTRIBUTES)).status, STATUS_SUCCESS);
}

TEST_F(CreateTest, AFailureAfterTheChecksLeavesNoOpenBehind) {
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  Client other(&vfs, 2);
  // An overwrite empties the file through SETATTR, which comes after the name and share checks.
  // Failing it there shows whether the create undoes what it has set up by then.
  vfs.fail(SmbVfsOp::SETATTR, SMB_VFS_ACCESS_DENIED);
  EXPECT_EQ(create(make("f", OVERWRITE, WRITE_DATA, 0)).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(vfs.content(f), "data");
  // The second attempt fails at another step, when the file system is asked for a handle.
  vfs.fail(SmbVfsOp::OPEN, SMB_VFS_IO_ERROR);
  EXPECT_EQ(create(make("f", OPEN, WRITE_DATA, 0)).status, STATUS_UNEXPECTED_IO_ERROR);
  // Both attempts shared nothing, so a registration left over from either would turn the next
  // create into a sharing violation.
  EXPECT_TRUE(client->conn.opens.empty());
  // Neither attempt holds the file against others.
  EXPECT_EQ(other.create(make("f", OPEN, WRITE_DATA, 0)).status, STATUS_SUCCESS);
}

// A file system on which another client opens a file, without sharing
// anything, the moment it has been created.
class GrabbingVfs : public MemorySmbVfs {
 public:
  SmbVfsStatus create(uint64_t parent, ConstArray<char> name, bool directory, uint64_t* node,
                      FsccFileInfo* info) override {
    // The base class has to make the file first, because the rival's key needs its node number.
    // The rival is thus registered between the handler's own checks and its attempt to register.
    SmbVfsStatus status = MemorySmbVfs::create(parent, name, directory, node, info);
    if (status == SMB_VFS_OK) {
      SmbOpenEntry entry;
      entry.owner = GRABBER;
      entry.access = READ_DATA | WRITE_DATA;
      grabbed = SmbOpenKey{this, *node, {}};
      SmbOpenTable::instance().add(grabbed, entry);
    }
    return status;
  }
  // The table belongs to the process and the key holds this object's address, so the entry has to
  // be taken out before the object is gone.
  ~GrabbingVfs() override { SmbOpenTable::instance().remove(grabbed, GRABBER); }

  // Connection 99 is not used by the client in the test, so the entry counts as someone else's
  // open.
  static constexpr SmbOpenOwner GRABBER{99, 1};
  SmbOpenKey grabbed;
};

TEST_F(CreateTest, AnOpenRegisteredSinceTheChecksStillKeepsItsShareMode) {
  GrabbingVfs fs;
  Client one(&fs, 1);
  // No open existed when the create looked for conflicts. The violation can only be noticed on
  // registering, which therefore has to check the share modes again.
  EXPECT_EQ(one.create(make("f", CREATE, READ_DATA)).status, STATUS_SHARING_VIOLATION);
  EXPECT_TRUE(one.conn.opens.empty());
  EXPECT_EQ(fs.open_handles(), 0u);
  EXPECT_NE(fs.node_at("f"), 0u);  // what was created stays
  // Attribute access is allowed beside the rival's exclusive open. Getting id 1 shows that the
  // refused create took none.
  EXPECT_EQ(one.create(make("f", OPEN, READ_ATTRIBUTES)).volatile_id(), 1u);
}

TEST(SmbOpenFileTest, OnlyOneRecordEverOwnsARegistration) {
  MemorySmbVfs vfs;
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  uint64_t g = vfs.add_file(MemorySmbVfs::ROOT, "g", "abc");
  Client client(&vfs, 1);
  SmbOpenTable& table = SmbOpenTable::instance();
  const SmbOpenOwner stranger{2, 0};
  // Asks to read while sharing nothing, in the name of an owner without opens of its own. A reader
  // registered on the node is then a conflict, so the result tells whether a registration exists.
  auto held = [&](uint64_t node) { return table.conflict_on(&vfs, node, {}, READ_DATA, 0, stranger); };

  auto a = std::make_unique<SmbOpenFile>();
  a->node = f;
  a->access = READ_DATA;
  ASSERT_EQ(smb_register_open(&client.conn, a.get(), 1), SmbOpenCheck::REGISTERED);
  // Moving has to hand the registration over: destroying the old record on the next line must not
  // remove the entry the new one now answers for.
  auto b = std::make_unique<SmbOpenFile>(std::move(*a));
  a.reset();
  EXPECT_TRUE(held(f)) << "the moved-from record took the registration with it";

  SmbOpenFile c;
  // This record starts with a registration of its own on the other file, which the assignment
  // below has to deal with.
  c.node = g;
  c.access = READ_DATA;
  ASSERT_EQ(smb_register_open(&client.conn, &c, 2), SmbOpenCheck::REGISTERED);
  // Assignment has two duties: to give up the target's registration on g and to take over the one
  // on f. Destroying the source afterwards must leave f registered.
  c = std::move(*b);
  b.reset();
  EXPECT_FALSE(held(g)) << "the assigned-to record kept its own registration";
  EXPECT_TRUE(held(f));

  // Registering a record again under the same owner replaces its entry.
  ASSERT_EQ(smb_register_open(&client.conn, &c, 2), SmbOpenCheck::REGISTERED);
  EXPECT_TRUE(held(f));
  // One call has to be enough. An entry left over from registering twice would still make the file
  // look held.
  c.unregister();
  EXPECT_FALSE(held(f));
}

// The symbolic-link error data, as the client reads it: the link target
// (UTF-16, backslashes), whether it is relative, and how much of the name
// the server did not walk.
struct LinkError {
  // Length of the error data that follows the eight-byte head of the error answer.
  uint32_t byte_count = 0;
  uint32_t tag = 0;
  uint32_t reparse_tag = 0;
  // Counted in bytes of UTF-16, with the separator before the rest included: "\hostname" has nine
  // characters and counts 18.
  uint16_t unparsed = 0;
  // 1 for a relative target, 0 for an absolute one.
  uint32_t flags = 0;
  // Both names are kept as raw UTF-16 bytes and compared with test_utf16 without being decoded.
  std::vector<uint8_t> substitute;
  std::vector<uint8_t> print;
};

LinkError link_error_of(const std::vector<uint8_t>& body) {
  LinkError e;
  EXPECT_GE(body.size(), 8u + 28u);
  // An EXPECT records a failure but goes on, so the length is tested again here. Otherwise a body
  // that is too short would be read past its end; the same pattern guards the two names below.
  if (body.size() < 8 + 28) return e;
  EXPECT_EQ(test_get(body, 0, 2), 9u);
  e.byte_count = static_cast<uint32_t>(test_get(body, 4, 4));
  const uint64_t d = 8;
  // The field counts what comes after itself, which is four bytes less than the whole.
  EXPECT_EQ(test_get(body, d, 4), e.byte_count - 4);  // SymLinkLength
  e.tag = static_cast<uint32_t>(test_get(body, d + 4, 4));
  e.reparse_tag = static_cast<uint32_t>(test_get(body, d + 8, 4));
  e.unparsed = static_cast<uint16_t>(test_get(body, d + 14, 2));
  uint64_t sub_offset = test_get(body, d + 16, 2);
  uint64_t sub_length = test_get(body, d + 18, 2);
  uint64_t print_offset = test_get(body, d + 20, 2);
  uint64_t print_length = test_get(body, d + 22, 2);
  e.flags = static_cast<uint32_t>(test_get(body, d + 24, 4));
  // The offsets of both names count from the end of the 28 fixed bytes, which is byte 36 of the
  // body.
  uint64_t names = d + 28;
  EXPECT_LE(names + sub_offset + sub_length, body.size());
  EXPECT_LE(names + print_offset + print_length, body.size());
  if (names + sub_offset + sub_length > body.size() || names + print_offset + print_length > body.size()) return e;
  e.substitute.assign(body.begin() + names + sub_offset, body.begin() + names + sub_offset + sub_length);
  e.print.assign(body.begin() + names + print_offset, body.begin() + names + print_offset + print_length);
  return e;
}

TEST_F(CreateTest, ASymbolicLinkIsNeverFollowed) {
  uint64_t a = vfs.add_directory(MemorySmbVfs::ROOT, "a");
  vfs.add_file(a, "inside", "x");
  uint64_t link = vfs.add_symlink(MemorySmbVfs::ROOT, "l", "a/inside");
  vfs.add_symlink(MemorySmbVfs::ROOT, "up", "/etc");
  vfs.add_symlink(MemorySmbVfs::ROOT, "adir", "a");

  struct Case {
    const char* what;
    Create args;
    std::string target;  // as sent
    uint32_t flags;
    uint16_t unparsed;
  };
  // Targets come back with backslashes even though the links were made with slashes. The unparsed
  // part takes in the separator and a stream name: "\new" is 4 characters or 8 bytes, "\inside:s"
  // is 9 characters or 18 bytes. It is 0 where the link is the last part of the name.
  const Case cases[] = {
      {"the link itself", make("l", OPEN), "a\\inside", 1, 0},
      {"an overwrite of the link", make("l", OVERWRITE_IF, WRITE_DATA), "a\\inside", 1, 0},
      {"a name below an absolute link", make("up\\hostname", OPEN), "\\etc", 0, 18},
      {"a new name below a link", make("adir\\new", CREATE), "a", 1, 8},
      {"a name below a link to a directory of the share", make("adir\\inside:s", OPEN), "a", 1, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Created answer = create(c.args);
    ASSERT_EQ(answer.status, STATUS_STOPPED_ON_SYMLINK);
    LinkError e = link_error_of(answer.body);
    // The target is sent twice, as substitute and as print name. For "a\inside", 16 bytes each,
    // that makes 28 + 32 = 60.
    EXPECT_EQ(e.byte_count, 28 + 2 * test_utf16(c.target).size());
    EXPECT_EQ(e.tag, 0x4C4D5953u);
    EXPECT_EQ(e.reparse_tag, 0xA000000Cu);
    EXPECT_EQ(e.unparsed, c.unparsed);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.substitute, test_utf16(c.target));
    EXPECT_EQ(e.print, test_utf16(c.target));
  }
  EXPECT_EQ(vfs.calls(SmbVfsOp::CREATE), 0u);
  EXPECT_EQ(vfs.calls(SmbVfsOp::OPEN), 0u);
  // An overwrite works through SETATTR, so a count of 0 shows that neither the link nor its target
  // was emptied.
  EXPECT_EQ(vfs.calls(SmbVfsOp::SETATTR), 0u);
  EXPECT_TRUE(client->conn.opens.empty());

  // Asked for as a reparse point, the link opens as itself, without a
  // handle through which the file system could follow it.
  Created itself = create(make("l", OPEN, READ_ATTRIBUTES | DELETE, SHARE_ALL, OPEN_REPARSE_POINT));
  ASSERT_EQ(itself.status, STATUS_SUCCESS);
  // 0x400 is the reparse point attribute, by which a client recognises the link.
  EXPECT_EQ(itself.attributes() & 0x400, 0x400u);
  EXPECT_EQ(client->conn.opens.at(itself.volatile_id()).node, link);
  EXPECT_FALSE(client->conn.opens.at(itself.volatile_id()).has_handle);
  EXPECT_EQ(vfs.calls(SmbVfsOp::OPEN), 0u);
  // The option does not carry a walk through a link further down.
  EXPECT_EQ(create(make("adir\\inside", OPEN, READ_DATA, SHARE_ALL, OPEN_REPARSE_POINT)).status,
            STATUS_STOPPED_ON_SYMLINK);
}

TEST(CreateOverADirectory, ALinkOutOfTheServedDirectoryStopsTheWalk) {
  ScratchDirectory scratch;
  std::string root = scratch.file("share");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // The link leads out of the directory that is served. The walk ends at the link itself, so the
  // outcome does not depend on which files the target holds.
  ASSERT_EQ(::symlink("/etc", (root + "/escape").c_str()), 0);
  std::string error;
  std::unique_ptr<DirectorySmbVfs> vfs = DirectorySmbVfs::open_root(root, "share", &error);
  ASSERT_NE(vfs, nullptr) << error;
  Client client(vfs.get(), 1);

  Created answer = client.create(make("escape\\hostname", OPEN));
  ASSERT_EQ(answer.status, STATUS_STOPPED_ON_SYMLINK);
  LinkError e = link_error_of(answer.body);
  EXPECT_EQ(e.substitute, test_utf16("\\etc"));
  EXPECT_EQ(e.flags, 0u);
  // The whole rest of the name was left unwalked, separator included: 9 characters, 18 bytes.
  EXPECT_EQ(e.unparsed, 2 * std::string("\\hostname").size());
  EXPECT_EQ(client.create(make("escape", OPEN)).status, STATUS_STOPPED_ON_SYMLINK);
  // An overwrite is the request that would change a file outside the share if the link were
  // followed, so it has to stop at the same place as the plain open.
  EXPECT_EQ(client.create(make("escape\\passwd", OVERWRITE_IF, WRITE_DATA)).status, STATUS_STOPPED_ON_SYMLINK);
  EXPECT_TRUE(client.conn.opens.empty());

  // The link opened as itself is still served (to be listed or deleted).
  Created itself = client.create(make("escape", OPEN, READ_ATTRIBUTES | DELETE, SHARE_ALL, OPEN_REPARSE_POINT));
  EXPECT_EQ(itself.status, STATUS_SUCCESS);
}

TEST_F(CreateTest, CloseGivesTheHandleBackAndCanReportTheFacts) {
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  vfs.add_directory(MemorySmbVfs::ROOT, "dir");
  // Writing without sharing makes this open exclusive, so the create near the end of the test can
  // succeed only if the close gave up the registration as well as the handle.
  ASSERT_EQ(create(make("f", OPEN, WRITE_DATA, 0)).status, STATUS_SUCCESS);
  ASSERT_EQ(create(make("dir", OPEN)).status, STATUS_SUCCESS);
  // Two opens but one handle, since the directory holds none.
  EXPECT_EQ(vfs.open_handles(), 1u);
  // Facts as they are at the close, not as the create saw them.
  constexpr uint64_t LATER = MemorySmbVfs::DEFAULT_TIME + 10000000;
  // One second later than the time the file was made with, so the two cannot be confused in the
  // answer.
  vfs.set_time(LATER);
  SmbSetAttrs grow;
  grow.valid = SMB_SETATTR_SIZE;
  grow.size = 10;
  // Goes straight to the file system, past the open, and grows the file from 3 to 10 bytes. An
  // answer built from what the create recorded would still say 3.
  ASSERT_EQ(vfs.setattr(f, grow), SMB_VFS_OK);

  // The last argument asks for the facts, and the answer repeats it as a flag at offset 2.
  std::vector<TestResponse> closed = client->send({client->request(SMB2_CLOSE, close_body(1, 1, 1))});
  ASSERT_EQ(closed[0].status, STATUS_SUCCESS);
  ASSERT_EQ(closed[0].body.size(), 60u);
  EXPECT_EQ(test_get(closed[0].body, 0, 2), 60u);
  EXPECT_EQ(test_get(closed[0].body, 2, 2), 1u);
  EXPECT_EQ(test_get(closed[0].body, 24, 8), LATER);  // LastWriteTime
  EXPECT_EQ(test_get(closed[0].body, 48, 8), 10u);
  EXPECT_EQ(test_get(closed[0].body, 56, 4), 0x20u);
  EXPECT_EQ(vfs.open_handles(), 0u);

  // Without that flag nothing is reported: the answer keeps its 60 bytes, and all but the leading
  // size field are zero.
  closed = client->send({client->request(SMB2_CLOSE, close_body(2, 2))});
  ASSERT_EQ(closed[0].status, STATUS_SUCCESS);
  EXPECT_EQ(closed[0].body, (std::vector<uint8_t>{60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The file is free for anyone again.
  Client other(&vfs, 2);
  EXPECT_EQ(other.create(make("f", OPEN, WRITE_DATA, 0)).status, STATUS_SUCCESS);

  // The body announces 24 bytes but ends after four, before the file id, so it is refused as
  // malformed and not as an unknown open.
  EXPECT_EQ(client->send({client->request(SMB2_CLOSE, {24, 0, 0, 0})})[0].status, STATUS_INVALID_PARAMETER);
}

}  // namespace

// Named streams and DOS attributes: the records kept in extended
// attributes, checked byte by byte in the in-memory file system, and the
// stream create driven through whole CREATE frames.
#include "vemrafs/mount/smb/server/smb_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_io_frames.h"
#include "vemrafs/mount/smb/server/smb_test_connection.h"

namespace {

constexpr uint64_t SMB_STREAMS_SESSION = 0x5151;
constexpr uint32_t SMB_STREAMS_TREE = 3;

// The six dispositions fill 0 to 5, so the 6 in the disposition table below is the first value
// past the end and must be refused.
constexpr uint32_t SMB_STREAMS_SUPERSEDE = 0;
constexpr uint32_t SMB_STREAMS_OPEN = 1;
constexpr uint32_t SMB_STREAMS_CREATE = 2;
constexpr uint32_t OPEN_IF = 3;
constexpr uint32_t SMB_STREAMS_OVERWRITE = 4;
constexpr uint32_t OVERWRITE_IF = 5;
// The two data rights take part in share checks. Reading attributes does not, so a create that
// asks for it alone conflicts only when its disposition makes it a writer.
constexpr uint32_t SMB_STREAMS_READ_DATA = 0x1;
constexpr uint32_t SMB_STREAMS_WRITE_DATA = 0x2;
constexpr uint32_t SMB_STREAMS_READ_ATTRIBUTES = 0x80;
// Share read (1), write (2) and delete (4) together: an open with this mask stands in nobody's
// way, and tests of conflicts pass 0 instead.
constexpr uint32_t SMB_STREAMS_SHARE_ALL = 0x7;
// Normal stands for "no other attribute", so a create that asks for it stores no mask and the file
// reads back as archive, 0x20.
constexpr uint32_t NORMAL = 0x80;
constexpr uint32_t SMB_STREAMS_HIDDEN = 0x2;

// The defaults describe a harmless reader, so a test spells out just the arguments it is about.
// The name may carry a stream, as in "f:s" for stream "s" of file "f".
std::vector<uint8_t> create_request(const std::string& name, uint32_t disposition, uint32_t access = SMB_STREAMS_READ_DATA,
                                    uint32_t share = SMB_STREAMS_SHARE_ALL, uint32_t attributes = NORMAL) {
  smb_file_frames::Create c(name, disposition, access, share);
  c.attributes = attributes;
  return smb_file_frames::create_body(c);
}

using SmbStreamsAnswer = smb_file_frames::Created;

// One logged-in connection with one tree on the file system.
struct SmbStreamsClient {
  SmbConnection conn;
  // Handed by address to test_request, so the message numbering belongs to this client. It is a
  // plain integer: one client must not be driven from two threads at once, and the concurrent
  // tests below give each thread its own.
  uint64_t next_message = 1;

  SmbStreamsClient(SmbVfs* vfs, uint64_t conn_id) {
    test_log_in(&conn, conn_id, SMB_STREAMS_SESSION, {SMB_STREAMS_TREE}, vfs);
  }

  TestResponse send(uint16_t command, std::vector<uint8_t> body) {
    TestRequest r = test_request(&next_message, SMB_STREAMS_SESSION, SMB_STREAMS_TREE, command, std::move(body));
    std::vector<TestResponse> responses = test_exchange(&conn, {r});
    // ASSERT cannot be used in a function that returns a value. A missing response is recorded as
    // a failure here, and the caller then gets a default response instead of an index past the
    // end.
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? TestResponse{} : responses[0];
  }

  SmbStreamsAnswer create(const std::vector<uint8_t>& body) {
    TestResponse r = send(SMB2_CREATE, body);
    return SmbStreamsAnswer{r.status, r.body};
  }

  uint32_t close(uint64_t file_id) { return send(SMB2_CLOSE, smb_file_frames::close_body(file_id)).status; }
};

std::string attribute(const MemorySmbVfs& vfs, uint64_t node, const std::string& name) {
  std::string value;
  return vfs.xattr(node, name, &value) ? value : "<none>";
}

// The value goes in by length, so zero bytes inside a record survive. A failed ASSERT leaves just
// this helper: the test is marked failed but its caller runs on.
void store(MemorySmbVfs* vfs, uint64_t node, const std::string& name, const std::string& value) {
  ASSERT_EQ(vfs->setxattr(node, str(name), {value.size(), reinterpret_cast<const uint8_t*>(value.data())}),
            SMB_VFS_OK);
}

using Names = std::vector<std::string>;

TEST(ZeroLengthStreams, TheListIsNamesEachEndedByAZeroByte) {
  struct Case {
    const char* what;
    std::string stored;  // "<none>": no record
    Names names;
  };
  // The lengths are written out because building a string from a bare literal would stop at its
  // first zero byte: "a\0bc\0" would shrink from five bytes to "a".
  const Case cases[] = {
      {"no record", "<none>", {}},
      {"two names", std::string("a\0bc\0", 5), {"a", "bc"}},
      {"empty names are skipped", std::string("\0a\0\0b\0", 6), {"a", "b"}},
      {"a last name without its zero byte", std::string("a\0bc", 4), {"a", "bc"}},
      {"an empty record", "", {}},
  };
  for (const Case& c : cases) {
    MemorySmbVfs vfs;
    uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f");
    // An empty string is stored as a real, zero-length attribute, so "an empty record" and "no
    // record" are two different inputs that must both read as no names.
    if (c.stored != "<none>") store(&vfs, f, SMB_ZERO_STREAMS_XATTR, c.stored);
    EXPECT_EQ(zero_streams_read(&vfs, f), c.names) << c.what;
  }
  // A null file system counts as one without any empty streams, so readers of the list need no
  // check of their own.
  EXPECT_EQ(zero_streams_read(nullptr, 1), Names{});
  EXPECT_FALSE(zero_stream_listed(nullptr, 1, str("a")));
}

TEST(ZeroLengthStreams, MarkingEmptiesAStreamAndClearingUnlistsIt) {
  MemorySmbVfs vfs;
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "base");
  store(&vfs, f, "bc", "data");

  ASSERT_EQ(zero_stream_mark(&vfs, f, str("a")), SMB_VFS_OK);
  // "bc" holds data at this point, so marking has two effects: the name joins the end of the list
  // and the attribute with the data is removed. Left in place, the data would make the stream both
  // stored and empty.
  ASSERT_EQ(zero_stream_mark(&vfs, f, str("bc")), SMB_VFS_OK);
  EXPECT_EQ(attribute(vfs, f, SMB_ZERO_STREAMS_XATTR), std::string("a\0bc\0", 5));
  EXPECT_EQ(attribute(vfs, f, "bc"), "<none>") << "the data went";
  // A name is listed once, however often it is marked.
  ASSERT_EQ(zero_stream_mark(&vfs, f, str("a")), SMB_VFS_OK);
  EXPECT_EQ(zero_streams_read(&vfs, f), (Names{"a", "bc"}));
  EXPECT_TRUE(zero_stream_listed(&vfs, f, str("bc")));
  // Folding case is not the list's work: stream_name_stored_as first turns a client's spelling
  // into the stored one, and the list is then asked for that.
  EXPECT_FALSE(zero_stream_listed(&vfs, f, str("BC"))) << "the list compares bytes";

  EXPECT_EQ(zero_stream_clear(&vfs, f, str("a")), SMB_VFS_OK);
  EXPECT_EQ(attribute(vfs, f, SMB_ZERO_STREAMS_XATTR), std::string("bc\0", 3));
  // Clearing a name that is not listed succeeds, so a caller may clear without asking first
  // whether the stream was empty.
  EXPECT_EQ(zero_stream_clear(&vfs, f, str("missing")), SMB_VFS_OK);
  EXPECT_EQ(zero_stream_clear(&vfs, f, str("bc")), SMB_VFS_OK);
  EXPECT_EQ(attribute(vfs, f, SMB_ZERO_STREAMS_XATTR), "<none>") << "an empty list leaves no record";
  EXPECT_EQ(vfs.content(f), "base");

  // Writing the list can fail, and says so.
  vfs.fail(SmbVfsOp::SETXATTR, SMB_VFS_NO_SPACE);
  EXPECT_EQ(zero_stream_mark(&vfs, f, str("a")), SMB_VFS_NO_SPACE);
  // Without a file system, reading gives an empty list, but a change reports an error, since a
  // silent success would lose the stream.
  EXPECT_EQ(zero_stream_mark(nullptr, f, str("a")), SMB_VFS_NOT_SUPPORTED);
  EXPECT_EQ(zero_streams_write(nullptr, f, {"a"}), SMB_VFS_NOT_SUPPORTED);
}

TEST(ZeroLengthStreams, AStreamSpeltInAnotherCaseIsFoundUnderItsStoredName) {
  MemorySmbVfs vfs;
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f");
  store(&vfs, f, "Data", "x");
  // "Empty" exists just as a list entry and "Data" just as an attribute, so the look-up has to
  // search both places to answer the first two cases.
  ASSERT_EQ(zero_stream_mark(&vfs, f, str("Empty")), SMB_VFS_OK);
  store(&vfs, f, "dev.vemrafs.uuid", "secret");
  store(&vfs, f, SMB_DOS_ATTR_XATTR, std::string("\x22\0\0\0", 4));
  struct Case {
    const char* asked;
    const char* stored_as;
  };
  // The answer is a name that differs from the asked one in case alone, or "" when there is none.
  // A caller therefore tries the exact spelling itself and takes "" to mean that no other spelling
  // helps.
  const Case cases[] = {
      {"DATA", "Data"},
      {"empty", "Empty"},
      {"Data", ""},  // the same spelling is no other name
      {"Dat", ""},
      {"missing", ""},
      // The system's own attributes never answer, whatever the case.
      {"DEV.VEMRAFS.UUID", ""},
      {"Dev.Vemrafs.Smb-Dosattr", ""},
      {"DEV.VEMRAFS.SMB-STREAMS", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_name_stored_as(&vfs, f, str(c.asked)), c.stored_as) << c.asked;
  }
  EXPECT_EQ(stream_name_stored_as(nullptr, f, str("DATA")), "");
}

// The record of a DOS mask, as stored.
std::string dos_bytes(uint32_t mask) {
  std::string bytes(4, '\0');
  // Lowest byte first, whatever the machine's byte order: 0x22 becomes 22 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(mask >> (8 * i));
  return bytes;
}

TEST(DosAttributes, ACreateStoresWhatItAskedBeyondTheImpliedBits) {
  struct Case {
    uint32_t asked;
    std::string stored;  // "<none>": no record
    uint32_t reported;
  };
  // The directory bit 0x10 and normal 0x80 are dropped and archive 0x20 is added; a record is kept
  // when the result is more than 0x20. Asking for 0x2, 0x80 and 0x10 together leaves 0x02, which
  // becomes 0x22 and is stored. Asking for 0x20 and 0x10 leaves 0x20, which is what a file without
  // a record reads as, so nothing is stored.
  const Case cases[] = {
      {NORMAL, "<none>", 0x20},
      {0, "<none>", 0x20},
      {0x20 | 0x10, "<none>", 0x20},
      {SMB_STREAMS_HIDDEN, dos_bytes(0x22), 0x22},
      {SMB_STREAMS_HIDDEN | NORMAL | 0x10, dos_bytes(0x22), 0x22},
      {0x1 | 0x4, dos_bytes(0x25), 0x25},  // read-only and system
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    MemorySmbVfs vfs;
    uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f");
    store(&vfs, f, SMB_DOS_ATTR_XATTR, dos_bytes(0x7));  // an earlier value is replaced or removed
    FsccFileInfo info;
    // The call both updates the stored record and fills in the attributes for the reply. The
    // second look below goes through getattr and the overlay, as a later reader would, and must
    // reach the same mask.
    dos_attr_on_create(&vfs, f, c.asked, &info);
    EXPECT_EQ(info.attributes, c.reported);
    EXPECT_EQ(attribute(vfs, f, SMB_DOS_ATTR_XATTR), c.stored);
    FsccFileInfo again;
    ASSERT_EQ(vfs.getattr(f, &again), SMB_VFS_OK);
    dos_attr_overlay(&vfs, f, &again);
    EXPECT_EQ(again.attributes, c.reported) << "reads back as reported";
  }
  // Directories keep what the file system says.
  MemorySmbVfs vfs;
  uint64_t d = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  FsccFileInfo dir;
  dir.directory = 1;
  dir.attributes = 0x10;
  // The hidden bit asked for here is passed over: neither the reported mask nor the stored record
  // changes for a directory.
  dos_attr_on_create(&vfs, d, SMB_STREAMS_HIDDEN, &dir);
  EXPECT_EQ(dir.attributes, 0x10u);
  EXPECT_EQ(attribute(vfs, d, SMB_DOS_ATTR_XATTR), "<none>");
}

TEST(DosAttributes, TheStoredMaskOverridesWhatTheFileSystemReports) {
  struct Case {
    const char* what;
    bool directory;
    uint32_t from_fs;
    std::string stored;
    uint32_t reported;
  };
  // A valid record replaces the file system's mask instead of adding to it: 0x20 with a stored 0x2
  // reads 0x02, without archive. The directory and reparse-point bits still come from the file
  // system, so a link at 0x420 with a stored 0x2 gives 0x402. A file left with no bits reads as
  // normal, 0x80. Without a record of exactly four bytes, normal turns into archive: 0x81 becomes
  // 0x21.
  const Case cases[] = {
      {"a hidden directory", true, 0x10, dos_bytes(0x2), 0x12},
      {"a directory bit stored on a file is dropped", false, 0x20, dos_bytes(0x12), 0x02},
      {"a file with nothing stored reads normal", false, 0x20, dos_bytes(0), 0x80},
      {"a directory with nothing stored", true, 0x10, dos_bytes(0), 0x10},
      {"no record: a normal file reads archive", false, 0x80, "<none>", 0x20},
      {"no record: a read-only normal file", false, 0x81, "<none>", 0x21},
      {"no record: other bits stay", false, 0x21, "<none>", 0x21},
      {"no record: a directory stays", true, 0x10, "<none>", 0x10},
      {"a 3-byte record is ignored", false, 0x80, std::string("\x02\0\0", 3), 0x20},
      {"a 5-byte record is ignored", true, 0x10, std::string("\x02\0\0\0\0", 5), 0x10},
      // Whether a node is a link is the file system's fact.
      {"a link keeps its reparse-point bit", false, 0x420, dos_bytes(0x2), 0x402},
  };
  for (const Case& c : cases) {
    MemorySmbVfs vfs;
    uint64_t n = vfs.add_file(MemorySmbVfs::ROOT, "n");
    if (c.stored != "<none>") store(&vfs, n, SMB_DOS_ATTR_XATTR, c.stored);
    FsccFileInfo info;
    // The node is a file in all cases, so it is the passed info, not the node, that tells the
    // overlay it is dealing with a directory.
    info.directory = c.directory ? 1 : 0;
    info.attributes = c.from_fs;
    dos_attr_overlay(&vfs, n, &info);
    EXPECT_EQ(info.attributes, c.reported) << c.what;
  }
  FsccFileInfo info;
  dos_attr_overlay(nullptr, 1, &info);
  EXPECT_EQ(info.attributes, 0x20u) << "no file system counts as no record";

  MemorySmbVfs vfs;
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f");
  // Writing does not filter: the directory bit in 0x12 reaches the record. It is the overlay that
  // drops it when a file is read, as in the second case above.
  ASSERT_EQ(dos_attr_write(&vfs, f, 0x12), SMB_VFS_OK);
  EXPECT_EQ(attribute(vfs, f, SMB_DOS_ATTR_XATTR), dos_bytes(0x12)) << "written as given";
}

class StreamCreateTest : public ::testing::Test {
 protected:
  // The order of these members matters. The node is made in the file system above it, and the
  // client keeps a pointer to that file system, so the client must be built last and destroyed
  // first.
  MemorySmbVfs vfs;
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f", "base");
  std::unique_ptr<SmbStreamsClient> client = std::make_unique<SmbStreamsClient>(&vfs, 1);

  SmbStreamsAnswer create(const std::vector<uint8_t>& body) { return client->create(body); }
  // The reference points into the connection's own table of opens, so it must not be used after
  // that open is closed.
  const SmbOpenFile& open_of(const SmbStreamsAnswer& answer) { return client->conn.opens.at(answer.file_id()); }
};

TEST_F(StreamCreateTest, ANewStreamIsListedEmptyAndASecondCreateCollides) {
  SmbStreamsAnswer made = create(create_request("f:s", SMB_STREAMS_CREATE));
  ASSERT_EQ(made.status, STATUS_SUCCESS);
  EXPECT_EQ(made.action(), 2u);
  EXPECT_EQ(made.end_of_file(), 0u);
  EXPECT_EQ(made.attributes(), 0x20u) << "the base file's attributes";
  EXPECT_EQ(attribute(vfs, f, SMB_ZERO_STREAMS_XATTR), std::string("s\0", 2));
  // A stream without bytes has no attribute of its own; its entry in the list is the sole sign
  // that it exists.
  EXPECT_EQ(attribute(vfs, f, "s"), "<none>");
  const SmbOpenFile& open = open_of(made);
  EXPECT_EQ(open.stream, "s");
  EXPECT_EQ(open.node, f);
  EXPECT_EQ(open.name, "f");
  EXPECT_EQ(open.path, "f");
  // A stream's bytes live in an attribute of the base file, so its open needs no file handle, and
  // the file system's count of open handles stays at zero.
  EXPECT_FALSE(open.has_handle);
  // The request asked just to read. The right to write comes from the disposition having made the
  // stream.
  EXPECT_TRUE(open.writable) << "a created stream is written";
  EXPECT_TRUE(open.registered);
  EXPECT_EQ(open.key.stream, "s");
  EXPECT_EQ(vfs.open_handles(), 0u);

  EXPECT_EQ(create(create_request("f:s", SMB_STREAMS_CREATE)).status, STATUS_OBJECT_NAME_COLLISION);
  // The other case and the $DATA type suffix both lead to the stream "s", so this is a collision
  // and not a second stream.
  EXPECT_EQ(create(create_request("f:S:$DATA", SMB_STREAMS_CREATE)).status, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(vfs.content(f), "base");
  EXPECT_EQ(client->close(made.file_id()), STATUS_SUCCESS);
  EXPECT_EQ(zero_streams_read(&vfs, f), Names{"s"}) << "the empty stream outlives its open";
}

TEST_F(StreamCreateTest, StreamsAreFoundIgnoringCaseAndTheFinderInfoReadsAsItsRecord) {
  store(&vfs, f, "s", "xyz");
  SmbStreamsAnswer upper = create(create_request("f:S", SMB_STREAMS_OPEN));
  ASSERT_EQ(upper.status, STATUS_SUCCESS);
  EXPECT_EQ(upper.action(), 1u);
  EXPECT_EQ(upper.end_of_file(), 3u);
  EXPECT_EQ(open_of(upper).stream, "s");
  // Opening a stream that is already there, with read access, gives no right to write, unlike the
  // create in the test above.
  EXPECT_FALSE(open_of(upper).writable);
  EXPECT_EQ(open_of(upper).info.end_of_file, 3u);

  store(&vfs, f, "com.apple.FinderInfo", std::string(32, '\x01'));
  SmbStreamsAnswer info = create(create_request("f:AFP_AfpInfo", SMB_STREAMS_OPEN));
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  // The attribute holds 32 bytes, but clients see the 60-byte AfpInfo record built around them, so
  // the size reported is the record's and not the attribute's.
  EXPECT_EQ(info.end_of_file(), 60u);
  EXPECT_EQ(open_of(info).stream, "com.apple.FinderInfo");

  // An empty stream listed under another spelling is the same stream.
  ASSERT_EQ(zero_stream_mark(&vfs, f, str("Empty")), SMB_VFS_OK);
  SmbStreamsAnswer empty = create(create_request("f:EMPTY", SMB_STREAMS_OPEN));
  ASSERT_EQ(empty.status, STATUS_SUCCESS);
  EXPECT_EQ(open_of(empty).stream, "Empty");
  // The collision is found through the list, since this stream has no attribute. Without that
  // look-up a second entry, "empty", would join "Empty".
  EXPECT_EQ(create(create_request("f:empty", SMB_STREAMS_CREATE)).status, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(zero_streams_read(&vfs, f), Names{"Empty"});
}

TEST_F(StreamCreateTest, TheDispositionDecidesAsForFiles) {
  struct Case {
    uint32_t disposition;
    bool present;
    uint32_t status;
    uint32_t action;
    const char* data_after;  // "<none>": no attribute
    bool listed_after;
  };
  const Case cases[] = {
      {SMB_STREAMS_SUPERSEDE, true, STATUS_SUCCESS, 3, "<none>", true},
      {SMB_STREAMS_SUPERSEDE, false, STATUS_SUCCESS, 2, "<none>", true},
      {SMB_STREAMS_OPEN, true, STATUS_SUCCESS, 1, "abc", false},
      {SMB_STREAMS_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, "<none>", false},
      {SMB_STREAMS_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, "abc", false},
      {OPEN_IF, true, STATUS_SUCCESS, 1, "abc", false},
      {OPEN_IF, false, STATUS_SUCCESS, 2, "<none>", true},
      {SMB_STREAMS_OVERWRITE, true, STATUS_SUCCESS, 3, "<none>", true},
      {SMB_STREAMS_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, "<none>", false},
      {OVERWRITE_IF, true, STATUS_SUCCESS, 3, "<none>", true},
      {OVERWRITE_IF, false, STATUS_SUCCESS, 2, "<none>", true},
      {6, true, STATUS_INVALID_PARAMETER, 0, "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.present ? " present" : " missing"));
    MemorySmbVfs fs;
    uint64_t g = fs.add_file(MemorySmbVfs::ROOT, "g", "base");
    if (c.present) store(&fs, g, "s", "abc");
    // Each row gets its own file system and connection, so a stream or open left by one
    // disposition cannot decide the next.
    SmbStreamsClient one(&fs, 1);
    // Access to attributes alone gives no right to write, so the check of writable below sees what
    // the disposition did and nothing else.
    SmbStreamsAnswer answer = one.create(create_request("g:s", c.disposition, SMB_STREAMS_READ_ATTRIBUTES));
    ASSERT_EQ(answer.status, c.status);
    EXPECT_EQ(attribute(fs, g, "s"), c.data_after);
    EXPECT_EQ(zero_stream_listed(&fs, g, str("s")), c.listed_after);
    EXPECT_EQ(fs.content(g), "base");
    if (c.status != STATUS_SUCCESS) {
      // A refused create must leave no open behind, or its share mode would go on blocking others
      // with no file id to close it by.
      EXPECT_TRUE(one.conn.opens.empty());
      continue;
    }
    EXPECT_EQ(answer.action(), c.action);
    EXPECT_EQ(answer.end_of_file(), c.action == 1 ? 3u : 0u);
    EXPECT_EQ(one.conn.opens.at(answer.file_id()).writable, c.action != 1);
  }
}

TEST_F(StreamCreateTest, ConflictingStreamOpensAreRefusedAtOnce) {
  store(&vfs, f, "s", "abc");
  SmbStreamsClient other(&vfs, 2);
  // Share mode 0 lets nobody else read, write or delete the stream while this open lasts, and it
  // is held by another connection, so the conflicts below cross connections.
  SmbStreamsAnswer held = other.create(create_request("f:s", SMB_STREAMS_OPEN, SMB_STREAMS_READ_DATA, 0));
  ASSERT_EQ(held.status, STATUS_SUCCESS);

  EXPECT_EQ(create(create_request("f:s", SMB_STREAMS_OPEN, SMB_STREAMS_READ_DATA)).status, STATUS_SHARING_VIOLATION);
  EXPECT_EQ(create(create_request("f:S", SMB_STREAMS_OPEN, SMB_STREAMS_READ_DATA)).status, STATUS_SHARING_VIOLATION)
      << "the same stream under another spelling";
  // The access asked for would pass by itself, as the same request with a plain open does further
  // down. The overwrite disposition adds writing, and the check has to come before the emptying:
  // "abc" is still there afterwards.
  EXPECT_EQ(create(create_request("f:s", OVERWRITE_IF, SMB_STREAMS_READ_ATTRIBUTES)).status, STATUS_SHARING_VIOLATION)
      << "emptying a stream writes it";
  EXPECT_EQ(attribute(vfs, f, "s"), "abc");
  EXPECT_TRUE(client->conn.opens.empty());
  EXPECT_EQ(client->conn.disposition_count, 1u);
  EXPECT_EQ(client->conn.dispositions[0].disposition, SMB_DISPOSITION_ANSWERED) << "answered, not parked";
  // Other streams of the file and a look at the attributes are free.
  EXPECT_EQ(create(create_request("f:t", OPEN_IF, SMB_STREAMS_READ_DATA)).status, STATUS_SUCCESS);
  EXPECT_EQ(create(create_request("f:s", SMB_STREAMS_OPEN, SMB_STREAMS_READ_ATTRIBUTES)).status, STATUS_SUCCESS);

  // A stream that is to be deleted, or a file whose name is, opens no more.
  SmbOpenTable& table = SmbOpenTable::instance();
  // The mark sits on file system, node and stream name together, so it stops this one stream even
  // for a request that reads attributes alone.
  table.set_delete_pending(SmbOpenKey{&vfs, f, "s"}, true);
  EXPECT_EQ(create(create_request("f:s", SMB_STREAMS_OPEN, SMB_STREAMS_READ_ATTRIBUTES)).status, STATUS_DELETE_PENDING);
  // The table is shared by the whole process. A mark left set could meet a later test whose file
  // system happens to lie at the same address.
  table.set_delete_pending(SmbOpenKey{&vfs, f, "s"}, false);
  table.set_link_deleted(&vfs, f, true, nullptr);
  // Stream "t" carries no mark of its own. The mark on the file's link is enough to refuse all its
  // streams, "t" among them.
  EXPECT_EQ(create(create_request("f:t", SMB_STREAMS_OPEN, SMB_STREAMS_READ_ATTRIBUTES)).status, STATUS_DELETE_PENDING);
  table.set_link_deleted(&vfs, f, false, nullptr);
}

TEST_F(StreamCreateTest, TheSystemsOwnRecordsAreNoStreams) {
  store(&vfs, f, SMB_DOS_ATTR_XATTR, dos_bytes(0x22));
  ASSERT_EQ(zero_stream_mark(&vfs, f, str("s")), SMB_VFS_OK);
  for (const char* name :
       {"f:dev.vemrafs.smb-streams", "f:dev.vemrafs.smb-dosattr:$DATA", "new:dev.vemrafs.smb-streams"}) {
    // A plain open would expose the record, and an overwrite would wipe it, so the name has to be
    // refused whatever the disposition.
    for (uint32_t disposition : {SMB_STREAMS_OPEN, OVERWRITE_IF}) {
      EXPECT_EQ(create(create_request(name, disposition)).status, STATUS_OBJECT_NAME_INVALID) << name;
    }
  }
  // node_at gives 0 for a path that does not exist. The stream name must be judged before the base
  // file is made, or the refusal would leave an empty "new" behind.
  EXPECT_EQ(vfs.node_at("new"), 0u) << "nothing is created for a refused name";
  // Another spelling is an ordinary stream name that reaches no record.
  EXPECT_EQ(create(create_request("f:DEV.VEMRAFS.SMB-DOSATTR", SMB_STREAMS_OPEN)).status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(attribute(vfs, f, SMB_DOS_ATTR_XATTR), dos_bytes(0x22));
  EXPECT_EQ(attribute(vfs, f, SMB_ZERO_STREAMS_XATTR), std::string("s\0", 2));
}

TEST_F(StreamCreateTest, CreatesStoreAndReportDosAttributes) {
  SmbStreamsAnswer hidden = create(create_request("h", SMB_STREAMS_CREATE, SMB_STREAMS_READ_DATA, SMB_STREAMS_SHARE_ALL, SMB_STREAMS_HIDDEN));
  ASSERT_EQ(hidden.status, STATUS_SUCCESS);
  EXPECT_EQ(hidden.attributes(), 0x22u);
  uint64_t h = vfs.node_at("h");
  EXPECT_EQ(attribute(vfs, h, SMB_DOS_ATTR_XATTR), dos_bytes(0x22));
  // This open asks with the default normal attributes, yet 0x22 comes back: opening an existing
  // file reports the record and ignores the attributes in the request.
  EXPECT_EQ(create(create_request("h", SMB_STREAMS_OPEN)).attributes(), 0x22u);
  EXPECT_EQ(create(create_request("h:s", OPEN_IF)).attributes(), 0x22u) << "a stream reports its file's";

  // Overwriting stores attributes afresh, as creating does. Normal comes down to the implied 0x20,
  // so the hidden record is removed and not merely changed.
  SmbStreamsAnswer normal = create(create_request("h", OVERWRITE_IF, SMB_STREAMS_WRITE_DATA, SMB_STREAMS_SHARE_ALL, NORMAL));
  ASSERT_EQ(normal.status, STATUS_SUCCESS);
  EXPECT_EQ(normal.attributes(), 0x20u);
  EXPECT_EQ(attribute(vfs, h, SMB_DOS_ATTR_XATTR), "<none>");

  // A stream of a missing file makes the file with the asked attributes.
  SmbStreamsAnswer made = create(create_request("m:s", SMB_STREAMS_CREATE, SMB_STREAMS_READ_DATA, SMB_STREAMS_SHARE_ALL, SMB_STREAMS_HIDDEN));
  ASSERT_EQ(made.status, STATUS_SUCCESS);
  EXPECT_EQ(attribute(vfs, vfs.node_at("m"), SMB_DOS_ATTR_XATTR), dos_bytes(0x22));
  EXPECT_EQ(zero_streams_read(&vfs, vfs.node_at("m")), Names{"s"});

  uint64_t d = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  store(&vfs, d, SMB_DOS_ATTR_XATTR, dos_bytes(0x2));
  // The stored 0x2 joins the directory bit 0x10 from the file system, giving 0x12.
  EXPECT_EQ(create(create_request("d", SMB_STREAMS_OPEN)).attributes(), 0x12u);
}

// Many clients adding streams to one file at once: every name survives.
TEST(StreamCreateConcurrency, EmptyStreamsCreatedAtOnceAreAllListed) {
  constexpr int THREADS = 8;
  constexpr int STREAMS = 100;
  MemorySmbVfs vfs;
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f");
  std::vector<std::unique_ptr<SmbStreamsClient>> clients;
  for (int t = 0; t < THREADS; ++t) clients.push_back(std::make_unique<SmbStreamsClient>(&vfs, 10 + t));
  // One slot per thread: the threads write to different elements, so the counters need no lock and
  // are read after the joins.
  std::vector<int> failures(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < STREAMS; ++i) {
        // Thread and index make the 800 names distinct, so a collision cannot explain a failure.
        // All of them go into the one list record of "f", which each create reads, extends and
        // writes back.
        std::string name = "f:t" + std::to_string(t) + "-" + std::to_string(i);
        SmbStreamsAnswer made = clients[t]->create(create_request(name, SMB_STREAMS_CREATE));
        if (made.status != STATUS_SUCCESS || clients[t]->close(made.file_id()) != STATUS_SUCCESS) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
  Names listed = zero_streams_read(&vfs, f);
  EXPECT_EQ(listed.size(), static_cast<size_t>(THREADS * STREAMS));
  // The size alone could hide a lost name behind another listed twice. Counting distinct names as
  // well rules that out.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), static_cast<size_t>(THREADS * STREAMS));
}

// One client writes a stream while another empties it: whichever comes
// last wins, and the stream ends either stored or listed as empty, never
// neither (storing and unlisting are one step under the node's lock).
TEST(StreamStoreConcurrency, AStoreRacingAnEmptyingEndsStoredOrListed) {
  constexpr int TRIALS = 300;
  MemorySmbVfs vfs;
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f");
  const std::string data = "bytes";
  int neither = 0, both = 0;
  for (int trial = 0; trial < TRIALS; ++trial) {
    std::atomic<int> ready{0};
    // Inside this loop the name hides the store helper above, so both threads go through
    // zero_stream_store, which updates the attribute and the list together.
    auto store = [&](ConstArray<uint8_t> value) {
      ready.fetch_add(1);
      // Each thread waits until the other has arrived, so that the two calls start close together.
      // The counter is new in each trial, and both threads are joined before it goes away.
      while (ready.load() < 2) {
      }
      EXPECT_EQ(zero_stream_store(&vfs, f, str("s"), value), SMB_VFS_OK);
    };
    std::thread writer(store, ConstArray<uint8_t>{data.size(), reinterpret_cast<const uint8_t*>(data.data())});
    // Storing a value of length zero is how a stream is emptied: its attribute goes and its name
    // is listed.
    std::thread emptier(store, ConstArray<uint8_t>{});
    writer.join();
    emptier.join();
    std::string value;
    bool stored = vfs.xattr(f, "s", &value);
    bool listed = zero_stream_listed(&vfs, f, str("s"));
    if (!stored && !listed) ++neither;
    if (stored && listed) ++both;
  }
  EXPECT_EQ(neither, 0);
  EXPECT_EQ(both, 0);
}

// Two connections writing different ranges of one stream at once: each
// write reads, patches and stores the whole value, and both keep their
// bytes because the three steps run under the node's lock. The size
// changes race the same way.
TEST(StreamStoreConcurrency, WritesAndSizeChangesOfTwoConnectionsToOneStreamAreAllKept) {
  constexpr int TRIALS = 200;
  constexpr uint8_t INFO_FILE = 1;
  constexpr uint8_t SMB_FILE_END_OF_FILE_INFORMATION = 20;
  MemorySmbVfs vfs;
  uint64_t f = vfs.add_file(MemorySmbVfs::ROOT, "f");
  // The connections are separate so that each thread has its own client and message counter; what
  // the threads share is the stream.
  SmbStreamsClient first(&vfs, 31), second(&vfs, 32);
  // The first of these creates makes the stream and the second finds it there. Both share
  // everything, so neither blocks the other.
  const std::vector<uint8_t> open_s =
      create_request("f:s", OPEN_IF, SMB_STREAMS_WRITE_DATA | SMB_STREAMS_READ_DATA);
  uint64_t first_id = first.create(open_s).file_id();
  uint64_t second_id = second.create(open_s).file_id();
  ASSERT_NE(first_id, 0u);
  ASSERT_NE(second_id, 0u);
  const std::string a(100, 'a'), b(100, 'b');
  int lost = 0;
  for (int trial = 0; trial < TRIALS; ++trial) {
    // Emptying the stream first makes each trial start from nothing, so bytes kept from the last
    // trial cannot pass for a write that was lost.
    ASSERT_EQ(zero_stream_store(&vfs, f, str("s"), {}), SMB_VFS_OK);
    std::atomic<int> ready{0};
    auto write = [&ready](SmbStreamsClient* client, uint64_t id, uint64_t offset, const std::string& data) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      EXPECT_EQ(client->send(SMB2_WRITE, io_write_body(id, offset, data)).status, STATUS_SUCCESS);
    };
    std::thread left(write, &first, first_id, 0, a);
    std::thread right(write, &second, second_id, 100, b);
    left.join();
    right.join();
    std::string value;
    // Either order must give 200 bytes. If "b" comes first, the gap from 0 to 99 exists until "a"
    // fills it. Had both writers read the empty value, the later store would win alone, leaving
    // for example just the 100 bytes of "a".
    if (!vfs.xattr(f, "s", &value) || value != a + b) ++lost;
  }
  EXPECT_EQ(lost, 0);

  // A size change racing a write: the stream ends with the write's bytes
  // either cut at the new size or past it, never with the write undone.
  int undone = 0;
  for (int trial = 0; trial < TRIALS; ++trial) {
    // The stream starts with 100 bytes, below the new size of 150, so the size change lengthens it
    // and both orders end with the same length.
    ASSERT_EQ(zero_stream_store(&vfs, f, str("s"), {a.size(), reinterpret_cast<const uint8_t*>(a.data())}),
              SMB_VFS_OK);
    std::atomic<int> ready{0};
    auto wait_for_both = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread writer([&] {
      wait_for_both();
      EXPECT_EQ(first.send(SMB2_WRITE, io_write_body(first_id, 0, "X")).status, STATUS_SUCCESS);
    });
    std::thread sizer([&] {
      wait_for_both();
      // The size travels as eight bytes, lowest first. 150 fits in one byte, so the other seven
      // stay zero.
      std::vector<uint8_t> size(8, 0);
      size[0] = 150;
      std::vector<uint8_t> body =
          smb_file_frames::set_info_body(INFO_FILE, SMB_FILE_END_OF_FILE_INFORMATION, second_id, size);
      EXPECT_EQ(second.send(SMB2_SET_INFO, body).status, STATUS_SUCCESS);
    });
    writer.join();
    sizer.join();
    std::string value;
    // Each part catches a different loss: a length of 100 means the size change was undone, a
    // first byte other than "X" means the write was, and a second byte other than "a" means the
    // old contents were not carried over.
    if (!vfs.xattr(f, "s", &value) || value.size() != 150 || value[0] != 'X' || value[1] != 'a') ++undone;
  }
  EXPECT_EQ(undone, 0);
}

}  // namespace

// QUERY_INFO through whole frames: which classes are answered and with
// what, the access each needs, and the output-length rule by which clients
// probe for the size they need.
#include "vemrafs/mount/smb/server/smb_query_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/fscc.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_info_codec.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/server/smb_streams.h"

namespace {

using namespace smb_file_frames;

// Sends query requests to a server connection over an in-memory file system and checks the status,
// the length and single fields of each answer. Tests first open dir\f, the directory or the root
// with a chosen access, because the rights recorded in that open decide which classes are
// answered. They then query by info type, class, output length and file id, and pick fields out of
// the answer by byte offset. Some tests alter the open record or the file between open and query,
// to tell facts kept with the open from facts read anew.
constexpr uint8_t FILE = SMB2_0_INFO_FILE;
constexpr uint8_t FS = SMB2_0_INFO_FILESYSTEM;
constexpr uint8_t SECURITY = SMB2_0_INFO_SECURITY;
// Larger than the answers checked here, of which the longest is 112 bytes, so a status other than
// success has a cause other than the buffer's size.
constexpr uint32_t PLENTY = 4096;

// The range is not checked: at + n must not pass the end of bytes, so assert the size first where
// an answer may come back short.
std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t at, size_t n) {
  return {bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n)};
}

class QueryInfoTest : public ::testing::Test {
 protected:
  // Declared before client, which is built with its address and is destroyed first.
  MemorySmbVfs vfs;
  FileClient client{&vfs, 1};
  // The node behind dir\f, kept to compare with the reported IndexNumber and to change the file
  // without going through an open.
  uint64_t f_node = 0;

  void SetUp() override {
    uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "dir");
    f_node = vfs.add_file(dir, "f", "12345");
  }
};

// Two limits matter for each class: below its fixed size the query is refused, and between that
// and the full length the record is cut to exactly the bytes asked for.
TEST_F(QueryInfoTest, TheOutputLengthDecidesBetweenMismatchOverflowAndTheWholeRecord) {
  uint64_t f = client.open("dir\\f", OPEN, GENERIC_READ);
  uint64_t root = client.open("", OPEN, READ_ATTRIBUTES);
  ASSERT_NE(f, 0u);
  ASSERT_NE(root, 0u);
  std::vector<uint8_t> full_name = test_utf16("\\dir\\f");
  struct Case {
    const char* what;
    uint64_t file_id;
    uint8_t info_class;
    uint32_t output_length;
    uint32_t status;
    size_t data_length;
  };
  // The name \dir\f is 6 characters, so 12 bytes of UTF-16. The full record is 96 bytes, a 4-byte
  // name length and the name: 112. Its fixed part of 104 therefore already holds the first 4 bytes
  // of the name. The name class alone needs 4 + 12 = 16, so 9 cuts it, while the root needs just 4
  // + 2 = 6.
  const Case cases[] = {
      {"standard one byte short", f, FILE_STANDARD_INFORMATION, 23, STATUS_INFO_LENGTH_MISMATCH, 0},
      {"standard exactly", f, FILE_STANDARD_INFORMATION, 24, STATUS_SUCCESS, 24},
      {"all with the fixed part only", f, FILE_ALL_INFORMATION, 104, STATUS_BUFFER_OVERFLOW, 104},
      {"all one byte short of the fixed part", f, FILE_ALL_INFORMATION, 103, STATUS_INFO_LENGTH_MISMATCH, 0},
      {"all with the whole name", f, FILE_ALL_INFORMATION, 96 + 4 + 12, STATUS_SUCCESS, 112},
      {"name cut", f, FILE_NAME_INFORMATION, 9, STATUS_BUFFER_OVERFLOW, 9},
      // The root's name is shorter than the class's fixed size: never a
      // mismatch, only cut.
      {"root name in four bytes", root, FILE_NAME_INFORMATION, 4, STATUS_BUFFER_OVERFLOW, 4},
      {"root name whole", root, FILE_NAME_INFORMATION, 6, STATUS_SUCCESS, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryAnswer answer = client.query(FILE, c.info_class, c.output_length, c.file_id);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.data.size(), c.data_length);
    // Overflow is a warning and still carries data in a normal body; a mismatch carries the error
    // body and no data.
    if (c.status == STATUS_INFO_LENGTH_MISMATCH) {
      EXPECT_EQ(answer.body, TEST_ERROR_BODY);
    }
    // An error body has no buffer offset to look at. For the others the offset counts from the
    // start of the 64-byte header, hence 64 + 8 = 72.
    if (c.data_length == 0) continue;
    // The buffer starts right behind the 8 fixed bytes of the body.
    EXPECT_EQ(test_get(answer.body, 2, 2), 72u);
  }

  QueryAnswer all = client.query(FILE, FILE_ALL_INFORMATION, PLENTY, f);
  ASSERT_EQ(all.data.size(), 112u);
  // The length field counts bytes, not characters: 12 for the 6 characters.
  EXPECT_EQ(test_get(all.data, 96, 4), full_name.size());
  EXPECT_EQ(slice(all.data, 100, 12), full_name);
  EXPECT_EQ(test_get(all.data, 56, 4), 1u);           // NumberOfLinks
  EXPECT_EQ(test_get(all.data, 64, 8), f_node);       // IndexNumber
  // The generic bit 0x80000000 stays set beside the specific rights it stands for, 0x00120089.
  EXPECT_EQ(test_get(all.data, 76, 4), 0x80120089u);  // GENERIC_READ kept and widened
  QueryAnswer root_name = client.query(FILE, FILE_NAME_INFORMATION, PLENTY, root);
  // A name length of 2 bytes, then one backslash in little-endian UTF-16.
  EXPECT_EQ(root_name.data, (std::vector<uint8_t>{2, 0, 0, 0, '\\', 0}));
}

TEST_F(QueryInfoTest, FileClassesCarryTheFactsOfTheOpen) {
  uint64_t f = client.open("dir\\f", OPEN, MAXIMUM_ALLOWED);
  uint64_t dir = client.open("dir", OPEN, READ_ATTRIBUTES, DIRECTORY_FILE);
  ASSERT_NE(f, 0u);
  ASSERT_NE(dir, 0u);
  // Set straight in the open's record, so the answers below can have these values from nowhere but
  // the open: the file itself holds 5 bytes and nothing has been read.
  client.conn.opens.at(f).allocation_floor = 4096;
  client.conn.opens.at(f).position = 3;

  QueryAnswer standard = client.query(FILE, FILE_STANDARD_INFORMATION, PLENTY, f);
  EXPECT_EQ(test_get(standard.data, 0, 8), 4096u);  // raised to the floor asked at create
  EXPECT_EQ(test_get(standard.data, 8, 8), 5u);
  EXPECT_EQ(test_get(standard.data, 20, 1), 0u);  // DeletePending
  EXPECT_EQ(test_get(client.query(FILE, FILE_POSITION_INFORMATION, PLENTY, f).data, 0, 8), 3u);
  // MAXIMUM_ALLOWED, 0x02000000, stays in the reported mask together with the full file access it
  // was granted, 0x001F01FF.
  EXPECT_EQ(test_get(client.query(FILE, FILE_ACCESS_INFORMATION, PLENTY, f).data, 0, 4), 0x021F01FFu);
  // The alternate name is that of the file alone, without its directory: 2 bytes of length, then
  // f.
  QueryAnswer alternate = client.query(FILE, FILE_ALTERNATE_NAME_INFORMATION, PLENTY, f);
  EXPECT_EQ(alternate.data, (std::vector<uint8_t>{2, 0, 0, 0, 'f', 0}));

  // A change made by the file system since the create shows.
  SmbSetAttrs grow;
  // Only the size is marked valid. The change goes to the file system and not through the open, so
  // the 9 read below shows that the query asks for the attributes again instead of repeating the 5
  // known at create.
  grow.valid = SMB_SETATTR_SIZE;
  grow.size = 9;
  ASSERT_EQ(vfs.setattr(f_node, grow), SMB_VFS_OK);
  QueryAnswer network = client.query(FILE, FILE_NETWORK_OPEN_INFORMATION, PLENTY, f);
  ASSERT_EQ(network.data.size(), 56u);
  EXPECT_EQ(test_get(network.data, 40, 8), 9u);
  // So do the DOS attributes stored for the file.
  ASSERT_EQ(dos_attr_write(&vfs, f_node, SMB_DOS_HIDDEN | SMB_DOS_ARCHIVE), SMB_VFS_OK);
  // Offset 32 lies behind four 8-byte times. The mask leaves out the archive bit, which was stored
  // too but is not what this line checks.
  EXPECT_EQ(test_get(client.query(FILE, FILE_BASIC_INFORMATION, PLENTY, f).data, 32, 4) & SMB_DOS_HIDDEN,
            SMB_DOS_HIDDEN);

  // A name that is to go reads as pending with no links.
  SmbOpenTable::instance().set_link_deleted(&vfs, f_node, true, nullptr);
  standard = client.query(FILE, FILE_STANDARD_INFORMATION, PLENTY, f);
  // Link count at 16 and DeletePending at 20 must change together: no links, and pending set.
  EXPECT_EQ(test_get(standard.data, 16, 4), 0u);
  EXPECT_EQ(test_get(standard.data, 20, 1), 1u);
  // The open table is one instance for the whole process, so the mark is taken back before the
  // test goes on and later tests run.
  SmbOpenTable::instance().set_link_deleted(&vfs, f_node, false, nullptr);

  standard = client.query(FILE, FILE_STANDARD_INFORMATION, PLENTY, dir);
  // A directory reports no allocation.
  EXPECT_EQ(test_get(standard.data, 0, 8), 0u);
  EXPECT_EQ(test_get(standard.data, 21, 1), 1u);  // Directory
  EXPECT_EQ(test_get(client.query(FILE, FILE_ATTRIBUTE_TAG_INFORMATION, PLENTY, dir).data, 0, 4) & 0x10, 0x10u);
}

TEST_F(QueryInfoTest, StreamListsShowTheUnnamedStreamOfFilesAndEveryStoredStream) {
  // The stream is stored as an extended attribute under its own name. The length of 3 leaves out
  // the literal's closing zero.
  ASSERT_EQ(vfs.setxattr(f_node, str("AFP_x"), {3, reinterpret_cast<const uint8_t*>("abc")}), SMB_VFS_OK);
  // The DOS attributes are stored for the same node but are no stream; the exact list size
  // asserted below would show them if they were listed.
  ASSERT_EQ(dos_attr_write(&vfs, f_node, SMB_DOS_HIDDEN), SMB_VFS_OK);
  uint64_t f = client.open("dir\\f", OPEN, READ_DATA);
  uint64_t dir = client.open("dir", OPEN, READ_DATA, DIRECTORY_FILE);

  QueryAnswer streams = client.query(FILE, FILE_STREAM_INFORMATION, PLENTY, f);
  ASSERT_EQ(streams.status, STATUS_SUCCESS);
  std::vector<uint8_t> unnamed = test_utf16("::$DATA");
  std::vector<uint8_t> named = test_utf16(":AFP_x:$DATA");
  // Two entries: the first padded to 40 bytes, the second a 24-byte head and 24 bytes of name
  // without padding, 88 in all.
  ASSERT_EQ(streams.data.size(), 40u + 24 + named.size());
  EXPECT_EQ(test_get(streams.data, 0, 4), 40u);  // 24 + 14, padded to 8
  EXPECT_EQ(test_get(streams.data, 8, 8), 5u);
  EXPECT_EQ(slice(streams.data, 24, unnamed.size()), unnamed);
  // The second entry starts at 40. Its next-entry offset of 0 ends the list, its size is at 40 + 8
  // and its name at 40 + 24.
  EXPECT_EQ(test_get(streams.data, 40, 4), 0u);
  EXPECT_EQ(test_get(streams.data, 48, 8), 3u);
  EXPECT_EQ(slice(streams.data, 64, named.size()), named);

  // A directory has no unnamed stream; with nothing stored its list is
  // empty.
  QueryAnswer none = client.query(FILE, FILE_STREAM_INFORMATION, PLENTY, dir);
  EXPECT_EQ(none.status, STATUS_SUCCESS);
  EXPECT_TRUE(none.data.empty());
  // An empty stream is recorded rather than stored, and listed with size 0.
  uint64_t dir_node = vfs.node_at("dir");
  // The mark is made on the node, while the open used for the query dates from before it: the list
  // is gathered at query time.
  ASSERT_EQ(zero_stream_mark(&vfs, dir_node, str("AFP_e")), SMB_VFS_OK);
  QueryAnswer empty = client.query(FILE, FILE_STREAM_INFORMATION, PLENTY, dir);
  std::vector<uint8_t> empty_name = test_utf16(":AFP_e:$DATA");
  ASSERT_EQ(empty.data.size(), 24 + empty_name.size());
  EXPECT_EQ(test_get(empty.data, 8, 8), 0u);
  EXPECT_EQ(slice(empty.data, 24, empty_name.size()), empty_name);
  // A list that does not fit is cut, not refused: its fixed size is one
  // entry's.
  EXPECT_EQ(client.query(FILE, FILE_STREAM_INFORMATION, 31, f).status, STATUS_INFO_LENGTH_MISMATCH);
  // 50 bytes hold the first entry of 40 and part of the second one's head.
  EXPECT_EQ(client.query(FILE, FILE_STREAM_INFORMATION, 50, f).status, STATUS_BUFFER_OVERFLOW);
}

// Four opens of one file differ in nothing but the access asked, so a different answer to the same
// class comes from the rights.
TEST_F(QueryInfoTest, AccessRightsGateTheClassesThatNeedThem) {
  uint64_t data_only = client.open("dir\\f", OPEN, READ_DATA);
  uint64_t attributes = client.open("dir\\f", OPEN, READ_ATTRIBUTES);
  uint64_t ea = client.open("dir\\f", OPEN, READ_EA);
  uint64_t generic = client.open("dir\\f", OPEN, GENERIC_READ);
  struct Case {
    uint64_t file_id;
    uint8_t info_class;
    uint32_t status;
  };
  // Standard information is answered even to an open with READ_DATA alone, while the classes that
  // show attributes need READ_ATTRIBUTES. The right to read extended attributes is checked before
  // the file is found to have none: without it the answer is a denial, with it
  // STATUS_NO_EAS_ON_FILE. GENERIC_READ covers both rights.
  const Case cases[] = {
      {data_only, FILE_BASIC_INFORMATION, STATUS_ACCESS_DENIED},
      {data_only, FILE_ALL_INFORMATION, STATUS_ACCESS_DENIED},
      {data_only, FILE_NETWORK_OPEN_INFORMATION, STATUS_ACCESS_DENIED},
      {data_only, FILE_ATTRIBUTE_TAG_INFORMATION, STATUS_ACCESS_DENIED},
      {data_only, FILE_STANDARD_INFORMATION, STATUS_SUCCESS},
      {data_only, FILE_FULL_EA_INFORMATION, STATUS_ACCESS_DENIED},
      {attributes, FILE_BASIC_INFORMATION, STATUS_SUCCESS},
      {attributes, FILE_FULL_EA_INFORMATION, STATUS_ACCESS_DENIED},
      {ea, FILE_FULL_EA_INFORMATION, STATUS_NO_EAS_ON_FILE},
      {generic, FILE_FULL_EA_INFORMATION, STATUS_NO_EAS_ON_FILE},
      {generic, FILE_ALL_INFORMATION, STATUS_SUCCESS},
      // Classes this server does not answer.
      {generic, 12, STATUS_NOT_SUPPORTED},  // FileNamesInformation
      {generic, 29, STATUS_NOT_SUPPORTED},  // FileObjectIdInformation
      {generic, 48, STATUS_NOT_SUPPORTED},  // FileNormalizedNameInformation
      // No such open.
      {99, FILE_STANDARD_INFORMATION, STATUS_FILE_CLOSED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.query(FILE, c.info_class, PLENTY, c.file_id).status, c.status)
        << "class " << int(c.info_class) << " on open " << c.file_id;
  }
  EXPECT_EQ(client.query(SMB2_0_INFO_QUOTA, 0, PLENTY, generic).status, STATUS_NOT_SUPPORTED);
  // An unknown info type is refused even when the class number is one that file queries answer.
  EXPECT_EQ(client.query(9, FILE_STANDARD_INFORMATION, PLENTY, generic).status, STATUS_NOT_SUPPORTED);
}

TEST_F(QueryInfoTest, FileSystemClassesNeedNoOpenAndNameTheFileSystem) {
  vfs.set_label("Drive");
  struct Case {
    uint8_t info_class;
    size_t length;
  };
  // Lengths with a sum hold a name in UTF-16: the label Drive takes 10 bytes, and VemraFS takes
  // 14.
  const Case cases[] = {{FILE_FS_VOLUME_INFORMATION, 18 + 10},
                        {FILE_FS_SIZE_INFORMATION, 24},
                        {FILE_FS_DEVICE_INFORMATION, 8},
                        {FILE_FS_ATTRIBUTE_INFORMATION, 12 + 14},
                        {FILE_FS_CONTROL_INFORMATION, 48},
                        {FILE_FS_FULL_SIZE_INFORMATION, 32},
                        {FILE_FS_OBJECT_ID_INFORMATION, 64},
                        {FILE_FS_SECTOR_SIZE_INFORMATION, 28}};
  for (const Case& c : cases) {
    // 12345 is no open of this client, and the query still succeeds: the file id plays no part for
    // these classes.
    QueryAnswer answer = client.query(FS, c.info_class, PLENTY, 12345);
    EXPECT_EQ(answer.status, STATUS_SUCCESS) << int(c.info_class);
    EXPECT_EQ(answer.data.size(), c.length) << int(c.info_class);
  }
  QueryAnswer attribute = client.query(FS, FILE_FS_ATTRIBUTE_INFORMATION, PLENTY, ALL_ONES);
  EXPECT_EQ(slice(attribute.data, 12, 14), test_utf16("VemraFS"));
  // With a name of 14 bytes the whole record is 26. An output of 15 is below the fixed size and
  // refused, while 20 is enough for that and cuts the name.
  EXPECT_EQ(client.query(FS, FILE_FS_ATTRIBUTE_INFORMATION, 15, 0).status, STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(client.query(FS, FILE_FS_ATTRIBUTE_INFORMATION, 20, 0).status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(client.query(FS, 2, PLENTY, 0).status, STATUS_NOT_SUPPORTED);  // FileFsLabelInformation
  EXPECT_EQ(client.query(FS, 10, PLENTY, 0).status, STATUS_NOT_SUPPORTED);
}

TEST_F(QueryInfoTest, SecurityDescriptorsAnswerTheirSizeWhenTheBufferIsTooSmall) {
  uint64_t control = client.open("dir\\f", OPEN, READ_CONTROL);
  uint64_t data_only = client.open("dir\\f", OPEN, READ_DATA);
  // Owner is 1, group 2 and DACL 4.
  constexpr uint32_t OWNER_GROUP_DACL = 0x7;

  // 72 is exactly the descriptor's size, so success here and refusal at 71 fix the limit from both
  // sides.
  QueryAnswer whole = client.query(SECURITY, 0, 72, control, OWNER_GROUP_DACL);
  ASSERT_EQ(whole.status, STATUS_SUCCESS);
  ASSERT_EQ(whole.data.size(), 72u);
  EXPECT_EQ(test_get(whole.data, 2, 2), 0x8004u);  // self-relative, DACL present
  // The DACL starts at 44; its 8-byte header and the ACE's 4-byte header come before the mask.
  EXPECT_EQ(test_get(whole.data, 56, 4), 0x001F01FFu);  // the one ACE's mask

  QueryAnswer small = client.query(SECURITY, 0, 0, control, OWNER_GROUP_DACL);
  // Unlike the file classes, a descriptor is not cut. The error body carries the needed size
  // instead: 8 fixed bytes and a 4-byte number, which a client can use as the output length of its
  // next query.
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(small.body.size(), 12u);
  EXPECT_EQ(test_get(small.body, 0, 2), 9u);
  EXPECT_EQ(test_get(small.body, 4, 4), 4u);  // ByteCount
  EXPECT_EQ(test_get(small.body, 8, 4), 72u);
  EXPECT_EQ(client.query(SECURITY, 0, 71, control, OWNER_GROUP_DACL).status, STATUS_BUFFER_TOO_SMALL);
  // Nothing asked for: the bare header.
  EXPECT_EQ(client.query(SECURITY, 0, PLENTY, control, 0).data.size(), 20u);

  // The buffer is ample, so the denial comes from the missing READ_CONTROL.
  EXPECT_EQ(client.query(SECURITY, 0, PLENTY, data_only, OWNER_GROUP_DACL).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(client.query(SECURITY, 0, PLENTY, 99, OWNER_GROUP_DACL).status, STATUS_FILE_CLOSED);
}

TEST_F(QueryInfoTest, RequestsWithoutAFileSystemOrMalformedAreRefused) {
  uint64_t f = client.open("dir\\f", OPEN, GENERIC_READ);
  // Each case starts from a well-formed body and damages one thing, so the refusal can be traced
  // to it.
  std::vector<uint8_t> outside = query_body(FILE, FILE_STANDARD_INFORMATION, PLENTY, f);
  test_put(&outside, 8, 64 + 41, 2);  // InputBufferOffset
  test_put(&outside, 12, 8, 4);       // InputBufferLength past the end
  EXPECT_EQ(client.send({client.request(SMB2_QUERY_INFO, outside)})[0].status, STATUS_INVALID_PARAMETER);
  std::vector<uint8_t> wrong_size = query_body(FILE, FILE_STANDARD_INFORMATION, PLENTY, f);
  // The low byte of the structure size; the right value is 41.
  wrong_size[0] = 40;
  EXPECT_EQ(client.send({client.request(SMB2_QUERY_INFO, wrong_size)})[0].status, STATUS_INVALID_PARAMETER);

  // Both the tree's file system and the connection's own are cleared, so neither can serve the
  // query. This comes last because the file queries above need them.
  client.conn.tree_vfs[TREE] = nullptr;
  client.conn.vfs = nullptr;
  EXPECT_EQ(client.query(FS, FILE_FS_ATTRIBUTE_INFORMATION, PLENTY, 0).status, STATUS_NOT_SUPPORTED);
}

}  // namespace

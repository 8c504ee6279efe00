// IOCTL driven through whole request frames on connections over the
// in-memory file system: the controls answered without an open, the FileId
// rule, the probes, resume keys and the server-side copy with its limits,
// access rules, lock checks and partial results. Requests and answers are
// laid out byte by byte, not through the server's codec.
#include "vemrafs/mount/smb/server/smb_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"
#include "vemrafs/mount/smb/server/smb_io_frames.h"

namespace {

using namespace smb_file_frames;

// The connection number comes back as the first eight bytes of a resume key, so the two clients
// need different numbers for a key from one to miss on the other.
constexpr uint64_t CONN = 71;
constexpr uint64_t OTHER_CONN = 72;
constexpr uint32_t FSCTL_DFS_GET_REFERRALS = 0x00060194;
constexpr uint32_t FSCTL_QUERY_NETWORK_INTERFACE_INFO = 0x001401FC;
// Append access without WRITE_DATA; the access test opens a target with it.
constexpr uint32_t APPEND_DATA = 0x4;

// The IOCTL request body: 56 fixed bytes, the input at offset 120 from the
// header.
std::vector<uint8_t> ioctl_body(uint32_t code, uint64_t persistent, uint64_t volatile_id,
                                const std::vector<uint8_t>& input, uint32_t max_output) {
  std::vector<uint8_t> body;
  // The size field says 57 although the fixed part is 56 bytes: by the protocol's convention it
  // counts one byte of the variable part, however long the input is.
  test_append(&body, 57, 2);
  test_append(&body, 0, 2);
  test_append(&body, code, 4);
  test_append(&body, persistent, 8);
  test_append(&body, volatile_id, 8);
  // Offsets count from the start of the 64-byte header, so input right behind the 56 fixed bytes
  // sits at 64 + 56 = 120. With no input both the offset and the count are 0.
  test_append(&body, input.empty() ? 0 : 120, 4);  // InputOffset
  test_append(&body, input.size(), 4);
  test_append(&body, 0, 4);  // MaxInputResponse
  test_append(&body, 0, 4);  // OutputOffset
  test_append(&body, 0, 4);  // OutputCount
  test_append(&body, max_output, 4);
  test_append(&body, 1, 4);  // Flags: SMB2_0_IOCTL_IS_FSCTL
  test_append(&body, 0, 4);
  body.insert(body.end(), input.begin(), input.end());
  return body;
}

// One range to copy. On the wire it takes 24 bytes, because copy_input adds four reserved bytes
// behind the length.
struct Chunk {
  uint64_t source_offset;
  uint64_t target_offset;
  uint32_t length;
};

// Lays out the copy request: 24 bytes of key, the chunk count, four reserved bytes, then 24 bytes
// a chunk. One chunk therefore makes 32 + 24 = 56 bytes. The source appears only through its key;
// the target is the open the IOCTL is sent on.
std::vector<uint8_t> copy_input(const std::vector<uint8_t>& key, const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> input(key);
  // Pads or cuts the key to 24 bytes so that the count lands at byte 24 whatever the caller
  // passed.
  input.resize(24, 0);
  test_append(&input, chunks.size(), 4);
  test_append(&input, 0, 4);
  for (const Chunk& c : chunks) {
    test_append(&input, c.source_offset, 8);
    test_append(&input, c.target_offset, 8);
    test_append(&input, c.length, 4);
    test_append(&input, 0, 4);
  }
  return input;
}

// What an IOCTL answered: status, the response's CtlCode and its output.
struct IoctlAnswer {
  uint32_t status = 0;
  uint32_t code = 0;
  std::vector<uint8_t> output;
  // Tells an IOCTL response apart from an error body. An empty output alone cannot do that, since
  // a successful control may answer with no bytes as well.
  bool is_ioctl_body = false;

  // SRV_COPYCHUNK_RESPONSE's three numbers.
  std::vector<uint64_t> copy_result() const {
    // An output of another size gives an empty vector, so a comparison with three expected numbers
    // fails instead of reading past the end.
    if (output.size() != 12) return {};
    return {test_get(output, 0, 4), test_get(output, 4, 4), test_get(output, 8, 4)};
  }
};

// Takes the answer apart without trusting its layout: whatever does not fit leaves the fields at
// their defaults, and the test's own comparison then fails.
IoctlAnswer read_answer(const TestResponse& r) {
  IoctlAnswer a;
  a.status = r.status;
  // The response has 48 fixed bytes and a size field of 49. A shorter body or another size is an
  // error body, of which only the status is kept.
  if (r.body.size() < 48 || test_get(r.body, 0, 2) != 49) return a;
  a.is_ioctl_body = true;
  a.code = static_cast<uint32_t>(test_get(r.body, 4, 4));
  uint64_t offset = test_get(r.body, 32, 4);
  uint64_t length = test_get(r.body, 36, 4);
  // The offset is compared with 64 before 64 is subtracted, as the unsigned difference would wrap
  // for a smaller one. Both numbers come from four-byte fields, so their 64-bit sum cannot
  // overflow.
  if (length != 0 && offset >= 64 && offset - 64 + length <= r.body.size()) {
    a.output.assign(r.body.begin() + static_cast<long>(offset - 64),
                    r.body.begin() + static_cast<long>(offset - 64 + length));
  }
  return a;
}

struct IoctlClient : FileClient {
  using FileClient::FileClient;

  // Sends one control and reads its one answer. The same number goes into both halves of the
  // FileId, so ALL_ONES gives the FileId that names no open.
  IoctlAnswer ioctl(uint32_t code, uint64_t file_id, const std::vector<uint8_t>& input = {},
                    uint32_t max_output = 65536) {
    return read_answer(send({request(SMB2_IOCTL, ioctl_body(code, file_id, file_id, input, max_output))}).at(0));
  }

  // The answer is 32 bytes, of which the first 24 are the key. The checks are EXPECT because
  // ASSERT needs a void function; after a failure the resize still yields 24 bytes, zeros where
  // the answer had none.
  std::vector<uint8_t> resume_key(uint64_t file_id) {
    IoctlAnswer a = ioctl(FSCTL_SRV_REQUEST_RESUME_KEY, file_id, {}, 32);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.output.size(), 32u);
    a.output.resize(24);
    return a.output;
  }

  // Copies into target from the open that key stands for. The default max_output of 12 is exactly
  // the size of the three result numbers, so 11 is already too small.
  IoctlAnswer copy(uint64_t target, const std::vector<uint8_t>& key, const std::vector<Chunk>& chunks,
                   uint32_t code = FSCTL_SRV_COPYCHUNK_WRITE, uint32_t max_output = 12) {
    return ioctl(code, target, copy_input(key, chunks), max_output);
  }
};

// Letters that step by 7 and shift once every 251 bytes, so that swapped megabytes show. Without
// the shift the text would repeat every 26 bytes. The first letters at 0, 1, 2 and 3 MiB are 'a',
// 'p', 'f' and 'u'.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class IoctlTest : public ::testing::Test {
 protected:
  // Declared before the client, which takes its address when it is constructed.
  MemorySmbVfs vfs;
  IoctlClient client{&vfs, CONN};
};

TEST_F(IoctlTest, ValidateNegotiateAnswersTheServersValuesWithoutAnOpen) {
  // The server's values are set straight on the connection, since no negotiation runs in this
  // test. The answer must repeat them.
  client.conn.capabilities = 0x44;
  client.conn.dialect = 0x0302;
  for (int i = 0; i < 16; ++i) client.conn.server_guid[i] = static_cast<uint8_t>(0xA0 + i);
  // The client's own values, deliberately different, are not compared.
  std::vector<uint8_t> input(24, 0x5A);

  IoctlAnswer a = client.ioctl(FSCTL_VALIDATE_NEGOTIATE_INFO, ALL_ONES, input, 24);
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.code, FSCTL_VALIDATE_NEGOTIATE_INFO);
  // Four bytes of capabilities, 16 of GUID, two of security mode and two of dialect make 24, which
  // is why a maximum output of 23 is refused below.
  ASSERT_EQ(a.output.size(), 24u);
  EXPECT_EQ(test_get(a.output, 0, 4), 0x44u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a.output[4 + i], 0xA0 + i);
  EXPECT_EQ(test_get(a.output, 20, 2), 1u);
  EXPECT_EQ(test_get(a.output, 22, 2), 0x0302u);

  EXPECT_EQ(client.ioctl(FSCTL_VALIDATE_NEGOTIATE_INFO, ALL_ONES, input, 23).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(IoctlTest, OtherCodesResolveTheFileIdFirstAndUnknownOnesAreRefused) {
  vfs.add_file(MemorySmbVfs::ROOT, "a.txt", "abc");
  uint64_t id = client.open("a.txt", OPEN, READ_DATA);
  ASSERT_NE(id, 0u);
  // A live id with a code that is not served answers NOT_SUPPORTED, while the DFS code with a
  // FileId that names no open answers FILE_CLOSED. The lookup of the open therefore has to come
  // before the choice by code.
  struct Case {
    uint32_t code;
    uint64_t file_id;
    uint32_t status;
  } cases[] = {
      {0x00090000, id, STATUS_NOT_SUPPORTED},
      {FSCTL_QUERY_NETWORK_INTERFACE_INFO, id, STATUS_NOT_SUPPORTED},
      {FSCTL_DFS_GET_REFERRALS, ALL_ONES, STATUS_FILE_CLOSED},
      {FSCTL_GET_COMPRESSION, id + 1, STATUS_FILE_CLOSED},
      {FSCTL_SRV_REQUEST_RESUME_KEY, ALL_ONES, STATUS_FILE_CLOSED},
  };
  for (const Case& c : cases) {
    IoctlAnswer a = client.ioctl(c.code, c.file_id);
    EXPECT_EQ(a.status, c.status) << std::hex << c.code;
    EXPECT_FALSE(a.is_ioctl_body) << std::hex << c.code;
  }
  // A malformed request: input said to lie outside the message.
  std::vector<uint8_t> body = ioctl_body(FSCTL_GET_COMPRESSION, id, id, {1, 2}, 2);
  // Byte 28 of the body is the input's length. It now claims 100 bytes at offset 120 while the
  // message carries two.
  test_put(&body, 28, 100, 4);
  EXPECT_EQ(client.send({client.request(SMB2_IOCTL, body)}).at(0).status, STATUS_INVALID_PARAMETER);
}

TEST_F(IoctlTest, CompressionProbesAndObjectId) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "a.txt", "abc");
  uint64_t id = client.open("a.txt", OPEN, READ_DATA);
  ASSERT_NE(id, 0u);
  // Each size is tried at its edge: the compression state needs room for two bytes, setting it
  // needs two bytes of input, and an object id needs room for 64. Setting state 0 succeeds because
  // the file is not compressed anyway; any refused row must carry no output.
  struct Case {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t max_output;
    uint32_t status;
    std::vector<uint8_t> output;
  } cases[] = {
      {FSCTL_GET_COMPRESSION, {}, 2, STATUS_SUCCESS, {0, 0}},
      {FSCTL_GET_COMPRESSION, {}, 1, STATUS_INVALID_PARAMETER, {}},
      {FSCTL_SET_COMPRESSION, {0, 0}, 0, STATUS_SUCCESS, {}},
      {FSCTL_SET_COMPRESSION, {1, 0}, 0, STATUS_NOT_SUPPORTED, {}},
      {FSCTL_SET_COMPRESSION, {0}, 0, STATUS_INVALID_PARAMETER, {}},
      {FSCTL_SET_COMPRESSION, {}, 0, STATUS_INVALID_PARAMETER, {}},
      {FSCTL_CREATE_OR_GET_OBJECT_ID, {}, 63, STATUS_INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    IoctlAnswer a = client.ioctl(c.code, id, c.input, c.max_output);
    EXPECT_EQ(a.status, c.status) << std::hex << c.code << " " << c.input.size();
    EXPECT_EQ(a.output, c.output) << std::hex << c.code << " " << c.input.size();
  }
  IoctlAnswer a = client.ioctl(FSCTL_CREATE_OR_GET_OBJECT_ID, id, {}, 64);
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  ASSERT_EQ(a.output.size(), 64u);
  // The 64 bytes are four 16-byte ids. The node number fills the low half of the first, the object
  // id, and of the third, the birth object id; the remaining bytes must be zero.
  std::vector<uint8_t> expected(64, 0);
  test_put(&expected, 0, node, 8);
  test_put(&expected, 32, node, 8);
  EXPECT_EQ(a.output, expected);
}

TEST_F(IoctlTest, AnOpenKeepsItsResumeKeyAndEveryOpenGetsAnotherSerial) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "a.txt", "abc");
  uint64_t first = client.open("a.txt", OPEN, READ_DATA);
  uint64_t second = client.open("a.txt", OPEN, READ_DATA);
  std::vector<uint8_t> key = client.resume_key(first);
  // Asking twice must give the same key, or a client that repeats the request would invalidate the
  // key it already holds.
  EXPECT_EQ(client.resume_key(first), key);
  // The key is three eight-byte numbers: connection, node and serial. Both opens share the first
  // two here, so the serial is what tells them apart.
  EXPECT_EQ(test_get(key, 0, 8), CONN);
  EXPECT_EQ(test_get(key, 8, 8), node);
  std::vector<uint8_t> other = client.resume_key(second);
  EXPECT_NE(test_get(other, 16, 8), test_get(key, 16, 8));
  EXPECT_EQ(client.ioctl(FSCTL_SRV_REQUEST_RESUME_KEY, first, {}, 31).status, STATUS_INVALID_PARAMETER);
}

TEST_F(IoctlTest, CopyMovesChunksAndNotesTheWrite) {
  // Three whole megabytes and 17 bytes, so that the copy needs chunks of the largest size as well
  // as a short one.
  std::string data = pattern(3 * 1024 * 1024 + 17);
  vfs.add_file(MemorySmbVfs::ROOT, "src.bin", data);
  uint64_t dst_node = vfs.add_file(MemorySmbVfs::ROOT, "dst.bin", "");
  uint64_t src = client.open("src.bin", OPEN, READ_DATA);
  uint64_t dst = client.open("dst.bin", OPEN, READ_DATA | WRITE_DATA);
  std::vector<uint8_t> key = client.resume_key(src);

  // Whole megabytes out of order, then the tail; the last one ends exactly
  // at the source's end.
  std::vector<Chunk> chunks = {{0x100000, 0x100000, 0x100000},
                               {0, 0, 0x100000},
                               {0x200000, 0x200000, 0x100000},
                               {0x300000, 0x300000, 17}};
  // This code also wants read access on the target, which dst was opened with.
  IoctlAnswer a = client.copy(dst, key, chunks, FSCTL_SRV_COPYCHUNK);
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  // The numbers are chunks written, bytes of a partly written chunk, and total bytes: 4, 0 and
  // 3145745.
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{4, 0, data.size()}));
  EXPECT_TRUE(vfs.content(dst_node) == data);

  // No chunks: nothing happens, and it succeeds.
  a = client.copy(dst, key, {});
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{0, 0, 0}));
}

TEST_F(IoctlTest, CopyLimitsAnswerTheLimits) {
  // The source has 18 MiB, so none of the chunks below reaches past its end and a refusal must
  // come from the limits alone.
  vfs.add_file(MemorySmbVfs::ROOT, "src.bin", pattern(0x1200000));
  uint64_t dst_node = vfs.add_file(MemorySmbVfs::ROOT, "dst.bin", "keep");
  uint64_t src = client.open("src.bin", OPEN, READ_DATA);
  uint64_t dst = client.open("dst.bin", OPEN, READ_DATA | WRITE_DATA);
  std::vector<uint8_t> key = client.resume_key(src);

  // One chunk more than the 256 allowed, though together they are only 257 bytes.
  std::vector<Chunk> too_many(257, Chunk{0, 0, 1});
  // Sixteen chunks of 1 MiB are exactly the 16 MiB allowed; the extra byte makes 0x1000001.
  std::vector<Chunk> too_much(16, Chunk{0, 0, 0x100000});
  too_much.push_back({0, 0, 1});
  // The second case hides an empty chunk behind a valid one, and the third is one byte over a
  // megabyte. The last two put the target at or beyond 2^63, past the largest signed 64-bit
  // offset.
  std::vector<std::vector<Chunk>> cases = {
      too_many,
      {{0, 0, 1}, {0, 0, 0}},
      {{0, 0, 0x100001}},
      too_much,
      {{0, 0xFFFFFFFFFFFFFFFEULL, 1}},
      {{0, 0x8000000000000000ULL, 1}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    IoctlAnswer a = client.copy(dst, key, cases[i]);
    EXPECT_EQ(a.status, STATUS_INVALID_PARAMETER) << i;
    // The refusal still comes as a full IOCTL response and not as an error body. Its three numbers
    // then mean the limits: 256 chunks, 1 MiB a chunk, 16 MiB in all.
    EXPECT_EQ(a.code, FSCTL_SRV_COPYCHUNK_WRITE) << i;
    EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{256, 0x100000, 0x1000000})) << i;
  }
  // Two of the cases begin with chunks that are valid by themselves, so an unchanged target shows
  // that the whole list is checked before the first byte is written.
  EXPECT_EQ(vfs.content(dst_node), "keep");

  // Exactly at the limits is allowed.
  std::vector<Chunk> sixteen;
  for (uint64_t i = 0; i < 16; ++i) sixteen.push_back({i * 0x100000, i * 0x100000, 0x100000});
  IoctlAnswer a = client.copy(dst, key, sixteen);
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{16, 0, 0x1000000}));

  // Too small an output, and inputs that do not hold what they announce.
  EXPECT_EQ(client.copy(dst, key, {{0, 0, 1}}, FSCTL_SRV_COPYCHUNK_WRITE, 11).status, STATUS_INVALID_PARAMETER);
  // The input announces one chunk, which takes 56 bytes, but holds 55. The next one, of 31 bytes,
  // is too short even for the key, count and reserved part. Both are answered as a key that finds
  // nothing, not as a bad parameter.
  std::vector<uint8_t> short_input = copy_input(key, {{0, 0, 1}});
  short_input.pop_back();
  EXPECT_EQ(client.ioctl(FSCTL_SRV_COPYCHUNK_WRITE, dst, short_input, 12).status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(client.ioctl(FSCTL_SRV_COPYCHUNK_WRITE, dst, std::vector<uint8_t>(31, 0), 12).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoctlTest, CopyAccessDependsOnTheCode) {
  vfs.add_file(MemorySmbVfs::ROOT, "src.bin", "0123456789");
  uint64_t dst_node = vfs.add_file(MemorySmbVfs::ROOT, "dst.bin", "");
  uint64_t src = client.open("src.bin", OPEN, READ_DATA);
  uint64_t write_only = client.open("dst.bin", OPEN, WRITE_DATA);
  uint64_t append_only = client.open("dst.bin", OPEN, APPEND_DATA | READ_DATA);
  uint64_t read_only = client.open("dst.bin", OPEN, READ_DATA);
  uint64_t no_read_source = client.open("src.bin", OPEN, WRITE_DATA);
  std::vector<uint8_t> key = client.resume_key(src);
  // A key is handed out even to an open that may not read; the missing right matters when the copy
  // is asked for.
  std::vector<uint8_t> unreadable_key = client.resume_key(no_read_source);

  // The write-only target is refused with the first code and accepted with the WRITE one, since
  // only the first also demands READ_DATA on the target. The WRITE code still needs write access
  // there and a readable source.
  struct Case {
    uint64_t target;
    std::vector<uint8_t> key;
    uint32_t code;
    uint32_t status;
  } cases[] = {
      {write_only, key, FSCTL_SRV_COPYCHUNK, STATUS_ACCESS_DENIED},
      {read_only, key, FSCTL_SRV_COPYCHUNK_WRITE, STATUS_ACCESS_DENIED},
      {append_only, unreadable_key, FSCTL_SRV_COPYCHUNK_WRITE, STATUS_ACCESS_DENIED},
      {write_only, key, FSCTL_SRV_COPYCHUNK_WRITE, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.copy(c.target, c.key, {{0, 0, 10}}, c.code).status, c.status) << c.target << " " << c.code;
  }
  EXPECT_EQ(vfs.content(dst_node), "0123456789");
}

TEST_F(IoctlTest, ChunkPastTheSourceEndKeepsWhatWasCopiedAndSaysHowMuch) {
  vfs.add_file(MemorySmbVfs::ROOT, "src.bin", "0123456789");
  uint64_t dst_node = vfs.add_file(MemorySmbVfs::ROOT, "dst.bin", "");
  uint64_t src = client.open("src.bin", OPEN, READ_DATA);
  uint64_t dst = client.open("dst.bin", OPEN, READ_DATA | WRITE_DATA);
  std::vector<uint8_t> key = client.resume_key(src);

  // The third chunk asks for bytes 8 to 10 of a ten-byte source, so the copy stops there: two
  // chunks and 8 bytes are done, bytes 8 and 9 are not copied in part, and the fourth chunk is not
  // reached.
  IoctlAnswer a = client.copy(dst, key, {{0, 0, 4}, {4, 4, 4}, {8, 8, 3}, {0, 20, 1}});
  EXPECT_EQ(a.status, STATUS_INVALID_VIEW_SIZE);
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{2, 0, 8}));
  EXPECT_EQ(vfs.content(dst_node), "01234567");

  // A failing read is reported the same way.
  vfs.fail(SmbVfsOp::READ_BLOCKING, SMB_VFS_IO_ERROR);
  a = client.copy(dst, key, {{0, 0, 4}});
  EXPECT_NE(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{0, 0, 0}));
}

TEST_F(IoctlTest, ResumeKeysOfAnotherSessionOrConnectionFindNothing) {
  vfs.add_file(MemorySmbVfs::ROOT, "src.bin", "0123456789");
  uint64_t dst_node = vfs.add_file(MemorySmbVfs::ROOT, "dst.bin", "");
  uint64_t src = client.open("src.bin", OPEN, READ_DATA);
  uint64_t dst = client.open("dst.bin", OPEN, READ_DATA | WRITE_DATA);
  std::vector<uint8_t> key = client.resume_key(src);

  // The same file system under another connection number. Its target opens normally, so the
  // refusal can only be due to the key.
  IoctlClient other(&vfs, OTHER_CONN);
  uint64_t other_dst = other.open("dst.bin", OPEN, READ_DATA | WRITE_DATA);
  EXPECT_EQ(other.copy(other_dst, key, {{0, 0, 10}}).status, STATUS_OBJECT_NAME_NOT_FOUND);

  // The source open now belongs to another session of the same connection; the key is unchanged
  // and must stop working all the same.
  client.conn.opens.at(src).session_id = SESSION + 1;
  EXPECT_EQ(client.copy(dst, key, {{0, 0, 10}}).status, STATUS_OBJECT_NAME_NOT_FOUND);

  std::vector<uint8_t> made_up(24, 0x11);
  EXPECT_EQ(client.copy(dst, made_up, {{0, 0, 10}}).status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(vfs.content(dst_node), "");
}

// Two trees of one session on two file systems, whose handle and node
// numbers both start over: the source is read through its own tree, not
// through the target's, where the same numbers name another file.
TEST_F(IoctlTest, ACopyFromAnotherTreeReadsTheSourceThere) {
  MemorySmbVfs other_vfs;
  SmbShareTable shares;
  shares.add(str("one"), &vfs);
  shares.add(str("two"), &other_vfs);
  // The connection knows the second tree's file system, and the share table decides whether a
  // source's share is still served; the end of the test relies on that table.
  client.conn.shares = &shares;
  client.conn.tree_vfs[OTHER_TREE] = &other_vfs;
  vfs.add_file(MemorySmbVfs::ROOT, "src.bin", "the source");
  // Added first, like src.bin on the other file system, to get the same node number. It is longer
  // than the ten bytes copied, so a read through the wrong tree would succeed and leave "not this
  // o" in the target.
  other_vfs.add_file(MemorySmbVfs::ROOT, "decoy.bin", "not this one, ever");
  uint64_t dst_node = other_vfs.add_file(MemorySmbVfs::ROOT, "dst.bin", "");
  uint64_t src = client.open("src.bin", OPEN, READ_DATA);
  ASSERT_NE(client.open("decoy.bin", OPEN, READ_DATA, 0, OTHER_TREE), 0u);
  uint64_t dst = client.open("dst.bin", OPEN, READ_DATA | WRITE_DATA, 0, OTHER_TREE);
  ASSERT_NE(dst, 0u);
  std::vector<uint8_t> key = client.resume_key(src);

  // The copy helper sends on the default tree, so the request is built here with the target's
  // tree.
  auto copy_on_other_tree = [&] {
    return read_answer(client.send({client.request(SMB2_IOCTL,
                                                   ioctl_body(FSCTL_SRV_COPYCHUNK_WRITE, dst, dst,
                                                              copy_input(key, {{0, 0, 10}}), 12),
                                                   OTHER_TREE)})
                           .at(0));
  };
  IoctlAnswer a = copy_on_other_tree();
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{1, 0, 10}));
  EXPECT_EQ(other_vfs.content(dst_node), "the source");

  // A source whose share is no longer served is not found.
  shares.remove(str("one"));
  EXPECT_EQ(copy_on_other_tree().status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(other_vfs.content(dst_node), "the source");
}

TEST_F(IoctlTest, ALockedRangeStopsTheCopyBeforeAnythingMoves) {
  vfs.add_file(MemorySmbVfs::ROOT, "src.bin", "0123456789");
  uint64_t dst_node = vfs.add_file(MemorySmbVfs::ROOT, "dst.bin", "..........");
  uint64_t src = client.open("src.bin", OPEN, READ_DATA);
  uint64_t dst = client.open("dst.bin", OPEN, READ_DATA | WRITE_DATA);
  std::vector<uint8_t> key = client.resume_key(src);

  IoctlClient locker(&vfs, OTHER_CONN);
  uint64_t locked = locker.open("dst.bin", OPEN, READ_DATA | WRITE_DATA);
  // A LOCK request with one range: 24 bytes of size, count, sequence and FileId, then 24 for the
  // range itself, together the 48 of the size field.
  std::vector<uint8_t> lock;
  test_append(&lock, 48, 2);
  test_append(&lock, 1, 2);
  test_append(&lock, 0, 4);
  test_append(&lock, locked, 8);
  test_append(&lock, locked, 8);
  test_append(&lock, 8, 8);   // offset
  test_append(&lock, 2, 8);   // length
  test_append(&lock, 0x12, 4);  // exclusive, fail immediately
  test_append(&lock, 0, 4);
  ASSERT_EQ(locker.send({locker.request(SMB2_LOCK, lock)}).at(0).status, STATUS_SUCCESS);

  // The first chunk is free and only the second meets the lock on bytes 8 and 9. Still nothing is
  // copied, unlike a chunk past the source's end: the target ranges are all checked up front.
  IoctlAnswer a = client.copy(dst, key, {{0, 0, 4}, {8, 8, 2}});
  EXPECT_EQ(a.status, STATUS_FILE_LOCK_CONFLICT);
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(vfs.content(dst_node), "..........");

  // Closing the open releases its lock, and the same copy then goes through. Bytes 4 to 7 lie in
  // neither chunk and keep their dots.
  EXPECT_EQ(locker.close(locked).status, STATUS_SUCCESS);
  EXPECT_EQ(client.copy(dst, key, {{0, 0, 4}, {8, 8, 2}}).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.content(dst_node), "0123....89");
}

TEST_F(IoctlTest, CopyIntoANamedStream) {
  uint64_t src_node = vfs.add_file(MemorySmbVfs::ROOT, "src.bin", "0123456789");
  vfs.add_file(MemorySmbVfs::ROOT, "dst.bin", "");
  uint64_t src = client.open("src.bin", OPEN, READ_DATA);
  uint64_t stream = client.open("dst.bin:s", OPEN_IF, READ_DATA | WRITE_DATA);
  ASSERT_NE(stream, 0u);
  std::vector<uint8_t> key = client.resume_key(src);

  // Three bytes go to offset 2 of an empty stream, so the two bytes in front must read back as
  // zeros.
  IoctlAnswer a = client.copy(stream, key, {{0, 2, 3}});
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{1, 0, 3}));
  std::vector<TestResponse> r = client.send({client.request(SMB2_READ, io_read_body(stream, 0, 100))});
  ASSERT_EQ(r.at(0).status, STATUS_SUCCESS);
  // Byte 2 of a READ response is the data offset, counted from the header, hence the 64 taken off
  // below.
  uint64_t offset = r[0].body[2];
  std::string got(r[0].body.begin() + static_cast<long>(offset - 64), r[0].body.end());
  // The length is given because the text starts with zero bytes. The literal is in two pieces
  // because "\0012" would be read as the octal escape \001 and a '2'.
  EXPECT_EQ(got, std::string("\0\0" "012", 5));

  // A stream may not grow past its largest size.
  a = client.copy(stream, key, {{0, 0x400000 - 2, 3}});
  // The chunk would end at 0x400000 - 2 + 3 = 0x400001, one byte over the 4 MiB a stream may have,
  // and no part of it is written.
  EXPECT_EQ(a.status, STATUS_DISK_FULL);
  EXPECT_EQ(a.copy_result(), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(vfs.content(src_node), "0123456789");
}

// A symbolic-link reparse buffer for an ASCII target: the name once as
// substitute and once as print name.
std::vector<uint8_t> symlink_buffer(const std::string& target) {
  std::vector<uint8_t> name = test_utf16(target);
  std::vector<uint8_t> b;
  test_append(&b, 0xA000000C, 4);
  // The data length leaves out the eight bytes of tag, length and reserved field: 12 bytes of name
  // fields and flags plus both names. For "t", two bytes in UTF-16, it is 12 + 4 = 16.
  test_append(&b, 12 + 2 * name.size(), 2);
  test_append(&b, 0, 2);
  test_append(&b, 0, 2);
  test_append(&b, name.size(), 2);
  // Name offsets count from the start of the name area, so the print name begins where the
  // substitute name ends.
  test_append(&b, name.size(), 2);
  test_append(&b, name.size(), 2);
  test_append(&b, 1, 4);  // SYMLINK_FLAG_RELATIVE
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// Lists the root so that a test can see whether a link made under a temporary name was left
// behind.
std::vector<std::string> names_in_root(MemorySmbVfs* vfs) {
  std::vector<SmbDirEntry> entries;
  EXPECT_EQ(vfs->list(MemorySmbVfs::ROOT, &entries), SMB_VFS_OK);
  std::vector<std::string> names;
  for (const SmbDirEntry& e : entries) names.push_back(e.name);
  return names;
}

TEST_F(IoctlTest, SetReparsePointTurnsTheFileIntoALink) {
  uint64_t old_node = vfs.add_file(MemorySmbVfs::ROOT, "a.txt", "bytes");
  uint64_t reader = client.open("a.txt", OPEN, READ_DATA);
  uint64_t writer = client.open("a.txt", OPEN, READ_DATA | WRITE_DATA);
  std::vector<uint8_t> link = symlink_buffer("sub\\target");

  // Three refusals first: an open without write access, a buffer too short to be a reparse buffer,
  // and a query on a plain file. The file must come through them unchanged.
  EXPECT_EQ(client.ioctl(FSCTL_SET_REPARSE_POINT, reader, link, 0).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(client.ioctl(FSCTL_SET_REPARSE_POINT, writer, {1, 2, 3}, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client.ioctl(FSCTL_GET_REPARSE_POINT, writer).status, STATUS_NOT_A_REPARSE_POINT);
  EXPECT_EQ(vfs.content(old_node), "bytes");

  IoctlAnswer a = client.ioctl(FSCTL_SET_REPARSE_POINT, writer, link, 0);
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_TRUE(a.output.empty());
  uint64_t node = vfs.node_at("a.txt");
  // The link is a new node under the old name, not a change to the file's own node.
  ASSERT_NE(node, old_node);
  ConstArray<char> target;
  AllocatorFixed<256> arena;
  ASSERT_EQ(vfs.readlink(&arena, node, &target), SMB_VFS_OK);
  // The target is stored with forward slashes, yet the query below must give back the very bytes
  // that were set, backslash included.
  EXPECT_EQ(std::string(target.data, target.size), "sub/target");
  EXPECT_EQ(names_in_root(&vfs), std::vector<std::string>{"a.txt"});

  // The open now stands for the link: reading data through it fails, while asking for its reparse
  // point works.
  std::vector<TestResponse> r = client.send({client.request(SMB2_READ, io_read_body(writer, 0, 10))});
  EXPECT_EQ(r.at(0).status, STATUS_INVALID_HANDLE);
  a = client.ioctl(FSCTL_GET_REPARSE_POINT, writer);
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.output, link);
  // The buffer is 20 + 2 * 20 = 60 bytes for the ten-character target, so room for 59 is too
  // small.
  EXPECT_EQ(client.ioctl(FSCTL_GET_REPARSE_POINT, writer, {}, static_cast<uint32_t>(link.size() - 1)).status,
            STATUS_BUFFER_TOO_SMALL);
}

TEST_F(IoctlTest, AFailingSetReparsePointLeavesTheFile) {
  uint64_t old_node = vfs.add_file(MemorySmbVfs::ROOT, "a.txt", "bytes");
  uint64_t writer = client.open("a.txt", OPEN, READ_DATA | WRITE_DATA);
  // Either step of the replacement may fail. If the rename does, a link that was already made has
  // to be removed again, or the root would list a second name.
  for (SmbVfsOp op : {SmbVfsOp::SYMLINK, SmbVfsOp::RENAME}) {
    vfs.fail(op, SMB_VFS_IO_ERROR);
    EXPECT_NE(client.ioctl(FSCTL_SET_REPARSE_POINT, writer, symlink_buffer("t"), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(vfs.node_at("a.txt"), old_node);
    EXPECT_EQ(vfs.content(old_node), "bytes");
    EXPECT_EQ(names_in_root(&vfs), std::vector<std::string>{"a.txt"});
    // The open keeps its file.
    std::vector<TestResponse> r = client.send({client.request(SMB2_READ, io_read_body(writer, 0, 10))});
    EXPECT_EQ(r.at(0).status, STATUS_SUCCESS);
  }
}

}  // namespace

// READ, WRITE and FLUSH driven through whole request frames on a connection
// over the in-memory file system, with opens put in place as CREATE would
// record them. Requests are laid out byte by byte (smb_io_frames.h), not
// through the server's codec.
#include "vemrafs/mount/smb/server/smb_read_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_frame.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_io_frames.h"
#include "vemrafs/mount/smb/server/smb_lock_table.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"
#include "vemrafs/mount/smb/server/smb_streams.h"
#include "vemrafs/mount/smb/server/smb_test_connection.h"
#include "vemrafs/mount/smb/server/smb_write_sweep.h"

namespace {

// Exercises reading, writing and flushing on one authenticated connection and checks statuses,
// data, file positions, credits, locks and late answers. A test adds a node, records an open for
// it, and passes one or more requests through handle_frame, which returns the answer frame to be
// split into responses. When the file system holds an operation back, that frame carries an
// interim response, and the final one reaches the list of sent frames through the router once the
// operation is completed and interims_sent has been called. Lock and write tracking live outside
// the fixture, so tests must reset or release what they leave there.
constexpr uint64_t SMB_READ_WRITE_CONN = 31;
constexpr uint64_t SMB_READ_WRITE_SESSION = 0x4411;
constexpr uint32_t SMB_READ_WRITE_TREE = 7;
constexpr uint32_t SMB_READ_WRITE_OTHER_TREE = 8;
// Listed among the connection's trees but given no file system, which is how a tree looks once its
// share is gone.
constexpr uint32_t TREE_WITHOUT_SHARE = 9;

// Access bits as the wire carries them.
constexpr uint32_t READ_DATA = 0x1;
constexpr uint32_t WRITE_DATA = 0x2;
constexpr uint32_t EXECUTE = 0x20;
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;

// The largest Length a READ or WRITE may carry, 8 MiB.
constexpr uint64_t MAX_IO = 0x800000;
// The largest size of a named stream, 4 MiB, checked against the end of a write and not just its
// length.
constexpr uint64_t STREAM_MAX = 0x400000;

std::string text(const std::vector<uint8_t>& bytes, uint64_t from = 0) {
  // A start at or past the end yields an empty string instead of iterators beyond the vector.
  return from >= bytes.size() ? "" : std::string(bytes.begin() + static_cast<long>(from), bytes.end());
}

// The data a READ response carries, by its DataOffset and DataLength.
std::string read_data(const TestResponse& response) {
  // A READ response has 16 fixed bytes. Broken responses yield a marker text, so the comparison in
  // the test fails readably instead of reading out of range.
  if (response.body.size() < 16) return "<no read response>";
  uint64_t offset = response.body[2];
  uint64_t length = test_get(response.body, 4, 4);
  // DataOffset counts from the start of the 64-byte header, which body does not include: an offset
  // of 80 is body index 16. The test for less than 64 comes first because the unsigned subtraction
  // would wrap.
  if (offset < 64 || offset - 64 + length > response.body.size()) return "<data outside the response>";
  return std::string(response.body.begin() + static_cast<long>(offset - 64),
                     response.body.begin() + static_cast<long>(offset - 64 + length));
}

// Frames the router sends on the connection's socket.
struct SentFrames {
  // Frames can arrive on a completing thread while the test thread takes them.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;

  // Hands over what was gathered and leaves the list empty, so each call shows the frames sent
  // since the one before.
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(frames);
  }
};

class ReadWriteTest : public ::testing::Test {
 protected:
  // The file system, the shares and the router are declared before conn, which keeps pointers to
  // them and so has to be destroyed first.
  MemorySmbVfs vfs;
  SmbShareTable shares;
  SmbAsyncRouter router;
  SmbConnection conn;
  SentFrames sent;
  uint64_t next_message = 1;
  uint64_t next_file_id = 1;

  // Puts the connection into the state that logging on and connecting the trees would leave,
  // without sending those requests.
  void SetUp() override {
    conn.conn_id = SMB_READ_WRITE_CONN;
    conn.credit_balance = conn.config.credit_window / 2;
    conn.router = &router;
    conn.state = SMB_CONN_AUTHENTICATED;
    conn.session_id = SMB_READ_WRITE_SESSION;
    conn.trees = {SMB_READ_WRITE_TREE, SMB_READ_WRITE_OTHER_TREE, TREE_WITHOUT_SHARE};
    conn.tree_vfs[SMB_READ_WRITE_TREE] = &vfs;
    // Both trees lead to the same file system, so an open refused through the other tree is
    // refused for its tree id and not because the node is unknown there.
    conn.tree_vfs[SMB_READ_WRITE_OTHER_TREE] = &vfs;
    shares.add(str("drive"), &vfs);
    conn.shares = &shares;
    // Runs on whichever thread delivers the answer, hence the lock. The bytes are copied into the
    // list, and true reports them as sent.
    router.add(SMB_READ_WRITE_CONN, [this](const uint8_t* bytes, uint64_t length) {
      std::lock_guard<std::mutex> lock(sent.mutex);
      sent.frames.emplace_back(bytes, bytes + length);
      return true;
    });
    // Pending writes are counted outside the connection; without this a count left by one test
    // would show in the next.
    smb_reset_write_tracking();
  }

  // An open of the node as CREATE records it: a file-system handle for the
  // unnamed stream of a file, none for a directory or a named stream.
  uint64_t open(uint64_t node, uint32_t access, bool writable, const std::string& stream = "") {
    // Ids count up from 1 in each test, which leaves 99 free to stand for an id that was not
    // handed out.
    uint64_t id = next_file_id++;
    SmbOpenFile record;
    record.node = node;
    record.tree_id = SMB_READ_WRITE_TREE;
    record.parent = MemorySmbVfs::ROOT;
    record.name = "f";
    record.path = "f";
    record.stream = stream;
    record.access = access;
    record.writable = writable;
    record.session_id = SMB_READ_WRITE_SESSION;
    record.file_id = id;
    record.vfs = &vfs;
    // The attributes are taken once, at the open. Later writes have to update this copy, which the
    // stream test checks through end_of_file.
    FsccFileInfo info;
    vfs.getattr(node, &info);
    record.is_dir = info.directory != 0;
    record.info = info;
    if (stream.empty() && !record.is_dir) {
      EXPECT_EQ(vfs.open(node, writable, false, &record.handle), SMB_VFS_OK);
      record.has_handle = true;
    }
    // The record now belongs to the connection; tests that change a position or a flag do so in
    // conn.opens.
    conn.opens[id] = std::move(record);
    return id;
  }

  // A request as a client sends it: a READ or WRITE pays a credit for
  // every 64 KiB of its Length.
  TestRequest request(uint16_t command, std::vector<uint8_t> body, uint32_t tree = SMB_READ_WRITE_TREE) {
    // READ and WRITE both keep their Length at offset 4 of the body. The value is read before the
    // body is moved into the request below.
    uint64_t length = body.size() >= 8 ? test_get(body, 4, 4) : 0;
    TestRequest r = test_request(&next_message, SMB_READ_WRITE_SESSION, tree, command, std::move(body));
    if (command == SMB2_READ || command == SMB2_WRITE) {
      // Rounds up to whole 64 KiB units and charges at least one: a Length of 0 or 65536 costs 1,
      // 65537 costs 2, and 8 MiB costs 128. Tests about charges overwrite the result.
      r.credit_charge = static_cast<uint16_t>(std::max<uint64_t>(1, (length + 65535) / 65536));
    }
    return r;
  }

  // The requests as one frame; the responses of the answer frame.
  std::vector<TestResponse> send(const std::vector<TestRequest>& requests, bool* open = nullptr) {
    std::vector<uint8_t> frame = test_chain(requests);
    std::vector<uint8_t> answer;
    bool kept = conn.handle_frame(frame.data(), frame.size(), &answer);
    if (open != nullptr) *open = kept;
    // The connection must stay open unless the caller passed a flag to look at the outcome itself.
    EXPECT_TRUE(open != nullptr || kept);
    return test_split(answer);
  }

  TestResponse one(const TestRequest& r) {
    std::vector<TestResponse> responses = send({r});
    EXPECT_EQ(responses.size(), 1u);
    // The expectation above has already failed in the empty case; a default response lets the test
    // go on without an out-of-range access.
    return responses.empty() ? TestResponse{} : responses[0];
  }

  TestResponse read(uint64_t id, uint64_t offset, uint32_t length, uint32_t minimum = 0, uint32_t tree = SMB_READ_WRITE_TREE) {
    return one(request(SMB2_READ, io_read_body(id, offset, length, minimum), tree));
  }
  TestResponse write(uint64_t id, uint64_t offset, const std::string& data, uint32_t tree = SMB_READ_WRITE_TREE) {
    return one(request(SMB2_WRITE, io_write_body(id, offset, data), tree));
  }
  TestResponse flush(uint64_t id) { return one(request(SMB2_FLUSH, io_flush_body(id))); }

  std::string stream_value(uint64_t node, const std::string& name) {
    std::string value;
    // Tells a stream that is not stored from one stored with no bytes.
    return vfs.xattr(node, name, &value) ? value : "<absent>";
  }
};

TEST_F(ReadWriteTest, LengthsUpTo8MiBAndOffsetsBelow2To63AreServed) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "0123456789");
  uint64_t id = open(node, READ_DATA | WRITE_DATA, true);
  struct Case {
    const char* what;
    TestRequest request;
    uint32_t status;
  };
  std::string most(MAX_IO, 'w');
  // The requests take their message ids while the table is built, so the ids rise in the order in
  // which the loop sends them. The oversized write states its Length by hand, with data at 112: 64
  // header bytes and 48 fixed body bytes. A one-byte write at 2^63 - 1 would end at 2^63 and is
  // refused, while a one-byte read at 2^63 - 2 is valid and merely lies past the end of the file.
  const Case cases[] = {
      {"a read of 8 MiB", request(SMB2_READ, io_read_body(id, 0, MAX_IO)), STATUS_SUCCESS},
      {"a read of 8 MiB + 1", request(SMB2_READ, io_read_body(id, 0, MAX_IO + 1)), STATUS_INVALID_PARAMETER},
      {"a write of 8 MiB", request(SMB2_WRITE, io_write_body(id, 10, most)), STATUS_SUCCESS},
      {"a write of 8 MiB + 1", request(SMB2_WRITE, io_write_body_at(id, 0, 112, MAX_IO + 1, most + "w")),
       STATUS_INVALID_PARAMETER},
      {"a write at the all-ones offset", request(SMB2_WRITE, io_write_body(id, ~0ull, "x")), STATUS_INVALID_PARAMETER},
      {"a write ending past 2^63 - 1", request(SMB2_WRITE, io_write_body(id, (1ull << 63) - 1, "x")),
       STATUS_INVALID_PARAMETER},
      {"a read at 2^63", request(SMB2_READ, io_read_body(id, 1ull << 63, 1)), STATUS_INVALID_PARAMETER},
      {"a read of the last byte below 2^63", request(SMB2_READ, io_read_body(id, (1ull << 63) - 2, 1)),
       STATUS_END_OF_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(one(c.request).status, c.status);
  }
  // The good write began at offset 10, behind the original digits. The single WRITE call shows
  // that the refused ones were stopped before the file system.
  EXPECT_EQ(vfs.content(node).size(), 10 + MAX_IO);
  EXPECT_EQ(vfs.calls(SmbVfsOp::WRITE), 1u);
}

// One frame of a hundred 512 KiB READs: the messages whose answer would
// pass the frame's limit are answered with an error unrun, so the answer
// and the arena stay about one frame's size however many READs it holds.
TEST_F(ReadWriteTest, AReadHeavyCompoundIsAnsweredWithinTheFrameLimit) {
  constexpr uint32_t HALF_MIB = 0x80000;
  uint64_t id = open(vfs.add_file(MemorySmbVfs::ROOT, "f", std::string(HALF_MIB, 'r')), READ_DATA, false);
  // Each read costs 8 credits, 800 for the frame. The full window is granted so that refusals come
  // from the size of the answer and not from the balance.
  conn.credit_balance = conn.config.credit_window;
  std::vector<TestRequest> reads;
  for (int i = 0; i < 100; ++i) {
    TestRequest r = request(SMB2_READ, io_read_body(id, 0, HALF_MIB));
    r.credit_charge = HALF_MIB / 65536;
    reads.push_back(r);
  }
  std::vector<uint8_t> frame = test_chain(reads);
  std::vector<uint8_t> answer;
  ASSERT_TRUE(conn.handle_frame(frame.data(), frame.size(), &answer));
  EXPECT_LE(answer.size(), SMB_FRAME_MAX_PAYLOAD);
  // No heap block was added, so the arena's use can be measured as the distance of the cursor from
  // the start of its one buffer.
  EXPECT_EQ(conn.frame_arena.heap_last, nullptr) << "the arena spilled into heap blocks";
  EXPECT_LE(static_cast<uint64_t>(conn.frame_arena.cursor - conn.frame_arena.buffer_begin),
            2 * uint64_t{SMB_FRAME_MAX_PAYLOAD});
  std::vector<TestResponse> responses = test_split(answer);
  ASSERT_EQ(responses.size(), reads.size());
  uint64_t served = 0;
  for (const TestResponse& r : responses) {
    if (r.status == STATUS_SUCCESS) {
      // The pointer difference is the index of this response. It equals served only while all
      // earlier reads were served, so refusals can stand only at the end.
      EXPECT_EQ(served, static_cast<uint64_t>(&r - responses.data())) << "a refusal before a served read";
      EXPECT_EQ(read_data(r).size(), HALF_MIB);
      ++served;
    } else {
      EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    }
  }
  // As many as fit in one frame's answer, less at most one.
  EXPECT_LE(served * HALF_MIB, SMB_FRAME_MAX_PAYLOAD);
  // Each response adds its header and fixed part to its 512 KiB, so fewer reads may fit than the
  // plain quotient suggests; the 2 leaves room for that.
  EXPECT_GE((served + 2) * HALF_MIB, SMB_FRAME_MAX_PAYLOAD);
}

// A READ or WRITE must pay a credit for every 64 KiB it moves, out of the
// credits the client held when it sent the frame.
TEST_F(ReadWriteTest, CreditChargesMustCoverTheLengthAndTheFrameMustNotSpendMoreThanItHeld) {
  // 192 KiB, the longest length used below, so that the reads with a proper charge find data.
  uint64_t id = open(vfs.add_file(MemorySmbVfs::ROOT, "f", std::string(0x30000, 'r')), READ_DATA | WRITE_DATA, true);
  // 8 credits cover each charge here but 9. They also cover two charges of 3 in one frame, but not
  // a third, which would bring the sum to 9.
  conn.credit_balance = 8;
  struct Case {
    const char* what;
    uint16_t charge;
    uint32_t length;
    uint32_t status;
  };
  // A charge of 0 counts as one unit and so pays for 64 KiB. One byte more needs 2, and 192 KiB
  // needs exactly 3.
  const Case cases[] = {
      {"64 KiB with a charge of 0", 0, 0x10000, STATUS_SUCCESS},
      {"64 KiB + 1 with a charge of 1", 1, 0x10001, STATUS_INVALID_PARAMETER},
      {"192 KiB with a charge of 3", 3, 0x30000, STATUS_SUCCESS},
      {"192 KiB with a charge of 2", 2, 0x30000, STATUS_INVALID_PARAMETER},
      {"a charge above the credits held", 9, 0x10000, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint16_t command : {SMB2_READ, SMB2_WRITE}) {
      TestRequest r = command == SMB2_READ ? request(SMB2_READ, io_read_body(id, 0, c.length))
                                           : request(SMB2_WRITE, io_write_body(id, 0, std::string(c.length, 'w')));
      // Replaces the matching charge that request() worked out from the length.
      r.credit_charge = c.charge;
      EXPECT_EQ(one(r).status, c.status) << command;
    }
  }
  // Three READs of charge 3 in one frame: the third passes the 8 credits
  // the client held.
  std::vector<TestRequest> three;
  for (int i = 0; i < 3; ++i) {
    TestRequest r = request(SMB2_READ, io_read_body(id, 0, 0x30000));
    r.credit_charge = 3;
    three.push_back(r);
  }
  std::vector<TestResponse> responses = send(three);
  ASSERT_EQ(responses.size(), 3u);
  // Running out of credits fails just the message that passes the balance; the two before it are
  // served.
  EXPECT_EQ(responses[0].status, STATUS_SUCCESS);
  EXPECT_EQ(responses[1].status, STATUS_SUCCESS);
  EXPECT_EQ(responses[2].status, STATUS_INVALID_PARAMETER);
}

TEST_F(ReadWriteTest, FewerBytesThanMinimumCountAreTheEndOfTheFileAndLeaveThePosition) {
  uint64_t id = open(vfs.add_file(MemorySmbVfs::ROOT, "f", "hello"), READ_DATA, false);
  struct Case {
    uint64_t offset;
    uint32_t length;
    uint32_t minimum;
    uint32_t status;
    std::string data;
    uint64_t position;  // afterwards; 42 is where the test leaves it
  };
  // The file has 5 bytes, so a minimum of 6 cannot be met from offset 0 and 5 just can. After a
  // success the position is the offset plus the bytes returned: 2 + 3 = 5, 1 + 2 = 3. Reading
  // nothing at the very end succeeds and still moves the position to 5.
  const Case cases[] = {
      {0, 10, 6, STATUS_END_OF_FILE, "", 42},
      {0, 10, 5, STATUS_SUCCESS, "hello", 5},
      {2, 10, 0, STATUS_SUCCESS, "llo", 5},
      {1, 2, 0, STATUS_SUCCESS, "el", 3},
      {5, 1, 0, STATUS_END_OF_FILE, "", 42},
      {9, 4, 0, STATUS_END_OF_FILE, "", 42},
      {5, 0, 0, STATUS_SUCCESS, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length << " minimum " << c.minimum);
    // Set afresh for each case to a value that no successful read here produces, so an untouched
    // position can be recognised.
    conn.opens[id].position = 42;
    TestResponse response = read(id, c.offset, c.length, c.minimum);
    ASSERT_EQ(response.status, c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(read_data(response), c.data);
    } else {
      EXPECT_EQ(response.body, TEST_ERROR_BODY);
    }
    EXPECT_EQ(conn.opens[id].position, c.position);
  }
}

TEST_F(ReadWriteTest, TheOpenDecidesWhatMayBeReadOrWritten) {
  uint64_t file = vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t write_only = open(file, WRITE_DATA, true);
  uint64_t read_only = open(file, READ_DATA, false);
  uint64_t execute = open(file, EXECUTE, false);
  uint64_t generic = open(file, GENERIC_READ, false);
  uint64_t maximum = open(file, MAXIMUM_ALLOWED, true);
  uint64_t directory = open(dir, READ_DATA, false);
  uint64_t handleless = open(file, READ_DATA | WRITE_DATA, true);
  // The record keeps full rights, so the refusals below come from the missing handle and not from
  // access.
  conn.opens[handleless].has_handle = false;
  struct Case {
    const char* what;
    TestRequest request;
    uint32_t status;
  };
  // Execute, generic read and maximum-allowed access each suffice for reading. A directory refuses
  // data requests but accepts a flush. The last case uses an open of a different tree and still
  // gets STATUS_NOT_SUPPORTED rather than STATUS_FILE_CLOSED: the tree's file system is looked for
  // before the open.
  const Case cases[] = {
      {"a read through a write-only open", request(SMB2_READ, io_read_body(write_only, 0, 3)), STATUS_ACCESS_DENIED},
      {"a write through a read-only open", request(SMB2_WRITE, io_write_body(read_only, 0, "x")), STATUS_ACCESS_DENIED},
      {"a read through an execute open", request(SMB2_READ, io_read_body(execute, 0, 3)), STATUS_SUCCESS},
      {"a read through a generic read open", request(SMB2_READ, io_read_body(generic, 0, 3)), STATUS_SUCCESS},
      {"a read through a maximum-allowed open", request(SMB2_READ, io_read_body(maximum, 0, 3)), STATUS_SUCCESS},
      {"a write through the open that may", request(SMB2_WRITE, io_write_body(write_only, 3, "d")), STATUS_SUCCESS},
      {"a read of a directory", request(SMB2_READ, io_read_body(directory, 0, 3)), STATUS_INVALID_DEVICE_REQUEST},
      {"a write to a directory", request(SMB2_WRITE, io_write_body(directory, 0, "x")), STATUS_INVALID_DEVICE_REQUEST},
      {"a flush of a directory", request(SMB2_FLUSH, io_flush_body(directory)), STATUS_SUCCESS},
      {"a read without a file-system handle", request(SMB2_READ, io_read_body(handleless, 0, 3)),
       STATUS_INVALID_HANDLE},
      {"a write without a file-system handle", request(SMB2_WRITE, io_write_body(handleless, 0, "x")),
       STATUS_INVALID_HANDLE},
      {"a file id never handed out", request(SMB2_READ, io_read_body(99, 0, 3)), STATUS_FILE_CLOSED},
      {"an open of another tree", request(SMB2_WRITE, io_write_body(write_only, 0, "x"), SMB_READ_WRITE_OTHER_TREE),
       STATUS_FILE_CLOSED},
      {"a tree whose share is gone", request(SMB2_FLUSH, io_flush_body(read_only), TREE_WITHOUT_SHARE),
       STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(one(c.request).status, c.status);
  }
  // The one permitted write put d at offset 3. Refused writes changed nothing and caused no call.
  EXPECT_EQ(vfs.content(file), "abcd");
  EXPECT_EQ(vfs.calls(SmbVfsOp::WRITE), 1u);
}

TEST_F(ReadWriteTest, APendingReadEndsInOneFinalResponseThatNeverOvertakesItsInterim) {
  uint64_t id = open(vfs.add_file(MemorySmbVfs::ROOT, "f", "late bytes"), READ_DATA, false);
  conn.opens[id].position = 42;
  // Reads now stay pending inside the file system until complete_pending is called, which is what
  // makes the server answer with an interim response.
  vfs.hold_reads(true);
  // Stands in for the path by which a finished read returns: the data goes to the router under the
  // io it was started with, and the router finds the waiting request.
  vfs.set_completion([this](const MemorySmbVfs::Completion& done) {
    router.deliver_read(done.io, done.data.data(), done.data.size());
  });

  TestRequest r = request(SMB2_READ, io_read_body(id, 5, 100));
  r.credit_request = 3;
  TestResponse interim = one(r);
  EXPECT_EQ(interim.status, STATUS_PENDING);
  EXPECT_NE(interim.flags & SMB2_FLAGS_ASYNC_COMMAND, 0u);
  EXPECT_NE(interim.async_id, 0u);
  // The interim carries the credit grant. The final response below grants 0, so a request answered
  // twice is not granted credits twice.
  EXPECT_GE(interim.credits, 1);
  EXPECT_EQ(router.outstanding_for(SMB_READ_WRITE_CONN), 1u);

  // The file system answers on another thread before the connection has
  // sent the frame holding the interim: the answer waits for it.
  std::thread completer([this] { EXPECT_EQ(vfs.complete_pending(), 1u); });
  // After the join the answer has surely been delivered, so the empty list below means that the
  // router holds it back, not that it is still on its way.
  completer.join();
  EXPECT_TRUE(sent.take().empty());
  // Tells the router that the interim is on the wire, which releases the answer held for it.
  router.interims_sent(SMB_READ_WRITE_CONN);

  std::vector<std::vector<uint8_t>> frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  std::vector<TestResponse> finals = test_split(frames[0]);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].status, STATUS_SUCCESS);
  EXPECT_EQ(finals[0].command, SMB2_READ);
  EXPECT_EQ(finals[0].message_id, r.message_id);
  // The client pairs the two responses by this id, so it has to be the one given in the interim.
  EXPECT_EQ(finals[0].async_id, interim.async_id);
  EXPECT_NE(finals[0].flags & SMB2_FLAGS_ASYNC_COMMAND, 0u);
  EXPECT_EQ(finals[0].credits, 0);
  EXPECT_EQ(read_data(finals[0]), "bytes");
  EXPECT_EQ(router.outstanding_for(SMB_READ_WRITE_CONN), 0u);
  // A read that finishes late leaves the open's position alone, unlike one answered within its own
  // frame.
  EXPECT_EQ(conn.opens[id].position, 42u);

  // Once the interim is out, a later answer goes at once.
  TestResponse second = one(request(SMB2_READ, io_read_body(id, 0, 4)));
  ASSERT_EQ(second.status, STATUS_PENDING);
  // Called before the completion this time, so the final frame goes out from the completing thread
  // without a further call.
  router.interims_sent(SMB_READ_WRITE_CONN);
  std::thread([this] { vfs.complete_pending(); }).join();
  frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(test_split(frames[0])[0].async_id, second.async_id);
  EXPECT_EQ(read_data(test_split(frames[0])[0]), "late");

  // A late answer keeps the request's MinimumCount.
  TestResponse third = one(request(SMB2_READ, io_read_body(id, 5, 100, 6)));
  ASSERT_EQ(third.status, STATUS_PENDING);
  router.interims_sent(SMB_READ_WRITE_CONN);
  std::thread([this] { vfs.complete_pending(); }).join();
  frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  // From offset 5 there are 5 bytes and the request wants at least 6.
  EXPECT_EQ(test_split(frames[0])[0].status, STATUS_END_OF_FILE);
  EXPECT_EQ(test_split(frames[0])[0].async_id, third.async_id);
}

TEST_F(ReadWriteTest, APendingWriteIsTrackedAndAnsweredWithItsCount) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "");
  uint64_t id = open(node, WRITE_DATA, true);
  vfs.hold_writes(true);
  // A finished write returns just its byte count, which the router puts into the final response.
  vfs.set_completion([this](const MemorySmbVfs::Completion& done) {
    router.deliver_written(done.io, static_cast<uint32_t>(done.count));
  });
  TestResponse interim = write(id, 0, "written later");
  ASSERT_EQ(interim.status, STATUS_PENDING);
  // The write is counted as pending from the moment the file system takes it, before any byte is
  // stored.
  EXPECT_EQ(smb_pending_write_count(), 1u);
  EXPECT_FALSE(conn.opens[id].write_pending);  // armed only by a write that finished
  router.interims_sent(SMB_READ_WRITE_CONN);
  std::thread([this] { vfs.complete_pending(); }).join();
  std::vector<std::vector<uint8_t>> frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  TestResponse final = test_split(frames[0])[0];
  EXPECT_EQ(final.status, STATUS_SUCCESS);
  EXPECT_EQ(final.async_id, interim.async_id);
  // The length of the text written, 13 characters.
  EXPECT_EQ(test_get(final.body, 4, 4), 13u);  // Count
  EXPECT_EQ(vfs.content(node), "written later");
}

TEST_F(ReadWriteTest, AHitAloneInItsFrameIsSentInTwoPiecesAndNotInsideACompound) {
  uint64_t id = open(vfs.add_file(MemorySmbVfs::ROOT, "f", "direct data"), READ_DATA, false);
  std::vector<std::vector<uint8_t>> heads, tails;
  bool send_works = true;
  // Receives header and data as two buffers and copies both. It returns send_works by reference,
  // so the test can make later sends fail.
  conn.send_pair = [&](const uint8_t* head, size_t head_length, const uint8_t* tail, size_t tail_length) {
    heads.emplace_back(head, head + head_length);
    tails.emplace_back(tail, tail + tail_length);
    return send_works;
  };

  TestRequest alone = request(SMB2_READ, io_read_body(id, 7, 100));
  // The answer frame is empty because the response has already left through send_pair; a copy in
  // the frame would answer the request twice.
  EXPECT_TRUE(send({alone}).empty());
  ASSERT_EQ(heads.size(), 1u);
  std::vector<TestResponse> head = test_split(heads[0]);
  ASSERT_EQ(head.size(), 1u);
  // The first piece ends right before the data: 64 header bytes and the 16 fixed bytes of the
  // response.
  EXPECT_EQ(heads[0].size(), 64u + 16u);
  EXPECT_EQ(head[0].status, STATUS_SUCCESS);
  EXPECT_EQ(head[0].message_id, alone.message_id);
  EXPECT_EQ(head[0].session_id, SMB_READ_WRITE_SESSION);
  EXPECT_EQ(head[0].flags & SMB2_FLAGS_SERVER_TO_REDIR, SMB2_FLAGS_SERVER_TO_REDIR);
  // The direct response has to carry the credit grant itself, as no other response follows for
  // this request.
  EXPECT_EQ(head[0].credits, conn.last_grant);
  // DataOffset is 64 + 16 although the data lies in another buffer, since the client receives both
  // pieces as one message.
  EXPECT_EQ(head[0].body[2], 80u);
  EXPECT_EQ(test_get(head[0].body, 4, 4), 4u);
  EXPECT_EQ(text(tails[0]), "data");
  // 7 + 4: a direct send moves the position as an ordinary answer does.
  EXPECT_EQ(conn.opens[id].position, 11u);
  EXPECT_EQ(conn.dispositions[0].disposition, SMB_DISPOSITION_SENT_DIRECT);

  // Too few bytes for MinimumCount: answered in the frame.
  EXPECT_EQ(send({request(SMB2_READ, io_read_body(id, 7, 100, 5))})[0].status, STATUS_END_OF_FILE);
  // Two reads in one frame: both answers travel in the frame.
  std::vector<TestResponse> both =
      send({request(SMB2_READ, io_read_body(id, 0, 6)), request(SMB2_READ, io_read_body(id, 7, 4))});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(read_data(both[0]), "direct");
  EXPECT_EQ(read_data(both[1]), "data");
  // Still the one direct send from above; neither the failed read nor the compound added another.
  EXPECT_EQ(heads.size(), 1u);

  // A send that fails cannot be taken back: the connection ends.
  send_works = false;
  bool open_after = true;
  // Passing the flag keeps send() from treating the closed connection as a test failure.
  send({request(SMB2_READ, io_read_body(id, 0, 6))}, &open_after);
  EXPECT_FALSE(open_after);
  EXPECT_EQ(conn.state, SMB_CONN_CLOSING);
}

// A hit whose bytes come from another thread while the read still runs
// (the main loop, when a download ended first): that thread never sends
// on the socket, which would hold it for as long as the client reads
// nothing; the answer travels in the connection's frame.
TEST_F(ReadWriteTest, AHitAnsweredOnAnotherThreadTravelsInTheFrame) {
  uint64_t id = open(vfs.add_file(MemorySmbVfs::ROOT, "f", "direct data"), READ_DATA, false);
  std::vector<std::thread::id> senders;
  // Notes the calling thread and reports success, so a wrong direct send would show as an entry
  // here and as a missing answer in the frame.
  conn.send_pair = [&](const uint8_t*, size_t, const uint8_t*, size_t) {
    senders.push_back(std::this_thread::get_id());
    return true;
  };
  vfs.answer_reads_on_another_thread(true);
  std::vector<TestResponse> answer = send({request(SMB2_READ, io_read_body(id, 7, 100))});
  EXPECT_TRUE(senders.empty()) << "sent by another thread than the connection's";
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].status, STATUS_SUCCESS);
  EXPECT_EQ(read_data(answer[0]), "data");
  // The bytes came from another thread but before the read returned, so the position moves to 7 +
  // 4, unlike after a pending read.
  EXPECT_EQ(conn.opens[id].position, 11u);
}

TEST_F(ReadWriteTest, NamedStreamsAreReadAndWrittenWholeUpTo4MiB) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  ASSERT_EQ(vfs.setxattr(node, str("s"), {5, reinterpret_cast<const uint8_t*>("hello")}), SMB_VFS_OK);
  // Named streams are opened without a file-system handle; their data is reached through the node
  // and the stream's name.
  uint64_t id = open(node, READ_DATA | WRITE_DATA, true, "s");
  // The record is made although no such stream exists; the lack is noticed by the read at the end
  // of this test.
  uint64_t absent = open(node, READ_DATA, false, "none");

  // Refused writes leave the stream as it was.
  EXPECT_EQ(one(request(SMB2_WRITE, io_write_body(id, 0, std::string(STREAM_MAX + 1, 'x')))).status, STATUS_DISK_FULL);
  // The write itself is short, but STREAM_MAX - 1 + 2 is one byte over the limit.
  EXPECT_EQ(write(id, STREAM_MAX - 1, "xy").status, STATUS_DISK_FULL);
  EXPECT_EQ(stream_value(node, "s"), "hello");
  // A write of nothing changes nothing, wherever it points.
  TestResponse nothing = write(id, 100, "");
  EXPECT_EQ(nothing.status, STATUS_SUCCESS);
  EXPECT_EQ(test_get(nothing.body, 4, 4), 0u);
  EXPECT_EQ(stream_value(node, "s"), "hello");

  // A write past the end fills the gap with zeros.
  TestResponse extended = write(id, 7, "XY");
  EXPECT_EQ(extended.status, STATUS_SUCCESS);
  EXPECT_EQ(test_get(extended.body, 4, 4), 2u);
  // The explicit length of 9 is needed because the literal contains zero bytes: 5 of hello, 2 of
  // gap and 2 written.
  EXPECT_EQ(stream_value(node, "s"), std::string("hello\0\0XY", 9));
  // The write also updates the size kept in the open, 7 + 2.
  EXPECT_EQ(conn.opens[id].info.end_of_file, 9u);
  // A stream of exactly the limit is accepted.
  EXPECT_EQ(write(id, 0, std::string(STREAM_MAX, 'm')).status, STATUS_SUCCESS);
  EXPECT_EQ(stream_value(node, "s").size(), STREAM_MAX);
  // Replaces bytes 1 to 3 and keeps the rest, so the start becomes mellm, as the read below finds.
  EXPECT_EQ(write(id, 1, "ell").status, STATUS_SUCCESS);
  // Writing the named stream leaves the file's own data alone.
  EXPECT_EQ(vfs.content(node), "data");

  TestResponse part = read(id, 0, 5);
  EXPECT_EQ(read_data(part), "mellm");
  EXPECT_EQ(conn.opens[id].position, 5u);
  EXPECT_EQ(read_data(read(id, STREAM_MAX, 0)), "");
  EXPECT_EQ(read(id, STREAM_MAX, 1).status, STATUS_END_OF_FILE);
  // A length of 0 succeeds at the end by itself, but not together with a minimum of 1, which no
  // bytes can meet.
  EXPECT_EQ(read(id, STREAM_MAX, 0, 1).status, STATUS_END_OF_FILE);
  EXPECT_EQ(read(absent, 0, 1).status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ReadWriteTest, AStreamRecordedEmptyReadsEmptyUntilItsFirstWrite) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "data");
  // Records the stream as existing and empty; no extended attribute is stored for it, so reads
  // must consult this record.
  ASSERT_EQ(zero_stream_mark(&vfs, node, str("e")), SMB_VFS_OK);
  uint64_t id = open(node, READ_DATA | WRITE_DATA, true, "e");
  TestResponse empty = read(id, 0, 0);
  EXPECT_EQ(empty.status, STATUS_SUCCESS);
  EXPECT_EQ(read_data(empty), "");
  EXPECT_EQ(read(id, 0, 1).status, STATUS_END_OF_FILE);
  // A write of nothing at offset 100 does not extend the stream, so the record stays and still no
  // attribute appears.
  EXPECT_EQ(write(id, 100, "").status, STATUS_SUCCESS);
  EXPECT_TRUE(zero_stream_listed(&vfs, node, str("e")));
  EXPECT_EQ(stream_value(node, "e"), "<absent>");

  EXPECT_EQ(write(id, 2, "z").status, STATUS_SUCCESS);
  // Once real bytes are stored the record has to go, or the stream would be both listed as empty
  // and stored with data.
  EXPECT_FALSE(zero_stream_listed(&vfs, node, str("e")));
  EXPECT_EQ(stream_value(node, "e"), std::string("\0\0z", 3));
  EXPECT_EQ(read_data(read(id, 0, 10)), std::string("\0\0z", 3));
}

TEST_F(ReadWriteTest, ByteRangeLocksOfOtherOpensStopReadsAndWrites) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", std::string(100, 'a'));
  uint64_t holder = open(node, READ_DATA | WRITE_DATA, true);
  uint64_t other = open(node, READ_DATA | WRITE_DATA, true);
  // One table for the whole process, keyed by file system and node, which is why the test releases
  // its locks at the end.
  SmbLockTable& locks = SmbLockTable::instance();
  SmbLockFile file{&vfs, node};
  // Locks belong to an open and not to the connection, so a second open on the same connection
  // counts as someone else.
  SmbLockOwner owner{SMB_READ_WRITE_CONN, holder, SMB_READ_WRITE_TREE, SMB_READ_WRITE_SESSION};
  // Covers bytes 0 to 9. Failing immediately gives a plain status to assert instead of a wait for
  // the range.
  Smb2LockElement exclusive{0, 10, SMB2_LOCKFLAG_EXCLUSIVE_LOCK | SMB2_LOCKFLAG_FAIL_IMMEDIATELY};
  Smb2LockElement shared{50, 10, SMB2_LOCKFLAG_SHARED_LOCK | SMB2_LOCKFLAG_FAIL_IMMEDIATELY};
  ASSERT_EQ(locks.lock(file, owner, {1, &exclusive}, SmbIoContext{}), STATUS_SUCCESS);
  ASSERT_EQ(locks.lock(file, owner, {1, &shared}, SmbIoContext{}), STATUS_SUCCESS);
  struct Case {
    const char* what;
    TestRequest request;
    uint32_t status;
  };
  // The shared lock covers bytes 50 to 59. Cases touch the edges: byte 9 is the last one locked
  // and byte 10 is free. An exclusive lock binds other opens only, while a shared lock lets others
  // read but stops even its holder from writing. A read of no bytes overlaps nothing.
  const Case cases[] = {
      {"another open reads an exclusive range", request(SMB2_READ, io_read_body(other, 5, 10)),
       STATUS_FILE_LOCK_CONFLICT},
      {"another open writes an exclusive range", request(SMB2_WRITE, io_write_body(other, 9, "x")),
       STATUS_FILE_LOCK_CONFLICT},
      {"the holder reads its exclusive range", request(SMB2_READ, io_read_body(holder, 0, 10)), STATUS_SUCCESS},
      {"the holder writes its exclusive range", request(SMB2_WRITE, io_write_body(holder, 0, "x")), STATUS_SUCCESS},
      {"another open reads a shared range", request(SMB2_READ, io_read_body(other, 55, 1)), STATUS_SUCCESS},
      {"the holder writes its own shared range", request(SMB2_WRITE, io_write_body(holder, 59, "x")),
       STATUS_FILE_LOCK_CONFLICT},
      {"another open writes beside the locks", request(SMB2_WRITE, io_write_body(other, 10, "x")), STATUS_SUCCESS},
      {"a read of nothing inside a lock", request(SMB2_READ, io_read_body(other, 5, 0)), STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(one(c.request).status, c.status);
  }
  std::vector<SmbLockDelivery> deliveries;
  // Drops both locks of the holder at once, after which the write refused to the other open goes
  // through.
  locks.release_open(SMB_READ_WRITE_CONN, holder, &deliveries);
  EXPECT_EQ(write(other, 0, "y").status, STATUS_SUCCESS);
  // The y replaced the x the holder had written at 0, and the x at 10 is the write beside the
  // lock. Byte 9 is unchanged, so the refused write left no trace.
  EXPECT_EQ(vfs.content(node).substr(0, 11), "yaaaaaaaaax");
}

TEST_F(ReadWriteTest, FlushMakesTheDataDurableAndPublishesAPendingWriteTime) {
  uint64_t node = vfs.add_file(MemorySmbVfs::ROOT, "f", "");
  uint64_t id = open(node, WRITE_DATA, true);
  uint64_t stream = open(node, WRITE_DATA, true, "s");

  EXPECT_EQ(write(id, 0, "abc").status, STATUS_SUCCESS);
  // A finished write marks the open as having a write time still to be published, which the flush
  // then clears.
  EXPECT_TRUE(conn.opens[id].write_pending);
  EXPECT_EQ(smb_pending_write_count(), 1u);
  EXPECT_EQ(flush(id).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.calls(SmbVfsOp::FLUSH), 1u);
  // A flush makes two calls when a write is pending: one for the data and one to publish the
  // metadata.
  EXPECT_EQ(vfs.calls(SmbVfsOp::FLUSH_METADATA), 1u);
  EXPECT_FALSE(conn.opens[id].write_pending);
  EXPECT_FALSE(conn.opens[id].write_time_armed);
  // Nothing pending: nothing to publish.
  EXPECT_EQ(flush(id).status, STATUS_SUCCESS);
  // The count has not moved, though the flush itself was still passed on to the file system.
  EXPECT_EQ(vfs.calls(SmbVfsOp::FLUSH_METADATA), 1u);

  // A time the client fixed stays; so does a write pending under it.
  conn.opens[id].write_time_frozen = true;
  EXPECT_EQ(write(id, 3, "d").status, STATUS_SUCCESS);
  EXPECT_EQ(flush(id).status, STATUS_SUCCESS);
  EXPECT_EQ(vfs.calls(SmbVfsOp::FLUSH_METADATA), 1u);
  // Flushing stores the data but does not publish a time the client has fixed, so the mark stays
  // set.
  EXPECT_TRUE(conn.opens[id].write_pending);

  // A named stream has no handle: nothing is called.
  EXPECT_EQ(flush(stream).status, STATUS_SUCCESS);
  // Three flushes went through the file's open; the one on the stream succeeded without adding a
  // call.
  EXPECT_EQ(vfs.calls(SmbVfsOp::FLUSH), 3u);

  // Makes the next flush fail, to show that the file system's error reaches the client as its
  // mapped status and not as success.
  vfs.fail(SmbVfsOp::FLUSH, SMB_VFS_NO_SPACE);
  EXPECT_EQ(flush(id).status, smb_status_from_vfs(SMB_VFS_NO_SPACE));
  // Both writes are still in the file; the failed flush took nothing back.
  EXPECT_EQ(vfs.content(node), "abcd");
}

}  // namespace

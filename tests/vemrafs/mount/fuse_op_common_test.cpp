// What all operations share: stored times and their conversion, the reply
// wrappers' answers and records in the mount log, reply_error's logging,
// stat_entry for the kinds of nodes, and the profiler's thread names.

#include "vemrafs/mount/fuse_op_common.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "abstract/types/object.h"
#include "common/logging.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/scratch_directory.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/mount_event_record.h"
#include "vemrafs/mount/mount_ops_fixture.h"

namespace {

TEST(StoredTimes, LargeValuesAre1601TicksAndMillisecondsSplitByFloorDivision) {
  struct Case {
    int64_t stored;
    int64_t ms;
  };
  // A value up to and including the threshold is already in milliseconds and passes unchanged.
  // Above it, the value counts 100 ns ticks from 1601: FILETIME_EPOCH_OFFSET + 17000000001230000
  // loses the offset and is divided by 10000, which gives 1700000000123.
  for (Case c : {Case{0, 0}, Case{1700000000123, 1700000000123}, Case{FILETIME_THRESHOLD, FILETIME_THRESHOLD},
                 Case{FILETIME_EPOCH_OFFSET + 17000000001230000, 1700000000123},
                 Case{FILETIME_THRESHOLD + 1, (FILETIME_THRESHOLD + 1 - FILETIME_EPOCH_OFFSET) / 10000}}) {
    EXPECT_EQ(stored_time_to_ms(c.stored), c.ms) << c.stored;
  }
  struct Split {
    int64_t ms;
    time_t seconds;
    long nanoseconds;
  };
  // Nanoseconds must not be negative, so times before 1970 round down to the earlier second: -1001
  // ms becomes -2 s plus 999 ms. Truncation would give -1 s and a negative remainder.
  for (Split c : {Split{-1, -1, 999000000}, Split{-1000, -1, 0}, Split{-1001, -2, 999000000}, Split{0, 0, 0},
                  Split{1500, 1, 500000000}}) {
    struct timespec spec = ms_to_timespec(c.ms);
    EXPECT_EQ(spec.tv_sec, c.seconds) << c.ms;
    EXPECT_EQ(spec.tv_nsec, c.nanoseconds) << c.ms;
  }
}

TEST(FuseProfilerThreadNames, SixteenNumberedThenN) {
  EXPECT_STREQ(fuse_profiler_thread_name(0), "fuse_op_0");
  // 15 and 16 are the two sides of the limit; from 16 on the index no longer shows in the name.
  EXPECT_STREQ(fuse_profiler_thread_name(15), "fuse_op_15");
  EXPECT_STREQ(fuse_profiler_thread_name(16), "fuse_op_n");
  EXPECT_STREQ(fuse_profiler_thread_name(1000), "fuse_op_n");
}

class FuseOpCommonTest : public MountOpsTest {
 protected:
  // The event stream is global and its file lies in log_dir, which goes away with the fixture. It
  // is closed first so that it does not stay open on that file into the next test.
  void TearDown() override {
    global::mount_event_stream.close();
    MountOpsTest::TearDown();
  }

  void open_log() {
    std::string path = log_dir.file("mount.log");
    ASSERT_TRUE(global::mount_event_stream.open(OSPath{path.size(), path.data()}));
  }
  // Reads the log as a plain array of records while the stream is still open, so a reply's record
  // has to be in the file by the time the reply returns. A size that is no multiple of the record
  // size means a partly written record.
  std::vector<MountEventRecord> records() {
    std::string bytes = file_contents(log_dir.file("mount.log"));
    EXPECT_EQ(bytes.size() % sizeof(MountEventRecord), 0u);
    std::vector<MountEventRecord> result(bytes.size() / sizeof(MountEventRecord));
    std::memcpy(static_cast<void*>(result.data()), bytes.data(), result.size() * sizeof(MountEventRecord));
    return result;
  }

  // Goes through the whole getattr operation, so inode 1 and open handles are treated as they are
  // for a real request.
  struct stat attributes_of(uint64_t ino) {
    FakeFuseRequest get = request();
    fuse_op_getattr(get.req(), ino, nullptr);
    EXPECT_EQ(get.answer, FakeFuseRequest::ATTR);
    return get.attr;
  }

  ScratchDirectory log_dir;
};

TEST_F(FuseOpCommonTest, RepliesAnswerOnceAndRecordTheirTypeAndSizeUnderTheRequest) {
  open_log();
  // One request per reply, because the records are told apart by the request's address.
  FakeFuseRequest buf = request(), write = request(), xattr = request(), error = request();
  reply_buf(buf.req(), "abc", 3);
  reply_write(write.req(), 4096);
  reply_xattr(xattr.req(), 12);
  reply_error(error.req(), ENOENT);
  EXPECT_EQ(buf.answer, FakeFuseRequest::BUF);
  EXPECT_EQ(write.size, 4096u);
  EXPECT_EQ(xattr.answer, FakeFuseRequest::XATTR);
  EXPECT_EQ(error.error, ENOENT);
  for (FakeFuseRequest* r : {&buf, &write, &xattr, &error}) EXPECT_EQ(r->answers, 1);

  std::vector<MountEventRecord> log = records();
  ASSERT_EQ(log.size(), 4u);
  struct Expected {
    uint8_t type;
    FakeFuseRequest* request;
    uint64_t size;
    int32_t error;
  };
  // In the order of the replies above. The size given to reply_xattr (12) is not recorded, so 0 is
  // expected there, and only reply_error fills the error field.
  Expected expected[] = {{36, &buf, 3, 0}, {35, &write, 4096, 0}, {39, &xattr, 0, 0}, {29, &error, 0, ENOENT}};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].type, expected[i].type) << i;
    EXPECT_EQ(log[i].drive_number, kOpsDrive);
    EXPECT_EQ(log[i].request, reinterpret_cast<uint64_t>(expected[i].request->req()));
    EXPECT_EQ(log[i].size, expected[i].size) << i;
    EXPECT_EQ(log[i].error, expected[i].error) << i;
    EXPECT_NE(log[i].time, 0u);
  }
  EXPECT_STREQ(MountEvent::type_name(log[0].type), "reply_buf");
}

TEST_F(FuseOpCommonTest, ReplyErrorLogsTheLastFourFuseMessagesThenTheErrnoName) {
  auto fuse = spdlog::get("fuse");
  fuse->enable_backtrace(4);
  // The buffer holds four messages, so the fifth pushes out "message 1".
  for (int i = 1; i <= 5; ++i) fuse->trace("message {}", i);
  // Attached after the traces, so what it sees of them can only come from the backtrace shown on a
  // failure.
  LogCapture capture(fuse);

  // These codes are answered without a log line. They must leave the backtrace buffer alone too,
  // since the EIO below still has to show messages 2 to 5.
  for (int quiet : {0, ENOENT, ENODATA, EOPNOTSUPP, ENOTEMPTY, EINTR}) {
    FakeFuseRequest r = request();
    reply_error(r.req(), quiet);
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR);
    EXPECT_EQ(r.error, quiet);
  }
  EXPECT_TRUE(capture.messages().empty());

  FakeFuseRequest failed = request();
  reply_error(failed.req(), EIO);
  EXPECT_EQ(failed.error, EIO);
  std::vector<std::string> lines;
  for (const std::string& line : capture.messages()) {
    // spdlog frames a backtrace with marker lines of its own, which are left out of the
    // comparison.
    if (line.find("Backtrace") == std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"message 2", "message 3", "message 4", "message 5", "  ERR EIO"}));
  // The logger outlives the test; with its backtrace left on, messages from here could appear in
  // another test's output.
  fuse->disable_backtrace();
}

// The fuse logger's sinks are shared with every other logger (the daemon's
// log file among them): showing a backtrace must give each sink its own
// level back, not the first sink's.
TEST_F(FuseOpCommonTest, ABacktraceGivesEachSinkItsOwnLevelBack) {
  auto fuse = spdlog::get("fuse");
  auto terminal = std::make_shared<spdlog::sinks::null_sink_mt>();
  terminal->set_level(spdlog::level::warn);
  auto file = std::make_shared<spdlog::sinks::null_sink_mt>();
  file->set_level(spdlog::level::info);
  auto& sinks = fuse->sinks();
  // The new sinks stand first and last and have different levels. If the first sink's level were
  // put back everywhere, file would end at warn instead of info.
  sinks.insert(sinks.begin(), terminal);
  sinks.push_back(file);
  fuse->enable_backtrace(4);
  // Gives the backtrace something to show when the reply fails.
  fuse->trace("before the failure");

  FakeFuseRequest failed = request();
  reply_error(failed.req(), EIO);
  EXPECT_EQ(terminal->level(), spdlog::level::warn);
  EXPECT_EQ(file->level(), spdlog::level::info);

  fuse->disable_backtrace();
  // Removes the two sinks by position, which works only while they are still the first and the
  // last.
  sinks.erase(sinks.begin());
  sinks.pop_back();
}

TEST_F(FuseOpCommonTest, ReplyEioFmtLogsItsMessageCutTo511Characters) {
  auto fuse = spdlog::get("fuse");
  LogCapture capture(fuse);
  FakeFuseRequest short_message = request(), long_message = request();
  reply_eio_fmt(short_message.req(), "read: null handle (fh={})", 42);
  // The formatted text is 604 characters long. The limit applies to it without the "EIO: " prefix,
  // so 511 x's remain and "tail" is lost.
  reply_eio_fmt(long_message.req(), "{}{}", std::string(600, 'x'), "tail");
  EXPECT_EQ(short_message.error, EIO);
  EXPECT_EQ(long_message.error, EIO);
  std::vector<std::string> eio;
  for (const std::string& line : capture.messages()) {
    // A match at position 0 means the line starts with the prefix; other captured lines are passed
    // over.
    if (line.rfind("EIO: ", 0) == 0) eio.push_back(line);
  }
  ASSERT_EQ(eio.size(), 2u);
  EXPECT_EQ(eio[0], "EIO: read: null handle (fh=42)");
  EXPECT_EQ(eio[1], "EIO: " + std::string(511, 'x'));
}

TEST_F(FuseOpCommonTest, CommittedFilesCountTheirBlocksIn512ByteUnits) {
  struct stat file = attributes_of(checkout.ino("dir/file"));
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0666u);
  EXPECT_EQ(file.st_size, 300000);
  // 300000 / 512 is 585.9, rounded up to 586. Counting in units of st_blksize would give 2.
  EXPECT_EQ(file.st_blocks, 586) << "du reads st_blocks as 512-byte units: 300000 bytes are 586 of them";
  EXPECT_EQ(file.st_blksize, 262144);
  EXPECT_EQ(file.st_nlink, 1u);
  EXPECT_EQ(file.st_uid, 501u);
  EXPECT_EQ(file.st_gid, 20u);

  struct stat empty = attributes_of(checkout.ino("empty"));
  EXPECT_EQ(empty.st_size, 0);
  EXPECT_EQ(empty.st_blocks, 0);

  struct stat dir = attributes_of(checkout.ino("dir"));
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0777u) << "a directory always has its search bits";
  EXPECT_EQ(dir.st_size, 0);
  EXPECT_EQ(dir.st_blksize, 0);
}

// A tree with a symbolic link, an executable and times of both kinds.
TreeFixture tree_with_kinds() {
  // The link has no blob: the extended attribute makes it a symbolic link, and its value is the
  // target.
  return ops_tree()
      .file("link", BLOB_NONE)
      .xattr("link", "dev.vemrafs.symlink", "dir/file")
      .file("tool", committed_blob(5, 0x70), true);
}

class StatEntryKindsTest : public FuseOpCommonTest {
 protected:
  // The tree goes on a second drive beside the fixture's own, so paths are looked up there through
  // second().
  StatEntryKindsTest() { checkout.add_drive(kOpsDrive + 1, tree_with_kinds()); }

  uint64_t second(const std::string& path) { return checkout.ino(path, kOpsDrive + 1); }
};

TEST_F(StatEntryKindsTest, SymlinksExecutablesAndDraftSizes) {
  // The mount has to point at the second drive's root, because inode 1 stands for whatever
  // root_ino names.
  mount.root_ino = checkout.ino("", kOpsDrive + 1);
  struct stat link = attributes_of(second("link"));
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(link.st_mode & 07777, 0666u);
  // A link's size is the length of its target: "dir/file" has 8 characters.
  EXPECT_EQ(link.st_size, 8);
  EXPECT_EQ(link.st_blocks, 0);

  struct stat tool = attributes_of(second("tool"));
  EXPECT_EQ(tool.st_mode & 07777, 0777u);

  struct stat root = attributes_of(1);
  EXPECT_EQ(root.st_ino, 1u) << "the root is inode 1";
}

TEST_F(FuseOpCommonTest, ADraftsSizeComesFromItsOpenHandleElseItsRecord) {
  uint64_t file = checkout.ino("dir/file");
  BlobId draft = BlobId::create(global::machine_id, 77);
  // The file now names a draft, so the size of its committed blob no longer counts, and nothing
  // yet tells the draft's size.
  checkout.set_blob_locally("dir/file", committed_blob(kFileSize, 0xF1), draft);
  EXPECT_EQ(attributes_of(file).st_size, 0) << "neither a handle nor a record";

  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(5000);
  checkout.put_draft(draft, builder.finish());
  struct stat from_record = attributes_of(file);
  EXPECT_EQ(from_record.st_size, 5000);
  // 5000 / 512 is 9.8, rounded up to 10.
  EXPECT_EQ(from_record.st_blocks, 10);

  // A handle of another blob (one that kept writing its own draft after a
  // remote change) says nothing about this one.
  CacheFileRef other;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, committed_blob(777, 0x77), &other),
            FileIOResult::SUCCESS);
  NodeHandle* handle = nullptr;
  {
    OpenNodesLock lock(mount.open_nodes_mutex);
    // handle_new() takes the lock on open_nodes_mutex as an argument, so the caller must hold it.
    // The reference moves into the handle, and the scope ends the lock before attributes are asked
    // for again.
    handle = handle_new(&mount, file, std::move(other), lock);
    ASSERT_NE(handle, nullptr);
  }
  EXPECT_EQ(attributes_of(file).st_size, 5000);

  CacheFileRef written;
  // The record still says 5000, so the 777 expected below can only come from the handle.
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft, BLOB_NONE, CacheFileRef{}, 777, &written),
            FileIOResult::SUCCESS);
  handle_swap_cache_file_ref(handle, &written);
  // Whatever reference is left in written after the swap is this test's to give back.
  give_back(&written);
  EXPECT_EQ(attributes_of(file).st_size, 777) << "a file being written shows its handle's size";
}

// A draft whose record has not arrived (or is gone) while its cache file
// is on disk shows the cache file's size, not 0.
TEST_F(FuseOpCommonTest, ADraftWithoutARecordShowsItsCacheFilesSize) {
  uint64_t file = checkout.ino("dir/file");
  BlobId draft = BlobId::create(global::machine_id, 78);
  checkout.set_blob_locally("dir/file", committed_blob(kFileSize, 0xF1), draft);
  CacheFileRef written;
  // Created with size 0, so the size shown at the end has to come from the bytes written below.
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft, BLOB_NONE, CacheFileRef{}, 0, &written),
            FileIOResult::SUCCESS);
  const std::string bytes(4321, 'd');
  CacheFileLock lock = FileIO::acquire(written);
  EXPECT_EQ(FileIO::write(lock, 0, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), nullptr),
            FileIOResult::SUCCESS);
  // The metadata is flushed while the lock is held, then the lock and the reference are dropped in
  // that order. From then on only the file on disk can tell the size.
  EXPECT_TRUE(FileIO::sync_metadata(lock, FileIO::FLUSH_FSYNC));
  FileIO::release(&lock);
  FileIO::unref(&written, FileIO::NO_LOCK);

  struct stat attributes = attributes_of(file);
  EXPECT_EQ(attributes.st_size, 4321);
  // 4321 / 512 is 8.4, rounded up to 9.
  EXPECT_EQ(attributes.st_blocks, 9);
}

}  // namespace
